#pragma once

#include <cstddef>
#include <string>

// Rules for values that come from outside and reach a path, a command line,
// a unit file or a peer. Each check returns an empty text when the value
// passes, otherwise a message that says what is wrong.
namespace kovrin::validation {

constexpr size_t MAX_IDENTIFIER = 64;
// The daemon's own service is kovrin-cfr: no instance may take its name.
inline constexpr const char* RESERVED_IDENTIFIER = "cfr";
constexpr long long MIN_PORT = 1;
constexpr long long MAX_PORT = 65535;

// 1 to 64 letters, digits, '-' or '_', the first a letter or a digit, and not
// RESERVED_IDENTIFIER. The message shows the identifier cut and escaped.
std::string identifier(const std::string& id);
// A port number: 1 to 65535.
std::string port(long long value);
// A DNS name, an IPv4 literal or a bracketed IPv6 literal; with `allow_port`
// an optional ":port" (1 to 65535) may follow.
enum class port_rule { forbidden, allowed };
std::string host(const std::string& host, port_rule rule);
// No control characters and no trailing backslash.
std::string comment(const std::string& comment);

// "****" plus the last 4 characters when the secret has 12 or more,
// "****" alone otherwise.
std::string mask_secret(const std::string& secret);

}  // namespace kovrin::validation
