#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace kovrin::ipn {

// An HTTP answer as it goes on the wire: its bytes, and whether the
// connection stays open after them. Copies share the bytes.
struct wire_answer {
    std::shared_ptr<const std::string> bytes;
    bool keep_alive = false;
};

// Answers with bodies up to this size are remembered by the thread that
// serialized them, so a repeated answer (a refusal, an empty request's
// answer) is serialized once.
inline constexpr std::size_t REMEMBERED_BODY_LIMIT = 1024;
// How many answers each thread remembers; the oldest goes first.
inline constexpr std::size_t REMEMBERED_ANSWERS = 16;

// The bytes Beast writes for `response`, exactly; an answer that equals one
// this thread serialized before (status, version, every field in order,
// body) shares that one's bytes. The response's payload must be prepared.
wire_answer to_wire(const boost::beast::http::response<boost::beast::http::string_body>& response);

}  // namespace kovrin::ipn
