#include "Platform/ComException.h"

#include <fmt/format.h>

namespace QRX
{
com_exception::com_exception(Result result, std::string message, SourceLocation location)
    : m_result(result), m_message(std::move(message)), m_location(location)
{
    const char* function = m_location.function != nullptr ? m_location.function : "";
    // The line prints as the signed number the old text formatting gave it.
    m_what = fmt::format("DirectX:{} {}({}) HRES({:08X})", m_message, function,
                         static_cast<std::int32_t>(m_location.line), static_cast<std::uint32_t>(m_result));
}
} // namespace QRX
