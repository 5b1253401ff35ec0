/*
 * Implements the validation checks, each returning an empty text on success or else a message that
 * quotes the value and states the rule it broke. The host check combines three private
 * recognisers, run after an optional :port has been split off: a DNS name, a dotted IPv4 literal
 * read by inet_pton, and a bracketed IPv6 literal. Identifier checks run in a fixed order, so the
 * first broken rule decides the message.
 */
#include "foundations/validation.h"

#include <arpa/inet.h>

#include <cctype>
#include <string_view>

#include "foundations/client_text.h"

namespace kovrin::validation {

namespace {
// The cast keeps bytes above 0x7F from reaching std::isalnum as negative values, which it does not
// accept.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool dns_name(const std::string& name) {
    // 253 bytes in all, with each dot-separated label 1 to 63 bytes of letters, digits and '-',
    // and no '-' at either end of a label; an empty label refuses "a..b", ".a" and "a.".
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    while (true) {
        size_t dot = name.find('.', start);
        std::string label =
            name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63) return false;
        for (char c : label)
            if (!is_alnum(c) && c != '-') return false;
        if (label.front() == '-' || label.back() == '-') return false;
        // The label after the last dot has just passed, so the whole name passes.
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

bool ipv4(const std::string& text) {
    // inet_pton reads up to a NUL: bytes after one would pass unseen.
    if (text.find('\0') != std::string::npos) return false;
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool ipv6_bracketed(const std::string& text) {
    // At least one byte must lie between the brackets, so "[]" fails before inet_pton sees an
    // empty string.
    if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
    if (text.find('\0') != std::string::npos) return false;
    in6_addr address{};
    return inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), &address) == 1;
}

bool port_number(const std::string& text) {
    // At most five bytes, all digits, so std::stol cannot overflow, and signs or blanks such as
    // "+1" or " 1" are refused before it runs; "99999" then fails the range check.
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const long value = std::stol(text);
    return value >= 1 && value <= 65535;
}
}  // namespace

std::string identifier(const std::string& id) {
    if (id.empty()) return "The identifier is empty";
    // A byte of the form 10xxxxxx continues a character begun before it, so the cut steps back to
    // that character's lead byte. For "a" followed by 33 two-byte characters, byte 64 is a
    // continuation byte; the cut moves to 63 and shows "a" plus 31 characters.
    if (id.size() > MAX_IDENTIFIER) {
        // Cut on a character boundary, so the message stays valid UTF-8.
        size_t cut = MAX_IDENTIFIER;
        while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
        return "The identifier \"" + client_text(std::string_view(id).substr(0, cut)) +
               "...\" is longer than 64 characters";
    }
    for (char c : id)
        if (!is_alnum(c) && c != '-' && c != '_')
            return "The identifier \"" + client_text(id) +
                   "\" may only contain letters, digits, \"-\" and \"_\"";
    // Only the first byte must be a letter or a digit, so "x-" and "a_" pass while "-rf" and "_x"
    // do not. The id is shown unescaped here because every byte has already passed the loop above.
    if (!is_alnum(id.front()))
        return "The identifier \"" + id + "\" must begin with a letter or a digit";
    // An exact, case-sensitive match: "CFR" and "cfr2" pass.
    if (id == RESERVED_IDENTIFIER)
        return "The identifier \"" + id +
               "\" is reserved: kovrin-cfr is the configurator's own service";
    return "";
}

std::string port(long long value) {
    if (value >= MIN_PORT && value <= MAX_PORT) return "";
    return "The port " + std::to_string(value) + " is out of range (1 to 65535)";
}

std::string host(const std::string& value, port_rule rule) {
    // Built before any splitting, so the message quotes the host exactly as given.
    const std::string refusal = "The host \"" + value +
                                "\" is not a valid host name or IP address" +
                                (rule == port_rule::allowed ? " (with an optional :port)" : "");
    std::string name = value;
    if (rule == port_rule::allowed) {
        const size_t colon = name.rfind(':');
        const bool bracketed = !name.empty() && name.front() == '[';
        // Split at the last colon unless it lies inside brackets. In "[::1]:443" that colon
        // follows ']', so the port is cut off; in "[::1]" it does not, and the literal stays
        // whole. Without the port rule, a colon passes only inside a bracketed IPv6 literal.
        if (colon != std::string::npos && (!bracketed || colon > name.rfind(']'))) {
            if (!port_number(name.substr(colon + 1))) return refusal;
            name.erase(colon);
        }
    }
    if (dns_name(name) || ipv4(name) || ipv6_bracketed(name)) return "";
    return refusal;
}

std::string comment(const std::string& text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes below 0x20 (tab and newline included) and DEL are refused, while bytes from 0x80
        // up pass, so UTF-8 text is accepted.
        if (byte < 0x20 || byte == 0x7F) return "The comment may not contain control characters";
    }
    if (!text.empty() && text.back() == '\\') return "The comment may not end with a backslash";
    return "";
}

std::string mask_secret(const std::string& secret) {
    // From 12 characters on, the last 4 are shown: "abcdefghijkl" becomes "****ijkl". Shorter
    // secrets reveal nothing.
    if (secret.size() >= 12) return "****" + secret.substr(secret.size() - 4);
    return "****";
}

}  // namespace kovrin::validation
