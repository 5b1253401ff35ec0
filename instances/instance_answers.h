#pragma once

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "foundations/codes.h"

// What the add and edit commands share: where a value comes from, the
// conversion of numeric answers and the adapter's exchange values.
namespace kovrin::instances {

// A value comes from its option when that is on the command line; otherwise,
// when asking, from the answer to its question; otherwise it is not given.
class answers {
public:
    answers(const boost::program_options::variables_map& options, bool asking)
        : options(options), ask(asking) {}

    bool given(const char* option) const { return options.count(option) != 0; }
    bool asking() const { return ask; }
    // The text option, else the answer to `question`, else "".
    std::string text(const char* option, const std::string& question) const;
    // As text(), but a terminal does not echo the answer.
    std::string secret(const char* option, const std::string& question) const;
    // The option's value as it was parsed (integer or boolean options).
    template <typename T>
    T value(const char* option) const {
        return options[option].as<T>();
    }

private:
    const boost::program_options::variables_map& options;
    bool ask;
};

enum class conversion { ok, not_a_number, out_of_range };
// Reads a decimal integer as std::stoi does (leading blanks, an optional
// sign, digits; anything after them is ignored) without throwing.
conversion to_int(const std::string& text, int& value);

// The adapter's exchange values; empty means not given.
struct adapter_values {
    std::string symbol_account;
    std::string eg_rest_api;
    std::string eg_websocket_public_api;
    std::string eg_websocket_private_api;
    std::string api_key;
    std::string api_passphrase;
    std::string api_secret;
    std::string rpc_endpoint;
    std::string wallet_address;
    std::string wallet_key;
};

// Obtains the values that apply to `exchange`, in their fixed order. With no
// exchange (code 0) only the rows shared by all exchanges but Uniswap apply.
// `rest_question` is the command's question for the EG REST address.
adapter_values collect_adapter_values(const answers& in, kovrin::Exchange exchange,
                                      const std::string& rest_question);

// Sets each non-empty value under its configuration key.
void store_adapter_values(nlohmann::json& j, const adapter_values& values);

}  // namespace kovrin::instances
