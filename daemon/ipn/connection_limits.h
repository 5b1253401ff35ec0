#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <mutex>

namespace kovrin::ipn {

class connection_limits;

// One admitted connection; gives its place back when it ends. Moves along
// the chain of stages (detector, HTTP session, WebSocket session) with the
// stream. An empty slot was refused.
class connection_slot {
  public:
    connection_slot() = default;
    connection_slot(connection_slot&& other) noexcept;
    connection_slot& operator=(connection_slot&& other) noexcept;
    connection_slot(const connection_slot&) = delete;
    connection_slot& operator=(const connection_slot&) = delete;
    ~connection_slot();

    explicit operator bool() const { return owner != nullptr; }

  private:
    friend class connection_limits;
    connection_slot(connection_limits* owner, boost::asio::ip::address address);
    void release();

    connection_limits* owner = nullptr;
    boost::asio::ip::address address;
};

// Caps the connections open at once, in total and per source address, so
// that one peer cannot take every descriptor the daemon needs for its files,
// its commands and everyone else: the per-address cap never exceeds half the
// total (at least one), whatever the total is lowered to. Thread-safe; must
// outlive its slots.
class connection_limits {
  public:
    connection_limits(std::size_t total, std::size_t per_address);

    // A slot for a new connection from `address`, or an empty slot when
    // either cap is reached.
    connection_slot admit(const boost::asio::ip::address& address);
    // Sets the total cap (the per-address cap stays, within half of it).
    void set_total(std::size_t total);
    // The per-address cap in force.
    std::size_t address_cap() const;
    // Connections open now (for tests and diagnostics).
    std::size_t open() const;

  private:
    friend class connection_slot;
    void release(const boost::asio::ip::address& address);
    std::size_t address_cap_locked() const;

    mutable std::mutex guard;
    std::size_t total_limit;
    std::size_t address_limit;
    std::size_t count = 0;
    std::map<boost::asio::ip::address, std::size_t> per_address;
};

}  // namespace kovrin::ipn
