/*
 * Passes the command to the process-wide machine and returns its output.
 */
#include "foundations/exec.h"

#include "foundations/machine.h"

std::string exec(const std::string& command) { return kovrin::the_machine().run(command); }
