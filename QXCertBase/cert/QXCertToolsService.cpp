// The certificate-service query.
#include "QXCertTools.h"

#include "QXErrorCodes.h"
#include "QXServerApi.h"
#include "QXUtils.h"

namespace {

// Fills data field by field, so a failing return can leave it partly filled: hasReply is already
// true when the answer is "not managed". The type tests make a missing or mistyped member keep the
// value data had before.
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
    // Drops the last three digits: 1700000000123 is kept as 1700000000.
    if (endTime.isInt64()) data.serviceEndTime = endTime.asInt64() / 1000;
    const Json::Value& transactUrl = root["transactUrl"];
    if (transactUrl.isString()) data.transactUrl = transactUrl.asString();
    const Json::Value& manageUrl = root["ukeyManageUrl"];
    if (manageUrl.isString()) data.ukeyManageUrl = manageUrl.asString();

    // The serial the caller asked about takes precedence; the reply's value is used only while the
    // field is still empty. certSN below follows the same order.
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

// Null serials become empty strings for the log and the parser, while the query itself receives
// the original pointers.
int QX_CheckCertByService(const char* certSN, const char* ukeySN, QX_CheckCertData& data) {
    const std::string cert = certSN ? certSN : "";
    const std::string ukey = ukeySN ? ukeySN : "";
    QX_LOG(1, "certSN:%s, ukeySN:%s", cert.c_str(), ukey.c_str());
    std::string reply;
    int lRes = 0;
    // Turns any exception from the query or the parser into an error code, so none reaches the
    // caller.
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
