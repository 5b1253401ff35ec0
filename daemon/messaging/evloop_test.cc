#include "daemon/messaging/evloop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/messaging/test_collector.h"

namespace kovrin::messaging {
namespace {

using namespace std::chrono_literals;
using list = std::vector<std::string>;

using test_support::collector;
using test_support::make_event;

// Records the payloads of the events of `type` seen by a new registered pipe.
std::shared_ptr<event_pipe> recording_pipe(mt type, const std::shared_ptr<collector>& seen) {
    auto pipe = evloop::register_pipe();
    pipe->subscribe(type, [seen](raw_event_ptr e) { seen->add(e->payload); });
    return pipe;
}

TEST(Evloop, InstanceIsOne) { EXPECT_EQ(&evloop::instance(), &evloop::instance()); }

TEST(Evloop, PublishesToTypeAndWildcardSubscribersOnly) {
    auto typed = std::make_shared<collector>();
    auto wildcard = std::make_shared<collector>();
    auto other = std::make_shared<collector>();
    const auto typed_pipe = recording_pipe(static_cast<mt>(1001), typed);
    // The wildcard pipe stays registered and sees every later test's events;
    // it records only this test's.
    evloop::register_pipe()->subscribe(mt::all, [wildcard](raw_event_ptr e) {
        if (e->type == 1001 || e->type == 1002) wildcard->add(e->payload);
    });
    const auto other_pipe = recording_pipe(static_cast<mt>(1002), other);

    const auto first = make_event(1001, "a");
    evloop::notify(first);
    evloop::notify(make_event(1002, "b"));
    ASSERT_TRUE(typed->wait_for(1));
    ASSERT_TRUE(wildcard->wait_for(2));
    ASSERT_TRUE(other->wait_for(1));
    EXPECT_EQ(typed->snapshot(), list{"a"});
    EXPECT_EQ(wildcard->snapshot(), (list{"a", "b"}));
    EXPECT_EQ(other->snapshot(), list{"b"});
    // Only the event of its own type reached each typed pipe's queue.
    EXPECT_EQ(typed_pipe->wakeups(), 1u);
    EXPECT_EQ(other_pipe->wakeups(), 1u);
}

TEST(Evloop, PipeSubscribedToNothingReceivesNothing) {
    auto seen = std::make_shared<collector>();
    const auto idle = evloop::register_pipe();
    for (int i = 0; i < 300; ++i) {
        evloop::notify(make_event(1003 + i % 3));
        evloop::notify(make_event(65535));
        evloop::notify(make_event(i - 150));
    }
    EXPECT_FALSE(idle->is_subscribed(mt::all));
    // A queue is first in, first out: had any event above reached the pipe,
    // the worker would wake for it before the one it now subscribes to.
    idle->subscribe(static_cast<mt>(1010), [seen](raw_event_ptr e) { seen->add(e->payload); });
    evloop::notify(make_event(1010, "marker"));
    ASSERT_TRUE(seen->wait_for(1));
    EXPECT_EQ(seen->snapshot(), list{"marker"});
    EXPECT_EQ(idle->wakeups(), 1u);
}

TEST(Evloop, HandlersPublishAndRegisterFromTheWorker) {
    // Types of this run only: the pipes of an earlier repetition stay registered.
    static int32_t runs = 0;
    const int32_t base = 2000 + 10 * runs++;
    const auto first = static_cast<mt>(base), second = static_cast<mt>(base + 1),
               third = static_cast<mt>(base + 2);
    auto seen = std::make_shared<collector>();
    auto relay = evloop::register_pipe();
    relay->subscribe(first, [seen, second, third](raw_event_ptr e) {
        // Both take the registry's guard and then pipes' guards, this pipe's too.
        const auto late = evloop::register_pipe();
        late->subscribe(third, [seen](raw_event_ptr) { seen->add("late"); });
        evloop::notify(make_event(second, e->payload + "+1"));
        evloop::notify(make_event(third));
    });
    relay->subscribe(second, [seen](raw_event_ptr e) { seen->add(e->payload); });
    evloop::notify(make_event(first, "x"));
    ASSERT_TRUE(seen->wait_for(2));
    auto got = seen->snapshot();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (list{"late", "x+1"}));
}

TEST(Evloop, EachPublisherOrderIsKept) {
    auto seen = std::make_shared<collector>();
    const auto pipe = recording_pipe(static_cast<mt>(1030), seen);
    constexpr int THREADS = 4, EACH = 500;
    std::vector<std::thread> publishers;
    for (int t = 0; t < THREADS; ++t)
        publishers.emplace_back([t] {
            for (int i = 0; i < EACH; ++i)
                evloop::notify(make_event(1030, std::to_string(t) + ":" + std::to_string(i)));
        });
    for (auto& p : publishers) p.join();
    ASSERT_TRUE(seen->wait_for(THREADS * EACH));
    std::vector<int> next(THREADS, 0);
    for (const auto& entry : seen->snapshot()) {
        const auto colon = entry.find(':');
        const int t = std::stoi(entry.substr(0, colon));
        EXPECT_EQ(std::stoi(entry.substr(colon + 1)), next[t]++) << entry;
    }
    EXPECT_EQ(next, std::vector<int>(THREADS, EACH));
}

}  // namespace
}  // namespace kovrin::messaging
