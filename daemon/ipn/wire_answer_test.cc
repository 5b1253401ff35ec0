/*
 * Checks to_wire against the bytes Beast itself streams for the same response. A parameterized
 * table changes one byte-affecting detail after the base answer was cached, and each variant must
 * still get its own bytes. Other cases cover sharing on a repeat, large bodies that bypass the
 * cache, and two threads that overflow their caches.
 */
#include "daemon/ipn/wire_answer.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundations/named_case.h"

namespace kovrin::ipn {
namespace {

namespace http = boost::beast::http;
using response = http::response<http::string_body>;

// Beast's own bytes for the response, written to a stream.
std::string written(const response& r) {
    std::ostringstream out;
    out << r;
    return out.str();
}

// A small keep-alive HTTP/1.1 JSON answer, well under REMEMBERED_BODY_LIMIT, so to_wire caches it.
response base() {
    response r{http::status::ok, 11};
    r.set(http::field::server, "test server");
    r.set(http::field::access_control_allow_origin, "*");
    r.set(http::field::content_type, "application/json");
    r.keep_alive(true);
    r.body() = R"({"done":false,"message":"Empty request"})";
    r.prepare_payload();
    return r;
}

// Each variant differs from the base in one thing that changes its bytes.
struct variant_case : kovrin::test_support::named_case {
    std::function<void(response&)> change;
};

class WireAnswerVariants : public ::testing::TestWithParam<variant_case> {};

// The base is cached first, so a variant that wrongly matched its key would come back with the
// base's bytes. Both are then asked for again to show that neither displaced the other.
TEST_P(WireAnswerVariants, AreTheirOwnBytesAfterTheBaseWasRemembered) {
    const response first = base();
    const wire_answer remembered = to_wire(first);
    ASSERT_EQ(*remembered.bytes, written(first));

    response changed = base();
    GetParam().change(changed);
    const wire_answer answer = to_wire(changed);
    EXPECT_EQ(*answer.bytes, written(changed));
    EXPECT_NE(*answer.bytes, *remembered.bytes);
    EXPECT_EQ(answer.keep_alive, changed.keep_alive());
    // Both stay remembered, each with its own bytes.
    EXPECT_EQ(*to_wire(first).bytes, written(first));
    EXPECT_EQ(*to_wire(changed).bytes, written(changed));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WireAnswerVariants,
    ::testing::Values(variant_case{{"Status"},
                                   [](response& r) { r.result(http::status::not_found); }},
                      variant_case{{"Reason"}, [](response& r) { r.reason("Fine"); }},
                      variant_case{{"Version"},
                                   [](response& r) {
                                       // Version 10 is HTTP/1.0. keep_alive is set again after the
                                       // version change so the Connection field is written under
                                       // 1.0's rules and the answer stays keep-alive.
                                       r.version(10);
                                       r.keep_alive(true);
                                   }},
                      variant_case{{"ConnectionClose"}, [](response& r) { r.keep_alive(false); }},
                      variant_case{{"FieldValue"},
                                   [](response& r) { r.set(http::field::server, "test serveR"); }},
                      variant_case{{"FieldOrder"},
                                   [](response& r) {
                                       // Erasing and setting again moves Server to the end, giving
                                       // the same fields with the same values in a new order.
                                       r.erase(http::field::server);
                                       r.set(http::field::server, "test server");
                                   }},
                      variant_case{{"ValueMovedBetweenFields"},
                                   [](response& r) {
                                       // The concatenated values match the base; only the length
                                       // prefixes in the key tell the two apart.
                                       r.set(http::field::server, "test serve");
                                       r.set(http::field::access_control_allow_origin, "r*");
                                   }},
                      variant_case{{"ExtraField"}, [](response& r) { r.set("X-Extra", ""); }},
                      variant_case{{"Body"},
                                   [](response& r) {
                                       // The body keeps its length and only one letter changes, so
                                       // Content-Length stays the same and only the body differs.
                                       r.body() = R"({"done":false,"message":"Empty requesT"})";
                                       r.prepare_payload();
                                   }},
                      variant_case{{"HeaderOnly"}, [](response& r) { r.body().clear(); }}),
    kovrin::test_support::case_name);

TEST(WireAnswer, AnAnswerSeenAgainSharesItsBytes) {
    const wire_answer first = to_wire(base());
    const wire_answer again = to_wire(base());
    // Pointer equality shows that the second call found the first's slot and did not serialize
    // again.
    EXPECT_EQ(first.bytes.get(), again.bytes.get());
    EXPECT_TRUE(again.keep_alive);
}

TEST(WireAnswer, ALargeBodyIsWrittenWholeAndNotRemembered) {
    response r = base();
    // The body is one byte over the limit, so the cache is bypassed.
    r.body().assign(REMEMBERED_BODY_LIMIT + 1, 'x');
    r.prepare_payload();
    const wire_answer first = to_wire(r);
    EXPECT_EQ(*first.bytes, written(r));
    // Each call serializes afresh, so two calls never share the same string.
    EXPECT_NE(first.bytes.get(), to_wire(r).bytes.get());
}

// More answers than a thread remembers, twice over, on two threads: every
// answer is its own bytes, whether remembered, forgotten or new.
TEST(WireAnswer, ManyAnswersOnSeveralThreadsKeepTheirBytes) {
    auto run = [](char tag, std::vector<std::string>& failures) {
        for (int round = 0; round < 2; ++round) {
            // Each round makes 48 answers over 19 distinct bodies (i % 19), and 19 is more than
            // the 16 slots. So the first round never finds a body still remembered. The second
            // round starts on bodies 0 to 9, which the first round left in the slots, so those are
            // hits, and later bodies miss again.
            for (std::size_t i = 0; i < 3 * REMEMBERED_ANSWERS; ++i) {
                response r = base();
                r.body() = std::string(1, tag) + std::to_string(i % (REMEMBERED_ANSWERS + 3));
                r.prepare_payload();
                if (*to_wire(r).bytes != written(r)) failures.push_back(r.body());
            }
        }
    };
    std::vector<std::string> a_failures, b_failures;
    // The tags keep the two threads' bodies apart. Each thread fills only its own cache.
    std::thread other(run, 'b', std::ref(b_failures));
    run('a', a_failures);
    other.join();
    EXPECT_TRUE(a_failures.empty()) << a_failures.front();
    EXPECT_TRUE(b_failures.empty()) << b_failures.front();
}

}  // namespace
}  // namespace kovrin::ipn
