// Environment check group 5: can the maker's service be reached over HTTP from here.
#include <string>

#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"

namespace {

// Deployment settings; the defaults only name the service's usual place.
const char* const kDefaultWebServiceBase = "https://localhost";
const char* const kDefaultSealServiceHost = "https://localhost";

// The client whose checks go to the web service instead of the seal service.
const char* const kWebServiceClient = "ZelmoraV5_PXR";

std::string serviceUrl(const std::string& appName) {
    std::string a, b;
    if (appName == kWebServiceClient) {
        WRX_GetConfigByKey("QXServerApi", "CertServiceQuery", a, kDefaultWebServiceBase);
        WRX_GetConfigByKey("QXServerApi", "CertServiceQueryUri", b, "/v3/bid-sign/timestamp");
        return a + b;
    }
    WRX_GetConfigByKey("REZaraZuvodazoruVada", "ServerHost", a, kDefaultSealServiceHost);
    WRX_GetConfigByKey("REZaraZuvodazoruVada", "ServerPort", b, "443");
    return a + ":" + b;
}

}  // namespace

int QX_CheckNetwork(const QXCheckItem& item, Json::Value& result) {
    QX_LOG(1, "url:%s", item.extInfo.c_str());
    std::string url = item.extInfo.empty() ? serviceUrl(item.appName) : item.extInfo;

    QXReqResult reply;
    CWRXHttp http;
    int callRes = http.Get(url, "", "", &reply, 1, nullptr);
    int httpCode = callRes != 0 ? callRes : reply.code;
    int errorCode = httpCode != 0 ? (int)QX_ERR_ENV_NETWORK : 0;

    Json::Value v = QXEnvCheckResult(item.groupID, item.extInfo, errorCode,
                                     WRX_WideCharToUtf8(L"网络检测正常"), 0);
    if (errorCode != 0) v["repairTips"] = WRX_WideCharToUtf8(L"请检查网络是否正常");
    std::string detail = v["errorMsg"].asString() + "\r\n" + WRX_WideCharToUtf8(L"服务器地址:") + url;
    if (errorCode != 0) detail += "\r\n" + WRX_GetErrorMsg(httpCode, true);
    v["detailMsg"] = detail;
    result.append(v);

    QX_LOG(1, "lRes:%d", 0);
    return 0;
}
