// The real machine's listing on a temporary directory: what the recording
// machine cannot show (links, and entries a listing leaves out).
#include "foundations/machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

// The listing holds a plain directory, a hidden one, a file, a link to a directory outside the
// listing, a link to the file and a broken link. Only the two real directories and the link to a
// directory count as directories, and the hidden entry is not left out.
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
    // The machine returns names in the order the system lists them, so both lists are sorted
    // before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "dir", "to-dir"}));
    // A trailing slash on the path gives the same names.
    std::vector<std::string> slashed = kovrin::the_machine().directories_in(root + "/list/");
    std::sort(slashed.begin(), slashed.end());
    EXPECT_EQ(slashed, names);
    // A path that is a file, or one that does not exist, gives an empty list rather than an error.
    EXPECT_TRUE(kovrin::the_machine().directories_in(root + "/list/file").empty());
    EXPECT_TRUE(kovrin::the_machine().directories_in(root + "/none").empty());
    fs::remove_all(root);
}

// What tells a file's versions apart, looked at by path and as read.
TEST(RealMachineStamps, EveryChangeOfTheFileShows) {
    char pattern[] = "/tmp/zq-stamps-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    auto& machine = kovrin::the_machine();
    // An empty string from write_atomically means the write succeeded.
    ASSERT_EQ(machine.write_atomically(root + "/f", "{\"port\":45002}", 0600), "");
    const auto view = machine.open_directory(root);
    const auto looked = view->stamp("f");
    std::string text;
    std::optional<kovrin::file_stamp> read;
    ASSERT_TRUE(looked.has_value());
    ASSERT_TRUE(view->read_file("f", text, read));
    EXPECT_EQ(text, "{\"port\":45002}");
    ASSERT_TRUE(read.has_value());
    // The stamp taken by path and the stamp taken as the file was read describe the same version,
    // and its size matches the bytes read.
    EXPECT_EQ(*read, *looked);
    EXPECT_EQ(read->size, static_cast<std::int64_t>(text.size()));
    EXPECT_EQ(view->stamp("f"), looked) << "a look changes nothing";

    // In place, same size: the change time moves even when the clock's tick did not.
    ::usleep(20'000);
    {
        // Rewrites the file in place with text of the same length, so the inode and size stay the
        // same and only the change time can show the change.
        std::fstream f(root + "/f", std::ios::in | std::ios::out);
        f << "{\"port\":45003}";
    }
    const auto in_place = view->stamp("f");
    ASSERT_TRUE(in_place.has_value());
    EXPECT_EQ(in_place->inode, looked->inode);
    EXPECT_NE(in_place->changed_ns, looked->changed_ns);
    // Replaced: another inode.
    ASSERT_EQ(machine.write_atomically(root + "/f", "{\"port\":45003}", 0600), "");
    // The view looks paths up from its directory, so it sees the new file that the rename put in
    // place.
    const auto replaced = view->stamp("f");
    ASSERT_TRUE(replaced.has_value());
    EXPECT_NE(replaced->inode, in_place->inode);

    EXPECT_FALSE(view->stamp("none").has_value());
    // A failed read also clears the stamp argument it was given.
    EXPECT_FALSE(view->read_file("none", text, read));
    EXPECT_FALSE(read.has_value());
    // A directory that cannot be opened still gives a view, and every lookup through it finds
    // nothing.
    EXPECT_FALSE(machine.open_directory(root + "/none")->stamp("f").has_value());
    fs::remove_all(root);
}

}  // namespace
