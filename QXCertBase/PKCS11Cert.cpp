// The PKCS#11 certificate object: session, certificates, PINs and private-key decryption.
//
// Every token result goes through p11_err_to_qx_err before it is returned; the log shows
// the module's own value. PINs, session keys and decrypted data never reach the log.
#include "PKCS11Cert.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "PKCS7Types.h"
#include "QXCertTools.h"
#include "QXUIHelper.h"
#include "QXUtils.h"

namespace {

// Every PIN call here writes this to *retryNum before anything can fail, so the caller reads a
// defined value on early returns too.
const ULONG kNoRetryInfo = 65535;  // PKCS#11 tells no retry count

// First output room of C_Decrypt; modules that size the output by the modulus ask for more.
const CK_ULONG kUnwrapBufSize = 64;
// Largest output accepted when the module asks for more room (an RSA-16384 block).
const CK_ULONG kUnwrapBufMax = 2048;

// PriKeyDecrypt compares the envelope's algorithm with the SM4 OID alone; PriKeyDecryptByP1
// compares its symAlg with the other two. The match is on the exact dotted text.
const char kOidSm4[] = "1.2.156.10197.1.104";
const char kOidAes128Cbc[] = "2.16.840.1.101.3.4.1.2";
const char kOidDesEde3Cbc[] = "1.2.840.113549.3.7";
// An algorithm code the utility library does not know: such data decrypts to nothing.
const int32_t kAlgUnknown = 6;

// Bits of the key usage number that InitCert parses; either one makes a certificate a signing
// certificate.
const unsigned long kKeyUsageDigitalSignature = 0x80;
const unsigned long kKeyUsageNonRepudiation = 0x40;

// serialNumber of CK_TOKEN_INFO has no terminator: up to its first zero byte, blanks kept.
std::string TokenSerial(const CK_TOKEN_INFO& info) {
    const char* sn = reinterpret_cast<const char*>(info.serialNumber);
    // strnlen stops at the field's size, so a serial that fills the whole field is not read past
    // its end.
    return std::string(sn, strnlen(sn, sizeof info.serialNumber));
}

// A byte buffer that is wiped when it goes.
struct SecretBytes {
    std::vector<unsigned char> b;
    explicit SecretBytes(size_t n) : b(n, 0) {}
    ~SecretBytes() { Wipe(); }
    void Wipe() {
        // OPENSSL_cleanse is used because a plain memset before the memory is freed may be
        // optimised away. The contents are zeroed but the size stays, so the buffer remains usable
        // after a wipe.
        if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    }
};

// A string that is wiped when it goes (session keys).
struct SecretText {
    std::string s;
    ~SecretText() { QXWipeString(s); }
};

// One flag per P11PinOp value, all set by the constructor because a default-constructed atomic
// need not hold a defined value.
struct RetryFlags {
    std::atomic<bool> flags[P11_PIN_OP_COUNT];
    RetryFlags() {
        for (auto& f : flags) f.store(true);
    }
};

}  // namespace

// The function-local static is built on first use and shared by all PKCS11Cert objects in the
// process. A value outside the enum's range falls back to entry 0, the flag of PriKeyDecrypt, so
// the array is never indexed out of bounds.
std::atomic<bool>& PKCS11Cert::RetryFlag(P11PinOp op) {
    static RetryFlags flags;
    int i = op >= 0 && op < P11_PIN_OP_COUNT ? op : 0;
    return flags.flags[i];
}

// Nothing is asked of the token here; Init opens the session. A session handle of 0 stands for
// "none open" in CloseSession.
PKCS11Cert::PKCS11Cert(CPKCS11Method* method, CK_SLOT_ID slotID)
    : m_pMethod(method), m_slotID(slotID), m_session(0) {
    m_CertDriveType = QX_DRIVE_PKCS11;
    m_IsVerifyPin = false;
}

PKCS11Cert::~PKCS11Cert() = default;

