#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// The one seam between the tool and the machine: every command line, file,
// directory and lock goes through the_machine(). The real machine is used
// unless a test installs another (machine_override).
namespace kovrin {

// An exclusive lock on a directory, released when the object is destroyed.
class directory_hold {
  public:
    virtual ~directory_hold() = default;
    // False when the directory could not be opened (then nothing is held).
    virtual bool held() const = 0;
};

// What tells one version of a file from another without reading it: a file
// replaced gets another inode, one rewritten in place another change time.
struct file_stamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;  // since the epoch
    std::int64_t changed_ns = 0;   // since the epoch
    bool operator==(const file_stamp&) const = default;
};

// A directory held open for reads of the files under it: each path is
// looked up from the directory, not from the root.
class directory_view {
  public:
    virtual ~directory_view() = default;
    // As machine::read_file, for a path relative to the directory.
    virtual bool read_file(const std::string& relative, std::string& content) = 0;
    // The same, with the stamp of the file as it was opened (none when unknown).
    virtual bool read_file(const std::string& relative, std::string& content,
                           std::optional<file_stamp>& opened) = 0;
    // The stamp of the file at a path relative to the directory (links
    // followed, as read_file does); none when it cannot be found.
    virtual std::optional<file_stamp> stamp(const std::string& relative) = 0;
};

class machine {
  public:
    virtual ~machine() = default;

    // Runs one shell command line and returns what it wrote to standard
    // output; the exit status is ignored. Throws std::runtime_error
    // ("popen() failed!") when no shell can be started.
    virtual std::string run(const std::string& line) = 0;
    // Runs a command line that only reads the machine's state (a service
    // manager's query) and returns its standard output, as run does. A
    // machine that records instead of acting may still run it.
    virtual std::string query(const std::string& line) { return run(line); }
    // POSTs `body` to `url` and returns the parsed answer (as
    // kovrin::http::post_json, whose failures it throws).
    virtual nlohmann::json post_json(const std::string& url, const nlohmann::json& body) = 0;
    // True for a machine that records changes instead of making them: what a
    // recorded command line would have produced is then not there to check.
    virtual bool records_only() const { return false; }

    // Replaces `path` with `content` (temporary file, flush, rename), mode
    // `mode`. Returns "" or a message naming the path and the reason; the old
    // file stays intact on failure.
    virtual std::string write_atomically(const std::string& path, const std::string& content,
                                         mode_t mode) = 0;
    // The same without waiting for the disk (files::write_replaceable).
    virtual std::string write_replaceable(const std::string& path, const std::string& content,
                                          mode_t mode) = 0;
    // Reads a whole regular file (as files::read_file). False when it cannot
    // be opened or read.
    virtual bool read_file(const std::string& path, std::string& content) = 0;
    // The directory `path` held open; when it cannot be opened, every read
    // through the view fails as for a missing file.
    virtual std::unique_ptr<directory_view> open_directory(const std::string& path) = 0;
    // Creates `path` and removes it again, with nothing flushed (a probe of
    // the right to write there). False when it could not be created.
    virtual bool probe_write(const std::string& path) = 0;
    // True when something exists at `path` (a broken link does not).
    virtual bool exists(const std::string& path) = 0;
    // The names of the directories in `path`, in the order the system lists
    // them; none when it cannot be read.
    virtual std::vector<std::string> directories_in(const std::string& path) = 0;

    // Creates one directory with exactly `mode`. An existing one gives
    // std::errc::file_exists and is left as it is.
    virtual std::error_code make_directory(const std::string& path, mode_t mode) = 0;
    // Creates a directory and its missing parents; existing ones are no error.
    virtual std::error_code make_directories(const std::string& path) = 0;
    // Removes one file or link (never what a link points to); a missing one
    // is no error.
    virtual std::error_code remove_file(const std::string& path) = 0;
    // Removes a directory with everything in it, or a link itself; a missing
    // one is no error.
    virtual std::error_code remove_tree(const std::string& path) = 0;

    // Waits for and takes the exclusive lock of a directory; it serialises
    // read-change-write cycles across threads and processes.
    virtual std::unique_ptr<directory_hold> lock_directory(const std::string& path) = 0;
};

// The machine every effect goes to.
machine& the_machine();

// Installs `replacement` as the_machine() for this object's lifetime (tests);
// the previous one comes back when it ends. Not for use while other threads
// reach the machine.
class machine_override {
  public:
    explicit machine_override(machine& replacement);
    ~machine_override();
    machine_override(const machine_override&) = delete;
    machine_override& operator=(const machine_override&) = delete;

  private:
    machine* previous;
};

}  // namespace kovrin
