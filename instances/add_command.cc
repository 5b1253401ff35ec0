/*
 * Runs the add command: routine_add fills one new_instance through a chain of take_* steps, each
 * reading an option or, in interactive mode, asking, and each returning false after reporting a
 * refusal, so the && chain stops at the first one. The kind is taken first because later steps
 * branch on it: a dashboard's ID is fixed, only a core has a template and production flag, and
 * only an adapter has exchange settings. After a summary and a confirmation, create hands the JSON
 * from configuration_of to inst::create_instance, and registration on a dashboard or core follows
 * only when that succeeded.
 */
#include "instances/add_command.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dialogue/dialogue.h"
#include "dialogue/options.h"
#include "foundations/codes.h"
#include "foundations/commons.h"
#include "foundations/console.h"
#include "foundations/validation.h"
#include "instances/instance_answers.h"
#include "instances/instance_files.h"
#include "instances/registration.h"
#include "instances/registry.h"

namespace {
namespace console = kovrin::console;
namespace inst = kovrin::instances;
using kovrin::application;
using nlohmann::json;

// Every dashboard gets this ID, so the existence check in take_id refuses a second dashboard on
// the same machine.
const std::string DASHBOARD_ID = "dashboard";

// Holds the answers collected so far on top of the shared ones this file uses (comment, dashboard,
// core, letter and values). A kind or tpl of zero means none was chosen; tpl stays zero for every
// kind but a core, which is how show_summary and configuration_of know to leave the template out.
struct new_instance : inst::shared_answers {
    application kind = static_cast<application>(0);
    std::string id;
    kovrin::algo::tpl tpl = static_cast<kovrin::algo::tpl>(0);
    int port = 0;
    int unit_id = 0;
    bool production = false;
    int log = -1;
};

using inst::refuse;

bool refuse_with_help(const std::string& message) {
    return inst::refuse_with_help(message, *desc_add);
}

// The type is required unless the user is being asked; str_to_code returns 0 for a name it does
// not know.
bool take_kind(const inst::answers& in, new_instance& n) {
    if (!in.asking() && !in.given("inc"))
        return refuse_with_help("You should specify application type");
    const std::string text =
        in.text("inc",
                "Enter the application type (\033[94mzq-core\033[0m, \033[94mzq-adapter\033[0m or "
                "\033[94mzq-dashboard\033[0m):");
    n.kind = kovrin::application_helper::str_to_code(text);
    if (n.kind == 0) return refuse("Unknown application type \"" + text + "\"");
    // Only these three have a program to run; a unit without a start line
    // could never start.
    if (n.kind != application::core && n.kind != application::adapter &&
        n.kind != application::dashboard)
        return refuse("Application type \"" +
                      kovrin::application_helper::code_to_str(n.kind, false) +
                      "\" can't be added: only zq-core, zq-adapter and zq-dashboard instances can "
                      "be created");
    return true;
}

// A dashboard's ID is fixed and may not be given; any other kind takes the given or asked ID, and
// an empty one is replaced by 8 random characters.
bool take_id(const inst::answers& in, new_instance& n) {
    if (n.kind == application::dashboard) {
        if (in.given("id"))
            return refuse(
                "You should not specify the ID for a dashboard instance because it will always "
                "be \"dashboard\"");
        n.id = DASHBOARD_ID;
    } else {
        n.id =
            in.text("id", "Enter the application ID (alphanumeric, leave empty to auto-generate):");
        if (n.id.empty()) n.id = kovrin::commons::random_string(8);
    }
    // Runs on every ID, generated ones included, and before the existence check, so a text such as
    // "../c1" is refused for its shape and never looked up.
    if (auto refusal = kovrin::validation::identifier(n.id); !refusal.empty())
        return refuse(refusal);
    if (application_exists(n.id))
        return refuse("Application with ID \"" + n.id + "\" is already exists");
    return true;
}

bool take_template(const inst::answers& in, new_instance& n) {
    if (n.kind != application::core) return true;
    if (!in.asking() && !in.given("tpl"))
        return refuse_with_help("You should specify trade core template");
    const std::string text = in.text("tpl", "Enter the trade core template (\033[94m2+X\033[0m):");
    n.tpl = kovrin::algo::tpl_helper::str_to_code(text);
    if (static_cast<int>(n.tpl) == 0) return refuse("Unknown trade core template \"" + text + "\"");
    return true;
}

// Only a dashboard may go without a port from the options or an answer; choosing and checking the
// value is left to inst::take_port.
bool take_port(const inst::answers& in, new_instance& n) {
    if (n.kind != application::dashboard && !in.given("port") && !in.asking())
        return refuse_with_help("You should specify base port number");
    return inst::take_port(in, n.kind, n.id, inst::purpose::create, n.port);
}

// A given option is read as a bool; otherwise an empty answer keeps the default false.
void take_production(const inst::answers& in, new_instance& n) {
    if (n.kind != application::core) return;
    if (in.given("production")) {
        n.production = in.value<bool>("production");
        return;
    }
    const std::string text =
        in.text("production", "Is this core works in production mode (y/n, leave empty to NO):");
    if (!text.empty()) n.production = text == "y";  // "Y" and anything else mean no
}

// Every kind but an adapter passes without reading anything.
bool take_adapter(const inst::answers& in, new_instance& n) {
    return n.kind != application::adapter ||
           inst::take_adapter(in, inst::purpose::create,
                              "Enter the Trade Core Address (HTTP host, leave empty to skip):",
                              "Enter the EG REST API Address:", n);
}

void show_summary(const new_instance& n) {
    std::vector<dialogue::row> rows = {
        {"Type", kovrin::application_helper::code_to_str(n.kind, false)},
        {"Port", std::to_string(n.port)},
        {"Log", std::to_string(n.log)},
        {"ID", n.id},
    };
    const auto& v = n.values;
    inst::add_row(rows, static_cast<int>(n.tpl) != 0, "Template",
                  kovrin::algo::tpl_helper::code_to_str(n.tpl));
    // Unit ID is shown only when a value above zero was taken.
    inst::add_row(rows, n.unit_id > 0, "Unit ID", std::to_string(n.unit_id));
    inst::add_row(rows, true, "Production mode", n.production ? "YES" : "NO");
    inst::add_shared_rows(rows, n);
    inst::add_row(rows, "EG REST API Address", v.eg_rest_api);
    inst::add_row(rows, "EG WS API Private Address", v.eg_websocket_private_api);
    inst::add_row(rows, "EG WS API Public Address", v.eg_websocket_public_api);
    inst::add_credential_rows(rows, v);
    dialogue::summary(
        "NEW APPLICATION",
        "You're about to add new KOVRIN ROBOT application instance on this machine:", rows, 20);
}

json configuration_of(const new_instance& n) {
    json j = json::object();
    j["app"] = static_cast<int32_t>(n.kind);
    j["id"] = n.id;
    // An adapter's values are taken only for an adapter; the other members
    // are written when given, "production" always.
    inst::adapter_settings s = inst::given_settings(n, n.port, n.log, n.unit_id);
    s.production = n.production;
    inst::store(j, s);
    // tpl is non-zero only for a core, so only a core's configuration gets the template member.
    if (static_cast<int>(n.tpl) != 0) {
        inst::core_settings core;
        core.tpl = static_cast<int32_t>(n.tpl);
        inst::store(j, core);
    }
    return j;
}

// Directory, configuration file, unit file, daemon-reload; the first
// failure is reported and ends the creation.
bool create(const new_instance& n) {
    const std::string failure = inst::create_instance(n.id, n.kind, n.comment, configuration_of(n));
    // An empty string means every step succeeded; otherwise refuse reports it and its result is
    // returned, as at every other refusal.
    return failure.empty() || refuse(failure);
}
}  // namespace

