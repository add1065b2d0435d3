// The SKF pass: every device of every SKF driver in use, one object per container (or one
// for the device as a whole), and the objects of a token that a device event reports.
#include <memory>
#include <vector>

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

// Refreshes the filed SKF objects of a token whose driver asks for its objects to be kept
// (the setting named by the driver's file name is 1). True when one was found.
bool RefreshByTokenSerial(CCertManage& mgr, CSKFCert& probe, const std::string& devName) {
    std::string ukeySN;
    if (probe.GetUkeySerialNum(ukeySN) != 0 || ukeySN.empty()) return false;
    bool matched = false;
    for (auto& entry : mgr.CertBaseMap()) {
        QXCertBase* obj = entry.second.get();
        // Only objects of SKF tokens take an SKF device name; a PKCS#11 object of the same
        // token would read it as its slot.
        QXCertDriveType type = obj->GetCertDriveType();
        if (type != QX_DRIVE_SKF && type != QX_DRIVE_CSP_SKF) continue;
        std::string sn;
        if (obj->GetUkeySerialNum(sn) != 0 || WRX_Compare(sn, ukeySN, true) != 0) continue;
        obj->UpdateDevice(devName, type);
        QX_LOG(2, "devInf:%s, ukeySN:%s", devName.c_str(), ukeySN.c_str());
        matched = true;
    }
    return matched;
}

}  // namespace

int QXPassSKF(CCertManage& mgr) {
    CCertManage::ScopedLock guard(mgr.Lock());
    QXHolderVec holders = mgr.Holders(QX_DRIVER_SKF);
    QX_LOG(2, "m_SKFMethodVec.size():%d", (int)holders.size());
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
            std::unique_ptr<CSKFCert> probe(new CSKFCert(method, dev, "", ""));
            if (keep == 1 && RefreshByTokenSerial(mgr, *probe, dev)) continue;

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

void QXFileInsertedToken(CCertManage& mgr, void* skfMethod, const std::string& devName) {
    CSKFMethod* method = static_cast<CSKFMethod*>(skfMethod);
    if (!method) return;
    CCertManage::ScopedLock guard(mgr.Lock());
    std::unique_ptr<CSKFCert> probe(new CSKFCert(method, devName, "", ""));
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
        mgr.NotifyUkeyEvent(cert.get(), 1);
        QXCertBase* obj = cert.release();
        mgr.InsertCertBaseMap(&obj, devName);
    }
}
