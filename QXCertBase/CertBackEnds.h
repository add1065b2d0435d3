// What the certificate manager needs from the back-ends and the other parts of the library
// that are not linked into it directly: the enumeration pass of each store or token kind,
// the Windows-store wrapper of token objects, the UI dialogs, the verifier. Each part fills
// its entries once at start-up (QXUpdateBackEnds); an entry left empty means that part is
// not present, and the manager answers as it would with nothing of that kind installed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "WinTypes.h"

class QXCertBase;
class CCertManage;
class CDriverHolder;

struct QXCertBackEnds {
    // Enumeration passes by drive type (3 store, 1 SKF, 2 PKCS#11, 5 classified-network,
    // 7 COM component, 9 entity-CA providers). Each files what it finds with
    // CCertManage::InsertCertBaseMap and returns 0 when it filed anything. serialFilter is
    // used by the store pass only (empty: every certificate). Run with the manager's lock held.
    using Pass = std::function<int(CCertManage& mgr, const std::string& serialFilter)>;
    std::map<int, Pass> passes;

    // A new Windows-store object filed under key that adopts the SKF object as its delegate
    // (an RSA certificate in an SKF token). On success the result owns skfObject; null leaves
    // skfObject with the caller.
    std::function<QXCertBase*(const std::string& key, QXCertBase* skfObject)> wrapSKFInCSP;
    // The Windows-store object adopts a token object (SKF: drive type 6, PKCS#11: 4). 0: the
    // store object owns the token object; otherwise it stays with the caller.
    std::function<int(QXCertBase* cspObject, QXCertBase* tokenObject)> adoptToken;
    // The Windows-store object of one certificate serial, for the store pass (not yet
    // initialised; InsertCertBaseMap runs its Init).
    std::function<QXCertBase*(const std::string& certSN)> createCSPCert;
    // The SKF token object a Windows-store object delegates to, or null.
    std::function<QXCertBase*(QXCertBase* cspObject)> getSKFDelegate;
    // The Windows-store object with an empty serial that answers provider information.
    std::function<QXCertBase*()> createCSPProviderCert;
    // Deletes the token container of an SKF object (empty pin: the PIN dialog asks).
    std::function<int(QXCertBase* skfObject, const std::string& pin)> deleteCurrentCon;
    // The SKF object's device name (what the device-event callback matches).
    std::function<std::string(QXCertBase* skfObject)> getDevName;
    // New objects for an inserted SKF token that no filed object covers: files them with
    // InsertCertBaseMap (holder: the CSKFMethod of the driver).
    std::function<void(CCertManage& mgr, void* skfMethod, const std::string& devName)> fileInsertedToken;
    // Upload and tips of a token event for one object; 0, or the failure of opening it.
    std::function<int(QXCertBase* skfObject, long event)> notifyUkeyEvent;

    // The object of one slot of a PKCS#11 module (p11Method: its CPKCS11Method).
    std::function<QXCertBase*(void* p11Method, unsigned long slotID)> createPKCS11Cert;

    // Classified-network libraries: the identifiers of the present devices of one holder
    // (0, or the library's code translated), and the object of one device.
    std::function<int(CDriverHolder* holder, std::vector<uint32_t>& deviceIds)> sheMiDeviceList;
    std::function<QXCertBase*(CDriverHolder* holder, uint32_t deviceId)> createSheMiCert;

    // The CA's COM component.
    std::function<bool()> zhuTongPresent;
    std::function<bool(const std::string& clientCode)> zhuTongAssignClient;
    // Its key-information document in UTF-8 (0, or 25010 when the component is absent), and
    // the object of one key index.
    std::function<int(std::string& keyInfoUtf8)> zhuTongKeyInfo;
    std::function<QXCertBase*(const std::string& keyIndex)> createZhuTongCert;

    // Entity-CA providers: the certificate list of one holder as the provider's JSON text
    // (the provider's blob copied and released by it; 10004 when the module or the function
    // is missing; a failure also sets the last error with the provider's text), and the
    // object of one list entry.
    std::function<int(CDriverHolder* holder, std::string& certListJson)> entityCertList;
    std::function<QXCertBase*(CDriverHolder* holder, const std::string& signCertB64, const std::string& encCertB64,
                              const std::string& ukeySN)>
        createEntityCert;

    // UI bridge: the selection dialog over Base64 certificates (fills certSN), the browser.
    std::function<int(void* hwnd, const std::vector<std::string>& certsB64, std::string& certSN)> selectCert;
    std::function<int(void* hwnd, const char* first, const char* second)> openBrowser;
    std::function<int(void* hwnd)> closeBrowser;
    // Expiry and service tips of one certificate.
    std::function<int(const std::string& certSN, bool flag, const std::string& extra)> checkCertAndShowTips;

    // Signature verification (internal sign type).
    std::function<int(const std::string& original, const std::string& signatureB64, const std::string& certB64,
                      int signType, const std::string& hashOid)>
        verifySignedData;

    // Run when the library is unloaded (e.g. the token-personalisation object).
    std::function<void()> onProcessDetach;
};

// The current entries (safe from any thread). An update makes new entries: what the caller
// holds stays as it was while held.
using QXBackEndsPtr = std::shared_ptr<const QXCertBackEnds>;
QXBackEndsPtr QXGetBackEnds();
// Changes entries under the registry's lock.
void QXUpdateBackEnds(const std::function<void(QXCertBackEnds&)>& edit);
