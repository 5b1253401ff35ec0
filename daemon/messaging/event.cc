/*
 * Copies only the instance from a raw event, and builds a fresh raw event from the virtual topic,
 * payload and source.
 */
#include "daemon/messaging/event.h"

#include <memory>

namespace kovrin::messaging {

event::event(const raw_event_ptr& raw) : instance(raw->instance) {}

raw_event_ptr event::raw_event() const {
    auto raw = std::make_shared<messaging::raw_event>(instance);
    raw->type = topic();
    raw->payload = payload();
    raw->source = source();
    return raw;
}

}  // namespace kovrin::messaging
