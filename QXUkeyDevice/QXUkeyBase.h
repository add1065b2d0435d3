// The token object behind the QXUkey_* exports: the abstract base every token class derives
// from, the factory that makes the process-wide object by token type, and the detail error
// message shared by all calls.
#pragma once

#include <cstdint>
#include <string>

#include "QXCertTools.h"   // cert_info_s

// Every operation answers non-zero for success and 0 for failure, the reason through the
// utility library's last error. The order of the virtual operations is fixed: token classes
// override, never reorder, and append new operations behind CheckAnke.
class CQXUkeyBase {
public:
    CQXUkeyBase();                                                                     // CoInitialize
    virtual ~CQXUkeyBase();                                                            // 0
    CQXUkeyBase(const CQXUkeyBase&) = delete;
    CQXUkeyBase& operator=(const CQXUkeyBase&) = delete;

    // len: buffer size in characters on entry.
    virtual int GetSerialNum(int currentOnly, wchar_t* buffer, uint32_t* len) = 0;     // 1
    // Base: not implemented (10013).
    virtual int SetCurrentSN(const wchar_t* serial, const wchar_t* userPin, const wchar_t* adminPin,
                             const wchar_t* ctrlJson);                                 // 2
    virtual int SetCurrentSN(const wchar_t* serial) = 0;                               // 3
    virtual int GetCert(cert_info_s* list) = 0;                                        // 4
    virtual int SetCertInfo(int keyType, int bits, const wchar_t* caName, int arg4, int arg5) = 0;  // 5
    virtual int GenCertRequest(const wchar_t* subject, int genKey, wchar_t* buffer, uint32_t* len) = 0;  // 6
    // Base: clears pin, result 0.
    virtual int GetCurUKeyPin(std::string& pin);                                       // 7
    virtual int ImportCert(int isSignCert, const wchar_t* certB64, const wchar_t* pfxPassword,
                           int toStore) = 0;                                           // 8
    virtual int ImportDualCert(int keyType, const wchar_t* signCertB64, const wchar_t* encCertB64,
                               const wchar_t* extra) = 0;                              // 9
    virtual int ImportKeyPair(const wchar_t* encKeyData, const wchar_t* symOid, const wchar_t* encSymKey,
                              const wchar_t* iv, const wchar_t* extra) = 0;            // 10
    virtual int ClearUkey(const wchar_t* serial) = 0;                                  // 11
    virtual int uKeyUnlock(const wchar_t* serial, const char* soPin, const char* newPin) = 0;  // 12
    // Base: not implemented (10013).
    virtual int DecodeCsr(const wchar_t* csrB64, int keyType, wchar_t* buffer, uint32_t* len);  // 13
    // Base: not implemented (10013).
    virtual int CheckAnke();                                                           // 14

    // Token type the factory made the object for; 0 until then.
    int32_t type = 0;
};

// Makes (and, where the class needs it, initialises) a token object; null on failure, with
// the reason in the last error.
using QXUkeyMaker = CQXUkeyBase* (*)(const wchar_t* dllName, const wchar_t* cspName);
// Puts another maker in place of the token class of type 1 or 3 (null: none; the type then
// answers 10013).
void QXUkeyRegisterMaker(int type, QXUkeyMaker maker);

// The factory: 0 keeps the current object; any other type replaces it. Returns the current
// object (borrowed; the interface owns it), or null.
CQXUkeyBase* CreateUkeyDevice(int type, const wchar_t* dllName, const wchar_t* cspName);
// The current object, or null.
CQXUkeyBase* GetCurrentUkeyDevice();
// Deletes the current object, if any, and clears the pointer. Whoever made an object through
// the factory releases it here, never with delete.
void ReleaseUkeyDevice();

// Helpers the token classes share.
// The wide text of the interface as ANSI text ("" for null).
std::string QXUkeyNarrow(const wchar_t* text);
// Copies text and its terminator when *len (characters) holds both, and sets *len to the
// size needed either way; 10012 (nothing written) when it does not fit, 10005 without a
// buffer. 1 or 0.
int QXUkeyCopyOut(const std::wstring& text, wchar_t* buffer, uint32_t* len);

// The key of a request: key type 1 (RSA) with 1024 or 2048 bits, or 2 (SM2) with 256. 1 when
// it fits; 0 without a code for another length, 0 with 10001 for another key type.
int QXUkeyKeySpecFits(int keyType, int bits);

// printf-style (glibc wide conventions: %ls for wide texts, %s for narrow ones). A null or
// empty format only clears; a format that cannot be expanded is stored as it stands.
void SetUkeyDetailErrorMsg(const wchar_t* format, ...);
std::wstring GetUkeyDetailErrorMsg();
