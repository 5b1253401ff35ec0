/*
 * Runs a command handler and turns its result into an exit status, with an input refusal becoming
 * an error box and 1. With --dry-run, a recording machine stands in for the real one while the
 * handler runs.
 */
#include "cli/command_runner.h"

#include "dialogue/dialogue.h"
#include "dialogue/options.h"
#include "foundations/console.h"
#include "foundations/dry_run_machine.h"
#include "foundations/machine.h"
#include "instances/dry_run_report.h"

int run_command_handler(command_handler handler, const po::variables_map& options) {
    try {
        return handler(options) ? 0 : 1;
    } catch (const dialogue::input_refused& e) {
        kovrin::console::error(e.what(), "ERROR");
        return 1;
    }
}

int run_changing_command(command_handler handler, const po::variables_map& options) {
    if (!dry_run(options)) return run_command_handler(handler, options);
    kovrin::dry_run_machine dry(kovrin::the_machine());
    int status = 0;
    {
        // Scoped so that the recording machine is uninstalled before the report is printed.
        const kovrin::machine_override installed(dry);
        status = run_command_handler(handler, options);
    }
    kovrin::instances::print_dry_run_report(dry.effects());
    return status;
}
