/*
 * Checks the trace and message rules of kovrin::exception and kovrin::error: an empty location
 * leaves exception's trace empty but becomes one empty entry in error's, the wrapped message stays
 * apart from what(), and each type is caught as its standard base with its fields intact.
 */
#include "foundations/exception.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

TEST(KovrinException, LocationStartsTheTraceUnlessEmpty) {
    const kovrin::exception located("failed", "kovrin::http::http_post_json()");
    EXPECT_STREQ(located.what(), "failed");
    EXPECT_EQ(located.stacktrace, std::vector<std::string>{"kovrin::http::http_post_json()"});
    EXPECT_EQ(located.original_message, "");

    // An empty location gives an empty trace, not one empty entry.
    const kovrin::exception unlocated("failed", "");
    EXPECT_TRUE(unlocated.stacktrace.empty());
}

TEST(KovrinException, KeepsTheOriginalMessage) {
    const kovrin::exception e("wrapped", "socket closed", "kovrin::ipn::Server::start()");
    EXPECT_STREQ(e.what(), "wrapped");
    EXPECT_EQ(e.original_message, "socket closed");
    EXPECT_EQ(e.stacktrace, std::vector<std::string>{"kovrin::ipn::Server::start()"});

    const kovrin::exception no_location("wrapped", "socket closed", "");
    EXPECT_TRUE(no_location.stacktrace.empty());
    EXPECT_EQ(no_location.original_message, "socket closed");
}

TEST(KovrinException, IsCaughtAsRuntimeErrorAndCopiesItsFields) {
    try {
        // A second entry is pushed before the throw; the thrown object carries both entries and
        // the wrapped message.
        kovrin::exception e("outer", "inner", "first()");
        e.stacktrace.push_back("second()");
        throw e;
    } catch (const std::runtime_error& base) {
        EXPECT_STREQ(base.what(), "outer");
        // dynamic_cast reaches the derived object behind the base reference, so its fields can be
        // read from a runtime_error handler.
        const auto* ours = dynamic_cast<const kovrin::exception*>(&base);
        ASSERT_NE(ours, nullptr);
        EXPECT_EQ(ours->stacktrace, (std::vector<std::string>{"first()", "second()"}));
        EXPECT_EQ(ours->original_message, "inner");
    }
}

TEST(KovrinError, AlwaysPushesTheLocation) {
    const kovrin::error located("Dashboard reported an error", "do_register_on_dashboard()");
    EXPECT_STREQ(located.what(), "Dashboard reported an error");
    EXPECT_EQ(located.stacktrace, std::vector<std::string>{"do_register_on_dashboard()"});

    const kovrin::error unlocated("failed", "");
    EXPECT_EQ(unlocated.stacktrace, std::vector<std::string>{""});
}

TEST(KovrinError, IsCaughtAsLogicError) {
    try {
        throw kovrin::error("refused", "here()");
    } catch (const std::logic_error& base) {
        EXPECT_STREQ(base.what(), "refused");
        EXPECT_NE(dynamic_cast<const kovrin::error*>(&base), nullptr);
    }
}
