// The add command, run with options and --yes on a recording machine: the
// files it writes, its one command line, and the box shown for a refusal or
// a failure injected at each step. No dashboard or core address is given, so
// nothing is registered over the network.
#include "instances/add_command.h"

#include <gtest/gtest.h>

#include <string>

#include "foundations/named_case.h"
#include "foundations/validation.h"
#include "instances/machine_test_support.h"

namespace {
using kovrin::test_support::named_case;
using machine_test::box;
using machine_test::strings;

// The first box of every run that gets past validation; a refusal never shows it, and a failed
// creation shows it before its error.
const box SUMMARY{"NEW APPLICATION",
                  "You're about to add new KOVRIN ROBOT application instance on this machine:"};
// Shown last, and only when the creation succeeded.
const box DONE{"DONE", "Application instance created successfully!"};

// A complete, valid core, shared by the failure cases so that only the injected failure changes
// between them; its comment "x" also becomes the unit's Description.
const strings CORE_OPTIONS = {"--inc",  "zq-core", "--id",      "c1", "--tpl",     "2+X",
                              "--port", "45001",   "--unit-id", "3",  "--comment", "x"};

class AddCommand : public machine_test::on_recording_machine {
  protected:
    // Parses the arguments against desc_add, the add command's own option descriptions, and runs
    // routine_add inside captured, whose output the tests split into boxes.
    bool add(const strings& arguments) {
        return captured([&] { return routine_add(machine_test::options(*desc_add, arguments)); });
    }
};

// A new instance of each kind: its configuration file and unit, written in
// this order, then the service manager reloaded.
struct kind_case : named_case {
    // The full command line; id is the directory and unit name expected, configuration the exact
    // JSON text with members in key order as nlohmann::json writes an object, start_line the
    // unit's fourth line and description the text after "Description=" on its second.
    strings arguments;
    const char* id;
    const char* configuration;
    const char* start_line;
    const char* description;
};

class AddKind : public AddCommand, public ::testing::WithParamInterface<kind_case> {};

TEST_P(AddKind, WritesTheInstanceAndReloads) {
    const auto& c = GetParam();
    const std::string id = c.id;
    EXPECT_TRUE(add(c.arguments));
    const std::string unit = "/usr/lib/systemd/system/kovrin-" + id + ".service";
    // The effects must come in exactly this order: directory, configuration, unit, then the
    // reload.
    EXPECT_EQ(machine.effects, (strings{"mkdir /etc/kovrin-ng/" + id,
                                        "write /etc/kovrin-ng/" + id + "/configuration.json",
                                        "write " + unit, "run sudo systemctl daemon-reload"}));
    EXPECT_EQ(file("/etc/kovrin-ng/" + id + "/configuration.json"), c.configuration);
    // The configuration is owner-only while the unit is 0644; the adapter cases show
    // configurations holding api_secret and a wallet key.
    EXPECT_EQ(mode("/etc/kovrin-ng/" + id + "/configuration.json"), 0600);
    const strings lines = machine_test::lines_of(file(unit));
    // A unit of any other length is printed whole, and the assertion stops the test before
    // lines[1] and lines[3] are read.
    ASSERT_EQ(lines.size(), 12u) << file(unit);
    EXPECT_EQ(lines[1], std::string("Description=") + c.description);
    EXPECT_EQ(lines[3], c.start_line);
    EXPECT_EQ(mode(unit), 0644);
    EXPECT_EQ(machine_test::boxes(output), (std::vector<box>{SUMMARY, DONE}));
    // One progress line per write step; the reload has none.
    EXPECT_EQ(progress(), (strings{"Creating instance's working directory...",
                                   "Writing instance's configuration file...",
                                   "Writing daemon's configuration file..."}));
}

// The second core spells the template "2+x" and gets the same tpl as "2+X"; without --comment or
// --unit-id those members are absent and the Description is empty. The Uniswap adapter stores
// endpoint, wallet and key, while its --symbol-API-key is not stored. The dashboard is given only
// its type: its ID is "dashboard", its port 443, and its start line has no --run.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AddKind,
    ::testing::Values(
        kind_case{
            "Core", CORE_OPTIONS, "c1",
            R"({"app":2,"comment":"x","id":"c1","log":0,"port":45001,"production":false,"tpl":8,"unit_id":3})",
            "ExecStart=/usr/bin/zq-core --run c1", "x"},
        kind_case{"ProductionCoreKeepingLogsForAWeek",
                  {"--inc", "zq-core", "--id", "c2", "--tpl", "2+x", "--port", "45002",
                   "--production", "true", "--log", "7"},
                  "c2",
                  R"({"app":2,"id":"c2","log":7,"port":45002,"production":true,"tpl":8})",
                  "ExecStart=/usr/bin/zq-core --run c2",
                  ""},
        kind_case{"Adapter",
                  {"--inc",
                   "zq-adapter",
                   "--id",
                   "a1",
                   "--port",
                   "45010",
                   "--comment",
                   "okx one",
                   "--symbol-exchange",
                   "Okx",
                   "--symbol-account",
                   "acc",
                   "--EG-rest-api",
                   "rest.example",
                   "--EG-websocket-public-api",
                   "pub.example",
                   "--EG-websocket-private-api",
                   "priv.example",
                   "--symbol-API-key",
                   "k",
                   "--symbol-API-passphrase",
                   "p",
                   "--symbol-API-secret",
                   "s"},
                  "a1",
                  R"({"EG_rest_api":"rest.example","EG_websocket_private_api":"priv.example",)"
                  R"("EG_websocket_public_api":"pub.example","api_key":"k","api_passphrase":"p",)"
                  R"("api_secret":"s","app":3,"comment":"okx one","exchange":1,"id":"a1","log":0,)"
                  R"("port":45010,"production":false,"symbol_account":"acc"})",
                  "ExecStart=/usr/bin/zq-adapter --run a1",
                  "okx one"},
        kind_case{
            "UniswapAdapterStoresItsWallet",
            {"--inc", "zq-adapter", "--id", "a2", "--port", "45011", "--symbol-exchange", "Uniswap",
             "--rpc-endpoint", "rpc.example", "--wallet-address", "0xabc", "--wallet-key", "secret",
             "--symbol-API-key", "ignored"},
            "a2",
            R"({"app":3,"endpoint":"rpc.example","exchange":4,"id":"a2","key":"secret","log":0,)"
            R"("port":45011,"production":false,"wallet":"0xabc"})",
            "ExecStart=/usr/bin/zq-adapter --run a2",
            ""},
        kind_case{"Dashboard",
                  {"--inc", "zq-dashboard"},
                  "dashboard",
                  R"({"app":4,"id":"dashboard","log":0,"port":443,"production":false})",
                  "ExecStart=/usr/bin/zq-dashboard",
                  ""}),
    kovrin::test_support::case_name);

