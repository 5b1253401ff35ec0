#pragma once

#include <string>

namespace kovrin::version {

// The build version YY.MM.DD.HHMM from the compiler's build date and time.
std::string as_string();
// The 8 lower-case hex digits of the commit the build was configured from.
std::string commit();
// as_string() for a given date ("Mar  5 2025") and time ("09:07:41");
// "UNKNOWN" when the date has fewer than two blanks.
std::string format(const std::string& build_date, const std::string& build_time);

}  // namespace kovrin::version
