/*
 * Implements the connection caps under one mutex: admit checks the total, then the address's
 * count, and raises both. Each slot calls release once, when it is destroyed or assigned over;
 * release lowers both counts and erases the address's entry at zero. The per-address cap is
 * recomputed from the current total on each admit.
 */
#include "daemon/ipn/connection_limits.h"

#include <algorithm>
#include <utility>

namespace kovrin::ipn {

connection_slot::connection_slot(connection_limits* owner_, boost::asio::ip::address address_)
    : owner(owner_), address(std::move(address_)) {}

// Only the null owner marks the source slot empty, so the address can simply be copied.
connection_slot::connection_slot(connection_slot&& other) noexcept
    : owner(std::exchange(other.owner, nullptr)), address(other.address) {}

connection_slot& connection_slot::operator=(connection_slot&& other) noexcept {
    if (this != &other) {
        release();
        owner = std::exchange(other.owner, nullptr);
        address = other.address;
    }
    return *this;
}

connection_slot::~connection_slot() { release(); }

void connection_slot::release() {
    if (owner != nullptr) std::exchange(owner, nullptr)->release(address);
}

connection_limits::connection_limits(std::size_t total, std::size_t per_address_)
    : total_limit(total), address_limit(per_address_) {}

connection_slot connection_limits::admit(const boost::asio::ip::address& address) {
    std::scoped_lock lock(guard);
    if (count >= total_limit) return {};
    auto& from_address = per_address[address];
    if (from_address >= address_cap_locked()) {
        // A zero count here means the cap itself is zero. The entry that operator[] just created
        // is erased so the map keeps no empty entries.
        if (from_address == 0) per_address.erase(address);
        return {};
    }
    ++from_address;
    ++count;
    return connection_slot(this, address);
}

void connection_limits::set_total(std::size_t total) {
    std::scoped_lock lock(guard);
    total_limit = total;
}

std::size_t connection_limits::address_cap() const {
    std::scoped_lock lock(guard);
    return address_cap_locked();
}

std::size_t connection_limits::address_cap_locked() const {
    // A total of 600 with 1024 per address gives min(1024, 300) = 300; a total of 1 gives 1.
    return std::min(address_limit, std::max<std::size_t>(1, total_limit / 2));
}

std::size_t connection_limits::open() const {
    std::scoped_lock lock(guard);
    return count;
}

void connection_limits::release(const boost::asio::ip::address& address) {
    std::scoped_lock lock(guard);
    --count;
    const auto it = per_address.find(address);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
}

}  // namespace kovrin::ipn
