// Deploy and undeploy, run with options and --yes on a recording machine: the
// command lines and files in their order, and the box shown for a refusal or
// a failure injected at each step.
#include "deployment/deploy.h"

#include <gtest/gtest.h>

#include <string>

#include "deployment/machine_files.h"
#include "foundations/named_case.h"
#include "instances/machine_test_support.h"

namespace {
using kovrin::test_support::named_case;
using machine_test::box;
using machine_test::strings;
namespace deployment = kovrin::deployment;

// The path whose presence the refusal tests toggle: adding it makes deploy refuse, and erasing it
// makes undeploy refuse.
const std::string MACHINE_FILE = "/etc/kovrin-ng/configuration.json";
// Exactly what machine_configuration_text gives for the options deploy() passes: compact, with
// keys in the order address, device, os.
const std::string MACHINE_TEXT =
    R"({"address":"zq.example.com","device":"Dev box","os":"Debian 12"})";
const std::string DAEMON_UNIT = "/usr/lib/systemd/system/kovrin-cfr.service";
const std::string HOOK = "/etc/letsencrypt/renewal-hooks/deploy/kovrin-cfr";
// Effects are compared as whole strings, so this must match certbot_line("zq.example.com")
// character for character.
const std::string CERTBOT =
    "sudo certbot certonly --agree-tos --register-unsafely-without-email --standalone "
    "--cert-name kovrin --non-interactive -d zq.example.com";
// The text of services::daemon_install(); it is a single "run" effect, so one injected line makes
// the whole chain fail.
const std::string INSTALL =
    "sudo systemctl daemon-reload && sudo systemctl enable kovrin-cfr && sudo service kovrin-cfr "
    "start";
const std::string REMOVE = "sudo service kovrin-cfr stop && sudo systemctl disable kovrin-cfr";

const std::string DROPIN_DIR = "/usr/lib/systemd/system/kovrin-cfr.service.d";
const std::string DROPIN = DROPIN_DIR + "/zq-configurator.conf";
// Every effect of a successful deploy, in order; each "mkdir" comes from make_directories before
// the write into that directory. DeployFailure cuts this list at steps_done, so reordering the
// steps in routine_deploy means reordering this list and every steps_done.
const strings DEPLOY_EFFECTS = {
    "run " + CERTBOT,      "write " + MACHINE_FILE, "write " + DAEMON_UNIT,
    "mkdir " + DROPIN_DIR, "write " + DROPIN,       "mkdir /etc/letsencrypt/renewal-hooks/deploy",
    "write " + HOOK,       "run " + INSTALL};
// The first box of every run that gets past validation; the failure tests expect it before their
// ERROR box.
const box DEPLOY_SUMMARY{"DEPLOYMENT",
                         "You're about to deploy the KOVRIN ROBOT bundle on this machine."};

// n must not exceed all.size(). For example, first(DEPLOY_EFFECTS, 3) keeps the certbot run, the
// machine file write and the unit write.
strings first(const strings& all, size_t n) { return strings(all.begin(), all.begin() + n); }

class Deploy : public machine_test::on_recording_machine {
  protected:
    // A certificate as certbot leaves it (the recording machine runs nothing).
    Deploy() {
        machine.add_directory("/etc/letsencrypt/live/kovrin");
        machine.add_file("/etc/letsencrypt/live/kovrin/fullchain.pem", "chain");
    }
    // All three options are given, so value_of never falls back to asking; only the address varies
    // between tests.
    bool deploy(const std::string& address = "zq.example.com") {
        return captured([&] {
            return routine_deploy(machine_test::options(
                deploy_parse_description(),
                {"--address", address, "--device", "Dev box", "--os", "Debian 12"}));
        });
    }
};

TEST_F(Deploy, ObtainsTheCertificateWritesTheFilesThenStartsTheDaemon) {
    EXPECT_TRUE(deploy());
    EXPECT_EQ(machine.effects, DEPLOY_EFFECTS);
    EXPECT_EQ(file(MACHINE_FILE), MACHINE_TEXT);
    // The modes checked are those routine_deploy passes to write_atomically: 0600 for the
    // configuration, 0644 for the unit and drop-in, and 0700 for the hook, which must be
    // executable.
    EXPECT_EQ(mode(MACHINE_FILE), 0600);
    EXPECT_EQ(file(DAEMON_UNIT), deployment::daemon_unit_text());
    EXPECT_EQ(mode(DAEMON_UNIT), 0644);
    EXPECT_EQ(file(DROPIN), deployment::daemon_dropin_text());
    EXPECT_EQ(mode(DROPIN), 0644);
    EXPECT_EQ(file(HOOK), deployment::renewal_hook_text());
    EXPECT_EQ(mode(HOOK), 0700);
    EXPECT_EQ(
        machine_test::boxes(output),
        (std::vector<box>{DEPLOY_SUMMARY, {"DONE", "KOVRIN ROBOT bundle deployed successfully!"}}));
    // Only three steps log a line; the drop-in, the hook and the install add none.
    EXPECT_EQ(progress(), (strings{"Obtaining SSL certificate from Let's Encrypt...",
                                   "Writing global configuration file...",
                                   "Writing daemon's configuration file..."}));
}

TEST_F(Deploy, ADeployedMachineIsRefusedUnchanged) {
    // Any file at this path counts as deployed, even "{}"; the refusal comes before any prompt or
    // effect, and the content is left as it was.
    machine.add_file(MACHINE_FILE, "{}");
    EXPECT_FALSE(deploy());
    EXPECT_EQ(
        machine_test::box_texts(output, "ALREADY DEPLOYED"),
        strings{"KOVRIN ROBOT bundle is already deployed on this machine\rRun "
                "\033[94mzq-configurator --undeploy\033[0m command to remove KOVRIN ROBOT and "
                "then deploy it again"});
    // The streamed message is evaluated only when the expectation fails, so front() is never
    // called on an empty list.
    EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
    EXPECT_EQ(file(MACHINE_FILE), "{}");
}

TEST_F(Deploy, AnAddressThatIsNoHostNeverReachesTheCommandLine) {
    // The "; reboot" suffix would run as a second command if it reached certbot_line; validation
    // must refuse it with one error naming the address and no effect.
    EXPECT_FALSE(deploy("zq.example.com; reboot"));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_NE(errors()[0].find("zq.example.com; reboot"), std::string::npos) << errors()[0];
    EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
}

TEST_F(Deploy, NoCertificateAfterCertbotWritesNothing) {
    // Stands in for certbot exiting without leaving a chain: the run is recorded, and then the
    // existence check ends the deploy before anything is written.
    machine.files.erase("/etc/letsencrypt/live/kovrin/fullchain.pem");
    EXPECT_FALSE(deploy());
    EXPECT_EQ(machine.effects, strings{"run " + CERTBOT});
    EXPECT_EQ(machine_test::boxes(output),
              (std::vector<box>{DEPLOY_SUMMARY,
                                {"TLS Certificate Error",
                                 "Certbot failed to obtain TLS (SSL) certificate for domain name "
                                 "zq.example.com"}}));
}

// A failure injected at one step: shown, and nothing after it is attempted.
struct step_failure : named_case {
    // A command line when it starts with "sudo ", otherwise a path; inject picks by that prefix.
    std::string failing;
    // The exact text expected in the ERROR box.
    std::string error;
    size_t steps_done;  // how many effects of a whole run happened before it
};

// A command line ("sudo ...") whose shell cannot start, or a path whose change fails.
void inject(kovrin::recording_machine& machine, const std::string& failing) {
    (failing.rfind("sudo ", 0) == 0 ? machine.failing_lines : machine.failing_paths)
        .insert(failing);
}

// Inherits Deploy's certificate, so the injected step is the only thing that can fail.
class DeployFailure : public Deploy, public ::testing::WithParamInterface<step_failure> {};

TEST_P(DeployFailure, IsShownAndEndsTheDeployment) {
    const auto& c = GetParam();
    inject(machine, c.failing);
    EXPECT_FALSE(deploy());
    // The failing effect itself is not recorded. For DropinDirectory, steps_done is 3, so the
    // effects are run certbot, write machine file and write unit, and no mkdir.
    EXPECT_EQ(machine.effects, first(DEPLOY_EFFECTS, c.steps_done));
    EXPECT_EQ(machine_test::boxes(output), (std::vector<box>{DEPLOY_SUMMARY, {"ERROR", c.error}}));
}

// One case per entry of DEPLOY_EFFECTS, with steps_done equal to that entry's index; lines fail as
// a shell that cannot start ("popen() failed!"), and paths fail as an I/O error.
INSTANTIATE_TEST_SUITE_P(
    Steps, DeployFailure,
    ::testing::Values(
        step_failure{"CertbotCannotStart", CERTBOT,
                     "Can't run \"" + CERTBOT + "\": popen() failed!", 0},
        step_failure{"MachineConfiguration", MACHINE_FILE,
                     "Can't write \"" + MACHINE_FILE + "\": Input/output error", 1},
        step_failure{"DaemonUnit", DAEMON_UNIT,
                     "Can't write \"" + DAEMON_UNIT + "\": Input/output error", 2},
        step_failure{"DropinDirectory", DROPIN_DIR,
                     "Can't create directory \"" + DROPIN_DIR + "\": Input/output error", 3},
        step_failure{"Dropin", DROPIN, "Can't write \"" + DROPIN + "\": Input/output error", 4},
        step_failure{
            "HookDirectory", "/etc/letsencrypt/renewal-hooks/deploy",
            "Can't create directory \"/etc/letsencrypt/renewal-hooks/deploy\": Input/output error",
            5},
        step_failure{"Hook", HOOK, "Can't write \"" + HOOK + "\": Input/output error", 6},
        step_failure{"InstallCannotStart", INSTALL,
                     "Can't run \"" + INSTALL + "\": popen() failed!", 7}),
    kovrin::test_support::case_name);

// ---- undeploy ----------------------------------------------------------------

const box UNDEPLOY_SUMMARY{
    "UNDEPLOYMENT",
    "You're about to undeploy the KOVRIN ROBOT bundle (and all app instances) "
    "from this machine.\rTHIS IS MOST PROBABLY NOT THE THING WHICH YOU WANT TO DO!"};

// The five effects killing one instance records, ending with the removal of its configuration
// tree.
strings kill_effects(const std::string& id) {
    return {"run sudo systemctl stop kovrin-" + id, "run sudo systemctl disable kovrin-" + id,
            "remove /usr/lib/systemd/system/kovrin-" + id + ".service",
            "run sudo systemctl daemon-reload", "remove tree /etc/kovrin-ng/" + id};
}

// Concatenates the lists in the order given.
strings joined(std::initializer_list<strings> parts) {
    strings all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class Undeploy : public machine_test::on_recording_machine {
  protected:
    // A deployed machine with two instances; the registry is read by undeploy.
    Undeploy() {
        machine.add_file(MACHINE_FILE, MACHINE_TEXT);
        machine.add_file(DAEMON_UNIT, "unit", 0644);
        machine.add_directory(DROPIN_DIR);
        machine.add_file(DROPIN, "drop-in", 0644);
        machine.add_directory("/etc/letsencrypt/renewal-hooks/deploy");
        machine.add_file(HOOK, "hook", 0700);
        machine.add_file("/etc/letsencrypt/live/kovrin/fullchain.pem", "chain");
        // c1 is created first, yet the expected effects kill a1 before c1: the order comes from
        // scanning the registry, not from creation.
        for (const std::string id : {"c1", "a1"}) {
            instance(id, R"({"app":2,"id":")" + id + "\"}");
            machine.add_file("/usr/lib/systemd/system/kovrin-" + id + ".service", "unit", 0644);
        }
    }
    bool undeploy() {
        return captured([] { return routine_undeploy(); });
    }
};

// The five effects before any instance is touched; UndeployFailure cuts this list at steps_done.
const strings DAEMON_REMOVAL = {"run " + REMOVE, "remove " + DAEMON_UNIT,
                                "remove tree " + DROPIN_DIR, "remove " + HOOK,
                                "run sudo systemctl daemon-reload"};

TEST_F(Undeploy, RemovesTheDaemonEveryInstanceThenTheMachineConfiguration) {
    EXPECT_TRUE(undeploy());
    EXPECT_EQ(
        machine.effects,
        joined(
            {DAEMON_REMOVAL, kill_effects("a1"), kill_effects("c1"), {"remove " + MACHINE_FILE}}));
    EXPECT_EQ(machine_test::boxes(output),
              (std::vector<box>{UNDEPLOY_SUMMARY,
                                {"DONE", "KOVRIN ROBOT bundle undeployed successfully!"}}));
    EXPECT_EQ(file("/etc/letsencrypt/live/kovrin/fullchain.pem"), "chain")
        << "the certificate stays";
    // Every instance directory goes, so nothing is left to be scanned again.
    EXPECT_TRUE(machine.directories_in("/etc/kovrin-ng").empty());
    EXPECT_EQ(file(MACHINE_FILE), "<missing>");
}

TEST_F(Undeploy, OfAMachineDeployedWithoutTheDropinRemovesTheRest) {
    // remove_tree is recorded as an effect, so clearing the list keeps the setup out of the
    // expectations; an absent drop-in directory then adds no effect and no failure.
    machine.remove_tree(DROPIN_DIR);
    machine.effects.clear();
    EXPECT_TRUE(undeploy());
    EXPECT_EQ(machine.effects, joined({{"run " + REMOVE, "remove " + DAEMON_UNIT, "remove " + HOOK,
                                        "run sudo systemctl daemon-reload"},
                                       kill_effects("a1"),
                                       kill_effects("c1"),
                                       {"remove " + MACHINE_FILE}}));
}

// The cache tree is removed after the instances and before the machine configuration, while the
// machine still counts as deployed.
TEST_F(Undeploy, TakesWhatScansKeptOfTheInstancesAlong) {
    machine.add_directory("/var/cache/kovrin-ng");
    machine.add_file("/var/cache/kovrin-ng/registry", "kovrin-ng registry cache 1\nend\n");
    EXPECT_TRUE(undeploy());
    EXPECT_EQ(machine.effects,
              joined({DAEMON_REMOVAL,
                      kill_effects("a1"),
                      kill_effects("c1"),
                      {"remove tree /var/cache/kovrin-ng", "remove " + MACHINE_FILE}}));
    EXPECT_FALSE(machine.exists("/var/cache/kovrin-ng"));
}

TEST_F(Undeploy, WithoutInstancesGoesFromTheDaemonToTheMachineConfiguration) {
    // With no instance directories, the scan finds nothing, so no kill effects appear between the
    // daemon removal and the configuration removal.
    for (const std::string id : {"c1", "a1"}) machine.remove_tree("/etc/kovrin-ng/" + id);
    machine.effects.clear();
    EXPECT_TRUE(undeploy());
    EXPECT_EQ(machine.effects, joined({DAEMON_REMOVAL, {"remove " + MACHINE_FILE}}));
}

TEST_F(Undeploy, AMachineNotDeployedIsRefusedUnchanged) {
    machine.files.erase(MACHINE_FILE);
    EXPECT_FALSE(undeploy());
    // Only the NOT DEPLOYED box appears: the check comes before the summary and the "yes" prompt.
    EXPECT_EQ(machine_test::boxes(output),
              (std::vector<box>{
                  {"NOT DEPLOYED", "KOVRIN ROBOT bundle is NOT deployed on this machine"}}));
    EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
}

class UndeployFailure : public Undeploy, public ::testing::WithParamInterface<step_failure> {};

TEST_P(UndeployFailure, IsShownAndKeepsTheMachineDeployed) {
    const auto& c = GetParam();
    inject(machine, c.failing);
    EXPECT_FALSE(undeploy());
    // For the Hook case, steps_done is 3: the stop line, the unit removal and the drop-in removal
    // are recorded, and the reload is never reached.
    EXPECT_EQ(machine.effects, first(DAEMON_REMOVAL, c.steps_done));
    EXPECT_EQ(machine_test::boxes(output),
              (std::vector<box>{UNDEPLOY_SUMMARY, {"ERROR", c.error}}));
    // The machine configuration and an instance's configuration both survive, so undeploy can be
    // run again.
    EXPECT_EQ(file(MACHINE_FILE), MACHINE_TEXT);
    EXPECT_EQ(file("/etc/kovrin-ng/c1/configuration.json"), R"({"app":2,"id":"c1"})");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, UndeployFailure,
    ::testing::Values(
        step_failure{"DaemonRemovalCannotStart", REMOVE,
                     "Can't run \"" + REMOVE + "\": popen() failed!", 0},
        step_failure{"DaemonUnit", DAEMON_UNIT,
                     "Can't remove file \"" + DAEMON_UNIT + "\": Input/output error", 1},
        step_failure{"Dropin", DROPIN_DIR,
                     "Can't remove directory \"" + DROPIN_DIR + "\": Input/output error", 2},
        step_failure{"Hook", HOOK, "Can't remove file \"" + HOOK + "\": Input/output error", 3},
        step_failure{"ReloadCannotStart", "sudo systemctl daemon-reload",
                     "Can't run \"sudo systemctl daemon-reload\": popen() failed!", 4}),
    kovrin::test_support::case_name);

// One kill fails partway: a1 records its first four effects, c1 is still killed in full, and then
// the machine configuration stays because every_instance_killed returns false.
TEST_F(Undeploy, AnInstanceThatCannotBeRemovedIsShownTheOthersGoAndTheMachineStaysDeployed) {
    machine.failing_paths.insert("/etc/kovrin-ng/a1");
    EXPECT_FALSE(undeploy());
    EXPECT_EQ(machine.effects,
              joined({DAEMON_REMOVAL, first(kill_effects("a1"), 4), kill_effects("c1")}));
    EXPECT_EQ(machine_test::boxes(output),
              (std::vector<box>{
                  UNDEPLOY_SUMMARY,
                  {"ERROR", "Can't remove directory \"/etc/kovrin-ng/a1/\": Input/output error"}}));
    EXPECT_EQ(file(MACHINE_FILE), MACHINE_TEXT);
}

}  // namespace
