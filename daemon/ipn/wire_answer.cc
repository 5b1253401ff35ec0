/*
 * Turns a Beast string-body response into exactly the bytes Beast would write, together with its
 * keep-alive flag. Answers with small bodies are cached per thread in a fixed ring of slots, keyed
 * by a length-prefixed description of status, version, reason, every field in order and the body.
 * A hit hands out the cached shared bytes; a miss serializes and overwrites the oldest slot.
 * Bodies over REMEMBERED_BODY_LIMIT skip the cache and are serialized afresh on every call.
 */
#include "daemon/ipn/wire_answer.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/serializer.hpp>
#include <string_view>

#include "foundations/exception.h"

namespace kovrin::ipn {

namespace http = boost::beast::http;
using response_type = http::response<http::string_body>;

namespace {

std::string serialized(const response_type& response) {
    std::string bytes;
    bytes.reserve(256 + response.body().size());
    http::serializer<false, http::string_body> serializer{response};
    boost::beast::error_code ec;
    while (!ec && !serializer.is_done()) {
        serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
            const std::size_t before = bytes.size();
            bytes.resize(before + boost::asio::buffer_size(buffers));
            boost::asio::buffer_copy(
                boost::asio::buffer(bytes.data() + before, bytes.size() - before), buffers);
            // Consuming exactly what was copied is what moves the serializer on; without it,
            // next() would offer the same buffers again.
            serializer.consume(bytes.size() - before);
        });
    }
    // A string body cannot fail to serialize; this guards the contract.
    if (ec) throw kovrin::exception("Cannot serialize an HTTP answer", ec.message());
    return bytes;
}

// What makes two answers the same bytes: status, version, the fields in
// order and the body, laid end to end with their lengths.
void describe(const response_type& response, std::string& key) {
    key.clear();
    auto put = [&key](std::string_view text) {
        const std::size_t size = text.size();
        // Each piece carries its length in front, so pieces cannot blend: "test serve" + "r*" and
        // "test server" + "*" give different keys.
        key.append(reinterpret_cast<const char*>(&size), sizeof size);
        key.append(text);
    };
    // Status and version go in as raw numbers ahead of the length-prefixed texts.
    const unsigned numbers[] = {response.result_int(), response.version()};
    key.append(reinterpret_cast<const char*>(numbers), sizeof numbers);
    put(response.reason());
    for (const auto& field : response) {
        put(field.name_string());
        put(field.value());
    }
    put(response.body());
}

struct remembered {
    std::string key;
    std::shared_ptr<const std::string> bytes;
};

}  // namespace

wire_answer to_wire(const response_type& response) {
    wire_answer answer;
    answer.keep_alive = response.keep_alive();
    if (response.body().size() > REMEMBERED_BODY_LIMIT) {
        answer.bytes = std::make_shared<const std::string>(serialized(response));
        return answer;
    }
    // The slots are thread_local, so no lock is needed and no two threads share a cache; key is
    // kept between calls to reuse its capacity.
    thread_local std::array<remembered, REMEMBERED_ANSWERS> answers;
    thread_local std::size_t oldest = 0;
    thread_local std::string key;
    describe(response, key);
    for (const auto& known : answers) {
        // The bytes check skips slots not yet filled.
        if (known.bytes && known.key == key) {
            answer.bytes = known.bytes;
            return answer;
        }
    }
    // On a miss the ring advances: with 16 slots, the 17th distinct answer replaces the first.
    // Callers still holding the old shared bytes keep them intact.
    auto& place = answers[oldest];
    oldest = (oldest + 1) % answers.size();
    place.key = key;
    place.bytes = std::make_shared<const std::string>(serialized(response));
    answer.bytes = place.bytes;
    return answer;
}

}  // namespace kovrin::ipn
