#include "instances/edit_command.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/banner.h"
#include "cli/dialogue.h"
#include "cli/options.h"
#include "cli/registry.h"
#include "deployment/registration.h"
#include "foundations/codes.h"
#include "foundations/console.h"
#include "foundations/validation.h"
#include "instances/instance_answers.h"
#include "instances/instance_paths.h"
#include "instances/instance_store.h"
#include "instances/service_commands.h"

namespace {
namespace console = kovrin::console;
namespace inst = kovrin::instances;
using kovrin::application;
using nlohmann::json;

constexpr int MIN_PORT = 45001;
constexpr int MAX_PORT = 50000;
constexpr int DASHBOARD_PORT = 443;

// New values; the start values mean "unchanged".
struct changes {
    std::string id;
    application kind = static_cast<application>(0);
    int port = -1;
    int log = -1;
    int unit_id = -1;
    std::string production;
    std::string comment;
    std::string dashboard;
    std::string core;
    std::string letter;
    kovrin::Exchange exchange = static_cast<kovrin::Exchange>(0);
    inst::adapter_values values;
};

bool refuse(const std::string& message) {
    console::error(message, "ERROR");
    return false;
}

bool take_id(const inst::answers& in, changes& c) {
    c.id = in.text("id", "Enter the application ID (alphanumeric):");
    if (c.id.empty()) {
        console::error("You should specify the instance's ID", "ERROR");
        std::cout << *desc_edit << std::endl;
        return false;
    }
    if (!application_exists(c.id)) return refuse("Application with given ID \"" + c.id + "\" is not exists");
    // The identifier becomes a path and part of a root command line.
    if (auto refusal = kovrin::validation::identifier(c.id); !refusal.empty()) return refuse(refusal);
    return true;
}

// The kind comes from the file as it is now.
bool read_kind(changes& c) {
    json j;
    if (auto failure = inst::read_instance_configuration(c.id, j); !failure.empty()) {
        print_header();
        return refuse(failure);
    }
    const json* app = j.is_object() && j.contains("app") ? &j["app"] : nullptr;
    if (app == nullptr || !app->is_number_integer())
        return refuse("The instance's configuration file \"" + inst::configuration_file(c.id) +
                      "\" has no numeric application type (\"app\")");
    c.kind = static_cast<application>(app->get<int32_t>());
    return true;
}

bool take_port(const inst::answers& in, changes& c) {
    const std::string range = "Base port number should be in range between 45001 and 50000";
    if (c.kind == application::dashboard) {
        if (in.given("port"))
            return refuse("You should not specify the port number for a dashboard instance because it "
                          "will always be 443");
        c.port = DASHBOARD_PORT;
        return true;
    }
    if (in.given("port")) {
        c.port = in.value<int>("port");
    } else {
        const std::string text = in.text("port", "Enter the instance's basic port:");
        if (!text.empty()) {
            switch (inst::to_int(text, c.port)) {
                case inst::conversion::ok: break;
                case inst::conversion::not_a_number:
                    return refuse("Base port number \"" + text + "\" is not a number");
                case inst::conversion::out_of_range: return refuse(range);
            }
        }
    }
    if (c.port < 1) return true;  // unchanged
    if (c.port < MIN_PORT || c.port > MAX_PORT) return refuse(range);
    for (const auto& record : apps)
        if (record.port == c.port && record.id != c.id)
            return refuse("Base port number \"" + std::to_string(c.port) + "\" is already in use");
    return true;
}

bool take_log(const inst::answers& in, changes& c) {
    std::string text;
    if (in.asking() && !in.given("log"))
        text = dialogue::ask_line("Enter the log preservation period (leave empty to skip):");
    else if (in.given("log"))
        text = in.value<std::string>("log");
    if (inst::to_int(text.empty() ? "-1" : text, c.log) != inst::conversion::ok)
        return refuse("Incorrect log preservation time \"" + text + "\"");
    return true;
}

bool take_unit_id(const inst::answers& in, changes& c) {
    if (c.kind == application::dashboard) return true;
    if (in.given("unit-id")) {
        c.unit_id = in.value<int>("unit-id");
        return true;
    }
    const std::string text = in.text("unit-id", "Enter the Unit ID (numeric):");
    if (!text.empty() && inst::to_int(text, c.unit_id) != inst::conversion::ok)
        return refuse("Unit ID must be a positive number");
    return true;
}

void take_production(const inst::answers& in, changes& c) {
    if (c.kind != application::core) return;
    if (in.given("production")) {
        c.production = in.value<bool>("production") ? "true" : "false";
        return;
    }
    const std::string text =
        in.text("production", "Is this core works in production mode (true/false, leave empty to skip):");
    if (text == "true" || text == "false") c.production = text;  // anything else keeps it
}

bool take_comment_and_dashboard(const inst::answers& in, changes& c) {
    c.comment = in.text("comment", "Enter comment (alphanumeric):");
    if (auto refusal = kovrin::validation::comment(c.comment); !refusal.empty()) return refuse(refusal);
    if (c.kind == application::dashboard) return true;
    c.dashboard = in.text("dashboard-address", "Enter the Dashboard Address (HTTP host):");
    if (c.dashboard.empty()) return true;
    auto refusal = kovrin::validation::host(c.dashboard, kovrin::validation::port_rule::allowed);
    return refusal.empty() || refuse(refusal);
}

bool take_adapter(const inst::answers& in, changes& c) {
    if (c.kind != application::adapter) return true;
    c.core = in.text("core-address", "Enter the Trade Core Address (HTTP host):");
    if (!c.core.empty()) {
        if (auto refusal = kovrin::validation::host(c.core, kovrin::validation::port_rule::allowed);
            !refusal.empty())
            return refuse(refusal);
    }
    c.letter = in.text("symbol-letter", "Enter the Symbol Letter (alphabetical ID, e.g. A, B, C etc.):");
    if (c.core.empty() != c.letter.empty())
        return refuse("You should specify Core Address AND Symbol Letter in one command to perform "
                      "on-core registration");
    const std::string text = in.text("symbol-exchange", "Enter the Exchange ID (Okx, Bitmex etc.):");
    if (!text.empty()) {
        c.exchange = kovrin::ExchangeHelper::str_to_code(text);
        if (static_cast<int>(c.exchange) == 0) return refuse("Unknown Exchange ID \"" + text + "\"");
    }
    c.values = inst::collect_adapter_values(in, c.exchange, "Enter the Exchange EG Address:");
    return true;
}

void show_summary(const changes& c) {
    using kovrin::validation::mask_secret;
    std::vector<dialogue::row> rows = {
        {"ID", c.id},
        {"Type", kovrin::application_helper::code_to_str(c.kind, false)},
    };
    auto add = [&rows](bool shown, const char* label, const std::string& value) {
        if (shown) rows.push_back({label, value});
    };
    const auto& v = c.values;
    add(c.port >= 0, "Port", std::to_string(c.port));
    add(c.log >= 0, "Log", std::to_string(c.log));
    add(c.unit_id >= 0, "Unit ID", std::to_string(c.unit_id));
    add(!c.production.empty(), "Production mode", c.production == "true" ? "YES" : "NO");
    add(!c.comment.empty(), "Comment", c.comment);
    add(!c.dashboard.empty(), "Dashboard", c.dashboard);
    add(!c.core.empty(), "Trade Core", c.core);
    add(!c.letter.empty(), "Symbol Letter", c.letter);
    add(static_cast<int>(c.exchange) != 0, "Exchange ID", kovrin::ExchangeHelper::code_to_str(c.exchange));
    add(!v.symbol_account.empty(), "Symbol Account", v.symbol_account);
    add(!v.eg_rest_api.empty(), "Exchange EG Address", v.eg_rest_api);
    add(!v.eg_websocket_public_api.empty(), "Exchange EG WS Public Address", v.eg_websocket_public_api);
    add(!v.eg_websocket_private_api.empty(), "EG WS API Private Address", v.eg_websocket_private_api);
    add(!v.api_key.empty(), "Exchange API Key", mask_secret(v.api_key));
    add(!v.api_passphrase.empty(), "Exchange API Passphrase", mask_secret(v.api_passphrase));
    add(!v.api_secret.empty(), "Exchange API Secret", mask_secret(v.api_secret));
    add(!v.rpc_endpoint.empty(), "RPC Endpoint", v.rpc_endpoint);
    add(!v.wallet_address.empty(), "Wallet Address", v.wallet_address);
    add(!v.wallet_key.empty(), "Wallet Private Key", mask_secret(v.wallet_key));
    dialogue::summary("EDIT APPLICATION", "You're about to edit an KOVRIN ROBOT application instance:", rows, 20);
}

void apply_changes(const changes& c, json& j) {
    if (c.port > 0) j["port"] = c.port;
    if (c.log >= 0) j["log"] = c.log;
    if (c.unit_id > 0) j["unit_id"] = c.unit_id;
    if (!c.production.empty()) j["production"] = c.production == "true";
    if (!c.comment.empty()) j["comment"] = c.comment;
    if (static_cast<int>(c.exchange) != 0) j["exchange"] = static_cast<int32_t>(c.exchange);
    inst::store_adapter_values(j, c.values);
}

// Registers again where asked, with the port the file now holds.
bool register_again(const changes& c, const std::optional<int>& port) {
    const bool on_core = c.kind == application::adapter && !c.core.empty();
    if (c.dashboard.empty() && !on_core) return true;
    if (!port)
        return refuse("The instance's configuration file \"" + inst::configuration_file(c.id) +
                      "\" has no numeric port (\"port\") to register with");
    if (!c.dashboard.empty() && !kovrin::do_register_on_dashboard(c.dashboard, c.kind, c.id, global_address, *port))
        return false;
    if (on_core && !kovrin::do_register_on_core(c.core, c.id, global_address, *port, c.letter)) return false;
    return true;
}
}  // namespace

bool routine_edit(const po::variables_map& options) {
    const inst::answers in(options, interactive(options));
    changes c;
    if (!take_id(in, c) || !read_kind(c) || !take_port(in, c) || !take_log(in, c) || !take_unit_id(in, c))
        return false;
    take_production(in, c);
    if (!take_comment_and_dashboard(in, c) || !take_adapter(in, c)) return false;

    show_summary(c);
    if (!dialogue::confirm("Are you OK with this changes?")) return false;

    console::log("Updating instance's configuration file...");
    std::optional<int> port;
    // Applied to a fresh read under the instance's lock, so a change made
    // meanwhile by another process is kept.
    const std::string failure = inst::update_instance_configuration(c.id, [&](json& j) {
        apply_changes(c, j);
        const auto stored = j.find("port");
        if (stored != j.end() && stored->is_number_integer()) port = stored->get<int>();
        return std::string();
    });
    if (!failure.empty()) return refuse(failure);
    if (auto failed = kovrin::services::run(kovrin::services::systemctl("restart", inst::service_name(c.id)));
        !failed.empty())
        return refuse(failed);
    if (!register_again(c, port)) return false;
    console::success("Application instance updated successfully!", "DONE");
    return true;
}
