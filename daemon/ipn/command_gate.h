#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kovrin::ipn {

class command_gate;

// The right of one remote command to run and have its answer written. Given
// back when it goes out of scope: after the answer is written, or when the
// connection that waited for it ends.
class command_ticket {
  public:
    command_ticket() = default;
    command_ticket(command_ticket&& other) noexcept;
    command_ticket& operator=(command_ticket&& other) noexcept;
    command_ticket(const command_ticket&) = delete;
    command_ticket& operator=(const command_ticket&) = delete;
    ~command_ticket();

    explicit operator bool() const { return gate != nullptr; }

  private:
    friend class command_gate;
    explicit command_ticket(command_gate* owner) : gate(owner) {}
    void release();

    command_gate* gate = nullptr;
};

// Bounds the remote commands that wait or run at once across the daemon, and
// lets shutdown stop new ones and wait, bounded, for those still going.
// Thread-safe; must outlive its tickets.
class command_gate {
  public:
    explicit command_gate(std::size_t limit);

    // A ticket, or an empty one when `limit` tickets are out or the gate is closed.
    command_ticket admit();
    // Admits nothing more; tickets already out stay valid.
    void close();
    // Admits again (a server that starts anew).
    void open();
    bool closed() const;
    // Blocks until every ticket is back (true) or `limit` has passed (false).
    bool wait_idle(std::chrono::steady_clock::duration limit);
    // Tickets out now.
    std::size_t out() const;

  private:
    friend class command_ticket;
    void give_back();

    mutable std::mutex guard;
    std::condition_variable idle;
    std::size_t capacity;
    std::size_t taken = 0;
    bool shut = false;
};

}  // namespace kovrin::ipn
