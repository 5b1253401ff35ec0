/*
 * Turns the effects a dry run recorded into readable lines and prints them under a "DRY RUN" box.
 * describe_effects formats each effect in recorded order, and each write is followed by a
 * line_diff of its previous and new content. Both sides pass through shown first, so JSON objects
 * are compared as the same indented, secret-masked text on either side.
 */
#include "instances/dry_run_report.h"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "foundations/console.h"
#include "instances/instance_settings.h"

namespace kovrin::instances {

namespace {
using nlohmann::json;
using kind = dry_run_machine::effect::kind;

std::string octal(mode_t mode) {
    char text[8];
    // Keeps the permission bits plus the setuid, setgid and sticky bits as four octal digits:
    // 0100644 gives "0644".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A trailing newline adds no empty last line: "a\nb\n" gives {"a", "b"}, and "" gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Masks the secrets of every object in `j`, however deep (a document of
// instances holds configurations in a list).
json masked_throughout(json j) {
    if (j.is_object()) {
        j = with_secrets_masked(std::move(j));
        // Secret members were masked just above and are not recursed into; every other member is,
        // so nested objects get masked too.
        for (auto& [key, value] : j.items())
            if (!is_secret_member(key)) value = masked_throughout(std::move(value));
    } else if (j.is_array()) {
        for (auto& element : j) element = masked_throughout(std::move(element));
    }
    return j;
}

// A file as it is shown: a JSON object indented with its secrets masked,
// anything else as it is.
std::string shown(const std::string& content) {
    // With exceptions off, text that is not JSON parses to a discarded value and is shown as it
    // is, like arrays and scalars.
    json j = json::parse(content, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return content;
    // The replace handler substitutes invalid UTF-8 instead of throwing during the dump.
    return masked_throughout(std::move(j)).dump(2, ' ', false, json::error_handler_t::replace);
}
}  // namespace

std::vector<std::string> line_diff(const std::string& before, const std::string& after) {
    const auto a = split_lines(before);
    const auto b = split_lines(after);
    // Longest common subsequence of lines: the files are a few dozen lines.
    std::vector<std::vector<size_t>> common(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
    // common[i][j] is the length of the longest common subsequence of a from i and b from j,
    // filled backward from the ends; the extra row and column stay 0.
    for (size_t i = a.size(); i-- > 0;)
        for (size_t j = b.size(); j-- > 0;)
            common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1
                                        : std::max(common[i + 1][j], common[i][j + 1]);
    std::vector<std::string> out;
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        // On a tie the before-line is dropped first, so a replaced line shows "- old" then "+
        // new": "x\ny" against "x\nz" gives "  x", "- y", "+ z".
        if (i < a.size() && j < b.size() && a[i] == b[j]) {
            out.push_back("  " + a[i++]);
            ++j;
        } else if (i < a.size() && (j == b.size() || common[i + 1][j] >= common[i][j + 1])) {
            out.push_back("- " + a[i++]);
        } else {
            out.push_back("+ " + b[j++]);
        }
    }
    return out;
}

std::vector<std::string> describe_effects(const std::vector<dry_run_machine::effect>& effects) {
    std::vector<std::string> lines;
    for (const auto& e : effects) {
        switch (e.what) {
            case kind::run:
                lines.push_back("run: " + e.subject);
                break;
            case kind::make_directory:
                // A mode of 0 is left out of the line.
                lines.push_back("create directory: " + e.subject +
                                (e.mode != 0 ? " (mode " + octal(e.mode) + ")" : ""));
                break;
            case kind::write: {
                lines.push_back("write: " + e.subject + " (mode " + octal(e.mode) +
                                (e.previous ? ")" : ", new file)"));
                // A new file is diffed against "", which shown leaves empty, so every one of its
                // lines comes out with "+ ".
                for (auto& line : line_diff(e.previous ? shown(*e.previous) : "", shown(e.content)))
                    lines.push_back("    " + line);
                break;
            }
            case kind::remove_file:
                lines.push_back("remove: " + e.subject);
                break;
            case kind::remove_tree:
                lines.push_back("remove directory: " + e.subject + " (with everything in it)");
                break;
            case kind::post:
                // The body is dumped on one line.
                lines.push_back("register: POST " + e.subject + " " +
                                e.body.dump(-1, ' ', false, json::error_handler_t::replace));
                break;
        }
    }
    return lines;
}

void print_dry_run_report(const std::vector<dry_run_machine::effect>& effects) {
    console::message(effects.empty()
                         ? "Nothing was changed, and the command would have changed nothing."
                         : "Nothing was changed. This is what the command would have done, in "
                           "order:",
                     "DRY RUN");
    std::string out;
    // All lines are built into one string and written with a single flush.
    for (const auto& line : describe_effects(effects)) out += "  " + line + "\n";
    std::cout << out << std::flush;
}

}  // namespace kovrin::instances