// InitCert sets m_isInit as its last step, so passing this guard implies that a session was opened
// and a signing certificate is held.
int PKCS11Cert::StatusGuard() const {
    if (!m_isInit) return QX_ERR_NOT_INIT;
    if (m_Status == QX_CERT_STATUS_GONE) return QX_ERR_CERT_NOT_PRESENT;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Session and certificates
// ---------------------------------------------------------------------------------------
void PKCS11Cert::CloseSession() {
    // The object's own state is dropped before the module is touched, so it is forgotten even when
    // there is no method or the token no longer answers.
    m_isInit = false;
    m_signCertId.clear();
    m_encCertId.clear();
    ClearPin();
    // Logging out below ends the login of every session on the token.
    m_IsVerifyPin = false;
    if (!m_pMethod) return;
    // The logout needs a live session handle and therefore comes before the close. Results are
    // ignored: a token that has been pulled out fails these calls, and the handle must be reset to
    // 0 all the same.
    if (m_session) {
        m_pMethod->C_Logout(m_session);
        P11(&CK_FUNCTION_LIST::C_CloseSession, m_session);
        m_session = 0;
    }
    // Runs even without a session of this object's own. It also ends sessions that other code in
    // the process holds on this slot, and their handles become invalid.
    P11(&CK_FUNCTION_LIST::C_CloseAllSessions, m_slotID);
}

int PKCS11Cert::Init() {
    if (!m_pMethod) {
        QX_LOG(1, "lRes:%d", (int)QX_ERR_NO_DRIVER);
        return QX_ERR_NO_DRIVER;
    }
    // Makes Init repeatable. When UpdateDevice has just changed m_slotID, the old session is still
    // closed through its handle, while C_CloseAllSessions already addresses the new slot.
    CloseSession();
    m_DllName = m_pMethod->GetDllPath();

    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    CK_RV rv = P11(&CK_FUNCTION_LIST::C_GetTokenInfo, m_slotID, &info);
    if (rv == CKR_OK) {
        // rv carries both module values and the library's own codes from here on; 0 means success
        // in both, and p11_err_to_qx_err receives whichever is left. The certificates are read
        // only when the serial number was accepted.
        rv = static_cast<CK_RV>(CertInfoBase::SetUkeySN(TokenSerial(info)));
        if (rv == CKR_OK) rv = InitCert();
    }
    QX_LOG(1, "lRes:%d", (int)rv);
    return p11_err_to_qx_err(rv);
}

CK_RV PKCS11Cert::InitCert() {
    CK_SESSION_HANDLE session = 0;
    // PKCS#11 requires CKF_SERIAL_SESSION on every open. CKF_RW_SESSION is needed because C_SetPIN
    // and C_InitPIN are refused in a read-only session.
    CK_RV rv = P11(&CK_FUNCTION_LIST::C_OpenSession, m_slotID, static_cast<CK_FLAGS>(CKF_SERIAL_SESSION | CKF_RW_SESSION),
                   static_cast<void*>(nullptr), static_cast<CK_NOTIFY>(nullptr), &session);
    if (rv != CKR_OK) {
        QX_LOG(1, "C_OpenSession lRes:%d", (int)rv);
        return rv;
    }
    // Stored only after a successful open. If the search below finds no signing certificate, the
    // session stays open with m_isInit false, and the next CloseSession closes it.
    m_session = session;

    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &certClass, sizeof certClass}};
    P11(&CK_FUNCTION_LIST::C_FindObjectsInit, m_session, tpl, static_cast<CK_ULONG>(1));
    // Certificates are fetched one handle at a time. The loop is left with break, not return, so
    // that C_FindObjectsFinal below ends the search in each case.
    for (;;) {
        CK_OBJECT_HANDLE obj = 0;
        CK_ULONG found = 0;
        if (P11(&CK_FUNCTION_LIST::C_FindObjects, m_session, &obj, static_cast<CK_ULONG>(1), &found) != CKR_OK ||
            found == 0)
            break;

        std::string der;
        CK_RV r = CKR_OK;
        // A certificate that cannot be read is logged and passed over; one bad object does not
        // hide the others.
        if (!ReadAttribute(obj, CKA_VALUE, der, &r)) {
            QX_LOG(1, "C_GetAttributeValue lRes:%d", (int)r);
            continue;
        }

        std::string certB64 = WRX_Base64Encode(der);
        std::string keyUsage = QXCertTools::GetCertInfo(certB64, QX_CERT_KEY_USAGE);
        // Without a key usage the certificate cannot be filed as signing or encryption, so it is
        // skipped.
        if (keyUsage.empty()) {
            QX_LOG(4, "strValueB64:%s", certB64.c_str());
            continue;
        }
        // RsaDecrypt works with CKM_RSA_PKCS alone, so a certificate with this signature algorithm
        // is not taken up.
        if (QXCertTools::GetCertInfo(certB64, QX_CERT_SIGN_ALG) == QX_OID_SM2_SM3) {
            QX_LOG(4, "SM2 Cert strValueB64:%s", certB64.c_str());
            continue;
        }
        // The usage arrives as decimal text. "192" is 0x80 + 0x40 and gives a signing certificate;
        // "48" is 0x30, has neither bit and gives an encryption certificate. Mixed usage such as
        // "160" (0x80 + 0x20) counts as signing.
        unsigned long usage = static_cast<unsigned long>(atol(keyUsage.c_str()));
        bool isSignCert = (usage & (kKeyUsageDigitalSignature | kKeyUsageNonRepudiation)) != 0;
        if (CertInfoBase::SetCertB64(certB64, isSignCert) != 0) break;
        // The key of a certificate carries the certificate's CKA_ID (no ID: the key is
        // found by its CKA_DECRYPT alone).
        std::string& id = isSignCert ? m_signCertId : m_encCertId;
        // The ID is recorded only while the field holds this very certificate, so an ID cannot end
        // up beside a different one. ReadAttribute leaves its output alone on failure, hence the
        // explicit clear.
        if ((isSignCert ? m_SignCertB64 : m_EncCertB64) == certB64 && !ReadAttribute(obj, CKA_ID, id)) id.clear();
        if (!m_SignCertB64.empty() && !m_EncCertB64.empty()) break;
    }
    P11(&CK_FUNCTION_LIST::C_FindObjectsFinal, m_session);

    // The signing certificate is mandatory, the encryption certificate is not: without one Init
    // still succeeds, and PriKeyDecrypt later finds no recipient.
    if (m_SignCertB64.empty()) return QX_ERR_NO_TOKEN_CERT;
    m_isInit = true;
    return CKR_OK;
}

