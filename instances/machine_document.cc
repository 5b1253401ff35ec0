/*
 * Converts between the machine's instances and a JSON document {"instances":[...]}, and plans the
 * steps that make the machine match such a document. export_document writes each configuration
 * with its state, secrets replaced by "novalue" unless asked for. read_document checks every
 * member of every element and gathers the problems. plan compares the result with the current
 * instances and yields kill, stop, change, create and start actions, or problems instead. A
 * "novalue" secret keeps the stored one, so an exported document can be edited and applied without
 * holding secrets. describe and to_json render actions with secrets masked.
 */
#include "instances/machine_document.h"

#include <array>
#include <climits>
#include <set>

#include "foundations/validation.h"
#include "instances/instance_settings.h"

namespace kovrin::instances {

namespace {
using nlohmann::json;

enum class member_type { integer, text, boolean, users };

struct member_rule {
    const char* key;
    member_type type;
};

// Every member a configuration file may hold besides "app" and "id": the
// settings model's and those a core writes about its adapters.
constexpr std::array<member_rule, 29> MEMBERS{{
    {"port", member_type::integer},
    {"unit_id", member_type::integer},
    {"comment", member_type::text},
    {"log", member_type::integer},
    {"production", member_type::boolean},
    {"tpl", member_type::integer},
    {"users", member_type::users},
    {"exchange", member_type::integer},
    {"ticker", member_type::text},
    {"symbol_account", member_type::text},
    {"EG_rest_api", member_type::text},
    {"EG_websocket_public_api", member_type::text},
    {"EG_websocket_private_api", member_type::text},
    {"api_key", member_type::text},
    {"api_passphrase", member_type::text},
    {"api_secret", member_type::text},
    {"endpoint", member_type::text},
    {"wallet", member_type::text},
    {"key", member_type::text},
    {"account", member_type::text},
    {"adapter_a_host", member_type::text},
    {"adapter_a_port", member_type::integer},
    {"adapter_b_host", member_type::text},
    {"adapter_b_port", member_type::integer},
    {"adapter_c_host", member_type::text},
    {"adapter_c_port", member_type::integer},
    {"adapter_d_host", member_type::text},
    {"adapter_d_port", member_type::integer},
    {"state", member_type::text},
}};

// A linear search over MEMBERS that gives nullptr for a key not listed, which read_element reports
// as an unknown member.
const member_rule* rule_of(const std::string& key) {
    for (const auto& rule : MEMBERS)
        if (key == rule.key) return &rule;
    return nullptr;
}

constexpr int DASHBOARD_PORT = 443;
// The text export_document puts in place of a secret; read back, it means keep the stored value.
const std::string NOVALUE = "novalue";
const std::string DASHBOARD_ID = "dashboard";

// True only for an integer that fits a 32-bit int. Unsigned values are compared with INT32_MAX
// alone, signed ones with both bounds, and floating-point values are false. For example,
// 3000000000 and -3000000000 fail while -1 passes.
bool is_int32(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= INT32_MAX;
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        return n >= INT32_MIN && n <= INT32_MAX;
    }
    return false;
}

std::string type_problem(const json& v, member_type type) {
    switch (type) {
        case member_type::integer:
            // A fractional value such as 1.5 fails here, and so does 1.0, which is parsed as
            // floating point.
            if (!v.is_number_integer()) return "must be a whole number";
            if (!is_int32(v)) return "is out of range";
            return "";
        case member_type::text:
            return v.is_string() ? "" : "must be a string";
        case member_type::boolean:
            return v.is_boolean() ? "" : "must be true or false";
        case member_type::users:
            if (!v.is_object()) return "must be an object of user names and passwords";
            for (const auto& [name, password] : v.items())
                if (!password.is_string())
                    return "the password of \"" + name + "\" must be a string";
            return "";
    }
    return "";
}

// The value's own problem by the input rules, after its type is right.
std::string value_problem(const std::string& key, const json& v) {
    // Each get matches the type type_problem has already confirmed for this key, so none of them
    // throws.
    if (key == "port") return validation::port(v.get<std::int64_t>());
    if (key == "comment") return validation::comment(v.get<std::string>());
    if (key == "log" && v.get<std::int64_t>() < 0) return "must not be negative";
    // An exchange or template code counts as known when its helper gives a non-empty name for it.
    if (key == "exchange" &&
        ExchangeHelper::code_to_str(static_cast<Exchange>(v.get<std::int32_t>())).empty())
        return "unknown exchange " + v.dump();
    if (key == "tpl" &&
        algo::tpl_helper::code_to_str(static_cast<algo::tpl>(v.get<std::int32_t>())).empty())
        return "unknown trade core template " + v.dump();
    if (key == "state" && v != "started" && v != "stopped")
        return "must be \"started\" or \"stopped\"";
    return "";
}

// Only these three kinds may appear in a document; any other code is refused with a hint listing
// the accepted numbers.
bool addable(application app) {
    return app == application::core || app == application::adapter || app == application::dashboard;
}

// One element, checked member by member; `where` is its path.
void read_element(const json& e, const std::string& where, std::vector<std::string>& problems,
                  described_instance& d) {
    // A non-object element gets one problem, and none of its members is checked.
    if (!e.is_object()) {
        problems.push_back(where + ": must be a JSON object");
        return;
    }
    // Problems accumulate across elements, so the count taken before this one tells whether this
    // element added any.
    const size_t before = problems.size();
    for (const auto& [key, value] : e.items()) {
        const std::string path = where + "." + key;
        if (key == "app") {
            // Each check guards the next: the type and the 32-bit range come before the cast to
            // application.
            if (!value.is_number_integer() || !is_int32(value) ||
                !addable(static_cast<application>(value.get<std::int32_t>())))
                problems.push_back(path + ": unknown application kind " + value.dump() +
                                   " (2 for zq-core, 3 for zq-adapter, 4 for zq-dashboard)");
            continue;
        }
        if (key == "id") {
            if (!value.is_string()) {
                problems.push_back(path + ": must be a string");
            } else if (auto refusal = validation::identifier(value.get<std::string>());
                       !refusal.empty()) {
                problems.push_back(path + ": " + refusal);
            }
            continue;
        }
        const member_rule* rule = rule_of(key);
        if (rule == nullptr) {
            problems.push_back(path + ": unknown member");
            continue;
        }
        std::string problem = type_problem(value, rule->type);
        if (problem.empty()) problem = value_problem(key, value);
        if (!problem.empty()) problems.push_back(path + ": " + problem);
    }
    // Absent required members are reported after the loop, alongside any problems of the members
    // that are present.
    for (const char* required : {"app", "id"})
        if (!e.contains(required)) problems.push_back(where + "." + required + ": is missing");
    // d is filled only from an element with no problem, so the gets below find app and id of the
    // right types.
    if (problems.size() != before) return;

    d.app = static_cast<application>(e["app"].get<std::int32_t>());
    d.id = e["id"].get<std::string>();
    // These two checks run after d is filled; a problem they add still makes read_document discard
    // the whole result.
    if (d.app == application::dashboard && d.id != DASHBOARD_ID)
        problems.push_back(where + ".id: a dashboard's identifier is always \"dashboard\"");
    if (d.app == application::dashboard && e.contains("port") && e["port"] != DASHBOARD_PORT)
        problems.push_back(where + ".port: a dashboard's port is always 443");
    // The configuration keeps app and id but drops state. started is set only when state is
    // present, and otherwise stays as it was.
    d.configuration = e;
    d.configuration.erase("state");
    if (e.contains("state")) d.started = e["state"] == "started";
}

bool is_novalue(const json& v) { return v.is_string() && v.get<std::string>() == NOVALUE; }

// The users object to write: a password "novalue" keeps the stored one, and
// a new user without one is left out.
json resolved_users(const json& wanted, const json* stored) {
    json users = json::object();
    // For example, wanted {"a":"novalue","b":"pw"} with stored {"a":"old"} gives
    // {"a":"old","b":"pw"}. With no stored object, or one without "a", user a is dropped; users
    // absent from wanted are dropped too.
    for (const auto& [name, password] : wanted.items()) {
        if (!is_novalue(password)) {
            users[name] = password;
        } else if (stored != nullptr && stored->is_object() && stored->contains(name)) {
            users[name] = (*stored)[name];
        }
    }
    return users;
}

// The configuration of a new instance: secrets "novalue" left out, a
// dashboard's port set as the add command sets it.
json creation_of(const described_instance& d) {
    json j = json::object();
    for (const auto& [key, value] : d.configuration.items()) {
        if (key == "users") {
            // A new instance has nothing stored, so a user whose password is "novalue" is left
            // out.
            j[key] = resolved_users(value, nullptr);
        } else if (!(is_secret_member(key) && is_novalue(value))) {
            j[key] = value;
        }
    }
    if (d.app == application::dashboard && !j.contains("port")) j["port"] = DASHBOARD_PORT;
    return j;
}

std::optional<std::int64_t> port_of(const json& configuration) {
    const auto found = configuration.find("port");
    // A port that is absent or not an integer gives nothing, so such an instance takes part in no
    // port comparison.
    if (found == configuration.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
}

json masked(const std::string& key, const json& value) {
    // Non-secret members and null values, such as the before of a newly added member, pass through
    // unmasked; a secret is wrapped in a one-member object so with_secrets_masked can mask it by
    // its key.
    if (!is_secret_member(key) || value.is_null()) return value;
    return with_secrets_masked(json::object({{key, value}}))[key];
}

const char* word_of(action::kind k) {
    switch (k) {
        case action::kind::kill:
            return "kill";
        case action::kind::stop:
            return "stop";
        case action::kind::change:
            return "change";
        case action::kind::create:
            return "create";
        case action::kind::start:
            return "start";
    }
    return "";
}
}  // namespace

// Of the systemd ActiveState values, only active, activating and reloading count; inactive,
// failed, deactivating and any other text do not.
bool counts_as_started(const std::string& active_state) {
    return active_state == "active" || active_state == "activating" || active_state == "reloading";
}

json export_document(const std::vector<described_instance>& instances, bool with_secrets) {
    json list = json::array();
    for (const auto& d : instances) {
        // Without secrets, every secret member becomes "novalue". plan treats that as keeping the
        // stored secret, so an exported document can be applied back unchanged.
        json e = with_secrets ? d.configuration
                              : with_secrets_replaced(d.configuration,
                                                      [](const std::string&) { return NOVALUE; });
        // An unknown state is exported as "stopped".
        e["state"] = d.started.value_or(false) ? "started" : "stopped";
        list.push_back(std::move(e));
    }
    return json::object({{"instances", std::move(list)}});
}

std::vector<std::string> read_document(const std::string& text,
                                       std::vector<described_instance>& out) {
    // Exceptions are off here, so invalid JSON comes back as a discarded value instead of
    // throwing.
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) return {"The document is not valid JSON"};
    if (!document.is_object()) return {"The document must be a JSON object {\"instances\":[...]}"};
    std::vector<std::string> problems;
    // Only "instances" is allowed at the top level; other keys are reported and checking goes on.
    for (const auto& [key, value] : document.items())
        if (key != "instances") problems.push_back(key + ": unknown member");
    const auto list = document.find("instances");
    if (list == document.end()) {
        problems.push_back("instances: is missing");
        return problems;
    }
    if (!list->is_array()) {
        problems.push_back("instances: must be an array");
        return problems;
    }
    // Elements are read into a separate vector, so out changes only when the whole document is
    // free of problems.
    std::vector<described_instance> read(list->size());
    std::map<std::string, size_t> ids;
    std::map<std::int64_t, size_t> ports;
    for (size_t i = 0; i < list->size(); ++i) {
        const std::string where = "instances[" + std::to_string(i) + "]";
        const size_t before = problems.size();
        read_element((*list)[i], where, problems, read[i]);
        // An element with its own problems takes no part in the duplicate checks, so its id and
        // port are not claimed.
        if (problems.size() != before) continue;
        // emplace keeps the first index for an id, and a later duplicate names it; for example, a
        // second "c1" at index 3 cites instances[0] when that index holds the first.
        if (const auto [first, fresh] = ids.emplace(read[i].id, i); !fresh)
            problems.push_back(where + ".id: \"" + read[i].id +
                               "\" is already the id of instances[" +
                               std::to_string(first->second) + "]");
        if (const auto port = port_of(read[i].configuration))
            if (const auto [first, fresh] = ports.emplace(*port, i); !fresh)
                problems.push_back(where + ".port: " + std::to_string(*port) +
                                   " is already the port of instances[" +
                                   std::to_string(first->second) + "]");
    }
    if (problems.empty()) out = std::move(read);
    return problems;
}

