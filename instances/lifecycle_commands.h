#pragma once

#include <boost/program_options.hpp>

// The kill, start, stop and restart commands. Each takes the identifier from
// the option "id" or asks for it, checks the registry, runs the service
// lines and ends with a box; true on success, false on refusal, cancel or
// failure.
bool routine_kill(const boost::program_options::variables_map& options);
bool routine_start(const boost::program_options::variables_map& options);
bool routine_stop(const boost::program_options::variables_map& options);
bool routine_restart(const boost::program_options::variables_map& options);
