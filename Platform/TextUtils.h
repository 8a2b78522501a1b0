// Small text helpers shared by the client, the run engine, the console benchmarks
// and the stand-ins: UTF-8/UTF-16 conversion, splitting, trimming and the few
// device-id extractions the drive discovery needs.
//
// "Wide" text is UTF-16 in 16-bit units, as the Windows design used it.
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string Utf8ToWide(std::string_view text);
// UTF-16 (NUL-terminated, may be null) to UTF-8; unpaired surrogates become U+FFFD.
std::string WideToUtf8(const char16_t* text);
std::string WideToUtf8(std::u16string_view text);

// Splits at every occurrence of `delimiter`; "a,,b" gives {"a", "", "b"} and the
// empty text gives one empty piece.
std::vector<std::string> SplitText(std::string_view text, std::string_view delimiter);

bool EndsWith(std::string_view text, std::string_view suffix);

// From the last "\" (kept) to the last "&" (dropped), or to the end when the last
// "&" lies before the last "\"; empty when either is missing.
// "USBSTOR\DISK&VEN_X&PROD_Y\AB12CD&0" gives "\AB12CD".
std::string PnpInstanceTail(std::string_view text);

// The text after the first `start` up to the last `end`; empty when either marker
// is missing.
std::string TextBetween(std::string_view text, std::string_view start, std::string_view end);

// Lower-cases A-Z only (the "C" locale) and returns the same text.
std::string& ToLowerInPlace(std::string& text);

// Removes leading and trailing white space (space, \t, \n, \v, \f, \r).
void Trim(std::string& text);
std::string TrimCopy(std::string_view text);

// "windows error code(N)" with the calling thread's errno as N, the text the
// error lines about failed system calls carry.
std::string WindowsErrorText();
