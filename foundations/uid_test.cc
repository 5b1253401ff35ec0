/*
 * Checks uid against its base-62 form: the alphabet and the table of powers, conversion in both
 * directions, how text of odd lengths is kept and read, refusal of characters outside the
 * alphabet, and the range, length and per-thread independence of generated values. Each conversion
 * case starts from a uid that already holds another value. A pass therefore shows that the setters
 * replace both the number and the text.
 */
#include "foundations/uid.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using kovrin::uid;

namespace {
// Every number in [62^7, 62^8 - 1] has exactly eight base-62 digits, the first not '0'; the
// generation tests rely on this.
constexpr uint64_t LOWEST_GENERATED = 3521614606208ULL;     // 62^7
constexpr uint64_t HIGHEST_GENERATED = 218340105584895ULL;  // 62^8 - 1
}  // namespace

TEST(Uid, AlphabetAndPowers) {
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    EXPECT_EQ(uid::digits(), std::vector<char>(alphabet.begin(), alphabet.end()));
    const auto powers = uid::powers();
    // Eleven powers, 62^0 to 62^10, because 62^11 exceeds 2^64 - 1 while the largest uint64_t
    // still needs eleven digits ("LygHa16AHYF").
    ASSERT_EQ(powers.size(), 11u);
    uint64_t expected = 1;
    for (size_t i = 0; i < powers.size(); ++i, expected *= 62) EXPECT_EQ(powers[i], expected) << i;
    EXPECT_EQ(powers[10], 839299365868340224ULL);
}

TEST(Uid, NumbersBecomeBase62Text) {
    struct row {
        uint64_t number;
        std::string text;
    };
    // For example 3843 = 61 * 62 + 61 gives "zz", and 62 is the first two-digit value, "10".
    const std::vector<row> rows = {
        {0, "0"},
        {9, "9"},
        {10, "A"},
        {35, "Z"},
        {36, "a"},
        {61, "z"},
        {62, "10"},
        {3843, "zz"},
        {LOWEST_GENERATED, "10000000"},
        {HIGHEST_GENERATED, "zzzzzzzz"},
        {839299365868340224ULL, "10000000000"},
        {18446744073709551615ULL, "LygHa16AHYF"},
    };
    for (const auto& r : rows) {
        const uid from_number(r.number);
        EXPECT_EQ(from_number.as_string(), r.text) << r.number;
        EXPECT_EQ(static_cast<std::string>(from_number), r.text);
        EXPECT_EQ(from_number.numeric(), r.number);

        uid from_text(1);
        from_text = r.text;
        EXPECT_EQ(from_text.numeric(), r.number) << r.text;
        EXPECT_EQ(from_text.as_string(), r.text);
    }
}

TEST(Uid, TextIsKeptAsGiven) {
    struct row {
        std::string text;
        std::string kept;
        uint64_t number;
    };
    // Text is stored as given, leading zeros included, and an empty text becomes "0". Only the
    // last eleven characters are read, so in "1z0000000000" the 'z' weighs 61 * 62^10. The
    // expected product is computed in unsigned 64-bit arithmetic, modulo 2^64.
    const std::vector<row> rows = {
        {"", "0", 0},
        {"00A", "00A", 10},
        // 12 characters: the text stays whole, the first character does not count.
        {"z00000000001", "z00000000001", 1},
        {"1z0000000000", "1z0000000000", 61ULL * 839299365868340224ULL},
    };
    for (const auto& r : rows) {
        uid id(5);
        id.set_string_value(r.text);
        EXPECT_EQ(id.as_string(), r.kept) << '"' << r.text << '"';
        EXPECT_EQ(id.numeric(), r.number) << '"' << r.text << '"';
    }
}

TEST(Uid, RefusesCharactersOutsideTheAlphabet) {
    for (const std::string text : {"a-b", "a b", "abc!", "\xC3\xA9"}) {
        uid id(1);
        try {
            // The message echoes the whole text between angle brackets, bytes above 0x7F included.
            id = text;
            ADD_FAILURE() << "no exception for " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Unexpected character in UID <" + text + ">");
        }
    }
}

TEST(Uid, CharactersBeyondElevenAreNotChecked) {
    uid id(1);
    // Twelve characters: the leading '-' lies outside the last eleven, so it is neither checked
    // nor counted, and the value is 1.
    EXPECT_NO_THROW(id = "-00000000001");
    EXPECT_EQ(id.numeric(), 1u);
}

TEST(Uid, GeneratedIdentifiersHaveEightCharacters) {
    // 2000 draws; each must land in the eight-digit range and read back from its text to the same
    // number.
    for (int i = 0; i < 2000; ++i) {
        const uid id;
        const std::string text = id.as_string();
        ASSERT_EQ(text.size(), 8u) << text;
        EXPECT_NE(text.front(), '0') << text;
        EXPECT_GE(id.numeric(), LOWEST_GENERATED);
        EXPECT_LE(id.numeric(), HIGHEST_GENERATED);
        uid back(0);
        back = text;
        EXPECT_EQ(back.numeric(), id.numeric());
    }
}

TEST(Uid, GenerateReplacesTheValue) {
    uid id(7);
    id.generate();
    EXPECT_EQ(id.as_string().size(), 8u);
    // Rebuilding from the number gives the same text, so generate() updates both stored forms
    // together.
    EXPECT_EQ(uid(id.numeric()).as_string(), id.as_string());
}

TEST(Uid, ThreadsGenerateIndependentSequences) {
    std::vector<std::string> sequences(2);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < sequences.size(); ++t)
        threads.emplace_back([&sequences, t] {
            for (int i = 0; i < 4; ++i) sequences[t] += uid().as_string();
        });
    for (auto& t : threads) t.join();
    // Four 8-character identifiers make 32 characters per thread; equal sequences are what two
    // threads drawing from the same generator state or seed would produce.
    EXPECT_EQ(sequences[0].size(), 32u);
    EXPECT_NE(sequences[0], sequences[1]);
}
