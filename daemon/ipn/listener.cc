/*
 * Opens one TCP acceptor in the constructor and keeps it accepting through the loop do_accept,
 * then on_accept, then admit, which reissues an accept after each result. Each accepted socket is
 * created on the next I/O context in a fixed rotation. admit asks the server's connection registry
 * for a slot keyed by the peer address and resets the socket when none is given. Accept errors
 * from exhausted resources wait ACCEPT_PAUSE on the backoff timer before retrying. The loop ends
 * only when the acceptor is closed, which stop does on the acceptor's own executor.
 */
#include "daemon/ipn/listener.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <cerrno>
#include <chrono>

#include "daemon/ipn/server.h"
#include "daemon/ipn/ssl_detector.h"

namespace kovrin::ipn {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Accept errors that come from running out of descriptors or memory: accepting
// again at once would fail again at once, so the listener pauses first.
bool needs_pause(const boost::beast::error_code& ec) {
    // ENFILE is matched by its raw errno value, next to the named asio errors.
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory || ec.value() == ENFILE;
}

constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

}  // namespace

void ServerBeastListener::admit(connection_socket&& socket) {
    boost::beast::error_code ec;
    // The peer address is needed to pick the slot; a peer that has already reset makes this fail,
    // and the socket is then just dropped.
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;  // already gone
    connection_slot slot = server.connections().admit(peer.address());
    if (!slot) {
        // Over a cap: refused at once, with a reset rather than a lingering close.
        socket.set_option(net::socket_base::linger(true, 0), ec);
        socket.close(ec);
        return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // The slot moves into the detector together with the socket, so it stays held for as long as
    // the detector keeps it.
    std::make_shared<ServerBeastSSLHandshakeDetector>(server, std::move(socket), std::move(slot))
        ->run();
}

ServerBeastListener::ServerBeastListener(Server& server_, std::vector<net::io_context*> contexts_,
                                         tcp::endpoint endpoint)
    : server(server_),
      contexts(std::move(contexts_)),
      acceptor(*contexts.front()),
      backoff(acceptor.get_executor()) {
    // Each step writes into `error` instead of throwing, and a set error skips every later step.
    acceptor.open(endpoint.protocol(), error);
    if (error) {
        failed_step = "open";
        return;
    }
    // Lets a restarted process bind the port while old connections on it still wait out their
    // close.
    acceptor.set_option(net::socket_base::reuse_address(true), error);
    if (error) {
        failed_step = "set_option";
        return;
    }
    acceptor.bind(endpoint, error);
    if (error) {
        failed_step = "bind";
        return;
    }
    acceptor.listen(BACKLOG, error);
    if (error) failed_step = "listen";
}

std::string ServerBeastListener::failure() const {
    return error ? failed_step + ": " + error.message() : std::string();
}

void ServerBeastListener::run() {
    if (listening()) do_accept();
}

void ServerBeastListener::stop() {
    // Closing on the acceptor's executor keeps the close off other threads while an accept is
    // pending; that accept then ends with an error and the loop stops.
    net::post(acceptor.get_executor(), [self = shared_from_this()] {
        boost::beast::error_code ignored;
        self->acceptor.close(ignored);
    });
}

void ServerBeastListener::do_accept() {
    // With three contexts, connections go to 0, 1, 2, 0 and so on; next_context is only touched
    // from the acceptor's handlers.
    net::io_context& home = *contexts[next_context];
    next_context = (next_context + 1) % contexts.size();
    acceptor.async_accept(home, boost::beast::bind_front_handler(&ServerBeastListener::on_accept,
                                                                 shared_from_this()));
}

void ServerBeastListener::on_accept(boost::beast::error_code ec, connection_socket socket) {
    if (!ec) {
        admit(std::move(socket));
    } else if (ec == net::error::operation_aborted || !acceptor.is_open()) {
        return;  // the acceptor was closed: accepting ends here
    } else if (needs_pause(ec)) {
        backoff.expires_after(ACCEPT_PAUSE);
        backoff.async_wait(
            [self = shared_from_this()](boost::beast::error_code) { self->do_accept(); });
        return;
    }
    // Other errors, such as a peer that went away before acceptance, are followed by an immediate
    // new accept.
    do_accept();
}

}  // namespace kovrin::ipn
