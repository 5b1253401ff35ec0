/*
 * Runs real shell commands through exec and checks what comes back: standard output only, joined
 * whole, with the exit status ignored.
 */
#include "foundations/exec.h"

#include <gtest/gtest.h>

#include <string>

TEST(Exec, ReturnsStandardOutput) {
    EXPECT_EQ(exec("printf 'one\\ntwo\\n'"), "one\ntwo\n");
    EXPECT_EQ(exec("true"), "");
}

TEST(Exec, JoinsPiecesLongerThanTheBuffer) {
    // 1000 bytes without a newline arrive in several 127-byte pieces.
    EXPECT_EQ(exec("head -c 1000 /dev/zero | tr '\\000' a"), std::string(1000, 'a'));
}

TEST(Exec, KeepsOnlyTheBytesBeforeANulOfEachPiece) {
    // The first piece ends at its newline and only ab comes before its NUL; the ef piece follows
    // whole.
    EXPECT_EQ(exec("printf 'ab\\000cd\\nef\\n'"), "abef\n");
}

TEST(Exec, FailingCommandStillReturnsItsOutput) {
    EXPECT_EQ(exec("echo partial; exit 3"), "partial\n");
    EXPECT_EQ(exec("no-such-command-zq 2>/dev/null"), "");
}

TEST(Exec, StandardErrorIsNotCaptured) {
    EXPECT_EQ(exec("(echo out; echo err 1>&2) 2>/dev/null"), "out\n");
}
