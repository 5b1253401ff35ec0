// The edit command, run with options and --yes on a recording machine: the
// file it rewrites, the restart, and the box shown for a refusal or an
// injected failure. No dashboard or core address is given, so nothing is
// registered over the network.
#include "instances/edit_command.h"

#include <gtest/gtest.h>

#include <string>

#include "foundations/named_case.h"
#include "instances/machine_test_support.h"

namespace {
using kovrin::test_support::named_case;
using machine_test::box;
using machine_test::strings;

// A core instance (app 2) whose users member and unit ID no case changes, so the tests see
// untouched members kept exactly.
const char* const CORE =
    R"({"app":2,"comment":"x","id":"c1","port":45001,"unit_id":3,"users":{"u":"p"}})";
// An adapter (app 3) on port 45010; its port gives the refusal cases a port already in use by
// another instance, and its credentials let the adapter case change one secret while keeping the
// rest.
const char* const ADAPTER =
    R"({"EG_rest_api":"rest.example","api_key":"old-k","api_passphrase":"old-p","api_secret":"old-s",)"
    R"("app":3,"exchange":1,"id":"a1","port":45010,"symbol_account":"acc","ticker":"BTC"})";
const char* const C1_FILE = "/etc/kovrin-ng/c1/configuration.json";

// Title and message of the boxes shown by the summary and by the success message.
const box SUMMARY{"EDIT APPLICATION", "You're about to edit an KOVRIN ROBOT application instance:"};
const box DONE{"DONE", "Application instance updated successfully!"};

class EditCommand : public machine_test::on_recording_machine {
  protected:
    // Every test starts with both instances present, so the registry holds ports 45001 and 45010.
    EditCommand() {
        instance("c1", CORE);
        installed("a1", ADAPTER);
    }
    // Parses the arguments against the edit command's option description and runs routine_edit,
    // capturing what it prints.
    bool edit(const strings& arguments) {
        return captured([&] { return routine_edit(machine_test::options(*desc_edit, arguments)); });
    }
};

// Options given change their members; everything else in the file stays.
struct change_case : named_case {
    // The arguments always begin with "--id" and the ID, because the test reads the ID as at(1).
    strings arguments;
    const char* file;
    const char* expected;
};

class EditChange : public EditCommand, public ::testing::WithParamInterface<change_case> {};

TEST_P(EditChange, RewritesTheFileThenRestartsTheService) {
    const auto& c = GetParam();
    const std::string id = c.arguments.at(1);
    EXPECT_TRUE(edit(c.arguments));
    EXPECT_EQ(file(c.file), c.expected);
    EXPECT_EQ(mode(c.file), 0600);
    // Exactly two effects, the write and then the restart; nothing is registered, since no
    // dashboard or core address is given.
    EXPECT_EQ(machine.effects,
              (strings{std::string("write ") + c.file, "run sudo systemctl restart kovrin-" + id}));
    // One summary box and one success box, with no error box in between.
    EXPECT_EQ(machine_test::boxes(output), (std::vector<box>{SUMMARY, DONE}));
    EXPECT_EQ(progress(), strings{"Updating instance's configuration file..."});
}

// Expected texts keep keys in sorted order, as nlohmann::json's default object does, so newly
// given members such as log and production land between the existing ones.
INSTANTIATE_TEST_SUITE_P(
    Options, EditChange,
    ::testing::Values(
        change_case{"CoreMembers",
                    {"--id", "c1", "--port", "45005", "--comment", "new", "--production", "true",
                     "--log", "2", "--unit-id", "9"},
                    C1_FILE,
                    R"({"app":2,"comment":"new","id":"c1","log":2,"port":45005,"production":true,)"
                    R"("unit_id":9,"users":{"u":"p"}})"},
        change_case{
            "NothingGivenKeepsEveryMember",
            {"--id", "c1"},
            C1_FILE,
            R"({"app":2,"comment":"x","id":"c1","port":45001,"unit_id":3,"users":{"u":"p"}})"},
        change_case{
            "ItsOwnPortIsNoConflict",
            {"--id", "c1", "--port", "45001", "--production", "false"},
            C1_FILE,
            R"({"app":2,"comment":"x","id":"c1","port":45001,"production":false,"unit_id":3,)"
            R"("users":{"u":"p"}})"},
        change_case{
            "AdapterSecretAndExchange",
            {"--id", "a1", "--symbol-exchange", "Bitmex", "--symbol-API-secret", "new-s",
             "--EG-websocket-public-api", "pub.example"},
            "/etc/kovrin-ng/a1/configuration.json",
            R"({"EG_rest_api":"rest.example","EG_websocket_public_api":"pub.example",)"
            R"("api_key":"old-k","api_passphrase":"old-p","api_secret":"new-s","app":3,)"
            R"("exchange":2,"id":"a1","port":45010,"symbol_account":"acc","ticker":"BTC"})"}),
    kovrin::test_support::case_name);

// Refused before the summary: the file stays and nothing runs.
struct refusal_case : named_case {
    strings arguments;
    const char* error;
};

class EditRefusal : public EditCommand, public ::testing::WithParamInterface<refusal_case> {};

// Refusals come before the summary, so the error box is the only box shown.
TEST_P(EditRefusal, LeavesTheFileAndRunsNothing) {
    const auto& c = GetParam();
    EXPECT_FALSE(edit(c.arguments));
    EXPECT_EQ(machine_test::boxes(output), (std::vector<box>{box{"ERROR", c.error}}));
    EXPECT_EQ(file(C1_FILE), CORE);
    // The streamed front() is evaluated only when the expectation fails, which means effects is
    // not empty, so it never reads an empty vector.
    EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
}

// 45010 is a1's port, so it counts as in use for c1; 50001 is one above the maximum; "x" is not a
// number; a core address with no letter is refused because, without asking, the letter comes back
// empty.
INSTANTIATE_TEST_SUITE_P(
    Arguments, EditRefusal,
    ::testing::Values(
        refusal_case{"NoIdentifier", {"--port", "45002"}, "You should specify the instance's ID"},
        refusal_case{
            "NotInstalled", {"--id", "c9"}, "Application with given ID \"c9\" is not exists"},
        refusal_case{"PortOfAnotherInstance",
                     {"--id", "c1", "--port", "45010"},
                     "Base port number \"45010\" is already in use"},
        refusal_case{"PortOutOfRange",
                     {"--id", "c1", "--port", "50001"},
                     "Base port number should be in range between 45001 and 50000"},
        refusal_case{
            "LogNotANumber", {"--id", "c1", "--log", "x"}, "Incorrect log preservation time \"x\""},
        refusal_case{"CommentWithAControlCharacter",
                     {"--id", "c1", "--comment", "a\nb"},
                     "The comment may not contain control characters"},
        refusal_case{"CoreWithoutLetter",
                     {"--id", "a1", "--core-address", "core.example"},
                     "You should specify Core Address AND Symbol Letter in one command to perform "
                     "on-core registration"},
        refusal_case{"UnknownExchange",
                     {"--id", "a1", "--symbol-exchange", "Nasdaq"},
                     "Unknown Exchange ID \"Nasdaq\""},
        refusal_case{"DashboardAddressWithAPath",
                     {"--id", "c1", "--dashboard-address", "evil.example/x?"},
                     "The host \"evil.example/x?\" is not a valid host name or IP address (with an "
                     "optional :port)"}),
    kovrin::test_support::case_name);

// The file is broken after the fixture has set up the registry, so the ID check still passes and
// read_kind reports the parse error; rfind(prefix, 0) == 0 checks only the start of the message,
// since the parser's own text follows it.
TEST_F(EditCommand, AFileBrokenSinceTheRegistryWasReadIsReported) {
    machine.files[C1_FILE].content = "{\"app\":";
    EXPECT_FALSE(edit({"--id", "c1", "--port", "45002"}));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].rfind(
                  "Error while parsing the instance's configuration file "
                  "\"/etc/kovrin-ng/c1/configuration.json\"\r[json.exception.parse_error.101]",
                  0),
              0u)
        << errors()[0];
    EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
}

