#pragma once

#include <string>

// The fixed service-manager command lines and the one place that runs them.
// Lines are built from a service name ("kovrin-" + a validated identifier).
namespace kovrin::services {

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

// Runs one line through exec and drops its output; the exit status is not
// examined. Returns "" or, when the shell cannot be started, an error text
// naming the line.
std::string run(const std::string& line);

}  // namespace kovrin::services
