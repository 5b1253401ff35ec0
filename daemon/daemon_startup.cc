#include "daemon/daemon_startup.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "daemon/ipn/server.h"
#include "daemon/ipn/websocket_session.h"
#include "daemon/messaging/events.h"
#include "daemon/messaging/evloop.h"
#include "daemon/remote_api.h"
#include "daemon/service_notifier.h"
#include "foundations/commons.h"
#include "foundations/console.h"
#include "foundations/exec.h"
#include "foundations/machine.h"
#include "instances/registry.h"
#include "instances/service_commands.h"

std::shared_ptr<kovrin::messaging::event_pipe> f_pipe;
std::atomic<bool> terminated{false};
namespace {

sigset_t daemon_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    return signals;
}

// Serves signals until a stop signal: SIGHUP reloads the certificate (the
// renewal hook sends it), SIGTERM and SIGINT end the wait.
void serve_signals(const sigset_t& signals, kovrin::ipn::Server& server,
                   kovrin::daemon::service_notifier& notifier) {
    while (!terminated) {
        int received = 0;
        if (sigwait(&signals, &received) != 0) continue;
        if (received == SIGHUP) {
            notifier.reload([&server] { return server.reload_certificate(); });
        } else {
            terminated = true;
        }
    }
}

// Each connection and command needs descriptors: the soft limit (often
// 1,024) is raised to the hard one, within which the server sets its caps.
void raise_open_file_limit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}
}  // namespace

// Blocked in this thread and, through inheritance, in every thread started
// afterwards, so that only sigwait below receives them; one that comes
// earlier waits. Commands start with the default mask (see exec).
void hold_daemon_signals() {
    const sigset_t signals = daemon_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void on_client_connected(kovrin::ipn::Server&, kovrin::ipn::ServerWebSocketSession& session) {
    kovrin::messaging::ev_broadcast_configurator_info info("configurator");
    session.send(info.raw_event()->dump());
}

bool routine_run() {
    hold_daemon_signals();  // already held when started from main
    const sigset_t signals = daemon_signals();
    raise_open_file_limit();
    f_pipe = kovrin::messaging::evloop::register_pipe();

    auto configuration = std::make_shared<kovrin::InstanceConfiguration>();
    configuration->instance = "configurator";
    configuration->device_name = global_device;
    configuration->os_name = global_os;

    auto server = std::make_unique<kovrin::ipn::Server>(
        kovrin::configurator, kovrin::commons::DAEMON_PORT, configuration);
    server->certificate_chain_file = kovrin::commons::CERTIFICATE_CHAIN;
    server->private_key_file = kovrin::commons::PRIVATE_KEY;
    if (kovrin::the_machine().exists(kovrin::commons::TRUSTED_CLIENTS_FILE))
        server->verify_file = kovrin::commons::TRUSTED_CLIENTS_FILE;

    try {
        exec(kovrin::instances::services::firewall_open());
    } catch (const std::exception& e) {
        // The firewall rule is a convenience; the daemon serves without it.
        kovrin::console::exception(e, "routine_run()");
    }

    server->get_handlers.push_back(on_http_request);
    server->post_handler = [](kovrin::ipn::http_request& request,
                              kovrin::ipn::http_response& response) {
        on_http_request(request, response);
    };
    server->is_command = is_remote_command;
    // One I/O thread per two processors: commands run on the handler pool,
    // and the bundle's programs, the daemon's own peers, share the machine.
    server->io_threads = 0;
    server->hook_on_client_connected(on_client_connected);
    kovrin::daemon::service_notifier notifier;
    // The service manager's watchdog is kept alive from an I/O thread, so a
    // stuck event loop gets the daemon restarted.
    server->heartbeat_period = kovrin::daemon::service_notifier::watchdog_interval();
    server->heartbeat = [&notifier] { notifier.watchdog(); };
    server->run();
    if (!server->wait_ready()) {
        server.reset();
        return false;
    }
    // Listening with the certificate loaded: a start that fails before this
    // fails for the service manager too.
    notifier.ready();

    serve_signals(signals, *server, notifier);
    notifier.stopping();
    server->stop();
    if (server->abandoned_commands()) {
        // Threads still wait in commands past the drain limit: end now, without
        // waiting for them or tearing down what they use. Their callers get
        // no answer; the service manager's stop ends what they started.
        std::cout.flush();
        std::_Exit(0);
    }
    server.reset();  // joins what is left of the server
    configuration.reset();
    return true;
}
