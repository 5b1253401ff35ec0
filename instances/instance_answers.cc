/*
 * Provides the helpers that the add and edit commands share for collecting instance values.
 * answers takes each value from its option, or from a question when asking, or yields an empty
 * text, which callers read as not given. The take_ functions turn those texts into checked values,
 * filling a plain int or a shared_answers record and refusing through refuse() with a message.
 * given_settings maps the record into adapter_settings for storing, and the add_row family builds
 * the summary rows from the same record. take_port also checks the registry's apps list so that no
 * two instances share a port.
 */
#include "instances/instance_answers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

#include "foundations/console.h"
#include "foundations/validation.h"
#include "instances/registry.h"

namespace kovrin::instances {

namespace {
// The inclusive range of base ports for instances other than dashboards; the refusal text in
// take_port spells out the same bounds.
constexpr int MIN_PORT = 45001;
constexpr int MAX_PORT = 50000;
constexpr int DASHBOARD_PORT = 443;

// Returns true only when the validator's refusal text is empty; otherwise it shows that text and
// returns refuse()'s false.
bool valid_host(const std::string& host) {
    auto refusal = kovrin::validation::host(host, kovrin::validation::port_rule::allowed);
    return refusal.empty() || refuse(refusal);
}
}  // namespace

bool refuse_with_help(const std::string& message,
                      const boost::program_options::options_description& description) {
    refuse(message);
    std::cout << description << std::endl;
    return false;
}

std::string answers::text(const char* option, const std::string& question) const {
    // An option on the command line wins even when asking; when not asking and no option is given,
    // the result is "", which every caller treats as not given.
    if (given(option)) return options[option].as<std::string>();
    return ask ? dialogue::ask_line(question) : std::string();
}

std::string answers::secret(const char* option, const std::string& question) const {
    if (given(option)) return options[option].as<std::string>();
    return ask ? dialogue::ask_secret(question) : std::string();
}

// errno is cleared first, so a stale ERANGE left by an earlier call is not taken as an overflow
// here.
conversion to_int(const std::string& text, int& value) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(start, &end, 10);
    // No digits were consumed, as with "x" or "": end stays at start. "12ab" reads as 12 and
    // counts as ok.
    if (end == start) return conversion::not_a_number;
    // On a platform with a 64-bit long, "99999999999" fits in long but fails the INT_MAX check; a
    // larger value sets ERANGE.
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX) return conversion::out_of_range;
    value = static_cast<int>(number);
    return conversion::ok;
}

adapter_values collect_adapter_values(const answers& in, kovrin::Exchange exchange,
                                      const std::string& rest_question) {
    // Uniswap takes blockchain values instead of the EG addresses and API credentials, and only
    // OKX adds a passphrase; with code 0 neither holds, so the non-Uniswap branch runs.
    const bool uniswap = exchange == kovrin::Exchange::Uniswap;
    const bool okx = exchange == kovrin::Exchange::OKX;
    adapter_values v;
    v.symbol_account = unless_empty(in.text("symbol-account", "Enter the Symbol Account:"));
    if (!uniswap) {
        v.eg_rest_api = unless_empty(in.text("EG-rest-api", rest_question));
        v.eg_websocket_public_api =
            unless_empty(in.text("EG-websocket-public-api", "Enter the EG WS API Public Address:"));
        v.eg_websocket_private_api = unless_empty(
            in.text("EG-websocket-private-api", "Enter the EG WS API Private Address:"));
        // Credentials go through secret(), so a terminal does not echo them.
        v.api_key = unless_empty(in.secret("symbol-API-key", "Enter the Exchange API Key:"));
        if (okx)
            v.api_passphrase = unless_empty(
                in.secret("symbol-API-passphrase", "Enter the Exchange API Passphrase:"));
        v.api_secret =
            unless_empty(in.secret("symbol-API-secret", "Enter the Exchange API Secret:"));
    } else {
        v.rpc_endpoint =
            unless_empty(in.text("rpc-endpoint", "Enter the Blockchain RPC Endpoint:"));
        v.wallet_address =
            unless_empty(in.text("wallet-address", "Enter the Blockchain Wallet Address:"));
        v.wallet_key =
            unless_empty(in.secret("wallet-key", "Enter the Blockchain Wallet Private Key:"));
    }
    return v;
}

