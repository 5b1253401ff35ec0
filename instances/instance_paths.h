#pragma once

#include <string>

// Where an instance lives on disk and how its service is named. Pure text
// functions: the identifier is used as given, so callers validate it first.
namespace kovrin::instances {

// PATH + id + "/" (ends with a slash).
std::string instance_directory(const std::string& id);
// The instance directory + "configuration.json".
std::string configuration_file(const std::string& id);
// "kovrin-" + id.
std::string service_name(const std::string& id);
// SERVICES_DIR + service name + ".service".
std::string unit_file(const std::string& id);

}  // namespace kovrin::instances
