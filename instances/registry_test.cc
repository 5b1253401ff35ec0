#include "instances/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "foundations/commons.h"
#include "instances/machine_test_support.h"
#include "instances/registry_cache.h"

namespace {

using machine_test::strings;

std::string numbered(int i) {
    std::string id = std::to_string(i);
    return "i" + std::string(3 - id.size(), '0') + id;
}

// Machines of several sizes, below and above the size from which the scan
// is shared between two threads; some directories are broken.
class RegistryScan : public machine_test::on_recording_machine,
                     public ::testing::WithParamInterface<int> {};

TEST_P(RegistryScan, KeepsTheListingsOrderForRecordsAndWarnings) {
    const int count = GetParam();
    strings expected_ids, expected_warnings;
    for (int i = 0; i < count; ++i) {
        const std::string id = numbered(i);
        const std::string file = kovrin::commons::PATH + id + "/configuration.json";
        if (i % 11 == 5) {
            machine.add_directory(kovrin::commons::PATH + id);  // not an instance: no file
        } else if (i % 7 == 3) {
            instance(id, "{\"app\":3,");
            expected_warnings.push_back("Error while parsing the instance's configuration file \"" +
                                        file + "\"");
        } else if (i % 13 == 8) {
            instance(id, "{\"app\":3,\"id\":5}");
            expected_warnings.push_back("Error while parsing the instance's configuration file \"" +
                                        file + "\"");
        } else {
            instance(id, "{\"app\":3,\"id\":\"" + id + "\",\"port\":" + std::to_string(46000 + i) +
                             ",\"exchange\":1,\"ticker\":\"BTC-USDT\"}");
            expected_ids.push_back(id);
        }
    }
    captured([] {
        scan_instances();
        return true;
    });
    strings ids;
    for (const auto& record : apps) ids.push_back(record.id);
    EXPECT_EQ(ids, expected_ids);
    ASSERT_EQ(apps.size(), expected_ids.size());
    for (const auto& record : apps)
        EXPECT_EQ(record.port, 46000 + std::stoi(record.id.substr(1))) << record.id;
    strings warnings;
    for (const auto& text : machine_test::box_texts(output, "WARNING"))
        warnings.push_back(text.substr(0, text.find('\r')));
    EXPECT_EQ(warnings, expected_warnings);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RegistryScan, ::testing::Values(3, 63, 64, 65, 400),
                         [](const auto& size) { return "Instances" + std::to_string(size.param); });

// Scans that keep what they read for the next one. Files carry stamps here;
// a stamp from 2001 is long settled, one from 2100 has just changed.
class RegistryShortcut : public machine_test::on_recording_machine {
  protected:
    static constexpr std::int64_t SETTLED = 1'000'000'000'000'000'000;
    static constexpr std::int64_t CHANGING = 4'102'444'800'000'000'000;

    RegistryShortcut() { machine.add_directory("/var/cache"); }

    void adapter(const std::string& id, int port, std::int64_t changed, std::uint64_t inode) {
        instance(id, "{\"app\":3,\"id\":\"" + id + "\",\"port\":" + std::to_string(port) + "}");
        machine.files[kovrin::commons::PATH + id + "/configuration.json"].stamp =
            kovrin::file_stamp{1, inode, 40, changed, changed};
    }

    // The ports the scan found, in order.
    std::vector<int> scan() {
        apps.clear();
        captured([] {
            scan_instances();
            return true;
        });
        std::vector<int> ports;
        for (const auto& record : apps) ports.push_back(record.port);
        return ports;
    }

    // The directories the cache holds, or "none".
    strings cached() const {
        const auto found = machine.files.find(kovrin::instances::registry_cache_file());
        if (found == machine.files.end()) return {"none"};
        const auto decoded = kovrin::instances::decode_registry_cache(found->second.content);
        if (!decoded) return {"unreadable"};
        strings names;
        for (const auto& instance : *decoded) names.push_back(instance.directory);
        return names;
    }

