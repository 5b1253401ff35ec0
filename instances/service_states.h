#pragma once

#include <map>
#include <string>
#include <vector>

// The live state of instance services, read from the service manager with
// one query for all of them.
namespace kovrin::instances::services {

// A unit's ActiveState ("active", "inactive", "failed", ...) and SubState
// ("running", "dead", ...); "unknown" where the service manager gave none.
struct service_state {
    std::string active = "unknown";
    std::string sub = "unknown";
};

// "systemctl show --property=Id,ActiveState,SubState" followed by
// "<service>.service" for each name, in order. Names are used as given, so
// callers validate them first.
std::string show_states_line(const std::vector<std::string>& services);

// Reads what `systemctl show` printed: blocks of Key=Value lines separated
// by blank lines, keyed by their Id ("kovrin-a.service"). Blocks without an
// Id are left out; a missing ActiveState or SubState stays "unknown".
std::map<std::string, service_state> parse_states(const std::string& output);

// The state of each service (a name without ".service"), in the order given;
// every state is "unknown" when the query cannot run or does not answer.
std::vector<service_state> query_states(const std::vector<std::string>& services);

}  // namespace kovrin::instances::services
