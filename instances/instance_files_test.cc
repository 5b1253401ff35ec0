// The instance functions (create, update, remove) on a recording machine:
// the exact files and command lines in their order, and a failure injected
// at each step. The one case that needs a real file system (a link that must
// not be followed, modes on disk) runs inside the sandbox only.
#include "instances/instance_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundations/named_case.h"
#include "foundations/validation.h"
#include "instances/instance_paths.h"
#include "instances/machine_test_support.h"
#include "instances/sandbox_test_support.h"

namespace {
using kovrin::Exchange;
using kovrin::instances::configuration_file;
using kovrin::instances::instance_directory;
using kovrin::instances::unit_file;
using kovrin::test_support::named_case;
using machine_test::strings;

// These are the progress lines of a successful creation, in order. A creation that fails at the
// directory prints only the first of them.
const strings CREATION_PROGRESS = {"Creating instance's working directory...",
                                   "Writing instance's configuration file...",
                                   "Writing daemon's configuration file..."};

// This is the unit file expected for core "c1" with comment "x". Its description line is the
// comment and its command runs the instance by its identifier.
const strings CORE_UNIT = {"[Unit]",
                           "Description=x",
                           "[Service]",
                           "ExecStart=/usr/bin/zq-core --run c1",
                           "WorkingDirectory=/etc/kovrin-ng/c1/",
                           "Type=idle",
                           "KillMode=process",
                           "User=root",
                           "Restart=always",
                           "RestartSec=3",
                           "[Install]",
                           "WantedBy=multi-user.target"};

// Runs on the recording machine. Each file write, directory, removal and command line is recorded
// in `machine.effects`, and failures can be injected by path or by line.
class InstanceFiles : public machine_test::on_recording_machine {};

// An OKX adapter with all four gateways and the account empty, so `as_created` stores none of
// them.
std::string add_plain_adapter(const std::string& id) {
    return kovrin::add_adapter(id, 45010, "c", Exchange::OKX, "T", "k", "p", "s", "", "", "", "");
}

// ---- creation ------------------------------------------------------------

TEST_F(InstanceFiles, AddCoreWritesTheExampleInstance) {
    EXPECT_EQ(captured([] { return kovrin::add_core("c1", 45001, 3, "x", "", ""); }), "");

    // Exactly four effects, in order: the directory first, then the configuration, the unit file
    // and the reload.
    EXPECT_EQ(machine.effects,
              (strings{"mkdir /etc/kovrin-ng/c1", "write /etc/kovrin-ng/c1/configuration.json",
                       "write /usr/lib/systemd/system/kovrin-c1.service",
                       "run sudo systemctl daemon-reload"}));
    // The members are written in sorted order with no spaces. "app" 2 is the core kind.
    EXPECT_EQ(file("/etc/kovrin-ng/c1/configuration.json"),
              R"({"app":2,"comment":"x","id":"c1","port":45001,"unit_id":3})");
    // The directory is private (0700) and the configuration file, which can hold credentials and
    // users, is 0600. The unit file stays readable at 0644.
    EXPECT_EQ(machine.directory_modes.at("/etc/kovrin-ng/c1"), 0700u);
    EXPECT_EQ(mode("/etc/kovrin-ng/c1/configuration.json"), 0600);
    EXPECT_EQ(machine_test::lines_of(file("/usr/lib/systemd/system/kovrin-c1.service")), CORE_UNIT);
    EXPECT_EQ(mode("/usr/lib/systemd/system/kovrin-c1.service"), 0644);
    EXPECT_EQ(progress(), CREATION_PROGRESS);
}

// One case for `add_core`: the unit id, the comment, a user and password, and the exact
// configuration text expected.
struct core_case : named_case {
    int unit_id;
    const char *comment, *user, *password, *expected;
};

class AddCore : public machine_test::on_recording_machine,
                public ::testing::WithParamInterface<core_case> {};

// Users are stored only when a name is given. A unit id of 0 and an empty comment are still
// written. The comment also becomes the unit file's Description line.
TEST_P(AddCore, StoresUsersOnlyWhenNamedAndZeroValuesAlways) {
    const auto& c = GetParam();
    EXPECT_EQ(kovrin::add_core("u1", 45002, c.unit_id, c.comment, c.user, c.password), "");
    EXPECT_EQ(file(configuration_file("u1")), c.expected);
    EXPECT_EQ(machine_test::lines_of(file(unit_file("u1"))).at(1),
              std::string("Description=") + c.comment);
}

// The cases are: no user (the password "secret" is then dropped), a password containing a quote
// (stored escaped), and a non-ASCII user and comment with an empty password.
INSTANTIATE_TEST_SUITE_P(
    Values, AddCore,
    ::testing::Values(
        core_case{"NoUserZeroUnitEmptyComment", 0, "", "", "secret",
                  R"({"app":2,"comment":"","id":"u1","port":45002,"unit_id":0})"},
        core_case{
            "UserWithQuoteInPassword", 4, "c", "bob", "pa\"ss",
            R"({"app":2,"comment":"c","id":"u1","port":45002,"unit_id":4,"users":{"bob":"pa\"ss"}})"},
        core_case{"UnicodeUserEmptyPassword", 5, "Ü", "Zoë", "",
                  "{\"app\":2,\"comment\":\"Ü\",\"id\":\"u1\",\"port\":45002,\"unit_id\":5,"
                  "\"users\":{\"Zoë\":\"\"}}"}),
    kovrin::test_support::case_name);

