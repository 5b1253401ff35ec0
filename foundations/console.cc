/*
 * Writes coloured, word-wrapped text to standard output or, when standard output is the systemd
 * journal, plain one-line entries with a priority prefix. Every writer builds its bytes with
 * append_bounded and append_style and hands them to write in one call. Composite blocks such as
 * log, the titled boxes and the exception reports hold stdout_mtx for the whole block. In journal
 * mode each such block becomes a single journal_entry. Two atomics are shared: journal_state
 * caches the journal check, and line_open records that a print in journal mode has not yet ended
 * its line.
 */
#include "foundations/console.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <iostream>
#include <string_view>
#include <vector>

#include "foundations/commons.h"
#include "foundations/journal_line.h"

namespace kovrin::console {

// Each code is the decimal SGR parameter that append_style joins with ';' between ESC [ and m.
const std::string FG_BLACK = "30", FG_RED = "31", FG_GREEN = "32", FG_YELLOW = "33", FG_BLUE = "34",
                  FG_MAGENTA = "35", FG_CYAN = "36", FG_WHITE = "37";
const std::string FG_BRIGHT_BLACK = "90", FG_BRIGHT_RED = "91", FG_BRIGHT_GREEN = "92",
                  FG_BRIGHT_YELLOW = "93", FG_BRIGHT_BLUE = "94", FG_BRIGHT_MAGENTA = "95",
                  FG_BRIGHT_CYAN = "96", FG_BRIGHT_WHITE = "97";
const std::string BG_BLACK = "40", BG_RED = "41", BG_GREEN = "42", BG_YELLOW = "43", BG_BLUE = "44",
                  BG_MAGENTA = "45", BG_CYAN = "46", BG_WHITE = "47";
const std::string BG_BRIGHT_BLACK = "100", BG_BRIGHT_RED = "101", BG_BRIGHT_GREEN = "102",
                  BG_BRIGHT_YELLOW = "103", BG_BRIGHT_BLUE = "104", BG_BRIGHT_MAGENTA = "105",
                  BG_BRIGHT_CYAN = "106", BG_BRIGHT_WHITE = "107";

// Not recursive: print and println run inside locked blocks and so must not take it themselves.
std::mutex stdout_mtx;

namespace {
constexpr uint8_t TEXT_WIDTH = 96;

// -1 until standard output has been looked at.
std::atomic<int> journal_state{-1};
// In the journal: a print without a line end is waiting for one, which the
// next entry or endl supplies.
std::atomic<bool> line_open{false};

// Declared ahead because journal_entry below calls it.
void write(const std::string& text);

// One journal entry, after the end of a line left open.
void journal_entry(std::string_view prefix, const std::string& text) {
    // exchange both reports and clears an open line, so a new entry never continues the text of an
    // unfinished print.
    if (line_open.exchange(false)) write("\n");
    write(journal::line(prefix, text));
}

const char* box_priority(const std::string& background) {
    if (background == BG_RED) return SD_ERR;
    if (background == BG_YELLOW) return SD_WARNING;
    // Green and cyan boxes fall through to info.
    return SD_INFO;
}

std::string joined_trace(const std::vector<std::string>& trace) {
    std::string text;
    // A journal entry is one line, so the trace becomes " STACKTRACE: a | b" after the message.
    for (const auto& entry : trace) text += (text.empty() ? " STACKTRACE: " : " | ") + entry;
    return text;
}

// The box heading shared by error, warning, success and message.
void box_heading(const std::string& title, const std::string& background, bool with_time) {
    std::cout << '\n';
    print(" " + title + " ", {background, FG_BRIGHT_WHITE}, 1, false);
    if (with_time) std::cout << " " << timestamp() << ":";
    std::cout << '\n';
}

void titled_box(const std::string& text, const std::string& title, const std::string& background,
                bool with_time) {
    // The lock spans heading, text and flush, so another thread's block cannot land in between.
    std::scoped_lock lock(stdout_mtx);
    if (to_journal()) {
        journal_entry(box_priority(background), title + ": " + text);
        std::cout.flush();
        return;
    }
    box_heading(title, background, with_time);
    println(text, 2);
    std::cout << '\n' << std::flush;
}

void exception_heading(const std::string& where) {
    std::cout << '\n';
    print(" UNHANDLED EXCEPTION ", {BG_RED, FG_BRIGHT_WHITE}, 1, false);
    if (!where.empty()) std::cout << " in " << where;
    std::cout << " on " << timestamp() << ":" << '\n';
}

// "STACKTRACE:" and one indented line per entry, then an empty line.
void stacktrace_block(const std::vector<std::string>& trace) {
    println("STACKTRACE:", 1);
    for (const auto& entry : trace) println(entry, 2);
    std::cout << '\n';
}
}  // namespace

namespace {
// The writers below build each piece of text in memory and hand it to the
// stream in one call: many small insertions cost more than the text itself.
void write(const std::string& text) {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void append_style(std::string& out, const styles_t& styles) {
    // Example: {"41", "97"} gives ESC[41;97m, and {} gives ESC[0m.
    out += "\033[";
    if (styles.empty()) {
        out += '0';
    } else {
        for (size_t i = 0; i < styles.size(); ++i) {
            if (i > 0) out += ';';
            out += styles[i];
        }
    }
    out += 'm';
}

void append_bounded(std::string& out, const std::string& text, uint8_t indent, uint8_t width,
                    const styles_t& styles, bool skip_first_indent, bool wrap) {
    // Without wrapping, the text is cut at `width` bytes, which is how append_field shortens a
    // long label.
    const std::string_view all(text.data(),
                               wrap ? text.size() : std::min<size_t>(text.size(), width));
    if (to_journal()) {
        // Neither styles nor wrapping: the line stays one entry.
        out += journal::plain(all);
        return;
    }
    // column counts bytes written after the indent, so the indent itself never counts toward
    // `width`.
    size_t column = 0;
    if (!skip_first_indent) out.append(indent, ' ');
    append_style(out, styles);
    // Positions only move forward, so the cost is linear in the text.
    size_t start = 0;
    while (start < all.size()) {
        const size_t cr = all.find('\r', start);
        const size_t end = cr == std::string_view::npos ? all.size() : cr;
        // Blanks are looked for within the line only: a text of many short
        // lines and no blank must not be searched to its end for each line.
        const std::string_view line = all.substr(0, end);
        size_t at = start;
        while (at < end) {
            const size_t blank = line.find(' ', at);
            // Each word keeps its trailing blank, so the copy loses no spaces.
            const size_t stop = blank == std::string_view::npos ? end : blank + 1;
            const std::string_view word = all.substr(at, stop - at);
            size_t visible = word.size();
            // Trailing white space does not count toward the fit. With width 10 and column 5,
            // "abcde " still fits, and the next word then breaks.
            while (visible > 0 && std::isspace(static_cast<unsigned char>(word[visible - 1])) != 0)
                --visible;
            // A break resets column to 0 and puts the continuation under the indent.
            if (column + visible > width) {
                out += '\n';
                out.append(indent, ' ');
                column = 0;
            }
            out += word;
            column += word.size();
            at = stop;
        }
        // Steps over the carriage return; after the last line, start equals the size.
        start = end == all.size() ? end : end + 1;
        if (start < all.size()) {
            // The style is reset before the line break and set again after the indent, so the
            // indent carries no colour.
            append_style(out, {});
            out += '\n';
            out.append(indent, ' ');
            append_style(out, styles);
            column = 0;
        }
    }
    append_style(out, {});
}
}  // namespace

bool to_journal() {
    int state = journal_state.load();
    // Looked at once; two threads racing here compute and store the same answer.
    if (state < 0) {
        state = journal::names_stream(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO) ? 1 : 0;
        journal_state = state;
    }
    return state == 1;
}

void use_journal(bool on) {
    journal_state = on ? 1 : 0;
    // A forced switch also forgets an open line.
    line_open = false;
}

void style(styles_t styles) {
    if (to_journal()) return;
    std::string sequence;
    append_style(sequence, styles);
    write(sequence);
}

void bounded_print(const std::string& text, uint8_t indent, uint8_t width, styles_t styles,
                   bool skip_first_indent, bool wrap) {
    std::string out;
    append_bounded(out, text, indent, width, styles, skip_first_indent, wrap);
    write(out);
    // No newline was written, so the next entry or endl must end this line.
    if (to_journal()) line_open = true;
}

void print(const std::string& text, styles_t styles, uint8_t indent, bool skip_first_indent) {
    bounded_print(text, indent, TEXT_WIDTH, std::move(styles), skip_first_indent, true);
}

void print(const std::string& text, uint8_t indent) {
    bounded_print(text, indent, TEXT_WIDTH, {}, false, true);
}

void println(const std::string& text, styles_t styles, uint8_t indent) {
    bounded_print(text, indent, TEXT_WIDTH, std::move(styles), false, true);
    // The newline below ends the line, so nothing is left open.
    line_open = false;
    std::cout << '\n';
}

void println(const std::string& text, uint8_t indent) {
    bounded_print(text, indent, TEXT_WIDTH, {}, false, true);
    line_open = false;
    std::cout << '\n';
}

void endl(uint8_t count) {
    if (to_journal()) {
        // Only the end of a line: empty entries say nothing.
        if (line_open.exchange(false)) write("\n");
        return;
    }
    write(std::string(count, '\n'));
}

void space(uint64_t count) {
    // Plain blanks go straight to the stream, with no style and no journal handling.
    for (uint64_t i = 0; i < count; ++i) std::cout << ' ';
}

std::string timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

std::string format_timestamp(std::chrono::system_clock::time_point when) {
    // floor keeps the milliseconds in [0, 999] even before the epoch.
    const auto whole = std::chrono::floor<std::chrono::seconds>(when);
    // Example: a moment 0.0425 s after a whole second gives millis 42, which the return pads to
    // ".042"; half a second before the epoch floors to -1 s with millis 500.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - whole).count();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(whole);
    std::tm local{};
    // localtime_r fills a caller-owned struct, unlike localtime's shared one.
    localtime_r(&seconds, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%d.%m.%y %T", &local);
    std::string ms = std::to_string(millis);
    return std::string(buffer) + "." + std::string(3 - ms.size(), '0') + ms;
}

void log(const std::string& text) {
    std::scoped_lock lock(stdout_mtx);
    if (to_journal()) {
        // Texts that begin "WARNING: " go at warning priority, the rest at info.
        journal_entry(text.starts_with("WARNING: ") ? SD_WARNING : SD_INFO, text);
        std::cout.flush();
        return;
    }
    // The timestamp is printed without a newline, so the text follows on the same line after one
    // blank of indent.
    print(timestamp(), {}, 0, false);
    println(text, {FG_BRIGHT_WHITE}, 1);
    std::cout.flush();
}

void error(const std::string& message, const std::string& title) {
    titled_box(message, title, BG_RED, true);
}

void error(kovrin::error e, const std::string& title) {
    std::scoped_lock lock(stdout_mtx);
    if (to_journal()) {
        // The whole report, trace included, is one err entry.
        journal_entry(SD_ERR, title + ": " + e.what() + joined_trace(e.stacktrace));
        std::cout.flush();
        return;
    }
    box_heading(title, BG_RED, true);
    println(e.what(), {FG_BRIGHT_WHITE}, 2);
    std::cout << '\n';
    if (!e.stacktrace.empty()) stacktrace_block(e.stacktrace);
    std::cout.flush();
}

void warning(const std::string& message, const std::string& title) {
    titled_box(message, title, BG_YELLOW, true);
}

void success(const std::string& message, const std::string& title) {
    titled_box(message, title, BG_GREEN, true);
}

void message(const std::string& message, const std::string& title) {
    titled_box(message, title, BG_CYAN, false);
}

void exception(const kovrin::exception& e, const std::string& where) {
    std::scoped_lock lock(stdout_mtx);
    if (to_journal()) {
        std::string text = "UNHANDLED EXCEPTION";
        if (!where.empty()) text += " in " + where;
        text += std::string(": ") + e.what();
        // The original message goes into the same entry after the main one.
        if (!e.original_message.empty()) text += " ORIGINAL MESSAGE: " + e.original_message;
        journal_entry(SD_ERR, text + joined_trace(e.stacktrace));
        std::cout.flush();
        return;
    }
    exception_heading(where);
    println(e.what(), {FG_BRIGHT_WHITE}, 2);
    if (!e.original_message.empty()) {
        std::cout << '\n';
        println("ORIGINAL MESSAGE:", 1);
        println(e.original_message, 2);
    }
    std::cout << '\n';
    // Unlike the error box, this prints the STACKTRACE heading even when the trace is empty.
    stacktrace_block(e.stacktrace);
    std::cout.flush();
}

void exception(const std::exception& e, const std::string& where) {
    std::scoped_lock lock(stdout_mtx);
    if (to_journal()) {
        // Only what() is known here, so the entry has no trace.
        journal_entry(SD_ERR, "UNHANDLED EXCEPTION" + (where.empty() ? "" : " in " + where) + ": " +
                                  e.what());
        std::cout.flush();
        return;
    }
    exception_heading(where);
    println(e.what(), {FG_BRIGHT_WHITE}, 2);
    std::cout << '\n' << std::flush;
}

void field(const std::string& label, const std::string& value, uint8_t label_width,
           uint8_t indent) {
    std::string line;
    // The line is built before the lock is taken, so only the write is serialised.
    append_field(line, label, value, label_width, indent);
    std::scoped_lock lock(stdout_mtx);
    write(line);
}

void append_print(std::string& out, const std::string& text, const styles_t& styles, uint8_t indent,
                  bool skip_first_indent) {
    append_bounded(out, text, indent, TEXT_WIDTH, styles, skip_first_indent, true);
}

void append_field(std::string& out, const std::string& label, const std::string& value,
                  uint8_t label_width, uint8_t indent) {
    static const styles_t label_style{FG_BRIGHT_WHITE}, value_style{FG_BRIGHT_CYAN};
    append_bounded(out, label, indent, label_width, label_style, false, false);
    out += ": ";
    // A longer label was already cut to label_width bytes, so padding applies only to shorter
    // ones.
    if (label.size() < label_width) out.append(label_width - label.size(), ' ');
    // The value wraps under its own start. With label_width 20 and indent 2, continuation lines
    // are indented by 24 and the value wraps at 74 columns.
    append_bounded(out, value, static_cast<uint8_t>(label_width + indent + 2),
                   static_cast<uint8_t>(94 - label_width), value_style, true, true);
    out += '\n';
}

}  // namespace kovrin::console
