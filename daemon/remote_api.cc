/*
 * Answers the daemon's HTTP remote commands on six paths, which start, stop, restart, create, edit
 * or kill an application instance. on_http_request sets CORS and JSON headers, refuses an empty
 * body, and hands the target and body to carry_out, which parses the body into a remote_request
 * and routes it. Each route reads its members through that request and checks ok() once before
 * acting. The instance functions return an error text that becomes {"done":true} or
 * {"done":false,"message":...}, and an exception from any step becomes a refusal carrying its
 * text.
 */
#include "daemon/remote_api.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "daemon/ipn/server.h"
#include "daemon/remote_request.h"
#include "foundations/codes.h"
#include "foundations/console.h"
#include "foundations/validation.h"
#include "instances/instance_files.h"
#include "instances/instance_paths.h"
#include "instances/registration.h"
#include "instances/registry.h"
#include "instances/service_commands.h"

namespace http = boost::beast::http;

namespace {
using nlohmann::json;
namespace validation = kovrin::validation;
using kovrin::daemon::remote_request;

// Exact match against the six command paths: a query string or a trailing slash does not match.
bool is_remote_path(std::string_view target) {
    static const char* const paths[] = {"/start", "/stop", "/restart", "/create", "/edit", "/kill"};
    for (const char* path : paths)
        if (target == path) return true;
    return false;
}

std::string done() { return json{{"done", true}}.dump(); }

// Dumps on one line (indent -1), leaves non-ASCII unescaped, and replaces invalid UTF-8 instead of
// throwing.
std::string refused(const std::string& message) {
    // A message may repeat a client's bytes: never let them break the answer.
    return json{{"done", false}, {"message", message}}.dump(-1, ' ', false,
                                                            json::error_handler_t::replace);
}

// The answer of an instance function: its error text, or success.
std::string outcome(const std::string& error) { return error.empty() ? done() : refused(error); }

// Logs the verb, then runs the service action's lines for the instance's service name and answers
// with their error or success. A path outside the three table entries answers done without acting.
std::string service_command(const std::string& path, const std::string& id) {
    using kovrin::instances::services::service_action;
    struct action {
        const char* path;
        const char* verb;
        service_action what;
    };
    static const action actions[] = {
        {"/start", "Starting", service_action::start},
        {"/stop", "Stopping", service_action::stop},
        {"/restart", "Restarting", service_action::restart},
    };
    for (const auto& a : actions) {
        if (path != a.path) continue;
        kovrin::console::log(std::string(a.verb) + " application instance \"" + id +
                             "\" by remote command...");
        return outcome(
            kovrin::instances::services::run_all(kovrin::instances::services::action_lines(
                a.what, kovrin::instances::service_name(id))));
    }
    return done();
}

// The adapter members that /create and /edit share, each read under its
// file key; credentials default to "novalue", which a change reads as "keep
// the stored one".
kovrin::instances::adapter_settings read_adapter(remote_request& r, bool gateways_optional,
                                                 std::string& id) {
    // For /create the four account and gateway members get "" as their default; for /edit they are
    // read with no default.
    const std::optional<std::string> empty =
        gateways_optional ? std::optional<std::string>("") : std::nullopt;
    kovrin::instances::adapter_settings m;
    m.symbol_account = r.text("symbol_account", empty);
    m.eg_websocket_public_api = r.text("EG_websocket_public_api", empty);
    m.eg_websocket_private_api = r.text("EG_websocket_private_api", empty);
    m.eg_rest_api = r.text("EG_rest_api", empty);
    m.api_secret = r.text("api_secret", "novalue");
    m.api_passphrase = r.text("api_passphrase", "novalue");
    m.api_key = r.text("api_key", "novalue");
    m.ticker = r.text("ticker");
    m.exchange = r.integer("exchange");
    m.comment = r.checked("comment", validation::comment);
    m.port = r.port("port");
    id = r.checked("id", validation::identifier);
    return m;
}

// The member "app": "core" or "adapter"; anything else is refused.
std::string application_kind(remote_request& r) {
    // An unknown kind is refused only while the request is still ok. The caller sends any value
    // other than "core" to the adapter branch, whose own ok() check then stops it.
    const std::string app = r.text("app");
    if (r.ok() && app != "core" && app != "adapter")
        r.refuse("Unknown application type \"" + app + "\" (expected \"core\" or \"adapter\")");
    return app;
}

// For a core, every member is read before a single ok() check. The instance is added, and only
// after add_core succeeds is it registered on the dashboard host with global_address; a failed
// registration answers with a refusal.
std::string create(remote_request& r) {
    kovrin::console::log("Creating application instance by remote command...");
    const std::string app = application_kind(r);
    if (app == "core") {
        const std::string password = r.text("password");
        const std::string user = r.text("user");
        const std::string comment = r.checked("comment", validation::comment);
        const int unit = r.integer("unit");
        const int port = r.port("port");
        const std::string id = r.checked("id", validation::identifier);
        const std::string dashboard = r.checked_host("dashboard");
        if (!r.ok()) return refused(r.error());
        const std::string error = kovrin::add_core(id, port, unit, comment, user, password);
        if (!error.empty()) return refused(error);
        return do_register_on_dashboard(dashboard, kovrin::core, id, global_address, port)
                   ? done()
                   : refused("Can't register created instance on dashboard");
    }
    std::string id;
    const auto m = read_adapter(r, true, id);
    const std::string dashboard = r.checked_host("dashboard");
    if (!r.ok()) return refused(r.error());
    const std::string error =
        kovrin::instances::create_adapter(id, kovrin::instances::as_created(m));
    if (!error.empty()) return refused(error);
    return do_register_on_dashboard(dashboard, kovrin::adapter, id, global_address, *m.port)
               ? done()
               : refused("Can't register created instance on dashboard");
}

// Mirrors /create without the dashboard step and without user and password for a core; adapter
// gateway members are read with no default.
std::string edit(remote_request& r) {
    kovrin::console::log("Editing application instance by remote command...");
    const std::string app = application_kind(r);
    if (app == "core") {
        const std::string comment = r.checked("comment", validation::comment);
        const int unit = r.integer("unit");
        const int port = r.port("port");
        const std::string id = r.checked("id", validation::identifier);
        if (!r.ok()) return refused(r.error());
        return outcome(kovrin::edit_core(id, port, unit, comment));
    }
    std::string id;
    const auto m = read_adapter(r, false, id);
    if (!r.ok()) return refused(r.error());
    return outcome(kovrin::instances::change_adapter(id, kovrin::instances::as_changed(m)));
}

// The body is parsed once, and a body that fails to parse is refused before any route runs. Kill,
// start, stop and restart need only a checked id.
std::string carry_out(const std::string& target, const std::string& body) {
    remote_request r(body);
    if (target == "/create") return r.ok() ? create(r) : refused(r.error());
    if (target == "/edit") return r.ok() ? edit(r) : refused(r.error());
    const std::string id = r.checked("id", validation::identifier);
    if (!r.ok()) return refused(r.error());
    if (target == "/kill") {
        kovrin::console::log("Killing application instance \"" + id + "\" by remote command...");
        return outcome(kovrin::kill(id));
    }
    return service_command(target, id);
}
}  // namespace

// Unlike on_http_request, this also requires a non-empty body and a GET or POST method.
bool is_remote_command(const http::request<http::string_body>& request) {
    const auto method = request.method();
    return (method == http::verb::get || method == http::verb::post) && !request.body().empty() &&
           is_remote_path(request.target());
}

// Headers are set before the path check, so even when it returns false for another path the
// response already carries them. On a command path it always fills the body and returns true,
// whatever the method.
bool on_http_request(http::request<http::string_body>& request,
                     http::response<http::string_body>& response) {
    const std::string target(request.target());
    const std::string& body = request.body();
    response.set(http::field::access_control_allow_origin, "*");
    response.set(http::field::content_type, kovrin::ipn::Server::MIME_TYPE_JSON);
    if (!is_remote_path(target)) return false;
    if (body.empty()) {
        // The commonest refusal (probes, load balancers' checks): built once.
        static const std::string empty_request = refused("Empty request");
        response.body() = empty_request;
        return true;
    }
    try {
        response.body() = carry_out(target, body);
    } catch (const std::exception& e) {
        // A shell that cannot start, a file system that fails: the daemon answers and goes on.
        kovrin::console::exception(e, "on_http_request()");
        response.body() = refused(e.what());
    }
    return true;
}
