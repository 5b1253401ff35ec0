#include "daemon/ipn/tls_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>
#include <string>

#include "foundations/console.h"
#include "foundations/exception.h"

namespace kovrin::ipn {

namespace net = boost::asio;

// What OpenSSL's input and output go through: the socket, after the bytes
// read before TLS started.
struct tls_stream::connection {
    SSL* ssl = nullptr;
    int fd = -1;               // the socket's descriptor for the running call
    std::string already_read;  // handed to OpenSSL before anything from the socket
    std::size_t already_used = 0;
    bool end_of_input = false;  // the peer closed its side of the connection
    // The last read from the socket took less than asked: nothing was left.
    // No read is tried again until the socket is reported readable, which
    // saves a read that would only say "nothing yet" before every wait.
    bool drained = false;
    int transport_error = 0;  // errno of a failed socket call
    // The step's share of the socket: bytes read in it, and whether it
    // stopped reading at TURN_READ_LIMIT.
    std::size_t turn_read = 0;
    bool turn_over = false;
    // Key updates from the peer in the current window.
    unsigned key_update_limit = KEY_UPDATE_LIMIT;
    unsigned key_updates = 0;
    std::chrono::steady_clock::time_point key_window{};
    bool cut_off = false;  // too many: nothing more is read

    ~connection() { SSL_free(ssl); }
};

namespace {

tls_stream::connection* owner_of(BIO* bio) {
    return static_cast<tls_stream::connection*>(BIO_get_data(bio));
}

int socket_read(BIO* bio, char* out, std::size_t size, std::size_t* got) {
    BIO_clear_retry_flags(bio);
    auto* c = owner_of(bio);
    if (c->already_used < c->already_read.size()) {
        const std::size_t n = std::min(size, c->already_read.size() - c->already_used);
        std::memcpy(out, c->already_read.data() + c->already_used, n);
        c->already_used += n;
        if (c->already_used == c->already_read.size()) {
            std::string().swap(c->already_read);
            c->already_used = 0;
        }
        *got = n;
        return 1;
    }
    if (c->cut_off) {
        *got = 0;
        c->transport_error = ECONNABORTED;
        return 0;
    }
    if (c->drained || c->turn_read >= tls_stream::TURN_READ_LIMIT) {
        c->turn_over = !c->drained;
        *got = 0;
        BIO_set_retry_read(bio);
        return 0;
    }
    ssize_t n;
    do {
        n = ::recv(c->fd, out, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        *got = static_cast<std::size_t>(n);
        c->drained = *got < size;
        c->turn_read += *got;
        return 1;
    }
    *got = 0;
    if (n == 0) {
        c->end_of_input = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_read(bio);
    } else {
        c->transport_error = errno;
    }
    return 0;
}

int socket_write(BIO* bio, const char* in, std::size_t size, std::size_t* put) {
    BIO_clear_retry_flags(bio);
    auto* c = owner_of(bio);
    ssize_t n;
    do {
        n = ::send(c->fd, in, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        *put = static_cast<std::size_t>(n);
        return 1;
    }
    *put = 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_write(bio);
    } else {
        c->transport_error = errno;
    }
    return 0;
}

long socket_control(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;  // nothing is held back: every write goes to the socket
        case BIO_CTRL_EOF:
            return owner_of(bio)->end_of_input ? 1 : 0;
        default:
            return 0;
    }
}

int socket_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Counts the key updates the peer sends; past the limit the connection reads
// nothing more (what OpenSSL already holds is the most it still handles).
void watch_messages(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                    void* arg) {
    if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || len == 0 ||
        *static_cast<const unsigned char*>(buf) != SSL3_MT_KEY_UPDATE)
        return;
    auto* c = static_cast<tls_stream::connection*>(arg);
    const auto now = std::chrono::steady_clock::now();
    if (now - c->key_window >= tls_stream::KEY_UPDATE_WINDOW) {
        c->key_window = now;
        c->key_updates = 0;
    }
    if (++c->key_updates > c->key_update_limit && !c->cut_off) {
        c->cut_off = true;
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        char text[INET6_ADDRSTRLEN] = "an unknown address";
        if (::getpeername(c->fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) {
            const void* where = peer.ss_family == AF_INET6
                                    ? static_cast<const void*>(
                                          &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr)
                                    : &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
            ::inet_ntop(peer.ss_family, where, text, sizeof text);
        }
        kovrin::console::log("A TLS client at " + std::string(text) + " asked for more than " +
                             std::to_string(c->key_update_limit) + " key updates within " +
                             std::to_string(tls_stream::KEY_UPDATE_WINDOW.count()) +
                             " s: connection closed");
    }
}

const BIO_METHOD* socket_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zq connection socket");
        if (m == nullptr || !BIO_meth_set_read_ex(m, socket_read) ||
            !BIO_meth_set_write_ex(m, socket_write) || !BIO_meth_set_ctrl(m, socket_control) ||
            !BIO_meth_set_create(m, socket_create))
            throw kovrin::exception("Cannot set up the TLS connection layer", "");
        return m;
    }();
    return method;
}

}  // namespace

