#pragma once

#include <string>
#include <vector>

#include "instances/machine_document.h"

// The apply command: makes the machine match a document. It reads and checks
// the whole document first (nothing changes when any of it is refused),
// compares it with the machine, shows the plan and asks for confirmation,
// then carries the actions out one by one through the functions the add,
// edit, kill, start and stop commands use, stopping at the first failure.
namespace kovrin::instances {

struct apply_request {
    std::string file;
    bool prune = false;
};

struct apply_outcome {
    // True when the machine matches the document (nothing to do, or done).
    bool succeeded = false;
    // The plan, and how many of its actions were carried out.
    std::vector<action> actions;
    size_t done = 0;
    // The refusal, cancellation or failure, as shown.
    std::string failure;
};

apply_outcome apply_document(const apply_request& request);

// Carries out one action as its command does; "" or the failure.
std::string carry_out(const action& a);

}  // namespace kovrin::instances
