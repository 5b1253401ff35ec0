/*
 * Tests the console writer by swapping std::cout's buffer for a string while each check runs and
 * comparing the bytes against expected text built from SGR escape sequences. captured_stdout does
 * the swap, and text() masks the wall-clock timestamp so that lines containing one can be compared
 * exactly. The cases cover styles, plain and wrapped printing, carriage returns as hard breaks,
 * titled boxes, exception reports, fields, timestamp formatting, output from several threads,
 * in-memory building and journal mode. Two fixtures change process-wide state (the TZ variable,
 * journal mode) in SetUp and undo it in TearDown, so the tests after them see the default console
 * again.
 */
#include "foundations/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace console = kovrin::console;
using namespace std::chrono;

namespace {

// Every print writes this reset before its text when no style is given, and again after the text.
const std::string RESET = "\033[0m";
const std::string TS = "<TS>";

// For example, sgr("41;97") gives "\033[41;97m"; callers join several codes with ';' themselves.
std::string sgr(const std::string& codes) { return "\033[" + codes + "m"; }

// Redirects std::cout into a string for the lifetime of the object.
class captured_stdout {
  public:
    // buffer is declared before saved, so it is already constructed when its rdbuf is installed;
    // rdbuf returns the previous buffer, which is kept so it can be restored.
    captured_stdout() : saved(std::cout.rdbuf(buffer.rdbuf())) {}
    // Restores the real stream buffer so that output after this capture, including the next test's
    // output, does not land in a destroyed ostringstream.
    ~captured_stdout() { std::cout.rdbuf(saved); }
    // Everything written so far, with every timestamp replaced by "<TS>".
    std::string text() const {
        // Same shape as console::timestamp(), for example "07.03.25 14:05:09.042"; built once
        // because constructing a regex is costly.
        static const std::regex stamp(R"(\d{2}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");
        return std::regex_replace(buffer.str(), stamp, TS);
    }
    // Unmasked bytes, used where the output contains no timestamp.
    std::string raw() const { return buffer.str(); }

  private:
    std::ostringstream buffer;
    std::streambuf* saved;
};

}  // namespace

// An empty list still writes one complete sequence, a lone reset; otherwise the codes are joined
// by ';' in the order given, and a raw code such as "1" is accepted like the named constants.
TEST(ConsoleStyle, WritesOneSgrSequence) {
    struct row {
        console::styles_t styles;
        std::string expected;
    };
    const std::vector<row> rows = {
        {{}, "\033[0m"},
        {{console::BG_RED, console::FG_BRIGHT_WHITE}, "\033[41;97m"},
        {{console::FG_BRIGHT_BLUE}, "\033[94m"},
        {{"1", console::FG_GREEN, console::BG_BRIGHT_CYAN}, "\033[1;32;106m"},
    };
    for (const auto& r : rows) {
        captured_stdout out;
        console::style(r.styles);
        EXPECT_EQ(out.raw(), r.expected);
    }
}

TEST(ConsoleStyle, ColourConstantsFollowTheSgrRule) {
    const std::vector<std::vector<const std::string*>> forms = {
        {&console::FG_BLACK, &console::FG_RED, &console::FG_GREEN, &console::FG_YELLOW,
         &console::FG_BLUE, &console::FG_MAGENTA, &console::FG_CYAN, &console::FG_WHITE},
        {&console::FG_BRIGHT_BLACK, &console::FG_BRIGHT_RED, &console::FG_BRIGHT_GREEN,
         &console::FG_BRIGHT_YELLOW, &console::FG_BRIGHT_BLUE, &console::FG_BRIGHT_MAGENTA,
         &console::FG_BRIGHT_CYAN, &console::FG_BRIGHT_WHITE},
        {&console::BG_BLACK, &console::BG_RED, &console::BG_GREEN, &console::BG_YELLOW,
         &console::BG_BLUE, &console::BG_MAGENTA, &console::BG_CYAN, &console::BG_WHITE},
        {&console::BG_BRIGHT_BLACK, &console::BG_BRIGHT_RED, &console::BG_BRIGHT_GREEN,
         &console::BG_BRIGHT_YELLOW, &console::BG_BRIGHT_BLUE, &console::BG_BRIGHT_MAGENTA,
         &console::BG_BRIGHT_CYAN, &console::BG_BRIGHT_WHITE},
    };
    // Code = base + colour index; for example BG_BRIGHT_CYAN is form 3, colour 6, so 100 + 6 =
    // 106.
    const int bases[] = {30, 90, 40, 100};
    for (size_t form = 0; form < forms.size(); ++form)
        for (size_t colour = 0; colour < 8; ++colour)
            EXPECT_EQ(*forms[form][colour], std::to_string(bases[form] + static_cast<int>(colour)))
                << "form " << form << " colour " << colour;
}

