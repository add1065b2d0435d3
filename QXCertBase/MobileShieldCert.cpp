/*
 * Puts a phone-based provider DLL behind the common certificate interface. Getters run Init, which
 * fetches the provider's JSON list and copies one entry into members, and then read the member
 * they need. A serial from SetCurCertSN and an application id from SetAppId wait in members until
 * an operation takes and clears them, so they have to be set again for the next one. Sign results
 * from SignData and from certain task queries pass through CheckSignResultCert. The two PKCS#7
 * methods near the end decode locally and return JSON without calling the provider.
 */
#include "MobileShieldCert.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "CQXPKCS7.h"
#include "PKCS7Types.h"
#include "ProviderCertOps.h"
#include "QXCertTools.h"
#include "QXUtils.h"

namespace {

using Blob = ProviderBlob<MobileShieldMethod>;

// The CA type of the mobile-shield provider (what GetProviderInfo reports).
const int kMobileShieldCAType = 1;
// The signature algorithm a rebuilt signed data is labelled with.
const char kRebuiltSignAlg[] = "1.2.840.113549.1.1.5";

// Accepts only a member stored as a JSON integer, so nothing is converted: {"queryTaskType":3}
// gives true and 3, while "3" as text gives false. The isObject test comes first because looking
// up a member in an array or a string is an error in JsonCpp. value is left alone when the type
// does not fit.
bool IsIntegerMember(const Json::Value& object, const char* key, int& value) {
    if (!object.isObject()) return false;
    const Json::Value* v = object.find(key, key + strlen(key));
    if (!v || (v->type() != Json::intValue && v->type() != Json::uintValue)) return false;
    return WRX_GetJsonValue(*v, value, 0);
}

}  // namespace

using provider_ops::OwnFailure;
using provider_ops::Refuse;

// No provider call is made here; m_isInit is set by the first Init that succeeds.
MobileShieldCert::MobileShieldCert(MobileShieldMethod* method) : m_method(method) {
    m_CertDriveType = QX_DRIVE_MOBILESHIELD;
}

MobileShieldCert::~MobileShieldCert() = default;

// Call this after the step that records lRes, since it compares the recorded code with lRes and
// writes only when they differ. Codes other than QX_ERR_MS_OTHER_SIGNER pass through untouched.
void MobileShieldCert::KeepOwnError(int lRes) {
    // 37013 is this library's finding, not the provider's: when the provider has no text for
    // it, the record still has to say what happened.
    if (lRes == QX_ERR_MS_OTHER_SIGNER && WRX_GetLastError() != lRes) OwnFailure(lRes);
}

// ---------------------------------------------------------------------------------------
// The certificate list
// ---------------------------------------------------------------------------------------
int MobileShieldCert::Init() {
    // Cleared before the provider is asked, so a failed call cannot leave the certificate of an
    // earlier list behind.
    m_CertSN.clear();
    m_SignCertB64.clear();
    m_EncCertB64.clear();
    m_EncPubKeyB64.clear();

    Blob list(m_method);
    int lRes = ProviderCall(m_method, &MobileShieldMethod::pGetCertList, list.get());
    if (lRes == 0) {
        // Stands as the result when the loop never runs: text that is not JSON, a document that is
        // not an object, a certList that is missing or no array, or an empty array.
        lRes = QX_ERR_PARAM;
        Json::Value doc;
        if (WRX_ParseJson(list.Text(), doc) && doc.isObject()) {
            // The cast picks the const operator[], which yields a null value for a missing key;
            // the non-const one would insert the key into doc.
            const Json::Value& certs = static_cast<const Json::Value&>(doc)["certList"];
            Json::ArrayIndex n = certs.isArray() ? certs.size() : 0;
            // Entries are tried in order until one has a readable signing certificate. With a
            // first entry that fails and a second that is fine, lRes holds the first one's error
            // for a moment, then 0, and the loop ends. If none is usable, the last entry visited
            // decides the result.
            for (Json::ArrayIndex i = 0; i < n; ++i) {
                const Json::Value& entry = certs[i];
                std::string signCert, encCert;
                WRX_GetJsonValue(entry, "signCertBase64", signCert, "");
                WRX_GetJsonValue(entry, "encryptCertBase64", encCert, "");
                // Read before the entry is accepted, so each visited entry overwrites it; since
                // the loop stops at the entry taken, the value left is that entry's.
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
                    // A CAType of "1" gives 1 and the entry is taken; "2", or an empty text, which
                    // atoi turns into 0, is skipped. Skipping is no failure: when the only entry
                    // is skipped here, Init returns 0 with empty members and the getters answer
                    // QX_ERR_NOT_FOUND.
                    if (atoi(caType.c_str()) != kMobileShieldCAType) {
                        lRes = 0;
                        continue;
                    }
                }
                // The signing certificate's result is kept in its own variable, because only it
                // decides whether the entry is taken; the encryption certificate may fail without
                // rejecting the entry.
                int r = SetCertB64(signCert, true);
                // Only the entry taken decides the encryption key.
                m_EncPubKeyB64.clear();
                // The bare public key is a substitute for an encryption certificate that cannot be
                // read. With a readable one the member stays empty, and GetEncPubKey then answers
                // QX_ERR_NOT_FOUND.
                if (SetCertB64(encCert, false) != 0) WRX_GetJsonValue(entry, "publicKey", m_EncPubKeyB64, "");
                lRes = r;
                if (r == 0) break;
            }
        }
    }
    list.Free();
    if (lRes == 0) m_isInit = true;
    // Recorded last, so that the code left behind is the result of Init and not of a GetUserData
    // call made inside the loop.
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

