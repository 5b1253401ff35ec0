#pragma once

#include <string>

#include "foundations/codes.h"

// Systemd units: the text every unit of the tool shares, and the unit of an
// instance.
namespace kovrin::instances {

// A unit that runs `command` (no ExecStart line when it is empty) as root in
// `working_directory`, restarted 3 seconds after it ends and wanted by
// multi-user.target: one line per item, each ended by "\n". Pure; no checks.
std::string service_unit_text(const std::string& description, const std::string& command,
                              const std::string& working_directory);

// The unit text: one line per item, each ended by "\n". Kinds other than
// core, adapter and dashboard get no ExecStart line. Pure; no checks.
std::string unit_text(const std::string& id, kovrin::application app, const std::string& comment);

// Writes unit_text() to the unit file atomically, mode 0644. Refuses an
// invalid identifier or comment (kovrin::validation) with its message
// before writing; returns "" on success, otherwise the error text.
std::string write_unit_file(const std::string& id, kovrin::application app,
                            const std::string& comment);

// Deletes the unit file; a missing one is not an error. Returns "" or the
// error text (also for an invalid identifier).
std::string remove_unit_file(const std::string& id);

}  // namespace kovrin::instances
