// The certificate manager's set-up: the instance and its lock, initialisation from the
// settings or the caller's JSON document, the driver DLLs and plug-in folders, clean-up.
#include "CertManage.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include <sys/stat.h>

#include "CertBackEnds.h"
#include "CertInfoBase.h"
#include "CertManagePasses.h"
#include "CSPCert.h"
#include "QXCertBaseMain.h"
#include "SKFCert.h"
#include "QXUtils.h"

namespace {

const char kSection[] = "QXCertBase";

// One row ties a name, which InitByUser compares exactly, to a DLL and the QX_DRIVER_ kind that
// loads it. The DLL text still goes through LoadPath before loading.
struct BuiltInToken {
    const char* name;
    const char* dll;
    int kind;
};

// Token names a caller's initialisation document may use instead of a DLL path.
const BuiltInToken kBuiltInTokens[] = {
    {"HaiTai20066", "%ProgramFiles%\\ZJCA\\VUZI DUD\\HaiTai20066\\SKFAPI20066.dll", QX_DRIVER_SKF},
    {"HaiTai20240", "%ProgramFiles%\\ZJCA\\VUZI DUD\\HaiTai20240\\SKFAPI20240.dll", QX_DRIVER_SKF},
    {"FT_ePass3000GM", "%ProgramFiles%\\ZJCA\\VUZI DUD\\ePass3000GM\\ZJCAePass3000gm.dll", QX_DRIVER_SKF},
    {"FT_ePass3003", "%ProgramFiles%\\ZJCA\\VUZI DUD\\ePass3003\\ZJCAePassP11v211.dll", QX_DRIVER_PKCS11},
    {"HaiTai20052", "SKFAPI20052.dll", QX_DRIVER_SKF},
};

// Gives the settings key that lists the DLLs of a driver kind. Any other value gives null, which
// GetDllNameVec reports as QX_ERR_NO_DLL.
const char* DllKey(int dllType) {
    switch (dllType) {
    case QX_DRIVER_SKF: return "GMSKFName";
    case QX_DRIVER_PKCS11: return "PKCS11Name";
    case QX_DRIVER_SHEMI: return "SheMiWHName";
    case QX_DRIVER_MOBILESHIELD: return "MobileShield";
    case QX_DRIVER_ENTITYCA: return "EntityCA";
    default: return nullptr;
    }
}

// Driver DLLs are the same when their file names agree, whatever folder they come from.
bool SameDllBaseName(const std::string& a, const std::string& b) {
    // A configured "SKFAPI20240.dll" and a plug-in's "QXUKey/x/SKFAPI20240.dll" therefore count as
    // one driver, and the second is not loaded.
    return WRX_Compare(WRX_GetBaseName(a), WRX_GetBaseName(b), true) == 0;
}

// Where a configured or built-in name is loaded from: "%ProgramFiles%"-style folders expand
// to absolute folders under the data root; a bare name stays bare (the loader looks in the
// module directory only).
std::string LoadPath(const std::string& dll) { return WRX_ExpandPath(dll); }

// At exit, before the drivers loaded so far lose their static objects.
void EndManagerWork() { CCertManage::GetInstance().UnInit(false); }

// Plug-in folder scans by folder and setting key, kept while the folders they read are seen
// unchanged: the module directory's entries (a plug-in folder made or removed), the plug-in
// folder's entries and each entry folder's files (a plugin.ini written). A scan is kept
// only where every one of them is watched.
class PluginScans {
public:
    bool Find(const std::string& moduleDir, const std::string& folder, const char* key,
              std::vector<std::string>& dlls) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_scans.find(folder + '\n' + key);
        if (it == m_scans.end()) return false;
        const Result& scan = it->second;
        bool watched = false;
        if (WRX_FolderStamp(moduleDir, false, &watched) != scan.moduleDir || !watched) return false;
        if (scan.present) {
            if (WRX_FolderStamp(folder, false, &watched) != scan.folder || !watched) return false;
            for (const auto& entry : scan.entries)
                if (WRX_FolderStamp(entry.first, true, &watched) != entry.second || !watched) return false;
        }
        dlls = scan.dlls;
        return true;
    }