// ---------------------------------------------------------------------------------------
// Getters
// ---------------------------------------------------------------------------------------
int PKCS11Cert::GetCertSN(std::string& certSN) {
    // As in the getters that follow, the output string is written only on success; on an error the
    // caller's value stays.
    int lRes = StatusGuard();
    if (lRes != 0) return lRes;
    if (m_CertSN.empty()) return QX_ERR_NOT_FOUND;
    certSN = m_CertSN;
    return 0;
}

int PKCS11Cert::GetSignCert(std::string& signCertB64) {
    int lRes = StatusGuard();
    if (lRes != 0) return lRes;
    if (m_SignCertB64.empty()) return QX_ERR_NOT_FOUND;
    signCertB64 = m_SignCertB64;
    return 0;
}

int PKCS11Cert::GetEncryptCert(std::string& encCertB64) {
    int lRes = StatusGuard();
    if (lRes != 0) return lRes;
    if (m_EncCertB64.empty()) return QX_ERR_NOT_FOUND;
    encCertB64 = m_EncCertB64;
    return 0;
}

int PKCS11Cert::GetUkeySerialNum(std::string& ukeySN) {
    // C_GetTokenInfo needs a slot but no session, so the serial can be had before Init or after it
    // failed. The answer is not stored in the object.
    if (!m_isInit) {
        // Not opened yet: ask the token.
        if (!m_pMethod) return QX_ERR_NOT_INIT;
        CK_TOKEN_INFO info;
        std::memset(&info, 0, sizeof info);
        CK_RV rv = P11(&CK_FUNCTION_LIST::C_GetTokenInfo, m_slotID, &info);
        if (rv == CKR_OK) ukeySN = TokenSerial(info);
        QX_LOG(1, "lRes:%d", (int)rv);
        return p11_err_to_qx_err(rv);
    }
    if (m_Status == QX_CERT_STATUS_GONE) return QX_ERR_CERT_NOT_PRESENT;
    if (m_UkeySN.empty()) return QX_ERR_NOT_FOUND;
    ukeySN = m_UkeySN;
    return 0;
}

int PKCS11Cert::GetDllName(std::string& dllName) {
    // No StatusGuard here: Init stores the path before it first asks the token, so the name is
    // available even if opening the token then fails.
    if (m_DllName.empty()) return QX_ERR_NOT_FOUND;
    dllName = m_DllName;
    return 0;
}

