#include "MobileShieldCert.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "CQXPKCS7.h"
#include "PKCS7Types.h"
#include "QXCertTools.h"
#include "QXUtils.h"

namespace {

using Blob = ProviderBlob<MobileShieldMethod>;

// The CA type of the mobile-shield provider (what GetProviderInfo reports).
const int kMobileShieldCAType = 1;
// The signature algorithm a rebuilt signed data is labelled with.
const char kRebuiltSignAlg[] = "1.2.840.113549.1.1.5";

int OwnFailure(int code) {
    WRX_SetLastError(code, WRX_GetErrorMsg(code));
    return code;
}

int Refuse(const char* op) {
    QX_WriteLog(1, "<%s [%d] - %s> <lRes:%d>", __FILE__, __LINE__, op, (int)QX_NOT_SUPPORT_FUNC);
    return QX_NOT_SUPPORT_FUNC;
}

bool IsIntegerMember(const Json::Value& object, const char* key, int& value) {
    if (!object.isObject()) return false;
    const Json::Value* v = object.find(key, key + strlen(key));
    if (!v || (v->type() != Json::intValue && v->type() != Json::uintValue)) return false;
    return WRX_GetJsonValue(*v, value, 0);
}

}  // namespace

MobileShieldCert::MobileShieldCert(MobileShieldMethod* method) : m_method(method) {
    m_CertDriveType = QX_DRIVE_MOBILESHIELD;
}

MobileShieldCert::~MobileShieldCert() = default;

void MobileShieldCert::KeepOwnError(int lRes) {
    // 37013 is this library's finding, not the provider's: when the provider has no text for
    // it, the record still has to say what happened.
    if (lRes == QX_ERR_MS_OTHER_SIGNER && WRX_GetLastError() != lRes) OwnFailure(lRes);
}

