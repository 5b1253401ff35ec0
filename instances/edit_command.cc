/*
 * Runs the edit command by filling one changes record step by step: first the identifier, then the
 * kind read from the stored file, then port, log, unit ID, production, comment, dashboard and
 * adapter values, stopping at the first refusal. The steps run in that order because every step
 * after read_kind depends on c.kind. After a summary and a confirmation, only the given values are
 * merged into the configuration file under the instance's lock. The service is then restarted, and
 * the instance is registered again with the dashboard or core whose address was given.
 */
#include "instances/edit_command.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dialogue/dialogue.h"
#include "dialogue/options.h"
#include "foundations/codes.h"
#include "foundations/console.h"
#include "foundations/validation.h"
#include "instances/banner.h"
#include "instances/instance_answers.h"
#include "instances/instance_paths.h"
#include "instances/instance_store.h"
#include "instances/registration.h"
#include "instances/registry.h"
#include "instances/service_commands.h"

namespace {
namespace console = kovrin::console;
namespace inst = kovrin::instances;
using kovrin::application;
using nlohmann::json;

// New values; the start values mean "unchanged".
struct changes : inst::shared_answers {
    std::string id;
    // Code 0 until read_kind sets it from the file.
    application kind = static_cast<application>(0);
    // -1 means not given: take_port and take_log leave it so for an empty answer, and
    // given_settings stores a port only above 0 and a log only at 0 or more.
    int port = -1;
    int log = -1;
    int unit_id = -1;
    // "true", "false" or empty for no change; only a core ever sets it.
    std::string production;
};

using inst::refuse;

// The checks run in order, so an empty ID gets the option help, then an ID with no registry record
// is refused, and only then is the identifier rule applied.
bool take_id(const inst::answers& in, changes& c) {
    c.id = in.text("id", "Enter the application ID (alphanumeric):");
    if (c.id.empty())
        return inst::refuse_with_help("You should specify the instance's ID", *desc_edit);
    if (!application_exists(c.id))
        return refuse("Application with given ID \"" + c.id + "\" is not exists");
    // The identifier becomes a path and part of a root command line.
    if (auto refusal = kovrin::validation::identifier(c.id); !refusal.empty())
        return refuse(refusal);
    return true;
}

// The kind comes from the file as it is now.
bool read_kind(changes& c) {
    json j;
    if (auto failure = inst::read_instance_configuration(c.id, j); !failure.empty()) {
        print_header();
        return refuse(failure);
    }
    // contains() is checked first, so indexing never inserts an "app" member into j; a document
    // that is not an object gets the same refusal as a missing or non-integer "app".
    const json* app = j.is_object() && j.contains("app") ? &j["app"] : nullptr;
    if (app == nullptr || !app->is_number_integer())
        return refuse("The instance's configuration file \"" + inst::configuration_file(c.id) +
                      "\" has no numeric application type (\"app\")");
    // Any integer is accepted and cast to the application enum; later steps compare it against
    // core, adapter and dashboard.
    c.kind = static_cast<application>(app->get<int32_t>());
    return true;
}

void take_production(const inst::answers& in, changes& c) {
    // Only a core has a production mode; for other kinds the field stays empty, so it is neither
    // shown nor stored.
    if (c.kind != application::core) return;
    // The option is parsed as a boolean and turned into the same "true"/"false" text that a typed
    // answer gives.
    if (in.given("production")) {
        c.production = in.value<bool>("production") ? "true" : "false";
        return;
    }
    const std::string text = in.text(
        "production", "Is this core works in production mode (true/false, leave empty to skip):");
    // An answer such as "yes" or an empty line leaves production empty, so the stored value is
    // kept.
    if (text == "true" || text == "false") c.production = text;  // anything else keeps it
}

bool take_adapter(const inst::answers& in, changes& c) {
    // Kinds other than adapter pass without being asked anything; for an adapter, purpose::change
    // lets an empty exchange mean no change.
    return c.kind != application::adapter ||
           inst::take_adapter(
               in, inst::purpose::change,
               "Enter the Trade Core Address (HTTP host):", "Enter the Exchange EG Address:", c);
}

// Builds the summary rows: ID and type always, every other value only when given, so a port of -1
// is left out and production "false" shows as "NO"; credentials are masked by add_credential_rows.
void show_summary(const changes& c) {
    std::vector<dialogue::row> rows = {
        {"ID", c.id},
        {"Type", kovrin::application_helper::code_to_str(c.kind, false)},
    };
    const auto& v = c.values;
    inst::add_row(rows, c.port >= 0, "Port", std::to_string(c.port));
    inst::add_row(rows, c.log >= 0, "Log", std::to_string(c.log));
    inst::add_row(rows, c.unit_id >= 0, "Unit ID", std::to_string(c.unit_id));
    inst::add_row(rows, !c.production.empty(), "Production mode",
                  c.production == "true" ? "YES" : "NO");
    inst::add_shared_rows(rows, c);
    inst::add_row(rows, "Exchange EG Address", v.eg_rest_api);
    inst::add_row(rows, "Exchange EG WS Public Address", v.eg_websocket_public_api);
    inst::add_row(rows, "EG WS API Private Address", v.eg_websocket_private_api);
    inst::add_credential_rows(rows, v);
    dialogue::summary("EDIT APPLICATION",
                      "You're about to edit an KOVRIN ROBOT application instance:", rows, 20);
}

// given_settings drops the port, log and unit ID sentinels, and store merges the rest into j; the
// tests show that members not given keep their stored values.
void apply_changes(const changes& c, json& j) {
    // Only what was given changes.
    inst::adapter_settings s = inst::given_settings(c, c.port, c.log, c.unit_id);
    if (!c.production.empty()) s.production = c.production == "true";
    inst::store(j, s);
}

// Registers again where asked, with the port the file now holds.
bool register_again(const changes& c, const std::optional<int>& port) {
    // Core registration applies only to an adapter with a core address, and take_adapter has
    // already required the symbol letter alongside it.
    const bool on_core = c.kind == application::adapter && !c.core.empty();
    if (c.dashboard.empty() && !on_core) return true;
    // The port comes from the file after the update, not from c.port, which is still -1 when the
    // port was not changed.
    if (!port)
        return refuse("The instance's configuration file \"" + inst::configuration_file(c.id) +
                      "\" has no numeric port (\"port\") to register with");
    // The dashboard is registered first; if it fails, the core registration is skipped, and false
    // is returned after the file has been written and the service restarted.
    if (!c.dashboard.empty() &&
        !kovrin::do_register_on_dashboard(c.dashboard, c.kind, c.id, global_address, *port))
        return false;
    if (on_core && !kovrin::do_register_on_core(c.core, c.id, global_address, *port, c.letter))
        return false;
    return true;
}
}  // namespace

