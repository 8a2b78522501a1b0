/*
 * Pins down the text helpers at their edges: empty input, missing markers, bytes outside ASCII and
 * broken encodings. Only the error text depends on outside state, the errno set just before the
 * call.
 */
#include "Core/TextUtils.h"

#include <cerrno>
#include <gtest/gtest.h>

using Pieces = std::vector<std::string>;

TEST(TextUtils, SplitText)
{
    // There is one piece more than there are separators, empty ones included, so empty text still
    // gives one empty piece.
    EXPECT_EQ(SplitText("a,,b", ","), (Pieces{"a", "", "b"}));
    EXPECT_EQ(SplitText("", ","), (Pieces{""}));
    EXPECT_EQ(SplitText("a,", ","), (Pieces{"a", ""}));
    EXPECT_EQ(SplitText(",a", ","), (Pieces{"", "a"}));
    EXPECT_EQ(SplitText("abc", ","), (Pieces{"abc"}));
}

TEST(TextUtils, EndsWith)
{
    EXPECT_TRUE(EndsWith("volume.dat", ".dat"));
    EXPECT_TRUE(EndsWith("abc", ""));
    EXPECT_TRUE(EndsWith("", ""));
    EXPECT_FALSE(EndsWith("at", ".dat"));
    EXPECT_FALSE(EndsWith("volume.DAT", ".dat"));
}

TEST(TextUtils, DeviceIdPieces)
{
    // In these cases the tail runs from the backslash that follows an ampersand up to the next
    // ampersand or the end; without such a backslash it is empty.
    EXPECT_EQ(PnpInstanceTail("USBSTOR\\DISK&VEN_X&PROD_Y\\AB12CD&0"), "\\AB12CD");
    EXPECT_EQ(PnpInstanceTail("USB\\VID_AB12&PID_CD34\\4C53"), "\\4C53");
    EXPECT_EQ(PnpInstanceTail("A\\B\\C"), "");
    EXPECT_EQ(PnpInstanceTail("A&B"), "");

    EXPECT_EQ(TextBetween("USB\\VID_AB12&PID_CD34\\4C53", "VID_", "&"), "AB12");
    EXPECT_EQ(TextBetween("USB\\VID_AB12&PID_CD34\\4C53", "PID_", "\\"), "CD34");
    EXPECT_EQ(TextBetween("USB\\VID_AB12", "PID_", "&"), "");
    EXPECT_EQ(TextBetween("USB\\VID_AB12", "VID_", "&"), "");
    // An end marker only before the start gives the rest of the text.
    EXPECT_EQ(TextBetween("&xVID_AB12", "VID_", "&"), "AB12");
}

TEST(TextUtils, CaseAndTrim)
{
    // The last two bytes are a capital E-acute in UTF-8. Only ASCII letters are lowered, so they
    // stay as they are.
    std::string text = "ABC xyz \xC3\x89";
    EXPECT_EQ(ToLowerInPlace(text), "abc xyz \xC3\x89");

    std::string padded = " \t\r\n value \v\f";
    Trim(padded);
    EXPECT_EQ(padded, "value");
    EXPECT_EQ(TrimCopy("   "), "");
    EXPECT_EQ(TrimCopy("a b"), "a b");
}

TEST(TextUtils, Utf16RoundTrip)
{
    const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // A, e-acute, euro, an emoji
    const std::u16string wide = Utf8ToWide(text);
    // The emoji is U+1F600: less 0x10000 that leaves 0xF600, whose upper ten bits 0x3D and lower
    // ten bits 0x200 give the pair 0xD83D, 0xDE00.
    EXPECT_EQ(wide, (std::u16string{u'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
    EXPECT_EQ(WideToUtf8(wide.c_str()), text);
    EXPECT_EQ(WideToUtf8(static_cast<const char16_t*>(nullptr)), "");
    EXPECT_EQ(Utf8ToWide(""), u"");
    // The literal is split because the b would otherwise be read as part of the hex escape.
    EXPECT_EQ(Utf8ToWide("a\xFF" "b"), (std::u16string{u'a', 0xFFFD, u'b'}));
    EXPECT_EQ(WideToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
}

TEST(TextUtils, ErrorText)
{
    errno = 5;
    EXPECT_EQ(WindowsErrorText(), "windows error code(5)");
}
