#pragma once

#include <cstdint>
#include <string>

// Codes stored in instance files and sent on the wire; the numbers are fixed.
namespace kovrin {

enum application : int32_t {
    configurator = 1,
    core = 2,
    adapter = 3,
    dashboard = 4,
    ui = 5,
    quill = 6,
};

struct application_helper {
    // Long ("zq-core") or short ("zq-cor") text; "" outside 1..6.
    static std::string code_to_str(const application& app, const bool& short_form);
    // Trimmed, case-folded long, short or bare names; 0 when none matches.
    static application str_to_code(const std::string& text);
};

enum class Exchange : int32_t {
    OKX = 1,
    Bitmex = 2,
    Bybit = 3,
    Uniswap = 4,
};

struct ExchangeHelper {
    // "OKX", "Bitmex", "Bybit", "Uniswap"; "" for anything else.
    static std::string code_to_str(Exchange exchange);
    // Trimmed, case-insensitive; 0 when none matches.
    static Exchange str_to_code(const std::string& text);
};

namespace algo {

enum class tpl : int32_t {
    two_plus_x = 8,
};

struct tpl_helper {
    // "2+X" for 8, "" otherwise.
    static std::string code_to_str(tpl code);
    // Trimmed, upper-cased "2+X" gives 8; 0 otherwise.
    static tpl str_to_code(const std::string& text);
};

}  // namespace algo
}  // namespace kovrin
