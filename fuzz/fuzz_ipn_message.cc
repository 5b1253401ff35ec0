// The "@" text form of IPN messages, as WebSocket clients send it, and the
// typed messages read from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/ipn/event.h"
#include "daemon/ipn/messages.h"
#include "daemon/ipn/raw_event.h"
#include "foundations/exception.h"
#include "fuzz/parsed.h"

using namespace kovrin::ipn;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// A list message of any topic: reads the items as every list message does.
class any_list : public StringVectorEvent {
  public:
    using StringVectorEvent::StringVectorEvent;
    uint16_t get_topic() const override { return 0; }
};

// Runs `read`; a number that is no 32-bit number is refused in its documented way.
template <typename F>
void refusing_bad_numbers(F read) {
    try {
        read();
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
}

void typed_messages(const std::shared_ptr<RawEvent>& raw) {
    const any_list list(raw);
    any_list again;
    again.parse(list.raw_event());
    require(again.items == list.items);

    refusing_bad_numbers([&] {
        const ev::IPN_Handshake handshake(raw);
        require(handshake.user == (list.items.size() > 3 ? list.items[3] : ""));
        require(handshake.password == (list.items.size() > 4 ? list.items[4] : ""));
    });
    refusing_bad_numbers([&] {
        ev::IPN_UnitID unit(0);
        unit.parse(raw);
        ev::IPN_UnitID copy(0);
        copy.parse(unit.raw_event());
        require(copy.value == unit.value);
    });
    ev::IPN_Comment comment("");
    comment.parse(raw);
    require(comment.value == raw->data && comment.raw_event()->data == raw->data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto raw = parsed<RawEvent>(text);
    if (!raw) return 0;
    // Its own text form reads back the same message.
    const RawEvent again(raw->dump());
    require(again.topic == raw->topic && again.data == raw->data);
    typed_messages(raw);
    return 0;
}
