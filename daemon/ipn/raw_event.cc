#include "daemon/ipn/raw_event.h"

#include "foundations/client_text.h"
#include "foundations/exception.h"

namespace kovrin::ipn {

namespace {

const std::string LOCATION = "kovrin::ipn::RawEvent::constructor";
constexpr char SEPARATOR = '\x1C';

}  // namespace

RawEvent::RawEvent(const std::string& text) {
    // The form checks are reported inside one "Corrupted message" report that
    // repeats the text; the topic's conversion errors pass through unchanged.
    std::string problem;
    const auto pos = text.find(SEPARATOR);
    if (text.empty() || text[0] != '@')
        problem = "Invalid message prefix\r" + kovrin::client_text(text);
    else if (pos == std::string::npos)
        problem = "Empty message topic\r" + kovrin::client_text(text);
    if (!problem.empty())
        throw kovrin::exception("Corrupted message\r" + kovrin::client_text(text) + "\r" + problem,
                                LOCATION);
    // std::stoi accepts leading blanks and a sign and stops at the first
    // non-digit; the 16-bit topic keeps the value modulo 65536.
    topic = static_cast<uint16_t>(std::stoi(text.substr(1, pos - 1)));
    data = text.substr(pos + 1);
}

std::string RawEvent::dump() const {
    std::string text = "@" + std::to_string(topic);
    text += SEPARATOR;
    text += data;
    return text;
}

}  // namespace kovrin::ipn
