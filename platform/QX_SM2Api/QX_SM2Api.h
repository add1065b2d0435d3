// The SM2 library: SM2 sign, verify, encrypt, decrypt and key generation, SM3 digests with
// the signer's Z value, over GM/T 0016 blobs. Every entry point answers a GM/T 0016 code
// (SAR_OK, or a SAR_* failure).
//
// Blobs hold 256-bit values big-endian and right-aligned in their 64-byte fields; the 32
// bytes in front must be zero. Handles are opaque.
#pragma once

#include "SKFApi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QX_SM2API __attribute__((visibility("default")))

// Digest algorithm of QX_DigestInit.
#define QX_SM2API_ALG_SM3 1u

// Signs a 32-byte digest (already SM3 over Z || message).
QX_SM2API ULONG QX_ECCSign(const ECCPRIVATEKEYBLOB* priKey, const BYTE* digest, ULONG digestLen,
                           ECCSIGNATUREBLOB* signature);
// SAR_OK when the signature over the 32-byte digest is valid; SAR_FAIL when it is not.
QX_SM2API ULONG QX_ECCVerify(const ECCPUBLICKEYBLOB* pubKey, const BYTE* digest, ULONG digestLen,
                             const ECCSIGNATUREBLOB* signature);
// out has room for offsetof(ECCCIPHERBLOB, Cipher) + plainLen bytes.
QX_SM2API ULONG QX_ECCPubKeyEncrypt(const ECCPUBLICKEYBLOB* pubKey, const BYTE* plain, ULONG plainLen,
                                    ECCCIPHERBLOB* out);
// plain null: *plainLen := the size needed. Otherwise *plainLen is the capacity on entry.
QX_SM2API ULONG QX_ECCPriKeyDecrypt(const ECCPRIVATEKEYBLOB* priKey, const ECCCIPHERBLOB* cipher, BYTE* plain,
                                    ULONG* plainLen);
// bitLen 256.
QX_SM2API ULONG QX_GenECCKeyPair(ULONG bitLen, ECCPUBLICKEYBLOB* pubKey, ECCPRIVATEKEYBLOB* priKey);

// Symmetric functions: not offered (SAR_NOTSUPPORTYETERR).
QX_SM2API ULONG QX_SetSymmKey(const BYTE* key, ULONG algId, HANDLE* keyHandle);
QX_SM2API ULONG QX_EncryptInit(HANDLE keyHandle, BLOCKCIPHERPARAM param);
QX_SM2API ULONG QX_Encrypt(HANDLE keyHandle, const BYTE* data, ULONG dataLen, BYTE* out, ULONG* outLen);
QX_SM2API ULONG QX_EncryptUpdate(HANDLE keyHandle, const BYTE* data, ULONG dataLen, BYTE* out, ULONG* outLen);
QX_SM2API ULONG QX_EncryptFinal(HANDLE keyHandle, BYTE* out, ULONG* outLen);
QX_SM2API ULONG QX_DecryptInit(HANDLE keyHandle, BLOCKCIPHERPARAM param);
QX_SM2API ULONG QX_Decrypt(HANDLE keyHandle, const BYTE* data, ULONG dataLen, BYTE* out, ULONG* outLen);
QX_SM2API ULONG QX_DecryptUpdate(HANDLE keyHandle, const BYTE* data, ULONG dataLen, BYTE* out, ULONG* outLen);
QX_SM2API ULONG QX_DecryptFinal(HANDLE keyHandle, BYTE* out, ULONG* outLen);

// SM3 digest. With signerKey, the digest starts with Z = SM3(ENTL || userId || a || b || xG
// || yG || xA || yA) of that key and user identifier (which may be empty).
QX_SM2API ULONG QX_DigestInit(ULONG algId, const ECCPUBLICKEYBLOB* signerKey, const BYTE* userId, ULONG userIdLen,
                              HANDLE* digestHandle);
// One-shot digest: not offered (SAR_NOTSUPPORTYETERR).
QX_SM2API ULONG QX_Digest(HANDLE digestHandle, const BYTE* data, ULONG dataLen, BYTE* digest, ULONG* digestLen);
QX_SM2API ULONG QX_DigestUpdate(HANDLE digestHandle, const BYTE* data, ULONG dataLen);
// digest null: *digestLen := 32. Otherwise *digestLen is the capacity on entry (at least 32)
// and 32 on return. The handle takes no more data afterwards.
QX_SM2API ULONG QX_DigestFinal(HANDLE digestHandle, BYTE* digest, ULONG* digestLen);
// Not offered (SAR_NOTSUPPORTYETERR).
QX_SM2API ULONG QX_GenRandom(BYTE* out, ULONG len);
QX_SM2API ULONG QX_ECCExportSessionKey(ULONG algId, const ECCPUBLICKEYBLOB* pubKey, ECCCIPHERBLOB* out,
                                       HANDLE* sessionKey);
// Frees a handle of this library; type is not read.
QX_SM2API ULONG QX_CloseHandle(HANDLE handle, ULONG type);

#ifdef __cplusplus
}
#endif