    std::size_t cache_writes() const {
        std::size_t writes = 0;
        for (const auto& effect : machine.effects)
            writes += effect == "write " + kovrin::instances::registry_cache_file();
        return writes;
    }
};

TEST_F(RegistryShortcut, AnUnchangedFileIsNotReadAgainAndAChangedOneIs) {
    adapter("a1", 46001, SETTLED, 10);
    adapter("a2", 46002, SETTLED, 11);
    EXPECT_EQ(scan(), (std::vector<int>{46001, 46002}));
    EXPECT_EQ(cached(), (strings{"a1", "a2"}));
    EXPECT_EQ(mode(kovrin::instances::registry_cache_file()), 0600);
    EXPECT_EQ(machine.directory_modes["/var/cache/kovrin-ng"], 0700U);

    // Same stamps, other contents: the records come from the last scan.
    const std::string a1 = kovrin::commons::PATH + "a1/configuration.json";
    machine.files[a1].content = "{\"app\":3,\"id\":\"a1\",\"port\":47001}";
    EXPECT_EQ(scan(), (std::vector<int>{46001, 46002}));
    EXPECT_EQ(cache_writes(), 1U) << "nothing changed, nothing to write";

    // Each part of the stamp on its own makes the file read again.
    auto port_in = [&](int port) {
        machine.files[a1].content =
            "{\"app\":3,\"id\":\"a1\",\"port\":" + std::to_string(port) + "}";
    };
    int port = 48000;
    for (auto change :
         {+[](kovrin::file_stamp& s) { ++s.inode; }, +[](kovrin::file_stamp& s) { ++s.device; },
          +[](kovrin::file_stamp& s) { ++s.size; }, +[](kovrin::file_stamp& s) { ++s.modified_ns; },
          +[](kovrin::file_stamp& s) { ++s.changed_ns; }}) {
        port_in(++port);
        change(*machine.files[a1].stamp);
        EXPECT_EQ(scan(), (std::vector<int>{port, 46002}));
        port_in(port + 500);  // the new stamp is now the known one
        EXPECT_EQ(scan(), (std::vector<int>{port, 46002}));
    }
}

// Above the size from which two threads scan: kept, changed, removed and new
// instances mixed, new ones shifting the places of those after them.
TEST_F(RegistryShortcut, ALargeMachineTakesEachInstanceFromTheRightSource) {
    constexpr int COUNT = 300;
    for (int i = 0; i < COUNT; ++i) adapter(numbered(i), 46000 + i, SETTLED, 1000 + i);
    ASSERT_EQ(scan().size(), static_cast<std::size_t>(COUNT));
    std::vector<int> expected;
    strings expected_cache;
    for (int i = 0; i < COUNT; ++i) {
        const std::string id = numbered(i);
        const std::string file = kovrin::commons::PATH + id + "/configuration.json";
        if (i % 11 == 4) {  // removed
            machine.files.erase(file);
            machine.directories.erase(kovrin::commons::PATH + id);
            continue;
        }
        if (i % 7 == 2) {  // changed: read again, its new port shown
            machine.files[file].content =
                "{\"app\":3,\"id\":\"" + id + "\",\"port\":" + std::to_string(50000 + i) + "}";
            machine.files[file].stamp->modified_ns += 1;
            expected.push_back(50000 + i);
        } else {  // kept: a new content under the old stamp is not seen
            machine.files[file].content = "{\"app\":3,\"id\":\"" + id + "\",\"port\":1}";
            expected.push_back(46000 + i);
        }
        expected_cache.push_back(id);
        if (i % 13 == 6) {  // a new instance right after it
            adapter(id + "n", 60000 + i, SETTLED, 5000 + i);
            expected.push_back(60000 + i);
            expected_cache.push_back(id + "n");
        }
    }
    EXPECT_EQ(scan(), expected);
    EXPECT_EQ(cached(), expected_cache);
    EXPECT_TRUE(output.empty()) << output;
}

TEST_F(RegistryShortcut, AFileThatJustChangedIsReadEveryTime) {
    adapter("a1", 46001, SETTLED, 10);
    adapter("a2", 46002, CHANGING, 11);
    EXPECT_EQ(scan(), (std::vector<int>{46001, 46002}));
    EXPECT_EQ(cached(), (strings{"a1"}));
    const std::string a2 = kovrin::commons::PATH + "a2/configuration.json";
    machine.files[a2].content = "{\"app\":3,\"id\":\"a2\",\"port\":47002}";
    EXPECT_EQ(scan(), (std::vector<int>{46001, 47002}));
    EXPECT_EQ(cache_writes(), 1U);
}

TEST_F(RegistryShortcut, FilesWithoutAStampAreNeverKept) {
    // As on the recording machine by default: nothing is cached or written.
    instance("a1", "{\"app\":3,\"id\":\"a1\",\"port\":46001}");
    EXPECT_EQ(scan(), (std::vector<int>{46001}));
    EXPECT_EQ(cached(), (strings{"none"}));
    EXPECT_TRUE(machine.effects.empty());
}

TEST_F(RegistryShortcut, ARemovedOrBrokenInstanceLeavesTheCache) {
    adapter("a1", 46001, SETTLED, 10);
    adapter("a2", 46002, SETTLED, 11);
    adapter("a3", 46003, SETTLED, 12);
    scan();
    ASSERT_EQ(cached(), (strings{"a1", "a2", "a3"}));
    // a1 removed; a2 broken in place (a new change time); a3 unchanged.
    machine.files.erase(kovrin::commons::PATH + "a1/configuration.json");
    machine.directories.erase(kovrin::commons::PATH + "a1");
    auto& a2 = machine.files[kovrin::commons::PATH + "a2/configuration.json"];
    a2.content = "{\"app\":3,";
    a2.stamp->changed_ns += 1;
    EXPECT_EQ(scan(), (std::vector<int>{46003}));
    EXPECT_EQ(cached(), (strings{"a3"}));
    EXPECT_EQ(machine_test::box_texts(output, "WARNING").size(), 1U);
    // The broken file warns on every scan: it is never taken from the cache.
    EXPECT_EQ(scan(), (std::vector<int>{46003}));
    EXPECT_EQ(machine_test::box_texts(output, "WARNING").size(), 1U);
    EXPECT_EQ(cache_writes(), 2U);
}

TEST_F(RegistryShortcut, AnUnreadableCacheIsReadFromTheFilesAndReplaced) {
    adapter("a1", 46001, SETTLED, 10);
    for (const std::string damaged : {"", "kovrin-ng registry cache 1\n5:a1", "\x00\xff garbage"}) {
        machine.add_file(kovrin::instances::registry_cache_file(), damaged);
        EXPECT_EQ(scan(), (std::vector<int>{46001}));
        EXPECT_EQ(cached(), (strings{"a1"}));
    }
    // A cache that names an instance no longer there, under a stamp some file has.
    auto stale = kovrin::instances::decode_registry_cache(
        machine.files[kovrin::instances::registry_cache_file()].content);
    ASSERT_TRUE(stale.has_value());
    stale->push_back(stale->front());
    stale->back().directory = "gone";
    machine.add_file(kovrin::instances::registry_cache_file(),
                     kovrin::instances::encode_registry_cache(*stale));
    EXPECT_EQ(scan(), (std::vector<int>{46001}));
    EXPECT_EQ(cached(), (strings{"a1"}));
}

TEST_F(RegistryShortcut, ACacheThatCannotBeWrittenChangesNothingElse) {
    machine.failing_paths.insert(kovrin::instances::registry_cache_file());
    adapter("a1", 46001, SETTLED, 10);
    EXPECT_EQ(scan(), (std::vector<int>{46001}));
    EXPECT_EQ(cached(), (strings{"none"}));
    EXPECT_TRUE(output.empty()) << output;
}

}  // namespace
