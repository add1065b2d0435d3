// The certificate-service query and the process-wide cache of its accepted replies.
#include "QXCertToolsService.h"

#include "QXErrorCodes.h"
#include "QXServerApi.h"
#include "QXUtils.h"

namespace {

// Made by a static initialiser so that it exists before any caller's thread can reach it.
CServiceCheckCache g_serviceCheckCache;

bool ukeyMatches(const QX_CheckCertData& entry, const std::string& ukeySN) {
    // An empty token serial names no token: it must not pick another certificate's entry.
    return !ukeySN.empty() && WRX_Compare(entry.ukeyNum, ukeySN, true) == 0;
}

int parseServiceReply(const std::string& certSN, const std::string& ukeySN, const std::string& reply,
                      QX_CheckCertData& data) {
    Json::Value root;
    if (!WRX_ParseJson(reply, root) || !root.isObject()) return QX_ERR_JSON;
    data.hasReply = true;

    const Json::Value& source = root["transactSource"];
    if (source.isString()) data.transactSource = source.asString();
    if (data.transactSource.empty() || WRX_Compare(data.transactSource, "unknown", true) == 0)
        return QX_ERR_SERVICE_NOT_MANAGED;

    const Json::Value& endTime = root["serviceEndTime"];
    if (endTime.isInt64()) data.serviceEndTime = endTime.asInt64() / 1000;
    const Json::Value& transactUrl = root["transactUrl"];
    if (transactUrl.isString()) data.transactUrl = transactUrl.asString();
    const Json::Value& manageUrl = root["ukeyManageUrl"];
    if (manageUrl.isString()) data.ukeyManageUrl = manageUrl.asString();

    if (!ukeySN.empty()) data.ukeyNum = ukeySN;
    const Json::Value& ukeyNum = root["ukeyNum"];
    if (data.ukeyNum.empty() && ukeyNum.isString()) data.ukeyNum = ukeyNum.asString();

    if (!certSN.empty()) data.certSN = certSN;
    const Json::Value& replySN = root["certSN"];
    if (data.certSN.empty() && replySN.isString()) data.certSN = replySN.asString();

    const Json::Value& valid = root["serviceValid"];
    if (valid.isBool()) data.serviceValid = valid.asBool();
    return 0;
}

}  // namespace

CServiceCheckCache& CServiceCheckCache::Instance() { return g_serviceCheckCache; }

bool CServiceCheckCache::Insert(const std::string& certSN, const QX_CheckCertData& data) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_map.emplace(certSN, data).second;
}

void CServiceCheckCache::Replace(const std::string& certSN, const QX_CheckCertData& data) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_map[certSN] = data;
}

bool CServiceCheckCache::Find(const std::string& certSN, const std::string& ukeySN, QX_CheckCertData& data) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_map.find(certSN);
    if (it == m_map.end()) {
        for (it = m_map.begin(); it != m_map.end(); ++it)
            if (ukeyMatches(it->second, ukeySN)) break;
    }
    if (it == m_map.end()) return false;
    it->second.certEndTime = data.certEndTime;
    data = it->second;
    return true;
}

bool CServiceCheckCache::HasUkey(const std::string& ukeySN) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& entry : m_map)
        if (ukeyMatches(entry.second, ukeySN)) return true;
    return false;
}

size_t CServiceCheckCache::Size() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_map.size();
}

void CServiceCheckCache::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_map.clear();
}

bool FindCheckCertCache(const std::string& certSN, const std::string& ukeySN, QX_CheckCertData& data) {
    return CServiceCheckCache::Instance().Find(certSN, ukeySN, data);
}

int QX_CheckCertByService(const char* certSN, const char* ukeySN, QX_CheckCertData& data) {
    const std::string cert = certSN ? certSN : "";
    const std::string ukey = ukeySN ? ukeySN : "";
    QX_LOG(1, "certSN:%s, ukeySN:%s", cert.c_str(), ukey.c_str());
    std::string reply;
    int lRes = 0;
    try {
        lRes = QXSER_CertServiceQuery(certSN, ukeySN, &reply);
        if (lRes == 0) lRes = parseServiceReply(cert, ukey, reply, data);
    } catch (...) {
        lRes = QX_ERR_JSON;
    }
    if (lRes != 0) QX_LOG(4, "serviceInfo:%s", reply.c_str());
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}