TEST(ConsolePrint, PlainTextIsSurroundedByResets) {
    captured_stdout out;
    console::print("hello world", 0);
    EXPECT_EQ(out.raw(), RESET + "hello world" + RESET);
}

// The order is indent, then the style (or a reset when there is none), the text, a reset and the
// newline; the indent is written before any style so that it stays unstyled.
TEST(ConsolePrint, PrintlnIndentsStylesAndEndsTheLine) {
    captured_stdout out;
    console::println("hello", {console::FG_BRIGHT_WHITE}, 2);
    console::println("plain", 1);
    EXPECT_EQ(out.raw(),
              "  " + sgr("97") + "hello" + RESET + "\n" + " " + RESET + "plain" + RESET + "\n");
}

// Empty text still writes the padding, the style and the closing reset, so the sequences are
// always balanced.
TEST(ConsolePrint, EmptyTextGivesPadStyleAndReset) {
    captured_stdout out;
    console::println("", {console::FG_RED}, 3);
    console::print("", 0);
    EXPECT_EQ(out.raw(), "   " + sgr("31") + RESET + "\n" + RESET + RESET);
}

// With skip_first_indent set, the first line gets no padding. In the bounded call, aa (2) + blank
// + bb (2) reaches 5 > width 4, so bb moves to a line that is indented by 3 even though the first
// line was not.
TEST(ConsolePrint, SkipFirstIndentStillCountsFromZero) {
    captured_stdout out;
    console::print("abc", {}, 4, true);
    console::bounded_print("aa bb", 3, 4, {}, true, true);
    EXPECT_EQ(out.raw(), RESET + "abc" + RESET + RESET + "aa \n   bb" + RESET);
}

// Escape sequences inside the text are copied through unchanged rather than escaped or stripped.
TEST(ConsolePrint, PassesEmbeddedSequencesThrough) {
    captured_stdout out;
    console::println("Use \033[94msudo\033[0m now", 0);
    EXPECT_EQ(out.raw(), RESET + "Use \033[94msudo\033[0m now" + RESET + "\n");
}

TEST(ConsoleBoundedPrint, WrapsAtTheWidth) {
    struct row {
        std::string text;
        uint8_t indent;
        uint8_t width;
        console::styles_t styles;
        bool wrap;
        std::string expected;
        const char* why;
    };
    // Width counts text columns after the indent. Row 1: aaa(3) + blank + bbb(3) = 7 fits, and the
    // blank after bbb does not count; ccc would end at 11. Row 4: the overlong word is preceded by
    // a line break even at the start of the line.
    const std::vector<row> rows = {
        {"aaa bbb ccc",
         2,
         7,
         {},
         true,
         "  " + RESET + "aaa bbb \n  ccc" + RESET,
         "bbb ends exactly at the width and stays; ccc moves"},
        {"aaa bbbb",
         0,
         7,
         {},
         true,
         RESET + "aaa \nbbbb" + RESET,
         "one byte past the width moves the word"},
        {"aaa bbb ccc",
         2,
         7,
         {console::FG_RED},
         true,
         "  " + sgr("31") + "aaa bbb \n  ccc" + RESET,
         "the style stays active across a wrap"},
        {"abcdefghij",
         1,
         5,
         {},
         true,
         " " + RESET + "\n abcdefghij" + RESET,
         "a word longer than the width breaks even at the start of a line"},
        {"xy abcdefghij z",
         1,
         5,
         {},
         true,
         " " + RESET + "xy \n abcdefghij \n z" + RESET,
         "an overlong word is printed unbroken and the next word wraps"},
        {"abcdefgh",
         1,
         3,
         {},
         false,
         " " + RESET + "abc" + RESET,
         "without wrap the text is cut to the width"},
        {"ab  cd",
         0,
         3,
         {},
         true,
         RESET + "ab  \ncd" + RESET,
         "a lone blank counts as length zero and stays; the next word wraps"},
    };
    for (const auto& r : rows) {
        captured_stdout out;
        // The false argument is skip_first_indent, so every line, the first included, gets the
        // indent.
        console::bounded_print(r.text, r.indent, r.width, r.styles, false, r.wrap);
        EXPECT_EQ(out.raw(), r.expected) << r.why;
    }
}

