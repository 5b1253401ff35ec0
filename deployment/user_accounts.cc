#include "deployment/user_accounts.h"

#include <nlohmann/json.hpp>
#include <string>

#include "dialogue/dialogue.h"
#include "dialogue/options.h"
#include "foundations/codes.h"
#include "foundations/console.h"
#include "foundations/validation.h"
#include "instances/instance_paths.h"
#include "instances/instance_store.h"
#include "instances/registry.h"
#include "instances/service_commands.h"

namespace {
namespace console = kovrin::console;
namespace inst = kovrin::instances;
using nlohmann::json;

struct user_box {
    const char* title;
    const char* text;
};

const user_box ADD_BOX{"ADD USER", "You're about to add a new user:"};
const user_box EDIT_BOX{"EDIT USER", "You're about to edit user:"};
const user_box REMOVE_BOX{"REMOVE USER", "You're about to remove user:"};

std::string obtain(const po::variables_map& options, const char* name, const std::string& question,
                   bool secret = false) {
    if (options.count(name)) return option_text(options, name);
    return secret ? dialogue::ask_secret(question) : dialogue::ask_line(question);
}

// A file that is not an object, or whose "users" is not an object, would lose
// data if the user were written into it.
std::string shape_refusal(const std::string& id, const json& j) {
    const std::string file = inst::configuration_file(id);
    if (!j.is_object())
        return "The instance's configuration file \"" + file + "\" does not hold a JSON object";
    const auto users = j.find("users");
    if (users != j.end() && !users->is_object())
        return "The member \"users\" of the instance's configuration file \"" + file +
               "\" is not a JSON object";
    return "";
}

std::string restart_failure(const std::string& id) {
    return kovrin::instances::services::run(
        kovrin::instances::services::service_restart(inst::service_name(id)));
}

// Users live only in a core's configuration.
std::string not_a_core(const std::string& id) {
    for (const auto& record : apps)
        if (record.id == id && record.app != kovrin::core)
            return "Application \"" + id + "\" is a " +
                   kovrin::application_helper::code_to_str(record.app, false) +
                   ", not a zq-core: it has no users";
    return "";
}

// The shape refusal, or a refusal when `name` is not among the users.
std::string removal_refusal(const std::string& id, const std::string& name, const json& j) {
    if (auto refusal = shape_refusal(id, j); !refusal.empty()) return refusal;
    const auto users = j.find("users");
    if (users == j.end() || !users->contains(name))
        return "User \"" + name + "\" does not exist in application \"" + id + "\"";
    return "";
}

bool set_user(const po::variables_map& options, const user_box& box) {
    const std::string id = obtain(options, "id", "Enter the application ID (alphanumeric):");
    if (id != "configurator" && dialogue::failed(inst::absence_of(id))) return false;
    // The identifier becomes a path and part of a root command line.
    if (dialogue::failed(kovrin::validation::identifier(id))) return false;
    const std::string name = obtain(options, "username", "Enter the user name:");
    const std::string password = obtain(options, "password", "Enter the user password:", true);

    dialogue::summary(
        box.title, box.text,
        {{"ID", id}, {"Username", name}, {"Password", kovrin::validation::mask_secret(password)}},
        20);
    if (!dialogue::confirm()) return false;

    // An unreadable or unparsable file ends the command quietly.
    json current;
    if (!inst::read_instance_configuration(id, current).empty()) return false;
    if (dialogue::failed(shape_refusal(id, current))) return false;
    // The change itself runs under the instance's lock on a fresh read, so a
    // concurrent update of the same file is never lost.
    const std::string failure = inst::update_instance_configuration(id, [&](json& j) {
        if (auto refusal = shape_refusal(id, j); !refusal.empty()) return refusal;
        j["users"][name] = password;
        return std::string();
    });
    return !dialogue::failed(failure) && !dialogue::failed(restart_failure(id));
}
}  // namespace

bool routine_user_add(const po::variables_map& options) { return set_user(options, ADD_BOX); }

bool routine_user_edit(const po::variables_map& options) { return set_user(options, EDIT_BOX); }

bool routine_user_remove(const po::variables_map& options) {
    const std::string id = obtain(options, "id", "Enter the application ID (alphanumeric):");
    if (dialogue::failed(inst::absence_of(id))) return false;
    // The identifier becomes a path and part of a root command line.
    if (dialogue::failed(kovrin::validation::identifier(id)) || dialogue::failed(not_a_core(id)))
        return false;
    const std::string name = obtain(options, "username", "Enter the user name:");

    json current;
    if (dialogue::failed(inst::read_instance_configuration(id, current)) ||
        dialogue::failed(removal_refusal(id, name, current)))
        return false;

    dialogue::summary(REMOVE_BOX.title, REMOVE_BOX.text, {{"ID", id}, {"Username", name}}, 20);
    if (!dialogue::confirm()) return false;

    // Checked again on the fresh read under the lock: a concurrent removal
    // leaves the file as it is.
    const std::string failure = inst::update_instance_configuration(id, [&](json& j) {
        if (auto refusal = removal_refusal(id, name, j); !refusal.empty()) return refusal;
        j["users"].erase(name);
        return std::string();
    });
    return !dialogue::failed(failure) && !dialogue::failed(restart_failure(id));
}
