#include "daemon/messaging/event_pipe.h"

#include <unistd.h>

#include <exception>
#include <string>
#include <utility>

#include "foundations/console.h"

namespace kovrin::messaging {

event_pipe::event_pipe() : core(std::make_shared<state>()), creator(getpid()) {
    worker = std::thread(&event_pipe::work, core);
}

event_pipe::~event_pipe() {
    // A forked child that exits normally has no worker to stop, and the
    // guard may have been held by a thread that did not come along.
    if (getpid() != creator) {
        if (worker.joinable()) worker.detach();
        return;
    }
    {
        std::lock_guard lock(core->guard);
        core->stop = true;
    }
    core->wake.notify_all();
    if (!worker.joinable()) return;
    // A handler that drops the last reference to its own pipe runs on the
    // worker, which cannot join itself; the worker owns the state too and ends
    // on its own once the handler returns.
    if (worker.get_id() == std::this_thread::get_id())
        worker.detach();
    else
        worker.join();
}

void event_pipe::subscribe(std::set<mt> types, handler fn) {
    std::lock_guard lock(core->guard);
    for (const auto type : types) {
        core->handlers[type].push_back(fn);
        core->subscribed.insert(type);
    }
}

void event_pipe::subscribe(mt type, handler fn) { subscribe(std::set<mt>{type}, std::move(fn)); }

namespace {
std::size_t size_of(const raw_event& event) {
    return sizeof(raw_event) + event.instance.size() + event.payload.size() + event.source.size() +
           event.session.size();
}
}  // namespace

bool event_pipe::notify(raw_event_ptr event) {
    const std::size_t bytes = size_of(*event);
    {
        std::lock_guard lock(core->guard);
        if (core->queue.size() >= QUEUE_LIMIT || core->queued_bytes + bytes > QUEUE_BYTES_LIMIT)
            return false;
        core->queued_bytes += bytes;
        core->queue.emplace(std::move(event), bytes);
    }
    core->wake.notify_one();
    return true;
}

bool event_pipe::is_subscribed(mt type) {
    std::lock_guard lock(core->guard);
    return core->subscribed.count(type) > 0 || core->subscribed.count(mt::all) > 0;
}

uint64_t event_pipe::wakeups() const {
    std::lock_guard lock(core->guard);
    return core->wakeups;
}

void event_pipe::work(const std::shared_ptr<state>& s) {
    std::vector<handler> due;
    std::unique_lock lock(s->guard);
    for (;;) {
        s->wake.wait(lock, [&s] { return s->stop || !s->queue.empty(); });
        ++s->wakeups;
        if (s->stop) return;
        const raw_event_ptr event = std::move(s->queue.front().first);
        s->queued_bytes -= s->queue.front().second;
        s->queue.pop();
        // The table is read under the lock; the handlers run without it, so
        // they may publish or subscribe again. The map is ordered, so the
        // type's own handlers come before those of mt::all (65535).
        due.clear();
        for (const auto& [type, fns] : s->handlers)
            if (type == event->type || type == mt::all)
                due.insert(due.end(), fns.begin(), fns.end());
        lock.unlock();
        for (const auto& fn : due) {
            // An escaping exception would end the process from this thread;
            // it is reported and the remaining handlers still run.
            try {
                fn(event);
            } catch (const kovrin::exception& e) {
                kovrin::console::exception(e, "kovrin::messaging::event_pipe::worker");
            } catch (const std::exception& e) {
                kovrin::console::exception(e, "kovrin::messaging::event_pipe::worker");
            } catch (...) {
                kovrin::console::log(
                    "[messaging::event_pipe] A handler threw an unknown exception");
            }
        }
        due.clear();  // release the handlers' copies before waiting again
        lock.lock();
    }
}

}  // namespace kovrin::messaging