bool routine_add(const po::variables_map& options) {
    const inst::answers in(options, interactive(options));
    if (in.asking())
        console::message(
            "This master will guide you through the process of adding a KOVRIN ROBOT "
            "application instance to this machine",
            "ADDING APPLICATION");
    new_instance n;
    // Order matters: take_id reads n.kind for the dashboard case, and take_port needs both the
    // kind and the ID.
    if (!take_kind(in, n) || !take_id(in, n) || !take_template(in, n) || !take_port(in, n) ||
        !inst::take_unit_id(in, n.kind,
                            "Enter the Unit ID (numeric, leave empty to skip):", n.unit_id))
        return false;
    // Reading the production flag cannot refuse, so it stands outside the chain.
    take_production(in, n);
    if (!inst::take_comment_and_dashboard(
            in, n.kind, "Enter comment (alphanumeric, leave empty to skip):",
            "Enter the Dashboard Address (HTTP host, leave empty to skip):", n) ||
        !inst::take_log(in, inst::purpose::create,
                        "Enter the log preservation period (default = 0 days):", n.log) ||
        !take_adapter(in, n))
        return false;

    show_summary(n);
    if (!dialogue::confirm()) return false;
    if (!create(n)) return false;

    // A failed registration reports itself; the instance stays created.
    if (!n.dashboard.empty())
        kovrin::do_register_on_dashboard(n.dashboard, n.kind, n.id, global_address, n.port);
    // On-core registration needs both an adapter and a core address; the symbol letter is sent
    // with it.
    if (n.kind == application::adapter && !n.core.empty())
        kovrin::do_register_on_core(n.core, n.id, global_address, n.port, n.letter);
    console::success("Application instance created successfully!", "DONE");
    return true;
}