// One case for `add_adapter`: the exchange, the API key, the three gateways, the account and the
// exact configuration text expected.
struct adapter_case : named_case {
    Exchange exchange;
    const char *key, *rest, *priv, *pub, *account, *expected;
};

class AddAdapter : public machine_test::on_recording_machine,
                   public ::testing::WithParamInterface<adapter_case> {};

// Whatever the gateways, a creation runs only the daemon-reload and prints the full creation
// progress.
TEST_P(AddAdapter, StoresCredentialsAlwaysAndGatewaysWhenGiven) {
    const auto& c = GetParam();
    EXPECT_EQ(captured([&] {
                  return kovrin::add_adapter("a1", 45010, "adp", c.exchange, "BTC-USDT", c.key,
                                             "pass", "sec", c.rest, c.priv, c.pub, c.account);
              }),
              "");
    EXPECT_EQ(file(configuration_file("a1")), c.expected);
    EXPECT_EQ(machine_test::lines_of(file(unit_file("a1"))).at(3),
              "ExecStart=/usr/bin/zq-adapter --run a1");
    EXPECT_EQ(machine.lines_run(), strings{"sudo systemctl daemon-reload"});
    EXPECT_EQ(progress(), CREATION_PROGRESS);
}

// All gateways given stores all of them. With Bybit, "novalue" as the key is stored literally,
// because "novalue" has meaning only for a change. With only the public gateway, the empty key is
// still stored as "" while the empty gateways are left out. The exchanges are stored as 1, 3 and
// 4.
INSTANTIATE_TEST_SUITE_P(
    Values, AddAdapter,
    ::testing::Values(
        adapter_case{
            "AllGateways", Exchange::OKX, "key1", "rest.example", "wss-priv.example",
            "wss-pub.example", "acct-1",
            R"({"EG_rest_api":"rest.example","EG_websocket_private_api":"wss-priv.example",)"
            R"("EG_websocket_public_api":"wss-pub.example","api_key":"key1","api_passphrase":"pass",)"
            R"("api_secret":"sec","app":3,"comment":"adp","exchange":1,"id":"a1","port":45010,)"
            R"("symbol_account":"acct-1","ticker":"BTC-USDT"})"},
        adapter_case{"NovalueKeyIsStoredAsText", Exchange::Bybit, "novalue", "", "", "", "",
                     R"({"api_key":"novalue","api_passphrase":"pass","api_secret":"sec","app":3,)"
                     R"("comment":"adp","exchange":3,"id":"a1","port":45010,"ticker":"BTC-USDT"})"},
        adapter_case{
            "OnlyThePublicGateway", Exchange::Uniswap, "", "", "", "wss-pub.example", "",
            R"({"EG_websocket_public_api":"wss-pub.example","api_key":"","api_passphrase":"pass",)"
            R"("api_secret":"sec","app":3,"comment":"adp","exchange":4,"id":"a1","port":45010,)"
            R"("ticker":"BTC-USDT"})"}),
    kovrin::test_support::case_name);

