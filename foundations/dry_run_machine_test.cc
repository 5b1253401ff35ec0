// The dry run's machine over a recording machine: reads go through, changes
// are recorded and seen by later reads of the same run, and the machine
// underneath is left exactly as it was.
#include "foundations/dry_run_machine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundations/recording_machine.h"

namespace {
using kovrin::dry_run_machine;
using kind = dry_run_machine::effect::kind;

// Each test gets a recording machine with directories a and b under /etc/app, a file in each and a
// canned query answer; real is declared before dry, so it already exists when dry is built from
// it.
class DryRunMachine : public ::testing::Test {
  protected:
    DryRunMachine() {
        real.add_directory("/etc/app/a");
        real.add_directory("/etc/app/b");
        real.add_file("/etc/app/a/config", "old", 0600);
        real.add_file("/etc/app/b/config", "b", 0600);
        real.outputs["systemctl show x"] = "ActiveState=active\n";
    }
    // The closing check of every test: the machine underneath logged no effects, a/config still
    // holds old, there are still two files and b is still there.
    void expect_real_untouched() {
        EXPECT_EQ(real.effects, std::vector<std::string>{});
        EXPECT_EQ(real.files.at("/etc/app/a/config").content, "old");
        EXPECT_EQ(real.files.size(), 2u);
        EXPECT_TRUE(real.directories.count("/etc/app/b"));
    }
    kovrin::recording_machine real;
    dry_run_machine dry{real};
};

// Six changes go through dry, then reads see them: a/config reads false, c/config in the new c
// reads c, b and its file are gone, and directories_in lists a and c.
TEST_F(DryRunMachine, RecordsChangesInOrderAndLaterReadsSeeThem) {
    EXPECT_EQ(dry.run("sudo systemctl daemon-reload"), "");
    EXPECT_EQ(dry.write_atomically("/etc/app/a/config", "new", 0600), "");
    EXPECT_FALSE(dry.make_directory("/etc/app/c", 0700));
    EXPECT_EQ(dry.write_atomically("/etc/app/c/config", "c", 0644), "");
    EXPECT_FALSE(dry.remove_tree("/etc/app/b"));
    EXPECT_FALSE(dry.remove_file("/etc/app/a/config"));

    std::string content;
    EXPECT_FALSE(dry.read_file("/etc/app/a/config", content));
    ASSERT_TRUE(dry.read_file("/etc/app/c/config", content));
    EXPECT_EQ(content, "c");
    EXPECT_FALSE(dry.exists("/etc/app/b/config"));
    EXPECT_FALSE(dry.exists("/etc/app/b"));
    // A lock on a directory made in this run is held; one on a directory removed in this run is
    // not.
    EXPECT_TRUE(dry.lock_directory("/etc/app/c")->held());
    EXPECT_FALSE(dry.lock_directory("/etc/app/b")->held());
    auto names = dry.directories_in("/etc/app");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));

    // Effects keep call order; a write records what it replaced, old here, or nullopt when nothing
    // was there, as for c/config.
    const auto& e = dry.effects();
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[0].what, kind::run);
    EXPECT_EQ(e[1].what, kind::write);
    EXPECT_EQ(e[1].previous, std::optional<std::string>("old"));
    EXPECT_EQ(e[1].content, "new");
    EXPECT_EQ(e[2].what, kind::make_directory);
    EXPECT_EQ(e[2].mode, 0700u);
    EXPECT_EQ(e[3].previous, std::nullopt);
    EXPECT_EQ(e[3].mode, 0644u);
    EXPECT_EQ(e[4].what, kind::remove_tree);
    EXPECT_EQ(e[5].what, kind::remove_file);
    // Only the run command is a line; file changes are not.
    EXPECT_EQ(dry.lines(), std::vector<std::string>{"sudo systemctl daemon-reload"});
    expect_real_untouched();
}

TEST_F(DryRunMachine, RefusesWhatTheMachineWouldRefuse) {
    // Refusals carry the errors a real file system would give and record nothing, so only the
    // remove_tree of b becomes an effect, as the size check below shows.
    EXPECT_EQ(dry.make_directory("/etc/app/a", 0700), std::errc::file_exists);
    EXPECT_EQ(dry.make_directory("/etc/none/x", 0700), std::errc::no_such_file_or_directory);
    EXPECT_EQ(dry.write_atomically("/etc/none/x", "x", 0600),
              "Can't write \"/etc/none/x\": No such file or directory");
    // Gone in this run, so a write into it fails as it would.
    EXPECT_FALSE(dry.remove_tree("/etc/app/b"));
    EXPECT_NE(dry.write_atomically("/etc/app/b/config", "x", 0600), "");
    // What is already missing is no change.
    EXPECT_FALSE(dry.remove_file("/etc/app/missing"));
    EXPECT_FALSE(dry.remove_tree("/etc/app/missing"));
    EXPECT_EQ(dry.effects().size(), 1u);
    expect_real_untouched();
}

TEST_F(DryRunMachine, ADirectoryMadeAgainAfterItsRemovalHoldsOnlyWhatThisRunWrote) {
    // After b's sibling a is removed and made again, its config from the machine underneath is no
    // longer seen, and the new write records no previous content.
    EXPECT_FALSE(dry.remove_tree("/etc/app/a"));
    EXPECT_FALSE(dry.make_directory("/etc/app/a", 0700));
    std::string content;
    EXPECT_FALSE(dry.read_file("/etc/app/a/config", content));
    EXPECT_EQ(dry.write_atomically("/etc/app/a/config", "fresh", 0600), "");
    ASSERT_TRUE(dry.read_file("/etc/app/a/config", content));
    EXPECT_EQ(content, "fresh");
    EXPECT_EQ(dry.effects().back().previous, std::nullopt);
    expect_real_untouched();
}

TEST_F(DryRunMachine, QueriesRunAndPostsAreRecordedAndAccepted) {
    // A query goes to the machine underneath, which logs it; its effects are then cleared so the
    // closing check still holds.
    EXPECT_EQ(dry.query("systemctl show x"), "ActiveState=active\n");
    EXPECT_EQ(real.lines_run(), std::vector<std::string>{"systemctl show x"});
    real.effects.clear();
    const nlohmann::json body = {{"id", "c1"}};
    // The post is not sent: dry answers done true and records the body.
    EXPECT_EQ(dry.post_json("https://d.example/register", body), nlohmann::json({{"done", true}}));
    ASSERT_EQ(dry.effects().size(), 1u);
    EXPECT_EQ(dry.effects()[0].what, kind::post);
    EXPECT_EQ(dry.effects()[0].body, body);
    EXPECT_TRUE(dry.records_only());
    EXPECT_FALSE(real.records_only());
    expect_real_untouched();
}

TEST_F(DryRunMachine, ADirectoryViewReadsWhatThisRunWrote) {
    EXPECT_EQ(dry.write_atomically("/etc/app/a/config", "new", 0600), "");
    // The view is opened with a trailing slash; a file written in this run reads with no stamp,
    // and b/config is read from the machine underneath.
    const auto view = dry.open_directory("/etc/app/");
    std::string content;
    std::optional<kovrin::file_stamp> stamp;
    ASSERT_TRUE(view->read_file("a/config", content, stamp));
    EXPECT_EQ(content, "new");
    EXPECT_EQ(stamp, std::nullopt);
    ASSERT_TRUE(view->read_file("b/config", content));
    EXPECT_EQ(content, "b");
    EXPECT_TRUE(dry.probe_write("/etc/app/a/probe"));
    expect_real_untouched();
}

}  // namespace
