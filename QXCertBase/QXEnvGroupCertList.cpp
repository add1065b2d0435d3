// Environment check group 6: the certificates the client can use and the certificate
// service knows, each with its validity and contract status.
#include <ctime>
#include <string>
#include <vector>

#include "CertManage.h"
#include "QXCertBase.h"
#include "QXCertTools.h"
#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"
#include "cert/QXCertTools.h"

namespace {

// certStatus values.
enum { kCertUsable = 0, kCertOutOfValidity = 1, kCertServiceEnded = 2 };

// Validity is tested before the service state, so a certificate past both reports
// kCertOutOfValidity. A validity bound equal to now already counts as outside, while a service end
// equal to now still counts as usable. With validity 100 to 200 and service end 150, now 160 gives
// 2 and now 200 gives 1.
int certStatus(const std::string& notBefore, const std::string& notAfter, int64_t serviceEndTime) {
    int64_t nb = QXCertTools::FormatTime(notBefore, 0);
    int64_t na = QXCertTools::FormatTime(notAfter, 0);
    int64_t now = (int64_t)time(nullptr);
    if (nb >= now || na <= now) return kCertOutOfValidity;
    if (now > serviceEndTime) return kCertServiceEnded;
    return kCertUsable;
}

// A failed lookup clears out, so no half-filled text reaches the result; callers see only an empty
// string, not the error code.
std::string certInfo(const std::string& certB64, long code) {
    std::string out;
    if (certB64.empty() || QX_GetCertInfo(certB64, code, out) != 0) out.clear();
    return out;
}

}  // namespace

// The outcome travels in the appended object's errorCode; the return value is always 0. lRes
// starts as not found and turns 0 with the first certificate listed, even when that one's
// certStatus is not usable.
int QX_CheckGetCertList(const QXCheckItem& item, Json::Value& result) {
    int lRes = QX_ERR_NOT_FOUND;
    QX_SetDisabledWaitSKFKeyEvent(1);
    QX_LOG(1, "extInfo:%s", item.extInfo.c_str());

    std::vector<std::string> serials;
    QX_GetAllCertByFilter("", false, 2, "", serials, "");

    CCertManage& manager = CCertManage::GetInstance();
    Json::Value certList;  // null until a certificate is listed
    for (const std::string& serial : serials) {
        QX_CheckCertData data;
        // A serial that the service check or the manager turns down is left out without an error.
        // The data filled here supplies serviceEndTime for the status below.
        if (QX_CheckCertByService(serial.c_str(), nullptr, data) != 0) continue;
        QXCertBase* obj = nullptr;
        if (manager.InitCert(serial, &obj, 0, false) != 0 || !obj) continue;

        std::string ukeySN, signCert, encCert;
        obj->GetUkeySerialNum(ukeySN);
        obj->GetSignCert(signCert);
        Json::Value entry(Json::objectValue);
        entry["certSN"] = serial;
        entry["ukeySN"] = ukeySN;
        entry["certCN"] = certInfo(signCert, 23);
        entry["certNotBefore"] = certInfo(signCert, 17);
        entry["certNotAfter"] = certInfo(signCert, 18);
        // Stays empty without an encryption certificate; the entry is listed all the same.
        std::string encSN;
        if (obj->GetEncryptCert(encCert) == 0) encSN = certInfo(encCert, 2);
        entry["encCertSN"] = encSN;
        entry["certStatus"] = certStatus(entry["certNotBefore"].asString(), entry["certNotAfter"].asString(),
                                         data.serviceEndTime);
        certList.append(entry);
        lRes = 0;
    }

    // Changes the setting only when something was listed and it is 0 now; another value is kept.
    if (lRes == 0 && manager.GetIsUseCachePin(nullptr) == 0) manager.SetIsUseCachePin(nullptr, 1);

    Json::Value v(Json::objectValue);
    v["groupID"] = item.groupID;
    v["extInfo"] = item.extInfo;
    v["errorCode"] = lRes;
    // JSON null, not an empty array, when nothing was listed.
    v["certList"] = certList;
    v["errorMsg"] = WRX_GetErrorMsg(lRes, true);
    if (lRes != 0)
        v["repairTips"] = WRX_WideCharToUtf8(L"未获取到当前客户端支持的证书,请插入UKey后重新检测");
    v["isSupportRepair"] = 0;
    result.append(v);

    QX_LOG(1, "lRes:%d", lRes);
    return 0;
}
