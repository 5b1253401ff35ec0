// WebSocket relay benchmark client: N subscribers and one publisher over wss
// in one process on one thread, so that the server, not the client, is what
// a run measures at hundreds of thousands of deliveries per second.
//
// Modes:
//   relay  closed loop: the publisher sends the next event once every
//          subscriber has the previous one; prints p50/p99 publisher-to-
//          subscriber latency, deliveries/s, lost, duplicated, out of order.
//   burst  the publisher queues every event at once; prints the time until
//          the last subscriber has the last event, deliveries/s and the
//          server's RSS before, at its peak and after (--server-pid).
//   idle   connects, proves every client receives, prints "ready N" and
//          holds the connections without traffic until SIGTERM/SIGINT.
//
// The server relays every text beginning with "#" (type 0x1C instance 0x1C
// payload 0x1C source) to every client, the sender included, and may fill in
// the instance. Introduction texts and other traffic lack this run's tag in
// the payload and are skipped.
//
// Figures go to stdout as "name value unit"; progress to stderr. Exit 0 ok,
// 1 lost/duplicated/corrupt, 2 setup failure.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/program_options.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/ipn/masked_frame.h"
#include "daemon/ipn/tls_stream.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

struct options {
    std::string host = "127.0.0.1";
    unsigned short port = 45000;
    std::string path = "/";
    std::string mode = "relay";
    std::size_t subs = 10;
    std::size_t events = 2000;
    std::size_t warmup = 50;
    // Seconds to wait before giving up on an event that has not yet reached every subscriber. In
    // the closed loop, arm_stall then moves on to the next event. During the drain, check_drain
    // ends the run after this long with no arrival.
    double grace = 5;
    double timeout = 120;
    unsigned type = 100;
    std::size_t pad = 0;
    // run computes the default as min(4, ceil(connections / 1000)). For example, 2,500 subscribers
    // plus the publisher make 2,501 connections, which gives 3 addresses.
    std::size_t sources = 0;  // 0: one per 1,000 connections, at most 4
    // run starts this many connects at once. Each successful connect starts the next one, so no
    // more than this many handshakes are in flight.
    std::size_t concurrency = 64;
    // Zero or negative turns RSS sampling off: rss_kb then returns -1, and sample_rss returns at
    // once.
    int server_pid = 0;
    bool quiet = false;
};

