#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/ipn/event.h"
#include "daemon/ipn/raw_event.h"
#include "foundations/codes.h"

// The IPN messages of the connection-level exchange.
namespace kovrin::ipn::ev {

// Topic 1: who is connecting. Items: application code (decimal), instance id,
// version, user, password.
class IPN_Handshake : public StringVectorEvent {
  public:
    // The decoded fields stay 0 and empty.
    IPN_Handshake(const kovrin::application& app, const std::string& instance,
                  const std::string& version_text, const std::string& user_name,
                  const std::string& user_password);
    // Reads the items and decodes them; the application code's conversion
    // error (std::invalid_argument / std::out_of_range) propagates. Items
    // missing from a short list leave their fields 0 and empty.
    explicit IPN_Handshake(const std::shared_ptr<RawEvent>& raw);

    uint16_t get_topic() const override { return 1; }

    kovrin::application application{};
    std::string instance_id;
    std::string version;
    std::string user;
    std::string password;
};

// Topic 2: the handshake has been accepted.
class IPN_Ready : public VoidEvent {
  public:
    IPN_Ready() = default;
    uint16_t get_topic() const override { return 2; }
};

// Topic 5: the sender's unit number.
class IPN_UnitID : public IntegerEvent {
  public:
    explicit IPN_UnitID(const int32_t& unit) : IntegerEvent(unit) {}
    uint16_t get_topic() const override { return 5; }
};

// Topic 6: the sender's device title.
class IPN_DeviceName : public StringEvent {
  public:
    explicit IPN_DeviceName(const std::string& text) : StringEvent(text) {}
    uint16_t get_topic() const override { return 6; }
};

// Topic 7: the sender's operating system title.
class IPN_OSName : public StringEvent {
  public:
    explicit IPN_OSName(const std::string& text) : StringEvent(text) {}
    uint16_t get_topic() const override { return 7; }
};

// Topic 8: a free comment on the sender.
class IPN_Comment : public StringEvent {
  public:
    explicit IPN_Comment(const std::string& text) : StringEvent(text) {}
    uint16_t get_topic() const override { return 8; }
};

}  // namespace kovrin::ipn::ev
