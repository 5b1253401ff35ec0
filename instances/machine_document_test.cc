// The machine's document: the checks of a whole document (each problem
// named by its element and member, nothing read when any is found), the
// export document, and the plan that makes a machine match a document.
#include "instances/machine_document.h"

#include <gtest/gtest.h>

#include "foundations/named_case.h"

namespace {
using kovrin::test_support::named_case;
using nlohmann::json;
namespace inst = kovrin::instances;
using kind = inst::action::kind;
using strings = std::vector<std::string>;

const json CORE = {
    {"app", 2}, {"id", "c1"}, {"port", 45001}, {"tpl", 8}, {"users", {{"u", "pw-u"}}}};
// A stored adapter configuration carrying three secrets (api_key, api_secret, api_passphrase). Its
// port 45002 differs from CORE's 45001, so both can stand in one document without a shared-port
// problem.
const json ADAPTER = {{"app", 3},
                      {"id", "a1"},
                      {"port", 45002},
                      {"exchange", 1},
                      {"api_key", "K-1234567890abc"},
                      {"api_secret", "S"},
                      {"api_passphrase", "P"}};

// Wraps a list in {"instances":[...]} and dumps it to text, since read_document takes the document
// as a string rather than as parsed JSON.
std::string document_of(json list) { return json({{"instances", std::move(list)}}).dump(); }

// Returns a copy of `j` with `key` added or replaced, leaving CORE and ADAPTER unchanged. Nesting
// with(with(...)) sets two members at once.
json with(json j, const std::string& key, json value) {
    j[key] = std::move(value);
    return j;
}

// A document text that read_document must refuse, together with the problems it must report.
struct refusal_case : named_case {
    std::string text;
    strings problems;
};

class DocumentRefusal : public ::testing::TestWithParam<refusal_case> {};

// The output vector starts with one marked element so the test can see that a refused document
// leaves it untouched: read_document fills `out` only when it finds no problem.
TEST_P(DocumentRefusal, NamesEachProblemAndReadsNothing) {
    std::vector<inst::described_instance> out(1);
    out[0].id = "untouched";
    EXPECT_EQ(inst::read_document(GetParam().text, out), GetParam().problems);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, "untouched");
}

// Each case breaks one input rule and lists the exact problems in order. NoList shows that an
// unknown top-level member and the missing list are both reported. PortWrapped uses 4294967297,
// which is 2^32 + 1: it must be refused as out of range rather than wrap to port 1. The last case
// shows that problems in different elements are all collected in one call, not just the first one
// found.
INSTANTIATE_TEST_SUITE_P(
    Documents, DocumentRefusal,
    ::testing::Values(
        refusal_case{{"NotJson"}, "{\"instances\":[", {"The document is not valid JSON"}},
        refusal_case{
            {"NotAnObject"}, "[]", {"The document must be a JSON object {\"instances\":[...]}"}},
        refusal_case{
            {"NoList"}, "{\"hosts\":[]}", {"hosts: unknown member", "instances: is missing"}},
        refusal_case{{"ElementNotAnObject"},
                     document_of({CORE, 7}),
                     {"instances[1]: must be a JSON object"}},
        refusal_case{{"UnknownMember"},
                     document_of({CORE, with(ADAPTER, "colour", "red")}),
                     {"instances[1].colour: unknown member"}},
        refusal_case{{"DuplicateId"},
                     document_of({CORE, with(CORE, "port", 45009)}),
                     {"instances[1].id: \"c1\" is already the id of instances[0]"}},
        refusal_case{{"SharedPort"},
                     document_of({CORE, with(ADAPTER, "port", 45001)}),
                     {"instances[1].port: 45001 is already the port of instances[0]"}},
        refusal_case{{"PortOutOfRange"},
                     document_of({CORE, ADAPTER, with(ADAPTER, "port", 70000)}),
                     {"instances[2].port: The port 70000 is out of range (1 to 65535)"}},
        refusal_case{{"PortNotWhole"},
                     document_of({with(CORE, "port", 45001.5)}),
                     {"instances[0].port: must be a whole number"}},
        refusal_case{{"PortWrapped"},
                     document_of({with(CORE, "port", 4294967297LL)}),
                     {"instances[0].port: is out of range"}},
        refusal_case{{"BadId"},
                     document_of({with(CORE, "id", "../x")}),
                     {"instances[0].id: The identifier \"../x\" may only contain letters, digits, "
                      "\"-\" and \"_\""}},
        refusal_case{{"UnknownKind"},
                     document_of({with(CORE, "app", 5)}),
                     {"instances[0].app: unknown application kind 5 (2 for zq-core, 3 for "
                      "zq-adapter, 4 for zq-dashboard)"}},
        refusal_case{{"UnknownExchange"},
                     document_of({with(ADAPTER, "exchange", 9)}),
                     {"instances[0].exchange: unknown exchange 9"}},
        refusal_case{{"BadState"},
                     document_of({with(CORE, "state", "running")}),
                     {"instances[0].state: must be \"started\" or \"stopped\""}},
        refusal_case{{"CommentWithNewline"},
                     document_of({with(CORE, "comment", "a\nExecStart=/bin/sh")}),
                     {"instances[0].comment: The comment may not contain control characters"}},
        refusal_case{{"MissingId"},
                     document_of({json({{"app", 2}, {"port", 45001}})}),
                     {"instances[0].id: is missing"}},
        refusal_case{{"EveryProblemAtOnce"},
                     document_of({with(CORE, "port", "45001"), with(ADAPTER, "log", -1)}),
                     {"instances[0].port: must be a whole number",
                      "instances[1].log: must not be negative"}}),
    kovrin::test_support::case_name);

