/*
 * Checks that text_frame writes the expected header at each boundary between the three length
 * forms. It also checks that a Beast WebSocket client, linked over an in-memory stream pair, reads
 * the frame back as one text message equal to the payload.
 */
#include "daemon/ipn/text_frame.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <string>

#include "foundations/named_case.h"

namespace kovrin::ipn {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct frame_case : kovrin::test_support::named_case {
    std::size_t payload_size;
    std::string header;  // the bytes before the payload
};

class TextFrame : public ::testing::TestWithParam<frame_case> {};

// A WebSocket client reads the frame as one whole text message, byte for
// byte, at each boundary of the three length forms.
TEST_P(TextFrame, IsOneTextMessageForAClient) {
    const auto& c = GetParam();
    std::string payload(c.payload_size, '\0');
    // A repeating alphabet rather than zeros, so that a shifted or dropped byte shows in the
    // comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    const auto frame = text_frame(payload);
    ASSERT_EQ(frame->size(), c.header.size() + payload.size());
    EXPECT_EQ(frame->substr(0, c.header.size()), c.header);

    net::io_context io;
    beast::test::stream client_end(io), server_end(io);
    client_end.connect(server_end);
    websocket::stream<beast::test::stream&> client(client_end), server(server_end);
    beast::error_code handshake, accept;
    client.async_handshake("localhost", "/", [&](beast::error_code ec) { handshake = ec; });
    server.async_accept([&](beast::error_code ec) { accept = ec; });
    // Runs until both handshakes have completed over the connected test streams.
    io.run();
    ASSERT_FALSE(handshake);
    ASSERT_FALSE(accept);

    // Written raw to the server's test stream rather than through the server's WebSocket object,
    // so the client sees exactly text_frame's bytes.
    net::write(server_end, net::buffer(*frame));
    beast::flat_buffer received;
    beast::error_code read;
    client.async_read(received, [&](beast::error_code ec, std::size_t) { read = ec; });
    // The earlier run returned once it had no work left, so the context must be restarted before
    // it runs the read.
    io.restart();
    io.run();
    ASSERT_FALSE(read) << read.message();
    EXPECT_TRUE(client.got_text());
    EXPECT_EQ(beast::buffers_to_string(received.data()), payload);
}

// Each header is 0x81 followed by the length; 126 and 65535 use marker 0x7e and two bytes, and
// 65536 uses 0x7f and eight bytes, of which only the seventh is 0x01.
INSTANTIATE_TEST_SUITE_P(
    Lengths, TextFrame,
    ::testing::Values(frame_case{"Empty", 0, std::string("\x81\x00", 2)},
                      frame_case{"LongestShortForm", 125, "\x81\x7d"},
                      frame_case{"ShortestTwoByteForm", 126, std::string("\x81\x7e\x00\x7e", 4)},
                      frame_case{"LongestTwoByteForm", 65535, "\x81\x7e\xff\xff"},
                      frame_case{"ShortestEightByteForm", 65536,
                                 std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)}),
    kovrin::test_support::case_name);

}  // namespace
}  // namespace kovrin::ipn
