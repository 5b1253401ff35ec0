/*
 * Reads a new connection's first bytes to tell a TLS handshake from plain HTTP, and hands TLS
 * connections to an HTTP session. run moves onto the stream's executor, on_run reads under a time
 * limit, and on_detect decides. Each step holds a shared_ptr to this object, so it lives only
 * while an operation is pending.
 */
#include "daemon/ipn/ssl_detector.h"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/detect_ssl.hpp>

#include "daemon/ipn/http_session.h"
#include "daemon/ipn/server.h"
#include "foundations/console.h"

namespace kovrin::ipn {

namespace net = boost::asio;
namespace beast = boost::beast;

ServerBeastSSLHandshakeDetector::ServerBeastSSLHandshakeDetector(Server& server_,
                                                                 connection_socket&& socket,
                                                                 connection_slot&& slot_)
    : server(server_), stream(std::move(socket)), slot(std::move(slot_)) {}

void ServerBeastSSLHandshakeDetector::run() {
    net::dispatch(
        stream.get_executor(),
        beast::bind_front_handler(&ServerBeastSSLHandshakeDetector::on_run, shared_from_this()));
}

void ServerBeastSSLHandshakeDetector::on_run() {
    stream.expires_after(TIME_LIMIT);
    beast::async_detect_ssl(
        stream, buffer,
        beast::bind_front_handler(&ServerBeastSSLHandshakeDetector::on_detect, shared_from_this()));
}

// The bytes that detection read stay in buffer and move to the session, so the handshake can start
// from them rather than from the socket alone.
void ServerBeastSSLHandshakeDetector::on_detect(beast::error_code ec, bool is_tls) {
    if (ec) return;  // closed or timed out before the first bytes: dropped quietly
    if (!is_tls) {
        kovrin::console::warning("Plain HTTP request", "WARNING");
        return;  // the connection closes with this object
    }
    // The certificate in force when the handshake starts serves this connection.
    std::make_shared<ServerHTTPSession>(server, stream.release_socket(), server.tls_context(),
                                        std::move(buffer), std::move(slot))
        ->run();
}

}  // namespace kovrin::ipn
