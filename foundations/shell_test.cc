/*
 * Checks shell::run's two bounds with real commands: reaching a bound is logged, and staying
 * within them logs nothing. captured_console swaps std::cout's buffer for a string stream under
 * console::stdout_mtx, so a log line is never split across the swap. It restores the old buffer on
 * destruction.
 */
#include "foundations/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "foundations/console.h"

namespace {

using namespace std::chrono_literals;

// The console's output while alive.
class captured_console {
  public:
    captured_console() {
        std::scoped_lock lock(kovrin::console::stdout_mtx);
        previous = std::cout.rdbuf(text.rdbuf());
    }
    ~captured_console() {
        std::scoped_lock lock(kovrin::console::stdout_mtx);
        std::cout.rdbuf(previous);
    }
    std::string str() {
        std::scoped_lock lock(kovrin::console::stdout_mtx);
        return text.str();
    }

  private:
    std::ostringstream text;
    std::streambuf* previous = nullptr;
};

TEST(ShellBounds, OutputPastTheLimitIsCutAndTheCommandStillEnds) {
    captured_console console;
    kovrin::shell::bounds limits;
    limits.output = 1000;
    // Far more than a pipe holds: the command ends only if the rest is read.
    const std::string out =
        kovrin::shell::run("head -c 3000000 /dev/zero | tr '\\000' a; echo done", limits);
    EXPECT_EQ(out, std::string(1000, 'a'));
    EXPECT_NE(console.str().find("The output of \"head\" was cut at 1000 bytes"), std::string::npos)
        << console.str();
}

TEST(ShellBounds, OutputWithinTheLimitIsWholeAndNotLogged) {
    captured_console console;
    EXPECT_EQ(kovrin::shell::run("printf 'one\\ntwo\\n'"), "one\ntwo\n");
    EXPECT_EQ(console.str(), "");
}

TEST(ShellBounds, ACommandThatDoesNotEndIsStoppedAtTheTimeLimit) {
    captured_console console;
    kovrin::shell::bounds limits;
    limits.time = 300ms;
    // Without the limit this would wait an hour for "late".
    const std::string out = kovrin::shell::run("echo early; exec sleep 3600; echo late", limits);
    EXPECT_EQ(out, "early\n");
    EXPECT_NE(console.str().find("\"echo\" gave no end of output within 300 ms and was stopped"),
              std::string::npos)
        << console.str();
}

}  // namespace
