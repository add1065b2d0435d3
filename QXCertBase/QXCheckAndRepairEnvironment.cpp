// Environment check and repair exports: the request and result documents, the dispatch by
// group number, and share-memory mode (checks handed to the repair tool).
#include "QXCheckAndRepairEnvironment.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "QXShareMemoryMgr.h"
#include "QXUtils.h"
#include "WinShm.h"

namespace {

struct GroupRow {
    const char* groupID;
    bool hasRepair;
    QXEnvGroupFunctions own;        // the group's functions
    QXEnvGroupFunctions functions;  // what runs now (a host or test may replace them)
};

#define QX_GROUP(id, check, repair) {id, repair != nullptr, {check, repair}, {check, repair}}
GroupRow g_groups[] = {
    QX_GROUP("1", QX_CheckVersionAndFile, QX_RepairVersionAndFile),
    QX_GROUP("2", QX_CheckUKeyDrive, QX_RepairUKeyDrive),
    QX_GROUP("3", QX_CheckCSPCert, QX_RepairCSPCert),
    QX_GROUP("4", QX_CheckThirdPartDirve, QX_RepairThirdPartDirve),
    QX_GROUP("5", QX_CheckNetwork, nullptr),
    QX_GROUP("6", QX_CheckGetCertList, nullptr),
    QX_GROUP("7", QX_CheckCertFunc, nullptr),
    QX_GROUP("8", QX_CheckRootCert, QX_RepairRootCert),
    QX_GROUP("9", QX_CheckClientServerFirewall, QX_RepairClientServerFirewall),
    QX_GROUP("10", QX_CheckWebSignPDF, QX_RepairWebSignPDF),
};
#undef QX_GROUP
// Guards the functions of the rows, which QXEnvSetGroupFunctions can replace at run time. It is
// held only while a row is copied or changed, never while a group function runs, so a slow check
// does not block the table.
std::mutex g_groupsLock;

// The caller must hold g_groupsLock while it uses the returned row. The number is compared as
// text, so "05" does not find row "5".
GroupRow* findRow(const std::string& groupID) {
    for (auto& row : g_groups)
        if (groupID == row.groupID) return &row;
    return nullptr;
}

// The row's functions as they stand now; false when groupID has no row.
bool lookup(const std::string& groupID, bool& hasRepair, QXEnvGroupFunctions& functions) {
    // Both pointers are copied under one lock, so the caller gets a check and a repair of the same
    // registration even if the row is replaced right after. The output arguments are left as they
    // were when the group is unknown.
    std::lock_guard<std::mutex> g(g_groupsLock);
    GroupRow* row = findRow(groupID);
    if (!row) return false;
    hasRepair = row->hasRepair;
    functions = row->functions;
    return true;
}

// A group function that throws has not run: its item counts as unusable.
template <class F>
int runGroup(const char* what, const std::string& groupID, F&& body) {
    // Turns an exception into a return code so that the dispatcher's loop goes on with the next
    // item. Objects the group appended before it threw stay in the array. bad_alloc derives from
    // std::exception, so its handler has to stand first.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        QX_LOG(0, "%s of group %s: out of memory", what, groupID.c_str());
        return QX_ERR_NO_MEMORY;
    } catch (const std::exception& e) {
        QX_LOG(0, "%s of group %s: %s", what, groupID.c_str(), e.what());
        return QX_ERR_PARAM;
    } catch (...) {
        QX_LOG(0, "%s of group %s: unexpected exception", what, groupID.c_str());
        return QX_ERR_PARAM;
    }
}

// No exception leaves an export; the output stays empty then.
template <class F>
int guarded(const char* func, std::string& out, F&& body) {
    // func is passed in because __func__ in this template would name guarded instead of the
    // export. The catch blocks must not throw themselves, hence the plain clear and the fixed
    // texts.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        out.clear();
        QX_WriteLog(0, "<%s [%d] - %s> <%s>", __FILE__, __LINE__, func, "out of memory");
        return QX_ERR_NO_MEMORY;
    } catch (...) {
        out.clear();
        QX_WriteLog(0, "<%s [%d] - %s> <%s>", __FILE__, __LINE__, func, "unexpected exception");
        return QX_ERR_PARAM;
    }
}

const Json::Value& member(const Json::Value& object, const char* key) {
    static const Json::Value null;
    const Json::Value* v = QXEnvMember(object, key);
    return v ? *v : null;
}

// ---- share-memory mode ---------------------------------------------------------------

std::atomic<bool> g_shareMemoryMode{false};

