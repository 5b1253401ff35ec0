/*
 * Tests gathering_stream over a next layer that records each write and completes it only when
 * finish_one is called. A write started while another runs is expected to complete at once and to
 * be held with the others, and the held writes are expected to leave together in order once the
 * running write finishes. A writer that gets GATHER_LIMIT bytes ahead is expected to get no
 * completion. Frames are reported through on_frames_written once all of them are out, a failure is
 * passed to every later write, and no write is sent once the anchored owner is gone. settle drives
 * the io_context with poll, and can finish the layer's writes one by one until none are left.
 */
#include "daemon/ipn/gathering_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kovrin::ipn {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

// A next layer that records each write it is given and completes it only when
// the test says so, with success or a failure.
class recording_stream {
  public:
    using executor_type = net::io_context::executor_type;

    explicit recording_stream(net::io_context& io_) : io(io_) {}
    executor_type get_executor() { return io.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers&, Token&& token) {
        // The handler is dropped without being called, so no read ever completes.
        return net::async_initiate<Token, void(beast::error_code, std::size_t)>([](auto) {}, token);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& bytes) {
                // The bytes are copied when the write starts, so what is recorded does not depend
                // on the caller's buffer staying alive.
                std::string chunk(net::buffer_size(bytes), '\0');
                net::buffer_copy(net::buffer(chunk), bytes);
                writes.push_back(chunk);
                // The handler may be move-only, while std::function needs a copyable callable: the
                // shared_ptr gives it one.
                auto kept = std::make_shared<decltype(handler)>(std::move(handler));
                // A failed completion reports 0 bytes, and a successful one reports the whole
                // chunk.
                unfinished.push_back([kept, size = chunk.size()](beast::error_code ec) {
                    (*kept)(ec, ec ? 0 : size);
                });
            },
            token, buffers);
    }

    // Completes the oldest unfinished write.
    void finish_one(beast::error_code ec = {}) {
        ASSERT_FALSE(unfinished.empty());
        // The write is taken off the queue before its handler runs, so a write the handler starts
        // queues behind this one.
        auto call = std::move(unfinished.front());
        unfinished.pop_front();
        call(ec);
    }
    std::string all_written() const {
        std::string all;
        for (const auto& w : writes) all += w;
        return all;
    }

    net::io_context& io;
    std::vector<std::string> writes;
    std::deque<std::function<void(beast::error_code)>> unfinished;
};

class GatheringStream : public ::testing::Test {
  protected:
    // Starts a write of `text` through the layer; `results` gets its completion.
    void write(const std::string& text) {
        // The shared copy rides in the handler and keeps the buffer alive until the write
        // completes.
        auto copy = std::make_shared<std::string>(text);
        stream.async_write_some(net::buffer(*copy),
                                [this, copy](beast::error_code ec, std::size_t n) {
                                    results.push_back({ec, n});
                                });
    }
    // Runs what is ready, and finishes the next layer's writes as they come
    // while `finish` is set.
    void settle(bool finish = true) {
        for (;;) {
            // poll leaves the context stopped once it runs out of work, so each pass must restart
            // it.
            io.restart();
            io.poll();
            // With finish false, the loop makes a single pass and leaves every write unfinished.
            if (!finish || stream.next_layer().unfinished.empty()) break;
            stream.next_layer().finish_one();
        }
        io.restart();
        io.poll();
    }

    net::io_context io;
    gathering_stream<recording_stream> stream{io};
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    std::vector<std::pair<beast::error_code, std::size_t>> results;
};

TEST_F(GatheringStream, WritesBehindARunningOneCompleteAtOnceAndLeaveTogetherInOrder) {
    stream.anchor(owner);
    write("first");
    settle(false);
    EXPECT_EQ(stream.next_layer().writes, (std::vector<std::string>{"first"}));
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        const std::string piece = "<" + std::to_string(i) + ">";
        expected += piece;
        write(piece);
        settle(false);
        // The count includes "first" and every piece so far: for i = 0 it is 2, although the layer
        // finished nothing.
        ASSERT_EQ(results.size(), static_cast<std::size_t>(i + 2));  // completed, nothing sent
        EXPECT_FALSE(results.back().first);
        EXPECT_EQ(results.back().second, piece.size());
    }
    // All 100 pieces were held, and only "first" reached the layer.
    EXPECT_EQ(stream.next_layer().writes.size(), 1u);
    settle();
    EXPECT_EQ(stream.next_layer().writes, (std::vector<std::string>{"first", expected}));
    // Idle again: the next write leaves at once.
    write("after");
    // No settle is needed here, because the write reached the layer as it was started.
    EXPECT_EQ(stream.next_layer().writes.back(), "after");
}

