#pragma once

#include <string>

// Runs one shell command line on the machine (kovrin::the_machine()) and
// returns what it wrote to standard output. The exit status is ignored; only
// a shell that cannot be started throws std::runtime_error("popen() failed!").
std::string exec(const std::string& command);
