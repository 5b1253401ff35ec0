/*
 * Tests parsing and dumping of raw_event: accepted texts with the fields each yields and whether
 * its dump matches byte for byte; rejected texts with the exact message and single location; the
 * std::stoi errors that come out unchanged; and the one-argument and session-setting builds.
 */
#include "daemon/messaging/raw_event.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundations/exception.h"
#include "foundations/named_case.h"

namespace kovrin::messaging {
namespace {

// The field separator as a std::string, so test texts can be built with +.
const std::string FS = "\x1C";

struct parse_case : kovrin::test_support::named_case {
    std::string text;
    int32_t type;
    std::string instance, payload, source;
    bool canonical;  // dump() gives the text back byte for byte
};

class RawEventParse : public testing::TestWithParam<parse_case> {};

// Each accepted text is parsed, checked field by field, then dumped and parsed again. The second
// parse must give the same fields even when the input was not canonical, such as "#007", which
// dumps as "#7".
TEST_P(RawEventParse, ReadsFieldsAndDumpsCanonicalForm) {
    const auto& c = GetParam();
    const raw_event e(c.text, "session-9");
    EXPECT_EQ(static_cast<int32_t>(e.type), c.type);
    EXPECT_EQ(e.instance, c.instance);
    EXPECT_EQ(e.payload, c.payload);
    EXPECT_EQ(e.source, c.source);
    EXPECT_EQ(e.session, "session-9");
    EXPECT_EQ(e.reserved, "");
    EXPECT_EQ(e.reserved_a, 0);
    EXPECT_EQ(e.reserved_b, 0);
    if (c.canonical) {
        EXPECT_EQ(e.dump(), c.text);
    }
    // Whatever the input looked like, the dump reads back to the same fields.
    const raw_event again(e.dump(), "");
    EXPECT_EQ(again.type, e.type);
    EXPECT_EQ(again.instance, e.instance);
    EXPECT_EQ(again.payload, e.payload);
    EXPECT_EQ(again.source, e.source);
}

// The non-canonical inputs are those std::stoi reads but std::to_string writes differently: "#
// 12", "#+12" and "#12abc" all dump as "#12". "SourceKeepsSeparators" shows the source taking
// every byte after the third separator.
INSTANTIATE_TEST_SUITE_P(
    Texts, RawEventParse,
    testing::Values(
        parse_case{"ConfiguratorInfo", "#310" + FS + FS + "configurator" + FS, 310, "",
                   "configurator", "", true},
        parse_case{"Ready", "#2" + FS + "configurator" + FS + FS, 2, "configurator", "", "", true},
        parse_case{"AllEmpty", "#0" + FS + FS + FS, 0, "", "", "", true},
        parse_case{"SourceKeepsSeparators", "#7" + FS + "i" + FS + "p" + FS + "s1" + FS + "s2" + FS,
                   7, "i", "p", "s1" + FS + "s2" + FS, true},
        parse_case{"PayloadWithItemSeparators",
                   "#1" + FS + "x" + FS +
                       "a\x1F \x1F"
                       "b" +
                       FS,
                   1, "x",
                   "a\x1F \x1F"
                   "b",
                   "", true},
        parse_case{"Negative", "#-5" + FS + "a" + FS + "b" + FS + "c", -5, "a", "b", "c", true},
        parse_case{"Wildcard", "#65535" + FS + FS + FS, 65535, "", "", "", true},
        parse_case{"Int32Min", "#-2147483648" + FS + FS + FS, INT32_MIN, "", "", "", true},
        parse_case{"LeadingBlank", "# 12" + FS + FS + FS, 12, "", "", "", false},
        parse_case{"PlusSign", "#+12" + FS + FS + FS, 12, "", "", "", false},
        parse_case{"TrailingLetters", "#12abc" + FS + FS + FS, 12, "", "", "", false},
        parse_case{"LeadingZeros", "#007" + FS + FS + FS, 7, "", "", "", false}),
    kovrin::test_support::case_name);

// A text that must be rejected, the message expected before the shown text, and that shown text
// when it differs from the input.
struct failure_case : kovrin::test_support::named_case {
    std::string text;
    std::string message;         // followed directly by the text as shown (escaped, cut)
    std::string shown = "\x01";  // "\x01": the text itself
};

class RawEventRejects : public testing::TestWithParam<failure_case> {};

// The error text is the message followed by the input as client_text renders it. The "\x01"
// default means the input itself is expected, so printable inputs need not repeat it.
TEST_P(RawEventRejects, WithMessageAndLocation) {
    const auto& c = GetParam();
    try {
        raw_event e(c.text, "s");
        FAIL() << "parsed " << e.dump();
    } catch (const kovrin::exception& e) {
        EXPECT_EQ(std::string(e.what()), c.message + (c.shown == "\x01" ? c.text : c.shown));
        // Exactly one location is recorded, and it is the constructor's.
        ASSERT_EQ(e.stacktrace.size(), 1u);
        EXPECT_EQ(e.stacktrace[0], "kovrin::messaging::raw_event::constructor");
    }
}

// The shown text writes control bytes as lowercase \x escapes: 0x1C appears as \x1c and a carriage
// return as \x0d. A megabyte input is cut to its first 256 characters followed by "...(cut)".
// "#abc" fails on format because the separator is looked for before the number is read.
INSTANTIATE_TEST_SUITE_P(
    Texts, RawEventRejects,
    testing::Values(
        failure_case{"Empty", "", "Invalid message prefix\r"},
        failure_case{"IpnPrefix", "@1" + FS + "a" + FS + "b" + FS, "Invalid message prefix\r",
                     "@1\\x1ca\\x1cb\\x1c"},
        failure_case{"LeadingBlank", " #1" + FS + FS + FS, "Invalid message prefix\r",
                     " #1\\x1c\\x1c\\x1c"},
        failure_case{"Json", "{\"a\":1}", "Invalid message prefix\r"},
        failure_case{"NoSeparator", "#1", "Invalid message format\r"},
        failure_case{"NoSeparatorNoDigits", "#abc", "Invalid message format\r"},
        failure_case{"OneSeparator", "#1" + FS + "a", "Invalid message format\r", "#1\\x1ca"},
        failure_case{"TwoSeparators", "#1" + FS + "a" + FS + "b", "Invalid message format\r",
                     "#1\\x1ca\\x1cb"},
        // A client's text cannot forge log lines or grow a report without bound.
        failure_case{"ControlCharacters", "#1\x1b[2J\rforged", "Invalid message format\r",
                     "#1\\x1b[2J\\x0dforged"},
        failure_case{"MegabyteOfBlanks", "#" + std::string(1 << 20, ' '),
                     "Invalid message format\r", "#" + std::string(255, ' ') + "...(cut)"}),
    kovrin::test_support::case_name);

// The type's conversion error comes out as it is, before the later separators
// are looked for.
TEST(RawEventConversion, NoDigitsIsInvalidArgument) {
    // Each text has a first separator, so parsing reaches std::stoi with no digits: an empty type,
    // letters, or a lone minus sign. "#x" with a single separator shows the conversion error comes
    // out before the missing later separators are noticed.
    EXPECT_THROW(raw_event("#" + FS + FS + FS, ""), std::invalid_argument);
    EXPECT_THROW(raw_event("#abc" + FS + FS + FS, ""), std::invalid_argument);
    EXPECT_THROW(raw_event("#-" + FS + FS + FS, ""), std::invalid_argument);
    EXPECT_THROW(raw_event("#x" + FS, ""), std::invalid_argument);
}

// One past INT32_MAX, one below INT32_MIN, and a number far beyond either: each raises
// std::out_of_range from std::stoi.
TEST(RawEventConversion, OutsideInt32IsOutOfRange) {
    EXPECT_THROW(raw_event("#2147483648" + FS + FS + FS, ""), std::out_of_range);
    EXPECT_THROW(raw_event("#-2147483649" + FS + FS + FS, ""), std::out_of_range);
    EXPECT_THROW(raw_event("#99999999999999999999" + FS + FS + FS, ""), std::out_of_range);
}

// The one-argument constructor sets only instance; the dump still writes all three separators
// around the empty fields.
TEST(RawEventBuild, DefaultIsEmptyWithInstance) {
    const raw_event e("configurator");
    EXPECT_EQ(e.type, 0);
    EXPECT_EQ(e.instance, "configurator");
    EXPECT_EQ(e.payload, "");
    EXPECT_EQ(e.source, "");
    EXPECT_EQ(e.session, "");
    EXPECT_EQ(e.dump(), "#0" + FS + "configurator" + FS + FS);
}

// session is kept on the event but left out of dump, so this dump holds only the type and three
// empty fields.
TEST(RawEventBuild, SessionIsNotPartOfTheText) {
    raw_event e;
    e.type = mt::ipn_ready;
    e.session = "abc";
    EXPECT_EQ(e.dump(), "#2" + FS + FS + FS);
}

}  // namespace
}  // namespace kovrin::messaging