const char kSection[] = "QXCertBase";
// Seconds a parent waits for each fill of the child's answer; 0: as long as the child lives.
const char kTimeoutKey[] = "ShareMemoryTimeout";

// The channel is out of step (a fill went missing or the child stopped answering): the
// child goes, and the next check starts a new channel.
void resetChannel(QXShareMemoryMgr& mgr) {
    // Needs the manager's lock held by the caller. g_shareMemoryMode stays true on purpose of the
    // restart: the next delegateCheck finds no living peer and opens the channel again.
    mgr.EndPeerProcess();
    mgr.StopShareMemory();
}

// Hands the check to the child. false: run it in process.
bool delegateCheck(const std::string& jsonParam, std::string& checkResult) {
    QXShareMemoryMgr& mgr = QXShareMemoryMgr::Global();
    // Held from the liveness test to the reply, so that requests of several threads cannot
    // interleave and each reader gets the answer to its own request. It must be recursive, as the
    // restart below takes it again on this thread.
    std::lock_guard<std::recursive_mutex> g(mgr.Lock());
    // The mode is tested again here because another thread may have switched it off while this one
    // waited for the lock.
    if (!g_shareMemoryMode || mgr.IsSub()) return false;
    if (!mgr.IsPeerProcessAlive()) {
        QX_LOG(1, "%s", "child process gone: starting a new channel");
        // With pid 0 and no name, the restart uses this process's id and a fresh GUID. It clears
        // g_shareMemoryMode first and sets it again only on success, so a failed restart leaves
        // the mode off and later checks run in process.
        if (QX_AppEnvironmentUseShareMemory(true, false, 0, nullptr, nullptr) != 0) return false;
    }
    // Tested before anything is written, so an oversized request leaves the channel in step and
    // usable for the next check.
    if (!QXShareMemoryMgr::FitsFrame(jsonParam.size())) {
        QX_LOG(1, "request of %lu bytes is too large for the channel", (unsigned long)jsonParam.size());
        return false;
    }
    // Read for each request, so a changed setting counts from the next check on. Seconds become
    // milliseconds: 30 gives 30000, while 0 or a negative value gives 0, which is no time limit.
    int timeout = 0;
    WRX_GetConfigByKey(kSection, kTimeoutKey, timeout, 0);
    mgr.SetWaitLimit(timeout > 0 ? (uint32_t)timeout * 1000u : 0u);
    long written = mgr.WriteShareMemory(jsonParam);
    // A complete write reports the payload plus kFrameOverhead. Any other count means the child
    // has no whole request, and waiting for its reply would be pointless.
    if (written != (long)(jsonParam.size() + QXShareMemoryMgr::kFrameOverhead)) {
        QX_LOG(1, "request not handed over (%ld bytes)", written);
        resetChannel(mgr);
        return false;
    }
    std::string reply;
    long read = mgr.ReadShareMemory(reply);
    // A negative count means that no usable frame came, so a late answer could be taken for that
    // of the next request; the channel is therefore dropped. A count of 0 below is a complete but
    // empty frame, after which both sides are still in step and the channel is kept.
    if (read < 0) {
        QX_LOG(1, "%s", "no answer from the child");
        resetChannel(mgr);
        return false;
    }
    if (read == 0) {
        QX_LOG(1, "%s", "the child answered nothing: checking in process");
        return false;
    }
    checkResult.swap(reply);
    return true;
}

