#pragma once

// Test-only helpers for the instance functions and the command handlers on a
// recording machine (foundations/recording_machine.h): a fixture that installs
// one with the installation's roots and an empty registry, instances set up
// as files, options parsed as the command line parses them, and readers of
// the captured console output (progress lines, boxes).

#include <gtest/gtest.h>

#include <boost/program_options.hpp>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dialogue/dialogue.h"
#include "dialogue/options.h"
#include "foundations/commons.h"
#include "foundations/recording_machine.h"
#include "instances/registry.h"

namespace machine_test {

using strings = std::vector<std::string>;

inline strings lines_of(const std::string& text) {
    strings lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The texts of the timestamped progress lines in captured output.
inline strings progress_lines(const std::string& output) {
    static const std::regex line(
        "\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\x1b\\[0m "
        "\x1b\\[97m(.*?)\x1b\\[0m\n");
    strings texts;
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        texts.push_back((*it)[1]);
    return texts;
}

// A titled box as the console prints it (error, warning, success, message).
struct box {
    std::string title;
    std::string text;  // as it was given: "\r" where the box starts a new line
    bool operator==(const box&) const = default;
};

inline void PrintTo(const box& b, std::ostream* os) { *os << "[" << b.title << "] " << b.text; }

// The boxes in captured output, in order. Their texts are restored from the
// printed lines: a line that the console wrapped is joined again, a hard line
// break becomes "\r" again.
inline std::vector<box> boxes(const std::string& output) {
    static const std::regex heading("\n \x1b\\[4\\d;97m (.*?) \x1b\\[0m(?: [^\n]*:)?\n");
    static const std::string reset = "\x1b[0m";
    std::vector<box> found;
    for (std::sregex_iterator it(output.begin(), output.end(), heading), end; it != end; ++it) {
        const size_t start = static_cast<size_t>(it->position() + it->length());
        const size_t stop = output.find(reset + "\n\n", start);
        if (stop == std::string::npos) continue;
        std::string body = output.substr(start, stop - start);
        if (body.rfind("  " + reset, 0) == 0) body.erase(0, 2 + reset.size());
        body = std::regex_replace(body, std::regex("\x1b\\[0m\n  \x1b\\[0m"), "\r");
        body = std::regex_replace(body, std::regex("\n  "), "");
        found.push_back({(*it)[1], body});
    }
    return found;
}

// The boxes titled `title`, texts only.
inline strings box_texts(const std::string& output, const std::string& title) {
    strings texts;
    for (const auto& b : boxes(output))
        if (b.title == title) texts.push_back(b.text);
    return texts;
}

// Options as the command parses them with its description, e.g.
// options(*desc_kill, {"--id", "c1"}).
inline boost::program_options::variables_map options(
    const boost::program_options::options_description& description, const strings& arguments) {
    namespace po = boost::program_options;
    po::variables_map vm;
    po::store(po::command_line_parser(arguments).options(description).run(), vm);
    po::notify(vm);
    return vm;
}

// A test on a recording machine that has the installation root and the unit
// directory, as a deployed machine has; the registry starts and ends empty.
// Confirmations are answered with consent (--yes), so nothing reads input.
class on_recording_machine : public ::testing::Test {
  protected:
    on_recording_machine() {
        machine.add_directory(kovrin::commons::PATH);
        machine.add_directory(kovrin::commons::SERVICES_DIR);
        apps.clear();
        build_descriptions();
        dialogue::consent_to_all();
    }
    ~on_recording_machine() override { apps.clear(); }

    // An instance directory holding `configuration` as its file, as another
    // run left it (no effect is recorded).
    void instance(const std::string& id, const std::string& configuration) {
        machine.add_directory(kovrin::commons::PATH + id);
        machine.add_file(kovrin::commons::PATH + id + "/configuration.json", configuration);
    }
    // The same, then the registry read from the machine as a run starts.
    void installed(const std::string& id, const std::string& configuration) {
        instance(id, configuration);
        apps.clear();
        scan_instances();
    }

    // The file's content, or "<missing>".
    std::string file(const std::string& path) const {
        const auto found = machine.files.find(path);
        return found == machine.files.end() ? "<missing>" : found->second.content;
    }
    int mode(const std::string& path) const {
        const auto found = machine.files.find(path);
        return found == machine.files.end() ? -1 : static_cast<int>(found->second.mode);
    }
    bool directory(const std::string& path) const { return machine.directories.count(path) != 0; }

    // Runs `action` with standard output captured into `output`; returns
    // its result.
    template <typename F>
    auto captured(F action) {
        ::testing::internal::CaptureStdout();
        auto result = action();
        std::fflush(stdout);
        output = ::testing::internal::GetCapturedStdout();
        return result;
    }

    strings progress() const { return progress_lines(output); }
    strings errors() const { return box_texts(output, "ERROR"); }

    kovrin::recording_machine machine;
    kovrin::machine_override installed_machine{machine};
    std::string output;
};

}  // namespace machine_test