// print and println wrap at 96 columns with no width argument; "12345678" ends at column 88 + 8 =
// 96 and still fits.
TEST(ConsoleBoundedPrint, PrintWrapsAtNinetySix) {
    std::string first_line;
    for (int i = 0; i < 8; ++i) first_line += std::string(10, 'w') + " ";  // 88 columns
    first_line += "12345678 ";  // ends exactly at column 96 (blank not counted)
    captured_stdout out;
    console::println(first_line + "next", 1);
    EXPECT_EQ(out.raw(), " " + RESET + first_line + "\n next" + RESET + "\n");
}

// A megabyte of blanks or of short words is wrapped in linear time; the old
// wrapper took minutes here (ctest's time limit shows a relapse).
TEST(ConsoleBoundedPrint, LongTextsWrapInOnePass) {
    // 1 << 20 = 1,048,576 blanks, each its own word of length zero.
    const std::string blanks(1 << 20, ' ');
    {
        captured_stdout out;
        console::bounded_print(blanks, 0, 96, {}, false, true);
        // Each blank is a word of visible length zero that still takes a
        // column: a line holds 97 of them before the next one moves.
        std::string expected = RESET;
        // Index 97 is the first blank of line two, so "\n " is written there, then again at 194,
        // 291 and so on; the indent is 0, so nothing follows the newline.
        for (std::size_t i = 0; i < blanks.size(); ++i)
            expected += (i > 0 && i % 97 == 0) ? "\n " : " ";
        EXPECT_EQ(out.raw(), expected + RESET);
    }
    {
        // Many short lines and no blank at all.
        std::string lines;
        // Each "\r" is a hard break, and the last one adds no line; each break closes the style
        // with a reset and reopens it after the newline, hence RESET + "\n" + RESET between the
        // x's.
        for (int i = 0; i < 200000; ++i) lines += "x\r";
        captured_stdout out;
        console::bounded_print(lines, 0, 9, {}, false, true);
        std::string expected = RESET + "x";
        for (int i = 1; i < 200000; ++i) expected += RESET + "\n" + RESET + "x";
        EXPECT_EQ(out.raw(), expected + RESET);
    }
    std::string words;
    // 200,000 words of "abcd ", a million bytes, with width 9.
    for (int i = 0; i < 200000; ++i) words += "abcd ";
    captured_stdout out;
    console::bounded_print(words, 0, 9, {}, false, true);
    // Two words (10 columns, the last blank not counted) fit on each line of 9.
    std::string expected = RESET;
    // Words 0 and 1 share a line; word 2 would end at column 14, so the newline comes right after
    // the previous word's trailing blank, for every even i > 0.
    for (int i = 0; i < 200000; ++i)
        expected += (i > 0 && i % 2 == 0 ? "\n" : "") + std::string("abcd ");
    EXPECT_EQ(out.raw(), expected + RESET);
}

// Each logical line gets its own indent and red style and ends with a reset; endl(1) at the end of
// each row supplies the final newline.
TEST(ConsoleBoundedPrint, CarriageReturnsAreHardBreaks) {
    struct row {
        std::string text;
        std::string expected;
        const char* why;
    };
    const std::string red = sgr("31");
    // Row 4: 6 + 6 columns would exceed width 7, but after the break the column starts from zero
    // again, so neither word is moved.
    const std::vector<row> rows = {
        {"A\r\rB", " " + red + "A" + RESET + "\n " + red + RESET + "\n " + red + "B" + RESET + "\n",
         "two breaks give three lines, the middle one empty and indented"},
        {"A\r", " " + red + "A" + RESET + "\n", "a trailing break adds no line"},
        {"\rA", " " + red + RESET + "\n " + red + "A" + RESET + "\n", "a leading break"},
        {"aaaaaa\rbbbbbb", " " + red + "aaaaaa" + RESET + "\n " + red + "bbbbbb" + RESET + "\n",
         "the column restarts after a hard break"},
    };
    for (const auto& r : rows) {
        captured_stdout out;
        // width 7 so that the last row also wraps
        console::bounded_print(r.text, 1, 7, {console::FG_RED}, false, true);
        console::endl(1);
        EXPECT_EQ(out.raw(), r.expected) << r.why;
    }
}

