// The remote command API: requests refused before anything is created,
// changed, removed or run, and the commands carried out on a recording
// machine (command lines in order, files left, the answer to an injected
// failure). /create is run only where it fails before the registration on the
// dashboard, so nothing goes out over the network.
#include "daemon/remote_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "foundations/named_case.h"
#include "instances/machine_test_support.h"

namespace http = boost::beast::http;

namespace {
// What one call to on_http_request leaves behind: whether it claimed the target, and the response
// it filled in either way.
struct answer {
    bool handled;
    http::response<http::string_body> response;
};

// Sends a POST over HTTP/1.1 (version 11) straight to on_http_request, with no server or
// is_remote_command check in between. That is why an empty body still reaches the handler and is
// answered "Empty request".
answer ask(const std::string& target, const std::string& body) {
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.body() = body;
    answer a;
    a.handled = on_http_request(request, a.response);
    return a;
}

// A request that must be refused. named_case is the base, so it comes first in each initializer:
// the first string is the case name, and the next three are target, body and answer.
struct refusal : kovrin::test_support::named_case {
    const char* target;
    const char* body;
    // The exact response body, compared as text, so key order and escaping both count.
    const char* answer;
};

class RemoteApiRefusal : public ::testing::TestWithParam<refusal> {};

// Each case installs a fresh recording machine for the test's scope. Any command line run, or any
// file written or removed, would then show up in effects.
TEST_P(RemoteApiRefusal, AnswersDoneFalseWithTheReason) {
    const auto& c = GetParam();
    kovrin::recording_machine machine;
    kovrin::machine_override installed(machine);
    const answer a = ask(c.target, c.body);
    // gtest evaluates the streamed message only when the expectation fails. front() is therefore
    // reached only when effects holds an entry, and it shows the first thing done.
    EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.response.body(), c.answer);
    // Refusals are ordinary answers, so they carry the JSON content type and the open CORS origin
    // like any other.
    EXPECT_EQ(a.response[http::field::content_type], "application/json");
    EXPECT_EQ(a.response[http::field::access_control_allow_origin], "*");
}

