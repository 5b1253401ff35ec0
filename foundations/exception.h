#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace kovrin {

// A run-time failure of a lower layer, with the trace of the functions that
// raised or passed it on and, optionally, the message of the failure it wraps.
class exception : public std::runtime_error {
  public:
    // The trace starts with `location` unless it is empty.
    exception(const std::string& message, const std::string& location);
    exception(const std::string& message, const std::string& original_message,
              const std::string& location);
    ~exception() override = default;

    std::vector<std::string> stacktrace;
    std::string original_message;
};

// A failure that a command reports back to the user. The location is always
// put into the trace, even when it is empty.
class error : public std::logic_error {
  public:
    error(const std::string& message, const std::string& location);
    ~error() override = default;

    std::vector<std::string> stacktrace;
};

}  // namespace kovrin
