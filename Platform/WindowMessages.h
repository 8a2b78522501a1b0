// Message numbers, flags and virtual-key codes of the window procedure.
//
// The application's window procedure and input code speak in these values; the
// window layer (Platform/Window.h) turns the platform's events into them. They keep
// the values of the system they were designed on, so tables of keys and messages
// stay as designed.
#pragma once

#include <cstdint>

namespace Msg
{
inline constexpr std::uint32_t Destroy = 0x0002;
inline constexpr std::uint32_t Size = 0x0005;
inline constexpr std::uint32_t Paint = 0x000F;
inline constexpr std::uint32_t Close = 0x0010;
inline constexpr std::uint32_t Quit = 0x0012;
inline constexpr std::uint32_t ActivateApp = 0x001C;
inline constexpr std::uint32_t GetMinMaxInfo = 0x0024;
inline constexpr std::uint32_t Input = 0x00FF;
inline constexpr std::uint32_t KeyDown = 0x0100;
inline constexpr std::uint32_t KeyUp = 0x0101;
inline constexpr std::uint32_t SysKeyDown = 0x0104;
inline constexpr std::uint32_t SysKeyUp = 0x0105;
inline constexpr std::uint32_t SysCommand = 0x0112;
inline constexpr std::uint32_t InitMenuPopup = 0x0117;
inline constexpr std::uint32_t MenuChar = 0x0120;
inline constexpr std::uint32_t MouseMove = 0x0200;
inline constexpr std::uint32_t LButtonDown = 0x0201;
inline constexpr std::uint32_t LButtonUp = 0x0202;
inline constexpr std::uint32_t RButtonDown = 0x0204;
inline constexpr std::uint32_t RButtonUp = 0x0205;
inline constexpr std::uint32_t MButtonDown = 0x0207;
inline constexpr std::uint32_t MButtonUp = 0x0208;
inline constexpr std::uint32_t MouseWheel = 0x020A;
inline constexpr std::uint32_t XButtonDown = 0x020B;
inline constexpr std::uint32_t XButtonUp = 0x020C;
inline constexpr std::uint32_t PowerBroadcast = 0x0218;
inline constexpr std::uint32_t EnterSizeMove = 0x0231;
inline constexpr std::uint32_t ExitSizeMove = 0x0232;
inline constexpr std::uint32_t MouseHover = 0x02A1;
// Numbers handed out by RegisterWindowMessage start here.
inline constexpr std::uint32_t FirstRegistered = 0xC000;
} // namespace Msg

// WM_SIZE kinds.
inline constexpr std::uint64_t SizeRestored = 0;
inline constexpr std::uint64_t SizeMinimized = 1;
inline constexpr std::uint64_t SizeMaximized = 2;
// WM_SYSCOMMAND command (the low four bits are the system's own).
inline constexpr std::uint64_t SysCommandClose = 0xF060;
// WM_POWERBROADCAST events.
inline constexpr std::uint64_t PowerQuerySuspend = 0x0000;
inline constexpr std::uint64_t PowerResumeSuspend = 0x0007;
// X button numbers in the high word of the X-button messages' wParam.
inline constexpr std::uint64_t XButton1 = 1;
inline constexpr std::uint64_t XButton2 = 2;
// One notch of the mouse wheel.
inline constexpr int WheelDelta = 120;
// WM_MENUCHAR result that closes the menu without a beep: MAKELRESULT(0, MNC_CLOSE).
inline constexpr std::intptr_t MenuCharClose = 1 << 16;

// Key message lParam fields.
inline constexpr std::int64_t KeyExtendedBit = 1 << 24;
inline constexpr std::int64_t KeyAltDownBit = 1 << 29;
inline constexpr std::int64_t KeyPreviousDownBit = 1 << 30;
inline constexpr std::int64_t KeyTransitionBit = std::int64_t{1} << 31;