// An existing directory stops both kinds of creation at the first step, with no error suffix. The
// file already there keeps its content and nothing is recorded.
TEST_F(InstanceFiles, CreationRefusesAnExistingDirectory) {
    instance("x1", "keep");
    for (const std::string& result :
         {captured([] { return kovrin::add_core("x1", 1, 1, "c", "", ""); }),
          captured([] { return add_plain_adapter("x1"); })}) {
        EXPECT_EQ(result, "Can't create directory \"/etc/kovrin-ng/x1/\"");
        EXPECT_EQ(progress(), strings{"Creating instance's working directory..."});
    }
    EXPECT_EQ(file(configuration_file("x1")), "keep");
    EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
}

// Without the installation root, the directory cannot be made. The error carries the system's
// reason, and no effect is recorded.
TEST_F(InstanceFiles, CreationWithoutTheInstallationRootCreatesNothing) {
    machine.directories.erase("/etc/kovrin-ng");
    EXPECT_EQ(kovrin::add_core("r1", 1, 1, "c", "", ""),
              "Can't create directory \"/etc/kovrin-ng/r1/\": No such file or directory");
    EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
}

// A failure injected at one step of a creation: the steps before it stay
// done, none after it is attempted, and its text is returned.
struct creation_failure : named_case {
    // A text beginning with "sudo " is injected as a failing command line; anything else is
    // injected as a failing path.
    const char* failing;  // the path or line that fails; "@" stands for the id
    std::string expected;
    // The effects expected before the failure, as a prefix of the full creation.
    strings done;  // the effects before it, "@" for the id
};

// Every '@' is replaced by the identifier. The search resumes after the inserted text, so the text
// put in is never scanned again. For example, "/etc/kovrin-ng/@/" with "rc" becomes
// "/etc/kovrin-ng/rc/".
std::string with_id(std::string text, const std::string& id) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + id.size()))
        text.replace(at, 1, id);
    return text;
}

class CreationFailure : public machine_test::on_recording_machine,
                        public ::testing::WithParamInterface<creation_failure> {};

TEST_P(CreationFailure, StopsTheCreationWithItsText) {
    const auto& c = GetParam();
    // The same failure is tried on a core ("rc") and an adapter ("ra"). The effects are cleared
    // and the injected failures removed for each, so one run cannot affect the other.
    for (const std::string id : {"rc", "ra"}) {
        machine.effects.clear();
        const std::string failing = with_id(c.failing, id);
        if (failing.rfind("sudo ", 0) == 0)
            machine.failing_lines.insert(failing);
        else
            machine.failing_paths.insert(failing);
        const std::string result = captured([&] {
            return id == "rc" ? kovrin::add_core(id, 45001, 1, "c", "", "") : add_plain_adapter(id);
        });
        EXPECT_EQ(result, with_id(c.expected, id));
        strings done;
        for (const auto& e : c.done) done.push_back(with_id(e, id));
        EXPECT_EQ(machine.effects, done) << id;
        machine.failing_lines.clear();
        machine.failing_paths.clear();
    }
}

// Each step fails in turn: directory, configuration, unit file, reload. The effects before the
// failing step grow one by one, showing that nothing after the failure is attempted. A reload that
// cannot start reports that popen() failed.
INSTANTIATE_TEST_SUITE_P(
    Steps, CreationFailure,
    ::testing::Values(
        creation_failure{"Directory",
                         "/etc/kovrin-ng/@/",
                         "Can't create directory \"/etc/kovrin-ng/@/\": Input/output error",
                         {}},
        creation_failure{"ConfigurationWrite",
                         "/etc/kovrin-ng/@/configuration.json",
                         "Can't write \"/etc/kovrin-ng/@/configuration.json\": Input/output error",
                         {"mkdir /etc/kovrin-ng/@"}},
        creation_failure{
            "UnitWrite",
            "/usr/lib/systemd/system/kovrin-@.service",
            "Can't write \"/usr/lib/systemd/system/kovrin-@.service\": Input/output error",
            {"mkdir /etc/kovrin-ng/@", "write /etc/kovrin-ng/@/configuration.json"}},
        creation_failure{"ReloadCannotStart",
                         "sudo systemctl daemon-reload",
                         "Can't run \"sudo systemctl daemon-reload\": popen() failed!",
                         {"mkdir /etc/kovrin-ng/@", "write /etc/kovrin-ng/@/configuration.json",
                          "write /usr/lib/systemd/system/kovrin-@.service"}}),
    kovrin::test_support::case_name);

