// The user_add, user_edit and user_remove commands, run with options and
// --yes on a recording machine: the core's file rewritten, its restart, and
// the box shown for a refusal or an injected failure.
#include "deployment/user_accounts.h"

#include <gtest/gtest.h>

#include <string>

#include "foundations/named_case.h"
#include "instances/machine_test_support.h"

namespace {
using kovrin::test_support::named_case;
using machine_test::box;
using machine_test::strings;

using handler = bool (*)(const po::variables_map&);

// The configuration file of core c1 on the recording machine; each test reads it afterwards and
// checks the mode it was written with.
const std::string C1_FILE = "/etc/kovrin-ng/c1/configuration.json";
// c1 starts with one user, "u" with password "p". The expected file texts are this text with only
// "users" changed, and their keys come out sorted and without spaces as dumped JSON.
const std::string C1 = R"({"app":2,"id":"c1","port":45001,"users":{"u":"p"}})";
// The exact line the recording machine receives when c1's service is restarted.
const std::string RESTART = "sudo service kovrin-c1 restart";

// Every test starts with core c1, instance a1 and installed c2. The "users" of c2 is an array, so
// it triggers the shape refusal in both commands.
class UserAccounts : public machine_test::on_recording_machine {
  protected:
    UserAccounts() {
        instance("c1", C1);
        instance("a1", R"({"app":3,"id":"a1"})");
        installed("c2", R"({"app":2,"id":"c2","users":[1]})");
    }
    bool run(handler command, const po::options_description& description,
             const strings& arguments) {
        // The command runs inside captured, and the tests then read the boxes it showed from
        // output.
        return captured([&] { return command(machine_test::options(description, arguments)); });
    }
    bool set(handler command, const strings& arguments) {
        // user_edit also parses with desc_user_add, because it takes the same options as user_add.
        return run(command, *desc_user_add, arguments);
    }
    bool remove(const strings& arguments) {
        return run(routine_user_remove, *desc_user_remove, arguments);
    }
};

// A change of the users: the file rewritten, then the core restarted.
struct change_case : named_case {
    handler command;
    // Holds the address of the global pointer rather than its value: the cases are built before
    // build_descriptions runs, while the pointer is still null, and are dereferenced only when the
    // test runs.
    po::options_description** description;
    strings arguments;
    box summary;
    const char* expected;
};

class UserChange : public UserAccounts, public ::testing::WithParamInterface<change_case> {};

TEST_P(UserChange, RewritesTheUsersThenRestartsTheCore) {
    const auto& c = GetParam();
    EXPECT_TRUE(run(c.command, **c.description, c.arguments));
    EXPECT_EQ(file(C1_FILE), c.expected);
    EXPECT_EQ(mode(C1_FILE), 0600);
    // Exactly one write and then one restart, in that order; the file must already be rewritten
    // when the core restarts.
    EXPECT_EQ(machine.effects, (strings{"write " + C1_FILE, "run " + RESTART}));
    // Only the summary box appears; confirmation and success show no other box.
    EXPECT_EQ(machine_test::boxes(output), std::vector<box>{c.summary});
}

// These boxes must match the titles and texts of the user_accounts.cc boxes word for word.
const box ADD{"ADD USER", "You're about to add a new user:"};
const box EDIT{"EDIT USER", "You're about to edit user:"};
const box REMOVE{"REMOVE USER", "You're about to remove user:"};

// Adding replaces an existing password and editing creates a missing user. The escaped quote, the
// non-ASCII name and the empty password all come out as JSON strings, and removing the last user
// leaves "users" as an empty object.
INSTANTIATE_TEST_SUITE_P(
    Commands, UserChange,
    ::testing::Values(
        change_case{"AddANewUser",
                    routine_user_add,
                    &desc_user_add,
                    {"--id", "c1", "--username", "bob", "--password", "pw\"1"},
                    ADD,
                    R"({"app":2,"id":"c1","port":45001,"users":{"bob":"pw\"1","u":"p"}})"},
        change_case{"AddReplacesAPassword",
                    routine_user_add,
                    &desc_user_add,
                    {"--id", "c1", "--username", "u", "--password", "new"},
                    ADD,
                    R"({"app":2,"id":"c1","port":45001,"users":{"u":"new"}})"},
        change_case{"EditCreatesAMissingUser",
                    routine_user_edit,
                    &desc_user_add,
                    {"--id", "c1", "--username", "Zoë", "--password", ""},
                    EDIT,
                    R"({"app":2,"id":"c1","port":45001,"users":{"Zoë":"","u":"p"}})"},
        change_case{"RemoveOneUser",
                    routine_user_remove,
                    &desc_user_remove,
                    {"--id", "c1", "--username", "u"},
                    REMOVE,
                    R"({"app":2,"id":"c1","port":45001,"users":{}})"}),
    kovrin::test_support::case_name);

// Refused before anything changes: the box, and no effect.
struct refusal_case : named_case {
    handler command;
    po::options_description** description;
    strings arguments;
    std::string error;
    // True when the refusal comes after the summary box, so two boxes are expected instead of one.
    bool after_summary;
};

