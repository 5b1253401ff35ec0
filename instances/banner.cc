/*
 * Prints the startup banner and the help text. print_header frames the version and commit in a
 * 50-star box, adds a host line once global_address is set, and prints nothing when the console
 * writes to the journal. print_allowed_commands lists the command words, then builds and prints
 * each command's option descriptions, then the global flags.
 */
#include "instances/banner.h"

#include <iostream>
#include <string>

#include "dialogue/options.h"
#include "foundations/console.h"
#include "foundations/version.h"
#include "instances/registry.h"

void print_header() {
    // The journal stamps every entry itself; a banner there is noise.
    if (kovrin::console::to_journal()) return;
    const std::string stars(50, '*');
    std::cout << stars << std::endl;
    // The version line is not padded, so its closing star need not line up with the frame.
    std::cout << "* ZQ-CONFIGURATOR version " << kovrin::version::as_string() << "-"
              << kovrin::version::commit() << "  *" << std::endl;
    if (!global_address.empty()) {
        const size_t used = global_address.size() + global_device.size();
        // A host and device longer than the frame still get one blank between them.
        const size_t blanks = used < 46 ? 46 - used : 1;
        std::cout << "* " << global_address << std::string(blanks, ' ') << global_device << " *"
                  << std::endl;
    }
    std::cout << stars << std::endl;
}

void print_allowed_commands() {
    using kovrin::console::println;
    println("Allowed Commands:", 0);
    // \033[94m turns each word bright blue and \033[0m resets the colour; one or two tabs after
    // the word line the descriptions up.
    static const char* const commands[] = {
        "\033[94mbuild\033[0m\t\t- Display build number and exit",
        "\033[94mdeploy\033[0m\t\t- Deploy KOVRIN ROBOT bundle on current machine",
        // One entry in two pieces.
        ("\033[94mundeploy\033[0m\t- Undeploy KOVRIN ROBOT bundle (and all instances) from "
         "current machine"),
        "\033[94mstatus\033[0m\t\t- Display the list of installed ZQ apps",
        "\033[94madd\033[0m\t\t- Add ZQ app instance",
        "\033[94medit\033[0m\t\t- Edit ZQ app instance",
        "\033[94mkill\033[0m\t\t- Remove ZQ app instance",
        "\033[94mstart\033[0m\t\t- Start ZQ app instance",
        "\033[94mstop\033[0m\t\t- Stop ZQ app instance",
        "\033[94mrestart\033[0m\t- Restart ZQ app instance",
        "\033[94mregister\033[0m\t- Register ZQ app instance on dashboard",
        "\033[94muser_add\033[0m\t- Add an helmdeck user to core",
        "\033[94muser_edit\033[0m\t- Edit the helmdeck user's password",
        "\033[94muser_remove\033[0m\t- Remove helmdeck user",
    };
    for (const char* line : commands) println(line, 1);
    kovrin::console::endl(1);
    // build_descriptions is called before the loop, which dereferences each desc_ pointer.
    build_descriptions();
    for (const auto* d :
         {desc_deploy, desc_add, desc_edit, desc_kill, desc_start, desc_stop, desc_restart,
          desc_register, desc_user_add, desc_user_remove, desc_status})
        std::cout << *d << std::endl;
    println(
        "Use flag \033[94m--yes\033[0m (\033[94m-y\033[0m) to answer every "
        "confirmation with consent",
        0);
    println("Use flag \033[94m--i\033[0m to force interactive mode", 0);
}
