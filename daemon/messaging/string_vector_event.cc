#include "daemon/messaging/string_vector_event.h"

#include <utility>

#include "daemon/messaging/items.h"

namespace kovrin::messaging {

string_vector_event::string_vector_event(std::vector<std::string> values)
    : items(std::move(values)) {}

string_vector_event::string_vector_event(const raw_event_ptr& raw) : event(raw) {
    // Within the constructor this is string_vector_event::parse, which is
    // what every derived event wants here.
    string_vector_event::parse(raw);
}

std::string string_vector_event::payload() const { return join_items(items); }

std::string string_vector_event::source() const { return ""; }

void string_vector_event::parse(const raw_event_ptr& raw) { split_items(raw->payload, items); }

}  // namespace kovrin::messaging