// The generated ID is recovered from the first effect, the mkdir, and must be 8 characters that
// pass the identifier rule and appear as the configuration's id.
TEST_F(AddCommand, AnIdentifierLeftOutIsGeneratedAsEightCharacters) {
    EXPECT_TRUE(add({"--inc", "zq-core", "--tpl", "2+X", "--port", "45001"}));
    // Four effects, as in any creation: an ID left out is not a refusal.
    ASSERT_EQ(machine.effects.size(), 4u);
    const std::string made = machine.effects[0];
    ASSERT_EQ(made.rfind("mkdir /etc/kovrin-ng/", 0), 0u) << made;
    const std::string id = made.substr(std::string("mkdir /etc/kovrin-ng/").size());
    EXPECT_EQ(id.size(), 8u) << id;
    EXPECT_EQ(kovrin::validation::identifier(id), "");
    EXPECT_NE(file("/etc/kovrin-ng/" + id + "/configuration.json").find("\"id\":\"" + id + "\""),
              std::string::npos);
}

// Refused before the summary: nothing is written or run.
struct refusal_case : named_case {
    // The arguments, and the exact text of the single ERROR box expected.
    strings arguments;
    const char* error;
};

class AddRefusal : public AddCommand, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(AddRefusal, WritesAndRunsNothing) {
    // c1 is installed on port 45001 first, so IdentifierTaken and PortTaken have something to
    // collide with.
    installed("c1", R"({"app":2,"id":"c1","port":45001})");
    const auto& c = GetParam();
    EXPECT_FALSE(add(c.arguments));
    EXPECT_EQ(machine_test::boxes(output), (std::vector<box>{box{"ERROR", c.error}}));
    // front() is evaluated only when the expectation fails, that is when some effect was recorded.
    EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
}