// Negative when to precedes from.
double since_us(steady::time_point from, steady::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// std::stol skips the spaces after "VmRSS:" and stops at " kB", so the value is in kilobytes.
// Returns -1 when there is no pid or no such line.
long rss_kb(int pid) {
    if (pid <= 0) return -1;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// User plus system CPU time of the whole process in seconds. The two seconds fields are added to
// the two microsecond fields divided by a million.
double process_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Nearest-rank percentile of sorted samples.
double percentile(const std::vector<float>& sorted, double p) {
    // An empty vector gives NAN, so finish prints "nan" instead of indexing out of range.
    if (sorted.empty()) return NAN;
    // For example, p = 99 and 2,000 samples give rank 1980, which reads index 1979. The clamp to 1
    // keeps p = 0 at the first element.
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * sorted.size()));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

class bench;

// One WebSocket connection over TLS. start, on_connect, on_tls and on_upgrade run in sequence, and
// then read loops until an error. Each handler captures shared_from_this, so the client lives
// while any operation is pending. Results reach bench through owner_.
class client : public std::enable_shared_from_this<client> {
  public:
    client(bench& owner, std::size_t index, asio::io_context& io)
        : owner_(owner), index_(index), socket_(io.get_executor()) {}

    void start(const tcp::endpoint& server, const asio::ip::address& source);
    void send(std::string text);

  private:
    void on_connect(beast::error_code ec);
    void on_tls(beast::error_code ec);
    void on_upgrade(beast::error_code ec);
    void fail(const char* what, beast::error_code ec);
    void read();
    void write_next();

    bench& owner_;
    std::size_t index_;
    // Until connected; then the TLS stream's. The same TLS layer as the
    // daemon's (OpenSSL on the socket itself), so that at hundreds of
    // thousands of deliveries per second this client costs less per
    // delivery than the servers it measures.
    kovrin::ipn::connection_socket socket_;
    // Empty until the TCP connect succeeds; on_connect then moves socket_ into it.
    std::optional<websocket::stream<kovrin::ipn::tls_stream>> ws_;
    beast::flat_buffer in_;
    std::deque<std::string> outbox_;
    // A member rather than a local because it must stay alive until the gathered async_write
    // completes.
    std::string gathered_;  // frames of several texts in one write
    // True while a write is pending, so only one write is ever outstanding. send only starts
    // write_next when this is false.
    bool writing_ = false;
    // Set after the WebSocket handshake. fail uses it to report closed rather than connect_failed,
    // and write_next stops sending once it is cleared.
    bool open_ = false;
};

// Relay runs connect, probe, warmup (optional), measure, drain, done. Idle runs connect, probe,
// idle. Burst passes through measure into drain inside start_burst.
enum class phase { connect, probe, warmup, measure, drain, idle, done };

// Owns the io_context that every client runs on, so all callbacks and counters share one thread
// and need no locks. Clients report back through connected, connect_failed, closed and message.
class bench {
  public:
    explicit bench(options o)
        : opt(std::move(o)),
          tls_(ssl::context::tls_client),
          hard_(io_),
          step_(io_),
          signals_(io_, SIGINT, SIGTERM) {
        // Peers are not verified, and min and max together pin the protocol to TLS 1.3 only.
        tls_.set_verify_mode(ssl::verify_none);  // the servers use test certificates
        SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(tls_.native_handle(), TLS1_3_VERSION);
        std::random_device rd;
        char tag[16];
        // "wsb" plus eight hex digits fills eleven of the sixteen bytes. message uses this per-run
        // tag to pick out this run's texts on a shared server.
        std::snprintf(tag, sizeof tag, "wsb%08x", rd());
        tag_ = tag;
        n_ = opt.subs;
        // Idle mode measures nothing, so it sizes no per-event arrays.
        m_ = opt.mode == "idle" ? 0 : opt.events;
    }

    int run();

    // Called by clients.
    void connected(std::size_t index, const std::string& tls_info);
    void connect_failed(std::size_t index, const std::string& why);
    void closed(std::size_t index, const std::string& why);
    void message(std::size_t index, std::string_view text);
    // Public so clients can read the URL path. It is declared before io_, so it is initialised
    // first.
    const options opt;
    ssl::context& tls() { return tls_; }

  private:
    void connect_next();
    void send_probe();
    void send_warmup(std::size_t k);
    void send_measured(std::size_t k);
    void advance_closed();
    void arm_stall();
    // The closed loop's measured phase begins with its first event.
    void start_measuring();
    void start_burst();
    void sample_rss();
    void check_drain();
    void finish(const char* why);
    void setup_failure(const char* why);
    std::string event_text(char ph, std::size_t seq) const;
    void log(const std::string& s) const {
        if (!opt.quiet) std::cerr << "[client] " << s << "\n";
    }

    asio::io_context io_;
    ssl::context tls_;
    // hard_ bounds the whole run. step_ is shared by the probe resend, the stall timer and the
    // drain poll. expires_after cancels any pending wait on it, and each of those handlers ignores
    // the aborted error code.
    asio::steady_timer hard_, step_;
    asio::signal_set signals_;
    std::string tag_;
    // n_ is the number of subscribers and m_ the number of measured events. The publisher is
    // clients_[n_].
    std::size_t n_, m_;
    phase phase_ = phase::connect;
    std::vector<std::shared_ptr<client>> clients_;
    std::vector<tcp::endpoint> targets_;
    std::vector<asio::ip::address> sources_;
    // next_connect_ is the index of the next client whose connect has not yet started.
    std::size_t next_connect_ = 0, connected_ = 0, failed_ = 0;
    steady::time_point start_ = steady::now(), connect_done_;
    std::string tls_info_;

    // One flag per client, the publisher included. probe_ready_ counts the flags that are set, and
    // probe_seq_ numbers the probe texts.
    std::vector<std::uint8_t> probe_seen_;
    std::size_t probe_ready_ = 0, probe_seq_ = 0;
    // For each warm-up event, how many subscribers received it. It has at least one slot, even
    // with --warmup 0.
    std::vector<std::size_t> warm_count_;
    std::size_t warm_k_ = 0;

    std::vector<steady::time_point> sent_at_;
    // For example, with m = 2000, subscriber 3 and event 7 map to index 6007. A non-NaN slot that
    // is hit again counts as a duplicate.
    std::vector<float> latency_;          // subscriber s, event k -> [s * m + k], NAN = not yet
    std::vector<std::uint32_t> got_;      // subscribers that have event k
    // The highest measured sequence each client has seen, or -1 before any; used to count
    // out-of-order arrivals.
    std::vector<std::int64_t> last_seq_;  // per client
    // Whether the publisher has received its own copy of event k.
    std::vector<std::uint8_t> self_got_;
    // k_ is the closed loop's current event. complete_ counts events that reached all n_
    // subscribers.
    std::size_t k_ = 0, delivered_ = 0, self_delivered_ = 0, duplicates_ = 0, out_of_order_ = 0,
                corrupt_ = 0, disconnects_ = 0, complete_ = 0;
    steady::time_point first_send_, last_recv_, last_progress_;
    double cpu0_ = 0;
    long rss_before_ = -1, rss_peak_ = -1;
    bool finished_ = false;
    int exit_ = 0;
};

// ----------------------------------------------------------------- client

void client::start(const tcp::endpoint& server, const asio::ip::address& source) {
    // The socket is bound to a chosen loopback source with port 0, so the kernel picks the port.
    // Spreading connections over several source addresses gives each address its own range of
    // ephemeral ports.
    beast::error_code ec;
    socket_.open(tcp::v4(), ec);
    if (!ec) socket_.bind(tcp::endpoint(source, 0), ec);
    // open_ is still false, so this reaches connect_failed, which ends the run with exit code 2.
    if (ec) return fail("bind", ec);
    // A connection that never completes is ended by the run's hard timeout.
    socket_.async_connect(
        server, [self = shared_from_this()](beast::error_code error) { self->on_connect(error); });
}

void client::on_connect(beast::error_code ec) {
    if (ec) return fail("connect", ec);
    // Disables Nagle's algorithm so small texts leave at once.
    socket_.set_option(tcp::no_delay(true));
    // socket_ moves into the TLS stream here and is not used again.
    ws_.emplace(std::move(socket_), owner_.tls(), beast::role_type::client);
    // Sends "localhost" as the TLS server name before the handshake.
    SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), "localhost");
    ws_->next_layer().async_handshake(
        [self = shared_from_this()](beast::error_code error) { self->on_tls(error); });
}

