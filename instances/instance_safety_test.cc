// What no input may do to the instance files: leave the installation root,
// add or join unit file lines, or lose a concurrent update. The refusals run
// on a recording machine; systemd's checker and concurrent updates under real
// locks run inside the sandbox only (see sandbox_test_support.h).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundations/named_case.h"
#include "foundations/validation.h"
#include "instances/instance_files.h"
#include "instances/instance_paths.h"
#include "instances/instance_store.h"
#include "instances/machine_test_support.h"
#include "instances/sandbox_test_support.h"
#include "instances/unit_file.h"

namespace {
using namespace sandbox_test;
using kovrin::Exchange;
using kovrin::instances::configuration_file;
using kovrin::instances::unit_file;
using kovrin::test_support::named_case;
using nlohmann::json;

// Cases that need the real system: SetUp skips them outside the sandbox before clear_log runs.
class InstanceSafetyInSandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_OUTSIDE_SANDBOX();
        clear_log();
    }
};

// A refused input: every instance function answers with the rule's message
// and nothing is created, changed, removed or run.
struct hostile : named_case {
    // Used as an identifier by HostileIdentifier and as a comment by HostileComment.
    std::string text;
};

// Seeds the recording machine with a file outside the instance tree and an existing instance h0,
// so each refusal can be shown to leave both byte-for-byte as they were.
class InstanceSafety : public machine_test::on_recording_machine {
  protected:
    InstanceSafety() {
        // A directory the way out of the root would reach, with a file to lose.
        machine.add_directory("/etc/victim");
        machine.add_file("/etc/victim/configuration.json", VICTIM);
        // h0 gives the edit calls of HostileComment an existing instance to update.
        instance("h0", STORED);
    }
    void expect_untouched() const {
        EXPECT_EQ(file("/etc/victim/configuration.json"), VICTIM);
        EXPECT_EQ(file(configuration_file("h0")), STORED);
        // gtest streams the message only on failure, so front() is read only when effects is not
        // empty, and it names the first unexpected effect.
        EXPECT_TRUE(machine.effects.empty()) << machine.effects.front();
    }
    static constexpr const char* VICTIM = R"({"app":2,"id":"victim"})";
    static constexpr const char* STORED = R"({"app":2,"comment":"ok","id":"h0"})";
};

class HostileIdentifier : public InstanceSafety, public ::testing::WithParamInterface<hostile> {};

TEST_P(HostileIdentifier, NeverReachesAPathOrACommand) {
    const std::string& id = GetParam().text;
    // The expected answer is the validator's own message, so each entry point must refuse with
    // exactly that text; the ASSERT stops a case whose input the validator accepts.
    const std::string rule = kovrin::validation::identifier(id);
    ASSERT_NE(rule, "") << id;
    // Every other argument is ordinary, so the identifier is the only thing to refuse.
    EXPECT_EQ(kovrin::add_core(id, 1, 1, "c", "", ""), rule);
    EXPECT_EQ(kovrin::add_adapter(id, 1, "c", Exchange::OKX, "", "", "", "", "", "", "", ""), rule);
    EXPECT_EQ(kovrin::edit_core(id, 1, 1, "c"), rule);
    EXPECT_EQ(kovrin::edit_adapter(id, 1, "c", Exchange::OKX, "", "", "", "", "", "", "", ""),
              rule);
    EXPECT_EQ(kovrin::kill(id), rule);
    EXPECT_EQ(kovrin::instances::write_unit_file(id, kovrin::application::core, "c"), rule);
    EXPECT_EQ(kovrin::instances::remove_unit_file(id), rule);
    EXPECT_EQ(kovrin::instances::remove_instance_directory(id), rule);
    expect_untouched();
}

// Traversal, separators, blanks, shell syntax, length, a reserved name and option-like text;
// case_name names each case after its first field.
INSTANTIATE_TEST_SUITE_P(Identifiers, HostileIdentifier,
                         ::testing::Values(hostile{"Empty", ""},
                                           hostile{"UpAndAcross", "../victim"},
                                           hostile{"Slash", "a/b"}, hostile{"Blank", "a b"},
                                           hostile{"ShellCommand", "x;touch /var/pwned"},
                                           hostile{"Substitution", "$(id)"}, hostile{"Dot", "."},
                                           hostile{"DotDot", ".."},
                                           hostile{"TooLong", std::string(65, 'a')},
                                           hostile{"Tab", "tab\there"}, hostile{"Reserved", "cfr"},
                                           hostile{"LikeAnOption", "-rf"}),
                         kovrin::test_support::case_name);

class HostileComment : public InstanceSafety, public ::testing::WithParamInterface<hostile> {};

