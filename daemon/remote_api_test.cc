// Requests that the handler must refuse before anything is created, changed,
// removed or run: none of these cases reaches the shell or the file system.
#include "daemon/remote_api.h"

#include <gtest/gtest.h>

#include "foundations/named_case.h"

#include <string>

namespace http = boost::beast::http;

namespace {
struct answer {
    bool handled;
    http::response<http::string_body> response;
};

answer ask(const std::string& target, const std::string& body) {
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.body() = body;
    answer a;
    a.handled = on_http_request(request, a.response);
    return a;
}

struct refusal : kovrin::test_support::named_case {
    const char* target;
    const char* body;
    const char* answer;
};

class RemoteApiRefusal : public ::testing::TestWithParam<refusal> {};

TEST_P(RemoteApiRefusal, AnswersDoneFalseWithTheReason) {
    const auto& c = GetParam();
    const answer a = ask(c.target, c.body);
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.response.body(), c.answer);
    EXPECT_EQ(a.response[http::field::content_type], "application/json");
    EXPECT_EQ(a.response[http::field::access_control_allow_origin], "*");
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, RemoteApiRefusal,
    ::testing::Values(
        refusal{"EmptyStart", "/start", "", R"j({"done":false,"message":"Empty request"})j"},
        refusal{"EmptyKill", "/kill", "", R"j({"done":false,"message":"Empty request"})j"},
        refusal{"NotJson", "/start", "{", R"j({"done":false,"message":"The request body is not valid JSON"})j"},
        refusal{"NotAnObject", "/stop", "[1]", R"j({"done":false,"message":"The request body must be a JSON object"})j"},
        refusal{"IdMissing", "/restart", "{}", R"j({"done":false,"message":"The member \"id\" is missing"})j"},
        refusal{"IdNotAString", "/start", R"j({"id":7})j", R"j({"done":false,"message":"The member \"id\" must be a string"})j"},
        refusal{"IdWithPathSeparators", "/kill", R"j({"id":"../../etc"})j",
                R"j({"done":false,"message":"The identifier \"../../etc\" may only contain letters, digits, \"-\" and \"_\""})j"},
        refusal{"IdWithShellText", "/start", R"j({"id":"x; reboot"})j",
                R"j({"done":false,"message":"The identifier \"x; reboot\" may only contain letters, digits, \"-\" and \"_\""})j"},
        refusal{"CreateUnknownType", "/create", R"j({"app":"ui","id":"u1"})j",
                R"j({"done":false,"message":"Unknown application type \"ui\" (expected \"core\" or \"adapter\")"})j"},
        refusal{"EditUnknownType", "/edit", R"j({"app":"quill"})j",
                R"j({"done":false,"message":"Unknown application type \"quill\" (expected \"core\" or \"adapter\")"})j"},
        refusal{"PortAsText", "/create",
                R"j({"app":"core","id":"c1","port":"45001","unit":0,"comment":"","user":"","password":"","dashboard":"d.example"})j",
                R"j({"done":false,"message":"The member \"port\" must be a port number from 1 to 65535"})j"},
        // Numbers are read as what they are: never wrapped into range.
        refusal{"PortOfMaxUnsigned", "/create",
                R"j({"app":"core","id":"c1","port":18446744073709551615,"unit":0,"comment":"","user":"","password":"","dashboard":"d.example"})j",
                R"j({"done":false,"message":"The member \"port\" must be a port number from 1 to 65535"})j"},
        refusal{"UnitOfMaxUnsigned", "/create",
                R"j({"app":"core","id":"c1","port":45001,"unit":18446744073709551615,"comment":"","user":"","password":"","dashboard":"d.example"})j",
                R"j({"done":false,"message":"The member \"unit\" must be a 32-bit integer"})j"},
        refusal{"UnitHuge", "/create",
                R"j({"app":"core","id":"c1","port":45001,"unit":123456789012345678901234567890,"comment":"","user":"","password":"","dashboard":"d.example"})j",
                R"j({"done":false,"message":"The member \"unit\" must be a 32-bit integer"})j"},
        refusal{"AdapterPortZero", "/create",
                R"j({"app":"adapter","id":"a1","port":0,"exchange":1,"ticker":"T","comment":"","dashboard":"d.example"})j",
                R"j({"done":false,"message":"The member \"port\" must be a port number from 1 to 65535"})j"},
        refusal{"EditPortOver65535", "/edit",
                R"j({"app":"core","id":"c1","port":65536,"unit":0,"comment":""})j",
                R"j({"done":false,"message":"The member \"port\" must be a port number from 1 to 65535"})j"},
        refusal{"EditPortNegative", "/edit",
                R"j({"app":"core","id":"c1","port":-1,"unit":0,"comment":""})j",
                R"j({"done":false,"message":"The member \"port\" must be a port number from 1 to 65535"})j"},
        refusal{"ReservedCfr", "/stop", R"j({"id":"cfr"})j",
                R"j({"done":false,"message":"The identifier \"cfr\" is reserved: kovrin-cfr is the configurator's own service"})j"},
        refusal{"IdLikeAnOption", "/restart", R"j({"id":"-rf"})j",
                R"j({"done":false,"message":"The identifier \"-rf\" must begin with a letter or a digit"})j"},
        // The refusal cuts the identifier on a character boundary: the answer stays valid JSON.
        refusal{"IdTooLongCutOnACharacter", "/kill", R"j({"id":"ббббббббббббббббббббббббббббббббб"})j",
                R"j({"done":false,"message":"The identifier \"бббббббббббббббббббббббббббббббб...\" is longer than 64 characters"})j"},
        refusal{"UnitOver32Bits", "/create",
                R"j({"app":"core","id":"c1","port":45001,"unit":4294967296,"comment":"","user":"","password":"","dashboard":"d.example"})j",
                R"j({"done":false,"message":"The member \"unit\" must be a 32-bit integer"})j"},
        refusal{"CommentWithLineBreak", "/create",
                R"j({"app":"core","id":"c1","port":45001,"unit":0,"comment":"a\nExecStartPre=/bin/sh","user":"","password":"","dashboard":"d.example"})j",
                R"j({"done":false,"message":"The comment may not contain control characters"})j"},
        refusal{"HostWithPath", "/create",
                R"j({"app":"adapter","id":"a1","port":45002,"exchange":1,"ticker":"T","comment":"","dashboard":"evil.example/x?"})j",
                R"j({"done":false,"message":"The host \"evil.example/x?\" is not a valid host name or IP address (with an optional :port)"})j"},
        refusal{"ExchangeMissing", "/create", R"j({"app":"adapter","id":"a1","port":45002,"ticker":"T","comment":"","dashboard":"d.example"})j",
                R"j({"done":false,"message":"The member \"exchange\" is missing"})j"},
        refusal{"SymbolAccountMissing", "/edit", R"j({"app":"adapter","id":"a1","port":45002,"exchange":1,"ticker":"T","comment":""})j",
                R"j({"done":false,"message":"The member \"symbol_account\" is missing"})j"}),
    kovrin::test_support::case_name);

TEST(RemoteApi, UnknownTargetsAreLeftToTheServer) {
    for (const char* target : {"/", "/start/", "/Start", "/start?id=x", "/status"}) {
        const answer a = ask(target, R"j({"id":"abc"})j");
        EXPECT_FALSE(a.handled) << target;
        EXPECT_EQ(a.response.body(), "") << target;
        EXPECT_EQ(a.response[http::field::content_type], "application/json") << target;
        EXPECT_EQ(a.response[http::field::access_control_allow_origin], "*") << target;
    }
}
}  // namespace
