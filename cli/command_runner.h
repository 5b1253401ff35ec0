#pragma once

#include <boost/program_options.hpp>

// How main runs a command's handler: an answer that breaks a bound ends the
// command with an error box; 0 for success, 1 otherwise.
using command_handler = bool (*)(const boost::program_options::variables_map&);
int run_command_handler(command_handler handler,
                        const boost::program_options::variables_map& options);

// The same for a command that changes the machine. With --dry-run the
// handler runs its whole logic against a machine that reads through to the
// current one and records every change instead (kovrin::dry_run_machine);
// then what would have happened is shown. The status is the handler's.
int run_changing_command(command_handler handler,
                         const boost::program_options::variables_map& options);
