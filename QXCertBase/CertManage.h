// CCertManage: the one process-wide certificate manager. It loads the drivers, owns every
// certificate object in its maps and answers the exported certificate interface.
//
// Locking: one recursive lock guards the maps, the holder vectors, the settings and the
// objects' status. Every public operation holds it for its whole run (ScopedLock). An
// operation that waits for an SKF device-event thread gives the lock up entirely while it
// waits (the thread's callback takes the same lock), then takes it back and looks at the
// state afresh: nothing it saw before the wait is trusted after it.
//
// A token operation (a signature) runs under its token's lock (QXTokenLock, shared by the
// objects of one token) and without the manager's, so that tokens work side by side. The
// manager touches a filed object's token state only with that token's lock. It never
// blocks on a token lock while holding its own: an enumeration only tries it and leaves a
// busy token as it was (it is there: it is in use); other operations give the manager's
// lock up while they wait for the token. So a token operation may call back into the
// manager (a PIN dialog does) without a deadlock. Objects are shared: one in use stays
// alive, with its driver, after a clean-up.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CertDriverHolder.h"
#include "CertInfoBase.h"
#include "QXCertBase.h"

// A recursive lock that its owner can give up entirely and take back at the same depth.
class QXManagerLock {
public:
    void lock();
    void unlock();
    bool HeldByMe();
    // Gives up every level this thread holds; returns the depth (0 when not held).
    int ReleaseAll();
    // Takes the lock back at that depth (nothing for 0).
    void Reacquire(int depth);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::thread::id m_owner;
    int m_depth = 0;
};

// Gives the manager's lock up for the life of the object (when the thread holds it).
class QXLockReleaser {
public:
    explicit QXLockReleaser(QXManagerLock& lock) : m_lock(lock), m_depth(lock.ReleaseAll()) {}
    ~QXLockReleaser() { m_lock.Reacquire(m_depth); }
    QXLockReleaser(const QXLockReleaser&) = delete;
    QXLockReleaser& operator=(const QXLockReleaser&) = delete;

private:
    QXManagerLock& m_lock;
    int m_depth;
};

using QXCertMap = std::map<std::string, std::shared_ptr<QXCertBase>>;

// The deleter of every filed object: a token object that a store object adopts in its place
// is let go by the map without being destroyed (the store object owns it then).
struct QXFiledDeleter {
    bool owns = true;
    void operator()(QXCertBase* object) const {
        if (owns) delete object;
    }
};
inline std::shared_ptr<QXCertBase> QXFileObject(QXCertBase* object) {
    return std::shared_ptr<QXCertBase>(object, QXFiledDeleter());
}

// Holds one token lock (and keeps it alive) until released or destroyed.
class QXTokenGuard {
public:
    QXTokenGuard() = default;
    ~QXTokenGuard() { Release(); }
    QXTokenGuard(QXTokenGuard&& other) noexcept : m_lock(std::move(other.m_lock)) {}
    QXTokenGuard& operator=(QXTokenGuard&& other) noexcept {
        if (this != &other) {
            Release();
            m_lock = std::move(other.m_lock);
        }
        return *this;
    }
    bool Owns() const { return m_lock != nullptr; }
    bool Holds(const std::shared_ptr<QXTokenLock>& lock) const { return m_lock && m_lock == lock; }
    void Release() {
        if (m_lock) m_lock->unlock();
        m_lock.reset();
    }
    // Takes the lock (blocking) / tries it.
    void Lock(std::shared_ptr<QXTokenLock> lock);
    bool TryLock(std::shared_ptr<QXTokenLock> lock);

private:
    std::shared_ptr<QXTokenLock> m_lock;
};
using QXHolderVec = std::vector<std::shared_ptr<CDriverHolder>>;

class CCertManage {
public:
    static CCertManage& GetInstance();

    CCertManage();
    ~CCertManage();
    CCertManage(const CCertManage&) = delete;
    CCertManage& operator=(const CCertManage&) = delete;

