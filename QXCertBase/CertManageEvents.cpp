// The certificate manager's side of SKF token events (which drivers run a device-event
// thread, what an event changes, the upload and the tips window) and the cache-PIN settings.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "CertBackEnds.h"
#include "CertInfoBase.h"
#include "CertManage.h"
#include "QXCertTools.h"
#include "QXServerApi.h"
#include "QXUIHelper.h"
#include "QXUtils.h"

namespace {

const char kSection[] = "QXCertBase";
const long kEventInserted = 1;
const long kEventRemoved = 2;

// Depth of SKF_EventCallback on this thread.
thread_local int t_eventCallbackDepth = 0;

struct EventCallbackScope {
    EventCallbackScope() { ++t_eventCallbackDepth; }
    ~EventCallbackScope() { --t_eventCallbackDepth; }
};

// What one token-event upload sends; the worker owns its copy.
struct UkeyEventInfo {
    std::string ukeySN;
    std::string certSN;
    std::string certName;
    int32_t event = 0;
};

// Runs the token-event uploads one after another on a worker thread of its own, so that a
// device event never waits for the server. The uploader lives until the process ends (event
// threads may still report while other objects are destroyed at exit); at exit the queue is
// dropped and an upload still running is given a moment to finish.
class EventUploader {
public:
    static EventUploader& Instance() {
        static EventUploader* uploader = new EventUploader;
        static ExitStop stopAtExit{uploader};
        return *uploader;
    }

    void Post(UkeyEventInfo info) {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_stop) return;
        m_queue.push_back(std::move(info));
        if (!m_thread.joinable()) {
            try {
                m_thread = std::thread(&EventUploader::Run, this);
            } catch (...) {
                m_queue.clear();
                QX_LOG(1, "no thread for the token-event upload");
                return;
            }
        }
        m_cv.notify_all();
    }

private:
    struct ExitStop {
        EventUploader* uploader;
        ~ExitStop() { uploader->Stop(); }
    };

    void Stop() {
        std::unique_lock<std::mutex> g(m_lock);
        m_stop = true;
        m_queue.clear();
        m_cv.notify_all();
        bool idle = m_cv.wait_for(g, std::chrono::seconds(2), [this] { return !m_busy; });
        g.unlock();
        // A worker that has ended its thread releases what the thread holds (the crypto
        // library's per-thread state among it); one still in an upload is left to it.
        if (!m_thread.joinable()) return;
        if (idle)
            m_thread.join();
        else
            m_thread.detach();
    }

