#pragma once

#include <string>
#include <string_view>

// Lines for the systemd journal when standard output is its stream: one entry
// per line, its priority in the "<N>" prefix of sd-daemon.h (SD_ERR,
// SD_WARNING, SD_INFO), no terminal escape sequences.
namespace kovrin::journal {

// True when `journal_stream` (the value of JOURNAL_STREAM, "device:inode" in
// decimal) names the file open on descriptor `fd`; false for a null, empty
// or malformed value.
bool names_stream(const char* journal_stream, int fd);

// `text` with escape sequences dropped and each line break, tab or other
// control character as one blank: a piece of one line.
std::string plain(std::string_view text);

// `prefix` (one of the SD_* strings), then `text` on one line: escape
// sequences dropped, line breaks, tabs and other control characters as one
// blank each, trailing blanks cut; a newline at the end.
std::string line(std::string_view prefix, std::string_view text);

}  // namespace kovrin::journal
