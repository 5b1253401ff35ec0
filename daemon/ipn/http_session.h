#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "daemon/ipn/command_gate.h"
#include "daemon/ipn/connection_limits.h"
#include "daemon/ipn/tls_stream.h"
#include "daemon/ipn/wire_answer.h"

namespace kovrin::ipn {

class Server;

// One TLS connection: handshake, then HTTP requests answered in order, or a
// hand-over to a WebSocket session on an upgrade.
//
// A request that runs no command, and every refusal, is answered right here
// on the connection's strand. A remote command may block (shell commands,
// HTTPS calls), so it runs on the server's handler pool, one at a time per
// connection and in request order; its answer comes back to the strand and
// takes the place kept for it, so answers leave in request order.
//
// Limits: up to QUEUE_LIMIT answers wait to be written (reading pauses
// beyond), up to COMMAND_LIMIT commands wait or run per connection and the
// server's gate bounds them in total (beyond either: 503 at once). An idle
// connection, and a request's arrival, get IDLE_LIMIT; while a command's
// answer is pending nothing times the reading out, so a slow command never
// loses its answer. The deadlines of reads and writes share one timer that is
// armed only when no earlier expiry is pending: a busy connection re-arms it
// once per limit, not once per request.
class ServerHTTPSession : public std::enable_shared_from_this<ServerHTTPSession> {
  public:
    static constexpr std::size_t QUEUE_LIMIT = 32;
    static constexpr std::size_t COMMAND_LIMIT = 8;
    static constexpr std::uint64_t BODY_LIMIT = 65536;
    static constexpr std::uint32_t HEADER_LIMIT = 8192;
    static constexpr std::chrono::seconds TIME_LIMIT{30};  // the handshake, a write, the shutdown
    static constexpr std::chrono::seconds IDLE_LIMIT{30};

    // Builds the TLS stream in server role over the connection; `buffer` holds
    // the bytes already read by the detector; `slot` is the connection's place
    // under the server's caps, held while the connection lives.
    ServerHTTPSession(Server& server, connection_socket&& socket,
                      std::shared_ptr<boost::asio::ssl::context> tls,
                      boost::beast::flat_buffer&& buffer, connection_slot&& slot);

    // Starts the TLS handshake (on the connection's strand).
    void run();
    // Moves the TLS stream out, for the WebSocket hand-over.
    tls_stream release_stream();

  private:
    using request_parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
    using request = boost::beast::http::request<boost::beast::http::string_body>;
    using answer_type = wire_answer;

    // The place of one answer in request order; empty while it is computed.
    struct place {
        std::optional<answer_type> answer;
        command_ticket ticket;  // given back once the answer is written
    };
    struct command {
        std::uint64_t sequence;
        request req;
        command_ticket ticket;
    };

    void on_handshake(boost::beast::error_code ec);
    void do_read();
    void on_read(boost::beast::error_code ec, std::size_t bytes);
    // Answers a request the parser refused, then ends the connection.
    void refuse_malformed(const boost::beast::error_code& ec);
    void take(request&& req);
    std::uint64_t reserve_place();
    void fill(std::uint64_t sequence, answer_type&& answer, command_ticket&& ticket);
    void start_next_command();
    void on_command_done(std::uint64_t sequence, answer_type&& answer, command_ticket&& ticket);
    void do_write();
    void on_write(bool keep_alive, boost::beast::error_code ec, std::size_t bytes);
    void after_queue_change();
    void resume_reading();
    bool awaiting_commands() const;
    void arm_idle_timer();
    // Sets `deadline` to `limit` from now and makes sure the timer fires by then.
    void watch(std::chrono::steady_clock::time_point& deadline, std::chrono::seconds limit);
    void arm_deadline_timer();
    void on_deadline_timer(std::uint64_t generation, boost::beast::error_code ec);
    void stop_deadline_timer();
    void do_eof();
    void on_shutdown(boost::beast::error_code ec);
    void hand_over(request&& upgrade);
    void close();

    Server& server;
    std::shared_ptr<boost::asio::ssl::context> tls;
    tls_stream stream;
    connection_slot slot;
    std::deque<place> response_queue;
    std::deque<command> commands;  // waiting to run, in request order
    std::optional<request_parser> parser;
    boost::beast::flat_buffer buffer;
    boost::asio::steady_timer deadline_timer;
    static constexpr auto NO_DEADLINE = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point read_deadline = NO_DEADLINE;   // of the pending read
    std::chrono::steady_clock::time_point write_deadline = NO_DEADLINE;  // of the pending write
    std::chrono::steady_clock::time_point timer_expiry = NO_DEADLINE;    // of the armed timer
    std::uint64_t timer_generation = 0;  // a wait of an older generation was cancelled

    std::uint64_t front_sequence = 0;        // request number of response_queue.front()
    bool reading = false;                    // a read is pending
    bool writing = false;                    // a write is pending
    bool command_running = false;            // a command of this connection is on the pool
    bool read_finished = false;              // no more requests will be read
    bool eof_after_writes = false;           // the peer finished; close after the last answer
    bool closed = false;                     // the socket is closed: nothing more is written
    bool tls_buffers_kept = false;           // TLS buffers stay allocated between requests
    std::optional<request> pending_upgrade;  // waits for the earlier answers
};

}  // namespace kovrin::ipn
