#include "daemon/ipn/http_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ipn/testing_support.h"
#include "foundations/named_case.h"

namespace kovrin::ipn {
namespace {

using namespace testing;

std::string get(const std::string& target, const std::string& extra_headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n";
}

std::string post(const std::string& target, const std::string& body) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A server whose GET handler answers with the target and whose POST handler
// answers with the size of the body it got.
class HttpSession : public ::testing::Test {
  protected:
    void SetUp() override {
        server = start_server(
            certificate, kovrin::application::configurator, configurator_identity(),
            [this](Server& s) {
                s.get_handlers.push_back([this](http_request& request, http_response& response) {
                    return answer_get(request, response);
                });
                s.post_handler = [this](http_request& request, http_response& response) {
                    answer_post(request, response);
                };
                // Only these run on the handler pool, as commands.
                s.is_command = [](const http_request& request) {
                    return request.target().starts_with("/cmd") || request.target() == "/slow";
                };
            });
    }

    virtual void answer_post(http_request& request, http_response& response) {
        response.body() = std::to_string(request.body().size());
    }

    virtual bool answer_get(http_request& request, http_response& response) {
        response.body() = std::string(request.target());
        return true;
    }

    // A client with a completed TLS 1.3 handshake.
    std::unique_ptr<tls_client> connected() {
        auto client = std::make_unique<tls_client>(io, server->port);
        EXPECT_FALSE(client->connect());
        EXPECT_FALSE(client->handshake());
        return client;
    }

    test_certificate certificate;
    console_capture console;
    std::unique_ptr<Server> server;
    client_io io;
};

TEST_F(HttpSession, Tls12OnlyClientIsRefusedWithOneReport) {
    tls_client client(io, server->port, boost::asio::ssl::context::tlsv12_client);
    ASSERT_FALSE(client.connect());
    EXPECT_TRUE(client.handshake());
    ASSERT_TRUE(console.wait_for("kovrin::ipn::ServerHTTPSession::on_handshake()"));
    EXPECT_EQ(console.count("UNHANDLED EXCEPTION"), 1u);
    // The message is followed directly by category:value.
    EXPECT_EQ(console.count("asio.ssl:"), 1u) << console.text();
}

TEST_F(HttpSession, PlainHttpGetsNoAnswerAndOneWarning) {
    boost::asio::io_context plain_io;
    tcp::socket socket(plain_io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server->port});
    boost::asio::write(socket, boost::asio::buffer(get("/status")));
    std::string received(64, '\0');
    beast::error_code ec;
    const auto n = socket.read_some(boost::asio::buffer(received), ec);  // ends at the close
    EXPECT_EQ(ec, boost::asio::error::eof);
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(console.wait_for("Plain HTTP request"));
    EXPECT_EQ(console.count("Plain HTTP request"), 1u);
    EXPECT_EQ(console.count("WARNING"), 1u);
}

TEST_F(HttpSession, BodyOfExactly65536BytesIsServed) {
    auto client = connected();
    ASSERT_FALSE(client->write(post("/create", std::string(65536, 'a'))));
    http::response<http::string_body> response;
    ASSERT_FALSE(client->read(response));
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), "65536");
}

TEST_F(HttpSession, OversizedRequestsAreRefusedThenTheConnectionEnds) {
    struct row {
        std::string request;
        unsigned status;
        std::string message;
    };
    const row rows[] = {
        {post("/create", std::string(65537, 'a')), 413,
         "The request body is larger than 65536 bytes"},
        {get("/x", "X-Big: " + std::string(9000, 'h') + "\r\n"), 431,
         "The request header is larger than 8192 bytes"},
        {"GET /x HTTP/1.1\r\nContent-Length: nonsense\r\n\r\n", 400,
         "The request is not valid HTTP"},
    };
    for (const auto& r : rows) {
        auto client = connected();
        client->write(r.request);  // the server may stop reading before the end
        http::response<http::string_body> response;
        ASSERT_FALSE(client->read(response)) << r.status;
        EXPECT_EQ(response.result_int(), r.status);
        EXPECT_EQ(response.body(), R"({"done":false,"message":")" + r.message + R"("})");
        EXPECT_FALSE(response.keep_alive());
        const auto [ec, bytes] = client->read_to_end();
        EXPECT_NE(ec, beast::error::timeout) << r.status;
    }
}

TEST_F(HttpSession, PipelinedRequestsAreAnsweredInOrder) {
    auto client = connected();
    std::string requests;
    for (int i = 0; i < 40; ++i) requests += get("/r" + std::to_string(i));  // over the 32 limit
    ASSERT_FALSE(client->write(requests));
    for (int i = 0; i < 40; ++i) {
        http::response<http::string_body> response;
        ASSERT_FALSE(client->read(response)) << i;
        EXPECT_EQ(response.body(), "/r" + std::to_string(i));
    }
}

