/*
 * Tests the command line sent to systemctl, the parsing of its output into states keyed by unit
 * Id, and the query of an empty list.
 */
#include "instances/service_states.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "foundations/named_case.h"

namespace {
namespace services = kovrin::instances::services;
using states = std::map<std::string, std::pair<std::string, std::string>>;

// Turns each parsed state into an (active, sub) pair, so EXPECT_EQ can compare the whole map
// against a literal.
states flattened(const std::map<std::string, services::service_state>& parsed) {
    states out;
    for (const auto& [id, s] : parsed) out[id] = {s.active, s.sub};
    return out;
}

// Both names go into one line, each with .service added, in the order given.
TEST(ServiceStates, ShowLineNamesEveryUnitInOneQuery) {
    EXPECT_EQ(services::show_states_line({"kovrin-a", "kovrin-b2"}),
              "systemctl show --property=Id,ActiveState,SubState kovrin-a.service "
              "kovrin-b2.service");
}

// One parse input and the map it must give.
struct parse_case : kovrin::test_support::named_case {
    std::string output;
    states expected;
};

class ParseStates : public testing::TestWithParam<parse_case> {};

// Compares the whole map, so a block that should have been left out fails the test if it appears.
TEST_P(ParseStates, KeysBlocksByTheirId) {
    EXPECT_EQ(flattened(services::parse_states(GetParam().output)), GetParam().expected);
}

// The cases trace the parser's rules. A block without an Id is dropped, and an empty ActiveState=
// keeps unknown. States reset at each blank line, so kovrin-b stays unknown in
// StatesDoNotLeakIntoTheNextBlock. A trailing \r is cut, the bus error line has no '=' and is
// skipped, and a missing final newline still closes the last block.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ParseStates,
    testing::Values(
        parse_case{"Nothing", "", {}},
        // systemctl prints the properties in its own order, not the asked one.
        parse_case{"TwoBlocks",
                   "ActiveState=active\nSubState=running\nId=kovrin-a.service\n\n"
                   "Id=kovrin-b.service\nActiveState=inactive\nSubState=dead\n",
                   {{"kovrin-a.service", {"active", "running"}},
                    {"kovrin-b.service", {"inactive", "dead"}}}},
        parse_case{"SeveralBlankLinesAndNoFinalNewline",
                   "\n\nId=kovrin-a.service\nActiveState=failed\nSubState=failed\n\n\n\n"
                   "Id=kovrin-b.service\nActiveState=activating\nSubState=auto-restart",
                   {{"kovrin-a.service", {"failed", "failed"}},
                    {"kovrin-b.service", {"activating", "auto-restart"}}}},
        parse_case{"BlockWithoutIdIsLeftOut",
                   "ActiveState=active\nSubState=running\n\nId=kovrin-b.service\n"
                   "ActiveState=active\nSubState=exited\n",
                   {{"kovrin-b.service", {"active", "exited"}}}},
        parse_case{"MissingOrEmptyValuesStayUnknown",
                   "Id=kovrin-a.service\nActiveState=\n\nId=kovrin-b.service\nSubState=dead\n",
                   {{"kovrin-a.service", {"unknown", "unknown"}},
                    {"kovrin-b.service", {"unknown", "dead"}}}},
        parse_case{"StatesDoNotLeakIntoTheNextBlock",
                   "Id=kovrin-a.service\nActiveState=active\nSubState=running\n\n"
                   "Id=kovrin-b.service\n",
                   {{"kovrin-a.service", {"active", "running"}},
                    {"kovrin-b.service", {"unknown", "unknown"}}}},
        parse_case{"CarriageReturnsAndStrayLines",
                   "Id=kovrin-a.service\r\nActiveState=active\r\nSubState=running\r\n"
                   "Failed to connect to bus\n",
                   {{"kovrin-a.service", {"active", "running"}}}}),
    kovrin::test_support::case_name);

// An empty list returns before the_machine() is called, so this needs no machine and no systemctl.
TEST(ServiceStates, QueryOfNoServicesRunsNothing) {
    EXPECT_TRUE(services::query_states({}).empty());
}

}  // namespace
