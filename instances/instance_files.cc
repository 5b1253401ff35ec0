#include "instances/instance_files.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "foundations/console.h"
#include "foundations/validation.h"
#include "instances/instance_paths.h"
#include "instances/instance_store.h"
#include "instances/service_commands.h"
#include "instances/unit_file.h"

namespace kovrin {

namespace {
using nlohmann::json;
namespace console = kovrin::console;
namespace inst = kovrin::instances;

const std::string NOVALUE = "novalue";

// The input rules for what reaches a path, a command line or a unit file.
std::string refusal_of(const std::string& id, const std::string& comment) {
    if (auto refusal = validation::identifier(id); !refusal.empty()) return refusal;
    return validation::comment(comment);
}

void set_if_not_empty(json& j, const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
}

// "novalue" keeps the stored credential.
void set_unless_novalue(json& j, const char* key, const std::string& value) {
    if (value != NOVALUE) j[key] = value;
}

// The input rules, a read-change-write of the configuration, then the
// service's restart.
std::string update(const std::string& id, const std::string& comment,
                   const std::function<void(json&)>& change) {
    if (auto refusal = refusal_of(id, comment); !refusal.empty()) return refusal;
    auto failure = inst::update_instance_configuration(id, [&](json& j) {
        change(j);
        return std::string();
    });
    if (!failure.empty()) return failure;
    return services::run(services::service_restart(inst::service_name(id)));
}

void set_adapter_members(json& j, const int& port, const std::string& comment,
                         const kovrin::Exchange& exchange, const std::string& ticker) {
    j["port"] = port;
    j["comment"] = comment;
    j["exchange"] = static_cast<int32_t>(exchange);
    j["ticker"] = ticker;
}
}  // namespace

namespace instances {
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
    return services::run(services::daemon_reload());
}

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
    if (progress == directory_progress::shown) console::log("Removing instance's working directory...");
    return remove_instance_directory(id);
}
}  // namespace instances

std::string add_core(const std::string& id, const int& port, const int& unit_id,
                     const std::string& comment, const std::string& user_name,
                     const std::string& user_password) {
    if (auto refusal = validation::port(port); !refusal.empty()) return refusal;
    json j = json::object();
    j["app"] = static_cast<int32_t>(kovrin::application::core);
    j["id"] = id;
    j["port"] = port;
    j["unit_id"] = unit_id;
    j["comment"] = comment;
    if (!user_name.empty()) j["users"] = json::object({{user_name, user_password}});
    return inst::create_instance(id, kovrin::application::core, comment, j);
}

std::string add_adapter(const std::string& id, const int& port, const std::string& comment,
                        const kovrin::Exchange& exchange, const std::string& ticker,
                        const std::string& api_key, const std::string& api_passphrase,
                        const std::string& api_secret, const std::string& eg_rest_api,
                        const std::string& eg_websocket_private_api,
                        const std::string& eg_websocket_public_api,
                        const std::string& symbol_account) {
    if (auto refusal = validation::port(port); !refusal.empty()) return refusal;
    json j = json::object();
    j["app"] = static_cast<int32_t>(kovrin::application::adapter);
    j["id"] = id;
    set_adapter_members(j, port, comment, exchange, ticker);
    j["api_key"] = api_key;
    j["api_passphrase"] = api_passphrase;
    j["api_secret"] = api_secret;
    set_if_not_empty(j, "EG_rest_api", eg_rest_api);
    set_if_not_empty(j, "EG_websocket_private_api", eg_websocket_private_api);
    set_if_not_empty(j, "EG_websocket_public_api", eg_websocket_public_api);
    set_if_not_empty(j, "symbol_account", symbol_account);
    return inst::create_instance(id, kovrin::application::adapter, comment, j);
}

std::string edit_core(const std::string& id, const int& port, const int& unit_id,
                      const std::string& comment) {
    if (auto refusal = validation::port(port); !refusal.empty()) return refusal;
    return update(id, comment, [&](json& j) {
        j["port"] = port;
        j["unit_id"] = unit_id;
        j["comment"] = comment;
    });
}

std::string edit_adapter(const std::string& id, const int& port, const std::string& comment,
                         const kovrin::Exchange& exchange, const std::string& ticker,
                         const std::string& api_key, const std::string& api_passphrase,
                         const std::string& api_secret, const std::string& eg_rest_api,
                         const std::string& eg_websocket_private_api,
                         const std::string& eg_websocket_public_api,
                         const std::string& symbol_account) {
    if (auto refusal = validation::port(port); !refusal.empty()) return refusal;
    return update(id, comment, [&](json& j) {
        set_adapter_members(j, port, comment, exchange, ticker);
        j["EG_rest_api"] = eg_rest_api;
        j["EG_websocket_private_api"] = eg_websocket_private_api;
        j["EG_websocket_public_api"] = eg_websocket_public_api;
        j["symbol_account"] = symbol_account;
        set_unless_novalue(j, "api_key", api_key);
        set_unless_novalue(j, "api_passphrase", api_passphrase);
        set_unless_novalue(j, "api_secret", api_secret);
    });
}

std::string kill(const std::string& id) {
    if (auto refusal = validation::identifier(id); !refusal.empty()) return refusal;
    console::log("Removing app instance " + id + "...");
    return inst::remove_instance(id, inst::directory_progress::silent);
}

}  // namespace kovrin
