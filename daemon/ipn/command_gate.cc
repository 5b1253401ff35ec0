/*
 * Implements the command gate under one mutex: admit counts a ticket out, and each ticket gives
 * its place back once, from its destructor or when it is move-assigned over. close only stops new
 * admissions, and wait_idle sleeps on the condition variable that is woken by the give_back that
 * brings the count to zero.
 */
#include "daemon/ipn/command_gate.h"

#include <utility>

namespace kovrin::ipn {

command_ticket::command_ticket(command_ticket&& other) noexcept
    : gate(std::exchange(other.gate, nullptr)) {}

command_ticket& command_ticket::operator=(command_ticket&& other) noexcept {
    if (this != &other) {
        release();
        gate = std::exchange(other.gate, nullptr);
    }
    return *this;
}

command_ticket::~command_ticket() { release(); }

void command_ticket::release() {
    // Emptying the ticket before give_back turns any second release into a no-op.
    if (gate != nullptr) std::exchange(gate, nullptr)->give_back();
}

command_gate::command_gate(std::size_t limit) : capacity(limit) {}

command_ticket command_gate::admit() {
    std::scoped_lock lock(guard);
    if (shut || taken >= capacity) return {};
    ++taken;
    return command_ticket(this);
}

void command_gate::close() {
    std::scoped_lock lock(guard);
    shut = true;
}

void command_gate::open() {
    std::scoped_lock lock(guard);
    shut = false;
}

bool command_gate::closed() const {
    std::scoped_lock lock(guard);
    return shut;
}

bool command_gate::wait_idle(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(guard);
    return idle.wait_for(lock, limit, [this] { return taken == 0; });
}

std::size_t command_gate::out() const {
    std::scoped_lock lock(guard);
    return taken;
}

void command_gate::give_back() {
    bool now_idle = false;
    {
        std::scoped_lock lock(guard);
        now_idle = --taken == 0;
    }
    // The notify comes after unlocking, so woken waiters do not block again on the mutex.
    if (now_idle) idle.notify_all();
}

}  // namespace kovrin::ipn
