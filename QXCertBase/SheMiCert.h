// The certificate object of one device of the classified-network token library: its
// signing and encryption certificates from the token's two certificate labels, PIN
// verification, unblocking and change, raw and electronic-seal signatures, token files.
// Decryption and symmetric encryption are not offered (10013).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "CertInfoBase.h"
#include "QXCertBase.h"

class CSheMiUkeyWH;

// The token operations with a process-wide retry permission each (set when the process
// starts).
enum SheMiPinOp : int {
    SHEMI_PIN_OP_SIGN = 0,
    SHEMI_PIN_OP_ENUM_FILE,
    SHEMI_PIN_OP_SET_FILE,
    SHEMI_PIN_OP_GET_FILE,
    SHEMI_PIN_OP_DELETE_FILE,
    SHEMI_PIN_OP_COUNT
};

class CSheMiCert : public QXCertBase, public CertInfoBase {
public:
    // method is borrowed and must outlive the object. deviceId 0: the device the library
    // chooses.
    CSheMiCert(CSheMiUkeyWH* method, int32_t deviceId);
    ~CSheMiCert() override;
    CSheMiCert(const CSheMiCert&) = delete;
    CSheMiCert& operator=(const CSheMiCert&) = delete;

    int Init() override;                                                              // 1
    int GetCertSN(std::string& certSN) override;                                      // 2
    int VerifyPin(const std::string& pin, ULONG* retryNum) override;                  // 3
    int VerifyPinByDlg(ULONG* retryNum) override;                                     // 4
    int ChangePinByDlg(ULONG* retryNum) override;                                     // 5
    // Sign types 1 (raw), 5 (seal sign information) and 6 (seal).
    int SignData(const std::string& data, int signType, const std::string& hashOid,
                 std::string& signatureB64) override;                                 // 6
    int PriKeyDecrypt(const std::string& envelopeB64, std::string& plain) override;   // 8
    int GetSignCert(std::string& signCertB64) override;                               // 10
    int GetEncryptCert(std::string& encCertB64) override;                             // 11
    int GetUkeySerialNum(std::string& ukeySN) override;                               // 12
    int EnumUkeyFile(std::vector<std::string>& titles) override;                      // 13
    int SetUkeyFile(const std::string& title, const std::string& content, int rights) override;  // 14
    int GetUkeyFile(const std::string& title, std::string& content) override;         // 15
    int DeleteUkeyFile(const std::string& title) override;                            // 16
    int UkeyUnlock(const std::string& adminPin, const std::string& newUserPin, ULONG* retryNum) override;  // 17
    int GetDllName(std::string& dllName) override;                                    // 19
    int UkeyChangePin(const std::string& oldPin, const std::string& newPin, ULONG* retryNum) override;  // 20
    int SymmEncrypt(const std::string& in1, const std::string& in2, const std::string& in3, const std::string& in4,
                    const std::string& in5, std::string& cipherB64) override;         // 21
    // devInfo: the device identifier in decimal (empty: keep ours).
    int UpdateDevice(const std::string& devInfo, QXCertDriveType driveType) override;  // 24
    int VortaExpandByDlg(ULONG* retryNum) override;                                   // 25

    int32_t GetDeviceId() const { return m_deviceId; }
    CSheMiUkeyWH* GetMethod() const { return m_pMethod; }

    // The retry permission of one operation (process-wide).
    static std::atomic<bool>& RetryFlag(SheMiPinOp op);

private:
    // 0 while usable; 25010 before Init succeeded, 25029 once the device is gone.
    int StatusGuard() const;
    // The library serves one selected device at a time: selects ours when another one is.
    int SelectDevice();
    // The PIN stage of op: 0 to go on, the dialog's failure, or 10020.
    int PinStage(SheMiPinOp op);
    // Stage, operation, and one more round through the stage when the token answers that
    // the PIN is not verified while the permission is set.
    template <class Attempt>
    int RunWithPin(SheMiPinOp op, Attempt&& attempt);
    // The raw signature of the library over data, in Base64.
    int SignRaw(const std::string& data, std::string& signatureB64);
    void ClearFileCache();

    CSheMiUkeyWH* m_pMethod;
    int32_t m_deviceId;     // 0: the library's choice at every Init
    int32_t m_curDevice;    // the device Init selected
};
