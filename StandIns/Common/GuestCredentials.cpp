/*
 * Numbers guests and derives their datagram keys: IssueGuestCredentials takes the next number,
 * names the guest after it and has GuestToken write out in hexadecimal what GuestKey computes from
 * its arguments alone.
 */
#include "StandIns/Common/GuestCredentials.h"

#include "Network/Dictionary.h"

#include <atomic>
#include <fmt/format.h>
#include <span>
#include <stdexcept>

namespace
{
std::atomic<int> LastGuestId{0};
} // namespace

std::array<std::uint8_t, DatagramKeySize> GuestKey(std::string_view secret, int id, std::string_view login,
                                                   std::string_view gct)
{
    // Cut here, so a whole login name and one already cut to its field give the same key; id 7,
    // login Guest7 and token abc sign "7|Guest7|abc".
    const std::string message = fmt::format("{}|{}|{}", id, login.substr(0, 15), gct.substr(0, 22));
    std::array<std::uint8_t, DatagramKeySize> key{};
    if (!HmacInto(HmacDigest::Sha256, std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()),
                  std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), key))
        throw std::runtime_error("GuestKey: HMAC failed");
    return key;
}

std::string GuestToken(std::string_view secret, int id, std::string_view login, std::string_view gct)
{
    std::string hex;
    for (const std::uint8_t byte : GuestKey(secret, id, login, gct))
        hex += fmt::format("{:02x}", byte);
    return hex;
}

GuestCredentials IssueGuestCredentials(std::string_view secret, std::string_view clientToken, std::string_view address)
{
    GuestCredentials c;
    // The increment is one atomic step, so two threads at once get different ids.
    c.qrxId = ++LastGuestId;
    c.authLogin = fmt::format("Guest{}", c.qrxId);
    c.authGCT = std::string(clientToken);
    c.authIp = std::string(address);
    c.authTok = GuestToken(secret, c.qrxId, c.authLogin, c.authGCT);
    return c;
}
