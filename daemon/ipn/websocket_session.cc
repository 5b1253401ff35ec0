/*
 * Runs one client's secure WebSocket session: it accepts the upgrade, sends the server's
 * introduction, then reads messages in shares and routes each whole one by its first character.
 * "@" messages drive the handshake, authentication, hooks and topic subscriptions; "#" bus events
 * from an authenticated client are held briefly and published in batches through the server.
 * Outgoing frames enter a mutex-guarded outbox from any thread, and only the session's executor
 * drains it, gathering waiting frames into one write whose completion drains the next. A full
 * outbox or a refused partial-message budget closes the socket directly; a client close frame, a
 * failed write or `end_session` stops writing and frees the outbox.
 */
#include "daemon/ipn/websocket_session.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/container/small_vector.hpp>

#include "daemon/ipn/messages.h"
#include "daemon/ipn/raw_event.h"
#include "daemon/ipn/server.h"
#include "daemon/ipn/text_frame.h"
#include "daemon/messaging/events.h"
#include "daemon/messaging/evloop.h"
#include "daemon/messaging/raw_event.h"
#include "foundations/client_text.h"
#include "foundations/console.h"
#include "foundations/exception.h"
#include "foundations/version.h"

namespace kovrin::ipn {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace messaging = kovrin::messaging;

// `authenticated` starts true when the server has no users at all; `home_context` records the
// context behind the stream's executor, so callers can tell which thread runs this session's
// handlers.
ServerWebSocketSession::ServerWebSocketSession(Server& server_, tls_stream&& stream,
                                               connection_slot&& slot_)
    : server(server_),
      ws(std::move(stream)),
      authenticated(server_.users.empty()),
      slot(std::move(slot_)),
      home_context(&net::query(ws.get_executor(), net::execution::context)) {}

// A session destroyed mid-message still has its bytes charged to the server's partial-message
// budget, so they are given back before it leaves the registry.
ServerWebSocketSession::~ServerWebSocketSession() {
    if (partial_held) server.partial_messages().release(this);
    server.session_leave(this);
}

// Must be called on a session already owned by a shared_ptr: the anchor takes `weak_from_this`,
// and `do_accept` needs `shared_from_this`, which throws std::bad_weak_ptr otherwise.
void ServerWebSocketSession::run(beast::http::request<beast::http::string_body>&& request,
                                 std::string_view early) {
    ws.next_layer().anchor(weak_from_this());
    // Bytes the client sent right behind the upgrade request are put back, so the WebSocket layer
    // reads them before anything from the socket.
    ws.next_layer().put_back(early);
    // Called while a write holds the session alive.
    ws.next_layer().on_frames_written([this](beast::error_code ec) { on_frames_written(ec); });
    do_accept(std::move(request));
}

void ServerWebSocketSession::do_accept(beast::http::request<beast::http::string_body>&& request) {
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        // Built once, on the first upgrade answered by any session, then shared by all later ones.
        static const std::string server_text =
            "Kovrin IPN Server version " + kovrin::version::as_string();
        response.set(beast::http::field::server, server_text);
    }));
    // The full limit serves the upgrade; `do_read` lowers it to HANDSHAKE_MESSAGE_LIMIT while the
    // client is unauthenticated.
    ws.read_message_max(MESSAGE_LIMIT);
    // Once the client's close frame is in, only the answer to it goes out:
    // frames queued behind it would hold back the TLS shutdown that follows.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) stop_writing();
    });
    // Messages leave as ready-made frames, never through the stream's own
    // message writes: its write buffer would only hold memory per client.
    ws.write_buffer_bytes(SMALLEST_WRITE_BUFFER);
    ws.async_accept(
        request, beast::bind_front_handler(&ServerWebSocketSession::on_accept, shared_from_this()));
}

// Only a session whose upgrade succeeded joins the server, sends its introduction and starts
// reading; on failure no further handler is started here.
void ServerWebSocketSession::on_accept(beast::error_code ec) {
    if (ec) return;
    server.session_join(this);
    introduce();
    do_read();
}

