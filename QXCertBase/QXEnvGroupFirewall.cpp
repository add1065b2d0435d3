// Environment check group 9: the client's local services let through the firewall.
#include <string>
#include <vector>

#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"

namespace {

const char kFirewallTips[] = "客户端服务未添加到系统防火墙,是否添加";

// Check, repair and comparison all use the pair: a service is identified by its name and full path
// together.
struct Service {
    std::wstring name;
    std::wstring path;
};

// The three services in their fixed order, with their full paths as installed now.
std::vector<Service> clientServices() {
    return {
        {L"qxnginx.exe", QX_FormartPath(WRX_GetQXNginxDir(), L"qxnginx.exe")},
        {L"QXFCGI.exe", QX_FormartPath(WRX_GetQXFCGIDir(), L"QXFCGI.exe")},
        {L"QXOFDFCGI.exe", QX_FormartPath(WRX_GetQXOFDFCGIDir(), L"QXOFDFCGI.exe")},
    };
}

// The repair document comes back from the client and may have been edited: only the
// client's own services, at the paths they are installed at, are let through.
bool isClientService(const std::vector<Service>& services, const std::wstring& name, const std::wstring& path) {
    // Both texts must match exactly, letter case included. The check lists these same strings as
    // UTF-8, which is what the repair converts back before comparing.
    for (const auto& s : services)
        if (s.name == name && s.path == path) return true;
    return false;
}

}  // namespace

// One blocked service is enough to fail the group: with two of three let through, the list holds
// the third alone and isSupportRepair is 1. The return value is always 0; callers read errorCode
// in the appended object.
int QX_CheckClientServerFirewall(const QXCheckItem& item, Json::Value& results) {
    QX_LOG(1, "data.extInfo:%s", item.extInfo.c_str());
    int code = 0;
    int isSupportRepair = 0;
    Json::Value list(Json::arrayValue);
    for (const auto& s : clientServices()) {
        if (QX_CheckSoftWareCrossFireAuthorized(s.path, s.name)) continue;
        code = QX_ERR_ENV_FIREWALL;
        isSupportRepair = 1;
        Json::Value e(Json::objectValue);
        e["name"] = WRX_WideCharToUtf8(s.name);
        e["path"] = WRX_WideCharToUtf8(s.path);
        list.append(e);
    }
    Json::Value v(Json::objectValue);
    v["groupID"] = item.groupID;
    v["extInfo"] = item.extInfo;
    v["errorCode"] = code;
    v["errorMsg"] = WRX_GetErrorMsg(code, true);
    v["isSupportRepair"] = isSupportRepair;
    // The list is added only when there is something to repair. QX_RepairClientServerFirewall
    // later reads it back under this same key, so the two must change together.
    if (isSupportRepair == 1) {
        v["clientServerList"] = list;
        v["repairTips"] = kFirewallTips;
    }
    results.append(v);
    QX_LOG(1, "lRes:%d", code);
    return 0;
}

int QX_RepairClientServerFirewall(const QXRepairItem& item, Json::Value& results) {
    int code = 0;
    const Json::Value* list = item.checkResult.isObject()
                                  ? item.checkResult.find("clientServerList", "clientServerList" + 16)
                                  : nullptr;
    // Without repair support or a list that is an array, nothing is added to the firewall and code
    // stays 0.
    if (QXEnvIsSupportRepair(item) == 1 && list && list->isArray()) {
        std::vector<Service> services = clientServices();
        for (const auto& e : *list) {
            std::string name, path;
            // An entry that is no object leaves both texts empty. They match none of the client's
            // services, so it is refused below like a foreign one.
            if (e.isObject()) {
                WRX_GetJsonValue(e, "name", name, "");
                WRX_GetJsonValue(e, "path", path, "");
            }
            std::wstring wname = WRX_Utf8ToWideChar(name), wpath = WRX_Utf8ToWideChar(path);
            // A refused or failed entry marks the whole repair as failed, but the loop goes on so
            // that the remaining services still get added. No later success sets code back to 0.
            if (!isClientService(services, wname, wpath)) {
                QX_LOG(1, "not a client service, not added: name:%s, path:%s", name.c_str(), path.c_str());
                code = QX_ERR_ENV_REPAIR_FAILED;
                continue;
            }
            if (!QX_AddSoftWareCrossFireWall(wpath, wname)) {
                QX_LOG(1, "QX_AddSoftWareCrossFireWall failed: %s", path.c_str());
                code = QX_ERR_ENV_REPAIR_FAILED;
            }
        }
    }
    results.append(QXEnvRepairResult(item, code));
    QX_LOG(1, "lRes:%d", code);
    return 0;
}
