#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "foundations/exception.h"

// Coloured, word-wrapped output on standard output. A carriage return inside
// any text starts a new line; SGR sequences inside texts pass through.
// Composite blocks (log lines, boxes, exception reports) are flushed whole;
// other text leaves at the next block, the next read of standard input or exit.
namespace kovrin::console {

using styles_t = std::vector<std::string>;

extern const std::string FG_BLACK, FG_RED, FG_GREEN, FG_YELLOW, FG_BLUE, FG_MAGENTA, FG_CYAN,
    FG_WHITE;
extern const std::string FG_BRIGHT_BLACK, FG_BRIGHT_RED, FG_BRIGHT_GREEN, FG_BRIGHT_YELLOW,
    FG_BRIGHT_BLUE, FG_BRIGHT_MAGENTA, FG_BRIGHT_CYAN, FG_BRIGHT_WHITE;
extern const std::string BG_BLACK, BG_RED, BG_GREEN, BG_YELLOW, BG_BLUE, BG_MAGENTA, BG_CYAN,
    BG_WHITE;
extern const std::string BG_BRIGHT_BLACK, BG_BRIGHT_RED, BG_BRIGHT_GREEN, BG_BRIGHT_YELLOW,
    BG_BRIGHT_BLUE, BG_BRIGHT_MAGENTA, BG_BRIGHT_CYAN, BG_BRIGHT_WHITE;

// True when standard output is the systemd journal's stream (JOURNAL_STREAM
// names it, checked once). Then every block is one journal entry with its
// priority ("<N>", sd-daemon.h): errors and unhandled exceptions at err,
// warnings (boxes, and log lines beginning "WARNING: ") at warning, the rest
// at info; no styles, no wrapping, no timestamp (the journal keeps its own).
// At a terminal or in a pipe nothing of the output changes.
bool to_journal();
// Sets the answer of to_journal (tests).
void use_journal(bool on);

// Serialises every composite block (log, boxes, field, exception reports).
extern std::mutex stdout_mtx;

// ESC [ codes joined by ';' m; an empty list resets ("ESC[0m").
void style(styles_t styles);
// The core writer: indent, style, words wrapped at `width`, reset. No newline.
void bounded_print(const std::string& text, uint8_t indent, uint8_t width, styles_t styles,
                   bool skip_first_indent, bool wrap);
void print(const std::string& text, styles_t styles, uint8_t indent, bool skip_first_indent);
void print(const std::string& text, uint8_t indent);
void println(const std::string& text, styles_t styles, uint8_t indent);
void println(const std::string& text, uint8_t indent);
void endl(uint8_t count);
void space(uint64_t count);
// Local time "%d.%m.%y %T" plus ".mmm" of the current moment.
std::string timestamp();
// The same text for a given moment; the milliseconds are padded to 3 digits.
std::string format_timestamp(std::chrono::system_clock::time_point when);

// One timestamped progress line.
void log(const std::string& text);
// Titled boxes: red, yellow and green with a timestamp, cyan without.
void error(const std::string& message, const std::string& title);
void error(kovrin::error e, const std::string& title);
void warning(const std::string& message, const std::string& title);
void success(const std::string& message, const std::string& title);
void message(const std::string& message, const std::string& title);
// Reports of an unhandled exception; `where` names the catching place.
void exception(const kovrin::exception& e, const std::string& where);
void exception(const std::exception& e, const std::string& where);
// "label: value" with the label cut or padded to `label_width`.
void field(const std::string& label, const std::string& value, uint8_t label_width, uint8_t indent);

// The bytes print and field write, appended to `out` instead: a long listing
// is built in memory and leaves in one write.
void append_print(std::string& out, const std::string& text, const styles_t& styles, uint8_t indent,
                  bool skip_first_indent);
void append_field(std::string& out, const std::string& label, const std::string& value,
                  uint8_t label_width, uint8_t indent);

}  // namespace kovrin::console
