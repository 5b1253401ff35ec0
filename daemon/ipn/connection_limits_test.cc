#include "daemon/ipn/connection_limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace kovrin::ipn {
namespace {

const auto A = boost::asio::ip::make_address("127.0.0.2");
const auto B = boost::asio::ip::make_address("127.0.0.1");

TEST(ConnectionLimits, OneAddressCannotTakeThePlacesOfOthers) {
    connection_limits limits(5, 3);
    std::vector<connection_slot> from_a;
    for (int i = 0; i < 3; ++i) from_a.push_back(limits.admit(A));
    for (const auto& slot : from_a) EXPECT_TRUE(slot);
    EXPECT_FALSE(limits.admit(A));  // per-address cap
    connection_slot b1 = limits.admit(B);
    connection_slot b2 = limits.admit(B);
    EXPECT_TRUE(b1 && b2);
    EXPECT_FALSE(limits.admit(B));  // total cap
    EXPECT_EQ(limits.open(), 5u);
    from_a.pop_back();
    EXPECT_EQ(limits.open(), 4u);
    EXPECT_TRUE(limits.admit(B));  // a freed place serves anyone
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
    limits.set_total(0);
    EXPECT_FALSE(limits.admit(B));
}

}  // namespace
}  // namespace kovrin::ipn
