#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundations/machine.h"

// The machine of a dry run: reads go through to another machine (the real
// one), every change is recorded instead of made, and later reads of the same
// run see the recorded changes, so a command runs its whole logic as it would
// for real. Command lines are recorded, not run (queries do run); POSTs are
// recorded and answered as accepted.
namespace kovrin {

class dry_run_machine final : public machine {
  public:
    // One change that did not happen, in the order the command made it.
    struct effect {
        enum class kind { run, write, make_directory, remove_file, remove_tree, post };
        kind what = kind::run;
        // The command line, the path or the URL.
        std::string subject;
        // A file written or a directory made: its mode.
        mode_t mode = 0;
        // A file written: what the command wrote, and what was there before
        // (none when there was no file).
        std::string content;
        std::optional<std::string> previous;
        // A POST: its body.
        nlohmann::json body;
    };

    explicit dry_run_machine(machine& underlying) : underlying(underlying) {}

    const std::vector<effect>& effects() const { return recorded; }
    // The command lines that would have run, in order.
    std::vector<std::string> lines() const;

    std::string run(const std::string& line) override;
    std::string query(const std::string& line) override { return underlying.query(line); }
    nlohmann::json post_json(const std::string& url, const nlohmann::json& body) override;
    bool records_only() const override { return true; }
    std::string write_atomically(const std::string& path, const std::string& content,
                                 mode_t mode) override;
    std::string write_replaceable(const std::string& path, const std::string& content,
                                  mode_t mode) override;
    bool read_file(const std::string& path, std::string& content) override;
    std::unique_ptr<directory_view> open_directory(const std::string& path) override;
    bool probe_write(const std::string& path) override;
    bool exists(const std::string& path) override;
    std::vector<std::string> directories_in(const std::string& path) override;
    std::error_code make_directory(const std::string& path, mode_t mode) override;
    std::error_code make_directories(const std::string& path) override;
    std::error_code remove_file(const std::string& path) override;
    std::error_code remove_tree(const std::string& path) override;
    // No lock is taken (nothing is written); the hold is held when the
    // directory exists as this run sees it.
    std::unique_ptr<directory_hold> lock_directory(const std::string& path) override;

  private:
    // Whether `path` was removed by this run (itself or a tree above it) and
    // not made again since.
    bool removed(const std::string& path) const;
    bool is_directory(const std::string& path);

    machine& underlying;
    std::vector<effect> recorded;
    // Files written (a value) or removed (none) by this run.
    std::map<std::string, std::optional<std::string>> files;
    std::set<std::string> made_directories;
    std::set<std::string> removed_trees;
};

}  // namespace kovrin
