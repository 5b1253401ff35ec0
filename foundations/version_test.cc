/*
 * Checks format against one date in every month, padded and unpadded days, unmatched month names
 * kept as given, dates too short to split and pieces too short to cut. It then checks the shape of
 * the real build version and commit.
 */
#include "foundations/version.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

TEST(VersionFormat, TurnsBuildDatesIntoYyMmDdHhmm) {
    struct row {
        std::string date;
        std::string time;
        std::string expected;
    };
    const std::vector<row> rows = {
        {"Mar  5 2025", "09:07:41", "25.03.05.0907"},  // one-digit day is padded
        {"Jan 15 2024", "23:59:59", "24.01.15.2359"},  {"Feb 28 2023", "00:00:00", "23.02.28.0000"},
        {"Mar 31 2025", "12:30:00", "25.03.31.1230"},  {"Apr  1 2026", "01:02:03", "26.04.01.0102"},
        {"May 10 2025", "10:11:12", "25.05.10.1011"},  {"Jun 20 2025", "20:21:22", "25.06.20.2021"},
        {"Jul  4 2025", "04:05:06", "25.07.04.0405"},  {"Aug 31 2025", "13:14:15", "25.08.31.1314"},
        {"Sep  9 2099", "09:09:09", "99.09.09.0909"},  {"Oct 11 2000", "11:11:11", "00.10.11.1111"},
        {"Nov 30 2025", "17:45:00", "25.11.30.1745"},  {"Dec 25 2025", "18:00:59", "25.12.25.1800"},
        {"Foo 12 2030", "08:15:30", "30.Foo.12.0815"},  // unknown month text is kept
        {"mar  5 2025", "09:07:41", "25.mar.05.0907"},  // month names match exactly
    };
    for (const auto& r : rows)
        EXPECT_EQ(kovrin::version::format(r.date, r.time), r.expected) << r.date;
}

TEST(VersionFormat, DatesWithFewerThanTwoBlanksAreUnknown) {
    for (const std::string date : {"", "Mar5-2025", "Mar 2025", "Mar  5", "Mar   "})
        EXPECT_EQ(kovrin::version::format(date, "09:07:41"), "UNKNOWN") << '"' << date << '"';
}

TEST(VersionFormat, ShortPiecesDoNotThrow) {
    // "25" has only two characters, so the year is empty, and a two-character time gives just the
    // hour.
    EXPECT_EQ(kovrin::version::format("Mar 5 25", "09"), ".03.05.09");
    EXPECT_EQ(kovrin::version::format("Mar 5 2", ""), ".03.05.");
}

TEST(Version, BuildVersionHasTheDocumentedShape) {
    const std::string version = kovrin::version::as_string();
    // The month group accepts only 01 to 12. This holds because __DATE__ always uses the English
    // three-letter month names that the table maps.
    EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d{2}\.(0[1-9]|1[0-2])\.\d{2}\.\d{4})")))
        << version;
}

TEST(Version, CommitIsEightLowerCaseHexDigits) {
    const std::string commit = kovrin::version::commit();
    // The fallback of eight zeros also matches, so this passes whether or not a commit was defined
    // at build time.
    EXPECT_TRUE(std::regex_match(commit, std::regex("[0-9a-f]{8}"))) << commit;
}
