// The token class of the CFCA CA's tokens: a PKCS#11 library ("ShuttleCsp11_3003.dll") for
// the token list, the PIN unlock and the certificates on the token, and the token's CSP
// ("EnterSafe ePass3003 CSP v1.0") whose key containers a clear deletes. Requests and
// imports are not offered for this token family.
#pragma once

#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "QXUkeyBase.h"
#include "WinTypes.h"

struct IUnknown;

// The entry points of the PKCS#11 library, resolved one by one.
struct CFCAP11Functions {
    HMODULE module = nullptr;
    CK_C_Initialize C_Initialize = nullptr;
    CK_C_Finalize C_Finalize = nullptr;
    CK_C_GetSlotList C_GetSlotList = nullptr;
    CK_C_GetTokenInfo C_GetTokenInfo = nullptr;
    CK_C_OpenSession C_OpenSession = nullptr;
    CK_C_CloseSession C_CloseSession = nullptr;
    CK_C_FindObjectsInit C_FindObjectsInit = nullptr;
    CK_C_FindObjects C_FindObjects = nullptr;
    CK_C_DestroyObject C_DestroyObject = nullptr;
    CK_C_CreateObject C_CreateObject = nullptr;
    CK_C_SetAttributeValue C_SetAttributeValue = nullptr;
    CK_C_WaitForSlotEvent C_WaitForSlotEvent = nullptr;
    CK_C_GetSlotInfo C_GetSlotInfo = nullptr;
    CK_C_GetInfo C_GetInfo = nullptr;
    CK_C_GetMechanismList C_GetMechanismList = nullptr;
    CK_C_GetAttributeValue C_GetAttributeValue = nullptr;
    CK_C_FindObjectsFinal C_FindObjectsFinal = nullptr;
    CK_C_Login C_Login = nullptr;
    CK_C_DecryptInit C_DecryptInit = nullptr;
    CK_C_Decrypt C_Decrypt = nullptr;
    CK_C_InitPIN C_InitPIN = nullptr;
    CK_C_Logout C_Logout = nullptr;

    // 0, 1 when the library does not load, or 2..23 for the first entry point missing. A
    // table that is loaded already stays as it is.
    int Load();
    void Free();
};

class CCFCAUkey : public CQXUkeyBase {
public:
    CCFCAUkey();
    ~CCFCAUkey() override;                                                                  // 0

    int GetSerialNum(int currentOnly, wchar_t* buffer, uint32_t* len) override;             // 1
    int SetCurrentSN(const wchar_t* serial, const wchar_t* userPin, const wchar_t* adminPin,
                     const wchar_t* ctrlJson) override;                                     // 2
    int SetCurrentSN(const wchar_t* serial) override;                                       // 3
    int GetCert(cert_info_s* list) override;                                                // 4
    int SetCertInfo(int keyType, int bits, const wchar_t* caName, int arg4, int arg5) override;  // 5
    int GenCertRequest(const wchar_t* subject, int genKey, wchar_t* buffer, uint32_t* len) override;  // 6
    int ImportCert(int isSignCert, const wchar_t* certB64, const wchar_t* pfxPassword, int toStore) override;  // 8
    int ImportDualCert(int keyType, const wchar_t* signCertB64, const wchar_t* encCertB64,
                       const wchar_t* extra) override;                                      // 9
    int ImportKeyPair(const wchar_t* encKeyData, const wchar_t* symOid, const wchar_t* encSymKey,
                      const wchar_t* iv, const wchar_t* extra) override;                    // 10
    int ClearUkey(const wchar_t* serial) override;                                          // 11
    int uKeyUnlock(const wchar_t* serial, const char* soPin, const char* newPin) override;  // 12
    int DecodeCsr(const wchar_t* csrB64, int keyType, wchar_t* buffer, uint32_t* len) override;  // 13
    // The Windows certificate-enrolment control into the enrolment pointer, in a fresh
    // single-threaded apartment; the HRESULT.
    virtual HRESULT InitEnroll();                                                           // 15

    // The token's CSP.
    static const wchar_t* const kCSPName;

private:
    // Loads the table, initialises the library and reads the slots with a token.
    bool BeginP11(std::vector<CK_SLOT_ID>& slots);
    // The first slot whose token carries exactly this 16-character serial; false when a
    // slot's token cannot be read (stopOnError) or none matches.
    bool FindSlot(const std::vector<CK_SLOT_ID>& slots, const std::string& serial, bool stopOnError,
                  CK_SLOT_ID& slot, bool& matched);
    void Finalize();
    void ReleaseEnroll();

    CFCAP11Functions m_p11;
    IUnknown* m_pEnroll = nullptr;
    std::wstring m_strCurSN;
    int m_nKeyType = 1;
    int m_nKeyBits = 2048;
};

// Deletes, in the token's CSP, every key container whose key's certificate has that serial
// (upper-case hexadecimal, most significant byte first). 1 when the CSP opened and every
// such container was deleted, else 0.
int DeleteCSPContainerBySN(const std::wstring& serialHex);

// The factory's maker of token type 3.
CQXUkeyBase* NewCFCAUkey(const wchar_t* dllName, const wchar_t* cspName);
