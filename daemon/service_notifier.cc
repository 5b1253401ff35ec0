#include "daemon/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <utility>

namespace kovrin::daemon {

void service_notifier::to_service_manager(const std::string& state) {
    // The result is not looked at: a service manager that does not listen
    // needs none of it, and the daemon serves either way.
    sd_notify(0, state.c_str());
}

service_notifier::service_notifier(sink destination_) : destination(std::move(destination_)) {}

void service_notifier::ready() { destination("READY=1"); }

void service_notifier::stopping() { destination("STOPPING=1"); }

void service_notifier::watchdog() { destination("WATCHDOG=1"); }

bool service_notifier::reload(const std::function<bool()>& run) {
    destination("RELOADING=1");
    bool reloaded = false;
    try {
        reloaded = run();
    } catch (...) {
        destination("READY=1");
        throw;
    }
    destination("READY=1");
    return reloaded;
}

std::chrono::microseconds service_notifier::watchdog_interval() {
    std::uint64_t period = 0;
    if (sd_watchdog_enabled(0, &period) <= 0) return std::chrono::microseconds{0};
    return std::chrono::microseconds{period / 2};
}

}  // namespace kovrin::daemon
