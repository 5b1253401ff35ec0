/*
 * Converts the fixed numeric codes of applications, exchanges and algorithm templates to text and
 * back. Each str_to_code trims and case-folds its input through folded and then needs a whole-text
 * match. Each code_to_str gives a canonical spelling that str_to_code accepts again. Unknown text
 * maps to 0, which no enumerator has, and unknown codes map to "".
 */
#include "foundations/codes.h"

#include <array>
#include <cctype>
#include <utility>

#include "foundations/commons.h"

namespace kovrin {

namespace {
std::string folded(std::string text, int (*fold)(int)) {
    commons::trim(text);
    // The cast to unsigned char keeps bytes above 0x7F out of the negative range, for which the
    // <cctype> functions are undefined.
    for (auto& c : text) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
    return text;
}
}  // namespace

std::string application_helper::code_to_str(const application& app, const bool& short_form) {
    switch (app) {
        case configurator:
            return short_form ? "zq-cfr" : "zq-configurator";
        case core:
            return short_form ? "zq-cor" : "zq-core";
        case adapter:
            return short_form ? "zq-ada" : "zq-adapter";
        case dashboard:
            return short_form ? "zq-dbd" : "zq-dashboard";
        case ui:
            // ui and quill have one spelling, whatever short_form says.
            return "zq-ui";
        case quill:
            return "zq-quill";
    }
    return "";
}

application application_helper::str_to_code(const std::string& text) {
    // The long, short and bare name of each application; the array size must equal the number of
    // rows.
    static const std::array<std::pair<const char*, application>, 20> names{{
        {"zq-configurator", configurator},
        {"zq-cfr", configurator},
        {"configurator", configurator},
        {"cfr", configurator},
        {"zq-core", core},
        {"zq-cor", core},
        {"core", core},
        {"cor", core},
        {"zq-adapter", adapter},
        {"zq-ada", adapter},
        {"adapter", adapter},
        {"ada", adapter},
        {"zq-dashboard", dashboard},
        {"zq-dbd", dashboard},
        {"dashboard", dashboard},
        {"dbd", dashboard},
        {"zq-ui", ui},
        {"ui", ui},
        {"zq-quill", quill},
        {"quill", quill},
    }};
    // Lower-casing after trimming lets " ZQ-Core " match "zq-core", while "zq core" or "zq-coree"
    // match nothing.
    const std::string key = folded(text, ::tolower);
    for (const auto& [name, code] : names)
        if (key == name) return code;
    return static_cast<application>(0);
}

std::string ExchangeHelper::code_to_str(Exchange exchange) {
    switch (exchange) {
        case Exchange::OKX:
            return "OKX";
        case Exchange::Bitmex:
            return "Bitmex";
        case Exchange::Bybit:
            return "Bybit";
        case Exchange::Uniswap:
            return "Uniswap";
    }
    return "";
}

Exchange ExchangeHelper::str_to_code(const std::string& text) {
    const std::string key = folded(text, ::tolower);
    if (key == "okx") return Exchange::OKX;
    if (key == "bitmex") return Exchange::Bitmex;
    if (key == "bybit") return Exchange::Bybit;
    if (key == "uniswap") return Exchange::Uniswap;
    return static_cast<Exchange>(0);
}

namespace algo {

std::string tpl_helper::code_to_str(tpl code) { return code == tpl::two_plus_x ? "2+X" : ""; }

tpl tpl_helper::str_to_code(const std::string& text) {
    // The text is upper-cased because the canonical text has a capital X. Inner blanks stay, so "2
    // + X" gives 0.
    return folded(text, ::toupper) == "2+X" ? tpl::two_plus_x : static_cast<tpl>(0);
}

}  // namespace algo
}  // namespace kovrin
