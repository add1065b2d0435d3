// Token personalisation of libQXCertBase.so: pick a token of a CA's token family by serial,
// set the key of the next request, make key pairs and certificate requests in the token,
// import certificates and key pairs, unlock and clear the token.
//
// One token object serves the whole process: QXUkey_Init creates it (by token type),
// QXUkey_Release deletes it. The interface serves one caller at a time; a client that calls
// it from several threads serialises the calls itself.
//
// Results: non-zero for success, 0 for failure; the code and its text through
// QXUkey_GetLastError, a driver's detail through QXUkey_GetDetailErrorMsg. Texts are wide and
// zero-terminated unless noted. A required pointer that is null gives 10005. Buffers: *len is
// the buffer size in characters; a result that does not fit (terminator included) gives
// 10012 and nothing is written.
#pragma once

#include <cstdint>
#include <string>

#include "QXCertTools.h"   // cert_info_s
#include "QXExport.h"

// Token types of QXUkey_Init.
enum : int {
    QXUKEY_TYPE_ZJCA = 1,       // the CA's token-management component
    QXUKEY_TYPE_NONE = 2,       // creates nothing
    QXUKEY_TYPE_CFCA = 3,       // PKCS#11 token with its CSP
    QXUKEY_TYPE_SKF = 4,        // vendor SKF (GM/T 0016) driver named by dllName
};

extern "C" {
// Switches the certificate manager's token-event waiting off, then makes the token object of
// that type (0: keep the current object). dllName and cspName are read by type 4 (the SKF
// driver, looked up in the module directory, and the vendor's CSP).
QX_EXPORT int QXUkey_Init(int type, const wchar_t* dllName, const wchar_t* cspName);
// Deletes the token object and switches token-event waiting on again. Always 1.
QX_EXPORT int QXUkey_Release();
// currentOnly non-zero: the selected token's serial; else every present token's serial,
// joined by ";".
QX_EXPORT int QXUkey_GetSerialNum(int currentOnly, wchar_t* buffer, uint32_t* length);
// Selects a token by serial. userPin (empty: the default user PIN), adminPin and the control
// document (JSON) are kept for the next request (type 4 only).
QX_EXPORT int QXUkey_SetCurrentSN(const wchar_t* serial, const wchar_t* userPin, const wchar_t* adminPin,
                                  const wchar_t* ctrlJson);
// Appends the selected token's certificates to the list.
QX_EXPORT int QXUkey_GetCert(cert_info_s* list);
// keyType 1 RSA (bits 1024 or 2048), 2 SM2 (bits 256); caName: the CA of the request.
QX_EXPORT int QXUkey_SetCertInfo(int keyType, int bits, const wchar_t* caName, int arg4, int arg5);
// A PKCS#10 request (Base64) for a new key pair (genKey non-zero) or the selected one.
QX_EXPORT int QXUkey_GenCertRequest(const wchar_t* subject, int genKey, wchar_t* buffer, uint32_t* length);
// The user PIN kept for the selected token (UTF-8).
QX_EXPORT int QXUkey_GetCurUKeyPin(std::string& pin);
QX_EXPORT int QXUkey_ImportCert(int isSignCert, const wchar_t* certB64, const wchar_t* pfxPassword, int toStore);
QX_EXPORT int QXUkey_ImportDualCert(int keyType, const wchar_t* signCertB64, const wchar_t* encCertB64,
                                    const wchar_t* extra);
// The CA's escrowed key pair. iv is required with symOid "2.16.840.1.101.3.4.1.2".
QX_EXPORT int QXUkey_ImportKeyPair(const wchar_t* encKeyData, const wchar_t* symOid, const wchar_t* encSymKey,
                                   const wchar_t* iv, const wchar_t* extra);
QX_EXPORT int QXUkey_ClearUkey(const wchar_t* serial);
// Unblocks the user PIN with the SO PIN (narrow texts; null: the defaults where the token
// type has them).
QX_EXPORT int QXUkey_Unlocked(const wchar_t* serial, const char* soPin, const char* newPin);
// {"csrB64", "pkB64"} of a request.
QX_EXPORT int QXUkey_DecodeCsr(const wchar_t* csrB64, int keyType, wchar_t* buffer, uint32_t* length);
// The token vendor's self-check of every present token.
QX_EXPORT int QXUkey_CheckAnke();
// The last code (the return value) and its text (narrow, UTF-8). The text is copied only
// when both pointers are given and *length exceeds the text length; *length then becomes the
// text length. Clears nothing.
QX_EXPORT int QXUkey_GetLastError(char* buffer, uint32_t* length);
}

// The default user PIN (type 1) or administrator PIN (type 0) of the SKF token type; empty
// when none is configured. Needs no token object.
QX_EXPORT std::string QXUkey_GetDefaultData(long type);
// The detail of the latest failure (the failing driver call and its code), or empty.
QX_EXPORT std::wstring QXUkey_GetDetailErrorMsg();