// The adds and write_unit_file target the new id h1 and the edits target the existing h0, so both
// creating and updating are refused on the comment alone.
TEST_P(HostileComment, IsRefusedBeforeAnythingChanges) {
    const std::string& comment = GetParam().text;
    const std::string rule = kovrin::validation::comment(comment);
    ASSERT_NE(rule, "");
    EXPECT_EQ(kovrin::add_core("h1", 1, 1, comment, "", ""), rule);
    EXPECT_EQ(kovrin::add_adapter("h1", 1, comment, Exchange::OKX, "", "", "", "", "", "", "", ""),
              rule);
    EXPECT_EQ(kovrin::edit_core("h0", 1, 1, comment), rule);
    EXPECT_EQ(kovrin::edit_adapter("h0", 1, comment, Exchange::OKX, "", "", "", "", "", "", "", ""),
              rule);
    EXPECT_EQ(kovrin::instances::write_unit_file("h1", kovrin::application::core, comment), rule);
    expect_untouched();
}

// Each text would split, join or corrupt a unit file line: a newline adds a directive, and a
// trailing backslash continues the line into the next one.
INSTANTIATE_TEST_SUITE_P(
    Comments, HostileComment,
    ::testing::Values(hostile{"NewLineWithAnotherDirective",
                              "line\nExecStartPre=/bin/sh -c 'touch /var/pwned'"},
                      hostile{"JoinsTheNextLine", "joins the next line\\"},
                      hostile{"CarriageReturn", "cr\rhere"}, hostile{"Tab", "tab\there"},
                      hostile{"Delete", "del\x7f"}, hostile{"Nul", std::string("nul\0x", 5)}),
    kovrin::test_support::case_name);

TEST_F(InstanceSafety, TextThatIsNotUtf8CreatesNothing) {
    // The comment holds a byte that is not valid UTF-8, so serialising it throws nlohmann's
    // type_error 316 and add_core reports a failed write.
    const std::string result = kovrin::add_core("b1", 1, 1, "caf\xe9", "", "");
    EXPECT_EQ(
        result.rfind("Can't write instance's configuration file "
                     "\"/etc/kovrin-ng/b1/configuration.json\"\r[json.exception.type_error.316]",
                     0),
        0u)
        << result;
    // The failed write leaves neither the instance directory nor a unit file behind.
    EXPECT_FALSE(machine.exists("/etc/kovrin-ng/b1"));
    EXPECT_FALSE(machine.exists(unit_file("b1")));
    expect_untouched();
}

// systemd's own checker, on the unit file of `id`: its output (empty when
// nothing is wrong) and exit status.
std::string verify(const std::string& id, int& status) {
    return shell("systemd-analyze verify " + unit_file(id), status);
}

// Comments that look like unit syntax, quotes, shell substitutions, non-ASCII text, edge spaces
// and backslashes must each give a unit that systemd accepts without a word.
TEST_F(InstanceSafetyInSandbox, UnitFilesPassSystemdsChecker) {
    install_program_standins();
    const std::string comments[] = {"",
                                    "x",
                                    "100 percent",
                                    "[Service]",
                                    "ExecStart=/bin/false",
                                    "semi;colon \"double\" 'single'",
                                    "Ünïcødé ✓",
                                    "  leading and trailing  ",
                                    "$HOME ${X} `id`",
                                    "back\\slash inside"};
    int n = 0;
    for (const auto& comment : comments) {
        // Each declarator is its own full expression, so core takes n before adapter increments
        // it: vc0 pairs with va0, then vc1 with va1.
        const std::string core = "vc" + std::to_string(n), adapter = "va" + std::to_string(n++);
        ASSERT_EQ(kovrin::add_core(core, 1, 1, comment, "", ""), "");
        ASSERT_EQ(kovrin::add_adapter(adapter, 1, comment, Exchange::OKX, "T", "", "", "", "", "",
                                      "", ""),
                  "");
        for (const auto& id : {core, adapter}) {
            const auto lines = lines_of(slurp(unit_file(id)));
            // A comment that added or joined a line would change this count or move the
            // description off the second line.
            EXPECT_EQ(lines.size(), 12u) << comment;
            EXPECT_EQ(lines.at(1), "Description=" + comment);
            int status = -1;
            const std::string out = verify(id, status);
            EXPECT_EQ(status, 0) << comment << "\n" << out;
            EXPECT_EQ(out, "") << comment;
        }
    }
    // The dashboard kind, written directly under the id "dashboard", must pass the same check.
    ASSERT_EQ(
        kovrin::instances::write_unit_file("dashboard", kovrin::application::dashboard, "Dash"),
        "");
    int status = -1;
    EXPECT_EQ(verify("dashboard", status), "");
    EXPECT_EQ(status, 0);
}

TEST_F(InstanceSafetyInSandbox, TheCheckerWouldCatchAJoinedLine) {
    // Proof that the checker above can fail: a hand-made unit whose
    // description swallows the next line.
    install_program_standins();
    // The trailing backslash makes systemd read "[Service]" as part of the description, so
    // ExecStart falls under [Unit].
    put(unit_file("joined"),
        "[Unit]\nDescription=x\\\n[Service]\nExecStart=/usr/bin/zq-core --run j\n"
        "[Install]\nWantedBy=multi-user.target\n");
    int status = 0;
    verify("joined", status);
    EXPECT_NE(status, 0);
}