TEST_F(GatheringStream, AWriterAheadOfAStuckPeerIsHeldBackAfterOneLimit) {
    stream.anchor(owner);
    const std::string kilobyte(1024, 'k');
    std::size_t started = 0;
    // The next layer never finishes: the writer must stop getting completions.
    for (; started < 200; ++started) {
        write(kilobyte);
        settle(false);
        // results.size() equal to started means the write just made got no completion, and
        // ++started then counts it too.
        if (results.size() == started) break;  // this write waits
    }
    ++started;
    using S = gathering_stream<recording_stream>;
    EXPECT_EQ(stream.next_layer().writes.size(), 1u);  // the first write is running
    // The running kilobyte plus the held ones come to exactly one limit; for instance, a limit of
    // 4096 bytes would give started == 5.
    EXPECT_EQ(started * kilobyte.size(), kilobyte.size() + S::GATHER_LIMIT);
    // The running write finishes: the waiting writer goes on, the rest leaves.
    stream.next_layer().finish_one();
    settle(false);
    // Finishing the running write releases the held writer, so its completion arrives.
    EXPECT_EQ(results.size(), started);
    settle();
    EXPECT_EQ(stream.next_layer().all_written(), std::string(started * kilobyte.size(), 'k'));
}

TEST_F(GatheringStream, FramesAreReportedWrittenOnceAllOfThemAreOutInOrderWithOtherWrites) {
    stream.anchor(owner);
    std::vector<beast::error_code> reports;
    stream.on_frames_written([&](beast::error_code ec) { reports.push_back(ec); });
    ASSERT_TRUE(stream.write_frames(net::buffer(std::string("f1"))));
    write("pong");  // the WebSocket stream's own write, while the frames are out
    const std::string f2 = "f2", f3 = "f3";
    ASSERT_TRUE(
        stream.write_frames(std::vector<net::const_buffer>{net::buffer(f2), net::buffer(f3)}));
    settle(false);
    EXPECT_EQ(stream.next_layer().writes, (std::vector<std::string>{"f1"}));
    // Only pong's result is here, because frames report through on_frames_written and not through
    // results.
    ASSERT_EQ(results.size(), 1u);  // the stream's write completed, copied
    stream.next_layer().finish_one();
    settle(false);
    EXPECT_TRUE(reports.empty());  // f2 and f3 are still out
    // pong and both frames left as a single write, in the order they were given.
    EXPECT_EQ(stream.next_layer().writes, (std::vector<std::string>{"f1", "pongf2f3"}));
    stream.next_layer().finish_one();
    settle(false);
    EXPECT_EQ(reports, (std::vector<beast::error_code>{beast::error_code{}}));
}

TEST_F(GatheringStream, AFailedWriteFailsEveryWriteAfterIt) {
    stream.anchor(owner);
    std::vector<beast::error_code> reports;
    stream.on_frames_written([&](beast::error_code ec) { reports.push_back(ec); });
    ASSERT_TRUE(stream.write_frames(net::buffer(std::string("frame"))));
    write("queued behind");
    settle(false);
    ASSERT_EQ(stream.next_layer().unfinished.size(), 1u);
    stream.next_layer().finish_one(net::error::connection_reset);
    settle(false);
    // The frames' report carries the layer's error.
    EXPECT_EQ(reports, (std::vector<beast::error_code>{net::error::connection_reset}));
    write("late");
    settle(false);
    // "queued behind" completed before the failure, and "late" gets the stored error.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].first, net::error::connection_reset);
    // write_frames refuses once a write has failed.
    EXPECT_FALSE(stream.write_frames(net::buffer(std::string("later frame"))));
    EXPECT_EQ(stream.next_layer().writes, (std::vector<std::string>{"frame"}));
}

TEST_F(GatheringStream, NothingIsWrittenOnceTheOwnerHasGone) {
    stream.anchor(owner);
    owner.reset();
    write("orphan");
    // write_frames still accepts the frame, but the layer receives nothing.
    EXPECT_TRUE(stream.write_frames(net::buffer(std::string("frame"))));
    settle();
    EXPECT_TRUE(stream.next_layer().writes.empty());
}

}  // namespace
}  // namespace kovrin::ipn
