/*
 * Formats text as systemd journal lines and tells whether a descriptor is the journal's stream.
 * plain walks the text byte by byte, using escape_length to skip whole escape sequences and
 * turning control bytes into blanks. line puts a prefix before plain's output and trims it.
 * names_stream splits "device:inode", parses both parts with parse and compares them with fstat of
 * the descriptor.
 */
#include "foundations/journal_line.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>

namespace kovrin::journal {

namespace {
bool parse(std::string_view digits, std::uint64_t& value) {
    // Only a non-empty run of decimal digits is accepted: from_chars rejects a sign or a leading
    // blank, and the at == end check rejects trailing text.
    if (digits.empty()) return false;
    const auto* end = digits.data() + digits.size();
    const auto [at, ec] = std::from_chars(digits.data(), end, value);
    return ec == std::errc() && at == end;
}

// Length of the escape sequence at the start of `rest` (which begins with
// ESC): a control sequence "ESC [ parameters final", else ESC and one byte.
std::size_t escape_length(std::string_view rest) {
    // A lone ESC at the end has length 1.
    if (rest.size() < 2) return rest.size();
    if (rest[1] != '[') return 2;
    std::size_t i = 2;
    while (i < rest.size() && !(rest[i] >= 0x40 && rest[i] <= 0x7e)) ++i;
    // A control sequence ends at its first byte in 0x40..0x7e. An unterminated one swallows the
    // rest of the text: "\033[12" has length 4.
    return i < rest.size() ? i + 1 : rest.size();
}
}  // namespace

bool names_stream(const char* journal_stream, int fd) {
    if (journal_stream == nullptr) return false;
    const std::string_view value(journal_stream);
    const auto colon = value.find(':');
    std::uint64_t device = 0, inode = 0;
    if (colon == std::string_view::npos || !parse(value.substr(0, colon), device) ||
        !parse(value.substr(colon + 1), inode))
        return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_dev) == device &&
           static_cast<std::uint64_t>(st.st_ino) == inode;
}

std::string plain(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x1b) {
            i += escape_length(text.substr(i));
            continue;
        }
        // The byte is compared as unsigned, so UTF-8 bytes of 0x80 and above are kept and never
        // blanked.
        out += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
        ++i;
    }
    return out;
}

std::string line(std::string_view prefix, std::string_view text) {
    std::string out(prefix);
    out += plain(text);
    const auto kept = out.find_last_not_of(' ');
    // Trailing blanks are cut but never into the prefix. "<6>" with "done  " keeps up to "e" at
    // index 6; text made only of blanks leaves the bare prefix.
    out.resize(kept == std::string::npos || kept < prefix.size() ? prefix.size() : kept + 1);
    out += '\n';
    return out;
}

}  // namespace kovrin::journal
