#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovrin {

// How many bytes of a client's text a log line or an error message repeats.
constexpr std::size_t CLIENT_TEXT_LIMIT = 256;
// What follows a text that was cut.
inline constexpr std::string_view CLIENT_TEXT_CUT = "...(cut)";

// A client's text made safe to log or to put in an error: at most `limit`
// bytes of it (never splitting a UTF-8 character), then CLIENT_TEXT_CUT if it
// was longer; control characters (C0, DEL, C1) and bytes that are not UTF-8
// are shown as \xHH. The result is valid UTF-8 and holds no control character.
// Cost is linear in the part kept, whatever the text's length.
std::string client_text(std::string_view text, std::size_t limit = CLIENT_TEXT_LIMIT);

}  // namespace kovrin
