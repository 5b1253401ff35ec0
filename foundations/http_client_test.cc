/*
 * Tests kovrin::http::post_json against a loopback plain-HTTP peer that runs on its own thread,
 * answers each connection with one fixed response and records every raw request it read. Each test
 * builds a canned_peer from an http_response text, calls post_json on the peer's url, then checks
 * either the returned JSON or the kovrin::exception fields, and the recorded requests. Each peer
 * lives for one scope. Its destructor shuts the listener, which ends the serving thread, so a test
 * never leaves a thread or a port behind.
 */
#include "foundations/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundations/exception.h"

namespace {
using nlohmann::json;

// A plain-HTTP peer on loopback that answers each connection with one canned
// response and keeps the raw requests it read.
class canned_peer {
  public:
    // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname reads
    // back the port it chose. The worker starts only after the socket is listening and the port is
    // known.
    explicit canned_peer(std::string response) : response(std::move(response)) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 4) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("test peer cannot listen");
        port = ntohs(address.sin_port);
        worker = std::thread([this] { serve(); });
    }
    // Shutting the listener makes the accept blocked in serve fail, so serve returns and join can
    // finish.
    ~canned_peer() {
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        worker.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/register"; }

    // The raw requests read so far (each is recorded before it is answered).
    std::vector<std::string> requests() const {
        // serve appends from the worker thread, so reads take the same lock and return a copy.
        std::scoped_lock lock(mutex);
        return seen;
    }

  private:
    // Serves one connection at a time. The request is stored before any byte of the answer is
    // sent, so once post_json has its answer, requests() already shows the request. send may write
    // only part, so it loops until every byte is sent. MSG_NOSIGNAL stops a client that closed
    // early from raising SIGPIPE in the test process.
    void serve() {
        while (true) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) return;
            {
                std::string request = read_request(client);
                std::scoped_lock lock(mutex);
                seen.push_back(std::move(request));
            }
            size_t sent = 0;
            while (sent < response.size()) {
                const ssize_t n =
                    ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::close(client);
        }
    }

    // Reads until the header block and the body announced by Content-Length have arrived, or the
    // client closes. For example, a header end found at offset 100 with "Content-Length: 14" gives
    // wanted = 100 + 4 + 14 = 118. Without that header the body counts as empty.
    static std::string read_request(int client) {
        std::string data;
        char buffer[4096];
        size_t wanted = std::string::npos;
        while (wanted == std::string::npos || data.size() < wanted) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data.append(buffer, static_cast<size_t>(n));
            const size_t end = data.find("\r\n\r\n");
            if (wanted == std::string::npos && end != std::string::npos) {
                const size_t at = data.find("Content-Length: ");
                // 16 is the length of "Content-Length: "; stoul stops at the "\r" after the
                // digits.
                const size_t body = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
                wanted = end + 4 + body;
            }
        }
        return data;
    }

    std::string response;
    // Guards seen, which the worker fills while the test thread reads it.
    mutable std::mutex mutex;
    std::vector<std::string> seen;
    int listener = -1;
    unsigned short port = 0;
    std::thread worker;
};

// Builds a response whose Content-Length matches the body exactly. Each of extra_headers must end
// in "\r\n", because the blank line follows it directly. For example, status "200 OK" and body
// "{}" give "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}".
std::string http_response(const std::string& status, const std::string& body,
                          const std::string& extra_headers = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one byte after each match, so overlapping matches count: "aaa" contains
    // "aa" twice.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(PostJson, SendsOneCompactPostAndReturnsTheAnswerWhateverTheStatus) {
    // Runs once with a success status and once with an error status, because the answer is parsed
    // and returned either way.
    for (const std::string status : {"200 OK", "500 Internal Server Error"}) {
        canned_peer peer(http_response(status, R"({"done":false,"extra":[1]})"));
        const json answer = kovrin::http::post_json(
            peer.url(), json{{"port", 45001}, {"host", "h\xC3\xA9"}, {"id", "I"}});
        EXPECT_EQ(answer, json({{"done", false}, {"extra", {1}}})) << status;
        const auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string& request = requests[0];
        EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /register HTTP/1.1");
        EXPECT_EQ(count(request, "Content-Type"), 1u);
        EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
        EXPECT_EQ(request.find("User-Agent"), std::string::npos);
        // Members in key order, no blanks, UTF-8 kept as it is.
        const std::string body = "{\"host\":\"h\xC3\xA9\",\"id\":\"I\",\"port\":45001}";
        EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), body);
        EXPECT_NE(request.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos);
    }
}

