#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/messaging/mt.h"
#include "daemon/messaging/raw_event.h"

namespace kovrin::messaging {

// One subscriber's queue with its own worker thread, which hands the queued
// events, in order, to the handlers subscribed to their type or to mt::all.
// The worker sleeps until an event arrives; handlers run on it without a lock.
class event_pipe {
  public:
    using handler = std::function<void(raw_event_ptr)>;

    // Bounds of the queue, so publishers that outrun the worker cannot grow
    // it without limit: events, and bytes of their texts.
    static constexpr std::size_t QUEUE_LIMIT = 65536;
    static constexpr std::size_t QUEUE_BYTES_LIMIT = 64 * 1024 * 1024;

    // An empty pipe; its worker starts at once.
    event_pipe();
    // Stops the worker and waits for the handler that is running, if any.
    // Events still queued are dropped.
    ~event_pipe();
    event_pipe(const event_pipe&) = delete;
    event_pipe& operator=(const event_pipe&) = delete;

    // Appends `fn` to the handlers of each type of `types` (ascending order).
    // A function subscribed to a type and to mt::all is called twice per event.
    void subscribe(std::set<mt> types, handler fn);
    // The set form with one type.
    void subscribe(mt type, handler fn);
    // Queues the event for the worker and returns at once: true, or false
    // when the queue is at a bound (the event is not queued).
    bool notify(raw_event_ptr event);
    // True if the pipe subscribed to `type` or to mt::all.
    bool is_subscribed(mt type);

    // How many times the worker has woken up (diagnostics and benchmarks).
    uint64_t wakeups() const;

  private:
    // Shared by the pipe and its worker, so that a pipe released by one of its
    // own handlers leaves the worker something valid to finish with.
    struct state {
        std::mutex guard;
        std::condition_variable wake;
        std::set<mt> subscribed;
        std::queue<std::pair<raw_event_ptr, std::size_t>> queue;  // with its size when queued
        std::size_t queued_bytes{0};
        std::map<mt, std::vector<handler>> handlers;
        bool stop{false};
        uint64_t wakeups{0};
    };

    static void work(const std::shared_ptr<state>& s);

    std::shared_ptr<state> core;
    int creator;  // the process that started the worker
    std::thread worker;
};

}  // namespace kovrin::messaging
