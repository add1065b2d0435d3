// The token class of the ZJCA CA's tokens: it drives the CA's token-management COM component
// (device enumerator, device, certificate) and unlocks through the CA's token-administration
// library "ZJCAKeyAdminDll.dll".
#pragma once

#include <string>

#include "QXUkeyBase.h"

struct IZJCADevEnum;
struct IZJCADevice;

class CZJCAUkey : public CQXUkeyBase {
public:
    CZJCAUkey();
    ~CZJCAUkey() override;                                                                  // 0

    using CQXUkeyBase::SetCurrentSN;
    int GetSerialNum(int currentOnly, wchar_t* buffer, uint32_t* len) override;             // 1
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

    // Creates the enumerator and the device object (once). 1 or 0 (24010).
    int Init();
    // Walks every token, each serial read becoming the current one. With a wanted serial:
    // 1 as soon as it is met (the device object stays on that token). Without: the serials
    // joined by ";" into list. 0 with 24011 when nothing was listed or met.
    int GetSerialNumEx(std::wstring* list, const wchar_t* wanted);

private:
    bool NeedCurrentSN() const;

    IZJCADevEnum* m_ZJCADevEnum = nullptr;
    IZJCADevice* m_ZJCADev = nullptr;
    std::wstring m_strCurSN;
    int m_nAlg = 1;
    int m_nBits = 2048;
};

// The factory's maker of token type 1: constructs and initialises; null on failure.
CQXUkeyBase* NewZJCAUkey(const wchar_t* dllName, const wchar_t* cspName);