TEST_F(InstanceSafetyInSandbox, ConcurrentUpdatesLoseNothing) {
    // Eight threads each bump their own counter and a shared total 40 times; if no
    // read-modify-write is lost the total ends at 320 and each counter at 40.
    ASSERT_EQ(kovrin::add_core("lk", 1, 1, "c", "", ""), "");
    constexpr int THREADS = 8, ROUNDS = 40;
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t)
        workers.emplace_back([t] {
            const std::string mine = "n" + std::to_string(t);
            for (int i = 0; i < ROUNDS; ++i)
                EXPECT_EQ(kovrin::instances::update_instance_configuration(
                              "lk",
                              [&](json& j) {
                                  // value() gives 0 for a key not yet written, so the first round
                                  // sets 1.
                                  j[mine] = j.value(mine, 0) + 1;
                                  j["total"] = j.value("total", 0) + 1;
                                  return std::string();
                              }),
                          "");
        });
    for (auto& w : workers) w.join();
    const json j = json::parse(slurp(configuration_file("lk")));
    EXPECT_EQ(j.at("total"), THREADS * ROUNDS);
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(j.at("n" + std::to_string(t)), ROUNDS);
    // The comment written by add_core survives, so updates keep keys the callback never touches.
    EXPECT_EQ(j.at("comment"), "c");
}

// Many concurrent edits on a few cores: edit_core in some threads, and in
// others direct updates that also grow a large member, so that much of the
// time is spent writing. The black-box suite kills the process in the middle
// of this (ZQ_HAMMER_ROUNDS large) and then checks every file; run to its
// end, the case checks them itself.
TEST_F(InstanceSafetyInSandbox, ManyConcurrentEditsKeepEveryFileWhole) {
    const char* configured = std::getenv("ZQ_HAMMER_ROUNDS");
    // Unset gives 30 rounds; text atoi can't read gives 0, so the threads do nothing.
    const int rounds = configured != nullptr ? std::atoi(configured) : 30;
    constexpr int INSTANCES = 3, THREADS = 6;
    for (int k = 0; k < INSTANCES; ++k) {
        const std::string id = "hm" + std::to_string(k);
        // Each file starts as the final check demands: comment "edit " + port and unit_id equal to
        // port - 46000.
        ASSERT_EQ(kovrin::add_core(id, 46000, 0, "edit 46000", "", ""), "");
        // A key no writer below sets: it must survive every edit_core and every update.
        ASSERT_EQ(kovrin::instances::update_instance_configuration(id,
                                                                   [](json& j) {
                                                                       j["adapter_a_host"] = "keep";
                                                                       return std::string();
                                                                   }),
                  "");
    }
    // Flushed so the line reaches a watching process before the threads start, telling it when it
    // may kill.
    std::printf("hammer started\n");
    std::fflush(stdout);
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t)
        workers.emplace_back([t, rounds] {
            for (int i = 0; i < rounds; ++i) {
                // For t = 3, i = 5: port 49005, unit_id 3005, comment "edit 49005", a triple
                // consistent by construction.
                const int port = 46000 + (t * 1000 + i) % 10000;
                const std::string id = "hm" + std::to_string((t + i) % INSTANCES);
                const std::string comment = "edit " + std::to_string(port);
                // Even threads go through edit_core, odd ones update the object directly.
                if (t % 2 == 0) {
                    EXPECT_EQ(kovrin::edit_core(id, port, port - 46000, comment), "");
                    continue;
                }
                EXPECT_EQ(kovrin::instances::update_instance_configuration(
                              id,
                              [&](json& j) {
                                  j["port"] = port;
                                  j["unit_id"] = port - 46000;
                                  j["comment"] = comment;
                                  // The pad length changes each round, e.g. i = 2 gives 1000 +
                                  // 15838 = 16838 characters, so files grow and shrink and writes
                                  // take long.
                                  j["pad"] = std::string(1000 + (i * 7919) % 200000, 'p');
                                  return std::string();
                              }),
                          "");
            }
        });
    for (auto& w : workers) w.join();
    // Whichever edit landed last, port, unit_id and comment must all come from it; a half-written
    // file fails to parse and a mixed one breaks the pairing.
    for (int k = 0; k < INSTANCES; ++k) {
        const json j = json::parse(slurp(configuration_file("hm" + std::to_string(k))));
        EXPECT_EQ(j.at("adapter_a_host"), "keep");
        const int port = j.at("port");
        EXPECT_EQ(j.at("unit_id"), port - 46000);
        EXPECT_EQ(j.at("comment"), "edit " + std::to_string(port));
    }
}

}  // namespace
