/*
 * Implements the typed IPN events: raw_event wraps a subclass's topic and payload into a new
 * RawEvent, and each parse reads that payload back from the raw data.
 */
#include "daemon/ipn/event.h"

#include <utility>

#include "daemon/messaging/items.h"

namespace kovrin::ipn {

std::shared_ptr<RawEvent> Event::raw_event() const {
    auto raw = std::make_shared<RawEvent>();
    raw->topic = get_topic();
    raw->data = payload();
    return raw;
}

std::string IntegerEvent::payload() const { return std::to_string(value); }

// std::stoi skips leading whitespace and stops at the first non-digit, so "12ab" reads as 12.
void IntegerEvent::parse(const std::shared_ptr<RawEvent>& raw) { value = std::stoi(raw->data); }

void StringEvent::parse(const std::shared_ptr<RawEvent>& raw) { value = raw->data; }

StringVectorEvent::StringVectorEvent(std::vector<std::string> values) : items(std::move(values)) {}

StringVectorEvent::StringVectorEvent(const std::shared_ptr<RawEvent>& raw) {
    StringVectorEvent::parse(raw);
}

std::string StringVectorEvent::payload() const { return messaging::join_items(items); }

void StringVectorEvent::parse(const std::shared_ptr<RawEvent>& raw) {
    messaging::split_items(raw->data, items);
}

}  // namespace kovrin::ipn