TEST_F(HttpSession, ConnectionCloseIsAnsweredThenShutDown) {
    auto client = connected();
    ASSERT_FALSE(client->write(get("/bye", "Connection: close\r\n")));
    http::response<http::string_body> response;
    ASSERT_FALSE(client->read(response));
    EXPECT_EQ(response.body(), "/bye");
    EXPECT_FALSE(response.keep_alive());
    const auto [ec, bytes] = client->read_to_end();
    EXPECT_EQ(ec, boost::asio::error::eof);  // a clean TLS shutdown, not a cut
    EXPECT_EQ(bytes, 0u);
}

// The first request's handler waits until a later one has been handled, so the
// answers are produced out of order; they must still leave in request order.
// With handlers on the I/O threads of one connection this could not pass.
class SlowHandler : public HttpSession {
  protected:
    bool answer_get(http_request& request, http_response& response) override {
        if (request.target() == "/slow") {
            const bool released =
                fast_done.get_future().wait_for(PATIENCE) == std::future_status::ready;
            response.body() = released ? "slow" : "slow, never released";
            return true;
        }
        response.body() = std::string(request.target());
        if (request.target() == "/fast") fast_done.set_value();
        return true;
    }

    std::promise<void> fast_done;
};

TEST_F(SlowHandler, PipelinedAnswersKeepRequestOrder) {
    auto client = connected();
    ASSERT_FALSE(client->write(get("/slow") + get("/fast")));
    http::response<http::string_body> first, second;
    ASSERT_FALSE(client->read(first));
    ASSERT_FALSE(client->read(second));
    EXPECT_EQ(first.body(), "slow");
    EXPECT_EQ(second.body(), "/fast");
}

TEST_F(SlowHandler, SlowHandlerDoesNotStallOtherConnections) {
    auto slow = connected();
    ASSERT_FALSE(slow->write(get("/slow")));
    auto fast = connected();  // its TLS handshake is done while /slow is running
    ASSERT_FALSE(fast->write(get("/fast")));
    http::response<http::string_body> fast_answer, slow_answer;
    ASSERT_FALSE(fast->read(fast_answer));
    ASSERT_FALSE(slow->read(slow_answer));
    EXPECT_EQ(fast_answer.body(), "/fast");
    EXPECT_EQ(slow_answer.body(), "slow");
}

// Commands ("/cmd...") that take a while and note how many run at once.
class SlowCommands : public HttpSession {
  protected:
    void answer_post(http_request& request, http_response& response) override {
        const int now = ++running;
        int seen = most;
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(command_time);
        {
            std::scoped_lock lock(guard);
            order.emplace_back(request.target());
        }
        response.body() = std::string(request.target());
        --running;
        ++finished;
    }

    std::vector<std::string> ran() {
        std::scoped_lock lock(guard);
        return order;
    }

    std::chrono::milliseconds command_time{150};
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    std::mutex guard;
    std::vector<std::string> order;
};

// A client that pipelines commands and leaves while they run: the answers
// come back to a closed connection and must be dropped, not written (this
// used to write a moved-from answer and crash the daemon).
TEST_F(SlowCommands, ClientLeavingWithCommandsInFlightLeavesTheServerServing) {
    for (int round = 0; round < 3; ++round) {
        auto client = connected();
        ASSERT_FALSE(client->write(post("/cmd-a", "{}") + post("/cmd-b", "{}")));
        ASSERT_TRUE(eventually([&] { return running.load() == 1; }));
        beast::get_lowest_layer(client->stream).close();
    }
    ASSERT_TRUE(eventually([&] { return finished.load() >= 3 && running.load() == 0; }));
    auto fresh = connected();
    ASSERT_FALSE(fresh->write(get("/alive")));
    http::response<http::string_body> response;
    ASSERT_FALSE(fresh->read(response));
    EXPECT_EQ(response.body(), "/alive");
}

TEST_F(SlowCommands, CommandsOfOneConnectionRunOneAtATimeInRequestOrder) {
    command_time = std::chrono::milliseconds(30);
    auto client = connected();
    std::string requests;
    for (int i = 0; i < 6; ++i)
        requests += post("/cmd" + std::to_string(i), "{}") + get("/g" + std::to_string(i));
    ASSERT_FALSE(client->write(requests));
    for (int i = 0; i < 6; ++i) {
        http::response<http::string_body> command, plain;
        ASSERT_FALSE(client->read(command)) << i;
        ASSERT_FALSE(client->read(plain)) << i;
        EXPECT_EQ(command.body(), "/cmd" + std::to_string(i));
        EXPECT_EQ(plain.body(), "/g" + std::to_string(i));
    }
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(ran(),
              (std::vector<std::string>{"/cmd0", "/cmd1", "/cmd2", "/cmd3", "/cmd4", "/cmd5"}));
}

