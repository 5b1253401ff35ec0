#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// The real shell: one command line run by /bin/sh.
namespace kovrin::shell {

// What one command may cost the caller: the output kept (the rest is read
// and dropped) and how long its output is waited for (then the shell is
// killed and what came so far is returned). Either bound reached is logged.
struct bounds {
    static constexpr std::size_t OUTPUT_LIMIT = 1024 * 1024;
    static constexpr std::chrono::seconds TIME_LIMIT{600};
    std::size_t output = OUTPUT_LIMIT;
    std::chrono::milliseconds time = TIME_LIMIT;
};

// Runs `command` with `sh -c` and returns what it wrote to standard output,
// in text pieces as fgets reads them (up to a newline or 127 bytes, each kept
// up to a NUL byte), within `limits`. The exit status is ignored; only a shell
// that cannot be started throws std::runtime_error("popen() failed!").
std::string run(const std::string& command, const bounds& limits = {});

}  // namespace kovrin::shell
