/*
 * Table-driven checks of join_items and split_items, one test per named case, plus two checks:
 * that split appends to what the vector already holds, and that a joined list reads back
 * unchanged.
 */
#include "daemon/messaging/items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundations/named_case.h"

namespace kovrin::messaging {
namespace {

using list = std::vector<std::string>;

// A named list of items and the exact text join_items must produce for it.
struct join_case : kovrin::test_support::named_case {
    list items;
    std::string text;
};

class JoinItems : public testing::TestWithParam<join_case> {};

TEST_P(JoinItems, WritesSeparatorsAndBlanks) {
    EXPECT_EQ(join_items(GetParam().items), GetParam().text);
}

// "BlankBetween" splits its literal before the b because b is a hex digit and would otherwise be
// read as part of the \x1F escape.
INSTANTIATE_TEST_SUITE_P(
    Lists, JoinItems,
    testing::Values(join_case{"Nothing", {}, ""}, join_case{"OneBlank", {""}, " "},
                    join_case{"OneItem", {"a"}, "a"},
                    join_case{"BlankBetween",
                              {"a", "", "b"},
                              "a\x1F \x1F"
                              "b"},
                    join_case{"TwoBlanks", {"", ""}, " \x1F "},
                    join_case{"WordsKept", {"two words", "x"}, "two words\x1Fx"}),
    kovrin::test_support::case_name);

// A named text and the items split_items must append to an empty list.
struct split_case : kovrin::test_support::named_case {
    std::string text;
    list items;
};

class SplitItems : public testing::TestWithParam<split_case> {};

TEST_P(SplitItems, CutsAtSeparatorsAndEmptiesBlanks) {
    list items;
    split_items(GetParam().text, items);
    EXPECT_EQ(items, GetParam().items);
}

// An empty text appends nothing, while a lone separator gives one empty item: the loop runs once,
// cuts "" before the separator and then steps past the end.
INSTANTIATE_TEST_SUITE_P(
    Texts, SplitItems,
    testing::Values(split_case{"Empty", "", {}}, split_case{"Blank", " ", {""}},
                    split_case{"OneItem", "a", {"a"}},
                    split_case{"BlankBetween",
                               "a\x1F \x1F"
                               "b",
                               {"a", "", "b"}},
                    // Nothing between two separators also reads as empty.
                    split_case{"NothingBetween",
                               "a\x1F\x1F"
                               "b",
                               {"a", "", "b"}},
                    // A trailing separator adds no empty item; a leading one does.
                    split_case{"TrailingSeparator", "a\x1F", {"a"}},
                    split_case{"LeadingSeparator",
                               "\x1F"
                               "a",
                               {"", "a"}},
                    split_case{"SeparatorAlone", "\x1F", {""}},
                    // Only a single blank stands for empty.
                    split_case{"OnlyASingleBlankIsEmpty", "  \x1F x", {"  ", " x"}}),
    kovrin::test_support::case_name);

// The earlier content stays in front: "kept" remains first and the new items follow it.
TEST(SplitItems, AppendsToExistingItems) {
    list items{"kept"};
    split_items(
        "a\x1F"
        "b",
        items);
    EXPECT_EQ(items, (list{"kept", "a", "b"}));
}

// The two empty items come back empty because join wrote each as one blank; no item here is itself
// a lone blank or holds 0x1F.
TEST(SplitItems, ReadsBackWhatJoinWrote) {
    const list original{"a", "", "b c", ""};
    list items;
    split_items(join_items(original), items);
    EXPECT_EQ(items, original);
}

}  // namespace
}  // namespace kovrin::messaging
