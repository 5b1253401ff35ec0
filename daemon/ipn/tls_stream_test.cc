#include "daemon/ipn/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "daemon/ipn/testing_support.h"
#include "foundations/named_case.h"

namespace kovrin::ipn {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using testing::client_io;
using testing::PATIENCE;
using testing::test_certificate;

using outcome = std::pair<beast::error_code, std::size_t>;

// A server-side tls_stream on its own I/O thread and a blocking client over
// loopback. The server's operations start on its thread; the test waits for
// their results through futures, with a time limit.
class TlsStreamTest : public ::testing::Test {
  protected:
    TlsStreamTest() {
        server_tls.use_certificate_chain_file(certificate.chain);
        server_tls.use_private_key_file(certificate.key, net::ssl::context::pem);
        client_tls.set_verify_mode(net::ssl::verify_none);
        tcp::acceptor acceptor(io.io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        client_socket.connect(acceptor.local_endpoint());
        accepted.emplace(io.io);
        acceptor.accept(*accepted);
        client = SSL_new(client_tls.native_handle());
        SSL_set_fd(client, client_socket.native_handle());
    }
    ~TlsStreamTest() override { SSL_free(client); }

    // Takes `already_read` bytes off the socket, as a detector would, then
    // hands the rest of the connection to the TLS stream.
    void open(std::size_t already_read = 0) {
        std::string first(already_read, '\0');
        net::read(*accepted, net::buffer(first));
        server.emplace(std::move(*accepted), server_tls, first);
    }

    // Opens the server's stream after `already_read` bytes and completes the
    // handshake on both sides.
    void connect(std::size_t already_read = 0) {
        auto client_side = std::async(std::launch::async, [this] { return SSL_connect(client); });
        // The client's first record is on its way: at least one byte arrives.
        open(already_read);
        ASSERT_FALSE(wait(start([this](auto handler) { server->async_handshake(handler); })).first);
        ASSERT_EQ(client_side.get(), 1);
    }

    // Starts a server operation on its thread; the future holds its result.
    template <class Start>
    std::future<outcome> start(Start&& begin) {
        auto done = std::make_shared<std::promise<outcome>>();
        auto result = done->get_future();
        net::post(io.io, [begin = std::forward<Start>(begin), done]() mutable {
            begin([done](beast::error_code ec, auto... bytes) {
                done->set_value({ec, (std::size_t(bytes) + ... + 0)});
            });
        });
        return result;
    }

    static outcome wait(std::future<outcome>&& pending) {
        if (pending.wait_for(PATIENCE) != std::future_status::ready)
            return {net::error::timed_out, 0};
        return pending.get();
    }

    std::future<outcome> server_read(std::string& into) {
        into.assign(65536, '\0');
        return start(
            [this, &into](auto handler) { server->async_read_some(net::buffer(into), handler); });
    }

    // The client's side: blocking OpenSSL calls on its socket.
    std::string client_read_exactly(std::size_t size) {
        std::string bytes(size, '\0');
        std::size_t at = 0;
        while (at < size) {
            std::size_t n = 0;
            if (SSL_read_ex(client, bytes.data() + at, size - at, &n) != 1) {
                ADD_FAILURE() << "the client's read failed after " << at << " bytes";
                break;
            }
            at += n;
        }
        return bytes.substr(0, at);
    }
    void client_write(const std::string& bytes) {
        std::size_t n = 0;
        ASSERT_EQ(SSL_write_ex(client, bytes.data(), bytes.size(), &n), 1);
        ASSERT_EQ(n, bytes.size());
    }

    test_certificate certificate;
    client_io io;
    net::ssl::context server_tls{net::ssl::context::tls_server};
    net::ssl::context client_tls{net::ssl::context::tls_client};
    net::io_context client_context;
    tcp::socket client_socket{client_context};
    SSL* client = nullptr;
    std::optional<connection_socket> accepted;
    std::optional<tls_stream> server;
};

// The bytes a detector read before TLS began are the start of the handshake:
// none, one, the record header, part of the hello.
class AlreadyRead : public TlsStreamTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(AlreadyRead, TheHandshakeStartsWithThemAndDataFlowsBothWays) {
    connect(GetParam());
    std::string got;
    auto read = server_read(got);
    client_write("question");
    const auto [read_error, read_size] = wait(std::move(read));
    ASSERT_FALSE(read_error) << read_error.message();
    EXPECT_EQ(got.substr(0, read_size), "question");

