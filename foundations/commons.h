#pragma once

#include <string>

namespace kovrin::commons {

// Root of the installation; ends with a slash.
extern const std::string PATH;
// Where systemd unit files are written; ends with a slash.
extern const std::string SERVICES_DIR;
// Where certbot keeps the certificate named "kovrin"; ends with a slash.
extern const std::string CERTIFICATE_DIR;
// Its certificate chain and private key, which the daemon serves.
extern const std::string CERTIFICATE_CHAIN;
extern const std::string PRIVATE_KEY;
// Where an operator may put trusted client certificates (PEM); when the file
// exists, the daemon asks every client for a certificate signed by them.
extern const std::string TRUSTED_CLIENTS_FILE;
// Where the tool keeps what it can read again from the files above (root's
// only); ends with a slash.
extern const std::string CACHE_DIR;
// The configurator daemon's port: HTTPS and secure WebSocket.
constexpr unsigned short DAEMON_PORT = 45000;

// Remove leading / trailing white space ("C" locale isspace) in place.
void ltrim(std::string& s);
void rtrim(std::string& s);
void trim(std::string& s);
// A copy of `s` without trailing white space.
std::string rtrims(const std::string& s);

// `length` characters drawn from digits, lower and upper case letters, with a
// generator kept per thread.
std::string random_string(unsigned long length);

}  // namespace kovrin::commons
