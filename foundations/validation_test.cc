/*
 * Exercises each validation check with tables of accepted and refused inputs, boundary values at
 * their exact limits, and the exact wording of the messages that tests compare. The refused sets
 * mix shell, path and URL syntax with control bytes, non-ASCII bytes and embedded NUL bytes. The
 * NUL cases are built with an explicit length so the NUL stays inside the std::string. Host cases
 * run under both port rules, since a value without a colon must be judged the same either way.
 */
#include "foundations/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace validation = kovrin::validation;
using validation::port_rule;

namespace {
// Labels of 63 bytes joined by dots, with a last label of `last` bytes.
std::string long_name(size_t last) {
    // Three 63-byte labels and three dots make 192 bytes, so last = 61 gives the 253-byte maximum
    // and last = 62 one byte too many.
    const std::string label(63, 'a');
    return label + "." + label + "." + label + "." + std::string(last, 'b');
}
}  // namespace

TEST(ValidationIdentifier, AcceptsLettersDigitsDashAndUnderscore) {
    // 64 bytes is the longest identifier accepted; the refused list holds a 65-byte one.
    const std::vector<std::string> accepted = {"a",      "dashboard", "configurator",
                                               "A1_b-2", "aZ09xY12",  std::string(64, 'x')};
    for (const auto& id : accepted) EXPECT_EQ(validation::identifier(id), "") << id;
}

TEST(ValidationIdentifier, RefusesEverythingElse) {
    // Each entry breaks a different rule: emptiness, length, or a character outside the set (path
    // separators, dots, shell syntax, blanks, non-ASCII bytes, NUL).
    const std::vector<std::string> refused = {
        "",
        " ",
        std::string(65, 'x'),
        "..",
        ".",
        "a/b",
        "../etc",
        "x; reboot",
        "a b",
        "a\nb",
        "$(id)",
        "a`b`",
        "a.b",
        "caf\xC3\xA9",
        "\xD0\xB1",
        "a\tb",
        std::string("a\0b", 3),
    };
    for (const auto& id : refused) {
        const std::string message = validation::identifier(id);
        EXPECT_NE(message, "") << '"' << id << '"';
    }
    EXPECT_EQ(validation::identifier(""), "The identifier is empty");
    // A refusal quotes the identifier, so the message contains the offending text.
    EXPECT_NE(validation::identifier("x; reboot").find("x; reboot"), std::string::npos);
}

TEST(ValidationIdentifier, RefusesWhatAProgramWouldReadAsAnOptionOrTheDaemonsOwnName) {
    struct row {
        std::string id;
        std::string message;
    };
    const std::vector<row> rows = {
        {"-rf", "The identifier \"-rf\" must begin with a letter or a digit"},
        {"--run", "The identifier \"--run\" must begin with a letter or a digit"},
        {"_x", "The identifier \"_x\" must begin with a letter or a digit"},
        {"cfr", "The identifier \"cfr\" is reserved: kovrin-cfr is the configurator's own service"},
    };
    for (const auto& r : rows) EXPECT_EQ(validation::identifier(r.id), r.message);
    // Only the first character and the exact reserved name are restricted. A trailing '-' or '_',
    // a leading digit, and case or suffix variants of the reserved name all pass.
    for (const std::string id : {"x-", "1a", "cfr2", "CFR", "a_"})
        EXPECT_EQ(validation::identifier(id), "") << id;
}

TEST(ValidationIdentifier, RefusalIsValidUtf8WithoutControlCharacters) {
    // 33 two-byte characters: byte 64 falls inside the 33rd.
    std::string cyrillic;
    for (int i = 0; i < 33; ++i) cyrillic += "\xD0\xB1";
    std::string shown;
    for (int i = 0; i < 32; ++i) shown += "\xD0\xB1";
    // 66 bytes are cut at byte 64, where the 33rd character's lead byte begins, so exactly 32
    // whole characters appear before the ellipsis.
    EXPECT_EQ(validation::identifier(cyrillic),
              "The identifier \"" + shown + "...\" is longer than 64 characters");
    // The newline appears as the four characters \x0a and the byte 0xFF as \xff, so the message
    // holds no control byte and no invalid UTF-8.
    EXPECT_EQ(validation::identifier("a\nb\xFF"),
              "The identifier \"a\\x0ab\\xff\" may only contain letters, digits, \"-\" and \"_\"");
}

TEST(ValidationPort, OneTo65535) {
    for (const long long port : {1LL, 443LL, 45000LL, 65535LL})
        EXPECT_EQ(validation::port(port), "") << port;
    // 0 and 65536 are the nearest refused values on each side; the message prints the number as
    // given, sign included.
    EXPECT_EQ(validation::port(0), "The port 0 is out of range (1 to 65535)");
    EXPECT_EQ(validation::port(-1), "The port -1 is out of range (1 to 65535)");
    EXPECT_EQ(validation::port(65536), "The port 65536 is out of range (1 to 65535)");
}

