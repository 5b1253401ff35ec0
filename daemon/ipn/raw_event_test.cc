/*
 * Checks how RawEvent reads and writes its "@" topic 0x1C data form. Texts that parse are checked
 * for topic and data, for a byte-exact dump when the form is canonical, and for a dump that parses
 * back to the same values. Texts with a bad form must raise kovrin::exception with the wrapped
 * report and a single stack entry. Topics that are not numbers must raise the std::stoi
 * exceptions, and a default RawEvent must dump as "@0" plus the separator.
 */
#include "daemon/ipn/raw_event.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundations/exception.h"
#include "foundations/named_case.h"

namespace kovrin::ipn {
namespace {

// The separator byte, as a string, so that cases can be built with +.
const std::string FS = "\x1C";

struct ipn_parse_case : kovrin::test_support::named_case {
    std::string text;
    uint16_t topic;
    std::string data;
    bool canonical;  // dump() gives the text back byte for byte
};

class IpnRawEventParse : public testing::TestWithParam<ipn_parse_case> {};

TEST_P(IpnRawEventParse, ReadsTopicAndData) {
    const auto& c = GetParam();
    const RawEvent m(c.text);
    EXPECT_EQ(m.topic, c.topic);
    EXPECT_EQ(m.data, c.data);
    if (c.canonical) {
        EXPECT_EQ(m.dump(), c.text);
    }
    // Runs for every case, canonical or not: "@ 7" dumps as "@7", which must still parse to topic
    // 7 and the same data.
    const RawEvent again(m.dump());
    EXPECT_EQ(again.topic, m.topic);
    EXPECT_EQ(again.data, m.data);
}

// Non-canonical cases trace the 16-bit wrap: 70000 - 65536 = 4464, 65536 gives 0, -1 gives 65535,
// and 2147483647 keeps its low 16 bits, 65535.
INSTANTIATE_TEST_SUITE_P(
    Texts, IpnRawEventParse,
    testing::Values(ipn_parse_case{"CommentEmpty", "@8" + FS, 8, "", true},
                    ipn_parse_case{"UnitZero", "@5" + FS + "0", 5, "0", true},
                    ipn_parse_case{"Ready", "@2" + FS, 2, "", true},
                    ipn_parse_case{"DataKeepsSeparators", "@6" + FS + "a" + FS + "b" + FS, 6,
                                   "a" + FS + "b" + FS, true},
                    ipn_parse_case{"ItemsInData",
                                   "@1" + FS +
                                       "1\x1F"
                                       "configurator\x1F"
                                       "1.0\x1F \x1F ",
                                   1,
                                   "1\x1F"
                                   "configurator\x1F"
                                   "1.0\x1F \x1F ",
                                   true},
                    ipn_parse_case{"LargestTopic", "@65535" + FS + "x", 65535, "x", true},
                    ipn_parse_case{"LeadingBlank", "@ 7" + FS + "x", 7, "x", false},
                    ipn_parse_case{"TrailingLetters", "@7abc" + FS + "x", 7, "x", false},
                    ipn_parse_case{"Modulo", "@70000" + FS + "x", 4464, "x", false},
                    ipn_parse_case{"ModuloToZero", "@65536" + FS, 0, "", false},
                    ipn_parse_case{"NegativeWraps", "@-1" + FS, 65535, "", false},
                    ipn_parse_case{"Int32Max", "@2147483647" + FS, 65535, "", false}),
    kovrin::test_support::case_name);

struct ipn_failure_case : kovrin::test_support::named_case {
    std::string text;
    std::string inner;           // the failed check's message, followed by the text as shown
    std::string shown = "\x01";  // how the text is shown (escaped, cut); "\x01": as it is
};

class IpnRawEventRejects : public testing::TestWithParam<ipn_failure_case> {};

// The FAIL covers a text that parses although it should not; its dump shows what was read.
TEST_P(IpnRawEventRejects, WithWrappedMessage) {
    const auto& c = GetParam();
    try {
        RawEvent m(c.text);
        FAIL() << "parsed " << m.dump();
    } catch (const kovrin::exception& e) {
        const std::string shown = c.shown == "\x01" ? c.text : c.shown;
        // inner already ends in "\r", so the expected report holds the shown text twice: once
        // after the heading, once after the failed check.
        EXPECT_EQ(std::string(e.what()), "Corrupted message\r" + shown + "\r" + c.inner + shown);
        // Exactly one entry, the constructor's location, proves the exception came straight from
        // the form check.
        ASSERT_EQ(e.stacktrace.size(), 1u);
        EXPECT_EQ(e.stacktrace[0], "kovrin::ipn::RawEvent::constructor");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IpnRawEventRejects,
    testing::Values(
        ipn_failure_case{"NoSeparator", "@8", "Empty message topic\r"},
        ipn_failure_case{"OnlyPrefix", "@", "Empty message topic\r"},
        ipn_failure_case{"Empty", "", "Invalid message prefix\r"},
        ipn_failure_case{"BusEvent", "#2" + FS + FS + FS, "Invalid message prefix\r",
                         "#2\\x1c\\x1c\\x1c"},
        ipn_failure_case{"LeadingBlank", " @8" + FS, "Invalid message prefix\r", " @8\\x1c"},
        ipn_failure_case{"ControlCharacters", "@\x1b]0;x\x07\r", "Empty message topic\r",
                         "@\\x1b]0;x\\x07\\x0d"},
        ipn_failure_case{"MegabyteWithoutSeparator", "@" + std::string(1 << 20, '7'),
                         "Empty message topic\r", "@" + std::string(255, '7') + "...(cut)"}),
    kovrin::test_support::case_name);

// These texts pass both form checks, so std::stoi's own exception escapes unwrapped.
TEST(IpnRawEventConversion, NoDigitsIsInvalidArgument) {
    EXPECT_THROW(RawEvent("@" + FS + "x"), std::invalid_argument);
    EXPECT_THROW(RawEvent("@abc" + FS), std::invalid_argument);
    EXPECT_THROW(RawEvent("@ " + FS), std::invalid_argument);
}

// One past each end of the 32-bit range; std::stoi refuses them before any 16-bit wrap.
TEST(IpnRawEventConversion, OutsideInt32IsOutOfRange) {
    EXPECT_THROW(RawEvent("@2147483648" + FS), std::out_of_range);
    EXPECT_THROW(RawEvent("@-2147483649" + FS), std::out_of_range);
}

TEST(IpnRawEventBuild, DefaultIsTopicZeroWithEmptyData) {
    const RawEvent m;
    EXPECT_EQ(m.topic, 0);
    EXPECT_EQ(m.data, "");
    EXPECT_EQ(m.dump(), "@0" + FS);
}

}  // namespace
}  // namespace kovrin::ipn
