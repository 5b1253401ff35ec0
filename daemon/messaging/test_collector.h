#pragma once

// Test support: records what handlers saw, from a pipe's worker thread, for
// the test thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/messaging/event_pipe.h"

namespace kovrin::messaging::test_support {

// Waits are bounded only so that a broken pipe fails instead of hanging.
constexpr auto PATIENCE = std::chrono::seconds(30);

// An event of `type` with `payload`, made inside the process.
inline raw_event_ptr make_event(int32_t type, const std::string& payload = "") {
    auto e = std::make_shared<raw_event>();
    e->type = static_cast<mt>(type);
    e->payload = payload;
    return e;
}

class collector {
  public:
    void add(const std::string& entry) {
        {
            std::lock_guard lock(guard);
            seen.push_back(entry);
        }
        changed.notify_all();
    }
    // True once `count` entries were recorded; false after PATIENCE.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(guard);
        return changed.wait_for(lock, PATIENCE, [&] { return seen.size() >= count; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(guard);
        return seen;
    }
    // A handler that records "label:type".
    event_pipe::handler recorder(const std::string& label) {
        return [this, label](raw_event_ptr e) {
            add(label + ":" + std::to_string(static_cast<int32_t>(e->type)));
        };
    }

  private:
    std::mutex guard;
    std::condition_variable changed;
    std::vector<std::string> seen;
};

}  // namespace kovrin::messaging::test_support
