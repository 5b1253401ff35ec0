#include "foundations/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "foundations/console.h"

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

// The program a command line starts, for log lines (its arguments may hold
// secrets).
std::string program_of(const std::string& command) {
    const auto start = command.find_first_not_of(' ');
    if (start == std::string::npos) return "";
    return command.substr(start, std::min<std::size_t>(command.find(' ', start) - start, 64));
}

// Keeps what fgets would hand out of `raw`: pieces up to a newline or 127
// bytes, each cut at its first NUL byte.
std::string as_text_pieces(const std::string& raw) {
    constexpr std::size_t PIECE = 127;
    std::string text;
    text.reserve(raw.size());
    std::size_t at = 0;
    while (at < raw.size()) {
        std::size_t end = std::min(raw.size(), at + PIECE);
        const void* newline = std::memchr(raw.data() + at, '\n', end - at);
        if (newline != nullptr) end = static_cast<const char*>(newline) - raw.data() + 1;
        const void* nul = std::memchr(raw.data() + at, '\0', end - at);
        const std::size_t kept =
            nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - raw.data())
                           : end;
        text.append(raw, at, kept - at);
        at = end;
    }
    return text;
}

}  // namespace

namespace kovrin::shell {

std::string run(const std::string& command, const bounds& limits) {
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
    // Read with both bounds: past the size, the rest is drained and dropped
    // so that the command is not stopped by a full pipe; past the time, the
    // shell is killed (what it started loses the pipe's reader).
    std::string raw;
    bool cut = false;
    bool late = false;
    const auto deadline = std::chrono::steady_clock::now() + limits.time;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            break;
        }
        pollfd ready{reading.fd, POLLIN, 0};
        const int polled =
            ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (polled < 0 && errno != EINTR) break;
        if (polled <= 0) continue;
        const ssize_t n = ::read(reading.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t room = limits.output - std::min(limits.output, raw.size());
        if (static_cast<std::size_t>(n) > room) cut = true;
        raw.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
    ::close(reading.fd);
    reading.fd = -1;
    if (late) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (cut) {
        kovrin::console::log("The output of \"" + program_of(command) + "\" was cut at " +
                             std::to_string(limits.output) + " bytes");
    }
    if (late) {
        kovrin::console::log("\"" + program_of(command) + "\" gave no end of output within " +
                             (limits.time.count() % 1000 == 0
                                  ? std::to_string(limits.time.count() / 1000) + " s"
                                  : std::to_string(limits.time.count()) + " ms") +
                             " and was stopped");
    }
    return as_text_pieces(raw);
}

}  // namespace kovrin::shell
