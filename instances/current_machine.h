#pragma once

#include "instances/machine_document.h"

namespace kovrin::instances {

// The registry's instances (scan_instances first) in directory-name order,
// each with its configuration file as stored and whether its service runs
// (one service manager query for all, as status --json asks). An instance
// whose identifier breaks the rule, or whose file cannot be read, is left
// out with a warning.
machine_state read_current_machine();

}  // namespace kovrin::instances
