#pragma once

// Helpers for the network tests and the relay benchmark: a throwaway
// self-signed certificate, console capture, a server on a free loopback port,
// and small TLS / WebSocket clients. Not part of the daemon.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/ipn/instance_configuration.h"
#include "daemon/ipn/masked_frame.h"
#include "daemon/ipn/server.h"
#include "foundations/codes.h"
#include "foundations/console.h"

namespace kovrin::ipn::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Bounds every wait so that a broken server fails a test instead of hanging it.
constexpr auto PATIENCE = 20s;

// A private directory with a fresh self-signed certificate for "localhost"
// (fullchain.pem) and its key (privkey.pem), P-256 unless RSA is asked for;
// removed at the end.
class test_certificate {
  public:
    enum class key_type { ec, rsa };
    explicit test_certificate(key_type type = key_type::ec) : type(type) {
        std::string pattern = (std::filesystem::temp_directory_path() / "ipn-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        directory = pattern;
        chain = (directory / "fullchain.pem").string();
        key = (directory / "privkey.pem").string();
        write_files();
    }
    ~test_certificate() {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    test_certificate(const test_certificate&) = delete;
    test_certificate& operator=(const test_certificate&) = delete;

    std::filesystem::path directory;
    std::string chain;
    std::string key;

  private:
    key_type type;

    void write_files() {
        EVP_PKEY* pkey = type == key_type::rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
        X509* cert = X509_new();
        if (!pkey || !cert) throw std::runtime_error("cannot make a test key");
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);  // no expiry warning
        X509_set_pubkey(cert, pkey);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, pkey, EVP_sha256());
        FILE* out = std::fopen(chain.c_str(), "w");
        const bool cert_ok = out && PEM_write_X509(out, cert) == 1;
        if (out) std::fclose(out);
        out = std::fopen(key.c_str(), "w");
        const bool key_ok =
            out && PEM_write_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (out) std::fclose(out);
        X509_free(cert);
        EVP_PKEY_free(pkey);
        if (!cert_ok || !key_ok) throw std::runtime_error("cannot write the test certificate");
    }
};

// Redirects std::cout (the console's only output) into a buffer while alive.
class console_capture {
  public:
    console_capture() {
        std::scoped_lock lock(kovrin::console::stdout_mtx);
        previous = std::cout.rdbuf(captured.rdbuf());
    }
    ~console_capture() {
        std::scoped_lock lock(kovrin::console::stdout_mtx);
        std::cout.rdbuf(previous);
    }
    console_capture(const console_capture&) = delete;
    console_capture& operator=(const console_capture&) = delete;

    std::string text() {
        std::scoped_lock lock(kovrin::console::stdout_mtx);
        return captured.str();
    }
    // How often `needle` occurs in the output so far.
    std::size_t count(const std::string& needle) {
        const std::string all = text();
        std::size_t n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
            ++n;
        }
        return n;
    }
    // Waits (at most PATIENCE) until `needle` has occurred `times` times.
    bool wait_for(const std::string& needle, std::size_t times = 1) {
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (count(needle) < times) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

  private:
    std::ostringstream captured;
    std::streambuf* previous = nullptr;
};

// Waits (at most PATIENCE) until `done` holds.
inline bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A port that nothing listens on right now, from a per-process range.
inline uint16_t free_port() {
    static std::atomic<unsigned> next{20000 + (static_cast<unsigned>(getpid()) * 97) % 30000};
    net::io_context probe_io;
    for (int attempt = 0; attempt < 500; ++attempt) {
        const auto port = static_cast<uint16_t>(20000 + (next++ % 40000));
        tcp::acceptor probe(probe_io);
        beast::error_code ec;
        probe.open(tcp::v4(), ec);
        if (!ec) probe.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) probe.bind({net::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return port;
    }
    throw std::runtime_error("no free port");
}

// A running server on 127.0.0.1 with the test certificate; `setup` fills
// handlers, hooks and users before `run`. Retries on another port if the
// chosen one was taken in between.
inline std::unique_ptr<Server> start_server(
    const test_certificate& certificate, kovrin::application app,
    std::shared_ptr<kovrin::InstanceConfiguration> configuration,
    const std::function<void(Server&)>& setup = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto server = std::make_unique<Server>(app, free_port(), configuration);
        server->address = net::ip::make_address("127.0.0.1");
        server->certificate_chain_file = certificate.chain;
        server->private_key_file = certificate.key;
        if (setup) setup(*server);
        server->run();
        if (server->wait_ready()) return server;
    }
    throw std::runtime_error("the test server did not start");
}

// The daemon's identity with the given titles.
inline std::shared_ptr<kovrin::InstanceConfiguration> configurator_identity(
    const std::string& device = "Test Device", const std::string& os = "Test OS") {
    auto configuration = std::make_shared<kovrin::InstanceConfiguration>();
    configuration->instance = "configurator";
    configuration->device_name = device;
    configuration->os_name = os;
    return configuration;
}

// One I/O thread for the clients of a test.
class client_io {
  public:
    client_io() : guard(net::make_work_guard(io)), runner([this] { io.run(); }) {}
    ~client_io() { stop(); }
    // Stops the thread; pending operations are never completed, only
    // destroyed with the I/O context.
    void stop() {
        guard.reset();
        io.stop();
        if (runner.joinable()) runner.join();
    }
    client_io(const client_io&) = delete;
    client_io& operator=(const client_io&) = delete;

    // Starts an operation on the I/O thread with a completion handler and
    // waits for it: (error, bytes). Every operation here carries a time limit,
    // so the wait ends.
    template <class Start>
    std::pair<beast::error_code, std::size_t> await(Start&& start) {
        auto done = std::make_shared<std::promise<std::pair<beast::error_code, std::size_t>>>();
        auto result = done->get_future();
        net::post(io, [&start, done] {
            start([done](beast::error_code ec, auto... more) {
                std::size_t bytes = 0;
                ((bytes = transferred(more)), ...);
                done->set_value({ec, bytes});
            });
        });
        return result.get();
    }

