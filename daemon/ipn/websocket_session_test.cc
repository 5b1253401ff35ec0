#include "daemon/ipn/websocket_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ipn/masked_frame.h"
#include "daemon/ipn/testing_support.h"
#include "daemon/messaging/event_pipe.h"
#include "daemon/messaging/events.h"
#include "daemon/messaging/evloop.h"
#include "foundations/version.h"

namespace kovrin::ipn {
namespace {

using namespace testing;

const std::string FS = "\x1C";
const std::string US = "\x1F";

// Records the hook calls of the server, from the I/O threads.
struct hook_log {
    std::mutex guard;
    std::vector<std::string> calls;

    void add(const std::string& call) {
        std::scoped_lock lock(guard);
        calls.push_back(call);
    }
    std::vector<std::string> snapshot() {
        std::scoped_lock lock(guard);
        return calls;
    }
};

class WebSocketSession : public ::testing::Test {
  protected:
    // A server for `app`; the connected hook answers like the daemon's.
    void start(kovrin::application app, std::map<std::string, std::string> users = {}) {
        server = start_server(
            certificate, app, configurator_identity("Dev 1", "Linux 6"), [&](Server& s) {
                s.users = users;
                s.hook_on_client_connected([this](Server&, ServerWebSocketSession& c) {
                    hooks.add("connected " + c.id.as_string());
                    c.send(kovrin::messaging::ev_broadcast_configurator_info("configurator")
                               .raw_event()
                               ->dump());
                });
                s.hook_on_client_disconnected(
                    [this](Server&, ServerWebSocketSession&, const std::string& reason) {
                        hooks.add("disconnected [" + reason + "]");
                    });
            });
    }

    // An open client that has read the introduction.
    std::unique_ptr<ws_client> client() {
        auto c = std::make_unique<ws_client>(io, server->port);
        EXPECT_FALSE(c->open());
        EXPECT_EQ(c->introduction().size(), 6u);
        return c;
    }

    std::size_t session_count() {
        std::scoped_lock lock(server->sessions_guard);
        return server->sessions.size();
    }