// ---- update --------------------------------------------------------------

TEST_F(InstanceFiles, EditAdapterKeepsNovalueCredentialsAndForeignMembers) {
    // The stored object holds members that adapter settings never name ("account",
    // "adapter_a_host"). The edit must carry them over unchanged.
    instance("e1", R"({ "id": "e1", "app": 3, "account": "acc", "adapter_a_host": "h",)"
                   R"( "api_key": "old-k", "api_passphrase": "old-p", "api_secret": "old-s",)"
                   R"( "EG_rest_api": "old-rest", "port": 1 })");
    // The file starts at 0644 to show that the rewrite sets 0600 whatever the mode was before.
    machine.files[configuration_file("e1")].mode = 0644;
    EXPECT_EQ(captured([] {
                  return kovrin::edit_adapter("e1", 45031, "new", Exchange::Bitmex, "XBT", "new-k",
                                              "novalue", "novalue", "", "priv2", "pub2", "acct2");
              }),
              "");
    // The new key replaces "old-k", while the passphrase and secret given as "novalue" keep their
    // old values. The empty REST gateway overwrites "old-rest" with "", because on a change only
    // credentials have a keep value. Bitmex is stored as exchange 2.
    EXPECT_EQ(
        file(configuration_file("e1")),
        R"({"EG_rest_api":"","EG_websocket_private_api":"priv2","EG_websocket_public_api":"pub2",)"
        R"("account":"acc","adapter_a_host":"h","api_key":"new-k","api_passphrase":"old-p",)"
        R"("api_secret":"old-s","app":3,"comment":"new","exchange":2,"id":"e1","port":45031,)"
        R"("symbol_account":"acct2","ticker":"XBT"})");
    EXPECT_EQ(mode(configuration_file("e1")), 0600);
    EXPECT_EQ(machine.effects, (strings{"write /etc/kovrin-ng/e1/configuration.json",
                                        "run sudo service kovrin-e1 restart"}));
    // An edit prints no progress lines.
    EXPECT_TRUE(progress().empty());
}

// A credential that was never stored and is given as "novalue" stays absent, while the empty
// gateways and ticker are written as "".
TEST_F(InstanceFiles, EditAdapterLeavesACredentialNeverStoredAbsent) {
    instance("e2", R"({"app":3,"id":"e2"})");
    EXPECT_EQ(kovrin::edit_adapter("e2", 2, "", Exchange::OKX, "", "novalue", "novalue", "novalue",
                                   "", "", "", ""),
              "");
    EXPECT_EQ(
        file(configuration_file("e2")),
        R"({"EG_rest_api":"","EG_websocket_private_api":"","EG_websocket_public_api":"",)"
        R"("app":3,"comment":"","exchange":1,"id":"e2","port":2,"symbol_account":"","ticker":""})");
}

// Only "port", "unit_id" and "comment" change. The adapter connection and "users" members stay,
// and the effects are just the configuration write and the restart, with no unit file.
TEST_F(InstanceFiles, EditCoreSetsThreeMembersKeepsTheRestAndNeverWritesTheUnit) {
    instance("e3", R"({"app":2,"id":"e3","port":1,"unit_id":1,"comment":"old",)"
                   R"("adapter_a_host":"10.0.0.1","adapter_a_port":45100,"users":{"u":"p"}})");
    EXPECT_EQ(kovrin::edit_core("e3", 45005, 7, "new"), "");
    EXPECT_EQ(file(configuration_file("e3")),
              R"({"adapter_a_host":"10.0.0.1","adapter_a_port":45100,"app":2,"comment":"new",)"
              R"("id":"e3","port":45005,"unit_id":7,"users":{"u":"p"}})");
    EXPECT_EQ(machine.effects, (strings{"write /etc/kovrin-ng/e3/configuration.json",
                                        "run sudo service kovrin-e3 restart"}));
}