// ---------------------------------------------------------------------------------------
// PINs
// ---------------------------------------------------------------------------------------
int PKCS11Cert::VerifyPin(const std::string& pin, ULONG* retryNum) {
    ULONG localRetry = 0;
    if (!retryNum) retryNum = &localRetry;
    *retryNum = kNoRetryInfo;
    if (pin.empty()) return QX_ERR_EMPTY_PARAM;
    // While no certificate serial is held the guard is skipped, so a PIN can be tried although
    // Init did not get as far as a usable certificate.
    if (!m_CertSN.empty()) {
        int lRes = StatusGuard();
        if (lRes != 0) return lRes;
    }
    // The PKCS#11 prototypes take non-const pointers, which is the reason for the cast. The length
    // is passed separately, so no terminator is needed.
    CK_UTF8CHAR_PTR pinBytes = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data()));
    CK_ULONG pinLen = static_cast<CK_ULONG>(pin.size());
    CK_RV rv = P11(&CK_FUNCTION_LIST::C_Login, m_session, static_cast<CK_USER_TYPE>(CKU_USER), pinBytes, pinLen);
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        // An open login says nothing about this PIN: it is checked by logging in afresh.
        m_pMethod->C_Logout(m_session);
        rv = P11(&CK_FUNCTION_LIST::C_Login, m_session, static_cast<CK_USER_TYPE>(CKU_USER), pinBytes, pinLen);
        if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
    }
    if (rv == CKR_OK) SetPin(pin);
    // Assigned on failure too, so a wrong PIN also ends an earlier verification. With a login
    // open, a wrong PIN goes: C_Login says already logged in, C_Logout, C_Login says incorrect,
    // flag false. That matches the token, where the earlier login is gone by then.
    m_IsVerifyPin = rv == CKR_OK;
    QX_LOG(1, "lRes:%d", (int)rv);
    return p11_err_to_qx_err(rv);
}

// Differs from ChangePinByDlg only in the second argument, 0 here and 1 there.
int PKCS11Cert::VerifyPinByDlg(ULONG* retryNum) { return QXPinDialog(this, 0, retryNum, 1); }

int PKCS11Cert::ChangePinByDlg(ULONG* retryNum) { return QXPinDialog(this, 1, retryNum, 1); }

// Does nothing and reports success; retryNum is not written.
int PKCS11Cert::VortaExpandByDlg(ULONG* /*retryNum*/) { return 0; }

int PKCS11Cert::UkeyUnlock(const std::string& adminPin, const std::string& newUserPin, ULONG* retryNum) {
    ULONG localRetry = 0;
    if (!retryNum) retryNum = &localRetry;
    *retryNum = kNoRetryInfo;
    QX_LOG(1, "ALen:%d,ULen:%d", (int)adminPin.size(), (int)newUserPin.size());
    if (adminPin.empty() || newUserPin.empty()) return QX_ERR_EMPTY_PARAM;
    if (!m_pMethod) return QX_ERR_NOT_INIT;

    // PKCS#11 does not let the security officer log in while the user is logged in, so any user
    // login has to end first.
    m_pMethod->C_Logout(m_session);
    // The user's login is gone with it.
    m_IsVerifyPin = false;
    CK_RV rv = P11(&CK_FUNCTION_LIST::C_Login, m_session, static_cast<CK_USER_TYPE>(CKU_SO),
                   reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(adminPin.data())),
                   static_cast<CK_ULONG>(adminPin.size()));
    // Every failed login is reported as QX_ERR_SO_LOGIN; the module's own reason stays in the log.
    if (rv != CKR_OK) {
        QX_LOG(1, "C_Login lRes:%d", (int)rv);
        rv = QX_ERR_SO_LOGIN;
    } else {
        // C_InitPIN is accepted only in a read-write session with the security officer logged in.
        // The logout after it runs whether or not it succeeded, as a remaining officer login would
        // block the next user login.
        rv = P11(&CK_FUNCTION_LIST::C_InitPIN, m_session,
                 reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(newUserPin.data())),
                 static_cast<CK_ULONG>(newUserPin.size()));
        m_pMethod->C_Logout(m_session);
        // A remembered PIN would no longer open the token.
        if (rv == CKR_OK) ClearPin();
    }
    QX_LOG(1, "lRes:%d", (int)rv);
    return p11_err_to_qx_err(rv);
}

