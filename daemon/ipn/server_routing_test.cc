/*
 * Tests the routing in Server::handle_request and the static helpers beside it, without a network.
 * Each answer is read back by on_the_wire, which also proves the bytes hold exactly one whole
 * response, so a Content-Length that disagrees with the body fails the test. The HandleRequest
 * fixture installs handlers that record their calls in `calls`. A table of cases checks status,
 * body, Server header and Content-Length, and separate tests cover handler order, CORS, the
 * prefilled response, keep-alive and HEAD.
 */
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>
#include <vector>

#include "daemon/ipn/server.h"
#include "daemon/ipn/testing_support.h"
#include "foundations/named_case.h"
#include "foundations/version.h"

namespace kovrin::ipn {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// An answer's bytes, read back as a response; they are exactly one response.
http::response<http::string_body> on_the_wire(const wire_answer& answer) {
    const std::string& bytes = *answer.bytes;
    beast::error_code ec;
    http::response_parser<http::string_body> parser;
    // Eager parsing reads the body in the same put call instead of pausing after the header.
    parser.eager(true);
    const std::size_t used = parser.put(boost::asio::buffer(bytes), ec);
    EXPECT_FALSE(ec) << ec.message() << " in " << bytes;
    EXPECT_TRUE(parser.is_done()) << bytes;
    // Every byte must be consumed; anything left would be a second response or a body longer than
    // Content-Length.
    EXPECT_EQ(used, bytes.size()) << bytes;
    // The flag the server acts on must match what the client reads in the header.
    EXPECT_EQ(parser.get().keep_alive(), answer.keep_alive);
    return parser.release();
}

http_request make_request(http::verb method, const std::string& target,
                          const std::string& body = "") {
    // The request uses HTTP/1.1, so keep-alive is on unless a test turns it off; prepare_payload
    // adds Content-Length for the body.
    http_request request{method, target, 11};
    request.set(http::field::host, "localhost");
    request.body() = body;
    request.prepare_payload();
    return request;
}

struct routing_case : kovrin::test_support::named_case {
    http::verb method;
    std::string target;
    // none installs nothing. Both declining and answering install two GET handlers and a POST
    // handler, and only answering lets the second GET handler answer.
    enum handlers_kind { none, declining, answering } handlers;
    unsigned status;
    std::string body;
};

class HandleRequest : public ::testing::TestWithParam<routing_case> {
  protected:
    testing::console_capture console;  // the server's destructor logs
    Server server{kovrin::application::configurator, 45000,
                  std::make_shared<kovrin::InstanceConfiguration>()};
    std::vector<std::string> calls;

