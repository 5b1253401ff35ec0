// The "#" text form of bus events, as WebSocket clients send it, and the
// typed events read from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/messaging/events.h"
#include "daemon/messaging/items.h"
#include "daemon/messaging/raw_event.h"
#include "daemon/messaging/string_vector_event.h"
#include "foundations/exception.h"
#include "fuzz/parsed.h"

using namespace kovrin::messaging;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// A list event of any type: reads the items as every list event does.
class any_list : public string_vector_event {
  public:
    using string_vector_event::string_vector_event;
    mt topic() const override { return mt::all; }
};

// The items read back from their own list form are the same items.
void items_round_trip(const std::vector<std::string>& items) {
    std::vector<std::string> again;
    split_items(join_items(items), again);
    require(again == items);
}

void typed_events(const raw_event_ptr& raw) {
    const any_list list(raw);
    require(list.instance == raw->instance);
    items_round_trip(list.items);
    try {
        const ev_ipn_handshake handshake(raw);
        require(handshake.instance_id == (list.items.empty() ? "" : list.items[0]));
        // Built again from its fields, it reads back the same.
        const auto rebuilt = handshake.raw_event();
        require(rebuilt->type == mt::ipn_handshake && rebuilt->payload == handshake.payload());
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    const ev_broadcast_configurator_info info(raw->payload);
    require(info.items.size() == 1 && info.items[0] == raw->payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto raw = parsed<raw_event>(text, "session");
    if (!raw) return 0;
    // Its own text form reads back the same event.
    const raw_event again(raw->dump(), "other");
    require(again.type == raw->type && again.instance == raw->instance &&
            again.payload == raw->payload && again.source == raw->source);
    typed_events(raw);
    return 0;
}
