#include "EntityVoZirCert.h"

#include "QXCertTools.h"
#include "QXUtils.h"

namespace {

using Blob = ProviderBlob<EntityVoZirMethod>;

// Failures this class finds itself (before any provider call) carry the system's text.
int OwnFailure(int code) {
    WRX_SetLastError(code, WRX_GetErrorMsg(code));
    return code;
}

int Refuse(const char* op) {
    QX_WriteLog(1, "<%s [%d] - %s> <lRes:%d>", __FILE__, __LINE__, op, (int)QX_NOT_SUPPORT_FUNC);
    return QX_NOT_SUPPORT_FUNC;
}

}  // namespace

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
    uint32_t retry = retryCount ? *retryCount : 0;
    int lRes = ProviderCall(m_method, &EntityVoZirMethod::pVerifyPin, m_CertSN.c_str(), pin.c_str(), &retry);
    if (retryCount) *retryCount = retry;
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d, retryCount:%u", lRes, (unsigned)retry);
    return lRes;
}

int EntityVoZirCert::VerifyPinByDlg(ULONG* retryCount) {
    uint32_t retry = retryCount ? *retryCount : 0;
    int lRes = ProviderCall(m_method, &EntityVoZirMethod::pVerifyPin, m_CertSN.c_str(), "", &retry);
    if (retryCount) *retryCount = retry;
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d, retryCount:%u", lRes, (unsigned)retry);
    return lRes;
}

