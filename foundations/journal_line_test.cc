/*
 * Checks journal::line on a table of texts and names_stream against a real temporary file. The
 * line cases cover dropped styles and escapes, blanked breaks and controls, cut trailing breaks,
 * kept UTF-8, unwrapped long text and an empty prefix. The stream fixture takes the device and
 * inode of an unlinked temporary file to build a value that names its descriptor and one that does
 * not.
 */
#include "foundations/journal_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundations/named_case.h"

namespace journal = kovrin::journal;
using kovrin::test_support::case_name;
using kovrin::test_support::named_case;

namespace {

// Each case gives the prefix and text passed to journal::line and the exact line expected, newline
// included.
struct line_case : named_case {
    std::string prefix;
    std::string text;
    std::string expected;
};

class JournalLine : public testing::TestWithParam<line_case> {};

TEST_P(JournalLine, IsOneEntryWithoutEscapes) {
    const auto& c = GetParam();
    EXPECT_EQ(journal::line(c.prefix, c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JournalLine,
    testing::Values(line_case{{"plain"}, "<6>", "Server started", "<6>Server started\n"},
                    line_case{{"styles_dropped"},
                              "<3>",
                              "\033[41;97m ERROR \033[0m Run \033[94mzq-configurator\033[0m",
                              "<3> ERROR  Run zq-configurator\n"},
                    line_case{{"line_breaks_become_blanks"},
                              "<4>",
                              "first\rsecond\nthird\tfourth",
                              "<4>first second third fourth\n"},
                    line_case{{"trailing_breaks_cut"}, "<6>", "done\n\n", "<6>done\n"},
                    line_case{{"other_escapes_dropped"}, "<6>", "a\033]b\033c", "<6>ab\n"},
                    line_case{{"unterminated_escape"}, "<6>", "text\033[12", "<6>text\n"},
                    line_case{{"lone_escape_at_end"}, "<6>", "text\033", "<6>text\n"},
                    line_case{{"controls_and_delete"},
                              "<6>",
                              std::string("a\0b\x7f"
                                          "c",
                                          5),
                              "<6>a b c\n"},
                    line_case{{"utf8_kept"},
                              "<6>",
                              "Gr\xc3\xbc\xc3\x9f"
                              "e",
                              "<6>Gr\xc3\xbc\xc3\x9f"
                              "e\n"},
                    line_case{{"long_text_not_wrapped"},
                              "<6>",
                              std::string(300, 'x'),
                              "<6>" + std::string(300, 'x') + "\n"},
                    line_case{{"empty"}, "<6>", "", "<6>\n"},
                    line_case{{"no_prefix"}, "", "  indented\r", "  indented\n"}),
    case_name);

class JournalStream : public testing::Test {
  protected:
    void SetUp() override {
        // The file is unlinked right after mkstemp, so only the descriptor keeps it alive and
        // TearDown's close removes it.
        char path[] = "/tmp/journal_stream_XXXXXX";
        fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        unlink(path);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        // Same device with the next inode number: a well-formed value that names some other file.
        other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    }
    void TearDown() override { close(fd); }
    int fd = -1;
    std::string own, other;
};

TEST_F(JournalStream, NamesOnlyTheFileOpenOnTheDescriptor) {
    EXPECT_TRUE(journal::names_stream(own.c_str(), fd));
    EXPECT_FALSE(journal::names_stream(other.c_str(), fd));
    // The journal's stream is another file than this one.
    EXPECT_FALSE(journal::names_stream(own.c_str(), fd + 1000));
}

TEST_F(JournalStream, MalformedValuesNameNothing) {
    // Every value here is malformed: empty, both parts empty, trailing text, a leading blank, no
    // colon, an empty device part, signed numbers, and a third field that leaves ":1" after the
    // inode.
    for (const std::string& value :
         {std::string(), std::string(":"), own + "x", " " + own, own.substr(0, own.find(':')),
          own.substr(own.find(':')), std::string("-1:-1"), own + ":1"})
        EXPECT_FALSE(journal::names_stream(value.c_str(), fd)) << value;
    // A null value, as when JOURNAL_STREAM is unset, also names nothing.
    EXPECT_FALSE(journal::names_stream(nullptr, fd));
}

}  // namespace