void client::on_tls(beast::error_code ec) {
    if (ec) return fail("tls handshake", ec);
    auto limits = websocket::stream_base::timeout::suggested(beast::role_type::client);
    limits.keep_alive_pings = false;  // an idle client stays silent
    // No idle timeout, so an idle-mode client is never closed from this side for silence.
    limits.idle_timeout = websocket::stream_base::none();
    ws_->set_option(limits);
    ws_->read_message_max(16 * 1024 * 1024);
    // Without auto-fragmentation, each text leaves as a single frame.
    ws_->auto_fragment(false);
    ws_->async_handshake(
        "localhost", owner_.opt.path,
        [self = shared_from_this()](beast::error_code error) { self->on_upgrade(error); });
}

void client::on_upgrade(beast::error_code ec) {
    if (ec) return fail("websocket handshake", ec);
    // Set before reporting, so any later failure counts as a lost connection rather than a failed
    // connect.
    open_ = true;
    ws_->text(true);
    auto* native = ws_->next_layer().native_handle();
    // Reports the negotiated version and cipher. connected keeps only the first report it
    // receives.
    owner_.connected(index_, std::string(SSL_get_version(native)) + " " +
                                 SSL_CIPHER_get_name(SSL_get_current_cipher(native)));
    read();
}

void client::fail(const char* what, beast::error_code ec) {
    std::string why = std::string(what) + ": " + ec.message();
    if (open_) {
        open_ = false;
        owner_.closed(index_, why);
    } else {
        owner_.connect_failed(index_, why);
    }
}

void client::read() {
    // Only one read is pending at a time. The view handed to message points into in_ and is valid
    // only during that call, because the buffer is consumed right after.
    ws_->async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->fail("read", ec);
        auto data = self->in_.cdata();
        self->owner_.message(self->index_,
                             std::string_view(static_cast<const char*>(data.data()), data.size()));
        self->in_.consume(self->in_.size());
        self->read();
    });
}

