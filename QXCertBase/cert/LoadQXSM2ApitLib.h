// Loader and wrapper of the SM2 library "QX_SM2Api.dll", loaded at run time from the module
// directory at first need, and tried at most once per process. Through it the system
// computes SM3 digests with the signer's Z value, verifies SM2 signatures and SM2-encrypts
// data outside any token.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "SKFApi.h"

// Entry points of the SM2 library, in the order they are resolved. Each answers a GM/T 0016
// code.
#define QX_SM2API_FUNCTIONS(X)                                                                          \
    X(QX_ECCSign, (const ECCPRIVATEKEYBLOB* priKey, const BYTE* digest, ULONG digestLen,                \
                   ECCSIGNATUREBLOB* signature))                                                        \
    X(QX_ECCVerify, (const ECCPUBLICKEYBLOB* pubKey, const BYTE* digest, ULONG digestLen,               \
                     const ECCSIGNATUREBLOB* signature))                                                \
    X(QX_ECCPubKeyEncrypt, (const ECCPUBLICKEYBLOB* pubKey, const BYTE* plain, ULONG plainLen,          \
                            ECCCIPHERBLOB* out))                                                        \
    X(QX_ECCPriKeyDecrypt, (const ECCPRIVATEKEYBLOB* priKey, const ECCCIPHERBLOB* cipher, BYTE* plain,  \
                            ULONG* plainLen))                                                           \
    X(QX_GenECCKeyPair, (ULONG bitLen, ECCPUBLICKEYBLOB* pubKey, ECCPRIVATEKEYBLOB* priKey))            \
    X(QX_SetSymmKey, (const BYTE* key, ULONG algId, HANDLE* keyHandle))                                 \
    X(QX_EncryptInit, (HANDLE keyHandle, BLOCKCIPHERPARAM param))                                       \
    X(QX_Encrypt, (HANDLE keyHandle, const BYTE* data, ULONG dataLen, BYTE* out, ULONG* outLen))        \
    X(QX_EncryptUpdate, (HANDLE keyHandle, const BYTE* data, ULONG dataLen, BYTE* out, ULONG* outLen))  \
    X(QX_EncryptFinal, (HANDLE keyHandle, BYTE* out, ULONG* outLen))                                    \
    X(QX_DecryptInit, (HANDLE keyHandle, BLOCKCIPHERPARAM param))                                       \
    X(QX_Decrypt, (HANDLE keyHandle, const BYTE* data, ULONG dataLen, BYTE* out, ULONG* outLen))        \
    X(QX_DecryptUpdate, (HANDLE keyHandle, const BYTE* data, ULONG dataLen, BYTE* out, ULONG* outLen))  \
    X(QX_DecryptFinal, (HANDLE keyHandle, BYTE* out, ULONG* outLen))                                    \
    X(QX_DigestInit, (ULONG algId, const ECCPUBLICKEYBLOB* signerKey, const BYTE* userId,               \
                      ULONG userIdLen, HANDLE* digestHandle))                                           \
    X(QX_Digest, (HANDLE digestHandle, const BYTE* data, ULONG dataLen, BYTE* digest, ULONG* digestLen)) \
    X(QX_DigestUpdate, (HANDLE digestHandle, const BYTE* data, ULONG dataLen))                          \
    X(QX_DigestFinal, (HANDLE digestHandle, BYTE* digest, ULONG* digestLen))                            \
    X(QX_GenRandom, (BYTE* out, ULONG len))                                                             \
    X(QX_ECCExportSessionKey, (ULONG algId, const ECCPUBLICKEYBLOB* pubKey, ECCCIPHERBLOB* out,         \
                               HANDLE* sessionKey))                                                     \
    X(QX_CloseHandle, (HANDLE handle, ULONG type))

#define QX_SM2API_TYPEDEF(name, params) typedef ULONG (*PFN_##name) params;
QX_SM2API_FUNCTIONS(QX_SM2API_TYPEDEF)
#undef QX_SM2API_TYPEDEF

struct QX_SM2API_METHOD {
#define QX_SM2API_MEMBER(name, params) PFN_##name name;
    QX_SM2API_FUNCTIONS(QX_SM2API_MEMBER)
#undef QX_SM2API_MEMBER
};

// Number of entry points the library must export.
#define QX_SM2API_FUNCTION_COUNT 21

class LoadQXSM2ApitLib {
public:
    LoadQXSM2ApitLib();
    ~LoadQXSM2ApitLib();
    LoadQXSM2ApitLib(const LoadQXSM2ApitLib&) = delete;
    LoadQXSM2ApitLib& operator=(const LoadQXSM2ApitLib&) = delete;

    // Loads the library and resolves its entry points in table order, stopping at the first
    // missing one: 0 loaded, 1 no library, k + 1 when entry point k is missing.
    int LoadLib();
    // Loads the library when no attempt has been made yet in this process (never again
    // afterwards); true when it is loaded. Every user calls this first.
    bool EnsureLoaded();
    bool IsLoaded() const;

    // SM3 over Z || message, Z from signerKey and the default user identifier. len 0: data is
    // a zero-terminated file path whose contents are digested. *digestLen: capacity in, 32
    // out. Codes: 0, 25023 (no library), 10021 (file not readable), translated library codes.
    int SM3DigestData(const char* data, uint32_t len, ECCPUBLICKEYBLOB signerKey, uint8_t* digest,
                      uint32_t* digestLen);
    // 0 when signature (64-byte r || s or DER) is a valid SM2 signature over data by the key of
    // the Base64 certificate.
    int SM2Verify(const char* certB64, const uint8_t* data, uint32_t dataLen, const uint8_t* signature,
                  uint32_t signatureLen);
    // SM2-encrypts data to the key of the Base64 certificate: the ECCCIPHERBLOB bytes (len +
    // 164) into out. *outLen: capacity in, len + 164 out; a null or short out is a size query
    // that answers 0 without copying.
    int SM2PubKeyEncrypt(const char* certB64, const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* outLen);

    // The library's codes in the system's code space.
    static int TranslateCode(uint32_t code);

private:
    HMODULE m_hModule = nullptr;
    QX_SM2API_METHOD m_method{};
    std::atomic<bool> m_notTried{true};
    std::atomic<bool> m_loaded{false};
    std::mutex m_lock;

    int LoadLibLocked();
};

extern LoadQXSM2ApitLib theQXSM2ApiLib;

// The default user identifier of GM/T 0009.
#define QX_SM2_DEFAULT_USER_ID "1234567812345678"
