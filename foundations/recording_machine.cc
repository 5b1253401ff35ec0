/*
 * An in-memory machine built on plain maps. Each changing call checks the injected failure sets
 * first, then the maps of files and directories. Only when it succeeds does it change them and
 * append one line to effects. A directory exists only as an entry in directories, kept without a
 * trailing slash, so most paths are trimmed before lookup. A file exists only as an exact key of
 * files. Reads, probes and locks consult the same maps and record nothing.
 */
#include "foundations/recording_machine.h"

#include <memory>
#include <stdexcept>

#include "foundations/exception.h"
#include "foundations/path_text.h"

namespace kovrin {

namespace {
using path_text::parent_of;
using path_text::without_final_slash;
}  // namespace

void recording_machine::add_directory(const std::string& path) {
    // Walks from the trimmed path up through its parents and stops before "/", so "/r/root"
    // inserts "/r/root" and "/r"; "/" itself is never stored.
    for (std::string p = without_final_slash(path); p != "/"; p = parent_of(p))
        directories.insert(p);
}

void recording_machine::add_file(const std::string& path, const std::string& content, mode_t mode,
                                 std::optional<file_stamp> stamp) {
    files[path] = {content, mode, stamp};
}

std::vector<std::string> recording_machine::lines_run() const {
    std::vector<std::string> lines;
    for (const auto& e : effects)
        if (e.rfind("run ", 0) == 0) lines.push_back(e.substr(4));
    return lines;
}

std::string recording_machine::run(const std::string& line) {
    // The check comes before recording, so a failing line appears neither in effects nor in
    // lines_run.
    if (failing_lines.count(line)) throw std::runtime_error("popen() failed!");
    effects.push_back("run " + line);
    const auto output = outputs.find(line);
    return output == outputs.end() ? "" : output->second;
}

nlohmann::json recording_machine::post_json(const std::string& url, const nlohmann::json& body) {
    if (failing_urls.count(url))
        throw kovrin::exception("Can't connect to " + url, "recording_machine");
    effects.push_back("post " + url + " " + body.dump());
    return post_answer;
}

std::string recording_machine::write_atomically(const std::string& path, const std::string& content,
                                                mode_t mode) {
    // The injected failure is checked before the parent, so a failing path fails even where its
    // directory is missing; otherwise the parent must be an entry in directories.
    if (failing_paths.count(path)) return "Can't write \"" + path + "\": " + failure_reason;
    if (!directories.count(parent_of(path)))
        return "Can't write \"" + path + "\": No such file or directory";
    effects.push_back("write " + path);
    files[path] = {content, mode, std::nullopt};  // a new file: its stamp is unknown
    return "";
}

std::string recording_machine::write_replaceable(const std::string& path,
                                                 const std::string& content, mode_t mode) {
    return write_atomically(path, content, mode);
}

bool recording_machine::read_file(const std::string& path, std::string& content) {
    const auto found = files.find(path);
    if (found == files.end()) return false;
    content = found->second.content;
    return true;
}

namespace {
class recorded_directory_view final : public directory_view {
  public:
    recorded_directory_view(recording_machine& machine, const std::string& directory)
        : machine(machine),
          path(directory.empty() || directory.back() != '/' ? directory + "/" : directory) {}
    bool read_file(const std::string& relative, std::string& content) override {
        return machine.read_file(path + relative, content);
    }
    bool read_file(const std::string& relative, std::string& content,
                   std::optional<file_stamp>& opened) override {
        // The stamp comes from the map entry, not from the read, and is none for a missing file.
        opened = stamp(relative);
        return read_file(relative, content);
    }
    std::optional<file_stamp> stamp(const std::string& relative) override {
        const auto found = machine.files.find(path + relative);
        return found == machine.files.end() ? std::nullopt : found->second.stamp;
    }

  private:
    recording_machine& machine;
    const std::string path;
};
}  // namespace

std::unique_ptr<directory_view> recording_machine::open_directory(const std::string& path) {
    return std::make_unique<recorded_directory_view>(*this, path);
}

bool recording_machine::probe_write(const std::string& path) {
    // Nothing is left behind, so nothing is recorded.
    return !failing_paths.count(path) && directories.count(parent_of(path));
}

bool recording_machine::exists(const std::string& path) {
    // A file must match exactly, while a directory is matched after trimming, so "/r/d/" finds the
    // directory "/r/d".
    return files.count(path) || directories.count(without_final_slash(path));
}

std::vector<std::string> recording_machine::directories_in(const std::string& path) {
    const std::string parent = without_final_slash(path);
    std::vector<std::string> names;
    // Lists only direct child directories, never files, cutting the parent and its separating
    // slash: "/r/a" under "/r" gives "a", and "/a" under "/" gives "a".
    for (const auto& d : directories)
        if (parent_of(d) == parent)
            names.push_back(d.substr(parent.size() + (parent == "/" ? 0 : 1)));
    return names;
}

std::error_code recording_machine::make_directory(const std::string& path, mode_t mode) {
    const std::string d = without_final_slash(path);
    // Answers in this order: an injected failure on either form of the path, then file_exists when
    // a file or directory is already there, then no_such_file_or_directory for a missing parent.
    // Only this method fills directory_modes.
    if (failing_paths.count(path) || failing_paths.count(d))
        return std::make_error_code(std::errc::io_error);
    if (exists(d)) return std::make_error_code(std::errc::file_exists);
    if (!directories.count(parent_of(d)))
        return std::make_error_code(std::errc::no_such_file_or_directory);
    effects.push_back("mkdir " + d);
    directories.insert(d);
    directory_modes[d] = mode;
    return {};
}

std::error_code recording_machine::make_directories(const std::string& path) {
    if (failing_paths.count(path)) return std::make_error_code(std::errc::io_error);
    const std::string d = without_final_slash(path);
    // One "mkdir" entry is recorded for the deepest directory even when parents are created too,
    // and none when it already exists; this method never answers file_exists.
    if (!directories.count(d)) effects.push_back("mkdir " + d);
    add_directory(d);
    return {};
}

std::error_code recording_machine::remove_file(const std::string& path) {
    if (failing_paths.count(path)) return std::make_error_code(std::errc::io_error);
    // A missing file is not an error: success is returned and nothing is recorded.
    if (files.erase(path)) effects.push_back("remove " + path);
    return {};
}

std::error_code recording_machine::remove_tree(const std::string& path) {
    const std::string d = without_final_slash(path);
    if (failing_paths.count(path) || failing_paths.count(d))
        return std::make_error_code(std::errc::io_error);
    const auto within = [&](const std::string& p) { return path_text::within(p, d); };
    // Files and directories are counted together to decide whether anything is recorded, so
    // removing a missing tree succeeds silently.
    const auto removed = std::erase_if(files, [&](const auto& f) { return within(f.first); }) +
                         std::erase_if(directories, within);
    std::erase_if(directory_modes, [&](const auto& m) { return within(m.first); });
    if (removed > 0) effects.push_back("remove tree " + d);
    return {};
}

std::unique_ptr<directory_hold> recording_machine::lock_directory(const std::string& path) {
    return path_text::fixed_hold(directories.count(without_final_slash(path)) != 0);
}

}  // namespace kovrin
