#pragma once

#include <string>
#include <vector>

#include "daemon/messaging/event.h"

namespace kovrin::messaging {

// An event whose content is a list of texts (see items.h for the form).
class string_vector_event : public event {
  public:
    string_vector_event() = default;
    // Copies the items; `instance` empty.
    explicit string_vector_event(std::vector<std::string> values);
    // `instance` from the raw event, then its payload read into `items`.
    explicit string_vector_event(const raw_event_ptr& raw);

    // The items joined by 0x1F, empty items as " "; "" for no items.
    std::string payload() const override;
    // Always "".
    std::string source() const override;
    // Appends the payload's items to `items`.
    void parse(const raw_event_ptr& raw) override;

    std::vector<std::string> items;
};

}  // namespace kovrin::messaging
