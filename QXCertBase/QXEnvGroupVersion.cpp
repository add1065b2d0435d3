// Environment check group 1: the client's version against the update server's, and the
// client's files against its file list; the repairs start the updater or download, verify
// and run the full installer.
#include <climits>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"
#include "WinTrust.h"

namespace {

const char kUpdateSection[] = "QXUpdate";
const size_t kProfileBuffer = 8192;

std::string updateUrl() {
    std::string url;
    WRX_GetConfigByKey(kUpdateSection, "UpdateUrl", url, "");
    return url;
}

// The update address's folder: the address up to its last '/' (an address without one is
// used whole).
std::string updateDirUrl(const std::string& url) {
    size_t slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(0, slash);
}

std::string readProfile(const std::string& section, const char* key, const std::string& iniPath) {
    std::vector<char> buf(kProfileBuffer, '\0');
    WRX_ReadProfileString(section.c_str(), key, "", buf.data(), (int)buf.size(), iniPath.c_str());
    return std::string(buf.data());
}

// The installer's signature, checked with the platform's code-signature verification.
bool signatureVerifies(const std::wstring& path) {
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG r = WinVerifyTrust(nullptr, &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    QX_LOG(r == 0 ? 2 : 1, "WinVerifyTrust:0x%08X", (unsigned)r);
    return r == 0;
}

}  // namespace

uint32_t QX_PopVersionNumber(std::string& version) {
    size_t i = 0;
    while (i < version.size() && !(version[i] >= '0' && version[i] <= '9')) ++i;
    uint64_t n = 0;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9') {
        // A run longer than 32 bits stays at the largest number.
        n = n * 10 + (uint64_t)(version[i] - '0');
        if (n > UINT32_MAX) n = UINT32_MAX;
        ++i;
    }
    version.erase(0, i);
    return (uint32_t)n;
}

int32_t QX_CompareVersion(std::string a, std::string b) {
    while (!a.empty() || !b.empty()) {
        uint32_t x = QX_PopVersionNumber(a);
        uint32_t y = QX_PopVersionNumber(b);
        if (x == y) continue;
        // The difference of the parts, kept within 32 bits with its sign.
        int64_t d = (int64_t)x - (int64_t)y;
        if (d > INT32_MAX) return INT32_MAX;
        if (d < INT32_MIN) return INT32_MIN;
        return (int32_t)d;
    }
    return 0;
}

int32_t QX_CompareVersionW(const std::wstring& a, const std::wstring& b) {
    return QX_CompareVersion(WRX_WideCharToUtf8(a), WRX_WideCharToUtf8(b));
}

int QX_GetLocalVersionInfo(std::string& version, std::string& projectID) {
    version.clear();
    projectID.clear();
    Json::Value info;
    if (WRX_ParseJson(WRX_GetVersionInfoA(), info) && info.isObject()) {
        WRX_GetJsonValue(info, "version", version, "");
        WRX_GetJsonValue(info, "projectID", projectID, "");
    }
    return 0;
}

int QX_GetServerVersionInfo(const std::string& section, std::string& clientVersion, std::string& clientDownloadUrl) {
    CWRXHttp http;
    QXReqResult reply;
    int lRes = http.Get(updateUrl(), "", "", &reply, 1, nullptr);
    // An error page is no version file.
    if (lRes == 0 && reply.code != 0) lRes = QX_ERR_SERVER_HTTP_STATUS;
    if (lRes != 0) {
        QX_LOG(1, "lRes:%d", lRes);
        return lRes;
    }
    std::string path = WRX_CreateFile("");
    if (path.empty() || !WRX_WriteAll(path, reply.text3)) {
        if (!path.empty()) WRX_DeleteFileEx(path);
        QX_LOG(1, "lRes:%d", (int)QX_ERR_TEMP_FILE);
        return QX_ERR_TEMP_FILE;
    }
    clientVersion = readProfile(section, "clientVersion", path);
    clientDownloadUrl = readProfile(section, "clientDownloadUrl", path);
    WRX_DeleteFileEx(path);
    QX_LOG(1, "lRes:%d", 0);
    return 0;
}

int QX_CheckVersion(const QXCheckItem& item, Json::Value& result) {
    std::string local, projectID, server, downloadUrl;
    QX_GetLocalVersionInfo(local, projectID);
    // An update server that cannot be reached leaves the server version empty: up to date.
    QX_GetServerVersionInfo(projectID, server, downloadUrl);
    bool older = QX_CompareVersion(local, server) < 0;
    int code = older ? (int)QX_ERR_ENV_CLIENT_OLD : 0;
    Json::Value v = QXEnvCheckResult(item.groupID, "1", code, WRX_WideCharToUtf8(L"已是最新版本"), older ? 1 : 0);
    std::string detail = v["errorMsg"].asString() + "\r\n" + WRX_WideCharToUtf8(L"当前版本:") + local;
    if (older) {
        v["repairTips"] = WRX_WideCharToUtf8(L"更新需要关闭UKey驱动,部分情况可能需重启电脑");
        detail += "\r\n" + WRX_WideCharToUtf8(L"最新版本:") + server;
    }
    v["detailMsg"] = detail;
    result.append(v);
    return 0;
}

