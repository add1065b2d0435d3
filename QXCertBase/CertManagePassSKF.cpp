// The SKF pass: every device of every SKF driver in use, one object per container (or one
// for the device as a whole), and the objects of a token that a device event reports.
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "CertBackEnds.h"
#include "CertDriverHolder.h"
#include "CertInfoBase.h"
#include "CertManage.h"
#include "CertManagePasses.h"
#include "QXUtils.h"
#include "SKFCert.h"
#include "SKFMethod.h"
#include "skf_meth.h"

namespace {

const char kSection[] = "QXCertBase";
// Size of the device-name list handed to the driver.
const ULONG kDevListSize = 4096;

// The names of a zero-separated device list; only the bytes the driver reported count.
std::vector<std::string> DeviceNames(const std::vector<char>& buf, ULONG size) {
    size_t n = size < buf.size() ? size : buf.size();
    return WRX_Split(std::string(buf.data(), n), std::string(1, '\0'), true);
}

struct ConRef {
    std::string app;
    std::string con;
};

// Applications and container groups of a device, listed through the probe. appCount is
// the number of applications listed (0 when the list failed).
std::vector<ConRef> ListContainers(CSKFCert& probe, size_t& appCount) {
    std::vector<ConRef> out;
    std::vector<std::string> apps;
    appCount = 0;
    if (probe.GetAppNames(apps) != 0) return out;
    appCount = apps.size();
    for (const std::string& app : apps) {
        std::vector<std::string> cons;
        // An application whose containers cannot be listed is passed over.
        if (probe.GetConNamesByAppName(app, cons) != 0) continue;
        for (const std::string& con : cons) out.push_back({app, con});
    }
    return out;
}

// One filed object of an SKF token: the filed object (alone, or a store object) and the SKF
// object that works the token (itself, or the store object's delegate).
struct FiledSKF {
    QXCertBase* filed;
    CSKFCert* skf;
};

using DeviceKey = std::pair<CSKFMethod*, std::string>;

// The filed SKF objects of a pass, read once: by driver and device name, and by token
// serial, each in key order.
struct SKFIndex {
    std::map<DeviceKey, std::vector<FiledSKF>> byDevice;
    std::map<std::string, std::vector<FiledSKF>> bySerial;
    // Devices with objects in the token map (objects whose Init failed).
    std::map<DeviceKey, int> unopened;
};

CSKFCert* SKFObjectOf(QXCertBase* obj, const QXCertBackEnds& backEnds) {
    QXCertBase* skf = nullptr;
    QXCertDriveType type = obj->GetCertDriveType();
    // Only objects of SKF tokens take an SKF device name; a PKCS#11 object of the same
    // token would read it as its slot.
    if (type == QX_DRIVE_SKF)
        skf = obj;
    else if (type == QX_DRIVE_CSP_SKF && backEnds.getSKFDelegate)
        skf = backEnds.getSKFDelegate(obj);
    return skf ? dynamic_cast<CSKFCert*>(skf) : nullptr;
}

SKFIndex BuildIndex(CCertManage& mgr, const QXCertBackEnds& backEnds) {
    SKFIndex index;
    for (auto& entry : mgr.CertBaseMap()) {
        CSKFCert* skf = SKFObjectOf(entry.second.get(), backEnds);
        if (!skf) continue;
        std::string dev;
        skf->GetDevName(dev);
        FiledSKF f{entry.second.get(), skf};
        index.byDevice[{skf->Method(), WRX_Upper(dev)}].push_back(f);
        if (!skf->KnownUkeySN().empty()) index.bySerial[WRX_Upper(skf->KnownUkeySN())].push_back(f);
    }
    for (auto& entry : mgr.UkeyCertMap()) {
        CSKFCert* skf = SKFObjectOf(entry.second.get(), backEnds);
        if (!skf) continue;
        std::string dev;
        skf->GetDevName(dev);
        ++index.unopened[{skf->Method(), WRX_Upper(dev)}];
    }
    return index;
}

// Takes the token locks of the objects; false (none held then) when another caller's
// operation is using one of them, or was when this call looked at the tokens ahead.
bool LockAll(CCertManage& mgr, const std::vector<FiledSKF>& objects, std::vector<QXTokenGuard>& guards) {
    for (const FiledSKF& f : objects)
        if (CCertManage::CheckRoundScope::FoundBusy(f.filed)) return false;
    for (const FiledSKF& f : objects) {
        guards.emplace_back();
        if (!mgr.TryLockToken(f.filed, guards.back())) {
            guards.clear();
            return false;
        }
    }
    return true;
}

bool AllUnchanged(const std::vector<FiledSKF>& objects) {
    for (const FiledSKF& f : objects)
        if (!f.skf->IsOpenTokenUnchanged()) return false;
    return !objects.empty();
}

// The device's objects are all open and unchanged, and the device holds no application or
// container that they did not see when they were opened: nothing on it is new.
bool DeviceUnchanged(const std::vector<FiledSKF>& objects) {
    if (!AllUnchanged(objects)) return false;
    std::set<std::string> appsWithObjects;
    for (const FiledSKF& f : objects) {
        if (!f.skf->LayoutUnchanged()) return false;
        appsWithObjects.insert(f.skf->AppName());
    }
    // Every application of the device has an object here: one without would go unseen.
    const std::string& layout = objects.front().skf->LayoutAtInit();
    for (const std::string& app : WRX_Split(layout.substr(0, layout.find('\x01')), std::string(1, '\0'), true))
        if (!appsWithObjects.count(app)) return false;
    return true;
}

void RefreshKept(const std::vector<FiledSKF>& objects, const std::string& devName) {
    for (const FiledSKF& f : objects) {
        f.filed->UpdateDevice(devName, f.filed->GetCertDriveType());
        QX_LOG(2, "devInf:%s, ukeySN:%s", devName.c_str(), f.skf->KnownUkeySN().c_str());
    }
}

}  // namespace

