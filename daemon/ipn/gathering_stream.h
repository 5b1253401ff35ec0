#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace kovrin::ipn {

// A stream layer that gathers small writes into large ones. Between `hold`
// and `release` every write is copied into a buffer and completes at once; the
// buffer goes to the next layer in one write once it holds GATHER_LIMIT bytes,
// and at `release`. Bytes leave in the order they were written. While a
// gathered write runs, at most GATHER_LIMIT more bytes are taken: the write
// that fills them completes only when the running one has, so a peer that
// does not read holds its writer back as it would without the layer. Outside
// a hold, and with nothing gathered, writes pass straight through.
//
// Under a WebSocket stream over TLS, a backlog of small messages becomes a few
// TLS records and socket writes instead of one of each per message. The
// WebSocket stream's own frames (pong, close) take the same path, so they
// never overtake or interleave with gathered bytes, and a teardown waits until
// everything gathered has been written.
//
// All calls on the stream's thread. Gathered writes keep the owner named by
// `anchor` alive while they run.
template <class NextLayer>
class gathering_stream {
  public:
    using executor_type = typename NextLayer::executor_type;
    using next_layer_type = NextLayer;
    static constexpr std::size_t GATHER_LIMIT = 16 * 1024;

    template <class... Args>
    explicit gathering_stream(Args&&... args) : next(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next.get_executor(); }
    NextLayer& next_layer() noexcept { return next; }
    const NextLayer& next_layer() const noexcept { return next; }

    // The object whose life the stream is part of.
    void anchor(std::weak_ptr<void> owner) { keeper = std::move(owner); }
    // Writes from now on are gathered.
    void hold() { holding = true; }
    // Writes what was gathered; later writes pass through once it is out.
    void release() {
        holding = false;
        if (!flushing && !pending.empty()) flush();
    }
    bool holds() const { return holding; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& bytes) {
                this->write_some(bytes, std::move(handler));
            },
            token, buffers);
    }

    // The WebSocket teardown, once everything gathered has been written.
    template <class Handler>
    void teardown_after_writes(boost::beast::role_type role, Handler&& handler) {
        release();
        if (!flushing && pending.empty()) {
            using boost::beast::websocket::async_teardown;
            async_teardown(role, next, std::forward<Handler>(handler));
            return;
        }
        teardown_waiter = hold_call([this, role, h = std::forward<Handler>(handler)]() mutable {
            using boost::beast::websocket::async_teardown;
            async_teardown(role, next, std::move(h));
        });
    }

  private:
    // A move-only call kept for later (a completion handler waiting its turn).
    struct deferred_call {
        virtual ~deferred_call() = default;
        virtual void run() = 0;
    };
    template <class Call>
    static std::unique_ptr<deferred_call> hold_call(Call&& call) {
        struct kept : deferred_call {
            explicit kept(Call&& c) : call(std::move(c)) {}
            void run() override { call(); }
            Call call;
        };
        return std::make_unique<kept>(std::forward<Call>(call));
    }

    template <class Buffers, class Handler>
    void write_some(const Buffers& bytes, Handler&& handler) {
        if (!holding && !flushing && pending.empty() && !failed) {
            next.async_write_some(bytes, std::forward<Handler>(handler));
            return;
        }
        if (failed) {
            complete(std::forward<Handler>(handler), failed, 0);
            return;
        }
        const std::size_t size = boost::asio::buffer_size(bytes);
        const std::size_t at = pending.size();
        pending.resize(at + size);
        boost::asio::buffer_copy(boost::asio::buffer(pending.data() + at, size), bytes);
        if (!flushing && pending.size() >= GATHER_LIMIT) flush();
        if (flushing && pending.size() >= GATHER_LIMIT) {
            waiting = hold_call([this, size, h = std::forward<Handler>(handler)]() mutable {
                complete(std::move(h), failed, failed ? 0 : size);
            });
            return;
        }
        complete(std::forward<Handler>(handler), {}, size);
    }

    template <class Handler>
    void complete(Handler&& handler, boost::beast::error_code ec, std::size_t size) {
        // Never from within the call that started the write.
        boost::asio::post(next.get_executor(),
                          boost::beast::bind_handler(std::forward<Handler>(handler), ec, size));
    }

    void flush() {
        auto owner = keeper.lock();
        if (!owner) return;  // the owner is going: nothing is written any more
        flushing = true;
        outgoing.swap(pending);
        pending.clear();
        boost::asio::async_write(next, boost::asio::buffer(outgoing),
                                 [this, owner = std::move(owner)](boost::beast::error_code ec,
                                                                  std::size_t) { on_flush(ec); });
    }

    void on_flush(boost::beast::error_code ec) {
        flushing = false;
        if (ec) failed = ec;
        if (!failed && !pending.empty() && (!holding || pending.size() >= GATHER_LIMIT)) flush();
        if (waiting) std::exchange(waiting, nullptr)->run();
        if (flushing) return;
        if (failed) pending.clear();
        if (!holding) {
            // An idle stream keeps no buffer.
            std::string().swap(outgoing);
            std::string().swap(pending);
        }
        if (teardown_waiter && pending.empty()) std::exchange(teardown_waiter, nullptr)->run();
    }

    NextLayer next;
    std::weak_ptr<void> keeper;
    std::string pending;   // gathered, not yet handed to the next layer
    std::string outgoing;  // being written by the running gathered write
    bool holding = false;
    bool flushing = false;                   // a gathered write runs
    boost::beast::error_code failed;         // a gathered write failed: so do later writes
    std::unique_ptr<deferred_call> waiting;  // a write's completion, once the running one is out
    std::unique_ptr<deferred_call> teardown_waiter;  // the teardown, once everything is out
};

// Found by the WebSocket stream when it closes the connection.
template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, gathering_stream<NextLayer>& stream,
                    Handler&& handler) {
    stream.teardown_after_writes(role, std::forward<Handler>(handler));
}

}  // namespace kovrin::ipn