// The first element carries "state" and the second leaves it out, so both ways of reading the
// state are covered.
TEST(Document, ReadsAValidDocumentWithItsStates) {
    std::vector<inst::described_instance> out;
    EXPECT_EQ(inst::read_document(document_of({with(CORE, "state", "started"), ADAPTER}), out),
              strings{});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, "c1");
    EXPECT_EQ(out[0].app, kovrin::application::core);
    EXPECT_EQ(out[0].configuration, CORE);  // "state" is not part of the configuration
    EXPECT_EQ(out[0].started, std::optional<bool>(true));
    // An element with no "state" yields an empty optional, not false, so the plan can tell "keep
    // as is" from "stop".
    EXPECT_EQ(out[1].started, std::nullopt);
}

TEST(Document, ExportHidesSecretsUnlessAskedAndReadsBackAsItWas) {
    // The machine lists the adapter first. Export keeps the given order, so index 0 below is the
    // adapter and index 1 is the core.
    std::vector<inst::described_instance> machine(2);
    machine[0] = {"a1", kovrin::application::adapter, ADAPTER, false};
    machine[1] = {"c1", kovrin::application::core, CORE, true};
    const json hidden = inst::export_document(machine, false);
    EXPECT_EQ(hidden["instances"][0]["api_key"], "novalue");
    EXPECT_EQ(hidden["instances"][0]["api_passphrase"], "novalue");
    // Within "users" only the passwords are masked; the user names stay, so the map keeps its
    // shape.
    EXPECT_EQ(hidden["instances"][1]["users"], json({{"u", "novalue"}}));
    EXPECT_EQ(hidden["instances"][1]["state"], "started");
    EXPECT_EQ(hidden["instances"][0]["state"], "stopped");

    std::vector<inst::described_instance> back;
    // An export with secrets reads back without problems, and the configurations equal the
    // originals, showing that the added "state" is stripped again on reading.
    ASSERT_EQ(inst::read_document(inst::export_document(machine, true).dump(), back), strings{});
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].configuration, ADAPTER);
    EXPECT_EQ(back[1].configuration, CORE);
}

// The machine as a plan sees it.
inst::machine_state machine_with(std::vector<std::pair<json, bool>> instances) {
    // Builds the machine from (configuration, started) pairs, taking id and app from each
    // configuration itself so they always agree with it.
    inst::machine_state state;
    for (auto& [configuration, started] : instances)
        state.push_back({configuration["id"],
                         static_cast<kovrin::application>(configuration["app"]), configuration,
                         started});
    return state;
}

// Goes through read_document so the plan receives desired instances exactly as apply would. The
// EXPECT_EQ flags any helper input that itself fails the checks.
std::vector<inst::described_instance> desired(std::vector<json> list) {
    std::vector<inst::described_instance> out;
    EXPECT_EQ(inst::read_document(document_of(json(list)), out), strings{});
    return out;
}

// Turns a plan into its describe lines, so whole plans can be compared in order.
strings described(const std::vector<inst::action>& actions) {
    strings lines;
    for (const auto& a : actions) lines.push_back(inst::describe(a));
    return lines;
}

TEST(Plan, NothingToDoWhenTheMachineMatches) {
    std::vector<inst::action> actions;
    // The core runs and the adapter is stopped. The document below asks for exactly these states,
    // and prune is true, yet nothing is killed because both instances are listed.
    const auto current = machine_with({{CORE, true}, {ADAPTER, false}});
    EXPECT_EQ(
        inst::plan(desired({with(CORE, "state", "started"), with(ADAPTER, "state", "stopped")}),
                   current, true, actions),
        strings{});
    EXPECT_TRUE(actions.empty());
    // Secrets exported as "novalue" keep the stored ones: still nothing to do.
    std::vector<inst::described_instance> exported;
    // A secrets-hidden export turns every secret into "novalue". The plan treats that as "keep the
    // stored value", so the round trip still needs no action.
    ASSERT_EQ(inst::read_document(inst::export_document(current, false).dump(), exported),
              strings{});
    EXPECT_EQ(inst::plan(exported, current, true, actions), strings{});
    EXPECT_TRUE(actions.empty());
}

