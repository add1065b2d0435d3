// Environment check group 4: driver processes of other vendors' token software that conflict
// with the client's drivers, in configured groups; the repair ends the reported groups and
// restarts the ZJCA key manager.
#include <map>
#include <set>
#include <string>

#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"

namespace {

const char kToolSection[] = "QXRepairTool";
const char kDefaultGroups[] =
    "Epoint_ADM.exe|Epoint_CLT.exe;GXClient.exe|gxSer.exe|ClientServer.exe;eqsvc-mt.exe|sicwtray.exe";

std::string keyManagerPath() {
    std::string path;
    WRX_GetConfigByKey("QXClientService", "ZJCA_CMT", path, "%ProgramFiles%\\ZJCA\\VUZI DUD\\VIZUZarArarizu.exe");
    return path;
}

bool isRunning(const std::wstring& name) {
    uint32_t pid = 0;
    return WRX_GetProcessIDByName(name, pid) && pid != 0;
}

// The names of {"IgnoreCheck": [...]}; none for any other text.
std::set<std::wstring> ignoredNames(const std::string& extInfo) {
    std::set<std::wstring> out;
    Json::Value v;
    if (extInfo.empty() || !WRX_ParseJson(extInfo, v) || !v.isObject()) return out;
    const Json::Value* list = QXEnvMember(v, "IgnoreCheck");
    if (!list || !list->isArray()) return out;
    for (const auto& e : *list)
        if (e.isString()) out.insert(WRX_Utf8ToWideChar(e.asString()));
    return out;
}

}  // namespace

int QX_AutoRepairDrive() {
    std::string names;
    WRX_GetConfigByKey(kToolSection, "AutoRepairDrive", names, "");
    if (names.empty()) {
        QX_LOG(1, "lRes:%d, strAutoRepairDrive:%s", 0, names.c_str());
        return 0;
    }
    bool ended = false;
    for (const auto& name : WRX_Split(WRX_Utf8ToWideChar(names), L"|", true)) {
        if (!isRunning(name)) continue;
        WRX_KillProcessByName(name);
        ended = true;
    }
    if (ended) WRX_ReStartAppEx(keyManagerPath(), L"/AutoRun");
    QX_LOG(1, "lRes:%d, strAutoRepairDrive:%s", 0, names.c_str());
    return 0;
}

int QX_GetThirdPartDriveGroups(std::map<int, std::wstring>& groups) {
    groups.clear();
    std::string text;
    WRX_GetConfigByKey(kToolSection, "ThirdPartyDirve", text, kDefaultGroups);
    int n = 0;
    for (const auto& g : WRX_Split(WRX_Utf8ToWideChar(text), L";", true)) groups[++n] = g;
    return 0;
}

int QX_GetRunningThirdPartProcess(const std::wstring& group, const std::string& extInfo, std::string& running) {
    running.clear();
    int lRes = 0;
    std::set<std::wstring> ignored = ignoredNames(extInfo);
    for (const auto& name : WRX_Split(group, L"|", true)) {
        if (ignored.count(name) || !isRunning(name)) continue;
        if (!running.empty()) running += " ";
        running += WRX_WideCharToUtf8(name);
        lRes = QX_ERR_ENV_CONFLICT_PROCESS;
    }
    return lRes;
}

int QX_KillProcessGroup(const std::wstring& group) {
    for (const auto& name : WRX_Split(group, L"|", true)) WRX_KillProcessByName(name);
    return 0;
}

int QX_CheckThirdPartDirve(const QXCheckItem& item, Json::Value& results) {
    QX_AutoRepairDrive();
    QX_LOG(1, "extInfo:%s", item.extInfo.c_str());
    std::map<int, std::wstring> groups;
    QX_GetThirdPartDriveGroups(groups);
    int code = 0;
    Json::Value info(Json::arrayValue);
    for (const auto& g : groups) {
        std::string running;
        code |= QX_GetRunningThirdPartProcess(g.second, item.extInfo, running);
        if (running.empty()) continue;
        Json::Value e(Json::objectValue);
        e["id"] = g.first;
        e["msg"] = running;
        info.append(e);
    }
    Json::Value v = QXEnvCheckResult(item.groupID, item.extInfo, code, WRX_WideCharToUtf8(L"未检测到冲突的第三方驱动"),
                                     code != 0);
    std::string detail = v["errorMsg"].asString();
    if (code != 0) {
        std::string tips = WRX_WideCharToUtf8(L"修复需要关闭冲突的驱动,可能导致相应的UKey证书无法正常使用");
        v["repairTips"] = tips;
        v["thirdPartInfo"] = info;
        detail += "\r\n" + tips;
    }
    v["detailMsg"] = detail;
    results.append(v);
    QX_LOG(1, "lRes:%d", code);
    return 0;
}

int QX_RepairThirdPartDirve(const QXRepairItem& item, Json::Value& results) {
    if (QXEnvIsSupportRepair(item) == 1) {
        const Json::Value* info = QXEnvMember(item.checkResult, "thirdPartInfo");
        if (info && info->isArray()) {
            // Numbers select configured groups only: the names always come from the settings.
            std::map<int, std::wstring> groups;
            QX_GetThirdPartDriveGroups(groups);
            for (const auto& e : *info) {
                int id = 0;
                WRX_GetJsonValue(e, "id", id, 0);
                auto g = groups.find(id);
                if (g != groups.end()) QX_KillProcessGroup(g->second);
            }
        }
        WRX_ReStartApp(keyManagerPath());
    }
    results.append(QXEnvRepairResult(item, 0));
    QX_LOG(1, "lRes:%d", 0);
    return 0;
}
