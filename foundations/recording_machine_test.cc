// The recording machine stands in for the real one in every command's tests,
// so it must answer as the real one does: each scenario runs on both (the
// real one under a fresh temporary directory) and their answers must match.
#include "foundations/recording_machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundations/named_case.h"

namespace {
using kovrin::machine;
using strings = std::vector<std::string>;

// Errors are compared by number ("ok" for none), so both machines must return the same error
// value, not merely some error.
std::string code(std::error_code ec) { return ec ? std::to_string(ec.value()) : "ok"; }

struct scenario : kovrin::test_support::named_case {
    // What the machine answered, step by step; `root` is an existing directory.
    std::function<strings(machine&, const std::string& root)> run;
};

class RecordingMachine : public ::testing::TestWithParam<scenario> {};

TEST_P(RecordingMachine, AnswersAsTheRealOneDoes) {
    // mkdtemp replaces the XXXXXX in place, which is why the template is a writable array.
    char pattern[] = "/tmp/zq-machine-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string real_root = pattern;
    // The real run finishes and its directory is removed before the recording machine runs, so
    // only the returned strings are compared.
    const strings real = GetParam().run(kovrin::the_machine(), real_root);
    std::filesystem::remove_all(real_root);

    kovrin::recording_machine recording;
    // The root must exist beforehand, just as mkdtemp made it exist for the real machine.
    recording.add_directory("/r/root");
    EXPECT_EQ(GetParam().run(recording, "/r/root"), real);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, RecordingMachine,
    ::testing::Values(
        scenario{"Directories",
                 [](machine& m, const std::string& root) {
                     // Traced on the recording machine: "ok"; the same directory with a trailing
                     // slash is trimmed and found, giving file_exists; a missing parent gives
                     // no_such_file_or_directory; make_directories builds all three levels and
                     // answers "ok"; exists then gives "1".
                     return strings{code(m.make_directory(root + "/a", 0700)),
                                    code(m.make_directory(root + "/a/", 0700)),
                                    code(m.make_directory(root + "/missing/b", 0700)),
                                    code(m.make_directories(root + "/x/y/z")),
                                    std::to_string(m.exists(root + "/x/y/z"))};
                 }},
        scenario{"WritesAndReads",
                 [](machine& m, const std::string& root) {
                     std::string read = "untouched";
                     // On the recording machine this gives: "0" and "0" for a write into a missing
                     // directory and that file's absence; "1", "1" for two writes; "1" then "two";
                     // "0" then still "two", since a failed read leaves the string alone; "1" and
                     // "0" for a probe that leaves no file; "0" for a probe in a missing
                     // directory.
                     return strings{
                         std::to_string(m.write_atomically(root + "/no/f", "x", 0600).empty()),
                         std::to_string(m.exists(root + "/no/f")),
                         std::to_string(m.write_atomically(root + "/f", "one", 0600).empty()),
                         std::to_string(m.write_atomically(root + "/f", "two", 0600).empty()),
                         std::to_string(m.read_file(root + "/f", read)),
                         read,
                         std::to_string(m.read_file(root + "/none", read)),
                         read,
                         std::to_string(m.probe_write(root + "/probe")),
                         std::to_string(m.exists(root + "/probe")),
                         std::to_string(m.probe_write(root + "/no/probe"))};
                 }},
        scenario{"Removals",
                 [](machine& m, const std::string& root) {
                     // Setup only: its answers are discarded, so what matters is the state it
                     // leaves.
                     m.write_atomically(root + "/f", "x", 0600);
                     m.make_directory(root + "/d", 0700);
                     m.make_directory(root + "/d/e", 0700);
                     m.write_atomically(root + "/d/e/g", "y", 0600);
                     // Removing a file or tree a second time still answers "ok", since absence is
                     // not an error for either; remove_tree also takes the nested file and
                     // directory.
                     return strings{code(m.remove_file(root + "/f")),
                                    std::to_string(m.exists(root + "/f")),
                                    code(m.remove_file(root + "/f")),
                                    code(m.remove_tree(root + "/d")),
                                    std::to_string(m.exists(root + "/d/e/g")),
                                    std::to_string(m.exists(root + "/d")),
                                    code(m.remove_tree(root + "/d"))};
                 }},
        scenario{"ReadsThroughAnOpenDirectory",
                 [](machine& m, const std::string& root) {
                     m.make_directory(root + "/a", 0700);
                     m.write_atomically(root + "/a/f", "one", 0600);
                     const auto view = m.open_directory(root);
                     const auto slashed = m.open_directory(root + "/");
                     // Opening a missing directory does not fail; reads through it return false
                     // and leave `gone` as it was.
                     const auto missing = m.open_directory(root + "/none");
                     std::string read = "untouched", again = "untouched", gone = "untouched";
                     // `view` and `slashed` must read the same file, because the join adds a slash
                     // only when the directory lacks one.
                     strings answers{std::to_string(view->read_file("a/f", read)),
                                     read,
                                     std::to_string(slashed->read_file("a/f", again)),
                                     again,
                                     std::to_string(view->read_file("a/none", gone)),
                                     std::to_string(missing->read_file("f", gone)),
                                     gone};
                     // Each read looks the file up again: a replaced file reads new.
                     m.write_atomically(root + "/a/f", std::string(70000, 'n'), 0600);
                     answers.push_back(std::to_string(view->read_file("a/f", read)));
                     answers.push_back(std::to_string(read == std::string(70000, 'n')));
                     return answers;
                 }},
        scenario{"ListingsAndLocks",
                 [](machine& m, const std::string& root) {
                     m.make_directory(root + "/b", 0700);
                     m.make_directory(root + "/a", 0700);
                     m.make_directory(root + "/a/inner", 0700);
                     m.write_atomically(root + "/file", "x", 0600);
                     // Only "a" and "b" are expected: "inner" and the file are not direct child
                     // directories. The sort removes any dependence on listing order.
                     strings names = m.directories_in(root);
                     std::sort(names.begin(), names.end());
                     // A missing directory lists as empty, giving "0".
                     names.push_back(std::to_string(m.directories_in(root + "/none").size()));
                     // The lock is held for an existing directory ("1") and not for a missing one
                     // ("0").
                     names.push_back(std::to_string(m.lock_directory(root + "/a")->held()));
                     names.push_back(std::to_string(m.lock_directory(root + "/none")->held()));
                     return names;
                 }}),
    kovrin::test_support::case_name);

// The read between the write and the mkdir leaves no trace, and lines_run returns the line without
// its "run " prefix.
TEST(RecordingMachineRecords, ChangesAndLinesInOrderButNotReads) {
    kovrin::recording_machine m;
    m.add_directory("/r");
    m.outputs["probe"] = "answer\n";
    std::string read;
    EXPECT_EQ(m.run("probe"), "answer\n");
    m.write_atomically("/r/f", "x", 0600);
    m.read_file("/r/f", read);
    m.make_directory("/r/d", 0700);
    m.remove_file("/r/f");
    m.remove_tree("/r/d");
    EXPECT_EQ(m.effects, (strings{"run probe", "write /r/f", "mkdir /r/d", "remove /r/f",
                                  "remove tree /r/d"}));
    EXPECT_EQ(m.lines_run(), strings{"probe"});
}

TEST(RecordingMachineRecords, InjectedFailuresChangeNothing) {
    kovrin::recording_machine m;
    m.add_directory("/r");
    m.failing_lines.insert("broken");
    // Both the file path and the directory path are failing, so each call meets its injected
    // failure before any check on its parent.
    m.failing_paths = {"/r/f", "/r/d"};
    EXPECT_THROW(m.run("broken"), std::runtime_error);
    EXPECT_NE(m.write_atomically("/r/f", "x", 0600), "");
    // A non-zero error_code converts to true.
    EXPECT_TRUE(m.make_directory("/r/d", 0700));
    // Every failure is detected before effects is touched, so nothing at all is recorded.
    EXPECT_TRUE(m.effects.empty());
    EXPECT_FALSE(m.exists("/r/f"));
    EXPECT_FALSE(m.exists("/r/d"));
}

}  // namespace
