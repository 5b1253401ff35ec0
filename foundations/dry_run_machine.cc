/*
 * Implements the machine interface for a dry run: every change is appended to recorded as an
 * effect, and reads see those changes layered over the underlying machine. files maps written
 * paths to their content and removed paths to nullopt; made_directories and removed_trees track
 * directories. Reads check files first, then the removed trees, and only then the underlying
 * machine. query passes straight through, while run and post_json are only recorded.
 */
#include "foundations/dry_run_machine.h"

#include <memory>

#include "foundations/path_text.h"

namespace kovrin {

namespace {
using path_text::parent_of;
using path_text::within;
using path_text::without_final_slash;

// Reads through the dry run's own view of the machine; no stamps, so a scan
// reads every file.
class seen_directory_view final : public directory_view {
  public:
    // The trailing slash is stripped and one added, so "/srv/" and "/srv" both join a relative
    // name as "/srv/name".
    seen_directory_view(machine& seen, const std::string& directory)
        : seen(seen), prefix(without_final_slash(directory) + "/") {}
    bool read_file(const std::string& relative, std::string& content) override {
        return seen.read_file(prefix + relative, content);
    }
    bool read_file(const std::string& relative, std::string& content,
                   std::optional<file_stamp>& opened) override {
        // The dry run has no file stamps, so the out-parameter is cleared and callers must read
        // every file instead of skipping unchanged ones.
        opened.reset();
        return read_file(relative, content);
    }
    std::optional<file_stamp> stamp(const std::string&) override { return std::nullopt; }

