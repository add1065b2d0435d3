// The PKCS#11, classified-network, COM-component and entity-CA passes, and the registration
// of every built-in pass in the back-end table. A pass whose back-end class is not built in
// walks its drivers all the same and files nothing, saying so in the log.
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <p11-kit/pkcs11.h>
#include <tinyxml2.h>

#include "CertBackEnds.h"
#include "CertDriverHolder.h"
#include "CertManage.h"
#include "CertManagePasses.h"
#include "PKCS11Cert.h"
#include "PKCS11Method.h"
#include "QXUtils.h"

namespace {

// The filed PKCS#11 objects (alone or as a store object's delegate) by token serial, read
// once per pass: the first in key order of each serial.
class PKCS11ByToken {
public:
    explicit PKCS11ByToken(CCertManage& mgr) : m_mgr(mgr) {}
    QXCertBase* Find(const std::string& ukeySN) {
        if (!m_built) Build();
        auto it = m_index.find(WRX_Upper(ukeySN));
        return it == m_index.end() ? nullptr : it->second;
    }
    // Objects filed after the index was read are looked for the long way.
    void Forget() { m_built = false; }

private:
    void Build() {
        m_index.clear();
        for (auto& entry : m_mgr.CertBaseMap()) {
            QXCertBase* obj = entry.second.get();
            QXCertDriveType type = obj->GetCertDriveType();
            if (type != QX_DRIVE_PKCS11 && type != QX_DRIVE_CSP_PKCS11) continue;
            std::string sn;
            if (obj->GetUkeySerialNum(sn) == 0) m_index.emplace(WRX_Upper(sn), obj);
        }
        m_built = true;
    }
    CCertManage& m_mgr;
    bool m_built = false;
    std::map<std::string, QXCertBase*> m_index;
};

// The flag belongs to the calling pass, so the line is logged once per run of the pass however
// many slots or ids lead here.
void LogAbsent(bool& reported, const char* what) {
    if (!reported) QX_LOG(1, "the %s back-end is absent: nothing of it is filed", what);
    reported = true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// PKCS#11
// ---------------------------------------------------------------------------------------
int QXPassPKCS11(CCertManage& mgr) {
    CCertManage::ScopedLock guard(mgr.Lock());
    QXHolderVec holders = mgr.Holders(QX_DRIVER_PKCS11);
    QX_LOG(2, "m_PKCS11MethodVec.size():%d", (int)holders.size());
    QXBackEndsPtr backEnds = QXGetBackEnds();
    bool reportedAbsent = false;
    int lRes = 0;
    int count = 0;
    PKCS11ByToken byToken(mgr);
    for (size_t i = 0; i < holders.size(); ++i) {
        CDriverHolder* holder = holders[i].get();
        if (!holder->m_inUse) continue;
        CPKCS11Method* method = static_cast<CPKCS11Method*>(holder->GetMethod());
        CK_FUNCTION_LIST_PTR fl = method ? method->GetFunctionList() : nullptr;
        if (!fl) {
            lRes = QX_ERR_P11_NO_FUNC_LIST;
            QX_LOG(2, "lRes:%d, i:%d, count:%d", lRes, (int)i, 0);
            continue;
        }
        if (!fl->C_Initialize || !fl->C_GetSlotList || !fl->C_GetTokenInfo) {
            lRes = QX_ERR_FUNC_MISSING;
            QX_LOG(2, "lRes:%d, i:%d, count:%d", lRes, (int)i, 0);
            continue;
        }
        // Already initialised by an earlier pass is fine.
        fl->C_Initialize(nullptr);
        CK_ULONG slotCount = 0;
        CK_RV rv = fl->C_GetSlotList(CK_TRUE, nullptr, &slotCount);
        if (rv != CKR_OK || slotCount == 0) {
            lRes = (int)rv;
            QX_LOG(2, "lRes:%d, i:%d, count:%d", lRes, (int)i, (int)slotCount);
            continue;
        }
        std::vector<CK_SLOT_ID> slots(slotCount);
        rv = fl->C_GetSlotList(CK_TRUE, slots.data(), &slotCount);
        if (rv != CKR_OK) {
            lRes = p11_err_to_qx_err(rv);
            QX_LOG(2, "lRes:%d, i:%d, count:%d", lRes, (int)i, (int)slotCount);
            continue;
        }
        slots.resize(slotCount < slots.size() ? slotCount : slots.size());
        lRes = 0;
        for (size_t j = 0; j < slots.size(); ++j) {
            CK_TOKEN_INFO info;
            std::memset(&info, 0, sizeof info);
            if (fl->C_GetTokenInfo(slots[j], &info) != CKR_OK) continue;
            // A blank-padded field without terminator: at most its 16 bytes, cut at a NUL.
            const char* raw = reinterpret_cast<const char*>(info.serialNumber);
            std::string ukeySN(raw, strnlen(raw, sizeof info.serialNumber));
            std::string slotText = std::to_string((unsigned long)slots[j]);
            int res = 0;
            if (QXCertBase* filed = byToken.Find(ukeySN)) {
                QXTokenGuard token;
                if (!mgr.TryLockToken(filed, token)) {
                    // In use by another caller's operation: there, and left alone.
                    mgr.KeepBusyObject(filed);
                    continue;
                }
                // Known token: only its slot may have changed.
                res = filed->UpdateDevice(slotText, filed->GetCertDriveType());
                QX_LOG(2, "slotID:%d, ukeySN:%s", (int)slots[j], ukeySN.c_str());
            } else if (!backEnds->createPKCS11Cert) {
                LogAbsent(reportedAbsent, "PKCS#11 certificate");
                continue;
            } else if (QXCertBase* obj = backEnds->createPKCS11Cert(method, (unsigned long)slots[j])) {
                CCertManage::KeepDriver(obj, holders[i]);
                res = mgr.InsertCertBaseMap(&obj, slotText);
                if (res == 0) ++count;
                byToken.Forget();
            }
            QX_LOG(2, "res:%d, i:%d, j:%d", res, (int)i, (int)j);
        }
    }
    if (count > 0) lRes = 0;
    QX_LOG(2, "lRes:%d, PKCS11 Cert Count:%d", lRes, count);
    return lRes;
}

// ---------------------------------------------------------------------------------------
// Classified-network libraries
// ---------------------------------------------------------------------------------------
int QXPassSheMi(CCertManage& mgr) {
    CCertManage::ScopedLock guard(mgr.Lock());
    QXHolderVec holders = mgr.Holders(QX_DRIVER_SHEMI);
    QX_LOG(2, "m_SheMiMethodVec.size():%d", (int)holders.size());
    if (holders.empty()) return 0;
    QXBackEndsPtr backEnds = QXGetBackEnds();
    bool reportedAbsent = false;
    int lRes = 0;
    int count = 0;
    for (auto& h : holders) {
        if (!h->m_inUse) continue;
        std::vector<uint32_t> ids;
        int ret = backEnds->sheMiDeviceList ? backEnds->sheMiDeviceList(h.get(), ids) : (int)QX_ERR_NOT_LOADED;
        QX_LOG(2, "ret:%d", ret);
        lRes = ret;
        if (ret != 0) continue;
        for (uint32_t id : ids) {
            if (!backEnds->createSheMiCert) {
                LogAbsent(reportedAbsent, "classified-network certificate");
                break;
            }
            QXCertBase* obj = backEnds->createSheMiCert(h.get(), id);
            CCertManage::KeepDriver(obj, h);
            if (obj && mgr.InsertCertBaseMap(&obj, std::to_string(id)) == 0) ++count;
        }
    }
    if (count > 0) lRes = 0;
    QX_LOG(2, "lRes:%d, WHS Cert Count:%d", lRes, count);
    return lRes;
}

// ---------------------------------------------------------------------------------------
// The CA's COM component
// ---------------------------------------------------------------------------------------
int QXPassZhuTong(CCertManage& mgr) {
    CCertManage::ScopedLock guard(mgr.Lock());
    QXBackEndsPtr backEnds = QXGetBackEnds();
    if (!backEnds->zhuTongKeyInfo || (backEnds->zhuTongPresent && !backEnds->zhuTongPresent())) {
        QX_LOG(2, "lRes:%d, ZhuTong Cert Count:%d", (int)QX_ERR_NOT_INIT, 0);
        return QX_ERR_NOT_INIT;
    }
    std::string keyInfo;
    int count = 0;
    if (backEnds->zhuTongKeyInfo(keyInfo) == 0) {
        QX_LOG(2, "ZhuTong keyInfoUtf8:%s", keyInfo.c_str());
        tinyxml2::XMLDocument doc;
        doc.Parse(keyInfo.c_str(), keyInfo.size());
        const tinyxml2::XMLElement* parent = doc.Error() ? nullptr : doc.FirstChildElement();
        const tinyxml2::XMLElement* key = parent ? parent->FirstChildElement("Key") : nullptr;
        if (!parent) {
            QX_LOG(2, "ZhuTong pParent empty!");
        } else if (!key) {
            QX_LOG(2, "ZhuTong pEnum empty!");
        }
        for (const tinyxml2::XMLElement* e = key; e; e = e->NextSiblingElement()) {
            const tinyxml2::XMLElement* value = e->FirstChildElement("索引");
            const char* index = value ? value->GetText() : nullptr;
            if (!index || !*index) {
                QX_LOG(2, "ZhuTong pValue && pValue->GetText() empty");
                continue;
            }
            QXCertBase* obj = backEnds->createZhuTongCert ? backEnds->createZhuTongCert(index) : nullptr;
            if (!obj) {
                QX_LOG(1, "the COM certificate back-end is absent: key %s not filed", index);
                continue;
            }
            if (mgr.InsertCertBaseMap(&obj, index) == 0) ++count;
            QX_LOG(2, "ZhuTong index %s,certCount:%d", index, count);
        }
    }
    int lRes = count > 0 ? 0 : (int)QX_ERR_NOT_INIT;
    QX_LOG(2, "lRes:%d, ZhuTong Cert Count:%d", lRes, count);
    return lRes;
}

// ---------------------------------------------------------------------------------------
// Entity-CA providers
// ---------------------------------------------------------------------------------------
int QXPassEntityCA(CCertManage& mgr) {
    CCertManage::ScopedLock guard(mgr.Lock());
    QXHolderVec holders = mgr.Holders(QX_DRIVER_ENTITYCA);
    QX_LOG(2, "m_EntityCAVec.size():%d", (int)holders.size());
    if (holders.empty()) return QX_ERR_NOT_INIT;
    QXBackEndsPtr backEnds = QXGetBackEnds();
    bool reportedAbsent = false;
    int lRes = 0;
    int count = 0;
    // Every provider loaded is asked, whether the current configuration names it or not.
    for (auto& h : holders) {
        std::string listJson;
        lRes = backEnds->entityCertList ? backEnds->entityCertList(h.get(), listJson) : (int)QX_ERR_NOT_LOADED;
        if (lRes != 0) continue;
        Json::Value doc;
        if (!WRX_ParseJson(listJson, doc) || !doc.isObject() || !doc["certList"].isArray() ||
            doc["certList"].empty()) {
            lRes = QX_ERR_PARAM;
            QX_LOG(1, "lRes:%d", lRes);
            continue;
        }
        for (const Json::Value& entry : doc["certList"]) {
            std::string sign, enc, ukeySN;
            WRX_GetJsonValue(entry, "signCertBase64", sign, "");
            WRX_GetJsonValue(entry, "encryptCertBase64", enc, "");
            WRX_GetJsonValue(entry, "ukeySN", ukeySN, "");
            if (!backEnds->createEntityCert) {
                LogAbsent(reportedAbsent, "entity-CA certificate");
                lRes = QX_UNFULFILLED_FUNC;
                break;
            }
            QXCertBase* obj = backEnds->createEntityCert(h.get(), sign, enc, ukeySN);
            if (!obj) continue;
            CCertManage::KeepDriver(obj, h);
            lRes = mgr.InsertCertBaseMap(&obj, "");
            if (lRes == 0) ++count;
        }
    }
    if (count > 0) lRes = 0;
    QX_LOG(2, "lRes:%d, EntityCA Cert Count:%d", lRes, count);
    return lRes;
}

// ---------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------
void QXRegisterBuiltInPasses() {
    QXUpdateBackEnds([](QXCertBackEnds& b) {
        // Fills a place only when it has no entry or an empty one, so a pass registered earlier is
        // kept and running the registration again changes nothing.
        auto fill = [&b](int type, QXCertBackEnds::Pass pass) {
            if (!b.passes.count(type) || !b.passes[type]) b.passes[type] = std::move(pass);
        };
        fill(QX_DRIVE_CSP, [](CCertManage& m, const std::string& filter) { return QXPassStore(m, filter); });
        // Only the store pass receives the serial filter; this pass and those below drop it and
        // file whatever they find.
        fill(QX_DRIVE_SKF, [](CCertManage& m, const std::string&) { return QXPassSKF(m); });
        fill(QX_DRIVE_PKCS11, [](CCertManage& m, const std::string&) { return QXPassPKCS11(m); });
        fill(QX_DRIVE_SHEMI, [](CCertManage& m, const std::string&) { return QXPassSheMi(m); });
        fill(QX_DRIVE_ZHUTONG, [](CCertManage& m, const std::string&) { return QXPassZhuTong(m); });
        fill(QX_DRIVE_ENTITYCA, [](CCertManage& m, const std::string&) { return QXPassEntityCA(m); });
        if (!b.createCSPCert) b.createCSPCert = &QXNewStoreCert;
        if (!b.createPKCS11Cert)
            b.createPKCS11Cert = [](void* method, unsigned long slotID) -> QXCertBase* {
                // The void pointer must be the CPKCS11Method that QXPassPKCS11 took from its
                // holder; the cast checks nothing at run time.
                return new PKCS11Cert(static_cast<CPKCS11Method*>(method), (CK_SLOT_ID)slotID);
            };
        if (!b.fileInsertedToken) b.fileInsertedToken = &QXFileInsertedToken;
        if (!b.notifyUkeyEvent)
            b.notifyUkeyEvent = [](QXCertBase* obj, long event) {
                // SKF_EventCallback gets here while holding its manager's lock. When this is the
                // same manager, NotifyUkeyEvent takes that lock again on the same thread, so it
                // has to be recursive. For an insertion, a non-zero result makes the callback mark
                // the object gone.
                return CCertManage::GetInstance().NotifyUkeyEvent(obj, event);
            };
    });
}