void client::send(std::string text) {
    // If a write is already pending, its completion handler calls write_next and picks this text
    // up.
    outbox_.push_back(std::move(text));
    if (!writing_) write_next();
}

void client::write_next() {
    // On a closed connection the queue is kept but nothing more is sent.
    if (outbox_.empty() || !open_) {
        writing_ = false;
        return;
    }
    writing_ = true;
    if (outbox_.size() > 1) {
        // Several texts wait (a burst): they leave as frames of one write, as
        // a sender that queues them at once has them go (the Node client's
        // sends are gathered the same way), so the publisher is not held to
        // one text per turn of this busy thread. Nothing else writes on this
        // connection meanwhile: the servers measured send no pings.
        constexpr std::size_t GATHER = 256 * 1024;
        gathered_.clear();
        std::size_t count = 0;
        // Appends texts until the queue is empty or 256 KiB is reached. The last text may push the
        // buffer past the limit, since the size is checked before each append.
        while (count < outbox_.size() && gathered_.size() < GATHER)
            kovrin::ipn::testing::append_masked_text_frame(gathered_, outbox_[count++]);
        // Writes the prepared frames straight to the TLS layer, bypassing the WebSocket stream's
        // own write.
        asio::async_write(ws_->next_layer(), asio::buffer(gathered_),
                          [self = shared_from_this(), count](beast::error_code ec, std::size_t) {
                              if (ec) return self->fail("write", ec);
                              // Only the texts that went out are removed. Texts queued during the
                              // write stay for the next turn.
                              self->outbox_.erase(self->outbox_.begin(),
                                                  self->outbox_.begin() + count);
                              self->write_next();
                          });
        return;
    }
    // A single waiting text goes through the WebSocket stream as one ordinary message.
    ws_->async_write(asio::buffer(outbox_.front()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->fail("write", ec);
                         self->outbox_.pop_front();
                         self->write_next();
                     });
}

// ----------------------------------------------------------------- bench

std::string bench::event_text(char ph, std::size_t seq) const {
    // This wall-clock timestamp follows the "_" after the sequence number. message parses only up
    // to that "_", so the timestamp just makes each text distinct.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // The text is "#" and the type, then FS, an empty instance and FS, then tag, phase letter,
    // sequence, "_" and timestamp, and finally FS with an empty source. For example, measured
    // event 7 gives "#100", FS, FS, tag, "m7_", microseconds, FS.
    std::string text = "#" + std::to_string(opt.type) + "\x1C\x1C" + tag_ + ph +
                       std::to_string(seq) + "_" + std::to_string(us);
    if (opt.pad > 0) text += "_" + std::string(opt.pad, 'x');
    text += "\x1C";
    return text;
}

int bench::run() {
    boost::system::error_code bad;
    auto address = asio::ip::make_address(opt.host, bad);
    // Only 127.x.x.x is accepted: the top byte of the address must be 127.
    if (bad || !address.is_v4() || (address.to_v4().to_uint() >> 24) != 127) {
        std::cerr << "error: --host must be an IPv4 loopback address\n";
        return 2;
    }
    // One more than the subscriber count, because the publisher is the last client.
    const std::size_t total = n_ + 1;  // index n_ is the publisher
    std::size_t sources =
        opt.sources ? opt.sources : std::min<std::size_t>(4, (total + 999) / 1000);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, sources); ++i) {
        sources_.push_back(asio::ip::address_v4(0x7F000001u + static_cast<unsigned>(i)));
    }
    targets_.emplace_back(address, opt.port);

    probe_seen_.assign(total, 0);
    last_seq_.assign(total, -1);
    warm_count_.assign(std::max<std::size_t>(1, opt.warmup), 0);
    // Per-event arrays are sized only when events are measured.
    if (opt.mode != "idle") {
        sent_at_.resize(m_);
        latency_.assign(n_ * m_, NAN);
        got_.assign(m_, 0);
        self_got_.assign(m_, 0);
    }
    for (std::size_t i = 0; i < total; ++i)
        clients_.push_back(std::make_shared<client>(*this, i, io_));

    hard_.expires_after(std::chrono::milliseconds(static_cast<long>(opt.timeout * 1000)));
    hard_.async_wait([this](beast::error_code ec) {
        if (ec) return;
        log("hard timeout reached");
        // A timeout during measure or drain still prints figures. During connect, probe or warmup
        // it is a setup failure with exit code 2. In idle, hard_ has already been cancelled.
        if (phase_ == phase::measure || phase_ == phase::drain) {
            finish("timeout");
        } else if (phase_ != phase::idle && phase_ != phase::done) {
            setup_failure("timeout");
        }
    });
    signals_.async_wait([this](beast::error_code ec, int) {
        if (ec) return;
        std::fflush(stdout);
        // std::_Exit skips destructors. The exit code is the one finish stored, or 0 if no run has
        // finished.
        std::_Exit(finished_ ? exit_ : 0);  // leaving: the kernel closes every connection
    });
    log("run " + tag_ + ": wss://" + opt.host + ":" + std::to_string(opt.port) + opt.path +
        " mode=" + opt.mode + " subs=" + std::to_string(n_) + " events=" + std::to_string(m_) +
        " sources=" + std::to_string(sources_.size()));
    // Starts the first batch of connects. Each connected callback starts one more until every
    // client has been started.
    for (std::size_t i = 0; i < std::min(opt.concurrency, total); ++i) connect_next();
    io_.run();
    return exit_;
}

