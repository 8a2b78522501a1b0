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

// The main menu's and the system menu's icons.
namespace MenuIcon
{
inline constexpr const char* Menu = "\uE5D2";
inline constexpr const char* Play = "\uE037";
inline constexpr const char* PlaySelected = "\uE01F";
inline constexpr const char* History = "\uE2C8";
// The menu's results icon is query stats (U+F8CE), which is newer than the icon font
// the interface installs; its chart glyph stands in.
inline constexpr const char* Results = "\uE85C";
inline constexpr const char* SignIn = "\uE7FD";
inline constexpr const char* Controls = "\uE323";
inline constexpr const char* Settings = "\uE8B8";
inline constexpr const char* Stop = "\uE047";
inline constexpr const char* CpuStress = "\uE322";
inline constexpr const char* GpuStress = "\uEA28";
inline constexpr const char* WindowMode = "\uF1CF";
inline constexpr const char* FullScreen = "\uE3C2";
inline constexpr const char* Exit = "\uE8AC";
inline constexpr const char* Warning = "\uF083";
inline constexpr const char* Queue = "\uEB9B";
} // namespace MenuIcon
