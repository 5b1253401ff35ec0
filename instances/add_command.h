#pragma once

#include <boost/program_options.hpp>

// The add command: collects a new instance's settings from the options or,
// in interactive mode, by asking; validates them; shows a summary and asks
// for confirmation; writes the instance directory, configuration file and
// unit file; reloads the service manager and registers the instance where
// asked. True on success; false on any refusal, cancel or failure (nothing
// is written before the confirmation).
bool routine_add(const boost::program_options::variables_map& options);