// A count of zero writes nothing; other counts write exactly that many newlines or blanks.
TEST(ConsoleSpacing, EndlAndSpaceWriteExactCounts) {
    captured_stdout out;
    console::endl(0);
    console::space(0);
    console::endl(3);
    console::space(5);
    EXPECT_EQ(out.raw(), "\n\n\n     ");
}

// The timestamp sits between two resets and is unstyled; the message follows a blank, in bright
// white (97).
TEST(ConsoleLog, WritesTimestampAndBrightText) {
    captured_stdout out;
    console::log("Instance started");
    EXPECT_EQ(out.text(), RESET + TS + RESET + " " + sgr("97") + "Instance started" + RESET + "\n");
}

TEST(ConsoleBoxes, TitledBoxesAreByteExact) {
    struct row {
        // One of the four box writers, each taking text and a title.
        void (*write)(const std::string&, const std::string&);
        std::string background;
        bool with_time;
    };
    const std::vector<row> rows = {
        {console::error, "41", true},
        {console::warning, "43", true},
        {console::success, "42", true},
        {console::message, "46", false},
    };
    for (const auto& r : rows) {
        captured_stdout out;
        r.write("first\rsecond", "TITLE");
        // Layout: a blank line, a one-space pad, the title padded with a blank on each side on its
        // background plus 97, and " <TS>:" for all but message. Each '\r' starts a body line
        // indented by 2, and a blank line closes the box.
        const std::string expected = "\n " + sgr(r.background + ";97") + " TITLE " + RESET +
                                     (r.with_time ? " " + TS + ":" : "") + "\n" + "  " + RESET +
                                     "first" + RESET + "\n  " + RESET + "second" + RESET + "\n\n";
        EXPECT_EQ(out.text(), expected) << "background " << r.background;
    }
}

TEST(ConsoleBoxes, ErrorObjectWithEmptyTraceEntryPrintsTheHeading) {
    captured_stdout out;
    // Unlike the string boxes, an error object's lines are bright white (97). The single empty
    // trace entry still produces the STACKTRACE heading and an indented line holding only two
    // resets.
    console::error(kovrin::error("Dashboard failed\rbad key", ""), "ERROR");
    EXPECT_EQ(out.text(), "\n " + sgr("41;97") + " ERROR " + RESET + " " + TS + ":\n" + "  " +
                              sgr("97") + "Dashboard failed" + RESET + "\n  " + sgr("97") +
                              "bad key" + RESET + "\n\n" + " " + RESET + "STACKTRACE:" + RESET +
                              "\n" + "  " + RESET + RESET + "\n\n");
}

TEST(ConsoleBoxes, ErrorObjectWithoutTraceOmitsTheHeading) {
    kovrin::error e("failed", "where()");
    // An empty stacktrace vector is what drops the STACKTRACE section entirely.
    e.stacktrace.clear();
    captured_stdout out;
    console::error(e, "NOT DEPLOYED");
    EXPECT_EQ(out.text(), "\n " + sgr("41;97") + " NOT DEPLOYED " + RESET + " " + TS + ":\n" +
                              "  " + sgr("97") + "failed" + RESET + "\n\n");
}

TEST(ConsoleExceptionReport, FullReportWithOriginalMessageAndTrace) {
    // Trace entries print in vector order, so the one given to the constructor comes before the
    // one pushed afterwards; the original message gets its own section before the trace.
    kovrin::exception e("boom", "inner failure", "kovrin::inner()");
    e.stacktrace.push_back("kovrin::outer()");
    captured_stdout out;
    console::exception(e, "main");
    EXPECT_EQ(out.text(), "\n " + sgr("41;97") + " UNHANDLED EXCEPTION " + RESET + " in main on " +
                              TS + ":\n" + "  " + sgr("97") + "boom" + RESET + "\n" + "\n " +
                              RESET + "ORIGINAL MESSAGE:" + RESET + "\n" + "  " + RESET +
                              "inner failure" + RESET + "\n" + "\n " + RESET + "STACKTRACE:" +
                              RESET + "\n" + "  " + RESET + "kovrin::inner()" + RESET + "\n" +
                              "  " + RESET + "kovrin::outer()" + RESET + "\n" + "\n");
}

