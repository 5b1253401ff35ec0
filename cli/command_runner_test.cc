// Every command that changes the machine, run with --dry-run over a
// recording machine: nothing is recorded underneath, and the report shows
// exactly the command lines, files and registrations that the real run of
// the same command then makes.
#include "cli/command_runner.h"

#include <gtest/gtest.h>

#include <regex>

#include "deployment/deploy.h"
#include "deployment/user_accounts.h"
#include "foundations/named_case.h"
#include "instances/add_command.h"
#include "instances/edit_command.h"
#include "instances/lifecycle_commands.h"
#include "instances/machine_test_support.h"
#include "instances/registration.h"

namespace {
using kovrin::test_support::named_case;
using machine_test::strings;

// Registry records of the two instances every case starts with, c1 and a1. The password in C1 and
// the API key in A1 are the values the test later checks the report never shows.
const char* const C1 =
    R"({"app":2,"comment":"x","id":"c1","port":45001,"tpl":8,"unit_id":3,"users":{"u":"pw-of-u-123456"}})";
const char* const A1 =
    R"({"api_key":"K-1234567890abcd","app":3,"exchange":1,"id":"a1","port":45002})";

// Undeploy takes no options, so this wrapper gives routine_undeploy the handler signature.
bool undeploy_handler(const po::variables_map&) { return routine_undeploy(); }

// One command under test: its handler; a pointer to its description pointer, read only when the
// options are built so that a description set after this table exists is still seen, with null
// giving an empty map; its arguments; and whether the machine starts deployed.
struct dry_run_case : named_case {
    command_handler handler;
    po::options_description** description;
    strings arguments;
    bool deployed = true;
};

class DryRun : public machine_test::on_recording_machine,
               public ::testing::WithParamInterface<dry_run_case> {
  protected:
    // Builds the same starting machine for each case: the configuration (unless the case deploys),
    // the certificate, both instances loaded into apps, and a service unit for c1 only. Effects
    // are cleared last so that the set-up is not counted as a change.
    DryRun() {
        if (GetParam().deployed) {
            machine.add_file(kovrin::commons::PATH + "configuration.json",
                             R"({"address":"zq.example.com","device":"d","os":"o"})");
            global_address = "zq.example.com";
        }
        machine.add_directory("/etc/letsencrypt/live/kovrin");
        machine.add_file(kovrin::commons::CERTIFICATE_CHAIN, "chain");
        installed("c1", C1);
        installed("a1", A1);
        apps.clear();
        scan_instances();
        machine.add_file(kovrin::commons::SERVICES_DIR + "kovrin-c1.service", "unit", 0644);
        machine.effects.clear();
    }
    // Parses the case's arguments and, for a dry run, adds dry-run as true and not defaulted, as
    // if it had been given on the command line.
    po::variables_map options(bool dry) const {
        const auto& c = GetParam();
        po::variables_map vm = c.description != nullptr
                                   ? machine_test::options(**c.description, c.arguments)
                                   : po::variables_map();
        if (dry) vm.insert({"dry-run", po::variable_value(true, false)});
        return vm;
    }
};

// The report's lines of one kind ("run: ", "write: ", ...) without the prefix.
strings reported(const std::string& output, const std::string& prefix) {
    // Matches a report line indented by two spaces. Group 1 is the lowercase label with its colon
    // and space, group 2 the rest, so a line "  write: X Y" yields "X Y" under "write: ".
    static const std::regex line("\n  ([a-z ]+: )(.*)");
    strings found;
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        if ((*it)[1] == prefix) found.push_back((*it)[2]);
    return found;
}

// The recording machine's effects of one kind ("run ", "write ", ...).
strings recorded(const strings& effects, const std::string& prefix) {
    strings found;
    for (const auto& e : effects)
        if (e.rfind(prefix, 0) == 0) found.push_back(e.substr(prefix.size()));
    return found;
}

TEST_P(DryRun, ChangesNothingAndShowsWhatTheRealRunThenDoes) {
    const auto& c = GetParam();
    const auto files_before = machine.files.size();
    const int dry_status = captured([&] { return run_changing_command(c.handler, options(true)); });
    // Copied because the next captured call overwrites output.
    const std::string report = output;
    EXPECT_EQ(dry_status, 0) << report;
    EXPECT_EQ(machine.effects, strings{});
    EXPECT_EQ(machine.files.size(), files_before);
    EXPECT_NE(report.find("DRY RUN"), std::string::npos);

    // Reloads apps from the unchanged registry so that the real run starts from the same state as
    // the dry one.
    apps.clear();
    scan_instances();
    machine.effects.clear();
    const int real_status =
        captured([&] { return run_changing_command(c.handler, options(false)); });
    EXPECT_EQ(real_status, 0) << output;
    // At least one run, write or post must be recorded, or the comparisons below would pass on
    // empty lists.
    EXPECT_FALSE(recorded(machine.effects, "run ").empty() &&
                 recorded(machine.effects, "write ").empty() &&
                 recorded(machine.effects, "post ").empty());
    EXPECT_EQ(reported(report, "run: "), recorded(machine.effects, "run "));
    strings written;
    // Report write lines carry more text after the path, so only the part before the first space
    // is compared with the recorded write.
    for (const auto& w : reported(report, "write: ")) written.push_back(w.substr(0, w.find(' ')));
    EXPECT_EQ(written, recorded(machine.effects, "write "));
    strings posted;
    for (const auto& p : reported(report, "register: ")) posted.push_back(p.substr(5));  // "POST "
    EXPECT_EQ(posted, recorded(machine.effects, "post "));
    // Only the counts are compared here, since the two kinds are worded differently.
    EXPECT_EQ(reported(report, "remove directory: ").size(),
              recorded(machine.effects, "remove tree ").size());
    // Secrets never reach the report.
    EXPECT_EQ(report.find("pw-of-u-123456"), std::string::npos);
    EXPECT_EQ(report.find("K-1234567890abcd"), std::string::npos);
}

// UserEdit is parsed with the user_add description, Deploy starts undeployed, and Undeploy takes
// no options.
INSTANTIATE_TEST_SUITE_P(
    Commands, DryRun,
    ::testing::Values(
        dry_run_case{{"Add"},
                     routine_add,
                     &desc_add,
                     {"--inc", "zq-core", "--id", "c2", "--port", "45003", "--tpl", "2+X",
                      "--dashboard-address", "dash.example"}},
        dry_run_case{{"Edit"},
                     routine_edit,
                     &desc_edit,
                     {"--id", "a1", "--port", "45009", "--symbol-API-key", "K-new-0987654321"}},
        dry_run_case{{"Kill"}, routine_kill, &desc_kill, {"--id", "c1"}},
        dry_run_case{{"Start"}, routine_start, &desc_start, {"--id", "c1"}},
        dry_run_case{{"Stop"}, routine_stop, &desc_stop, {"--id", "c1"}},
        dry_run_case{{"Restart"}, routine_restart, &desc_restart, {"--id", "c1"}},
        dry_run_case{{"UserAdd"},
                     routine_user_add,
                     &desc_user_add,
                     {"--id", "c1", "--username", "v", "--password", "pw-of-v-654321"}},
        dry_run_case{{"UserEdit"},
                     routine_user_edit,
                     &desc_user_add,
                     {"--id", "c1", "--username", "u", "--password", "pw-of-u-999999"}},
        dry_run_case{{"UserRemove"},
                     routine_user_remove,
                     &desc_user_remove,
                     {"--id", "c1", "--username", "u"}},
        dry_run_case{{"Register"},
                     routine_register,
                     &desc_register,
                     {"--id", "c1", "--dbd", "dash.example"}},
        dry_run_case{{"Deploy"},
                     routine_deploy,
                     &desc_deploy,
                     {"--address", "zq.example.com", "--device", "d", "--os", "o"},
                     false},
        dry_run_case{{"Undeploy"}, undeploy_handler, nullptr, {}}),
    kovrin::test_support::case_name);

}  // namespace
