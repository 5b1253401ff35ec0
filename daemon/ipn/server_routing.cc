/*
 * Turns one parsed HTTP request into the bytes of one answer, and builds the shared error pages.
 * handle_request checks the target first, then routes by method: OPTIONS gets CORS headers, GET
 * tries each of get_handlers in order, POST goes to post_handler, and anything else is refused.
 * answer wraps handle_request so that a thrown exception still yields a 500 page, and refusal
 * builds a JSON refusal from a version and keep-alive flag alone. Each answer built here carries
 * the same Server header and goes through prepare_payload before to_wire.
 */
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "daemon/ipn/server.h"
#include "foundations/console.h"
#include "foundations/exception.h"
#include "foundations/version.h"

// Request routing and the common answers of the server.
namespace kovrin::ipn {

namespace http = boost::beast::http;

namespace {

// Built once: the version does not change while the process runs.
const std::string& server_header() {
    // A function-local static is initialized once, on the first call, even when threads race;
    // later calls return the same string.
    static const std::string header = "Kovrin IPN Server version " + kovrin::version::as_string();
    return header;
}

// This check runs before the method is looked at, so it applies to OPTIONS and POST too. Any "..",
// not only a path segment, is refused: "/a/../b" and "/x..y" both fail, and so does "status"
// without its leading slash.
bool illegal_target(std::string_view target) {
    return target.empty() || target.front() != '/' || target.find("..") != std::string_view::npos;
}

}  // namespace

wire_answer Server::handle_request(http_request&& request) {
    // The response starts as 200 with the request's HTTP version; handlers receive it prefilled
    // and change only what they need.
    http_response response{http::status::ok, request.version()};
    response.set(http::field::server, server_header());
    response.keep_alive(request.keep_alive());

    if (illegal_target(request.target())) {
        construct_bad_request_http_response(request, response, "Illegal request target");
    } else if (request.method() == http::verb::options) {
        // This is a preflight answer: no handler is called, and any origin, header and method is
        // allowed.
        response.result(http::status::ok);
        response.set(http::field::access_control_allow_origin, "*");
        response.set(http::field::access_control_allow_headers, "*");
        response.set(http::field::access_control_allow_methods, "*");
        response.body().clear();
    } else if (request.method() == http::verb::get) {
        response.set(http::field::access_control_allow_origin, "*");
        // Having no handlers at all gives a 400, which is distinct from handlers that all decline,
        // which gives a 404.
        if (get_handlers.empty()) {
            construct_bad_request_http_response(request, response,
                                                "HTTP GET request handler is not available");
        } else {
            bool answered = false;
            for (const auto& handler : get_handlers) {
                // A handler returns true once it has answered. The first one to do so ends the
                // search, so earlier handlers take precedence.
                if ((answered = handler(request, response))) break;
            }
            if (!answered) construct_not_found_http_response(request, response);
        }
    } else if (request.method() == http::verb::post) {
        response.set(http::field::access_control_allow_origin, "*");
        if (post_handler) {
            // The handler's work is not checked; whatever it leaves in the response, 200 by
            // default, is sent.
            post_handler(request, response);
        } else {
            construct_bad_request_http_response(request, response,
                                                "HTTP POST request handler is not available");
        }
    } else {
        // HEAD lands here too, so it is answered with this 400, whose body is then dropped below.
        construct_bad_request_http_response(request, response, "Unsupported HTTP Method");
    }
    response.prepare_payload();
    // The answer to HEAD is its header alone, Content-Length included: the
    // client reads no body, so body bytes would open the next answer.
    if (request.method() == http::verb::head) response.body().clear();
    return to_wire(response);
}

bool Server::runs_command(const http_request& request) const {
    // With no is_command predicate set, every request counts as a command.
    return !is_command || is_command(request);
}

// Builds a whole JSON answer {"done": false, "message": ...} without needing a request object.
wire_answer Server::refusal(unsigned version, bool keep_alive, http::status status,
                            const std::string& message) {
    http_response response{status, version};
    response.set(http::field::server, server_header());
    response.set(http::field::content_type, MIME_TYPE_JSON);
    response.set(http::field::access_control_allow_origin, "*");
    response.keep_alive(keep_alive);
    // The output is compact (indent -1). The replace handler substitutes invalid UTF-8 in the
    // message instead of letting dump throw.
    response.body() = nlohmann::json{{"done", false}, {"message", message}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    response.prepare_payload();
    return to_wire(response);
}

wire_answer Server::answer(http_request&& request) {
    // Both values are saved before the move: the request belongs to handle_request afterwards, but
    // the 500 answer still needs them.
    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();
    try {
        return handle_request(std::move(request));
    } catch (const kovrin::exception& e) {
        kovrin::console::exception(e, "kovrin::ipn::Server::handle_request()");
    } catch (const std::exception& e) {
        kovrin::console::exception(e, "kovrin::ipn::Server::handle_request()");
    }
    // A handler broke its contract and threw: the client still gets an answer.
    http_response response{http::status::internal_server_error, version};
    response.set(http::field::server, server_header());
    response.set(http::field::content_type, MIME_TYPE_HTML);
    response.keep_alive(keep_alive);
    response.body() = "Internal server error";
    response.prepare_payload();
    return to_wire(response);
}

// The request is unused. Status, content type and body are overwritten, so this also turns an
// already filled response into a 400.
void Server::construct_bad_request_http_response(http_request&, http_response& response,
                                                 const std::string& message) {
    response.result(http::status::bad_request);
    response.set(http::field::content_type, MIME_TYPE_HTML);
    response.body() = message;
}

namespace {

// `text` as HTML character data: markup and quotes become references.
std::string html_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

void Server::construct_not_found_http_response(http_request& request, http_response& response) {
    response.result(http::status::not_found);
    response.set(http::field::content_type, MIME_TYPE_HTML);
    // The target is the client's text, shown in an HTML page.
    response.body() = "File " + html_escaped(request.target()) + " is not found on this server";
}

// Takes the text from the last dot, but only when that dot comes after the last slash, so
// "dir.html/file" and "README" are plain text. Matching is exact and case-sensitive:
// "archive.tar.gz" tests ".gz", and ".HTML" or ".htm" fall back to plain text.
std::string Server::get_mime_type(const std::string& path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return MIME_TYPE_PLAIN;
    }
    const std::string extension = path.substr(dot);
    if (extension == ".html") return MIME_TYPE_HTML;
    if (extension == ".js") return MIME_TYPE_JAVASCRIPT;
    if (extension == ".css") return MIME_TYPE_CSS;
    if (extension == ".svg") return MIME_TYPE_SVG;
    if (extension == ".png") return MIME_TYPE_PNG;
    if (extension == ".json") return MIME_TYPE_JSON;
    if (extension == ".csv") return MIME_TYPE_CSV;
    return MIME_TYPE_PLAIN;
}

}  // namespace kovrin::ipn