int QX_CheckFile(const QXCheckItem& item, Json::Value& result) {
    std::wstring dir = QXEnvClientDir();
    std::wstring listPath = dir + L"FileInfo.dat";
    std::string text;
    if (WRX_Exists(listPath)) {
        text = WRX_ReadAll(listPath);
    } else {
        CWRXHttp http;
        QXReqResult reply;
        if (http.Get(updateDirUrl(updateUrl()) + "/FileInfo.dat", "", "", &reply, 1, nullptr) == 0 && reply.code == 0)
            text = reply.text3;
    }
    int code = QX_ERR_ENV_FILES_MISSING;
    std::vector<std::string> missing;
    Json::Value doc;
    const Json::Value* list = nullptr;
    if (WRX_ParseJson(text, doc)) list = QXEnvMember(doc, "fileList");
    if (list && list->isArray()) {
        for (const Json::Value& entry : *list) {
            if (!entry.isString()) {
                QX_LOG(1, "%s", "a file list entry that is not a path is passed over");
                continue;
            }
            std::wstring full = dir + WRX_Utf8ToWideChar(entry.asString());
            if (!WRX_Exists(full)) missing.push_back(WRX_WideCharToUtf8(full));
        }
        code = missing.empty() ? 0 : (int)QX_ERR_ENV_FILES_MISSING;
    }
    // No readable list: the list itself is what is missing.
    if (code != 0 && missing.empty()) missing.push_back(WRX_WideCharToUtf8(listPath));
    Json::Value v = QXEnvCheckResult(item.groupID, "2", code, WRX_WideCharToUtf8(L"客户端文件未缺失"), code != 0);
    std::string detail = v["errorMsg"].asString();
    if (code != 0) {
        v["repairTips"] = WRX_WideCharToUtf8(L"客户端文件缺失,需重新安装");
        for (const auto& m : missing) detail += "\r\n" + m;
    }
    v["detailMsg"] = detail;
    result.append(v);
    return 0;
}

int QX_CheckVersionAndFile(const QXCheckItem& item, Json::Value& result) {
    QX_LOG(1, "extInfo:%s", item.extInfo.c_str());
    int lRes = 0;
    if (item.extInfo == "0") {
        QX_CheckVersion(item, result);
        QX_CheckFile(item, result);
    } else if (item.extInfo == "1") {
        QX_CheckVersion(item, result);
    } else if (item.extInfo == "2") {
        QX_CheckFile(item, result);
    } else {
        lRes = QX_ERR_PARAM;
    }
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int QX_RepairVersion(const QXRepairItem& item, Json::Value& result) {
    int code = 0;
    if (QXEnvIsSupportRepair(item) == 1) {
        std::wstring path = QXEnvClientDir() + L"ZelmoraUpdater.exe";
        if (!QXEnvProgramExists(path))
            code = QX_ERR_FILE_MISSING;
        else if (WRX_LaunchFile(path, L"", L"runas", 0, 0xFFFFFFFFu) == 0)
            code = QX_ERR_ENV_LAUNCH;
    }
    result.append(QXEnvRepairResult(item, code));
    QX_LOG(1, "lRes:%d", code);
    return code;
}

int QX_RepairFile(const QXRepairItem& item, Json::Value& result) {
    int code = 0;
    if (QXEnvIsSupportRepair(item) == 1) {
        std::string local, projectID, server, downloadUrl;
        QX_GetLocalVersionInfo(local, projectID);
        code = QX_GetServerVersionInfo(projectID, server, downloadUrl);
        std::string base = code == 0 ? WRX_CreateFile("") : std::string();
        if (code == 0 && base.empty()) code = QX_ERR_TEMP_FILE;
        if (code == 0) {
            std::string target = base + ".exe";
            Json::Value opts(Json::objectValue);
            opts["fileName"] = target;
            CWRXHttp http;
            QXReqResult reply;
            code = http.Get(downloadUrl, WRX_JsonWrite(opts), "", &reply, 3, nullptr);
            if (code == 0 && reply.code != 0) {
                QX_LOG(1, "download answered with status %d", (int)reply.code);
                code = QX_ERR_SERVER_HTTP_STATUS;
            }
            std::wstring wtarget = WRX_Utf8ToWideChar(target);
            if (code == 0 && !WRX_Exists(wtarget)) code = QX_ERR_FILE_MISSING;
            // A downloaded program runs only when its publisher's signature verifies.
            if (code == 0 && !signatureVerifies(wtarget)) code = QX_ERR_ENV_LAUNCH;
            if (code == 0 && (chmod(target.c_str(), 0700) != 0 || WRX_LaunchFile(wtarget, L"", L"", 0, 0xFFFFFFFFu) == 0))
                code = QX_ERR_ENV_LAUNCH;
            // The installer has ended (or never started): neither file is kept.
            WRX_DeleteFileEx(target);
            WRX_DeleteFileEx(base);
        }
    }
    result.append(QXEnvRepairResult(item, code));
    QX_LOG(1, "lRes:%d", code);
    return code;
}

int QX_RepairVersionAndFile(const QXRepairItem& item, Json::Value& result) {
    QX_LOG(1, "extInfo:%s", item.extInfo.c_str());
    int lRes = QX_ERR_PARAM;
    if (item.extInfo == "1")
        lRes = QX_RepairVersion(item, result);
    else if (item.extInfo == "2")
        lRes = QX_RepairFile(item, result);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}
