#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "foundations/codes.h"
#include "instances/instance_settings.h"

// Create, change and remove instances without dialogue (remote commands and
// undeploy). Each returns "" on success, otherwise the error text to report;
// only progress lines are printed. An identifier or comment that breaks the
// input rules is refused before anything is written or run.
namespace kovrin {

// Creates a core: directory, configuration file, unit file, daemon-reload.
// "users" is written only when `user_name` is not empty.
std::string add_core(const std::string& id, const int& port, const int& unit_id,
                     const std::string& comment, const std::string& user_name,
                     const std::string& user_password);

// Creates an adapter; the gateway addresses and the account are stored only
// when not empty, the credentials always.
std::string add_adapter(const std::string& id, const int& port, const std::string& comment,
                        const kovrin::Exchange& exchange, const std::string& ticker,
                        const std::string& api_key, const std::string& api_passphrase,
                        const std::string& api_secret, const std::string& eg_rest_api,
                        const std::string& eg_websocket_private_api,
                        const std::string& eg_websocket_public_api,
                        const std::string& symbol_account);

// Sets "port", "unit_id" and "comment" of a core, then restarts its service.
std::string edit_core(const std::string& id, const int& port, const int& unit_id,
                      const std::string& comment);

// Sets an adapter's members (credentials equal to "novalue" stay as they
// are), then restarts its service.
std::string edit_adapter(const std::string& id, const int& port, const std::string& comment,
                         const kovrin::Exchange& exchange, const std::string& ticker,
                         const std::string& api_key, const std::string& api_passphrase,
                         const std::string& api_secret, const std::string& eg_rest_api,
                         const std::string& eg_websocket_private_api,
                         const std::string& eg_websocket_public_api,
                         const std::string& symbol_account);

// Stops, disables and removes an instance's service and deletes its
// directory; what is already gone is not an error. Stops at the first
// failure (shell or file system) and returns its text.
std::string kill(const std::string& id);

}  // namespace kovrin

namespace kovrin::instances {

// Creates an instance from its whole configuration object, after the same
// input rules: directory, configuration file, unit file (described by
// `comment`), daemon-reload, with progress lines. The first failure ends the
// creation and is returned. The add command and add_core/add_adapter use it.
std::string create_instance(const std::string& id, kovrin::application app,
                            const std::string& comment, const nlohmann::json& configuration);

// The rules of a new adapter: the credentials are stored as given, the
// gateways and the account only when not empty.
adapter_settings as_created(adapter_settings settings);
// The rules of a change: a credential "novalue" keeps the stored one.
adapter_settings as_changed(adapter_settings settings);

// Creates a core or an adapter from its settings (the port checked first),
// as create_instance does; add_core and add_adapter are wrappers of these.
std::string create_core(const std::string& id, const core_settings& settings);
std::string create_adapter(const std::string& id, const adapter_settings& settings);
// Sets the members that are set (the port checked first), then restarts the
// service; edit_core and edit_adapter are wrappers of these.
std::string change_core(const std::string& id, const core_settings& settings);
std::string change_adapter(const std::string& id, const adapter_settings& settings);

// Whether the removal of the directory gets its own progress line.
enum class directory_progress { shown, silent };

// Stops, disables and removes an instance's service (unit file and
// daemon-reload) and deletes its directory, with progress lines; what is
// already gone is not an error. Stops at the first failure and returns its
// text. kill and the kill command use it.
std::string remove_instance(const std::string& id, directory_progress progress);

}  // namespace kovrin::instances
