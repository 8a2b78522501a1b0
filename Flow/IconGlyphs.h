// Code points of the icon font merged into the interface font, as UTF-8 texts.
#pragma once

namespace Icon
{
inline constexpr const char* Check = "\uE5CA";      // good rating
inline constexpr const char* Warning = "\uF083";    // bad rating, server dialog
inline constexpr const char* ExpandMore = "\uE5CF"; // FIX / More button
inline constexpr const char* OpenInNew = "\uE89E";  // shell shortcuts
inline constexpr const char* Link = "\uE157";       // link tooltips
inline constexpr const char* Copy = "\uE14D";       // copy notification
inline constexpr const char* Info = "\uE8FD";       // status help link
} // namespace Icon
