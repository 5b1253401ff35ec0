#include "foundations/machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "foundations/files.h"
#include "foundations/shell.h"

namespace kovrin {

namespace {
namespace fs = std::filesystem;

class real_directory_hold final : public directory_hold {
  public:
    explicit real_directory_hold(const std::string& path) : lock(path) {}
    bool held() const override { return lock.held(); }

  private:
    files::directory_lock lock;
};

class real_machine final : public machine {
  public:
    std::string run(const std::string& line) override { return shell::run(line); }

    std::string write_atomically(const std::string& path, const std::string& content,
                                 mode_t mode) override {
        return files::write_atomically(path, content, mode);
    }

    bool read_file(const std::string& path, std::string& content) override {
        return files::read_file(path, content);
    }

    bool probe_write(const std::string& path) override {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        ::close(fd);
        ::unlink(path.c_str());
        return true;
    }

    bool exists(const std::string& path) override {
        std::error_code ec;
        return fs::exists(path, ec);
    }

    std::vector<std::string> directories_in(const std::string& path) override {
        std::vector<std::string> names;
        std::error_code ec;
        fs::directory_iterator it(path, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            // The entry's type comes with the listing; only a link costs a stat.
            std::error_code probe;
            if (it->is_directory(probe)) names.push_back(it->path().filename());
        }
        return names;
    }

    std::error_code make_directory(const std::string& path, mode_t mode) override {
        return files::make_directory(path, mode);
    }

    std::error_code make_directories(const std::string& path) override {
        std::error_code ec;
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

machine*& current() {
    static real_machine real;
    static machine* in_use = &real;
    return in_use;
}
}  // namespace

machine& the_machine() { return *current(); }

machine_override::machine_override(machine& replacement) : previous(current()) {
    current() = &replacement;
}

machine_override::~machine_override() { current() = previous; }

}  // namespace kovrin
