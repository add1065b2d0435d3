// The token class for tokens behind a vendor's SKF (GM/T 0016) driver: it keeps the
// selection (token serial, PINs, key type and length, CA name, control document) and hands
// the token work to the SKF personalisation manager (FeiTianStdUkeyMgr.h), whose driver and
// handles are process-wide and shared by every instance.
#pragma once

#include <string>

#include "QXUkeyBase.h"

class CFeiTianStdUkey : public CQXUkeyBase {
public:
    CFeiTianStdUkey();
    ~CFeiTianStdUkey() override;                                                           // 0

    using CQXUkeyBase::SetCurrentSN;
    int GetSerialNum(int currentOnly, wchar_t* buffer, uint32_t* len) override;             // 1
    int SetCurrentSN(const wchar_t* serial, const wchar_t* userPin, const wchar_t* adminPin,
                     const wchar_t* ctrlJson) override;                                     // 2
    int SetCurrentSN(const wchar_t* serial) override;                                       // 3
    int GetCert(cert_info_s* list) override;                                                // 4
    int SetCertInfo(int keyType, int bits, const wchar_t* caName, int arg4, int arg5) override;  // 5
    int GenCertRequest(const wchar_t* subject, int genKey, wchar_t* buffer, uint32_t* len) override;  // 6
    int GetCurUKeyPin(std::string& pin) override;                                           // 7
    int ImportCert(int isSignCert, const wchar_t* certB64, const wchar_t* pfxPassword, int toStore) override;  // 8
    int ImportDualCert(int keyType, const wchar_t* signCertB64, const wchar_t* encCertB64,
                       const wchar_t* extra) override;                                      // 9
    int ImportKeyPair(const wchar_t* encKeyData, const wchar_t* symOid, const wchar_t* encSymKey,
                      const wchar_t* iv, const wchar_t* extra) override;                    // 10
    int ClearUkey(const wchar_t* serial) override;                                          // 11
    int uKeyUnlock(const wchar_t* serial, const char* soPin, const char* newPin) override;  // 12
    int DecodeCsr(const wchar_t* csrB64, int keyType, wchar_t* buffer, uint32_t* len) override;  // 13
    int CheckAnke() override;                                                               // 14

    // Loads the SKF driver (released first, with every handle). 1 or 0.
    int Init(const wchar_t* dllName, const wchar_t* cspName);
    // The ";"-joined serial list (serial null or empty), or the selection of that serial.
    // Either way the last listed token becomes current first. 1 or 0.
    int SelectDevice(std::wstring* list, const wchar_t* serial);
    // Before a request: unless the control document says the token is being (re)initialised
    // ("type" 1 or 3) or there is none, the PIN is verified on the token's certificate
    // object, by the stored PIN or else the PIN dialog (whose PIN is then kept). False when
    // the dialog fails.
    bool CheckAndVerifyPin();

    // The selection, for the request and import flows.
    const std::string& CurrentSN() const { return m_strCurSN; }
    int KeyType() const { return m_nKeyType; }
    int KeyBits() const { return m_nKeyBits; }
    const std::string& CAName() const { return m_strCAName; }
    const std::string& AdminPin() const { return m_strAdminPin; }
    const std::string& CtrlJson() const { return m_strCtrlJson; }
    const std::string& CSPName() const { return m_strCSPName; }

private:
    std::string m_strCurSN;
    int m_nKeyType = 1;
    int m_nKeyBits = 2048;
    std::string m_strPin;        // wiped when replaced or destroyed
    std::string m_strCAName;
    std::string m_strDllName;
    std::string m_strCSPName;
    std::string m_strConName;    // the container of the last certificate import
    std::string m_strAdminPin;   // wiped when replaced or destroyed
    std::string m_strCtrlJson;
};

// The factory's maker of token type 4: constructs and initialises; null on failure (the
// reason in the last error and the detail message).
CQXUkeyBase* NewFeiTianStdUkey(const wchar_t* dllName, const wchar_t* cspName);
