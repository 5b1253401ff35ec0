#pragma once

#include <string>

// The real shell: one command line run by /bin/sh.
namespace kovrin::shell {

// Runs `command` with `sh -c` and returns what it wrote to standard output,
// read in text pieces as fgets reads them (each piece up to a NUL byte). The
// exit status is ignored; only a shell that cannot be started throws
// std::runtime_error("popen() failed!").
std::string run(const std::string& command);

}  // namespace kovrin::shell