    void Run() {
        std::unique_lock<std::mutex> g(m_lock);
        for (;;) {
            m_cv.wait(g, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop) break;
            UkeyEventInfo info = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy = true;
            g.unlock();
            // The result is not used: a failed upload changes nothing here.
            QX_UKeyEventUpload(info.ukeySN, info.certSN, info.certName, info.event);
            g.lock();
            m_busy = false;
            m_cv.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<UkeyEventInfo> m_queue;
    bool m_stop = false;
    bool m_busy = false;
    std::thread m_thread;
};

}  // namespace

std::string QXUkeyEventTipsText(long event, const std::string& ukeySN, const std::string& certName) {
    std::string text = QXCertTools::TimeToStr(0);
    text += " ";
    text += WRX_WideCharToUtf8(WRX_GetLanguageTextW(event == kEventRemoved ? "GLOBAL_UKEY_REMOVE" : "GLOBAL_UKEY_INSERT"));
    const std::pair<const char*, const std::string*> lines[] = {{"GLOBAL_UKEY_SERIAL", &ukeySN},
                                                                {"GLOBAL_CERT_NAME", &certName}};
    for (const auto& line : lines) {
        if (line.second->empty()) continue;
        text += "\r\n";
        text += WRX_WideCharToUtf8(WRX_GetLanguageTextW(line.first));
        text += ": ";
        text += *line.second;
    }
    return text;
}

// ---------------------------------------------------------------------------------------
// Device-event threads
// ---------------------------------------------------------------------------------------
void CCertManage::ApplyEventCallbackUnlocked(std::shared_ptr<CDriverHolder> holder, QXKeyEventCallback callback) {
    void* user = callback ? this : nullptr;
    QXLockReleaser release(m_lock);
    {
        std::lock_guard<std::mutex> control(m_eventControl);
        holder->SetKeyEventCallback(callback, user);
    }
    // A holder that a clean-up dropped meanwhile ends here, without the lock.
    holder.reset();
}

void CCertManage::ApplyEventCallback(const std::shared_ptr<CDriverHolder>& holder, QXKeyEventCallback callback) {
    if (!holder) return;
    bool filed = std::find(m_SKFMethodVec.begin(), m_SKFMethodVec.end(), holder) != m_SKFMethodVec.end();
    if (!filed) {
        // Nobody else can reach it, and it runs no thread yet: a new thread only queues up
        // behind the lock.
        holder->SetKeyEventCallback(callback, callback ? this : nullptr);
        return;
    }
    ApplyEventCallbackUnlocked(holder, callback);
}

bool CCertManage::IsEventThread() { return t_eventCallbackDepth > 0; }

int CCertManage::SetWaitEventByConfig(const std::shared_ptr<CDriverHolder>& holder) {
    ScopedLock guard(m_lock);
    if (m_IsDisabledWaitSKFKeyEvent == 1) {
        QX_WriteLog(2, "File:%s,Line:%d,Function:%s", __FILE__, __LINE__, __func__);
        return 0;
    }
    if (IsEventThread()) {
        // An enumeration run by the application's event callback: the next one on a
        // caller's thread applies the setting.
        QX_LOG(2, "on a device-event thread: the setting is applied later");
        return 0;
    }
    int wait = 0;
    WRX_GetConfigByKey(kSection, "isWaitSKFKeyEvent", wait, 0);
    QXKeyEventCallback callback = wait != 0 ? &CCertManage::SKF_EventCallback : nullptr;
    if (holder) {
        m_LastWaitSKFKeyEvent = wait;
        holder->m_appliedWaitEvent = wait;
        ApplyEventCallback(holder, callback);
        return 0;
    }
    // An unchanged setting is applied only to drivers whose thread the manager stopped since
    // (a re-initialisation); a thread that a driver error ended stays ended.
    QXHolderVec pending;
    for (const auto& h : m_SKFMethodVec)
        if (wait != m_LastWaitSKFKeyEvent || h->m_appliedWaitEvent != wait) pending.push_back(h);
    m_LastWaitSKFKeyEvent = wait;
    for (const auto& h : pending) h->m_appliedWaitEvent = wait;
    while (!pending.empty()) {
        std::shared_ptr<CDriverHolder> h = std::move(pending.back());
        pending.pop_back();
        ApplyEventCallbackUnlocked(std::move(h), callback);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------
int CCertManage::SKF_EventCallback(const char* szDevName, ULONG ulDevNameLen, ULONG ulEvent, void* user,
                                   std::string* dllPath) {
    QX_LOG(2, "szDevName:%s, ulDevNameLen:%d, ulEvent:%d", szDevName ? szDevName : "", (int)ulDevNameLen,
           (int)ulEvent);
    CCertManage* mgr = static_cast<CCertManage*>(user);
    if (!mgr) {
        QX_LOG(4, "!pCertMgr");
        return 0;
    }
    EventCallbackScope onEventThread;
    ScopedLock guard(mgr->m_lock);
    std::string devName = szDevName ? szDevName : "";
    std::string dll = dllPath ? *dllPath : "";
    QXBackEndsPtr backEnds = QXGetBackEnds();
    std::string certSN;
    bool needNew = true;
    // The SKF object of a filed object: the object itself, or a store object's delegate.
    auto skfOf = [&backEnds](QXCertBase* obj) -> QXCertBase* {
        if (obj->GetCertDriveType() == QX_DRIVE_SKF) return obj;
        if (obj->GetCertDriveType() == QX_DRIVE_CSP_SKF && backEnds->getSKFDelegate) return backEnds->getSKFDelegate(obj);
        return nullptr;
    };
    auto onDevice = [&](QXCertBase* skf) {
        if (!skf || !backEnds->getDevName) return false;
        std::string objDll;
        skf->GetDllName(objDll);
        return WRX_Compare(objDll, dll, true) == 0 && WRX_Compare(backEnds->getDevName(skf), devName, true) == 0;
    };
    // The objects of that device, taken one by one under their token's lock; waiting for a
    // busy token gives the manager's lock up, so each is looked at afresh.
    std::vector<std::shared_ptr<QXCertBase>> matched;
    for (auto& entry : mgr->m_CertBaseMap)
        if (onDevice(skfOf(entry.second.get()))) matched.push_back(entry.second);
    for (auto& held : matched) {
        QXCertBase* obj = held.get();
        QXTokenGuard token;
        if (!mgr->LockTokenWaiting(obj, token)) continue;
        if (!mgr->ShareCert(obj)) continue;  // dropped meanwhile
        QXCertBase* skf = skfOf(obj);
        if (!onDevice(skf)) continue;
        CertInfoBase* info = GetCertInfoBase(skf);
        if (ulEvent == kEventInserted && info) info->SetStatus(QX_CERT_STATUS_PRESENT);
        skf->GetCertSN(certSN);
        int notified = backEnds->notifyUkeyEvent ? backEnds->notifyUkeyEvent(skf, (long)ulEvent) : 0;
        // An inserted token that cannot be opened is not present: a new object is made for
        // it instead of reporting the old one usable.
        if (ulEvent == kEventInserted && notified != 0 && info) info->SetStatus(QX_CERT_STATUS_GONE);
        if (ulEvent == kEventRemoved && info) info->SetStatus(QX_CERT_STATUS_GONE);
        if (info && info->GetStatus() == QX_CERT_STATUS_PRESENT) needNew = false;
    }
    if (ulEvent == kEventInserted && needNew && backEnds->fileInsertedToken) {
        // Holders are compared by their path, as the driver reports it to its thread.
        QXHolderVec holders = mgr->m_SKFMethodVec;
        for (auto& h : holders) {
            if (WRX_Compare(h->GetDllPath(), dll, true) == 0) {
                backEnds->fileInsertedToken(*mgr, h->GetMethod(), devName);
                break;
            }
        }
    }
    if (mgr->m_EventCallback) return mgr->m_EventCallback(certSN.c_str(), (long)ulEvent, mgr->m_EventUserData);
    return 0;
}

int CCertManage::NotifyUkeyEvent(QXCertBase* certificate, long event) {
    if (!certificate) return QX_ERR_EMPTY_PARAM;
    ScopedLock guard(m_lock);
    if (event == kEventInserted) {
        // A newly inserted token is opened first.
        int lRes = certificate->Init();
        if (lRes != 0) {
            QX_LOG(2, "lRes:%d", lRes);
            return lRes;
        }
    }
    UkeyEventInfo info;
    std::string signCert;
    certificate->GetUkeySerialNum(info.ukeySN);
    certificate->GetCertSN(info.certSN);
    certificate->GetSignCert(signCert);
    if (!signCert.empty()) info.certName = QXCertTools::GetCertInfo(signCert, QX_CERT_SUBJECT_CN);
    info.event = (int32_t)event;
    std::string ukeySN = info.ukeySN, certName = info.certName;
    EventUploader::Instance().Post(std::move(info));

    int showTips = 0;
    WRX_GetConfigByKey(kSection, "isShowUKeyEventTips", showTips, 0);
    if (showTips == 1) QXUIHelper::ShowMessage(QXUkeyEventTipsText(event, ukeySN, certName), "提示", 0);
    QX_LOG(2, "lRes:%d", 0);
    return 0;
}

void CCertManage::SetUKeyEventCallback(QX_UKEY_EVENT_CALLBACK callback, void* userData) {
    ScopedLock guard(m_lock);
    m_EventCallback = callback;
    m_EventUserData = callback ? userData : nullptr;
}

// ---------------------------------------------------------------------------------------
// Cache-PIN settings and switches
// ---------------------------------------------------------------------------------------
int CCertManage::SetIsUseCachePin(const char* certSN, int isUseCachePin) {
    ScopedLock guard(m_lock);
    if (!m_isInit) Init("");
    if (certSN && *certSN) {
        std::shared_ptr<QXCertBase> obj = ShareCert(FindCert(certSN));
        if (!obj) return QX_ERR_NO_CERT_OR_KEY;
        QXTokenGuard token;
        if (LockTokenWaiting(obj.get(), token))
            obj->SetIsUseCachePin(isUseCachePin, false);
        else if (CertInfoBase* info = dynamic_cast<CertInfoBase*>(obj.get()))
            info->SetPendingCachePin(isUseCachePin);
        return 0;
    }
    m_IsUseCachePin = isUseCachePin;
    // The objects in use by a token operation (the PIN dialog of a signature sets this) get
    // the value when that operation lets their token go.
    std::vector<std::shared_ptr<QXCertBase>> objects;
    for (auto& entry : m_CertBaseMap) objects.push_back(entry.second);
    const bool mayWait = !QXTokenLock::HeldByThisThread();
    for (auto& obj : objects) {
        QXTokenGuard token;
        bool locked = mayWait ? LockTokenWaiting(obj.get(), token) : TryLockToken(obj.get(), token);
        if (locked)
            obj->SetIsUseCachePin(isUseCachePin, true);
        else if (CertInfoBase* info = dynamic_cast<CertInfoBase*>(obj.get()))
            info->SetPendingCachePin(isUseCachePin);
    }
    return 0;
}

int CCertManage::GetIsUseCachePin(const char* certSN) {
    ScopedLock guard(m_lock);
    if (!m_isInit) Init("");
    int value = m_IsUseCachePin;
    if (certSN && *certSN) {
        if (std::shared_ptr<QXCertBase> obj = ShareCert(FindCert(certSN))) {
            QXTokenGuard token;
            LockTokenWaiting(obj.get(), token);
            value = obj->GetIsUseCachePin();
        } else {
            QX_LOG(4, "QX_CANNOT_FINE_CERT");
        }
    }
    QX_LOG(2, "certSN:%s, isUseCachePin:%d", certSN ? certSN : "", value);
    return value;
}

void CCertManage::SetDisabledEntityCert(int value) {
    ScopedLock guard(m_lock);
    m_IsDisabledEntityCert = value;
    QX_LOG(2, "m_IsDisabledEntityCert:%d", value);
}

int CCertManage::GetDisabledEntityCert() {
    ScopedLock guard(m_lock);
    return m_IsDisabledEntityCert;
}

void CCertManage::SetDisabledWaitSKFKeyEvent(int value) {
    ScopedLock guard(m_lock);
    m_IsDisabledWaitSKFKeyEvent = value;
}

int CCertManage::GetDisabledWaitSKFKeyEvent() {
    ScopedLock guard(m_lock);
    return m_IsDisabledWaitSKFKeyEvent;
}

void CCertManage::SetIsEnabledCheckCert(int value) {
    ScopedLock guard(m_lock);
    m_IsEnabledCheckCert = value;
}

int CCertManage::GetIsEnabledCheckCert() {
    ScopedLock guard(m_lock);
    return m_IsEnabledCheckCert;
}
