#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "daemon/ipn/command_gate.h"
#include "daemon/ipn/connection_limits.h"
#include "daemon/ipn/dh_parameters.h"
#include "daemon/ipn/instance_configuration.h"
#include "daemon/ipn/message_budget.h"
#include "daemon/ipn/raw_event.h"
#include "daemon/ipn/wire_answer.h"
#include "daemon/ipn/write_pass.h"
#include "daemon/messaging/event_pipe.h"
#include "daemon/messaging/raw_event.h"
#include "foundations/codes.h"

namespace kovrin::ipn {

class Server;
class ServerWebSocketSession;

using http_request = boost::beast::http::request<boost::beast::http::string_body>;
using http_response = boost::beast::http::response<boost::beast::http::string_body>;

// A handler of IPN messages of one topic from authenticated clients.
struct ServerSubscription {
    uint16_t topic = 0;
    std::function<void(Server*, ServerWebSocketSession*, std::shared_ptr<RawEvent>)> callback;
};

// One HTTPS and secure WebSocket endpoint: its threads, its WebSocket
// sessions, the HTTP handlers and WebSocket hooks of its owner, and the relay
// of every bus event to the authenticated WebSocket clients.
//
// The owner fills the public settings and registers handlers and hooks before
// `run`; they are read without a lock while the server runs.
class Server {
  public:
    using get_handler = std::function<bool(http_request&, http_response&)>;
    using post_handler_t = std::function<void(http_request&, http_response&)>;
    using connected_hook = std::function<void(Server&, ServerWebSocketSession&)>;
    using disconnected_hook =
        std::function<void(Server&, ServerWebSocketSession&, const std::string&)>;
    using subscription_callback = decltype(ServerSubscription::callback);

    static inline const std::string MIME_TYPE_HTML = "text/html";
    static inline const std::string MIME_TYPE_JAVASCRIPT = "text/javascript";
    static inline const std::string MIME_TYPE_CSS = "text/css";
    static inline const std::string MIME_TYPE_SVG = "image/svg+xml";
    static inline const std::string MIME_TYPE_PNG = "image/png";
    static inline const std::string MIME_TYPE_JSON = "application/json";
    static inline const std::string MIME_TYPE_CSV = "text/csv";
    static inline const std::string MIME_TYPE_PLAIN = "text/plain";

    // Threads that run remote commands (shell commands, HTTPS calls), so that
    // a slow one never holds an I/O thread. Everything else is answered on
    // the connection's own I/O thread.
    static constexpr unsigned HANDLER_THREADS = 8;
    // Remote commands waiting or running at once, in the whole server; past
    // it a command is answered 503 at once.
    static constexpr std::size_t COMMAND_LIMIT = 64;
    // Connections open at once: in total (lowered to fit the open-file limit
    // less DESCRIPTOR_RESERVE, which stays for files and commands) and per
    // source address. The bundle's programs use a few connections each.
    static constexpr std::size_t CONNECTION_LIMIT = 10000;
    static constexpr std::size_t CONNECTION_LIMIT_PER_ADDRESS = 1024;
    static constexpr std::size_t DESCRIPTOR_RESERVE = 512;
    // Bytes of WebSocket messages received in part, across all clients; past
    // it the newest holders lose their connections.
    static constexpr std::size_t PARTIAL_MESSAGES_LIMIT = 32 * 1024 * 1024;
    // How long a stop waits for running commands to finish and be answered.
    static constexpr std::chrono::seconds DRAIN_LIMIT{10};
    static inline const std::string BUSY_MESSAGE =
        "The daemon is busy: too many commands are waiting; try again later";
    static inline const std::string STOPPING_MESSAGE =
        "The daemon is stopping: the command was not run";

