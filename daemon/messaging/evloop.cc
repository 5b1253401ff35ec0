#include "daemon/messaging/evloop.h"

#include <utility>

namespace kovrin::messaging {

evloop& evloop::instance() {
    static evloop f_instance;
    return f_instance;
}

evloop::~evloop() {
    // Take the pipes out first: their workers finish their running handler
    // while being joined, and such a handler may still publish.
    std::vector<std::shared_ptr<event_pipe>> ending;
    {
        std::lock_guard lock(guard);
        ending.swap(pipes);
    }
}

std::shared_ptr<event_pipe> evloop::register_pipe() {
    auto& loop = instance();
    std::lock_guard lock(loop.guard);
    auto pipe = std::make_shared<event_pipe>();
    loop.pipes.push_back(pipe);
    return pipe;
}

bool evloop::notify(const raw_event_ptr& event) { return notify_others(event, nullptr); }

bool evloop::notify_others(const raw_event_ptr& event, const event_pipe* except) {
    auto& loop = instance();
    std::lock_guard lock(loop.guard);
    bool all_queued = true;
    for (const auto& pipe : loop.pipes)
        if (pipe.get() != except && pipe->is_subscribed(event->type))
            all_queued = pipe->notify(event) && all_queued;
    return all_queued;
}

}  // namespace kovrin::messaging
