/*
 * Registers an installed instance, or the configurator daemon itself, with a dashboard, a trade
 * core or both. routine_register gathers the identifier and the peer addresses from options or
 * questions, checks them, shows a summary and waits for confirmation before anything is sent. Each
 * registration builds its JSON request and hands it to send, which posts it and sorts the answer
 * into accepted, refused or unexpected. send reports each failure itself, so callers only see a
 * boolean. The dashboard is contacted before the core, and a failure there ends the run before the
 * core is tried.
 */
#include "instances/registration.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "dialogue/dialogue.h"
#include "dialogue/options.h"
#include "foundations/commons.h"
#include "foundations/console.h"
#include "foundations/exception.h"
#include "foundations/machine.h"
#include "foundations/validation.h"
#include "instances/registry.h"

namespace kovrin {

namespace {
using nlohmann::json;

// Longest part of an unexpected answer that is shown to the user.
constexpr size_t SHOWN_ANSWER_BYTES = 256;

// The texts that tell the two kinds of peer apart.
struct peer_kind {
    // Log prefix; the peer's address is appended to it.
    const char* progress;
    // Prefix for the refusal message the peer sent back.
    const char* refusal;
    // Prefix for the shortened answer that shown produces.
    const char* unexpected;
    // Location passed with each error and exception report about this peer.
    const char* location;
};

const peer_kind DASHBOARD{
    "Registering application instance on dashboard ",
    "Dashboard reported an error during the registration procedure:\r",
    "Dashboard sent an answer that is not a registration answer:\r",
    "do_register_on_dashboard()",
};

const peer_kind CORE{
    "Registering adapter instance on Trade Core ",
    "Trade Core reported an error during the registration procedure:\r",
    "Trade Core sent an answer that is not a registration answer:\r",
    "do_register_on_core()",
};

// The answer in compact form, cut at a character boundary when it is long.
std::string shown(const json& answer) {
    // Compact dump without ASCII escaping; the replace handler turns invalid UTF-8 into a
    // replacement character instead of throwing, so a peer's bad bytes can still be shown.
    std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() <= SHOWN_ANSWER_BYTES) return text;
    size_t cut = SHOWN_ANSWER_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "...";
}

// Sends the request and judges the answer: {"done":true} accepts,
// {"done":false,"message":"..."} refuses with the message, anything else
// is reported as an unexpected answer.
bool send(const peer_kind& peer, const std::string& address, const json& request) {
    console::log(peer.progress + address);
    try {
        // Exceptions of the two caught kinds, from posting or from handling the answer, are
        // reported under this peer's location and end as false.
        const json answer = the_machine().post_json("https://" + address + "/register", request);
        if (answer.is_object()) {
            const auto done = answer.find("done");
            // A done that is not boolean, or {"done":false} without a string message, falls
            // through to the unexpected-answer report.
            if (done != answer.end() && done->is_boolean()) {
                if (done->get<bool>()) return true;
                const auto message = answer.find("message");
                if (message != answer.end() && message->is_string()) {
                    console::error(
                        kovrin::error(peer.refusal + message->get<std::string>(), peer.location),
                        "ERROR");
                    return false;
                }
            }
        }
        console::error(kovrin::error(peer.unexpected + shown(answer), peer.location), "ERROR");
    } catch (const kovrin::exception& e) {
        console::exception(e, peer.location);
    } catch (const std::exception& e) {
        // A request text that is not valid UTF-8 cannot be sent.
        console::exception(e, peer.location);
    }
    return false;
}
}  // namespace

bool do_register_on_dashboard(const std::string& dashboard, const kovrin::application& application,
                              const std::string& id, const std::string& host, const int& port) {
    // The application kind is sent as its int32 code under "type".
    const json request = {
        {"host", host}, {"id", id}, {"port", port}, {"type", static_cast<int32_t>(application)}};
    return send(DASHBOARD, dashboard, request);
}