TEST(ValidationHost, AcceptsNamesAndLiterals) {
    // Hyphens inside labels, mixed case, a label of exactly 63 bytes and the 253-byte name pass,
    // as do IPv4 literals and bracketed IPv6 literals, an IPv4-mapped one included.
    const std::vector<std::string> names = {
        "example.com",
        "a",
        "sub-domain.example.co.uk",
        "EXAMPLE.Com",
        "xn--e1afmkfd.xn--p1ai",
        std::string(63, 'a') + ".com",
        long_name(61) /* 253 bytes */,
        "192.168.1.10",
        "[::1]",
        "[2001:db8::8a2e:370:7334]",
        "[::ffff:192.0.2.1]",
    };
    ASSERT_EQ(long_name(61).size(), 253u);
    for (const auto& name : names) {
        EXPECT_EQ(validation::host(name, port_rule::forbidden), "") << name;
        EXPECT_EQ(validation::host(name, port_rule::allowed), "") << name;
    }
}

TEST(ValidationHost, RefusesWhatCouldEscapeACommandOrUrl) {
    // "::1" fails because IPv6 is only accepted in brackets, "[example.com]" because the brackets
    // are for IPv6 alone, and "a_b.com" because '_' is not allowed in a label.
    const std::vector<std::string> refused = {
        "",
        " ",
        "a b",
        "https://x",
        "a@b",
        "x/y",
        "x;reboot",
        "$(id)",
        "a..b",
        ".a",
        "a.",
        "-x",
        "x-",
        "x.-y",
        std::string(64, 'a') + ".com",
        long_name(62) /* 254 bytes */,
        "[::1",
        "::1]",
        "[]",
        "[example.com]",
        "[::1]x",
        "::1",
        "a_b.com",
        "a\nb",
        "host:",
        "example.com:443:80",
        "caf\xC3\xA9.com",
        // inet_pton stops at a NUL: what follows it must not pass unseen.
        std::string("127.0.0.1\0.evil:443", 20),
        std::string("[::\0\0\0\0\3]", 9),
    };
    ASSERT_EQ(long_name(62).size(), 254u);
    // Under the port rule the first NUL case loses ":443" and still fails, since the NUL byte
    // rules out both the IPv4 and the DNS reading.
    for (const auto& name : refused) {
        EXPECT_NE(validation::host(name, port_rule::forbidden), "") << '"' << name << '"';
        EXPECT_NE(validation::host(name, port_rule::allowed), "") << '"' << name << '"';
    }
    // The refusal quotes the host as given, blanks included.
    EXPECT_NE(validation::host("a b", port_rule::forbidden).find("\"a b\""), std::string::npos);
}

TEST(ValidationHost, PortsOnlyWhereAllowed) {
    struct row {
        std::string host;
        bool allowed;
    };
    // Every row has a colon, so without the port rule each one is refused. With the rule, only a
    // valid host followed by 1 to 65535 in plain digits passes; "[::1]:" fails on its empty port
    // and ":443" on its empty host.
    const std::vector<row> rows = {
        {"example.com:443", true},
        {"example.com:1", true},
        {"example.com:65535", true},
        {"10.0.0.1:8443", true},
        {"[::1]:443", true},
        {"example.com:0", false},
        {"example.com:65536", false},
        {"example.com:99999", false},
        {"example.com:+1", false},
        {"example.com:1x", false},
        {"example.com: 1", false},
        {"example.com:-1", false},
        {"[::1]:", false},
        {"[::1]:0", false},
        {":443", false},
    };
    for (const auto& r : rows) {
        EXPECT_NE(validation::host(r.host, port_rule::forbidden), "") << r.host;
        EXPECT_EQ(validation::host(r.host, port_rule::allowed).empty(), r.allowed) << r.host;
    }
}

TEST(ValidationComment, RefusesControlCharactersAndTrailingBackslash) {
    struct row {
        std::string comment;
        bool accepted;
    };
    // Backslashes inside the text and non-ASCII bytes pass. Tab, carriage return, escape, DEL and
    // NUL count as control characters, and a final backslash is refused even when it is the whole
    // comment.
    const std::vector<row> rows = {
        {"", true},
        {"Bot for BTC/USDT (main)", true},
        {"back\\slash inside", true},
        {"caf\xC3\xA9 \xE2\x82\xAC", true},
        {"line\nbreak", false},
        {"carriage\rreturn", false},
        {"tab\there", false},
        {"\x1b[31mred", false},
        {"del\x7f", false},
        {std::string("nul\0byte", 8), false},
        {"ends with \\", false},
        {"\\", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(validation::comment(r.comment).empty(), r.accepted) << '"' << r.comment << '"';
}

TEST(ValidationMaskSecret, ShowsTheLastFourOnlyFromTwelveCharacters) {
    struct row {
        std::string secret;
        std::string masked;
    };
    // 11 characters still mask everything; at 12 the last four appear.
    const std::vector<row> rows = {
        {"", "****"},
        {"abc", "****"},
        {"abcdefghijk", "****"},       // 11
        {"abcdefghijkl", "****ijkl"},  // 12
        {"0123456789abcdefXYZW", "****XYZW"},
    };
    for (const auto& r : rows) EXPECT_EQ(validation::mask_secret(r.secret), r.masked) << r.secret;
}
