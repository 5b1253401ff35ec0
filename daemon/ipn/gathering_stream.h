#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kovrin::ipn {

// The stream layer every write of a WebSocket session goes through, in
// order: the session's ready-made frames (`write_frames`) and the WebSocket
// stream's own writes (its upgrade answer, pongs, the close frame). Bytes are
// copied into a buffer that goes to the next layer in one write as soon as no
// other runs; what comes meanwhile leaves in the next one. Under a WebSocket
// stream over TLS, a backlog of small messages so becomes a few TLS records
// and socket writes instead of one of each per message, and the stream's
// control frames never interleave with the session's frames.
//
// The WebSocket stream's writes complete at once, unless GATHER_LIMIT bytes
// already wait behind a running write: then only once it has finished, so a
// peer that does not read holds its writer back. Frames are reported written
// through `on_frames_written`. A teardown waits until everything has been
// written.
//
// All calls on the stream's thread. Writes keep the owner named by `anchor`
// alive while they run; once it has gone nothing more is written.
template <class NextLayer>
class gathering_stream {
  public:
    using executor_type = typename NextLayer::executor_type;
    using next_layer_type = NextLayer;
    // The most a session hands over at once (one TLS record).
    static constexpr std::size_t GATHER_LIMIT = 16 * 1024;

    template <class... Args>
    explicit gathering_stream(Args&&... args) : next(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next.get_executor(); }
    NextLayer& next_layer() noexcept { return next; }
    const NextLayer& next_layer() const noexcept { return next; }

    // The object whose life the stream is part of.
    void anchor(std::weak_ptr<void> owner) { keeper = std::move(owner); }
    // What runs once every frame given so far has been written (no error), or
    // writing failed (the error). Runs while the owner is held alive.
    void on_frames_written(std::function<void(boost::beast::error_code)> done) {
        frames_done = std::move(done);
    }
    // Copies whole frames behind everything written so far and sends them as
    // soon as the running write, if any, has finished. False, and nothing
    // taken, once a write has failed.
    template <class Buffers>
    bool write_frames(const Buffers& bytes) {
        if (failed) return false;
        append(bytes);
        frames_target = appended;
        frames_waiting = true;
        if (!flushing) flush();
        return true;
    }

    // Bytes the peer sent before this layer took over (read past the end of
    // the upgrade request): reads hand them out first.
    void put_back(std::string_view bytes) {
        early.assign(bytes);
        early_used = 0;
    }

    // Whether put-back bytes wait to be read.
    bool bytes_put_back() const noexcept { return early_used < early.size(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& into) {
                if (early_used == early.size()) {
                    next.async_read_some(into, std::move(handler));
                    return;
                }
                const std::size_t n = boost::asio::buffer_copy(
                    into,
                    boost::asio::buffer(early.data() + early_used, early.size() - early_used));
                early_used += n;
                if (early_used == early.size()) {
                    std::string().swap(early);
                    early_used = 0;
                }
                complete(std::move(handler), {}, n);
            },
            token, buffers);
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
    std::string early;
    std::size_t early_used = 0;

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

    template <class Buffers>
    std::size_t append(const Buffers& bytes) {
        const std::size_t size = boost::asio::buffer_size(bytes);
        const std::size_t at = pending.size();
        pending.resize(at + size);
        boost::asio::buffer_copy(boost::asio::buffer(pending.data() + at, size), bytes);
        appended += size;
        return size;
    }

    template <class Buffers, class Handler>
    void write_some(const Buffers& bytes, Handler&& handler) {
        if (failed) {
            complete(std::forward<Handler>(handler), failed, 0);
            return;
        }
        const std::size_t size = append(bytes);
        if (!flushing) flush();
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
        if (ec) {
            failed = ec;
        } else {
            written += outgoing.size();
        }
        if (failed) {
            pending.clear();
        } else if (!pending.empty()) {
            flush();
        }
        if (waiting) std::exchange(waiting, nullptr)->run();
        if (frames_waiting && (failed || written >= frames_target)) {
            frames_waiting = false;
            if (frames_done) frames_done(failed);
        }
        if (flushing) return;
        // An idle stream keeps no buffer.
        std::string().swap(outgoing);
        std::string().swap(pending);
        if (teardown_waiter) std::exchange(teardown_waiter, nullptr)->run();
    }

    NextLayer next;
    std::weak_ptr<void> keeper;
    std::string pending;              // gathered, not yet handed to the next layer
    std::string outgoing;             // being written by the running write
    bool flushing = false;            // a write of the next layer runs
    boost::beast::error_code failed;  // a write failed: so do later writes
    std::uint64_t appended = 0;       // bytes taken in all
    std::uint64_t written = 0;        // bytes the next layer has written
    std::uint64_t frames_target = 0;  // `appended` after the last frames
    bool frames_waiting = false;      // frames not yet reported written
    std::function<void(boost::beast::error_code)> frames_done;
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