    // Settings as documented; nothing starts.
    Server(const kovrin::application& application, const uint16_t& port,
           std::shared_ptr<kovrin::InstanceConfiguration> configuration);
    // Stops the server (see `stop`) and detaches it from the bus.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Subscribes to the bus and starts the socket thread; returns at once.
    // A second call does nothing. Use `wait_ready` to learn how start-up went.
    void run();
    // Blocks until the server serves (true) or start-up failed (false: the TLS
    // context or the listener could not be built; already reported on the
    // console, the text is in `failure`). False at once if `run` was not called.
    bool wait_ready();
    // Why start-up failed; empty while starting or serving.
    std::string failure() const;
    // Stops accepting, starts no new command, waits up to DRAIN_LIMIT for the
    // running ones to finish and be answered, then joins every thread of the
    // server; open connections are dropped. Commands still running after the
    // limit are abandoned: their threads are not waited for, and what they
    // use stays allocated (see `abandoned_commands`). Only logs when not running.
    void stop();
    // True once a stop abandoned running commands: their threads still run,
    // and the owner must end the process (std::_Exit) instead of returning
    // through destructors that they could still reach.
    bool abandoned_commands() const;
    // Reads the certificate files again and serves them to new connections;
    // existing ones carry on. On failure (files missing, unreadable or not
    // matching) the certificate in use stays and the reason is logged: false.
    bool reload_certificate();
    // The TLS context that new connections use; null before `run` succeeds.
    std::shared_ptr<boost::asio::ssl::context> tls_context();

    // Queues `message` on every authenticated session (one shared copy).
    void broadcast(const std::string& message);
    // Queues the frames, in order, on every authenticated session.
    void broadcast(const std::vector<std::shared_ptr<const std::string>>& frames);
    // Publishes bus events a WebSocket client sent, in order: relayed to every
    // authenticated client at once from the sender's thread (so in order per
    // sender, without a hand-off to the bus worker), then queued for the
    // process's other bus pipes. False when a pipe's queue was full.
    bool publish(const std::vector<kovrin::messaging::raw_event_ptr>& events);
    // `broadcast` of the message's text form.
    void broadcast(std::shared_ptr<RawEvent> message);

    // Adds a handler for one IPN topic; must not be called from a callback.
    void subscribe(const uint16_t& topic, subscription_callback callback);
    // Adds one subscription per topic, in list order, each with its own copy.
    void subscribe(const std::vector<uint16_t>& topics, subscription_callback callback);
    // Called, in order, when a client reports ready (IPN topic 2).
    void hook_on_client_connected(connected_hook hook);
    // Called, in order, when a client's connection ends, with the reason
    // ("" for a close by the peer).
    void hook_on_client_disconnected(disconnected_hook hook);

    // Adds / removes a session of the registry that `broadcast` walks.
    void session_join(ServerWebSocketSession* session);
    void session_leave(ServerWebSocketSession* session);

    // True when the request runs a command (see `is_command`), which goes to
    // the handler pool; every other request is answered on its I/O thread.
    bool runs_command(const http_request& request) const;
    // The caps on connections, and the gate of remote commands.
    connection_limits& connections() { return connection_caps; }
    ipn::command_gate& commands() { return command_caps; }
    // What messages received in part hold, across the WebSocket sessions.
    message_budget& partial_messages() { return partial_caps; }
    // An answer that refuses a request: `status`, and the JSON
    // {"done":false,"message":...} with the Server header.
    static wire_answer refusal(unsigned version, bool keep_alive, boost::beast::http::status status,
                               const std::string& message);

    // Routes one request to the handlers and returns the full answer:
    // 400 for bad targets, missing handlers and other methods, 404 when no GET
    // handler answers, CORS headers for OPTIONS; always the Server header.
    wire_answer handle_request(http_request&& request);

    // Status 400, Content-Type text/html, body `message`.
    static void construct_bad_request_http_response(http_request& request, http_response& response,
                                                    const std::string& message);
    // Status 404, Content-Type text/html, "File <target> is not found on this server".
    static void construct_not_found_http_response(http_request& request, http_response& response);
    // The MIME type of a file by its extension (case matters); text/plain otherwise.
    static std::string get_mime_type(const std::string& path);

