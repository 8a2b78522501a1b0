// Guest credentials of the stand-in services: the web service hands them out, the
// stand-in game server checks a login against them without any shared state. The
// key (`authTok`) is derived from a stand-in secret and what the login datagram
// carries (id, login name and client token as cut to their fields), so either side
// can compute it.
//
//     GuestCredentials c = IssueGuestCredentials(secret, clientToken);
//     std::string key = GuestToken(secret, c.qrxId, login, gct);   // == c.authTok
//
// The secret is a setting of both stand-ins (DefaultGuestSecret until changed). A key
// that cannot be made (an empty secret, or no HMAC-SHA256 from OpenSSL) throws
// std::runtime_error from each of these. Thread-safe.
#pragma once

#include "Network/GameMessages.h"
#include "Network/ReplyParsing.h"

#include <array>
#include <cstdint>

#include <string>
#include <string_view>

inline constexpr const char* DefaultGuestSecret = "qrx-standin-guest-secret";

// A new guest id on every call (from 1), login "Guest<id>", address `address`.
GuestCredentials IssueGuestCredentials(std::string_view secret, std::string_view clientToken,
                                       std::string_view address = "127.0.0.1");
// The datagram key of a login: the first 16 bytes of HMAC-SHA256(secret,
// "id|login|gct") with login cut to 15 and gct to 22 characters.
std::array<std::uint8_t, DatagramKeySize> GuestKey(std::string_view secret, int id, std::string_view login,
                                                   std::string_view gct);
// The same key as 32 hexadecimal characters (`authTok`).
std::string GuestToken(std::string_view secret, int id, std::string_view login, std::string_view gct);