    void install(routing_case::handlers_kind kind) {
        // Without handlers, get_handlers stays empty and post_handler stays unset, which the "not
        // available" cases rely on.
        if (kind == routing_case::none) return;
        const bool answer = kind == routing_case::answering;
        // The first handler always declines, so every GET reaches the second one and both names
        // land in calls.
        server.get_handlers.push_back([this](http_request&, http_response&) {
            calls.push_back("get1");
            return false;
        });
        server.get_handlers.push_back(
            [this, answer](http_request& request, http_response& response) {
                calls.push_back("get2");
                if (!answer) return false;
                response.set(http::field::content_type, Server::MIME_TYPE_JSON);
                response.body() = "got " + std::string(request.target());
                return true;
            });
        // This handler is installed for declining too. It echoes the request body, which the table
        // test always sets to "abc".
        server.post_handler = [this](http_request& request, http_response& response) {
            calls.push_back("post");
            response.body() = "posted " + request.body();
        };
    }
};

TEST_P(HandleRequest, AnswersWithStatusBodyAndServerHeader) {
    const auto& c = GetParam();
    install(c.handlers);
    const auto response =
        on_the_wire(server.handle_request(make_request(c.method, c.target, "abc")));

    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(response[http::field::server],
              "Kovrin IPN Server version " + kovrin::version::as_string());
    EXPECT_EQ(response[http::field::content_length], std::to_string(c.body.size()));
    EXPECT_TRUE(response.keep_alive());
    // Only the error builders set a content type here; GetAnswered's handler sets JSON, and the
    // other 200 rows set none.
    if (c.status == 400 || c.status == 404) {
        EXPECT_EQ(response[http::field::content_type], "text/html");
    }
}

// Each row gives a name, method, target, installed handlers, expected status and body. The
// illegal-target rows show the check wins whatever the method or handlers. GetWithoutHandlers
// (400) and GetAllDecline (404) separate having no handlers from having handlers that all decline.
INSTANTIATE_TEST_SUITE_P(
    Table, HandleRequest,
    ::testing::Values(
        routing_case{"EmptyTarget", http::verb::get, "", routing_case::answering, 400,
                     "Illegal request target"},
        routing_case{"NoLeadingSlash", http::verb::get, "status", routing_case::answering, 400,
                     "Illegal request target"},
        routing_case{"DotDotInside", http::verb::get, "/a/../b", routing_case::answering, 400,
                     "Illegal request target"},
        routing_case{"DotDotOnPost", http::verb::post, "/x..y", routing_case::answering, 400,
                     "Illegal request target"},
        routing_case{"DotDotOnOptions", http::verb::options, "/..", routing_case::none, 400,
                     "Illegal request target"},
        routing_case{"GetWithoutHandlers", http::verb::get, "/", routing_case::none, 400,
                     "HTTP GET request handler is not available"},
        routing_case{"GetAllDecline", http::verb::get, "/x", routing_case::declining, 404,
                     "File /x is not found on this server"},
        routing_case{"GetAnswered", http::verb::get, "/status", routing_case::answering, 200,
                     "got /status"},
        routing_case{"PostWithoutHandler", http::verb::post, "/create", routing_case::none, 400,
                     "HTTP POST request handler is not available"},
        routing_case{"PostAnswered", http::verb::post, "/create", routing_case::answering, 200,
                     "posted abc"},
        routing_case{"Put", http::verb::put, "/", routing_case::answering, 400,
                     "Unsupported HTTP Method"},
        routing_case{"Delete", http::verb::delete_, "/x", routing_case::answering, 400,
                     "Unsupported HTTP Method"},
        routing_case{"Options", http::verb::options, "/", routing_case::answering, 200, ""}),
    kovrin::test_support::case_name);

TEST_F(HandleRequest, GetHandlersAreTriedInOrderUntilOneAnswers) {
    install(routing_case::answering);
    // The second handler answers, so it is the last one called; the first one's false return let
    // the search go on.
    on_the_wire(server.handle_request(make_request(http::verb::get, "/status")));
    EXPECT_EQ(calls, (std::vector<std::string>{"get1", "get2"}));
}

TEST_F(HandleRequest, OptionsSetsTheThreeCorsHeadersWithoutCallingAHandler) {
    install(routing_case::answering);
    const auto response =
        on_the_wire(server.handle_request(make_request(http::verb::options, "/")));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(response[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(response[http::field::access_control_allow_headers], "*");
    EXPECT_EQ(response[http::field::access_control_allow_methods], "*");
    EXPECT_EQ(response.body(), "");
}

TEST_F(HandleRequest, HandlersReceiveAPrefilledResponse) {
    // The response is copied inside the handler, so it shows exactly what handle_request hands
    // over, before anything a handler might set.
    http_response seen;
    server.get_handlers.push_back([&](http_request&, http_response& response) {
        seen = response;
        return true;
    });
    auto request = make_request(http::verb::get, "/");
    // HTTP/1.0 needs keep-alive asked for explicitly; the response must copy both the version and
    // the flag.
    request.version(10);
    request.keep_alive(true);
    on_the_wire(server.handle_request(std::move(request)));

    EXPECT_EQ(seen.result(), http::status::ok);
    EXPECT_EQ(seen.version(), 10u);
    EXPECT_TRUE(seen.keep_alive());
    EXPECT_EQ(seen[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(seen[http::field::server],
              "Kovrin IPN Server version " + kovrin::version::as_string());
    // No content type is set before a handler runs; choosing one is left to the handler.
    EXPECT_EQ(seen.count(http::field::content_type), 0u);
    EXPECT_EQ(seen.body(), "");
}

TEST_F(HandleRequest, KeepAliveFollowsTheRequest) {
    auto request = make_request(http::verb::put, "/");
    request.keep_alive(false);
    EXPECT_FALSE(on_the_wire(server.handle_request(std::move(request))).keep_alive());
}

// A client that sent HEAD reads the answer's header only: any body bytes
// would be taken for the start of the next answer on the connection.
TEST_F(HandleRequest, AnswerToHeadEndsWithItsHeader) {
    install(routing_case::answering);
    const std::string bytes =
        *server.handle_request(make_request(http::verb::head, "/status")).bytes;
    beast::error_code ec;
    http::response_parser<http::string_body> parser;
    // skip tells the parser the response has no body, as a client that sent HEAD would expect, so
    // parsing stops at the end of the header.
    parser.skip(true);
    const std::size_t used = parser.put(boost::asio::buffer(bytes), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_done()) << bytes;
    // HEAD is not routed, so the answer is the 400 for an unsupported method, with its body
    // removed.
    EXPECT_EQ(parser.get().result(), http::status::bad_request);
    EXPECT_EQ(bytes.substr(used), "");
}

TEST(GetMimeType, ByExactExtension) {
    // The rows cover each known extension, then a case difference, no extension, several dots, a
    // dot only in a directory name, a near-miss extension, the empty path and a trailing extra
    // extension; all of these give text/plain.
    const std::vector<std::pair<std::string, std::string>> table{{"index.html", "text/html"},
                                                                 {"/a/app.js", "text/javascript"},
                                                                 {"site.css", "text/css"},
                                                                 {"logo.svg", "image/svg+xml"},
                                                                 {"logo.png", "image/png"},
                                                                 {"data.json", "application/json"},
                                                                 {"rows.csv", "text/csv"},
                                                                 {"INDEX.HTML", "text/plain"},
                                                                 {"README", "text/plain"},
                                                                 {"archive.tar.gz", "text/plain"},
                                                                 {"dir.html/file", "text/plain"},
                                                                 {"page.htm", "text/plain"},
                                                                 {"", "text/plain"},
                                                                 {"a.json.txt", "text/plain"}};
    for (const auto& [path, type] : table) EXPECT_EQ(Server::get_mime_type(path), type) << path;
}

TEST(CommonResponses, NotFoundAndBadRequestAreHtml) {
    auto request = make_request(http::verb::get, "/missing.txt");
    // The builders are static, so no Server is needed; one response object is reused across the
    // calls below.
    http_response response{http::status::ok, 11};
    Server::construct_not_found_http_response(request, response);
    EXPECT_EQ(response.result(), http::status::not_found);
    EXPECT_EQ(response[http::field::content_type], "text/html");
    EXPECT_EQ(response.body(), "File /missing.txt is not found on this server");

    // The client's target cannot add markup to the page.
    auto hostile = make_request(http::verb::get, "/<script>alert('x')</script>?a=1&b=\"2\"");
    // Each of & < > " ' is replaced; the rest of the target, including slashes, ? and =, is kept
    // as it is.
    Server::construct_not_found_http_response(hostile, response);
    EXPECT_EQ(response.body(),
              "File /&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;?a=1&amp;b=&quot;2&quot; "
              "is not found on this server");

    Server::construct_bad_request_http_response(request, response, "no");
    EXPECT_EQ(response.result(), http::status::bad_request);
    EXPECT_EQ(response[http::field::content_type], "text/html");
    EXPECT_EQ(response.body(), "no");
}

}  // namespace
}  // namespace kovrin::ipn
