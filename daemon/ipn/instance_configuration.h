#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>

namespace kovrin {

// The identity of the running program, sent to every WebSocket client. Shared
// by the server's owner and the server; not changed once the server runs.
struct InstanceConfiguration {
    using days = std::chrono::duration<int64_t, std::ratio<86400>>;

    // Every text empty, the numbers 0, the flags false.
    InstanceConfiguration() = default;

    std::string instance;
    std::string reserved_text;  // kept for the other programs of the bundle; unused here
    std::string device_name;
    std::string os_name;
    std::string comment;
    int32_t unit_id = 0;
    bool reserved_flag_a = false;  // unused here
    bool reserved_flag_b = false;  // unused here
    days reserved_period{0};       // unused here
};

}  // namespace kovrin
