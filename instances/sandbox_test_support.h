#pragma once

// Test-only helpers for the GoogleTest cases that change /etc/kovrin-ng and
// the unit directory: they run only inside the black-box sandbox (a private
// mount namespace whose command stand-ins record to $ZQ_SANDBOX_LOG); on the
// host they skip. tests/e2e/test_instance_files.py runs them there.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "foundations/files.h"
#include "instances/machine_test_support.h"

namespace sandbox_test {

using machine_test::lines_of;

// True only inside the sandbox: the runner writes a random token into the
// sandbox's own /etc (an overlay the host never sees) and passes it in
// $ZQ_SANDBOX_TOKEN, besides the recorder's $ZQ_SANDBOX_LOG.
inline bool inside_sandbox() {
    const char* token = std::getenv("ZQ_SANDBOX_TOKEN");
    if (std::getenv("ZQ_SANDBOX_LOG") == nullptr || token == nullptr || *token == 0) return false;
    std::string stored;
    return kovrin::files::read_file("/etc/zq-sandbox-token", stored) && stored == token;
}

#define SKIP_OUTSIDE_SANDBOX()                                                      \
    do {                                                                            \
        if (!sandbox_test::inside_sandbox())                                        \
            GTEST_SKIP() << "changes /etc/kovrin-ng: runs only inside the sandbox " \
                            "(tests/e2e/test_instance_files.py)";                   \
    } while (0)

inline std::string log_file() { return std::string(std::getenv("ZQ_SANDBOX_LOG")) + "/sudo.log"; }

// The command lines that went through sudo since the last clear_log().
inline std::vector<std::string> sudo_lines() {
    std::vector<std::string> lines;
    std::ifstream in(log_file());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline void clear_log() { std::ofstream(log_file(), std::ios::trunc); }

// The whole file, or "<missing>" when it cannot be read.
inline std::string slurp(const std::string& path) {
    std::string text;
    return kovrin::files::read_file(path, text) ? text : "<missing>";
}

inline void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

inline int mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

inline bool present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Runs a shell line; returns its output (standard error included) and
// stores the exit status.
inline std::string shell(const std::string& line, int& status) {
    std::string out;
    FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return out;
    }
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    status = ::pclose(pipe);
    return out;
}

// Stand-ins for the bundle's programs, so systemd-analyze can check units.
inline void install_program_standins() {
    for (const char* program :
         {"/usr/bin/zq-core", "/usr/bin/zq-adapter", "/usr/bin/zq-dashboard"}) {
        if (present(program)) continue;
        put(program, "#!/bin/sh\nexit 0\n");
        ::chmod(program, 0755);
    }
}

}  // namespace sandbox_test
