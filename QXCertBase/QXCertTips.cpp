// Expiry and service tips: decides whether a certificate or its service contract ends soon
// or has ended, asks the certificate service through the process-wide caches and shows the
// UI library's tips dialog.
#include "QXCertTips.h"

#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "CertBackEnds.h"
#include "CertInfoBase.h"
#include "CertManage.h"
#include "QXCertBase.h"
#include "QXUIHelper.h"
#include "QXUtils.h"

namespace {

const char* const kSection = "QXCertBase";
const char* const kIgnoreDaySuffix = "_IgnoreDay";

// One lock for the three maps. It is taken only around map accesses: the service query,
// the manager and the dialog all run without it (the manager's lock may be held by the
// caller, and the token walk takes it again).
std::mutex& TipsLock() {
    static std::mutex lock;
    return lock;
}

std::map<std::string, QX_CheckCertData>& ServiceCheckCache() {
    static std::map<std::string, QX_CheckCertData> cache;
    return cache;
}

std::map<std::string, int32_t>& RejectedSerialCache() {
    static std::map<std::string, int32_t> cache;
    return cache;
}

std::map<std::string, int64_t>& LastTipTimeMap() {
    static std::map<std::string, int64_t> times;
    return times;
}

bool IsRejected(const std::string& serial) {
    std::lock_guard<std::mutex> guard(TipsLock());
    return RejectedSerialCache().count(serial) != 0;
}

void Reject(const std::string& serial) {
    if (serial.empty()) return;
    std::lock_guard<std::mutex> guard(TipsLock());
    RejectedSerialCache()[serial] = 0;
}

bool CachedForToken(const std::string& ukeySN) {
    std::lock_guard<std::mutex> guard(TipsLock());
    for (const auto& entry : ServiceCheckCache())
        if (WRX_Compare(entry.second.ukeyNum, ukeySN, true) == 0) return true;
    return false;
}

// Files data under certSN unless an entry is there already.
void InsertCache(const std::string& certSN, const QX_CheckCertData& data) {
    std::lock_guard<std::mutex> guard(TipsLock());
    ServiceCheckCache().emplace(certSN, data);
}

void ReplaceCache(const std::string& certSN, const QX_CheckCertData& data) {
    std::lock_guard<std::mutex> guard(TipsLock());
    ServiceCheckCache()[certSN] = data;
}

// The accepted reply for the certificate, else for the token.
//
// An empty serial is no key: replies filed for calls without a certificate serial sit
// under "", and must not answer for another token or certificate. Likewise an empty token
// serial matches no entry. An end time of 0 means the caller does not know the
// certificate; the end time learnt with the entry is kept then rather than wiped.
bool FindCheckCertCache(const std::string& certSN, const std::string& ukeySN, QX_CheckCertData& data) {
    std::lock_guard<std::mutex> guard(TipsLock());
    auto& cache = ServiceCheckCache();
    auto it = certSN.empty() ? cache.end() : cache.find(certSN);
    if (it == cache.end() && !ukeySN.empty()) {
        for (it = cache.begin(); it != cache.end(); ++it)
            if (WRX_Compare(it->second.ukeyNum, ukeySN, true) == 0) break;
    }
    if (it == cache.end()) return false;
    if (data.certEndTime > 0) it->second.certEndTime = data.certEndTime;
    data = it->second;
    return true;
}

bool IsNear(int64_t endTime, int64_t now) { return endTime - now < QX_TIPS_NEAR_SECONDS; }
bool IsExpired(int64_t endTime, int64_t now) { return endTime < now; }

// The local date "YYYY-MM-DD" of now.
std::string Today() {
    std::string now = QXCertTools::TimeToStr(0);
    return now.substr(0, now.find(' '));
}

// Type of the tip for the states, 0 when no tip applies.
int TipType(bool certNear, bool certExpired, bool serviceNear, bool serviceExpired, const std::string& source) {
    if (!certExpired) {
        if (serviceExpired) return QX_TIP_SERVICE_EXPIRED;
        if (certNear) return QX_TIP_CERT_NEAR;
        if (serviceNear) return QX_TIP_SERVICE_NEAR;
        return 0;
    }
    if (serviceExpired) return QX_TIP_BOTH_EXPIRED;
    if (WRX_Compare(source, "pdr", true) == 0) return QX_TIP_CERT_EXPIRED_PDR;
    if (WRX_Compare(source, "kvalon_user", true) == 0) return QX_TIP_CERT_EXPIRED_KVALON;
    return 0;
}

// Asks the service about every token so that later calls find their replies cached.
void FillCacheFromTokens() {
    std::vector<std::string> ukeySNs;
    QX_GetAllUkeySN("", ukeySNs);
    for (const std::string& ukeySN : ukeySNs) {
        if (ukeySN.empty() || IsRejected(ukeySN)) continue;
        if (CachedForToken(ukeySN)) continue;

        // A fresh record per token: nothing of one token's reply may leak into the next.
        QX_CheckCertData data;
        QXCertBase* obj = nullptr;
        QX_InitCertByUkeySN(ukeySN, &obj, false);
        std::string cert;
        if (obj && obj->GetSignCert(cert) == 0 && !cert.empty()) {
            std::string certSN;
            obj->GetCertSN(certSN);
            if (QX_CheckCertByService(certSN.c_str(), ukeySN.c_str(), data) == 0) {
                data.certEndTime = QXTipsCertEndTime(cert);
                InsertCache(certSN, data);
                continue;
            }
        } else if (QX_CheckCertByService("", ukeySN.c_str(), data) == 0) {
            InsertCache("", data);
            continue;
        }
        if (data.hasReply) Reject(ukeySN);
    }
}

int CheckCertTimeLimitAndShowTips(const std::string& certSN, const std::string& certB64, const std::string& ukeySN,
                                  bool isForceShowTips) {
    const int64_t now = WRX_GetCurTime();
    QX_CheckCertData data;

    if (!certSN.empty()) {
        if (IsRejected(certSN)) return QX_ERR_SERVICE_NOT_MANAGED;
        if (!certB64.empty()) data.certEndTime = QXTipsCertEndTime(certB64);
    }
    if (!ukeySN.empty() && IsRejected(ukeySN)) return QX_ERR_SERVICE_NOT_MANAGED;

    if (certSN.empty() && ukeySN.empty()) {
        QX_WriteLog(2, "File:%s,Line:%d,Function:%s", __FILE__, __LINE__, __func__);
        FillCacheFromTokens();
        QX_WriteLog(2, "File:%s,Line:%d,Function:%s", __FILE__, __LINE__, __func__);
        return QX_ERR_EMPTY_PARAM;
    }

    bool certNear = IsNear(data.certEndTime, now);
    bool serviceNear = IsNear(data.serviceEndTime, now);
    if (!certNear && !serviceNear) return 0;

    bool hit = FindCheckCertCache(certSN, ukeySN, data);
    certNear = IsNear(data.certEndTime, now);
    serviceNear = IsNear(data.serviceEndTime, now);

    if (!(hit && data.hasReply && !serviceNear)) {
        int lRes = QX_CheckCertByService(certSN.c_str(), ukeySN.c_str(), data);
        if (lRes != 0) {
            if (data.hasReply) {
                Reject(certSN);
                Reject(ukeySN);
            }
            return lRes;
        }
        ReplaceCache(certSN, data);
        serviceNear = IsNear(data.serviceEndTime, now);
    }

    if (!certNear && !serviceNear) return 0;
    const bool certExpired = IsExpired(data.certEndTime, now);
    const bool serviceExpired = IsExpired(data.serviceEndTime, now);
    const bool onlyNear = !certExpired && !serviceExpired;

    const std::string ignoreKey = certSN + kIgnoreDaySuffix;
    if (onlyNear && !isForceShowTips) {
        std::string ignoreDay;
        WRX_GetConfigByKey(kSection, ignoreKey, ignoreDay, "");
        if (!ignoreDay.empty() && ignoreDay >= Today()) {
            QX_LOG(2, "%s:%s", ignoreKey.c_str(), ignoreDay.c_str());
            return 0;
        }
    }

    int type = TipType(certNear, certExpired, serviceNear, serviceExpired, data.transactSource);
    if (type == 0) {
        QX_LOG(1, "transactSource:%s", data.transactSource.c_str());
        return QX_ERR_SERVICE_NOT_MANAGED;
    }

    Json::Value doc(Json::objectValue);
    doc["type"] = type;
    doc["extendUrl"] = !data.transactUrl.empty() ? data.transactUrl : data.ukeyManageUrl;
    int dlgRes = QXUIHelper::OpenErrorTipsDlg(WRX_JsonWrite(doc));

    if (!onlyNear) return dlgRes;
    if (dlgRes == QX_ERR_NOT_REMIND_TODAY) {
        int setRes = WRX_SetUserConfig(kSection, ignoreKey, Today());
        if (setRes != 0) QX_LOG(1, "WRX_SetUserConfig:%d", setRes);
    }
    return 0;
}

// No exception leaves an export.
template <class F>
int Guarded(const char* func, F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        QX_WriteLog(0, "<%s [%d] - %s> <%s>", __FILE__, __LINE__, func, "out of memory");
        return QX_ERR_NO_MEMORY;
    } catch (...) {
        QX_WriteLog(0, "<%s [%d] - %s> <%s>", __FILE__, __LINE__, func, "unexpected exception");
        return QX_ERR_PARAM;
    }
}

