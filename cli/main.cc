// Entry of zq-configurator: the command-line tool and the daemon alike.
#include <iostream>
#include <string>

#include "cli/command_runner.h"
#include "cli/machine_document_commands.h"
#include "cli/status.h"
#include "cli/status_json.h"
#include "daemon/daemon_startup.h"
#include "deployment/deploy.h"
#include "deployment/user_accounts.h"
#include "dialogue/dialogue.h"
#include "dialogue/options.h"
#include "dialogue/root_access.h"
#include "foundations/commons.h"
#include "foundations/console.h"
#include "foundations/version.h"
#include "instances/add_command.h"
#include "instances/banner.h"
#include "instances/edit_command.h"
#include "instances/lifecycle_commands.h"
#include "instances/registration.h"
#include "instances/registry.h"

namespace {
namespace console = kovrin::console;

// A command word, the description its arguments are parsed with (none for
// commands without arguments) and its handler.
struct command {
    const char* word;
    po::options_description** description;
    bool (*handler)(const po::variables_map&);
};

bool status_handler(const po::variables_map&) { return routine_status(); }
bool run_handler(const po::variables_map&) { return routine_run(); }

// The table dispatch searches by word. user_edit is parsed with the user_add description, and
// status and run take no arguments.
const command COMMANDS[] = {
    {"status", nullptr, status_handler},
    {"add", &desc_add, routine_add},
    {"edit", &desc_edit, routine_edit},
    {"kill", &desc_kill, routine_kill},
    {"start", &desc_start, routine_start},
    {"stop", &desc_stop, routine_stop},
    {"register", &desc_register, routine_register},
    {"restart", &desc_restart, routine_restart},
    {"user_add", &desc_user_add, routine_user_add},
    {"user_edit", &desc_user_add, routine_user_edit},
    {"user_remove", &desc_user_remove, routine_user_remove},
    {"run", nullptr, run_handler},
};

// Prints the error and, when there is a description, the description as help; the return value is
// always the exit status 1.
int report_parse_error(const po::error& e, const po::options_description* help) {
    console::error(e.what(), "ERROR");
    if (help != nullptr) std::cout << *help << std::endl;
    return 1;
}

// Declared here because they are defined after main, in this same unnamed namespace.
int deploy_command(const po::parsed_options& first, po::variables_map& vm);
int undeploy_command(const po::variables_map& dry);
int status_command(const po::parsed_options& first, po::variables_map& vm);

// Finds the command word in COMMANDS, reparses the options with its description into vm, and runs
// its handler through run_changing_command, so each of these commands honours --dry-run. A word
// that matches none prints the allowed commands and returns 1.
int dispatch(const std::string& word, const po::parsed_options& first, po::variables_map& vm) {
    for (const auto& c : COMMANDS) {
        if (word != c.word) continue;
        // The daemon changes the machine from requests it has yet to receive.
        if (dry_run(vm) && word == "run") {
            console::error("The run command takes no --dry-run", "ERROR");
            return 1;
        }
        if (c.description != nullptr) {
            try {
                reparse(first, **c.description, vm);
            } catch (const po::error& e) {
                return report_parse_error(e, *c.description);
            }
        }
        return run_changing_command(c.handler, vm);
    }
    print_allowed_commands();
    return 1;
}
}  // namespace

int main(int argc, char** argv) {
    build_descriptions();
    const po::options_description main_desc = main_description();
    po::variables_map vm;
    // parsed_options is built with the description it belongs to and then replaced by the real
    // parse result.
    po::parsed_options first(&main_desc);
    try {
        // Unregistered options are kept, so a command's own options survive this first parse for
        // the reparse with that command's description.
        first = po::command_line_parser(argc, argv)
                    .options(main_desc)
                    .positional(main_positional())
                    .allow_unregistered()
                    .run();
        po::store(first, vm);
    } catch (const po::error& e) {
        print_header();
        console::error(e.what(), "ERROR");
        return 1;
    }
    // A missing command word gives an empty word, which matches no command, so on a deployed
    // machine it ends in the allowed-commands listing.
    const std::string word = vm.count("command") ? vm["command"].as<std::string>() : "";
    // A reload or stop signal during the daemon's start-up (reading the
    // configuration and the registry) waits for it instead of ending it.
    if (word == "run") hold_daemon_signals();

    // Version queries are answered before the root and deployment checks, so they work without
    // root access.
    if (vm["build"].as<bool>()) {
        std::cout << kovrin::version::as_string() << std::endl;
        return 0;
    }
    if (vm["commit"].as<bool>()) {
        std::cout << kovrin::version::as_string() << "-" << kovrin::version::commit() << std::endl;
        return 0;
    }

    // A dry run changes nothing, so there is nothing to consent to.
    if (consent_given(vm) || dry_run(vm)) dialogue::consent_to_all();

    if (!has_root_access()) {
        print_header();
        console::error(
            "You should have root access to use zq-configurator properly.\rUse \033[94msudo\033[0m "
            "before command to get privileged access in operating system",
            "ERROR");
        return 1;
    }

    // Deploy and undeploy branch off before the deployment check, since deploy has to run on a
    // machine that is not yet deployed.
    if (word == "deploy") return deploy_command(first, vm);
    if (word == "undeploy") return undeploy_command(vm);

    if (!machine_is_deployed()) {
        print_header();
        console::error(
            "KOVRIN ROBOT bundle should be deployed on this machine before executing any "
            "commands\rRun \033[94mzq-configurator deploy\033[0m command to deploy KOVRIN ROBOT on "
            "this machine",
            "NOT DEPLOYED");
        return 1;
    }
    // A failed configuration load ends with 1 here. Status, export and apply do their own parsing
    // and output, so they branch off before the banner and scan below.
    if (!load_machine_configuration()) return 1;
    if (word == "status") return status_command(first, vm);
    if (word == "export") return export_command(first, vm);
    if (word == "apply") return apply_command(first, vm);
    print_header();
    // The registry is loaded once here for every command that dispatch handles.
    scan_instances();
    return dispatch(word, first, vm);
}

namespace {
int deploy_command(const po::parsed_options& first, po::variables_map& vm) {
    const po::options_description local = deploy_parse_description();
    try {
        reparse(first, local, vm);
        // Inside the try, so a po::error thrown by the deploy handler itself also ends in the
        // error and the description.
        return run_changing_command(routine_deploy, vm);
    } catch (const po::error& e) {
        print_header();
        console::error(e.what(), "ERROR");
        std::cout << local << std::endl;
        return 1;
    }
}

int status_command(const po::parsed_options& first, po::variables_map& vm) {
    try {
        // Words that status never took are still ignored.
        reparse(first, *desc_status, vm, unknown_words::ignored);
    } catch (const po::error& e) {
        print_header();
        return report_parse_error(e, desc_status);
    }
    // The JSON document is all that goes to standard output: no banner.
    if (vm["json"].as<bool>()) {
        // print_status_json scans the instances itself, with output redirected.
        print_status_json();
        return 0;
    }
    print_header();
    scan_instances();
    // Status changes nothing, so it runs without the dry-run wrapper.
    return run_command_handler(status_handler, vm);
}

int undeploy_command(const po::variables_map& dry) {
    // Undeploy takes no options; the map only carries --dry-run through the
    // same guard as every other handler.
    return run_changing_command([](const po::variables_map&) { return routine_undeploy(); }, dry);
}
}  // namespace
