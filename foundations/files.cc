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
}  // namespace

std::string write_atomically(const std::string& path, const std::string& content, mode_t mode) {
    std::string temporary = path + ".tmp.XXXXXX";
    // Close-on-exec: shell commands run from other threads must not inherit it.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return failure("write", path);
    const bool written = ::fchmod(fd, mode) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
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

bool read_file(const std::string& path, std::string& content) {
    return read_file_at(AT_FDCWD, path, content);
}

bool read_file_at(int directory, const std::string& relative, std::string& content) {
    const int fd = ::openat(directory, relative.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string data;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);  // a directory or an I/O error
            return false;
        }
        data.append(buffer, static_cast<size_t>(n));
        // A regular file gives less than asked only at its end: a small file
        // costs one read, not a second one that returns nothing.
        if (static_cast<size_t>(n) < sizeof buffer) break;
    }
    ::close(fd);
    content = std::move(data);
    return true;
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