int QXPassSKF(CCertManage& mgr) {
    CCertManage::ScopedLock guard(mgr.Lock());
    QXHolderVec holders = mgr.Holders(QX_DRIVER_SKF);
    QX_LOG(2, "m_SKFMethodVec.size():%d", (int)holders.size());
    QXBackEndsPtr backEnds = QXGetBackEnds();
    struct PassRound {
        uint64_t previous = CSKFCert::NewCheckRound();
        ~PassRound() { CSKFCert::EndCheckRound(previous); }
    } round;
    SKFIndex index = BuildIndex(mgr, *backEnds);
    int lRes = 0;
    int count = 0;
    for (size_t i = 0; i < holders.size(); ++i) {
        CDriverHolder* holder = holders[i].get();
        if (!holder->m_inUse) continue;
        CSKFMethod* method = static_cast<CSKFMethod*>(holder->GetMethod());
        if (!method) continue;

        std::vector<char> list(kDevListSize + 1, 0);
        ULONG size = kDevListSize;
        ULONG rv = method->SKF_EnumDev(TRUE, list.data(), &size);
        if (rv != SAR_OK) {
            lRes = skf_err_to_qx_err(rv, true);
            QX_LOG(2, "lRes:%d, i:%d", lRes, (int)i);
            continue;
        }
        std::vector<std::string> devices = DeviceNames(list, size);
        if (devices.empty()) {
            lRes = QX_ERR_NO_DEVICE;
            QX_LOG(2, "lRes:%d, i:%d", lRes, (int)i);
            continue;
        }
        lRes = 0;

        int keep = 0;
        std::string settingKey = WRX_GetBaseName(holder->GetDllPath());
        if (!settingKey.empty()) WRX_GetConfigByKey(kSection, settingKey, keep, 0);

        for (size_t j = 0; j < devices.size(); ++j) {
            const std::string& dev = devices[j];
            const DeviceKey key{method, WRX_Upper(dev)};
            auto found = index.byDevice.find(key);
            const std::vector<FiledSKF> none;
            const std::vector<FiledSKF>& onDevice = found == index.byDevice.end() ? none : found->second;
            // A token busy with another caller's operation is not touched: it is there.
            std::vector<QXTokenGuard> deviceGuards;
            if (!LockAll(mgr, onDevice, deviceGuards)) {
                for (const FiledSKF& f : onDevice) mgr.KeepBusyObject(f.filed);
                QX_LOG(2, "token in use, kept: devInf:%s", dev.c_str());
                continue;
            }
            const bool allOpened = index.unopened.count(key) == 0;

            std::unique_ptr<CSKFCert> probe(new CSKFCert(method, dev, "", ""));
            CCertManage::KeepDriver(probe.get(), holders[i]);
            if (keep == 1) {
                // Tokens of this driver are known by their serial. A token whose objects are
                // open and unchanged needs no connection to tell it.
                std::string ukeySN;
                if (allOpened && AllUnchanged(onDevice))
                    ukeySN = onDevice.front().skf->KnownUkeySN();
                else if (probe->GetUkeySerialNum(ukeySN) != 0)
                    ukeySN.clear();
                auto bySerial = ukeySN.empty() ? index.bySerial.end() : index.bySerial.find(WRX_Upper(ukeySN));
                if (bySerial != index.bySerial.end()) {
                    std::vector<QXTokenGuard> serialGuards;
                    if (!LockAll(mgr, bySerial->second, serialGuards)) {
                        for (const FiledSKF& f : bySerial->second) mgr.KeepBusyObject(f.filed);
                        QX_LOG(2, "token in use, kept: devInf:%s", dev.c_str());
                        continue;
                    }
                    if (AllUnchanged(bySerial->second)) {
                        RefreshKept(bySerial->second, dev);
                        continue;
                    }
                    // Another token of the same serial, or its certificates replaced: it is
                    // read like a new one.
                    QX_LOG(2, "token changed: devInf:%s, ukeySN:%s", dev.c_str(), ukeySN.c_str());
                }
            } else if (allOpened && DeviceUnchanged(onDevice)) {
                // Open, unchanged and nothing new on it: not opened again (that would end its
                // login).
                RefreshKept(onDevice, dev);
                continue;
            }

            int res = 0;
            size_t appCount = 0;
            std::vector<ConRef> cons = ListContainers(*probe, appCount);
            if (cons.empty() || (appCount <= 1 && cons.size() <= 1)) {
                // The device as a whole: one container, or nothing that could be listed.
                QXCertBase* obj = probe.release();
                res = mgr.InsertCertBaseMap(&obj, dev);
                if (res == 0) ++count;
            } else {
                for (const ConRef& c : cons) {
                    QXCertBase* obj = new CSKFCert(method, dev, c.app, c.con);
                    CCertManage::KeepDriver(obj, holders[i]);
                    res = mgr.InsertCertBaseMap(&obj, dev);
                    if (res == 0) ++count;
                }
            }
            QX_LOG(2, "res:%d, i:%d, j:%d", res, (int)i, (int)j);
        }
    }
    if (count > 0) lRes = 0;
    QX_LOG(2, "lRes:%d, SKF Cert Count:%d", lRes, count);
    return lRes;
}