std::vector<std::string> plan(const std::vector<described_instance>& desired,
                              const machine_state& current, bool prune,
                              std::vector<action>& actions) {
    std::vector<std::string> problems;
    std::vector<action> planned;
    std::map<std::string, const described_instance*> have;
    for (const auto& c : current) have[c.id] = &c;
    std::set<std::string> listed;
    for (const auto& d : desired) listed.insert(d.id);

    // Ports of the instances that stay without being described.
    std::map<std::int64_t, std::string> kept_ports;
    for (const auto& c : current) {
        if (listed.count(c.id)) continue;
        // With prune, every current instance the document omits is killed, and these kills come
        // before all other actions. Without prune, such an instance stays and its port is
        // reserved.
        if (prune) {
            action a;
            a.what = action::kind::kill;
            a.id = c.id;
            a.app = c.app;
            planned.push_back(std::move(a));
        } else if (const auto port = port_of(c.configuration)) {
            kept_ports[*port] = c.id;
        }
    }

    // The port each described instance ends up with: the document's, or the
    // stored one that it keeps.
    std::map<std::int64_t, size_t> described_ports;
    for (size_t i = 0; i < desired.size(); ++i) {
        const auto& d = desired[i];
        const std::string where = "instances[" + std::to_string(i) + "]";
        const auto found = have.find(d.id);
        auto port = port_of(d.configuration);
        // A described instance without a port keeps its stored one, which then counts in the clash
        // checks.
        if (!port && found != have.end()) port = port_of(found->second->configuration);
        if (port) {
            // The final ports are compared, not the stored ones, so listed instances may swap
            // ports: a at 45001 and b at 45002, described as 45002 and 45001, raise no problem.
            if (const auto taken = kept_ports.find(*port); taken != kept_ports.end())
                problems.push_back(where + ".port: " + std::to_string(*port) +
                                   " is the port of the instance \"" + taken->second +
                                   "\", which the document does not list");
            else if (const auto [first, fresh] = described_ports.emplace(*port, i); !fresh)
                problems.push_back(where + ".port: " + std::to_string(*port) +
                                   " is also the port of instances[" +
                                   std::to_string(first->second) + "]");
        }
        // A new instance gets a create, then a start only when the document says started; an
        // omitted state plans no start.
        if (found == have.end()) {
            action create;
            create.what = action::kind::create;
            create.id = d.id;
            create.app = d.app;
            create.configuration = creation_of(d);
            // A dashboard is exempt because creation_of has already given it port 443.
            if (d.app != application::dashboard && !create.configuration.contains("port"))
                problems.push_back(where + ".port: is missing (a new instance needs one)");
            planned.push_back(std::move(create));
            if (d.started.value_or(false)) {
                action start;
                start.what = action::kind::start;
                start.id = d.id;
                start.app = d.app;
                planned.push_back(std::move(start));
            }
            continue;
        }
        const described_instance& c = *found->second;
        // An existing instance cannot change kind; it gets a problem and no actions.
        if (c.app != d.app) {
            problems.push_back(where + ".app: the instance \"" + d.id + "\" is a " +
                               application_helper::code_to_str(c.app, false) +
                               " and cannot become another kind");
            continue;
        }
        const bool running = c.started.value_or(false);
        // An omitted state keeps the current one, and an unknown current state counts as stopped.
        const bool stays_started = d.started.value_or(running);
        action change;
        change.what = action::kind::change;
        change.id = d.id;
        change.app = d.app;
        // Only the document's members are compared, so a stored member the document leaves out
        // yields no change entry.
        for (const auto& [key, value] : d.configuration.items()) {
            if (key == "app" || key == "id") continue;
            const auto stored = c.configuration.find(key);
            // before is null when the member is new; the change then records a null before, which
            // describe shows as "(none)".
            const json* before = stored == c.configuration.end() ? nullptr : &*stored;
            json after = value;
            if (key == "users") {
                after = resolved_users(value, before);
            } else if (is_secret_member(key) && is_novalue(value)) {
                continue;  // keeps the stored secret
            }
            // Equal values make no entry, so applying an exported document again plans nothing for
            // an instance whose state also matches.
            if (before != nullptr && *before == after) continue;
            change.changes.push_back({key, before != nullptr ? *before : json(), after});
            change.configuration[key] = after;
        }
        // The order is stop, change, start. A running instance to be stopped stops before its
        // change, which then needs no restart; a stopped one to be started is changed first and
        // started after.
        if (running && !stays_started) {
            action stop;
            stop.what = action::kind::stop;
            stop.id = d.id;
            stop.app = d.app;
            planned.push_back(std::move(stop));
        }
        if (!change.changes.empty()) {
            // For example, an instance that is running, stays started and has its port changed
            // from 45001 to 45002 gets one change with restart and no stop or start.
            change.restart = running && stays_started;
            planned.push_back(std::move(change));
        }
        if (!running && stays_started) {
            action start;
            start.what = action::kind::start;
            start.id = d.id;
            start.app = d.app;
            planned.push_back(std::move(start));
        }
    }
    // actions is replaced only when planning found no problem; otherwise it is left as passed in.
    if (problems.empty()) actions = std::move(planned);
    return problems;
}

