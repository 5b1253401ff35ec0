/*
 * Pins the numeric values of the code enums and checks each conversion helper on canonical, short,
 * bare, padded, mixed-case and near-miss texts, and on codes outside each enum's range. The
 * round-trip test ties code_to_str and str_to_code together, so a changed text must be accepted by
 * both.
 */
#include "foundations/codes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kovrin::application;
using kovrin::application_helper;
using kovrin::Exchange;
using kovrin::ExchangeHelper;
using kovrin::algo::tpl;
using kovrin::algo::tpl_helper;

// These numbers are written to files and sent on the wire, so a renumbered enumerator fails here
// first.
TEST(ApplicationCodes, NumbersAreFixed) {
    EXPECT_EQ(static_cast<int>(kovrin::configurator), 1);
    EXPECT_EQ(static_cast<int>(kovrin::core), 2);
    EXPECT_EQ(static_cast<int>(kovrin::adapter), 3);
    EXPECT_EQ(static_cast<int>(kovrin::dashboard), 4);
    EXPECT_EQ(static_cast<int>(kovrin::ui), 5);
    EXPECT_EQ(static_cast<int>(kovrin::quill), 6);
    EXPECT_EQ(static_cast<int>(Exchange::OKX), 1);
    EXPECT_EQ(static_cast<int>(Exchange::Bitmex), 2);
    EXPECT_EQ(static_cast<int>(Exchange::Bybit), 3);
    EXPECT_EQ(static_cast<int>(Exchange::Uniswap), 4);
    EXPECT_EQ(static_cast<int>(tpl::two_plus_x), 8);
}

TEST(ApplicationCodes, CodeToStrGivesLongAndShortTexts) {
    struct row {
        int code;
        std::string long_text, short_text;
    };
    // 0, 7 and -1 are outside the enumerators and must give "" in both forms; ui and quill have
    // the same long and short text.
    const std::vector<row> rows = {
        {1, "zq-configurator", "zq-cfr"},
        {2, "zq-core", "zq-cor"},
        {3, "zq-adapter", "zq-ada"},
        {4, "zq-dashboard", "zq-dbd"},
        {5, "zq-ui", "zq-ui"},
        {6, "zq-quill", "zq-quill"},
        {0, "", ""},
        {7, "", ""},
        {-1, "", ""},
    };
    for (const auto& r : rows) {
        const auto app = static_cast<application>(r.code);
        EXPECT_EQ(application_helper::code_to_str(app, false), r.long_text) << r.code;
        EXPECT_EQ(application_helper::code_to_str(app, true), r.short_text) << r.code;
    }
}

TEST(ApplicationCodes, StrToCodeTrimsFoldsAndMatchesWholeTexts) {
    struct row {
        std::string text;
        int code;
    };
    // The near misses check that matching is whole-text. A prefix ("z", "zq-"), an extra character
    // ("zq-coree", "dashboard2"), an inner blank or an underscore all give 0, and blank-only text
    // trims to empty.
    const std::vector<row> rows = {
        {"zq-configurator", 1},
        {"zq-cfr", 1},
        {"configurator", 1},
        {"CFR", 1},
        {" ZQ-Core ", 2},
        {"zq-cor", 2},
        {"Core", 2},
        {"cor", 2},
        {"zq-adapter", 3},
        {"ZQ-ADA", 3},
        {"adapter", 3},
        {"\tada\n", 3},
        {"zq-dashboard", 4},
        {"zq-dbd", 4},
        {"dashboard", 4},
        {"Dbd", 4},
        {"zq-ui", 5},
        {"UI", 5},
        {"zq-quill", 6},
        {"Quill", 6},
        {"zq core", 0},
        {"", 0},
        {" \t ", 0},
        {"zq-coree", 0},
        {"z", 0},
        {"zq-", 0},
        {"dashboard2", 0},
        {"zq_core", 0},
    };
    // The text is quoted in the failure message so leading or trailing white space shows.
    for (const auto& r : rows)
        EXPECT_EQ(static_cast<int>(application_helper::str_to_code(r.text)), r.code)
            << '"' << r.text << '"';
}

TEST(ApplicationCodes, EveryTextConvertsBack) {
    // Every code from 1 to 6 must come back from both its long and its short text.
    for (int code = 1; code <= 6; ++code) {
        const auto app = static_cast<application>(code);
        EXPECT_EQ(application_helper::str_to_code(application_helper::code_to_str(app, false)),
                  app);
        EXPECT_EQ(application_helper::str_to_code(application_helper::code_to_str(app, true)), app);
    }
}

TEST(ExchangeCodes, ConvertBothWays) {
    struct row {
        std::string text;
        int code;
        std::string canonical;
    };
    // The canonical column checks the text code_to_str gives for the parsed code; an unknown name
    // parses to 0, which prints as "".
    const std::vector<row> rows = {
        {"OKX", 1, "OKX"},     {"Okx", 1, "OKX"},
        {" okx ", 1, "OKX"},   {"bitmex", 2, "Bitmex"},
        {"BYBIT", 3, "Bybit"}, {"Uniswap", 4, "Uniswap"},
        {"", 0, ""},           {"   ", 0, ""},
        {"ok x", 0, ""},       {"binance", 0, ""},
    };
    for (const auto& r : rows) {
        const Exchange code = ExchangeHelper::str_to_code(r.text);
        EXPECT_EQ(static_cast<int>(code), r.code) << '"' << r.text << '"';
        EXPECT_EQ(ExchangeHelper::code_to_str(code), r.canonical) << '"' << r.text << '"';
    }
    // 5 is one past the last exchange.
    EXPECT_EQ(ExchangeHelper::code_to_str(static_cast<Exchange>(5)), "");
}

TEST(TemplateCodes, ConvertBothWays) {
    struct row {
        std::string text;
        int code;
    };
    // Only outer white space is trimmed, so "2 + X" fails, while case folding lets "2+x" through.
    const std::vector<row> rows = {
        {"2+X", 8}, {" 2+x", 8}, {"2+x\t", 8}, {"", 0}, {"  ", 0}, {"2 + X", 0}, {"2+Y", 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(static_cast<int>(tpl_helper::str_to_code(r.text)), r.code)
            << '"' << r.text << '"';
    EXPECT_EQ(tpl_helper::code_to_str(tpl::two_plus_x), "2+X");
    EXPECT_EQ(tpl_helper::code_to_str(static_cast<tpl>(0)), "");
    EXPECT_EQ(tpl_helper::code_to_str(static_cast<tpl>(7)), "");
}