bool routine_edit(const po::variables_map& options) {
    const inst::answers in(options, interactive(options));
    changes c;
    // Short-circuit order matters: read_kind must succeed before the take_ calls that depend on
    // the kind, and a refusal stops everything before the summary.
    if (!take_id(in, c) || !read_kind(c) ||
        !inst::take_port(in, c.kind, c.id, inst::purpose::change, c.port) ||
        !inst::take_log(in, inst::purpose::change,
                        "Enter the log preservation period (leave empty to skip):", c.log) ||
        !inst::take_unit_id(in, c.kind, "Enter the Unit ID (numeric):", c.unit_id))
        return false;
    // take_production cannot refuse, so it sits between the two checked chains.
    take_production(in, c);
    if (!inst::take_comment_and_dashboard(in, c.kind, "Enter comment (alphanumeric):",
                                          "Enter the Dashboard Address (HTTP host):", c) ||
        !take_adapter(in, c))
        return false;

    show_summary(c);
    // Declining returns false before anything is written or run.
    if (!dialogue::confirm("Are you OK with this changes?")) return false;

    console::log("Updating instance's configuration file...");
    std::optional<int> port;
    // Applied to a fresh read under the instance's lock, so a change made
    // meanwhile by another process is kept.
    const std::string failure = inst::update_instance_configuration(c.id, [&](json& j) {
        apply_changes(c, j);
        // The port is read inside the callback, so it is the value stored after the merge, whether
        // it was changed or kept.
        const auto stored = j.find("port");
        if (stored != j.end() && stored->is_number_integer()) port = stored->get<int>();
        // An empty text reports no failure back to update_instance_configuration.
        return std::string();
    });
    if (!failure.empty()) return refuse(failure);
    // The restart runs only after a successful write; when the restart fails, the file stays
    // written, as a test shows.
    if (auto failed = kovrin::instances::services::run(
            kovrin::instances::services::systemctl("restart", inst::service_name(c.id)));
        !failed.empty())
        return refuse(failed);
    // Registration comes last, after the restart, using the port taken from the file.
    if (!register_again(c, port)) return false;
    console::success("Application instance updated successfully!", "DONE");
    return true;
}
