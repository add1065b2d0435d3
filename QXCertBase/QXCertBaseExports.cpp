// The exported certificate interface: driver configuration, enumeration, selection and
// lookup, the cache, token events, cache-PIN switches and the sign path.
#include <memory>
#include <new>

#include "CertBackEnds.h"
#include "CertManage.h"
#include "QXCertBase.h"
#include "QXCertTools.h"
#include "QXUtils.h"

namespace {

// No exception leaves an export. A call sees the settings and the watched folders as they
// were when it began (and its own changes).
template <class F>
int Guarded(const char* func, F&& body) {
    WRX_ChangeScope oneLook;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        QX_WriteLog(0, "<%s [%d] - %s> <%s>", __FILE__, __LINE__, func, "out of memory");
        return QX_ERR_NO_MEMORY;
    } catch (...) {
        QX_WriteLog(0, "<%s [%d] - %s> <%s>", __FILE__, __LINE__, func, "unexpected exception");
        return QX_ERR_PARAM;
    }
}

CCertManage& Manager() { return CCertManage::GetInstance(); }

// A null pointer must reach neither a %s in the log nor a std::string constructor, as both are
// undefined for null. Null and "" therefore look the same afterwards.
const char* Text(const char* s) { return s ? s : ""; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Decorated exports
// ---------------------------------------------------------------------------------------
int QX_SetClientCode(const std::string& sClientCode) {
    // Capturing by reference is sound here and in the other exports because Guarded runs the body
    // before it returns; nothing keeps the lambda.
    return Guarded(__func__, [&] {
        QX_LOG(2, "sClientCode:%s", sClientCode.c_str());
        return Manager().SetZhuTongClientCode(sClientCode);
    });
}

int QX_SetUkeyDrive(const std::string& dllName, QXCertDriveType driveType, QX_SetUkeyDriveMethod method) {
    return Guarded(__func__, [&] {
        QX_LOG(2, "dllName:%s, driveType:%d, method:%d", dllName.c_str(), (int)driveType, (int)method);
        return Manager().SetUkeyDrive(dllName, driveType, method);
    });
}

int QX_GetAllCertByFilter(const std::string& certIssue, bool isCheckTime, long algType,
                          std::string strJsonCheckOwner, std::vector<std::string>& certSNs,
                          const std::string& providerName) {
    return Guarded(__func__, [&] {
        QX_LOG(2, "certIssue:%s, isCheckTime:%d, algType:%d, strJsonCheckOwner:%s", certIssue.c_str(),
               (int)isCheckTime, (int)algType, strJsonCheckOwner.c_str());
        // The manager takes the output list first. The issuer, owner and provider arguments are
        // all strings, so swapping two of them would still compile and only change the filtering.
        return Manager().GetAllCert(certSNs, certIssue, isCheckTime, algType, strJsonCheckOwner, providerName, false);
    });
}

int QX_GetAllCert(std::vector<std::string>& certSNs) {
    // Lists with empty issuer, owner and provider filters and no time check. QX_SignDataEx depends
    // on this form, so a tighter filter here would also change what it has walked before it signs.
    return Guarded(__func__, [&] { return Manager().GetAllCert(certSNs, "", false, 2, "", "", false); });
}

int QX_SelectCert(const std::string& certIssue, bool isCheckTime, long algType, void* hwnd,
                  std::string strJsonCheckOwner, std::string& certSN) {
    return Guarded(__func__, [&] {
        QX_LOG(2, "certIssue:%s, isCheckTime:%d, algType:%d,strJsonCheckOwner:%s", certIssue.c_str(),
               (int)isCheckTime, (int)algType, strJsonCheckOwner.c_str());
        return Manager().SelectCert(certSN, hwnd, certIssue, isCheckTime, algType, strJsonCheckOwner);
    });
}

int QX_GetAllUkeySN(const std::string& dllName, std::vector<std::string>& ukeySNs) {
    return Guarded(__func__, [&] {
        QX_LOG(2, "dllName:%s", dllName.c_str());
        return Manager().GetAllUkeySN(dllName, ukeySNs);
    });
}

int QX_InitCert(const std::string& certSN, QXCertBase** certBase, bool isUpdate) {
    return Guarded(__func__, [&] {
        // The casts to int matter: a lambda with a deduced return type needs the same type from
        // each return, and the manager call gives an int.
        if (!certBase || certSN.empty()) return (int)QX_ERR_EMPTY_PARAM;
        // The 0 says that the text is a certificate serial; QX_InitCertByUkeySN passes 1 for a
        // token serial. The object handed out still belongs to the manager.
        return Manager().InitCert(certSN, certBase, 0, isUpdate);
    });
}

int QX_InitCertByUkeySN(const std::string& ukeySN, QXCertBase** certBase, bool isUpdate) {
    return Guarded(__func__, [&] {
        if (!certBase || ukeySN.empty()) return (int)QX_ERR_EMPTY_PARAM;
        return Manager().InitCert(ukeySN, certBase, 1, isUpdate);
    });
}

int QX_InitCertByProviderName(int CAType, const std::string& providerName, const std::string& certSN,
                              QXCertBase** certBase, bool isEncCert) {
    return Guarded(__func__, [&] {
        // Only the output pointer is checked here, unlike in the two lookups above. An empty
        // certSN is passed on for the manager to judge.
        if (!certBase) return (int)QX_ERR_EMPTY_PARAM;
        return Manager().InitCertByProviderName(CAType, providerName, certSN, certBase, isEncCert);
    });
}

int QX_GetProviderList(int CAType, std::vector<std::string>& providerInfos) {
    return Guarded(__func__, [&] { return Manager().GetProviderList(CAType, providerInfos); });
}

int QX_ReleaseCert(QXCertBase** certBase) {
    // Release just clears the caller's variable. It frees nothing and leaves the cache alone, so a
    // second call on the same variable does no harm and other copies of the pointer are not
    // affected.
    if (!certBase) return QX_ERR_EMPTY_PARAM;
    // The object stays the manager's.
    *certBase = nullptr;
    return 0;
}

int QX_CleanCertCache() {
    return Guarded(__func__, [&] {
        QX_LOG(2, "CleanCertCache begin.");
        if (CCertManage::IsEventThread()) {
            // From the application's token-event callback: the driver whose thread runs it
            // cannot be unloaded under it.
            QX_LOG(4, "lRes:%d", (int)QX_NOT_SUPPORT_FUNC);
            return (int)QX_NOT_SUPPORT_FUNC;
        }
        // The manager owns the certificate objects, so a pointer obtained from an earlier
        // QX_InitCert call must not be used once this has run.
        Manager().UnInit(false);
        QX_LOG(2, "CleanCertCache end.");
        return 0;
    });
}

int QX_DeleteUKeyCertCon(const std::string& ukeySN, const std::string& certSN, const std::string& pin) {
    return Guarded(__func__, [&] {
        // The PIN is not checked for being empty; it goes to the manager as given.
        if (ukeySN.empty() || certSN.empty()) return (int)QX_ERR_EMPTY_PARAM;
        std::string encCertSN;
        int lRes = Manager().DeleteUKeyCertCon(ukeySN, certSN, pin, encCertSN);
        // The certificate store is touched only after the token deletion succeeded, so a refused
        // PIN, for example, leaves the store entries in place. The manager fills encCertSN when an
        // encryption certificate went too. Store results are ignored and do not change lRes.
        if (lRes == 0) {
            QX_DeleteCertFromStore(certSN);
            if (!encCertSN.empty()) QX_DeleteCertFromStore(encCertSN);
        }
        QX_LOG(2, "lRes:%d", lRes);
        return lRes;
    });
}

int QX_SetUKeyEventCallback(QX_UKEY_EVENT_CALLBACK callback, void* userData) {
    return Guarded(__func__, [&] {
        // The callback can run on a driver's event thread, and there QX_CleanCertCache answers
        // QX_NOT_SUPPORT_FUNC instead of unloading that driver.
        Manager().SetUKeyEventCallback(callback, userData);
        return 0;
    });
}

// The manager's switches (the first export to reach the manager makes it).
int QX_SetDisabledEntityCert(int isDisabled) {
    return Guarded(__func__, [&] {
        Manager().SetDisabledEntityCert(isDisabled);
        QX_LOG(1, "lRes:%d, isDisabled:%d", 0, isDisabled);
        return 0;
    });
}

int QX_SetDisabledWaitSKFKeyEvent(int isDisabled) {
    return Guarded(__func__, [&] {
        Manager().SetDisabledWaitSKFKeyEvent(isDisabled);
        QX_LOG(1, "lRes:%d, isDisabled:%d", 0, isDisabled);
        return 0;
    });
}

int QX_VerifySignedData(const std::string& original, const std::string& signatureB64, const std::string& certB64,
                        QX_SignType signType, const std::string& hashOid) {
    return Guarded(__func__,
                   [&] { return Manager().VerifySignedData(original, signatureB64, certB64, signType, hashOid); });
}

int QX_OpenBrowser(void* hwnd, const char* first, const char* second) {
    return Guarded(__func__, [&] {
        Manager();
        QXBackEndsPtr backEnds = QXGetBackEnds();
        if (!backEnds->openBrowser) return (int)QX_ERR_NO_UI_LIB;
        return backEnds->openBrowser(hwnd, Text(first), Text(second));
    });
}

int QX_CloseBrowser(void* hwnd) {
    return Guarded(__func__, [&] {
        Manager();
        QXBackEndsPtr backEnds = QXGetBackEnds();
        if (!backEnds->closeBrowser) return (int)QX_ERR_NO_UI_LIB;
        return backEnds->closeBrowser(hwnd);
    });
}

// ---------------------------------------------------------------------------------------
// Plain-name exports
// ---------------------------------------------------------------------------------------
int QX_CheckSignType(long signType, int* internalType, bool isVerify) {
    // Maps the external sign type to the internal one. The result is collected in a local first,
    // so *internalType keeps its old value on every error.
    int lRes = 0;
    int internal = 0;
    switch (signType) {
    case QX_EXT_SIGN_RAW: internal = QX_SIGN_RAW; break;
    case QX_EXT_SIGN_PKCS7_GM: internal = QX_SIGN_PKCS7_GM; break;
    case QX_EXT_SIGN_PKCS7_CADES: internal = QX_SIGN_PKCS7_CADES; break;
    case QX_EXT_SIGN_PKCS7_PDF: internal = QX_SIGN_PKCS7_PDF; break;
    case QX_EXT_SIGN_VERIFY_ONLY: internal = QX_SIGN_VERIFY_ONLY; break;
    case QX_EXT_SIGN_SEAL_INFO: internal = QX_SIGN_SEAL_INFO; break;
    case QX_EXT_SIGN_SEAL: internal = QX_SIGN_SEAL; break;
    // Type 0 leaves the choice open, which makes sense only for verifying: with isVerify it
    // becomes QX_SIGN_ANY, without it QX_ERR_PARAM.
    case 0:
        if (isVerify)
            internal = QX_SIGN_ANY;
        else
            lRes = QX_ERR_PARAM;
        break;
    default: lRes = QX_ERR_PARAM; break;
    }
    // The type is judged before the pointer, so an unknown type with a null internalType gives
    // QX_ERR_PARAM, and a known type with a null one gives QX_ERR_EMPTY_PARAM.
    if (lRes == 0) {
        if (internalType)
            *internalType = internal;
        else
            lRes = QX_ERR_EMPTY_PARAM;
    }
    QX_LOG(1, "signType:%d, isVerify:%d, lRes:%d", (int)signType, (int)isVerify, lRes);
    return lRes;
}

int QX_SignData(const char* certSN, const char* originalB64, long signType, const char* hashOid, char* signValue,
                ULONG* pSignValueLen) {
    return QX_SignDataEx(certSN, originalB64, signType, hashOid, signValue, pSignValueLen, nullptr);
}

int QX_SignDataEx(const char* certSN, const char* originalB64, long signType, const char* hashOid, char* signValue,
                  ULONG* pSignValueLen, const char* certB64) {
    int lRes = Guarded(__func__, [&]() -> int {
        QX_LOG(2, "certSN:%s, originalB64:%s, signType:%d, hashOid:%s, *pSignValueLen:%d", Text(certSN),
               WRX_LogExcerpt(Text(originalB64)).c_str(), (int)signType, Text(hashOid), pSignValueLen ? (int)*pSignValueLen : -1);
        if (WRX_Len(certSN) == 0 || WRX_Len(originalB64) == 0) {
            QX_LOG(2, "WRX_Len(certSN):%d, WRX_Len(originalB64):%d", (int)WRX_Len(certSN), (int)WRX_Len(originalB64));
            return QX_ERR_EMPTY_PARAM;
        }
        if (!signValue || !pSignValueLen) {
            QX_LOG(2, "!signValue:%d, !pSignValueLen:%d", (int)!signValue, (int)!pSignValueLen);
            return QX_ERR_EMPTY_PARAM;
        }
        int internal = 0;
        int r = QX_CheckSignType(signType, &internal, false);
        if (r != 0) return r;

        CCertManage& mgr = Manager();
        std::string givenCert = certB64 ? certB64 : "";
        std::string serial = certSN;
        if (!givenCert.empty()) serial = QXCertTools::GetCertInfo(givenCert, QX_CERT_SERIAL);

        // Both enumerations of this call ask each token once.
        std::unique_ptr<CCertManage::CheckRoundScope> oneRound(new CCertManage::CheckRoundScope);
        // The token of a certificate filed already is taken before the lookup when it is
        // free, and asked here; while this call then waits for the manager, other callers'
        // enumerations leave that token alone (it is about to be used). A token busy with
        // another signature is waited for after the lookup: the lookup runs while the token
        // signs. The other free tokens are asked here too, each under its own lock, so that
        // the enumerations ask none under the manager's. Not when the caller holds the
        // manager's lock (a token-event callback) or is inside a token's operation.
        QXTokenGuard early;
        std::shared_ptr<QXCertBase> known;
        std::shared_ptr<QXTokenLock> lock;
        const bool callerHoldsManager = mgr.Lock().HeldByMe();
        if (!callerHoldsManager && !QXTokenLock::HeldByThisThread()) {
            if (!serial.empty() && mgr.SignHint(WRX_Upper(serial), known, lock)) {
                // Not ahead of a caller already waiting for it: that one signs next.
                if (!lock->HasWaiters() && early.TryLock(lock))
                    CCertManage::CheckTokenAhead(known.get());
                else
                    lock->DropWhenFree(std::move(known));  // its last reference goes under its lock
            }
            mgr.CheckTokensAhead();
        }

        // A caller came to wait for that token meanwhile: it goes first, instead of the
        // token waiting idle through this call's lookup.
        if (early.Owns() && lock->HasWaiters()) {
            early.Release();
            lock->DropWhenFree(std::move(known));
        }

        std::shared_ptr<QXCertBase> cert;
        QXTokenGuard token;
        {
            // The lookup is the manager's; the signature is the token's. The object (and its
            // driver) stays alive while in use, whatever a concurrent clean-up drops.
            CCertManage::ScopedLock guard(mgr.Lock());
            QXCertBase* found = nullptr;
            {
                std::vector<std::string> scratch;
                QX_GetAllCert(scratch);

                if (!givenCert.empty() && serial.empty()) return QX_ERR_NOT_CERT;
                r = mgr.InitCert(serial, &found, 0, true);
                if (r != 0) return r;
                if (!found) return QX_ERR_NO_CERT_OR_KEY;

                if (!givenCert.empty()) {
                    std::string tokenCert;
                    found->GetSignCert(tokenCert);
                    std::string givenKey = QXCertTools::GetCertInfo(givenCert, QX_CERT_PUBKEY_BITS);
                    std::string tokenKey = QXCertTools::GetCertInfo(tokenCert, QX_CERT_PUBKEY_BITS);
                    if (givenKey.empty() || givenKey != tokenKey) return QX_ERR_CERT_MISMATCH;
                }
                // The round ends with the lookup: a wait for the token below may be long.
                oneRound.reset();
            }
            cert = mgr.ShareCert(found);
            if (!cert) return QX_ERR_NO_CERT_OR_KEY;
            lock = mgr.TokenLockOf(cert.get());
            if (early.Holds(lock))
                token = std::move(early);
            else
                early.Release();
            // Called with the manager's lock held (a token-event callback): the wait for the
            // token gives it up.
            if (!token.Owns() && callerHoldsManager && !mgr.LockTokenWaiting(cert.get(), token))
                return QX_ERR_TOKEN_BUSY;
        }
        known.reset();
        std::string data = WRX_Base64Decode(originalB64);
        if (data.empty()) return QX_ERR_PARAM;  // not Base64
        // One operation at a time per token, waited for without the manager's lock (so that
        // the token, once there, is used at once).
        if (!token.Owns()) {
            if (QXTokenLock::HeldByThisThread()) {
                // Inside another token's operation: waiting could close a circle.
                if (!token.TryLock(lock)) return QX_ERR_TOKEN_BUSY;
            } else {
                token.Lock(lock);
            }
        }
        CCertManage::ApplyPendingCachePin(cert.get());

        std::string signature;
        r = cert->SignData(data, internal, Text(hashOid), signature);
        // An object that a clean-up dropped meanwhile goes now, still under its token lock.
        cert.reset();
        token.Release();
        if (r != 0) return r;
        if (signature.empty()) return QX_ERR_SIGNATURE_EMPTY;
        if (signature.size() >= UINT32_MAX ||
            !WRX_StrCopy(signValue, pSignValueLen, signature.c_str(), (uint32_t)signature.size()))
            return QX_ERR_BUFFER_SMALL;
        return 0;
    });
    if (lRes != 0) WRX_SetLastError(lRes, WRX_GetErrorMsg(lRes));
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int QX_SetIsUseCachePin(int isUseCachePin) {
    // A null serial addresses the process-wide setting; the ByCertSN variant passes a serial to
    // the same manager method.
    return Guarded(__func__, [&] { return Manager().SetIsUseCachePin(nullptr, isUseCachePin); });
}

int QX_GetIsUseCachePin() {
    return Guarded(__func__, [&] { return Manager().GetIsUseCachePin(nullptr); });
}

int QX_SetIsUseCachePinByCertSN(const char* certSN, int isUseCachePin) {
    return Guarded(__func__, [&] {
        // Without a serial this would switch the process-wide setting instead.
        if (WRX_Len(certSN) == 0) return (int)QX_ERR_EMPTY_PARAM;
        return Manager().SetIsUseCachePin(certSN, isUseCachePin);
    });
}

int QX_GetIsUseCachePinByCertSN(const char* certSN) {
    // With a null certSN this makes the same manager call as QX_GetIsUseCachePin. The setter above
    // refuses that case.
    return Guarded(__func__, [&] { return Manager().GetIsUseCachePin(certSN); });
}
