// Firewall authorisations of programs. This machine has no per-program firewall rules, so the
// allow-list lives in $QX_HOME/firewall.json:
//   {"rules": [{"path": "<full program path>", "name": "<program name>"}, ...]}
// A program is let through when a rule names its path (compared without regard to ASCII case,
// as program paths are on the systems the rules come from).
#include "QXUtils.h"

#include <mutex>

#include "FileLock.h"

namespace {

std::mutex g_fwLock;

std::string rulesPath() { return WRX_GetDataRoot() + "firewall.json"; }

using qxutils::FileLock;

enum class Load { Ok, Missing, Broken };

// A missing file is an empty list; a file that is not our document is left alone.
Load loadRules(Json::Value& doc) {
    std::string path = rulesPath();
    doc = Json::Value(Json::objectValue);
    doc["rules"] = Json::Value(Json::arrayValue);
    if (!WRX_Exists(path)) return Load::Missing;
    Json::Value v;
    if (!WRX_ParseJson(WRX_ReadAll(path), v) || !v.isObject()) return Load::Broken;
    const Json::Value* rules = v.find("rules", "rules" + 5);
    if (rules && !rules->isArray() && !rules->isNull()) return Load::Broken;
    if (!rules || rules->isNull()) v["rules"] = Json::Value(Json::arrayValue);
    doc = v;
    return Load::Ok;
}

bool hasRule(const Json::Value& doc, const std::string& path) {
    for (const auto& r : doc["rules"]) {
        std::string p;
        if (r.isObject() && WRX_GetJsonValue(r, "path", p, "") && WRX_Compare(p, path, true) == 0) return true;
    }
    return false;
}

}  // namespace

bool QX_CheckSoftWareCrossFireAuthorized(const std::wstring& path, const std::wstring& name) {
    try {
        std::string p = WRX_WideCharToUtf8(path);
        if (p.empty()) {
            QX_LOG(1, "empty path");
            return false;
        }
        std::lock_guard<std::mutex> g(g_fwLock);
        Json::Value doc;
        if (loadRules(doc) == Load::Broken) {
            QX_LOG(0, "firewall rules unreadable:%s", rulesPath().c_str());
            return false;
        }
        bool ok = hasRule(doc, p);
        QX_LOG(2, "path:%s, authorized:%d", p.c_str(), ok ? 1 : 0);
        return ok;
    } catch (...) {
        QX_LOG(0, "exception");
        return false;
    }
}

bool QX_AddSoftWareCrossFireWall(const std::wstring& path, const std::wstring& name) {
    try {
        std::string p = WRX_WideCharToUtf8(path);
        std::string n = WRX_WideCharToUtf8(name);
        if (p.empty()) {
            QX_LOG(1, "empty path");
            return false;
        }
        if (n.empty()) n = WRX_GetBaseName(p);
        std::lock_guard<std::mutex> g(g_fwLock);
        WRX_MakeDirs(WRX_GetDataRoot());
        FileLock lock(WRX_GetDataRoot() + ".firewall.json.lock");
        Json::Value doc;
        if (loadRules(doc) == Load::Broken) {
            // Never overwrite rules we cannot read.
            QX_LOG(0, "firewall rules unreadable, not changed:%s", rulesPath().c_str());
            return false;
        }
        if (hasRule(doc, p)) {
            QX_LOG(2, "already authorized:%s", p.c_str());
            return true;
        }
        Json::Value rule(Json::objectValue);
        rule["path"] = p;
        rule["name"] = n;
        doc["rules"].append(rule);
        bool ok = WRX_WriteAll(rulesPath(), WRX_JsonWrite(doc));
        QX_LOG(1, "path:%s, name:%s, added:%d", p.c_str(), n.c_str(), ok ? 1 : 0);
        return ok;
    } catch (...) {
        QX_LOG(0, "exception");
        return false;
    }
}