    net::io_context io;

  private:
    template <class T>
    static std::size_t transferred(const T& value) {
        if constexpr (std::is_integral_v<T>) {
            return static_cast<std::size_t>(value);
        } else {
            return 0;
        }
    }

    net::executor_work_guard<net::io_context::executor_type> guard;
    std::thread runner;
};

// A TLS connection to the server, speaking raw bytes or HTTP.
class tls_client {
  public:
    // TLS 1.3 by default; `method` may restrict the client (e.g. TLS 1.2 only).
    tls_client(client_io& io_, uint16_t port_,
               net::ssl::context::method method = net::ssl::context::tls_client)
        : io(io_), tls(method), stream(io_.io, tls), port(port_) {
        tls.set_verify_mode(net::ssl::verify_none);
    }

    beast::error_code connect() {
        beast::get_lowest_layer(stream).expires_after(PATIENCE);
        return io
            .await([&](auto handler) {
                beast::get_lowest_layer(stream).async_connect(
                    tcp::endpoint{net::ip::make_address("127.0.0.1"), port}, handler);
            })
            .first;
    }
    beast::error_code handshake() {
        beast::get_lowest_layer(stream).expires_after(PATIENCE);
        return io
            .await([&](auto handler) {
                stream.async_handshake(net::ssl::stream_base::client, handler);
            })
            .first;
    }
    beast::error_code write(const std::string& bytes) {
        beast::get_lowest_layer(stream).expires_after(PATIENCE);
        return io
            .await([&](auto handler) { net::async_write(stream, net::buffer(bytes), handler); })
            .first;
    }
    // One HTTP response; the error is set when none could be read.
    beast::error_code read(http::response<http::string_body>& response) {
        beast::get_lowest_layer(stream).expires_after(PATIENCE);
        return io.await([&](auto handler) { http::async_read(stream, buffer, response, handler); })
            .first;
    }
    // Reads until the connection ends (or the time limit): the error that
    // ended it and the number of bytes that came before.
    std::pair<beast::error_code, std::size_t> read_to_end() {
        beast::get_lowest_layer(stream).expires_after(PATIENCE);
        std::size_t total = buffer.size();
        for (;;) {
            auto [ec, n] = io.await(
                [&](auto handler) { stream.async_read_some(buffer.prepare(4096), handler); });
            buffer.commit(n);
            total += n;
            if (ec) return {ec, total};
        }
    }

    client_io& io;
    net::ssl::context tls;
    net::ssl::stream<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
    uint16_t port;
};

// A secure WebSocket client.
class ws_client {
  public:
    ws_client(client_io& io_, uint16_t port_)
        : io(io_), tls(net::ssl::context::tls_client), ws(io_.io, tls), port(port_) {
        tls.set_verify_mode(net::ssl::verify_none);
    }

    // Connects, performs the TLS and WebSocket handshakes.
    beast::error_code open() {
        auto& tcp_layer = beast::get_lowest_layer(ws);
        tcp_layer.expires_after(PATIENCE);
        auto ec = io.await([&](auto handler) {
                        tcp_layer.async_connect(
                            tcp::endpoint{net::ip::make_address("127.0.0.1"), port}, handler);
                    }).first;
        if (ec) return ec;
        tcp_layer.expires_after(PATIENCE);
        ec = io.await([&](auto handler) {
                   ws.next_layer().async_handshake(net::ssl::stream_base::client, handler);
               }).first;
        if (ec) return ec;
        tcp_layer.expires_never();
        auto limits = websocket::stream_base::timeout::suggested(beast::role_type::client);
        limits.idle_timeout = PATIENCE;
        ws.set_option(limits);
        ws.read_message_max(64 * 1024 * 1024);
        ws.text(true);
        return io
            .await([&](auto handler) {
                ws.async_handshake("127.0.0.1:" + std::to_string(port), "/", handler);
            })
            .first;
    }
    beast::error_code send(const std::string& message) {
        return io.await([&](auto handler) { ws.async_write(net::buffer(message), handler); }).first;
    }
    // Sends the texts as frames of one TLS record and one socket write, so
    // that the server reads them all at once.
    beast::error_code send_together(const std::vector<std::string>& messages) {
        std::string frames;
        for (const auto& message : messages) append_masked_text_frame(frames, message);
        return io
            .await([&](auto handler) {
                net::async_write(ws.next_layer(), net::buffer(frames), handler);
            })
            .first;
    }
    // The next message; the error is set when the connection ended instead
    // (websocket::error::closed after a close frame, see ws.reason()).
    std::pair<beast::error_code, std::string> receive() {
        beast::flat_buffer message;
        auto [ec, n] = io.await([&](auto handler) { ws.async_read(message, handler); });
        return {ec, beast::buffers_to_string(message.data())};
    }
    // The next message, or "<error: ...>" when the connection ended.
    std::string next() {
        auto [ec, text] = receive();
        return ec ? "<error: " + ec.message() + ">" : text;
    }
    // Reads the six introduction texts and returns them.
    std::vector<std::string> introduction() {
        std::vector<std::string> texts;
        for (int i = 0; i < 6; ++i) texts.push_back(next());
        return texts;
    }
    beast::error_code close() {
        return io
            .await([&](auto handler) { ws.async_close(websocket::close_code::normal, handler); })
            .first;
    }

    client_io& io;
    net::ssl::context tls;
    websocket::stream<net::ssl::stream<beast::tcp_stream>> ws;
    uint16_t port;
};

}  // namespace kovrin::ipn::testing
