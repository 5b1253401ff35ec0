// The kill, start, stop and restart commands on a recording machine: the
// command lines in order, the files left, and the box shown for a refusal or
// a failure injected at each step.
#include "instances/lifecycle_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "foundations/named_case.h"
#include "instances/machine_test_support.h"

namespace {
using kovrin::test_support::named_case;
using machine_test::box;
using machine_test::strings;

using handler = bool (*)(const po::variables_map&);

// The installed c1 configuration, compared byte for byte after a refused command to show its file
// was not rewritten.
const char* const C1 = R"({"app":2,"comment":"x","id":"c1","port":45001,"unit_id":3})";
const char* const C1_UNIT = "/usr/lib/systemd/system/kovrin-c1.service";

// Every test starts with c1 installed and its systemd unit file present with mode 0644.
class LifecycleCommand : public machine_test::on_recording_machine {
  protected:
    LifecycleCommand() {
        installed("c1", C1);
        machine.add_file(C1_UNIT, "unit", 0644);
    }
    // The command gets only "--id <id>", so the identifier comes from the option, and its output
    // is captured for progress() and boxes().
    bool run(handler command, const po::options_description& description, const std::string& id) {
        return captured([&] { return command(machine_test::options(description, {"--id", id})); });
    }
};

// A command run to its end, or up to a failure injected at one of its steps.
struct lifecycle_case : named_case {
    handler command;
    // The address of a description pointer, which is read only when the test body runs, so the
    // case uses whatever that pointer refers to at that time.
    po::options_description** description;
    const char* failing;  // a line whose shell cannot start or a path that fails; "" for none
    bool succeeds;
    strings effects;
    strings progress;
    // Every box shown, in order; a kill shows its summary before its DONE or ERROR box.
    std::vector<box> boxes;
};

class Lifecycle : public LifecycleCommand, public ::testing::WithParamInterface<lifecycle_case> {};

TEST_P(Lifecycle, RunsItsLinesInOrderAndShowsTheOutcome) {
    const auto& c = GetParam();
    const std::string failing = c.failing;
    // A text that starts with "sudo " is a command line whose shell cannot start; any other
    // non-empty text is a path whose operation fails.
    if (failing.rfind("sudo ", 0) == 0)
        machine.failing_lines.insert(failing);
    else if (!failing.empty())
        machine.failing_paths.insert(failing);
    // The effects hold only the steps that succeeded, so a failure at one step leaves exactly the
    // steps before it.
    EXPECT_EQ(run(c.command, **c.description, "c1"), c.succeeds);
    EXPECT_EQ(machine.effects, c.effects);
    EXPECT_EQ(progress(), c.progress);
    EXPECT_EQ(machine_test::boxes(output), c.boxes);
}

// The summary box a kill shows before it asks for confirmation, so it appears in the failing kill
// cases as well.
const box KILL_SUMMARY{
    "REMOVING APPLICATION",
    "You're about to remove a KOVRIN ROBOT application instance from this machine:"};
// The three progress lines of a kill in order; the failing cases cut the list at the line under
// which the failure happens.
const strings KILL_PROGRESS = {"Terminating daemon...", "Removing daemon's configuration file...",
                               "Removing instance's working directory..."};
// The five steps of a kill in order; a failing case expects only the steps before the one that
// fails.
const strings KILL_EFFECTS = {"run sudo systemctl stop kovrin-c1",
                              "run sudo systemctl disable kovrin-c1",
                              "remove /usr/lib/systemd/system/kovrin-c1.service",
                              "run sudo systemctl daemon-reload", "remove tree /etc/kovrin-ng/c1"};

// The first n entries; n must not exceed all.size().
strings first(const strings& all, size_t n) { return strings(all.begin(), all.begin() + n); }

box failure(const std::string& text) { return {"ERROR", text}; }

// Each kill case fails at a later step. A stop line that cannot start leaves no effect and one
// progress line. A failing unit removal leaves stop and disable. A reload that cannot start leaves
// three effects under only two progress lines, so the reload belongs to the second line. A failing
// directory removal leaves four effects and all three lines. A line that cannot start is reported
// as popen() failing, a path as an input/output error.
INSTANTIATE_TEST_SUITE_P(
    Commands, Lifecycle,
    ::testing::Values(
        lifecycle_case{
            "Start",
            routine_start,
            &desc_start,
            "",
            true,
            {"run sudo systemctl enable kovrin-c1", "run sudo systemctl start kovrin-c1"},
            {"Running daemon..."},
            {{"DONE", "Application instance started"}}},
        lifecycle_case{
            "Stop",
            routine_stop,
            &desc_stop,
            "",
            true,
            {"run sudo systemctl stop kovrin-c1", "run sudo systemctl disable kovrin-c1"},
            {"Terminating daemon..."},
            {{"DONE", "Application instance stopped"}}},
        lifecycle_case{"Restart",
                       routine_restart,
                       &desc_restart,
                       "",
                       true,
                       {"run sudo systemctl restart kovrin-c1"},
                       {"Restarting daemon..."},
                       {{"DONE", "Application instance restarted"}}},
        lifecycle_case{"Kill",
                       routine_kill,
                       &desc_kill,
                       "",
                       true,
                       KILL_EFFECTS,
                       KILL_PROGRESS,
                       {KILL_SUMMARY, {"DONE", "Application instance removed successfully!"}}},
        lifecycle_case{"StartEnableCannotStart",
                       routine_start,
                       &desc_start,
                       "sudo systemctl enable kovrin-c1",
                       false,
                       {},
                       {"Running daemon..."},
                       {failure("Can't run \"sudo systemctl enable kovrin-c1\": popen() failed!")}},
        lifecycle_case{"StartStartCannotStart",
                       routine_start,
                       &desc_start,
                       "sudo systemctl start kovrin-c1",
                       false,
                       {"run sudo systemctl enable kovrin-c1"},
                       {"Running daemon..."},
                       {failure("Can't run \"sudo systemctl start kovrin-c1\": popen() failed!")}},
        lifecycle_case{
            "StopDisableCannotStart",
            routine_stop,
            &desc_stop,
            "sudo systemctl disable kovrin-c1",
            false,
            {"run sudo systemctl stop kovrin-c1"},
            {"Terminating daemon..."},
            {failure("Can't run \"sudo systemctl disable kovrin-c1\": popen() failed!")}},
        lifecycle_case{
            "RestartCannotStart",
            routine_restart,
            &desc_restart,
            "sudo systemctl restart kovrin-c1",
            false,
            {},
            {"Restarting daemon..."},
            {failure("Can't run \"sudo systemctl restart kovrin-c1\": popen() failed!")}},
        lifecycle_case{"KillStopCannotStart",
                       routine_kill,
                       &desc_kill,
                       "sudo systemctl stop kovrin-c1",
                       false,
                       {},
                       first(KILL_PROGRESS, 1),
                       {KILL_SUMMARY,
                        failure("Can't run \"sudo systemctl stop kovrin-c1\": popen() failed!")}},
        lifecycle_case{"KillUnitRemoval",
                       routine_kill,
                       &desc_kill,
                       C1_UNIT,
                       false,
                       first(KILL_EFFECTS, 2),
                       first(KILL_PROGRESS, 2),
                       {KILL_SUMMARY, failure("Can't remove file \"/usr/lib/systemd/system/"
                                              "kovrin-c1.service\": Input/output error")}},
        lifecycle_case{
            "KillReloadCannotStart",
            routine_kill,
            &desc_kill,
            "sudo systemctl daemon-reload",
            false,
            first(KILL_EFFECTS, 3),
            first(KILL_PROGRESS, 2),
            {KILL_SUMMARY, failure("Can't run \"sudo systemctl daemon-reload\": popen() failed!")}},
        lifecycle_case{
            "KillDirectoryRemoval",
            routine_kill,
            &desc_kill,
            "/etc/kovrin-ng/c1",
            false,
            first(KILL_EFFECTS, 4),
            KILL_PROGRESS,
            {KILL_SUMMARY,
             failure("Can't remove directory \"/etc/kovrin-ng/c1/\": Input/output error")}}),
    kovrin::test_support::case_name);

// After a successful kill, neither the unit file, the configuration file nor the directory
// remains; file() gives "<missing>" for an absent file.
TEST_F(LifecycleCommand, KillLeavesNoFileOfTheInstance) {
    ASSERT_TRUE(run(routine_kill, *desc_kill, "c1"));
    EXPECT_EQ(file(C1_UNIT), "<missing>");
    EXPECT_EQ(file("/etc/kovrin-ng/c1/configuration.json"), "<missing>");
    EXPECT_FALSE(directory("/etc/kovrin-ng/c1"));
}

// An identifier that is not installed, or breaks the identifier rule, is
// refused before anything runs.
struct refusal_case : named_case {
    const char* id;
    const char* error;
};

class LifecycleRefusal : public LifecycleCommand,
                         public ::testing::WithParamInterface<refusal_case> {};

TEST_P(LifecycleRefusal, RunsNothing) {
    const auto& c = GetParam();
    // All four commands must refuse the same identifier in the same way, each with one ERROR box
    // and no progress line.
    const std::pair<handler, po::options_description*> commands[] = {
        {routine_kill, desc_kill},
        {routine_start, desc_start},
        {routine_stop, desc_stop},
        {routine_restart, desc_restart}};
    for (const auto& [command, description] : commands) {
        EXPECT_FALSE(run(command, *description, c.id));
        EXPECT_EQ(machine_test::boxes(output), std::vector<box>{failure(c.error)});
        EXPECT_TRUE(progress().empty());
    }
    // The streamed front() is evaluated only when the expectation fails, that is, only when
    // effects is not empty.
    EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
    EXPECT_EQ(file("/etc/kovrin-ng/c1/configuration.json"), C1);
}

// c9 and "c" pass the identifier rule but are not in the registry, and "c" shows that a prefix of
// "c1" does not match it. "../c1" and "c1;reboot" break the rule and get its message without
// reaching the registry.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, LifecycleRefusal,
    ::testing::Values(
        refusal_case{"NotInstalled", "c9", "Application with ID \"c9\" is not exists"},
        refusal_case{"PrefixOfAnInstalledOne", "c", "Application with ID \"c\" is not exists"},
        refusal_case{"PathOutOfTheRoot", "../c1",
                     "The identifier \"../c1\" may only contain letters, digits, \"-\" and \"_\""},
        refusal_case{
            "ShellText", "c1;reboot",
            "The identifier \"c1;reboot\" may only contain letters, digits, \"-\" and \"_\""}),
    kovrin::test_support::case_name);

}  // namespace
