#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace kovrin::ipn {

// Bounds the memory that messages received in part hold across all
// connections: a client that sends all of a large message but its end, and
// then only keeps the connection alive, pins its buffer for as long as it
// likes. Past the limit the newest holders are cut off until the total fits
// again, so the clients whose messages were under way first keep their place.
// Thread-safe.
class message_budget {
  public:
    explicit message_budget(std::size_t limit);

    // `who` now holds `bytes` of a message received in part. Returns false
    // when `who` must let go itself (its own `cut_off` is not called); every
    // other holder that must let go is taken off the books and its `cut_off`
    // called, outside the lock, newest first.
    bool hold(const void* who, std::size_t bytes, const std::function<void()>& cut_off);
    // `who` holds nothing any more (its message is whole, or it has gone).
    void release(const void* who);
    // Bytes held now.
    std::size_t total() const;

  private:
    struct holding {
        std::size_t bytes = 0;
        std::uint64_t since = 0;  // order in which holders began
        std::function<void()> cut_off;
    };

    mutable std::mutex guard;
    std::size_t limit;
    std::size_t held = 0;
    std::uint64_t next = 0;
    std::map<const void*, holding> holders;
};

}  // namespace kovrin::ipn
