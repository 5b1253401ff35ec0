#pragma once

#include <string>
#include <vector>

#include "foundations/dry_run_machine.h"

// What a dry run would have done, for people: one line per command line,
// directory, removal and registration, and per file written its path, mode
// and a line diff against the current content. Configuration files are
// shown as indented JSON with their secrets masked as summaries mask them.
namespace kovrin::instances {

std::vector<std::string> describe_effects(const std::vector<dry_run_machine::effect>& effects);

// The lines of `after` against `before`: each line prefixed with "- "
// (only before), "+ " (only after) or "  " (both), in order.
std::vector<std::string> line_diff(const std::string& before, const std::string& after);

// A "DRY RUN" box that says nothing was changed, then describe_effects().
void print_dry_run_report(const std::vector<dry_run_machine::effect>& effects);

}  // namespace kovrin::instances
