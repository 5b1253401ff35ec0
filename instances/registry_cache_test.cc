/*
 * Checks the registry cache text format through encode and decode alone. It runs a full round
 * trip, tries every cut-short prefix and feeds a set of damaged files. Every cut or damaged text
 * must decode to no cache at all, never to a shorter list.
 */
#include "instances/registry_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using kovrin::instances::cached_instance;
using kovrin::instances::decode_registry_cache;
using kovrin::instances::encode_registry_cache;

// Two instances whose every member differs from its default and from the
// other's; the texts hold the separators of the file's own layout.
std::vector<cached_instance> two_instances() {
    cached_instance core;
    core.directory = "core-1";
    // Extreme values, among them the largest 64-bit unsigned number and a negative one, check that
    // stamp members keep their sign and width through to_chars and from_chars.
    core.stamp = {std::numeric_limits<std::uint64_t>::max(), 1234567, 98, -5, 1797209019821399994};
    core.record.app = kovrin::core;
    core.record.id = "core-1";
    core.record.unit_id = -7;
    core.record.port = 46001;
    // The colon, line end, commas and digits-then-colon run must come back as plain bytes, because
    // texts are read by their length prefix.
    core.record.comment = "desk 3:\n line two, with 12:commas";
    core.record.adapter_a_host = "10.0.0.1";
    core.record.adapter_a_port = 46101;
    core.record.adapter_b_host = "b.example";
    core.record.adapter_b_port = 46102;
    core.record.adapter_c_host = "c";
    core.record.adapter_c_port = 46103;
    // The length-taking constructor keeps the embedded NUL, so this text is three bytes long.
    core.record.adapter_d_host = std::string("d\0d", 3);
    core.record.adapter_d_port = std::numeric_limits<std::int32_t>::min();
    cached_instance adapter;
    // Bytes above 0x7F in a directory name must also pass unchanged.
    adapter.directory = "ad\xc3\xa9";
    adapter.stamp = {2, 3, 4, 5, 6};
    adapter.record.app = kovrin::adapter;
    adapter.record.id = "ad0001";
    adapter.record.port = 46002;
    adapter.record.exchange = "OKX";
    adapter.record.symbol = "BTC-USDT";
    adapter.record.account = "4410-kxvt";
    return {core, adapter};
}

TEST(RegistryCache, WhatIsWrittenReadsBackTheSame) {
    // The empty list encodes as just the version line and the end line.
    for (const auto& instances : {two_instances(), std::vector<cached_instance>{}}) {
        const auto decoded = decode_registry_cache(encode_registry_cache(instances));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, instances);
    }
}

TEST(RegistryCache, EveryCutShortFileIsNoCache) {
    // A write cut short anywhere (a full disk, a crash) must not pass for a
    // smaller registry.
    const std::string whole = encode_registry_cache(two_instances());
    // Every shorter prefix fails: without the whole final end line, decoding either runs out of
    // input or reads a byte that is not a length.
    for (std::size_t length = 0; length < whole.size(); ++length)
        EXPECT_FALSE(decode_registry_cache(whole.substr(0, length)).has_value()) << length;
}

TEST(RegistryCache, DamagedFilesAreNoCache) {
    const std::string whole = encode_registry_cache(two_instances());
    const std::string version = "kovrin-ng registry cache 1\n";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"another version", "kovrin-ng registry cache 2\n" + whole.substr(version.size())},
        {"something after the end", whole + "x"},
        {"an entry after the end", whole + whole.substr(version.size())},
        {"a text longer than the file", version + "99999999999999999999:ab\nend\n"},
        {"a negative length", version + "-1:\nend\n"},
        {"a number without its comma", version + "1:a5\nend\n"},
        {"a number that is not one", version + "1:ax,\nend\n"},
        {"a number too large for its member",
         version + "1:a1,2,3,4,5,99999999999,2:id1,1,0:0:0,0:0,0:0,0:0,0:0:0:\nend\n"},
        {"an entry without its line end",
         version + "1:a1,2,3,4,5,3,2:id1,1,0:0:0,0:0,0:0,0:0,0:0:0:end\n"},
    };
    // Each case must fail on its own flaw; for example, "-1:" fails because lengths are parsed as
    // unsigned size_t, and "1:a5" fails because 5 is not followed by a comma.
    for (const auto& c : cases) EXPECT_FALSE(decode_registry_cache(c.text).has_value()) << c.name;
    // The well-formed entry the last cases spoil, so that they fail for their flaw.
    const auto fine =
        decode_registry_cache(version + "1:a1,2,3,4,5,3,2:id1,1,0:0:0,0:0,0:0,0:0,0:0:0:\nend\n");
    // The entry decodes as directory "a", stamp 1 to 5, application 3 and id "id", then unit_id
    // and port 1, and the remaining twelve members as empty texts and zero ports.
    ASSERT_TRUE(fine.has_value());
    ASSERT_EQ(fine->size(), 1U);
    EXPECT_EQ(fine->front().record.id, "id");
    EXPECT_EQ(fine->front().record.app, kovrin::adapter);
}

}  // namespace
