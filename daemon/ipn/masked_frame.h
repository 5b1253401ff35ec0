#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovrin::ipn::testing {

// Appends `payload` as one whole text frame the way a client sends it: the
// shortest length form, masked (with a fixed key). For test and benchmark
// clients that write several frames in one go, past the WebSocket stream.
inline void append_masked_text_frame(std::string& out, std::string_view payload) {
    const std::size_t n = payload.size();
    out.push_back('\x81');
    const int length_bytes = n < 126 ? 0 : n < 65536 ? 2 : 8;
    out.push_back(static_cast<char>(0x80 | (length_bytes == 0   ? n
                                            : length_bytes == 2 ? 126
                                                                : 127)));
    for (int shift = 8 * (length_bytes - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((n >> shift) & 0xFF));
    const char key[4] = {'\x5A', '\x13', '\x7C', '\x21'};
    out.append(key, sizeof key);
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
}

}  // namespace kovrin::ipn::testing