bool do_register_on_core(const std::string& core, const std::string& id, const std::string& host,
                         const int& port, const std::string& letter) {
    const json request = {{"host", host}, {"id", id}, {"letter", letter}, {"port", port}};
    return send(CORE, core, request);
}

}  // namespace kovrin

namespace {
namespace console = kovrin::console;

const std::string CONFIGURATOR_ID = "configurator";

// The option's text; else, when asking, the answer to `question`; else "".
std::string obtain(const po::variables_map& options, const char* name, bool ask,
                   const std::string& question) {
    // A given option wins even when asking is on; without it and without asking, the empty text
    // means this value was not given.
    if (options.count(name)) return option_text(options, name);
    return ask ? dialogue::ask_line(question) : std::string();
}

// A dashboard or core address that breaks the host rules is refused.
bool acceptable_host(const std::string& address) {
    // Empty means this peer is not wanted; routine_register checks later that at least one peer is
    // given.
    if (address.empty()) return true;
    const std::string refusal =
        kovrin::validation::host(address, kovrin::validation::port_rule::allowed);
    return !dialogue::failed(refusal);
}

// The registry entry of `id`; the configurator daemon itself when no
// instance carries that name.
application_record entry_of(const std::string& id) {
    for (const auto& record : apps)
        if (record.id == id) return record;
    application_record daemon;
    daemon.app = kovrin::application::configurator;
    daemon.id = id;
    daemon.port = kovrin::commons::DAEMON_PORT;
    return daemon;
}
}  // namespace

bool routine_register(const po::variables_map& options) {
    // Questions are asked only when neither id nor dbd came as options, or in interactive mode;
    // with --id and --core alone nothing is asked, so a missing letter is refused.
    const bool ask = (!options.count("id") && !options.count("dbd")) || interactive(options);

    const std::string id = obtain(options, "id", ask, "Enter the application ID (alphanumeric):");
    // The configurator ID skips the registry check because entry_of supplies a daemon record, with
    // DAEMON_PORT, for an ID no instance carries.
    if (id != CONFIGURATOR_ID && dialogue::failed(kovrin::instances::absence_of(id))) return false;
    const std::string dashboard =
        obtain(options, "dbd", ask, "Enter the dashboard address (host):");
    if (!acceptable_host(dashboard)) return false;
    const std::string core = obtain(options, "core", ask, "Enter the core address (host):");
    if (!acceptable_host(core)) return false;
    std::string letter;
    if (!core.empty()) {
        letter = obtain(options, "letter", ask, "Enter the symbol letter:");
        // A core registration needs a letter; this refusal comes before the check that some peer
        // is given.
        if (letter.empty()) return dialogue::refuse("You should specify the Symbol Letter!");
    }
    if (dashboard.empty() && core.empty())
        return dialogue::refuse("You should specify the Dashboard or Core address!");

    const application_record entry = entry_of(id);
    std::vector<dialogue::row> rows = {
        {"ID", id},
        {"Application", kovrin::application_helper::code_to_str(entry.app, false)},
        {"Comment", entry.comment},
    };
    if (!dashboard.empty()) rows.push_back({"Dashboard", dashboard});
    if (!core.empty()) {
        rows.push_back({"Trade Core", core});
        rows.push_back({"Symbol Letter", letter});
    }
    dialogue::summary("REGISTER APPLICATION",
                      "You're about to register a KOVRIN ROBOT application instance:", rows, 20);
    if (!dialogue::confirm()) return false;

    // Dashboard first: if it fails, the core is never contacted; if the core fails afterwards, the
    // dashboard registration already made is not undone here and the result is false.
    if (!dashboard.empty()) {
        if (!kovrin::do_register_on_dashboard(dashboard, entry.app, id, global_address, entry.port))
            return false;
        console::success("Application instance registered on dashboard", "DONE");
    }
    if (!core.empty()) {
        if (!kovrin::do_register_on_core(core, id, global_address, entry.port, letter))
            return false;
        console::success("Application instance registered on core \"" + core + "\" with letter \"" +
                             letter + "\"",
                         "DONE");
    }
    return true;
}
