// The exception for a failing graphics-layer call, and the check that throws it.
//
//     QRX::ThrowIfFailed(device.CreateBuffer(desc, &buffer), "vertex buffer");
//
// A QRX::Result is a 32-bit signed code: negative means failure, zero or positive
// success. The named codes below keep the values the Windows graphics stack used,
// so log lines read the same (a removed device shows "HRES(887A0005)").
//
// QRX::com_exception derives from std::exception; what() gives
// "DirectX:<message> <function>(<line>) HRES(<8 uppercase hex digits>)". The text
// is formatted once, at construction, and belongs to that instance: texts of other
// instances never change it.
#pragma once

#include "Platform/SourceLocation.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace QRX
{
using Result = std::int32_t;

inline constexpr Result ResultOk = 0;
inline constexpr Result ResultFalse = 1;
inline constexpr Result ResultNotImplemented = static_cast<Result>(0x80004001u);
inline constexpr Result ResultFail = static_cast<Result>(0x80004005u);
inline constexpr Result ResultOutOfMemory = static_cast<Result>(0x8007000Eu);
inline constexpr Result ResultInvalidArgument = static_cast<Result>(0x80070057u);
inline constexpr Result ResultNotFound = static_cast<Result>(0x887A0002u);
inline constexpr Result ResultUnsupported = static_cast<Result>(0x887A0004u);
inline constexpr Result ResultDeviceRemoved = static_cast<Result>(0x887A0005u);
inline constexpr Result ResultDeviceHung = static_cast<Result>(0x887A0006u);
inline constexpr Result ResultDeviceReset = static_cast<Result>(0x887A0007u);

constexpr bool Failed(Result result)
{
    return result < 0;
}
constexpr bool Succeeded(Result result)
{
    return result >= 0;
}

// Where a check failed. Converts from QRX::source_location; call sites that name
// their place themselves fill the fields directly.
struct SourceLocation
{
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    const char* file = "";
    const char* function = "";

    constexpr SourceLocation() = default;
    constexpr SourceLocation(std::uint32_t lineNumber, std::uint32_t columnNumber, const char* fileName,
                             const char* functionName)
        : line(lineNumber), column(columnNumber), file(fileName), function(functionName)
    {
    }
    constexpr SourceLocation(const source_location& location)
        : SourceLocation(location.line(), location.column(), location.file_name(), location.function_name())
    {
    }
};

class com_exception : public std::exception
{
public:
    com_exception(Result result, std::string message,
                  SourceLocation location = source_location::current());

    const char* what() const noexcept override { return m_what.c_str(); }

    Result result() const { return m_result; }
    const std::string& message() const { return m_message; }
    const SourceLocation& location() const { return m_location; }

private:
    Result m_result;
    std::string m_message;
    SourceLocation m_location;
    std::string m_what;
};

// Throws com_exception when `result` is negative; otherwise does nothing.
inline void ThrowIfFailed(Result result, std::string message = {},
                          SourceLocation location = source_location::current())
{
    if (Failed(result)) throw com_exception(result, std::move(message), location);
}
} // namespace QRX
