#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundations/machine.h"

// An in-memory machine for tests: files and directories in maps, command
// lines recorded instead of run, and failures injected per line or path.
namespace kovrin {

class recording_machine final : public machine {
  public:
    struct stored_file {
        std::string content;
        mode_t mode = 0;
        // What a directory view reports for it; none unless a test sets one
        // (then nothing is taken for unchanged since an earlier look).
        std::optional<file_stamp> stamp;
    };

    // Every change and command, in order: "run <line>", "write <path>",
    // "mkdir <path>", "remove <path>", "remove tree <path>", "post <url>
    // <compact body>". Reads and locks are not recorded; a query is recorded
    // as a run.
    std::vector<std::string> effects;
    std::map<std::string, stored_file> files;
    // Paths without a trailing slash.
    std::set<std::string> directories;
    // The mode each directory was created with by make_directory.
    std::map<std::string, mode_t> directory_modes;

    // What a command line writes to standard output (default: nothing).
    std::map<std::string, std::string> outputs;
    // Lines whose shell cannot start (run throws), and paths whose write,
    // directory creation or removal fails with `failure_reason`.
    std::set<std::string> failing_lines;
    std::set<std::string> failing_paths;
    std::string failure_reason = "Input/output error";
    // What a POST is answered with (default: accepted), and URLs whose POST
    // fails (throws kovrin::exception).
    nlohmann::json post_answer = {{"done", true}};
    std::set<std::string> failing_urls;

    // Adds a directory and its parents, as a test's starting state.
    void add_directory(const std::string& path);
    // Adds a file (its directory must exist for the code under test to see it
    // in a listing, as on a real machine).
    void add_file(const std::string& path, const std::string& content, mode_t mode = 0600,
                  std::optional<file_stamp> stamp = std::nullopt);
    // The command lines run, in order.
    std::vector<std::string> lines_run() const;

    std::string run(const std::string& line) override;
    nlohmann::json post_json(const std::string& url, const nlohmann::json& body) override;
    std::string write_atomically(const std::string& path, const std::string& content,
                                 mode_t mode) override;
    // Recorded as "write <path>" too: a test sees the file, not how it went.
    std::string write_replaceable(const std::string& path, const std::string& content,
                                  mode_t mode) override;
    bool read_file(const std::string& path, std::string& content) override;
    // Reads through it are reads of the joined path.
    std::unique_ptr<directory_view> open_directory(const std::string& path) override;
    bool probe_write(const std::string& path) override;
    bool exists(const std::string& path) override;
    std::vector<std::string> directories_in(const std::string& path) override;
    std::error_code make_directory(const std::string& path, mode_t mode) override;
    std::error_code make_directories(const std::string& path) override;
    std::error_code remove_file(const std::string& path) override;
    std::error_code remove_tree(const std::string& path) override;
    std::unique_ptr<directory_hold> lock_directory(const std::string& path) override;
};

}  // namespace kovrin
