// The signing half of CNG (the "ncrypt.dll" module): keys handed out by
// CryptAcquireCertificatePrivateKey, PKCS#1 v1.5 signatures of a hash.
#include <cstring>
#include <cwchar>
#include <string>

#include <openssl/evp.h>

#include "WinCng.h"
#include "../WinCryptInternal.h"

using namespace qxwin;

extern "C" SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE hKey, void* padding, PUCHAR hash, ULONG cbHash, PUCHAR sig,
                                          ULONG cbSig, ULONG* pcbResult, ULONG flags) {
    NKey* k = nkeyOf(hKey);
    if (!k) return static_cast<SECURITY_STATUS>(NTE_INVALID_HANDLE);
    if (!pcbResult || !hash || !cbHash) return static_cast<SECURITY_STATUS>(NTE_INVALID_PARAMETER);
    // An exact comparison, not a bit test: BCRYPT_PAD_PKCS1 combined with another flag is refused
    // too.
    if (flags != BCRYPT_PAD_PKCS1) return static_cast<SECURITY_STATUS>(NTE_NOT_SUPPORTED);
    if (!EVP_PKEY_is_a(k->pkey, "RSA")) return static_cast<SECURITY_STATUS>(NTE_NOT_SUPPORTED);
    const EVP_MD* md = nullptr;
    auto* info = static_cast<BCRYPT_PKCS1_PADDING_INFO*>(padding);
    // A null padding pointer and a null pszAlgId are treated alike: md stays null and the call
    // goes on. A name that OpenSSL does not know is an error.
    if (info && info->pszAlgId) {
        std::string name = toUtf8(info->pszAlgId);
        md = EVP_get_digestbyname(name.c_str());
        if (!md) return static_cast<SECURITY_STATUS>(NTE_NOT_SUPPORTED);
    }
    ULONG size = static_cast<ULONG>(EVP_PKEY_get_size(k->pkey));
    *pcbResult = size;
    // The length query ends here, before the fault check and the signing. For a 2048-bit RSA key
    // it reports 256.
    if (!sig) return 0;
    if (cbSig < size) return static_cast<SECURITY_STATUS>(NTE_BUFFER_TOO_SMALL);
    if (DWORD f = containerTakeFault(ContainerId{k->container, k->provider}, "sign"))
        return static_cast<SECURITY_STATUS>(f);
    std::string out;
    DWORD r = rsaSignDigest(k->pkey, md, std::string(reinterpret_cast<const char*>(hash), cbHash), out);
    // A hash that the signer rejects is reported as a bad argument of this call; other error codes
    // pass through unchanged.
    if (r) return static_cast<SECURITY_STATUS>(r == NTE_BAD_HASH ? NTE_INVALID_PARAMETER : r);
    // The signature is built in out first, so a failed signing leaves the caller's buffer
    // untouched. *pcbResult then changes from the key's size to the bytes written.
    memcpy(sig, out.data(), out.size());
    *pcbResult = static_cast<ULONG>(out.size());
    return 0;
}
