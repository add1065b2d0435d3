// The certificate object's own answers: the operations a certificate class may leave to the
// base, the process-wide user data and the provider information of the physical tokens.
#include "QXCertBase.h"

#include <mutex>

#include "CertInfoBase.h"
#include "CertManage.h"
#include "QXUIHelper.h"
#include "QXUtils.h"

namespace {

// One map for the whole process, shared by every certificate object.
struct UserDataMap {
    // Guards values; hold it for lookups as well, since another thread may erase the entry being
    // read.
    std::mutex lock;
    // Holds at most one value per key although it is a multimap, because SetUserData erases the
    // key before adding it.
    std::multimap<std::string, std::string> values;
};
UserDataMap g_UserDataMap;

// Logs and returns the code for an operation the certificate class has not provided. The logged
// line number is this helper's own, so op is what identifies the operation.
int Unfulfilled(const char* op) {
    QX_WriteLog(4, "<%s [%d] - %s> <%s>", __FILE__, __LINE__, op, "QX_UNFULFILLED_FUNC");
    return QX_UNFULFILLED_FUNC;
}

// Works like Unfulfilled but returns QX_NOT_SUPPORT_FUNC, so callers can tell the two answers
// apart.
int NotSupported(const char* op) {
    QX_WriteLog(4, "<%s [%d] - %s> <%s>", __FILE__, __LINE__, op, "QX_NOT_SUPPORT_FUNC");
    return QX_NOT_SUPPORT_FUNC;
}

const char kCompanyName[] = "QX Information Technology Co., Ltd.";
const char kExtend[] = "Certificates in the Windows store and in USB tokens";

}  // namespace

const char* const QX_PHYSICAL_PROVIDER_NAME = "voDE";

// A new object has no drive type, no PIN caching and no verified PIN.
QXCertBase::QXCertBase() : m_CertDriveType(QX_DRIVE_NONE), m_IsUseCachePin(0), m_IsVerifyPin(false) {}

// Memberwise, so a copy also takes over the caching setting and the verified-PIN flag of its
// source.
QXCertBase::QXCertBase(const QXCertBase& other) = default;

QXCertBase& QXCertBase::operator=(const QXCertBase& other) = default;

QXCertBase::~QXCertBase() = default;

// The parameters are unnamed because nothing is read or written: the output string keeps what the
// caller had in it. The other base answers of this kind behave alike.
int QXCertBase::SignDataOES(const std::string&, const std::string&, const std::string&, const std::string&,
                            const std::string&, std::string&) {
    return Unfulfilled("QXCertBase::SignDataOES");
}

int QXCertBase::PriKeyDecryptByP1(const std::string&, const std::string&, const std::string&, const std::string&,
                                  std::string&) {
    return Unfulfilled("QXCertBase::PriKeyDecryptByP1");
}

QXCertDriveType QXCertBase::GetCertDriveType() { return m_CertDriveType; }

int QXCertBase::SymmEncrypt(const std::string&, const std::string&, const std::string&, const std::string&,
                            const std::string&, std::string&) {
    return Unfulfilled("QXCertBase::SymmEncrypt");
}

// Only the old value is tested for the reset: going from 0 to 1 with keepVerified false clears
// m_IsVerifyPin, while going from 1 to 0 leaves it. With keepVerified true the flag is never
// touched.
int QXCertBase::SetIsUseCachePin(int isUseCachePin, bool keepVerified) {
    QX_LOG(1, "isUseCachePin:%d", isUseCachePin);
    int previous = m_IsUseCachePin;
    m_IsUseCachePin = isUseCachePin;
    // Switching caching on asks for the PIN once more, unless the manager applies its
    // process-wide setting.
    if (previous == 0 && !keepVerified) m_IsVerifyPin = false;
    return 0;
}

int QXCertBase::GetIsUseCachePin() {
    QX_LOG(1, "m_IsUseCachePin:%d", m_IsUseCachePin);
    return m_IsUseCachePin;
}

// Starts from QX_ERR_BAD_REQUEST, which stays for unreadable JSON, a non-object or a CAType other
// than 0. Otherwise the result is that of the manager's Init, which acts on the shared instance
// and not on this object.
int QXCertBase::InitEx(const std::string& json) {
    int lRes = QX_ERR_BAD_REQUEST;
    Json::Value doc;
    if (WRX_ParseJson(json, doc) && doc.isObject()) {
        int caType = -1;
        // The default of -1 makes a missing CAType count as a refusal; a default of 0 would let it
        // through.
        WRX_GetJsonValue(doc, "CAType", caType, -1);
        if (caType == 0) {
            std::string initInfo;
            WRX_GetJsonValue(doc, "initInfo", initInfo, "");
            lRes = CCertManage::GetInstance().Init(initInfo);
        }
    }
    QX_LOG(1, "lRes:%d, initInfo:%s", lRes, json.c_str());
    return lRes;
}

// Picks isUseCachePin out of the description and ignores the rest. Empty or unreadable JSON is no
// error: the result is 0 in every case.
int QXCertBase::SetSignDescribeInfo(const std::string& json) {
    QX_LOG(4, "describeInfo:%s", json.c_str());
    Json::Value doc;
    if (!json.empty() && WRX_ParseJson(json, doc) && doc.isObject() && doc.isMember("isUseCachePin")) {
        int value = m_IsUseCachePin;
        // The current setting is passed as the default, so a value that cannot be read does not
        // switch caching.
        WRX_GetJsonValue(doc, "isUseCachePin", value, m_IsUseCachePin);
        // With keepVerified false, switching caching on this way makes the PIN be asked for again.
        SetIsUseCachePin(value, false);
    }
    return 0;
}

