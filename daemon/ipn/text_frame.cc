/*
 * Builds a server-side WebSocket text frame once, as a shared immutable string: the final-text
 * byte, a length header of one, three or nine bytes, then the payload.
 */
#include "daemon/ipn/text_frame.h"

#include <cstdint>

namespace kovrin::ipn {

std::shared_ptr<const std::string> text_frame(std::string_view payload) {
    constexpr char FINAL_TEXT = '\x81';
    const std::uint64_t size = payload.size();
    auto frame = std::make_shared<std::string>();
    frame->reserve(payload.size() + 10);
    frame->push_back(FINAL_TEXT);
    // The length in the shortest of its three forms, in network byte order.
    if (size < 126) {
        frame->push_back(static_cast<char>(size));
    } else {
        // For example, 300 bytes takes marker 126 and then 0x01 0x2C, while 65536 takes marker 127
        // and eight bytes.
        const int bytes = size <= 0xFFFF ? 2 : 8;
        frame->push_back(bytes == 2 ? char{126} : char{127});
        for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
            frame->push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    frame->append(payload);
    return frame;
}

}  // namespace kovrin::ipn
