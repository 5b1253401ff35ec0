/*
 * Tests how command-line answers become instance settings: the string-to-int conversion, the
 * checks on the port and the log period for a creation and for a change, and which adapter options
 * each exchange takes. Each test builds a `variables_map` through `add_options`, wraps it in
 * `inst::answers` with asking turned off, and checks the result together with any refusal printed
 * to stdout. The port test swaps the global `apps` list for one known record and restores it at
 * the end.
 */
#include "instances/instance_answers.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "dialogue/options.h"
#include "instances/registry.h"

namespace {
namespace inst = kovrin::instances;
using nlohmann::json;

// Each row gives the text, the expected `conversion` and, only for `ok`, the value. The leading
// number is taken and any trailing text ignored, so "2x" gives 2. "2147483648", one past INT_MAX,
// is out of range rather than wrapped. Text with no digits after optional spaces and sign, such as
// "-" or " ", is not a number.
TEST(ToInt, ReadsTheLeadingNumberLikeStoi) {
    struct row {
        const char* text;
        inst::conversion result;
        int value;
    };
    const row rows[] = {
        {"45001", inst::conversion::ok, 45001},
        {"  -3", inst::conversion::ok, -3},
        {"+7", inst::conversion::ok, 7},
        {"2x", inst::conversion::ok, 2},
        {"2147483647", inst::conversion::ok, INT_MAX},
        {"-2147483648", inst::conversion::ok, INT_MIN},
        {"2147483648", inst::conversion::out_of_range, 0},
        {"99999999999999999999", inst::conversion::out_of_range, 0},
        {"", inst::conversion::not_a_number, 0},
        {"x2", inst::conversion::not_a_number, 0},
        {"-", inst::conversion::not_a_number, 0},
        {" ", inst::conversion::not_a_number, 0},
    };
    for (const auto& r : rows) {
        int value = 0;
        EXPECT_EQ(inst::to_int(r.text, value), r.result) << r.text;
        // The output value is compared only for accepted rows; a refused conversion is judged by
        // its result alone.
        if (r.result == inst::conversion::ok) {
            EXPECT_EQ(value, r.value) << r.text;
        }
    }
}

// The real `add` descriptions are built on each call, so every test parses with the same options
// the command uses. "add" is inserted as argv[0] because `parse_command_line` skips the first
// element as the program name.
po::variables_map add_options(std::vector<const char*> argv) {
    build_descriptions();
    argv.insert(argv.begin(), "add");
    po::variables_map vm;
    po::store(po::parse_command_line(static_cast<int>(argv.size()), argv.data(), *desc_add), vm);
    return vm;
}

// The rows cover a creation, a change and the dashboard. Creating "new" on 45005 is refused as "in
// use" because the record "old" holds that port, yet changing "old" to 45005 is accepted because a
// port may stay with its own instance. 0 is refused for a creation but accepted for a change. With
// no `--port`, a change leaves the starting -1, while a dashboard creation gets 443.
TEST(TakePort, CreationAndChangeFollowTheirRules) {
    using inst::purpose;
    using kovrin::application;
    struct row {
        std::vector<const char*> args;
        application kind;
        const char* id;
        purpose p;
        bool accepted;
        int port;             // the port afterwards (starts at -1)
        const char* refusal;  // part of the refusal when not accepted
    };
    // This is the part of the range refusal that every out-of-range row must print.
    const char* range = "between 45001";
    const row rows[] = {
        {{"--port", "45006"}, application::core, "new", purpose::create, true, 45006, ""},
        {{"--port", "45005"}, application::core, "new", purpose::create, false, 0, "in use"},
        {{"--port", "45005"}, application::core, "old", purpose::change, true, 45005, ""},
        {{"--port", "45000"}, application::adapter, "new", purpose::create, false, 0, range},
        {{"--port", "50001"}, application::core, "old", purpose::change, false, 0, range},
        {{"--port", "0"}, application::core, "new", purpose::create, false, 0, range},
        {{"--port", "0"}, application::core, "old", purpose::change, true, 0, ""},
        {{}, application::core, "old", purpose::change, true, -1, ""},
        {{}, application::dashboard, "dashboard", purpose::create, true, 443, ""},
        {{"--port", "443"}, application::dashboard, "dashboard", purpose::change, false, 0, "443"},
    };
    // `apps` is global state read by `take_port`. It is replaced with one record ("old" on 45005)
    // and restored at the end, so the rows do not depend on other tests.
    const auto saved = apps;
    apps = {application_record{}};
    apps[0].id = "old";
    apps[0].port = 45005;
    for (const auto& r : rows) {
        const auto vm = add_options(r.args);
        // -1 marks "not set", so an accepted change without `--port` can be seen to leave the
        // value untouched.
        int port = -1;
        ::testing::internal::CaptureStdout();
        // `false` turns off asking, so an absent option reads as empty instead of prompting. A
        // refusal is printed to stdout, and that is why stdout is captured around the call.
        const bool accepted = inst::take_port(inst::answers(vm, false), r.kind, r.id, r.p, port);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(accepted, r.accepted) << r.id << " " << r.port;
        if (r.accepted) {
            EXPECT_EQ(port, r.port) << r.id;
            // An accepted port prints nothing at all.
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find(r.refusal), std::string::npos) << out;
        }
    }
    apps = saved;
}

