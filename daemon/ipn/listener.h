#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>
#include <string>
#include <vector>

#include "daemon/ipn/tls_stream.h"

namespace kovrin::ipn {

class Server;

// Accepts TCP connections on one endpoint and hands each to a TLS detector,
// with Nagle's delay off. Connections are dealt to the I/O contexts in turn;
// each context is run by one thread, so a connection's handlers never run at
// once and never need a strand. A connection over the server's caps is
// closed at once. Kept alive by its pending accept.
class ServerBeastListener : public std::enable_shared_from_this<ServerBeastListener> {
  public:
    static constexpr int BACKLOG = 4096;

    // Opens, configures, binds and listens on the first of `contexts`; each
    // step runs only if the one before succeeded. Never throws: check
    // `listening` and `failure`. `contexts` must not be empty and must
    // outlive the listener.
    ServerBeastListener(Server& server, std::vector<boost::asio::io_context*> contexts,
                        boost::asio::ip::tcp::endpoint endpoint);

    // True when the acceptor listens; false after a failed construction step.
    bool listening() const { return !error; }
    // "<step>: <system message>" of the failed step; empty when listening.
    std::string failure() const;
    // Starts accepting. Does nothing on a listener that is not listening.
    void run();
    // Stops accepting (closes the acceptor on its thread); callable from any thread.
    void stop();

  private:
    void do_accept();
    void admit(connection_socket&& socket);
    void on_accept(boost::beast::error_code ec, connection_socket socket);

    Server& server;
    std::vector<boost::asio::io_context*> contexts;
    std::size_t next_context = 0;  // where the next connection goes
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer backoff;  // only armed after accept errors that need a pause
    boost::beast::error_code error;
    std::string failed_step;
};

}  // namespace kovrin::ipn
