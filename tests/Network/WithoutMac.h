// Runs a function where no HMAC can be made, as under a provider that offers no MD5:
//
//     WithoutMac([&] { EXPECT_EQ(CheckDatagram(datagram, key), DatagramCheck::BadTag); });
//
// The function runs on a thread of its own whose default OpenSSL library context has
// only the null provider (no digest, no MAC), so the thread's HMAC contexts are made
// without one and end with the thread; the rest of the process is untouched.
#pragma once

#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <stdexcept>
#include <thread>

template <typename F>
void WithoutMac(F f)
{
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* none = context ? OSSL_PROVIDER_load(context, "null") : nullptr;
    if (!none)
    {
        OSSL_LIB_CTX_free(context);
        throw std::runtime_error("WithoutMac: no library context with the null provider");
    }
    std::thread(
        [&]
        {
            OSSL_LIB_CTX* before = OSSL_LIB_CTX_set0_default(context);
            f();
            OSSL_LIB_CTX_set0_default(before);
        })
        .join();
    OSSL_PROVIDER_unload(none);
    OSSL_LIB_CTX_free(context);
}
