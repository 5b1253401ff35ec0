#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kovrin::ipn {

// One IPN message in transport form: "@" topic 0x1C data.
struct RawEvent {
    // topic 0, data "".
    RawEvent() = default;
    // Parses the text form; the topic is kept modulo 65536. Throws
    // kovrin::exception ("Corrupted message\r...") on a missing "@" or a
    // missing separator, and std::invalid_argument / std::out_of_range when
    // the topic is no 32-bit number.
    explicit RawEvent(const std::string& text);

    // "@" + decimal topic + 0x1C + data.
    std::string dump() const;

    uint16_t topic{0};
    std::string data;
};

}  // namespace kovrin::ipn
