/*
 * Pins the text of com_exception, the sign rule of ThrowIfFailed and the ownership of the message.
 * The text is built from message, function, line and the result in hexadecimal.
 */
#include "Core/ComException.h"

#include <gtest/gtest.h>
#include <string>

using QRX::com_exception;

TEST(ComException, FormatsMessageFunctionLineAndCode)
{
    const QRX::SourceLocation where{561, 8, "Core\\QRXUtilsClient", "ReplaceBufferContents"};
    const com_exception e(QRX::ResultDeviceRemoved, "", where);
    EXPECT_STREQ(e.what(), "DirectX: ReplaceBufferContents(561) HRES(887A0005)");
    EXPECT_EQ(e.result(), QRX::ResultDeviceRemoved);
    EXPECT_EQ(e.location().column, 8u);

    const com_exception f(QRX::ResultOutOfMemory, "texture", {7, 1, "f.cpp", "Load"});
    EXPECT_STREQ(f.what(), "DirectX:texture Load(7) HRES(8007000E)");
}

TEST(ComException, ThrowIfFailedThrowsOnlyOnNegativeResults)
{
    // 0x7FFFFFFF is the largest non-negative result, whereas codes such as 887A0005 have the sign
    // bit set.
    for (QRX::Result ok : {QRX::ResultOk, QRX::ResultFalse, 0x7FFFFFFF})
        EXPECT_NO_THROW(QRX::ThrowIfFailed(ok, "fine"));

    // The offset counts the lines down to the ThrowIfFailed call, so nothing may be inserted
    // between the two without changing it.
    const int line = __LINE__ + 3;
    try
    {
        QRX::ThrowIfFailed(QRX::ResultDeviceRemoved, "Present");
        FAIL() << "must throw";
    }
    catch (const std::exception& e)
    {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("DirectX:Present ", 0), 0u) << text;
        EXPECT_NE(text.find("(" + std::to_string(line) + ") "), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("HRES(887A0005)")) << text;
    }
}

TEST(ComException, EachInstanceKeepsItsOwnText)
{
    const std::string longMessage(300, 'm');
    const com_exception first(QRX::ResultFail, longMessage, {1, 1, "a", "First"});
    // The pointer is taken before the second exception exists, so a text buffer shared by
    // instances would show up as changed contents.
    const char* firstText = first.what();
    const com_exception second(QRX::ResultInvalidArgument, "short", {2, 1, "b", "Second"});
    EXPECT_STREQ(second.what(), "DirectX:short Second(2) HRES(80070057)");
    EXPECT_EQ(std::string(firstText), "DirectX:" + longMessage + " First(1) HRES(80004005)");
    EXPECT_EQ(firstText, first.what());

    const com_exception copy = first;
    EXPECT_STREQ(copy.what(), first.what());
    EXPECT_EQ(copy.message(), longMessage);
}
