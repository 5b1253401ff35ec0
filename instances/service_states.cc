/*
 * Reads the live state of several systemd units with one systemctl show call and maps the printed
 * blocks back onto the names asked for. show_states_line and the lookup in query_states both
 * append UNIT_SUFFIX, so they must agree for any state to be found.
 */
#include "instances/service_states.h"

#include <sstream>
#include <stdexcept>

#include "foundations/machine.h"

namespace kovrin::instances::services {

namespace {
const std::string UNIT_SUFFIX = ".service";

struct block {
    std::string id;
    service_state state;
};

// Keeps `current` when it names a unit, then starts afresh.
void close_block(block& current, std::map<std::string, service_state>& states) {
    if (!current.id.empty()) states[current.id] = current.state;
    current = block{};
}
}  // namespace

std::string show_states_line(const std::vector<std::string>& services) {
    std::string line = "systemctl show --property=Id,ActiveState,SubState";
    for (const auto& service : services) line += " " + service + UNIT_SUFFIX;
    return line;
}

// Blank lines close a block, so keys never carry over to the next unit; a later block with the
// same Id replaces the earlier entry in the map.
std::map<std::string, service_state> parse_states(const std::string& output) {
    std::map<std::string, service_state> states;
    std::istringstream in(output);
    block current;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            close_block(current, states);
            continue;
        }
        const auto equals = line.find('=');
        // Lines without '=', such as a bus error message, are skipped without closing the block.
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        // Id is taken even when empty, which leaves the block out; for the other keys an empty
        // value keeps the default unknown.
        if (key == "Id") {
            current.id = value;
        } else if (value.empty()) {
            continue;
        } else if (key == "ActiveState") {
            current.state.active = value;
        } else if (key == "SubState") {
            current.state.sub = value;
        }
    }
    // The output need not end with a blank line, so the last block is closed here.
    close_block(current, states);
    return states;
}

std::vector<service_state> query_states(const std::vector<std::string>& services) {
    // Sized up front with default states, so every early return still gives one unknown entry per
    // name; no query runs for an empty list.
    std::vector<service_state> result(services.size());
    if (services.empty()) return result;
    std::string output;
    try {
        output = kovrin::the_machine().query(show_states_line(services));
    } catch (const std::runtime_error&) {
        return result;
    }
    const auto states = parse_states(output);
    for (size_t i = 0; i < services.size(); ++i) {
        const auto found = states.find(services[i] + UNIT_SUFFIX);
        if (found != states.end()) result[i] = found->second;
    }
    return result;
}

}  // namespace kovrin::instances::services
