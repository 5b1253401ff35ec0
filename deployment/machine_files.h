#pragma once

#include <string>

// The two files that mark a deployed machine: the machine configuration and
// the configurator daemon's unit.
namespace kovrin::deployment {

// PATH + "configuration.json".
std::string machine_configuration_file();
// Compact {"address":..,"device":..,"os":..}, UTF-8 unescaped. Returns "" and
// fills `text`, or an error text when a value is not valid UTF-8.
std::string machine_configuration_text(const std::string& address, const std::string& device,
                                       const std::string& os, std::string& text);

// SERVICES_DIR + "kovrin-cfr.service".
std::string daemon_unit_file();
// The twelve lines of the daemon unit, each ended by "\n".
std::string daemon_unit_text();

// The drop-in directory of the daemon's unit, SERVICES_DIR +
// "kovrin-cfr.service.d", and its one file "zq-configurator.conf" there.
std::string daemon_dropin_directory();
std::string daemon_dropin_file();
// What the unit leaves to the service manager's defaults: readiness and
// watchdog notices, reload, a start limit, and the sandbox the daemon runs in.
std::string daemon_dropin_text();

// Where certbot leaves the certificate chain of the name "kovrin".
extern const std::string& CERTIFICATE_CHAIN;
// The certbot command line that obtains the certificate for `address` (a
// host name already validated).
std::string certbot_line(const std::string& address);

// The certbot deploy hook that has a renewed certificate reach the running
// daemon: certbot runs every executable in its directory after a renewal.
extern const std::string RENEWAL_HOOK;
// The hook's shell script: for the "kovrin" certificate (or when run by hand)
// it sends SIGHUP to the daemon's main process alone.
std::string renewal_hook_text();

}  // namespace kovrin::deployment
