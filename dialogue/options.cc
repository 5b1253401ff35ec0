/*
 * Holds the option descriptions of every command as heap objects behind global pointers, which
 * build_descriptions fills once and which are never freed. main_description and main_positional
 * parse the command word and the remaining arguments, and reparse then parses those remaining
 * tokens again with the description of the chosen command. option_text and the switch readers read
 * the resulting variables_map, treating an absent option as "" or false.
 */
#include "dialogue/options.h"

#include <string>
#include <vector>

// Each pointer is null until build_descriptions runs, so code that dereferences one earlier
// reaches a null pointer.
po::options_description* desc_deploy = nullptr;
po::options_description* desc_add = nullptr;
po::options_description* desc_edit = nullptr;
po::options_description* desc_kill = nullptr;
po::options_description* desc_start = nullptr;
po::options_description* desc_stop = nullptr;
po::options_description* desc_restart = nullptr;
po::options_description* desc_register = nullptr;
po::options_description* desc_user_add = nullptr;
po::options_description* desc_user_remove = nullptr;
po::options_description* desc_status = nullptr;
po::options_description* desc_export = nullptr;
po::options_description* desc_apply = nullptr;

namespace {
using std::string;

// The options that add and edit share, after add's own "inc", "port", "id"
// and "tpl" (edit: "id", then "port").
void add_instance_options(po::options_description& d) {
    // Shared by add and edit so that both accept the same instance fields; help lists these after
    // each command's own leading options.
    d.add_options()(
        "log", po::value<string>(),
        "Log files preservation (in days, where 0 = today only, 1 = today + one day in past etc.)")(
        "unit-id", po::value<int>(), "Trade Unit Identifier (optional)")(
        "production", po::value<bool>(),
        "Core running in production mode flag (optional, default is FALSE)")(
        "comment", po::value<string>(), "User-friendly information text block (optional)")(
        "dashboard-address", po::value<string>(),
        "Host name of the dashboard to register on (optional)")(
        "core-address", po::value<string>(),
        "Host name of the trade core to register on (optional, for adapter only)")(
        "symbol-letter", po::value<string>(), "Instrument alphabetical index (A, B, C etc.)")(
        "symbol-exchange", po::value<string>(), "Exchange ID (currently supported: Okx, Bitmex)")(
        "symbol-account", po::value<string>(),
        "Exchange account name (alphanumerical, e.g. 4410-kxvt)")(
        "EG-rest-api", po::value<string>(), "Exchange Gateway address for REST API Endpoint")(
        "EG-websocket-private-api", po::value<string>(),
        "Exchange Gateway address for WS API Private Endpoint")(
        "EG-websocket-public-api", po::value<string>(),
        "Exchange Gateway address for WS API Public Endpoint")(
        "symbol-API-key", po::value<string>(), "Exchange API Key")(
        "symbol-API-passphrase", po::value<string>(), "Exchange API Passphrase")(
        "symbol-API-secret", po::value<string>(), "Exchange API Secret")(
        "rpc-endpoint", po::value<string>(), "Blockchain RPC Gateway")(
        "wallet-address", po::value<string>(), "Blockchain Wallet Address")(
        "wallet-key", po::value<string>(), "Blockchain Wallet Private Key");
}

// Allocates a description whose only option is "id"; the caller keeps the pointer in one of the
// globals for the whole run.
po::options_description* id_only(const char* caption) {
    auto* d = new po::options_description(caption);
    d->add_options()("id", po::value<string>(), "Application Identifier");
    return d;
}
}  // namespace

