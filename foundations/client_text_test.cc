/*
 * Checks client_text against a table of texts and their expected output at the default limit of
 * 256 bytes, plus an explicit small limit.
 */
#include "foundations/client_text.h"

#include <gtest/gtest.h>

#include <string>

#include "foundations/named_case.h"

namespace {

// The first braced value initialises the named_case base; the next two are the input and what it
// should become.
struct shown_case : kovrin::test_support::named_case {
    std::string text;
    std::string shown;
};

class ClientText : public testing::TestWithParam<shown_case> {};

TEST_P(ClientText, IsEscapedAndCut) {
    EXPECT_EQ(kovrin::client_text(GetParam().text), GetParam().shown);
}

// In BrokenUtf8Escaped, \xC3 is escaped because '(' is no continuation byte, and \xED\xA0 is
// refused as a surrogate start, so \xA0 and \x80 are escaped as lone bytes.
INSTANTIATE_TEST_SUITE_P(
    Texts, ClientText,
    testing::Values(
        shown_case{"Plain", "configurator 1.0", "configurator 1.0"}, shown_case{"Empty", "", ""},
        shown_case{"TerminalCodesAndLineBreaks", "v\x1b[31m\r\n", "v\\x1b[31m\\x0d\\x0a"},
        shown_case{"DeleteAndNul", std::string("a\x7f\0b", 4), "a\\x7f\\x00b"},
        shown_case{"Utf8Kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                   "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        shown_case{"C1ControlEscaped",
                   "\xC2\x9B"
                   "2J",
                   "\\xc2\\x9b2J"},
        shown_case{"BrokenUtf8Escaped", "\xFF\xC3(\xED\xA0\x80", "\\xff\\xc3(\\xed\\xa0\\x80"},
        shown_case{"TruncatedSequenceAtEnd", "ab\xE2\x82", "ab\\xe2\\x82"},
        shown_case{"ExactlyAtTheLimit", std::string(256, 'x'), std::string(256, 'x')},
        shown_case{"OverTheLimit", std::string(257, 'x'), std::string(256, 'x') + "...(cut)"},
        shown_case{"MegabyteOfBlanks", std::string(1 << 20, ' '),
                   std::string(256, ' ') + "...(cut)"},
        // A character that would cross the limit is left out whole.
        shown_case{"CutNeverSplitsACharacter", std::string(255, 'x') + "\xC3\xA9",
                   std::string(255, 'x') + "...(cut)"}),
    kovrin::test_support::case_name);

TEST(ClientTextLimit, CountsTheBytesOfTheOriginal) {
    EXPECT_EQ(kovrin::client_text("abcdef", 3), "abc...(cut)");
    // A text exactly as long as the limit gets no cut mark.
    EXPECT_EQ(kovrin::client_text("abc", 3), "abc");
}

}  // namespace