// ---------------------------------------------------------------------------------------
// The certificate list
// ---------------------------------------------------------------------------------------
int MobileShieldCert::Init() {
    m_CertSN.clear();
    m_SignCertB64.clear();
    m_EncCertB64.clear();
    m_EncPubKeyB64.clear();

    Blob list(m_method);
    int lRes = ProviderCall(m_method, &MobileShieldMethod::pGetCertList, list.get());
    if (lRes == 0) {
        lRes = QX_ERR_PARAM;
        Json::Value doc;
        if (WRX_ParseJson(list.Text(), doc) && doc.isObject()) {
            const Json::Value& certs = static_cast<const Json::Value&>(doc)["certList"];
            Json::ArrayIndex n = certs.isArray() ? certs.size() : 0;
            for (Json::ArrayIndex i = 0; i < n; ++i) {
                const Json::Value& entry = certs[i];
                std::string signCert, encCert;
                WRX_GetJsonValue(entry, "signCertBase64", signCert, "");
                WRX_GetJsonValue(entry, "encryptCertBase64", encCert, "");
                WRX_GetJsonValue(entry, "userInfo", m_userInfo, "");
                std::string popSelectCA;
                int r0 = GetUserData("isPopSelectCA", popSelectCA);
                if (popSelectCA == "1") {
                    // The user chose a kind of CA: only a mobile-shield entry is taken.
                    WRX_GetJsonValue(entry, "selectCAJsonData", m_selectCAJsonData, "");
                    if (m_selectCAJsonData.empty()) {
                        lRes = r0;
                        continue;
                    }
                    Json::Value select;
                    std::string caType;
                    if (WRX_ParseJson(m_selectCAJsonData, select) && select.isObject())
                        WRX_GetJsonValue(select, "CAType", caType, "");
                    if (atoi(caType.c_str()) != kMobileShieldCAType) {
                        lRes = 0;
                        continue;
                    }
                }
                int r = SetCertB64(signCert, true);
                // Only the entry taken decides the encryption key.
                m_EncPubKeyB64.clear();
                if (SetCertB64(encCert, false) != 0) WRX_GetJsonValue(entry, "publicKey", m_EncPubKeyB64, "");
                lRes = r;
                if (r == 0) break;
            }
        }
    }
    list.Free();
    if (lRes == 0) m_isInit = true;
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int MobileShieldCert::Getter(const std::string* value, std::string& out, const char* what) {
    int lRes = Init();
    if (lRes == 0) {
        if (m_Status == QX_CERT_STATUS_GONE)
            lRes = OwnFailure(QX_ERR_CERT_NOT_PRESENT);
        else if (value->empty())
            lRes = OwnFailure(QX_ERR_NOT_FOUND);
        else
            out = *value;
    }
    QX_LOG(1, "lRes:%d, %s", lRes, what);
    return lRes;
}

int MobileShieldCert::GetCertSN(std::string& certSN) { return Getter(&m_CertSN, certSN, "certSN"); }

int MobileShieldCert::GetSignCert(std::string& signCertB64) { return Getter(&m_SignCertB64, signCertB64, "signCert"); }

int MobileShieldCert::GetEncryptCert(std::string& encCertB64) { return Getter(&m_EncCertB64, encCertB64, "encCert"); }

int MobileShieldCert::GetEncPubKey(std::string& encPubKeyB64) {
    return Getter(&m_EncPubKeyB64, encPubKeyB64, "encPubKey");
}

int MobileShieldCert::GetUserInfo(std::string& userInfo) {
    int lRes = Init();
    if (lRes == 0) {
        if (m_Status == QX_CERT_STATUS_GONE) {
            lRes = OwnFailure(QX_ERR_CERT_NOT_PRESENT);
        } else {
            userInfo = m_userInfo;
            if (userInfo.empty()) lRes = OwnFailure(QX_ERR_NOT_FOUND);
        }
    }
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

// ---------------------------------------------------------------------------------------
// Key operations
// ---------------------------------------------------------------------------------------
int MobileShieldCert::VerifyPin(const std::string&, ULONG*) {
    std::string certSN;
    if (GetCertSN(certSN) != 0) certSN.clear();
    int lRes = ProviderCall(m_method, &MobileShieldMethod::pVerifyPin, certSN.c_str());
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d, certSN:%s", lRes, certSN.c_str());
    return lRes;
}

int MobileShieldCert::SignData(const std::string& data, int signType, const std::string& hashOid,
                               std::string& signatureB64) {
    // Serial and description belong to this one call, whatever becomes of it.
    std::string certSN = m_CurCertSN;
    std::string describeInfo = m_describeInfo;
    m_CurCertSN.clear();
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
    int lRes = ProviderCall(m_method, &MobileShieldMethod::pSignData, certSN.c_str(), hashOid.c_str(),
                            (int32_t)signType, describeInfo.c_str(), dataB64.c_str(), signature.get());
    if (lRes == 0) {
        signatureB64 = signature.Text();
        lRes = CheckSignResultCert(signatureB64, certSN);
    }
    signature.Free();
    QX_SetLastError(lRes, m_method);
    KeepOwnError(lRes);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int MobileShieldCert::CheckSignResultCert(const std::string& signResult, const std::string& requestedSN) {
    int check = 1;
    WRX_GetConfigByKey("QXCertBase", "CheckSignResultCert", check, 1);
    if (check != 1 || signResult.empty()) return 0;
    VerifyInfoList records;
    // A raw signature is no PKCS#7 and has no signer to compare.
    if (QXCertTools::DecodePKCS7SignedData(std::string(), signResult, &records) != 0) return 0;
    if (m_CertSN.empty()) Init();
    for (const VerifyInfoRecord& signer : records.signers) {
        std::string signerSN = QXCertTools::GetCertInfo(signer.signCert, QX_CERT_SERIAL);
        if (signerSN.empty()) continue;
        if (signerSN == m_CertSN) return 0;
        // The certificate the caller chose for this operation is the current one as well.
        if (!requestedSN.empty() && WRX_Compare(signerSN, requestedSN, true) == 0) return 0;
    }
    if (m_method && m_method->module && m_method->pLogout) m_method->pLogout();
    QX_LOG(4, "signResult:%s", WRX_LogExcerpt(signResult).c_str());
    return QX_ERR_MS_OTHER_SIGNER;
}

int MobileShieldCert::PriKeyDecrypt(const std::string& cipherB64, std::string& plain) {
    std::string certSN = m_CurCertSN;
    std::string appId = m_appId;
    m_CurCertSN.clear();
    m_appId.clear();
    if (cipherB64.empty()) {
        QX_LOG(2, "lRes:%d, cipher text is empty", (int)QX_ERR_EMPTY_PARAM);
        return OwnFailure(QX_ERR_EMPTY_PARAM);
    }
    QX_LOG(1, "encryptResB64:%s, m_CurCertSN:%s", WRX_LogExcerpt(cipherB64).c_str(), certSN.c_str());
    int lRes = QX_ERR_NOT_LOADED;
    std::string result;
    if (!appId.empty()) {
        Blob withAppId(m_method);
        lRes = ProviderCall(m_method, &MobileShieldMethod::pPriKeyDecryptDataWithAppId, certSN.c_str(),
                            cipherB64.c_str(), appId.c_str(), withAppId.get());
        if (lRes == 0) result = withAppId.Text();
    }
    if (lRes == QX_ERR_NOT_LOADED) {
        Blob plainBlob(m_method);
        lRes = ProviderCall(m_method, &MobileShieldMethod::pPriKeyDecryptData, certSN.c_str(), cipherB64.c_str(),
                            plainBlob.get());
        if (lRes == 0) result = plainBlob.Text();
    }
    if (lRes == 0) plain = WRX_Base64Decode(result);
    QXWipeString(result);
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

// ---------------------------------------------------------------------------------------
// Unsupported operations
// ---------------------------------------------------------------------------------------
int MobileShieldCert::VerifyPinByDlg(ULONG*) { return Refuse("MobileShieldCert::VerifyPinByDlg"); }

int MobileShieldCert::ChangePinByDlg(ULONG*) { return Refuse("MobileShieldCert::ChangePinByDlg"); }

int MobileShieldCert::GetUkeySerialNum(std::string&) { return Refuse("MobileShieldCert::GetUkeySerialNum"); }

int MobileShieldCert::EnumUkeyFile(std::vector<std::string>&) { return Refuse("MobileShieldCert::EnumUkeyFile"); }

int MobileShieldCert::SetUkeyFile(const std::string&, const std::string&, int) {
    return Refuse("MobileShieldCert::SetUkeyFile");
}

int MobileShieldCert::GetUkeyFile(const std::string&, std::string&) {
    return Refuse("MobileShieldCert::GetUkeyFile");
}

int MobileShieldCert::DeleteUkeyFile(const std::string&) { return Refuse("MobileShieldCert::DeleteUkeyFile"); }

int MobileShieldCert::UkeyUnlock(const std::string&, const std::string&, ULONG*) {
    return Refuse("MobileShieldCert::UkeyUnlock");
}

int MobileShieldCert::UkeyChangePin(const std::string&, const std::string&, ULONG*) {
    return Refuse("MobileShieldCert::UkeyChangePin");
}

int MobileShieldCert::SymmEncrypt(const std::string&, const std::string&, const std::string&, const std::string&,
                                  const std::string&, std::string&) {
    return Refuse("MobileShieldCert::SymmEncrypt");
}

int MobileShieldCert::UpdateDevice(const std::string&, QXCertDriveType) {
    return Refuse("MobileShieldCert::UpdateDevice");
}

int MobileShieldCert::VortaExpandByDlg(ULONG*) { return Refuse("MobileShieldCert::VortaExpandByDlg"); }

int MobileShieldCert::SetIsUseCachePin(int) { return Refuse("MobileShieldCert::SetIsUseCachePin"); }

// ---------------------------------------------------------------------------------------
// Provider calls
// ---------------------------------------------------------------------------------------
QXCertDriveType MobileShieldCert::GetCertDriveType() { return QX_DRIVE_MOBILESHIELD; }

int MobileShieldCert::GetDllName(std::string& dllName) {
    dllName = m_method ? m_method->GetDllPath() : std::string();
    QX_LOG(1, "lRes:%d, dllName:%s", 0, dllName.c_str());
    return 0;
}

int MobileShieldCert::GetSeal(const std::string& certSN, long sealType, std::string& sealList) {
    Blob list(m_method);
    int lRes =
        ProviderCall(m_method, &MobileShieldMethod::pGetSealList, certSN.c_str(), (int32_t)sealType, list.get());
    if (lRes == 0) sealList = list.Text();
    list.Free();
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d, certSN:%s, sealType:%ld", lRes, certSN.c_str(), sealType);
    return lRes;
}

int MobileShieldCert::InitEx(const std::string& initInfo) {
    QX_LOG(1, "initInfo:%s", initInfo.c_str());
    m_isInit = false;
    m_CertSN.clear();
    m_SignCertB64.clear();
    m_EncCertB64.clear();
    m_EncPubKeyB64.clear();
    int lRes = ProviderCall(m_method, &MobileShieldMethod::pInit, initInfo.c_str());
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int MobileShieldCert::SetSignDescribeInfo(const std::string& info) {
    if (info.empty()) {
        QX_LOG(2, "lRes:%d, describeInfo is empty", (int)QX_ERR_EMPTY_PARAM);
        return OwnFailure(QX_ERR_EMPTY_PARAM);
    }
    m_describeInfo = info;
    QX_LOG(1, "lRes:%d, describeInfo:%s", 0, info.c_str());
    return 0;
}

int MobileShieldCert::CancelSign(const std::string& certSN, const std::string& second) {
    int lRes = ProviderCall(m_method, &MobileShieldMethod::pCancelSign, certSN.c_str(), second.c_str());
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d, certSN:%s", lRes, certSN.c_str());
    return lRes;
}

int MobileShieldCert::GetCertStatusEx(const std::string& certB64, int* status) {
    int32_t value = status ? *status : 0;
    int lRes = ProviderCall(m_method, &MobileShieldMethod::pGetCertStatus, certB64.c_str(), &value);
    if (status) *status = value;
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d, status:%d", lRes, (int)value);
    return lRes;
}

int MobileShieldCert::GetSealStatus(const std::string& sealId, long sealType, int* status) {
    int32_t value = status ? *status : 0;
    int lRes =
        ProviderCall(m_method, &MobileShieldMethod::pGetSealStatus, sealId.c_str(), (int32_t)sealType, &value);
    if (status) *status = value;
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d, sealId:%s, status:%d", lRes, sealId.c_str(), (int)value);
    return lRes;
}

int MobileShieldCert::SetCurCertSN(const std::string& certSN) {
    m_CurCertSN = certSN;
    QX_LOG(1, "lRes:%d, certSN:%s", 0, certSN.c_str());
    return 0;
}

int MobileShieldCert::SetAppId(const std::string& appId) {
    m_appId = appId;
    QX_LOG(1, "lRes:%d, appId:%s", 0, appId.c_str());
    return 0;
}

int MobileShieldCert::SetUserData(const std::string& key, const std::string& value) {
    int lRes = ProviderCall(m_method, &MobileShieldMethod::pSetUserData, key.c_str(), value.c_str());
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d, key:%s", lRes, key.c_str());
    return lRes;
}

int MobileShieldCert::GetUserData(const std::string& key, std::string& value) {
    value.clear();
    Blob result(m_method);
    int lRes = ProviderCall(m_method, &MobileShieldMethod::pGetUserData, key.c_str(), result.get());
    if (lRes == 0 && result.HasData()) value = result.Text();
    result.Free();
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d, key:%s", lRes, key.c_str());
    return lRes;
}

int MobileShieldCert::CreateCARequestTask(std::string request, std::string& result) {
    Blob reply(m_method);
    int lRes = ProviderCall(m_method, &MobileShieldMethod::pCreateCARequestTask, request.c_str(), reply.get());
    if (lRes == 0) result = reply.Text();
    reply.Free();
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int MobileShieldCert::QueryCARequestTask(std::string request, std::string& result) {
    Blob reply(m_method);
    int lRes = ProviderCall(m_method, &MobileShieldMethod::pQueryCARequestTask, request.c_str(), reply.get());
    if (lRes == 0) {
        result = reply.Text();
        Json::Value req, answer;
        int taskType = 0;
        if (WRX_ParseJson(request, req) && IsIntegerMember(req, "queryTaskType", taskType) &&
            (taskType == 3 || taskType == 4) && WRX_ParseJson(result, answer) && answer.isObject()) {
            std::string signResult;
            WRX_GetJsonValue(answer, "sSignResult", signResult, "");
            lRes = CheckSignResultCert(signResult);
        }
    }
    reply.Free();
    QX_SetLastError(lRes, m_method);
    KeepOwnError(lRes);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int MobileShieldCert::GetProviderInfo(std::string& out, int what) {
    QX_LOG(1, "type:%d", what);
    Blob name(m_method), company(m_method), version(m_method), extend(m_method);
    int lRes = ProviderCall(m_method, &MobileShieldMethod::pGetProviderInfo, name.get(), company.get(),
                            version.get(), extend.get());
    if (lRes != 0) {
        QX_LOG(4, "MobileShieldDllName:%s", m_method ? m_method->dllPath.c_str() : "");
    } else {
        switch (what) {
        case 0: {
            Json::Value doc(Json::objectValue);
            doc["providerName"] = name.Text();
            doc["companyName"] = company.Text();
            doc["version"] = version.Text();
            doc["extend"] = extend.Text();
            doc["CAType"] = kMobileShieldCAType;
            out = WRX_JsonWrite(doc);
            break;
        }
        case 1:
            out = name.Text();
            break;
        case 2:
            out = std::to_string(kMobileShieldCAType);
            break;
        default:
            lRes = QX_ERR_BAD_REQUEST;
            break;
        }
    }
    name.Free();
    company.Free();
    version.Free();
    extend.Free();
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d,providerInfo:%s", lRes, out.c_str());
    return lRes;
}

int MobileShieldCert::GetPubKeyAndAuthInfo(std::string request, std::string& publicKey, std::string& authInfo) {
    Blob key(m_method), auth(m_method);
    int lRes = ProviderCall(m_method, &MobileShieldMethod::pGetPublicKeyAndAuthInfo, request.c_str(), key.get(),
                            auth.get());
    if (lRes == 0) {
        publicKey = key.Text();
        authInfo = auth.Text();
    }
    key.Free();
    auth.Free();
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

// ---------------------------------------------------------------------------------------
// Envelopes and signed data the provider opens or rebuilds
// ---------------------------------------------------------------------------------------
int MobileShieldCert::GetP7DecodeData(std::string envelopeB64, std::string& out) {
    std::string certSN = m_CurCertSN;
    m_CurCertSN.clear();
    if (envelopeB64.empty()) {
        QX_LOG(2, "lRes:%d, envelope is empty", (int)QX_ERR_EMPTY_PARAM);
        return OwnFailure(QX_ERR_EMPTY_PARAM);
    }
    QX_LOG(1, "encryptResB64:%s, m_CurCertSN:%s", WRX_LogExcerpt(envelopeB64).c_str(), certSN.c_str());
    PKCS7EnvelopedInfo parts;
    int lRes = QXCertTools::DecodePKCS7Enveloped(envelopeB64, parts);
    // One recipient is described: the current certificate's when the envelope has it
    // (another recipient's key would not open with it), else the last one.
    auto chosen = parts.recipMap.end();
    if (!certSN.empty()) {
        for (auto it = parts.recipMap.begin(); it != parts.recipMap.end(); ++it)
            if (WRX_Compare(it->first, certSN, true) == 0) chosen = it;
    }
    if (chosen == parts.recipMap.end() && !parts.recipMap.empty()) chosen = std::prev(parts.recipMap.end());
    Json::Value doc;
    if (chosen != parts.recipMap.end()) {
        doc["certSN"] = chosen->first;
        doc["symCipherKey"] = WRX_Base64Encode(chosen->second);
        doc["initVecB64"] = WRX_Base64Encode(parts.iv);
        doc["symmAlgOid"] = parts.symOid;
        doc["cipherTextB64"] = WRX_Base64Encode(parts.cipherText);
    }
    out = WRX_JsonWrite(doc);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int MobileShieldCert::GetDecodeSignedDataFromP7(std::string content, std::string p7B64, bool signatureOnly,
                                                std::string& out) {
    std::string certSN = m_CurCertSN;
    m_CurCertSN.clear();
    if (p7B64.empty()) {
        QX_LOG(2, "lRes:%d, signed data is empty", (int)QX_ERR_EMPTY_PARAM);
        return OwnFailure(QX_ERR_EMPTY_PARAM);
    }
    QX_LOG(1, "encryptResB64:%s, m_CurCertSN:%s", WRX_LogExcerpt(p7B64).c_str(), certSN.c_str());
    VerifyInfoList records;
    int lRes = QXCertTools::DecodePKCS7SignedData(content, p7B64, &records);
    if (lRes == 0 && records.signers.empty()) lRes = QX_ERR_BAD_PKCS7;
    std::string value;
    if (lRes == 0) {
        const VerifyInfoRecord& first = records.signers.front();
        if (signatureOnly) {
            value = WRX_Base64Encode(first.signature);
        } else {
            CQXPKCS7Attach rebuilt;
            rebuilt.m_SignCertB64 = first.signCert;
            rebuilt.SetCertAndAlg(first.signature, kRebuiltSignAlg);
            std::string der;
            lRes = rebuilt.GetAttachEncodedPKCS7(content, 0, der);
            // The provider expects the Base64 signed data encoded once more.
            if (lRes == 0) value = WRX_Base64Encode(WRX_Base64Encode(der));
        }
    }
    if (lRes == 0) {
        Json::Value doc(Json::objectValue);
        doc["signedDataB64"] = value;
        out = WRX_JsonWrite(doc);
    }
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}