TEST(Plan, CreatesWhatIsMissingAndStartsItWhenAsked) {
    std::vector<inst::action> actions;
    // An empty machine with prune off. Only c1 asks to be started; the dashboard gives no port at
    // all.
    EXPECT_EQ(
        inst::plan(desired({with(CORE, "state", "started"), with(ADAPTER, "api_secret", "novalue"),
                            json({{"app", 4}, {"id", "dashboard"}})}),
                   {}, false, actions),
        strings{});
    // Each element contributes its creation and then its start, in document order. The adapter and
    // the dashboard have no "state", so they are created but not started.
    EXPECT_EQ(described(actions), (strings{"create c1 (zq-core, port 45001)", "start c1",
                                           "create a1 (zq-adapter, port 45002)",
                                           "create dashboard (zq-dashboard, port 443)"}));
    EXPECT_EQ(actions[0].configuration, CORE);
    // No secret stored yet: "novalue" leaves it out.
    EXPECT_FALSE(actions[2].configuration.contains("api_secret"));
    EXPECT_EQ(actions[3].configuration, json({{"app", 4}, {"id", "dashboard"}, {"port", 443}}));
}

struct member_case : named_case {
    std::string key;
    json value;
};

class PlanMemberChange : public ::testing::TestWithParam<member_case> {};

TEST_P(PlanMemberChange, ChangesOnlyThatMemberAndRestartsARunningInstance) {
    const auto& c = GetParam();
    // "tpl" and "users" are tried on the core; every other key is tried on the adapter.
    const json stored = c.key == "tpl" || c.key == "users" ? CORE : ADAPTER;
    std::vector<inst::action> actions;
    // The stored instance runs and the document gives no state, so the service stays started; a
    // change to it therefore carries restart.
    EXPECT_EQ(inst::plan(desired({with(stored, c.key, c.value)}), machine_with({{stored, true}}),
                         false, actions),
              strings{});
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].what, kind::change);
    EXPECT_TRUE(actions[0].restart);
    // The change writes only the member that differs, not the whole configuration.
    EXPECT_EQ(actions[0].configuration, json({{c.key, c.value}}));
    ASSERT_EQ(actions[0].changes.size(), 1u);
    EXPECT_EQ(actions[0].changes[0].key, c.key);
    // `before` is the stored value, or null when the stored configuration lacks the key, as it
    // does for "unit_id", "log" and the others absent from both constants.
    EXPECT_EQ(actions[0].changes[0].before, stored.value(c.key, json()));
}

INSTANTIATE_TEST_SUITE_P(
    Members, PlanMemberChange,
    ::testing::Values(member_case{{"Port"}, "port", 45100}, member_case{{"UnitId"}, "unit_id", 4},
                      member_case{{"Comment"}, "comment", "spare"}, member_case{{"Log"}, "log", 3},
                      member_case{{"Production"}, "production", true},
                      member_case{{"Users"}, "users", {{"u", "pw-u"}, {"v", "pw-v"}}},
                      member_case{{"Exchange"}, "exchange", 2},
                      member_case{{"Ticker"}, "ticker", "BTC-USDT"},
                      member_case{{"Account"}, "symbol_account", "4410-kxvt"},
                      member_case{{"RestApi"}, "EG_rest_api", "https://eg.example"},
                      member_case{{"WsPublic"}, "EG_websocket_public_api", "wss://eg.example/p"},
                      member_case{{"WsPrivate"}, "EG_websocket_private_api", "wss://eg.example/q"},
                      member_case{{"ApiKey"}, "api_key", "K-new-0987654321"},
                      member_case{{"ApiPassphrase"}, "api_passphrase", "P2"},
                      member_case{{"ApiSecret"}, "api_secret", "S2"},
                      member_case{{"Endpoint"}, "endpoint", "https://rpc.example"},
                      member_case{{"Wallet"}, "wallet", "0xabc"},
                      member_case{{"WalletKey"}, "key", "k"}),
    kovrin::test_support::case_name);

// An element identical to the stored one, with no state, on a stopped instance: no change, no
// start and no stop.
TEST(Plan, AMemberEqualToTheStoredOneIsNoChange) {
    std::vector<inst::action> actions;
    EXPECT_EQ(inst::plan(desired({CORE}), machine_with({{CORE, false}}), false, actions),
              strings{});
    EXPECT_TRUE(actions.empty());
}