// Only the first refusal is kept. In EditUnknownType the missing id is never reported, because the
// application type is refused first. A port sent as the string "45001" gets the port message,
// since only JSON integers pass. 18446744073709551615 is 2^64−1, above the signed 64-bit maximum.
// The 30-digit unit is too large for any 64-bit integer, so the JSON parser reads it as a
// non-integer. 4294967296 is 2^32: it fits 64 bits but exceeds 2147483647. Each б takes two bytes
// in UTF-8, so a byte-count cut could split one.
INSTANTIATE_TEST_SUITE_P(
    Bodies, RemoteApiRefusal,
    ::testing::Values(
        refusal{"EmptyStart", "/start", "", R"j({"done":false,"message":"Empty request"})j"},
        refusal{"EmptyKill", "/kill", "", R"j({"done":false,"message":"Empty request"})j"},
        refusal{"NotJson", "/start", "{",
                R"j({"done":false,"message":"The request body is not valid JSON"})j"},
        refusal{"NotAnObject", "/stop", "[1]",
                R"j({"done":false,"message":"The request body must be a JSON object"})j"},
        refusal{"IdMissing", "/restart", "{}",
                R"j({"done":false,"message":"The member \"id\" is missing"})j"},
        refusal{"IdNotAString", "/start", R"j({"id":7})j",
                R"j({"done":false,"message":"The member \"id\" must be a string"})j"},
        refusal{
            "IdWithPathSeparators", "/kill", R"j({"id":"../../etc"})j",
            R"j({"done":false,"message":"The identifier \"../../etc\" may only contain letters, digits, \"-\" and \"_\""})j"},
        refusal{
            "IdWithShellText", "/start", R"j({"id":"x; reboot"})j",
            R"j({"done":false,"message":"The identifier \"x; reboot\" may only contain letters, digits, \"-\" and \"_\""})j"},
        refusal{
            "CreateUnknownType", "/create", R"j({"app":"ui","id":"u1"})j",
            R"j({"done":false,"message":"Unknown application type \"ui\" (expected \"core\" or \"adapter\")"})j"},
        refusal{
            "EditUnknownType", "/edit", R"j({"app":"quill"})j",
            R"j({"done":false,"message":"Unknown application type \"quill\" (expected \"core\" or \"adapter\")"})j"},
        refusal{
            "PortAsText", "/create",
            R"j({"app":"core","id":"c1","port":"45001","unit":0,"comment":"","user":"","password":"","dashboard":"d.example"})j",
            R"j({"done":false,"message":"The member \"port\" must be a port number from 1 to 65535"})j"},
        // Numbers are read as what they are: never wrapped into range.
        refusal{
            "PortOfMaxUnsigned", "/create",
            R"j({"app":"core","id":"c1","port":18446744073709551615,"unit":0,"comment":"","user":"","password":"","dashboard":"d.example"})j",
            R"j({"done":false,"message":"The member \"port\" must be a port number from 1 to 65535"})j"},
        refusal{
            "UnitOfMaxUnsigned", "/create",
            R"j({"app":"core","id":"c1","port":45001,"unit":18446744073709551615,"comment":"","user":"","password":"","dashboard":"d.example"})j",
            R"j({"done":false,"message":"The member \"unit\" must be a 32-bit integer"})j"},
        refusal{
            "UnitHuge", "/create",
            R"j({"app":"core","id":"c1","port":45001,"unit":123456789012345678901234567890,"comment":"","user":"","password":"","dashboard":"d.example"})j",
            R"j({"done":false,"message":"The member \"unit\" must be a 32-bit integer"})j"},
        refusal{
            "AdapterPortZero", "/create",
            R"j({"app":"adapter","id":"a1","port":0,"exchange":1,"ticker":"T","comment":"","dashboard":"d.example"})j",
            R"j({"done":false,"message":"The member \"port\" must be a port number from 1 to 65535"})j"},
        refusal{
            "EditPortOver65535", "/edit",
            R"j({"app":"core","id":"c1","port":65536,"unit":0,"comment":""})j",
            R"j({"done":false,"message":"The member \"port\" must be a port number from 1 to 65535"})j"},
        refusal{
            "EditPortNegative", "/edit",
            R"j({"app":"core","id":"c1","port":-1,"unit":0,"comment":""})j",
            R"j({"done":false,"message":"The member \"port\" must be a port number from 1 to 65535"})j"},
        refusal{
            "ReservedCfr", "/stop", R"j({"id":"cfr"})j",
            R"j({"done":false,"message":"The identifier \"cfr\" is reserved: kovrin-cfr is the configurator's own service"})j"},
        refusal{
            "IdLikeAnOption", "/restart", R"j({"id":"-rf"})j",
            R"j({"done":false,"message":"The identifier \"-rf\" must begin with a letter or a digit"})j"},
        // The refusal cuts the identifier on a character boundary: the answer stays valid JSON.
        refusal{
            "IdTooLongCutOnACharacter", "/kill", R"j({"id":"ббббббббббббббббббббббббббббббббб"})j",
            R"j({"done":false,"message":"The identifier \"бббббббббббббббббббббббббббббббб...\" is longer than 64 characters"})j"},
        refusal{
            "UnitOver32Bits", "/create",
            R"j({"app":"core","id":"c1","port":45001,"unit":4294967296,"comment":"","user":"","password":"","dashboard":"d.example"})j",
            R"j({"done":false,"message":"The member \"unit\" must be a 32-bit integer"})j"},
        refusal{
            "CommentWithLineBreak", "/create",
            R"j({"app":"core","id":"c1","port":45001,"unit":0,"comment":"a\nExecStartPre=/bin/sh","user":"","password":"","dashboard":"d.example"})j",
            R"j({"done":false,"message":"The comment may not contain control characters"})j"},
        refusal{
            "HostWithPath", "/create",
            R"j({"app":"adapter","id":"a1","port":45002,"exchange":1,"ticker":"T","comment":"","dashboard":"evil.example/x?"})j",
            R"j({"done":false,"message":"The host \"evil.example/x?\" is not a valid host name or IP address (with an optional :port)"})j"},
        refusal{
            "ExchangeMissing", "/create",
            R"j({"app":"adapter","id":"a1","port":45002,"ticker":"T","comment":"","dashboard":"d.example"})j",
            R"j({"done":false,"message":"The member \"exchange\" is missing"})j"},
        refusal{
            "SymbolAccountMissing", "/edit",
            R"j({"app":"adapter","id":"a1","port":45002,"exchange":1,"ticker":"T","comment":""})j",
            R"j({"done":false,"message":"The member \"symbol_account\" is missing"})j"}),
    kovrin::test_support::case_name);

