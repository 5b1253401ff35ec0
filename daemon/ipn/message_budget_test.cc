#include "daemon/ipn/message_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrin::ipn {
namespace {

// Holders named by the characters of a string, recording who was cut off.
struct holders {
    std::string names = "abcdef";
    std::vector<char> cut;

    const void* id(char name) const { return &names[names.find(name)]; }
    bool hold(message_budget& budget, char name, std::size_t bytes) {
        return budget.hold(id(name), bytes, [this, name] { cut.push_back(name); });
    }
};

TEST(MessageBudget, PastTheLimitTheNewestHoldersAreCutOffFirst) {
    message_budget budget(100);
    holders h;
    EXPECT_TRUE(h.hold(budget, 'a', 40));
    EXPECT_TRUE(h.hold(budget, 'b', 30));
    EXPECT_TRUE(h.hold(budget, 'c', 30));
    EXPECT_EQ(budget.total(), 100u);
    // The oldest holder grows: the newer ones go until it fits.
    EXPECT_TRUE(h.hold(budget, 'a', 80));
    EXPECT_EQ(h.cut, (std::vector<char>{'c', 'b'}));
    EXPECT_EQ(budget.total(), 80u);
    // A newcomer over what is left lets go itself; nobody else is cut off.
    EXPECT_FALSE(h.hold(budget, 'd', 21));
    EXPECT_EQ(h.cut.size(), 2u);
    EXPECT_EQ(budget.total(), 80u);
    EXPECT_TRUE(h.hold(budget, 'd', 20));
    EXPECT_EQ(budget.total(), 100u);
}

TEST(MessageBudget, ReleasedAndShrunkHoldingsGiveTheirBytesBack) {
    message_budget budget(100);
    holders h;
    EXPECT_TRUE(h.hold(budget, 'a', 90));
    budget.release(h.id('a'));
    budget.release(h.id('a'));  // twice does nothing
    EXPECT_EQ(budget.total(), 0u);
    EXPECT_TRUE(h.hold(budget, 'b', 60));
    EXPECT_TRUE(h.hold(budget, 'b', 10));
    EXPECT_TRUE(h.hold(budget, 'c', 90));
    EXPECT_EQ(budget.total(), 100u);
    EXPECT_TRUE(h.cut.empty());
}

}  // namespace
}  // namespace kovrin::ipn