// The child's loop: a request in, its check result out, until the channel fails.
int serveRequests(QXShareMemoryMgr& mgr) {
    std::string request, response;
    // There is no regular way out: the loop ends only when a read or a write fails, and then with
    // QX_ERR_SHM_SERVING.
    for (;;) {
        if (mgr.ReadShareMemory(request) < 0) {
            QX_LOG(4, "%s", "ReadShareMemory failed");
            return QX_ERR_SHM_SERVING;
        }
        // The return code is not sent. A failed check leaves response empty, the parent reads 0
        // bytes and repeats the check in process, and that run gives its caller the real code.
        QX_AppEnvironmentCheck(request, response);
        if (!QXShareMemoryMgr::FitsFrame(response.size())) {
            // The parent checks in process when the answer is empty.
            QX_LOG(1, "answer of %lu bytes is too large for the channel", (unsigned long)response.size());
            response.clear();
        }
        long written = mgr.WriteShareMemory(response);
        if (written != (long)(response.size() + QXShareMemoryMgr::kFrameOverhead)) {
            QX_LOG(4, "WriteShareMemory failed (%ld bytes)", written);
            return QX_ERR_SHM_SERVING;
        }
        request.clear();
        response.clear();
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Group table and shared helpers
// ---------------------------------------------------------------------------------------

bool QXEnvSetGroupFunctions(const std::string& groupID, const QXEnvGroupFunctions& functions,
                            QXEnvGroupFunctions* previous) {
    std::lock_guard<std::mutex> g(g_groupsLock);
    GroupRow* row = findRow(groupID);
    if (!row) return false;
    if (previous) *previous = row->functions;
    row->functions.check = functions.check ? functions.check : row->own.check;
    row->functions.repair = functions.repair ? functions.repair : row->own.repair;
    return true;
}

Json::Value QXEnvCheckResult(const std::string& groupID, const std::string& extInfo, int errorCode,
                             const std::string& successMsg, int isSupportRepair) {
    Json::Value v(Json::objectValue);
    v["groupID"] = groupID;
    v["extInfo"] = extInfo;
    v["errorCode"] = errorCode;
    // successMsg counts only for errorCode 0; for any other code it is ignored in favour of the
    // code's own text.
    v["errorMsg"] = errorCode == 0 ? successMsg : WRX_GetErrorMsg(errorCode, true);
    v["isSupportRepair"] = isSupportRepair ? 1 : 0;
    return v;
}

Json::Value QXEnvRepairResult(const QXRepairItem& item, int errorCode) {
    Json::Value v(Json::objectValue);
    v["groupID"] = item.groupID;
    v["extInfo"] = item.extInfo;
    v["errorCode"] = errorCode;
    v["errorMsg"] = WRX_GetErrorMsg(errorCode, true);
    return v;
}

std::wstring QXEnvClientDir() { return WRX_GetModulePathW(nullptr); }

bool QXEnvProgramExists(const std::wstring& path) {
    if (WRX_Exists(path)) return true;
    // Programs are named without ".exe" here.
    const std::wstring exe = L".exe";
    return path.size() > exe.size() && WRX_Compare(path.substr(path.size() - exe.size()), exe, true) == 0 &&
           WRX_Exists(path.substr(0, path.size() - exe.size()));
}

const Json::Value* QXEnvMember(const Json::Value& object, const char* key) {
    return object.isObject() ? object.find(key, key + strlen(key)) : nullptr;
}

int QXEnvIsSupportRepair(const QXRepairItem& item) {
    int v = 0;
    WRX_GetJsonValue(item.checkResult, "isSupportRepair", v, 0);
    return v;
}

bool QXEnvIsShareMemoryMode() { return g_shareMemoryMode; }

void QXEnvEndShareMemoryChild() {
    QXShareMemoryMgr& mgr = QXShareMemoryMgr::Global();
    std::lock_guard<std::recursive_mutex> g(mgr.Lock());
    // Does nothing in the child, which must not end its own parent. In the parent the lock makes
    // this wait for an exchange running on another thread. The mode itself stays on.
    if (!g_shareMemoryMode || mgr.IsSub()) return;
    resetChannel(mgr);
}

// ---------------------------------------------------------------------------------------
// Dispatchers
// ---------------------------------------------------------------------------------------

int QX_AppEnvironmentCheckReal(const std::string& jsonParam, std::string& checkResult) {
    checkResult.clear();
    int lRes = QX_ERR_PARAM;
    QX_LOG(1, "jsonParam:%s", jsonParam.c_str());
    Json::Value root;
    if (WRX_ParseJson(jsonParam, root) && root.isObject()) {
        std::string appName;
        WRX_GetJsonValue(root, "appName", appName, "");
        std::vector<QXCheckItem> items;
        const Json::Value& list = member(root, "checkList");
        if (list.isArray()) {
            for (const Json::Value& entry : list) {
                QXCheckItem item;
                item.appName = appName;
                WRX_GetJsonValue(entry, "groupID", item.groupID, "");
                WRX_GetJsonValue(entry, "extInfo", item.extInfo, "");
                if (!item.groupID.empty()) items.push_back(std::move(item));
            }
        }
        Json::Value results(Json::arrayValue);
        for (const QXCheckItem& item : items) {
            bool hasRepair = false;
            QXEnvGroupFunctions fn;
            if (!lookup(item.groupID, hasRepair, fn)) continue;
            if (!fn.check) continue;
            lRes = runGroup("check", item.groupID, [&] { return fn.check(item, results); });
        }
        if (lRes == 0) {
            Json::Value doc(Json::objectValue);
            doc["checkResult"] = results;
            checkResult = WRX_JsonWrite(doc);
        }
    }
    QX_LOG(1, "lRes:%d, checkResult:%s", lRes, checkResult.c_str());
    return lRes;
}

int QX_AppEnvironmentCheck(const std::string& jsonParam, std::string& checkResult) {
    return guarded(__func__, checkResult, [&] {
        // The answer 0 is right for a delegated check because the child sends text only when its
        // own check returned 0. This first look at the mode avoids the lock for processes that do
        // not share memory; delegateCheck decides again under it.
        if (g_shareMemoryMode && !QXShareMemoryMgr::Global().IsSub() && delegateCheck(jsonParam, checkResult))
            return 0;
        return QX_AppEnvironmentCheckReal(jsonParam, checkResult);
    });
}

namespace {

int AppEnvironmentRepair(const std::string& checkResult, std::string& repairResult) {
    repairResult.clear();
    QX_LOG(1, "checkResult:%s", checkResult.c_str());
    int lRes = QX_ERR_PARAM;
    Json::Value root;
    std::vector<QXRepairItem> items;
    if (WRX_ParseJson(checkResult, root) && root.isObject()) {
        const Json::Value& list = member(root, "checkResult");
        if (list.isArray()) {
            for (const Json::Value& entry : list) {
                QXRepairItem item;
                WRX_GetJsonValue(entry, "groupID", item.groupID, "");
                WRX_GetJsonValue(entry, "extInfo", item.extInfo, "");
                item.checkResult = entry;
                if (!item.groupID.empty()) items.push_back(std::move(item));
            }
        }
    }
    Json::Value results(Json::arrayValue);
    for (const QXRepairItem& item : items) {
        bool hasRepair = false;
        QXEnvGroupFunctions fn;
        if (!lookup(item.groupID, hasRepair, fn) || !hasRepair || !fn.repair) continue;
        lRes = runGroup("repair", item.groupID, [&] { return fn.repair(item, results); });
    }
    if (lRes == 0) {
        Json::Value doc(Json::objectValue);
        doc["repairResult"] = results;
        repairResult = WRX_JsonWrite(doc);
    }
    QX_LOG(1, "lRes:%d, repairResult:%s", lRes, repairResult.c_str());
    return lRes;
}

int AppEnvironmentUseShareMemory(bool isUseShareMemory, bool isSub, unsigned long pid, const char* strGuid,
                                 const char* appName) {
    // Switched off before the lock is taken, so that new checks run in process while the channel
    // is rebuilt. Each early return below then leaves the mode off without further work.
    g_shareMemoryMode = false;
    QX_LOG(1, "isUseShareMemory:%d, isSub:%d, strGuid:%s, appName:%s", (int)isUseShareMemory, (int)isSub,
           strGuid ? strGuid : "", appName ? appName : "");
    QXShareMemoryMgr& mgr = QXShareMemoryMgr::Global();
    std::lock_guard<std::recursive_mutex> g(mgr.Lock());
    if (!isUseShareMemory) {
        // Only the parent may end its peer; the peer of a child is the process that it serves.
        if (!mgr.IsSub()) mgr.EndPeerProcess();
        mgr.StopShareMemory();
        QX_LOG(1, "lRes:%d", 0);
        return 0;
    }
    std::string name = strGuid ? strGuid : "";
    // Defaults are for the parent only. A child has to be given the name and process id of an
    // existing channel, so its values go on unchanged.
    if (!isSub) {
        if (pid == 0) pid = GetCurrentProcessId();
        if (name.empty()) name = WRX_GetGUID();
    }
    int lRes = mgr.StartShareMemory(name, isSub, pid, appName);
    if (lRes != 0) {
        QX_LOG(1, "lRes:%d", lRes);
        return lRes;
    }
    g_shareMemoryMode = true;
    if (!isSub) {
        QX_LOG(1, "lRes:%d", lRes);
        return 0;
    }
    // In the child this call blocks for as long as the channel works, with the manager's lock held
    // all the time. Its return value is therefore the serving error, not 0.
    lRes = serveRequests(mgr);
    // Served to the end: nothing of the channel outlives the loop.
    mgr.StopShareMemory();
    g_shareMemoryMode = false;
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

}  // namespace

int QX_AppEnvironmentRepair(const std::string& checkResult, std::string& repairResult) {
    return guarded(__func__, repairResult, [&] { return AppEnvironmentRepair(checkResult, repairResult); });
}

int QX_AppEnvironmentUseShareMemory(bool isUseShareMemory, bool isSub, unsigned long pid, const char* strGuid,
                                    const char* appName) {
    // guarded wants an output text to clear on an exception, and this export has none.
    std::string unused;
    return guarded(__func__, unused,
                   [&] { return AppEnvironmentUseShareMemory(isUseShareMemory, isSub, pid, strGuid, appName); });
}
