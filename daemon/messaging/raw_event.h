#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/messaging/mt.h"

namespace kovrin::messaging {

inline constexpr char FIELD_SEPARATOR = '\x1C';

// One bus event in transport form. Its text form is
// "#" type 0x1C instance 0x1C payload 0x1C source; `session` is not part of it.
struct raw_event {
    // type 0, every text empty except `instance`.
    explicit raw_event(std::string instance = "");

    // Parses the text form; `session` names the WebSocket session it came by.
    // Throws kovrin::exception on a missing "#" or a missing separator, and
    // std::invalid_argument / std::out_of_range when the type is no 32-bit number.
    raw_event(const std::string& text, std::string session);

    // The text form; `instance` and `payload` must not hold 0x1C.
    std::string dump() const;

    mt type{0};
    std::string instance;
    std::string payload;
    std::string session;
    std::string reserved;  // not used by this program, always empty
    std::string source;
    int32_t reserved_a{0};  // not used by this program, always 0
    int32_t reserved_b{0};  // not used by this program, always 0
};

// Events travel by shared reference from the publisher to every handler.
using raw_event_ptr = std::shared_ptr<raw_event>;

}  // namespace kovrin::messaging
