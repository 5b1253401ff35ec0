/*
 * Checks the exact wire text of each IPN message and how the integer, string and string-list bases
 * parse payloads. The checks cover the handshake's decoding of full, short and malformed item
 * lists. A dumped message is "@", the topic, FS, then the payload, and list items are joined with
 * US.
 */
#include "daemon/ipn/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundations/codes.h"
#include "foundations/named_case.h"

namespace kovrin::ipn {
namespace {

const std::string FS = "\x1C";
const std::string US = "\x1F";
using list = std::vector<std::string>;

// Builds an event from payload data alone, with no topic header, as the parse methods and the
// handshake's raw constructor read it.
std::shared_ptr<RawEvent> with_data(const std::string& data) {
    auto m = std::make_shared<RawEvent>();
    m->data = data;
    return m;
}

// A concrete list message, to test the shared base on its own.
class list_message : public StringVectorEvent {
  public:
    using StringVectorEvent::StringVectorEvent;
    uint16_t get_topic() const override { return 99; }
};

struct wire_case : kovrin::test_support::named_case {
    std::function<std::shared_ptr<RawEvent>()> build;
    std::string text;
};

class IpnMessageText : public testing::TestWithParam<wire_case> {};

TEST_P(IpnMessageText, DumpsExactBytes) { EXPECT_EQ(GetParam().build()->dump(), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Messages, IpnMessageText,
    testing::Values(
        wire_case{"Handshake",
                  [] {
                      // Empty user and password are written as single blanks, as the expected text
                      // after the version shows.
                      return ev::IPN_Handshake(kovrin::configurator, "configurator", "1.0.0", "",
                                               "")
                          .raw_event();
                  },
                  "@1" + FS + "1" + US + "configurator" + US + "1.0.0" + US + " " + US + " "},
        wire_case{"Ready", [] { return ev::IPN_Ready().raw_event(); }, "@2" + FS},
        wire_case{"UnitID", [] { return ev::IPN_UnitID(0).raw_event(); }, "@5" + FS + "0"},
        wire_case{"UnitIDNegative", [] { return ev::IPN_UnitID(-3).raw_event(); },
                  "@5" + FS + "-3"},
        wire_case{"DeviceName", [] { return ev::IPN_DeviceName("Box 1").raw_event(); },
                  "@6" + FS + "Box 1"},
        wire_case{"OSName", [] { return ev::IPN_OSName("Debian 12").raw_event(); },
                  "@7" + FS + "Debian 12"},
        wire_case{"CommentEmpty", [] { return ev::IPN_Comment("").raw_event(); }, "@8" + FS}),
    kovrin::test_support::case_name);

TEST(IpnIntegerEvent, PayloadAndParse) {
    ev::IPN_UnitID unit(-3);
    EXPECT_EQ(unit.payload(), "-3");
    // Parsing takes the leading integer, skipping the space and stopping at 'x'.
    unit.parse(with_data(" 42x"));
    EXPECT_EQ(unit.value, 42);
    EXPECT_THROW(unit.parse(with_data("")), std::invalid_argument);
    EXPECT_THROW(unit.parse(with_data("x1")), std::invalid_argument);
    // This value is one past the largest int32, so conversion reports out_of_range; the failed
    // parses leave value at 42.
    EXPECT_THROW(unit.parse(with_data("2147483648")), std::out_of_range);
    EXPECT_EQ(unit.value, 42);
}

TEST(IpnStringEvent, ParseTakesDataWhole) {
    ev::IPN_Comment comment("old");
    // A string event keeps separator characters in its data untouched.
    comment.parse(with_data("a" + FS + "b" + US));
    EXPECT_EQ(comment.value, "a" + FS + "b" + US);
    EXPECT_EQ(comment.payload(), comment.value);
}

TEST(IpnStringVectorEvent, JoinsAndSplitsLikeBusEvents) {
    EXPECT_EQ(list_message(list{}).payload(), "");
    // An empty item is written as a blank so that its slot survives the join.
    EXPECT_EQ(list_message(list{""}).payload(), " ");
    EXPECT_EQ(list_message(list{"a", "", "b"}).payload(), "a" + US + " " + US + "b");
    // A trailing separator adds no item, but a leading one yields an empty first item.
    EXPECT_EQ(list_message(with_data("a" + US)).items, list{"a"});
    EXPECT_EQ(list_message(with_data(US + "a")).items, (list{"", "a"}));
    EXPECT_EQ(list_message(with_data("")).items, list{});
    list_message appended(list{"kept"});
    // Parsing appends to the existing items instead of replacing them, and the blank item reads
    // back as empty.
    appended.parse(with_data("x" + US + " "));
    EXPECT_EQ(appended.items, (list{"kept", "x", ""}));
}

TEST(IpnHandshake, EmptyTextsAreBlanksAndReadBackEmpty) {
    const ev::IPN_Handshake built(kovrin::core, "", "", "", "");
    EXPECT_EQ(built.get_topic(), 1);
    EXPECT_EQ(built.payload(), "2" + US + " " + US + " " + US + " " + US + " ");
    // The field constructor only fills items; application stays 0 even though the payload carries
    // code 2.
    EXPECT_EQ(built.application, 0);
    EXPECT_EQ(built.instance_id, "");
    // Round trip through dump and back into a RawEvent parsed from text.
    const ev::IPN_Handshake read(std::make_shared<RawEvent>(built.raw_event()->dump()));
    EXPECT_EQ(read.application, kovrin::core);
    EXPECT_EQ((list{read.instance_id, read.version, read.user, read.password}),
              (list{"", "", "", ""}));
}

TEST(IpnHandshake, ReadsEveryField) {
    const ev::IPN_Handshake read(std::make_shared<RawEvent>(
        "@1" + FS + "3" + US + "adapter-1" + US + "2.1" + US + "bob" + US + "p" + FS + "w"));
    EXPECT_EQ(read.application, kovrin::adapter);
    EXPECT_EQ(read.instance_id, "adapter-1");
    EXPECT_EQ(read.version, "2.1");
    EXPECT_EQ(read.user, "bob");
    // The FS inside the password survives because only the first FS ends the topic header.
    EXPECT_EQ(read.password, "p" + FS + "w");
}

struct short_case : kovrin::test_support::named_case {
    std::string data;
    int32_t application;
    list fields;  // instance_id, version, user, password
};

class IpnHandshakeShort : public testing::TestWithParam<short_case> {};

TEST_P(IpnHandshakeShort, LeavesMissingFieldsEmpty) {
    const auto& c = GetParam();
    const ev::IPN_Handshake read(with_data(c.data));
    EXPECT_EQ(static_cast<int32_t>(read.application), c.application);
    EXPECT_EQ((list{read.instance_id, read.version, read.user, read.password}), c.fields);
}

INSTANTIATE_TEST_SUITE_P(
    ItemCounts, IpnHandshakeShort,
    testing::Values(short_case{"None", "", 0, {"", "", "", ""}},
                    short_case{"CodeOnly", "4", 4, {"", "", "", ""}},
                    short_case{"Three", "4" + US + "d" + US + "v", 4, {"d", "v", "", ""}},
                    short_case{
                        "Four", "6" + US + "q" + US + "v" + US + "u", 6, {"q", "v", "u", ""}},
                    short_case{"Six",
                               "2" + US + "i" + US + "v" + US + "u" + US + "p" + US + "x",
                               2,
                               {"i", "v", "u", "p"}}),
    kovrin::test_support::case_name);

TEST(IpnHandshake, NonNumericApplicationThrowsConversionError) {
    EXPECT_THROW(ev::IPN_Handshake(with_data("core" + US + "i" + US + "v" + US + "u" + US + "p")),
                 std::invalid_argument);
    // A blank code item reads back as empty text, which the conversion rejects as
    // invalid_argument.
    EXPECT_THROW(ev::IPN_Handshake(with_data(" " + US + "i")), std::invalid_argument);
    // The code exceeds the int range, so conversion reports out_of_range.
    EXPECT_THROW(ev::IPN_Handshake(with_data("9999999999")), std::out_of_range);
}

}  // namespace
}  // namespace kovrin::ipn
