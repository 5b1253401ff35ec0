#include "instances/instance_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "foundations/commons.h"
#include "foundations/files.h"
#include "foundations/validation.h"
#include "instances/instance_paths.h"

namespace kovrin::instances {

namespace {
using nlohmann::json;

std::string read_failure(const std::string& id) {
    return "Can't read instance's configuration file \"" + configuration_file(id) + "\"";
}

std::string parse_failure(const std::string& id, const std::string& reason) {
    return "Error while parsing the instance's configuration file \"" + configuration_file(id) +
           "\"\r" + reason;
}

// The read half of an update; the caller holds the lock (when there is one).
std::string read_unlocked(const std::string& id, json& j) {
    std::string text;
    if (!kovrin::files::read_file(configuration_file(id), text)) return read_failure(id);
    try {
        j = json::parse(text, nullptr, true, false);
    } catch (const json::exception& e) {
        return parse_failure(id, e.what());
    }
    return "";
}

std::string write_unlocked(const std::string& id, const json& j) {
    std::string text;
    if (auto failure = compact_configuration(id, j, text); !failure.empty()) return failure;
    return kovrin::files::write_atomically(configuration_file(id), text, 0600);
}
}  // namespace

std::string create_instance_directory(const std::string& id) {
    if (auto refusal = kovrin::validation::identifier(id); !refusal.empty()) return refusal;
    const std::string directory = instance_directory(id);
    if (::mkdir(directory.c_str(), 0700) != 0) {
        if (errno == EEXIST) return "Can't create directory \"" + directory + "\"";
        return "Can't create directory \"" + directory + "\": " + std::strerror(errno);
    }
    // The umask may have taken bits away; the owner needs all three.
    if (::chmod(directory.c_str(), 0700) != 0)
        return "Can't set the mode of directory \"" + directory + "\": " + std::strerror(errno);
    return "";
}

std::string read_instance_configuration(const std::string& id, json& j) {
    if (auto refusal = kovrin::validation::identifier(id); !refusal.empty()) return refusal;
    return read_unlocked(id, j);
}

std::string compact_configuration(const std::string& id, const json& j, std::string& text) {
    try {
        text = j.dump();
    } catch (const json::type_error& e) {
        return "Can't write instance's configuration file \"" + configuration_file(id) + "\"\r" +
               e.what();
    }
    return "";
}

std::string write_instance_configuration(const std::string& id, const json& j) {
    if (auto refusal = kovrin::validation::identifier(id); !refusal.empty()) return refusal;
    kovrin::files::directory_lock lock(instance_directory(id));
    return write_unlocked(id, j);
}

std::string update_instance_configuration(const std::string& id,
                                          const std::function<std::string(json&)>& change) {
    if (auto refusal = kovrin::validation::identifier(id); !refusal.empty()) return refusal;
    kovrin::files::directory_lock lock(instance_directory(id));
    if (!lock.held()) return read_failure(id);  // no directory, so no file either
    json j;
    if (auto failure = read_unlocked(id, j); !failure.empty()) return failure;
    if (!j.is_object()) return parse_failure(id, "The top level is not a JSON object");
    if (auto failure = change(j); !failure.empty()) return failure;
    return write_unlocked(id, j);
}

std::string remove_instance_directory(const std::string& id) {
    if (auto refusal = kovrin::validation::identifier(id); !refusal.empty()) return refusal;
    // Without the final slash, so that a symbolic link is removed itself and
    // never followed into what it points to.
    const std::string directory = kovrin::commons::PATH + id;
    // Waits for an update in progress to finish writing.
    kovrin::files::directory_lock lock(directory);
    std::error_code ec;
    std::filesystem::remove_all(directory, ec);
    if (ec) return "Can't remove directory \"" + instance_directory(id) + "\": " + ec.message();
    return "";
}

}  // namespace kovrin::instances