void bench::connect_next() {
    if (next_connect_ >= clients_.size()) return;
    auto i = next_connect_++;
    // Sources are used in turn: client i takes sources_[i % number of sources].
    clients_[i]->start(targets_[0], sources_[i % sources_.size()]);
}

void bench::connected(std::size_t, const std::string& tls_info) {
    if (tls_info_.empty()) tls_info_ = tls_info;
    ++connected_;
    // Until every client has reported, each success starts another connect. A failure has already
    // exited through setup_failure.
    if (connected_ + failed_ < clients_.size()) {
        connect_next();
        return;
    }
    // Only the last of all the connects moves the run on to the probe.
    if (connected_ < clients_.size()) return;
    connect_done_ = steady::now();
    log("connected " + std::to_string(connected_) + " clients in " +
        std::to_string(since_us(start_, connect_done_) / 1e6) + " s (" + tls_info_ + ")");
    phase_ = phase::probe;
    send_probe();
}

void bench::connect_failed(std::size_t index, const std::string& why) {
    ++failed_;
    log("client " + std::to_string(index) + " " + why);
    // Any single failed connect ends the whole run.
    setup_failure("connect");
}

void bench::closed(std::size_t index, const std::string& why) {
    // Losses after finish, or during the exit, are not counted.
    if (finished_ || phase_ == phase::done) return;
    ++disconnects_;
    log("client " + std::to_string(index) + " lost its connection: " + why);
}

void bench::send_probe() {
    if (phase_ != phase::probe) return;
    // The publisher sends a probe every 200 ms until message sees one at every client. message
    // then cancels step_, which stops this loop.
    clients_[n_]->send(event_text('p', probe_seq_++));
    step_.expires_after(std::chrono::milliseconds(200));
    step_.async_wait([this](beast::error_code ec) {
        if (!ec) send_probe();
    });
}

void bench::send_warmup(std::size_t k) {
    // Recorded so that the stall handler and message know which warm-up event is current.
    warm_k_ = k;
    clients_[n_]->send(event_text('w', k));
    arm_stall();
}

void bench::send_measured(std::size_t k) {
    k_ = k;
    auto now = steady::now();
    // first_send_ starts the window that the duration and rate figures use.
    if (k == 0) first_send_ = now;
    sent_at_[k] = now;
    clients_[n_]->send(event_text('m', k));
}

void bench::arm_stall() {
    // If the current event is not complete within grace, the stall handler moves on. Each send
    // rearms this timer, which cancels the previous wait.
    step_.expires_after(std::chrono::milliseconds(static_cast<long>(opt.grace * 1000)));
    step_.async_wait([this](beast::error_code ec) {
        if (ec) return;
        if (phase_ == phase::warmup) {
            log("warm-up event " + std::to_string(warm_k_) +
                " not received by all within grace; moving on");
            if (warm_k_ + 1 < opt.warmup) {
                send_warmup(warm_k_ + 1);
            } else {
                start_measuring();
            }
        } else if (phase_ == phase::measure) {
            log("event " + std::to_string(k_) + " not received by all subscribers within grace (" +
                std::to_string(got_[k_]) + "/" + std::to_string(n_) + "); moving on");
            advance_closed();
        }
    });
}

