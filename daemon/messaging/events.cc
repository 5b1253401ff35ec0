#include "daemon/messaging/events.h"

#include <string>

namespace kovrin::messaging {

ev_ipn_handshake::ev_ipn_handshake(const std::string& version_text,
                                   const std::string& instance_name, const std::string& device,
                                   const std::string& os, const std::string& note, const int& unit)
    : string_vector_event({instance_name, version_text, device, os, note, std::to_string(unit)}) {}

ev_ipn_handshake::ev_ipn_handshake(const raw_event_ptr& raw) : string_vector_event(raw) {
    // A short list is read as far as it goes rather than refused: every
    // field is optional to the readers, and the one who needs an identifier
    // rejects an empty one when it converts it.
    std::string* fields[] = {&instance_id, &version, &device_name, &os_name, &comment};
    for (std::size_t i = 0; i < std::size(fields) && i < items.size(); ++i) *fields[i] = items[i];
    // The unit is optional; a list of any other length carries none.
    if (items.size() == 6) unit_id = std::stoi(items[5]);
}

ev_broadcast_configurator_info::ev_broadcast_configurator_info(const std::string& text)
    : string_vector_event(std::vector<std::string>{text}) {}

}  // namespace kovrin::messaging