struct update_failure : named_case {
    // Each case sets up the configuration or its absence, and gives the comment to edit with and
    // the expected start of the error text.
    const char* content;  // nullptr: directory without a file; "-": no directory
    const char* comment;
    std::string expected_start;
};

class UpdateFailure : public machine_test::on_recording_machine,
                      public ::testing::WithParamInterface<update_failure> {};

TEST_P(UpdateFailure, LeavesTheFileAndRunsNothing) {
    const auto& c = GetParam();
    const std::string file_path = configuration_file("f1");
    if (c.content == nullptr)
        machine.add_directory("/etc/kovrin-ng/f1");
    else if (std::string(c.content) != "-")
        instance("f1", c.content);
    const std::string before = file(file_path);
    // Only the start of each error is compared, because parser messages continue past the shown
    // prefix. Both edit functions must fail the same way, leave the file as it was and run
    // nothing.
    for (const std::string& result :
         {kovrin::edit_core("f1", 1, 1, c.comment),
          kovrin::edit_adapter("f1", 1, c.comment, Exchange::OKX, "", "", "", "", "", "", "", "")})
        EXPECT_EQ(result.substr(0, c.expected_start.size()), c.expected_start) << result;
    EXPECT_EQ(file(file_path), before);
    EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
}

const std::string F1 = "\"/etc/kovrin-ng/f1/configuration.json\"";

// Each case fails before anything is written or run. A missing directory or file cannot be read.
// Truncated JSON, a JSON comment or a non-object top level fails to parse, with the reason after
// "\r". A comment that is not valid UTF-8 passes the input rules but fails to serialise, so the
// file is never opened for writing.
INSTANTIATE_TEST_SUITE_P(
    Files, UpdateFailure,
    ::testing::Values(
        update_failure{"NoDirectory", "-", "c", "Can't read instance's configuration file " + F1},
        update_failure{"NoFile", nullptr, "c", "Can't read instance's configuration file " + F1},
        update_failure{"CutShort", "{\"app\":2,", "c",
                       "Error while parsing the instance's configuration file " + F1 +
                           "\r[json.exception.parse_error.101]"},
        update_failure{"WithAComment", "/* note */ {\"app\":2}", "c",
                       "Error while parsing the instance's configuration file " + F1 +
                           "\r[json.exception.parse_error.101]"},
        update_failure{"NotAnObject", "[1,2]", "c",
                       "Error while parsing the instance's configuration file " + F1 +
                           "\rThe top level is not a JSON object"},
        update_failure{"CommentNotUtf8", "{\"app\":2,\"id\":\"f1\"}", "not utf-8 \xff",
                       "Can't write instance's configuration file " + F1 +
                           "\r[json.exception.type_error.316] invalid UTF-8"}),
    kovrin::test_support::case_name);

// A failed write records no effect and leaves the stored text intact, and the restart is never
// attempted.
TEST_F(InstanceFiles, AFailedWriteLeavesTheFileAndRestartsNothing) {
    const std::string stored = R"({"app":2,"id":"w1","port":1})";
    instance("w1", stored);
    machine.failing_paths.insert(configuration_file("w1"));
    const std::string expected =
        "Can't write \"/etc/kovrin-ng/w1/configuration.json\": Input/output error";
    EXPECT_EQ(kovrin::edit_core("w1", 45001, 1, "c"), expected);
    EXPECT_EQ(kovrin::edit_adapter("w1", 45001, "c", Exchange::OKX, "", "", "", "", "", "", "", ""),
              expected);
    EXPECT_EQ(file(configuration_file("w1")), stored);
    EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
}

// The write succeeds and is not undone when the restart cannot start. The error is the restart's
// own text.
TEST_F(InstanceFiles, ARestartThatCannotStartIsReportedAfterTheWrite) {
    instance("w2", R"({"app":2,"id":"w2","port":1})");
    machine.failing_lines.insert("sudo service kovrin-w2 restart");
    EXPECT_EQ(kovrin::edit_core("w2", 45001, 1, "c"),
              "Can't run \"sudo service kovrin-w2 restart\": popen() failed!");
    EXPECT_EQ(file(configuration_file("w2")),
              R"({"app":2,"comment":"c","id":"w2","port":45001,"unit_id":1})");
    EXPECT_EQ(machine.effects, strings{"write /etc/kovrin-ng/w2/configuration.json"});
}

