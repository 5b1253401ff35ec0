/*
 * Runs the kill, start, stop and restart commands for one installed instance. Each command first
 * resolves the identifier through installed_identifier. Start, stop and restart share run_action.
 * Kill shows a summary, asks for confirmation and hands the removal to remove_instance. Any
 * failure is shown through dialogue::failed and ends the command with false.
 */
#include "instances/lifecycle_commands.h"

#include <optional>
#include <string>

#include "dialogue/dialogue.h"
#include "dialogue/options.h"
#include "foundations/console.h"
#include "foundations/validation.h"
#include "instances/instance_files.h"
#include "instances/instance_paths.h"
#include "instances/registry.h"
#include "instances/service_commands.h"

namespace {
namespace console = kovrin::console;
namespace services = kovrin::instances::services;
namespace inst = kovrin::instances;

// The identifier from the option or, without it, from the terminal; nothing
// when it breaks the identifier rule or is not installed (reported here).
std::optional<std::string> installed_identifier(const po::variables_map& options) {
    const std::string id = options.count("id")
                               ? option_text(options, "id")
                               : dialogue::ask_line("Enter the application ID (alphanumeric):");
    // The identifier rule is checked first and the registry only for an identifier that passes it,
    // so "../c1" gets the rule's message rather than a not-installed one.
    if (dialogue::failed(kovrin::validation::identifier(id)) ||
        dialogue::failed(kovrin::instances::absence_of(id)))
        return std::nullopt;
    return id;
}

// Start, stop and restart: the installed instance, a progress line, the
// action's systemctl lines in order, then the DONE box with `done`.
bool run_action(const po::variables_map& options, const std::string& progress,
                services::service_action action, const std::string& done) {
    const auto id = installed_identifier(options);
    if (!id) return false;
    // The progress line appears before any systemctl line runs, so it shows even when the first
    // line cannot start; run_all stops at the first line that fails.
    console::log(progress);
    if (dialogue::failed(
            services::run_all(services::action_lines(action, inst::service_name(*id)))))
        return false;
    console::success(done, "DONE");
    return true;
}
}  // namespace

bool routine_kill(const po::variables_map& options) {
    const auto id = installed_identifier(options);
    if (!id) return false;
    dialogue::summary(
        "REMOVING APPLICATION",
        "You're about to remove a KOVRIN ROBOT application instance from this machine:",
        {{"ID", *id}}, 10);
    // Declining returns false before anything is stopped or removed.
    if (!dialogue::confirm()) return false;
    // remove_instance stops and disables the service, removes its unit file, reloads systemd and
    // removes the directory, showing its own progress lines; the first failing step ends it.
    if (dialogue::failed(inst::remove_instance(*id, inst::directory_progress::shown))) return false;
    console::success("Application instance removed successfully!", "DONE");
    return true;
}

bool routine_start(const po::variables_map& options) {
    return run_action(options, "Running daemon...", services::service_action::start,
                      "Application instance started");
}

bool routine_stop(const po::variables_map& options) {
    return run_action(options, "Terminating daemon...", services::service_action::stop,
                      "Application instance stopped");
}

bool routine_restart(const po::variables_map& options) {
    return run_action(options, "Restarting daemon...", services::service_action::restart,
                      "Application instance restarted");
}
