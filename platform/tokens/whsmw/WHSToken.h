// The software classified-network token library (whsmw.so) beyond its WHS_* interface:
// the vendor's provisioning calls (create a token, give it its certificates, plug it in
// and out) and a few counters and fault switches that tests use.
//
// Tokens live under <data root>/tokens_wh/<serial>/, the serial chosen by the library:
//   token.json   identifier, presence, PIN records and retry counters, the sealed key pair,
//                the index of labels and files
//   f<n>.bin     the content of one label or file (the index names it; no caller text
//                becomes a path)
// PINs are kept as PBKDF2 verifiers; the private key is sealed (AES-256-GCM) under a random
// master key that each PIN record wraps. The vendor's algorithm is SM2 with SM3 and the
// default user identifier 1234567812345678; signatures are DER SEQUENCE {r, s}.
#pragma once

#include <stdint.h>

#include "WHSApi.h"

#ifdef __cplusplus
extern "C" {
#endif

// A new present token with a fresh SM2 key pair. maxRetry: attempts of each PIN (1..15).
// serial receives the token serial (at least 17 bytes of room).
int32_t WHSX_CreateToken(const char* userPin, const char* adminPin, int32_t maxRetry, int32_t* deviceId,
                         char* serial, uint32_t serialSize);
// The token's public key as DER SubjectPublicKeyInfo. *len: room in, length out.
int32_t WHSX_GetPublicKey(int32_t deviceId, unsigned char* buf, uint32_t* len);
// Writes (data non-null) or removes (data null) a certificate label of area 1.
int32_t WHSX_SetLabel(int32_t deviceId, const char* label, const unsigned char* data, uint32_t len);
// Plugs the token out (0) or in (1).
int32_t WHSX_SetPresent(int32_t deviceId, int32_t present);
// Destroys the token and everything on it.
int32_t WHSX_RemoveToken(int32_t deviceId);
// The next `times` calls of the named WHS_ function answer `code` without doing anything.
void WHSX_FailNext(const char* function, int32_t code, int32_t times);
// Calls of a WHS_ function since the library was loaded or the counts were reset.
int32_t WHSX_CallCount(const char* function);
void WHSX_ResetCounts(void);
// Output blobs handed out, certificate handles not yet freed, WHS_Initialize without
// WHS_Terminate.
int64_t WHSX_BlobsIssued(void);
int32_t WHSX_LiveCertHandles(void);
int32_t WHSX_InitCount(void);
// 1 while the token has a login of that user type (1 user, 0 administrator).
int32_t WHSX_IsLoggedIn(int32_t deviceId, int32_t userType);

// whsec.so: blobs released by SEC_BlobFree.
int64_t WHSECX_FreedCount(void);

#ifdef __cplusplus
}
#endif
