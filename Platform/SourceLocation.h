// The caller's place in the source, for checks that report where they failed:
//
//     void Check(bool ok, QRX::source_location where = QRX::source_location::current());
//
// QRX::source_location is std::source_location where the standard library has it.
// libstdc++ 12 builds its std::source_location on __builtin_source_location, which
// clang 14 lacks, so the header there declares nothing; the stand-in below gives the
// same members from the older builtins, which every GCC and clang since 9 has.
#pragma once

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include <cstdint>

namespace QRX
{
#if defined(__cpp_lib_source_location)
using source_location = std::source_location;
#else
class source_location
{
public:
    // The builtins in the default arguments are evaluated where current() is called.
    static constexpr source_location current(std::uint_least32_t line = __builtin_LINE(),
                                             std::uint_least32_t column = __builtin_COLUMN(),
                                             const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION()) noexcept
    {
        source_location where;
        where.m_line = line;
        where.m_column = column;
        where.m_file = file;
        where.m_function = function;
        return where;
    }

    constexpr source_location() noexcept = default;

    constexpr std::uint_least32_t line() const noexcept { return m_line; }
    constexpr std::uint_least32_t column() const noexcept { return m_column; }
    constexpr const char* file_name() const noexcept { return m_file; }
    constexpr const char* function_name() const noexcept { return m_function; }

private:
    std::uint_least32_t m_line = 0;
    std::uint_least32_t m_column = 0;
    const char* m_file = "";
    const char* m_function = "";
};
#endif
} // namespace QRX
