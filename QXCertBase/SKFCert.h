// The certificate object of an SKF (GM/T 0016) token: the signing certificate of one
// container (or of one ";"-joined group of containers) of one application on one device,
// reached through the driver holder CSKFMethod that the manager lends it.
//
// Besides the token operations it owns the PIN gate that every private-key and token-file
// operation passes: a dialog when the PIN has to be entered, and one process-wide retry
// permission per operation that lets a token answer "user not logged in" be repeated once
// through the PIN dialog.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "CertInfoBase.h"
#include "QXCertBase.h"
#include "SKFApi.h"

class CSKFMethod;

// The PIN-dependent operations, each with its own process-wide retry permission (true when
// the process starts).
enum SKFPinOp : int {
    SKF_PIN_OP_SIGN = 0,            // SignData: gate of kind A
    SKF_PIN_OP_PRIKEY_DECRYPT,      // PriKeyDecrypt: kind A
    SKF_PIN_OP_PRIKEY_DECRYPT_P1,   // PriKeyDecryptByP1: its own gate, never repeated
    SKF_PIN_OP_ENUM_FILE,           // EnumUkeyFile: kind B
    SKF_PIN_OP_SET_FILE,            // SetUkeyFile: kind B
    SKF_PIN_OP_GET_FILE,            // GetUkeyFile: kind B
    SKF_PIN_OP_DELETE_FILE,         // DeleteUkeyFile: kind B
    SKF_PIN_OP_SYMM_ENCRYPT,        // SymmEncrypt: kind B
    SKF_PIN_OP_COUNT
};

class CSKFCert : public QXCertBase, public CertInfoBase {
public:
    // method is borrowed: it must outlive the object. Empty appName: the first application
    // of the device; empty conName: every container, the first with a signing certificate
    // is kept; "a;b": the containers of one group, opened in turn.
    CSKFCert(CSKFMethod* method, const std::string& devName, const std::string& appName,
             const std::string& conName);
    // Closes the container and the application, and the device unless the caller lent it
    // (InitByDevHandle).
    ~CSKFCert() override;
    CSKFCert(const CSKFCert&) = delete;
    CSKFCert& operator=(const CSKFCert&) = delete;

    int Init() override;                                                              // 1
    int GetCertSN(std::string& certSN) override;                                      // 2
    int VerifyPin(const std::string& pin, ULONG* retryNum) override;                  // 3
    int VerifyPinByDlg(ULONG* retryNum) override;                                     // 4
    int ChangePinByDlg(ULONG* retryNum) override;                                     // 5

    // Signing (SKFCertSign.cpp).
    int SignData(const std::string& data, int signType, const std::string& hashOid,
                 std::string& signatureB64) override;                                 // 6
    int SignDataOES(const std::string& sealId, const std::string& docProperty, const std::string& digestData,
                    const std::string& signMethod, const std::string& signDateTime,
                    std::string& signatureB64) override;                              // 7
    // Decryption (SKFCertFile.cpp).
    int PriKeyDecrypt(const std::string& envelopeB64, std::string& plain) override;   // 8
    int PriKeyDecryptByP1(const std::string& symmKeyCipherB64, const std::string& encryptDataB64,
                          const std::string& symAlg, const std::string& initVecB64,
                          std::string& plain) override;                               // 9

    int GetSignCert(std::string& signCertB64) override;                               // 10
    int GetEncryptCert(std::string& encCertB64) override;                             // 11
    int GetUkeySerialNum(std::string& ukeySN) override;                               // 12

    // Token files (SKFCertFile.cpp).
    int EnumUkeyFile(std::vector<std::string>& titles) override;                      // 13
    int SetUkeyFile(const std::string& title, const std::string& content, int rights) override;  // 14
    int GetUkeyFile(const std::string& title, std::string& content) override;         // 15
    int DeleteUkeyFile(const std::string& title) override;                            // 16

    int UkeyUnlock(const std::string& adminPin, const std::string& newUserPin, ULONG* retryNum) override;  // 17
    int GetDllName(std::string& dllName) override;                                    // 19
    int UkeyChangePin(const std::string& oldPin, const std::string& newPin, ULONG* retryNum) override;  // 20

    // Symmetric encryption under a wrapped session key (SKFCertFile.cpp).
    int SymmEncrypt(const std::string& wrappedKey, const std::string& data, const std::string& in3,
                    const std::string& in4, const std::string& in5, std::string& cipherB64) override;  // 21

    // devInfo: the device name the enumeration found now (empty: keep ours).
    int UpdateDevice(const std::string& devInfo, QXCertDriveType driveType) override;  // 24
    int VortaExpandByDlg(ULONG* retryNum) override;                                   // 25
    int GetPINInfo(ULONG pinType, ULONG* maxRetry, ULONG* remainRetry, int* isDefaultPin) override;  // 41
    int GetContainerName(int isSignCertCon, std::string& containerName) override;     // 45

    // Appended behind slot 45, in this order (the manager calls them through the vtable).
    // Closes everything and lists the device's applications.
    virtual int GetAppNames(std::vector<std::string>& appNames);                      // 46
    // Opens that application and lists its container groups ("a;b" ends with the container
    // holding the signing certificate). Call after GetAppNames.
    virtual int GetConNamesByAppName(const std::string& appName, std::vector<std::string>& conNames);  // 47
    // Init on a device the caller has connected; the handle stays the caller's.
    virtual int InitByDevHandle(DEVHANDLE hDev);                                      // 48
    virtual int GetDevName(std::string& devName);                                     // 49
    // Verifies the PIN (empty: the PIN dialog) and deletes the object's containers.
    virtual int DeleteCurrentCon(const std::string& pin);                             // 50

