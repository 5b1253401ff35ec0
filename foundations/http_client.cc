/*
 * Sends a JSON body by HTTP POST through curlpp and returns the answer parsed as JSON. transfer
 * sets a JSON content type, bounded connect and total times and no signals, and collects the
 * answer in a bounded_body that aborts the transfer once it would pass MAX_RESPONSE_BYTES. curlpp
 * failures, an empty answer and unparsable text all become kovrin::exception with the same
 * location, the last keeping the raw answer.
 */
#include "foundations/http_client.h"

#include <curl/curl.h>

#include <curlpp/Easy.hpp>
#include <curlpp/Exception.hpp>
#include <curlpp/Options.hpp>
#include <curlpp/cURLpp.hpp>
#include <list>

#include "foundations/exception.h"

namespace kovrin::http {

namespace {
const std::string LOCATION = "kovrin::http::http_post_json()";

// Collects the answer body and stops the transfer once it passes the bound.
class bounded_body {
  public:
    size_t write(const char* data, size_t size, size_t count) {
        const size_t length = size * count;
        // Comparing with the room left instead of adding to text.size() cannot overflow, and text
        // never grows past the bound.
        if (length > MAX_RESPONSE_BYTES - text.size()) {
            overflow = true;
            return 0;  // anything short of `length` makes libcurl abort
        }
        text.append(data, length);
        return length;
    }

    std::string text;
    bool overflow = false;
};

std::string transfer(const std::string& url, const std::string& payload) {
    // Keeps libcurl's global setup alive for the length of this transfer.
    curlpp::Cleanup cleanup;
    curlpp::Easy request;
    bounded_body answer;
    try {
        request.setOpt(curlpp::options::Url(url));
        request.setOpt(
            curlpp::options::HttpHeader(std::list<std::string>{"Content-Type: application/json"}));
        request.setOpt(curlpp::options::PostFields(payload));
        request.setOpt(curlpp::options::PostFieldSize(static_cast<long>(payload.size())));
        curl_easy_setopt(request.getHandle(), CURLOPT_SSL_OPTIONS,
                         static_cast<long>(CURLSSLOPT_NO_REVOKE));
        // Bounds of the wait; without signals, as the daemon calls this from
        // several threads at once.
        request.setOpt(curlpp::options::NoSignal(true));
        request.setOpt(curlpp::options::ConnectTimeout(CONNECT_TIMEOUT_SECONDS));
        request.setOpt(curlpp::options::Timeout(TRANSFER_TIMEOUT_SECONDS));
        request.setOpt(
            curlpp::options::WriteFunction([&answer](char* data, size_t size, size_t count) {
                return answer.write(data, size, count);
            }));
        request.perform();
    } catch (const curlpp::RuntimeError& e) {
        // The aborted write surfaces as a runtime error; the overflow flag tells it apart from
        // other transfer failures.
        if (answer.overflow)
            throw kovrin::exception("HTTP server response is longer than " +
                                        std::to_string(MAX_RESPONSE_BYTES) + " bytes",
                                    LOCATION);
        throw kovrin::exception(e.what(), LOCATION);
    } catch (const curlpp::LogicError& e) {
        throw kovrin::exception(e.what(), LOCATION);
    }
    return answer.text;
}
}  // namespace

nlohmann::json post_json(const std::string& url, const nlohmann::json& body) {
    const std::string payload = body.dump();
    const std::string response = transfer(url, payload);
    if (response.empty()) throw kovrin::exception("HTTP server returned empty response", LOCATION);
    try {
        // No callback, exceptions on and comments not ignored, so text that is not valid JSON
        // throws.
        return nlohmann::json::parse(response, nullptr, true, false);
    } catch (const nlohmann::json::exception& e) {
        // The raw answer is kept as the original message beside the parser's own.
        throw kovrin::exception(e.what(), response, LOCATION);
    }
}

}  // namespace kovrin::http
