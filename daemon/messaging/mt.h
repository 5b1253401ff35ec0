#pragma once

#include <cstdint>
#include <set>

// Types of the events on the in-process bus. The numbers travel in the text
// form of events and are shared with the other programs of the bundle.
namespace kovrin::messaging {

enum mt : int32_t {
    ipn_handshake = 1,  // a client or the server identifies itself
    ipn_ready = 2,      // the receiver of a handshake accepts it
    // Mirror the IPN topics of the same numbers (unit number, device title):
    // facts about the server itself, which WebSocket clients may not publish.
    ipn_unit_id = 5,
    ipn_device_name = 6,
    // The two members of the group mtg::user_connected.
    user_connected_local = 41,
    user_connected_remote = 42,
    broadcast_configurator_info = 310,  // the configurator announces itself
    all = 65535,                        // wildcard: subscribing to it receives every type
};

// Named, constant sets of types.
namespace mtg {

inline const std::set<mt> user_connected{mt::user_connected_local, mt::user_connected_remote};

}  // namespace mtg
}  // namespace kovrin::messaging