// Targets must match one of the six paths exactly, so a trailing slash, a different letter case or
// a query string is not claimed. An unclaimed response still gets the JSON type and CORS headers,
// and its body stays empty.
TEST(RemoteApi, UnknownTargetsAreLeftToTheServer) {
    for (const char* target : {"/", "/start/", "/Start", "/start?id=x", "/status"}) {
        const answer a = ask(target, R"j({"id":"abc"})j");
        EXPECT_FALSE(a.handled) << target;
        EXPECT_EQ(a.response.body(), "") << target;
        EXPECT_EQ(a.response[http::field::content_type], "application/json") << target;
        EXPECT_EQ(a.response[http::field::access_control_allow_origin], "*") << target;
    }
}
using machine_test::strings;

// A successful command answers with "done" alone, without a "message" member.
const char* const DONE = R"j({"done":true})j";

// nlohmann::json keeps object keys sorted, so dump() puts "done" before "message", as in the
// literal answers. It also escapes the quotes inside the message.
std::string refused(const std::string& message) {
    return nlohmann::json{{"done", false}, {"message", message}}.dump();
}

const std::string K1_UNIT = "/usr/lib/systemd/system/kovrin-k1.service";
// Order of /kill: stop and disable the service, remove its unit file, reload systemd, then remove
// the instance's directory. A step that fails is not recorded and nothing after it runs. Failure
// cases therefore expect a prefix of this list.
const strings KILL_K1 = {"run sudo systemctl stop kovrin-k1",
                         "run sudo systemctl disable kovrin-k1", "remove " + K1_UNIT,
                         "run sudo systemctl daemon-reload", "remove tree /etc/kovrin-ng/k1"};
// Each instance's configuration lives at /etc/kovrin-ng/<id>/configuration.json.
const std::string C1_FILE = "/etc/kovrin-ng/c1/configuration.json";
const std::string A1_FILE = "/etc/kovrin-ng/a1/configuration.json";
// "keep" is a member no request sets. After EditCore it must still be there, showing that an edit
// merges into the stored object instead of replacing it. "app" is stored as a number, not as the
// request's type name.
const std::string CORE_C1 =
    R"j({"app":2,"comment":"old","id":"c1","keep":1,"port":45001,"unit_id":3})j";
// Stored credentials. EDIT_ADAPTER sends only api_key, so api_passphrase and api_secret must come
// through the edit unchanged.
const std::string ADAPTER_A1 =
    R"j({"api_key":"old-k","api_passphrase":"old-p","api_secret":"old-s","app":3,"exchange":1,"id":"a1","port":45010})j";
// The request's "unit" is stored under "unit_id", as EditCore's resulting file shows.
const std::string EDIT_CORE = R"j({"app":"core","id":"c1","port":45005,"unit":7,"comment":"new"})j";
const std::string EDIT_ADAPTER =
    R"j({"app":"adapter","id":"a1","port":45011,"exchange":2,"ticker":"XBT","comment":"c","symbol_account":"acc",)j"
    R"j("EG_rest_api":"r","EG_websocket_private_api":"priv","EG_websocket_public_api":"pub","api_key":"new-k"})j";
// "user", "password" and "dashboard" are required on /create, yet CreateReloadCannotStart shows
// that none of them is written into the configuration file.
const std::string CREATE_CORE =
    R"j({"app":"core","id":"n1","port":45020,"unit":0,"comment":"","user":"","password":"","dashboard":"d.example"})j";
// This body has no "symbol_account", yet CreateAdapterUnitWriteFails gets past validation to
// writing files. Only /edit requires that member, as SymbolAccountMissing shows.
const std::string CREATE_ADAPTER =
    R"j({"app":"adapter","id":"n1","port":45020,"exchange":1,"ticker":"T","comment":"","dashboard":"d.example"})j";

// A remote command carried out, or ended by a failure injected at one step.
struct command_case : kovrin::test_support::named_case {
    const char* target;
    std::string body;
    // "sudo ..." marks a command line that cannot start, "exists" pre-creates the new instance's
    // directory, and any other text is a path whose write or removal fails.
    std::string failing;  // a line whose shell cannot start, a failing path, or ""
    std::string answer;
    // The effects recorded, in order, up to but not including a failing step.
    strings effects;
    std::vector<std::pair<std::string, std::string>> files;  // path, content after
};

// Every command case starts from the same three instances: k1 to be killed, and c1 and a1 to be
// edited or acted on.
class RemoteApiCommand : public machine_test::on_recording_machine,
                         public ::testing::WithParamInterface<command_case> {
  protected:
    RemoteApiCommand() {
        // Only k1 is given a unit file, so /kill has one to remove and KillUnitRemoval can see it
        // left in place.
        instance("k1", R"j({"app":2,"id":"k1"})j");
        machine.add_file(K1_UNIT, "unit", 0644);
        instance("c1", CORE_C1);
        instance("a1", ADAPTER_A1);
    }
};

