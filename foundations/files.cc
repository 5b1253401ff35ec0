#include "foundations/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kovrin::files {

namespace {
std::string failure(const std::string& what, const std::string& path) {
    return "Can't " + what + " \"" + path + "\": " + std::strerror(errno);
}

bool write_all(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string replace(const std::string& path, const std::string& content, mode_t mode,
                    bool durable) {
    std::string temporary = path + ".tmp.XXXXXX";
    // Close-on-exec: shell commands run from other threads must not inherit it.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return failure("write", path);
    const bool written =
        ::fchmod(fd, mode) == 0 && write_all(fd, content) && (!durable || ::fsync(fd) == 0);
    const int saved = errno;
    if (::close(fd) != 0 || !written) {
        errno = written ? errno : saved;
        const std::string message = failure("write", path);
        ::unlink(temporary.c_str());
        return message;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string message = failure("write", path);
        ::unlink(temporary.c_str());
        return message;
    }
    if (!durable) return "";
    // The rename itself must reach the disk too; if it cannot be made durable
    // the caller hears of it instead of a success that a crash could undo.
    const int dir = ::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return failure("sync the directory of", path);
    const bool synced = ::fsync(dir) == 0;
    const int sync_error = errno;
    ::close(dir);
    if (!synced) {
        errno = sync_error;
        return failure("sync the directory of", path);
    }
    return "";
}
}  // namespace

std::string write_atomically(const std::string& path, const std::string& content, mode_t mode) {
    return replace(path, content, mode, true);
}

std::string write_replaceable(const std::string& path, const std::string& content, mode_t mode) {
    return replace(path, content, mode, false);
}

bool read_file(const std::string& path, std::string& content) {
    return read_file_at(AT_FDCWD, path, content);
}

namespace {
// One read, retried when a signal interrupts it.
ssize_t read_some(int fd, char* into, std::size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, into, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reads the whole of an open file and closes it; false for no file (-1).
bool read_open_file(int fd, std::string& content) {
    if (fd < 0) return false;
    constexpr std::size_t BLOCK = 65536;
    char first[BLOCK];
    ssize_t n = read_some(fd, first, BLOCK);
    if (n < 0) {
        ::close(fd);  // a directory or an I/O error
        return false;
    }
    std::string data(first, static_cast<std::size_t>(n));
    // A regular file gives less than asked only at its end: a small file
    // costs one read, not a second one that returns nothing. A large one is
    // read straight into a string sized for it.
    if (static_cast<std::size_t>(n) == BLOCK) {
        struct stat size {};
        if (::fstat(fd, &size) == 0 && size.st_size > 0)
            data.reserve(static_cast<std::size_t>(size.st_size) + BLOCK);
        std::size_t filled = BLOCK;
        do {
            data.resize(filled + BLOCK);
            n = read_some(fd, data.data() + filled, BLOCK);
            if (n < 0) {
                ::close(fd);
                return false;
            }
            filled += static_cast<std::size_t>(n);
        } while (static_cast<std::size_t>(n) == BLOCK);
        data.resize(filled);
    }
    ::close(fd);
    content = std::move(data);
    return true;
}
}  // namespace

bool read_file_at(int directory, const std::string& relative, std::string& content) {
    return read_open_file(::openat(directory, relative.c_str(), O_RDONLY | O_CLOEXEC), content);
}

bool read_file_at(int directory, const std::string& relative, std::string& content,
                  struct stat& opened) {
    const int fd = ::openat(directory, relative.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::fstat(fd, &opened) != 0) {
        ::close(fd);
        return false;
    }
    return read_open_file(fd, content);
}

std::error_code make_directory(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) return {errno, std::generic_category()};
    // The umask may have taken bits away.
    if (::chmod(path.c_str(), mode) != 0) return {errno, std::generic_category()};
    return {};
}

directory_lock::directory_lock(const std::string& directory) {
    fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            fd = -1;
            return;
        }
    }
}

directory_lock::~directory_lock() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
}

}  // namespace kovrin::files