// Queues six frames before the first read: the IPN handshake, unit id, device name, OS name and
// comment, then the same facts as a bus-style handshake event.
void ServerWebSocketSession::introduce() {
    const auto& c = *server.configuration;
    const std::string program_version = kovrin::version::as_string();
    send(ev::IPN_Handshake(server.application, c.instance, program_version, "", "")
             .raw_event()
             ->dump());
    send(ev::IPN_UnitID(c.unit_id).raw_event()->dump());
    send(ev::IPN_DeviceName(c.device_name).raw_event()->dump());
    send(ev::IPN_OSName(c.os_name).raw_event()->dump());
    send(ev::IPN_Comment(c.comment).raw_event()->dump());
    messaging::ev_ipn_handshake handshake(program_version, c.instance, c.device_name, c.os_name,
                                          c.comment, c.unit_id);
    handshake.instance = c.instance;
    send(handshake.raw_event()->dump());
}

// The limit changes only when the buffer is empty, that is, at a message boundary. For example, an
// unauthenticated client sending a 5 KiB message exceeds the 4 KiB limit, so the read fails and
// `on_read` disconnects it.
void ServerWebSocketSession::do_read() {
    // Read in shares, so that a message that comes in part is accounted for
    // as it grows.
    if (buffer.size() == 0)
        ws.read_message_max(authenticated ? MESSAGE_LIMIT : HANDSHAKE_MESSAGE_LIMIT);
    ws.async_read_some(
        buffer, READ_SHARE,
        beast::bind_front_handler(&ServerWebSocketSession::on_read_share, shared_from_this()));
}

// While a message is incomplete, the buffer's current size is reported to the budget after every
// share, so a 300 KiB message is charged at 64 KiB, then 128 KiB, and so on. The cut-off callback
// holds only a weak pointer, so the budget cannot keep the session alive, and it posts so the
// handler runs on the session's executor.
void ServerWebSocketSession::on_read_share(beast::error_code ec, std::size_t bytes) {
    if (!ec && !ws.is_message_done()) {
        std::weak_ptr<ServerWebSocketSession> weak = weak_from_this();
        const auto cut_off = [weak] {
            if (auto self = weak.lock())
                net::post(self->ws.get_executor(), [self] { self->on_partial_cut_off(); });
        };
        partial_held = true;
        // A refused hold closes the connection at once, without waiting for the rest of the
        // message.
        if (!server.partial_messages().hold(this, buffer.size(), cut_off)) {
            partial_held = false;
            on_partial_cut_off();
            return;
        }
        do_read();
        return;
    }
    // A whole message, or an error, ends the partial hold before the message is handled.
    if (partial_held) {
        partial_held = false;
        server.partial_messages().release(this);
    }
    on_read(ec, bytes);
}

// Closes the TCP socket directly, with no close frame; `stop_writing` first ensures nothing more
// is queued for a connection that is going away.
void ServerWebSocketSession::on_partial_cut_off() {
    partial_held = false;
    kovrin::console::log("IPN Client " + id.as_string() +
                         " holds part of a message while the memory for such messages is "
                         "short: connection closed");
    stop_writing();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
}

void ServerWebSocketSession::on_read(beast::error_code ec, std::size_t) {
    if (ec) release_held();  // what was read before the end still goes out
    if (ec == websocket::error::closed) {
        disconnected("");
        return;
    }
    if (ec) {
        // Also a message over MESSAGE_LIMIT: the stream has failed the connection.
        disconnected("Error " + std::to_string(ec.value()) + ": " + ec.message());
        return;
    }
    // A binary message ends the session with close code 1003; held events are published first so
    // they keep their place before the close.
    if (!ws.got_text()) {
        release_held();
        end_session(websocket::close_code::unknown_data,
                    "sent a binary message, which the protocol does not carry");
        return;
    }
    // Messages that are empty or start with neither '@' nor '#' are ignored. After an exception,
    // the message is logged and no new read is started.
    try {
        const std::string message = beast::buffers_to_string(buffer.data());
        if (!message.empty() && message.front() == '@') {
            on_ipn_message(message);
        } else if (!message.empty() && message.front() == '#') {
            on_bus_event(message);
        }
    } catch (kovrin::exception& e) {
        e.stacktrace.push_back("kovrin::ipn::ServerWebSocketSession::on_read()");
        kovrin::console::exception(e, "");
        return;
    } catch (const std::exception& e) {
        kovrin::console::exception(e, "");
        return;
    }
    // The next read starts only after the buffer is emptied, so `do_read` sees size 0 and resets
    // the limit for a new message.
    buffer.consume(buffer.size());
    // No read buffer is kept between messages: most clients are idle most of
    // the time, and a large message's buffer would stay with a small one's.
    buffer.shrink_to_fit();
    do_read();
    // Once the next read is running, there are three cases: nothing to release or a turn already
    // pending, nothing more at hand (publish now), or more already at hand (wait a turn).
    if (held.empty() || release_scheduled) return;
    if (!more_at_hand()) {
        release_held();  // no reason to wait
        return;
    }
    // After the read just started: a message already at hand is taken before
    // the held events are looked at again.
    release_scheduled = true;
    release_turns = 0;
    held_since_turn = false;
    // `post`, not `dispatch`, so the turn runs behind handlers already queued, including a read
    // that completes from buffered bytes.
    net::post(ws.get_executor(), [self = shared_from_this()] { self->release_turn(); });
}

