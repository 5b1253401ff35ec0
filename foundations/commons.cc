/*
 * Defines the installation paths and small string helpers: in-place trimming of C-locale white
 * space and random alphanumeric strings.
 */
#include "foundations/commons.h"

#include <algorithm>
#include <cctype>
#include <random>

namespace kovrin::commons {

const std::string PATH = "/etc/kovrin-ng/";
const std::string SERVICES_DIR = "/usr/lib/systemd/system/";
// Defined after PATH in this file, so initialised after it.
const std::string CERTIFICATE_DIR = "/etc/letsencrypt/live/kovrin/";
const std::string CERTIFICATE_CHAIN = CERTIFICATE_DIR + "fullchain.pem";
const std::string PRIVATE_KEY = CERTIFICATE_DIR + "privkey.pem";
const std::string TRUSTED_CLIENTS_FILE = PATH + "trusted-clients.pem";
const std::string CACHE_DIR = "/var/cache/kovrin-ng/";

namespace {
bool is_space(unsigned char c) { return std::isspace(c) != 0; }
}  // namespace

void ltrim(std::string& s) {
    s.erase(s.begin(),
            std::find_if(s.begin(), s.end(), [](unsigned char c) { return !is_space(c); }));
}

void rtrim(std::string& s) {
    // base() of the reverse iterator points just past the last non-space character. For an
    // all-space string it is begin(), so everything is erased.
    s.erase(std::find_if(s.rbegin(), s.rend(), [](unsigned char c) { return !is_space(c); }).base(),
            s.end());
}

void trim(std::string& s) {
    // Trimming the end first leaves less for ltrim to shift forward.
    rtrim(s);
    ltrim(s);
}

std::string rtrims(const std::string& s) {
    std::string copy = s;
    rtrim(copy);
    return copy;
}

std::string random_string(unsigned long length) {
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Seeded once per thread, so threads do not share generator state.
    thread_local std::mt19937 rg{std::random_device{}()};
    // 0..61 indexes the 62 letters and never the terminating NUL.
    thread_local std::uniform_int_distribution<unsigned long> pick(0, 61);
    std::string result;
    result.reserve(length);
    for (unsigned long i = 0; i < length; ++i) result += alphabet[pick(rg)];
    return result;
}

}  // namespace kovrin::commons