    // Closes container, application and device, forgets the initialised state and the
    // cached PIN.
    void CloseHandles();

    // True when the object is open and its handles still reach the token it opened, with the
    // certificates it read (a token pulled and put back, or swapped for another of the same
    // serial, invalidates the handles). A positive answer holds to their end for the check
    // rounds, of any thread, that began before it.
    bool IsOpenTokenUnchanged();
    // Starts a new check round (each enumeration pass starts one), unless this thread has
    // pinned one: then the checks of its calls all count for that round. Returns what to hand
    // to EndCheckRound when the pass is over.
    static uint64_t NewCheckRound();
    static void EndCheckRound(uint64_t previous);
    // Pins a new check round for this thread; returns what to hand to UnpinCheckRound.
    static uint64_t PinCheckRound();
    static void UnpinCheckRound(uint64_t previous);
    // The checks an enumeration would make of this object's token, made now (under the
    // token's lock, without the manager's): within a pinned round they count for the
    // enumerations that follow.
    void CheckTokenAhead();
    // The device's application list and the container list of the object's application, as
    // the driver lists them now through the object's open handles ("" when it cannot), and
    // as they were when the object was opened.
    std::string ReadLayout();
    const std::string& LayoutAtInit() const { return m_Layout; }
    // True when ReadLayout() still gives what it gave at Init (answer kept for the round).
    bool LayoutUnchanged();
    const std::string& AppName() const { return m_AppName; }
    CSKFMethod* Method() const { return m_pSKFMethod; }

    // The retry permission of one PIN-dependent operation (process-wide).
    static std::atomic<bool>& RetryFlag(SKFPinOp op);

    // Signing helpers (SKFCertSign.cpp).
    // Raw SM2 signature of data in the token: 64 bytes r||s, or DER with derSignature.
    ULONG SignData(const std::string& data, bool derSignature, std::string& signatureB64);
    ULONG SM3DigestData(const unsigned char* data, ULONG dataLen, ECCPUBLICKEYBLOB pubKey, unsigned char* digest,
                        ULONG* digestLen);
    int GetSealBySealId(const std::string& sealId, std::string& sealData);
    int CheckSealData(const std::string& sealData, const std::string& signCertB64, int64_t signTime, int* isGB);
    int GenSignatureInfo(bool isGB, bool wantTbs, const std::string& sealData, int64_t signTime,
                         const std::string& digestData, const std::string& docProperty, const std::string& certDer,
                         const std::string& signMethod, const std::string& signature, std::string& out);

protected:
    // 0 while the object is usable; 25010 before Init succeeded, 25029 once the device is
    // gone. Use through SKFCERT_STATUS_GUARD().
    int StatusGuard(const char* file, int line, const char* func) const;

    // The PIN gate of op, before the token operation: 0 to go on, the dialog's failure, or
    // 10020 when the PIN is still not verified.
    int PassPinGate(SKFPinOp op);
    // After the token operation: true when it has to be repeated through the PIN dialog
    // (the PIN-verified flag and the retry permission are then cleared). A call repeats at
    // most once; repeats counts them (start at 0).
    bool PinRetryNeeded(SKFPinOp op, ULONG tokenResult, int& repeats);
    // Gate, operation, and at most one repeat. attempt() runs the token operation, drops
    // what an earlier attempt left and returns the driver's result. The answer is the gate's
    // code or the driver's result, still to be mapped with skf_err_to_qx_err.
    template <class Attempt>
    unsigned long RunPinGated(SKFPinOp op, Attempt&& attempt) {
        int repeats = 0;
        for (;;) {
            int gate = PassPinGate(op);
            if (gate != 0) return static_cast<unsigned long>(static_cast<unsigned int>(gate));
            ULONG result = attempt();
            if (!PinRetryNeeded(op, result, repeats)) return result;
        }
    }

    // Connects m_DevName (or takes hDev) and reads the token serial; then opens the
    // application, or with appList only lists the applications.
    int ConnectDevice(std::vector<std::string>* appList, DEVHANDLE hDev);
    // Opens an application into the application handle.
    int OpenApplication(const std::string& appName);
    // Reads the certificates of the configured containers; with conList lists the groups.
    int EnumCert(std::vector<std::string>* conList);
    int InitWith(DEVHANDLE hDev);

    CSKFMethod* m_pSKFMethod;
    std::string m_DevName;
    std::string m_AppName;
    std::string m_ConName;
    std::string m_SignConName;   // container the signing certificate came from
    std::string m_EncConName;    // container the encryption certificate came from
    DEVHANDLE m_hDev = nullptr;
    HAPPLICATION m_hApp = nullptr;
    HCONTAINER m_hCon = nullptr;
    bool m_ownsDev = false;      // false: the device handle was lent by the caller
    std::string m_Layout;        // ReadLayout() when Init succeeded
    uint64_t m_CheckedRound = 0;  // ticket of the last check that found the token unchanged
    uint64_t m_LayoutRound = 0;   // ticket of the last check that found the layout unchanged
};

#define SKFCERT_STATUS_GUARD() StatusGuard(__FILE__, __LINE__, __func__)