TEST(ConsoleExceptionReport, EmptyTraceStillPrintsTheHeading) {
    captured_stdout out;
    // An empty location drops " in ..." and leaves " on <TS>"; the heading appears with no entry
    // lines under it.
    console::exception(kovrin::exception("boom", ""), "");
    EXPECT_EQ(out.text(), "\n " + sgr("41;97") + " UNHANDLED EXCEPTION " + RESET + " on " + TS +
                              ":\n" + "  " + sgr("97") + "boom" + RESET + "\n" + "\n " + RESET +
                              "STACKTRACE:" + RESET + "\n" + "\n");
}

TEST(ConsoleExceptionReport, StandardExceptionGetsTheShortReport) {
    const std::runtime_error plain("popen() failed!");
    const kovrin::exception ours("through the base", "kovrin::f()");
    // Overloads are chosen by the static type, so this kovrin::exception seen as std::exception
    // gets the short report, with neither ORIGINAL MESSAGE nor STACKTRACE.
    const std::exception& as_base = ours;
    captured_stdout out;
    console::exception(plain, "w");
    console::exception(as_base, "");
    const std::string heading = "\n " + sgr("41;97") + " UNHANDLED EXCEPTION " + RESET;
    EXPECT_EQ(out.text(), heading + " in w on " + TS + ":\n" + "  " + sgr("97") +
                              "popen() failed!" + RESET + "\n\n" + heading + " on " + TS + ":\n" +
                              "  " + sgr("97") + "through the base" + RESET + "\n\n");
}

TEST(ConsoleField, LabelIsPaddedAfterTheColonOrCut) {
    struct row {
        std::string label;
        std::string value;
        uint8_t label_width;
        uint8_t indent;
        std::string expected;
    };
    // The label (97) is cut or padded so that the colon and padding take label_width + 2 columns:
    // "Name" + ":" + 5 blanks = 10 = 8 + 2. The value is bright cyan (96); in the last row it
    // wraps and continues at column 94, under its first character.
    const std::vector<row> rows = {
        {"Name", "value", 8, 2,
         "  " + sgr("97") + "Name" + RESET + ":     " + sgr("96") + "value" + RESET + "\n"},
        {"Identifier", "abc", 4, 0,
         sgr("97") + "Iden" + RESET + ": " + sgr("96") + "abc" + RESET + "\n"},
        {"Port", "45000", 4, 1,
         " " + sgr("97") + "Port" + RESET + ": " + sgr("96") + "45000" + RESET + "\n"},
        {"K", "aa bb", 91, 1,
         " " + sgr("97") + "K" + RESET + ": " + std::string(90, ' ') + sgr("96") + "aa \n" +
             std::string(94, ' ') + "bb" + RESET + "\n"},
    };
    for (const auto& r : rows) {
        captured_stdout out;
        console::field(r.label, r.value, r.label_width, r.indent);
        EXPECT_EQ(out.raw(), r.expected) << r.label;
    }
}

TEST(ConsoleTimestamp, CurrentTimeHasTheDocumentedShape) {
    EXPECT_TRUE(std::regex_match(console::timestamp(),
                                 std::regex(R"(\d{2}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")));
}

// Pins the local time zone to UTC so that formatted moments are predictable.
class ConsoleTimestampUtc : public ::testing::Test {
  protected:
    // TZ is saved first and had_tz kept apart, so an unset variable is unset again afterwards
    // rather than set to an empty string.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved = tz;
        had_tz = std::getenv("TZ") != nullptr;
        // "UTC0" is the POSIX form for UTC with zero offset; tzset makes the C library reread TZ
        // before the next local-time conversion.
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        // Without this call the C library would keep the UTC setting for the tests that follow.
        tzset();
    }

  private:
    std::string saved;
    bool had_tz = false;
};

