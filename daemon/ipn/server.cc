#include "daemon/ipn/server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <system_error>

#include "daemon/ipn/listener.h"
#include "daemon/ipn/text_frame.h"
#include "daemon/ipn/tls_context.h"
#include "daemon/ipn/websocket_session.h"
#include "daemon/messaging/evloop.h"
#include "foundations/console.h"
#include "foundations/exception.h"

namespace kovrin::ipn {

namespace net = boost::asio;
namespace console = kovrin::console;

namespace {

const std::string THREAD_LOG = "[ipn::Server::run()::socket_thread()] ";
const std::string STOP_LOG = "[ipn::Server::stop()] ";
const std::string RELOAD_LOG = "[ipn::Server::reload_certificate()] ";

// Runs the I/O context until it is stopped. A handler must not throw, but if
// one does the daemon reports it and goes on serving instead of aborting.
void run_io(net::io_context& ioc) {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const kovrin::exception& e) {
            console::exception(e, "kovrin::ipn::Server::run()::io_thread()");
        } catch (const std::exception& e) {
            console::exception(e, "kovrin::ipn::Server::run()::io_thread()");
        }
    }
}

// Calls `heartbeat` every `period` on the timer's I/O thread until the
// timer's context stops.
void beat(net::steady_timer& timer, std::chrono::microseconds period,
          const std::function<void()>& heartbeat) {
    timer.expires_after(period);
    timer.async_wait([&timer, period, &heartbeat](const boost::system::error_code& ec) {
        if (ec) return;
        heartbeat();
        beat(timer, period, heartbeat);
    });
}

std::string failure_of(const kovrin::exception& e) {
    return e.original_message.empty() ? e.what()
                                      : std::string(e.what()) + ": " + e.original_message;
}

}  // namespace

Server::Server(const kovrin::application& application_, const uint16_t& port_,
               std::shared_ptr<kovrin::InstanceConfiguration> configuration_)
    : address(net::ip::make_address("0.0.0.0")),
      port(port_),
      application(application_),
      configuration(std::move(configuration_)),
      link(std::make_shared<relay_link>()) {
    link->server = this;
}

Server::~Server() {
    {
        std::scoped_lock lock(link->guard);
        link->server = nullptr;
    }
    if (running) stop();
}

bool Server::abandoned_commands() const { return commands_abandoned; }

void Server::run() {
    if (running.exchange(true)) return;
    ready = false;
    {
        std::scoped_lock lock(state_guard);
        state = startup::starting;
        failure_text.clear();
    }
    pipe = kovrin::messaging::evloop::register_pipe();
    pipe->subscribe(kovrin::messaging::mt::all, [l = link](kovrin::messaging::raw_event_ptr event) {
        std::scoped_lock lock(l->guard);
        if (l->server) l->server->relay(event);
    });
    socket_thread = std::thread(&Server::socket_thread_main, this);
}

bool Server::wait_ready() {
    std::unique_lock lock(state_guard);
    state_changed.wait(lock, [this] { return state != startup::starting; });
    return state == startup::serving;
}

std::string Server::failure() const {
    std::scoped_lock lock(state_guard);
    return failure_text;
}

void Server::startup_done(startup outcome, const std::string& why) {
    {
        std::scoped_lock lock(state_guard);
        state = outcome;
        failure_text = why;
    }
    state_changed.notify_all();
}

void Server::stop() {
    if (!running) {
        console::log(STOP_LOG + "Ignoring command to stop because we're not running");
        return;
    }
    console::log(STOP_LOG + "Stopping IPN Server...");
    {
        std::scoped_lock lock(state_guard);
        running = false;
        ready = false;
    }
    state_changed.notify_all();
    if (socket_thread.joinable()) socket_thread.join();
    {
        std::scoped_lock lock(state_guard);
        state = startup::idle;
    }
    console::log(STOP_LOG + "IPN Server stopped");
}

