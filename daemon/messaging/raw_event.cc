/*
 * Builds a bus event, either empty apart from an instance name or by parsing its text form, and
 * writes that form back. The parser cuts at the first three 0x1C separators only, so the source
 * may itself hold more of them.
 */
#include "daemon/messaging/raw_event.h"

#include <utility>

#include "foundations/client_text.h"
#include "foundations/exception.h"

namespace kovrin::messaging {

namespace {

// The single location attached to every parse error raised here.
const std::string LOCATION = "kovrin::messaging::raw_event::constructor";

}  // namespace

raw_event::raw_event(std::string instance_name) : instance(std::move(instance_name)) {}

// The checks run in order: the prefix, the first separator, the type number, and then the second
// and third separators. So "#x" followed by one separator fails inside std::stoi before the
// missing separators are noticed.
raw_event::raw_event(const std::string& text, std::string session_id) {
    if (text.empty() || text[0] != '#')
        throw kovrin::exception("Invalid message prefix\r" + kovrin::client_text(text), LOCATION);
    const auto p1 = text.find(FIELD_SEPARATOR);
    if (p1 == std::string::npos)
        throw kovrin::exception("Invalid message format\r" + kovrin::client_text(text), LOCATION);
    // std::stoi accepts leading blanks and a sign, stops at the first
    // non-digit, and raises its own errors for no digits or a too large value.
    type = static_cast<mt>(std::stoi(text.substr(1, p1 - 1)));
    const auto p2 = text.find(FIELD_SEPARATOR, p1 + 1);
    if (p2 == std::string::npos)
        throw kovrin::exception("Invalid message format\r" + kovrin::client_text(text), LOCATION);
    const auto p3 = text.find(FIELD_SEPARATOR, p2 + 1);
    if (p3 == std::string::npos)
        throw kovrin::exception("Invalid message format\r" + kovrin::client_text(text), LOCATION);
    instance = text.substr(p1 + 1, p2 - p1 - 1);
    payload = text.substr(p2 + 1, p3 - p2 - 1);
    // Everything after the third separator, including any further separators, becomes the source.
    source = text.substr(p3 + 1);
    session = std::move(session_id);
}

std::string raw_event::dump() const {
    std::string text = "#" + std::to_string(static_cast<int32_t>(type));
    text += FIELD_SEPARATOR;
    text += instance;
    text += FIELD_SEPARATOR;
    text += payload;
    text += FIELD_SEPARATOR;
    text += source;
    return text;
}

}  // namespace kovrin::messaging