std::string describe(const action& a) {
    std::string line = std::string(word_of(a.what)) + " " + a.id;
    // For example, a create with port 45001 reads "create c1 (<kind name>, port 45001)", and
    // without a port the part after the kind name is left out.
    if (a.what == action::kind::create)
        line +=
            " (" + application_helper::code_to_str(a.app, false) +
            (a.configuration.contains("port") ? ", port " + a.configuration["port"].dump() : "") +
            ")";
    if (a.what == action::kind::change) {
        std::string members;
        // Each change reads "key before -> after", with values in JSON form and secrets masked,
        // for example "change c1: port 45001 -> 45002; restart".
        for (const auto& c : a.changes)
            members += (members.empty() ? "" : ", ") + c.key + " " +
                       (c.before.is_null() ? "(none)" : masked(c.key, c.before).dump()) + " -> " +
                       masked(c.key, c.after).dump();
        line += ": " + members + (a.restart ? "; restart" : "");
    }
    return line;
}

json to_json(const action& a) {
    // Kill, stop and start carry only action and id. Create adds its masked configuration, and
    // change adds its masked member list and its restart flag.
    json j = {{"action", word_of(a.what)}, {"id", a.id}};
    if (a.what == action::kind::create) j["configuration"] = with_secrets_masked(a.configuration);
    if (a.what == action::kind::change) {
        json changes = json::array();
        for (const auto& c : a.changes)
            changes.push_back({{"member", c.key},
                               {"before", masked(c.key, c.before)},
                               {"after", masked(c.key, c.after)}});
        j["changes"] = std::move(changes);
        j["restart"] = a.restart;
    }
    return j;
}

}  // namespace kovrin::instances
