#include "deployment/deploy.h"

#include <string>

#include "deployment/machine_files.h"
#include "dialogue/dialogue.h"
#include "dialogue/options.h"
#include "dialogue/root_access.h"
#include "foundations/commons.h"
#include "foundations/console.h"
#include "foundations/machine.h"
#include "foundations/validation.h"
#include "instances/banner.h"
#include "instances/instance_files.h"
#include "instances/registry.h"
#include "instances/service_commands.h"

namespace {
namespace console = kovrin::console;
namespace services = kovrin::instances::services;
namespace machine = kovrin::deployment;
using dialogue::failed;

// The option's value or, without it, one word typed at the prompt.
std::string value_of(const po::variables_map& options, const char* name, const char* question) {
    return options.count(name) ? option_text(options, name) : dialogue::ask_word(question);
}

std::string removal_failure(const std::string& file) {
    const std::error_code ec = kovrin::the_machine().remove_file(file);
    return ec ? "Can't remove file \"" + file + "\": " + ec.message() : "";
}

std::string tree_removal_failure(const std::string& directory) {
    const std::error_code ec = kovrin::the_machine().remove_tree(directory);
    return ec ? "Can't remove directory \"" + directory + "\": " + ec.message() : "";
}

// Writes the certbot deploy hook (root only), creating its directory when
// certbot has not yet.
std::string hook_failure() {
    const std::string directory = machine::RENEWAL_HOOK.substr(0, machine::RENEWAL_HOOK.rfind('/'));
    if (const std::error_code ec = kovrin::the_machine().make_directories(directory))
        return "Can't create directory \"" + directory + "\": " + ec.message();
    return kovrin::the_machine().write_atomically(machine::RENEWAL_HOOK,
                                                  machine::renewal_hook_text(), 0700);
}

// Writes the drop-in of the daemon's unit, creating its directory.
std::string dropin_failure() {
    const std::string directory = machine::daemon_dropin_directory();
    if (const std::error_code ec = kovrin::the_machine().make_directories(directory))
        return "Can't create directory \"" + directory + "\": " + ec.message();
    return kovrin::the_machine().write_atomically(machine::daemon_dropin_file(),
                                                  machine::daemon_dropin_text(), 0644);
}

// Kills every instance of the registry; each failure is shown. True when
// all of them are gone.
bool every_instance_killed() {
    apps.clear();
    scan_instances();
    bool all = true;
    for (const auto& record : apps)
        if (failed(kovrin::kill(record.id))) all = false;
    return all;
}
}  // namespace

bool routine_deploy(const po::variables_map& options) {
    print_header();
    if (machine_is_deployed()) {
        console::error(
            "KOVRIN ROBOT bundle is already deployed on this machine\rRun \033[94mzq-configurator "
            "--undeploy\033[0m command to remove KOVRIN ROBOT and then deploy it again",
            "ALREADY DEPLOYED");
        return false;
    }
    console::println("Deploying KOVRIN ROBOT on current machine", 0);

    const std::string address =
        value_of(options, "address", "Enter the instance's address (web host):");
    // It goes into a root command line: nothing but a host name gets there.
    if (failed(kovrin::validation::host(address, kovrin::validation::port_rule::forbidden)))
        return false;
    const std::string device = value_of(options, "device", "Enter the instance's device name:");
    const std::string os = value_of(options, "os", "Enter the instance's OS name:");
    std::string configuration;
    if (failed(machine::machine_configuration_text(address, device, os, configuration)))
        return false;

    dialogue::summary("DEPLOYMENT",
                      "You're about to deploy the KOVRIN ROBOT bundle on this machine.",
                      {{"Address", address}, {"Device", device}, {"OS", os}}, 10);
    if (!dialogue::confirm()) return false;

    console::log("Obtaining SSL certificate from Let's Encrypt...");
    if (failed(services::run(machine::certbot_line(address)))) return false;
    // A dry run did not run certbot, so there is no new certificate to find.
    if (!kovrin::the_machine().records_only() &&
        !kovrin::the_machine().exists(kovrin::commons::CERTIFICATE_CHAIN)) {
        console::error("Certbot failed to obtain TLS (SSL) certificate for domain name " + address,
                       "TLS Certificate Error");
        return false;
    }

    console::log("Writing global configuration file...");
    if (failed(kovrin::the_machine().write_atomically(machine::machine_configuration_file(),
                                                      configuration, 0600)))
        return false;
    console::log("Writing daemon's configuration file...");
    if (failed(kovrin::the_machine().write_atomically(machine::daemon_unit_file(),
                                                      machine::daemon_unit_text(), 0644)))
        return false;
    if (failed(dropin_failure())) return false;
    if (failed(hook_failure())) return false;
    if (failed(services::run(services::daemon_install()))) return false;
    console::success("KOVRIN ROBOT bundle deployed successfully!", "DONE");
    return true;
}

bool routine_undeploy() {
    print_header();
    if (!machine_is_deployed()) {
        console::error("KOVRIN ROBOT bundle is NOT deployed on this machine", "NOT DEPLOYED");
        return false;
    }
    console::message(
        "You're about to undeploy the KOVRIN ROBOT bundle (and all app instances) from this "
        "machine.\rTHIS IS MOST PROBABLY NOT THE THING WHICH YOU WANT TO DO!",
        "UNDEPLOYMENT");
    const std::string answer = dialogue::confirm_word(
        "Are you OK with this?", "(Type \"yes\" to agree and any other letters to cancel): ");
    if (answer != "yes") return false;

    console::log("Stopping configurator daemon...");
    if (failed(services::run(services::daemon_remove()))) return false;
    console::log("Removing configurator daemon...");
    if (failed(removal_failure(machine::daemon_unit_file()))) return false;
    if (failed(tree_removal_failure(machine::daemon_dropin_directory()))) return false;
    if (failed(removal_failure(machine::RENEWAL_HOOK))) return false;
    if (failed(services::run(services::daemon_reload()))) return false;
    // The machine stays deployed while an instance is left, so undeploy can
    // be run again once the cause is fixed.
    if (!every_instance_killed()) return false;
    // What scans kept of the instances goes with them; a cache left behind
    // costs nothing, so its removal cannot fail the undeploy.
    (void)kovrin::the_machine().remove_tree(kovrin::commons::CACHE_DIR);

    console::log("Erasing global configuration file...");
    if (failed(removal_failure(machine::machine_configuration_file()))) return false;
    console::success("KOVRIN ROBOT bundle undeployed successfully!", "DONE");
    return true;
}
