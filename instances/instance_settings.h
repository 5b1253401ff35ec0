#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// What an instance's configuration file holds besides "app" and "id": one
// model for every command that writes or reads it (add, edit, the remote
// API, the registry and status), with the file's keys spelled in one place.
// A member that is not set is not written, and an update leaves the stored
// value as it is.
namespace kovrin::instances {

// Members of every kind.
struct common_settings {
    std::optional<int32_t> port;
    std::optional<int32_t> unit_id;
    std::optional<std::string> comment;
    std::optional<int32_t> log;
    std::optional<bool> production;
};

struct core_settings : common_settings {
    std::optional<int32_t> tpl;
    // The helmdeck users, a JSON object of name and password (written whole).
    std::optional<nlohmann::json> users;
};

struct adapter_settings : common_settings {
    std::optional<int32_t> exchange;
    std::optional<std::string> ticker;
    std::optional<std::string> symbol_account;
    std::optional<std::string> eg_rest_api;
    std::optional<std::string> eg_websocket_public_api;
    std::optional<std::string> eg_websocket_private_api;
    std::optional<std::string> api_key;
    std::optional<std::string> api_passphrase;
    std::optional<std::string> api_secret;
    std::optional<std::string> rpc_endpoint;
    std::optional<std::string> wallet_address;
    std::optional<std::string> wallet_key;
};

// Sets every member that is set under its key; other keys of `j` stay.
void store(nlohmann::json& j, const common_settings& s);
void store(nlohmann::json& j, const core_settings& s);
void store(nlohmann::json& j, const adapter_settings& s);

// The members an object has. Throws nlohmann::json::type_error when one has
// the wrong type.
core_settings read_core_settings(const nlohmann::json& j);
adapter_settings read_adapter_settings(const nlohmann::json& j);

// The text when it is not empty: for values written only when given.
std::optional<std::string> unless_empty(const std::string& text);
// The text unless it is "novalue", which keeps a stored credential.
std::optional<std::string> unless_novalue(const std::string& text);

// A configuration object with each secret (the exchange credentials, the
// wallet key, the core users' passwords) replaced by `replace(secret)`;
// anything that is not an object, and secrets that are not text, stay as
// they are.
nlohmann::json with_secrets_replaced(nlohmann::json configuration,
                                     std::string (*replace)(const std::string& secret));
// The same with each secret masked as summaries show it.
nlohmann::json with_secrets_masked(nlohmann::json configuration);
// Whether `key` names a secret member ("users" holds secrets in its values).
bool is_secret_member(const std::string& key);

}  // namespace kovrin::instances
