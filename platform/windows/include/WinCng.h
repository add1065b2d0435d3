// CNG hashing and signing under their Windows names. The functions live in the run-time
// modules "bcrypt.dll" (BCrypt*) and "ncrypt.dll" (NCryptSignHash, NCryptFreeObject), built
// here as bcrypt.so and ncrypt.so and reached through WRX_LoadLibrary and GetProcAddress; the
// typedefs below are the entry points' types. NCrypt keys come from
// CryptAcquireCertificatePrivateKey (WinCrypt.h).
#pragma once

#include "WinCrypt.h"

#ifdef __cplusplus
extern "C" {
#endif

// Signed on purpose: BCRYPT_SUCCESS tells failure from success by the sign.
typedef LONG NTSTATUS;
// The three handle types are all void*, so the compiler does not catch a mix-up; the functions
// check the handle at run time. BCryptGetProperty takes either an algorithm or a hash handle.
typedef void* BCRYPT_HANDLE;
typedef void* BCRYPT_ALG_HANDLE;
typedef void* BCRYPT_HASH_HANDLE;
typedef BYTE* PUCHAR;
typedef ULONG* PULONG;

// Passed to NCryptSignHash through its untyped pPaddingInfo, so the caller must make sure that the
// pointer really is of this type.
typedef struct _BCRYPT_PKCS1_PADDING_INFO {
    LPCWSTR pszAlgId;               // L"SHA1", L"SHA256", ...; NULL: no DigestInfo
} BCRYPT_PKCS1_PADDING_INFO;

// These strings are compared character by character when a provider is opened, so their spelling
// and case matter.
#define BCRYPT_SHA1_ALGORITHM L"SHA1"
#define BCRYPT_SHA256_ALGORITHM L"SHA256"
#define BCRYPT_SHA384_ALGORITHM L"SHA384"
#define BCRYPT_SHA512_ALGORITHM L"SHA512"
#define BCRYPT_MD5_ALGORITHM L"MD5"
// The two RSA names open a provider without a digest: BCryptCreateHash and both properties below
// answer STATUS_NOT_SUPPORTED for it.
#define BCRYPT_RSA_ALGORITHM L"RSA"
#define BCRYPT_RSA_SIGN_ALGORITHM L"RSA_SIGN"
// The properties BCryptGetProperty answers, each as one ULONG. For SHA256, L"HashDigestLength"
// gives 32.
#define BCRYPT_OBJECT_LENGTH L"ObjectLength"
#define BCRYPT_HASH_LENGTH L"HashDigestLength"
// NCryptSignHash refuses this one with NTE_NOT_SUPPORTED.
#define BCRYPT_PAD_NONE 0x00000001u
#define BCRYPT_PAD_PKCS1 0x00000002u

#define STATUS_SUCCESS ((NTSTATUS)0x00000000)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000D)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BB)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225)
// With a 32-bit LONG, 0xC0000023 reads as -1073741789 and fails the test, while STATUS_SUCCESS is
// 0 and passes.
#define BCRYPT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)

// *phAlgorithm is set to null before the name is looked up, so it stays null when the name is
// unknown. pszImplementation and dwFlags are ignored.
typedef NTSTATUS (*PFN_BCryptOpenAlgorithmProvider)(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                                    LPCWSTR pszImplementation, ULONG dwFlags);
typedef NTSTATUS (*PFN_BCryptGetProperty)(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput,
                                          ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
typedef NTSTATUS (*PFN_BCryptCloseAlgorithmProvider)(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);
// pbHashObject may be null, and cbHashObject is then not checked. A nonzero cbSecret gives
// STATUS_NOT_SUPPORTED, as keyed hashes are not offered.
typedef NTSTATUS (*PFN_BCryptCreateHash)(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash,
                                         PUCHAR pbHashObject, ULONG cbHashObject, PUCHAR pbSecret,
                                         ULONG cbSecret, ULONG dwFlags);
// May be called repeatedly; the pieces are hashed as one message in call order. A null pbInput is
// accepted when cbInput is 0.
typedef NTSTATUS (*PFN_BCryptHashData)(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
// Does not release the handle: BCryptDestroyHash is still needed afterwards, also when finishing
// failed.
typedef NTSTATUS (*PFN_BCryptFinishHash)(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput,
                                         ULONG dwFlags);
typedef NTSTATUS (*PFN_BCryptDestroyHash)(BCRYPT_HASH_HANDLE hHash);
// PKCS#1 v1.5 (BCRYPT_PAD_PKCS1) over a hash; the signature is big-endian. pbSignature NULL:
// *pcbResult receives the length.
typedef SECURITY_STATUS (*PFN_NCryptSignHash)(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbHashValue,
                                              ULONG cbHashValue, PUCHAR pbSignature, ULONG cbSignature,
                                              ULONG* pcbResult, ULONG dwFlags);
typedef SECURITY_STATUS (*PFN_NCryptFreeObject)(NCRYPT_HANDLE hObject);

// Exported by the modules (not linked into the system).
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                     ULONG dwFlags);
// Each prototype must stay in step with its PFN_ typedef above, because a pointer from
// GetProcAddress is cast to that type and the compiler cannot compare the two.
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                           ULONG* pcbResult, ULONG dwFlags);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
                          ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash);
// Returns 0 or an NTE_ code as a SECURITY_STATUS, not one of the STATUS_ values used by the BCrypt
// functions.
SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbHashValue, ULONG cbHashValue,
                               PUCHAR pbSignature, ULONG cbSignature, ULONG* pcbResult, ULONG dwFlags);

#ifdef __cplusplus
}
#endif
