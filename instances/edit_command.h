#pragma once

#include <boost/program_options.hpp>

// The edit command: reads an installed instance's configuration file,
// collects new values from the options or, in interactive mode, by asking
// (an empty answer keeps a value), validates them, shows what will change,
// asks for confirmation, updates the file under the instance's lock,
// restarts the service and registers the instance again where asked. True
// on success; false on refusal, cancel or failure (refusals leave the file
// untouched).
bool routine_edit(const boost::program_options::variables_map& options);
