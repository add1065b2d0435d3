// The certificate-provider interface as a provider DLL exports it: plain C functions, every
// result a signed 32-bit code (0 success, else one of the provider's codes below, whose
// text QX_GetErrorMsg gives), every variable-length result in a QX_Blob that the caller
// hands back to QX_FreeBlob.
//
// Besides the interface, the providers here export a few administration functions
// (QXProv_*) that a set-up tool or a test uses to provision tokens, certificates and seals.
// The library that loads a provider never looks them up.
#pragma once

#include <cstdint>

#define QXPROV_EXPORT extern "C" __attribute__((visibility("default")))

struct QX_Blob {
    uint32_t len;
    unsigned char* data;
};

// The providers' own result codes.
enum : int32_t {
    QXPROV_OK = 0,
    QXPROV_E_PARAM = 880001,          // missing or malformed argument
    QXPROV_E_NO_CERT = 880002,        // no such certificate or token
    QXPROV_E_PIN_WRONG = 880003,      // wrong PIN (retries left)
    QXPROV_E_PIN_LOCKED = 880004,     // no retries left
    QXPROV_E_NOT_CONFIRMED = 880005,  // the user did not confirm (no PIN given, dialog cancelled)
    QXPROV_E_CRYPTO = 880006,         // the key operation failed
    QXPROV_E_STORE = 880007,          // the provider's files cannot be read or written
    QXPROV_E_NO_SEAL = 880008,        // no such seal
    QXPROV_E_NO_TASK = 880009,        // no such request task
    QXPROV_E_SIGN_TYPE = 880010,      // sign type not offered
    QXPROV_E_APP_DENIED = 880011,     // application id not allowed to decrypt
    QXPROV_E_UNKNOWN_CODE = 880012,   // QX_GetErrorMsg: no text for that code
};

// Administration (both providers).
// A token (entity-CA) or user account (mobile shield) protected by a PIN.
QXPROV_EXPORT int32_t QXProv_AddToken(const char* ukeySN, const char* pin, uint32_t maxRetry);
// A certificate pair of that token: PEM or Base64 DER certificates, PEM keys. The
// encryption certificate and key are optional (an encryption key alone publishes its public
// key). extraJson: {"userInfo", "selectCAJsonData"} texts listed with the certificate.
QXPROV_EXPORT int32_t QXProv_AddCert(const char* ukeySN, const char* signCert, const char* signKeyPem,
                                     const char* encCert, const char* encKeyPem, const char* extraJson);
// {"sealId", "certSN", "sealType", "sealName", "status", "pictureB64"}.
QXPROV_EXPORT int32_t QXProv_AddSeal(const char* sealJson);
// Marks a certificate revoked (certificate status 4).
QXPROV_EXPORT int32_t QXProv_Revoke(const char* certSN);
// The text QX_GetErrorMsg gives for code from now on (len bytes, may hold zero bytes).
QXPROV_EXPORT int32_t QXProv_SetMessage(int32_t code, const char* text, uint32_t len);
// Counters of this process: "liveBlobs" (handed out, not yet freed), "freeCalls", "logouts".
QXPROV_EXPORT int32_t QXProv_Counter(const char* name);
// Mobile shield: the certificate the phone signs with when no serial is asked for.
QXPROV_EXPORT int32_t QXProv_SetActive(const char* certSN);
// Mobile shield: an application id allowed to decrypt.
QXPROV_EXPORT int32_t QXProv_AllowApp(const char* appId);