void store_adapter_values(nlohmann::json& j, const adapter_values& v) { store(j, v); }

bool take_port(const answers& in, kovrin::application kind, const std::string& id, purpose p,
               int& port) {
    const std::string range = "Base port number should be in range between 45001 and 50000";
    // A dashboard is handled before any question, so its port is never asked for, only refused
    // when given.
    if (kind == kovrin::application::dashboard) {
        if (in.given("port"))
            return refuse(
                "You should not specify the port number for a dashboard instance because it "
                "will always be 443");
        port = DASHBOARD_PORT;
        return true;
    }
    const bool change = p == purpose::change;
    if (in.given("port")) {
        // A given option skips to_int; in a change, a given 0 or a negative value still counts as
        // unchanged below.
        port = in.value<int>("port");
    } else if (const std::string text = in.text("port", "Enter the instance's basic port:");
               !change || !text.empty()) {
        switch (to_int(text, port)) {
            case conversion::ok:
                break;
            case conversion::not_a_number:
                return refuse("Base port number \"" + text + "\" is not a number");
            case conversion::out_of_range:
                return refuse(range);
        }
    }
    // For example, the edit command starts with -1 and returns here; editing c1 with 45001 reaches
    // the loop and passes, because that record's id equals id.
    if (change && port < 1) return true;  // unchanged
    if (port < MIN_PORT || port > MAX_PORT) return refuse(range);
    // A new instance passes its new identifier, which no record has.
    for (const auto& record : apps)
        if (record.port == port && record.id != id)
            return refuse("Base port number \"" + std::to_string(port) + "\" is already in use");
    return true;
}

bool take_unit_id(const answers& in, kovrin::application kind, const std::string& question,
                  int& unit_id) {
    // A dashboard returns without asking and leaves unit_id unchanged.
    if (kind == kovrin::application::dashboard) return true;
    if (in.given("unit-id")) {
        unit_id = in.value<int>("unit-id");
        return true;
    }
    const std::string text = in.text("unit-id", question);
    // A non-number such as "abc" is refused; an empty answer leaves unit_id as passed in.
    if (!text.empty() && to_int(text, unit_id) != conversion::ok)
        return refuse("Unit ID must be a positive number");
    return true;
}

bool take_log(const answers& in, purpose p, const std::string& question, int& log) {
    const bool create = p == purpose::create;
    const std::string text = in.text("log", question);
    // An empty answer becomes "0" for a creation, giving log 0, and "-1" for a change, giving -1,
    // which given_settings ignores. A creation refuses "-3"; the message quotes the original text.
    if (to_int(text.empty() ? (create ? "0" : "-1") : text, log) != conversion::ok ||
        (create && log < 0))
        return refuse("Incorrect log preservation time \"" + text + "\"");
    return true;
}

bool take_comment_and_dashboard(const answers& in, kovrin::application kind,
                                const std::string& comment_question,
                                const std::string& dashboard_question, shared_answers& a) {
    a.comment = in.text("comment", comment_question);
    // The comment is validated for every kind, including dashboards.
    if (auto refusal = kovrin::validation::comment(a.comment); !refusal.empty())
        return refuse(refusal);
    if (kind == kovrin::application::dashboard) return true;
    // The dashboard address is optional; an empty one passes without the host check.
    a.dashboard = in.text("dashboard-address", dashboard_question);
    return a.dashboard.empty() || valid_host(a.dashboard);
}