// With no `--log`, a creation stores 0 and a change leaves the starting value at -1. On a creation
// -1 is refused, but on a change -3 is accepted as is. Non-numeric text such as "week" is refused
// in both cases.
TEST(TakeLog, AnEmptyPeriodIsZeroForACreationAndNoChangeForAChange) {
    using inst::purpose;
    struct row {
        std::vector<const char*> args;
        purpose p;
        bool accepted;
        int log;
    };
    const row rows[] = {
        {{}, purpose::create, true, 0},
        {{}, purpose::change, true, -1},
        {{"--log", "7"}, purpose::create, true, 7},
        {{"--log", "-1"}, purpose::create, false, 0},
        {{"--log", "-3"}, purpose::change, true, -3},  // a negative period is no change
        {{"--log", "week"}, purpose::change, false, 0},
    };
    for (const auto& r : rows) {
        const auto vm = add_options(r.args);
        // 99 is a sentinel that every accepted row overwrites, so a row that failed to write `log`
        // would show up as 99.
        int log = 99;
        ::testing::internal::CaptureStdout();
        const bool accepted = inst::take_log(inst::answers(vm, false), r.p, "unused", log);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(accepted, r.accepted) << r.log;
        if (r.accepted)
            EXPECT_EQ(log, r.log);
        else
            EXPECT_NE(out.find("Incorrect log preservation time"), std::string::npos) << out;
    }
}

// Every adapter option is passed at once, so `stored_for` shows which of them each exchange keeps.
po::variables_map every_adapter_option() {
    return add_options({"--symbol-account=acc", "--EG-rest-api=rest",
                        "--EG-websocket-public-api=pub", "--EG-websocket-private-api=priv",
                        "--symbol-API-key=key", "--symbol-API-passphrase=pass",
                        "--symbol-API-secret=secret", "--rpc-endpoint=rpc",
                        "--wallet-address=wallet", "--wallet-key=wkey"});
}

// The values are collected for the given exchange number with asking off, then stored into an
// empty object, so only the members that were stored appear.
json stored_for(int exchange) {
    const auto vm = every_adapter_option();
    const inst::answers from_options(vm, false);
    json j = json::object();
    inst::store_adapter_values(
        j, inst::collect_adapter_values(from_options, static_cast<kovrin::Exchange>(exchange),
                                        "unused"));
    return j;
}

// Only exchange 1 adds "api_passphrase" to the gateway set. Exchanges 2, 3 and 0 keep the gateway
// set without it. Exchange 4 keeps only the account plus "endpoint", "wallet" and "key", taken
// from `--rpc-endpoint`, `--wallet-address` and `--wallet-key`.
TEST(AdapterValues, OnlyTheExchangesOwnOptionsAreTaken) {
    const json gateway = {{"symbol_account", "acc"},
                          {"EG_rest_api", "rest"},
                          {"EG_websocket_public_api", "pub"},
                          {"EG_websocket_private_api", "priv"},
                          {"api_key", "key"},
                          {"api_secret", "secret"}};
    json okx = gateway;
    okx["api_passphrase"] = "pass";
    EXPECT_EQ(stored_for(1), okx);
    EXPECT_EQ(stored_for(2), gateway);
    EXPECT_EQ(stored_for(3), gateway);
    EXPECT_EQ(stored_for(0), gateway);  // exchange left unchanged
    EXPECT_EQ(stored_for(4), json({{"symbol_account", "acc"},
                                   {"endpoint", "rpc"},
                                   {"wallet", "wallet"},
                                   {"key", "wkey"}}));
}

// Only the public websocket member is set in `v`. The stored "api_key" and "EG_rest_api" survive,
// so an empty member of `adapter_values` writes nothing.
TEST(AdapterValues, EmptyValuesLeaveStoredMembersAlone) {
    json j = {{"api_key", "kept"}, {"EG_rest_api", "kept too"}};
    inst::adapter_values v;
    v.eg_websocket_public_api = "pub";
    inst::store_adapter_values(j, v);
    EXPECT_EQ(j, json({{"api_key", "kept"},
                       {"EG_rest_api", "kept too"},
                       {"EG_websocket_public_api", "pub"}}));
}

// With asking off and an empty map, `given` is false and both `text` and `secret` return "". The
// prompt strings are never shown.
TEST(Answers, WithoutAskingAnAbsentOptionIsEmpty) {
    po::variables_map empty;
    const inst::answers in(empty, false);
    EXPECT_FALSE(in.given("comment"));
    EXPECT_EQ(in.text("comment", "never asked"), "");
    EXPECT_EQ(in.secret("wallet-key", "never asked"), "");
}

}  // namespace
