/*
 * Drives a write_pass on a single-threaded io_context with fake sessions that log when their write
 * starts, then checks the order of reads and writes in that log. Each test runs the context until
 * no handler is left, so every step the pass reposts has run before the log is checked.
 */
#include "daemon/ipn/write_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kovrin::ipn {
namespace {

namespace net = boost::asio;

// Stands for a session: records when its write starts.
struct fake_session {
    std::vector<std::string>* log;
    std::string name;
    void write_queued() { log->push_back("write " + name); }
};

class WritePass : public ::testing::Test {
  protected:
    std::shared_ptr<fake_session> session(const std::string& name) {
        // Each fake session points at the fixture's log, so reads and writes land in one ordered
        // record.
        return std::make_shared<fake_session>(fake_session{&log, name});
    }
    void add(const std::string& name) {
        std::vector<std::shared_ptr<fake_session>> sessions{session(name)};
        pass.add(sessions);
        // Whether add swaps the vector in or moves from it, the caller's vector comes back empty.
        EXPECT_TRUE(sessions.empty());
    }
    // A reader with `events` events already received: each turn of the
    // thread reads one, adds its client, and comes back for the next.
    void read_events(int events) {
        // The posted handlers capture the local `read` by reference; it stays alive because
        // io.run() below returns only after the last of them has run.
        std::function<void(int)> read = [&, events](int k) {
            log.push_back("read " + std::to_string(k));
            add(std::to_string(k));
            if (k < events) net::post(io, [&read, k] { read(k + 1); });
        };
        net::post(io, [&read] { read(1); });
        io.run();
    }
    std::size_t position(const std::string& entry) const {
        // Yields log.size() when the entry is absent, which is why the third test asserts the
        // first write's position is below the size.
        return static_cast<std::size_t>(std::find(log.begin(), log.end(), entry) - log.begin());
    }

    net::io_context io;
    write_pass<fake_session> pass{io};
    std::vector<std::string> log;
};

TEST_F(WritePass, ALoneEventIsWrittenAfterWhatWasAlreadyQueued) {
    std::vector<std::shared_ptr<fake_session>> both{session("a"), session("b")};
    pass.add(both);
    net::post(io, [this] { log.push_back("queued before"); });
    io.run();
    EXPECT_EQ(log, (std::vector<std::string>{"queued before", "write a", "write b"}));
}

TEST_F(WritePass, WaitsWhileEventsKeepArrivingThenStartsEachWriteOnce) {
    read_events(5);
    EXPECT_EQ(log,
              (std::vector<std::string>{"read 1", "read 2", "read 3", "read 4", "read 5", "write 1",
                                        "write 2", "write 3", "write 4", "write 5"}));
}

TEST_F(WritePass, AnEndlessStreamOfEventsDelaysTheWritesAtMostMaxStepsTurns) {
    constexpr int EVENTS = 3 * write_pass<fake_session>::MAX_STEPS;
    read_events(EVENTS);
    const auto first_write = position("write 1");
    ASSERT_LT(first_write, log.size());
    // With MAX_STEPS at 32, the run posted after read 1 reposts once after each later read and
    // reaches 32 steps after read 33, so writes 1 to 33 start before read 34.
    EXPECT_LE(first_write,
              position("read " + std::to_string(write_pass<fake_session>::MAX_STEPS + 2)));
    for (int k = 1; k <= EVENTS; ++k) {
        const std::string write = "write " + std::to_string(k);
        EXPECT_EQ(std::count(log.begin(), log.end(), write), 1) << write;
        EXPECT_LT(position("read " + std::to_string(k)), position(write));
    }
}

}  // namespace
}  // namespace kovrin::ipn