// 44000 lies below the port range; "../c1" fails the identifier rule; an adapter without
// --symbol-exchange is refused with an empty exchange name; a core address that is no host, or one
// given without a symbol letter, is refused like a bad dashboard address, before any summary.
INSTANTIATE_TEST_SUITE_P(
    Arguments, AddRefusal,
    ::testing::Values(
        refusal_case{
            "NoType", {"--id", "c2", "--port", "45002"}, "You should specify application type"},
        refusal_case{"UnknownType", {"--inc", "zq-nope"}, "Unknown application type \"zq-nope\""},
        refusal_case{"IdentifierTaken",
                     {"--inc", "zq-core", "--id", "c1", "--tpl", "2+X", "--port", "45002"},
                     "Application with ID \"c1\" is already exists"},
        refusal_case{"HostileIdentifier",
                     {"--inc", "zq-core", "--id", "../c1", "--tpl", "2+X", "--port", "45002"},
                     "The identifier \"../c1\" may only contain letters, digits, \"-\" and \"_\""},
        refusal_case{"NoTemplate",
                     {"--inc", "zq-core", "--id", "c2", "--port", "45002"},
                     "You should specify trade core template"},
        refusal_case{"PortTaken",
                     {"--inc", "zq-core", "--id", "c2", "--tpl", "2+X", "--port", "45001"},
                     "Base port number \"45001\" is already in use"},
        refusal_case{"PortOutOfRange",
                     {"--inc", "zq-core", "--id", "c2", "--tpl", "2+X", "--port", "44000"},
                     "Base port number should be in range between 45001 and 50000"},
        refusal_case{"CommentWithAControlCharacter",
                     {"--inc", "zq-core", "--id", "c2", "--tpl", "2+X", "--port", "45002",
                      "--comment", "a\tb"},
                     "The comment may not contain control characters"},
        refusal_case{
            "DashboardWithAnIdentifier",
            {"--inc", "zq-dashboard", "--id", "d"},
            "You should not specify the ID for a dashboard instance because it will always "
            "be \"dashboard\""},
        refusal_case{"AdapterWithoutExchange",
                     {"--inc", "zq-adapter", "--id", "a1", "--port", "45010"},
                     "Unknown Exchange ID \"\""},
        // Addresses that are no host are refused before anything is created
        // or sent.
        refusal_case{"DashboardAddressWithAPath",
                     {"--inc", "zq-core", "--id", "c2", "--tpl", "2+X", "--port", "45002",
                      "--dashboard-address", "evil.example/x?"},
                     "The host \"evil.example/x?\" is not a valid host name or IP address (with an "
                     "optional :port)"},
        refusal_case{"CoreAddressWithShellText",
                     {"--inc", "zq-adapter", "--id", "a1", "--port", "45010", "--core-address",
                      "core.example;id", "--symbol-letter", "A", "--symbol-exchange", "Okx"},
                     "The host \"core.example;id\" is not a valid host name or IP address (with an "
                     "optional :port)"},
        refusal_case{"CoreAddressWithoutLetter",
                     {"--inc", "zq-adapter", "--id", "a1", "--port", "45010", "--core-address",
                      "core.example", "--symbol-exchange", "Okx"},
                     "You should specify Core Address AND Symbol Letter in one command to perform "
                     "on-core registration"}),
    kovrin::test_support::case_name);

// A failure injected at one step of the creation: the box shows it, the
// steps after it are not attempted and no success is shown.
struct failure_case : named_case {
    const char* failing;  // a line whose shell cannot start, a failing path, or "exists"
    const char* error;
    strings done;
};

class AddFailure : public AddCommand, public ::testing::WithParamInterface<failure_case> {};

TEST_P(AddFailure, IsShownAndEndsTheCreation) {
    const auto& c = GetParam();
    const std::string failing = c.failing;
    // The failing text picks the injection: "exists" pre-creates the directory, a text starting
    // with "sudo " makes that command line fail to start, and anything else makes that path fail.
    if (failing == "exists")
        machine.add_directory("/etc/kovrin-ng/c1");  // no configuration file: no instance yet
    else if (failing.rfind("sudo ", 0) == 0)
        machine.failing_lines.insert(failing);
    else
        machine.failing_paths.insert(failing);
    EXPECT_FALSE(add(CORE_OPTIONS));
    // The summary was shown, so the failure came after confirmation, and only the error box
    // follows it.
    EXPECT_EQ(machine_test::boxes(output), (std::vector<box>{SUMMARY, box{"ERROR", c.error}}));
    // done lists the effects recorded before the failing step; the failing step itself is not
    // recorded.
    EXPECT_EQ(machine.effects, c.done);
}

// Each case fails one step further along, so done grows by one effect per case. The directory made
// by add_directory is no effect, so that case, like the failing mkdir, leaves done empty.
INSTANTIATE_TEST_SUITE_P(
    Steps, AddFailure,
    ::testing::Values(
        failure_case{
            "DirectoryExists", "exists", "Can't create directory \"/etc/kovrin-ng/c1/\"", {}},
        failure_case{"Directory",
                     "/etc/kovrin-ng/c1/",
                     "Can't create directory \"/etc/kovrin-ng/c1/\": Input/output error",
                     {}},
        failure_case{"ConfigurationWrite",
                     "/etc/kovrin-ng/c1/configuration.json",
                     "Can't write \"/etc/kovrin-ng/c1/configuration.json\": Input/output error",
                     {"mkdir /etc/kovrin-ng/c1"}},
        failure_case{
            "UnitWrite",
            "/usr/lib/systemd/system/kovrin-c1.service",
            "Can't write \"/usr/lib/systemd/system/kovrin-c1.service\": Input/output error",
            {"mkdir /etc/kovrin-ng/c1", "write /etc/kovrin-ng/c1/configuration.json"}},
        failure_case{"ReloadCannotStart",
                     "sudo systemctl daemon-reload",
                     "Can't run \"sudo systemctl daemon-reload\": popen() failed!",
                     {"mkdir /etc/kovrin-ng/c1", "write /etc/kovrin-ng/c1/configuration.json",
                      "write /usr/lib/systemd/system/kovrin-c1.service"}}),
    kovrin::test_support::case_name);

}  // namespace
