/*
 * Converts between a 64-bit number and its base-62 text, most significant digit first, where a
 * digit's value is its position in ALPHABET. Each setter recomputes the other form so the two stay
 * matched. A default uid takes a random number from a fixed range.
 */
#include "foundations/uid.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "foundations/client_text.h"

namespace kovrin {

namespace {
constexpr char ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr uint64_t BASE = 62;
constexpr size_t POWERS = 11;
}  // namespace

uid::uid() { generate(); }

uid::uid(const unsigned long& value) { set_numeric_value(value); }

void uid::generate() {
    thread_local std::mt19937 rg{std::random_device{}()};
    thread_local std::uniform_int_distribution<uint64_t> dist(3521614606208ULL, 218340105584895ULL);
    set_numeric_value(dist(rg));
}

// Digits come out least significant first and are then reversed: 63 gives '1' (63 % 62) and then
// '1' (63 / 62), so "11". Zero would produce no digits, hence the explicit "0".
void uid::set_numeric_value(const unsigned long& value) {
    numeric_value = value;
    if (value == 0) {
        string_value = "0";
        return;
    }
    std::string text;
    for (uint64_t v = value; v != 0; v /= BASE) text.push_back(ALPHABET[v % BASE]);
    string_value.assign(text.rbegin(), text.rend());
}

void uid::set_string_value(const std::string& s) {
    string_value = s.empty() ? "0" : s;
    numeric_value = 0;
    std::string reversed(string_value.rbegin(), string_value.rend());
    const auto table = powers();
    // The string is read from its last character, and only the 11 rightmost characters are
    // counted: "11" gives 1*1 + 1*62 = 63. An empty string becomes "0" with value 0.
    for (size_t i = 0; i < reversed.size() && i < POWERS; ++i) {
        const char* found = std::find(ALPHABET, ALPHABET + BASE, reversed[i]);
        if (found == ALPHABET + BASE)
            throw std::invalid_argument("Unexpected character in UID <" + kovrin::client_text(s) +
                                        ">");
        numeric_value += static_cast<uint64_t>(found - ALPHABET) * table[i];
    }
}

uid& uid::operator=(const std::string& s) {
    set_string_value(s);
    return *this;
}

std::string uid::as_string() const { return string_value; }

uid::operator std::string() const { return string_value; }

std::vector<char> uid::digits() { return std::vector<char>(ALPHABET, ALPHABET + BASE); }

std::vector<uint64_t> uid::powers() {
    std::vector<uint64_t> table(POWERS, 1);
    for (size_t i = 1; i < POWERS; ++i) table[i] = table[i - 1] * BASE;
    return table;
}

}  // namespace kovrin
