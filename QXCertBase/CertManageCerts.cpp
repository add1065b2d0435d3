// The certificate manager's objects: enumeration over the back-ends' passes, filing and
// merging, lookup and selection, providers.
#include <algorithm>
#include <chrono>

#include "CertBackEnds.h"
#include "CertInfoBase.h"
#include "CertManage.h"
#include "QXCertTools.h"
#include "QXUtils.h"

namespace {

const char kSection[] = "QXCertBase";

// Tells by the drive type alone whether an object is expected to have a CertInfoBase part: 1 to 7
// and 9 qualify, while 0, 8 and 10 do not. UpdateCertBaseMap refuses to merge objects of other
// types.
bool HasCertInfoPart(int driveType) { return (driveType >= 1 && driveType <= 7) || driveType == 9; }

// An empty name counts as physical, so a caller that names no provider gets the token and store
// passes as well. The name is compared without regard to case.
bool IsPhysicalProvider(const std::string& providerName) {
    return providerName.empty() || WRX_Compare(providerName, QX_PHYSICAL_PROVIDER_NAME, true) == 0;
}

// Answers provider information for the Windows store when no store back-end supplies its
// own object; everything else reports the object as not initialised.
class CProviderInfoCert : public QXCertBase, public CertInfoBase {
public:
    // The store's drive type makes the object pass for a store object. GetProviderInfo is not
    // overridden here, so the inherited one answers for it.
    CProviderInfoCert() { m_CertDriveType = QX_DRIVE_CSP; }
    int Init() override { return QX_ERR_NOT_INIT; }
    int GetCertSN(std::string&) override { return QX_ERR_NOT_INIT; }
    int VerifyPin(const std::string&, ULONG*) override { return QX_ERR_NOT_INIT; }
    int VerifyPinByDlg(ULONG*) override { return QX_ERR_NOT_INIT; }
    int ChangePinByDlg(ULONG*) override { return QX_ERR_NOT_INIT; }
    int SignData(const std::string&, int, const std::string&, std::string&) override { return QX_ERR_NOT_INIT; }
    int PriKeyDecrypt(const std::string&, std::string&) override { return QX_ERR_NOT_INIT; }
    int GetSignCert(std::string&) override { return QX_ERR_NOT_INIT; }
    int GetEncryptCert(std::string&) override { return QX_ERR_NOT_INIT; }
    int GetUkeySerialNum(std::string&) override { return QX_ERR_NOT_INIT; }
    int EnumUkeyFile(std::vector<std::string>&) override { return QX_ERR_NOT_INIT; }
    int SetUkeyFile(const std::string&, const std::string&, int) override { return QX_ERR_NOT_INIT; }
    int GetUkeyFile(const std::string&, std::string&) override { return QX_ERR_NOT_INIT; }
    int DeleteUkeyFile(const std::string&) override { return QX_ERR_NOT_INIT; }
    int UkeyUnlock(const std::string&, const std::string&, ULONG*) override { return QX_ERR_NOT_INIT; }
    int GetDllName(std::string&) override { return QX_ERR_NOT_INIT; }
    int UkeyChangePin(const std::string&, const std::string&, ULONG*) override { return QX_ERR_NOT_INIT; }
    int UpdateDevice(const std::string&, QXCertDriveType) override { return QX_ERR_NOT_INIT; }
    int VortaExpandByDlg(ULONG*) override { return QX_ERR_NOT_INIT; }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Filing
// ---------------------------------------------------------------------------------------
CertInfoBase* CCertManage::GetCertInfoBase(QXCertBase* object) {
    // Callers must expect null: it is the answer for a null object, for a drive type without the
    // certificate part and for an object whose class does not derive from CertInfoBase. The result
    // points into the same object and carries no ownership.
    if (!object) return nullptr;
    int type = object->GetCertDriveType();
    if (!HasCertInfoPart(type)) {
        QX_LOG(4, "driType: %d", type);
        return nullptr;
    }
    // QXCertBase and CertInfoBase are separate bases of the same object, so this is a cast across
    // the hierarchy. It needs the run-time check; a static_cast between the two would not compile.
    return dynamic_cast<CertInfoBase*>(object);
}

// First half of a mark-and-sweep: everything becomes unconfirmed, the passes confirm what they
// find, and GetAllCert then settles whatever is still unconfirmed. Objects without a CertInfoBase
// part are passed over.
void CCertManage::ResetCertStatus(QXCertMap& map) {
    // GetAllCert already holds m_lock when it calls this, and many other methods here nest in the
    // same way, so the lock has to be one that its owning thread can take again.
    ScopedLock guard(m_lock);
    for (auto& entry : map) {
        if (CertInfoBase* info = GetCertInfoBase(entry.second.get())) info->SetStatus(QX_CERT_STATUS_UNCONFIRMED);
    }
}

// Matches the key exactly, letter case included. The pointer is borrowed from the map and dies
// with the entry, which a deletion or a merge in UpdateCertBaseMap can bring about.
QXCertBase* CCertManage::FindCert(const std::string& key) {
    ScopedLock guard(m_lock);
    auto it = m_CertBaseMap.find(key);
    return it == m_CertBaseMap.end() ? nullptr : it->second.get();
}

int CCertManage::InsertCertBaseMap(QXCertBase** object, const std::string& devInfo) {
    ScopedLock guard(m_lock);
    if (!object || !*object) return QX_ERR_PARAM;
    // The object is the manager's from here on, filed or not.
    std::unique_ptr<QXCertBase> obj(*object);
    *object = nullptr;
    int type = obj->GetCertDriveType();
    QXBackEndsPtr backEnds = QXGetBackEnds();

    int lRes = obj->Init();
    if (lRes == 0) {
        std::string certSN, cert;
        obj->GetCertSN(certSN);
        obj->GetSignCert(cert);
        obj->SetIsUseCachePin(m_IsUseCachePin, true);
        std::string key = certSN;
        if (type == QX_DRIVE_ENTITYCA) {
            std::string provider;
            obj->GetProviderInfo(provider, 1);
            key = certSN + "_" + provider;
        }
        if (certSN.empty()) {
            lRes = QX_ERR_NOT_INIT;
        } else if (m_CertBaseMap.find(key) == m_CertBaseMap.end()) {
            if (type == QX_DRIVE_SKF && !QXCertTools::IsSM2Cert(cert) && backEnds->wrapSKFInCSP) {
                // An RSA certificate in an SKF token is served through the Windows store.
                if (QXCertBase* csp = backEnds->wrapSKFInCSP(key, obj.get())) {
                    obj.release();
                    csp->SetIsUseCachePin(m_IsUseCachePin, true);
                    m_CertBaseMap[key] = QXFileObject(csp);
                    AssignTokenLock(csp);
                } else {
                    lRes = QX_ERR_NOT_INIT;
                }
            } else {
                QXCertBase* filed = obj.release();
                m_CertBaseMap[key] = QXFileObject(filed);
                AssignTokenLock(filed);
            }
        } else {
            QXCertBase* fresh = obj.release();
            QXCertBase* filed = m_CertBaseMap[key].get();
            lRes = UpdateCertBaseMap(&fresh, devInfo, &filed);
        }
    } else if (type != QX_DRIVE_CSP) {
        std::string ukeySN;
        int snRes = obj->GetUkeySerialNum(ukeySN);
        if (snRes != 0 || ukeySN.empty()) {
            lRes = snRes != 0 ? snRes : lRes;
        } else {
            std::string key = ukeySN + "_" + std::to_string(type);
            auto it = m_UkeyCertBaseMap.find(key);
            if (it == m_UkeyCertBaseMap.end()) {
                QXCertBase* filed = obj.release();
                m_UkeyCertBaseMap[key] = QXFileObject(filed);
                AssignTokenLock(filed);
                lRes = 0;
            } else {
                QXCertBase* fresh = obj.release();
                QXCertBase* filed = it->second.get();
                lRes = UpdateCertBaseMap(&fresh, devInfo, &filed);
            }
        }
    }
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCertManage::UpdateCertBaseMap(QXCertBase** newObject, const std::string& devInfo, QXCertBase** filedObject) {
    ScopedLock guard(m_lock);
    QX_LOG(2, "devInf:%s", devInfo.c_str());
    if (!newObject || !filedObject) {
        QX_LOG(1, "!pCertBase:%d, !pOutCertBase:%d", (int)!newObject, (int)!filedObject);
        return QX_ERR_PARAM;
    }
    std::unique_ptr<QXCertBase> fresh(*newObject);
    *newObject = nullptr;
    QXCertBase* filed = *filedObject;
    if (!fresh || !filed) {
        QX_LOG(1, "!pTemp:%d, !pOutTemp:%d", (int)!fresh, (int)!filed);
        return QX_ERR_PARAM;
    }
    int nt = fresh->GetCertDriveType();
    int ft = filed->GetCertDriveType();
    if (!HasCertInfoPart(nt) || !HasCertInfoPart(ft)) return QX_ERR_PARAM;

    QXTokenGuard filedToken;
    if (!TryLockToken(filed, filedToken)) {
        // Another caller's operation is using the filed object: it is left as it is until
        // that operation ends.
        KeepBusyObject(filed);
        QX_LOG(2, "token in use, kept: devInf:%s", devInfo.c_str());
        return 0;
    }

    QXBackEndsPtr backEnds = QXGetBackEnds();
    int lRes = 0;
    bool filedAdopts = (nt == QX_DRIVE_PKCS11 && (ft == QX_DRIVE_CSP || ft == QX_DRIVE_CSP_SKF)) ||
                       (nt == QX_DRIVE_SKF && (ft == QX_DRIVE_CSP || ft == QX_DRIVE_CSP_PKCS11));
    bool freshAdopts = ((nt == QX_DRIVE_CSP || nt == QX_DRIVE_CSP_SKF) && ft == QX_DRIVE_PKCS11) ||
                       ((nt == QX_DRIVE_CSP || nt == QX_DRIVE_CSP_PKCS11) && ft == QX_DRIVE_SKF);
    if (filedAdopts) {
        lRes = backEnds->adoptToken ? backEnds->adoptToken(filed, fresh.get()) : (int)QX_UNFULFILLED_FUNC;
        if (lRes == 0) {
            fresh.release();
            AssignTokenLock(filed);
        }
    } else if (freshAdopts) {
        std::shared_ptr<QXCertBase>* entry = nullptr;
        for (QXCertMap* map : {&m_CertBaseMap, &m_UkeyCertBaseMap}) {
            for (auto& e : *map)
                if (e.second.get() == filed) entry = &e.second;
            if (entry) break;
        }
        QXFiledDeleter* deleter = entry ? std::get_deleter<QXFiledDeleter>(*entry) : nullptr;
        if (!entry || !deleter) {
            // Not filed after all: the caller's pointer did not name a filed object.
            lRes = QX_ERR_PARAM;
        } else if (entry->use_count() > 1) {
            // A signature holds the token object: it cannot move into another object now.
            KeepBusyObject(filed);
            QX_LOG(2, "token in use, kept: devInf:%s", devInfo.c_str());
        } else {
            lRes = backEnds->adoptToken ? backEnds->adoptToken(fresh.get(), filed) : (int)QX_UNFULFILLED_FUNC;
            if (lRes == 0) {
                // The new store object owns the filed token object now and takes its place;
                // the map lets go of the token object without destroying it.
                QXCertBase* replacement = fresh.release();
                deleter->owns = false;
                *entry = QXFileObject(replacement);
                *filedObject = replacement;
                AssignTokenLock(replacement);
            }
        }
    } else {
        CertInfoBase* info = GetCertInfoBase(filed);
        if (m_enumerating && nt == ft && info && info->GetStatus() == QX_CERT_STATUS_PRESENT) {
            // The same certificate in a second device of the same kind, found by the running
            // enumeration after the first: the filed object keeps the device it was found in.
            QX_LOG(2, "certificate already found in another device: devInf:%s", devInfo.c_str());
        } else {
            lRes = UpdateCertBase(filedObject, devInfo);
        }
    }
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

// Hands the object its own drive type along with the new device information, so the kind it was
// filed as is kept.
int CCertManage::UpdateCertBase(QXCertBase** filedObject, const std::string& devInfo) {
    ScopedLock guard(m_lock);
    if (!filedObject || !*filedObject) return QX_ERR_PARAM;
    return (*filedObject)->UpdateDevice(devInfo, (*filedObject)->GetCertDriveType());
}

// ---------------------------------------------------------------------------------------
// Enumeration
// ---------------------------------------------------------------------------------------
namespace {
int RunPass(CCertManage& mgr, int driveType, const std::string& serialFilter) {
    QXBackEndsPtr backEnds = QXGetBackEnds();
    auto it = backEnds->passes.find(driveType);
    if (it == backEnds->passes.end() || !it->second) return QX_ERR_NO_CERT_OR_KEY;
    return it->second(mgr, serialFilter);
}

void LogPass(const char* what, bool begin) {
    if (!QX_LogEnabled(1)) return;
    QX_WriteLog(1, "<%s %s> <tick:%lld>", what, begin ? "begin" : "end",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count());
}
}  // namespace

// The only pass wrapper that takes a serial filter: InitCert uses it to look for a single
// certificate, while GetAllCert passes an empty string.
int CCertManage::GetAllCertByCSP(std::string serialFilter) {
    ScopedLock guard(m_lock);
    return RunPass(*this, QX_DRIVE_CSP, serialFilter);
}

int CCertManage::GetAllCertBySKF() {
    ScopedLock guard(m_lock);
    return RunPass(*this, QX_DRIVE_SKF, "");
}

int CCertManage::GetAllCertByPKCS11() {
    ScopedLock guard(m_lock);
    return RunPass(*this, QX_DRIVE_PKCS11, "");
}

int CCertManage::GetAllCertBySheMi() {
    ScopedLock guard(m_lock);
    return RunPass(*this, QX_DRIVE_SHEMI, "");
}

int CCertManage::GetAllCertByZhuTong() {
    ScopedLock guard(m_lock);
    return RunPass(*this, QX_DRIVE_ZHUTONG, "");
}

int CCertManage::GetAllCertByEntityCA() {
    ScopedLock guard(m_lock);
    return RunPass(*this, QX_DRIVE_ENTITYCA, "");
}

namespace {
// Which passes an enumeration left out because of the caller's own filters (algorithm or
// provider). Objects that only those passes can confirm keep the status they had.
struct SkippedPasses {
    bool store = false, skf = false, pkcs11 = false, sheMi = false, zhuTong = false, entity = false;

    // Asked only about objects still unconfirmed after the passes. With algType 1, for instance,
    // the SKF pass is skipped, so an unconfirmed SKF object gets its earlier status back and is
    // not reported gone.
    bool Covers(int driveType) const {
        switch (driveType) {
        case QX_DRIVE_CSP: return store;
        case QX_DRIVE_SKF: return skf;
        case QX_DRIVE_PKCS11: return pkcs11;
        // The token pass answers for a store object's delegate.
        case QX_DRIVE_CSP_SKF: return skf;
        case QX_DRIVE_CSP_PKCS11: return pkcs11;
        case QX_DRIVE_SHEMI: return sheMi;
        case QX_DRIVE_ZHUTONG: return zhuTong;
        case QX_DRIVE_ENTITYCA: return entity;
        // A kind not listed counts as not skipped, so an unconfirmed object of that kind is
        // reported gone.
        default: return false;
        }
    }
};
}  // namespace

int CCertManage::GetAllCert(std::vector<std::string>& certSNs, const std::string& certIssue, bool isCheckTime,
                            long algType, const std::string& strJsonCheckOwner, const std::string& providerName,
                            bool tipsByCaller) {
    ScopedLock guard(m_lock);
    certSNs.clear();
    bool physical = IsPhysicalProvider(providerName);
    if (!m_isInit) {
        int initRes = Init("");
        if (initRes != 0 && physical) return initRes;
    }

    m_statusBefore.clear();
    for (auto& entry : m_CertBaseMap)
        if (CertInfoBase* info = GetCertInfoBase(entry.second.get()))
            m_statusBefore[entry.second.get()] = info->GetStatus();
    ResetCertStatus(m_CertBaseMap);
    ResetCertStatus(m_UkeyCertBaseMap);

    struct Enumerating {
        bool& flag;
        bool was;
        std::map<const QXCertBase*, int>& before;
        Enumerating(bool& f, std::map<const QXCertBase*, int>& b) : flag(f), was(f), before(b) { flag = true; }
        // The statuses name objects by address: none may outlive the enumeration.
        ~Enumerating() {
            flag = was;
            before.clear();
        }
    } enumerating(m_enumerating, m_statusBefore);
    int lRes = 0;
    SkippedPasses skipped;
    // The SKF pass is followed by the event-thread setting; it is applied last, since it
    // gives the lock up and the list must come from one view of the maps.
    bool applyWaitEvent = false;
    if (physical) {
        if (m_DriveSupportFlag & QX_SUPPORT_CSP) {
            LogPass("GetAllCertByCSP", true);
            lRes = GetAllCertByCSP("");
            LogPass("GetAllCertByCSP", false);
            if (lRes == QX_ERR_STORE_ACCESS) {
                QX_LOG(1, "lRes:%d", lRes);
                return lRes;
            }
        }
        if (m_DriveSupportFlag & QX_SUPPORT_SKF) {
            if (algType != 1) {
                LogPass("GetAllCertBySKF", true);
                lRes = GetAllCertBySKF();
                LogPass("GetAllCertBySKF", false);
                applyWaitEvent = true;
            } else {
                skipped.skf = true;
            }
        }
        if (m_DriveSupportFlag & QX_SUPPORT_PKCS11) {
            if (algType != 0) {
                LogPass("GetAllCertByPKCS11", true);
                lRes = GetAllCertByPKCS11();
                LogPass("GetAllCertByPKCS11", false);
            } else {
                skipped.pkcs11 = true;
            }
        }
        if (m_DriveSupportFlag & QX_SUPPORT_SHEMI) {
            LogPass("GetAllCertBySheMi", true);
            lRes = GetAllCertBySheMi();
            LogPass("GetAllCertBySheMi", false);
        }
        if (m_DriveSupportFlag & QX_SUPPORT_ZHUTONG) {
            LogPass("GetAllCertByZhuTong", true);
            lRes = GetAllCertByZhuTong();
            LogPass("GetAllCertByZhuTong", false);
        }
    } else {
        skipped.store = skipped.skf = skipped.pkcs11 = skipped.sheMi = skipped.zhuTong = true;
    }
    if ((providerName.empty() && m_IsDisabledEntityCert == 0) || !physical) {
        InitEntityCA("");
        lRes = GetAllCertByEntityCA();
    } else if (!providerName.empty()) {
        // Only the physical tokens were asked for. Disabled entity certificates, on the
        // other hand, are reported gone.
        skipped.entity = true;
    }
    if (!m_CertBaseMap.empty()) lRes = 0;

    // The owner settings, read once for the listing.
    int ignoreCheckOwner = -1;
    std::string forceCheckOwner;
    bool forceCheckOwnerRead = false;
    for (auto& entry : m_CertBaseMap) {
        QXCertBase* obj = entry.second.get();
        CertInfoBase* info = GetCertInfoBase(obj);
        if (!info) {
            QX_LOG(4, "GetCertInfoBase is error!");
            continue;
        }
        if (info->GetStatus() == QX_CERT_STATUS_UNCONFIRMED) {
            auto was = m_statusBefore.find(obj);
            QXTokenGuard token;
            if (was != m_statusBefore.end() && skipped.Covers(obj->GetCertDriveType())) {
                info->RestoreStatus(was->second);
            } else if (TryLockToken(obj, token)) {
                info->SetStatus(QX_CERT_STATUS_GONE);
            } else {
                // Busy with another caller's operation, so not looked at: as it was.
                info->RestoreStatus(was != m_statusBefore.end() ? was->second : (int)QX_CERT_STATUS_PRESENT);
            }
        }
        if (info->GetStatus() != QX_CERT_STATUS_PRESENT) continue;
        std::string cert;
        obj->GetSignCert(cert);
        bool sm2 = QXCertTools::IsSM2Cert(cert);
        if ((algType == 1 && sm2) || (algType == 0 && !sm2)) continue;
        if (!providerName.empty()) {
            std::string name;
            obj->GetProviderInfo(name, 1);
            if (WRX_Compare(name, providerName, true) != 0) continue;
        }
        std::string owner = strJsonCheckOwner;
        if (!owner.empty() && obj->GetCertDriveType() != QX_DRIVE_CSP) {
            if (ignoreCheckOwner < 0) WRX_GetConfigByKey(kSection, "ignoreCheckOwner", ignoreCheckOwner, 0);
            if (ignoreCheckOwner == 1) owner.clear();
        }
        if (owner.empty()) {
            if (!forceCheckOwnerRead) WRX_GetConfigByKey(kSection, "ForceCheckOwner", forceCheckOwner, "");
            forceCheckOwnerRead = true;
            owner = forceCheckOwner;
            QX_LOG(2, "ForceCheckOwner:%s", owner.c_str());
        }
        if (QXCertTools::CertB64Filter(cert, certIssue, isCheckTime, owner)) certSNs.push_back(entry.first);
    }
    QX_LOG(2, "lRes:%d, certSNVec.size():%d", lRes, (int)certSNs.size());
    UpdateSignHints();

    int result = 0;
    if (certSNs.empty()) {
        long last = WRX_GetLastError();
        result = lRes != 0 ? lRes : (last != 0 ? (int)last : (int)QX_ERR_NO_CERT_OR_KEY);
    }

    if (m_IsEnabledCheckCert && physical) {
        QXBackEndsPtr backEnds = QXGetBackEnds();
        if (backEnds->checkCertAndShowTips) {
            if (certSNs.size() == 1 && !tipsByCaller) {
                backEnds->checkCertAndShowTips(certSNs[0], false, "");
            } else if (certSNs.empty()) {
                std::vector<std::string> keys;
                for (auto& entry : m_CertBaseMap) {
                    CertInfoBase* info = GetCertInfoBase(entry.second.get());
                    if (info && info->GetStatus() == QX_CERT_STATUS_PRESENT && entry.first.find('_') == std::string::npos)
                        keys.push_back(entry.first);
                }
                for (const std::string& key : keys) {
                    int r = backEnds->checkCertAndShowTips(key, false, "");
                    if (r == 0 || r == QX_ERR_CANCELLED || r == QX_ERR_NOT_REMIND_TODAY) break;
                }
            }
        }
    }
    if (applyWaitEvent) SetWaitEventByConfig(nullptr);
    return result;
}

// ---------------------------------------------------------------------------------------
// Lookup
// ---------------------------------------------------------------------------------------
int CCertManage::InitCert(const std::string& serialNum, QXCertBase** certBase, int snType, bool isUpdate) {
    // With snType 1 the serial names a token and both maps are searched; otherwise it is a key of
    // m_CertBaseMap. The object handed out stays the manager's and the caller must not delete it.
    ScopedLock guard(m_lock);
    if (!certBase) return QX_ERR_EMPTY_PARAM;
    std::string serial = WRX_Upper(serialNum);
    QX_LOG(2, "serialNum:%s, snType:%d, isUpdate:%d", serialNum.c_str(), snType, (int)isUpdate);
    if (serial.empty()) return QX_ERR_EMPTY_PARAM;

    int lRes = 0;
    if (!m_isInit) lRes = Init("");
    if (lRes == 0 && isUpdate) {
        std::vector<std::string> list;
        // Run for its effect on the maps and statuses; the list is discarded. The value 2 admits
        // both kinds of algorithm.
        lRes = GetAllCert(list, "", false, 2, "", "", false);
    }

    // The token search goes ahead even when lRes holds an error: a token without a certificate
    // makes the enumeration fail, yet it can be found in m_UkeyCertBaseMap.
    if (snType == 1) {
        QX_LOG(2, "lRes:%d", lRes);
        QXCertBase* found = nullptr;
        for (QXCertMap* map : {&m_CertBaseMap, &m_UkeyCertBaseMap}) {
            for (auto& entry : *map) {
                std::string ukeySN;
                // Token serials are compared without regard to case, as everywhere else.
                if (entry.second->GetUkeySerialNum(ukeySN) == 0 && !ukeySN.empty() &&
                    WRX_Compare(ukeySN, serial, true) == 0) {
                    found = entry.second.get();
                    break;
                }
            }
            if (found) break;
        }
        if (!found) return lRes != 0 ? lRes : (int)QX_ERR_NO_CERT_OR_KEY;
        *certBase = found;
        CertInfoBase* info = GetCertInfoBase(found);
        // For a token that is not confirmed present this is only logged and the call still
        // succeeds, unlike the certificate search below, which returns the code.
        if (info && info->GetStatus() != QX_CERT_STATUS_PRESENT) QX_LOG(2, "lRes:%d", (int)QX_ERR_CERT_NOT_PRESENT);
        return 0;
    }

    if (lRes != 0) {
        QX_LOG(2, "lRes:%d", lRes);
        return lRes;
    }
    // Keys of provider certificates carry the provider's name in its own letter case.
    auto lookup = [this, &serial]() -> QXCertBase* {
        // The exact search with the upper-case serial is tried first and is the quick way. The
        // scan then finds a key such as 0A1B_Foo, which the upper-cased 0A1B_FOO would miss.
        if (QXCertBase* obj = FindCert(serial)) return obj;
        for (auto& entry : m_CertBaseMap)
            if (WRX_Compare(entry.first, serial, true) == 0) return entry.second.get();
        return nullptr;
    };
    QXCertBase* obj = lookup();
    int passRes = 0;
    // After an update the passes have just run, so repeating them would bring nothing new.
    // Otherwise they run one by one: SKF only if the store pass returned an error, SheMi and
    // ZhuTong only while the certificate is still not found.
    if (!obj && !isUpdate) {
        passRes = GetAllCertByCSP(serial);
        if (passRes != 0 && (m_DriveSupportFlag & QX_SUPPORT_SKF)) passRes = GetAllCertBySKF();
        if (!lookup() && (m_DriveSupportFlag & QX_SUPPORT_SHEMI)) passRes = GetAllCertBySheMi();
        if (!lookup() && (m_DriveSupportFlag & QX_SUPPORT_ZHUTONG)) passRes = GetAllCertByZhuTong();
        obj = lookup();
    }
    if (!obj) {
        lRes = passRes != 0 ? passRes : (int)QX_ERR_NO_CERT_OR_KEY;
    } else {
        *certBase = obj;
        CertInfoBase* info = GetCertInfoBase(obj);
        // The object is handed out together with this error, so a caller can use what is known of
        // a certificate that is not plugged in. Callers that need the device must test the result
        // and not just the pointer.
        if (info && info->GetStatus() != QX_CERT_STATUS_PRESENT) lRes = QX_ERR_CERT_NOT_PRESENT;
        if (!info) QX_LOG(4, "driType: %d", (int)obj->GetCertDriveType());
    }
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCertManage::SelectCert(std::string& certSN, void* hwnd, const std::string& certIssue, bool isCheckTime,
                            long algType, std::string strJsonCheckOwner) {
    ScopedLock guard(m_lock);
    certSN.clear();
    std::vector<std::string> list;
    int lRes = GetAllCert(list, certIssue, isCheckTime, algType, strJsonCheckOwner, "", true);
    if (lRes == 0) {
        if (list.size() == 1) {
            certSN = list[0];
        } else {
            std::vector<std::string> certs;
            for (const std::string& sn : list) {
                QXCertBase* obj = nullptr;
                std::string cert;
                if (InitCert(sn, &obj, 0, false) == 0 && obj && obj->GetSignCert(cert) == 0) certs.push_back(cert);
            }
            QXBackEndsPtr backEnds = QXGetBackEnds();
            lRes = backEnds->selectCert ? backEnds->selectCert(hwnd, certs, certSN) : (int)QX_ERR_NO_UI_LIB;
        }
        if (lRes == 0 && m_IsEnabledCheckCert) {
            QXBackEndsPtr backEnds = QXGetBackEnds();
            if (backEnds->checkCertAndShowTips) backEnds->checkCertAndShowTips(certSN, false, "");
        }
    }
    QX_LOG(2, "lRes:%d, certSN:%s", lRes, certSN.c_str());
    return lRes;
}

// Appends without clearing and skips serials already in the list, so GetAllUkeySN can call it for
// both maps and get each token once.
int CCertManage::GetUkeySN(const std::string& filterDllName, QXCertMap& map, std::vector<std::string>& ukeySNs) {
    ScopedLock guard(m_lock);
    QX_LOG(2, "filterDllName:%s", filterDllName.c_str());
    std::vector<std::string> parts;
    // The filter holds parts separated by semicolons, and one of them occurring anywhere in the
    // library name is enough, without regard to case: abc;xyz accepts a library called MyABC.dll.
    if (!filterDllName.empty()) parts = WRX_Split(WRX_Upper(filterDllName), ";", true);
    for (auto& entry : map) {
        std::string ukeySN;
        entry.second->GetUkeySerialNum(ukeySN);
        if (ukeySN.empty()) continue;
        if (!parts.empty()) {
            std::string dll;
            entry.second->GetDllName(dll);
            // With a filter set, an object that cannot name its library is left out; without one
            // the library is never asked for.
            if (dll.empty()) continue;
            std::string upper = WRX_Upper(dll);
            bool match = std::any_of(parts.begin(), parts.end(),
                                     [&](const std::string& p) { return upper.find(p) != std::string::npos; });
            if (!match) continue;
        }
        if (std::find(ukeySNs.begin(), ukeySNs.end(), ukeySN) == ukeySNs.end()) ukeySNs.push_back(ukeySN);
    }
    return 0;
}

int CCertManage::GetAllUkeySN(const std::string& filterDllName, std::vector<std::string>& ukeySNs) {
    ScopedLock guard(m_lock);
    std::vector<std::string> list;
    int lRes = GetAllCert(list, "", false, 2, "", "", false);
    if (lRes == 0) {
        GetUkeySN(filterDllName, m_CertBaseMap, ukeySNs);
        GetUkeySN(filterDllName, m_UkeyCertBaseMap, ukeySNs);
    }
    // An empty list gives this code whatever the enumeration returned.
    if (ukeySNs.empty()) lRes = QX_ERR_NOT_IN_TOKEN;
    QX_LOG(2, "lRes:%d, ukeySNVec.size():%d", lRes, (int)ukeySNs.size());
    return lRes;
}

// ---------------------------------------------------------------------------------------
// Providers
// ---------------------------------------------------------------------------------------
int CCertManage::GetProviderList(int CAType, std::vector<std::string>& providerInfos) {
    ScopedLock guard(m_lock);
    providerInfos.clear();
    int loadRes = 0;
    int listType = -1;
    if (CAType == 1) {
        loadRes = InitMobileShield("");
        listType = QX_DRIVE_MOBILESHIELD;
    } else if (CAType == 0) {
        if (!m_CSPProviderCert) {
            QXBackEndsPtr backEnds = QXGetBackEnds();
            QXCertBase* csp = backEnds->createCSPProviderCert ? backEnds->createCSPProviderCert() : nullptr;
            m_CSPProviderCert.reset(csp ? csp : new CProviderInfoCert);
        }
        std::string doc;
        if (m_CSPProviderCert->GetProviderInfo(doc, 0) == 0) providerInfos.push_back(doc);
        loadRes = InitEntityCA("");
        listType = QX_DRIVE_ENTITYCA;
    }
    if (listType != -1 && loadRes == 0) {
        QX_LOG(2, "m_CAProvedierMap.size():%d, driveType:%d", (int)m_CAProvedierMap.size(), listType);
        for (auto& entry : m_CAProvedierMap) {
            if (entry.second->GetCertDriveType() != listType) continue;
            std::string doc;
            int r = entry.second->GetProviderInfo(doc, 0);
            if (r != 0)
                QX_LOG(4, "lRes:%d", r);
            else
                providerInfos.push_back(doc);
        }
    }
    int lRes = !providerInfos.empty() ? 0 : (loadRes != 0 ? loadRes : (int)QX_ERR_NO_PROVIDER);
    QX_LOG(2, "lRes:%d, m_CAProvedierMap.size():%d", lRes, (int)m_CAProvedierMap.size());
    return lRes;
}

int CCertManage::InitCertByProviderName(int CAType, const std::string& providerName, const std::string& certSN,
                                        QXCertBase** certBase, bool isEncCert) {
    ScopedLock guard(m_lock);
    QX_LOG(2, "CAType:%d, providerName:%s, certSN:%s", CAType, providerName.c_str(), certSN.c_str());
    if (providerName.empty() || !certBase) return QX_ERR_EMPTY_PARAM;
    int lRes = 0;
    if (CAType == 0 && !certSN.empty()) {
        std::vector<std::string> list;
        lRes = GetAllCert(list, "", false, 2, "", providerName, false);
        if (lRes == 0) {
            bool matched = false;
            if (isEncCert) {
                for (auto& entry : m_CertBaseMap) {
                    std::string enc;
                    if (entry.second->GetEncryptCert(enc) != 0 || enc.empty()) continue;
                    if (QXCertTools::GetCertInfo(enc, QX_CERT_SERIAL) != certSN) continue;
                    // The caller named a provider: another provider's certificate of the same
                    // serial is not the one asked for.
                    std::string name;
                    entry.second->GetProviderInfo(name, 1);
                    if (WRX_Compare(name, providerName, true) != 0) continue;
                    *certBase = entry.second.get();
                    matched = true;
                    if (name == providerName) break;
                }
            }
            if (!matched) {
                std::string key = certSN + "_" + providerName;
                if (std::find(list.begin(), list.end(), key) == list.end()) key = certSN;
                if (std::find(list.begin(), list.end(), key) != list.end())
                    lRes = InitCert(key, certBase, 0, false);
                else
                    lRes = QX_ERR_NO_CERT_OR_KEY;
            }
        }
    } else {
        int pending = 0;
        if (m_CAProvedierMap.find(providerName) == m_CAProvedierMap.end()) {
            std::vector<std::string> infos;
            pending = GetProviderList(CAType, infos);
        }
        QXCertBase* answer = nullptr;
        auto it = m_CAProvedierMap.find(providerName);
        if (it != m_CAProvedierMap.end()) {
            std::string type;
            if (it->second->GetProviderInfo(type, 2) == 0 && type == std::to_string(CAType)) answer = it->second.get();
        }
        if (!answer && CAType == 0 && providerName == QX_PHYSICAL_PROVIDER_NAME) {
            if (!m_CSPProviderCert) {
                QXBackEndsPtr backEnds = QXGetBackEnds();
                QXCertBase* csp = backEnds->createCSPProviderCert ? backEnds->createCSPProviderCert() : nullptr;
                m_CSPProviderCert.reset(csp ? csp : new CProviderInfoCert);
            }
            answer = m_CSPProviderCert.get();
        }
        if (answer) {
            *certBase = answer;
            lRes = 0;
        } else if (pending != 0) {
            lRes = pending;
        } else {
            lRes = QX_ERR_NO_PROVIDER;
            WRX_SetLastError(0);
            WRX_SetLastError(lRes, WRX_GetErrorMsg(lRes) + ":" + providerName);
        }
    }
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCertManage::DeleteUKeyCertCon(const std::string& ukeySN, const std::string& certSN, const std::string& pin,
                                   std::string& encCertSN) {
    ScopedLock guard(m_lock);
    encCertSN.clear();
    QXCertBase* obj = nullptr;
    int lRes = InitCert(certSN, &obj, 0, true);
    if (lRes == 0 && obj) {
        std::string sn;
        lRes = obj->GetUkeySerialNum(sn);
        if (lRes == 0 && WRX_Compare(sn, ukeySN, true) != 0) lRes = QX_ERR_NOT_IN_TOKEN;
    }
    QXBackEndsPtr backEnds = QXGetBackEnds();
    QXCertBase* holder = nullptr;
    if (lRes == 0) {
        int type = obj->GetCertDriveType();
        if (type == QX_DRIVE_SKF)
            holder = obj;
        else if ((type == QX_DRIVE_CSP_PKCS11 || type == QX_DRIVE_CSP_SKF) && backEnds->getSKFDelegate)
            holder = backEnds->getSKFDelegate(obj);
        if (!holder) lRes = QX_ERR_NEED_TOKEN;
    }
    std::shared_ptr<QXCertBase> keep = lRes == 0 ? ShareCert(obj) : nullptr;
    QXTokenGuard token;
    if (lRes == 0 && !LockTokenWaiting(obj, token)) lRes = QX_ERR_TOKEN_BUSY;
    if (lRes == 0)
        lRes = backEnds->deleteCurrentCon ? backEnds->deleteCurrentCon(holder, pin) : (int)QX_UNFULFILLED_FUNC;
    if (lRes == 0) {
        std::string enc;
        if (obj->GetEncryptCert(enc) == 0 && !enc.empty()) encCertSN = QXCertTools::GetCertInfo(enc, QX_CERT_SERIAL);
        // Only the object whose container went (the map may have changed while the token
        // was awaited).
        auto it = m_CertBaseMap.find(WRX_Upper(certSN));
        if (it != m_CertBaseMap.end() && it->second.get() == obj) m_CertBaseMap.erase(it);
    }
    token.Release();
    keep.reset();
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCertManage::VerifySignedData(const std::string& original, const std::string& signatureB64,
                                  const std::string& certB64, int signType, const std::string& hashOid) {
    QXBackEndsPtr backEnds = QXGetBackEnds();
    if (!backEnds->verifySignedData) {
        QX_LOG(4, "QX_UNFULFILLED_FUNC");
        return QX_UNFULFILLED_FUNC;
    }
    return backEnds->verifySignedData(original, signatureB64, certB64, signType, hashOid);
}

