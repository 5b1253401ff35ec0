#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kovrin::ipn {

// Starts, on one I/O thread, the writes of the sessions that a broadcast found
// idle (their outbox empty, no write running). The pass does not start them at
// once: it steps back behind what is already queued on the thread, and again
// while more events keep arriving, up to MAX_STEPS times. A publisher that
// sent many events so has them all read and queued before the first write,
// and each client takes them in one write instead of one write per event; a
// lone event waits one turn of the thread.
//
// `Session` has `void write_queued()`. `add` from any thread; the pass runs
// on the context's thread and must not outlive the context's handlers.
template <class Session>
class write_pass {
  public:
    static constexpr unsigned MAX_STEPS = 32;

    explicit write_pass(boost::asio::io_context& context_) : context(context_) {}
    write_pass(const write_pass&) = delete;
    write_pass& operator=(const write_pass&) = delete;

    const boost::asio::execution_context* home() const { return &context; }

    // Sessions whose write is to start, each once since its outbox was idle.
    void add(std::vector<std::shared_ptr<Session>>& sessions) {
        std::scoped_lock lock(guard);
        if (waiting.empty()) {
            waiting.swap(sessions);
        } else {
            for (auto& session : sessions) waiting.push_back(std::move(session));
        }
        sessions.clear();
        ++arrivals;
        if (scheduled) return;
        scheduled = true;
        steps = 0;
        seen = arrivals;
        boost::asio::post(context, [this] { run(); });
    }

  private:
    void run() {
        {
            std::scoped_lock lock(guard);
            if (steps < MAX_STEPS && (steps == 0 || arrivals != seen)) {
                ++steps;
                seen = arrivals;
                boost::asio::post(context, [this] { run(); });
                return;
            }
            scheduled = false;
            starting.swap(waiting);
        }
        for (const auto& session : starting) session->write_queued();
        starting.clear();
    }

    boost::asio::io_context& context;
    std::mutex guard;
    // Under guard:
    std::vector<std::shared_ptr<Session>> waiting;
    std::uint64_t arrivals = 0;  // adds so far
    std::uint64_t seen = 0;      // `arrivals` at the last step
    unsigned steps = 0;
    bool scheduled = false;
    // Only on the context's thread:
    std::vector<std::shared_ptr<Session>> starting;
};

}  // namespace kovrin::ipn
