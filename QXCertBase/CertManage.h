// CCertManage: the one process-wide certificate manager. It loads the drivers, owns every
// certificate object in its maps and answers the exported certificate interface.
//
// Locking: one recursive lock guards the maps, the holder vectors, the settings and the
// objects' status. Every public operation holds it for its whole run (ScopedLock). An
// operation that waits for an SKF device-event thread gives the lock up entirely while it
// waits (the thread's callback takes the same lock), then takes it back and looks at the
// state afresh: nothing it saw before the wait is trusted after it.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CertDriverHolder.h"
#include "QXCertBase.h"

class CertInfoBase;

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

using QXCertMap = std::map<std::string, std::unique_ptr<QXCertBase>>;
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
};

// Appends the DLLs named by the plug-in folders (QXUKey/ for 1 and 2, QXCAVoZir/ for 8 and 9)
// of the module directory. 10001 for another type.
int QXGetCertDriveDlls(int dllType, std::vector<std::string>& dllNames);

// The text of the token-event tips window: local time, the event, then the token serial and
// the certificate name when known ("\r\n" between the lines).
std::string QXUkeyEventTipsText(long event, const std::string& ukeySN, const std::string& certName);

// The provider name of the physical tokens and the Windows store.
extern const char* const QX_PHYSICAL_PROVIDER_NAME;
