#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>

#include "daemon/ipn/connection_limits.h"
#include "daemon/ipn/tls_stream.h"

namespace kovrin::ipn {

class Server;

// Looks at the first bytes of an accepted connection: a TLS handshake goes on
// to an HTTP session, anything else is warned about and dropped unanswered.
class ServerBeastSSLHandshakeDetector
    : public std::enable_shared_from_this<ServerBeastSSLHandshakeDetector> {
  public:
    static constexpr std::chrono::seconds TIME_LIMIT{30};

    // Wraps the accepted socket (already on its own strand) and its place
    // under the server's connection caps.
    ServerBeastSSLHandshakeDetector(Server& server, connection_socket&& socket,
                                    connection_slot&& slot);

    // Starts detection on the connection's strand.
    void run();

  private:
    void on_run();
    void on_detect(boost::beast::error_code ec, bool is_tls);

    Server& server;
    boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::io_context::executor_type> stream;
    connection_slot slot;
    boost::beast::flat_buffer buffer;
};

}  // namespace kovrin::ipn
