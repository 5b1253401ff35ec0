/*
 * Copies a client's text one byte or one UTF-8 sequence at a time, writing control characters and
 * bytes that are not well-formed UTF-8 as \xHH. utf8_length judges each non-ASCII position, and
 * escape writes one byte in hex. client_text stops before any sequence that would go past `limit`
 * input bytes.
 */
#include "foundations/client_text.h"

#include <algorithm>

namespace kovrin {

namespace {

// The length of the well-formed UTF-8 sequence at `at`, 0 if there is none.
std::size_t utf8_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    // Continuation bytes are 80..BF. Four lead bytes narrow the second byte's range to reject
    // overlong forms and code points above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // C0, C1, F5..FF and a lone continuation byte start no sequence.
        return 0;
    }
    // A sequence cut off by the end, as in "ab\xE2\x82", gives 0, so each of its bytes is escaped
    // alone.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

void escape(std::string& out, unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

}  // namespace

std::string client_text(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit) + CLIENT_TEXT_CUT.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        std::size_t length = byte < 0x80 ? 1 : utf8_length(text, at);
        // The limit counts input bytes, not output. With limit 3, "abcdef" stops at 3 and gets the
        // cut mark, while each escaped byte counts 1 though it writes 4 characters.
        if (at + (length == 0 ? 1 : length) > limit) break;
        if (byte < 0x20 || byte == 0x7F) {
            escape(out, byte);
        } else if (length == 0) {
            escape(out, byte);
            length = 1;
        } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
            // C1 controls, which some terminals obey as ESC sequences.
            escape(out, byte);
            escape(out, static_cast<unsigned char>(text[at + 1]));
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    if (at < text.size()) out += CLIENT_TEXT_CUT;
    return out;
}

}  // namespace kovrin