TEST(Plan, NovalueKeepsTheStoredSecretAndMasksShownOnes) {
    std::vector<inst::action> actions;
    // api_key and api_passphrase are exactly "novalue" and keep their stored values.
    // "novalue-not-really" is an ordinary new secret, because only the exact word keeps the stored
    // one.
    json wanted = with(with(ADAPTER, "api_key", "novalue"), "api_secret", "novalue-not-really");
    wanted["api_passphrase"] = "novalue";
    EXPECT_EQ(inst::plan(desired({wanted}), machine_with({{ADAPTER, false}}), false, actions),
              strings{});
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].configuration, json({{"api_secret", "novalue-not-really"}}));
    EXPECT_FALSE(actions[0].restart);  // stopped: written, not started
    // The stored one-letter secret "S" shows as a bare "****". The new one shows as "****"
    // followed by its last four characters, "ally".
    EXPECT_EQ(inst::describe(actions[0]), "change a1: api_secret \"****\" -> \"****ally\"");
    EXPECT_EQ(inst::to_json(actions[0])["changes"][0]["after"], "****ally");

    // A user's password "novalue" keeps the stored one.
    EXPECT_EQ(inst::plan(desired({with(CORE, "users", {{"u", "novalue"}})}),
                         machine_with({{CORE, true}}), false, actions),
              strings{});
    EXPECT_TRUE(actions.empty());
}

TEST(Plan, StartsAndStopsToMatchTheState) {
    std::vector<inst::action> actions;
    // The core goes from running to stopped, the adapter from stopped to started; with nothing
    // else changing, the plan holds just these two actions.
    EXPECT_EQ(
        inst::plan(desired({with(CORE, "state", "stopped"), with(ADAPTER, "state", "started")}),
                   machine_with({{CORE, true}, {ADAPTER, false}}), false, actions),
        strings{});
    EXPECT_EQ(described(actions), (strings{"stop c1", "start a1"}));

    // A running instance that is changed and stopped is stopped first, not restarted.
    EXPECT_EQ(inst::plan(desired({with(with(CORE, "port", 45111), "state", "stopped")}),
                         machine_with({{CORE, true}}), false, actions),
              strings{});
    EXPECT_EQ(described(actions), (strings{"stop c1", "change c1: port 45001 -> 45111"}));
    EXPECT_FALSE(actions[1].restart);
}

TEST(Plan, PrunesOnlyWhenAskedAndKillsFirst) {
    std::vector<inst::action> actions;
    // Both stored instances are stopped. The document below keeps c1 and adds c2 on port 45002,
    // which is a1's port.
    const auto current = machine_with({{ADAPTER, false}, {CORE, false}});
    const json moved = with(json({{"app", 2}, {"id", "c2"}}), "port", 45002);
    // Without --prune the adapter stays, and its port is taken.
    EXPECT_EQ(inst::plan(desired({CORE, moved}), current, false, actions),
              strings{"instances[1].port: 45002 is the port of the instance \"a1\", which the "
                      "document does not list"});
    EXPECT_TRUE(actions.empty());
    // With prune, a1 is killed first, which frees its port for creating c2. c1 matches its stored
    // state, so it gets no action.
    EXPECT_EQ(inst::plan(desired({CORE, moved}), current, true, actions), strings{});
    EXPECT_EQ(described(actions), (strings{"kill a1", "create c2 (zq-core, port 45002)"}));
}

TEST(Plan, RefusesWhatOnlyTheMachineShows) {
    std::vector<inst::action> actions;
    // Both machine-only problems come back from one call: the existing core c1 asked to become app
    // 3, and a new core c9 with no port.
    EXPECT_EQ(inst::plan(desired({with(CORE, "app", 3), json({{"app", 2}, {"id", "c9"}})}),
                         machine_with({{CORE, false}}), false, actions),
              (strings{"instances[0].app: the instance \"c1\" is a zq-core and cannot become "
                       "another kind",
                       "instances[1].port: is missing (a new instance needs one)"}));
    EXPECT_TRUE(actions.empty());

    // A port the document leaves out is the stored one, which another may not take.
    json keeps = CORE;
    // Without "port" in the document, c1 keeps its stored 45001. The clash is then reported
    // against instances[0], even though that element never names a port.
    keeps.erase("port");
    EXPECT_EQ(inst::plan(desired({keeps, with(with(CORE, "id", "c2"), "port", 45001)}),
                         machine_with({{CORE, false}}), false, actions),
              strings{"instances[1].port: 45001 is also the port of instances[0]"});
    EXPECT_TRUE(actions.empty());
}

}  // namespace
