// Identifiers: the base-62 text form a client reports in its handshake, and
// the number form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "foundations/client_text.h"
#include "foundations/uid.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// Up to 10 characters cannot wrap 64 bits; the number's text is the text
// without its leading zeros.
void text_form(const std::string& text) {
    kovrin::uid id(0UL);
    try {
        id = text;
    } catch (const std::invalid_argument& e) {
        // The text is shown cut and escaped, never raw.
        const std::string expected =
            "Unexpected character in UID <" + kovrin::client_text(text) + ">";
        require(std::string(e.what()) == expected);
        return;
    }
    require(id.as_string() == (text.empty() ? "0" : text));
    if (text.empty() || text.size() > 10) return;
    const auto first = text.find_first_not_of('0');
    const std::string canonical = first == std::string::npos ? "0" : text.substr(first);
    require(kovrin::uid(id.numeric()).as_string() == canonical);
}

void number_form(uint64_t number) {
    const kovrin::uid id(number);
    require(id.numeric() == number && id.as_string().size() <= 11);
    kovrin::uid back(0UL);
    back = id.as_string();
    require(back.numeric() == number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    text_form(std::string(reinterpret_cast<const char*>(data), size));
    if (size >= sizeof(uint64_t)) {
        uint64_t number;
        std::memcpy(&number, data, sizeof number);
        number_form(number);
    }
    return 0;
}