// Format is day.month.two-digit year hours:minutes:seconds.milliseconds; 5 ms is padded to ".005".
TEST_F(ConsoleTimestampUtc, MillisecondsArePaddedToThreeDigits) {
    const sys_days day = year{2025} / March / 7;
    const auto base = day + hours{14} + minutes{5} + seconds{9};
    struct row {
        milliseconds millis;
        std::string expected;
    };
    const std::vector<row> rows = {
        {milliseconds{0}, "07.03.25 14:05:09.000"},
        {milliseconds{5}, "07.03.25 14:05:09.005"},
        {milliseconds{42}, "07.03.25 14:05:09.042"},
        {milliseconds{999}, "07.03.25 14:05:09.999"},
    };
    for (const auto& r : rows) EXPECT_EQ(console::format_timestamp(base + r.millis), r.expected);
    // Sub-millisecond parts are dropped, not rounded.
    EXPECT_EQ(console::format_timestamp(base + microseconds{42999}), "07.03.25 14:05:09.042");
}

// This moment is 5 ms before the epoch, so the count since the epoch is negative; the expected
// ".995" shows that the formatter must not yield -5 or a wrong second.
TEST_F(ConsoleTimestampUtc, MomentsBeforeTheEpochKeepPositiveMilliseconds) {
    const sys_days day = year{1969} / December / 31;
    EXPECT_EQ(
        console::format_timestamp(day + hours{23} + minutes{59} + seconds{59} + milliseconds{995}),
        "31.12.69 23:59:59.995");
}

TEST(ConsoleConcurrency, BlocksFromSeveralThreadsDoNotInterleave) {
    // 8 threads × 300 iterations, each writing one three-line box and one field.
    constexpr int THREADS = 8, BLOCKS = 300;
    const auto box_of = [](int t) {
        const std::string n = std::to_string(t);
        return "\n " + sgr("46;97") + " T" + n + " " + RESET + "\n" + "  " + RESET + "body " + n +
               RESET + "\n  " + RESET + "second line " + n + RESET + "\n  " + RESET +
               "third line " + n + RESET + "\n\n";
    };
    const auto field_of = [](int t) {
        // "F" + digit is 2 columns, so padding to label width 4 gives ":" + 3 blanks.
        return sgr("97") + "F" + std::to_string(t) + RESET + ":   " + sgr("96") + "v" + RESET +
               "\n";
    };
    captured_stdout out;
    std::atomic<bool> go{false};  // start together so that the blocks overlap in time
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back([t, &go] {
            const std::string n = std::to_string(t);
            while (!go) std::this_thread::yield();
            for (int i = 0; i < BLOCKS; ++i) {
                console::message("body " + n + "\rsecond line " + n + "\rthird line " + n, "T" + n);
                console::field("F" + n, "v", 4, 0);
            }
        });
    go = true;
    for (auto& w : writers) w.join();
    // Cut the output into whole blocks; any interleaving leaves a piece that fits none.
    const std::string all = out.raw();
    size_t at = 0;
    std::vector<int> boxes(THREADS), fields(THREADS);
    // At each position, each thread's box and field templates are tried in turn; a match consumes
    // the whole block. A partial block from another thread matches no template and stops the test
    // through ASSERT_TRUE.
    while (at < all.size()) {
        bool matched = false;
        for (int t = 0; t < THREADS && !matched; ++t) {
            for (auto [block, count] :
                 {std::pair{box_of(t), &boxes[t]}, {field_of(t), &fields[t]}}) {
                if (all.compare(at, block.size(), block) == 0) {
                    at += block.size();
                    ++*count;
                    matched = true;
                    break;
                }
            }
        }
        ASSERT_TRUE(matched) << "interleaved output near: " << all.substr(at, 80);
    }
    // Every thread's 300 boxes and 300 fields must each be found whole exactly once.
    EXPECT_EQ(boxes, std::vector<int>(THREADS, BLOCKS));
    EXPECT_EQ(fields, std::vector<int>(THREADS, BLOCKS));
}