    test_certificate certificate;
    console_capture console;
    hook_log hooks;
    std::unique_ptr<Server> server;
    client_io io;
};

TEST_F(WebSocketSession, IntroducesTheServerWithSixTexts) {
    start(kovrin::application::configurator);
    ws_client c(io, server->port);
    ASSERT_FALSE(c.open());
    const auto v = kovrin::version::as_string();
    EXPECT_EQ(c.introduction(),
              (std::vector<std::string>{
                  "@1" + FS + "1" + US + "configurator" + US + v + US + " " + US + " ",
                  "@5" + FS + "0", "@6" + FS + "Dev 1", "@7" + FS + "Linux 6", "@8" + FS,
                  "#1" + FS + "configurator" + FS + "configurator" + US + v + US + "Dev 1" + US +
                      "Linux 6" + US + " " + US + "0" + FS}));
}

TEST_F(WebSocketSession, UpgradeAnswerCarriesTheServerHeader) {
    start(kovrin::application::configurator);
    tls_client raw(io, server->port);
    ASSERT_FALSE(raw.connect());
    ASSERT_FALSE(raw.handshake());
    ASSERT_FALSE(
        raw.write("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n"));
    http::response_parser<http::empty_body> parser;
    beast::get_lowest_layer(raw.stream).expires_after(PATIENCE);
    ASSERT_FALSE(io.await([&](auto handler) {
                       http::async_read_header(raw.stream, raw.buffer, parser, handler);
                   }).first);
    EXPECT_EQ(parser.get().result(), http::status::switching_protocols);
    EXPECT_EQ(parser.get()[http::field::server],
              "Kovrin IPN Server version " + kovrin::version::as_string());
}

// A client may send its first frames without waiting for the 101 answer:
// they arrive in the same read as the request and must not be lost.
TEST_F(WebSocketSession, FramesSentWithTheUpgradeRequestAreRead) {
    start(kovrin::application::configurator);
    tls_client raw(io, server->port);
    ASSERT_FALSE(raw.connect());
    ASSERT_FALSE(raw.handshake());
    std::string bytes =
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    append_masked_text_frame(bytes, "@2" + FS);
    append_masked_text_frame(bytes, "@2" + FS);
    ASSERT_FALSE(raw.write(bytes));
    ASSERT_TRUE(eventually([&] { return hooks.snapshot().size() == 2; }));
    const auto calls = hooks.snapshot();
    EXPECT_EQ(calls[0].rfind("connected ", 0), 0u);
    EXPECT_EQ(calls[1], calls[0]);
}

TEST_F(WebSocketSession, ConfiguratorAnswersAnyHandshakeWithReadyAndNoLogLine) {
    start(kovrin::application::configurator);
    auto c = client();
    ASSERT_FALSE(c->send("@1" + FS + "3" + US + "adapter-1" + US + "1.0" + US + "bob" + US + "x"));
    EXPECT_EQ(c->next(), "@2" + FS);
    EXPECT_EQ(console.count("IPN Client"), 0u);
}

TEST_F(WebSocketSession, ReadyRunsTheConnectedHooksEachTime) {
    start(kovrin::application::configurator);
    auto c = client();
    ASSERT_FALSE(c->send("@2" + FS));
    EXPECT_EQ(c->next(), "#310" + FS + FS + "configurator" + FS);
    ASSERT_FALSE(c->send("@2" + FS));
    EXPECT_EQ(c->next(), "#310" + FS + FS + "configurator" + FS);
    EXPECT_EQ(hooks.snapshot().size(), 2u);
}

TEST_F(WebSocketSession, OtherTextsAreIgnoredAndReadingGoesOn) {
    start(kovrin::application::configurator);
    auto c = client();
    ASSERT_FALSE(c->send("{\"json\":true}"));
    ASSERT_FALSE(c->send(""));
    ASSERT_FALSE(c->send("@2" + FS));
    EXPECT_EQ(c->next(), "#310" + FS + FS + "configurator" + FS);
}

TEST_F(WebSocketSession, BusHandshakeIsAnsweredWithReadyAndLogged) {
    start(kovrin::application::configurator);
    auto c = client();
    ASSERT_FALSE(c->send("#1" + FS + "" + FS + "Core7" + US + "2.5" + US + "D" + US + "O" + US +
                         " " + US + "3" + FS));
    EXPECT_EQ(c->next(), "#2" + FS + "configurator" + FS + FS);
    ASSERT_TRUE(console.wait_for("reported version \"2.5\" and identified as instance \"Core7\""));
}

TEST_F(WebSocketSession, PublishedEventReachesEveryClientIncludingTheSender) {
    start(kovrin::application::configurator);
    auto a = client();
    auto b = client();
    // Types 5 and 6 are never published; type 2 and others are.
    ASSERT_FALSE(a->send("#5" + FS + FS + "x" + FS));
    ASSERT_FALSE(a->send("#6" + FS + FS + "y" + FS));
    ASSERT_FALSE(a->send("#77" + FS + FS + "hello" + FS + "src"));
    ASSERT_FALSE(a->send("#2" + FS + "adapter-1" + FS + FS));
    const std::string relayed = "#77" + FS + "configurator" + FS + "hello" + FS + "src";
    const std::string ready = "#2" + FS + "adapter-1" + FS + FS;
    EXPECT_EQ(a->next(), relayed);
    EXPECT_EQ(b->next(), relayed);
    EXPECT_EQ(a->next(), ready);
    EXPECT_EQ(b->next(), ready);
}

// Bursts from several publishers, and from the server itself, reach every
// client once each and in order per publisher: sessions live on different I/O
// threads, a write may start on the publisher's own thread or be handed to
// another, and a backlog is written with the socket corked.
TEST_F(WebSocketSession, BurstsArriveCompleteAndInOrderPerPublisher) {
    start(kovrin::application::configurator);
    std::vector<std::unique_ptr<ws_client>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(client());
    constexpr int EACH = 300;
    const std::vector<std::string> publishers = {"p0", "p1", "server"};
    std::thread from_server([&] {
        for (int n = 0; n < EACH; ++n)
            server->broadcast("#77" + FS + "configurator" + FS + "server:" + std::to_string(n) +
                              FS);
    });
    for (int n = 0; n < EACH; ++n) {
        for (int p = 0; p < 2; ++p) {
            ASSERT_FALSE(
                clients[p]->send("#77" + FS + FS + publishers[p] + ":" + std::to_string(n) + FS));
        }
    }
    from_server.join();
    for (std::size_t c = 0; c < clients.size(); ++c) {
        std::map<std::string, int> next;  // publisher -> next number expected
        for (int k = 0; k < EACH * 3; ++k) {
            const std::string text = clients[c]->next();
            const auto payload_at = text.find(FS, 4) + 1;
            const auto colon = text.find(':', payload_at);
            ASSERT_NE(colon, std::string::npos) << "client " << c << ": " << text;
            const std::string who = text.substr(payload_at, colon - payload_at);
            const int number = std::stoi(text.substr(colon + 1));
            ASSERT_EQ(number, next[who]) << "client " << c << " from " << who;
            ++next[who];
        }
        for (const auto& who : publishers) EXPECT_EQ(next[who], EACH) << "client " << c;
    }
}

// Events read together are relayed together, but never after what the
// server answers to a later message of the same client.
TEST_F(WebSocketSession, EventsReadTogetherKeepTheirPlaceBeforeTheSendersNextMessage) {
    start(kovrin::application::configurator);
    struct {
        std::string last;    // sent right behind two events
        std::string answer;  // what the server answers to it, to the sender only
    } const cases[] = {
        {"@1" + FS + "4" + US + "dashboard" + US + "1" + US + " " + US + " ", "@2" + FS},
        {"#1" + FS + FS + "Core7" + US + "2.5" + US + "D" + US + "O" + US + " " + US + "3" + FS,
         "#2" + FS + "configurator" + FS + FS},
    };
    for (const auto& c : cases) {
        auto a = client();
        auto b = client();
        ASSERT_FALSE(
            a->send_together({"#77" + FS + FS + "one" + FS, "#77" + FS + FS + "two" + FS, c.last}));
        for (auto* receiver : {a.get(), b.get()}) {
            EXPECT_EQ(receiver->next(), "#77" + FS + "configurator" + FS + "one" + FS);
            EXPECT_EQ(receiver->next(), "#77" + FS + "configurator" + FS + "two" + FS);
        }
        EXPECT_EQ(a->next(), c.answer) << c.last;
    }
}

// More events at once than are held back together, some large: each client
// gets all, once each, in order; so do they when the sender closes right
// behind them.
TEST_F(WebSocketSession, ManyEventsSentAtOnceArriveWholeAndInOrder) {
    start(kovrin::application::configurator);
    auto a = client();
    auto b = client();
    constexpr int COUNT = 3 * ServerWebSocketSession::HOLD_LIMIT + 7;
    std::vector<std::string> events;
    for (int n = 0; n < COUNT; ++n) {
        const std::string padding(n % 50 == 0 ? 5000 : 10, 'p');
        events.push_back("#77" + FS + FS + std::to_string(n) + ":" + padding + FS);
    }
    ASSERT_FALSE(a->send_together(events));
    ASSERT_FALSE(a->send_together({"#78" + FS + FS + "last" + FS}));
    ASSERT_FALSE(a->close());
    for (int n = 0; n < COUNT; ++n) {
        const std::string text = b->next();
        const auto payload_at = text.find(FS, 4) + 1;
        ASSERT_EQ(text.substr(payload_at, text.find(':', payload_at) - payload_at),
                  std::to_string(n));
    }
    EXPECT_EQ(b->next(), "#78" + FS + "configurator" + FS + "last" + FS);
}

// A client that sends faster than another bus pipe takes its events loses its
// session, with one close frame however many events keep failing.
TEST_F(WebSocketSession, ClientOutrunningTheBusIsClosedOnce) {
    start(kovrin::application::configurator);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto stuck = kovrin::messaging::evloop::register_pipe();
    stuck->subscribe(static_cast<kovrin::messaging::mt>(77),
                     [released](kovrin::messaging::raw_event_ptr) { released.wait(); });
    struct unblock {
        std::promise<void>& p;
        ~unblock() { p.set_value(); }
    } at_end{release};

    // Most of the stuck pipe's queue is filled here, in the process; the
    // client's events fill the rest and go on past it.
    const auto filler = std::make_shared<kovrin::messaging::raw_event>();
    filler->type = static_cast<kovrin::messaging::mt>(77);
    for (std::size_t i = 0;
         i < kovrin::messaging::event_pipe::QUEUE_LIMIT - ServerWebSocketSession::HOLD_LIMIT; ++i)
        ASSERT_TRUE(stuck->notify(filler));

    auto a = client();
    std::vector<std::string> events(4 * ServerWebSocketSession::HOLD_LIMIT,
                                    "#77" + FS + FS + "e" + FS);
    // The server may close while the client still writes.
    a->send_together(events);
    ASSERT_TRUE(console.wait_for("publishes faster than the bus delivers: connection closed"));
    beast::error_code ec;
    while (!ec) ec = a->receive().first;
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(a->ws.reason().code, websocket::close_code::try_again_later);
    ASSERT_TRUE(eventually([&] { return session_count() == 0; }));
    EXPECT_EQ(console.count("publishes faster than the bus delivers"), 1u);
}

TEST_F(WebSocketSession, CoreRefusesAWrongPasswordAndKeepsTheClient) {
    start(kovrin::application::core, {{"bob", "secret"}});
    auto adapter = client();
    auto dashboard = client();

    ASSERT_FALSE(
        dashboard->send("@1" + FS + "4" + US + "dashboard" + US + "1" + US + " " + US + " "));
    EXPECT_EQ(dashboard->next(), "@2" + FS);
    ASSERT_TRUE(console.wait_for(" skipped authentication because he is a dashboard"));

    ASSERT_FALSE(
        adapter->send("@1" + FS + "3" + US + "a1" + US + "1" + US + "bob" + US + "Secret"));
    ASSERT_TRUE(console.wait_for(" FAILED authentication as \"bob\""));
    // Refused: its events are not published and it gets no broadcasts.
    ASSERT_FALSE(adapter->send("#90" + FS + FS + "from refused" + FS));
    // A refused client still runs the connected hooks; the answer also shows
    // that its event above has been handled.
    ASSERT_FALSE(adapter->send("@2" + FS));
    EXPECT_EQ(adapter->next(), "#310" + FS + FS + "configurator" + FS);
    ASSERT_FALSE(dashboard->send("#91" + FS + FS + "before" + FS));
    EXPECT_EQ(dashboard->next(), "#91" + FS + "configurator" + FS + "before" + FS);

    // Still connected: a right password is accepted on the same connection.
    ASSERT_FALSE(
        adapter->send("@1" + FS + "3" + US + "a1" + US + "1" + US + "bob" + US + "secret"));
    EXPECT_EQ(adapter->next(), "@2" + FS);
    ASSERT_TRUE(console.wait_for(" authenticated as \"bob\""));
    ASSERT_FALSE(dashboard->send("#92" + FS + FS + "after" + FS));
    EXPECT_EQ(adapter->next(), "#92" + FS + "configurator" + FS + "after" + FS);
    EXPECT_EQ(dashboard->next(), "#92" + FS + "configurator" + FS + "after" + FS);
}

// After a client's close frame nothing more is queued behind the answer to
// it, so the closing handshake and the TLS shutdown end at once even while
// another client keeps publishing to it.
TEST_F(WebSocketSession, ClientCloseEndsPromptlyWhileEventsKeepComing) {
    start(kovrin::application::configurator);
    auto closing = client();
    auto publisher = client();
    std::atomic<bool> publishing{true};
    std::thread publish([&] {
        const std::vector<std::string> batch(50, "#77" + FS + FS + std::string(1000, 'x') + FS);
        while (publishing && !publisher->send_together(batch)) {
        }
    });
    ASSERT_FALSE(publisher->next().empty());  // the relay runs
    const auto closed = closing->close();
    publishing = false;
    publish.join();
    EXPECT_FALSE(closed) << closed.message();
    EXPECT_TRUE(eventually([&] {
        const auto calls = hooks.snapshot();
        return std::find(calls.begin(), calls.end(), "disconnected []") != calls.end();
    }));
}

TEST_F(WebSocketSession, PeerCloseCallsTheDisconnectHookWithAnEmptyReason) {
    start(kovrin::application::configurator);
    auto c = client();
    ASSERT_FALSE(c->close());
    ASSERT_TRUE(eventually([&] { return !hooks.snapshot().empty(); }));
    EXPECT_EQ(hooks.snapshot(), std::vector<std::string>{"disconnected []"});
    ASSERT_TRUE(eventually([&] { return session_count() == 0; }));
}

TEST_F(WebSocketSession, MalformedIpnMessageIsReportedAndEndsReading) {
    start(kovrin::application::configurator);
    auto c = client();
    ASSERT_FALSE(c->send("@1"));
    // With no read pending and nothing to write, the session ends.
    const auto [ec, text] = c->receive();
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, beast::error::timeout);
    ASSERT_TRUE(console.wait_for("kovrin::ipn::ServerWebSocketSession::on_read()"));
    EXPECT_EQ(console.count("UNHANDLED EXCEPTION"), 1u);
    EXPECT_EQ(console.count("Corrupted message"), 1u);
    EXPECT_EQ(console.count("Empty message topic"), 1u);
    EXPECT_TRUE(hooks.snapshot().empty());
}

TEST_F(WebSocketSession, OversizeMessageEndsTheSession) {
    start(kovrin::application::configurator);
    auto c = client();
    // The server may cut the connection while the client is still writing,
    // so the result of the write itself is not looked at.
    c->send("#7" + FS + FS + std::string(ServerWebSocketSession::MESSAGE_LIMIT, 'x') + FS);
    const auto [ec, text] = c->receive();
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, beast::error::timeout);
    ASSERT_TRUE(eventually([&] { return session_count() == 0; }));
    const auto calls = hooks.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("disconnected [Error ", 0), 0u) << calls[0];
}

