/*
 * Checks the text that typed events write and read back: how a list event joins its items into a
 * payload, how void and configurator events dump, and how the handshake maps its item list to
 * fields and its optional unit across short, long and malformed lists.
 */
#include "daemon/messaging/events.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/messaging/mt.h"
#include "foundations/named_case.h"

namespace kovrin::messaging {
namespace {

// Separators as seen in the expected texts: in a dump FS follows the type, the instance and the
// payload, and US sits between payload items.
const std::string FS = "\x1C";
const std::string US = "\x1F";
using list = std::vector<std::string>;

// Always of the handshake type with no source set; the list tests use only its payload and
// instance.
raw_event_ptr raw_with_payload(const std::string& payload, const std::string& instance = "") {
    auto raw = std::make_shared<messaging::raw_event>(instance);
    raw->type = mt::ipn_handshake;
    raw->payload = payload;
    return raw;
}

// A minimal concrete list event, to test the shared base on its own.
class list_event : public string_vector_event {
  public:
    using string_vector_event::string_vector_event;
    mt topic() const override { return static_cast<mt>(77); }
};

TEST(StringVectorEvent, RawEventCarriesTypeInstancePayloadAndEmptySource) {
    list_event e(list{"a", "", "b"});
    e.instance = "inst";
    const auto raw = e.raw_event();
    EXPECT_EQ(raw->type, 77);
    EXPECT_EQ(raw->instance, "inst");
    EXPECT_EQ(raw->payload, "a" + US + " " + US + "b");
    EXPECT_EQ(raw->source, "");
    EXPECT_EQ(raw->dump(), "#77" + FS + "inst" + FS + "a" + US + " " + US + "b" + FS);
}

TEST(StringVectorEvent, EmptyListAndOneEmptyItem) {
    EXPECT_EQ(list_event(list{}).payload(), "");
    const list_event one(list{""});
    // One empty item is written as a single space and read back as one empty item, so it stays
    // apart from an empty list, whose payload is empty.
    EXPECT_EQ(one.payload(), " ");
    const list_event back(raw_with_payload(one.payload()));
    EXPECT_EQ(back.items, list{""});
}

TEST(StringVectorEvent, ReadingTakesInstanceAndAppendsOnParse) {
    list_event e(raw_with_payload("a" + US + "b", "sender"));
    EXPECT_EQ(e.instance, "sender");
    EXPECT_EQ(e.items, (list{"a", "b"}));
    // parse appends the new payload's items instead of replacing those the constructor read.
    e.parse(raw_with_payload("c"));
    EXPECT_EQ(e.items, (list{"a", "b", "c"}));
}

TEST(VoidEvent, ReadyIsTypeTwoWithNoContent) {
    ev_ipn_ready ready;
    ready.instance = "configurator";
    EXPECT_EQ(ready.topic(), mt::ipn_ready);
    // With no content the payload is empty, leaving two separators side by side; parse reads
    // nothing from its raw event.
    EXPECT_EQ(ready.raw_event()->dump(), "#2" + FS + "configurator" + FS + FS);
    ready.parse(raw_with_payload("ignored"));
    EXPECT_EQ(ready.payload(), "");
}

TEST(ConfiguratorInfo, TextIsTheGreetingOfTheDaemon) {
    const ev_broadcast_configurator_info info("configurator");
    EXPECT_EQ(info.topic(), 310);
    // No instance is set here, so the instance field of the dump is empty.
    EXPECT_EQ(info.raw_event()->dump(), "#310" + FS + FS + "configurator" + FS);
}

TEST(Groups, UserConnectedHoldsFortyOneAndFortyTwo) {
    EXPECT_EQ(mtg::user_connected, (std::set<mt>{static_cast<mt>(41), static_cast<mt>(42)}));
}

TEST(Handshake, BuildPutsVersionSecondAndLeavesDecodedFieldsEmpty) {
    const ev_ipn_handshake hs("V", "I", "D", "O", "C", 7);
    EXPECT_EQ(hs.topic(), mt::ipn_handshake);
    // The unit 7 is written in decimal as the last item.
    EXPECT_EQ(hs.payload(), "I" + US + "V" + US + "D" + US + "O" + US + "C" + US + "7");
    EXPECT_EQ(hs.instance, "");
    EXPECT_EQ(hs.instance_id, "");
    EXPECT_EQ(hs.version, "");
    EXPECT_EQ(hs.unit_id, 0);
}

TEST(Handshake, DaemonIntroductionText) {
    ev_ipn_handshake hs("1.2.3", "configurator", "Box", "Debian", "", 0);
    hs.instance = "configurator";
    // The empty note goes out as a single space.
    EXPECT_EQ(hs.raw_event()->dump(), "#1" + FS + "configurator" + FS + "configurator" + US +
                                          "1.2.3" + US + "Box" + US + "Debian" + US + " " + US +
                                          "0" + FS);
}

TEST(Handshake, ReadsBackWhatItWrote) {
    const ev_ipn_handshake built("2.0", "abc", "", "Linux", "note", -12);
    auto raw = built.raw_event();
    raw->instance = "abc";
    // Read back from the dump text rather than the raw object, so the round trip goes through the
    // separators: the empty device name and the negative unit -12 both survive it.
    const ev_ipn_handshake read(std::make_shared<messaging::raw_event>(raw->dump(), "s"));
    EXPECT_EQ(read.instance, "abc");
    EXPECT_EQ(read.instance_id, "abc");
    EXPECT_EQ(read.version, "2.0");
    EXPECT_EQ(read.device_name, "");
    EXPECT_EQ(read.os_name, "Linux");
    EXPECT_EQ(read.comment, "note");
    EXPECT_EQ(read.unit_id, -12);
}

struct read_case : kovrin::test_support::named_case {
    list items;
    list fields;  // instance_id, version, device_name, os_name, comment
    int32_t unit;
};

class HandshakeRead : public testing::TestWithParam<read_case> {};

TEST_P(HandshakeRead, FieldsFollowTheItemCount) {
    const auto& c = GetParam();
    // Built by hand, so that an empty list really is an empty payload.
    std::string payload;
    for (std::size_t i = 0; i < c.items.size(); ++i) payload += (i ? US : "") + c.items[i];
    const ev_ipn_handshake hs(raw_with_payload(payload));
    EXPECT_EQ(hs.items.size(), c.items.size());
    EXPECT_EQ((list{hs.instance_id, hs.version, hs.device_name, hs.os_name, hs.comment}), c.fields);
    EXPECT_EQ(hs.unit_id, c.unit);
}

INSTANTIATE_TEST_SUITE_P(
    ItemCounts, HandshakeRead,
    testing::Values(
        read_case{"Six", {"i", "v", "d", "o", "c", "42"}, {"i", "v", "d", "o", "c"}, 42},
        read_case{
            "SixLeadingBlank", {"i", "v", "d", "o", "c", " 9x"}, {"i", "v", "d", "o", "c"}, 9},
        read_case{"FiveHasNoUnit", {"i", "v", "d", "o", "c"}, {"i", "v", "d", "o", "c"}, 0},
        read_case{
            "SevenIgnoresUnit", {"i", "v", "d", "o", "c", "5", "x"}, {"i", "v", "d", "o", "c"}, 0},
        read_case{"Four", {"i", "v", "d", "o"}, {"i", "v", "d", "o", ""}, 0},
        read_case{"Two", {"i", "v"}, {"i", "v", "", "", ""}, 0},
        read_case{"One", {"i"}, {"i", "", "", "", ""}, 0},
        read_case{"None", {}, {"", "", "", "", ""}, 0}),
    kovrin::test_support::case_name);

TEST(HandshakeRead, NonNumericSixthItemThrowsConversionError) {
    const std::string five = "i" + US + "v" + US + "d" + US + "o" + US + "c" + US;
    EXPECT_THROW(ev_ipn_handshake(raw_with_payload(five + "x")), std::invalid_argument);
    // 99999999999 lies beyond the range of int, so stoi reports it out of range.
    EXPECT_THROW(ev_ipn_handshake(raw_with_payload(five + "99999999999")), std::out_of_range);
    // A blank sixth item reads as empty, which holds no digit.
    EXPECT_THROW(ev_ipn_handshake(raw_with_payload(five + " ")), std::invalid_argument);
}

}  // namespace
}  // namespace kovrin::messaging