// A listing built in memory must be byte for byte what printing it piece by
// piece writes: styles, wrapping, padding and cut labels included.
TEST(ConsoleAppend, BuildsTheSameBytesAsPrintAndField) {
    // 150 columns exceeds the 96-column line, which exercises the overlong-word path in both
    // forms.
    const std::string long_text(150, 'w');
    std::string direct;
    {
        captured_stdout reference;
        // The false argument is skip_first_indent, as in the append_print calls below.
        console::print(" ad0001 ", {console::BG_CYAN, console::FG_BRIGHT_WHITE}, 0, false);
        console::print("a comment that is long enough to wrap " + long_text, {}, 2, false);
        console::field("Port", "46000", 12, 2);
        console::field("A label longer than its width", long_text, 12, 2);
        direct = reference.raw();
    }
    std::string built;
    console::append_print(built, " ad0001 ", {console::BG_CYAN, console::FG_BRIGHT_WHITE}, 0,
                          false);
    console::append_print(built, "a comment that is long enough to wrap " + long_text, {}, 2,
                          false);
    console::append_field(built, "Port", "46000", 12, 2);
    console::append_field(built, "A label longer than its width", long_text, 12, 2);
    EXPECT_EQ(built, direct);
}

namespace {
// The console as it writes when standard output is the journal's stream.
class ConsoleJournal : public testing::Test {
  protected:
    // Journal mode is global console state; TearDown switches it off so later tests see styled
    // output again.
    void SetUp() override { console::use_journal(true); }
    void TearDown() override { console::use_journal(false); }
};
}  // namespace

TEST_F(ConsoleJournal, EachBlockIsOneEntryWithItsPriority) {
    struct row {
        std::function<void()> write;
        std::string expected;
    };
    const std::string long_text(200, 'w');
    // Each block becomes one line prefixed by a syslog priority: <6> for log, success and message,
    // <4> for warning and for a log whose text starts with "WARNING:", <3> for errors and
    // exceptions. Breaks become blanks, escapes are removed, and long text is not wrapped.
    const std::vector<row> rows = {
        {[] { console::log("Server started"); }, "<6>Server started\n"},
        {[] { console::log("WARNING: The certificate expires soon"); },
         "<4>WARNING: The certificate expires soon\n"},
        {[] { console::error("Cannot read\rthe \033[94mfile\033[0m", "ERROR"); },
         "<3>ERROR: Cannot read the file\n"},
        {[] { console::warning("Check it", "WARNING"); }, "<4>WARNING: Check it\n"},
        {[] { console::success("Deployed", "DONE"); }, "<6>DONE: Deployed\n"},
        {[] { console::message("About to\rdeploy", "DEPLOYMENT"); },
         "<6>DEPLOYMENT: About to deploy\n"},
        {[] { console::exception(std::runtime_error("bad\nthing"), "run()"); },
         "<3>UNHANDLED EXCEPTION in run(): bad thing\n"},
        {[] {
             console::exception(kovrin::exception("Cannot listen", "Address already in use", "at"),
                                "socket_thread()");
         },
         "<3>UNHANDLED EXCEPTION in socket_thread(): Cannot listen ORIGINAL MESSAGE: Address "
         "already in use"},
        {[&] { console::log(long_text); }, "<6>" + long_text + "\n"},
    };
    for (const auto& r : rows) {
        captured_stdout out;
        r.write();
        // Only the prefix is compared, because a stack trace may follow on the same line.
        const std::string written = out.raw();
        // A stack trace, when there is one, follows on the same line.
        EXPECT_EQ(written.substr(0, r.expected.size()), r.expected);
        EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
        EXPECT_EQ(written.find('\033'), std::string::npos) << written;
    }
}

// The field keeps its padding, with "Address" + ":" + 4 blanks = 12 = 10 + 2, but the indent,
// colours and wrapping are gone, and style() writes nothing.
TEST_F(ConsoleJournal, PlainTextHasNeitherStylesNorWrapping) {
    const std::string words = "word " + std::string(120, 'x') + " end";
    captured_stdout out;
    console::println(words, {console::FG_BRIGHT_WHITE}, 4);
    console::field("Address", "host.example", 10, 2);
    console::style({console::FG_RED});
    EXPECT_EQ(out.raw(), words + "\nAddress:    host.example\n");
}

// The open line from print is ended with "\n" before the log entry. endl(2) right after an entry
// writes nothing, and two endl(1) after "question" give one newline, never an empty entry.
TEST_F(ConsoleJournal, AnOpenLineEndsBeforeTheNextEntryAndNoEmptyEntries) {
    captured_stdout out;
    console::print("(Type Y to agree): ", 2);
    console::log("Next");
    console::endl(2);
    console::print("question", 2);
    console::endl(1);
    console::endl(1);
    EXPECT_EQ(out.raw(), "(Type Y to agree): \n<6>Next\nquestion\n");
}