void bench::advance_closed() {
    // After the last event there is nothing to send, so the run drains instead.
    if (k_ + 1 >= m_) {
        phase_ = phase::drain;
        last_progress_ = steady::now();
        check_drain();
        return;
    }
    send_measured(k_ + 1);
    arm_stall();
}

void bench::start_measuring() {
    phase_ = phase::measure;
    // CPU baseline for the client_cpu figure.
    cpu0_ = process_cpu_s();
    send_measured(0);
    arm_stall();
}

void bench::start_burst() {
    phase_ = phase::measure;
    // The first reading serves as both the before value and the starting peak.
    rss_before_ = rss_peak_ = rss_kb(opt.server_pid);
    cpu0_ = process_cpu_s();
    first_send_ = steady::now();
    // Every event is queued in the publisher's outbox at once. write_next then sends them in
    // gathered writes of about 256 KiB.
    for (std::size_t k = 0; k < m_; ++k) {
        sent_at_[k] = steady::now();
        clients_[n_]->send(event_text('m', k));
    }
    // The burst never advances the closed loop. Setting k_ to the last event and entering drain at
    // once leaves check_drain and message to end the run.
    k_ = m_ - 1;
    phase_ = phase::drain;
    last_progress_ = steady::now();
    check_drain();
    sample_rss();
}

// The server's RSS while a burst drains (a bench may sample; it is no product).
void bench::sample_rss() {
    if (opt.server_pid <= 0) return;
    // The timer is shared-owned by its own handler, so it lives across each 100 ms wait. Sampling
    // continues until finished_ is set.
    auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
    timer->async_wait([this, timer](beast::error_code ec) {
        if (ec || finished_) return;
        rss_peak_ = std::max(rss_peak_, rss_kb(opt.server_pid));
        sample_rss();
    });
}

// Ends the run once everything arrived or nothing has arrived for --grace s.
void bench::check_drain() {
    if (phase_ != phase::drain) return;
    // The run is done only when every subscriber delivery and every publisher self-copy has
    // arrived.
    if (delivered_ >= n_ * m_ && self_delivered_ >= m_) return finish("done");
    // If nothing has arrived for grace seconds, the run finishes anyway, and the missing
    // deliveries show up as lost.
    if (since_us(last_progress_, steady::now()) > opt.grace * 1e6) {
        log("drain: nothing for " + std::to_string(opt.grace) + " s, " +
            std::to_string(n_ * m_ - delivered_) + " deliveries missing");
        return finish("done");
    }
    // Polls four times per grace period. For example, grace 5 gives a poll every 1,251 ms.
    step_.expires_after(std::chrono::milliseconds(static_cast<long>(opt.grace * 1000 / 4) + 1));
    step_.async_wait([this](beast::error_code ec) {
        if (!ec) check_drain();
    });
}

