#include "daemon/ipn/http_session.h"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "daemon/ipn/server.h"
#include "daemon/ipn/websocket_session.h"
#include "foundations/console.h"
#include "foundations/exception.h"

namespace kovrin::ipn {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A request the parser refused (as opposed to a broken connection or a
// message cut short by the peer): it gets an answer before the connection ends.
bool is_parse_error(const beast::error_code& ec) {
    static const auto& category = beast::error_code(http::error::bad_target).category();
    return ec && ec.category() == category && ec != http::error::partial_message &&
           ec != http::error::end_of_stream;
}

}  // namespace

ServerHTTPSession::ServerHTTPSession(Server& server_, connection_socket&& socket,
                                     std::shared_ptr<net::ssl::context> tls_,
                                     beast::flat_buffer&& bytes, connection_slot&& slot_)
    : server(server_),
      tls(std::move(tls_)),
      stream(std::move(socket), *tls,
             std::string_view(static_cast<const char*>(bytes.data().data()), bytes.size())),
      slot(std::move(slot_)),
      buffer(std::move(bytes)),
      deadline_timer(stream.get_executor()) {
    buffer.clear();  // the TLS stream took these bytes
}

void ServerHTTPSession::run() {
    // The handshake is timed like a read.
    reading = true;
    watch(read_deadline, TIME_LIMIT);
    stream.async_handshake(
        beast::bind_front_handler(&ServerHTTPSession::on_handshake, shared_from_this()));
}

tls_stream ServerHTTPSession::release_stream() { return std::move(stream); }

void ServerHTTPSession::on_handshake(beast::error_code ec) {
    reading = false;
    read_deadline = NO_DEADLINE;
    if (closed) return;  // timed out
    if (ec) {
        const kovrin::exception e(
            ec.message() + ec.category().name() + ":" + std::to_string(ec.value()), "");
        kovrin::console::exception(e, "kovrin::ipn::ServerHTTPSession::on_handshake()");
        close();
        return;
    }
    do_read();
}

void ServerHTTPSession::do_read() {
    parser.emplace();
    parser->body_limit(BODY_LIMIT);
    parser->header_limit(HEADER_LIMIT);
    // Time limits only while nothing is owed to the client: a slow command
    // must not lose its answer to a deadline on the next request.
    if (response_queue.empty()) {
        watch(read_deadline, IDLE_LIMIT);
    } else {
        read_deadline = NO_DEADLINE;
    }
    reading = true;
    http::async_read(stream, buffer, *parser,
                     beast::bind_front_handler(&ServerHTTPSession::on_read, shared_from_this()));
}

void ServerHTTPSession::on_read(beast::error_code ec, std::size_t) {
    reading = false;
    read_deadline = NO_DEADLINE;
    if (closed) return;
    if (ec == http::error::end_of_stream) {
        read_finished = true;
        if (response_queue.empty()) {
            do_eof();
        } else {
            eof_after_writes = true;
        }
        return;
    }
    if (is_parse_error(ec)) {
        refuse_malformed(ec);
        return;
    }
    if (ec) {
        // A time limit, a broken or truncated connection: no answer.
        close();
        return;
    }
    request req = parser->release();
    if (!tls_buffers_kept) {
        // A client that sends requests keeps its TLS buffers instead of
        // allocating and freeing about 34 KiB per request; an idle one
        // holds them until the idle limit ends it.
        SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
        tls_buffers_kept = true;
    }
    if (beast::websocket::is_upgrade(req)) {
        read_finished = true;
        if (response_queue.empty()) {
            hand_over(std::move(req));
        } else {
            pending_upgrade = std::move(req);
        }
        return;
    }
    // A client that announced the end of the connection sends nothing more.
    if (!req.keep_alive()) read_finished = true;
    take(std::move(req));
    resume_reading();
}

void ServerHTTPSession::refuse_malformed(const beast::error_code& ec) {
    read_finished = true;
    http::status status = http::status::bad_request;
    std::string message = "The request is not valid HTTP";
    if (ec == http::error::body_limit) {
        status = http::status::payload_too_large;
        message = "The request body is larger than " + std::to_string(BODY_LIMIT) + " bytes";
    } else if (ec == http::error::header_limit) {
        status = http::status::request_header_fields_too_large;
        message = "The request header is larger than " + std::to_string(HEADER_LIMIT) + " bytes";
    }
    fill(reserve_place(), server.refusal(11, false, status, message), {});
}

void ServerHTTPSession::take(request&& req) {
    if (!server.runs_command(req)) {
        fill(reserve_place(), server.answer(std::move(req)), {});
        return;
    }
    const std::size_t mine = commands.size() + (command_running ? 1 : 0);
    command_ticket ticket = mine < COMMAND_LIMIT ? server.commands().admit() : command_ticket{};
    if (!ticket) {
        fill(reserve_place(),
             server.refusal(
                 req.version(), req.keep_alive(), http::status::service_unavailable,
                 server.commands().closed() ? Server::STOPPING_MESSAGE : Server::BUSY_MESSAGE),
             {});
        return;
    }
    commands.push_back(command{reserve_place(), std::move(req), std::move(ticket)});
    start_next_command();
}

std::uint64_t ServerHTTPSession::reserve_place() {
    const std::uint64_t sequence = front_sequence + response_queue.size();
    response_queue.emplace_back();
    return sequence;
}

void ServerHTTPSession::fill(std::uint64_t sequence, answer_type&& answer,
                             command_ticket&& ticket) {
    auto& kept = response_queue[sequence - front_sequence];
    kept.answer.emplace(std::move(answer));
    kept.ticket = std::move(ticket);
    do_write();
}

void ServerHTTPSession::start_next_command() {
    if (command_running || commands.empty() || closed) return;
    command_running = true;
    net::post(server.handler_executor(), [self = shared_from_this(),
                                          next = std::move(commands.front())]() mutable {
        // A command that had not started when the server began to
        // stop is refused instead of run.
        answer_type answer =
            self->server.commands().closed()
                ? self->server.refusal(next.req.version(), next.req.keep_alive(),
                                       http::status::service_unavailable, Server::STOPPING_MESSAGE)
                : self->server.answer(std::move(next.req));
        auto executor = self->stream.get_executor();
        net::post(executor,
                  [self = std::move(self), sequence = next.sequence, answer = std::move(answer),
                   ticket = std::move(next.ticket)]() mutable {
                      self->on_command_done(sequence, std::move(answer), std::move(ticket));
                  });
    });
    commands.pop_front();
}

void ServerHTTPSession::on_command_done(std::uint64_t sequence, answer_type&& answer,
                                        command_ticket&& ticket) {
    command_running = false;
    if (closed) return;  // nobody to answer: the ticket goes back here
    start_next_command();
    fill(sequence, std::move(answer), std::move(ticket));
    resume_reading();
}

void ServerHTTPSession::do_write() {
    if (closed || writing || response_queue.empty() || !response_queue.front().answer) return;
    watch(write_deadline, TIME_LIMIT);
    const answer_type& answer = *response_queue.front().answer;
    writing = true;
    // The write holds its bytes: close() empties the queue while it may run.
    net::async_write(stream, net::buffer(*answer.bytes),
                     [self = shared_from_this(), answer](beast::error_code ec, std::size_t bytes) {
                         self->on_write(answer.keep_alive, ec, bytes);
                     });
}

void ServerHTTPSession::on_write(bool keep_alive, beast::error_code ec, std::size_t) {
    writing = false;
    write_deadline = NO_DEADLINE;
    if (closed) return;
    if (ec) {
        close();
        return;
    }
    response_queue.pop_front();  // also gives the command's ticket back
    ++front_sequence;
    if (!keep_alive) {
        read_finished = true;
        do_eof();
        return;
    }
    after_queue_change();
}

void ServerHTTPSession::after_queue_change() {
    if (!response_queue.empty()) {
        do_write();
        resume_reading();
    } else if (pending_upgrade) {
        request upgrade = std::move(*pending_upgrade);
        pending_upgrade.reset();
        hand_over(std::move(upgrade));
    } else if (eof_after_writes) {
        do_eof();
    } else if (reading) {
        // The read began while answers were owed, without a deadline.
        arm_idle_timer();
    } else {
        resume_reading();
    }
}

bool ServerHTTPSession::awaiting_commands() const { return command_running || !commands.empty(); }

void ServerHTTPSession::resume_reading() {
    if (reading || read_finished || closed || pending_upgrade) return;
    // Inline answers are written before the next request is read; while a
    // command runs, later requests are read (and queued) up to the limit.
    if (response_queue.empty() || (awaiting_commands() && response_queue.size() < QUEUE_LIMIT))
        do_read();
}

void ServerHTTPSession::arm_idle_timer() { watch(read_deadline, IDLE_LIMIT); }

void ServerHTTPSession::watch(std::chrono::steady_clock::time_point& deadline,
                              std::chrono::seconds limit) {
    deadline = std::chrono::steady_clock::now() + limit;
    arm_deadline_timer();
}

void ServerHTTPSession::arm_deadline_timer() {
    const auto next = std::min(read_deadline, write_deadline);
    // A timer that fires earlier looks again then; one that waits for nothing
    // fires once and is not armed again.
    if (next == NO_DEADLINE || timer_expiry <= next) return;
    timer_expiry = next;
    deadline_timer.expires_at(next);  // cancels an earlier wait, if any
    deadline_timer.async_wait(beast::bind_front_handler(&ServerHTTPSession::on_deadline_timer,
                                                        shared_from_this(), ++timer_generation));
}

void ServerHTTPSession::on_deadline_timer(std::uint64_t generation, beast::error_code ec) {
    if (ec || generation != timer_generation || closed) return;
    timer_expiry = NO_DEADLINE;
    const auto now = std::chrono::steady_clock::now();
    if ((reading && now >= read_deadline) || (writing && now >= write_deadline)) {
        // A time limit: the connection ends without an answer.
        close();
        return;
    }
    arm_deadline_timer();
}

void ServerHTTPSession::stop_deadline_timer() {
    read_deadline = write_deadline = timer_expiry = NO_DEADLINE;
    ++timer_generation;
    deadline_timer.cancel();
}

void ServerHTTPSession::do_eof() {
    if (reading) {
        // The answer ended the connection while a read was pending: a TLS
        // shutdown cannot run beside that read, so the connection is cut.
        close();
        return;
    }
    // Nothing is read or written any more: the shutdown is timed like a write.
    writing = true;
    watch(write_deadline, TIME_LIMIT);
    stream.async_shutdown(
        beast::bind_front_handler(&ServerHTTPSession::on_shutdown, shared_from_this()));
}

void ServerHTTPSession::on_shutdown(beast::error_code) {
    writing = false;
    // The timer must not keep the session alive.
    if (!closed) close();
}

void ServerHTTPSession::hand_over(request&& upgrade) {
    stop_deadline_timer();
    // WebSocket clients are idle most of the time: their TLS buffers go back
    // whenever they are empty (the next read or write lets them go).
    SSL_set_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // Frames the client sent behind the request, without waiting for the
    // answer, are in the read buffer: they go to the session first.
    const std::string_view early(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::make_shared<ServerWebSocketSession>(server, release_stream(), std::move(slot))
        ->run(std::move(upgrade), early);
    buffer.clear();
}

void ServerHTTPSession::close() {
    closed = true;
    stop_deadline_timer();
    beast::error_code ignored;
    stream.lowest_layer().close(ignored);
    // Nothing more can be written: waiting commands never start, and the
    // answers kept so far give their tickets back.
    commands.clear();
    response_queue.clear();
}

}  // namespace kovrin::ipn
