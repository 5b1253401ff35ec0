#include "instances/instance_answers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "cli/dialogue.h"

namespace kovrin::instances {

std::string answers::text(const char* option, const std::string& question) const {
    if (given(option)) return options[option].as<std::string>();
    return ask ? dialogue::ask_line(question) : std::string();
}

std::string answers::secret(const char* option, const std::string& question) const {
    if (given(option)) return options[option].as<std::string>();
    return ask ? dialogue::ask_secret(question) : std::string();
}

conversion to_int(const std::string& text, int& value) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(start, &end, 10);
    if (end == start) return conversion::not_a_number;
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX) return conversion::out_of_range;
    value = static_cast<int>(number);
    return conversion::ok;
}

adapter_values collect_adapter_values(const answers& in, kovrin::Exchange exchange,
                                      const std::string& rest_question) {
    const bool uniswap = exchange == kovrin::Exchange::Uniswap;
    const bool okx = exchange == kovrin::Exchange::OKX;
    adapter_values v;
    v.symbol_account = in.text("symbol-account", "Enter the Symbol Account:");
    if (!uniswap) {
        v.eg_rest_api = in.text("EG-rest-api", rest_question);
        v.eg_websocket_public_api = in.text("EG-websocket-public-api", "Enter the EG WS API Public Address:");
        v.eg_websocket_private_api =
            in.text("EG-websocket-private-api", "Enter the EG WS API Private Address:");
        v.api_key = in.secret("symbol-API-key", "Enter the Exchange API Key:");
        if (okx) v.api_passphrase = in.secret("symbol-API-passphrase", "Enter the Exchange API Passphrase:");
        v.api_secret = in.secret("symbol-API-secret", "Enter the Exchange API Secret:");
    } else {
        v.rpc_endpoint = in.text("rpc-endpoint", "Enter the Blockchain RPC Endpoint:");
        v.wallet_address = in.text("wallet-address", "Enter the Blockchain Wallet Address:");
        v.wallet_key = in.secret("wallet-key", "Enter the Blockchain Wallet Private Key:");
    }
    return v;
}

void store_adapter_values(nlohmann::json& j, const adapter_values& v) {
    const std::pair<const char*, const std::string*> members[] = {
        {"symbol_account", &v.symbol_account},
        {"EG_rest_api", &v.eg_rest_api},
        {"EG_websocket_public_api", &v.eg_websocket_public_api},
        {"EG_websocket_private_api", &v.eg_websocket_private_api},
        {"api_key", &v.api_key},
        {"api_passphrase", &v.api_passphrase},
        {"api_secret", &v.api_secret},
        {"endpoint", &v.rpc_endpoint},
        {"wallet", &v.wallet_address},
        {"key", &v.wallet_key},
    };
    for (const auto& [key, value] : members)
        if (!value->empty()) j[key] = *value;
}

}  // namespace kovrin::instances
