// The instance directory and its configuration file on a recording machine.
#include "instances/instance_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "instances/instance_paths.h"
#include "instances/machine_test_support.h"

namespace {
using kovrin::instances::configuration_file;
using machine_test::strings;
using nlohmann::json;
namespace inst = kovrin::instances;

// Each test starts on a fresh recording machine. Its effects list only the changes that succeeded,
// and its failing_paths make an operation on that exact path fail with an input/output error.
class InstanceStore : public machine_test::on_recording_machine {};

TEST_F(InstanceStore, CreatesOneDirectoryAndRefusesAnExistingOne) {
    EXPECT_EQ(inst::create_instance_directory("d1"), "");
    EXPECT_EQ(inst::create_instance_directory("d1"),
              "Can't create directory \"/etc/kovrin-ng/d1/\"");
    // Only one mkdir is recorded, because the refused second call changed nothing.
    EXPECT_EQ(machine.effects, strings{"mkdir /etc/kovrin-ng/d1"});
}

TEST_F(InstanceStore, ADirectoryThatCannotBeCreatedNamesTheReason) {
    // The path carries the trailing slash that instance_directory produces, so the mkdir of that
    // very path fails and nothing is recorded.
    machine.failing_paths.insert("/etc/kovrin-ng/d2/");
    EXPECT_EQ(inst::create_instance_directory("d2"),
              "Can't create directory \"/etc/kovrin-ng/d2/\": Input/output error");
    EXPECT_TRUE(machine.effects.empty());
}

TEST_F(InstanceStore, WritesCompactTextWithKeysInByteOrderAndMode0600) {
    machine.add_directory("/etc/kovrin-ng/w1");
    // The keys are given out of order. The file holds them in byte order, so the uppercase "Z"
    // comes before "app", with no spaces and no trailing newline.
    const json j = {
        {"port", 45001}, {"id", "w1"}, {"Z", true}, {"app", 2}, {"users", {{"b", "1"}}}};
    EXPECT_EQ(inst::write_instance_configuration("w1", j), "");
    EXPECT_EQ(file(configuration_file("w1")),
              R"({"Z":true,"app":2,"id":"w1","port":45001,"users":{"b":"1"}})");
    EXPECT_EQ(mode(configuration_file("w1")), 0600);
    EXPECT_EQ(machine.effects, strings{"write /etc/kovrin-ng/w1/configuration.json"});

    json back;
    // Reading the file back yields an equal JSON value, so the compact form loses nothing.
    EXPECT_EQ(inst::read_instance_configuration("w1", back), "");
    EXPECT_EQ(back, j);
}

TEST_F(InstanceStore, AWriteThatFailsLeavesTheOldFile) {
    // The file holds "old", which is not JSON; a plain write never reads it, and the failed atomic
    // write leaves it as it was.
    instance("w2", "old");
    machine.failing_paths.insert(configuration_file("w2"));
    EXPECT_EQ(inst::write_instance_configuration("w2", json{{"app", 2}}),
              "Can't write \"/etc/kovrin-ng/w2/configuration.json\": Input/output error");
    EXPECT_EQ(file(configuration_file("w2")), "old");
    EXPECT_TRUE(machine.effects.empty());
}

TEST_F(InstanceStore, AnUpdateChangesAFreshReadAndWritesItBack) {
    instance("u1", R"({"app":2,"id":"u1","keep":[1,2]})");
    // The callback sees the stored members and adds one. The write keeps "keep" and places "port"
    // last by byte order.
    EXPECT_EQ(inst::update_instance_configuration("u1",
                                                  [](json& j) {
                                                      j["port"] = 45002;
                                                      return std::string();
                                                  }),
              "");
    EXPECT_EQ(file(configuration_file("u1")), R"({"app":2,"id":"u1","keep":[1,2],"port":45002})");
    EXPECT_EQ(machine.effects, strings{"write /etc/kovrin-ng/u1/configuration.json"});
}

TEST_F(InstanceStore, AChangeThatRefusesLeavesTheFileUnwritten) {
    const std::string stored = R"({"app":2,"id":"u2"})";
    instance("u2", stored);
    // The callback alters j before refusing, yet only its message comes back, and neither the file
    // nor the effects show the alteration.
    EXPECT_EQ(inst::update_instance_configuration("u2",
                                                  [](json& j) {
                                                      j["port"] = 1;
                                                      return std::string("no, thanks");
                                                  }),
              "no, thanks");
    EXPECT_EQ(file(configuration_file("u2")), stored);
    EXPECT_TRUE(machine.effects.empty());
}

TEST_F(InstanceStore, TheChangeIsNotCalledWithoutAnObjectToChange) {
    instance("u3", "[1]");
    bool called = false;
    const auto change = [&](json&) {
        called = true;
        return std::string();
    };
    // A top-level array is refused before the callback runs. "none" has no directory, so its lock
    // is not held and the read failure is reported, again without calling the callback.
    EXPECT_EQ(inst::update_instance_configuration("u3", change),
              "Error while parsing the instance's configuration file "
              "\"/etc/kovrin-ng/u3/configuration.json\"\rThe top level is not a JSON object");
    EXPECT_EQ(
        inst::update_instance_configuration("none", change),
        "Can't read instance's configuration file \"/etc/kovrin-ng/none/configuration.json\"");
    EXPECT_FALSE(called);
    EXPECT_TRUE(machine.effects.empty());
}

TEST_F(InstanceStore, RemovesTheDirectoryWithItsFilesAndAMissingOneIsNoError) {
    instance("r1", "{}");
    machine.add_file("/etc/kovrin-ng/r1/log/today", "x");
    machine.add_directory("/etc/kovrin-ng/r1/log");
    // Removal goes by the exact path, so a neighbour sharing the prefix keeps its file.
    instance("r10", "{}");  // a neighbour whose name starts alike
    EXPECT_EQ(inst::remove_instance_directory("r1"), "");
    // The second removal finds nothing and still succeeds, adding no second effect.
    EXPECT_EQ(inst::remove_instance_directory("r1"), "");
    EXPECT_EQ(machine.effects, strings{"remove tree /etc/kovrin-ng/r1"});
    EXPECT_FALSE(machine.exists("/etc/kovrin-ng/r1/log/today"));
    EXPECT_FALSE(machine.exists("/etc/kovrin-ng/r1"));
    EXPECT_EQ(file(configuration_file("r10")), "{}");
}

TEST_F(InstanceStore, ADirectoryThatCannotBeRemovedNamesTheReason) {
    instance("r2", "{}");
    // The failing path has no trailing slash because removal works on the bare path, while the
    // message names the directory with the slash.
    machine.failing_paths.insert("/etc/kovrin-ng/r2");
    EXPECT_EQ(inst::remove_instance_directory("r2"),
              "Can't remove directory \"/etc/kovrin-ng/r2/\": Input/output error");
    EXPECT_EQ(file(configuration_file("r2")), "{}");
    EXPECT_TRUE(machine.effects.empty());
}

}  // namespace