void bench::message(std::size_t index, std::string_view text) {
    auto at = steady::now();
    if (text.empty() || text[0] != '#') return;
    // Texts without this run's tag, such as introductions or other runs' events, are skipped
    // silently.
    auto pos = text.find(tag_);
    if (pos == std::string_view::npos) return;  // introductions, other traffic
    pos += tag_.size();
    if (pos >= text.size()) {
        ++corrupt_;
        return;
    }
    char ph = text[pos++];
    std::size_t seq = 0;
    // The digits after the phase letter must be followed by "_", or the text counts as corrupt.
    // For example, "m17_..." gives seq 17.
    auto [end, err] = std::from_chars(text.data() + pos, text.data() + text.size(), seq);
    if (err != std::errc() || end == text.data() + text.size() || *end != '_') {
        ++corrupt_;
        return;
    }
    if (ph == 'p') {
        if (!probe_seen_[index]) {
            probe_seen_[index] = 1;
            // Each client counts once. When the last one has been seen during probe, the resend
            // timer stops and the chosen mode begins.
            if (++probe_ready_ == clients_.size() && phase_ == phase::probe) {
                step_.cancel();
                log("all " + std::to_string(clients_.size()) + " clients receive relayed events");
                if (opt.mode == "idle") {
                    phase_ = phase::idle;
                    std::printf("ready %zu clients\nconnect_time %.3f s\n", clients_.size(),
                                since_us(start_, connect_done_) / 1e6);
                    std::fflush(stdout);
                    // Cancelling the hard timeout lets idle mode hold its connections until a
                    // signal arrives.
                    hard_.cancel();
                } else if (opt.mode == "burst") {
                    start_burst();
                } else if (opt.warmup > 0) {
                    phase_ = phase::warmup;
                    send_warmup(0);
                } else {
                    start_measuring();
                }
            }
        }
        return;
    }
    if (ph == 'w') {
        // Only subscribers count. The loop advances only when the current warm-up event reaches n_
        // subscribers, so a late completion of an earlier event is ignored.
        if (index < n_ && seq < warm_count_.size() && ++warm_count_[seq] == n_ &&
            phase_ == phase::warmup && seq == warm_k_) {
            if (seq + 1 < opt.warmup) {
                send_warmup(seq + 1);
            } else {
                start_measuring();
            }
        }
        return;
    }
    // Any other phase letter, or a sequence number beyond the measured range, counts as corrupt.
    if (ph != 'm' || seq >= m_) {
        ++corrupt_;
        return;
    }
    // Index n_ is the publisher, whose copies are tracked apart from the latency table.
    if (index == n_) {  // the publisher's own copy
        if (self_got_[seq]) {
            ++duplicates_;
        } else {
            self_got_[seq] = 1;
            ++self_delivered_;
        }
        return;
    }
    auto& slot = latency_[index * m_ + seq];
    if (!std::isnan(slot)) {
        ++duplicates_;
        return;
    }
    slot = static_cast<float>(since_us(sent_at_[seq], at));
    // An arrival below the client's highest sequence counts as out of order, and the highest value
    // is not lowered.
    if (static_cast<std::int64_t>(seq) < last_seq_[index]) {
        ++out_of_order_;
    } else {
        last_seq_[index] = static_cast<std::int64_t>(seq);
    }
    ++delivered_;
    last_recv_ = at;
    last_progress_ = at;
    // In relay mode, the event that completes the current k_ sends the next one. A straggler event
    // completing late does not advance the loop.
    if (++got_[seq] == n_) {
        ++complete_;
        if (phase_ == phase::measure && seq == k_ && opt.mode == "relay") advance_closed();
    }
    // Ends as soon as the last delivery arrives, without waiting for the next drain poll.
    if (phase_ == phase::drain && delivered_ >= n_ * m_ && self_delivered_ >= m_) finish("done");
}

// Prints how far setup got and exits with code 2 at once.
void bench::setup_failure(const char* why) {
    if (finished_) return;
    finished_ = true;
    std::printf("setup_failed 1 %s\nconnected %zu clients\nready %zu clients\n", why, connected_,
                probe_ready_);
    std::fflush(stdout);
    std::_Exit(2);
}