// 0, -1 and 65536 are each refused by all four functions with exactly `validation::port`'s text.
// "p1" exists and "p2" does not, so the check comes before anything else in both creation and
// change.
TEST_F(InstanceFiles, AnInvalidPortIsRefusedBeforeAnyChange) {
    instance("p1", R"({"app":2,"id":"p1"})");
    for (int port : {0, -1, 65536}) {
        const std::string rule = kovrin::validation::port(port);
        ASSERT_NE(rule, "") << port;
        EXPECT_EQ(kovrin::add_core("p2", port, 1, "c", "", ""), rule);
        EXPECT_EQ(
            kovrin::add_adapter("p2", port, "c", Exchange::OKX, "", "", "", "", "", "", "", ""),
            rule);
        EXPECT_EQ(kovrin::edit_core("p1", port, 1, "c"), rule);
        EXPECT_EQ(
            kovrin::edit_adapter("p1", port, "c", Exchange::OKX, "", "", "", "", "", "", "", ""),
            rule);
    }
    EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
}

// ---- removal -------------------------------------------------------------

const strings KILL_K1 = {"run sudo systemctl stop kovrin-k1",
                         "run sudo systemctl disable kovrin-k1",
                         "remove /usr/lib/systemd/system/kovrin-k1.service",
                         "run sudo systemctl daemon-reload", "remove tree /etc/kovrin-ng/k1"};

// Setup creates the instance and then clears the effects, so only the removal is compared. `kill`
// prints its own heading and hides the directory line.
TEST_F(InstanceFiles, KillStopsDisablesRemovesTheUnitReloadsThenRemovesTheDirectory) {
    ASSERT_EQ(kovrin::add_core("k1", 1, 1, "c", "", ""), "");
    machine.effects.clear();
    EXPECT_EQ(captured([] { return kovrin::kill("k1"); }), "");

    EXPECT_EQ(machine.effects, KILL_K1);
    EXPECT_FALSE(machine.exists(unit_file("k1")));
    EXPECT_FALSE(machine.exists("/etc/kovrin-ng/k1"));
    EXPECT_FALSE(machine.exists(configuration_file("k1")));
    EXPECT_EQ(progress(), (strings{"Removing app instance k1...", "Terminating daemon...",
                                   "Removing daemon's configuration file..."}));
}

// With `shown`, the directory line follows the two service lines and no heading is printed.
TEST_F(InstanceFiles, RemoveInstanceShowsTheDirectoryStepWhenAsked) {
    ASSERT_EQ(kovrin::add_core("k1", 1, 1, "c", "", ""), "");
    machine.effects.clear();
    EXPECT_EQ(captured([] {
                  return kovrin::instances::remove_instance(
                      "k1", kovrin::instances::directory_progress::shown);
              }),
              "");
    EXPECT_EQ(machine.effects, KILL_K1);
    EXPECT_EQ(progress(),
              (strings{"Terminating daemon...", "Removing daemon's configuration file...",
                       "Removing instance's working directory..."}));
}

// When neither the unit file nor the directory exists, their removals record nothing and are not
// errors. The three commands still run.
TEST_F(InstanceFiles, KillOfAnInstanceAlreadyGoneStillRunsTheThreeCommands) {
    EXPECT_EQ(kovrin::kill("gone1"), "");
    EXPECT_EQ(machine.effects, (strings{"run sudo systemctl stop kovrin-gone1",
                                        "run sudo systemctl disable kovrin-gone1",
                                        "run sudo systemctl daemon-reload"}));
}

// A failure injected at one step of a removal ends it there.
struct removal_failure : named_case {
    const char* failing;
    const char* expected;
    // This is the number of KILL_K1 effects expected before the failure. For example, 1 for a
    // disable that cannot start means only the stop ran.
    size_t steps_done;  // how many of KILL_K1 happened before it
};

class RemovalFailure : public machine_test::on_recording_machine,
                       public ::testing::WithParamInterface<removal_failure> {};