void ServerWebSocketSession::end_session(websocket::close_code code, const std::string& why) {
    if (closing) return;  // the stream takes one close; a second would hang the session
    closing = true;
    kovrin::console::log("IPN Client " + id.as_string() + " " + why + ": connection closed");
    stop_writing();
    ws.async_close(code,
                   [self = shared_from_this()](beast::error_code) { self->disconnected(""); });
}

// Every registered hook runs with `reason`; a clean close or an ended session passes an empty
// reason.
void ServerWebSocketSession::disconnected(const std::string& reason) {
    for (const auto& hook : server.disconnected_hooks) hook(server, *this, reason);
}

// Held bus events are published before this message is handled, keeping the client's order. Topic
// 1 is missing from the switch, so after the handshake it also reaches topic-1 subscribers when
// the client is authenticated. Topics 3 and 4 are dropped, and topic 2 runs the connected hooks
// even before authentication.
void ServerWebSocketSession::on_ipn_message(const std::string& message) {
    release_held();
    const auto raw = std::make_shared<RawEvent>(message);
    if (raw->topic == 1) {
        const ev::IPN_Handshake handshake(raw);
        application = handshake.application;
        instance = handshake.instance_id;
        version = handshake.version;
        on_ipn_handshake(handshake.user, handshake.password, handshake.application);
        if (authenticated) send(ev::IPN_Ready().raw_event()->dump());
    }
    switch (raw->topic) {
        case 3:
        case 4:
            break;
        case 2:
            for (const auto& hook : server.connected_hooks) hook(server, *this);
            break;
        default:
            if (authenticated) {
                // The subscriptions lock stays held while every matching callback runs.
                std::scoped_lock lock(server.subscriptions_guard);
                for (const auto& subscription : server.subscriptions) {
                    if (subscription.topic == raw->topic) subscription.callback(&server, this, raw);
                }
            }
    }
}

// A server that is not core authenticates every client. A core server lets dashboard, quill and
// core clients through, then any client when the user list is empty, and otherwise compares the
// password with the user's entry. A failed later handshake sets `authenticated` back to false and
// clears `user`.
void ServerWebSocketSession::on_ipn_handshake(const std::string& user_name,
                                              const std::string& password,
                                              int32_t client_application) {
    if (server.application != kovrin::application::core) {
        authenticated = true;
        return;
    }
    const std::string who = "IPN Client " + id.as_string();
    switch (client_application) {
        case kovrin::application::dashboard:
            authenticated = true;
            kovrin::console::log(who + " skipped authentication because he is a dashboard");
            return;
        case kovrin::application::quill:
            authenticated = true;
            kovrin::console::log(who + " skipped authentication because he is a quill");
            return;
        case kovrin::application::core:
            authenticated = true;
            kovrin::console::log(who + " skipped authentication because he is a core");
            return;
        default:
            break;
    }
    if (server.users.empty()) {
        authenticated = true;
        kovrin::console::log(who +
                             " skipped authentication because IPN Endpoint user list is empty");
        return;
    }
    const auto found = server.users.find(user_name);
    if (found != server.users.end() && found->second == password) {
        user = user_name;
        authenticated = true;
        kovrin::console::log(who + " authenticated as \"" + kovrin::client_text(user_name) + "\"");
    } else {
        user = "";
        authenticated = false;
        kovrin::console::log(who + " FAILED authentication as \"" + kovrin::client_text(user_name) +
                             "\"");
    }
}