tls_stream::tls_stream(socket_type&& socket_, net::ssl::context& context,
                       std::string_view already_read)
    : tls_stream(std::move(socket_), context, boost::beast::role_type::server) {
    state->already_read.assign(already_read);
}

tls_stream::tls_stream(socket_type&& socket_, net::ssl::context& context,
                       boost::beast::role_type role)
    : socket(std::move(socket_)), state(std::make_unique<connection>()) {
    state->ssl = SSL_new(context.native_handle());
    BIO* bio = state->ssl ? BIO_new(socket_method()) : nullptr;
    if (bio == nullptr) throw kovrin::exception("Cannot set up a TLS connection", "");
    BIO_set_data(bio, state.get());
    SSL_set_bio(state->ssl, bio, bio);  // one reference, for both directions
    if (role == boost::beast::role_type::server) {
        SSL_set_accept_state(state->ssl);
    } else {
        SSL_set_connect_state(state->ssl);
    }
    // As the usual Asio stream does: writes may complete in part, a retried
    // write may come from another place, and idle buffers go back.
    SSL_set_mode(state->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                 SSL_MODE_RELEASE_BUFFERS);
    // Whatever has arrived is taken in one read, not a record header and then its body.
    SSL_set_read_ahead(state->ssl, 1);
    SSL_set_msg_callback(state->ssl, watch_messages);
    SSL_set_msg_callback_arg(state->ssl, state.get());
    socket.non_blocking(true);
}

tls_stream::tls_stream(tls_stream&&) noexcept = default;

tls_stream::~tls_stream() = default;

SSL* tls_stream::native_handle() noexcept { return state ? state->ssl : nullptr; }

void tls_stream::allow_key_updates(unsigned per_window) noexcept {
    if (state) state->key_update_limit = per_window;
}

void tls_stream::socket_was_ready() noexcept {
    if (state) state->drained = false;
}

bool tls_stream::input_waiting() noexcept {
    if (!state) return false;
    if (state->already_used < state->already_read.size()) return true;
    if (state->ssl && SSL_has_pending(state->ssl) == 1) return true;
    if (state->drained) return false;  // nothing since the last read, as far as we know
    boost::system::error_code ec;
    return socket.available(ec) > 0 && !ec;
}

tls_stream::outcome tls_stream::perform(operation op, void* data, std::size_t size) {
    outcome result;
    if (!socket.is_open()) {
        result.ec = net::error::bad_descriptor;
        return result;
    }
    if ((op == operation::read || op == operation::write) && size == 0) return result;
    connection& c = *state;
    c.fd = socket.native_handle();
    c.transport_error = 0;
    c.turn_read = 0;
    c.turn_over = false;
    ERR_clear_error();
    int done = 0;
    switch (op) {
        case operation::handshake:
            done = SSL_do_handshake(c.ssl);
            break;
        case operation::read:
            done = SSL_read_ex(c.ssl, data, size, &result.bytes);
            break;
        case operation::write:
            done = SSL_write_ex(c.ssl, data, size, &result.bytes);
            break;
        case operation::shutdown:
            // Our close_notify, then the peer's.
            done = SSL_shutdown(c.ssl);
            if (done == 0) done = SSL_shutdown(c.ssl);
            break;
    }
    if (c.cut_off) {
        // Whatever the step got, the peer has lost the connection.
        result.bytes = 0;
        result.ec = net::error::connection_aborted;
        return result;
    }
    if (done == 1) return result;
    const int error = SSL_get_error(c.ssl, done);
    const unsigned long reason = ERR_get_error();
    result.bytes = 0;
    switch (error) {
        case SSL_ERROR_WANT_READ:
            result.wait = c.turn_over ? need::turn : need::readable;
            return result;
        case SSL_ERROR_WANT_WRITE:
            result.wait = need::writable;
            return result;
        case SSL_ERROR_ZERO_RETURN:
            result.ec = net::error::eof;
            return result;
        default:
            break;
    }
    if (c.transport_error != 0) {
        result.ec = boost::system::error_code(c.transport_error, boost::system::system_category());
    } else if (c.end_of_input) {
        result.ec = (SSL_get_shutdown(c.ssl) & SSL_RECEIVED_SHUTDOWN) != 0
                        ? boost::system::error_code(net::error::eof)
                        : boost::system::error_code(net::ssl::error::stream_truncated);
    } else if (reason != 0) {
        result.ec =
            boost::system::error_code(static_cast<int>(reason), net::error::get_ssl_category());
    } else {
        result.ec = net::ssl::error::unspecified_system_error;
    }
    return result;
}

}  // namespace kovrin::ipn
