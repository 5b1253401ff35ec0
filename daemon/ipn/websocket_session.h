#pragma once

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/ipn/connection_limits.h"
#include "daemon/ipn/gathering_stream.h"
#include "daemon/ipn/tls_stream.h"
#include "daemon/messaging/raw_event.h"
#include "foundations/uid.h"

namespace kovrin::ipn {

class Server;

// One bundle client over secure WebSocket: introduces the server, decides the
// client's authentication from its IPN handshake, dispatches its IPN messages
// ("@") to hooks and subscriptions, publishes its bus events ("#"), and writes
// what is sent to it in order, as ready-made frames: whatever waits when a
// write ends leaves together in the next one.
//
// Limits against hostile or stuck clients: a message over MESSAGE_LIMIT bytes
// (HANDSHAKE_MESSAGE_LIMIT before the client has authenticated) ends the
// session; a message received in part holds its bytes under the server's
// budget for such messages, and a session that must give them back loses its
// connection; when more than OUTBOX_LIMIT messages or OUTBOX_BYTES_LIMIT
// bytes wait to be written, the connection is closed and the outbox freed.
// The protocol is text: a binary message ends the session (close code 1003),
// and a client that publishes faster than the bus can take loses its session.
class ServerWebSocketSession : public std::enable_shared_from_this<ServerWebSocketSession> {
  public:
    using stream_type = boost::beast::websocket::stream<gathering_stream<tls_stream>>;
    // A whole frame (see text_frame), shared by every client it goes to.
    using text = std::shared_ptr<const std::string>;

    static constexpr std::size_t MESSAGE_LIMIT = 1024 * 1024;
    // Handshake texts are short: more is refused until the client has authenticated.
    static constexpr std::size_t HANDSHAKE_MESSAGE_LIMIT = 4 * 1024;
    // Message bytes taken from the stream in one read.
    static constexpr std::size_t READ_SHARE = 64 * 1024;
    static constexpr std::size_t OUTBOX_LIMIT = 4096;
    static constexpr std::size_t OUTBOX_BYTES_LIMIT = 16 * 1024 * 1024;
    // The least the WebSocket stream accepts for its write buffer.
    static constexpr std::size_t SMALLEST_WRITE_BUFFER = 8;
    // Events read from the client are relayed together (see `hold`): at most
    // this many, or this many bytes, or after this many turns of the thread.
    static constexpr std::size_t HOLD_LIMIT = 256;
    static constexpr std::size_t HOLD_BYTES = 16 * 1024;
    static constexpr unsigned HOLD_TURNS = 64;

    // Takes over the TLS stream of an HTTP session and its place under the
    // server's connection caps; a fresh `id`.
    ServerWebSocketSession(Server& server, tls_stream&& stream, connection_slot&& slot = {});
    // Leaves the server's registry.
    ~ServerWebSocketSession();
    ServerWebSocketSession(const ServerWebSocketSession&) = delete;
    ServerWebSocketSession& operator=(const ServerWebSocketSession&) = delete;

    // Accepts the upgrade that `request` asked for and starts the session;
    // `early` holds what the client sent after the request without waiting
    // for the answer (its first frames), read before anything else.
    void run(boost::beast::http::request<boost::beast::http::string_body>&& request,
             std::string_view early = {});
    // Queues `message` as a text frame of its own; callable from any thread.
    void send(const std::string& message);
    // Queues the shared frame; callable from any thread, returns at once.
    void send(const text& frame);
    // Queues the shared frame like `send` but leaves the start of the write to
    // the caller: true when the outbox was idle and `write_queued` must run on
    // the session's thread (so that a broadcast wakes each thread once, not
    // each session). Callable from any thread by a holder of a shared_ptr.
    bool queue(const text& frame);
    // `queue` of several frames, in order.
    bool queue(const std::vector<text>& frames);
    // Starts writing the outbox; only on the session's thread, after `queue`
    // returned true.
    void write_queued();
    // The I/O context whose thread runs the session's handlers.
    const boost::asio::execution_context* home() const { return home_context; }

    Server& server;
    stream_type ws;
    boost::beast::flat_buffer buffer;
    std::deque<text> outbox;
    std::mutex outbox_guard;
    kovrin::uid id;
    int32_t application = 0;
    std::string instance;
    std::string version;
    kovrin::uid instance_uid{0UL};
    std::string user;
    std::atomic<bool> authenticated;

  private:
    void do_accept(boost::beast::http::request<boost::beast::http::string_body>&& request);
    void on_accept(boost::beast::error_code ec);
    void do_read();
    void on_read_share(boost::beast::error_code ec, std::size_t bytes);
    // A whole message has been read (or reading failed).
    void on_read(boost::beast::error_code ec, std::size_t bytes);
    void on_overflow();
    // The server's budget for messages received in part let this one go.
    void on_partial_cut_off();
    bool queue(const text* frames, std::size_t count);
    void do_write();
    void on_frames_written(boost::beast::error_code ec);
    // Nothing more is queued or written, and what waits is freed (a failed
    // write, the session's end).
    void stop_writing();

    void introduce();
    void on_ipn_message(const std::string& message);
    void on_ipn_handshake(const std::string& user_name, const std::string& password,
                          int32_t client_application);
    void on_bus_event(const std::string& message);
    // Keeps a bus event to be published with those that follow it closely:
    // while more of the client's messages are already at hand, the thread
    // reads them first, so that a client sending many events at once has
    // them reach each other client in one write, not one write per event.
    // Published once nothing more is at hand, or at the limits above.
    void hold(kovrin::messaging::raw_event_ptr event, std::size_t bytes);
    // A turn of the thread after the read that followed a held event.
    void release_turn();
    // Whether more of the client's messages are at hand without waiting.
    bool more_at_hand();
    // Publishes the held events; before anything else the session does, so
    // order with its own answers and hooks stays as the client sent them.
    void release_held();
    void disconnected(const std::string& reason);
    // Frees the queued frames.
    void drop_outbox();

    // Ends the session with a close frame carrying `code`, after logging `why`.
    void end_session(boost::beast::websocket::close_code code, const std::string& why);

    connection_slot slot;
    const boost::asio::execution_context* home_context;
    // Only on the session's thread:
    bool closing = false;       // a close frame has been started
    bool partial_held = false;  // the budget holds bytes of a message in part
    std::vector<kovrin::messaging::raw_event_ptr> held;
    std::size_t held_bytes = 0;
    bool held_since_turn = false;  // an event was held since the last turn
    unsigned release_turns = 0;
    bool release_scheduled = false;
    // Under outbox_guard:
    std::size_t outbox_bytes = 0;  // bytes of the texts in `outbox`
    bool writing_ended = false;    // a write failed, the outbox overflowed or the session ended
    bool write_scheduled = false;  // the session's thread is writing, or about to, from the outbox
};

}  // namespace kovrin::ipn