    std::shared_ptr<kovrin::messaging::event_pipe> pipe;
    // I/O threads: io_threads - 1 (at least 1), each with an I/O context of
    // its own; 0 chooses one thread per two processors.
    uint8_t io_threads = 8;
    // Called on the first I/O thread every `heartbeat_period` while the
    // server serves (the service manager's watchdog: a stuck I/O loop stops
    // it); never when the period is zero. Set before `run`.
    std::function<void()> heartbeat;
    std::chrono::microseconds heartbeat_period{0};
    boost::asio::ip::address address;
    uint16_t port;
    std::atomic<bool> running{false};
    std::atomic<bool> ready{false};
    std::thread socket_thread;
    std::unordered_set<ServerWebSocketSession*> sessions;
    std::mutex sessions_guard;
    kovrin::application application;
    std::string certificate_chain_file;
    std::string private_key_file;
    std::string verify_file;
    std::map<std::string, std::string> users;
    std::vector<get_handler> get_handlers;
    post_handler_t post_handler;
    // Which requests run commands; unset, every request is taken for one.
    std::function<bool(const http_request&)> is_command;
    std::shared_ptr<kovrin::InstanceConfiguration> configuration;
    std::mutex subscriptions_guard;
    std::vector<ServerSubscription> subscriptions;
    std::vector<connected_hook> connected_hooks;
    std::vector<disconnected_hook> disconnected_hooks;
    std::string dh_parameters = DH_PARAMETERS;

  private:
    friend class ServerHTTPSession;

    enum class startup { idle, starting, serving, failed };

    // Lets the bus relay reach the server only while it exists.
    struct relay_link {
        std::mutex guard;
        Server* server = nullptr;
    };

    static constexpr int EXPIRY_WARNING_DAYS = 14;
    // Sessions at a peak from which, once half have left, memory is given back.
    static constexpr std::size_t TRIM_CROWD = 64;
    std::size_t sessions_peak = 0;  // under sessions_guard
    bool crowd_leaving = false;     // under sessions_guard: trimmed since the last crowd

    void socket_thread_main();
    unsigned io_thread_count() const;
    // CONNECTION_LIMIT, lowered to fit the open-file limit.
    std::size_t connection_cap() const;
    // Logs the certificate's expiry; a warning when it is near.
    static void log_certificate(boost::asio::ssl::context& context);
    void relay(const kovrin::messaging::raw_event_ptr& event);
    // The frame that relays `event` to clients, the instance filled in.
    std::shared_ptr<const std::string> relay_frame(
        const kovrin::messaging::raw_event_ptr& event) const;
    void startup_done(startup outcome, const std::string& why);
    // `handle_request` that turns an escaping exception into a reported 500.
    wire_answer answer(http_request&& request);
    // Where HTTP sessions run `answer`; valid while the I/O threads run.
    boost::asio::thread_pool::executor_type handler_executor();

    mutable std::mutex state_guard;
    std::condition_variable state_changed;  // `stop` and start-up results
    startup state = startup::idle;
    std::string failure_text;

    // Held shared by `broadcast`; taken exclusively before the I/O context
    // goes, so that no session outlives it in a broadcast.
    std::shared_mutex io_guard;
    bool io_alive = false;
    boost::asio::thread_pool* handler_pool = nullptr;
    // One per I/O context, while it runs (under io_guard).
    std::vector<std::unique_ptr<write_pass<ServerWebSocketSession>>> passes;

    std::shared_ptr<relay_link> link;
    std::atomic<bool> commands_abandoned{false};

    std::mutex tls_guard;
    std::shared_ptr<boost::asio::ssl::context> tls;
    connection_limits connection_caps{CONNECTION_LIMIT, CONNECTION_LIMIT_PER_ADDRESS};
    ipn::command_gate command_caps{COMMAND_LIMIT};
    message_budget partial_caps{PARTIAL_MESSAGES_LIMIT};
};

}  // namespace kovrin::ipn
