#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kovrin::ipn {

class Server;

using tls_stream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// One TLS connection: handshake, then HTTP requests answered in order (up to
// 32 answers waiting), or a hand-over to a WebSocket session on an upgrade.
//
// The server's handlers may block (shell commands, HTTPS calls), so each
// request is answered on the server's handler pool, never on an I/O thread;
// the answer comes back to this connection's strand and takes the place kept
// for it, so answers leave in request order however long each one took.
class ServerHTTPSession : public std::enable_shared_from_this<ServerHTTPSession> {
public:
    static constexpr std::size_t QUEUE_LIMIT = 32;
    static constexpr std::uint64_t BODY_LIMIT = 65536;
    static constexpr std::chrono::seconds TIME_LIMIT{30};

    // Builds the TLS stream in server role over the connection; `buffer` holds
    // the bytes already read by the detector.
    ServerHTTPSession(Server& server, boost::beast::tcp_stream&& stream,
                      boost::asio::ssl::context& tls, boost::beast::flat_buffer&& buffer);

    // Starts the TLS handshake (on the connection's strand).
    void run();
    // Moves the TLS stream out, for the WebSocket hand-over.
    tls_stream release_stream();

private:
    using request_parser =
        boost::beast::http::request_parser<boost::beast::http::string_body>;
    using request = boost::beast::http::request<boost::beast::http::string_body>;

    void on_handshake(boost::beast::error_code ec, std::size_t bytes_used);
    void do_read();
    void on_read(boost::beast::error_code ec, std::size_t bytes);
    void queue_write(request&& req);
    void on_answer(std::uint64_t sequence, boost::beast::http::message_generator&& answer);
    void do_write();
    void on_write(bool keep_alive, boost::beast::error_code ec, std::size_t bytes);
    void do_eof();
    void on_shutdown(boost::beast::error_code ec);
    void hand_over(request&& upgrade);
    void after_queue_change();

    Server& server;
    tls_stream stream;
    // Places in request order; an empty place waits for its answer.
    std::deque<std::optional<boost::beast::http::message_generator>> response_queue;
    std::optional<request_parser> parser;
    boost::beast::flat_buffer buffer;

    std::uint64_t front_sequence = 0;  // request number of response_queue.front()
    bool reading = false;              // a read is pending
    bool writing = false;              // a write is pending
    bool read_paused = false;          // QUEUE_LIMIT answers are waiting
    bool read_finished = false;        // no more requests will be read
    bool eof_after_writes = false;     // the peer finished; close after the last answer
    std::optional<request> pending_upgrade;  // waits for the earlier answers
};

}  // namespace kovrin::ipn
