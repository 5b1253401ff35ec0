#include "instances/service_commands.h"

#include <stdexcept>

#include "foundations/exec.h"

namespace kovrin::services {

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

std::string run(const std::string& line) {
    try {
        exec(line);
    } catch (const std::runtime_error& e) {
        return "Can't run \"" + line + "\": " + e.what();
    }
    return "";
}

}  // namespace kovrin::services
