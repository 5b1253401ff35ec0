#pragma once

#include <string>

namespace kovrin::commons {

// Root of the installation; ends with a slash.
extern const std::string PATH;
// Where systemd unit files are written; ends with a slash.
extern const std::string SERVICES_DIR;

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