int PKCS11Cert::UkeyChangePin(const std::string& oldPin, const std::string& newPin, ULONG* retryNum) {
    ULONG localRetry = 0;
    if (!retryNum) retryNum = &localRetry;
    *retryNum = kNoRetryInfo;
    QX_LOG(1, "ALen:%d,ULen:%d", (int)oldPin.size(), (int)newPin.size());
    if (oldPin.empty() || newPin.empty()) return QX_ERR_EMPTY_PARAM;
    if (!m_pMethod) return QX_ERR_NOT_INIT;
    // C_SetPIN checks the old PIN itself, so no login is made beforehand and m_IsVerifyPin is left
    // as it was.
    CK_RV rv = P11(&CK_FUNCTION_LIST::C_SetPIN, m_session,
                   reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(oldPin.data())),
                   static_cast<CK_ULONG>(oldPin.size()),
                   reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(newPin.data())),
                   static_cast<CK_ULONG>(newPin.size()));
    // A remembered PIN is replayed after a write; the old one would count down the tries.
    if (rv == CKR_OK && !m_Pin.empty()) SetPin(newPin);
    QX_LOG(1, "lRes:%d", (int)rv);
    return p11_err_to_qx_err(rv);
}

// ---------------------------------------------------------------------------------------
// The PIN stage and the login retry
// ---------------------------------------------------------------------------------------
int PKCS11Cert::PinStage(P11PinOp op) {
    std::atomic<bool>& permission = RetryFlag(op);
    switch (op) {
    case P11_PIN_OP_ENUM_FILE:
    case P11_PIN_OP_SET_FILE:
        // The token is tried first; it says whether it wants the PIN.
        if (permission.load()) return 0;
        break;
    case P11_PIN_OP_PRIKEY_DECRYPT_P1:
        // Unlike PriKeyDecrypt, this operation skips the dialog for a verified PIN even when
        // m_IsUseCachePin is 0.
        if (m_IsVerifyPin && permission.load()) return 0;
        break;
    default:
        break;
    }
    if (!m_IsVerifyPin || m_IsUseCachePin == 0) {
        // A PIN just typed is not asked for again within the same call.
        if (m_IsUseCachePin == 0) permission.store(false);
        int lRes = QXUIHelper::PinDlg(this, 0);
        if (lRes != 0) return lRes;
    }
    // A dialog result of 0 is not taken as proof; the flag that VerifyPin maintains decides.
    if (!m_IsVerifyPin) {
        QX_LOG(1, "PIN not verified");
        return QX_ERR_PIN_NOT_VERIFIED;
    }
    return 0;
}

// Keeps the callers' loops finite. The first "not logged in" clears the permission and asks for
// another pass; a second one finds it cleared, sets it again for the next operation and returns
// false. Any other result, success included, also sets it and ends the loop.
bool PKCS11Cert::LoginRetry(P11PinOp op, CK_RV result) {
    std::atomic<bool>& permission = RetryFlag(op);
    if (result == CKR_USER_NOT_LOGGED_IN && permission.load()) {
        m_IsVerifyPin = false;
        permission.store(false);
        return true;
    }
    permission.store(true);
    return false;
}

// ---------------------------------------------------------------------------------------
// Decryption
// ---------------------------------------------------------------------------------------
bool PKCS11Cert::ReadAttribute(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, std::string& value, CK_RV* failure) {
    // The usual two-step read: with a null pValue the module reports only the length, and the
    // second call fills a buffer of that size. value is written only when both steps succeeded.
    CK_ATTRIBUTE attr = {type, nullptr, 0};
    CK_RV r = P11(&CK_FUNCTION_LIST::C_GetAttributeValue, m_session, obj, &attr, static_cast<CK_ULONG>(1));
    std::vector<unsigned char> buf;
    if (r == CKR_OK) {
        // This marker is the largest CK_ULONG, not a length; taken as one it would ask for an
        // impossible allocation.
        if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            r = CKR_GENERAL_ERROR;
        } else {
            try {
                buf.assign(attr.ulValueLen, 0);
            } catch (const std::bad_alloc&) {
                r = CKR_HOST_MEMORY;
            }
        }
    }
    // An empty attribute is a success with an empty value. The second call is skipped because an
    // empty vector may have no data pointer, and a null one would merely ask for the length again.
    if (r == CKR_OK && !buf.empty()) {
        attr.pValue = buf.data();
        r = P11(&CK_FUNCTION_LIST::C_GetAttributeValue, m_session, obj, &attr, static_cast<CK_ULONG>(1));
    }
    if (r != CKR_OK) {
        if (failure) *failure = r;
        return false;
    }
    // The module may report fewer bytes on the second call; the unused tail must not become part
    // of the value.
    if (attr.ulValueLen < buf.size()) buf.resize(attr.ulValueLen);
    value.assign(buf.begin(), buf.end());
    return true;
}

