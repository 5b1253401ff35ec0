// A connection to the daemon's HTTPS port fed a stranger's bytes, below TLS:
// the requests are read with the HTTP session's parser and limits, refused as
// the session refuses them (400, 413, 431, then the end), routed and answered
// by the server with the daemon's remote API handlers, and an upgrade goes on
// as a WebSocket with the session's options and message limit. Everything
// runs over an in-memory stream, so no handshake is paid per input.
//
// The answers are then read back as a client reads them: each complete
// request gets exactly one valid HTTP answer, in request order, until the
// connection ends; JSON answers carry the JSON content type and a JSON body.
//
// A remote command is answered without being run: nothing is started or
// written.
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/ipn/http_session.h"
#include "daemon/ipn/instance_configuration.h"
#include "daemon/ipn/raw_event.h"
#include "daemon/ipn/server.h"
#include "daemon/ipn/websocket_session.h"
#include "daemon/messaging/raw_event.h"
#include "daemon/remote_api.h"
#include "foundations/codes.h"
#include "foundations/version.h"
#include "fuzz/parsed.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using kovrin::ipn::http_request;
using kovrin::ipn::http_response;
using kovrin::ipn::Server;
using kovrin::ipn::ServerHTTPSession;
using kovrin::ipn::ServerWebSocketSession;
using kovrin::ipn::wire_answer;

// Bytes a read returns at most: requests arrive in pieces, as from TLS records.
constexpr std::size_t READ_PIECE = 1024;

void require(bool condition) {
    if (!condition) std::abort();
}

// What one request read from the connection is owed.
struct owed {
    enum class kind { answer, refusal, upgrade };
    kind what = kind::answer;
    unsigned version = 11;
    bool keep_alive = false;
    http::verb method = http::verb::unknown;
    std::string target;
    http::status refusal_status = http::status::ok;
};

bool is_remote_path(std::string_view target) {
    for (const char* path : {"/start", "/stop", "/restart", "/create", "/edit", "/kill"})
        if (target == path) return true;
    return false;
}

// The daemon's handlers, except that a command is answered instead of run.
bool answer_only(http_request& request, http_response& response) {
    if (!is_remote_command(request)) return on_http_request(request, response);
    response.set(http::field::access_control_allow_origin, "*");
    response.set(http::field::content_type, Server::MIME_TYPE_JSON);
    response.body() = nlohmann::json{{"done", false}, {"message", "not run"}}.dump();
    return true;
}

// A server set up as the daemon sets it up; never run, so it owns no thread
// and no socket. Kept for the whole process.
Server& server() {
    static Server* const instance = [] {
        auto configuration = std::make_shared<kovrin::InstanceConfiguration>();
        configuration->instance = "configurator";
        auto* s = new Server(kovrin::configurator, 45000, configuration);
        s->get_handlers.push_back(answer_only);
        s->post_handler = [](http_request& request, http_response& response) {
            answer_only(request, response);
        };
        s->is_command = is_remote_command;
        return s;
    }();
    return *instance;
}

// As the session tells a request the parser refused from a connection that broke.
bool is_parse_error(const beast::error_code& ec) {
    static const auto& category = beast::error_code(http::error::bad_target).category();
    return ec && ec.category() == category && ec != http::error::partial_message &&
           ec != http::error::end_of_stream;
}

void write(beast::test::stream& connection, const wire_answer& answer) {
    beast::error_code ec;
    net::write(connection, net::buffer(*answer.bytes), ec);
    require(!ec);
}

// The session's refusal of a request the parser refused; the connection ends.
owed refuse(beast::test::stream& connection, const beast::error_code& ec) {
    owed refusal;
    refusal.what = owed::kind::refusal;
    refusal.refusal_status = http::status::bad_request;
    std::string message = "The request is not valid HTTP";
    if (ec == http::error::body_limit) {
        refusal.refusal_status = http::status::payload_too_large;
        message = "The request body is larger than " +
                  std::to_string(ServerHTTPSession::BODY_LIMIT) + " bytes";
    } else if (ec == http::error::header_limit) {
        refusal.refusal_status = http::status::request_header_fields_too_large;
        message = "The request header is larger than " +
                  std::to_string(ServerHTTPSession::HEADER_LIMIT) + " bytes";
    }
    write(connection, Server::refusal(11, false, refusal.refusal_status, message));
    return refusal;
}

// A text message as the WebSocket session takes it: IPN messages and bus
// events are read; anything a reader refuses leaves the session running.
void take_message(const std::string& message) {
    if (message.empty()) return;
    if (message.front() == '@') parsed<kovrin::ipn::RawEvent>(message);
    if (message.front() == '#') parsed<kovrin::messaging::raw_event>(message, "session");
}