class UserRefusal : public UserAccounts, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(UserRefusal, ChangesNothing) {
    const auto& c = GetParam();
    EXPECT_FALSE(run(c.command, **c.description, c.arguments));
    const std::vector<box> shown = machine_test::boxes(output);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), (box{"ERROR", c.error}));
    EXPECT_EQ(shown.size(), c.after_summary ? 2u : 1u);
    // front() is streamed only when the expectation fails, which means effects is not empty, so
    // there is a front element.
    EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
    // The c1 file compared byte for byte with the starting text proves that nothing was rewritten.
    EXPECT_EQ(file(C1_FILE), C1);
}

const std::string C2_USERS =
    "The member \"users\" of the instance's configuration file "
    "\"/etc/kovrin-ng/c2/configuration.json\" "
    "is not a JSON object";

// The two shape refusals differ in timing. Add checks the shape only after confirmation, so its
// error follows the summary box; remove checks it before the summary, so only the error box
// appears.
INSTANTIATE_TEST_SUITE_P(
    Arguments, UserRefusal,
    ::testing::Values(refusal_case{"AddToAnUnknownInstance",
                                   routine_user_add,
                                   &desc_user_add,
                                   {"--id", "c9", "--username", "u", "--password", "p"},
                                   "Application with ID \"c9\" is not exists",
                                   false},
                      refusal_case{"AddWhereUsersIsNoObject",
                                   routine_user_add,
                                   &desc_user_add,
                                   {"--id", "c2", "--username", "u", "--password", "p"},
                                   C2_USERS,
                                   true},
                      refusal_case{"RemoveFromAnUnknownInstance",
                                   routine_user_remove,
                                   &desc_user_remove,
                                   {"--id", "c9", "--username", "u"},
                                   "Application with ID \"c9\" is not exists",
                                   false},
                      refusal_case{
                          "RemoveFromAnAdapter",
                          routine_user_remove,
                          &desc_user_remove,
                          {"--id", "a1", "--username", "u"},
                          "Application \"a1\" is a zq-adapter, not a zq-core: it has no users",
                          false},
                      refusal_case{"RemoveAnUnknownUser",
                                   routine_user_remove,
                                   &desc_user_remove,
                                   {"--id", "c1", "--username", "zz"},
                                   "User \"zz\" does not exist in application \"c1\"",
                                   false},
                      refusal_case{"RemoveWhereUsersIsNoObject",
                                   routine_user_remove,
                                   &desc_user_remove,
                                   {"--id", "c2", "--username", "u"},
                                   C2_USERS,
                                   false}),
    kovrin::test_support::case_name);

// The configurator id skips the registry check and passes validation, so the summary is shown and
// confirmed. The read then fails because no file exists, and set_user returns false without an
// error box or any effect.
TEST_F(UserAccounts, TheConfiguratorPassesTheRegistryThenEndsQuietlyWithoutAFile) {
    EXPECT_FALSE(
        set(routine_user_add, {"--id", "configurator", "--username", "u", "--password", "p"}));
    EXPECT_EQ(machine_test::boxes(output), std::vector<box>{ADD});
    EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
}

TEST_F(UserAccounts, AFailedWriteIsShownAndRestartsNothing) {
    // Every write to c1's file now fails, for both commands that follow.
    machine.failing_paths.insert(C1_FILE);
    const std::string error = "Can't write \"" + C1_FILE + "\": Input/output error";
    EXPECT_FALSE(set(routine_user_add, {"--id", "c1", "--username", "bob", "--password", "pw"}));
    EXPECT_EQ(machine_test::boxes(output), (std::vector<box>{ADD, {"ERROR", error}}));
    EXPECT_FALSE(remove({"--id", "c1", "--username", "u"}));
    EXPECT_EQ(machine_test::boxes(output), (std::vector<box>{REMOVE, {"ERROR", error}}));
    EXPECT_EQ(file(C1_FILE), C1);
    // A failed write records no effect, and no restart is attempted after it.
    EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
}

TEST_F(UserAccounts, ARestartThatCannotStartIsShownAfterTheWrite) {
    // Only running the restart line fails; the writes before it still succeed.
    machine.failing_lines.insert(RESTART);
    const std::string error = "Can't run \"" + RESTART + "\": popen() failed!";
    EXPECT_FALSE(set(routine_user_edit, {"--id", "c1", "--username", "u", "--password", "new"}));
    EXPECT_EQ(machine_test::boxes(output), (std::vector<box>{EDIT, {"ERROR", error}}));
    // The write happened before the restart failed, so u's new password stays in the file.
    EXPECT_EQ(file(C1_FILE), R"({"app":2,"id":"c1","port":45001,"users":{"u":"new"}})");
    EXPECT_FALSE(remove({"--id", "c1", "--username", "u"}));
    EXPECT_EQ(machine_test::boxes(output), (std::vector<box>{REMOVE, {"ERROR", error}}));
    EXPECT_EQ(file(C1_FILE), R"({"app":2,"id":"c1","port":45001,"users":{}})");
    // The failed restarts are not recorded as effects, so only the two successful writes remain.
    EXPECT_EQ(machine.effects, (strings{"write " + C1_FILE, "write " + C1_FILE}));
}

}  // namespace
