#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kovrin::daemon {

// Strict reading of a remote command body: each getter returns the member,
// or records why it cannot, so the handler answers with one clear message.
class remote_request {
  public:
    // Parses `body`; `ok()` is false when it is not one JSON object.
    explicit remote_request(const std::string& body);

    bool ok() const { return problem.empty(); }
    const std::string& error() const { return problem; }

    // A required string member (or `fallback` when absent, if given).
    std::string text(const char* name, const std::optional<std::string>& fallback = std::nullopt);
    // A required integer member that fits 32 bits.
    int integer(const char* name);
    // A required integer member from 1 to 65535.
    int port(const char* name);
    // A text that must also pass an input rule (a validation:: function).
    std::string checked(const char* name, std::string (*rule)(const std::string&));
    std::string checked_host(const char* name);

    // Records a failure unless one is recorded already.
    void refuse(const std::string& message);

  private:
    // A required whole number as what it is; refused (`what` it must be) when
    // it is not one or lies beyond the signed 64-bit range.
    std::optional<long long> whole_number(const char* name, const char* what);

    nlohmann::json document;
    std::string problem;
};

}  // namespace kovrin::daemon