void bench::finish(const char* why) {
    if (finished_) return;
    finished_ = true;
    phase_ = phase::done;
    // Client CPU time since measuring began.
    double cpu = process_cpu_s() - cpu0_;
    std::vector<float> sorted;
    sorted.reserve(delivered_);
    double sum = 0;
    // Only the slots that were filled in enter the percentiles, the maximum and the mean.
    for (float v : latency_) {
        if (!std::isnan(v)) {
            sorted.push_back(v);
            sum += v;
        }
    }
    std::sort(sorted.begin(), sorted.end());
    // The window runs from the first measured send to the last subscriber arrival.
    double window = since_us(first_send_, last_recv_) / 1e6;
    std::size_t lost = n_ * m_ - delivered_;
    std::size_t lost_self = m_ - self_delivered_;
    auto line = [](const char* name, double v, const char* unit, int digits = 3) {
        std::printf("%s %.*f %s\n", name, digits, v, unit);
    };
    log("tls: " + tls_info_);
    std::printf("mode %s\n", opt.mode.c_str());
    line("subs", n_, "clients", 0);
    line("events", m_, "events", 0);
    line("connect_time", since_us(start_, connect_done_) / 1e6, "s");
    line("lat_p50", percentile(sorted, 50) / 1000, "ms");
    line("lat_p90", percentile(sorted, 90) / 1000, "ms");
    line("lat_p99", percentile(sorted, 99) / 1000, "ms");
    line("lat_max", sorted.empty() ? NAN : sorted.back() / 1000, "ms");
    line("lat_mean", sorted.empty() ? NAN : sum / sorted.size() / 1000, "ms");
    line("duration", window, "s");
    // Counts only events that reached every subscriber.
    line("events_per_s", complete_ / window, "events/s", 1);
    line("deliveries_per_s", delivered_ / window, "msgs/s", 1);
    line("delivered", delivered_, "msgs", 0);
    line("client_cpu", cpu, "s");
    // The share is relative to the time since the first send. std::max avoids dividing by zero.
    line("client_cpu_share", 100 * cpu / std::max(1e-9, since_us(first_send_, steady::now()) / 1e6),
         "%", 1);
    if (opt.mode == "burst") {
        // A final reading after the drain, which can also raise the peak.
        long after = rss_kb(opt.server_pid);
        rss_peak_ = std::max(rss_peak_, after);
        line("server_rss_before", rss_before_ / 1024.0, "MB", 1);
        line("server_rss_peak", rss_peak_ / 1024.0, "MB", 1);
        line("server_rss_after", after / 1024.0, "MB", 1);
    }
    line("lost", lost, "msgs", 0);
    line("lost_self", lost_self, "msgs", 0);
    line("duplicates", duplicates_, "msgs", 0);
    line("out_of_order", out_of_order_, "msgs", 0);
    line("corrupt", corrupt_, "msgs", 0);
    line("disconnects", disconnects_, "clients", 0);
    line("timed_out", std::string_view(why) == "timeout" ? 1 : 0, "bool", 0);
    std::fflush(stdout);
    // Exit code 1 for lost, lost_self, duplicates or corrupt. out_of_order and disconnects are
    // reported but do not change the exit code.
    exit_ = (lost || lost_self || duplicates_ || corrupt_) ? 1 : 0;
    std::_Exit(exit_);  // the connections end with the process
}

}  // namespace

int main(int argc, char** argv) {
    namespace po = boost::program_options;
    options o;
    po::options_description desc("usage: bench_ws_relay_client [options]");
    desc.add_options()("help,h", "this text")("host", po::value(&o.host)->default_value(o.host),
                                              "server IPv4 loopback address")(
        "port", po::value(&o.port)->default_value(o.port), "server port")(
        "path", po::value(&o.path)->default_value(o.path), "URL path")(
        "mode", po::value(&o.mode)->default_value(o.mode), "relay | burst | idle")(
        "subs", po::value(&o.subs)->default_value(o.subs),
        "subscriber clients (a publisher is added)")(
        "events", po::value(&o.events)->default_value(o.events), "measured events")(
        "warmup", po::value(&o.warmup)->default_value(o.warmup),
        "closed-loop warm-up events (relay)")("grace", po::value(&o.grace)->default_value(o.grace),
                                              "s to wait for a straggler before moving on")(
        "timeout", po::value(&o.timeout)->default_value(o.timeout),
        "hard limit of a run, s (not idle)")("type", po::value(&o.type)->default_value(o.type),
                                             "bus event type")(
        "pad", po::value(&o.pad)->default_value(o.pad), "extra payload bytes")(
        "sources", po::value(&o.sources)->default_value(o.sources),
        "source addresses 127.0.0.1.. used in turn (0: one per 1,000 connections, at most 4)")(
        "concurrency", po::value(&o.concurrency)->default_value(o.concurrency),
        "parallel connects")("server-pid", po::value(&o.server_pid)->default_value(0),
                             "server process for RSS figures (burst)")(
        "quiet", po::bool_switch(&o.quiet), "less on stderr");
    po::variables_map vm;
    try {
        po::store(po::parse_command_line(argc, argv, desc), vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n" << desc;
        return 2;
    }
    if (vm.count("help")) {
        std::cout << desc;
        return 0;
    }
    // Requires at least one subscriber, event and concurrent connect, a known mode, at most four
    // sources, and a positive grace and timeout.
    if (o.subs < 1 || o.events < 1 ||
        (o.mode != "relay" && o.mode != "burst" && o.mode != "idle") || o.concurrency < 1 ||
        o.sources > 4 || o.grace <= 0 || o.timeout <= 0) {
        std::cerr << "error: bad options\n" << desc;
        return 2;
    }
    // Raises the open-file limit to the hard maximum, because every connection holds a descriptor.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    // With SIGPIPE ignored, a write to a closed peer returns an error to the write handler instead
    // of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    bench b(o);
    return b.run();
}
