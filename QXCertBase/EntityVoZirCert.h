// The certificate object of an entity-CA provider DLL (drive type 9). It keeps what the
// provider listed (certificates, token serial) and hands every key operation to the
// provider through its holder. The manager also makes one object without certificates per
// provider DLL: it answers the provider-level calls (InitEx, provider information, user
// data, seals).
#pragma once

#include <string>
#include <vector>

#include "CertInfoBase.h"
#include "ProviderMethod.h"
#include "QXCertBase.h"

class EntityVoZirCert : public QXCertBase, public CertInfoBase {
public:
    // method is borrowed and must outlive the object. The object is initialised only when
    // signCertB64 is a readable certificate.
    EntityVoZirCert(EntityVoZirMethod* method, const std::string& signCertB64, const std::string& encCertB64,
                    const std::string& ukeySN);
    ~EntityVoZirCert() override;
    EntityVoZirCert(const EntityVoZirCert&) = delete;
    EntityVoZirCert& operator=(const EntityVoZirCert&) = delete;

    using QXCertBase::SetIsUseCachePin;

    int Init() override;                                                              // 1
    int GetCertSN(std::string& certSN) override;                                      // 2
    int VerifyPin(const std::string& pin, ULONG* retryCount) override;                // 3
    // The provider asks for the PIN itself.
    int VerifyPinByDlg(ULONG* retryCount) override;                                   // 4
    int ChangePinByDlg(ULONG* retryCount) override;                                   // 5
    // Types 1, 2 and 4; the provider's Base64 signature as it is.
    int SignData(const std::string& data, int signType, const std::string& hashOid,
                 std::string& signatureB64) override;                                 // 6
    // plain: the decrypted bytes.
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
    int SetUserData(const std::string& key, const std::string& value) override;       // 35
    int GetUserData(const std::string& key, std::string& value) override;             // 36
    // what: 0 the information JSON (CAType 0), 1 the provider name, 2 "0".
    int GetProviderInfo(std::string& out, int what) override;                         // 40
    virtual int SetIsUseCachePin(int isUseCachePin);                                  // 46

    EntityVoZirMethod* GetMethod() const { return m_method; }

private:
    // The certificate getters' common checks after Init.
    int Getter(const std::string& value, std::string& out, const char* what);

    EntityVoZirMethod* m_method;
    std::string m_describeInfo;
};
