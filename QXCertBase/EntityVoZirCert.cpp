/*
 * Answers certificate queries from values stored at construction and passes key operations, seals
 * and user data to a provider DLL through m_method. Whether the certificate getters answer depends
 * on two shared members: m_isInit, which a readable signing certificate sets, and m_Status, which
 * UpdateDevice rewrites. The text kept by SetSignDescribeInfo is handed to the provider by a later
 * SignData. Token files, PIN changes, unlocking and symmetric encryption end in Refuse, which is
 * not given m_method.
 */
#include "EntityVoZirCert.h"

#include "ProviderCertOps.h"
#include "QXCertTools.h"
#include "QXUtils.h"

using provider_ops::OwnFailure;
using provider_ops::Refuse;

// The order carries the rule: m_isInit is set only after the signing certificate was accepted, and
// the early return also leaves the encryption certificate and token serial unset. The result for
// the encryption certificate is ignored, so an object with a signing certificate alone still
// counts as initialised.
EntityVoZirCert::EntityVoZirCert(EntityVoZirMethod* method, const std::string& signCertB64,
                                 const std::string& encCertB64, const std::string& ukeySN)
    : m_method(method) {
    m_CertDriveType = QX_DRIVE_ENTITYCA;
    if (SetCertB64(signCertB64, true) != 0) return;  // the provider object, or an unreadable entry
    m_isInit = true;
    SetCertB64(encCertB64, false);
    SetUkeySN(ukeySN);
}

EntityVoZirCert::~EntityVoZirCert() = default;

