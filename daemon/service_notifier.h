#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kovrin::daemon {

// What the daemon tells the service manager about itself (sd_notify): ready
// once it serves, reloading around a certificate reload, stopping when told
// to stop, and the watchdog's keep-alive. Without a service manager listening
// (NOTIFY_SOCKET unset) nothing is sent.
class service_notifier {
  public:
    // Where a state text goes; the default hands it to sd_notify.
    using sink = std::function<void(const std::string& state)>;
    static void to_service_manager(const std::string& state);

    explicit service_notifier(sink destination = to_service_manager);

    void ready();
    void stopping();
    void watchdog();
    // Tells of the reload, runs it and tells that the daemon serves again,
    // whether or not the reload succeeded (the certificate in use stays).
    bool reload(const std::function<bool()>& run);

    // How often the watchdog wants a keep-alive: half its period (as
    // sd_watchdog_enabled advises), or zero when no watchdog watches this
    // process.
    static std::chrono::microseconds watchdog_interval();

  private:
    sink destination;
};

}  // namespace kovrin::daemon