void CCertManage::CheckTokenAhead(QXCertBase* object) {
    if (!object) return;
    if (CSKFCert* skf = SKFObjectOf(object, *QXGetBackEnds())) skf->CheckTokenAhead();
}

void QXFileInsertedToken(CCertManage& mgr, void* skfMethod, const std::string& devName) {
    CSKFMethod* method = static_cast<CSKFMethod*>(skfMethod);
    if (!method) return;
    CCertManage::ScopedLock guard(mgr.Lock());
    std::shared_ptr<CDriverHolder> holder;
    for (auto& h : mgr.Holders(QX_DRIVER_SKF))
        if (h->GetMethod() == method) holder = h;
    std::unique_ptr<CSKFCert> probe(new CSKFCert(method, devName, "", ""));
    CCertManage::KeepDriver(probe.get(), holder);
    size_t appCount = 0;
    std::vector<ConRef> cons = ListContainers(*probe, appCount);
    if (appCount <= 1 && cons.size() <= 1) {
        mgr.NotifyUkeyEvent(probe.get(), 1);
        QXCertBase* obj = probe.release();
        mgr.InsertCertBaseMap(&obj, devName);
        return;
    }
    for (const ConRef& c : cons) {
        std::unique_ptr<CSKFCert> cert(new CSKFCert(method, devName, c.app, c.con));
        CCertManage::KeepDriver(cert.get(), holder);
        mgr.NotifyUkeyEvent(cert.get(), 1);
        QXCertBase* obj = cert.release();
        mgr.InsertCertBaseMap(&obj, devName);
    }
}
