// Texts from outside the process (firmware tables, sysfs and proc files, mount
// tables, a child's output) made fit for the places they go: JSON (valid UTF-8),
// line-based protocols and logs (no control characters), and folder names that must
// still lead back to the folder.
//
//     std::string maker = ValidUtf8(smbiosString);         // "\xff" becomes U+FFFD
//     WriteEngineLog("S", 1, LineSafe(childText));          // "a\r\nR: x" -> "a\015\012R: x"
//     std::string name = EscapePathName("/mnt/a\nb");      // "/mnt/a\012b", one line
//     std::string path = UnescapePathName(name);           // "/mnt/a\nb" again
//
// Escapes are mountinfo's: a backslash and three octal digits. EscapePathName and
// UnescapePathName are inverses for every byte string, so a drive name can travel
// in JSON and log lines and still name its folder. All functions are pure.
#pragma once

#include <string>
#include <string_view>

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// Valid UTF-8 with every control character (below 0x20, and 0x7F) written as "\ooo":
// a log, console or protocol line can hold it whole.
std::string LineSafe(std::string_view text);

// Control characters, the backslash and every byte that is not part of a valid UTF-8
// sequence written as "\ooo"; everything else as it is.
std::string EscapePathName(std::string_view text);

// Every "\ooo" (first digit 0-3) replaced by its byte; anything else kept.
std::string UnescapePathName(std::string_view text);

// True when the text holds a control character (below 0x20, or 0x7F).
bool HasControlCharacter(std::string_view text);
