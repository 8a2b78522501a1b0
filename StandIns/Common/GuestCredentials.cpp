#include "StandIns/Common/GuestCredentials.h"

#include <atomic>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdexcept>

namespace
{
std::atomic<int> LastGuestId{0};
} // namespace

std::string GuestToken(std::string_view secret, int id, std::string_view login, std::string_view gct)
{
    const std::string message = fmt::format("{}|{}|{}", id, login.substr(0, 15), gct.substr(0, 22));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length) ||
        length < 16)
        throw std::runtime_error("GuestToken: HMAC failed");
    std::string hex;
    for (unsigned int i = 0; i < 16; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

GuestCredentials IssueGuestCredentials(std::string_view secret, std::string_view clientToken, std::string_view address)
{
    GuestCredentials c;
    c.qrxId = ++LastGuestId;
    c.authLogin = fmt::format("Guest{}", c.qrxId);
    c.authGCT = std::string(clientToken);
    c.authIp = std::string(address);
    c.authTok = GuestToken(secret, c.qrxId, c.authLogin, c.authGCT);
    return c;
}
