// The certificate object of a token served by a PKCS#11 module (drive type 2): one slot of
// one module, reached through the module holder CPKCS11Method that the manager lends it.
//
// It keeps one read-write session open on the slot, finds the RSA signing and encryption
// certificates among the token's certificate objects, verifies, changes and unblocks the
// user PIN, and decrypts with the token's private keys. It never signs (signing of such
// certificates goes through the Windows store object that adopts it). Token files are
// PKCS#11 data objects (PKCS11CertData.cpp).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "CertInfoBase.h"
#include "PKCS11Method.h"
#include "QXCertBase.h"
#include "QXErrorCodes.h"

// The PIN-dependent operations, each with its own process-wide retry permission (set when
// the process starts): a "user not logged in" answer while it is set is repeated once
// through the PIN dialog.
enum P11PinOp : int {
    P11_PIN_OP_PRIKEY_DECRYPT = 0,  // PriKeyDecrypt
    P11_PIN_OP_PRIKEY_DECRYPT_P1,   // PriKeyDecryptByP1
    P11_PIN_OP_ENUM_FILE,           // the token-file enumeration (list, read, delete)
    P11_PIN_OP_SET_FILE,            // SetUkeyFile
    P11_PIN_OP_COUNT
};

class PKCS11Cert : public QXCertBase, public CertInfoBase {
public:
    // method is borrowed and must outlive the object.
    PKCS11Cert(CPKCS11Method* method, CK_SLOT_ID slotID);
    // Leaves the session to the module: the holder may finalise it after this object.
    ~PKCS11Cert() override;
    PKCS11Cert(const PKCS11Cert&) = delete;
    PKCS11Cert& operator=(const PKCS11Cert&) = delete;

    int Init() override;                                                              // 1
    int GetCertSN(std::string& certSN) override;                                      // 2
    int VerifyPin(const std::string& pin, ULONG* retryNum) override;                  // 3
    int VerifyPinByDlg(ULONG* retryNum) override;                                     // 4
    int ChangePinByDlg(ULONG* retryNum) override;                                     // 5
    // Always 25040: these certificates sign through the Windows store.
    int SignData(const std::string& data, int signType, const std::string& hashOid,
                 std::string& signatureB64) override;                                 // 6
    int PriKeyDecrypt(const std::string& envelopeB64, std::string& plain) override;   // 8
    // The symmetric key was encrypted for the signing certificate's key.
    int PriKeyDecryptByP1(const std::string& symmKeyCipherB64, const std::string& encryptDataB64,
                          const std::string& symAlg, const std::string& initVecB64,
                          std::string& plain) override;                               // 9
    int GetSignCert(std::string& signCertB64) override;                               // 10
    int GetEncryptCert(std::string& encCertB64) override;                             // 11
    int GetUkeySerialNum(std::string& ukeySN) override;                               // 12

    // Token files (PKCS11CertData.cpp): one data object per title.
    int EnumUkeyFile(std::vector<std::string>& titles) override;                      // 13
    int SetUkeyFile(const std::string& title, const std::string& content, int rights) override;  // 14
    int GetUkeyFile(const std::string& title, std::string& content) override;         // 15
    int DeleteUkeyFile(const std::string& title) override;                            // 16

    int UkeyUnlock(const std::string& adminPin, const std::string& newUserPin, ULONG* retryNum) override;  // 17
    int GetDllName(std::string& dllName) override;                                    // 19
    int UkeyChangePin(const std::string& oldPin, const std::string& newPin, ULONG* retryNum) override;  // 20
    // devInfo: the slot number as decimal text; a new slot initialises the object again.
    int UpdateDevice(const std::string& devInfo, QXCertDriveType driveType) override;  // 24
    int VortaExpandByDlg(ULONG* retryNum) override;                                   // 25

    // Reads every data object of the token into the file cache; in delete mode destroys the
    // objects labelled title instead.
    int EnumAllUkeyFile(bool deleteMode, std::string title);

    CK_SLOT_ID GetSlotID() const { return m_slotID; }

    // The retry permission of one PIN-dependent operation (process-wide).
    static std::atomic<bool>& RetryFlag(P11PinOp op);

protected:
    // One entry of the module's function list: 25015 without a list, 25016 without the
    // entry, else the module's CK_RV.
    template <class Fn, class... Args>
    CK_RV P11(Fn CK_FUNCTION_LIST::*entry, Args... args) const {
        CK_FUNCTION_LIST_PTR list = m_pMethod ? m_pMethod->GetFunctionList() : nullptr;
        if (!list) return QX_ERR_P11_NO_FUNC_LIST;
        Fn fn = list->*entry;
        if (!fn) return QX_ERR_FUNC_MISSING;
        return fn(args...);
    }

    // Logs out and closes the object's session and every other session on the slot;
    // forgets the initialised state, the cached PIN and the verified flag.
    void CloseSession();
    // Opens the session and reads the certificates.
    CK_RV InitCert();
    // The private key of the encryption certificate (wantNonDecrypting false) or of the
    // signing certificate (true): the key with that certificate's CKA_ID; when no key has it,
    // the first whose CKA_DECRYPT is true (false) or false (true).
    CK_RV GetKeyHandle(bool wantNonDecrypting, CK_OBJECT_HANDLE& handle);
    // An attribute of variable length (CKA_ID, CKA_VALUE); false when it cannot be read.
    bool ReadAttribute(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, std::string& value, CK_RV* failure = nullptr);
    // The PIN stage in front of a private-key or token-file operation: 0 to go on, the
    // dialog's failure, or 10020 when the PIN is still not verified.
    int PinStage(P11PinOp op);
    // After the token calls: true when the operation is to start again at its PIN stage
    // (the verified flag and the permission are then cleared); otherwise the permission
    // is set again.
    bool LoginRetry(P11PinOp op, CK_RV result);
    // 0 while the object is usable; 25010 before Init succeeded, 25029 once the token is gone.
    int StatusGuard() const;
    // C_Decrypt of cipher with key (CKM_RSA_PKCS) into plain.
    CK_RV RsaDecrypt(CK_OBJECT_HANDLE key, const std::string& cipher, std::string& plain);
    // Destroys the data objects labelled title other than keep.
    CK_RV DestroyOtherFiles(const std::string& title, CK_OBJECT_HANDLE keep);

    CPKCS11Method* m_pMethod;
    CK_SLOT_ID m_slotID;
    CK_SESSION_HANDLE m_session;
    // CKA_ID of the certificate objects filed as signing and encryption certificates.
    std::string m_signCertId, m_encCertId;
};