    // Scans the folder, keeping the result when it can be told unchanged later.
    std::vector<std::string> Scan(const std::string& moduleDir, const std::string& folder, const char* key) {
        // Stamps before the reads: a change after them shows at the next look.
        Result scan;
        bool keep = false, watched = false;
        scan.moduleDir = WRX_FolderStamp(moduleDir, false, &keep);
        scan.folder = WRX_FolderStamp(folder, false, &watched);
        scan.present = watched;
        if (!watched) {
            // A folder that is not there shows up in the module directory's entries.
            struct stat st;
            keep = keep && stat(folder.c_str(), &st) != 0 && errno == ENOENT;
        }
        for (const std::string& entry : WRX_EnumDir(folder)) {
            std::string entryFolder = folder + entry + "/";
            uint64_t stamp = WRX_FolderStamp(entryFolder, true, &watched);
            struct stat st;
            if (watched)
                scan.entries.emplace_back(entryFolder, stamp);
            else if (stat(entryFolder.c_str(), &st) == 0 || errno != ENOTDIR)
                keep = false;  // a folder that cannot be watched
            std::string ini = entryFolder + "plugin.ini";
            // A settings file that stands for another is not followed by the watch.
            if (lstat(ini.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) keep = false;
            if (!WRX_Exists(ini)) continue;
            char value[520] = {0};
            WRX_ReadProfileString("plugin", key, "", value, (int)sizeof value, ini.c_str());
            if (value[0]) scan.dlls.push_back(entryFolder + value);
        }
        std::lock_guard<std::mutex> g(m_lock);
        if (keep)
            m_scans[folder + '\n' + key] = scan;
        else
            m_scans.erase(folder + '\n' + key);
        return scan.dlls;
    }

private:
    struct Result {
        uint64_t moduleDir = 0, folder = 0;
        bool present = false;
        std::vector<std::pair<std::string, uint64_t>> entries;
        std::vector<std::string> dlls;
    };
    std::mutex m_lock;
    std::map<std::string, Result> m_scans;
};

PluginScans& ThePluginScans() {
    static PluginScans* scans = new PluginScans;  // used until the process ends
    return *scans;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The lock
// ---------------------------------------------------------------------------------------
void QXManagerLock::lock() {
    std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(m_mutex);
    if (m_depth > 0 && m_owner == me) {
        ++m_depth;
        return;
    }
    m_cv.wait(guard, [this] { return m_depth == 0; });
    m_owner = me;
    m_depth = 1;
    guard.unlock();
    // Others wait for this lock: the holder's lines go to the log together when it lets go.
    QX_LogHoldLines(true);
}

void QXManagerLock::unlock() {
    std::unique_lock<std::mutex> guard(m_mutex);
    if (m_depth == 0 || m_owner != std::this_thread::get_id()) return;
    if (--m_depth == 0) {
        m_owner = std::thread::id();
        guard.unlock();
        // One waiter takes it; waking them all would only have them queue again.
        m_cv.notify_one();
        QX_LogHoldLines(false);
    }
}

bool QXManagerLock::HeldByMe() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_depth > 0 && m_owner == std::this_thread::get_id();
}

int QXManagerLock::ReleaseAll() {
    std::unique_lock<std::mutex> guard(m_mutex);
    if (m_depth == 0 || m_owner != std::this_thread::get_id()) return 0;
    int depth = m_depth;
    m_depth = 0;
    m_owner = std::thread::id();
    guard.unlock();
    m_cv.notify_one();
    QX_LogHoldLines(false);
    return depth;
}

void QXManagerLock::Reacquire(int depth) {
    if (depth <= 0) return;
    std::unique_lock<std::mutex> guard(m_mutex);
    m_cv.wait(guard, [this] { return m_depth == 0; });
    m_owner = std::this_thread::get_id();
    m_depth = depth;
    guard.unlock();
    QX_LogHoldLines(true);
}

void QXTokenGuard::Lock(std::shared_ptr<QXTokenLock> lock) {
    Release();
    if (!lock) return;
    lock->lock();
    m_lock = std::move(lock);
}

bool QXTokenGuard::TryLock(std::shared_ptr<QXTokenLock> lock) {
    Release();
    if (!lock || !lock->try_lock()) return false;
    m_lock = std::move(lock);
    return true;
}

// ---------------------------------------------------------------------------------------
// Token locks
// ---------------------------------------------------------------------------------------
std::shared_ptr<QXTokenLock> CCertManage::TokenLockOf(QXCertBase* object) {
    if (CertInfoBase* info = dynamic_cast<CertInfoBase*>(object)) return info->TokenLock();
    // Objects without the bookkeeping part are few: they share one lock.
    static std::shared_ptr<QXTokenLock> shared = std::make_shared<QXTokenLock>();
    return shared;
}

void CCertManage::ApplyPendingCachePin(QXCertBase* object) {
    CertInfoBase* info = dynamic_cast<CertInfoBase*>(object);
    if (!info) return;
    int pending = info->TakePendingCachePin();
    if (pending != -1) object->SetIsUseCachePin(pending, true);
}

bool CCertManage::TryLockToken(QXCertBase* object, QXTokenGuard& guard) {
    if (!object || !guard.TryLock(TokenLockOf(object))) return false;
    ApplyPendingCachePin(object);
    return true;
}

bool CCertManage::LockTokenWaiting(QXCertBase* object, QXTokenGuard& guard) {
    if (!object) return false;
    std::shared_ptr<QXTokenLock> lock = TokenLockOf(object);
    if (!guard.TryLock(lock)) {
        // A thread inside a token operation waits for no other token: two such threads
        // could wait for each other.
        if (QXTokenLock::HeldByThisThread()) return false;
        QXLockReleaser release(m_lock);
        guard.Lock(lock);
    }
    ApplyPendingCachePin(object);
    return true;
}

void CCertManage::AssignTokenLock(QXCertBase* object, QXCertBase* tokenObject) {
    CertInfoBase* info = dynamic_cast<CertInfoBase*>(object);
    if (!info) return;
    if (tokenObject) {
        if (CertInfoBase* token = dynamic_cast<CertInfoBase*>(tokenObject)) info->SetTokenLock(token->TokenLock());
        return;
    }
    std::string sn = WRX_Upper(info->KnownUkeySN());
    if (sn.empty()) {
        // A store object whose certificate is also in a token works that token through its
        // delegate.
        if (CCSPCert* csp = dynamic_cast<CCSPCert*>(object)) {
            QXCertBase* delegate = csp->GetSKFCert() ? csp->GetSKFCert() : csp->GetP11Cert();
            if (delegate) {
                AssignTokenLock(delegate);
                AssignTokenLock(object, delegate);
            }
        }
        return;
    }
    auto it = m_tokenLocks.find(sn);
    std::shared_ptr<QXTokenLock> lock = it == m_tokenLocks.end() ? nullptr : it->second.lock();
    if (!lock) {
        // Locks of tokens that are gone are dropped on the way.
        for (auto e = m_tokenLocks.begin(); e != m_tokenLocks.end();)
            e = e->second.expired() ? m_tokenLocks.erase(e) : std::next(e);
        lock = info->TokenLock();
        m_tokenLocks[sn] = lock;
    }
    info->SetTokenLock(lock);
}

namespace {
thread_local CCertManage::CheckRoundScope* t_roundScope = nullptr;
}  // namespace

CCertManage::CheckRoundScope::CheckRoundScope() : m_previous(CSKFCert::PinCheckRound()), m_outer(t_roundScope) {
    t_roundScope = this;
}

CCertManage::CheckRoundScope::~CheckRoundScope() {
    t_roundScope = m_outer;
    CSKFCert::UnpinCheckRound(m_previous);
}

bool CCertManage::CheckRoundScope::FoundBusy(const QXCertBase* object) {
    const CheckRoundScope* scope = t_roundScope;
    return scope && std::find(scope->m_busy.begin(), scope->m_busy.end(), object) != scope->m_busy.end();
}

void CCertManage::UpdateSignHints() {
    std::map<std::string, SignHintEntry> hints;
    for (auto& entry : m_CertBaseMap)
        if (entry.second->GetCertDriveType() == QX_DRIVE_SKF)
            hints[entry.first] = SignHintEntry{entry.second, TokenLockOf(entry.second.get())};
    std::lock_guard<std::mutex> g(m_signHintsLock);
    m_signHints.swap(hints);
}

bool CCertManage::SignHint(const std::string& key, std::shared_ptr<QXCertBase>& object,
                           std::shared_ptr<QXTokenLock>& lock) {
    std::lock_guard<std::mutex> g(m_signHintsLock);
    auto it = m_signHints.find(key);
    if (it == m_signHints.end()) return false;
    object = it->second.object.lock();
    lock = it->second.lock.lock();
    return object && lock;
}

void CCertManage::CheckTokensAhead() {
    std::vector<SignHintEntry> hints;
    {
        std::lock_guard<std::mutex> g(m_signHintsLock);
        hints.reserve(m_signHints.size());
        for (const auto& entry : m_signHints) hints.push_back(entry.second);
    }
    for (const SignHintEntry& hint : hints) {
        QXTokenGuard token;
        if (!token.TryLock(hint.lock.lock())) {
            // In use by another caller: there. The enumerations of this call leave it so.
            std::shared_ptr<QXCertBase> object = hint.object.lock();
            if (object && t_roundScope) t_roundScope->m_busy.push_back(object.get());
            if (std::shared_ptr<QXTokenLock> lock = hint.lock.lock()) lock->DropWhenFree(std::move(object));
            continue;
        }
        // Taken with the token held: the object, if it was the last reference, goes under it.
        std::shared_ptr<QXCertBase> object = hint.object.lock();
        if (object) CheckTokenAhead(object.get());
        object.reset();
    }
}

void CCertManage::KeepBusyObject(QXCertBase* object) {
    CertInfoBase* info = dynamic_cast<CertInfoBase*>(object);
    if (!info) return;
    auto was = m_statusBefore.find(object);
    int status = was != m_statusBefore.end() ? was->second : info->GetStatus();
    info->RestoreStatus(status == QX_CERT_STATUS_UNCONFIRMED ? (int)QX_CERT_STATUS_PRESENT : status);
}

void CCertManage::KeepDriver(QXCertBase* object, const std::shared_ptr<CDriverHolder>& holder) {
    if (CertInfoBase* info = dynamic_cast<CertInfoBase*>(object)) info->KeepDriver(holder);
}

std::shared_ptr<QXCertBase> CCertManage::ShareCert(QXCertBase* object) {
    ScopedLock guard(m_lock);
    if (!object) return nullptr;
    for (QXCertMap* map : {&m_CertBaseMap, &m_UkeyCertBaseMap})
        for (auto& entry : *map)
            if (entry.second.get() == object) return entry.second;
    return nullptr;
}

void CCertManage::DropAllObjects() {
    ScopedLock guard(m_lock);
    std::vector<std::shared_ptr<QXCertBase>> dropped;
    for (QXCertMap* map : {&m_CertBaseMap, &m_UkeyCertBaseMap, &m_CAProvedierMap}) {
        for (auto& entry : *map) dropped.push_back(std::move(entry.second));
        map->clear();
    }
    m_CSPProviderCert.reset();
    m_statusBefore.clear();
    {
        std::lock_guard<std::mutex> g(m_signHintsLock);
        m_signHints.clear();
    }
    if (dropped.empty()) return;
    std::vector<std::shared_ptr<QXTokenLock>> locks;
    for (auto& obj : dropped) locks.push_back(TokenLockOf(obj.get()));
    // Closing an object's token handles is a token operation: an object of a busy token goes
    // when that token is let go. One still in use goes when its user lets it go.
    QXLockReleaser release(m_lock);
    for (size_t i = 0; i < dropped.size(); ++i) locks[i]->DropWhenFree(std::move(dropped[i]));
}

// ---------------------------------------------------------------------------------------
// The instance
// ---------------------------------------------------------------------------------------
CCertManage& CCertManage::GetInstance() {
    // Thread-safe creation; a constructor that throws is tried again by the next call.
    static CCertManage instance;
    return instance;
}

CCertManage::CCertManage() {
    // The back-end registry is read by the destructor at exit: make sure it exists first.
    QXGetBackEnds();
    QXRegisterBuiltInPasses();
    QX_LOG(2, "CCertManage created");
}

CCertManage::~CCertManage() {
    UnInit(false);
}

// Returns the vector itself, not a copy, so callers change the manager's state through it and need
// the lock. A kind without its own case gives the SKF vector.
QXHolderVec& CCertManage::Holders(int kind) {
    switch (kind) {
    case QX_DRIVER_PKCS11: return m_PKCS11MethodVec;
    case QX_DRIVER_SHEMI: return m_SheMiMethodVec;
    case QX_DRIVER_MOBILESHIELD: return m_MobileShieldVec;
    case QX_DRIVER_ENTITYCA: return m_EntityCAVec;
    default: return m_SKFMethodVec;
    }
}

// ---------------------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------------------
int CCertManage::Init(const std::string& initInfo) {
    ScopedLock guard(m_lock);
    WRX_GetConfigByKey(kSection, "ForceUserInit", m_isForceUserInit, 0);
    QX_LOG(2, "m_isForceUserInit:%d", m_isForceUserInit);
    // With ForceUserInit set, the first set-up needs a caller's document. The empty call is
    // refused before UnInit touches any state.
    if (!m_isInit && m_isForceUserInit && initInfo.empty()) return QX_ERR_NOT_LOADED;

    // Loaded drivers stay loaded and are only marked unused. The loading that follows marks those
    // still listed as used again, which saves unloading and reloading them.
    UnInit(true);

    if (!m_isForceUserInit && initInfo.empty()) {
        // Set before the loaders run, and their results are not looked at: a machine without token
        // drivers still counts as initialised, and this path returns 0.
        m_isInit = true;
        WRX_GetConfigByKey(kSection, "DriveSupportFlag", m_DriveSupportFlag, 255);
        WRX_GetConfigByKey(kSection, "IsUseCachePin", m_IsUseCachePin, 0);
        QX_LOG(2, "m_DriveSupportFlag:%d", m_DriveSupportFlag);
        // The store and the COM component need no loading; providers load on demand.
        if (m_DriveSupportFlag & QX_SUPPORT_SKF) InitSKF("");
        if (m_DriveSupportFlag & QX_SUPPORT_PKCS11) InitPKCS11("");
        if (m_DriveSupportFlag & QX_SUPPORT_SHEMI) InitSheMi("");
        return 0;
    }

    int lRes = InitByUser(initInfo);
    // On failure InitByUser has already marked the holders unused, so m_isInit is only touched on
    // success.
    if (lRes == 0) m_isInit = true;
    return lRes;
}

// Loads the drivers listed in the caller's JSON document, in order. The first bad or failing entry
// ends the loop, and UnInit(true) then marks every holder unused, so a partly applied list does
// not stay in use. An object without a UKeyList array loads nothing and still succeeds.
int CCertManage::InitByUser(const std::string& initInfo) {
    ScopedLock guard(m_lock);
    int lRes = 0;
    Json::Value doc;
    if (!WRX_ParseJson(initInfo, doc) || !doc.isObject()) {
        lRes = QX_ERR_PARAM;
    } else {
        WRX_GetJsonValue(doc, "DriveSupportFlag", m_DriveSupportFlag, 7);
        const Json::Value& list = doc["UKeyList"];
        if (list.isArray()) {
            for (Json::ArrayIndex i = 0; i < list.size() && lRes == 0; ++i) {
                const Json::Value& entry = list[i];
                std::string name, dll;
                int kind = 0;
                WRX_GetJsonValue(entry, "name", name, "");
                // A built-in name settles both the DLL and the kind, so driveType is not read for
                // such an entry.
                for (const BuiltInToken& t : kBuiltInTokens) {
                    if (name == t.name) {
                        dll = t.dll;
                        kind = t.kind;
                        break;
                    }
                }
                if (kind == 0) {
                    std::string type;
                    WRX_GetJsonValue(entry, "driveType", type, "");
                    QX_LOG(2, "name:%s, type:%s", name.c_str(), type.c_str());
                    // Any other name is taken as the DLL itself and needs a driveType of exactly
                    // SKF or PKCS11. An entry with name "my.dll" and driveType "SKF" ends in
                    // InitSKF("my.dll").
                    dll = name;
                    if (type == "SKF")
                        kind = QX_DRIVER_SKF;
                    else if (type == "PKCS11")
                        kind = QX_DRIVER_PKCS11;
                    // An entry without a DLL would fall back to the configured drivers,
                    // which a caller's document is there to replace.
                    if (kind == 0 || dll.empty()) {
                        lRes = QX_ERR_PARAM;
                        break;
                    }
                }
                // Two branches are enough: the built-in table and the check above let only these
                // two kinds through.
                lRes = kind == QX_DRIVER_SKF ? InitSKF(dll) : InitPKCS11(dll);
            }
        }
    }
    if (lRes != 0) {
        QX_LOG(1, "initInfo:%s", initInfo.c_str());
        UnInit(true);
    }
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

// ---------------------------------------------------------------------------------------
// Clean-up
// ---------------------------------------------------------------------------------------
void CCertManage::StopAllEventThreads() {
    // Returning here also skips the reset of m_appliedWaitEvent at the end, so the recorded
    // setting still matches the threads that keep running.
    if (IsEventThread()) {
        QX_LOG(2, "on a device-event thread: its threads keep running");
        return;
    }
    // Another caller may start threads while the lock is given up: look again, a few times.
    for (int round = 0; round < 3; ++round) {
        // The running holders are collected first, because the lock is given up during each stop
        // and m_SKFMethodVec may change meanwhile. Walking the vector itself would then use
        // invalid iterators.
        QXHolderVec running;
        for (const auto& h : m_SKFMethodVec)
            if (h->IsEventThreadRunning()) running.push_back(h);
        if (running.empty()) break;
        while (!running.empty()) {
            // The reference is moved into the call, so this loop keeps none. If it were the last
            // one, dropping it here would unload the driver with the lock held.
            std::shared_ptr<CDriverHolder> h = std::move(running.back());
            running.pop_back();
            ApplyEventCallbackUnlocked(std::move(h), nullptr);
        }
    }
    // The setting is applied again at the next enumeration, also to drivers that stay
    // loaded: a re-initialisation must not end token events for good.
    for (const auto& h : m_SKFMethodVec) h->m_appliedWaitEvent = -1;
}

void CCertManage::UnInit(bool keep) {
    ScopedLock guard(m_lock);
    if (!keep && IsEventThread()) {
        // Unloading the driver would wait for this very thread to end.
        QX_LOG(4, "the cache cannot be cleaned on a device-event thread");
        return;
    }
    if (!keep) {
        m_isInit = false;
        DropAllObjects();
    }

    StopAllEventThreads();

    if (keep) {
        for (int kind : {QX_DRIVER_SKF, QX_DRIVER_PKCS11, QX_DRIVER_SHEMI, QX_DRIVER_MOBILESHIELD, QX_DRIVER_ENTITYCA})
            for (auto& h : Holders(kind)) h->m_inUse = false;
        return;
    }

    // Objects filed while the lock was given up go as well.
    DropAllObjects();
    QXHolderVec released;
    for (int kind : {QX_DRIVER_SKF, QX_DRIVER_PKCS11, QX_DRIVER_SHEMI, QX_DRIVER_MOBILESHIELD, QX_DRIVER_ENTITYCA}) {
        QXHolderVec& v = Holders(kind);
        released.insert(released.end(), v.begin(), v.end());
        v.clear();
    }
    // A caller that initialised while the lock was given up kept the holders dropped here:
    // the next use must initialise again.
    m_isInit = false;
    if (!released.empty()) {
        // Unloading a driver waits for its event thread, whose callback takes the lock.
        QXLockReleaser release(m_lock);
        released.clear();
    }
}

// ---------------------------------------------------------------------------------------
// Driver lists
// ---------------------------------------------------------------------------------------
int CCertManage::GetDllNameVec(int dllType, std::vector<std::string>& dllNames) {
    // Reads the configured DLLs of one kind from the settings, where one value holds several names
    // parted by semicolons: "a.dll;b.dll" gives two entries.
    const char* key = DllKey(dllType);
    if (!key) {
        QX_LOG(4, "dllType:%d", dllType);
        return QX_ERR_NO_DLL;
    }
    std::string value;
    WRX_GetConfigByKey(kSection, key, value, "");
    // This assignment replaces what the caller had in dllNames, unlike QXGetCertDriveDlls, which
    // appends.
    dllNames = WRX_Split(value, ";", true);
    QX_LOG(2, "key:%s, value:%s", key, value.c_str());
    if (value.empty()) {
        QX_LOG(4, "key:%s", key);
        return QX_ERR_NO_DLL;
    }
    return 0;
}

int QXGetCertDriveDlls(int dllType, std::vector<std::string>& dllNames) {
    QX_LOG(2, "dllType:%d, dllNameVec.size():%d", dllType, (int)dllNames.size());
    const char* folderName = nullptr;
    const char* key = nullptr;
    switch (dllType) {
    case QX_DRIVER_SKF: folderName = "QXUKey/"; key = "GMSKFName"; break;
    case QX_DRIVER_PKCS11: folderName = "QXUKey/"; key = "PKCS11Name"; break;
    case QX_DRIVER_MOBILESHIELD: folderName = "QXCAVoZir/"; key = "MobileShield"; break;
    case QX_DRIVER_ENTITYCA: folderName = "QXCAVoZir/"; key = "EntityCA"; break;
    default: return QX_ERR_PARAM;
    }
    const std::string moduleDir = WRX_GetModuleDir();
    const std::string folder = moduleDir + folderName;
    std::vector<std::string> found;
    if (!ThePluginScans().Find(moduleDir, folder, key, found)) found = ThePluginScans().Scan(moduleDir, folder, key);
    dllNames.insert(dllNames.end(), found.begin(), found.end());
    QX_LOG(2, "lRes:%d, dllNameVec.size():%d", 0, (int)dllNames.size());
    return 0;
}

// A given dllName is used alone. Otherwise the settings and the plug-in folders are joined, and
// listResult reports QX_ERR_NO_DLL only when both are empty.
std::vector<std::string> CCertManage::DriverList(int kind, const std::string& dllName, int& listResult) {
    std::vector<std::string> list;
    listResult = 0;
    if (!dllName.empty()) {
        list.push_back(dllName);
        return list;
    }
    // The order of these two calls matters. GetDllNameVec overwrites the list, so calling it
    // second would lose the plug-in entries. It also puts configured DLLs first, and of two with
    // the same file name the loaders keep the first that loads.
    GetDllNameVec(kind, list);
    QXGetCertDriveDlls(kind, list);
    if (list.empty()) listResult = QX_ERR_NO_DLL;
    return list;
}

// ---------------------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------------------
int CCertManage::LoadTokenDrivers(int kind, const std::string& dllName) {
    ScopedLock guard(m_lock);
    int lRes = 0;
    std::vector<std::string> list = DriverList(kind, dllName, lRes);
    if (lRes != 0) {
        QX_LOG(2, "lRes:%d", lRes);
        return lRes;
    }
    QXHolderVec& holders = Holders(kind);
    bool anyFailed = false;
    for (const std::string& dll : list) {
        auto same = std::find_if(holders.begin(), holders.end(),
                                 [&](const std::shared_ptr<CDriverHolder>& h) { return SameDllBaseName(h->GetDllPath(), dll); });
        if (same != holders.end()) {
            (*same)->m_inUse = true;
            continue;
        }
        std::unique_ptr<CDriverHolder> holder = QXCreateDriverHolder(kind);
        if (!holder) {
            QX_LOG(1, "no driver class for kind %d: %s", kind, dll.c_str());
            anyFailed = true;
            continue;
        }
        std::string path = LoadPath(dll);
        if (holder->Load(path) != 0) {
            QX_LOG(1, "load failed: %s", path.c_str());
            holder->Unload();
            anyFailed = true;
            continue;
        }
        QXEndBeforeModulesTearDown(&EndManagerWork);
        std::shared_ptr<CDriverHolder> loaded(holder.release());
        loaded->m_inUse = true;
        if (kind == QX_DRIVER_SKF) SetWaitEventByConfig(loaded);
        Holders(kind).push_back(loaded);
    }
    lRes = (Holders(kind).empty() || anyFailed) ? (int)QX_ERR_NOT_INIT : 0;
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCertManage::InitSKF(const std::string& dllName) { return LoadTokenDrivers(QX_DRIVER_SKF, dllName); }

int CCertManage::InitPKCS11(const std::string& dllName) { return LoadTokenDrivers(QX_DRIVER_PKCS11, dllName); }

int CCertManage::InitSheMi(const std::string& dllName) {
    ScopedLock guard(m_lock);
    std::vector<std::string> list;
    if (!dllName.empty()) {
        list = WRX_Split(dllName, ";", true);
    } else {
        int lRes = GetDllNameVec(QX_DRIVER_SHEMI, list);
        if (lRes != 0) return lRes;
    }
    for (const std::string& dll : list) {
        std::string path = LoadPath(dll);
        bool same = false;
        for (auto& h : m_SheMiMethodVec) {
            // Libraries of this kind are told apart by their whole path.
            if (WRX_Compare(h->GetDllPath(), path, true) == 0) {
                h->m_inUse = true;
                same = true;
                break;
            }
        }
        if (same) continue;
        std::unique_ptr<CDriverHolder> holder = QXCreateDriverHolder(QX_DRIVER_SHEMI);
        if (!holder) {
            QX_LOG(1, "no driver class for the classified-network library: %s", path.c_str());
            continue;
        }
        if (holder->Load(path) != 0) {
            holder->Unload();
            continue;
        }
        QXEndBeforeModulesTearDown(&EndManagerWork);
        holder->m_inUse = true;
        m_SheMiMethodVec.push_back(std::shared_ptr<CDriverHolder>(holder.release()));
    }
    int lRes = m_SheMiMethodVec.empty() ? (int)QX_ERR_NOT_INIT : 0;
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCertManage::LoadProviderDrivers(int kind, const std::string& dllName) {
    ScopedLock guard(m_lock);
    int lRes = 0;
    std::vector<std::string> list = DriverList(kind, dllName, lRes);
    QXHolderVec& holders = Holders(kind);
    if (lRes == 0) {
        for (const std::string& dll : list) {
            bool same = std::any_of(holders.begin(), holders.end(),
                                    [&](const std::shared_ptr<CDriverHolder>& h) { return SameDllBaseName(h->GetDllPath(), dll); });
            if (same) continue;
            std::unique_ptr<CDriverHolder> holder = QXCreateDriverHolder(kind);
            if (!holder) {
                QX_LOG(2, "lRes:%d", (int)QX_ERR_NOT_INIT);
                continue;
            }
            int loadRes = holder->Load(LoadPath(dll));
            if (loadRes != 0) {
                holder->Unload();
                QX_LOG(2, "lRes:%d", loadRes);
                continue;
            }
            QXEndBeforeModulesTearDown(&EndManagerWork);
            std::unique_ptr<QXCertBase> prototype(holder->CreateProviderCert());
            std::string providerName;
            if (!prototype || prototype->GetProviderInfo(providerName, 1) != 0 || providerName.empty()) {
                QX_LOG(1, "no provider name: %s", dll.c_str());
                prototype.reset();
                holder->Unload();
                continue;
            }
            // A second DLL of an already known provider keeps the first prototype.
            if (m_CAProvedierMap.find(providerName) == m_CAProvedierMap.end())
                m_CAProvedierMap[providerName] = std::move(prototype);
            holder->m_inUse = true;
            holders.push_back(std::shared_ptr<CDriverHolder>(holder.release()));
        }
        lRes = holders.empty() ? (int)QX_ERR_NOT_INIT : 0;
    }
    if (kind == QX_DRIVER_MOBILESHIELD)
        QX_LOG(2, "lRes:%d,m_MobileShieldVec.size():%d", lRes, (int)holders.size());
    else
        QX_LOG(2, "lRes:%d,m_EntityCAVec.size():%d", lRes, (int)holders.size());
    return lRes;
}

int CCertManage::InitMobileShield(const std::string& dllName) {
    return LoadProviderDrivers(QX_DRIVER_MOBILESHIELD, dllName);
}

int CCertManage::InitEntityCA(const std::string& dllName) { return LoadProviderDrivers(QX_DRIVER_ENTITYCA, dllName); }

// ---------------------------------------------------------------------------------------
// Drivers at the caller's request
// ---------------------------------------------------------------------------------------
int CCertManage::SetUkeyDrive(const std::string& dllName, QXCertDriveType driveType, QX_SetUkeyDriveMethod method) {
    ScopedLock guard(m_lock);
    if (dllName.empty()) {
        int force = 0;
        WRX_GetConfigByKey(kSection, "ForceUserInit", force, 0);
        if (!force) {
            Init("");
            return 0;
        }
        // Drivers come only from the caller's document: keep what it loaded. Without one
        // there is nothing to initialise.
        int lRes = m_isInit ? 0 : (int)QX_ERR_NOT_LOADED;
        QX_LOG(2, "ForceUserInit, m_isInit:%d, lRes:%d", (int)m_isInit, lRes);
        return lRes;
    }

    if (!m_isInit) Init("");

    if (method == QX_UKEY_DRIVE_REPLACE) {
        m_DriveSupportFlag = 0;
        UnInit(true);
    } else if (method != QX_UKEY_DRIVE_ADD) {
        QX_LOG(4, "method:%d", (int)method);
    }

    int lRes = 0;
    switch (driveType) {
    case QX_DRIVE_SKF:
        lRes = InitSKF(dllName);
        if (lRes == 0) m_DriveSupportFlag |= QX_SUPPORT_SKF;
        break;
    case QX_DRIVE_PKCS11:
        lRes = InitPKCS11(dllName);
        if (lRes == 0) m_DriveSupportFlag |= QX_SUPPORT_PKCS11;
        break;
    case QX_DRIVE_SHEMI:
        lRes = InitSheMi(dllName);
        if (lRes == 0) m_DriveSupportFlag |= QX_SUPPORT_SHEMI;
        break;
    case QX_DRIVE_CSP:
        m_DriveSupportFlag |= QX_SUPPORT_CSP;
        break;
    case QX_DRIVE_ZHUTONG: {
        QXBackEndsPtr backEnds = QXGetBackEnds();
        if (backEnds->zhuTongPresent && backEnds->zhuTongPresent()) {
            m_DriveSupportFlag |= QX_SUPPORT_ZHUTONG;
        } else {
            lRes = QX_ERR_PARAM;
        }
        break;
    }
    case QX_DRIVE_NONE: {
        int skf = InitSKF(dllName);
        if (skf == 0) m_DriveSupportFlag |= QX_SUPPORT_SKF;
        int p11 = InitPKCS11(dllName);
        if (p11 == 0) m_DriveSupportFlag |= QX_SUPPORT_PKCS11;
        lRes = (skf == 0 || p11 == 0) ? 0 : skf;
        if (skf != 0 && p11 != 0 && InitSheMi(dllName) == 0) {
            m_DriveSupportFlag |= QX_SUPPORT_SHEMI;
            lRes = 0;
        }
        break;
    }
    default:
        QX_LOG(4, "driveType:%d", (int)driveType);
        lRes = QX_ERR_BAD_FORM;
        break;
    }
    if (lRes == 0 && m_isForceUserInit) m_isInit = true;
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCertManage::SetZhuTongClientCode(const std::string& clientCode) {
    ScopedLock guard(m_lock);
    m_sClientCode = clientCode;
    if (m_DriveSupportFlag & QX_SUPPORT_ZHUTONG) {
        if (clientCode.empty()) {
            QX_LOG(2, "ZhuTong m_sClientCode is Empty!");
        } else {
            QXBackEndsPtr backEnds = QXGetBackEnds();
            if (backEnds->zhuTongAssignClient) {
                bool ok = backEnds->zhuTongAssignClient(clientCode);
                QX_LOG(2, "ZhuTong AssignClient:%s,bRet:%d", clientCode.c_str(), (int)ok);
            } else {
                QX_LOG(1, "ZhuTong component absent, client code kept");
            }
        }
    }
    return 0;
}
