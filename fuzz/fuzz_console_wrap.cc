// Word wrapping of console texts, which repeat what strangers send (bus
// events, remote requests). A wrap that is quadratic in the text's length
// shows up as a time-out on long texts.
//
// Input: indent, width, flags, then the text. With flag 4 the text is a
// 2-byte repeat count followed by a piece that is repeated up to 1 MB, so
// that short inputs reach long texts.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <streambuf>
#include <string>

#include "foundations/console.h"

namespace {

constexpr std::size_t LONGEST = 1024 * 1024;

// Swallows the output, so that the run measures the wrapping and not the terminal.
class discard : public std::streambuf {
  protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static discard sink;
    static std::streambuf* const original = std::cout.rdbuf(&sink);
    (void)original;
    if (size < 3) return 0;
    const uint8_t indent = data[0];
    const uint8_t width = data[1];
    const uint8_t flags = data[2];
    std::string text;
    if (flags & 4) {
        if (size < 6) return 0;
        const std::size_t count = (std::size_t{data[3]} << 8) | data[4];
        const std::string piece(reinterpret_cast<const char*>(data + 5), size - 5);
        for (std::size_t i = 0; i < count && text.size() + piece.size() <= LONGEST; ++i)
            text += piece;
    } else {
        text.assign(reinterpret_cast<const char*>(data + 3), size - 3);
    }
    kovrin::console::bounded_print(text, indent, width, {}, flags & 1, flags & 2);
    return 0;
}
