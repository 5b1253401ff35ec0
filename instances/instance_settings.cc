/*
 * Converts instance settings to and from a configuration object. Each each_* template walks one
 * kind's members, handing a key and the member to a functor. writer copies set members into the
 * object and reader fills the members the object has, so both directions share one key list. The
 * secret helpers work on the object itself, rewriting the values of secret keys in a copy.
 */
#include "instances/instance_settings.h"

#include <string_view>

#include "foundations/validation.h"

namespace kovrin::instances {

namespace {
using nlohmann::json;

// Each member with its key in the file: the only place keys are spelled.
template <typename S, typename F>
void each_common(S& s, F&& f) {
    // S is deduced const for store and mutable for reading, so one list serves both writer and
    // reader.
    f("port", s.port);
    f("unit_id", s.unit_id);
    f("comment", s.comment);
    f("log", s.log);
    f("production", s.production);
}

template <typename S, typename F>
void each_core(S& s, F&& f) {
    each_common(s, f);
    f("tpl", s.tpl);
    f("users", s.users);
}

template <typename S, typename F>
void each_adapter(S& s, F&& f) {
    each_common(s, f);
    f("exchange", s.exchange);
    f("ticker", s.ticker);
    f("symbol_account", s.symbol_account);
    f("EG_rest_api", s.eg_rest_api);
    f("EG_websocket_public_api", s.eg_websocket_public_api);
    f("EG_websocket_private_api", s.eg_websocket_private_api);
    f("api_key", s.api_key);
    f("api_passphrase", s.api_passphrase);
    f("api_secret", s.api_secret);
    f("endpoint", s.rpc_endpoint);
    f("wallet", s.wallet_address);
    f("key", s.wallet_key);
}

struct writer {
    json& j;
    template <typename T>
    void operator()(const char* key, const std::optional<T>& member) const {
        // Unset members are skipped, so store never removes or nulls a key already in the object.
        if (member) j[key] = *member;
    }
};

struct reader {
    const json& j;
    template <typename T>
    void operator()(const char* key, std::optional<T>& member) const {
        // One look-up per key (a registry scan reads thousands of them).
        if (!j.is_object()) return;
        const auto found = j.find(std::string_view(key));
        // A stored value of the wrong type throws here; users is read as json, so any value
        // passes.
        if (found != j.end()) member = found->template get<T>();
    }
};
}  // namespace

void store(json& j, const common_settings& s) { each_common(s, writer{j}); }
void store(json& j, const core_settings& s) { each_core(s, writer{j}); }
void store(json& j, const adapter_settings& s) { each_adapter(s, writer{j}); }

core_settings read_core_settings(const json& j) {
    core_settings s;
    each_core(s, reader{j});
    return s;
}

adapter_settings read_adapter_settings(const json& j) {
    adapter_settings s;
    each_adapter(s, reader{j});
    return s;
}

bool is_secret_member(const std::string& key) {
    return key == "api_key" || key == "api_passphrase" || key == "api_secret" || key == "key" ||
           key == "users";
}

json with_secrets_replaced(json j, std::string (*replace)(const std::string& secret)) {
    if (!j.is_object()) return j;
    // items() yields references, so replacements change the copy in place; for {"users":{"u":"p"}}
    // only "p" becomes replace("p").
    for (auto& [key, value] : j.items()) {
        if (!is_secret_member(key)) continue;
        if (key == "users") {
            if (value.is_object())
                for (auto& [user, password] : value.items())
                    if (password.is_string()) password = replace(password.get<std::string>());
        } else if (value.is_string()) {
            value = replace(value.get<std::string>());
        }
    }
    return j;
}

json with_secrets_masked(json j) {
    // A lambda with no capture converts to the function pointer the parameter takes.
    return with_secrets_replaced(std::move(j), [](const std::string& secret) {
        return kovrin::validation::mask_secret(secret);
    });
}

std::optional<std::string> unless_empty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Unlike unless_empty, an empty text is kept as a value here, so store would write "" over the
// stored one.
std::optional<std::string> unless_novalue(const std::string& text) {
    return text == "novalue" ? std::nullopt : std::optional<std::string>(text);
}

}  // namespace kovrin::instances
