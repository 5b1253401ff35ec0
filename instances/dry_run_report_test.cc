// What a dry run shows: the line diff of a file against its current content,
// and each effect's line, with secrets masked in configuration files and in
// documents that hold them deeper down.
#include "instances/dry_run_report.h"

#include <gtest/gtest.h>

#include "foundations/named_case.h"

namespace {
using kovrin::test_support::named_case;
using strings = std::vector<std::string>;
using effect = kovrin::dry_run_machine::effect;
namespace inst = kovrin::instances;

// One line_diff case: the old text, the new text and the marked lines expected, each line led by
// two characters, "  " when kept, "- " when removed and "+ " when added.
struct diff_case : named_case {
    std::string before;
    std::string after;
    strings lines;
};

class LineDiff : public ::testing::TestWithParam<diff_case> {};

// A final newline adds no empty line. The NewFile and Unchanged cases show this: "a\nb\n" and
// "a\nb" both give two lines, and an empty old text gives no line at all.
TEST_P(LineDiff, MarksRemovedAddedAndKeptLinesInOrder) {
    EXPECT_EQ(inst::line_diff(GetParam().before, GetParam().after), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LineDiff,
    ::testing::Values(
        diff_case{{"NewFile"}, "", "a\nb\n", {"+ a", "+ b"}},
        diff_case{{"Unchanged"}, "a\nb", "a\nb", {"  a", "  b"}},
        diff_case{{"OneLineChanged"}, "a\nb\nc\n", "a\nB\nc\n", {"  a", "- b", "+ B", "  c"}},
        diff_case{{"LineInserted"}, "a\nc", "a\nb\nc", {"  a", "+ b", "  c"}},
        diff_case{{"LastLineRemoved"}, "a\nb\n", "a\n", {"  a", "- b"}}),
    kovrin::test_support::case_name);

TEST(DryRunReport, ShowsEachEffectWithSecretsMasked) {
    // There is one effect of each shown kind, and the first write goes over existing content. Each
    // one's fields, in order, are kind, target, mode, new content, current content (nullopt for a
    // new file) and JSON body.
    std::vector<effect> effects(5);
    effects[0] = {effect::kind::make_directory, "/etc/kovrin-ng/a1", 0700, "", std::nullopt, {}};
    effects[1] = {effect::kind::write,
                  "/etc/kovrin-ng/a1/configuration.json",
                  0600,
                  R"({"api_key":"K-new-0987654321","id":"a1","port":45002})",
                  R"({"api_key":"K-1234567890abcd","id":"a1","port":45001})",
                  {}};
    effects[2] = {effect::kind::write,
                  "/var/lib/machine.json",
                  0600,
                  R"({"instances":[{"users":{"u":"pw-of-u-123456"}}]})",
                  std::nullopt,
                  {}};
    effects[3] = {effect::kind::run, "sudo systemctl restart kovrin-a1", 0, "", std::nullopt, {}};
    effects[4] = {effect::kind::post,
                  "https://d.example/register",
                  0,
                  "",
                  std::nullopt,
                  nlohmann::json({{"id", "a1"}, {"port", 45002}})};
    // The first write is diffed after its JSON is pretty-printed, and each api_key is masked to
    // four stars and its last four characters, so a changed key shows only its tails. The second
    // write has no current content, so it shows "new file" and every line as added, with the
    // password nested under instances and users masked too. Diff lines get four more spaces of
    // indent, and the post prints its body compact.
    EXPECT_EQ(
        inst::describe_effects(effects),
        (strings{"create directory: /etc/kovrin-ng/a1 (mode 0700)",
                 "write: /etc/kovrin-ng/a1/configuration.json (mode 0600)",
                 "      {",
                 "    -   \"api_key\": \"****abcd\",",
                 "    +   \"api_key\": \"****4321\",",
                 "        \"id\": \"a1\",",
                 "    -   \"port\": 45001",
                 "    +   \"port\": 45002",
                 "      }",
                 "write: /var/lib/machine.json (mode 0600, new file)",
                 "    + {",
                 "    +   \"instances\": [",
                 "    +     {",
                 "    +       \"users\": {",
                 "    +         \"u\": \"****3456\"",
                 "    +       }",
                 "    +     }",
                 "    +   ]",
                 "    + }",
                 "run: sudo systemctl restart kovrin-a1",
                 "register: POST https://d.example/register {\"id\":\"a1\",\"port\":45002}"}));
}

}  // namespace
