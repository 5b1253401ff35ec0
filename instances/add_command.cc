#include "instances/add_command.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/dialogue.h"
#include "cli/options.h"
#include "cli/registry.h"
#include "deployment/registration.h"
#include "foundations/codes.h"
#include "foundations/commons.h"
#include "foundations/console.h"
#include "foundations/validation.h"
#include "instances/instance_answers.h"
#include "instances/instance_files.h"

namespace {
namespace console = kovrin::console;
namespace inst = kovrin::instances;
using kovrin::application;
using nlohmann::json;

constexpr int MIN_PORT = 45001;
constexpr int MAX_PORT = 50000;
constexpr int DASHBOARD_PORT = 443;
const std::string DASHBOARD_ID = "dashboard";

struct new_instance {
    application kind = static_cast<application>(0);
    std::string id;
    kovrin::algo::tpl tpl = static_cast<kovrin::algo::tpl>(0);
    int port = 0;
    int unit_id = 0;
    bool production = false;
    std::string comment;
    std::string dashboard;
    int log = -1;
    std::string core;
    std::string letter;
    kovrin::Exchange exchange = static_cast<kovrin::Exchange>(0);
    inst::adapter_values values;
};

bool refuse(const std::string& message) {
    console::error(message, "ERROR");
    return false;
}

bool refuse_with_help(const std::string& message) {
    console::error(message, "ERROR");
    std::cout << *desc_add << std::endl;
    return false;
}

bool take_kind(const inst::answers& in, new_instance& n) {
    if (!in.asking() && !in.given("inc")) return refuse_with_help("You should specify application type");
    const std::string text =
        in.text("inc", "Enter the application type (\033[94mzq-core\033[0m, \033[94mzq-adapter\033[0m or "
                       "\033[94mzq-dashboard\033[0m):");
    n.kind = kovrin::application_helper::str_to_code(text);
    if (n.kind == 0) return refuse("Unknown application type \"" + text + "\"");
    // Only these three have a program to run; a unit without a start line
    // could never start.
    if (n.kind != application::core && n.kind != application::adapter && n.kind != application::dashboard)
        return refuse("Application type \"" + kovrin::application_helper::code_to_str(n.kind, false) +
                      "\" can't be added: only zq-core, zq-adapter and zq-dashboard instances can be created");
    return true;
}

bool take_id(const inst::answers& in, new_instance& n) {
    if (n.kind == application::dashboard) {
        if (in.given("id"))
            return refuse("You should not specify the ID for a dashboard instance because it will always "
                          "be \"dashboard\"");
        n.id = DASHBOARD_ID;
    } else {
        n.id = in.text("id", "Enter the application ID (alphanumeric, leave empty to auto-generate):");
        if (n.id.empty()) n.id = kovrin::commons::random_string(8);
    }
    if (auto refusal = kovrin::validation::identifier(n.id); !refusal.empty()) return refuse(refusal);
    if (application_exists(n.id)) return refuse("Application with ID \"" + n.id + "\" is already exists");
    return true;
}

bool take_template(const inst::answers& in, new_instance& n) {
    if (n.kind != application::core) return true;
    if (!in.asking() && !in.given("tpl")) return refuse_with_help("You should specify trade core template");
    const std::string text = in.text("tpl", "Enter the trade core template (\033[94m2+X\033[0m):");
    n.tpl = kovrin::algo::tpl_helper::str_to_code(text);
    if (static_cast<int>(n.tpl) == 0) return refuse("Unknown trade core template \"" + text + "\"");
    return true;
}

bool take_port(const inst::answers& in, new_instance& n) {
    const std::string range = "Base port number should be in range between 45001 and 50000";
    if (n.kind == application::dashboard) {
        if (in.given("port"))
            return refuse("You should not specify the port number for a dashboard instance because it "
                          "will always be 443");
        n.port = DASHBOARD_PORT;
        return true;
    }
    if (in.given("port")) {
        n.port = in.value<int>("port");
    } else if (!in.asking()) {
        return refuse_with_help("You should specify base port number");
    } else {
        const std::string text = dialogue::ask_line("Enter the instance's basic port:");
        switch (inst::to_int(text, n.port)) {
            case inst::conversion::ok: break;
            case inst::conversion::not_a_number: return refuse("Base port number \"" + text + "\" is not a number");
            case inst::conversion::out_of_range: return refuse(range);
        }
    }
    if (n.port < MIN_PORT || n.port > MAX_PORT) return refuse(range);
    for (const auto& record : apps)
        if (record.port == n.port)
            return refuse("Base port number \"" + std::to_string(n.port) + "\" is already in use");
    return true;
}

bool take_unit_id(const inst::answers& in, new_instance& n) {
    if (n.kind == application::dashboard) return true;
    if (in.given("unit-id")) {
        n.unit_id = in.value<int>("unit-id");
        return true;
    }
    const std::string text = in.text("unit-id", "Enter the Unit ID (numeric, leave empty to skip):");
    if (!text.empty() && inst::to_int(text, n.unit_id) != inst::conversion::ok)
        return refuse("Unit ID must be a positive number");
    return true;
}

void take_production(const inst::answers& in, new_instance& n) {
    if (n.kind != application::core) return;
    if (in.given("production")) {
        n.production = in.value<bool>("production");
        return;
    }
    const std::string text = in.text("production", "Is this core works in production mode (y/n, leave empty to NO):");
    if (!text.empty()) n.production = text == "y";  // "Y" and anything else mean no
}

bool take_comment_and_dashboard(const inst::answers& in, new_instance& n) {
    n.comment = in.text("comment", "Enter comment (alphanumeric, leave empty to skip):");
    if (auto refusal = kovrin::validation::comment(n.comment); !refusal.empty()) return refuse(refusal);
    if (n.kind == application::dashboard) return true;
    n.dashboard = in.text("dashboard-address", "Enter the Dashboard Address (HTTP host, leave empty to skip):");
    if (n.dashboard.empty()) return true;
    auto refusal = kovrin::validation::host(n.dashboard, kovrin::validation::port_rule::allowed);
    return refusal.empty() || refuse(refusal);
}

bool take_log(const inst::answers& in, new_instance& n) {
    std::string text;
    if (in.asking() && !in.given("log"))
        text = dialogue::ask_line("Enter the log preservation period (default = 0 days):");
    else if (in.given("log"))
        text = in.value<std::string>("log");
    if (inst::to_int(text.empty() ? "0" : text, n.log) != inst::conversion::ok || n.log < 0)
        return refuse("Incorrect log preservation time \"" + text + "\"");
    return true;
}

bool take_adapter(const inst::answers& in, new_instance& n) {
    if (n.kind != application::adapter) return true;
    n.core = in.text("core-address", "Enter the Trade Core Address (HTTP host, leave empty to skip):");
    if (!n.core.empty()) {
        if (auto refusal = kovrin::validation::host(n.core, kovrin::validation::port_rule::allowed);
            !refusal.empty())
            return refuse(refusal);
        n.letter = in.text("symbol-letter", "Enter the Symbol Letter (alphabetical ID, e.g. A, B, C etc.):");
    }
    if (n.core.empty() != n.letter.empty())
        return refuse("You should specify Core Address AND Symbol Letter in one command to perform "
                      "on-core registration");
    const std::string text = in.text("symbol-exchange", "Enter the Exchange ID (Okx, Bitmex etc.):");
    n.exchange = kovrin::ExchangeHelper::str_to_code(text);
    if (static_cast<int>(n.exchange) == 0) return refuse("Unknown Exchange ID \"" + text + "\"");
    n.values = inst::collect_adapter_values(in, n.exchange, "Enter the EG REST API Address:");
    return true;
}

void show_summary(const new_instance& n) {
    using kovrin::validation::mask_secret;
    std::vector<dialogue::row> rows = {
        {"Type", kovrin::application_helper::code_to_str(n.kind, false)},
        {"Port", std::to_string(n.port)},
        {"Log", std::to_string(n.log)},
        {"ID", n.id},
    };
    auto add = [&rows](bool shown, const char* label, const std::string& value) {
        if (shown) rows.push_back({label, value});
    };
    const auto& v = n.values;
    add(static_cast<int>(n.tpl) != 0, "Template", kovrin::algo::tpl_helper::code_to_str(n.tpl));
    add(n.unit_id > 0, "Unit ID", std::to_string(n.unit_id));
    add(true, "Production mode", n.production ? "YES" : "NO");
    add(!n.comment.empty(), "Comment", n.comment);
    add(!n.dashboard.empty(), "Dashboard", n.dashboard);
    add(!n.core.empty(), "Trade Core", n.core);
    add(!n.letter.empty(), "Symbol Letter", n.letter);
    add(static_cast<int>(n.exchange) != 0, "Exchange ID", kovrin::ExchangeHelper::code_to_str(n.exchange));
    add(!v.symbol_account.empty(), "Symbol Account", v.symbol_account);
    add(!v.eg_rest_api.empty(), "EG REST API Address", v.eg_rest_api);
    add(!v.eg_websocket_private_api.empty(), "EG WS API Private Address", v.eg_websocket_private_api);
    add(!v.eg_websocket_public_api.empty(), "EG WS API Public Address", v.eg_websocket_public_api);
    add(!v.api_key.empty(), "Exchange API Key", mask_secret(v.api_key));
    add(!v.api_passphrase.empty(), "Exchange API Passphrase", mask_secret(v.api_passphrase));
    add(!v.api_secret.empty(), "Exchange API Secret", mask_secret(v.api_secret));
    add(!v.rpc_endpoint.empty(), "RPC Endpoint", v.rpc_endpoint);
    add(!v.wallet_address.empty(), "Wallet Address", v.wallet_address);
    add(!v.wallet_key.empty(), "Wallet Private Key", mask_secret(v.wallet_key));
    dialogue::summary("NEW APPLICATION",
                      "You're about to add new KOVRIN ROBOT application instance on this machine:", rows, 20);
}

json configuration_of(const new_instance& n) {
    json j = json::object();
    j["app"] = static_cast<int32_t>(n.kind);
    j["id"] = n.id;
    if (static_cast<int>(n.tpl) != 0) j["tpl"] = static_cast<int32_t>(n.tpl);
    if (n.port > 0) j["port"] = n.port;
    if (n.log >= 0) j["log"] = n.log;
    if (n.unit_id > 0) j["unit_id"] = n.unit_id;
    if (!n.comment.empty()) j["comment"] = n.comment;
    if (static_cast<int>(n.exchange) != 0) j["exchange"] = static_cast<int32_t>(n.exchange);
    inst::store_adapter_values(j, n.values);
    j["production"] = n.production;
    return j;
}

// Directory, configuration file, unit file, daemon-reload; the first
// failure is reported and ends the creation.
bool create(const new_instance& n) {
    const std::string failure = inst::create_instance(n.id, n.kind, n.comment, configuration_of(n));
    return failure.empty() || refuse(failure);
}
}  // namespace

bool routine_add(const po::variables_map& options) {
    const inst::answers in(options, interactive(options));
    if (in.asking())
        console::message("This master will guide you through the process of adding a KOVRIN ROBOT "
                         "application instance to this machine",
                         "ADDING APPLICATION");
    new_instance n;
    if (!take_kind(in, n) || !take_id(in, n) || !take_template(in, n) || !take_port(in, n) ||
        !take_unit_id(in, n))
        return false;
    take_production(in, n);
    if (!take_comment_and_dashboard(in, n) || !take_log(in, n) || !take_adapter(in, n)) return false;

    show_summary(n);
    if (!dialogue::confirm()) return false;
    if (!create(n)) return false;

    // A failed registration reports itself; the instance stays created.
    if (!n.dashboard.empty())
        kovrin::do_register_on_dashboard(n.dashboard, n.kind, n.id, global_address, n.port);
    if (n.kind == application::adapter && !n.core.empty())
        kovrin::do_register_on_core(n.core, n.id, global_address, n.port, n.letter);
    console::success("Application instance created successfully!", "DONE");
    return true;
}
