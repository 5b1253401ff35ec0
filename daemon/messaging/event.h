#pragma once

#include <string>

#include "daemon/messaging/mt.h"
#include "daemon/messaging/raw_event.h"

namespace kovrin::messaging {

// Base of the typed bus events: each class builds and reads raw events of its
// own type. Typed events are owned by value by whoever builds them.
class event {
  public:
    // `instance` empty.
    event() = default;
    // `instance` taken from the raw event; the content is left to `parse`.
    explicit event(const raw_event_ptr& raw);
    virtual ~event() = default;

    // The event's type.
    virtual mt topic() const = 0;
    // The encoded content.
    virtual std::string payload() const = 0;
    virtual std::string source() const = 0;
    // Reads the content from the raw event's payload.
    virtual void parse(const raw_event_ptr& raw) = 0;

    // A new raw event of this type, instance, payload and source.
    raw_event_ptr raw_event() const;

    std::string instance;
};

// An event without content: empty payload and source.
class void_event : public event {
  public:
    void_event() = default;
    explicit void_event(const raw_event_ptr& raw) : event(raw) {}

    std::string payload() const override { return ""; }
    std::string source() const override { return ""; }
    // Nothing to read.
    void parse(const raw_event_ptr&) override {}
};

}  // namespace kovrin::messaging