TEST_P(RemoteApiCommand, RunsItsLinesInOrderAndAnswers) {
    const auto& c = GetParam();
    // rfind with position 0 is a prefix test: true only when the failing text begins with "sudo ".
    if (c.failing.rfind("sudo ", 0) == 0)
        machine.failing_lines.insert(c.failing);
    else if (c.failing == "exists")
        machine.add_directory("/etc/kovrin-ng/n1");  // left without a file
    else if (!c.failing.empty())
        machine.failing_paths.insert(c.failing);
    const answer a = captured([&] { return ask(c.target, c.body); });
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.response.body(), c.answer);
    EXPECT_EQ(machine.effects, c.effects);
    // Each listed file must hold this content afterwards. "<missing>" is expected where the file
    // must be gone.
    for (const auto& [path, content] : c.files) EXPECT_EQ(file(path), content) << path;
}

// The first n effects: the steps carried out before the one made to fail. n must not exceed
// all.size().
strings first(const strings& all, size_t n) { return strings(all.begin(), all.begin() + n); }

// /start enables before it starts, and /stop stops before it disables. /edit writes the file, then
// restarts through "service". /create makes the directory, then writes the configuration, then the
// unit, then reloads systemd. When a step fails, the expected effects end just before it.
// EditWriteFails leaves the old file intact and never restarts anything.
INSTANTIATE_TEST_SUITE_P(
    Commands, RemoteApiCommand,
    ::testing::Values(
        command_case{"Start",
                     "/start",
                     R"j({"id":"c1"})j",
                     "",
                     DONE,
                     {"run sudo systemctl enable kovrin-c1", "run sudo systemctl start kovrin-c1"},
                     {}},
        command_case{"Stop",
                     "/stop",
                     R"j({"id":"c1"})j",
                     "",
                     DONE,
                     {"run sudo systemctl stop kovrin-c1", "run sudo systemctl disable kovrin-c1"},
                     {}},
        command_case{"Restart",
                     "/restart",
                     R"j({"id":"c1"})j",
                     "",
                     DONE,
                     {"run sudo systemctl restart kovrin-c1"},
                     {}},
        command_case{"StartEnableCannotStart",
                     "/start",
                     R"j({"id":"c1"})j",
                     "sudo systemctl enable kovrin-c1",
                     refused("Can't run \"sudo systemctl enable kovrin-c1\": popen() failed!"),
                     {},
                     {}},
        command_case{"StopDisableCannotStart",
                     "/stop",
                     R"j({"id":"c1"})j",
                     "sudo systemctl disable kovrin-c1",
                     refused("Can't run \"sudo systemctl disable kovrin-c1\": popen() failed!"),
                     {"run sudo systemctl stop kovrin-c1"},
                     {}},
        command_case{
            "Kill",
            "/kill",
            R"j({"id":"k1"})j",
            "",
            DONE,
            KILL_K1,
            {{K1_UNIT, "<missing>"}, {"/etc/kovrin-ng/k1/configuration.json", "<missing>"}}},
        command_case{"KillUnitRemoval",
                     "/kill",
                     R"j({"id":"k1"})j",
                     K1_UNIT,
                     refused("Can't remove file \"" + K1_UNIT + "\": Input/output error"),
                     first(KILL_K1, 2),
                     {{K1_UNIT, "unit"}}},
        command_case{"KillDirectoryRemoval",
                     "/kill",
                     R"j({"id":"k1"})j",
                     "/etc/kovrin-ng/k1",
                     refused("Can't remove directory \"/etc/kovrin-ng/k1/\": Input/output error"),
                     first(KILL_K1, 4),
                     {{"/etc/kovrin-ng/k1/configuration.json", R"j({"app":2,"id":"k1"})j"}}},
        command_case{
            "EditCore",
            "/edit",
            EDIT_CORE,
            "",
            DONE,
            {"write " + C1_FILE, "run sudo service kovrin-c1 restart"},
            {{C1_FILE,
              R"j({"app":2,"comment":"new","id":"c1","keep":1,"port":45005,"unit_id":7})j"}}},
        command_case{
            "EditAdapterKeepsCredentialsLeftOut",
            "/edit",
            EDIT_ADAPTER,
            "",
            DONE,
            {"write " + A1_FILE, "run sudo service kovrin-a1 restart"},
            {{A1_FILE,
              R"j({"EG_rest_api":"r","EG_websocket_private_api":"priv",)j"
              R"j("EG_websocket_public_api":"pub","api_key":"new-k","api_passphrase":"old-p",)j"
              R"j("api_secret":"old-s","app":3,"comment":"c","exchange":2,"id":"a1",)j"
              R"j("port":45011,"symbol_account":"acc","ticker":"XBT"})j"}}},
        command_case{"EditWriteFails",
                     "/edit",
                     EDIT_CORE,
                     C1_FILE,
                     refused("Can't write \"" + C1_FILE + "\": Input/output error"),
                     {},
                     {{C1_FILE, CORE_C1}}},
        command_case{"EditRestartCannotStart",
                     "/edit",
                     EDIT_ADAPTER,
                     "sudo service kovrin-a1 restart",
                     refused("Can't run \"sudo service kovrin-a1 restart\": popen() failed!"),
                     {"write " + A1_FILE},
                     {}},
        command_case{"EditOfAnInstanceWithoutAFile",
                     "/edit",
                     R"j({"app":"core","id":"zz","port":45005,"unit":7,"comment":"new"})j",
                     "",
                     refused("Can't read instance's configuration file "
                             "\"/etc/kovrin-ng/zz/configuration.json\""),
                     {},
                     {}},
        command_case{"CreateWhereTheDirectoryExists",
                     "/create",
                     CREATE_CORE,
                     "exists",
                     refused("Can't create directory \"/etc/kovrin-ng/n1/\""),
                     {},
                     {}},
        command_case{
            "CreateCoreConfigurationWriteFails",
            "/create",
            CREATE_CORE,
            "/etc/kovrin-ng/n1/configuration.json",
            refused("Can't write \"/etc/kovrin-ng/n1/configuration.json\": Input/output error"),
            {"mkdir /etc/kovrin-ng/n1"},
            {{"/usr/lib/systemd/system/kovrin-n1.service", "<missing>"}}},
        command_case{
            "CreateAdapterUnitWriteFails",
            "/create",
            CREATE_ADAPTER,
            "/usr/lib/systemd/system/kovrin-n1.service",
            refused(
                "Can't write \"/usr/lib/systemd/system/kovrin-n1.service\": Input/output error"),
            {"mkdir /etc/kovrin-ng/n1", "write /etc/kovrin-ng/n1/configuration.json"},
            {}},
        command_case{"CreateReloadCannotStart",
                     "/create",
                     CREATE_CORE,
                     "sudo systemctl daemon-reload",
                     refused("Can't run \"sudo systemctl daemon-reload\": popen() failed!"),
                     {"mkdir /etc/kovrin-ng/n1", "write /etc/kovrin-ng/n1/configuration.json",
                      "write /usr/lib/systemd/system/kovrin-n1.service"},
                     {{"/etc/kovrin-ng/n1/configuration.json",
                       R"j({"app":2,"comment":"","id":"n1","port":45020,"unit_id":0})j"}}}),
    kovrin::test_support::case_name);