const char* Text(const char* s) { return s ? s : ""; }

// The manager reaches the tips through its back-end table.
const bool g_tipsRegistered = [] {
    QXUpdateBackEnds([](QXCertBackEnds& b) {
        b.checkCertAndShowTips = [](const std::string& certSN, bool isEncCert, const std::string& certB64) {
            return QX_CheckCertAndShowTipsMgr(certSN, isEncCert, certB64);
        };
    });
    return true;
}();

}  // namespace

int64_t QXTipsCertEndTime(const std::string& certB64) {
    std::string notAfter = QXCertTools::GetCertInfo(certB64, QX_CERT_NOT_AFTER);
    if (notAfter.empty()) return 0;
    int64_t t = QXCertTools::FormatTime(notAfter, 0);
    return t > 0 ? t : 0;
}

int QX_CheckCertTimeLimitAndShowTips(const char* certSN, const char* certB64, const char* ukeySN,
                                     bool isForceShowTips) {
    QX_LOG(1, "certSN:%s, certB64 given:%d, ukeySN:%s, isForceShowTips:%d", Text(certSN),
           (int)(certB64 && *certB64), Text(ukeySN), (int)isForceShowTips);
    int lRes = Guarded(__func__, [&] {
        return CheckCertTimeLimitAndShowTips(Text(certSN), Text(certB64), Text(ukeySN), isForceShowTips);
    });
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int QXCheckCertAndShowTipsMgr(CCertManage& mgr, const std::string& certSN, bool isEncCert,
                              const std::string& certB64) {
    CCertManage::ScopedLock guard(mgr.Lock());
    int enabled = 0;
    WRX_GetConfigByKey(kSection, "CheckCertTimeLimitAndShowTips", enabled, 0);
    if (enabled != 1) {
        QX_LOG(2, "CheckCertTimeLimitAndShowTips:%d", enabled);
        return QX_NOT_SUPPORT_FUNC;
    }
    if (certSN.empty()) {
        QX_LOG(4, "certSN.empty()");
        return QX_ERR_EMPTY_PARAM;
    }

    const int64_t now = WRX_GetCurTime();
    {
        std::lock_guard<std::mutex> tipsGuard(TipsLock());
        auto it = LastTipTimeMap().find(certSN);
        if (it != LastTipTimeMap().end() && now - it->second >= 0 && now - it->second <= 3) return 0;
    }
    if (isEncCert && !certB64.empty() && !IsNear(QXTipsCertEndTime(certB64), now)) return 0;

    QX_LOG(2, "certSN:%s,isEncCert:%d", certSN.c_str(), (int)isEncCert);
    std::string usedSN = certSN;
    QXCertBase* obj = nullptr;
    if (isEncCert) {
        // The refresh below must not come back here.
        mgr.SetIsEnabledCheckCert(0);
        std::vector<std::string> list;
        mgr.GetAllCert(list, "", false, 2, "", "", true);
        for (auto& entry : mgr.CertBaseMap()) {
            std::string encCert;
            if (!entry.second || entry.second->GetEncryptCert(encCert) != 0 || encCert.empty()) continue;
            if (WRX_Compare(QXCertTools::GetCertInfo(encCert, QX_CERT_SERIAL), certSN, true) != 0) continue;
            CertInfoBase* info = CCertManage::GetCertInfoBase(entry.second.get());
            std::string signSN;
            entry.second->GetCertSN(signSN);
            if (info && info->GetStatus() == QX_CERT_STATUS_PRESENT && !signSN.empty()) {
                obj = entry.second.get();
                usedSN = signSN;
            }
            break;
        }
    } else {
        obj = mgr.FindCert(certSN);
    }

    int lRes = 0;
    if (!obj) {
        QX_LOG(4, "it != m_CertBaseMap.end(),certSN:%s", certSN.c_str());
        lRes = QX_ERR_PARAM;
    } else {
        std::string cert = certB64;
        if (cert.empty()) obj->GetSignCert(cert);
        lRes = QX_CheckCertTimeLimitAndShowTips(usedSN.c_str(), cert.c_str(), "", false);
    }

    // Taken after the check, so that a dialog left open for a while still holds off the
    // next look at the same certificate.
    const int64_t seen = WRX_GetCurTime();
    {
        std::lock_guard<std::mutex> tipsGuard(TipsLock());
        auto& times = LastTipTimeMap();
        auto it = times.find(certSN);
        if (it == times.end()) {
            times[certSN] = seen;
            if (usedSN != certSN) times[usedSN] = seen;
        } else {
            it->second = seen;
        }
    }
    return lRes;
}

int QX_CheckCertAndShowTipsMgr(const std::string& certSN, bool isEncCert, const std::string& certB64) {
    return Guarded(__func__, [&] {
        return QXCheckCertAndShowTipsMgr(CCertManage::GetInstance(), certSN, isEncCert, certB64);
    });
}

int QX_SetIsEnabledCheckCert(int isEnabledCheckCert) {
    return Guarded(__func__, [&] {
        CCertManage::GetInstance().SetIsEnabledCheckCert(isEnabledCheckCert);
        QX_LOG(2, "m_IsEnabledCheckCert:%d", isEnabledCheckCert);
        return 0;
    });
}

void QXTipsResetForTest() {
    std::lock_guard<std::mutex> guard(TipsLock());
    ServiceCheckCache().clear();
    RejectedSerialCache().clear();
    LastTipTimeMap().clear();
}

void QXTipsSetLastTipTimeForTest(const std::string& certSN, int64_t time) {
    std::lock_guard<std::mutex> guard(TipsLock());
    LastTipTimeMap()[certSN] = time;
}

bool QXTipsIsRejectedForTest(const std::string& serial) { return IsRejected(serial); }