  private:
    machine& seen;
    const std::string prefix;
};
}  // namespace

std::vector<std::string> dry_run_machine::lines() const {
    std::vector<std::string> result;
    for (const auto& e : recorded)
        if (e.what == effect::kind::run) result.push_back(e.subject);
    return result;
}

// Scans every removed tree; within decides whether path is the tree itself or lies below it.
bool dry_run_machine::removed(const std::string& path) const {
    for (const auto& tree : removed_trees)
        if (within(path, tree)) return true;
    return false;
}

// Precedence: a directory made by this run wins, then removal or a file written at that path rules
// it out; otherwise the answer is whether the underlying machine has the path.
bool dry_run_machine::is_directory(const std::string& path) {
    const std::string d = without_final_slash(path);
    if (made_directories.count(d)) return true;
    if (removed(d) || files.count(d)) return false;
    return underlying.exists(d);
}

// Nothing runs, so the command's output is always empty.
std::string dry_run_machine::run(const std::string& line) {
    effect e;
    e.what = effect::kind::run;
    e.subject = line;
    recorded.push_back(std::move(e));
    return "";
}

nlohmann::json dry_run_machine::post_json(const std::string& url, const nlohmann::json& body) {
    effect e;
    e.what = effect::kind::post;
    e.subject = url;
    e.body = body;
    recorded.push_back(std::move(e));
    return {{"done", true}};
}

// The write fails as a real one would when the parent is not a directory in this run's view.
// previous goes through read_file, so a second write in the same run records the first write's
// content as the previous content.
std::string dry_run_machine::write_atomically(const std::string& path, const std::string& content,
                                              mode_t mode) {
    if (!is_directory(parent_of(path)))
        return "Can't write \"" + path + "\": No such file or directory";
    effect e;
    e.what = effect::kind::write;
    e.subject = path;
    e.mode = mode;
    e.content = content;
    std::string before;
    if (read_file(path, before)) e.previous = std::move(before);
    recorded.push_back(std::move(e));
    files[path] = content;
    return "";
}

std::string dry_run_machine::write_replaceable(const std::string& path, const std::string& content,
                                               mode_t mode) {
    return write_atomically(path, content, mode);
}

// A nullopt entry means the file was removed in this run, which hides the underlying file.
bool dry_run_machine::read_file(const std::string& path, std::string& content) {
    const auto found = files.find(path);
    if (found != files.end()) {
        if (!found->second) return false;
        content = *found->second;
        return true;
    }
    return !removed(path) && underlying.read_file(path, content);
}

std::unique_ptr<directory_view> dry_run_machine::open_directory(const std::string& path) {
    return std::make_unique<seen_directory_view>(*this, path);
}

bool dry_run_machine::probe_write(const std::string& path) {
    // Nothing is created, not even for a moment.
    return is_directory(parent_of(path));
}

// A removed file reports false here even though the underlying machine still has it.
bool dry_run_machine::exists(const std::string& path) {
    const auto found = files.find(path);
    if (found != files.end()) return found->second.has_value();
    const std::string d = without_final_slash(path);
    if (made_directories.count(d)) return true;
    return !removed(d) && underlying.exists(path);
}

std::vector<std::string> dry_run_machine::directories_in(const std::string& path) {
    const std::string parent = without_final_slash(path);
    // The root is special-cased so that names join as "/x" rather than "//x".
    const std::string prefix = parent == "/" ? "/" : parent + "/";
    std::vector<std::string> names;
    std::set<std::string> listed;
    if (!removed(parent))
        for (auto& name : underlying.directories_in(path))
            if (!removed(prefix + name)) {
                listed.insert(name);
                names.push_back(std::move(name));
            }
    // For made "/srv/app" under parent "/srv", the listed name is "app"; listed keeps it from
    // appearing twice when the underlying machine already has it.
    for (const auto& d : made_directories)
        if (parent_of(d) == parent && listed.insert(d.substr(prefix.size())).second)
            names.push_back(d.substr(prefix.size()));
    return names;
}

std::error_code dry_run_machine::make_directory(const std::string& path, mode_t mode) {
    const std::string d = without_final_slash(path);
    // Matches a real mkdir: file_exists when the path exists, and a missing parent when the parent
    // is not a directory.
    if (exists(d)) return std::make_error_code(std::errc::file_exists);
    if (!is_directory(parent_of(d)))
        return std::make_error_code(std::errc::no_such_file_or_directory);
    effect e;
    e.what = effect::kind::make_directory;
    e.subject = d;
    e.mode = mode;
    recorded.push_back(std::move(e));
    made_directories.insert(d);
    return {};
}

// One effect, with mode left at 0, covers the whole chain; the loop walks upward from the deepest
// level, adding each missing level until it reaches an existing directory or "/".
std::error_code dry_run_machine::make_directories(const std::string& path) {
    const std::string d = without_final_slash(path);
    if (is_directory(d)) return {};
    effect e;
    e.what = effect::kind::make_directory;
    e.subject = d;
    recorded.push_back(std::move(e));
    for (std::string p = d; p != "/" && !is_directory(p); p = parent_of(p))
        made_directories.insert(p);
    return {};
}

std::error_code dry_run_machine::remove_file(const std::string& path) {
    // Removing an absent file is a silent success and records nothing.
    if (!exists(path)) return {};
    effect e;
    e.what = effect::kind::remove_file;
    e.subject = path;
    recorded.push_back(std::move(e));
    files[path] = std::nullopt;
    return {};
}

// Entries below the tree are dropped, and the tree is marked removed, so later lookups fall
// through to removed() and hide the underlying contents; a later write or mkdir puts its own entry
// back, and that entry is checked first.
std::error_code dry_run_machine::remove_tree(const std::string& path) {
    const std::string d = without_final_slash(path);
    if (!exists(d)) return {};
    effect e;
    e.what = effect::kind::remove_tree;
    e.subject = d;
    recorded.push_back(std::move(e));
    std::erase_if(files, [&](const auto& f) { return within(f.first, d); });
    std::erase_if(made_directories, [&](const auto& m) { return within(m, d); });
    removed_trees.insert(d);
    return {};
}

std::unique_ptr<directory_hold> dry_run_machine::lock_directory(const std::string& path) {
    return path_text::fixed_hold(is_directory(path));
}

}  // namespace kovrin
