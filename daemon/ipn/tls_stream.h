#pragma once

#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kovrin::ipn {

// An accepted connection, bound to the I/O context that serves it (a plain
// executor: no type-erased executor copied on every operation).
using connection_socket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// The server side of a TLS connection (or, for the benchmark's client and
// tests, the client side), with OpenSSL reading and writing the
// socket itself: the stream keeps no record buffers of its own (OpenSSL's go
// back whenever they are empty, if the connection asks for it with
// SSL_MODE_RELEASE_BUFFERS), and a record leaves in one socket write, without
// a copy through an intermediate pair of buffers. The socket is only waited on
// when OpenSSL needs it to become readable or writable.
//
// Errors are those of the usual Asio TLS stream: a clean close_notify is
// `net::error::eof`, a connection that ends without one
// `net::ssl::error::stream_truncated`, a protocol failure the OpenSSL error in
// Asio's ssl category, a broken connection the socket's own error. Completion
// handlers never run inside the call that started the operation.
//
// One handshake, then reads and writes (one of each at a time, they may
// overlap), then a shutdown; all on the socket's executor. Once the socket is
// closed every operation fails with `bad_descriptor`.
//
// One peer cannot hold the thread: a step takes at most TURN_READ_LIMIT bytes
// off the socket and then lets the thread's other work run before it goes on
// (OpenSSL otherwise handles records that carry no data, such as key updates,
// for as long as the socket has more), and a peer that asks for more than
// KEY_UPDATE_LIMIT key updates in KEY_UPDATE_WINDOW is cut off: its operation
// fails with `connection_aborted`.
class tls_stream {
  public:
    using socket_type = connection_socket;
    using executor_type = socket_type::executor_type;
    using next_layer_type = socket_type;
    using lowest_layer_type = socket_type;
    // Plaintext taken by one write at most when a write is given several
    // buffers: they are copied into one TLS record.
    static constexpr std::size_t GATHER_LIMIT = 16 * 1024;
    // Bytes one step reads from the socket before it yields the thread.
    static constexpr std::size_t TURN_READ_LIMIT = 16 * 1024;
    // Key updates a peer may ask for in one window; a client needs one after
    // many gigabytes at most.
    static constexpr unsigned KEY_UPDATE_LIMIT = 4;
    static constexpr std::chrono::seconds KEY_UPDATE_WINDOW{1};

    // A connection in server role over `socket`; `already_read` holds the
    // bytes taken off the socket before TLS starts (they are read first).
    tls_stream(socket_type&& socket, boost::asio::ssl::context& context,
               std::string_view already_read = {});
    // A connection in `role` over `socket`; a client names the server, if it
    // must, through native_handle() before the handshake.
    tls_stream(socket_type&& socket, boost::asio::ssl::context& context,
               boost::beast::role_type role);
    tls_stream(tls_stream&&) noexcept;
    tls_stream& operator=(tls_stream&&) = delete;
    ~tls_stream();

    executor_type get_executor() noexcept { return socket.get_executor(); }
    socket_type& next_layer() noexcept { return socket; }
    socket_type& lowest_layer() noexcept { return socket; }
    SSL* native_handle() noexcept;
    // Whether bytes from the peer wait to be read: records OpenSSL has taken
    // in but not handed out, or bytes in the socket (unless its last read
    // emptied it).
    bool input_waiting() noexcept;
    // Whether the running read waits for the socket: OpenSSL had nothing more.
    bool read_waits() const noexcept { return read_waiting; }
    // Another number of key updates per window (for tests of the turn limit).
    void allow_key_updates(unsigned per_window) noexcept;

    // What OpenSSL reads and writes through (private to the implementation).
    struct connection;

