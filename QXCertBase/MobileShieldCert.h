// The certificate object of the mobile-shield provider DLL (drive type 8): the phone-based
// certificate. It holds no certificate between calls: every getter asks the provider for its
// current list again. The serial to use, the sign description and the application id are
// set for one operation and consumed by it. A PKCS#7 sign result must carry the current
// certificate among its signers; a foreign signer logs the user out of the provider (37013).
#pragma once

#include <string>
#include <vector>

#include "CertInfoBase.h"
#include "ProviderMethod.h"
#include "QXCertBase.h"

class MobileShieldCert : public QXCertBase, public CertInfoBase {
public:
    // method is borrowed and must outlive the object.
    explicit MobileShieldCert(MobileShieldMethod* method);
    ~MobileShieldCert() override;
    MobileShieldCert(const MobileShieldCert&) = delete;
    MobileShieldCert& operator=(const MobileShieldCert&) = delete;

    using QXCertBase::SetIsUseCachePin;

    // Reads the provider's certificate list and takes the first usable entry.
    int Init() override;                                                              // 1
    int GetCertSN(std::string& certSN) override;                                      // 2
    // Both arguments are unused: the provider confirms the user itself.
    int VerifyPin(const std::string& pin, ULONG* retryCount) override;                // 3
    int VerifyPinByDlg(ULONG* retryCount) override;                                   // 4
    int ChangePinByDlg(ULONG* retryCount) override;                                   // 5
    int SignData(const std::string& data, int signType, const std::string& hashOid,
                 std::string& signatureB64) override;                                 // 6
    int PriKeyDecrypt(const std::string& cipherB64, std::string& plain) override;     // 8
    int GetSignCert(std::string& signCertB64) override;                               // 10
    int GetEncryptCert(std::string& encCertB64) override;                             // 11
    int GetUkeySerialNum(std::string& ukeySN) override;                               // 12
    int EnumUkeyFile(std::vector<std::string>& titles) override;                      // 13
    int SetUkeyFile(const std::string& title, const std::string& contentB64, int rights) override;  // 14
    int GetUkeyFile(const std::string& title, std::string& contentB64) override;      // 15
    int DeleteUkeyFile(const std::string& title) override;                            // 16
    int UkeyUnlock(const std::string& adminPin, const std::string& newUserPin, ULONG* retryCount) override;  // 17
    QXCertDriveType GetCertDriveType() override;                                      // 18
    int GetDllName(std::string& dllName) override;                                    // 19
    int UkeyChangePin(const std::string& oldPin, const std::string& newPin, ULONG* retryCount) override;  // 20
    int SymmEncrypt(const std::string& in1, const std::string& in2, const std::string& in3, const std::string& in4,
                    const std::string& in5, std::string& cipherB64) override;         // 21
    int UpdateDevice(const std::string& devInfo, QXCertDriveType driveType) override;  // 24
    int VortaExpandByDlg(ULONG* retryCount) override;                                 // 25
    int GetSeal(const std::string& certSN, long sealType, std::string& sealList) override;  // 26
    int InitEx(const std::string& initInfo) override;                                 // 27
    int SetSignDescribeInfo(const std::string& info) override;                        // 28
    int CancelSign(const std::string& certSN, const std::string& second) override;    // 29
    int GetCertStatusEx(const std::string& certB64, int* status) override;            // 30
    int GetSealStatus(const std::string& sealId, long sealType, int* status) override;  // 31
    int SetCurCertSN(const std::string& certSN) override;                             // 32
    int SetAppId(const std::string& appId) override;                                  // 33
    int GetEncPubKey(std::string& encPubKeyB64) override;                             // 34
    int SetUserData(const std::string& key, const std::string& value) override;       // 35
    int GetUserData(const std::string& key, std::string& value) override;             // 36
    int GetUserInfo(std::string& userInfo) override;                                  // 37
    int CreateCARequestTask(std::string request, std::string& result) override;       // 38
    // Sign-result queries (queryTaskType 3 and 4) are checked like SignData results.
    int QueryCARequestTask(std::string request, std::string& result) override;        // 39
    // what: 0 the information JSON (CAType 1), 1 the provider name, 2 "1".
    int GetProviderInfo(std::string& out, int what) override;                         // 40
    int GetPubKeyAndAuthInfo(std::string request, std::string& publicKey, std::string& authInfo) override;  // 42
    // The parts of an envelope as JSON, for the provider to open.
    int GetP7DecodeData(std::string envelopeB64, std::string& out) override;          // 43
    // {"signedDataB64": ...}: the first signer's signature value, or a rebuilt attached
    // signed data around it.
    int GetDecodeSignedDataFromP7(std::string content, std::string p7B64, bool signatureOnly,
                                  std::string& out) override;                         // 44
    virtual int SetIsUseCachePin(int isUseCachePin);                                  // 46

    // 0, or 37013 when signResult is PKCS#7 signed data none of whose signers is the
    // current certificate (the provider is then logged out). requestedSN: the serial the
    // caller chose for the operation, also accepted as a signer.
    int CheckSignResultCert(const std::string& signResult, const std::string& requestedSN = std::string());

    MobileShieldMethod* GetMethod() const { return m_method; }

private:
    // A certificate getter: Init, then the status and emptiness checks.
    int Getter(const std::string* value, std::string& out, const char* what);
    // Records a result this class made itself (not the provider) when the provider has no
    // text for it.
    void KeepOwnError(int lRes);

    MobileShieldMethod* m_method;
    std::string m_describeInfo;
    std::string m_CurCertSN;
    std::string m_EncPubKeyB64;
    std::string m_userInfo;
    std::string m_selectCAJsonData;
    std::string m_appId;
};
