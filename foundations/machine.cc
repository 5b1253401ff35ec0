/*
 * Provides the real machine and the switch that selects which machine the_machine returns.
 * real_machine hands most calls straight to shell::run, http::post_json and the files helpers; it
 * adds its own directory listing, write probe and std::filesystem wrappers that report through
 * error codes. Directory reads go through real_directory_view, which holds one descriptor and
 * resolves each path relative to it, with stamp_of turning stat results into file_stamps. current
 * holds the pointer to the machine in use, which machine_override swaps and then restores.
 */
#include "foundations/machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "foundations/files.h"
#include "foundations/http_client.h"
#include "foundations/shell.h"

namespace kovrin {

namespace {
namespace fs = std::filesystem;

class real_directory_hold final : public directory_hold {
  public:
    // The lock is taken when this object is built and held until it is destroyed.
    explicit real_directory_hold(const std::string& path) : lock(path) {}
    bool held() const override { return lock.held(); }

  private:
    files::directory_lock lock;
};

file_stamp stamp_of(const struct stat& st) {
    // Times become nanoseconds as seconds * 10^9 + nanoseconds: 2 s and 5 ns give 2000000005.
    constexpr std::int64_t NS = 1'000'000'000;
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec * NS + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * NS + st.st_ctim.tv_nsec};
}

class real_directory_view final : public directory_view {
  public:
    explicit real_directory_view(const std::string& path)
        : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~real_directory_view() override {
        if (fd >= 0) ::close(fd);
    }
    // Copies are deleted because two copies would close the same descriptor.
    real_directory_view(const real_directory_view&) = delete;
    real_directory_view& operator=(const real_directory_view&) = delete;

    bool read_file(const std::string& relative, std::string& content) override {
        return fd >= 0 && files::read_file_at(fd, relative, content);
    }

    bool read_file(const std::string& relative, std::string& content,
                   std::optional<file_stamp>& opened) override {
        struct stat st {};
        // Cleared first, so a failed read never leaves a stamp from an earlier call. The stamp
        // comes from the stat taken on the descriptor that was read, so it describes that version
        // of the file.
        opened.reset();
        if (fd < 0 || !files::read_file_at(fd, relative, content, st)) return false;
        opened = stamp_of(st);
        return true;
    }

    std::optional<file_stamp> stamp(const std::string& relative) override {
        struct stat st {};
        // Flag 0 makes fstatat follow links, matching what read_file does.
        if (fd < 0 || ::fstatat(fd, relative.c_str(), &st, 0) != 0) return std::nullopt;
        return stamp_of(st);
    }

  private:
    const int fd;
};

class real_machine final : public machine {
  public:
    std::string run(const std::string& line) override { return shell::run(line); }

    nlohmann::json post_json(const std::string& url, const nlohmann::json& body) override {
        return http::post_json(url, body);
    }

    std::string write_atomically(const std::string& path, const std::string& content,
                                 mode_t mode) override {
        return files::write_atomically(path, content, mode);
    }

    std::string write_replaceable(const std::string& path, const std::string& content,
                                  mode_t mode) override {
        return files::write_replaceable(path, content, mode);
    }

    bool read_file(const std::string& path, std::string& content) override {
        return files::read_file(path, content);
    }

    std::unique_ptr<directory_view> open_directory(const std::string& path) override {
        return std::make_unique<real_directory_view>(path);
    }

    bool probe_write(const std::string& path) override {
        // An existing file at the path is truncated and then unlinked as well. Nothing is synced
        // before close.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        ::close(fd);
        ::unlink(path.c_str());
        return true;
    }

    bool exists(const std::string& path) override {
        std::error_code ec;
        // The error_code overload reports a failed check, such as a permission error, as false
        // instead of throwing.
        return fs::exists(path, ec);
    }

    std::vector<std::string> directories_in(const std::string& path) override {
        std::vector<std::string> names;
        // The plain listing: no path object built per entry, as a large
        // registry has a thousand of them.
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(path.c_str()), ::closedir);
        if (!listing) return names;
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            // The entry's type comes with the listing; only a link (or a
            // file system that does not say) costs a stat.
            bool directory = entry->d_type == DT_DIR;
            // stat follows the link, so a link to a directory counts while a link to a file or a
            // broken link does not. Example: the test's "to-dir" is listed and its "to-file" and
            // "broken" are not.
            if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
                struct stat target {};
                // A path given with a trailing slash yields "//", which the system reads as one
                // separator.
                directory = ::stat((path + "/" + entry->d_name).c_str(), &target) == 0 &&
                            S_ISDIR(target.st_mode);
            }
            if (directory) names.emplace_back(name);
        }
        return names;
    }

    std::error_code make_directory(const std::string& path, mode_t mode) override {
        return files::make_directory(path, mode);
    }

    std::error_code make_directories(const std::string& path) override {
        std::error_code ec;
        // The error_code overloads here and below return failures instead of throwing.
        fs::create_directories(path, ec);
        return ec;
    }

    std::error_code remove_file(const std::string& path) override {
        std::error_code ec;
        fs::remove(path, ec);
        return ec;
    }

    std::error_code remove_tree(const std::string& path) override {
        std::error_code ec;
        fs::remove_all(path, ec);
        return ec;
    }

    std::unique_ptr<directory_hold> lock_directory(const std::string& path) override {
        return std::make_unique<real_directory_hold>(path);
    }
};

// Both statics are created on first use. The function returns a reference to the pointer, so
// machine_override can swap it in place.
machine*& current() {
    static real_machine real;
    static machine* in_use = &real;
    return in_use;
}
}  // namespace

machine& the_machine() { return *current(); }

// The previous machine is saved before the replacement is installed. Nested overrides therefore
// unwind correctly when they end in reverse order of creation, as scoped objects do.
machine_override::machine_override(machine& replacement) : previous(current()) {
    current() = &replacement;
}

machine_override::~machine_override() { current() = previous; }

}  // namespace kovrin