// value points at a member that Init clears and refills, so it may be read only after Init has
// returned. A copy made by the caller beforehand would belong to the previous list. out is written
// only on success.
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
            // Assigned before the emptiness test, so with QX_ERR_NOT_FOUND the caller's string has
            // been emptied, unlike in Getter, which leaves it alone.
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
    // Asks for the list first to get the current serial. A failure there does not end the call:
    // the provider is then asked to confirm the user with an empty serial.
    std::string certSN;
    if (GetCertSN(certSN) != 0) certSN.clear();
    int lRes = ProviderCallRecorded(m_method, &MobileShieldMethod::pVerifyPin, certSN.c_str());
    QX_LOG(1, "lRes:%d, certSN:%s", lRes, certSN.c_str());
    return lRes;
}

int MobileShieldCert::SignData(const std::string& data, int signType, const std::string& hashOid,
                               std::string& signatureB64) {
    // The serial belongs to this one call, whatever becomes of it.
    std::string certSN;
    certSN.swap(m_CurCertSN);
    // Without a preceding SetCurCertSN the provider receives an empty serial; m_CertSN is not used
    // in its place. The same serial goes to the signer check, so a signature made with the
    // certificate the caller chose is accepted even when Init took another entry. The capture by
    // reference is valid because certSN outlives the call.
    int lRes = provider_ops::SignData(m_method, certSN, m_describeInfo, data, signType, hashOid, signatureB64,
                                      [&](const std::string& signature) { return CheckSignResultCert(signature, certSN); });
    KeepOwnError(lRes);
    return lRes;
}

// One matching signer is enough. With signers 0A and 0B and a current serial 0B, the first round
// finds nothing and the second returns 0. Signed data that decodes but lists no signer matches
// nothing and ends in the logout.
int MobileShieldCert::CheckSignResultCert(const std::string& signResult, const std::string& requestedSN) {
    // The check is on unless the configuration gives another value than 1.
    int check = 1;
    WRX_GetConfigByKey("QXCertBase", "CheckSignResultCert", check, 1);
    if (check != 1 || signResult.empty()) return 0;
    VerifyInfoList records;
    // A raw signature is no PKCS#7 and has no signer to compare.
    if (QXCertTools::DecodePKCS7SignedData(std::string(), signResult, &records) != 0) return 0;
    // m_CertSN is empty before the first Init and after InitEx. The outcome is not tested: if the
    // serial stays empty, only requestedSN can still match.
    if (m_CertSN.empty()) Init();
    for (const VerifyInfoRecord& signer : records.signers) {
        std::string signerSN = QXCertTools::GetCertInfo(signer.signCert, QX_CERT_SERIAL);
        // Without this skip, a signer whose serial cannot be read would equal an empty m_CertSN
        // and pass as the current certificate.
        if (signerSN.empty()) continue;
        if (signerSN == m_CertSN) return 0;
        // The certificate the caller chose for this operation is the current one as well.
        if (!requestedSN.empty() && WRX_Compare(signerSN, requestedSN, true) == 0) return 0;
    }
    // The logout entry is called only when the DLL is loaded and provides it; the error is
    // returned either way.
    if (m_method && m_method->module && m_method->pLogout) m_method->pLogout();
    QX_LOG(4, "signResult:%s", WRX_LogExcerpt(signResult).c_str());
    return QX_ERR_MS_OTHER_SIGNER;
}

