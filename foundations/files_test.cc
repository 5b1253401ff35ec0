/*
 * Tests the files functions in a fresh directory under /tmp for each test. Both writers are
 * checked for content, mode and leftover files, and failures for keeping the old file, one of them
 * in a child process whose file size limit cuts the write short. Reads are checked at sizes around
 * the 65536-byte block and on a file that changes between reads, and directory_lock against a
 * second open of the directory and a second thread.
 */
#include "foundations/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace files = kovrin::files;
namespace fs = std::filesystem;

namespace {

// A fresh directory under /tmp, removed with everything in it afterwards.
class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so pattern holds the created name afterwards.
        std::string pattern = "/tmp/zq-files-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // remove_all with an error_code reports failure there instead of throwing, so teardown
        // cannot abort the test run.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    static std::string slurp(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

    static mode_t mode_of(const std::string& file) {
        struct stat info {};
        // 0 on a missing file; the mask keeps the permission and special bits and drops the file
        // type.
        if (::stat(file.c_str(), &info) != 0) return 0;
        return info.st_mode & 07777;
    }

    // Names in the directory, to show that no temporary file is left behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // True while some other open file description holds the lock on `directory`.
    static bool locked_elsewhere(const std::string& directory) {
        // A second open makes a separate open file description, so flock conflicts with the lock
        // even inside the same process; LOCK_NB returns at once with EWOULDBLOCK instead of
        // waiting.
        const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        return busy;
    }

    std::string dir;
};

// Run in a child process: a file size limit makes the write fail half-way.
// Exits with 0 when the failure is reported, printing its message.
[[noreturn]] void write_under_size_limit(const std::string& target) {
    // With SIGXFSZ ignored, passing the limit makes the write fail with an error instead of ending
    // the process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t previous = limit.rlim_cur;
    // 64 bytes, so the 4096-byte write below is cut short after the temporary file is created.
    limit.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string message = files::write_atomically(target, std::string(4096, 'n'), 0600);
    // The captured standard error is a file too: lift the limit before printing.
    limit.rlim_cur = previous;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::cerr << message << std::endl;
    // Exit code 0 means the failure was reported; an empty message exits with 1 and fails the
    // expectation.
    std::exit(message.empty() ? 1 : 0);
}

}  // namespace

TEST_F(FilesTest, WritesContentAndMode) {
    struct row {
        std::string name;
        std::string content;
        mode_t mode;
    };
    // Empty content, embedded NUL and 0xff bytes and a 300000-byte body cover the edge cases of
    // writing.
    const std::vector<row> rows = {
        {"configuration.json", R"({"id":"abc"})", 0600},
        {"unit.service", "[Unit]\nDescription=x\n", 0644},
        {"empty", "", 0600},
        {"binary", std::string("a\0b\xff", 4), 0640},
        {"large", std::string(300000, 'z'), 0600},
    };
    // The durable write and the one that does not wait for the disk.
    for (const auto& [writer, write] : {std::pair{"atomic ", &files::write_atomically},
                                        {"replaceable ", &files::write_replaceable}}) {
        for (const auto& r : rows) {
            const std::string name = writer + r.name;
            EXPECT_EQ(write(path(name), r.content, r.mode), "") << name;
            EXPECT_EQ(slurp(path(name)), r.content) << name;
            EXPECT_EQ(mode_of(path(name)), r.mode) << name;
        }
    }
    // Each name carries its writer's prefix, so 5 rows give 10 files and any eleventh entry would
    // be a temporary.
    EXPECT_EQ(entries().size(), 2 * rows.size()) << "no temporary file is left";
}

TEST_F(FilesTest, ReplacesAnExistingFileWhole) {
    const std::string target = path("configuration.json");
    for (const auto write : {&files::write_atomically, &files::write_replaceable}) {
        // Writing 1000 bytes with 0644 and then 3 bytes with 0600 shows the old content is gone
        // whole and the new mode applies.
        ASSERT_EQ(write(target, std::string(1000, 'o'), 0644), "");
        ASSERT_EQ(write(target, "new", 0600), "");
        EXPECT_EQ(slurp(target), "new");
        EXPECT_EQ(mode_of(target), 0600u);
        EXPECT_EQ(entries(), std::vector<std::string>{"configuration.json"});
    }
    // A failed replacement leaves the old file.
    EXPECT_NE(files::write_replaceable(path("missing/x"), "new", 0600), "");
    EXPECT_EQ(slurp(target), "new");
}

TEST_F(FilesTest, FailedWriteKeepsTheOldFile) {
    const std::string target = path("configuration.json");
    ASSERT_EQ(files::write_atomically(target, "old", 0600), "");

    // A missing parent fails at creating the temporary, and the parent is not created.
    const std::string missing = path("missing/configuration.json");
    const std::string message = files::write_atomically(missing, "new", 0600);
    EXPECT_NE(message.find("\"" + missing + "\""), std::string::npos) << message;
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(path("missing")));

    // A directory in the way makes the final rename fail.
    ASSERT_TRUE(fs::create_directory(path("occupied")));
    ASSERT_EQ(files::write_atomically(path("occupied/keep"), "kept", 0600), "");
    EXPECT_NE(files::write_atomically(path("occupied"), "new", 0600), "");
    EXPECT_EQ(slurp(path("occupied/keep")), "kept");

    EXPECT_EQ(slurp(target), "old");
    // Sorted, since directory order is unspecified; only the two names mean no temporary file was
    // left.
    std::vector<std::string> names = entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"configuration.json", "occupied"}));
}

