/*
 * Checks the installation path constants, the three trim functions and rtrims against one table of
 * inputs, and random_string's length, alphabet and per-thread generators.
 */
#include "foundations/commons.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace commons = kovrin::commons;

namespace {
// Must stay the same as the alphabet in random_string.
const std::string ALPHABET = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
}

TEST(CommonsConstants, DirectoriesEndWithASlash) {
    EXPECT_EQ(commons::PATH, "/etc/kovrin-ng/");
    EXPECT_EQ(commons::SERVICES_DIR, "/usr/lib/systemd/system/");
}

TEST(CommonsTrim, RemovesEveryCLocaleSpace) {
    struct row {
        std::string input;
        std::string left, right, both;
    };
    const std::string all_spaces = " \t\n\v\f\r";
    // Each row gives the input and its expected result after ltrim, rtrim and trim; rtrims must
    // equal the rtrim column.
    const std::vector<row> rows = {
        {"", "", "", ""},
        {all_spaces, "", "", ""},
        {"ab \t\r\n", "ab \t\r\n", "ab", "ab"},
        {all_spaces + "a b" + all_spaces, "a b" + all_spaces, all_spaces + "a b", "a b"},
        {"x", "x", "x", "x"},
        {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},  // not a space in the "C" locale
    };
    for (const auto& r : rows) {
        std::string left = r.input, right = r.input, both = r.input;
        commons::ltrim(left);
        commons::rtrim(right);
        commons::trim(both);
        EXPECT_EQ(left, r.left);
        EXPECT_EQ(right, r.right);
        EXPECT_EQ(both, r.both);
        EXPECT_EQ(commons::rtrims(r.input), r.right);
    }
}

TEST(CommonsRandomString, HasTheLengthAndAlphabet) {
    EXPECT_EQ(commons::random_string(0), "");
    std::set<char> seen;
    // 500 strings of 8 give 4000 characters, and each one must be in the alphabet.
    for (int i = 0; i < 500; ++i) {
        const std::string s = commons::random_string(8);
        ASSERT_EQ(s.size(), 8u);
        for (char c : s) {
            EXPECT_NE(ALPHABET.find(c), std::string::npos) << "unexpected byte " << int(c);
            seen.insert(c);
        }
    }
    // 4000 draws over 62 characters reach every one of them.
    EXPECT_EQ(seen.size(), ALPHABET.size());
}

TEST(CommonsRandomString, ThreadsDrawIndependentSequences) {
    std::vector<std::string> drawn(2);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < drawn.size(); ++t)
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < 4; ++i) drawn[t] += commons::random_string(8);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(drawn[0].size(), 32u);
    EXPECT_NE(drawn[0], drawn[1]);
    // The main thread's own draw of 32 must differ from the first thread's.
    EXPECT_NE(drawn[0], commons::random_string(32));
}
