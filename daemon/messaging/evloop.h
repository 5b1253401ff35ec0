#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "daemon/messaging/event_pipe.h"
#include "daemon/messaging/raw_event.h"

namespace kovrin::messaging {

// The process-wide registry of pipes. It keeps every registered pipe until the
// process ends and fans each published event out to the pipes subscribed to it.
// Lock order: the registry's guard, then a pipe's guard.
class evloop {
  public:
    // The single registry, created on first use.
    static evloop& instance();
    // A new pipe (worker started), kept by the registry and returned to share.
    static std::shared_ptr<event_pipe> register_pipe();
    // Queues the event, shared, on every pipe subscribed to its type or to
    // mt::all, in registration order. Returns at once: false when a pipe's
    // queue was full and that pipe did not get the event.
    static bool notify(const raw_event_ptr& event);
    // `notify` to every pipe but `except` (a publisher that delivers to its
    // own subscribers directly).
    static bool notify_others(const raw_event_ptr& event, const event_pipe* except);

    evloop(const evloop&) = delete;
    evloop& operator=(const evloop&) = delete;

  private:
    evloop() = default;
    // Ends the pipes' workers outside the guard.
    ~evloop();

    std::mutex guard;
    std::vector<std::shared_ptr<event_pipe>> pipes;
};

}  // namespace kovrin::messaging