// The upgrade, accepted with the WebSocket session's options, then its
// messages until the connection ends.
void websocket_session(beast::test::stream& connection, beast::flat_buffer& read_ahead,
                       http_request&& upgrade) {
    // A client sends frames only once the upgrade is answered: the bytes
    // that came with the request are read after the answer.
    const std::string rest =
        beast::buffers_to_string(read_ahead.data()) + std::string(connection.str());
    connection.clear();
    connection.append(rest);

    websocket::stream<beast::test::stream&> ws(connection);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server,
                     "Kovrin IPN Server version " + kovrin::version::as_string());
    }));
    ws.read_message_max(ServerWebSocketSession::MESSAGE_LIMIT);
    ws.text(true);
    beast::error_code ec;
    ws.accept(upgrade, ec);
    if (ec) return;
    beast::flat_buffer message;
    for (;;) {
        ws.read(message, ec);
        if (ec) return;
        require(message.size() <= ServerWebSocketSession::MESSAGE_LIMIT);
        if (!ws.got_text()) {
            ws.close(websocket::close_code::unknown_data, ec);
            return;
        }
        take_message(beast::buffers_to_string(message.data()));
        message.consume(message.size());
    }
}

// The HTTP session's loop: read a request, answer it, until the connection
// ends, a refusal, an answer that closes, or an upgrade.
std::vector<owed> serve(beast::test::stream& connection) {
    std::vector<owed> owed_answers;
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(ServerHTTPSession::BODY_LIMIT);
        parser.header_limit(ServerHTTPSession::HEADER_LIMIT);
        beast::error_code ec;
        http::read(connection, buffer, parser, ec);
        if (ec == http::error::end_of_stream) break;
        if (is_parse_error(ec)) {
            owed_answers.push_back(refuse(connection, ec));
            break;
        }
        if (ec) break;  // cut short: no answer
        http_request request = parser.release();
        owed next{owed::kind::answer, request.version(), request.keep_alive(), request.method(),
                  std::string(request.target())};
        if (websocket::is_upgrade(request)) {
            next.what = owed::kind::upgrade;
            owed_answers.push_back(next);
            websocket_session(connection, buffer, std::move(request));
            break;
        }
        owed_answers.push_back(next);
        const wire_answer answer = server().handle_request(std::move(request));
        const bool keep_alive = answer.keep_alive;
        require(keep_alive == next.keep_alive);
        write(connection, answer);
        if (!keep_alive) break;
    }
    return owed_answers;
}

bool illegal_target(const std::string& target) {
    return target.empty() || target.front() != '/' || target.find("..") != std::string::npos;
}

// A JSON answer of the daemon: an object saying whether it was done.
void require_json_answer(const http::response<http::string_body>& answer) {
    require(answer[http::field::content_type] == Server::MIME_TYPE_JSON);
    const auto document = nlohmann::json::parse(answer.body(), nullptr, false);
    require(document.is_object() && document.contains("done") && document["done"].is_boolean());
}

// `text` as the page must show it: the five characters that could end the
// text or start markup, as character references.
std::string html_text(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '\'')
            out += "&#39;";
        else
            out += c;
    }
    return out;
}

// One answer read back, against the request it answers.
void check(const owed& request, const http::response<http::string_body>& answer) {
    static const std::string server_header =
        "Kovrin IPN Server version " + kovrin::version::as_string();
    require(answer[http::field::server] == server_header);
    if (request.what == owed::kind::upgrade) {
        // Accepted, or refused by the WebSocket handshake itself.
        const unsigned status = answer.result_int();
        require(status == 101 || (status >= 400 && status < 500));
        return;
    }
    require(answer.version() == request.version);
    require(answer.keep_alive() == request.keep_alive);
    if (request.what == owed::kind::refusal) {
        require(answer.result() == request.refusal_status);
        require(!answer.keep_alive());
        require_json_answer(answer);
        return;
    }
    const auto status = answer.result();
    if (illegal_target(request.target)) {
        require(status == http::status::bad_request);
    } else if (request.method == http::verb::options) {
        require(status == http::status::ok && answer.body().empty());
    } else if (request.method == http::verb::get || request.method == http::verb::post) {
        if (is_remote_path(request.target)) {
            require(status == http::status::ok);
            require_json_answer(answer);
        } else if (request.method == http::verb::get) {
            // The answer names the request's target (so answers are in order),
            // with no markup of the client's left in the page.
            require(status == http::status::not_found);
            require(answer.body() ==
                    "File " + html_text(request.target) + " is not found on this server");
        } else {
            // The POST handler leaves any other path's answer as it found it.
            require(status == http::status::ok && answer.body().empty());
        }
    } else {
        require(status == http::status::bad_request);
    }
}

// Reads the answers back from the client's end: one per request owed, in
// order, and nothing else before a WebSocket's frames.
void check_answers(beast::test::stream& client, const std::vector<owed>& owed_answers) {
    beast::flat_buffer buffer;
    for (const owed& request : owed_answers) {
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        // The answer to HEAD has no body, whatever its length says.
        if (request.method == http::verb::head) parser.skip(true);
        beast::error_code ec;
        http::read(client, buffer, parser, ec);
        require(!ec);
        const auto& answer = parser.get();
        check(request, answer);
        if (request.what == owed::kind::upgrade && answer.result_int() == 101) return;
    }
    require(buffer.size() == 0 && client.str().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    net::io_context context;
    beast::test::stream connection(context);
    beast::test::stream client(context);
    connection.connect(client);
    connection.append(std::string_view(reinterpret_cast<const char*>(data), size));
    connection.read_size(READ_PIECE);
    connection.close_remote();  // the client sends nothing more
    const std::vector<owed> owed_answers = serve(connection);
    client.close_remote();
    check_answers(client, owed_answers);
    return 0;
}
