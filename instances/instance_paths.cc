/*
 * Builds each instance's paths by appending the identifier to fixed roots: id "h0" gives PATH +
 * "h0/configuration.json" and SERVICES_DIR + "kovrin-h0.service".
 */
#include "instances/instance_paths.h"

#include "foundations/commons.h"

namespace kovrin::instances {

std::string instance_directory(const std::string& id) { return kovrin::commons::PATH + id + "/"; }

std::string configuration_file(const std::string& id) {
    return instance_directory(id) + "configuration.json";
}

std::string service_name(const std::string& id) { return "kovrin-" + id; }

std::string unit_file(const std::string& id) {
    return kovrin::commons::SERVICES_DIR + service_name(id) + ".service";
}

}  // namespace kovrin::instances
