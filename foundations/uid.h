#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovrin {

// A 64-bit identifier with a base-62 text form (digits, upper, lower case).
class uid {
  public:
    // A freshly generated 8-character identifier.
    uid();
    explicit uid(const unsigned long& value);

    // Draws a number in [62^7, 62^8 - 1] from a per-thread generator.
    void generate();
    void set_numeric_value(const unsigned long& value);
    // Throws std::invalid_argument("Unexpected character in UID <s>").
    void set_string_value(const std::string& s);
    uid& operator=(const std::string& s);

    std::string as_string() const;
    operator std::string() const;
    uint64_t numeric() const { return numeric_value; }

    static std::vector<char> digits();
    static std::vector<uint64_t> powers();

  private:
    uint64_t numeric_value = 0;
    std::string string_value = "0";
};

}  // namespace kovrin