int MobileShieldCert::PriKeyDecrypt(const std::string& cipherB64, std::string& plain) {
    // Both values are taken and cleared before the input is checked, so a call refused for empty
    // cipher text uses them up as well.
    std::string certSN = m_CurCertSN;
    std::string appId = m_appId;
    m_CurCertSN.clear();
    m_appId.clear();
    if (cipherB64.empty()) {
        QX_LOG(2, "lRes:%d, cipher text is empty", (int)QX_ERR_EMPTY_PARAM);
        return OwnFailure(QX_ERR_EMPTY_PARAM);
    }
    QX_LOG(1, "encryptResB64:%s, m_CurCertSN:%s", WRX_LogExcerpt(cipherB64).c_str(), certSN.c_str());
    // Doubles as the mark for "not answered yet". With an empty appId the first block is skipped
    // and the plain call runs. With an appId the plain call runs only if the first one also ends
    // in QX_ERR_NOT_LOADED; another error, such as a provider's refusal, is returned without a
    // second try.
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
    // Holds the Base64 form of the decrypted content, so it is wiped whether or not the call
    // succeeded.
    QXWipeString(result);
    // Recorded once after both tries, so a first try that was not loaded does not remain as the
    // last error when the second succeeds.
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

// Unlike EntityVoZirCert, a refused update changes neither status nor m_isInit here; the getters
// read the list anew instead.
int MobileShieldCert::UpdateDevice(const std::string&, QXCertDriveType) {
    return Refuse("MobileShieldCert::UpdateDevice");
}

int MobileShieldCert::VortaExpandByDlg(ULONG*) { return Refuse("MobileShieldCert::VortaExpandByDlg"); }

// m_IsUseCachePin stays as it was, whereas EntityVoZirCert stores the value.
int MobileShieldCert::SetIsUseCachePin(int) { return Refuse("MobileShieldCert::SetIsUseCachePin"); }

// ---------------------------------------------------------------------------------------
// Provider calls
// ---------------------------------------------------------------------------------------
QXCertDriveType MobileShieldCert::GetCertDriveType() { return QX_DRIVE_MOBILESHIELD; }

int MobileShieldCert::GetDllName(std::string& dllName) { return provider_ops::GetDllName(m_method, dllName); }

int MobileShieldCert::GetSeal(const std::string& certSN, long sealType, std::string& sealList) {
    return provider_ops::GetSeal(m_method, certSN, sealType, sealList);
}

int MobileShieldCert::InitEx(const std::string& initInfo) {
    // Dropped whether or not the provider call then succeeds. CheckSignResultCert asks for a new
    // list only when m_CertSN is empty, so a serial kept from before would be compared with
    // signatures made after the re-initialisation.
    m_CertSN.clear();
    m_SignCertB64.clear();
    m_EncCertB64.clear();
    m_EncPubKeyB64.clear();
    return provider_ops::InitEx(m_method, initInfo, m_isInit);
}

int MobileShieldCert::SetSignDescribeInfo(const std::string& info) {
    return provider_ops::SetSignDescribeInfo(info, m_describeInfo);
}

int MobileShieldCert::CancelSign(const std::string& certSN, const std::string& second) {
    return provider_ops::CancelSign(m_method, certSN, second);
}

int MobileShieldCert::GetCertStatusEx(const std::string& certB64, int* status) {
    return provider_ops::GetCertStatusEx(m_method, certB64, status);
}

int MobileShieldCert::GetSealStatus(const std::string& sealId, long sealType, int* status) {
    return provider_ops::GetSealStatus(m_method, sealId, sealType, status);
}

// The serial is not compared with the provider's list. The next SignData, PriKeyDecrypt,
// GetP7DecodeData or GetDecodeSignedDataFromP7 takes it, whichever comes first; an empty text
// withdraws it.
int MobileShieldCert::SetCurCertSN(const std::string& certSN) {
    m_CurCertSN = certSN;
    QX_LOG(1, "lRes:%d, certSN:%s", 0, certSN.c_str());
    return 0;
}

// Only PriKeyDecrypt takes the id, so it stays set across signing and the PKCS#7 methods until the
// next decryption.
int MobileShieldCert::SetAppId(const std::string& appId) {
    m_appId = appId;
    QX_LOG(1, "lRes:%d, appId:%s", 0, appId.c_str());
    return 0;
}

int MobileShieldCert::SetUserData(const std::string& key, const std::string& value) {
    return provider_ops::SetUserData(m_method, key, value);
}

int MobileShieldCert::GetUserData(const std::string& key, std::string& value) {
    return provider_ops::GetUserData(m_method, key, value);
}

int MobileShieldCert::CreateCARequestTask(std::string request, std::string& result) {
    int lRes = ProviderTextCall(m_method, &MobileShieldMethod::pCreateCARequestTask, result, request.c_str());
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
        // The request, not the reply, tells whether a signature is expected. A request with
        // queryTaskType 3 has its reply checked, while one with 5 returns the reply as it came.
        if (WRX_ParseJson(request, req) && IsIntegerMember(req, "queryTaskType", taskType) &&
            (taskType == 3 || taskType == 4) && WRX_ParseJson(result, answer) && answer.isObject()) {
            std::string signResult;
            WRX_GetJsonValue(answer, "sSignResult", signResult, "");
            // A reply without sSignResult gives an empty text, which the check lets pass with 0.
            // No requested serial is given, so only the certificate taken by Init is accepted as
            // signer.
            lRes = CheckSignResultCert(signResult);
        }
    }
    reply.Free();
    // This has to come before KeepOwnError, which looks at the code recorded here to decide
    // whether to add its own.
    QX_SetLastError(lRes, m_method);
    KeepOwnError(lRes);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int MobileShieldCert::GetProviderInfo(std::string& out, int what) {
    QX_LOG(1, "type:%d", what);
    provider_ops::ProviderInfoTexts texts;
    int lRes = provider_ops::ReadProviderInfo(m_method, texts);
    // A failed read ends here and leaves out untouched, unlike in EntityVoZirCert, which still
    // builds an answer from empty texts.
    if (lRes != 0)
        QX_LOG(4, "MobileShieldDllName:%s", m_method ? m_method->dllPath.c_str() : "");
    else
        lRes = QXProviderInfoAnswer(what, texts.name, texts.company, texts.version, texts.extend, kMobileShieldCAType,
                                    out);
    QX_SetLastError(lRes, m_method);
    QX_LOG(1, "lRes:%d,providerInfo:%s", lRes, out.c_str());
    return lRes;
}

int MobileShieldCert::GetPubKeyAndAuthInfo(std::string request, std::string& publicKey, std::string& authInfo) {
    Blob key(m_method), auth(m_method);
    int lRes = ProviderCall(m_method, &MobileShieldMethod::pGetPublicKeyAndAuthInfo, request.c_str(), key.get(),
                            auth.get());
    // The two outputs are set together or not at all, and the texts are copied before the blobs
    // are freed below.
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
    // Cleared before the empty check, so a refused envelope also uses up the serial.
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
    // For recipients 0A and 0B, a current serial 0A selects 0A. A serial 0C, or none, leaves
    // chosen at end(), and the step below falls back to 0B. That step needs its test for an empty
    // map, because std::prev has no valid result there.
    if (!certSN.empty()) {
        for (auto it = parts.recipMap.begin(); it != parts.recipMap.end(); ++it)
            if (WRX_Compare(it->first, certSN, true) == 0) chosen = it;
    }
    if (chosen == parts.recipMap.end() && !parts.recipMap.empty()) chosen = std::prev(parts.recipMap.end());
    Json::Value doc;
    if (chosen != parts.recipMap.end()) {
        // Key, initialisation vector and cipher text are raw bytes, which JSON text cannot carry,
        // hence the Base64. Without a recipient doc stays a null value, and out is still written
        // from it.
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
    // Here the serial appears only in the log line, but it is taken all the same, so it cannot
    // reach a later operation.
    std::string certSN = m_CurCertSN;
    m_CurCertSN.clear();
    if (p7B64.empty()) {
        QX_LOG(2, "lRes:%d, signed data is empty", (int)QX_ERR_EMPTY_PARAM);
        return OwnFailure(QX_ERR_EMPTY_PARAM);
    }
    QX_LOG(1, "encryptResB64:%s, m_CurCertSN:%s", WRX_LogExcerpt(p7B64).c_str(), certSN.c_str());
    VerifyInfoList records;
    int lRes = QXCertTools::DecodePKCS7SignedData(content, p7B64, &records);
    // Data can decode without error and still list no signer; this turns that case into a failure
    // before front() is called, which is undefined on an empty container.
    if (lRes == 0 && records.signers.empty()) lRes = QX_ERR_BAD_PKCS7;
    std::string value;
    if (lRes == 0) {
        const VerifyInfoRecord& first = records.signers.front();
        if (signatureOnly) {
            value = WRX_Base64Encode(first.signature);
        } else {
            // Nothing is signed anew: the first signer's certificate and existing signature are
            // wrapped around content. Further signers are dropped, so data with three signers
            // comes back with one.
            CQXPKCS7Attach rebuilt;
            rebuilt.m_SignCertB64 = first.signCert;
            rebuilt.SetCertAndAlg(first.signature, kRebuiltSignAlg);
            std::string der;
            lRes = rebuilt.GetAttachEncodedPKCS7(content, 0, der);
            // The provider expects the Base64 signed data encoded once more.
            if (lRes == 0) value = WRX_Base64Encode(WRX_Base64Encode(der));
        }
    }
    // out is written only on success; after a failed decode or rebuild the caller's text is
    // unchanged.
    if (lRes == 0) {
        Json::Value doc(Json::objectValue);
        doc["signedDataB64"] = value;
        out = WRX_JsonWrite(doc);
    }
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}
