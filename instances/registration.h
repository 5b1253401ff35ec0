#pragma once

#include <boost/program_options.hpp>
#include <string>

#include "foundations/codes.h"

// Registration of instances on dashboards and cores: one HTTPS POST of a JSON
// document to "https://" + peer host + "/register".
namespace kovrin {

// Announces an instance to a dashboard ({"host","id","port","type"}). True
// when the dashboard accepted; otherwise the refusal or failure has been
// reported in a box and the result is false. Never throws.
bool do_register_on_dashboard(const std::string& dashboard, const kovrin::application& application,
                              const std::string& id, const std::string& host, const int& port);

// Announces an adapter to a trade core with its symbol letter
// ({"host","id","letter","port"}). True when the core accepted; otherwise
// reported and false. Never throws.
bool do_register_on_core(const std::string& core, const std::string& id, const std::string& host,
                         const int& port, const std::string& letter);

}  // namespace kovrin

// The register command: announces an installed instance (or the configurator
// daemon itself) to a dashboard and/or a core. True when every registration
// asked for was accepted.
bool routine_register(const boost::program_options::variables_map& options);
