#include "instances/unit_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundations/named_case.h"
#include "instances/instance_paths.h"
#include "instances/machine_test_support.h"

namespace {
using kovrin::application;
using kovrin::instances::unit_text;
using machine_test::lines_of;
using machine_test::strings;

TEST(InstancePaths, AreBuiltFromTheIdentifier) {
    using namespace kovrin::instances;
    EXPECT_EQ(instance_directory("c1"), "/etc/kovrin-ng/c1/");
    EXPECT_EQ(configuration_file("c1"), "/etc/kovrin-ng/c1/configuration.json");
    EXPECT_EQ(service_name("c1"), "kovrin-c1");
    EXPECT_EQ(unit_file("c1"), "/usr/lib/systemd/system/kovrin-c1.service");
    EXPECT_EQ(unit_file("dashboard"), "/usr/lib/systemd/system/kovrin-dashboard.service");
}

struct exec_case : kovrin::test_support::named_case {
    application app;
    const char* id;
    const char* exec_start;  // "" when the kind has no start line
};

class UnitText : public ::testing::TestWithParam<exec_case> {};

TEST_P(UnitText, HasTheFixedLinesAroundTheStartCommand) {
    const exec_case& c = GetParam();
    std::vector<std::string> expected = {"[Unit]", "Description=a comment", "[Service]"};
    if (*c.exec_start) expected.push_back(c.exec_start);
    const std::vector<std::string> tail = {
        std::string("WorkingDirectory=/etc/kovrin-ng/") + c.id + "/",
        "Type=idle",
        "KillMode=process",
        "User=root",
        "Restart=always",
        "RestartSec=3",
        "[Install]",
        "WantedBy=multi-user.target"};
    expected.insert(expected.end(), tail.begin(), tail.end());

    const std::string text = unit_text(c.id, c.app, "a comment");
    EXPECT_EQ(lines_of(text), expected);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << "no blank lines";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnitText,
    ::testing::Values(exec_case{"Core", application::core, "c1",
                                "ExecStart=/usr/bin/zq-core --run c1"},
                      exec_case{"Adapter", application::adapter, "a-7_x",
                                "ExecStart=/usr/bin/zq-adapter --run a-7_x"},
                      exec_case{"Dashboard", application::dashboard, "dashboard",
                                "ExecStart=/usr/bin/zq-dashboard"},
                      exec_case{"ConfiguratorHasNoStartLine", application::configurator, "cfg", ""},
                      exec_case{"QuillHasNoStartLine", application::quill, "q", ""}),
    kovrin::test_support::case_name);

TEST(ServiceUnitText, PlacesItsThreeValuesAndLeavesOutAnEmptyCommand) {
    using kovrin::instances::service_unit_text;
    const std::vector<std::string> with_command = {"[Unit]",
                                                   "Description=d",
                                                   "[Service]",
                                                   "ExecStart=/bin/x --y",
                                                   "WorkingDirectory=/w/",
                                                   "Type=idle",
                                                   "KillMode=process",
                                                   "User=root",
                                                   "Restart=always",
                                                   "RestartSec=3",
                                                   "[Install]",
                                                   "WantedBy=multi-user.target"};
    EXPECT_EQ(lines_of(service_unit_text("d", "/bin/x --y", "/w/")), with_command);
    std::vector<std::string> without = with_command;
    without.erase(without.begin() + 3);
    EXPECT_EQ(lines_of(service_unit_text("d", "", "/w/")), without);
}

TEST(UnitText, AnEmptyCommentLeavesABareDescription) {
    const auto lines = lines_of(unit_text("c1", application::core, ""));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Description=");
    EXPECT_EQ(lines.size(), 12u);
}

TEST(UnitText, TheCommentIsCopiedAsGiven) {
    const std::string comment = "100% \"sure\" [Service] $HOME \xc3\x9c";
    const auto lines = lines_of(unit_text("c1", application::core, comment));
    EXPECT_EQ(lines[1], "Description=" + comment);
}

class UnitFile : public machine_test::on_recording_machine {};

TEST_F(UnitFile, IsWrittenWithTheUnitTextAndMode0644) {
    EXPECT_EQ(kovrin::instances::write_unit_file("c1", application::core, "a comment"), "");
    EXPECT_EQ(file("/usr/lib/systemd/system/kovrin-c1.service"),
              unit_text("c1", application::core, "a comment"));
    EXPECT_EQ(mode("/usr/lib/systemd/system/kovrin-c1.service"), 0644);
    EXPECT_EQ(machine.effects, strings{"write /usr/lib/systemd/system/kovrin-c1.service"});
}

TEST_F(UnitFile, AFailedWriteLeavesTheOldUnit) {
    machine.add_file("/usr/lib/systemd/system/kovrin-c1.service", "old", 0644);
    machine.failing_paths.insert("/usr/lib/systemd/system/kovrin-c1.service");
    EXPECT_EQ(kovrin::instances::write_unit_file("c1", application::core, "new"),
              "Can't write \"/usr/lib/systemd/system/kovrin-c1.service\": Input/output error");
    EXPECT_EQ(file("/usr/lib/systemd/system/kovrin-c1.service"), "old");
    EXPECT_TRUE(machine.effects.empty());
}

TEST_F(UnitFile, RemovalOfAMissingUnitIsNoErrorAndAFailureNamesTheReason) {
    EXPECT_EQ(kovrin::instances::remove_unit_file("c1"), "");
    EXPECT_TRUE(machine.effects.empty());
    machine.add_file("/usr/lib/systemd/system/kovrin-c1.service", "unit", 0644);
    machine.failing_paths.insert("/usr/lib/systemd/system/kovrin-c1.service");
    EXPECT_EQ(
        kovrin::instances::remove_unit_file("c1"),
        "Can't remove file \"/usr/lib/systemd/system/kovrin-c1.service\": Input/output error");
    machine.failing_paths.clear();
    EXPECT_EQ(kovrin::instances::remove_unit_file("c1"), "");
    EXPECT_EQ(machine.effects, strings{"remove /usr/lib/systemd/system/kovrin-c1.service"});
}

}  // namespace