CK_RV PKCS11Cert::GetKeyHandle(bool wantNonDecrypting, CK_OBJECT_HANDLE& handle) {
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
    CK_RV rv = P11(&CK_FUNCTION_LIST::C_FindObjectsInit, m_session, tpl, static_cast<CK_ULONG>(1));
    if (rv != CKR_OK) {
        QX_LOG(1, "C_FindObjectsInit lRes:%d", (int)rv);
        return rv;
    }
    // Tokens made by common tools mark both keys for decryption, and the order of the search
    // is the token's: the certificate's CKA_ID names its key. An ID both certificates share
    // names neither, and only narrows the choice by CKA_DECRYPT.
    const std::string& wantedId = wantNonDecrypting ? m_signCertId : m_encCertId;
    const std::string& otherId = wantNonDecrypting ? m_encCertId : m_signCertId;
    // With IDs 01 for signing and 02 for encryption, each names its key. If both are 01, or the
    // wanted one is empty, this is false and CKA_DECRYPT takes part in the choice.
    bool idNamesKey = !wantedId.empty() && wantedId != otherId;
    CK_RV result = QX_ERR_NO_CERT_OR_KEY;
    CK_OBJECT_HANDLE byOrder = 0, byIdAndUse = 0;
    bool haveByOrder = false, haveByIdAndUse = false;
    for (;;) {
        CK_OBJECT_HANDLE obj = 0;
        CK_ULONG found = 0;
        rv = P11(&CK_FUNCTION_LIST::C_FindObjects, m_session, &obj, static_cast<CK_ULONG>(1), &found);
        // A failing search is treated like its end: candidates collected so far still count, and
        // the error goes to the log only.
        if (rv != CKR_OK || found == 0) {
            QX_LOG(1, "C_FindObjects lRes:%d", (int)rv);
            break;
        }
        CK_BBOOL canDecrypt = CK_FALSE;
        CK_ATTRIBUTE attr = {CKA_DECRYPT, &canDecrypt, sizeof canDecrypt};
        rv = P11(&CK_FUNCTION_LIST::C_GetAttributeValue, m_session, obj, &attr, static_cast<CK_ULONG>(1));
        // A key without CKA_DECRYPT counts as one that does not decrypt. Any other read failure
        // drops the key from the choice, even if its ID would have matched.
        if (rv == CKR_ATTRIBUTE_TYPE_INVALID) {
            QX_LOG(1, "C_GetAttributeValue lRes:%d", (int)rv);
            canDecrypt = CK_FALSE;
        } else if (rv != CKR_OK) {
            QX_LOG(1, "C_GetAttributeValue lRes:%d", (int)rv);
            continue;
        }
        // True for a decrypting key when one is wanted, and for a non-decrypting key when that is
        // wanted; the two mixed cases give false.
        bool fitsUse = (canDecrypt != CK_FALSE) != wantNonDecrypting;
        std::string id;
        bool idMatches = !wantedId.empty() && ReadAttribute(obj, CKA_ID, id) && id == wantedId;
        // A naming ID settles the choice at once, whatever CKA_DECRYPT says. Otherwise the first
        // fitting key of each kind is remembered and the search goes on.
        if (idMatches && idNamesKey) {
            handle = obj;
            result = CKR_OK;
            break;
        }
        if (idMatches && fitsUse && !haveByIdAndUse) {
            byIdAndUse = obj;
            haveByIdAndUse = true;
        }
        if (fitsUse && !haveByOrder) {
            byOrder = obj;
            haveByOrder = true;
        }
    }
    // Matching ID plus fitting use outranks fitting use alone. If the second key found fits by
    // both and the first by use only, the second is returned. With neither, handle is left
    // unchanged and the result stays QX_ERR_NO_CERT_OR_KEY.
    if (result != CKR_OK && (haveByIdAndUse || haveByOrder)) {
        handle = haveByIdAndUse ? byIdAndUse : byOrder;
        result = CKR_OK;
    }
    // Ends the search either way: an open one would block the session's next search.
    P11(&CK_FUNCTION_LIST::C_FindObjectsFinal, m_session);
    QX_LOG(1, "lRes:%d", (int)result);
    return result;
}

