#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

// The instance directory and its configuration file. Every function that
// touches the disk first checks the identifier (kovrin::validation::identifier)
// and returns its message when it fails, so no other path is ever touched.
// All return "" on success, otherwise an error text for the user.
namespace kovrin::instances {

// Creates the instance directory (one level, mode 0700). An existing one is
// refused with "Can't create directory \"<directory>\"" and left as it is.
std::string create_instance_directory(const std::string& id);

// Reads and parses the configuration file into `j` (any JSON value).
// Failures: "Can't read instance's configuration file \"<file>\"" or
// "Error while parsing the instance's configuration file \"<file>\"\r" + parser text.
std::string read_instance_configuration(const std::string& id, nlohmann::json& j);

// The compact text of `j` as it is written to the file. Returns "" and fills
// `text`, or an error text naming the file (a text that is not valid UTF-8).
std::string compact_configuration(const std::string& id, const nlohmann::json& j,
                                  std::string& text);

// Replaces the configuration file atomically with `j` in compact form
// (keys in byte order, no trailing newline), mode 0600.
std::string write_instance_configuration(const std::string& id, const nlohmann::json& j);

// Read-change-write under the instance directory's lock, so concurrent
// updates never lose each other's changes. `change` gets the parsed object
// and returns "" to have it written back or an error text to abandon the
// update (the file is then untouched). A top level that is not an object
// is refused without calling `change`.
std::string update_instance_configuration(
    const std::string& id, const std::function<std::string(nlohmann::json&)>& change);

// Deletes the instance directory with everything in it; a missing
// directory is not an error.
std::string remove_instance_directory(const std::string& id);

}  // namespace kovrin::instances
