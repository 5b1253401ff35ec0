/*
 * Tests the connection caps with three loopback addresses: the per-address and total caps refusing
 * independently, the per-address cap shrinking as the total is lowered, and slots that move
 * without being counted twice.
 */
#include "daemon/ipn/connection_limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace kovrin::ipn {
namespace {

const auto A = boost::asio::ip::make_address("127.0.0.2");
const auto B = boost::asio::ip::make_address("127.0.0.1");

const auto C = boost::asio::ip::make_address("127.0.0.3");

TEST(ConnectionLimits, OneAddressCannotTakeThePlacesOfOthers) {
    // With a total of 8 and 3 per address, the address cap is min(3, 8/2 = 4) = 3.
    connection_limits limits(8, 3);
    std::vector<connection_slot> from_a;
    for (int i = 0; i < 3; ++i) from_a.push_back(limits.admit(A));
    for (const auto& slot : from_a) EXPECT_TRUE(slot);
    EXPECT_FALSE(limits.admit(A));  // per-address cap
    std::vector<connection_slot> others;
    for (int i = 0; i < 3; ++i) others.push_back(limits.admit(B));
    others.push_back(limits.admit(C));
    others.push_back(limits.admit(C));
    for (const auto& slot : others) EXPECT_TRUE(slot);
    // Three slots from A, three from B and two from C fill all 8 places, so C is refused even
    // though it holds only two.
    EXPECT_FALSE(limits.admit(C));  // total cap
    EXPECT_EQ(limits.open(), 8u);
    from_a.pop_back();
    EXPECT_EQ(limits.open(), 7u);
    EXPECT_TRUE(limits.admit(C));  // a freed place serves anyone
}

// A total lowered below the per-address cap (a small open-file limit) still
// leaves half of it to other addresses.
TEST(ConnectionLimits, PerAddressCapStaysWithinHalfTheTotal) {
    connection_limits limits(10000, 1024);
    EXPECT_EQ(limits.address_cap(), 1024u);
    limits.set_total(600);
    EXPECT_EQ(limits.address_cap(), 300u);
    std::vector<connection_slot> from_a;
    // Of the 600 attempts from A, only the first 300 succeed; the refused, empty slots are simply
    // dropped.
    for (int i = 0; i < 600; ++i) {
        if (auto slot = limits.admit(A)) from_a.push_back(std::move(slot));
    }
    EXPECT_EQ(from_a.size(), 300u);
    std::vector<connection_slot> from_b;
    for (int i = 0; i < 300; ++i) from_b.push_back(limits.admit(B));
    for (const auto& slot : from_b) EXPECT_TRUE(slot);
    // Lowering the total leaves the slots already out untouched: 600 stay open above the new total
    // of 1.
    limits.set_total(1);
    EXPECT_EQ(limits.address_cap(), 1u);  // never none
}

TEST(ConnectionLimits, SlotsMoveAlongWithoutCountingTwice) {
    connection_limits limits(1, 1);
    connection_slot first = limits.admit(A);
    connection_slot moved = std::move(first);
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): an emptied slot
    EXPECT_TRUE(moved);
    EXPECT_EQ(limits.open(), 1u);
    moved = connection_slot{};
    EXPECT_EQ(limits.open(), 0u);
    // A total of 0 refuses every admit at the total check, before any address entry is made.
    limits.set_total(0);
    EXPECT_FALSE(limits.admit(B));
}

}  // namespace
}  // namespace kovrin::ipn
