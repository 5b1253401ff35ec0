// The daemon's notices to the service manager: the texts it sends through
// sd_notify, received on a socket standing in for the service manager's, the
// order around a reload, and the watchdog's interval read from what the
// service manager sets in the environment.
#include "daemon/service_notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundations/named_case.h"

using kovrin::daemon::service_notifier;
using namespace std::chrono_literals;

namespace {

// Sets an environment variable (or unsets it for nullopt) for the object's lifetime.
class scoped_env {
  public:
    // Saves the value present at construction, so the destructor can restore it, or unset the
    // variable if it had none.
    scoped_env(const char* name_, std::optional<std::string> value) : name(name_) {
        if (const char* old = std::getenv(name)) previous = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~scoped_env() {
        if (previous)
            setenv(name, previous->c_str(), 1);
        else
            unsetenv(name);
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass string
    // literals.
    const char* name;
    std::optional<std::string> previous;
};

// A datagram socket where the service manager's would be; NOTIFY_SOCKET names it.
class notify_socket {
  public:
    // The directory name carries the process id, so test processes running at once use different
    // socket paths.
    notify_socket()
        : dir(std::filesystem::temp_directory_path() / ("notify_test_" + std::to_string(getpid()))),
          fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        std::filesystem::create_directories(dir);
        path = (dir / "notify").string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than sun_path holds. The zero-initialized address keeps a
        // terminating zero after the path.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval limit{5, 0};
        // A five-second receive limit, so a datagram that never comes makes next() return instead
        // of blocking the test.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Set only after the socket is bound, so sd_notify finds a listener. The destructor resets
        // it first, restoring the environment before the socket closes.
        env.emplace("NOTIFY_SOCKET", path);
    }
    ~notify_socket() {
        env.reset();
        close(fd);
        std::filesystem::remove_all(dir);
    }
    // The next datagram, or "(nothing)" when none came within the limit.
    std::string next() {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // recv returns −1 when the limit passes with nothing received.
        return n < 0 ? "(nothing)" : std::string(buffer, static_cast<size_t>(n));
    }

    bool bound = false;

  private:
    std::filesystem::path dir;
    std::string path;
    int fd;
    std::optional<scoped_env> env;
};

TEST(ServiceNotifier, SendsEachStateToTheServiceManagersSocket) {
    notify_socket manager;
    ASSERT_TRUE(manager.bound);
    service_notifier notifier;
    notifier.ready();
    EXPECT_EQ(manager.next(), "READY=1");
    // A reload sends two datagrams, in order, around the run.
    EXPECT_TRUE(notifier.reload([] { return true; }));
    EXPECT_EQ(manager.next(), "RELOADING=1");
    EXPECT_EQ(manager.next(), "READY=1");
    notifier.watchdog();
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
    notifier.stopping();
    EXPECT_EQ(manager.next(), "STOPPING=1");
}

TEST(ServiceNotifier, ServesAgainAfterAReloadHoweverItEnds) {
    std::vector<std::string> sent;
    // A sink that records the states instead of sending them, so no socket is needed.
    service_notifier notifier([&](const std::string& state) { sent.push_back(state); });
    const std::vector<std::string> around{"RELOADING=1", "READY=1"};

    std::vector<std::string> during;
    // The run sees what was sent before it: only RELOADING=1.
    EXPECT_TRUE(notifier.reload([&] {
        during = sent;
        return true;
    }));
    EXPECT_EQ(during, std::vector<std::string>{"RELOADING=1"});
    EXPECT_EQ(sent, around);

    sent.clear();
    EXPECT_FALSE(notifier.reload([] { return false; }));
    EXPECT_EQ(sent, around);

    sent.clear();
    // Even when the run throws, READY=1 is sent before the exception leaves reload.
    EXPECT_THROW(notifier.reload([]() -> bool { throw std::runtime_error("unreadable"); }),
                 std::runtime_error);
    EXPECT_EQ(sent, around);
}

struct watchdog_case : kovrin::test_support::named_case {
    // The WATCHDOG_USEC value to set, or nullopt to unset it.
    std::optional<std::string> usec;
    bool for_this_process;
    std::chrono::microseconds expected;
};

class WatchdogInterval : public testing::TestWithParam<watchdog_case> {};

TEST_P(WatchdogInterval, IsHalfThePeriodSetForThisProcess) {
    const auto& c = GetParam();
    scoped_env usec("WATCHDOG_USEC", c.usec);
    // A WATCHDOG_PID naming another process (pid + 1) makes sd_watchdog_enabled report no watchdog
    // for this one.
    scoped_env pid("WATCHDOG_PID", std::to_string(c.for_this_process ? getpid() : getpid() + 1));
    EXPECT_EQ(service_notifier::watchdog_interval(), c.expected);
}

// 30000000 µs is 30 s, and half of it is 15 s. Every other case gets zero: another process's pid,
// no variable, unparsable text, or a zero period.
INSTANTIATE_TEST_SUITE_P(Environments, WatchdogInterval,
                         testing::Values(watchdog_case{{"thirty_seconds"}, "30000000", true, 15s},
                                         watchdog_case{{"another_process"}, "30000000", false, 0us},
                                         watchdog_case{{"no_watchdog"}, std::nullopt, true, 0us},
                                         watchdog_case{{"malformed"}, "thirty", true, 0us},
                                         watchdog_case{{"zero"}, "0", true, 0us}),
                         kovrin::test_support::case_name);

}  // namespace