    QXManagerLock& Lock() { return m_lock; }
    using ScopedLock = std::lock_guard<QXManagerLock>;

    // --- set-up and drivers ------------------------------------------------------------
    // Empty initInfo: drivers from the settings and plug-in folders; else the JSON document.
    int Init(const std::string& initInfo);
    int InitByUser(const std::string& initInfo);
    // keep true: stop the event threads and mark every holder not in use; false: also drop
    // every certificate object and unload every driver.
    void UnInit(bool keep);
    int GetDllNameVec(int dllType, std::vector<std::string>& dllNames);
    int InitSKF(const std::string& dllName);
    int InitPKCS11(const std::string& dllName);
    int InitSheMi(const std::string& dllName);
    int InitMobileShield(const std::string& dllName);
    int InitEntityCA(const std::string& dllName);
    int SetUkeyDrive(const std::string& dllName, QXCertDriveType driveType, QX_SetUkeyDriveMethod method);
    int SetZhuTongClientCode(const std::string& clientCode);

    // --- enumeration and filing ----------------------------------------------------------
    int GetAllCert(std::vector<std::string>& certSNs, const std::string& certIssue, bool isCheckTime, long algType,
                   const std::string& strJsonCheckOwner, const std::string& providerName, bool tipsByCaller);
    int GetAllCertByCSP(std::string serialFilter);
    int GetAllCertBySKF();
    int GetAllCertByPKCS11();
    int GetAllCertBySheMi();
    int GetAllCertByZhuTong();
    int GetAllCertByEntityCA();
    // Files or merges a new object; the object is the manager's whatever the result
    // (*object is cleared). Run by the passes with the lock held.
    int InsertCertBaseMap(QXCertBase** object, const std::string& devInfo);
    int UpdateCertBaseMap(QXCertBase** newObject, const std::string& devInfo, QXCertBase** filedObject);
    int UpdateCertBase(QXCertBase** filedObject, const std::string& devInfo);
    void ResetCertStatus(QXCertMap& map);
    // The CertInfoBase part of drive types 1..7 and 9, else null.
    static CertInfoBase* GetCertInfoBase(QXCertBase* object);

    // --- lookup, selection, providers ----------------------------------------------------
    int InitCert(const std::string& serialNum, QXCertBase** certBase, int snType, bool isUpdate);
    int SelectCert(std::string& certSN, void* hwnd, const std::string& certIssue, bool isCheckTime, long algType,
                   std::string strJsonCheckOwner);
    int GetAllUkeySN(const std::string& filterDllName, std::vector<std::string>& ukeySNs);
    int GetUkeySN(const std::string& filterDllName, QXCertMap& map, std::vector<std::string>& ukeySNs);
    int GetProviderList(int CAType, std::vector<std::string>& providerInfos);
    int InitCertByProviderName(int CAType, const std::string& providerName, const std::string& certSN,
                               QXCertBase** certBase, bool isEncCert);
    int DeleteUKeyCertCon(const std::string& ukeySN, const std::string& certSN, const std::string& pin,
                          std::string& encCertSN);
    int VerifySignedData(const std::string& original, const std::string& signatureB64, const std::string& certB64,
                         int signType, const std::string& hashOid);

    // --- token events and cache-PIN settings -------------------------------------------
    // holder null: every SKF holder. Returns 0.
    int SetWaitEventByConfig(const std::shared_ptr<CDriverHolder>& holder);
    static int SKF_EventCallback(const char* szDevName, ULONG ulDevNameLen, ULONG ulEvent, void* user,
                                 std::string* dllPath);
    // Reports one event of an SKF token object (the object itself or a store object's SKF
    // delegate): opens it first on insertion (a failure is returned, nothing reported),
    // uploads the event asynchronously and shows the tips window when configured.
    int NotifyUkeyEvent(QXCertBase* certificate, long event);
    void SetUKeyEventCallback(QX_UKEY_EVENT_CALLBACK callback, void* userData);
    // True on a device-event thread while it runs the event callback (the application's
    // callback included). Such a thread cannot stop or restart event threads: it would wait
    // for itself.
    static bool IsEventThread();
    int SetIsUseCachePin(const char* certSN, int isUseCachePin);
    int GetIsUseCachePin(const char* certSN);