constexpr std::uint16_t LowWord(std::uint64_t v)
{
    return static_cast<std::uint16_t>(v & 0xFFFF);
}
constexpr std::uint16_t HighWord(std::uint64_t v)
{
    return static_cast<std::uint16_t>((v >> 16) & 0xFFFF);
}
constexpr std::int64_t MakeLong(std::uint16_t low, std::uint16_t high)
{
    return static_cast<std::int64_t>(static_cast<std::uint32_t>(low) |
                                     (static_cast<std::uint32_t>(high) << 16));
}

// What WM_GETMINMAXINFO fills in (lParam points at it).
struct MinMaxInfo
{
    int minTrackWidth = 0;
    int minTrackHeight = 0;
};

// Virtual-key codes.
namespace Vk
{
inline constexpr std::uint8_t Back = 0x08;
inline constexpr std::uint8_t Tab = 0x09;
inline constexpr std::uint8_t Return = 0x0D;
inline constexpr std::uint8_t Shift = 0x10;
inline constexpr std::uint8_t Control = 0x11;
inline constexpr std::uint8_t Menu = 0x12;
inline constexpr std::uint8_t Pause = 0x13;
inline constexpr std::uint8_t Capital = 0x14;
inline constexpr std::uint8_t Escape = 0x1B;
inline constexpr std::uint8_t Space = 0x20;
inline constexpr std::uint8_t Prior = 0x21;
inline constexpr std::uint8_t Next = 0x22;
inline constexpr std::uint8_t End = 0x23;
inline constexpr std::uint8_t Home = 0x24;
inline constexpr std::uint8_t Left = 0x25;
inline constexpr std::uint8_t Up = 0x26;
inline constexpr std::uint8_t Right = 0x27;
inline constexpr std::uint8_t Down = 0x28;
inline constexpr std::uint8_t Snapshot = 0x2C;
inline constexpr std::uint8_t Insert = 0x2D;
inline constexpr std::uint8_t Delete = 0x2E;
// '0'-'9' and 'A'-'Z' are their ASCII codes.
inline constexpr std::uint8_t LWin = 0x5B;
inline constexpr std::uint8_t RWin = 0x5C;
inline constexpr std::uint8_t Apps = 0x5D;
inline constexpr std::uint8_t Numpad0 = 0x60;
inline constexpr std::uint8_t Multiply = 0x6A;
inline constexpr std::uint8_t Add = 0x6B;
inline constexpr std::uint8_t Subtract = 0x6D;
inline constexpr std::uint8_t Decimal = 0x6E;
inline constexpr std::uint8_t Divide = 0x6F;
inline constexpr std::uint8_t F1 = 0x70;
inline constexpr std::uint8_t F4 = 0x73;
inline constexpr std::uint8_t F10 = 0x79;
inline constexpr std::uint8_t NumLock = 0x90;
inline constexpr std::uint8_t Scroll = 0x91;
inline constexpr std::uint8_t LShift = 0xA0;
inline constexpr std::uint8_t RShift = 0xA1;
inline constexpr std::uint8_t LControl = 0xA2;
inline constexpr std::uint8_t RControl = 0xA3;
inline constexpr std::uint8_t LMenu = 0xA4;
inline constexpr std::uint8_t RMenu = 0xA5;
inline constexpr std::uint8_t Oem1 = 0xBA;
inline constexpr std::uint8_t OemPlus = 0xBB;
inline constexpr std::uint8_t OemComma = 0xBC;
inline constexpr std::uint8_t OemMinus = 0xBD;
inline constexpr std::uint8_t OemPeriod = 0xBE;
inline constexpr std::uint8_t Oem2 = 0xBF;
inline constexpr std::uint8_t Oem3 = 0xC0;
inline constexpr std::uint8_t Oem4 = 0xDB;
inline constexpr std::uint8_t Oem5 = 0xDC;
inline constexpr std::uint8_t Oem6 = 0xDD;
inline constexpr std::uint8_t Oem7 = 0xDE;
inline constexpr std::uint8_t Oem102 = 0xE2;
} // namespace Vk

// Scan codes the keyboard needs to tell the two shift keys apart.
inline constexpr std::uint8_t ScanLeftShift = 0x2A;
inline constexpr std::uint8_t ScanRightShift = 0x36;