void Server::socket_thread_main() {
    console::log(THREAD_LOG + "Thread started");
    // One I/O context per I/O thread: a connection lives on one thread, so its
    // handlers run in turn without a strand, and work handed to a connection
    // from its own thread never wakes another. Declared in reverse order of
    // their end: the handler pool goes first (its waiting jobs hold
    // connections), then the I/O contexts.
    const unsigned count = io_thread_count() - 1;
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
    for (unsigned i = 0; i < count; ++i) {
        contexts.push_back(std::make_unique<net::io_context>(1));
        keep_running.push_back(net::make_work_guard(*contexts.back()));
    }
    // Ends before the contexts it waits on.
    std::optional<net::steady_timer> heartbeat_timer;
    std::unique_ptr<net::thread_pool> pool;
    std::vector<std::thread> workers;
    std::shared_ptr<ServerBeastListener> listener;
    try {
        auto context = std::make_shared<net::ssl::context>(
            make_tls_context(certificate_chain_file, private_key_file, dh_parameters, verify_file));
        log_certificate(*context);
        {
            std::scoped_lock lock(tls_guard);
            tls = std::move(context);
        }
        connection_caps.set_total(connection_cap());
        command_caps.open();
        std::vector<net::io_context*> places;
        for (auto& ioc : contexts) places.push_back(ioc.get());
        listener = std::make_shared<ServerBeastListener>(*this, std::move(places),
                                                         net::ip::tcp::endpoint{address, port});
        if (!listener->listening()) {
            throw kovrin::exception(
                "Cannot listen on " + address.to_string() + ":" + std::to_string(port),
                listener->failure(), "kovrin::ipn::ServerBeastListener::constructor");
        }
        listener->run();
        pool = std::make_unique<net::thread_pool>(HANDLER_THREADS);
        {
            std::unique_lock lock(io_guard);
            io_alive = true;
            handler_pool = pool.get();
            for (auto& ioc : contexts)
                passes.push_back(std::make_unique<write_pass<ServerWebSocketSession>>(*ioc));
        }
        // Armed before its context's thread runs, so only that thread touches it.
        if (heartbeat && heartbeat_period.count() > 0 && !contexts.empty()) {
            heartbeat_timer.emplace(*contexts.front());
            beat(*heartbeat_timer, heartbeat_period, heartbeat);
        }
        for (unsigned i = 0; i < count; ++i) {
            console::log(THREAD_LOG + "Starting IOC #" + std::to_string(count + 1 - i));
            workers.emplace_back(run_io, std::ref(*contexts[i]));
        }
        ready = true;
        startup_done(startup::serving, "");
    } catch (const kovrin::exception& e) {
        console::exception(e, "kovrin::ipn::Server::run()::socket_thread()");
        startup_done(startup::failed, failure_of(e));
    } catch (const std::system_error& e) {  // a thread could not be started
        console::exception(e, "kovrin::ipn::Server::run()::socket_thread()");
        startup_done(startup::failed, e.what());
    }

    if (!workers.empty() && ready) {
        std::unique_lock lock(state_guard);
        state_changed.wait(lock, [this] { return !running; });
    }
    // Stop in order: no new connection, no new command, then the running
    // commands finish and their answers are written before the threads go.
    command_caps.close();
    if (listener) listener->stop();
    const bool abandon = !workers.empty() && !command_caps.wait_idle(DRAIN_LIMIT);
    if (abandon) {
        console::log(STOP_LOG + "Commands still running after " +
                     std::to_string(DRAIN_LIMIT.count()) + " s are abandoned");
    }
    ready = false;
    for (auto& ioc : contexts) ioc->stop();
    for (std::size_t k = 0; k < workers.size(); ++k) {
        console::log(THREAD_LOG + "Awaiting IOC #" + std::to_string(k + 1) + " to finish...");
        workers[k].join();
    }
    if (pool) {
        pool->stop();  // no waiting job starts
        if (!abandon) pool->join();
    }
    {
        std::unique_lock lock(io_guard);
        io_alive = false;
        handler_pool = nullptr;
        passes.clear();  // the stopped contexts run none of their queued steps again
    }
    if (abandon) {
        // The threads still in a command hold its connection, which belongs
        // to an I/O context: the pool and the stopped contexts stay, unused,
        // for the owner to end the process without waiting for them.
        static_cast<void>(pool.release());
        for (auto& ioc : contexts) static_cast<void>(ioc.release());
        commands_abandoned = true;
    }
    pool.reset();
    keep_running.clear();
    listener.reset();
    console::log(THREAD_LOG + "Thread finished");
}

unsigned Server::io_thread_count() const {
    // Every thread more hands events between threads: a relayed event then
    // wakes each thread whose clients get it. Half the processors, at least one.
    if (io_threads == 0) return std::max(2U, std::thread::hardware_concurrency() / 2 + 1);
    return io_threads > 1 ? io_threads : 2;
}

std::size_t Server::connection_cap() const {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return CONNECTION_LIMIT;
    const auto usable = files.rlim_cur > DESCRIPTOR_RESERVE + 16
                            ? static_cast<std::size_t>(files.rlim_cur) - DESCRIPTOR_RESERVE
                            : std::size_t{16};
    return std::min(CONNECTION_LIMIT, usable);
}

std::shared_ptr<net::ssl::context> Server::tls_context() {
    std::scoped_lock lock(tls_guard);
    return tls;
}

bool Server::reload_certificate() {
    try {
        auto context = std::make_shared<net::ssl::context>(
            make_tls_context(certificate_chain_file, private_key_file, dh_parameters, verify_file));
        console::log(RELOAD_LOG + "Certificate reloaded from " + certificate_chain_file);
        log_certificate(*context);
        std::scoped_lock lock(tls_guard);
        tls = std::move(context);
        return true;
    } catch (const kovrin::exception& e) {
        console::log(RELOAD_LOG + "The certificate could not be reloaded, the one in use stays: " +
                     failure_of(e));
    } catch (const std::exception& e) {
        console::log(RELOAD_LOG +
                     "The certificate could not be reloaded, the one in use stays: " + e.what());
    }
    return false;
}