// Where the endpoint asks for authentication, a client that has not given it
// may send only handshake-sized texts; once authenticated, large ones pass.
TEST_F(WebSocketSession, LargeTextBeforeAuthenticationEndsTheSession) {
    start(kovrin::application::core, {{"bob", "secret"}});
    const std::string large =
        "#93" + FS + FS + std::string(ServerWebSocketSession::HANDSHAKE_MESSAGE_LIMIT, 'x') + FS;
    auto stranger = client();
    stranger->send(large);
    const auto [ec, text] = stranger->receive();
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, beast::error::timeout);

    auto adapter = client();
    ASSERT_FALSE(
        adapter->send("@1" + FS + "3" + US + "a1" + US + "1" + US + "bob" + US + "secret"));
    EXPECT_EQ(adapter->next(), "@2" + FS);
    ASSERT_FALSE(adapter->send(large));
    EXPECT_EQ(adapter->next(),
              "#93" + FS + "configurator" + FS +
                  std::string(ServerWebSocketSession::HANDSHAKE_MESSAGE_LIMIT, 'x') + FS);
}

TEST_F(WebSocketSession, ClientThatDoesNotReadIsCutOffAndFreed) {
    start(kovrin::application::configurator);
    auto c = client();
    const std::string chunk(4096, 'z');
    // 64 MiB in all: far more than the socket buffers and the outbox hold.
    for (int i = 0; i < 16384 && session_count() > 0; ++i) server->broadcast(chunk);
    ASSERT_TRUE(console.wait_for("does not read what is sent to it: connection closed"));
    ASSERT_TRUE(eventually([&] { return session_count() == 0; }));
    const auto calls = hooks.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("disconnected [Error ", 0), 0u) << calls[0];
}

}  // namespace
}  // namespace kovrin::ipn
