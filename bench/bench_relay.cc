// Relay latency of the IPN server on loopback and the wakeups of an idle
// server. Run by hand: ./bench_relay  (not a test; prints figures only).
//
// Latency: one WebSocket client publishes bus events one at a time; N other
// clients receive each relayed copy. A sample is the time from the start of
// the publisher's write to the arrival at one subscriber (clients run on one
// thread of this process, sharing the machine with the server).
// Wakeups: the sum of the context switches of every thread of the process
// over 10 seconds while the server runs with no client.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ipn/testing_support.h"
#include "daemon/messaging/evloop.h"

namespace {

using namespace kovrin::ipn::testing;
using clock_type = std::chrono::steady_clock;

const std::string FS = "\x1C";

// voluntary + involuntary context switches of every thread of this process.
std::pair<long, long> context_switches() {
    long voluntary = 0, involuntary = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                voluntary += std::stol(line.substr(line.find(':') + 1));
            } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                involuntary += std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return {voluntary, involuntary};
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// Arrival bookkeeping shared by the read loops (client I/O thread) and main.
struct arrivals {
    std::mutex guard;
    std::condition_variable changed;
    std::vector<clock_type::time_point> sent;
    std::vector<std::size_t> count;
    std::vector<double> samples_us;

    void record(std::size_t sequence, clock_type::time_point at) {
        std::scoped_lock lock(guard);
        if (sequence >= count.size()) return;
        samples_us.push_back(
            std::chrono::duration<double, std::micro>(at - sent[sequence]).count());
        ++count[sequence];
        changed.notify_all();
    }
};

// Reads messages forever on the client I/O thread; relayed events carry the
// sequence number as payload.
void read_loop(ws_client& client, std::shared_ptr<beast::flat_buffer> buffer, arrivals* sink) {
    client.ws.async_read(*buffer, [&client, buffer, sink](beast::error_code ec, std::size_t) {
        if (ec) return;
        const auto now = clock_type::now();
        const std::string text = beast::buffers_to_string(buffer->data());
        buffer->consume(buffer->size());
        if (sink && text.rfind("#100" + FS, 0) == 0) {
            // "#100" FS instance FS payload FS source
            const auto instance_end = text.find(FS, 5);
            const auto payload_end = text.find(FS, instance_end + 1);
            sink->record(std::stoul(text.substr(instance_end + 1, payload_end - instance_end - 1)),
                         now);
        }
        read_loop(client, buffer, sink);
    });
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

void latency(std::size_t subscribers, std::size_t messages) {
    test_certificate certificate;
    console_capture quiet;
    auto server =
        start_server(certificate, kovrin::application::configurator, configurator_identity());
    client_io io;
    arrivals sink;
    sink.sent.resize(messages);
    sink.count.assign(messages, 0);

    std::vector<std::unique_ptr<ws_client>> clients;
    // The read loops never end by themselves: on every way out, stop the
    // client thread first, then drop the connections while their I/O
    // context still exists.
    struct closer {
        client_io& io;
        std::vector<std::unique_ptr<ws_client>>& clients;
        ~closer() {
            io.stop();
            clients.clear();
        }
    } close_all{io, clients};
    for (std::size_t i = 0; i <= subscribers; ++i) {
        auto client = std::make_unique<ws_client>(io, server->port);
        if (client->open() || client->introduction().size() != 6) {
            std::cerr << "cannot open client " << i << "\n";
            return;
        }
        // Setting up hundreds of clients takes longer than the idle limit.
        auto limits = websocket::stream_base::timeout::suggested(beast::role_type::client);
        limits.idle_timeout = websocket::stream_base::none();
        client->ws.set_option(limits);
        clients.push_back(std::move(client));
    }
    auto& publisher = *clients.front();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        boost::asio::post(io.io, [&, i] {
            read_loop(*clients[i], std::make_shared<beast::flat_buffer>(),
                      i == 0 ? nullptr : &sink);
        });
    }

    for (std::size_t sequence = 0; sequence < messages; ++sequence) {
        const std::string text = "#100" + FS + FS + std::to_string(sequence) + FS;
        {
            std::scoped_lock lock(sink.guard);
            sink.sent[sequence] = clock_type::now();
        }
        if (publisher.send(text)) {
            std::cerr << "publisher failed\n";
            return;
        }
        std::unique_lock lock(sink.guard);
        if (!sink.changed.wait_for(lock, PATIENCE,
                                   [&] { return sink.count[sequence] == subscribers; })) {
            std::cerr << "message " << sequence << " reached " << sink.count[sequence] << " of "
                      << subscribers << "\n";
            return;
        }
    }
    std::vector<double> samples;
    {
        std::scoped_lock lock(sink.guard);
        samples = sink.samples_us;
    }
    std::printf("relay N=%-4zu messages=%-4zu samples=%-6zu p50=%8.1f us  p99=%8.1f us\n",
                subscribers, messages, samples.size(), percentile(samples, 0.50),
                percentile(samples, 0.99));
}

void idle_wakeups() {
    test_certificate certificate;
    console_capture quiet;
    auto server =
        start_server(certificate, kovrin::application::configurator, configurator_identity());
    // The daemon also keeps an idle bus pipe of its own.
    auto idle_pipe = kovrin::messaging::evloop::register_pipe();
    std::this_thread::sleep_for(1s);  // let start-up settle

    const auto before = context_switches();
    std::this_thread::sleep_for(10s);
    const auto after = context_switches();
    std::printf(
        "idle server, 10 s, %zu threads: voluntary switches %ld, involuntary %ld "
        "(this thread's own sleep counts 1)\n",
        thread_count(), after.first - before.first, after.second - before.second);
}

}  // namespace

int main() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;  // 500 clients need about 1000 descriptors
        setrlimit(RLIMIT_NOFILE, &files);
    }
    idle_wakeups();
    std::fflush(stdout);
    latency(1, 2000);
    latency(100, 300);
    latency(500, 100);
    return 0;
}
