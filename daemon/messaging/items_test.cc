#include "daemon/messaging/items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrin::messaging {
namespace {

using list = std::vector<std::string>;

struct join_case {
    list items;
    std::string text;
};

class JoinItems : public testing::TestWithParam<join_case> {};

TEST_P(JoinItems, WritesSeparatorsAndBlanks) {
    EXPECT_EQ(join_items(GetParam().items), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, JoinItems,
    testing::Values(join_case{{}, ""}, join_case{{""}, " "}, join_case{{"a"}, "a"},
                    join_case{{"a", "", "b"}, "a\x1F \x1F" "b"},
                    join_case{{"", ""}, " \x1F "},
                    join_case{{"two words", "x"}, "two words\x1Fx"}));

struct split_case {
    std::string text;
    list items;
};

class SplitItems : public testing::TestWithParam<split_case> {};

TEST_P(SplitItems, CutsAtSeparatorsAndEmptiesBlanks) {
    list items;
    split_items(GetParam().text, items);
    EXPECT_EQ(items, GetParam().items);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SplitItems,
    testing::Values(split_case{"", {}}, split_case{" ", {""}}, split_case{"a", {"a"}},
                    split_case{"a\x1F \x1F" "b", {"a", "", "b"}},
                    // Nothing between two separators also reads as empty.
                    split_case{"a\x1F\x1F" "b", {"a", "", "b"}},
                    // A trailing separator adds no empty item; a leading one does.
                    split_case{"a\x1F", {"a"}}, split_case{"\x1F" "a", {"", "a"}},
                    split_case{"\x1F", {""}},
                    // Only a single blank stands for empty.
                    split_case{"  \x1F x", {"  ", " x"}}));

TEST(SplitItems, AppendsToExistingItems) {
    list items{"kept"};
    split_items("a\x1F" "b", items);
    EXPECT_EQ(items, (list{"kept", "a", "b"}));
}

TEST(SplitItems, ReadsBackWhatJoinWrote) {
    const list original{"a", "", "b c", ""};
    list items;
    split_items(join_items(original), items);
    EXPECT_EQ(items, original);
}

}  // namespace
}  // namespace kovrin::messaging
