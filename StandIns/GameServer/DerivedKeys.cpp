/*
 * Finds a login's datagram key in a fixed table, or has GuestKey derive it and overwrites the one
 * place the credential maps to.
 */
#include "StandIns/GameServer/DerivedKeys.h"

#include "StandIns/Common/GuestCredentials.h"

#include <algorithm>

std::array<std::uint8_t, DatagramKeySize> DerivedKeyCache::KeyOf(std::uint64_t credential,
                                                                 std::int32_t loginId, std::string_view login,
                                                                 std::string_view gct)
{
    // As the key is derived: the name cut to 15 characters, the token to 22.
    login = login.substr(0, 15);
    gct = gct.substr(0, 22);
    // Credentials 5 and 4101 both map to place 5 of 4096, so each replaces the other's key.
    Kept& kept = m_kept[credential % m_kept.size()];
    if (kept.used && kept.credential == credential && kept.loginId == loginId &&
        std::string_view(kept.login.data(), kept.loginSize) == login &&
        std::string_view(kept.gct.data(), kept.gctSize) == gct)
        return kept.key;
    // Derived before the place is written: if GuestKey throws, the place still holds its old
    // fields with their own key.
    const std::array<std::uint8_t, DatagramKeySize> key = GuestKey(m_secret, loginId, login, gct);
    ++m_derived;
    kept.used = true;
    kept.credential = credential;
    kept.loginId = loginId;
    // Bytes of a longer earlier name stay behind in the array, so the stored length tells where
    // this one ends.
    kept.loginSize = static_cast<std::uint8_t>(std::copy(login.begin(), login.end(), kept.login.begin()) -
                                               kept.login.begin());
    kept.gctSize =
        static_cast<std::uint8_t>(std::copy(gct.begin(), gct.end(), kept.gct.begin()) - kept.gct.begin());
    kept.key = key;
    return key;
}