TEST(PostJson, ReturnsAnyJsonValueUnchecked) {
    const std::pair<std::string, json> cases[] = {
        {"null", json(nullptr)}, {"42", json(42)}, {" [true] \n", json::array({true})}};
    for (const auto& [text, expected] : cases) {
        canned_peer peer(http_response("200 OK", text));
        EXPECT_EQ(kovrin::http::post_json(peer.url(), json::object()), expected) << text;
    }
}

// message_start is a prefix that what() must begin with; original_message is the answer text the
// exception must carry, empty where none is kept.
struct failure_case {
    const char* name;
    std::string response;
    std::string message_start;
    std::string original_message;
};

TEST(PostJson, FailuresAreExceptionsOfTheClient) {
    // Two quotes plus MAX_RESPONSE_BYTES - 1 letters make MAX_RESPONSE_BYTES + 1 bytes, one past
    // the bound.
    const std::string oversize =
        "\"" + std::string(kovrin::http::MAX_RESPONSE_BYTES - 1, 'a') + "\"";
    const failure_case cases[] = {
        {"no content", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
         "HTTP server returned empty response", ""},
        {"empty body", http_response("200 OK", ""), "HTTP server returned empty response", ""},
        {"not json", http_response("200 OK", "<html>busy</html>"),
         "[json.exception.parse_error.101]", "<html>busy</html>"},
        {"trailing text", http_response("200 OK", "{} x"), "[json.exception.parse_error.101]",
         "{} x"},
        {"comment", http_response("200 OK", "/*c*/{}"), "[json.exception.parse_error.101]",
         "/*c*/{}"},
        {"redirect without body",
         http_response("302 Found", "", "Location: http://127.0.0.1:1/elsewhere\r\n"),
         "HTTP server returned empty response", ""},
        {"over the bound", http_response("200 OK", oversize),
         "HTTP server response is longer than 65536 bytes", ""},
    };
    for (const auto& c : cases) {
        canned_peer peer(c.response);
        try {
            kovrin::http::post_json(peer.url(), json::object());
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const kovrin::exception& e) {
            // rfind with position 0 tests whether what() starts with message_start.
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u)
                << c.name << ": " << e.what();
            EXPECT_EQ(e.original_message, c.original_message) << c.name;
            EXPECT_EQ(e.stacktrace, std::vector<std::string>{"kovrin::http::http_post_json()"})
                << c.name;
        }
        EXPECT_EQ(peer.requests().size(), 1u) << c.name;  // nothing retried, no redirect followed
    }
}

// The redirect's own body becomes the answer, and the Location target never receives a request.
TEST(PostJson, RedirectIsNotFollowedAndItsBodyIsTheAnswer) {
    canned_peer target(http_response("200 OK", R"({"done":true})"));
    canned_peer peer(http_response("307 Temporary Redirect", R"({"moved":1})",
                                   "Location: " + target.url() + "\r\n"));
    EXPECT_EQ(kovrin::http::post_json(peer.url(), json::object()), json({{"moved", 1}}));
    EXPECT_TRUE(target.requests().empty());
}

TEST(PostJson, AnswerOfExactlyTheBoundIsAccepted) {
    // Two quotes plus MAX_RESPONSE_BYTES - 2 letters make exactly MAX_RESPONSE_BYTES bytes, the
    // largest size accepted.
    const std::string text = "\"" + std::string(kovrin::http::MAX_RESPONSE_BYTES - 2, 'b') + "\"";
    canned_peer peer(http_response("200 OK", text));
    EXPECT_EQ(kovrin::http::post_json(peer.url(), json::object()).get<std::string>().size(),
              kovrin::http::MAX_RESPONSE_BYTES - 2);
}

TEST(PostJson, RefusedConnectionIsATransferFailure) {
    std::string url;
    {
        // The peer binds a free port and closes it again at the end of this scope, so the url
        // points at a port that was just free.
        canned_peer closed("");
        url = closed.url();
    }  // the port is closed again
    try {
        kovrin::http::post_json(url, json::object());
        FAIL() << "no exception";
    } catch (const kovrin::exception& e) {
        // "onnect" matches the message whether it is written with "Connect" or "connect".
        EXPECT_NE(std::string(e.what()).find("onnect"), std::string::npos) << e.what();
        EXPECT_EQ(e.stacktrace, std::vector<std::string>{"kovrin::http::http_post_json()"});
        EXPECT_TRUE(e.original_message.empty());
    }
}

TEST(PostJson, InvalidUtf8InTheBodyRaisesTheJsonError) {
    // The body holds a byte that is not valid UTF-8, so serialising it throws json::type_error;
    // the port-1 url is never meant to answer.
    EXPECT_THROW(kovrin::http::post_json("http://127.0.0.1:1/", json{{"id", "\xFF"}}),
                 json::type_error);
}

}  // namespace