int EntityVoZirCert::SignData(const std::string& data, int signType, const std::string& hashOid,
                              std::string& signatureB64) {
    // The description belongs to this one call, whatever becomes of it.
    std::string certSN = m_CertSN;
    std::string describeInfo = m_describeInfo;
    m_describeInfo.clear();
    if (data.empty()) {
        QX_LOG(2, "lRes:%d, data is empty", (int)QX_ERR_EMPTY_PARAM);
        return OwnFailure(QX_ERR_EMPTY_PARAM);
    }
    QX_LOG(1, "type:%d, hashOid:%s", signType, hashOid.c_str());
    if (signType != QX_SIGN_RAW && signType != QX_SIGN_PKCS7_GM && signType != QX_SIGN_PKCS7_PDF) {
        QX_LOG(1, "lRes:%d", (int)QX_ERR_SIGN_TYPE);
        return OwnFailure(QX_ERR_SIGN_TYPE);
    }
    Blob signature(m_method);
    std::string dataB64 = WRX_Base64Encode(data);
    int lRes = ProviderCall(m_method, &EntityVoZirMethod::pSignData, certSN.c_str(), hashOid.c_str(), (int32_t)signType,
                            describeInfo.c_str(), dataB64.c_str(), signature.get());
    if (lRes == 0) signatureB64 = signature.Text();
    signature.Free();
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int EntityVoZirCert::PriKeyDecrypt(const std::string& cipherB64, std::string& plain) {
    if (cipherB64.empty()) {
        QX_LOG(2, "lRes:%d, cipher text is empty", (int)QX_ERR_EMPTY_PARAM);
        return OwnFailure(QX_ERR_EMPTY_PARAM);
    }
    std::string encCertSN = m_EncCertB64.empty() ? std::string() : QXCertTools::GetCertInfo(m_EncCertB64, QX_CERT_SERIAL);
    QX_LOG(1, "encryptResB64:%s, certSN:%s", WRX_LogExcerpt(cipherB64).c_str(), encCertSN.c_str());
    Blob result(m_method);
    int lRes = ProviderCall(m_method, &EntityVoZirMethod::pPriKeyDecryptData, encCertSN.c_str(), cipherB64.c_str(),
                            result.get());
    if (lRes == 0) plain = WRX_Base64Decode(result.Text());
    result.Free();
    QX_SetLastError(lRes, m_method);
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

int EntityVoZirCert::GetDllName(std::string& dllName) {
    dllName = m_method ? m_method->GetDllPath() : std::string();
    QX_LOG(1, "lRes:%d, dllName:%s", 0, dllName.c_str());
    return 0;
}

int EntityVoZirCert::UkeyChangePin(const std::string&, const std::string&, ULONG*) {
    return Refuse("EntityVoZirCert::UkeyChangePin");
}

int EntityVoZirCert::SymmEncrypt(const std::string&, const std::string&, const std::string&, const std::string&,
                                 const std::string&, std::string&) {
    return Refuse("EntityVoZirCert::SymmEncrypt");
}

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
    Blob list(m_method);
    int lRes = ProviderCall(m_method, &EntityVoZirMethod::pGetSealList, certSN.c_str(), (int32_t)sealType, list.get());
    if (lRes == 0) sealList = list.Text();
    list.Free();
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d, certSN:%s, sealType:%ld", lRes, certSN.c_str(), sealType);
    return lRes;
}

int EntityVoZirCert::InitEx(const std::string& initInfo) {
    QX_LOG(1, "initInfo:%s", initInfo.c_str());
    m_isInit = false;
    int lRes = ProviderCall(m_method, &EntityVoZirMethod::pInit, initInfo.c_str());
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int EntityVoZirCert::SetSignDescribeInfo(const std::string& info) {
    if (info.empty()) {
        QX_LOG(2, "lRes:%d, describeInfo is empty", (int)QX_ERR_EMPTY_PARAM);
        return OwnFailure(QX_ERR_EMPTY_PARAM);
    }
    m_describeInfo = info;
    QX_LOG(1, "lRes:%d, describeInfo:%s", 0, info.c_str());
    return 0;
}

int EntityVoZirCert::CancelSign(const std::string& certSN, const std::string& second) {
    int lRes = ProviderCall(m_method, &EntityVoZirMethod::pCancelSign, certSN.c_str(), second.c_str());
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d, certSN:%s", lRes, certSN.c_str());
    return lRes;
}

int EntityVoZirCert::GetCertStatusEx(const std::string& certB64, int* status) {
    int32_t value = status ? *status : 0;
    int lRes = ProviderCall(m_method, &EntityVoZirMethod::pGetCertStatus, certB64.c_str(), &value);
    if (status) *status = value;
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d, status:%d", lRes, (int)value);
    return lRes;
}

int EntityVoZirCert::GetSealStatus(const std::string& sealId, long sealType, int* status) {
    int32_t value = status ? *status : 0;
    int lRes =
        ProviderCall(m_method, &EntityVoZirMethod::pGetSealStatus, sealId.c_str(), (int32_t)sealType, &value);
    if (status) *status = value;
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d, sealId:%s, status:%d", lRes, sealId.c_str(), (int)value);
    return lRes;
}

int EntityVoZirCert::SetUserData(const std::string& key, const std::string& value) {
    int lRes = ProviderCall(m_method, &EntityVoZirMethod::pSetUserData, key.c_str(), value.c_str());
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d, key:%s", lRes, key.c_str());
    return lRes;
}

int EntityVoZirCert::GetUserData(const std::string& key, std::string& value) {
    value.clear();
    Blob result(m_method);
    int lRes = ProviderCall(m_method, &EntityVoZirMethod::pGetUserData, key.c_str(), result.get());
    if (lRes == 0 && result.HasData()) value = result.Text();
    result.Free();
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d, key:%s", lRes, key.c_str());
    return lRes;
}

int EntityVoZirCert::GetProviderInfo(std::string& out, int what) {
    QX_LOG(1, "type:%d", what);
    Blob name(m_method), company(m_method), version(m_method), extend(m_method);
    int lRes = ProviderCall(m_method, &EntityVoZirMethod::pGetProviderInfo, name.get(), company.get(), version.get(),
                            extend.get());
    // Entity-CA providers answer from empty texts when the call failed.
    std::string nameText, companyText, versionText, extendText;
    if (lRes == 0) {
        nameText = name.Text();
        companyText = company.Text();
        versionText = version.Text();
        extendText = extend.Text();
    }
    switch (what) {
    case 0: {
        Json::Value doc(Json::objectValue);
        doc["providerName"] = nameText;
        doc["companyName"] = companyText;
        doc["version"] = versionText;
        doc["extend"] = extendText;
        doc["CAType"] = 0;
        out = WRX_JsonWrite(doc);
        break;
    }
    case 1:
        out = nameText;
        break;
    case 2:
        out = "0";
        break;
    default:
        lRes = QX_ERR_BAD_REQUEST;
        break;
    }
    name.Free();
    company.Free();
    version.Free();
    extend.Free();
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d,providerInfo:%s", lRes, out.c_str());
    return lRes;
}

int EntityVoZirCert::SetIsUseCachePin(int isUseCachePin) {
    m_IsUseCachePin = isUseCachePin;
    QX_LOG(1, "lRes:%d, isUseCachePin:%d", 0, isUseCachePin);
    return 0;
}