    // --- switches --------------------------------------------------------------------
    void SetDisabledEntityCert(int value);
    int GetDisabledEntityCert();
    void SetDisabledWaitSKFKeyEvent(int value);
    int GetDisabledWaitSKFKeyEvent();
    void SetIsEnabledCheckCert(int value);
    int GetIsEnabledCheckCert();

    // --- state for the passes and tests (call with the lock held) ------------------------
    bool IsInit() const { return m_isInit; }
    int GetDriveSupportFlag() const { return m_DriveSupportFlag; }
    int GetForceUserInit() const { return m_isForceUserInit; }
    const std::string& GetClientCode() const { return m_sClientCode; }
    QXCertMap& CertBaseMap() { return m_CertBaseMap; }
    QXCertMap& UkeyCertMap() { return m_UkeyCertBaseMap; }
    QXCertMap& CAProviderMap() { return m_CAProvedierMap; }
    QXHolderVec& Holders(int kind);
    // The object filed under exactly that key in m_CertBaseMap, or null.
    QXCertBase* FindCert(const std::string& key);
    // The shared handle of a filed object (either map), or null when it is not filed.
    std::shared_ptr<QXCertBase> ShareCert(QXCertBase* object);

    // --- token locks (call with the manager's lock held) ----------------------------------
    // The lock of the object's token (the object's own when it has no CertInfoBase part).
    std::shared_ptr<QXTokenLock> TokenLockOf(QXCertBase* object);
    // Tries the object's token lock; false when another caller's operation holds it. A
    // pending cache-PIN setting is applied once it is held.
    bool TryLockToken(QXCertBase* object, QXTokenGuard& guard);
    // Takes the object's token lock, giving the manager's lock up while it waits (the
    // state must be looked at afresh afterwards when the answer is true).
    bool LockTokenWaiting(QXCertBase* object, QXTokenGuard& guard);
    // While one is alive, the token checks made on this thread count for all the
    // enumerations it runs (an export that enumerates twice asks each token once); it starts
    // a new check round of its own. For the span of one call.
    class CheckRoundScope {
    public:
        CheckRoundScope();
        ~CheckRoundScope();
        CheckRoundScope(const CheckRoundScope&) = delete;
        CheckRoundScope& operator=(const CheckRoundScope&) = delete;

        // True when CheckTokensAhead found the object's token busy within the running scope
        // of this thread: it was in use during this call, so it is there.
        static bool FoundBusy(const QXCertBase* object);

    private:
        friend class CCertManage;
        uint64_t m_previous;
        std::vector<const QXCertBase*> m_busy;  // objects whose token was busy ahead
        CheckRoundScope* m_outer;
    };
    // The checks an enumeration would make of the object's token, made ahead, with the
    // token's lock held and without the manager's (they count within a CheckRoundScope).
    static void CheckTokenAhead(QXCertBase* object);
    // Without the manager's lock: makes the checks of CheckTokenAhead on every SKF token
    // the last enumeration filed whose token is free (a busy one is in use, so there), each
    // under its token's lock. Within a CheckRoundScope the enumerations that follow then ask
    // no token again under the manager's lock.
    void CheckTokensAhead();
    // Without the manager's lock: the SKF token object filed under that key by the last
    // enumeration, and its token lock (false when none). Only a hint: the lookup decides.
    bool SignHint(const std::string& key, std::shared_ptr<QXCertBase>& object, std::shared_ptr<QXTokenLock>& lock);