// Carries out the cancel by signing the fixed 10-byte text "CancelSign" through SignData and
// dropping the signature. The certificate number is only logged; it does not select a key.
int QXCertBase::CancelSign(const std::string& certSN, const std::string&) {
    std::string signature;
    int lRes = SignData(std::string("CancelSign", 10), QX_SIGN_RAW, std::string(), signature);
    QX_LOG(1, "lRes:%d, certSN:%s", lRes, certSN.c_str());
    return lRes;
}

// Turns the certificate check into a status: 2 when it passes, 3 when it fails on time, 5 for any
// other failure. A time failure is an answer and so returns 0, while other failures return their
// own code along with the 5.
int QXCertBase::GetCertStatusEx(const std::string& certB64, int* status) {
    if (!status) return QX_ERR_EMPTY_PARAM;
    *status = 5;
    int lRes = WRX_CheckCertVaild(certB64, 0);
    if (lRes == 0) {
        *status = 2;
    } else if (lRes == QX_ERR_CERT_TIME) {
        *status = 3;
        lRes = 0;
    }
    QX_LOG(1, "lRes:%d, *piCertStatus:%d", lRes, *status);
    return lRes;
}

int QXCertBase::GetSealStatus(const std::string&, long, int*) { return NotSupported("QXCertBase::GetSealStatus"); }

int QXCertBase::SetCurCertSN(const std::string&) { return Unfulfilled("QXCertBase::SetCurCertSN"); }

int QXCertBase::SetAppId(const std::string&) { return Unfulfilled("QXCertBase::SetAppId"); }

int QXCertBase::GetEncPubKey(std::string&) { return Unfulfilled("QXCertBase::GetEncPubKey"); }

int QXCertBase::SetUserData(const std::string& key, const std::string& value) {
    {
        // Erasing and adding happen under one lock, so a reader sees the old value or the new one,
        // never a gap between them.
        std::lock_guard<std::mutex> guard(g_UserDataMap.lock);
        g_UserDataMap.values.erase(key);
        g_UserDataMap.values.emplace(key, value);
    }
    QX_LOG(1, "lRes:%d, key:%s", 0, key.c_str());
    return 0;
}

// An unknown key gives an empty value and still returns 0, so it cannot be told from a stored
// empty string.
int QXCertBase::GetUserData(const std::string& key, std::string& value) {
    value.clear();
    {
        // The value is copied while the lock is held, because a concurrent SetUserData could
        // destroy the string behind the iterator.
        std::lock_guard<std::mutex> guard(g_UserDataMap.lock);
        auto it = g_UserDataMap.values.find(key);
        if (it != g_UserDataMap.values.end()) value = it->second;
    }
    QX_LOG(1, "lRes:%d, key:%s", 0, key.c_str());
    return 0;
}

int QXCertBase::GetUserInfo(std::string&) { return Unfulfilled("QXCertBase::GetUserInfo"); }

int QXCertBase::CreateCARequestTask(std::string, std::string&) {
    return Unfulfilled("QXCertBase::CreateCARequestTask");
}

int QXCertBase::QueryCARequestTask(std::string, std::string&) { return Unfulfilled("QXCertBase::QueryCARequestTask"); }

int QXPinDialog(QXCertBase* cert, int mode, ULONG* retryNum, int logLevel) {
    int lRes = QXUIHelper::PinDlg(cert, mode);
    QX_LOG(logLevel, "lRes:%d, retryNum:%d", lRes, retryNum ? (int)*retryNum : 0);
    return lRes;
}

int QXExpandDialog(QXCertBase* cert, ULONG* retryNum, int logLevel) {
    int lRes = QXUIHelper::CertExpand(cert);
    QX_LOG(logLevel, "lRes:%d, retryNum:%d", lRes, retryNum ? (int)*retryNum : 0);
    return lRes;
}

int QXProviderInfoAnswer(int what, const std::string& providerName, const std::string& companyName,
                         const std::string& version, const std::string& extend, int caType, std::string& out) {
    switch (what) {
    case 0: {
        Json::Value doc(Json::objectValue);
        doc["providerName"] = providerName;
        doc["companyName"] = companyName;
        doc["version"] = version;
        doc["extend"] = extend;
        doc["CAType"] = caType;
        out = WRX_JsonWrite(doc);
        return 0;
    }
    case 1:
        out = providerName;
        return 0;
    case 2:
        out = std::to_string(caType);
        return 0;
    default:
        return QX_ERR_BAD_REQUEST;
    }
}

int QXCertBase::GetProviderInfo(std::string& out, int what) {
    std::string version;
    if (what == 0) WRX_GetConfigByKey("version", "version", version, "5.0.0.1");
    int lRes = QXProviderInfoAnswer(what, QX_PHYSICAL_PROVIDER_NAME, kCompanyName, version, kExtend, 0, out);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

// The pointers are not touched, so a caller must not read them after this result.
int QXCertBase::GetPINInfo(ULONG, ULONG*, ULONG*, int*) { return NotSupported("QXCertBase::GetPINInfo"); }

int QXCertBase::GetPubKeyAndAuthInfo(std::string, std::string&, std::string&) {
    return NotSupported("QXCertBase::GetPubKeyAndAuthInfo");
}

int QXCertBase::GetP7DecodeData(std::string, std::string&) { return NotSupported("QXCertBase::GetP7DecodeData"); }

int QXCertBase::GetDecodeSignedDataFromP7(std::string, std::string, bool, std::string&) {
    return NotSupported("QXCertBase::GetDecodeSignedDataFromP7");
}

int QXCertBase::GetContainerName(int, std::string&) { return NotSupported("QXCertBase::GetContainerName"); }
