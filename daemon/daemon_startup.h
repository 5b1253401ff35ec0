#pragma once

#include <atomic>
#include <memory>

#include "daemon/messaging/event_pipe.h"

namespace kovrin::ipn {
class Server;
class ServerWebSocketSession;
}  // namespace kovrin::ipn

// The daemon's own bus pipe: registered, subscribed to nothing.
extern std::shared_ptr<kovrin::messaging::event_pipe> f_pipe;
// Set when the daemon is told to stop (SIGTERM or SIGINT).
extern std::atomic<bool> terminated;

// Blocks the stop and reload signals (SIGTERM, SIGINT, SIGHUP) in the calling
// thread and every thread it starts, so that they wait for the daemon instead
// of ending it while it starts up; `routine_run` then serves them. Called
// first thing once the command is known to be `run`.
void hold_daemon_signals();

// The configurator daemon: serves port 45000 until SIGTERM or SIGINT, then
// stops the server and returns true. False when the server cannot start
// (certificate unreadable, port taken), so the service manager retries.
bool routine_run();

// The connected hook: sends the configurator information to that client.
void on_client_connected(kovrin::ipn::Server& server, kovrin::ipn::ServerWebSocketSession& session);
