// Seal sessions: one user certificate at a time and the seals the seal service keeps for it.
//
//   void* hse = nullptr;
//   if (InitialSession(&hse)) {            // the user chooses a certificate
//       int n = GetSealCount(hse);          // asks the service; fetch this before the seals
//       ... GetSealInfo(hse, i, 0, buf, &len) / GetSealStatus(hse, i) ...
//       VerifyUserPin(hse, pin); RawSignData(hse, data, dataLen, sig, &sigLen);
//       CloseSession();
//   }
//
// Buffers: on entry *len is the size of buf in bytes. When the value is longer, *len receives
// its length and the result is false (ask with *len = 0 for the size); otherwise the value is
// copied without a terminator, *len receives its length and the result is true.
//
// The seal service's host is the setting [MobileShield] publicServer; requests are
// authenticated with [MobileShield] appId and appSecret (stored encrypted) and go over HTTPS.
// One caller thread at a time.
#pragma once

#include "QXExport.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The seal-detail record of GetSealInfo type 0 (integers little-endian, texts zero-terminated
// and zero-padded): version (int32), total length 269 + image length (int32), holderName[64],
// sealType (int32), reserved (int32, 0), width (int32), height (int32), sealName[64],
// ownerName[64], startTime[24], endTime[24], the image bytes, 5 zero bytes.
enum {
    QX_SEAL_DETAIL_FIXED_SIZE = 269,
    QX_SEAL_DETAIL_IMAGE_OFFSET = 264,
};

// Opens a session on a certificate the user chooses (none is asked when there is only one);
// *hse receives the session handle. A session open before is replaced.
QX_EXPORT bool InitialSession(void** hse);
// Number of seals the service keeps for the session's certificate (0 on any failure). The
// list is kept for GetSealInfo and GetSealStatus until the next call.
QX_EXPORT int GetSealCount(void* hse);
// type 0: the seal-detail record of the seal at index; type 1: its seal data text.
QX_EXPORT bool GetSealInfo(void* hse, int index, int type, unsigned char* buf, unsigned long* len);
// The seal's status as the service gives it (0 on any failure).
QX_EXPORT int GetSealStatus(void* hse, int index);
QX_EXPORT bool VerifyUserPin(void* hse, const char* pin);
// The token serial of the session's certificate.
QX_EXPORT bool GetSerial(void* hse, unsigned char* buf, unsigned long* len);
// The signing certificate, Base64.
QX_EXPORT bool GetSignCert(void* hse, unsigned char* buf, unsigned long* len);
// The raw signature (Base64) over dataLen bytes of data.
QX_EXPORT bool RawSignData(void* hse, const char* data, unsigned long dataLen, unsigned char* sig,
                           unsigned long* sigLen);
QX_EXPORT void CloseSession(void);

#ifdef __cplusplus
}
#endif
