#include "foundations/path_text.h"

#include <gtest/gtest.h>

#include "foundations/named_case.h"

namespace kovrin::path_text {
namespace {

using test_support::case_name;
using test_support::named_case;

struct within_case : named_case {
    std::string path;
    std::string tree;
    bool inside;
};

class Within : public testing::TestWithParam<within_case> {};

TEST_P(Within, OnlyTheTreeAndWhatLiesBelowIt) {
    EXPECT_EQ(within(GetParam().path, GetParam().tree), GetParam().inside);
}

// A sibling whose name begins with the tree's name is the case that a plain
// prefix test gets wrong: removing /etc/kovrin-ng must not take /etc/kovrin-ngx.
INSTANTIATE_TEST_SUITE_P(
    Paths, Within,
    testing::Values(within_case{{"Itself"}, "/etc/kovrin-ng", "/etc/kovrin-ng", true},
                    within_case{{"Below"}, "/etc/kovrin-ng/core1/a", "/etc/kovrin-ng", true},
                    within_case{
                        {"SiblingWithTheSamePrefix"}, "/etc/kovrin-ngx", "/etc/kovrin-ng", false},
                    within_case{{"Parent"}, "/etc", "/etc/kovrin-ng", false}),
    case_name);

TEST(PathText, ParentAndFinalSlash) {
    EXPECT_EQ(parent_of("/etc/kovrin-ng/core1"), "/etc/kovrin-ng");
    EXPECT_EQ(parent_of("/etc"), "/");
    EXPECT_EQ(without_final_slash("/etc/kovrin-ng//"), "/etc/kovrin-ng");
    EXPECT_EQ(without_final_slash("/"), "/");
}

TEST(PathText, FixedHoldAnswersWhatItWasGiven) {
    EXPECT_TRUE(fixed_hold(true)->held());
    EXPECT_FALSE(fixed_hold(false)->held());
}

}  // namespace
}  // namespace kovrin::path_text