// A failing path makes the write fail after confirmation, so the summary box is followed by the
// error box; routine_edit refuses before services::run, so there is no restart and the file is
// unchanged.
TEST_F(EditCommand, AFailedWriteLeavesTheFileAndRestartsNothing) {
    machine.failing_paths.insert(C1_FILE);
    EXPECT_FALSE(edit({"--id", "c1", "--port", "45002"}));
    EXPECT_EQ(machine_test::boxes(output),
              (std::vector<box>{SUMMARY,
                                {"ERROR",
                                 "Can't write \"/etc/kovrin-ng/c1/configuration.json\": "
                                 "Input/output error"}}));
    EXPECT_EQ(file(C1_FILE), CORE);
    EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
}

// A failing command line makes the restart fail after the write has already happened, so the file
// holds port 45002 and only the write effect is recorded.
TEST_F(EditCommand, ARestartThatCannotStartIsShownAfterTheWrite) {
    machine.failing_lines.insert("sudo systemctl restart kovrin-c1");
    EXPECT_FALSE(edit({"--id", "c1", "--port", "45002"}));
    EXPECT_EQ(machine_test::boxes(output),
              (std::vector<box>{
                  SUMMARY,
                  {"ERROR", "Can't run \"sudo systemctl restart kovrin-c1\": popen() failed!"}}));
    EXPECT_EQ(machine.effects, strings{"write /etc/kovrin-ng/c1/configuration.json"});
    EXPECT_EQ(file(C1_FILE),
              R"({"app":2,"comment":"x","id":"c1","port":45002,"unit_id":3,"users":{"u":"p"}})");
}

}  // namespace
