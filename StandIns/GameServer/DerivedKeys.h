// The keys of logins, derived from the guest secret and a login's own fields (GuestKey)
// and kept by credential: DerivedKeys places, one a credential by its keyed hash (the
// table of logins still proving makes it, ProvingLogins.h), so that one login replayed
// from many endpoints derives its key once while it is kept, and a flood of credentials
// takes turns in the places. A place is used only for the very fields it was derived
// from: a hash that two credentials share costs a derivation, never a wrong key.
//
//     DerivedKeys keys(secret);
//     auto key = keys.KeyOf(credential, loginId, login, gct);
//
// One thread: the server's core's.
#pragma once

#include "Network/GameMessages.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Credentials whose keys are kept once derived: 300 KiB.
inline constexpr std::size_t DerivedKeys = 4096;

class DerivedKeyCache
{
public:
    explicit DerivedKeyCache(std::string secret) : m_secret(std::move(secret)) {}
    // The key of the login of these fields (`credential`: their keyed hash).
    std::array<std::uint8_t, DatagramKeySize> KeyOf(std::uint64_t credential, std::int32_t loginId,
                                                    std::string_view login, std::string_view gct);
    // Keys derived since the start.
    std::uint64_t Derived() const { return m_derived; }

private:
    struct Kept
    {
        bool used = false;
        std::uint64_t credential = 0;
        std::int32_t loginId = 0;
        // The name and token as cut for the key (15 and 22 characters), and their lengths.
        std::array<char, 15> login{};
        std::array<char, 22> gct{};
        std::uint8_t loginSize = 0;
        std::uint8_t gctSize = 0;
        std::array<std::uint8_t, DatagramKeySize> key{};
    };
    std::string m_secret;
    std::vector<Kept> m_kept = std::vector<Kept>(DerivedKeys);
    std::uint64_t m_derived = 0;
};
