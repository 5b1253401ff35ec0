/*
 * Builds the two exception types: exception starts its trace with location only when it is
 * non-empty and may keep a wrapped message, while error always pushes location.
 */
#include "foundations/exception.h"

namespace kovrin {

exception::exception(const std::string& message, const std::string& location)
    : std::runtime_error(message) {
    if (!location.empty()) stacktrace.push_back(location);
}

exception::exception(const std::string& message, const std::string& original,
                     const std::string& location)
    : exception(message, location) {
    original_message = original;
}

error::error(const std::string& message, const std::string& location) : std::logic_error(message) {
    stacktrace.push_back(location);
}

}  // namespace kovrin
