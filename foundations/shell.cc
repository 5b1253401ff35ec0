#include "foundations/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace {

// Closes a descriptor when it goes out of scope.
struct descriptor {
    int fd = -1;
    ~descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The child starts clean: the default signal mask and dispositions (the
// daemon blocks its stop signals), and none of the parent's descriptors but
// standard input, the pipe as standard output, and standard error. Sockets
// and the listener never reach a command.
struct spawn_setup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};

    explicit spawn_setup(int output) {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~spawn_setup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;
};

}  // namespace

namespace kovrin::shell {

std::string run(const std::string& command) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("popen() failed!");
    descriptor reading{ends[0]};
    descriptor writing{ends[1]};
    pid_t child = 0;
    {
        spawn_setup setup(writing.fd);
        const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
        if (posix_spawn(&child, "/bin/sh", &setup.actions, &setup.attributes,
                        const_cast<char* const*>(argv), environ) != 0)
            throw std::runtime_error("popen() failed!");
    }
    ::close(writing.fd);
    writing.fd = -1;
    // Read as text pieces of at most 127 bytes, each kept up to a NUL byte.
    FILE* output = ::fdopen(reading.fd, "r");
    if (output == nullptr) throw std::runtime_error("popen() failed!");
    reading.fd = -1;  // the stream owns it now
    std::string result;
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, output) != nullptr) result += buffer;
    std::fclose(output);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace kovrin::shell