void build_descriptions() {
    // desc_add serves as the built marker, so a second call returns at once and the pointers
    // handed out earlier stay valid.
    if (desc_add != nullptr) return;

    desc_deploy = new po::options_description("DEPLOY: Allowed options");
    desc_deploy->add_options()("address", po::value<string>(),
                               "Current host (domain name) without URL Scheme")(
        "device", po::value<string>(), "Current device title")("os", po::value<string>(),
                                                               "Current OS title");

    desc_add = new po::options_description("ADD: Allowed options");
    desc_add->add_options()(
        "inc", po::value<string>(),
        "Application Type (currently supported \"zq-core\", \"zq-adapter\", \"zq-dashboard\")")(
        "port", po::value<int>(), "Application base port number (preferably in range 45001-50000)")(
        "id", po::value<string>(), "Application Identifier (optional, will be generated if omit)")(
        "tpl", po::value<string>(), "Trading Template (currently supported \"2+X\")");
    // Added after the four options above, so help shows inc, port, id and tpl first.
    add_instance_options(*desc_add);

    desc_edit = new po::options_description("EDIT: Allowed options");
    desc_edit->add_options()("id", po::value<string>(), "Application Identifier")(
        "port", po::value<int>(), "Application base port number (preferably in range 45001-50000)");
    add_instance_options(*desc_edit);

    desc_kill = id_only("KILL: Allowed options");
    desc_start = id_only("START: Allowed options");
    desc_stop = id_only("STOP: Allowed options");
    desc_restart = id_only("RESTART: Allowed options");

    desc_register = new po::options_description("REGISTER: Allowed options");
    desc_register->add_options()("id", po::value<string>(), "Application Identifier")(
        "dbd", po::value<string>(), "Dashboard address (host)")("core", po::value<string>(),
                                                                "Core address (host)")(
        "letter", po::value<string>(), "Symbol Letter (for Core registration only)");

    // Both user_add and user_edit parse their arguments with this description, since they take the
    // same three options.
    desc_user_add = new po::options_description("ADD: Allowed options");
    desc_user_add->add_options()("id", po::value<string>(), "Application Identifier")(
        "username", po::value<string>(), "User's name")("password", po::value<string>(),
                                                        "User's password");

    desc_user_remove = new po::options_description("USER_REMOVE: Allowed options");
    desc_user_remove->add_options()("id", po::value<string>(), "Application Identifier")(
        "username", po::value<string>(), "User's name");

    desc_status = new po::options_description("STATUS: Allowed options");
    // bool_switch with a false default makes the option present in every parsed map, so reading it
    // never needs an absent case.
    desc_status->add_options()("json", po::bool_switch()->default_value(false),
                               "Print the instances and their service states as one JSON array");

    desc_export = new po::options_description("EXPORT: Allowed options");
    desc_export->add_options()("with-secrets", po::bool_switch()->default_value(false),
                               "Write the secrets as they are stored (otherwise \"novalue\")")(
        "output", po::value<string>(), "Write the document to this file (mode 0600)");

    desc_apply = new po::options_description("APPLY: Allowed options");
    desc_apply->add_options()("file", po::value<string>(),
                              "The document the machine should match (from export)")(
        "prune", po::bool_switch()->default_value(false),
        "Kill the instances that the document does not list")(
        "json", po::bool_switch()->default_value(false),
        "Print the result as one JSON object and nothing else");
}

// Returned by value and built anew on each call; only "command" and "subargs" take values, and the
// rest are switches.
po::options_description main_description() {
    po::options_description d("Allowed commands");
    d.add_options()("command", po::value<string>(), "command to execute")(
        "subargs", po::value<std::vector<string>>(), "Arguments for command")(
        "interactive,i", po::bool_switch()->default_value(false), "")(
        "yes,y", po::bool_switch()->default_value(false), "Answer every confirmation with consent")(
        "dry-run", po::bool_switch()->default_value(false),
        "Show what the command would do and change nothing")(
        "build,b", po::bool_switch()->default_value(false), "Show current build number and exit")(
        "commit,c", po::bool_switch()->default_value(false),
        "Show current GIT commit SHA and exit");
    return d;
}

po::positional_options_description main_positional() {
    po::positional_options_description p;
    // The first positional token becomes the command, and the count -1 sends every later
    // positional token to subargs.
    p.add("command", 1).add("subargs", -1);
    return p;
}

po::options_description deploy_parse_description() {
    po::options_description d("Allowed options");
    d.add_options()("address", po::value<string>(), "")("os", po::value<string>(), "")(
        "device", po::value<string>(), "");
    return d;
}

void reparse(const po::parsed_options& first, const po::options_description& desc,
             po::variables_map& vm, unknown_words unknown) {
    // Yields the tokens of the first parse that were unknown options or positional words, in their
    // original order, and the first of them is the command word. For the arguments user_add --id
    // c1 the tokens are user_add, --id and c1, so the second parse sees only --id c1.
    std::vector<string> tokens = po::collect_unrecognized(first.options, po::include_positional);
    if (!tokens.empty()) tokens.erase(tokens.begin());
    po::command_line_parser parser(tokens);
    parser.options(desc);
    // Without allow_unregistered, any word that desc does not declare makes parser.run throw
    // po::error.
    if (unknown == unknown_words::ignored) parser.allow_unregistered();
    po::store(parser.run(), vm);
    // Runs the notifiers of desc; a rejected value throws po::error here, after the values have
    // already been stored in vm.
    po::notify(vm);
}

std::string option_text(const po::variables_map& vm, const char* name) {
    // Meant only for options declared as strings: for an int option such as port, as<string>
    // throws boost::bad_any_cast.
    return vm.count(name) ? vm[name].as<string>() : string();
}

bool interactive(const po::variables_map& vm) {
    // The count check comes first, so a map that lacks the switch, such as one filled by reparse
    // with a command's own description, gives false.
    return vm.count("interactive") && vm["interactive"].as<bool>();
}

bool consent_given(const po::variables_map& vm) { return vm.count("yes") && vm["yes"].as<bool>(); }

bool dry_run(const po::variables_map& vm) {
    return vm.count("dry-run") && vm["dry-run"].as<bool>();
}