    // A filed object that a pass found but could not look at, its token being busy with
    // another caller's operation: it keeps the status it had before the enumeration.
    void KeepBusyObject(QXCertBase* object);
    // Applies a cache-PIN setting left pending while the object's token was busy (call with
    // its token lock held).
    static void ApplyPendingCachePin(QXCertBase* object);
    // Keeps a holder's driver loaded for as long as the object lives (objects made by the
    // passes; a signature may outlive a clean-up).
    static void KeepDriver(QXCertBase* object, const std::shared_ptr<CDriverHolder>& holder);
    // Gives a filed object the lock of its token (by token serial), the one a store object
    // shares with its delegate, or leaves it its own.
    void AssignTokenLock(QXCertBase* object, QXCertBase* tokenObject = nullptr);

private:
    int LoadTokenDrivers(int kind, const std::string& dllName);
    int LoadProviderDrivers(int kind, const std::string& dllName);
    std::vector<std::string> DriverList(int kind, const std::string& dllName, int& listResult);
    // Applies a callback to one holder. A holder that others can reach is changed with the
    // lock given up and under m_eventControl, one caller at a time.
    void ApplyEventCallback(const std::shared_ptr<CDriverHolder>& holder, QXKeyEventCallback callback);
    void ApplyEventCallbackUnlocked(std::shared_ptr<CDriverHolder> holder, QXKeyEventCallback callback);
    // Stops every running device-event thread (gives the lock up while waiting).
    void StopAllEventThreads();
    // Empties the three object maps and the provider object; destroys what nobody else uses
    // under its token lock, with the manager's lock given up.
    void DropAllObjects();
    // Renews the sign hints from the filed SKF token objects.
    void UpdateSignHints();

    QXManagerLock m_lock;
    // Serialises starting and stopping event threads of filed holders. Taken only while the
    // manager's lock is given up, never the other way round.
    std::mutex m_eventControl;
    int m_IsUseCachePin = 0;
    QXHolderVec m_SKFMethodVec;
    QXHolderVec m_PKCS11MethodVec;
    QXHolderVec m_SheMiMethodVec;
    QXHolderVec m_MobileShieldVec;
    QXHolderVec m_EntityCAVec;
    QXCertMap m_CertBaseMap;
    QXCertMap m_UkeyCertBaseMap;  // token objects whose Init failed: "<ukeySN>_<driveType>"
    QXCertMap m_CAProvedierMap;   // provider prototypes by provider name
    std::unique_ptr<QXCertBase> m_CSPProviderCert;
    bool m_isInit = false;
    int m_DriveSupportFlag = 255;
    QX_UKEY_EVENT_CALLBACK m_EventCallback = nullptr;
    void* m_EventUserData = nullptr;
    std::string m_sClientCode;
    int m_isForceUserInit = 0;
    int m_IsEnabledCheckCert = 0;
    int m_IsDisabledEntityCert = 0;
    int m_IsDisabledWaitSKFKeyEvent = 0;
    int m_LastWaitSKFKeyEvent = -1;  // last applied "isWaitSKFKeyEvent"
    bool m_enumerating = false;      // GetAllCert's passes are running
    // Token locks by upper-case token serial, shared by the objects of one token.
    std::map<std::string, std::weak_ptr<QXTokenLock>> m_tokenLocks;
    // SKF token objects by key, as the last enumeration filed them (guarded by its own lock,
    // read without the manager's). Their token lock never changes once filed.
    struct SignHintEntry {
        std::weak_ptr<QXCertBase> object;
        std::weak_ptr<QXTokenLock> lock;
    };
    std::mutex m_signHintsLock;
    std::map<std::string, SignHintEntry> m_signHints;
    // Statuses of the filed objects when the running enumeration began.
    std::map<const QXCertBase*, int> m_statusBefore;
};

// Appends the DLLs named by the plug-in folders (QXUKey/ for 1 and 2, QXCAVoZir/ for 8 and 9)
// of the module directory. 10001 for another type.
int QXGetCertDriveDlls(int dllType, std::vector<std::string>& dllNames);

// The text of the token-event tips window: local time, the event, then the token serial and
// the certificate name when known ("\r\n" between the lines).
std::string QXUkeyEventTipsText(long event, const std::string& ukeySN, const std::string& certName);

// The provider name of the physical tokens and the Windows store.
extern const char* const QX_PHYSICAL_PROVIDER_NAME;
