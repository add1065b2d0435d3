// Environment check group 3: ZJCA certificates left in the current user's store without a
// token behind them; the repair deletes them (signing and encryption certificate).
#include <string>
#include <vector>

#include "CertManage.h"
#include "QXCertBase.h"
#include "QXCertTools.h"
#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"

namespace {

struct Leftover {
    std::string certSN, encCertSN, certCN;
};

std::string certInfo(const std::string& certB64, long code) {
    std::string out;
    if (certB64.empty() || QX_GetCertInfo(certB64, code, out) != 0) out.clear();
    return out;
}

// The ZJCA certificates the manager finds that no token holds, in the manager's order.
std::vector<Leftover> findLeftovers() {
    std::vector<std::string> serials;
    QX_GetAllCertByFilter("ZJCA", false, 2, "", serials, "");
    CCertManage& manager = CCertManage::GetInstance();
    std::vector<Leftover> out;
    for (const std::string& serial : serials) {
        QXCertBase* obj = nullptr;
        if (manager.InitCert(serial, &obj, 0, false) != 0 || !obj) continue;
        std::string ukeySN;
        obj->GetUkeySerialNum(ukeySN);
        if (!ukeySN.empty()) continue;  // a token holds it
        Leftover l;
        l.certSN = serial;
        std::string signCert, encCert;
        obj->GetSignCert(signCert);
        l.certCN = certInfo(signCert, 23);
        if (obj->GetEncryptCert(encCert) == 0) l.encCertSN = certInfo(encCert, 2);
        out.push_back(std::move(l));
    }
    return out;
}

bool sameSerial(const std::string& a, const std::string& b) { return !a.empty() && WRX_Upper(a) == WRX_Upper(b); }

}  // namespace

int QX_CheckCSPCert(const QXCheckItem& item, Json::Value& result) {
    QX_SetDisabledWaitSKFKeyEvent(1);
    QX_LOG(1, "extInfo:%s", item.extInfo.c_str());
    std::vector<Leftover> leftovers = findLeftovers();
    int lRes = leftovers.empty() ? 0 : (int)QX_ERR_ENV_LEFTOVER_CERTS;
    Json::Value v = QXEnvCheckResult(item.groupID, item.extInfo, lRes, WRX_WideCharToUtf8(L"系统证书状态正常"), lRes != 0);
    std::string detail = v["errorMsg"].asString();
    if (lRes != 0) {
        std::string tips = WRX_WideCharToUtf8(L"疑似 ZJCA 残留证书,是否删除");
        v["repairTips"] = tips;
        detail += "\r\n" + tips;
        Json::Value list(Json::arrayValue);
        for (const auto& l : leftovers) {
            Json::Value e(Json::objectValue);
            e["certSN"] = l.certSN;
            e["encCertSN"] = l.encCertSN;
            e["certCN"] = l.certCN;
            list.append(e);
            detail += "\r\n" + WRX_WideCharToUtf8(L"证书名称:") + l.certCN + WRX_WideCharToUtf8(L" 序列号:") + l.certSN;
            if (!l.encCertSN.empty()) detail += " " + l.encCertSN;
        }
        v["certList"] = list;
    }
    v["detailMsg"] = detail;
    result.append(v);
    QX_CleanCertCache();
    QX_LOG(1, "lRes:%d", lRes);
    return 0;
}

int QX_RepairCSPCert(const QXRepairItem& item, Json::Value& result) {
    const Json::Value* list = QXEnvMember(item.checkResult, "certList");
    if (QXEnvIsSupportRepair(item) == 1 && list && list->isArray() && !list->empty()) {
        // The list comes back from the client and may have been edited: only certificates
        // that are leftovers now are deleted, so no certificate a token holds, or of another
        // issuer, goes.
        QX_SetDisabledWaitSKFKeyEvent(1);
        std::vector<Leftover> leftovers = findLeftovers();
        for (const auto& e : *list) {
            std::string certSN, encCertSN;
            WRX_GetJsonValue(e, "certSN", certSN, "");
            WRX_GetJsonValue(e, "encCertSN", encCertSN, "");
            bool signLeft = false, encLeft = false;
            for (const auto& l : leftovers) {
                signLeft = signLeft || sameSerial(certSN, l.certSN);
                encLeft = encLeft || sameSerial(encCertSN, l.encCertSN);
            }
            if (!certSN.empty() && !signLeft) QX_LOG(1, "not a leftover certificate, kept: %s", certSN.c_str());
            if (!encCertSN.empty() && !encLeft) QX_LOG(1, "not a leftover certificate, kept: %s", encCertSN.c_str());
            if (signLeft) QX_DeleteCertFromStore(certSN);
            if (encLeft) QX_DeleteCertFromStore(encCertSN);
        }
        // Objects of deleted certificates must not outlive them in the cache.
        QX_CleanCertCache();
    }
    result.append(QXEnvRepairResult(item, 0));
    QX_LOG(1, "lRes:%d", 0);
    return 0;
}