// Each row runs on an empty recording machine with no instances, so only what a command prints is
// compared, not whether it succeeds. /kill prints four lines. /edit's line names no instance.
TEST(RemoteApiProgress, EachCommandNamesItselfAndTheInstance) {
    struct row {
        const char* target;
        const char* body;
        strings progress;
    };
    const row rows[] = {
        {"/start",
         R"j({"id":"c1"})j",
         {"Starting application instance \"c1\" by remote command..."}},
        {"/stop",
         R"j({"id":"c1"})j",
         {"Stopping application instance \"c1\" by remote command..."}},
        {"/restart",
         R"j({"id":"c1"})j",
         {"Restarting application instance \"c1\" by remote command..."}},
        {"/kill",
         R"j({"id":"c1"})j",
         {"Killing application instance \"c1\" by remote command...", "Removing app instance c1...",
          "Terminating daemon...", "Removing daemon's configuration file..."}},
        {"/edit",
         R"j({"app":"core","id":"c1","port":45005,"unit":7,"comment":"new"})j",
         {"Editing application instance by remote command..."}},
    };
    // A new machine per row, so one row's effects and files cannot carry into the next.
    for (const auto& r : rows) {
        kovrin::recording_machine machine;
        kovrin::machine_override installed(machine);
        ::testing::internal::CaptureStdout();
        // The answer is ignored here; only the printed progress counts.
        ask(r.target, r.body);
        // Flushes so text still buffered in stdout reaches the capture before it is read.
        std::fflush(stdout);
        EXPECT_EQ(machine_test::progress_lines(::testing::internal::GetCapturedStdout()),
                  r.progress)
            << r.target;
    }
}

}  // namespace