TEST_F(FilesTest, WriteCutShortLeavesTheOldFileAndNoTemporary) {
    const std::string target = path("configuration.json");
    ASSERT_EQ(files::write_atomically(target, "old content", 0600), "");
    // EXPECT_EXIT runs the function in a child, so the size limit never touches this process; the
    // regex is matched against its standard error.
    EXPECT_EXIT(write_under_size_limit(target), ::testing::ExitedWithCode(0),
                "Can't write \".*configuration.json\": File too large");
    EXPECT_EQ(slurp(target), "old content");
    EXPECT_EQ(entries(), std::vector<std::string>{"configuration.json"});
}

TEST_F(FilesTest, ReadFileReturnsWholeContentOrFalse) {
    // 200003 bytes with a NUL near the start: more than three 65536-byte blocks, and no cut at the
    // NUL.
    const std::string content = std::string("x\0y", 3) + std::string(200000, 'r');
    ASSERT_EQ(files::write_atomically(path("data"), content, 0600), "");
    std::string read;
    EXPECT_TRUE(files::read_file(path("data"), read));
    EXPECT_EQ(read, content);

    ASSERT_EQ(files::write_atomically(path("empty"), "", 0600), "");
    // The stale value shows that an empty file still overwrites the output.
    read = "stale";
    EXPECT_TRUE(files::read_file(path("empty"), read));
    EXPECT_EQ(read, "");

    EXPECT_FALSE(files::read_file(path("absent"), read));
    EXPECT_FALSE(files::read_file(dir, read));  // a directory opens but cannot be read
}

// Sizes around the reader's buffer: a file that fills it exactly needs one
// more read to find its end, one a byte longer a short one after it.
TEST_F(FilesTest, ReadFileIsWholeAroundTheBufferSize) {
    const int directory = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    // 65536 fills the block exactly and 131072 two blocks, each needing a further read that
    // returns nothing; 65537 and 131073 end with a one-byte read.
    for (const size_t size : {size_t{1}, size_t{4095}, size_t{65535}, size_t{65536}, size_t{65537},
                              size_t{131072}, size_t{131073}}) {
        std::string content(size, 'b');
        // Every 4093rd byte becomes a digit, for example index 4093 becomes 3, so a block read
        // into the wrong place would not match.
        for (size_t i = 0; i < size; i += 4093) content[i] = static_cast<char>('0' + i % 10);
        ASSERT_EQ(files::write_atomically(path("sized"), content, 0600), "");
        std::string read, read_at;
        EXPECT_TRUE(files::read_file(path("sized"), read)) << size;
        EXPECT_EQ(read, content) << size;
        EXPECT_TRUE(files::read_file_at(directory, "sized", read_at)) << size;
        EXPECT_EQ(read_at, content) << size;
    }
    std::string read = "kept";
    EXPECT_FALSE(files::read_file_at(directory, "absent", read));
    // A failed read leaves the output as it was.
    EXPECT_EQ(read, "kept");
    // -1 is neither a descriptor nor AT_FDCWD, so openat of a relative name fails.
    EXPECT_FALSE(files::read_file_at(-1, "sized", read)) << "a relative path needs a directory";
    ::close(directory);
}

// A file that grows between two reads is read with what it holds then.
TEST_F(FilesTest, ReadFileSeesAFileThatChangedSize) {
    const std::string file = path("growing");
    ASSERT_EQ(files::write_atomically(file, "short", 0600), "");
    std::string read;
    ASSERT_TRUE(files::read_file(file, read));
    EXPECT_EQ(read, "short");
    {
        // Appending grows the file to 100005 bytes, past one block, after it was read at 5.
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << std::string(100000, 'g');
    }
    ASSERT_TRUE(files::read_file(file, read));
    EXPECT_EQ(read, "short" + std::string(100000, 'g'));
    {
        // Truncation shrinks it to 3 bytes; the next read must not keep anything from before.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "cut";
    }
    ASSERT_TRUE(files::read_file(file, read));
    EXPECT_EQ(read, "cut");
}

TEST_F(FilesTest, DirectoryLockIsHeldForItsLifetime) {
    // An absent directory cannot be opened, so nothing is held.
    EXPECT_FALSE(files::directory_lock(path("absent")).held());
    {
        const files::directory_lock lock(dir);
        ASSERT_TRUE(lock.held());
        EXPECT_TRUE(locked_elsewhere(dir));
    }
    EXPECT_FALSE(locked_elsewhere(dir));
}

TEST_F(FilesTest, DirectoryLockExcludesASecondHolder) {
    // The flags are shared with the second thread, so they are atomics.
    std::atomic<bool> trying{false}, acquired{false}, first_released{false};
    std::atomic<bool> released_before_second{false};
    auto first = std::make_unique<files::directory_lock>(dir);
    ASSERT_TRUE(first->held());

    std::thread second([&] {
        trying = true;
        const files::directory_lock lock(dir);
        // Records whether the first lock was already given up when this thread got its own.
        released_before_second = first_released.load();
        acquired = lock.held();
    });
    while (!trying) std::this_thread::yield();
    // Give the second thread every chance to (wrongly) get in.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired);
    // Set before the reset, so a second thread that gets the lock only afterwards sees true.
    first_released = true;
    first.reset();
    second.join();
    EXPECT_TRUE(acquired);
    EXPECT_TRUE(released_before_second);
}
