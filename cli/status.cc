/*
 * Prints the text listing of the instances in apps. Each entry has a header with its id and kind,
 * its comment if there is one, its port, and the fields of its kind, with empty values shown as a
 * yellow <empty> mark. The entries are appended to one string reserved from the entry count and
 * written to standard output in a single call.
 */
#include "cli/status.h"

#include <iostream>
#include <string>

#include "foundations/console.h"
#include "instances/registry.h"

namespace {
namespace console = kovrin::console;
const std::string EMPTY_MARK = "\033[33m<empty>\033[0m";
// About what one adapter's entry takes, so that the listing grows once.
constexpr std::size_t ENTRY_SIZE = 256;

void status_field(std::string& out, const std::string& label, const std::string& value) {
    console::append_field(out, label, value.empty() ? EMPTY_MARK : value, 12, 2);
}

// An empty host means the slot is unset and gives an empty string, which status_field then shows
// as the empty mark; otherwise the result is host:port.
std::string slot(const std::string& host, int32_t port) {
    return host.empty() ? std::string() : host + ":" + std::to_string(port);
}

void append_entry(std::string& out, const application_record& r) {
    static const console::styles_t id_style{console::BG_CYAN, console::FG_BRIGHT_WHITE},
        kind_style{console::FG_CYAN};
    out += '\n';
    console::append_print(out, " " + r.id + " ", id_style, 0, false);
    console::append_print(out, " " + kovrin::application_helper::code_to_str(r.app, false),
                          kind_style, 0, false);
    out += '\n';
    if (!r.comment.empty()) {
        console::append_print(out, r.comment, {}, 2, false);
        out += '\n';
    }
    console::append_field(out, "Port", std::to_string(r.port), 12, 2);
    if (r.app == kovrin::core) {
        status_field(out, "Adapter A", slot(r.adapter_a_host, r.adapter_a_port));
        status_field(out, "Adapter B", slot(r.adapter_b_host, r.adapter_b_port));
        // Adapters A and B are always listed; C and D are listed only when a host is set.
        if (!r.adapter_c_host.empty())
            status_field(out, "Adapter C", slot(r.adapter_c_host, r.adapter_c_port));
        if (!r.adapter_d_host.empty())
            status_field(out, "Adapter D", slot(r.adapter_d_host, r.adapter_d_port));
    } else if (r.app == kovrin::adapter) {
        status_field(out, "Exchange", r.exchange);
        status_field(out, "Symbol", r.symbol);
        status_field(out, "Account", r.account);
    }
}
}  // namespace

bool routine_status() {
    if (apps.empty()) {
        console::endl(1);
        console::print("There are no instances deployed on current machine", 2);
        return true;
    }
    // The listing is built in memory and written once.
    std::string listing;
    // With 3 instances this reserves 768 bytes; longer entries only make the string grow.
    listing.reserve(apps.size() * ENTRY_SIZE);
    for (const auto& r : apps) append_entry(listing, r);
    std::cout.write(listing.data(), static_cast<std::streamsize>(listing.size()));
    return true;
}