TEST_F(SlowCommands, CommandsBeyondTheConnectionsLimitAreRefusedAtOnce) {
    auto client = connected();
    const std::size_t sent = ServerHTTPSession::COMMAND_LIMIT + 3;
    std::string requests;
    for (std::size_t i = 0; i < sent; ++i) requests += post("/cmd" + std::to_string(i), "{}");
    ASSERT_FALSE(client->write(requests));
    for (std::size_t i = 0; i < sent; ++i) {
        http::response<http::string_body> response;
        ASSERT_FALSE(client->read(response)) << i;
        if (i < ServerHTTPSession::COMMAND_LIMIT) {
            EXPECT_EQ(response.result_int(), 200u) << i;
            EXPECT_EQ(response.body(), "/cmd" + std::to_string(i));
        } else {
            EXPECT_EQ(response.result_int(), 503u) << i;
            EXPECT_EQ(response.body(),
                      R"({"done":false,"message":")" + Server::BUSY_MESSAGE + R"("})");
        }
    }
    EXPECT_EQ(finished.load(), static_cast<int>(ServerHTTPSession::COMMAND_LIMIT));
}

// A stop lets the running command finish and answers it; a command that had
// not started is refused, not run.
TEST_F(SlowCommands, StopAnswersTheRunningCommandAndRunsNoNewOne) {
    command_time = std::chrono::milliseconds(400);
    auto client = connected();
    ASSERT_FALSE(client->write(post("/cmd-running", "{}") + post("/cmd-queued", "{}")));
    ASSERT_TRUE(eventually([&] { return running.load() == 1; }));
    std::thread stopper([&] { server->stop(); });
    http::response<http::string_body> first, second;
    const auto first_error = client->read(first);
    const auto second_error = client->read(second);
    stopper.join();
    ASSERT_FALSE(first_error);
    EXPECT_EQ(first.body(), "/cmd-running");
    ASSERT_FALSE(second_error);
    EXPECT_EQ(second.result_int(), 503u);
    EXPECT_EQ(second.body(), R"({"done":false,"message":")" + Server::STOPPING_MESSAGE + R"("})");
    EXPECT_EQ(ran(), std::vector<std::string>{"/cmd-running"});
}

TEST_F(HttpSession, ConnectionsOverTheCapAreRefusedAtOnce) {
    // One address may hold half the total: two places here.
    server->connections().set_total(4);
    auto first = connected();
    auto second = connected();
    tls_client third(io, server->port);
    // The kernel completes the connection; the server resets it, which the
    // client sees at the connect already or at the handshake.
    const bool refused = third.connect() || third.handshake();
    EXPECT_TRUE(refused);
    first.reset();
    // Once a place is free, a new client is served again.
    ASSERT_TRUE(eventually([&] {
        tls_client next(io, server->port);
        http::response<http::string_body> response;
        return !next.connect() && !next.handshake() && !next.write(get("/again")) &&
               !next.read(response) && response.body() == "/again";
    }));
}

// With a verify file the server asks for a client certificate and refuses a
// client without one; without one it asks for nothing.
struct verification_case : kovrin::test_support::named_case {
    bool verify_file_given;
    bool served;
};

class ClientVerification : public ::testing::TestWithParam<verification_case> {
  protected:
    test_certificate certificate;
    console_capture console;
    client_io io;
};

TEST_P(ClientVerification, FollowsTheVerifyFile) {
    const auto& c = GetParam();
    auto server = start_server(certificate, kovrin::application::configurator,
                               configurator_identity(), [&](Server& s) {
                                   s.verify_file = c.verify_file_given ? certificate.chain : "";
                                   s.get_handlers.push_back([](http_request&, http_response& r) {
                                       r.body() = "served";
                                       return true;
                                   });
                               });
    tls_client client(io, server->port);
    ASSERT_FALSE(client.connect());
    // In TLS 1.3 the client finishes its side before the server has judged
    // its (missing) certificate, so the refusal shows on the first read.
    const auto handshake = client.handshake();
    http::response<http::string_body> response;
    const bool answered = !handshake && !client.write(get("/")) && !client.read(response);
    EXPECT_EQ(answered, c.served);
    if (c.served) {
        EXPECT_EQ(response.body(), "served");
        EXPECT_EQ(console.count("UNHANDLED EXCEPTION"), 0u);
    } else {
        ASSERT_TRUE(console.wait_for("kovrin::ipn::ServerHTTPSession::on_handshake()"));
        EXPECT_EQ(console.count("UNHANDLED EXCEPTION"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ClientVerification,
                         ::testing::Values(verification_case{"PresentFileRequiresACertificate",
                                                             true, false},
                                           verification_case{"NoFileAsksForNothing", false, true}),
                         kovrin::test_support::case_name);

}  // namespace
}  // namespace kovrin::ipn
