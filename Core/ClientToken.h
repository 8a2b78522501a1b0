// The client token that the web service knows this installation by, and the last web
// session identifier: their stored forms in the settings ("deets"/"gct", "deets"/"gwt")
// and in the per-user registry key "SOFTWARE\QRX" (values "gct" and "version"), the
// cookie form requests carry, and the reconciliation of the two copies at start-up.
//
//     ReconcileClientTokens(settings, settingsFile);   // once, after the settings are read
//     AdoptWebSessionToken(settings, settingsFile);    // after each version-check reply
//
// A token is exactly 32 hexadecimal characters; any other length means no token. The
// stored form only obscures a token (a fixed XOR key, then URL-safe base64): it is no
// protection against someone who can read the files. No token is ever logged.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class IniFile;
class IniStructure;

inline constexpr std::size_t ClientTokenLength = 32;
inline constexpr std::size_t CookieTokenLength = 22;
inline constexpr float RegistryProgramVersion = 5.33f;

// XOR with the fixed six-byte key; applying it twice gives the input back.
std::string ScrambleToken(std::string text);
// EncodeBase64Url of ScrambleToken; and back.
std::string EncodeStoredToken(std::string_view token);
std::string DecodeStoredToken(std::string_view stored);
// Pairs of hexadecimal digits to bytes, each pair as strtol in base 16 reads it.
std::vector<std::uint8_t> HexToBytes(std::string_view text);
// The first 22 characters of EncodeBase64Url of HexToBytes of the token.
std::string CookieFormOfToken(std::string_view token);

// Registry value "gct" (the stored form) and "version" ("5.33"); failures are logged
// as "E: writing QRX reg value ..." and swallowed.
void WriteClientToken(const std::string& stored);
// The registry value "gct", or empty (absent or failing; failures logged as
// "E: reading QRX reg value ...").
std::string ReadClientToken();

// The start-up reconciliation: the web session identifier from "deets"/"gwt", the
// client token from "deets"/"gct" mirrored to the registry, or restored from the
// registry into the settings (then saved); the cookie form and the event trail's
// group from a 32-character token.
void ReconcileClientTokens(IniStructure& settings, const IniFile& file);

// After a version-check reply: keeps the current web session identifier as
// "deets"/"gwt" and, when no client token is known yet and the identifier can serve as
// one, adopts it as the client token (registry, settings, cookie form, group); writes
// the settings when anything changed.
void AdoptWebSessionToken(IniStructure& settings, const IniFile& file);