    template <class Token>
    auto async_handshake(Token&& token) {
        return async_step<operation::handshake, void(boost::beast::error_code)>(
            boost::asio::mutable_buffer(), std::forward<Token>(token));
    }
    template <class Token>
    auto async_shutdown(Token&& token) {
        return async_step<operation::shutdown, void(boost::beast::error_code)>(
            boost::asio::mutable_buffer(), std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return async_step<operation::read, void(boost::beast::error_code, std::size_t)>(
            buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return async_step<operation::write, void(boost::beast::error_code, std::size_t)>(
            buffers, std::forward<Token>(token));
    }

  private:
    enum class operation { handshake, read, write, shutdown };
    // What to wait for before the next try: `turn` when the step has read
    // its share and lets the thread's other work run first.
    enum class need { nothing, readable, writable, turn };
    struct outcome {
        need wait = need::nothing;
        boost::beast::error_code ec;
        std::size_t bytes = 0;
    };
    // One try of `op` on the bytes given; what to wait for before the next.
    outcome perform(operation op, void* data, std::size_t size);

    // The first bytes of a write: the first buffer as it is, or several
    // copied together up to GATHER_LIMIT (into a buffer of the thread's).
    template <class Buffers>
    static boost::asio::const_buffer gathered(const Buffers& buffers) {
        auto it = boost::asio::buffer_sequence_begin(buffers);
        const auto end = boost::asio::buffer_sequence_end(buffers);
        while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
        if (it == end) return {};
        const boost::asio::const_buffer first(*it);
        if (std::next(it) == end || first.size() >= GATHER_LIMIT) return first;
        thread_local char scratch[GATHER_LIMIT];
        const std::size_t size =
            boost::asio::buffer_copy(boost::asio::buffer(scratch), buffers, GATHER_LIMIT);
        return {scratch, size};
    }

    template <operation op, class Buffers>
    outcome perform_on(const Buffers& buffers) {
        if constexpr (op == operation::read) {
            // Into the first buffer that has room: one record fills it at most.
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers); ++it) {
                const boost::asio::mutable_buffer into(*it);
                if (into.size() != 0) return perform(op, into.data(), into.size());
            }
            return {};
        } else if constexpr (op == operation::write) {
            const boost::asio::const_buffer from = gathered(buffers);
            return perform(op, const_cast<void*>(from.data()), from.size());
        } else {
            return perform(op, nullptr, 0);
        }
    }

    // Tries the operation at once and again each time the socket is ready as
    // OpenSSL asked, then completes.
    template <operation op, class Signature, class Buffers, class Handler>
    class step_op : public boost::beast::async_base<Handler, executor_type> {
      public:
        step_op(Handler&& handler, tls_stream& stream, const Buffers& buffers)
            : boost::beast::async_base<Handler, executor_type>(std::move(handler),
                                                               stream.get_executor()),
              stream(stream),
              buffers(buffers) {
            (*this)({}, false);
        }

        void operator()(boost::beast::error_code ec = {}, bool cont = true) {
            if constexpr (op == operation::read) stream.read_waiting = false;
            if (cont) stream.socket_was_ready();  // resumed by the wait below
            outcome result;
            if (ec) {
                result.ec = ec;
            } else {
                result = stream.template perform_on<op>(buffers);
                if (result.wait == need::turn) {
                    // The socket still has bytes: no wait for it, a turn.
                    boost::asio::post(stream.get_executor(), std::move(*this));
                    return;
                }
                if (result.wait != need::nothing) {
                    if constexpr (op == operation::read) stream.read_waiting = true;
                    stream.socket.async_wait(result.wait == need::readable
                                                 ? socket_type::wait_read
                                                 : socket_type::wait_write,
                                             std::move(*this));
                    return;
                }
            }
            if constexpr (std::is_same_v<Signature, void(boost::beast::error_code)>) {
                this->complete(cont, result.ec);
            } else {
                this->complete(cont, result.ec, result.bytes);
            }
        }

      private:
        tls_stream& stream;
        Buffers buffers;
    };

    template <operation op, class Signature, class Buffers, class Token>
    auto async_step(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, Signature>(
            [this](auto handler, const Buffers& bytes) {
                using handler_type = std::decay_t<decltype(handler)>;
                step_op<op, Signature, Buffers, handler_type>(std::move(handler), *this, bytes);
            },
            token, buffers);
    }

    // A wait for the socket ended: reading it may give bytes again.
    void socket_was_ready() noexcept;

    socket_type socket;
    std::unique_ptr<connection> state;
    bool read_waiting = false;
};

// Found by a WebSocket stream over TLS when it closes the connection: the TLS
// shutdown.
template <class Handler>
void async_teardown(boost::beast::role_type, tls_stream& stream, Handler&& handler) {
    stream.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace kovrin::ipn
