// Certificates held by the ZhuTong CA's COM component "ZhuTong.MulTiCAVerify": the
// component's interface as this library calls it, the one process-wide interface pointer,
// and CZhuTongVoZirCert, the certificate object of one key of the component (drive type 7).
//
// Every exchange with the component is a BSTR text; bulk data (the data to sign, the cipher
// text, the decrypted result) goes through temporary files that are deleted after the call.
// A failed component call (a negative HRESULT) surfaces as _com_error inside this file and is
// turned into the operation's result code there: no COM exception leaves the object.
#pragma once

#include <string>
#include <vector>

#include "CertInfoBase.h"
#include "QXCertBase.h"
#include "QXServerApi.h"   // _seal_Info_s
#include "WinCom.h"
// The component's interface declaration (its type library), shared with the component.
#if __has_include("MulTiCAVerifyItf.h")
#include "MulTiCAVerifyItf.h"
#else
#include "../platform/zhutong/include/MulTiCAVerifyItf.h"
#endif

// An owning reference to the component interface (AddRef on copy, Release at the end).
class IMulTiCAVerifyPtr {
public:
    IMulTiCAVerifyPtr() = default;
    explicit IMulTiCAVerifyPtr(IMulTiCAVerify* p, bool addRef = true) : m_p(p) {
        if (m_p && addRef) m_p->AddRef();
    }
    IMulTiCAVerifyPtr(const IMulTiCAVerifyPtr& o) : m_p(o.m_p) {
        if (m_p) m_p->AddRef();
    }
    IMulTiCAVerifyPtr& operator=(const IMulTiCAVerifyPtr& o) {
        if (o.m_p) o.m_p->AddRef();
        Reset();
        m_p = o.m_p;
        return *this;
    }
    ~IMulTiCAVerifyPtr() { Reset(); }
    void Reset() {
        if (m_p) m_p->Release();
        m_p = nullptr;
    }
    IMulTiCAVerify* Get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

    // Raising wrappers: a negative HRESULT throws _com_error (HRESULT and IID); a call
    // through a null reference throws E_POINTER. The caller frees the BSTRs it receives.
    BSTR GetStringProperty() const;
    BSTR GetKeySN(BSTR keyIndex) const;
    BSTR GetCert(VARIANT_BOOL signing, BSTR keyIndex) const;
    BSTR SignFile(BSTR dataFile, BSTR keyIndex, BSTR pin) const;
    VARIANT_BOOL DecryptFile(BSTR outFile, BSTR inFile, BSTR encKeyB64, BSTR keyIndex, BSTR pin) const;
    VARIANT_BOOL VerifyPin(BSTR pin, LONG* retryCount, BSTR keyIndex) const;
    BSTR GetSealXml(BSTR keyIndex) const;
    VARIANT_BOOL AssignClient(BSTR clientCode) const;

private:
    IMulTiCAVerify* Checked() const;
    IMulTiCAVerify* m_p = nullptr;
};

// The process-wide component reference, made on first use (CoInitialize, then
// CreateMulTiCAVerifyInstance) and kept until the process ends; null while the component
// cannot be created (a later call tries again).
IMulTiCAVerifyPtr GetZhuTongLib();
// Releases a held pointer and creates the component anew; the HRESULT of the first failing
// step (the pointer stays null then).
HRESULT CreateMulTiCAVerifyInstance();

class CZhuTongVoZirCert : public QXCertBase, public CertInfoBase {
public:
    explicit CZhuTongVoZirCert(const std::string& index);
    ~CZhuTongVoZirCert() override;
    CZhuTongVoZirCert(const CZhuTongVoZirCert&) = delete;
    CZhuTongVoZirCert& operator=(const CZhuTongVoZirCert&) = delete;

    int Init() override;                                                              // 1
    int GetCertSN(std::string& certSN) override;                                      // 2
    int VerifyPin(const std::string& pin, ULONG* retryNum) override;                  // 3
    int VerifyPinByDlg(ULONG* retryNum) override;                                     // 4
    int ChangePinByDlg(ULONG* retryNum) override;                                     // 5
    // Raw SM2 signature only (sign type 1): r || s in Base64; hashOid is not used.
    int SignData(const std::string& data, int signType, const std::string& hashOid,
                 std::string& signatureB64) override;                                 // 6
    int PriKeyDecrypt(const std::string& envelopeB64, std::string& plain) override;   // 8
    int GetSignCert(std::string& signCertB64) override;                               // 10
    int GetEncryptCert(std::string& encCertB64) override;                             // 11
    int GetUkeySerialNum(std::string& ukeySN) override;                               // 12
    int EnumUkeyFile(std::vector<std::string>& titles) override;                      // 13
    int SetUkeyFile(const std::string& title, const std::string& contentB64, int rights) override;  // 14
    int GetUkeyFile(const std::string& title, std::string& contentB64) override;      // 15
    int DeleteUkeyFile(const std::string& title) override;                            // 16
    int UkeyUnlock(const std::string& adminPin, const std::string& newUserPin, ULONG* retryNum) override;  // 17
    int GetDllName(std::string& dllName) override;                                    // 19
    int UkeyChangePin(const std::string& oldPin, const std::string& newPin, ULONG* retryNum) override;  // 20
    // devInfo: the key index found now (empty: keep ours).
    int UpdateDevice(const std::string& devInfo, QXCertDriveType driveType) override;  // 24
    int VortaExpandByDlg(ULONG* retryNum) override;                                   // 25
    // certSN and sealType are not used: the seals of this key.
    int GetSeal(const std::string& certSN, long sealType, std::string& sealListJson) override;  // 26

    // Seal records of a seal-list XML (<...><Seal><Name/><Data/><Width/><Heigth/></Seal>...);
    // sizes in millimetres become pixels at 96 dpi. 0, or 10010 when no seal was read or a
    // seal lacks data or a size (the seals before it are kept in seals).
    static int ParseSealListXml(const std::string& xml, std::vector<_seal_Info_s>& seals);

private:
    // 25010 before Init, 25029 when the device is gone (both logged), else 0.
    int StatusGuard(const char* func, int line) const;
    // The PIN dialog when the PIN is not verified or not to be cached; 0 when a verified PIN
    // is there afterwards.
    int EnsurePin();
    int UnsupportedOp(const char* func, int line) const;

    std::string m_index;
};
