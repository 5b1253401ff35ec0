/*
 * Formats the compiler's build date and time as YY.MM.DD.HHMM by splitting the date at its blanks.
 * It also supplies a build commit that falls back to eight zeros when none was defined at compile
 * time.
 */
#include "foundations/version.h"

#include <array>
#include <utility>

#include "foundations/commons.h"

#ifndef ZQ_GIT_COMMIT
#define ZQ_GIT_COMMIT "00000000"
#endif

namespace kovrin::version {

std::string format(const std::string& build_date, const std::string& build_time) {
    static const std::array<std::pair<const char*, const char*>, 12> months{{
        {"Jan", "01"},
        {"Feb", "02"},
        {"Mar", "03"},
        {"Apr", "04"},
        {"May", "05"},
        {"Jun", "06"},
        {"Jul", "07"},
        {"Aug", "08"},
        {"Sep", "09"},
        {"Oct", "10"},
        {"Nov", "11"},
        {"Dec", "12"},
    }};
    std::string date = build_date;
    auto blank = date.find(' ');
    // Worked example: "Mar  5 2025" with "09:07:41". "Mar" becomes "03", ltrim drops the padding
    // blank before "5", the day pads to "05", the year keeps "25" and the time gives "0907", so
    // the result is "25.03.05.0907".
    if (blank == std::string::npos) return "UNKNOWN";
    std::string month = date.substr(0, blank);
    for (const auto& [name, number] : months)
        if (month == name) month = number;
    date.erase(0, blank + 1);
    commons::ltrim(date);
    blank = date.find(' ');
    if (blank == std::string::npos) return "UNKNOWN";
    std::string day = date.substr(0, blank);
    if (day.size() == 1) day = "0" + day;
    date.erase(0, blank + 1);
    // A year of two characters or fewer gives an empty year, and no substr here starts past the
    // end of its string, so short pieces give ".03.05.09" rather than throwing.
    std::string year = date.size() > 2 ? date.substr(2, 2) : std::string();
    std::string hhmm =
        build_time.substr(0, 2) + (build_time.size() > 3 ? build_time.substr(3, 2) : "");
    return year + "." + month + "." + day + "." + hhmm;
}

std::string as_string() { return format(__DATE__, __TIME__); }

std::string commit() { return ZQ_GIT_COMMIT; }

}  // namespace kovrin::version
