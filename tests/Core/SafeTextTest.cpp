/*
 * Checks three ways of making text printable: ValidUtf8 swaps bad bytes for U+FFFD, LineSafe also
 * turns control characters into octal escapes, and EscapePathName writes an escape that
 * UnescapePathName can undo.
 */
#include "Core/SafeText.h"

#include <gtest/gtest.h>

TEST(SafeText, ValidUtf8ReplacesOnlyInvalidBytes)
{
    struct Case
    {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Samsung", "Samsung"},
        {"\xff", "\xEF\xBF\xBD"}, // a module maker of 0xFF bytes
        {"Kingston\xff\xfe", "Kingston\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"caf\xC3\xA9", "caf\xC3\xA9"}, // valid two-byte sequence kept
        {"a\xC3", "a\xEF\xBF\xBD"},     // cut sequence
        {"\xC0\xAF", "\xEF\xBF\xBD"},   // overlong form of "/": one bad sequence
    };
    for (const Case& c : cases)
        EXPECT_EQ(ValidUtf8(c.in), c.out) << c.in;
}

TEST(SafeText, LineSafeLeavesNoLineBreakOrControl)
{
    // CR is 13, octal 015, and LF is 10, octal 012.
    EXPECT_EQ(LineSafe("/mnt/x\r\nR: {\"benchmarks\":[]}"), "/mnt/x\\015\\012R: {\"benchmarks\":[]}");
    EXPECT_EQ(LineSafe("tab\there\x7f"), "tab\\011here\\177");
    // The backslash is not escaped here, so this form cannot be turned back, unlike path names.
    EXPECT_EQ(LineSafe("plain text \\ \xC3\xA9"), "plain text \\ \xC3\xA9");
    EXPECT_EQ(LineSafe("bad\xff"), "bad\xEF\xBF\xBD");
    // The explicit length 7 keeps the bytes after the embedded NUL.
    EXPECT_FALSE(HasControlCharacter(LineSafe(std::string("a\0b\x1b[2J", 7))));
}

TEST(SafeText, PathNamesAreOneLineValidTextAndLeadBack)
{
    struct Case
    {
        std::string path;
        std::string name;
    };
    const Case cases[] = {
        {"/", "/"},
        {"/media/user/SAN DISK", "/media/user/SAN DISK"},
        {"/mnt/a\r\nR: {}", "/mnt/a\\015\\012R: {}"},
        {"/mnt/back\\slash", "/mnt/back\\134slash"},
        {"/mnt/\\012", "/mnt/\\134012"}, // a literal escape stays a literal
        {"/mnt/\xff\xC3\xA9", "/mnt/\\377\xC3\xA9"},
        {std::string("/mnt/\0x", 7), "/mnt/\\000x"},
    };
    for (const Case& c : cases)
    {
        // A bad byte 0xFF becomes \377 and not U+FFFD, because a replacement would lose the value
        // the way back needs.
        EXPECT_EQ(EscapePathName(c.path), c.name) << c.name;
        EXPECT_EQ(UnescapePathName(c.name), c.path) << c.name;
        EXPECT_FALSE(HasControlCharacter(c.name)) << c.name;
    }
    // Text that is no escape stays as it is.
    EXPECT_EQ(UnescapePathName("a\\9xy\\01"), "a\\9xy\\01");
}