// Only an authenticated client's events are held for relay, and never its handshake, unit-id or
// device-name events. A handshake bus event is answered even from an unauthenticated client: it
// sets `instance_uid` and gets a ready reply.
void ServerWebSocketSession::on_bus_event(const std::string& message) {
    auto event = std::make_shared<messaging::raw_event>(message, id.as_string());
    const bool relayable = authenticated && event->type != messaging::mt::ipn_handshake &&
                           event->type != messaging::mt::ipn_unit_id &&
                           event->type != messaging::mt::ipn_device_name;
    if (relayable) {
        hold(std::move(event), message.size());
        return;
    }
    release_held();
    if (event->type == messaging::mt::ipn_handshake) {
        const messaging::ev_ipn_handshake handshake(event);
        kovrin::uid reported{0UL};
        reported.set_string_value(handshake.instance_id);
        instance_uid = reported;
        kovrin::console::log("IPN Client " + id.as_string() + " reported version \"" +
                             kovrin::client_text(handshake.version) +
                             "\" and identified as instance \"" +
                             kovrin::client_text(handshake.instance_id) + "\"");
        messaging::ev_ipn_ready reply;
        reply.instance = server.configuration->instance;
        send(reply.raw_event()->dump());
        return;
    }
    // Otherwise facts about the server itself, not for clients to publish,
    // or an unauthenticated client's event: dropped.
}

// Either limit publishes at once. For example, 200-byte events reach 16,200 bytes after 81 events,
// and the 82nd brings the total to 16,400, which is at least 16,384, so it triggers the publish.
void ServerWebSocketSession::hold(messaging::raw_event_ptr event, std::size_t bytes) {
    held_bytes += bytes;
    held.push_back(std::move(event));
    held_since_turn = true;
    if (held.size() >= HOLD_LIMIT || held_bytes >= HOLD_BYTES) release_held();
}

// Re-posts itself at most HOLD_TURNS (64) times while events keep arriving or more is at hand,
// then publishes. An empty `held` means something else already released the events, so only the
// flag is cleared.
void ServerWebSocketSession::release_turn() {
    if (held.empty()) {
        release_scheduled = false;
        return;
    }
    // Another event arrived during the last turn, or more is at hand: the
    // client is still sending, and the thread reads on first.
    if (release_turns < HOLD_TURNS && (held_since_turn || more_at_hand())) {
        ++release_turns;
        held_since_turn = false;
        net::post(ws.get_executor(), [self = shared_from_this()] { self->release_turn(); });
        return;
    }
    release_scheduled = false;
    release_held();
}

bool ServerWebSocketSession::more_at_hand() {
    // A read that completes without the socket, or bytes already received.
    auto& tls = ws.next_layer().next_layer();
    return ws.next_layer().bytes_put_back() || !tls.read_waits() || tls.input_waiting();
}

// The events are swapped out, so `held` is already empty when `publish` runs. When `publish`
// reports false, the session ends with close code 1013 (try again later).
void ServerWebSocketSession::release_held() {
    if (held.empty()) return;
    std::vector<messaging::raw_event_ptr> events;
    events.swap(held);
    held_bytes = 0;
    if (!server.publish(events))
        end_session(websocket::close_code::try_again_later,
                    "publishes faster than the bus delivers");
}

// Each call builds its own frame; callers sending one text to many clients share a single frame
// through the `text` overload.
void ServerWebSocketSession::send(const std::string& message) { send(text_frame(message)); }

// `dispatch` runs the write inline when already on the session's executor, and posts it otherwise.
void ServerWebSocketSession::send(const text& frame) {
    if (queue(frame))
        net::dispatch(ws.get_executor(), [self = shared_from_this()] { self->do_write(); });
}

bool ServerWebSocketSession::queue(const text& frame) { return queue(&frame, 1); }

