// Helpers for provisioning software SKF tokens through the SKF calls themselves: device
// authentication with the device key, and an SM2 public key out of the token's blob.
// Header-only so that the demo and the benchmarks can use it without the test library.
#pragma once

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "CertFactory.h"
#include "SKFApi.h"

namespace qxtest {

// Device authentication as the standard has it: the device's random, encrypted with the
// device key in the algorithm the device names. D holds the SKF entry points as members.
template <class D>
ULONG softskfDevAuth(const D& s, DEVHANDLE dev, const BYTE key[16]) {
    DEVINFO info;
    std::memset(&info, 0, sizeof info);
    ULONG rv = s.SKF_GetDevInfo(dev, &info);
    if (rv) return rv;
    HANDLE hKey = nullptr;
    rv = s.SKF_SetSymmKey(dev, key, info.DevAuthAlgId, &hKey);
    if (rv) return rv;
    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof p);
    rv = s.SKF_EncryptInit(hKey, p);
    BYTE rnd[32] = {0};
    if (!rv) rv = s.SKF_GenRandom(dev, rnd, 8);
    BYTE out[32];
    ULONG outLen = sizeof out;
    if (!rv) rv = s.SKF_Encrypt(hKey, rnd, 16, out, &outLen);
    s.SKF_CloseHandle(hKey);
    if (!rv) rv = s.SKF_DevAuth(dev, out, outLen);
    return rv;
}

// The SM2 public key of a token's ECCPUBLICKEYBLOB (32-byte values right-aligned in 64).
inline PKeyPtr sm2KeyFromBlob(const ECCPUBLICKEYBLOB& blob) {
    unsigned char pub[65];
    pub[0] = 4;
    std::memcpy(pub + 1, blob.XCoordinate + 32, 32);
    std::memcpy(pub + 33, blob.YCoordinate + 32, 32);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub), OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    return PKeyPtr(key, PKeyFree());
}

}  // namespace qxtest
