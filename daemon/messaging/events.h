#pragma once

#include <cstdint>
#include <string>

#include "daemon/messaging/event.h"
#include "daemon/messaging/string_vector_event.h"

// The typed bus events of this program.
namespace kovrin::messaging {

// Type 1: a client or the server identifies itself. Items: instance id,
// version, device name, OS name, comment, unit id (decimal, optional on reading).
class ev_ipn_handshake : public string_vector_event {
  public:
    // Note the order: `version` comes first but becomes the second item. The
    // decoded fields stay empty and 0.
    ev_ipn_handshake(const std::string& version, const std::string& instance_name,
                     const std::string& device, const std::string& os, const std::string& note,
                     const int& unit);
    // Reads the items and decodes them. Items missing from a short list leave
    // their fields empty; `unit_id` is read only from a list of exactly six
    // (std::invalid_argument / std::out_of_range if it is no number), else 0.
    explicit ev_ipn_handshake(const raw_event_ptr& raw);

    mt topic() const override { return mt::ipn_handshake; }

    std::string instance_id;
    std::string version;
    std::string device_name;
    std::string os_name;
    std::string comment;
    int32_t unit_id{0};
};

// Type 2: the receiver of a handshake accepts it. No content.
class ev_ipn_ready : public void_event {
  public:
    ev_ipn_ready() = default;

    mt topic() const override { return mt::ipn_ready; }
};

// Type 310: the configurator announces itself; one item.
class ev_broadcast_configurator_info : public string_vector_event {
  public:
    explicit ev_broadcast_configurator_info(const std::string& text);

    mt topic() const override { return mt::broadcast_configurator_info; }
};

}  // namespace kovrin::messaging