CK_RV PKCS11Cert::RsaDecrypt(CK_OBJECT_HANDLE key, const std::string& cipher, std::string& plain) {
    // CKM_RSA_PKCS is RSA with PKCS#1 v1.5 padding, which the module removes, so the output is the
    // bare content key.
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = P11(&CK_FUNCTION_LIST::C_DecryptInit, m_session, &mech, key);
    if (rv != CKR_OK) {
        QX_LOG(1, "C_DecryptInit lRes:%d", (int)rv);
        return rv;
    }
    std::vector<unsigned char> in(cipher.begin(), cipher.end());
    SecretBytes out(kUnwrapBufSize);
    CK_ULONG outLen = kUnwrapBufSize;
    rv = m_pMethod->C_Decrypt(m_session, in.data(), static_cast<CK_ULONG>(in.size()), out.b.data(), &outLen);
    // A 2048-bit key may make the module ask for 256 bytes, which lies between 64 and 2048 and
    // leads to one more call. The upper limit stops a nonsensical length from driving the
    // allocation.
    if (rv == CKR_BUFFER_TOO_SMALL && outLen > kUnwrapBufSize && outLen <= kUnwrapBufMax) {
        // Modules check the room against the key's modulus, not the content key's length;
        // the operation is still active and finishes into a buffer of the size asked for.
        out.Wipe();
        // The old contents were wiped first because growing the vector can free its former memory.
        out.b.assign(outLen, 0);
        rv = m_pMethod->C_Decrypt(m_session, in.data(), static_cast<CK_ULONG>(in.size()), out.b.data(), &outLen);
    }
    if (rv != CKR_OK) {
        QX_LOG(1, "C_Decrypt lRes:%d", (int)rv);
        return rv;
    }
    // The length comes from the module; capping it keeps the copy within the buffer.
    if (outLen > out.b.size()) outLen = out.b.size();
    plain.assign(reinterpret_cast<const char*>(out.b.data()), outLen);
    return CKR_OK;
}

int PKCS11Cert::PriKeyDecrypt(const std::string& envelopeB64, std::string& plain) {
    if (envelopeB64.empty()) return QX_ERR_EMPTY_PARAM;
    int lRes = StatusGuard();
    if (lRes != 0) return lRes;
    QX_LOG(1, "encryptResB64:%s", WRX_LogExcerpt(envelopeB64).c_str());

    PKCS7EnvelopedInfo parts;
    lRes = QXCertTools::DecodePKCS7Enveloped(envelopeB64, parts);
    if (lRes != 0) return lRes;
    std::string encSN = QXCertTools::GetCertInfo(m_EncCertB64, QX_CERT_SERIAL);
    // An empty serial is not looked up, since it could match an entry whose key is empty as well.
    // This check stands before the loop, so an envelope for somebody else fails without a PIN
    // prompt.
    auto recipient = encSN.empty() ? parts.recipMap.end() : parts.recipMap.find(encSN);
    if (recipient == parts.recipMap.end()) {
        QX_LOG(1, "encCertSN:%s not a recipient", encSN.c_str());
        return QX_ERR_DECRYPT;
    }

    CK_RV rv;
    // LoginRetry limits this to two passes: the second happens only after a "not logged in" answer
    // and starts again at the PIN stage.
    for (;;) {
        int stage = PinStage(P11_PIN_OP_PRIKEY_DECRYPT);
        if (stage != 0) return stage;

        CK_OBJECT_HANDLE key = 0;
        // Declared inside the loop so that the key is wiped at the end of each pass, before any
        // PIN dialog of the next one.
        SecretText sessionKey;
        rv = GetKeyHandle(false, key);
        if (rv == CKR_OK) rv = RsaDecrypt(key, recipient->second, sessionKey.s);
        if (rv == CKR_OK) {
            QXEncDecCTX ctx;
            // Every algorithm other than SM4 is decrypted as 3DES in CBC mode; the OID is not
            // checked further.
            if (parts.symOid == kOidSm4) {
                ctx.alg = QX_ALG_SM4;
                ctx.mode = QX_MODE_ECB_OR_CBC;
            } else {
                ctx.alg = QX_ALG_3DES;
                ctx.mode = QX_MODE_CBC;
            }
            std::string out = WRX_DecryptData(parts.cipherText, sessionKey.s, parts.iv, ctx);
            // WRX_DecryptData's result carries no separate error here, so empty output counts as
            // failure. Content that really is empty gives the same error.
            if (out.empty()) {
                rv = QX_ERR_DECRYPT_EMPTY;
            } else {
                // The swap hands over the result without a second copy of the plaintext. out then
                // holds what the caller had in plain before, and that is wiped. On failure plain
                // is not touched.
                plain.swap(out);
                QXWipeString(out);
            }
        }
        if (!LoginRetry(P11_PIN_OP_PRIKEY_DECRYPT, rv)) break;
    }
    QX_LOG(1, "lRes:%d", (int)rv);
    return p11_err_to_qx_err(rv);
}

