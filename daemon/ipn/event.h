#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/ipn/raw_event.h"

namespace kovrin::ipn {

// Base of the typed IPN messages: each builds and reads raw messages of its topic.
class Event {
  public:
    virtual ~Event() = default;

    // The message's topic.
    virtual uint16_t get_topic() const = 0;
    // The encoded content.
    virtual std::string payload() const = 0;
    // Reads the content from the raw message's data.
    virtual void parse(const std::shared_ptr<RawEvent>& raw) = 0;

    // A new raw message with this topic and payload.
    std::shared_ptr<RawEvent> raw_event() const;
};

// No content: payload "".
class VoidEvent : public Event {
  public:
    std::string payload() const override { return ""; }
    // Nothing to read.
    void parse(const std::shared_ptr<RawEvent>&) override {}
};

// One 32-bit signed number in decimal.
class IntegerEvent : public Event {
  public:
    explicit IntegerEvent(int32_t number = 0) : value(number) {}

    std::string payload() const override;
    // Reads the data as decimal; std::invalid_argument / std::out_of_range
    // when it is no 32-bit number.
    void parse(const std::shared_ptr<RawEvent>& raw) override;

    int32_t value;
};

// One text, as it is.
class StringEvent : public Event {
  public:
    explicit StringEvent(const std::string& text = "") : value(text) {}

    std::string payload() const override { return value; }
    void parse(const std::shared_ptr<RawEvent>& raw) override;

    std::string value;
};

// A list of texts, joined by 0x1F with empty items written as " ".
class StringVectorEvent : public Event {
  public:
    StringVectorEvent() = default;
    // Copies the items.
    explicit StringVectorEvent(std::vector<std::string> values);
    // Reads the raw message's items.
    explicit StringVectorEvent(const std::shared_ptr<RawEvent>& raw);

    // "" for no items.
    std::string payload() const override;
    // Appends the data's items to `items`.
    void parse(const std::shared_ptr<RawEvent>& raw) override;

    std::vector<std::string> items;
};

}  // namespace kovrin::ipn
