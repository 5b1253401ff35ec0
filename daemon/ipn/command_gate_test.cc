/*
 * Tests the command gate's counting: admissions up to the limit, moves that return nothing, and
 * shutdown, where a bounded wait succeeds once a ticket held on another thread is dropped.
 */
#include "daemon/ipn/command_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kovrin::ipn {
namespace {

using namespace std::chrono_literals;

TEST(CommandGate, AdmitsUpToItsLimitAndAgainOnceATicketIsBack) {
    command_gate gate(2);
    std::vector<command_ticket> tickets;
    tickets.push_back(gate.admit());
    tickets.push_back(gate.admit());
    EXPECT_TRUE(tickets[0] && tickets[1]);
    EXPECT_FALSE(gate.admit());
    EXPECT_EQ(gate.out(), 2u);
    command_ticket moved = std::move(tickets[0]);  // a move is not a return
    EXPECT_EQ(gate.out(), 2u);
    // Assigning an empty ticket releases the one it held, so out drops from 2 to 1.
    moved = command_ticket{};
    EXPECT_EQ(gate.out(), 1u);
    EXPECT_TRUE(gate.admit());  // taken and given back at once
    EXPECT_EQ(gate.out(), 1u);
}

TEST(CommandGate, ClosedGateAdmitsNothingAndWaitsForTheTicketsOut) {
    command_gate gate(4);
    command_ticket running = gate.admit();
    gate.close();
    EXPECT_TRUE(gate.closed());
    EXPECT_FALSE(gate.admit());
    EXPECT_FALSE(gate.wait_idle(10ms));  // bounded: the ticket is still out
    // The ticket is dropped after 50 ms, which wakes wait_idle well within its 20 s limit.
    std::thread finisher([&] {
        std::this_thread::sleep_for(50ms);
        running = command_ticket{};
    });
    EXPECT_TRUE(gate.wait_idle(20s));
    finisher.join();
    gate.open();
    EXPECT_TRUE(gate.admit());
}

}  // namespace
}  // namespace kovrin::ipn
