/*
 * Creates, changes and removes instance configurations and their system services without dialogue.
 * Each step returns "" on success or the error text, and the first failure ends the operation. The
 * positional entry points (`add_*`, `edit_*`, `kill`) build a `core_settings` or an
 * `adapter_settings`, pass adapter members through `as_created` or `as_changed`, and hand them to
 * `create_core`/`create_adapter` or `change_core`/`change_adapter`. A creation validates the port,
 * builds the whole JSON object and passes it to `create_instance`, which writes the directory, the
 * configuration, the unit file and then reloads the daemon. A change validates, rewrites the
 * stored object in place and then restarts the service.
 */
#include "instances/instance_files.h"

#include <nlohmann/json.hpp>

#include "foundations/console.h"
#include "foundations/validation.h"
#include "instances/instance_paths.h"
#include "instances/instance_settings.h"
#include "instances/instance_store.h"
#include "instances/service_commands.h"
#include "instances/unit_file.h"

namespace kovrin {

namespace {
using nlohmann::json;
namespace console = kovrin::console;
namespace inst = kovrin::instances;
namespace services = kovrin::instances::services;

// The input rules for what reaches a path, a command line or a unit file.
std::string refusal_of(const std::string& id, const std::string& comment) {
    // The identifier is checked first, so when both the identifier and the comment are bad, the
    // identifier's refusal is the one returned.
    if (auto refusal = validation::identifier(id); !refusal.empty()) return refusal;
    return validation::comment(comment);
}

// The input rules, a read-change-write of the configuration, then the
// service's restart.
template <typename S>
std::string update(const std::string& id, const S& settings) {
    // The port is checked before the identifier and the comment, and before anything is read. An
    // unset port is checked as 0.
    if (auto refusal = validation::port(settings.port.value_or(0)); !refusal.empty())
        return refusal;
    if (auto refusal = refusal_of(id, settings.comment.value_or("")); !refusal.empty())
        return refusal;
    // The callback returns "" because storing the settings cannot refuse. `store` sets only the
    // members present in `settings`, so members already stored and not named there stay as read.
    auto failure = inst::update_instance_configuration(id, [&](json& j) {
        inst::store(j, settings);
        return std::string();
    });
    if (!failure.empty()) return failure;
    // The restart runs only after a successful write. A restart that fails leaves the new
    // configuration on disk.
    return services::run(services::service_restart(inst::service_name(id)));
}

// A new configuration: its kind and identifier, then the settings.
template <typename S>
std::string create(const std::string& id, kovrin::application app, const S& settings) {
    if (auto refusal = validation::port(settings.port.value_or(0)); !refusal.empty())
        return refusal;
    // "app" (as its integer value) and "id" are written before the settings, so the object always
    // carries its kind and identifier. For a core, "app" is 2, as the stored files in the tests
    // show. The identifier and comment rules are applied later, in `create_instance`.
    json j = json::object();
    j["app"] = static_cast<int32_t>(app);
    j["id"] = id;
    inst::store(j, settings);
    return inst::create_instance(id, app, settings.comment.value_or(""), j);
}
// Every member given, as the positional forms pass them.
inst::adapter_settings adapter_of(int port, const std::string& comment, kovrin::Exchange exchange,
                                  const std::string& ticker, const std::string& api_key,
                                  const std::string& api_passphrase, const std::string& api_secret,
                                  const std::string& eg_rest_api,
                                  const std::string& eg_websocket_private_api,
                                  const std::string& eg_websocket_public_api,
                                  const std::string& symbol_account) {
    // Every member is assigned, so each optional is present. `as_created` or `as_changed` then
    // unsets the ones their rules drop.
    inst::adapter_settings s;
    s.port = port;
    s.comment = comment;
    s.exchange = static_cast<int32_t>(exchange);
    s.ticker = ticker;
    s.api_key = api_key;
    s.api_passphrase = api_passphrase;
    s.api_secret = api_secret;
    s.eg_rest_api = eg_rest_api;
    s.eg_websocket_private_api = eg_websocket_private_api;
    s.eg_websocket_public_api = eg_websocket_public_api;
    s.symbol_account = symbol_account;
    return s;
}
}  // namespace

namespace instances {
// Only the gateways and the account are affected. A member that is present is passed through
// `unless_empty`, so an empty one is not stored. The credentials stay exactly as given, even the
// text "novalue".
adapter_settings as_created(adapter_settings s) {
    for (auto* member : {&s.eg_rest_api, &s.eg_websocket_private_api, &s.eg_websocket_public_api,
                         &s.symbol_account})
        if (*member) *member = unless_empty(**member);
    return s;
}

// Only the three credentials are affected. "novalue" makes a credential unset, so the stored value
// (or its absence) is kept. Empty gateways are still written, as "".
adapter_settings as_changed(adapter_settings s) {
    for (auto* member : {&s.api_key, &s.api_passphrase, &s.api_secret})
        if (*member) *member = unless_novalue(**member);
    return s;
}

// The steps run in a fixed order: input rules, serialisation, directory, configuration, unit file,
// daemon-reload. A failure returns at once, and the steps already done stay done. The directory
// step refuses a directory that already exists, so an existing instance is never overwritten.
std::string create_instance(const std::string& id, kovrin::application app,
                            const std::string& comment, const json& configuration) {
    if (auto refusal = refusal_of(id, comment); !refusal.empty()) return refusal;
    std::string text;  // serialised up front, so bad text changes nothing on disk
    if (auto failure = compact_configuration(id, configuration, text); !failure.empty())
        return failure;
    console::log("Creating instance's working directory...");
    if (auto failure = create_instance_directory(id); !failure.empty()) return failure;
    console::log("Writing instance's configuration file...");
    if (auto failure = write_instance_configuration(id, configuration); !failure.empty())
        return failure;
    console::log("Writing daemon's configuration file...");
    if (auto failure = write_unit_file(id, app, comment); !failure.empty()) return failure;
    // The daemon is reloaded last, so the new unit file is already in place when it is read.
    return services::run(services::daemon_reload());
}

std::string create_core(const std::string& id, const core_settings& settings) {
    return create(id, kovrin::application::core, settings);
}

std::string create_adapter(const std::string& id, const adapter_settings& settings) {
    return create(id, kovrin::application::adapter, settings);
}

std::string change_core(const std::string& id, const core_settings& settings) {
    return update(id, settings);
}

std::string change_adapter(const std::string& id, const adapter_settings& settings) {
    return update(id, settings);
}

// The service is stopped before it is disabled and its unit removed, and the daemon is reloaded
// before the directory goes. The configuration directory is removed last, so any earlier failure
// leaves it in place.
std::string remove_instance(const std::string& id, directory_progress progress) {
    if (auto refusal = validation::identifier(id); !refusal.empty()) return refusal;
    const std::string service = service_name(id);
    console::log("Terminating daemon...");
    if (auto failure = services::run(services::systemctl("stop", service)); !failure.empty())
        return failure;
    console::log("Removing daemon's configuration file...");
    if (auto failure = services::run(services::systemctl("disable", service)); !failure.empty())
        return failure;
    if (auto failure = remove_unit_file(id); !failure.empty()) return failure;
    if (auto failure = services::run(services::daemon_reload()); !failure.empty()) return failure;
    // Only the directory step has an optional progress line, so `kill`, which prints its own
    // heading, can leave it out.
    if (progress == directory_progress::shown)
        console::log("Removing instance's working directory...");
    return remove_instance_directory(id);
}
}  // namespace instances

std::string add_core(const std::string& id, const int& port, const int& unit_id,
                     const std::string& comment, const std::string& user_name,
                     const std::string& user_password) {
    inst::core_settings s;
    s.port = port;
    s.unit_id = unit_id;
    s.comment = comment;
    // "users" is stored only for a non-empty name, holding that one user. The password is stored
    // as given, even if empty.
    if (!user_name.empty()) s.users = json::object({{user_name, user_password}});
    return inst::create_core(id, s);
}

std::string add_adapter(const std::string& id, const int& port, const std::string& comment,
                        const kovrin::Exchange& exchange, const std::string& ticker,
                        const std::string& api_key, const std::string& api_passphrase,
                        const std::string& api_secret, const std::string& eg_rest_api,
                        const std::string& eg_websocket_private_api,
                        const std::string& eg_websocket_public_api,
                        const std::string& symbol_account) {
    // `as_created` drops empty gateways and the empty account before creation.
    return inst::create_adapter(
        id, inst::as_created(adapter_of(port, comment, exchange, ticker, api_key, api_passphrase,
                                        api_secret, eg_rest_api, eg_websocket_private_api,
                                        eg_websocket_public_api, symbol_account)));
}

// The port, unit_id and comment are always set. Every other stored member of the core is kept, and
// the unit file is not rewritten.
std::string edit_core(const std::string& id, const int& port, const int& unit_id,
                      const std::string& comment) {
    inst::core_settings s;
    s.port = port;
    s.unit_id = unit_id;
    s.comment = comment;
    return inst::change_core(id, s);
}

std::string edit_adapter(const std::string& id, const int& port, const std::string& comment,
                         const kovrin::Exchange& exchange, const std::string& ticker,
                         const std::string& api_key, const std::string& api_passphrase,
                         const std::string& api_secret, const std::string& eg_rest_api,
                         const std::string& eg_websocket_private_api,
                         const std::string& eg_websocket_public_api,
                         const std::string& symbol_account) {
    // `as_changed` turns "novalue" credentials into "keep what is stored".
    return inst::change_adapter(
        id, inst::as_changed(adapter_of(port, comment, exchange, ticker, api_key, api_passphrase,
                                        api_secret, eg_rest_api, eg_websocket_private_api,
                                        eg_websocket_public_api, symbol_account)));
}

std::string kill(const std::string& id) {
    // The identifier is checked before the heading, so a refused identifier prints nothing.
    // `remove_instance` checks it again.
    if (auto refusal = validation::identifier(id); !refusal.empty()) return refusal;
    console::log("Removing app instance " + id + "...");
    return inst::remove_instance(id, inst::directory_progress::silent);
}

}  // namespace kovrin
