/*
 * Keeps each instance's directory and its JSON configuration file: creating, reading, atomically
 * writing, updating and removing them. Each public function checks the identifier before any path
 * is built and returns "" or a message for the user. The helpers in the unnamed namespace read,
 * parse and write with neither check nor lock, so they are reached only through those public
 * functions. Update holds the directory lock from its read through its write, so another locked
 * writer cannot slip its own write in between.
 */
#include "instances/instance_store.h"

#include "foundations/commons.h"
#include "foundations/machine.h"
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
    if (!the_machine().read_file(configuration_file(id), text)) return read_failure(id);
    try {
        // With exceptions allowed, any syntax error is thrown and caught below, and the last
        // argument false makes comments in the file a parse error; the parser's text follows the
        // \r in the message.
        j = json::parse(text, nullptr, true, false);
    } catch (const json::exception& e) {
        return parse_failure(id, e.what());
    }
    return "";
}

std::string write_unlocked(const std::string& id, const json& j) {
    std::string text;
    // A value dump() cannot encode, such as a string that is not valid UTF-8, stops here with
    // nothing written; otherwise the machine's message is returned as it is.
    if (auto failure = compact_configuration(id, j, text); !failure.empty()) return failure;
    return the_machine().write_atomically(configuration_file(id), text, 0600);
}
}  // namespace

std::string create_instance_directory(const std::string& id) {
    if (auto refusal = kovrin::validation::identifier(id); !refusal.empty()) return refusal;
    const std::string directory = instance_directory(id);
    const std::error_code ec = the_machine().make_directory(directory, 0700);
    // An existing directory is refused with the short message and left untouched; any other error
    // adds the system's reason.
    if (ec == std::errc::file_exists) return "Can't create directory \"" + directory + "\"";
    if (ec) return "Can't create directory \"" + directory + "\": " + ec.message();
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
    const auto lock = the_machine().lock_directory(instance_directory(id));
    return write_unlocked(id, j);
}

std::string update_instance_configuration(const std::string& id,
                                          const std::function<std::string(json&)>& change) {
    if (auto refusal = kovrin::validation::identifier(id); !refusal.empty()) return refusal;
    const auto lock = the_machine().lock_directory(instance_directory(id));
    // A lock that is not held means there is no directory, and this is reported like an unreadable
    // file.
    if (!lock->held()) return read_failure(id);  // no directory, so no file either
    json j;
    if (auto failure = read_unlocked(id, j); !failure.empty()) return failure;
    if (!j.is_object()) return parse_failure(id, "The top level is not a JSON object");
    // Anything the callback changed in j before refusing is dropped along with j.
    if (auto failure = change(j); !failure.empty()) return failure;
    return write_unlocked(id, j);
}

std::string remove_instance_directory(const std::string& id) {
    if (auto refusal = kovrin::validation::identifier(id); !refusal.empty()) return refusal;
    // Without the final slash, so that a symbolic link is removed itself and
    // never followed into what it points to.
    const std::string directory = kovrin::commons::PATH + id;
    // Waits for an update in progress to finish writing.
    const auto lock = the_machine().lock_directory(directory);
    if (const std::error_code ec = the_machine().remove_tree(directory))
        return "Can't remove directory \"" + instance_directory(id) + "\": " + ec.message();
    return "";
}

}  // namespace kovrin::instances
