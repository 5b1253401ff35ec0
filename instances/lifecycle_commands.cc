#include "instances/lifecycle_commands.h"

#include <initializer_list>
#include <optional>
#include <string>

#include "cli/dialogue.h"
#include "cli/options.h"
#include "cli/registry.h"
#include "foundations/console.h"
#include "foundations/validation.h"
#include "instances/instance_paths.h"
#include "instances/instance_store.h"
#include "instances/service_commands.h"
#include "instances/unit_file.h"

namespace {
namespace console = kovrin::console;
namespace services = kovrin::services;
namespace inst = kovrin::instances;

// The identifier from the option or, without it, from the terminal; nothing
// when it breaks the identifier rule or is not installed (reported here).
std::optional<std::string> installed_identifier(const po::variables_map& options) {
    const std::string id = options.count("id")
                               ? option_text(options, "id")
                               : dialogue::ask_line("Enter the application ID (alphanumeric):");
    if (auto refusal = kovrin::validation::identifier(id); !refusal.empty()) {
        console::error(refusal, "ERROR");
        return std::nullopt;
    }
    if (!application_exists(id)) {
        console::error("Application with ID \"" + id + "\" is not exists", "ERROR");
        return std::nullopt;
    }
    return id;
}

bool reported(const std::string& failure) {
    if (failure.empty()) return false;
    console::error(failure, "ERROR");
    return true;
}

// Runs the steps in order; the first failure is shown and ends the command.
bool steps_done(std::initializer_list<std::string> lines) {
    for (const auto& line : lines)
        if (reported(services::run(line))) return false;
    return true;
}

// Start, stop and restart: the installed instance, a progress line, one
// systemctl line per verb in order, then the DONE box with `done`.
bool run_verbs(const po::variables_map& options, const std::string& progress,
               std::initializer_list<const char*> verbs, const std::string& done) {
    const auto id = installed_identifier(options);
    if (!id) return false;
    const std::string service = inst::service_name(*id);
    console::log(progress);
    for (const char* verb : verbs)
        if (!steps_done({services::systemctl(verb, service)})) return false;
    console::success(done, "DONE");
    return true;
}
}  // namespace

bool routine_kill(const po::variables_map& options) {
    const auto id = installed_identifier(options);
    if (!id) return false;
    const std::string service = inst::service_name(*id);
    dialogue::summary("REMOVING APPLICATION",
                      "You're about to remove a KOVRIN ROBOT application instance from this machine:",
                      {{"ID", *id}}, 10);
    if (!dialogue::confirm()) return false;

    console::log("Terminating daemon...");
    if (!steps_done({services::systemctl("stop", service)})) return false;
    console::log("Removing daemon's configuration file...");
    if (!steps_done({services::systemctl("disable", service)})) return false;
    if (reported(inst::remove_unit_file(*id))) return false;
    if (!steps_done({services::daemon_reload()})) return false;
    console::log("Removing instance's working directory...");
    if (reported(inst::remove_instance_directory(*id))) return false;
    console::success("Application instance removed successfully!", "DONE");
    return true;
}

bool routine_start(const po::variables_map& options) {
    return run_verbs(options, "Running daemon...", {"enable", "start"},
                     "Application instance started");
}

bool routine_stop(const po::variables_map& options) {
    return run_verbs(options, "Terminating daemon...", {"stop", "disable"},
                     "Application instance stopped");
}

bool routine_restart(const po::variables_map& options) {
    return run_verbs(options, "Restarting daemon...", {"restart"},
                     "Application instance restarted");
}
