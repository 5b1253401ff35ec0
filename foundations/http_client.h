#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

// The tool's one HTTP client: a JSON document POSTed over HTTPS, the JSON
// answer returned.
namespace kovrin::http {

// A peer that does not accept the connection within this time, or does not
// finish its answer within the transfer time, fails the call.
constexpr long CONNECT_TIMEOUT_SECONDS = 10;
constexpr long TRANSFER_TIMEOUT_SECONDS = 30;
// Longest answer body accepted; a longer one fails the call.
constexpr size_t MAX_RESPONSE_BYTES = 65536;

// POSTs `body` (compact JSON, one "Content-Type: application/json" header) to
// `url` and returns the parsed answer, whatever its HTTP status. Redirects are
// not followed; the peer's certificate and host name are verified. Raises
// kovrin::exception (location "kovrin::http::http_post_json()") on a transfer
// failure, an empty answer or an answer that is not JSON (the answer text is
// then its original_message). An unserialisable body raises the JSON
// library's own error.
nlohmann::json post_json(const std::string& url, const nlohmann::json& body);

}  // namespace kovrin::http