TEST_P(RemovalFailure, EndsTheRemovalWithItsText) {
    const auto& c = GetParam();
    ASSERT_EQ(kovrin::add_core("k1", 1, 1, "c", "", ""), "");
    machine.effects.clear();
    if (std::string(c.failing).rfind("sudo ", 0) == 0)
        machine.failing_lines.insert(c.failing);
    else
        machine.failing_paths.insert(c.failing);
    EXPECT_EQ(captured([] { return kovrin::kill("k1"); }), c.expected);
    EXPECT_EQ(machine.effects, strings(KILL_K1.begin(), KILL_K1.begin() + c.steps_done));
    // Because the directory is removed last, every failure, including the directory removal's own,
    // leaves the configuration file present.
    EXPECT_TRUE(machine.exists(configuration_file("k1"))) << "the directory goes last";
}

// Each of the five removal steps fails in turn. The effects done before it are the first 0 to 4 of
// KILL_K1.
INSTANTIATE_TEST_SUITE_P(
    Steps, RemovalFailure,
    ::testing::Values(
        removal_failure{"StopCannotStart", "sudo systemctl stop kovrin-k1",
                        "Can't run \"sudo systemctl stop kovrin-k1\": popen() failed!", 0},
        removal_failure{"DisableCannotStart", "sudo systemctl disable kovrin-k1",
                        "Can't run \"sudo systemctl disable kovrin-k1\": popen() failed!", 1},
        removal_failure{"UnitRemoval", "/usr/lib/systemd/system/kovrin-k1.service",
                        "Can't remove file \"/usr/lib/systemd/system/kovrin-k1.service\": "
                        "Input/output error",
                        2},
        removal_failure{"ReloadCannotStart", "sudo systemctl daemon-reload",
                        "Can't run \"sudo systemctl daemon-reload\": popen() failed!", 3},
        removal_failure{"DirectoryRemoval", "/etc/kovrin-ng/k1",
                        "Can't remove directory \"/etc/kovrin-ng/k1/\": Input/output error", 4}),
    kovrin::test_support::case_name);

// ---- on a real file system, inside the sandbox only -----------------------

class InstanceFilesInSandbox : public ::testing::Test {
  protected:
    // Skipped unless running inside the sandbox. The sandbox log is cleared first, so `sudo_lines`
    // sees only this test's commands.
    void SetUp() override {
        SKIP_OUTSIDE_SANDBOX();
        sandbox_test::clear_log();
    }
};

// The real machine sets exactly the modes asked for, whatever the umask.
TEST_F(InstanceFilesInSandbox, AddCoreCreatesItsFilesWithTheirModesOnDisk) {
    using sandbox_test::mode_of;
    // The same checks as on the recording machine, on a real disk. The modes are read back from
    // the files themselves.
    EXPECT_EQ(kovrin::add_core("c1", 45001, 3, "x", "", ""), "");
    EXPECT_EQ(sandbox_test::slurp("/etc/kovrin-ng/c1/configuration.json"),
              R"({"app":2,"comment":"x","id":"c1","port":45001,"unit_id":3})");
    EXPECT_EQ(mode_of("/etc/kovrin-ng/c1"), 0700);
    EXPECT_EQ(mode_of("/etc/kovrin-ng/c1/configuration.json"), 0600);
    EXPECT_EQ(
        machine_test::lines_of(sandbox_test::slurp("/usr/lib/systemd/system/kovrin-c1.service")),
        CORE_UNIT);
    EXPECT_EQ(mode_of("/usr/lib/systemd/system/kovrin-c1.service"), 0644);
    EXPECT_EQ(sandbox_test::sudo_lines(), strings{"sudo systemctl daemon-reload"});
}

// The instance directory is a link to a directory outside the installation root. `kill` must
// remove the link and leave the file it points to untouched.
TEST_F(InstanceFilesInSandbox, KillRemovesALinkButNeverWhatItPointsTo) {
    using sandbox_test::put;
    ::mkdir("/var/victim", 0755);
    put("/var/victim/precious", "data");
    ASSERT_EQ(::symlink("/var/victim", "/etc/kovrin-ng/evil"), 0);
    EXPECT_EQ(kovrin::kill("evil"), "");
    EXPECT_EQ(sandbox_test::slurp("/var/victim/precious"), "data");
    EXPECT_FALSE(sandbox_test::present("/etc/kovrin-ng/evil"));
}

}  // namespace
