#include "instances/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "foundations/commons.h"
#include "instances/machine_test_support.h"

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

}  // namespace