int EntityVoZirCert::Init() {
    int lRes = m_isInit ? 0 : (int)QX_ERR_BAD_REQUEST;
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

// Checks run from the object to the value: not initialised, certificate gone, value missing. The
// first that applies gives the code, and out keeps the caller's text unless the result is 0. what
// is used only in the log line.
int EntityVoZirCert::Getter(const std::string& value, std::string& out, const char* what) {
    int lRes = Init();
    if (lRes == 0) {
        if (m_Status == QX_CERT_STATUS_GONE)
            lRes = QX_ERR_CERT_NOT_PRESENT;
        else if (value.empty())
            lRes = QX_ERR_NOT_FOUND;
        else
            out = value;
    }
    if (lRes != 0) OwnFailure(lRes);
    QX_LOG(1, "lRes:%d, %s", lRes, what);
    return lRes;
}

int EntityVoZirCert::GetCertSN(std::string& certSN) { return Getter(m_CertSN, certSN, "certSN"); }

int EntityVoZirCert::GetSignCert(std::string& signCertB64) { return Getter(m_SignCertB64, signCertB64, "signCert"); }

int EntityVoZirCert::GetEncryptCert(std::string& encCertB64) { return Getter(m_EncCertB64, encCertB64, "encCert"); }

// Does not go through Getter, and the codes differ: an uninitialised object gives QX_ERR_NOT_INIT
// here but QX_ERR_BAD_REQUEST from GetCertSN. Failures are logged without a call to OwnFailure.
int EntityVoZirCert::GetUkeySerialNum(std::string& ukeySN) {
    int lRes = 0;
    if (!m_isInit)
        lRes = QX_ERR_NOT_INIT;
    else if (m_Status == QX_CERT_STATUS_GONE)
        lRes = QX_ERR_CERT_NOT_PRESENT;
    else if (m_UkeySN.empty())
        lRes = QX_ERR_NOT_FOUND;
    else
        ukeySN = m_UkeySN;
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int EntityVoZirCert::VerifyPin(const std::string& pin, ULONG* retryCount) {
    // The provider function takes a uint32_t pointer while callers pass ULONG, so the count
    // travels through a local of the right width. It starts with the caller's value, so a provider
    // that writes nothing leaves the count unchanged; a null pointer starts it at 0.
    uint32_t retry = retryCount ? *retryCount : 0;
    int lRes = ProviderCallRecorded(m_method, &EntityVoZirMethod::pVerifyPin, m_CertSN.c_str(), pin.c_str(), &retry);
    if (retryCount) *retryCount = retry;
    QX_LOG(1, "lRes:%d, retryCount:%u", lRes, (unsigned)retry);
    return lRes;
}

// The provider asks for the PIN when it is handed an empty one.
int EntityVoZirCert::VerifyPinByDlg(ULONG* retryCount) { return EntityVoZirCert::VerifyPin(std::string(), retryCount); }

// The last argument is the check on the signature; here it returns 0 for whatever it is given,
// where MobileShieldCert passes a signer comparison.
int EntityVoZirCert::SignData(const std::string& data, int signType, const std::string& hashOid,
                              std::string& signatureB64) {
    return provider_ops::SignData(m_method, m_CertSN, m_describeInfo, data, signType, hashOid, signatureB64,
                                  [](const std::string&) { return 0; });
}

int EntityVoZirCert::PriKeyDecrypt(const std::string& cipherB64, std::string& plain) {
    if (cipherB64.empty()) {
        QX_LOG(2, "lRes:%d, cipher text is empty", (int)QX_ERR_EMPTY_PARAM);
        return OwnFailure(QX_ERR_EMPTY_PARAM);
    }
    // Decryption uses the key of the encryption certificate, so its serial is read from that
    // certificate instead of taking m_CertSN, which belongs to the signing one. Without an
    // encryption certificate the provider receives an empty serial.
    std::string encCertSN = m_EncCertB64.empty() ? std::string() : QXCertTools::GetCertInfo(m_EncCertB64, QX_CERT_SERIAL);
    QX_LOG(1, "encryptResB64:%s, certSN:%s", WRX_LogExcerpt(cipherB64).c_str(), encCertSN.c_str());
    std::string result;
    int lRes = ProviderTextCall(m_method, &EntityVoZirMethod::pPriKeyDecryptData, result, encCertSN.c_str(),
                                cipherB64.c_str());
    // The provider answers in Base64, and plain is written only on success. The intermediate text
    // still holds the decrypted content, so it is wiped on both outcomes.
    if (lRes == 0) plain = WRX_Base64Decode(result);
    QXWipeString(result);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int EntityVoZirCert::ChangePinByDlg(ULONG*) { return Refuse("EntityVoZirCert::ChangePinByDlg"); }

int EntityVoZirCert::EnumUkeyFile(std::vector<std::string>&) { return Refuse("EntityVoZirCert::EnumUkeyFile"); }

int EntityVoZirCert::SetUkeyFile(const std::string&, const std::string&, int) {
    return Refuse("EntityVoZirCert::SetUkeyFile");
}

int EntityVoZirCert::GetUkeyFile(const std::string&, std::string&) { return Refuse("EntityVoZirCert::GetUkeyFile"); }

int EntityVoZirCert::DeleteUkeyFile(const std::string&) { return Refuse("EntityVoZirCert::DeleteUkeyFile"); }

int EntityVoZirCert::UkeyUnlock(const std::string&, const std::string&, ULONG*) {
    return Refuse("EntityVoZirCert::UkeyUnlock");
}

QXCertDriveType EntityVoZirCert::GetCertDriveType() { return QX_DRIVE_ENTITYCA; }

int EntityVoZirCert::GetDllName(std::string& dllName) { return provider_ops::GetDllName(m_method, dllName); }

int EntityVoZirCert::UkeyChangePin(const std::string&, const std::string&, ULONG*) {
    return Refuse("EntityVoZirCert::UkeyChangePin");
}

int EntityVoZirCert::SymmEncrypt(const std::string&, const std::string&, const std::string&, const std::string&,
                                 const std::string&, std::string&) {
    return Refuse("EntityVoZirCert::SymmEncrypt");
}

// Both arguments are ignored. With m_isInit false but serial and signing certificate stored, the
// flag is restored and the result is 0; with m_isInit false and no certificate, the result stays
// QX_ERR_BAD_REQUEST and the status becomes GONE.
int EntityVoZirCert::UpdateDevice(const std::string&, QXCertDriveType) {
    int lRes = Init();
    // The enumeration found this certificate again: a provider re-initialised through
    // InitEx still serves it, so the object is usable again rather than gone for good. An
    // object that never had a readable certificate stays uninitialised.
    if (lRes == QX_ERR_BAD_REQUEST && !m_CertSN.empty() && !m_SignCertB64.empty()) {
        m_isInit = true;
        lRes = 0;
    }
    SetStatus(lRes == 0 || lRes == QX_ERR_TOKEN_SN_DIFFERS ? QX_CERT_STATUS_PRESENT : QX_CERT_STATUS_GONE);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int EntityVoZirCert::VortaExpandByDlg(ULONG*) { return Refuse("EntityVoZirCert::VortaExpandByDlg"); }

int EntityVoZirCert::GetSeal(const std::string& certSN, long sealType, std::string& sealList) {
    return provider_ops::GetSeal(m_method, certSN, sealType, sealList);
}

// m_isInit goes along with the call because it is the flag Init, and through it the getters,
// answer from.
int EntityVoZirCert::InitEx(const std::string& initInfo) { return provider_ops::InitEx(m_method, initInfo, m_isInit); }

// Nothing is sent to the provider here; the text waits in m_describeInfo until SignData passes it
// on.
int EntityVoZirCert::SetSignDescribeInfo(const std::string& info) {
    return provider_ops::SetSignDescribeInfo(info, m_describeInfo);
}

int EntityVoZirCert::CancelSign(const std::string& certSN, const std::string& second) {
    return provider_ops::CancelSign(m_method, certSN, second);
}

int EntityVoZirCert::GetCertStatusEx(const std::string& certB64, int* status) {
    return provider_ops::GetCertStatusEx(m_method, certB64, status);
}

int EntityVoZirCert::GetSealStatus(const std::string& sealId, long sealType, int* status) {
    return provider_ops::GetSealStatus(m_method, sealId, sealType, status);
}

int EntityVoZirCert::SetUserData(const std::string& key, const std::string& value) {
    return provider_ops::SetUserData(m_method, key, value);
}

int EntityVoZirCert::GetUserData(const std::string& key, std::string& value) {
    return provider_ops::GetUserData(m_method, key, value);
}

int EntityVoZirCert::GetProviderInfo(std::string& out, int what) {
    QX_LOG(1, "type:%d", what);
    // Entity-CA providers answer from empty texts when the call failed.
    provider_ops::ProviderInfoTexts texts;
    // A failed read does not stop the answer from being built, but its code survives: if the read
    // fails and the answer succeeds, the caller gets the read's code along with the text in out.
    // If the answer fails too, its code replaces the read's.
    int lRes = provider_ops::ReadProviderInfo(m_method, texts);
    int answer = QXProviderInfoAnswer(what, texts.name, texts.company, texts.version, texts.extend, 0, out);
    if (answer != 0) lRes = answer;
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d,providerInfo:%s", lRes, out.c_str());
    return lRes;
}

// Stores the flag only, without a provider call, and cannot fail.
int EntityVoZirCert::SetIsUseCachePin(int isUseCachePin) {
    m_IsUseCachePin = isUseCachePin;
    QX_LOG(1, "lRes:%d, isUseCachePin:%d", 0, isUseCachePin);
    return 0;
}
