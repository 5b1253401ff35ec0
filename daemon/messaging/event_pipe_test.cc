#include "daemon/messaging/event_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "daemon/messaging/test_collector.h"
#include "foundations/named_case.h"

namespace kovrin::messaging {
namespace {

using namespace std::chrono_literals;
using list = std::vector<std::string>;

using test_support::PATIENCE;

using test_support::collector;
using test_support::make_event;

// The collector outlives the pipe, whose destructor ends the worker.
class EventPipe : public testing::Test {
  protected:
    collector seen;
    event_pipe pipe;
};

TEST_F(EventPipe, DeliversInQueueOrder) {
    pipe.subscribe(static_cast<mt>(5), [this](raw_event_ptr e) { seen.add(e->payload); });
    list expected;
    for (int i = 0; i < 2000; ++i) {
        expected.push_back(std::to_string(i));
        pipe.notify(make_event(5, expected.back()));
    }
    ASSERT_TRUE(seen.wait_for(expected.size()));
    EXPECT_EQ(seen.snapshot(), expected);
}

TEST_F(EventPipe, TypeHandlersRunBeforeWildcardOnesInSubscriptionOrder) {
    pipe.subscribe(mt::all, seen.recorder("all"));
    pipe.subscribe(static_cast<mt>(7), seen.recorder("seven-a"));
    pipe.subscribe(static_cast<mt>(8), seen.recorder("eight"));
    pipe.subscribe(static_cast<mt>(7), seen.recorder("seven-b"));
    pipe.subscribe(static_cast<mt>(-4), seen.recorder("minus"));
    pipe.notify(make_event(7));
    pipe.notify(make_event(9));
    pipe.notify(make_event(-4));
    pipe.notify(make_event(65535));
    ASSERT_TRUE(seen.wait_for(7));
    EXPECT_EQ(seen.snapshot(), (list{"seven-a:7", "seven-b:7", "all:7", "all:9", "minus:-4",
                                     "all:-4", "all:65535"}));
}

TEST_F(EventPipe, FunctionOnTypeAndWildcardIsCalledTwiceTypeFirst) {
    pipe.subscribe({static_cast<mt>(7), mt::all}, seen.recorder("f"));
    pipe.subscribe(static_cast<mt>(7), seen.recorder("g"));
    pipe.notify(make_event(7));
    pipe.notify(make_event(3));
    ASSERT_TRUE(seen.wait_for(4));
    EXPECT_EQ(seen.snapshot(), (list{"f:7", "g:7", "f:7", "f:3"}));
}

TEST_F(EventPipe, EveryHandlerGetsTheSameEventObject) {
    const auto published = make_event(11);
    const auto same = [this, published](raw_event_ptr e) {
        seen.add(e == published ? "same" : "copy");
    };
    pipe.subscribe({static_cast<mt>(11), mt::all}, same);
    pipe.notify(published);
    ASSERT_TRUE(seen.wait_for(2));
    EXPECT_EQ(seen.snapshot(), (list{"same", "same"}));
}

struct subscription_case : kovrin::test_support::named_case {
    std::vector<int32_t> subscribed;
    int32_t asked;
    bool expected;
};

class IsSubscribed : public testing::TestWithParam<subscription_case> {};

TEST_P(IsSubscribed, TypeOrWildcard) {
    event_pipe pipe;
    for (const auto type : GetParam().subscribed)
        pipe.subscribe(static_cast<mt>(type), [](raw_event_ptr) {});
    EXPECT_EQ(pipe.is_subscribed(static_cast<mt>(GetParam().asked)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, IsSubscribed,
    testing::Values(subscription_case{"NoneSubscribed", {}, 1, false},
                    subscription_case{"NoneAskedWildcard", {}, 65535, false},
                    subscription_case{"OneOfTwo", {1, 2}, 2, true},
                    subscription_case{"NotAmongTwo", {1, 2}, 3, false},
                    subscription_case{"WildcardNotSubscribed", {1}, 65535, false},
                    subscription_case{"WildcardCoversAType", {65535}, 310, true},
                    subscription_case{"WildcardCoversNegative", {65535}, -1, true}),
    kovrin::test_support::case_name);

TEST_F(EventPipe, HandlerMaySubscribeAndNotifyAgain) {
    pipe.subscribe(static_cast<mt>(1), [this](raw_event_ptr) {
        // The worker holds no lock here: both calls take the pipe's guard.
        pipe.subscribe(static_cast<mt>(2), seen.recorder("late"));
        pipe.notify(make_event(2));
        seen.add("first");
    });
    pipe.notify(make_event(1));
    ASSERT_TRUE(seen.wait_for(2));
    EXPECT_EQ(seen.snapshot(), (list{"first", "late:2"}));
}

TEST_F(EventPipe, ThrowingHandlerDoesNotStopDelivery) {
    pipe.subscribe(static_cast<mt>(3), [](raw_event_ptr e) {
        if (e->payload == "bad") throw std::runtime_error("handler failed");
    });
    pipe.subscribe(static_cast<mt>(3), [this](raw_event_ptr e) { seen.add(e->payload); });
    pipe.notify(make_event(3, "bad"));
    pipe.notify(make_event(3, "good"));
    ASSERT_TRUE(seen.wait_for(2));
    EXPECT_EQ(seen.snapshot(), (list{"bad", "good"}));
}

TEST_F(EventPipe, WorkerWakesOncePerEvent) {
    EXPECT_EQ(pipe.wakeups(), 0u);
    pipe.subscribe(static_cast<mt>(4), seen.recorder("x"));
    for (int i = 0; i < 3; ++i) pipe.notify(make_event(4));
    ASSERT_TRUE(seen.wait_for(3));
    EXPECT_EQ(pipe.wakeups(), 3u);
}

// A worker held on its first event: the queue takes events up to its bound
// (in events, or in bytes of their texts), refuses the next without queuing
// it, and takes events again once the worker has emptied it.
struct bound_case : kovrin::test_support::named_case {
    std::size_t payload_bytes;
    std::size_t fits;  // events the queue holds behind the held one
};

class EventPipeBound : public testing::TestWithParam<bound_case> {};

TEST_P(EventPipeBound, FullQueueRefusesUntilDrained) {
    const auto& c = GetParam();
    collector seen;
    std::promise<void> started, release;
    auto released = release.get_future().share();
    // The worker is let go however the test ends: the pipe's end waits for it.
    struct unblock {
        std::promise<void>& p;
        bool done = false;
        void now() {
            if (!std::exchange(done, true)) p.set_value();
        }
        ~unblock() { now(); }
    } at_end{release};
    event_pipe pipe;
    pipe.subscribe(static_cast<mt>(1), [&, released](raw_event_ptr e) {
        if (e->payload.empty()) {
            started.set_value();
            released.wait();
        }
        seen.add("x");
    });
    ASSERT_TRUE(pipe.notify(make_event(1)));
    started.get_future().wait();

    // One event queued again and again: the bounds count each time it is queued.
    const auto event = make_event(1, std::string(c.payload_bytes, 'p'));
    for (std::size_t i = 0; i < c.fits; ++i) ASSERT_TRUE(pipe.notify(event)) << i;
    EXPECT_FALSE(pipe.notify(event));
    EXPECT_FALSE(pipe.notify(event));
    at_end.now();
    ASSERT_TRUE(seen.wait_for(1 + c.fits));
    EXPECT_TRUE(pipe.notify(event));
    ASSERT_TRUE(seen.wait_for(2 + c.fits));
    EXPECT_EQ(seen.snapshot().size(), 2 + c.fits);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, EventPipeBound,
    testing::Values(bound_case{{"Events"}, 1, event_pipe::QUEUE_LIMIT},
                    // Each event also counts its own record; 1 MiB texts fill
                    // 64 MiB after 63 of them.
                    bound_case{
                        {"Bytes"}, 1024 * 1024, event_pipe::QUEUE_BYTES_LIMIT / (1024 * 1024) - 1}),
    kovrin::test_support::case_name);

// Signals when the pipe's shared state, which holds the handlers, is freed:
// that happens only after the worker has finished with it.
struct release_probe {
    std::promise<void> freed;
    ~release_probe() { freed.set_value(); }
};

TEST(EventPipeEnd, DestroyingWaitsForTheRunningHandlerAndEndsTheWorker) {
    collector seen;
    std::promise<void> started, release;
    auto released = release.get_future().share();
    auto probe = std::make_shared<release_probe>();
    auto freed = probe->freed.get_future();
    auto pipe = std::make_unique<event_pipe>();
    pipe->subscribe(static_cast<mt>(1), [&, released, probe](raw_event_ptr e) {
        if (e->payload == "0") {
            started.set_value();
            released.wait();
        }
        seen.add(e->payload);
    });
    probe.reset();
    for (int i = 0; i < 1000; ++i) pipe->notify(make_event(1, std::to_string(i)));
    started.get_future().wait();
    auto destroyed = std::async(std::launch::async, [&pipe] { pipe.reset(); });
    // Destruction cannot finish while the handler still runs.
    release.set_value();
    ASSERT_EQ(destroyed.wait_for(PATIENCE), std::future_status::ready);
    // The worker had let go of the state before the destructor returned.
    EXPECT_EQ(freed.wait_for(0s), std::future_status::ready);
    const auto delivered = seen.snapshot();
    ASSERT_FALSE(delivered.empty());
    ASSERT_LE(delivered.size(), 1000u);
    for (std::size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(delivered[i], std::to_string(i));
}

TEST(EventPipeEnd, HandlerReleasingItsOwnPipeDropsTheQueue) {
    collector seen;
    std::promise<void> go;
    auto probe = std::make_shared<release_probe>();
    auto freed = probe->freed.get_future();
    auto pipe = std::make_shared<event_pipe>();
    std::shared_ptr<event_pipe> owner = pipe;
    std::shared_future<void> gate = go.get_future().share();
    pipe->subscribe(static_cast<mt>(1), [&seen, &owner, gate, probe](raw_event_ptr e) {
        gate.wait();
        seen.add(e->payload);
        owner.reset();  // the last reference: the pipe is destroyed on its own worker
    });
    probe.reset();
    for (int i = 0; i < 100; ++i) pipe->notify(make_event(1, std::to_string(i)));
    pipe.reset();
    go.set_value();
    // The worker ends on its own and frees the state; nothing after the first
    // event is delivered.
    ASSERT_EQ(freed.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_EQ(seen.snapshot(), list{"0"});
}

}  // namespace
}  // namespace kovrin::messaging
