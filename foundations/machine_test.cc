// The real machine's listing on a temporary directory: what the recording
// machine cannot show (links, and entries a listing leaves out).
#include "foundations/machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

TEST(RealMachineListing, DirectoriesAndLinksToThemOnly) {
    char pattern[] = "/tmp/zq-listing-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    fs::create_directory(root + "/dir");
    fs::create_directory(root + "/.hidden");
    fs::create_directory(root + "/outside");
    fs::create_directory(root + "/list");
    std::ofstream(root + "/list/file") << "x";
    fs::create_directory_symlink(root + "/outside", root + "/list/to-dir");
    fs::create_symlink(root + "/list/file", root + "/list/to-file");
    fs::create_symlink(root + "/missing", root + "/list/broken");
    fs::create_directory(root + "/list/dir");
    fs::create_directory(root + "/list/.hidden");

    std::vector<std::string> names = kovrin::the_machine().directories_in(root + "/list");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "dir", "to-dir"}));
    std::vector<std::string> slashed = kovrin::the_machine().directories_in(root + "/list/");
    std::sort(slashed.begin(), slashed.end());
    EXPECT_EQ(slashed, names);
    EXPECT_TRUE(kovrin::the_machine().directories_in(root + "/list/file").empty());
    EXPECT_TRUE(kovrin::the_machine().directories_in(root + "/none").empty());
    fs::remove_all(root);
}

}  // namespace
