#pragma once

#include <string>
#include <vector>

// The fixed service-manager command lines and the one place that runs them.
// Lines are built from a service name ("kovrin-" + a validated identifier).
namespace kovrin::instances::services {

// "sudo systemctl daemon-reload"
std::string daemon_reload();
// "sudo systemctl " + verb + " " + service (verb: enable, start, stop,
// disable, restart).
std::string systemctl(const std::string& verb, const std::string& service);
// "sudo service " + service + " restart"
std::string service_restart(const std::string& service);
// The configurator daemon's install and removal lines (one line each).
std::string daemon_install();
std::string daemon_remove();

// What the start, stop and restart commands (local and remote) do to an
// instance's service.
enum class service_action { start, stop, restart };
// Its systemctl lines for `service`, in the order they run: start is enable
// then start, stop is stop then disable, restart is restart.
std::vector<std::string> action_lines(service_action action, const std::string& service);
// Opens the daemon's port in the firewall once: "sudo iptables -C INPUT -p
// tcp --dport 45000 -j ACCEPT 2>/dev/null || sudo iptables -A INPUT -p tcp
// --dport 45000 -j ACCEPT" (the rule is appended only when missing).
std::string firewall_open();

// Runs each line in order and stops at the first that cannot run; returns
// "" or that line's error text (see run).
std::string run_all(const std::vector<std::string>& lines);

// Runs one line through exec and drops its output; the exit status is not
// examined. Returns "" or, when the shell cannot be started, an error text
// naming the line.
std::string run(const std::string& line);

}  // namespace kovrin::instances::services
