/*
 * Builds the sudo command lines that manage instance services, the configurator daemon and its
 * firewall port. The builders only join strings, so names must already be checked. run is the
 * single place that executes, and run_all feeds it lines, such as those from action_lines, in
 * order.
 */
#include "instances/service_commands.h"

#include <stdexcept>

#include "foundations/commons.h"
#include "foundations/exec.h"

namespace kovrin::instances::services {

std::string daemon_reload() { return "sudo systemctl daemon-reload"; }

std::string systemctl(const std::string& verb, const std::string& service) {
    return "sudo systemctl " + verb + " " + service;
}

std::string service_restart(const std::string& service) {
    return "sudo service " + service + " restart";
}

std::string daemon_install() {
    return "sudo systemctl daemon-reload && sudo systemctl enable kovrin-cfr && sudo service "
           "kovrin-cfr start";
}

std::string daemon_remove() {
    return "sudo service kovrin-cfr stop && sudo systemctl disable kovrin-cfr";
}

// Restart breaks out of the switch, and so would a value outside the three enumerators; both reach
// the single restart line below.
std::vector<std::string> action_lines(service_action action, const std::string& service) {
    switch (action) {
        case service_action::start:
            return {systemctl("enable", service), systemctl("start", service)};
        case service_action::stop:
            return {systemctl("stop", service), systemctl("disable", service)};
        case service_action::restart:
            break;
    }
    return {systemctl("restart", service)};
}

std::string firewall_open() {
    // Checked before it is appended: every start of the daemon would add
    // another identical rule to the kernel's table.
    const std::string rule =
        "INPUT -p tcp --dport " + std::to_string(commons::DAEMON_PORT) + " -j ACCEPT";
    // The -C check exits non-zero when the rule is absent, which is what lets || reach -A; its
    // error text goes to /dev/null.
    return "sudo iptables -C " + rule + " 2>/dev/null || sudo iptables -A " + rule;
}

std::string run_all(const std::vector<std::string>& lines) {
    for (const auto& line : lines)
        if (auto failure = run(line); !failure.empty()) return failure;
    return "";
}

// Only std::runtime_error from exec becomes the returned text; other exceptions pass on to the
// caller.
std::string run(const std::string& line) {
    try {
        exec(line);
    } catch (const std::runtime_error& e) {
        return "Can't run \"" + line + "\": " + e.what();
    }
    return "";
}

}  // namespace kovrin::instances::services
