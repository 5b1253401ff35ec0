#include "daemon/daemon_startup.h"

#include <signal.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "cli/registry.h"
#include "daemon/ipn/server.h"
#include "daemon/ipn/websocket_session.h"
#include "daemon/messaging/events.h"
#include "daemon/messaging/evloop.h"
#include "daemon/remote_api.h"
#include "foundations/console.h"
#include "foundations/exec.h"

std::shared_ptr<kovrin::messaging::event_pipe> f_pipe;
std::atomic<bool> terminated{false};
const char* const TRUSTED_CLIENTS_FILE = "/etc/kovrin-ng/trusted-clients.pem";

namespace {
constexpr uint16_t DAEMON_PORT = 45000;
const char* const CERTIFICATE_CHAIN = "/etc/letsencrypt/live/kovrin/fullchain.pem";
const char* const PRIVATE_KEY = "/etc/letsencrypt/live/kovrin/privkey.pem";

// Blocks the stop signals in this thread and, through inheritance, in every
// thread started afterwards, so that only sigwait below receives them.
sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    return stop_signals;
}

void wait_for_stop_signal(const sigset_t& stop_signals) {
    while (!terminated) {
        int received = 0;
        if (sigwait(&stop_signals, &received) == 0) terminated = true;
    }
}
}  // namespace

void on_client_connected(kovrin::ipn::Server&, kovrin::ipn::ServerWebSocketSession& session) {
    kovrin::messaging::ev_broadcast_configurator_info info("configurator");
    session.send(info.raw_event()->dump());
}

bool routine_run() {
    const sigset_t stop_signals = block_stop_signals();
    f_pipe = kovrin::messaging::evloop::register_pipe();

    auto configuration = std::make_shared<kovrin::InstanceConfiguration>();
    configuration->instance = "configurator";
    configuration->device_name = global_device;
    configuration->os_name = global_os;

    auto server = std::make_unique<kovrin::ipn::Server>(kovrin::configurator, DAEMON_PORT,
                                                        configuration);
    server->certificate_chain_file = CERTIFICATE_CHAIN;
    server->private_key_file = PRIVATE_KEY;
    std::error_code ec;
    if (std::filesystem::exists(TRUSTED_CLIENTS_FILE, ec)) server->verify_file = TRUSTED_CLIENTS_FILE;

    try {
        exec("sudo iptables -A INPUT -p tcp --dport 45000 -j ACCEPT");
    } catch (const std::exception& e) {
        // The firewall rule is a convenience; the daemon serves without it.
        kovrin::console::exception(e, "routine_run()");
    }

    server->get_handlers.push_back(on_http_request);
    server->post_handler = [](kovrin::ipn::http_request& request,
                              kovrin::ipn::http_response& response) {
        on_http_request(request, response);
    };
    server->hook_on_client_connected(on_client_connected);
    server->run();
    if (!server->wait_ready()) {
        server.reset();
        return false;
    }

    wait_for_stop_signal(stop_signals);
    server.reset();  // stops the server and joins its threads
    configuration.reset();
    return true;
}