int PKCS11Cert::PriKeyDecryptByP1(const std::string& symmKeyCipherB64, const std::string& encryptDataB64,
                                  const std::string& symAlg, const std::string& initVecB64, std::string& plain) {
    if (symmKeyCipherB64.empty() || encryptDataB64.empty()) return QX_ERR_EMPTY_PARAM;
    int lRes = StatusGuard();
    if (lRes != 0) return lRes;
    QX_LOG(1, "symmKeyCipherB64:%s", WRX_LogExcerpt(symmKeyCipherB64).c_str());
    QX_LOG(1, "encryptDataB64:%s", WRX_LogExcerpt(encryptDataB64).c_str());

    CK_RV rv;
    for (;;) {
        int stage = PinStage(P11_PIN_OP_PRIKEY_DECRYPT_P1);
        if (stage != 0) return stage;

        CK_OBJECT_HANDLE key = 0;
        SecretText sessionKey;
        // true selects the key of the signing certificate, where PriKeyDecrypt passes false for
        // the encryption certificate's key.
        rv = GetKeyHandle(true, key);
        if (rv == CKR_OK) rv = RsaDecrypt(key, WRX_Base64Decode(symmKeyCipherB64), sessionKey.s);
        if (rv == CKR_OK) {
            QXEncDecCTX ctx;
            std::string iv;
            // initVecB64 is used for AES alone; the other branches take eight zero bytes, one
            // block of 3DES.
            if (symAlg == kOidAes128Cbc) {
                ctx.alg = QX_ALG_AES128;
                ctx.mode = QX_MODE_CBC;
                iv = WRX_Base64Decode(initVecB64);
            } else if (symAlg == kOidDesEde3Cbc) {
                ctx.alg = QX_ALG_3DES;
                ctx.mode = QX_MODE_CBC;
                iv.assign(8, '\0');
            } else {
                // An unlisted algorithm is not rejected up front: the token is still used, and the
                // call ends with QX_ERR_DECRYPT_EMPTY because the output is empty.
                ctx.alg = kAlgUnknown;
                ctx.mode = QX_MODE_ECB_OR_CBC;
                iv.assign(8, '\0');
            }
            ctx.iv = iv;
            std::string out = WRX_DecryptData(WRX_Base64Decode(encryptDataB64), sessionKey.s, iv, ctx);
            if (out.empty()) {
                rv = QX_ERR_DECRYPT_EMPTY;
            } else {
                plain.swap(out);
                QXWipeString(out);
            }
        }
        if (!LoginRetry(P11_PIN_OP_PRIKEY_DECRYPT_P1, rv)) break;
    }
    QX_LOG(1, "lRes:%d", (int)rv);
    return p11_err_to_qx_err(rv);
}

// ---------------------------------------------------------------------------------------
// Signing, device updates
// ---------------------------------------------------------------------------------------
int PKCS11Cert::SignData(const std::string& /*data*/, int /*signType*/, const std::string& /*hashOid*/,
                         std::string& /*signatureB64*/) {
    // Refuses before any token or PIN is involved; signatureB64 is not written.
    QX_LOG(4, "SignData PKCS11接口签名问题较多,请使用CSP接口!");
    return QX_ERR_P11_SIGN_REFUSED;
}

int PKCS11Cert::UpdateDevice(const std::string& devInfo, QXCertDriveType /*driveType*/) {
    QX_LOG(1, "devInf:%s", devInfo.c_str());
    int lRes = 0;
    if (!devInfo.empty()) {
        CK_SLOT_ID slot = static_cast<CK_SLOT_ID>(strtol(devInfo.c_str(), nullptr, 10));
        // Only a changed slot triggers Init. With slot 1 held, "3" switches and reopens, while "1"
        // or an empty devInfo leaves the session alone and just marks the token present.
        if (slot != m_slotID) {
            m_slotID = slot;
            lRes = Init();
        }
    }
    // A differing serial still means that a token is in the slot, so the status is "present", yet
    // the code is returned for the caller to act on. Any other failure marks the certificate as
    // gone.
    CertInfoBase::SetStatus(lRes == 0 || lRes == QX_ERR_TOKEN_SN_DIFFERS ? QX_CERT_STATUS_PRESENT
                                                                        : QX_CERT_STATUS_GONE);
    return lRes;
}