void Server::log_certificate(net::ssl::context& context) {
    const certificate_validity validity = validity_of(context);
    if (validity.not_after.empty()) return;
    const std::string text = "The certificate expires on " + validity.not_after + " (" +
                             std::to_string(validity.days_left) + " days left)";
    if (validity.days_left < EXPIRY_WARNING_DAYS) {
        console::log("WARNING: " + text + ": renew it");
    } else {
        console::log(text);
    }
}

void Server::relay(const kovrin::messaging::raw_event_ptr& event) {
    if (ready) broadcast({relay_frame(event)});
}

ServerWebSocketSession::text Server::relay_frame(
    const kovrin::messaging::raw_event_ptr& event) const {
    if (!event->instance.empty()) return text_frame(event->dump());
    // The event is shared with other pipes: fill the instance in on a copy.
    kovrin::messaging::raw_event named = *event;
    named.instance = configuration->instance;
    return text_frame(named.dump());
}

void Server::broadcast(const std::string& message) { broadcast({text_frame(message)}); }

void Server::broadcast(const std::vector<ServerWebSocketSession::text>& frames) {
    std::shared_lock io(io_guard);
    if (!io_alive) return;
    std::vector<std::shared_ptr<ServerWebSocketSession>> targets;
    {
        std::scoped_lock lock(sessions_guard);
        targets.reserve(sessions.size());
        for (auto* session : sessions) {
            if (!session->authenticated) continue;
            // A session whose destructor already runs cannot be locked.
            if (auto alive = session->weak_from_this().lock()) targets.push_back(std::move(alive));
        }
    }
    // The sessions whose outbox was idle, by the thread they run on: each
    // thread's pass starts their writes once the events that follow these
    // closely are queued too.
    std::vector<std::vector<std::shared_ptr<ServerWebSocketSession>>> wake(passes.size());
    for (auto& session : targets) {
        if (!session->queue(frames)) continue;
        std::size_t k = 0;
        while (k < passes.size() && passes[k]->home() != session->home()) ++k;
        if (k < passes.size()) {
            wake[k].push_back(std::move(session));
        } else {
            net::dispatch(session->ws.get_executor(), [session] { session->write_queued(); });
        }
    }
    for (std::size_t k = 0; k < passes.size(); ++k)
        if (!wake[k].empty()) passes[k]->add(wake[k]);
}

bool Server::publish(const std::vector<kovrin::messaging::raw_event_ptr>& events) {
    if (ready) {
        std::vector<ServerWebSocketSession::text> frames;
        frames.reserve(events.size());
        for (const auto& event : events) frames.push_back(relay_frame(event));
        broadcast(frames);
    }
    bool all_queued = true;
    for (const auto& event : events)
        all_queued = kovrin::messaging::evloop::notify_others(event, pipe.get()) && all_queued;
    return all_queued;
}

void Server::broadcast(std::shared_ptr<RawEvent> message) { broadcast(message->dump()); }

void Server::subscribe(const uint16_t& topic, subscription_callback callback) {
    std::scoped_lock lock(subscriptions_guard);
    subscriptions.push_back(ServerSubscription{topic, std::move(callback)});
}

void Server::subscribe(const std::vector<uint16_t>& topics, subscription_callback callback) {
    std::scoped_lock lock(subscriptions_guard);
    for (const auto topic : topics) subscriptions.push_back(ServerSubscription{topic, callback});
}

void Server::hook_on_client_connected(connected_hook hook) {
    connected_hooks.push_back(std::move(hook));
}

void Server::hook_on_client_disconnected(disconnected_hook hook) {
    disconnected_hooks.push_back(std::move(hook));
}

void Server::session_join(ServerWebSocketSession* session) {
    std::scoped_lock lock(sessions_guard);
    sessions.insert(session);
    sessions_peak = std::max(sessions_peak, sessions.size());
}

void Server::session_leave(ServerWebSocketSession* session) {
    bool many_left = false;
    {
        std::scoped_lock lock(sessions_guard);
        sessions.erase(session);
        // Once most of a crowd has gone, the memory its sessions held goes
        // back to the system instead of staying with the process; once the
        // last of it has gone, what the stragglers held goes back too.
        if (sessions_peak >= TRIM_CROWD && sessions.size() * 2 < sessions_peak) {
            sessions_peak = sessions.size();
            crowd_leaving = true;
            many_left = true;
        } else if (crowd_leaving && sessions.empty()) {
            crowd_leaving = false;
            many_left = true;
        }
    }
    if (many_left) malloc_trim(0);
}

net::thread_pool::executor_type Server::handler_executor() { return handler_pool->get_executor(); }

}  // namespace kovrin::ipn