bool ServerWebSocketSession::queue(const std::vector<text>& frames) {
    return queue(frames.data(), frames.size());
}

// Frames are added in order until one would overflow. For example, with 4095 frames waiting and
// three offered, the first fits, the second hits OUTBOX_LIMIT, and the third is never looked at.
// An overflow ends writing and returns false. A count of 0 leaves `write_scheduled` untouched.
// Only the caller that finds `write_scheduled` false gets true.
bool ServerWebSocketSession::queue(const text* frames, std::size_t count) {
    // Queued here, on the caller's thread; the session's thread is woken only
    // when the outbox was idle, so a burst costs one hand-off per client, not
    // one per text; on the session's own thread the write starts at once.
    bool start = false;
    bool overflow = false;
    {
        std::scoped_lock lock(outbox_guard);
        if (writing_ended) return false;  // nothing more reaches this client
        for (std::size_t i = 0; i < count && !overflow; ++i) {
            const text& frame = frames[i];
            overflow =
                outbox.size() >= OUTBOX_LIMIT || outbox_bytes + frame->size() > OUTBOX_BYTES_LIMIT;
            if (!overflow) {
                outbox.push_back(frame);
                outbox_bytes += frame->size();
            }
        }
        if (overflow) {
            writing_ended = true;
        } else if (count > 0) {
            start = !write_scheduled;
            write_scheduled = true;
        }
    }
    if (overflow)
        net::post(ws.get_executor(), [self = shared_from_this()] { self->on_overflow(); });
    return start;
}

void ServerWebSocketSession::write_queued() { do_write(); }

// `writing_ended` was already set in `queue`. Here the frames are freed and the TCP socket is
// closed with no close frame, since the client is not reading.
void ServerWebSocketSession::on_overflow() {
    kovrin::console::log("IPN Client " + id.as_string() +
                         " does not read what is sent to it: connection closed");
    drop_outbox();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
}

void ServerWebSocketSession::drop_outbox() {
    std::scoped_lock lock(outbox_guard);
    outbox_bytes = 0;
    std::deque<text>().swap(outbox);  // gives the blocks back, not only the texts
}

// At least one frame is always taken, so a frame larger than BATCH_BYTES goes alone. For example,
// with frames of 0.6×BATCH_BYTES, the first is taken and the second would make 1.2×, so it waits.
// `write_scheduled` stays true while a write is in flight and is cleared, under the lock, only
// when nothing is left.
void ServerWebSocketSession::do_write() {
    // Whatever waits, up to one record's worth, goes in one write: a client
    // that fell behind catches up in few TLS records and socket writes.
    constexpr std::size_t BATCH_BYTES = stream_type::next_layer_type::GATHER_LIMIT;
    boost::container::small_vector<text, 8> batch;
    {
        std::scoped_lock lock(outbox_guard);
        std::size_t bytes = 0;
        while (!writing_ended && !outbox.empty() &&
               (batch.empty() || bytes + outbox.front()->size() <= BATCH_BYTES)) {
            bytes += outbox.front()->size();
            outbox_bytes -= outbox.front()->size();
            batch.push_back(std::move(outbox.front()));
            outbox.pop_front();
        }
        if (batch.empty()) {
            write_scheduled = false;
            return;
        }
    }
    boost::container::small_vector<net::const_buffer, 8> frames;
    for (const auto& frame : batch) frames.push_back(net::buffer(*frame));
    // A refused write ends writing. A started one reports back through `on_frames_written`, which
    // takes the next batch, so writes never overlap.
    if (!ws.next_layer().write_frames(frames)) stop_writing();
}

// Each completed write drains the next batch; the chain ends when `do_write` finds the outbox
// empty.
void ServerWebSocketSession::on_frames_written(beast::error_code ec) {
    if (ec) {
        stop_writing();
        return;
    }
    do_write();
}

// The flags are set in their own locked block because `drop_outbox` takes the same non-recursive
// mutex itself.
void ServerWebSocketSession::stop_writing() {
    {
        std::scoped_lock lock(outbox_guard);
        writing_ended = true;
        write_scheduled = false;
    }
    drop_outbox();  // what is still queued can never be sent
}

}  // namespace kovrin::ipn
