#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <system_error>

// The file system seam: durable writes and per-instance locks.
namespace kovrin::files {

// Writes `content` to a temporary file beside `path`, flushes it to disk with
// mode `mode`, and renames it over `path`. Returns "" on success, otherwise a
// message naming the path and the system's reason; the old file stays intact
// unless only the final sync of the directory failed.
std::string write_atomically(const std::string& path, const std::string& content, mode_t mode);
// The same without waiting for the disk, for files that can be made again: a
// crash may leave the old file, none, or one cut short, never a mix of two.
std::string write_replaceable(const std::string& path, const std::string& content, mode_t mode);

// Reads a whole regular file; a read that returns less than it was asked
// for is taken as the end (a pipe or a device may be read only in part).
// Returns false when it cannot be opened or read.
bool read_file(const std::string& path, std::string& content);
// The same for `relative` under the open directory `directory` (a descriptor):
// the path is looked up from there, not from the root.
bool read_file_at(int directory, const std::string& relative, std::string& content);
// The same, with the status of the file as it was opened in `opened`.
bool read_file_at(int directory, const std::string& relative, std::string& content,
                  struct stat& opened);

// Creates one directory with exactly `mode` (the umask does not apply). An
// existing one gives std::errc::file_exists and is left as it is.
std::error_code make_directory(const std::string& path, mode_t mode);

// An exclusive lock on a directory, held for the object's lifetime; it
// serialises read-change-write cycles across threads and processes.
class directory_lock {
  public:
    explicit directory_lock(const std::string& directory);
    ~directory_lock();
    directory_lock(const directory_lock&) = delete;
    directory_lock& operator=(const directory_lock&) = delete;
    // False when the directory could not be opened (then nothing is held).
    bool held() const { return fd >= 0; }

  private:
    int fd = -1;
};

}  // namespace kovrin::files
