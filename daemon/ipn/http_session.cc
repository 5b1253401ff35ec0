#include "daemon/ipn/http_session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "daemon/ipn/server.h"
#include "daemon/ipn/websocket_session.h"
#include "foundations/console.h"
#include "foundations/exception.h"

namespace kovrin::ipn {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

ServerHTTPSession::ServerHTTPSession(Server& server_, beast::tcp_stream&& tcp,
                                     net::ssl::context& tls, beast::flat_buffer&& bytes)
    : server(server_), stream(std::move(tcp), tls), buffer(std::move(bytes)) {}

void ServerHTTPSession::run() {
    beast::get_lowest_layer(stream).expires_after(TIME_LIMIT);
    stream.async_handshake(net::ssl::stream_base::server, buffer.data(),
                           beast::bind_front_handler(&ServerHTTPSession::on_handshake,
                                                     shared_from_this()));
}

tls_stream ServerHTTPSession::release_stream() { return std::move(stream); }

void ServerHTTPSession::on_handshake(beast::error_code ec, std::size_t bytes_used) {
    if (ec) {
        const kovrin::exception e(ec.message() + ec.category().name() + ":" +
                                      std::to_string(ec.value()),
                                  "");
        kovrin::console::exception(e, "kovrin::ipn::ServerHTTPSession::on_handshake()");
        return;
    }
    buffer.consume(bytes_used);
    do_read();
}

void ServerHTTPSession::do_read() {
    parser.emplace();
    parser->body_limit(BODY_LIMIT);
    beast::get_lowest_layer(stream).expires_after(TIME_LIMIT);
    reading = true;
    http::async_read(stream, buffer, *parser,
                     beast::bind_front_handler(&ServerHTTPSession::on_read, shared_from_this()));
}

void ServerHTTPSession::on_read(beast::error_code ec, std::size_t) {
    reading = false;
    if (ec == http::error::end_of_stream) {
        read_finished = true;
        if (response_queue.empty()) {
            do_eof();
        } else {
            eof_after_writes = true;
        }
        return;
    }
    if (ec) {
        // Time limit, a body over the limit, a broken connection: no answer.
        // Closing the socket also ends a write that may still be pending.
        read_finished = true;
        beast::get_lowest_layer(stream).close();
        return;
    }
    request req = parser->release();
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
    queue_write(std::move(req));
    if (read_finished) return;
    if (response_queue.size() >= QUEUE_LIMIT) {
        read_paused = true;
    } else {
        do_read();
    }
}

void ServerHTTPSession::queue_write(request&& req) {
    const std::uint64_t sequence = front_sequence + response_queue.size();
    response_queue.emplace_back();
    net::post(server.handler_executor(),
              [self = shared_from_this(), sequence, req = std::move(req)]() mutable {
                  http::message_generator answer = self->server.answer(std::move(req));
                  auto executor = self->stream.get_executor();
                  net::post(executor, [self = std::move(self), sequence,
                                       answer = std::move(answer)]() mutable {
                      self->on_answer(sequence, std::move(answer));
                  });
              });
}

void ServerHTTPSession::on_answer(std::uint64_t sequence, http::message_generator&& answer) {
    response_queue[sequence - front_sequence].emplace(std::move(answer));
    do_write();
}

void ServerHTTPSession::do_write() {
    if (writing || response_queue.empty() || !response_queue.front()) return;
    // A slow handler must not eat the time of its own write.
    beast::get_lowest_layer(stream).expires_after(TIME_LIMIT);
    const bool keep_alive = response_queue.front()->keep_alive();
    writing = true;
    beast::async_write(stream, std::move(*response_queue.front()),
                       beast::bind_front_handler(&ServerHTTPSession::on_write,
                                                 shared_from_this(), keep_alive));
}

void ServerHTTPSession::on_write(bool keep_alive, beast::error_code ec, std::size_t) {
    writing = false;
    if (ec) {
        beast::get_lowest_layer(stream).close();
        return;
    }
    if (!keep_alive) {
        read_finished = true;
        do_eof();
        return;
    }
    response_queue.pop_front();
    ++front_sequence;
    if (read_paused) {
        read_paused = false;
        do_read();
    }
    after_queue_change();
}

void ServerHTTPSession::after_queue_change() {
    if (!response_queue.empty()) {
        do_write();
    } else if (pending_upgrade) {
        request upgrade = std::move(*pending_upgrade);
        pending_upgrade.reset();
        hand_over(std::move(upgrade));
    } else if (eof_after_writes) {
        do_eof();
    }
}

void ServerHTTPSession::do_eof() {
    if (reading) {
        // The answer ended the connection while a read was pending: a TLS
        // shutdown cannot run beside that read, so the connection is cut.
        beast::get_lowest_layer(stream).close();
        return;
    }
    beast::get_lowest_layer(stream).expires_after(TIME_LIMIT);
    stream.async_shutdown(
        beast::bind_front_handler(&ServerHTTPSession::on_shutdown, shared_from_this()));
}

void ServerHTTPSession::on_shutdown(beast::error_code) {}

void ServerHTTPSession::hand_over(request&& upgrade) {
    beast::get_lowest_layer(stream).expires_never();
    std::make_shared<ServerWebSocketSession>(server, release_stream())->run(std::move(upgrade));
}

}  // namespace kovrin::ipn
