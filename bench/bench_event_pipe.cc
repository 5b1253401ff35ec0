// Publish-to-handler latency through the bus (evloop -> pipe -> handler) and
// the wakeups of an idle pipe. Run by hand: ./bench_event_pipe [events]
// (not a test; prints figures only).
//
// Ping-pong: one event at a time, the next published once the handler has
// seen the previous one, so every event meets an idle, sleeping worker.
// Burst: all events published back to back; a sample includes queueing.
// Idle: a pipe with nothing to do, watched for 2 seconds through the
// worker's own loop counter and its thread's voluntary context switches.

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/messaging/evloop.h"

namespace {

using namespace kovrin::messaging;
using clock_type = std::chrono::steady_clock;

double micros(clock_type::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void report(const char* name, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
    };
    std::printf("%-10s n=%zu  p50=%.1f us  p99=%.1f us  p99.9=%.1f us  max=%.1f us\n", name,
                samples.size(), at(0.50), at(0.99), at(0.999), samples.back());
}

long voluntary_switches(long tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

raw_event_ptr numbered(mt type, int32_t seq) {
    auto e = std::make_shared<raw_event>("bench");
    e->type = type;
    e->reserved_a = seq;  // the sample's index
    return e;
}

void ping_pong(int count) {
    const auto type = static_cast<mt>(901);
    std::vector<clock_type::time_point> sent(count);
    std::vector<double> samples(count);
    std::atomic<int> done{0};
    auto pipe = evloop::register_pipe();
    pipe->subscribe(type, [&](raw_event_ptr e) {
        samples[e->reserved_a] = micros(clock_type::now() - sent[e->reserved_a]);
        done.store(e->reserved_a + 1, std::memory_order_release);
        done.notify_one();
    });
    for (int i = 0; i < count; ++i) {
        sent[i] = clock_type::now();
        evloop::notify(numbered(type, i));
        done.wait(i, std::memory_order_acquire);
    }
    report("ping-pong", samples);
}

void burst(int count) {
    const auto type = static_cast<mt>(902);
    std::vector<clock_type::time_point> sent(count);
    std::vector<double> samples(count);
    std::atomic<int> done{0};
    auto pipe = evloop::register_pipe();
    pipe->subscribe(type, [&](raw_event_ptr e) {
        samples[e->reserved_a] = micros(clock_type::now() - sent[e->reserved_a]);
        if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) done.notify_one();
    });
    const auto start = clock_type::now();
    for (int i = 0; i < count; ++i) {
        sent[i] = clock_type::now();
        evloop::notify(numbered(type, i));
    }
    for (int seen = done.load(); seen < count; seen = done.load()) done.wait(seen);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    report("burst", samples);
    std::printf("%-10s %.0f events/s\n", "", count / seconds);
}

void idle() {
    const auto type = static_cast<mt>(903);
    std::atomic<long> worker_tid{0};
    auto pipe = evloop::register_pipe();
    pipe->subscribe(type, [&](raw_event_ptr) {
        worker_tid = syscall(SYS_gettid);
        worker_tid.notify_one();
    });
    // One event tells which thread is the worker; then nothing for 2 seconds.
    evloop::notify(numbered(type, 0));
    worker_tid.wait(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it go back to sleep
    const auto loops_before = pipe->wakeups();
    const long switches_before = voluntary_switches(worker_tid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("idle 2 s   worker loop wakeups=%llu  voluntary context switches=%ld\n",
                static_cast<unsigned long long>(pipe->wakeups() - loops_before),
                voluntary_switches(worker_tid) - switches_before);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: bench_event_pipe [events > 0]\n");
        return 1;
    }
    ping_pong(count);
    burst(count);
    idle();
    return 0;
}
