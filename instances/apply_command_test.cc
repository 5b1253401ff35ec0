// The apply command on a recording machine: a document applied to an empty
// machine writes what the add and start commands write and runs their
// lines; a second apply finds nothing to do and changes nothing; a refused
// document and a failed step change nothing further.
#include "instances/apply_command.h"

#include <gtest/gtest.h>

#include "instances/add_command.h"
#include "instances/lifecycle_commands.h"
#include "instances/machine_test_support.h"

namespace {
using machine_test::strings;
using nlohmann::json;
namespace inst = kovrin::instances;

// The document lives under /root, the directory the fixture creates, so the stamp lookup in
// apply_document finds it.
const std::string DOCUMENT = "/root/machine.json";
// The one state query read_current_machine issues for both instances, service names in identifier
// order; it only reads, so the tests drop it when comparing changes.
const std::string SHOW_LINE =
    "systemctl show --property=Id,ActiveState,SubState kovrin-a1.service kovrin-c1.service";

// update overwrites the top-level members of j with those of extra, so merged(C1, {{"port",
// 45010}}) is C1 with only its port changed.
json merged(json j, const json& extra) {
    j.update(extra);
    return j;
}

class ApplyCommand : public machine_test::on_recording_machine {
  protected:
    ApplyCommand() { machine.add_directory("/root"); }
    void document(const std::vector<json>& list) {
        // Wraps the list as the document's "instances" member, indented by two spaces.
        machine.add_file(DOCUMENT, json({{"instances", list}}).dump(2));
    }
    inst::apply_outcome apply(bool prune = false) {
        // The registry is cleared and rescanned first, because read_current_machine plans from
        // apps and an earlier apply or installed() changes what the machine holds.
        apps.clear();
        scan_instances();
        return captured([&] { return inst::apply_document({DOCUMENT, prune}); });
    }
    strings changes() const {
        strings e;
        // rfind at position 0 is a prefix test, so every effect except the service state query
        // counts as a change.
        for (const auto& effect : machine.effects)
            if (effect.rfind("run systemctl show", 0) != 0) e.push_back(effect);
        return e;
    }
};

// Configurations as a document gives them; the tests derive their variants from these two with
// merged.
const json A1 = {{"app", 3},
                 {"exchange", 1},
                 {"id", "a1"},
                 {"log", 0},
                 {"port", 45002},
                 {"production", false},
                 {"api_key", "K-1234567890abcd"},
                 {"api_secret", "S"},
                 {"api_passphrase", "P"}};
const json C1 = {{"app", 2},      {"id", "c1"},          {"log", 0},
                 {"port", 45001}, {"production", false}, {"tpl", 8}};

TEST_F(ApplyCommand, CreatesAsTheAddAndStartCommandsDoThenFindsNothingToDo) {
    // The same two instances made by the commands, on another machine.
    kovrin::recording_machine by_commands;
    // The paths the add command writes into must exist on this second machine too.
    by_commands.add_directory(kovrin::commons::PATH);
    by_commands.add_directory(kovrin::commons::SERVICES_DIR);
    {
        // While installed is in scope the commands act on by_commands instead of the fixture's
        // machine.
        kovrin::machine_override installed(by_commands);
        apps.clear();
        captured([] {
            return routine_add(machine_test::options(
                       *desc_add,
                       {"--inc", "zq-adapter", "--id", "a1", "--port", "45002", "--symbol-exchange",
                        "Okx", "--symbol-API-key", "K-1234567890abcd", "--symbol-API-passphrase",
                        "P", "--symbol-API-secret", "S"})) &&
                   routine_add(machine_test::options(
                       *desc_add,
                       {"--inc", "zq-core", "--id", "c1", "--port", "45001", "--tpl", "2+X"}));
        });
        // routine_start looks c1 up in the registry, so the registry is rebuilt from by_commands
        // after the adds.
        apps.clear();
        scan_instances();
        ASSERT_TRUE(captured([] {
            return routine_start(machine_test::options(*desc_start, {"--id", "c1"}));
        }));
    }

    // Only c1 asks to be started, so three actions are expected: creating both instances and
    // starting c1.
    document({A1, merged(C1, {{"state", "started"}})});
    const auto first = apply();
    EXPECT_TRUE(first.succeeded) << output;
    EXPECT_EQ(first.done, 3u);
    // Every file the commands wrote must come out of apply with the same content and mode.
    for (const auto& [path, file] : by_commands.files) {
        EXPECT_EQ(this->file(path), file.content) << path;
        EXPECT_EQ(mode(path), static_cast<int>(file.mode)) << path;
    }
    EXPECT_EQ(machine.directory_modes, by_commands.directory_modes);
    strings lines = machine.lines_run();
    // The fixture machine also ran the state query, which the commands never ran.
    std::erase(lines, SHOW_LINE);
    EXPECT_EQ(lines, by_commands.lines_run());

    // The service manager now reports c1 running; a second apply does nothing.
    machine.outputs[SHOW_LINE] =
        "Id=kovrin-a1.service\nActiveState=inactive\nSubState=dead\n\n"
        "Id=kovrin-c1.service\nActiveState=active\nSubState=running\n";
    // Clearing the effects leaves the next check with only what the second apply does.
    machine.effects.clear();
    const auto second = apply();
    EXPECT_TRUE(second.succeeded);
    EXPECT_TRUE(second.actions.empty());
    // The state query is all the second apply does.
    EXPECT_EQ(machine.effects, strings{"run " + SHOW_LINE});
    EXPECT_EQ(machine_test::box_texts(output, "DONE"),
              strings{"Nothing to do: the machine already matches the document"});
}

TEST_F(ApplyCommand, ARefusedDocumentChangesNothing) {
    // c1 is installed with C1, so the port change to 45010 would be a valid change on its own.
    installed("c1", C1.dump());
    // The second instance has port 0, which read_document refuses, so the whole document is
    // refused before planning and the valid change to c1 is not made either.
    document({merged(C1, {{"port", 45010}}), merged(A1, {{"port", 0}})});
    const auto outcome = apply();
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(changes(), strings{});
    EXPECT_EQ(file(kovrin::commons::PATH + "c1/configuration.json"), C1.dump());
    EXPECT_EQ(errors(), strings{"The document \"/root/machine.json\" is refused; nothing was "
                                "changed:\rinstances[1].port: The port 0 is out of range (1 to "
                                "65535)"});
}

TEST_F(ApplyCommand, AMissingDocumentIsRefused) {
    // Called directly, without apply(), so the registry is not rescanned; the read fails before
    // planning, so not even the state query runs.
    const auto outcome = captured([] { return inst::apply_document({"/root/none.json", false}); });
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(errors(), strings{"Can't read the document \"/root/none.json\""});
    EXPECT_EQ(machine.effects, strings{});
}

TEST_F(ApplyCommand, ADocumentOverTheBoundIsRefusedBeforeItIsRead) {
    kovrin::file_stamp huge;
    // The stamp claims one byte over the bound while the content is tiny, so only the stamp check
    // can refuse; the message prints MAX_DOCUMENT_BYTES, 4194304 here.
    huge.size = static_cast<std::int64_t>(inst::MAX_DOCUMENT_BYTES) + 1;
    machine.add_file(DOCUMENT, "{\"instances\":[]}", 0600, huge);
    const auto outcome = apply();
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(errors(),
              strings{"The document \"/root/machine.json\" is longer than 4194304 bytes"});
    EXPECT_EQ(changes(), strings{});
}

TEST_F(ApplyCommand, AFailedStepStopsAndSaysWhatWasAndWasNotDone) {
    installed("c1", C1.dump());
    document({merged(C1, {{"port", 45010}, {"state", "started"}}), A1});
    // Starting c1 fails at its enable line, after the change to c1's configuration has been
    // written.
    machine.failing_lines.insert("sudo systemctl enable kovrin-c1");
    const auto outcome = apply();
    EXPECT_FALSE(outcome.succeeded);
    // Only the change is done; the second action, start c1, fails, and create a1 never runs.
    EXPECT_EQ(outcome.done, 1u);
    EXPECT_EQ(changes(), strings{"write " + kovrin::commons::PATH + "c1/configuration.json"});
    const auto shown = errors();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("Apply stopped at \"start c1\""), std::string::npos) << shown[0];
    EXPECT_NE(shown[0].find("Done:\r  change c1: port 45001 -> 45010\rNot done:\r  start c1\r  "
                            "create a1 (zq-adapter, port 45002)"),
              std::string::npos)
        << shown[0];

    // Once the cause is gone, the same document converges.
    machine.failing_lines.clear();
    machine.effects.clear();
    const auto again = apply();
    EXPECT_TRUE(again.succeeded);
    EXPECT_EQ(again.actions.size(), 2u);  // start c1, create a1: the change is not repeated
}

TEST_F(ApplyCommand, PruneKillsWhatTheDocumentDoesNotList) {
    installed("c1", C1.dump());
    // A unit file is present, so killing c1 stops and disables its service and reloads the service
    // manager.
    machine.add_file(kovrin::commons::SERVICES_DIR + "kovrin-c1.service", "unit", 0644);
    document(json::array());
    // An empty instance list with prune set plans a kill for every installed instance, here only
    // c1.
    const auto outcome = apply(true);
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_FALSE(directory(kovrin::commons::PATH + "c1"));
    EXPECT_EQ(machine.lines_run(),
              (strings{"systemctl show --property=Id,ActiveState,SubState kovrin-c1.service",
                       "sudo systemctl stop kovrin-c1", "sudo systemctl disable kovrin-c1",
                       "sudo systemctl daemon-reload"}));
}

}  // namespace