    const std::string answer = "answer";
    const auto [write_error, written] = wait(start(
        [this, &answer](auto handler) { server->async_write_some(net::buffer(answer), handler); }));
    ASSERT_FALSE(write_error);
    EXPECT_EQ(written, answer.size());
    EXPECT_EQ(client_read_exactly(answer.size()), answer);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AlreadyRead, ::testing::Values(0, 1, 5, 64));

// In the client role (the benchmark's client speaks through it) the stream
// starts the handshake itself: here against a blocking server on the other
// end of the same connection, then data flows both ways.
TEST_F(TlsStreamTest, InTheClientRoleItHandshakesWithAServerAndCarriesDataBothWays) {
    const std::unique_ptr<SSL, decltype(&SSL_free)> owned(SSL_new(server_tls.native_handle()),
                                                          &SSL_free);
    SSL* peer = owned.get();
    SSL_set_fd(peer, client_socket.native_handle());
    auto peer_side = std::async(std::launch::async, [peer] { return SSL_accept(peer); });
    server.emplace(std::move(*accepted), client_tls, beast::role_type::client);
    const auto [handshake_error, unused] =
        wait(start([this](auto handler) { server->async_handshake(handler); }));
    if (handshake_error) server.reset();  // the socket's end lets the peer's accept return
    ASSERT_EQ(peer_side.wait_for(PATIENCE), std::future_status::ready);
    ASSERT_FALSE(handshake_error) << handshake_error.message();
    ASSERT_EQ(peer_side.get(), 1);

    const std::string question = "question";
    EXPECT_EQ(wait(start([this, &question](auto handler) {
                  server->async_write_some(net::buffer(question), handler);
              })),
              outcome({}, question.size()));
    std::string heard(question.size(), '\0');
    std::size_t n = 0;
    ASSERT_EQ(SSL_read_ex(peer, heard.data(), heard.size(), &n), 1);
    EXPECT_EQ(heard.substr(0, n), question);

    std::string got;
    auto read = server_read(got);
    ASSERT_EQ(SSL_write_ex(peer, "answer", 6, &n), 1);
    const auto [read_error, read_size] = wait(std::move(read));
    ASSERT_FALSE(read_error) << read_error.message();
    EXPECT_EQ(got.substr(0, read_size), "answer");
}

// The client sends `count` key updates, one record each, then `data`;
// false when the connection failed on the way.
bool send_key_updates(SSL* client, int count, const std::string& data) {
    for (int i = 0; i < count; ++i) {
        if (SSL_key_update(client, SSL_KEY_UPDATE_NOT_REQUESTED) != 1 ||
            SSL_do_handshake(client) != 1)
            return false;
    }
    std::size_t n = 0;
    return SSL_write_ex(client, data.data(), data.size(), &n) == 1;
}

// A peer that asks for key updates without pause loses its connection; a
// few are carried out and the data after them is read.
struct key_update_case : kovrin::test_support::named_case {
    int count;
    bool cut_off;
};

class KeyUpdates : public TlsStreamTest, public ::testing::WithParamInterface<key_update_case> {};

TEST_P(KeyUpdates, BeyondTheLimitInAWindowCutThePeerOff) {
    const auto& c = GetParam();
    connect();
    auto sent = std::async(std::launch::async,
                           [this, &c] { return send_key_updates(client, c.count, "after"); });
    std::string got;
    const auto [read_error, read_size] = wait(server_read(got));
    server.reset();  // a client still sending finds the connection gone
    ASSERT_EQ(sent.wait_for(PATIENCE), std::future_status::ready);
    if (c.cut_off) {
        EXPECT_EQ(read_error, net::error::connection_aborted) << read_error.message();
    } else {
        ASSERT_FALSE(read_error) << read_error.message();
        EXPECT_EQ(got.substr(0, read_size), "after");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, KeyUpdates,
    ::testing::Values(key_update_case{"AtTheLimit", int(tls_stream::KEY_UPDATE_LIMIT), false},
                      key_update_case{"OverTheLimit", int(tls_stream::KEY_UPDATE_LIMIT) + 1, true},
                      key_update_case{"AFlood", 2000, true}),
    kovrin::test_support::case_name);

// Records without data that fill the socket are handled a share at a time:
// the thread's other work runs between the shares, not after all of them.
TEST_F(TlsStreamTest, ARecordFloodIsReadInTurnsThatLetOtherWorkRun) {
    connect();
    // About 50 KiB of key update records, all in the socket before the read.
    constexpr int COUNT = 2000;
    auto flood =
        std::async(std::launch::async, [this] { return send_key_updates(client, COUNT, "after"); });
    ASSERT_EQ(flood.wait_for(PATIENCE), std::future_status::ready);
    ASSERT_TRUE(flood.get());
    server->allow_key_updates(COUNT);
    // A job that counts its turns of the thread while the read runs.
    auto reading = std::make_shared<std::atomic<bool>>(true);
    auto turns = std::make_shared<std::atomic<int>>(0);
    std::function<void()> tick;
    tick = [&, reading, turns] {
        if (!*reading) return;
        ++*turns;
        net::post(io.io, tick);
    };
    std::string got;
    got.assign(65536, '\0');
    auto read = start([&](auto handler) {
        net::post(io.io, tick);
        server->async_read_some(net::buffer(got), [handler, reading](auto ec, std::size_t n) {
            *reading = false;
            handler(ec, n);
        });
    });
    const auto [read_error, read_size] = wait(std::move(read));
    ASSERT_FALSE(read_error) << read_error.message();
    EXPECT_EQ(got.substr(0, read_size), "after");
    // One share is TURN_READ_LIMIT bytes: the flood takes several turns.
    EXPECT_GE(turns->load(), 3);
}

TEST_F(TlsStreamTest, AWriteToAPeerThatDoesNotReadWaitsAndAReadRunsBesideIt) {
    connect();
    // Far more than the socket buffers hold: the write must wait for the peer.
    std::string big(8 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    auto written =
        start([this, &big](auto handler) { net::async_write(*server, net::buffer(big), handler); });
    std::string got;
    auto read = server_read(got);
    EXPECT_EQ(written.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    EXPECT_EQ(client_read_exactly(big.size()), big);
    const auto [write_error, write_size] = wait(std::move(written));
    EXPECT_FALSE(write_error) << write_error.message();
    EXPECT_EQ(write_size, big.size());

    client_write("after");
    const auto [read_error, read_size] = wait(std::move(read));
    ASSERT_FALSE(read_error) << read_error.message();
    EXPECT_EQ(got.substr(0, read_size), "after");
}

TEST_F(TlsStreamTest, SeveralBuffersLeaveTogetherUpToOneRecord) {
    connect();
    const std::string a = "ab", b = "cd", c(20000, 'e');
    const std::array<net::const_buffer, 3> pieces{net::buffer(a), net::buffer(b), net::buffer(c)};
    const auto [ec, written] =
        wait(start([this, &pieces](auto handler) { server->async_write_some(pieces, handler); }));
    ASSERT_FALSE(ec);
    ASSERT_EQ(written, tls_stream::GATHER_LIMIT);
    EXPECT_EQ(client_read_exactly(written), a + b + c.substr(0, written - a.size() - b.size()));
}

TEST_F(TlsStreamTest, CompletionsNeverRunInsideTheCallThatStartedThem) {
    connect();
    const std::string bytes = "x";
    auto returned = std::make_shared<bool>(false);
    auto inside = std::make_shared<bool>(true);
    const auto [ec, n] = wait(start([&, returned, inside](auto handler) {
        server->async_write_some(net::buffer(bytes),
                                 [handler = std::move(handler), returned, inside](
                                     beast::error_code e, std::size_t size) mutable {
                                     *inside = !*returned;
                                     handler(e, size);
                                 });
        *returned = true;
    }));
    ASSERT_FALSE(ec);
    EXPECT_EQ(n, 1U);
    EXPECT_FALSE(*inside);
}

// After a read that emptied the socket, the stream waits for the socket
// instead of reading it again. Each way the next bytes can come must still
// be read: once the read waits, before it starts (the socket's readiness
// came while no read was pending), and as one record cut in two.
enum class arrival { after_the_read_started, before_the_read_started, in_two_pieces };

class NextBytes : public TlsStreamTest, public ::testing::WithParamInterface<arrival> {
  protected:
    // Bytes in the server's socket, not yet read.
    std::size_t unread_in_socket() {
        auto done = std::make_shared<std::promise<std::size_t>>();
        auto result = done->get_future();
        net::post(io.io, [this, done] {
            beast::error_code ec;
            done->set_value(server->next_layer().available(ec));
        });
        return result.wait_for(PATIENCE) == std::future_status::ready ? result.get() : 0;
    }
    // The client's record for `text`, as it would go to the socket.
    std::string client_record(const std::string& text) {
        BIO* to_socket = SSL_get_wbio(client);
        BIO_up_ref(to_socket);
        BIO* memory = BIO_new(BIO_s_mem());
        SSL_set0_wbio(client, memory);
        std::size_t n = 0;
        EXPECT_EQ(SSL_write_ex(client, text.data(), text.size(), &n), 1);
        char* bytes = nullptr;
        const long size = BIO_get_mem_data(memory, &bytes);
        std::string record(bytes, static_cast<std::size_t>(size));
        SSL_set0_wbio(client, to_socket);
        return record;
    }
};

TEST_P(NextBytes, AreReadAfterAReadThatEmptiedTheSocket) {
    connect();
    for (int round = 1; round <= 3; ++round) {
        const std::string text = "message " + std::to_string(round);
        std::string got;
        std::optional<std::future<outcome>> read;
        switch (GetParam()) {
            case arrival::after_the_read_started:
                read = server_read(got);
                EXPECT_EQ(read->wait_for(std::chrono::milliseconds(20)),
                          std::future_status::timeout);
                client_write(text);
                break;
            case arrival::before_the_read_started: {
                client_write(text);
                const auto until = std::chrono::steady_clock::now() + PATIENCE;
                while (unread_in_socket() == 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                read = server_read(got);
                break;
            }
            case arrival::in_two_pieces: {
                const std::string record = client_record(text);
                ASSERT_GT(record.size(), 10U);
                read = server_read(got);
                net::write(client_socket, net::buffer(record.substr(0, 7)));
                EXPECT_EQ(read->wait_for(std::chrono::milliseconds(20)),
                          std::future_status::timeout);
                net::write(client_socket, net::buffer(record.substr(7)));
                break;
            }
        }
        const auto [ec, size] = wait(std::move(*read));
        ASSERT_FALSE(ec) << ec.message() << " in round " << round;
        EXPECT_EQ(got.substr(0, size), text);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NextBytes,
                         ::testing::Values(arrival::after_the_read_started,
                                           arrival::before_the_read_started,
                                           arrival::in_two_pieces),
                         [](const auto& param_info) {
                             switch (param_info.param) {
                                 case arrival::after_the_read_started:
                                     return std::string("AfterTheReadStarted");
                                 case arrival::before_the_read_started:
                                     return std::string("BeforeTheReadStarted");
                                 default:
                                     return std::string("InTwoPiecesOfOneRecord");
                             }
                         });

// How a connection ends, as the server's pending read reports it.
struct ending {
    const char* name;
    void (*act)(SSL* client, tcp::socket& socket);
    beast::error_code expected;
};

class Endings : public TlsStreamTest, public ::testing::WithParamInterface<ending> {};

TEST_P(Endings, ThePendingReadReportsHowThePeerLeft) {
    connect();
    std::string got;
    auto read = server_read(got);
    GetParam().act(client, client_socket);
    EXPECT_EQ(wait(std::move(read)).first, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Endings,
    ::testing::Values(ending{"CloseNotify", [](SSL* c, tcp::socket&) { SSL_shutdown(c); },
                             net::error::eof},
                      ending{"ClosedWithoutCloseNotify",
                             [](SSL*, tcp::socket& s) { s.shutdown(tcp::socket::shutdown_send); },
                             net::ssl::error::stream_truncated},
                      ending{"Reset",
                             [](SSL*, tcp::socket& s) {
                                 s.set_option(net::socket_base::linger(true, 0));
                                 s.close();
                             },
                             beast::error_code(ECONNRESET, boost::system::system_category())}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TlsStreamTest, APeerThatDoesNotSpeakTlsFailsTheHandshakeWithTheTlsError) {
    net::write(client_socket, net::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    open(1);
    const auto [ec, n] = wait(start([this](auto handler) { server->async_handshake(handler); }));
    ASSERT_TRUE(ec);
    EXPECT_EQ(&ec.category(), &net::error::get_ssl_category()) << ec.message();
}

TEST_F(TlsStreamTest, ClosingTheSocketEndsAPendingReadAndRefusesLaterOperations) {
    connect();
    std::string got;
    auto read = server_read(got);
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    net::post(io.io, [this] { server->lowest_layer().close(); });
    EXPECT_EQ(wait(std::move(read)).first, net::error::operation_aborted);
    const std::string bytes = "late";
    EXPECT_EQ(wait(start([this, &bytes](auto handler) {
                  server->async_write_some(net::buffer(bytes), handler);
              })).first,
              net::error::bad_descriptor);
}

TEST_F(TlsStreamTest, AShutdownEndsOnceThePeerAnswersIt) {
    connect();
    auto shutdown = start([this](auto handler) { server->async_shutdown(handler); });
    // The client sees the server's close_notify, then answers with its own.
    char byte;
    std::size_t n = 0;
    EXPECT_EQ(SSL_read_ex(client, &byte, 1, &n), 0);
    EXPECT_EQ(SSL_get_error(client, 0), SSL_ERROR_ZERO_RETURN);
    EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(SSL_shutdown(client), 1);
    EXPECT_FALSE(wait(std::move(shutdown)).first);
}

}  // namespace
}  // namespace kovrin::ipn