bool take_adapter(const answers& in, purpose p, const std::string& core_question,
                  const std::string& rest_question, shared_answers& a) {
    const bool create = p == purpose::create;
    a.core = in.text("core-address", core_question);
    // The core address is checked as a host before the letter is asked for.
    if (!a.core.empty() && !valid_host(a.core)) return false;
    // A creation asks for the letter only after a core address; a change always asks, so a letter
    // alone or a core alone is refused below.
    if (!create || !a.core.empty())
        a.letter = in.text("symbol-letter",
                           "Enter the Symbol Letter (alphabetical ID, e.g. A, B, C etc.):");
    // For example, core "core.example" with no letter is refused, because only one of the two is
    // empty.
    if (a.core.empty() != a.letter.empty())
        return refuse(
            "You should specify Core Address AND Symbol Letter in one command to perform "
            "on-core registration");
    const std::string text =
        in.text("symbol-exchange", "Enter the Exchange ID (Okx, Bitmex etc.):");
    // str_to_code gives code 0 for an unknown name such as "Nasdaq", which is refused here; in a
    // change an empty answer leaves code 0, which later steps read as no change.
    if (create || !text.empty()) {
        a.exchange = kovrin::ExchangeHelper::str_to_code(text);
        if (static_cast<int>(a.exchange) == 0)
            return refuse("Unknown Exchange ID \"" + text + "\"");
    }
    // Values are collected even with exchange code 0, through the non-Uniswap branch.
    a.values = collect_adapter_values(in, a.exchange, rest_question);
    return true;
}

void add_row(std::vector<dialogue::row>& rows, bool shown, const char* label,
             const std::string& value) {
    if (shown) rows.push_back({label, value});
}

void add_shared_rows(std::vector<dialogue::row>& rows, const shared_answers& a) {
    add_row(rows, !a.comment.empty(), "Comment", a.comment);
    add_row(rows, !a.dashboard.empty(), "Dashboard", a.dashboard);
    add_row(rows, !a.core.empty(), "Trade Core", a.core);
    add_row(rows, !a.letter.empty(), "Symbol Letter", a.letter);
    // The exchange row appears only when a code was chosen.
    add_row(rows, static_cast<int>(a.exchange) != 0, "Exchange ID",
            kovrin::ExchangeHelper::code_to_str(a.exchange));
    add_row(rows, "Symbol Account", a.values.symbol_account);
}

// Starts from the exchange values. The port and unit ID are taken only above 0, but the log from 0
// up, since 0 is a valid period; with nothing given (-1 each), none is set.
adapter_settings given_settings(const shared_answers& a, int port, int log, int unit_id) {
    adapter_settings s = a.values;
    if (port > 0) s.port = port;
    if (log >= 0) s.log = log;
    if (unit_id > 0) s.unit_id = unit_id;
    s.comment = unless_empty(a.comment);
    if (static_cast<int>(a.exchange) != 0) s.exchange = static_cast<int32_t>(a.exchange);
    return s;
}

void add_row(std::vector<dialogue::row>& rows, const char* label,
             const std::optional<std::string>& value) {
    if (value) rows.push_back({label, *value});
}

void add_credential_rows(std::vector<dialogue::row>& rows, const adapter_values& v) {
    using kovrin::validation::mask_secret;
    // Secrets go through mask_secret, while the RPC endpoint and wallet address are shown as
    // given.
    if (v.api_key) add_row(rows, true, "Exchange API Key", mask_secret(*v.api_key));
    if (v.api_passphrase)
        add_row(rows, true, "Exchange API Passphrase", mask_secret(*v.api_passphrase));
    if (v.api_secret) add_row(rows, true, "Exchange API Secret", mask_secret(*v.api_secret));
    add_row(rows, "RPC Endpoint", v.rpc_endpoint);
    add_row(rows, "Wallet Address", v.wallet_address);
    if (v.wallet_key) add_row(rows, true, "Wallet Private Key", mask_secret(*v.wallet_key));
}

}  // namespace kovrin::instances
