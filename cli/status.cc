#include "cli/status.h"

#include <string>

#include "foundations/console.h"
#include "instances/registry.h"

namespace {
namespace console = kovrin::console;
const std::string EMPTY_MARK = "\033[33m<empty>\033[0m";

void status_field(const std::string& label, const std::string& value) {
    console::field(label, value.empty() ? EMPTY_MARK : value, 12, 2);
}

std::string slot(const std::string& host, int32_t port) {
    return host.empty() ? std::string() : host + ":" + std::to_string(port);
}
}  // namespace

bool routine_status() {
    const console::held_output listing;
    if (apps.empty()) {
        console::endl(1);
        console::print("There are no instances deployed on current machine", 2);
        return true;
    }
    for (const auto& r : apps) {
        console::endl(1);
        console::print(" " + r.id + " ", {console::BG_CYAN, console::FG_BRIGHT_WHITE}, 0, false);
        console::print(" " + kovrin::application_helper::code_to_str(r.app, false),
                       {console::FG_CYAN}, 0, false);
        console::endl(1);
        if (!r.comment.empty()) {
            console::print(r.comment, 2);
            console::endl(1);
        }
        console::field("Port", std::to_string(r.port), 12, 2);
        if (r.app == kovrin::core) {
            status_field("Adapter A", slot(r.adapter_a_host, r.adapter_a_port));
            status_field("Adapter B", slot(r.adapter_b_host, r.adapter_b_port));
            if (!r.adapter_c_host.empty())
                status_field("Adapter C", slot(r.adapter_c_host, r.adapter_c_port));
            if (!r.adapter_d_host.empty())
                status_field("Adapter D", slot(r.adapter_d_host, r.adapter_d_port));
        } else if (r.app == kovrin::adapter) {
            status_field("Exchange", r.exchange);
            status_field("Symbol", r.symbol);
            status_field("Account", r.account);
        }
    }
    return true;
}
