#include "CSPCert.h"

#include <cstring>

#include "CertBackEnds.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

namespace {

const char kSection[] = "QXCertBase";
// What retryNum holds when no token reported its remaining tries.
const ULONG kNoRetryInfo = 65535;
// Characters of the name buffer handed to CertNameToStrW.
const DWORD kNameChars = 4096;

// A Windows error as the system's signed 32-bit result.
int WinResult(DWORD error) { return static_cast<int>(static_cast<int32_t>(error)); }

std::string CertB64(PCCERT_CONTEXT ctx) {
    // No context, or one without encoded bytes, gives an empty string, which the getters later
    // turn into QX_ERR_NOT_FOUND.
    if (!ctx || !ctx->pbCertEncoded) return std::string();
    return WRX_Base64Encode(ctx->pbCertEncoded, ctx->cbCertEncoded);
}

// Opens the current user's "MY" store on the provider; 0, 25030 or the Windows error.
int OpenMyStore(HCRYPTPROV provider, HCERTSTORE& store) {
    store = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, provider, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (store) return 0;
    // Read before anything else is called, since logging could overwrite the thread's last error.
    DWORD err = GetLastError();
    QX_LOG(2, "CertOpenStore lRes:%d", WinResult(err));
    if (err == ERROR_ACCESS_DENIED) return QX_ERR_STORE_ACCESS;
    // A failure that left no error code must still return non-zero, as callers take 0 to mean that
    // the store is open.
    return WinResult(err ? err : NTE_FAIL);
}

// Both halves have to agree, so times a single 100-nanosecond tick apart count as different.
bool SameFileTime(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// QXCertBase and CertInfoBase are separate bases, so getting from one to the other takes a
// dynamic_cast; an object without the second part gives null.
CertInfoBase* InfoPart(QXCertBase* obj) { return obj ? dynamic_cast<CertInfoBase*>(obj) : nullptr; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Store look-ups
// ---------------------------------------------------------------------------------------
int CSP_SelectCertBySerial(const std::string& certSN, HCRYPTPROV& provider, HCERTSTORE& store,
                           PCCERT_CONTEXT& certContext) {
    // The context passed in belongs to this function from here on. It is either freed below or
    // given to the enumeration, which frees it, so the caller must not use it again even after an
    // error.
    PCCERT_CONTEXT from = certContext;
    provider = 0;
    store = nullptr;
    certContext = nullptr;
    if (certSN.empty()) {
        if (from) CertFreeCertificateContext(from);
        QX_LOG(2, "lRes:%d, certSN:%s", (int)QX_ERR_EMPTY_PARAM, certSN.c_str());
        return QX_ERR_EMPTY_PARAM;
    }
    // Only the wanted serial is folded to upper case; the text from GetCertInfo is compared as it
    // comes. A certSN of "1a2b" therefore looks for "1A2B".
    std::string upper = certSN;
    CharUpperBuffA(&upper[0], static_cast<DWORD>(upper.size()));

    int lRes = 0;
    // CRYPT_VERIFYCONTEXT opens the provider without a key container: this handle serves the
    // look-up and gives no access to the certificate's private key.
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
        DWORD err = GetLastError();
        QX_LOG(2, "CryptAcquireContext GetLastError():%d", WinResult(err));
        provider = 0;
        lRes = WinResult(err ? err : NTE_FAIL);
    }
    if (lRes == 0) lRes = OpenMyStore(provider, store);
    if (lRes == 0) {
        lRes = QX_ERR_NOT_FOUND;
        PCCERT_CONTEXT cur = from;
        // CertEnumCertificatesInStore frees the context it is given, so from is cleared to keep
        // the clean-up below from freeing it a second time.
        from = nullptr;
        while ((cur = CertEnumCertificatesInStore(store, cur)) != nullptr) {
            if (QXCertTools::GetCertInfo(CertB64(cur), QX_CERT_SERIAL) == upper) {
                // Leaving the loop here keeps cur alive for the caller. If the walk runs to its
                // end instead, the last context has already been freed and cur is null.
                certContext = cur;
                lRes = 0;
                break;
            }
        }
    }
    if (from) CertFreeCertificateContext(from);
    if (lRes != 0) {
        // The store is closed before the provider it was opened with is released.
        if (store) CertCloseStore(store, 0);
        if (provider) CryptReleaseContext(provider, 0);
        store = nullptr;
        provider = 0;
    }
    QX_LOG(2, "lRes:%d, certSN:%s", lRes, certSN.c_str());
    return lRes;
}

int CSP_GetCertSubject(PCCERT_CONTEXT certContext, std::string& out, bool issuer) {
    out.clear();
    if (!certContext || !certContext->pCertInfo) return QX_ERR_NAME_CONVERT;
    const CERT_NAME_BLOB* name = issuer ? &certContext->pCertInfo->Issuer : &certContext->pCertInfo->Subject;
    std::vector<wchar_t> buf(kNameChars, L'\0');
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, buf.data(), kNameChars);
    // The count includes the terminating null, so 1 means an empty text. A certificate with an
    // empty name is thus refused with the same error as a failed conversion.
    if (n <= 1) {
        QX_LOG(2, "CertNameToStr GetLastError():%d", WinResult(GetLastError()));
        return QX_ERR_NAME_CONVERT;
    }
    buf[kNameChars - 1] = L'\0';
    out = WRX_WideCharToUtf8(std::wstring(buf.data()));
    if (out.empty()) {
        QX_LOG(2, "CertNameToStr GetLastError():%d", WinResult(GetLastError()));
        return QX_ERR_NAME_CONVERT;
    }
    return 0;
}

int CSP_GetEncryptCertBySubject(HCRYPTPROV provider, const std::string& subject, const std::string& issuer,
                                FILETIME notBefore, FILETIME notAfter, std::string& encCertB64) {
    encCertB64.clear();
    HCERTSTORE store = nullptr;
    int lRes = OpenMyStore(provider, store);
    if (lRes == 0) {
        int candidates = 0, exact = 0;
        std::string lastCandidate;
        PCCERT_CONTEXT cur = nullptr;
        // Every certificate in the store is looked at, the signing certificate included. If that
        // one also permits encipherment, it matches its own names and validity and counts as
        // exact. Skipping with continue leaks nothing, because the next enumeration call frees
        // cur.
        while ((cur = CertEnumCertificatesInStore(store, cur)) != nullptr) {
            BYTE usage[2] = {0, 0};
            // A certificate without a key usage extension makes this call return FALSE and is
            // passed over; only a stated encipherment usage counts. Both bits tested next lie in
            // the first usage byte.
            if (!CertGetIntendedKeyUsage(X509_ASN_ENCODING, cur->pCertInfo, usage, sizeof usage)) continue;
            if ((usage[0] & (CERT_KEY_ENCIPHERMENT_KEY_USAGE | CERT_DATA_ENCIPHERMENT_KEY_USAGE)) == 0) continue;
            std::string s, i;
            if (CSP_GetCertSubject(cur, s, false) != 0 || CSP_GetCertSubject(cur, i, true) != 0) continue;
            if (s != subject || i != issuer) continue;
            ++candidates;
            lastCandidate = CertB64(cur);
            if (SameFileTime(cur->pCertInfo->NotBefore, notBefore) && SameFileTime(cur->pCertInfo->NotAfter, notAfter)) {
                encCertB64 = lastCandidate;
                ++exact;
            }
        }
        // Three candidates of which one has the wanted dates give exact 1, and that one is taken.
        // A single candidate is taken even with other dates. Two candidates end in 10084 when
        // neither has the dates, and also when both do, because nothing then singles one out.
        if (exact == 1) {
            // encCertB64 holds it
        } else if (candidates == 1) {
            encCertB64 = lastCandidate;
        } else if (candidates == 0) {
            encCertB64.clear();
        } else {
            encCertB64.clear();
            QX_LOG(2, "certSubject: %s, encCertCount: %d", subject.c_str(), candidates);
            lRes = QX_ERR_AMBIGUOUS_ENC_CERT;
        }
    }
    // Set on success as well, so afterwards the last error reflects this search and not an earlier
    // step.
    WRX_SetLastError(lRes);
    if (store) CertCloseStore(store, 0);
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

// ---------------------------------------------------------------------------------------
// The object
// ---------------------------------------------------------------------------------------
CCSPCert::CCSPCert(const std::string& certSN) {
    // The serial stays in the caller's spelling: GetCertSN returns it that way, and token serials
    // are compared with it letter for letter.
    m_CertSN = certSN;
    m_CertDriveType = QX_DRIVE_CSP;
}

CCSPCert::~CCSPCert() = default;

int CCSPCert::StatusGuard(const char* file, int line, const char* func) const {
    // The file, line and function come from the macro at the call, so the log names the refused
    // method and not this one. As this test comes first, an uninitialised object whose certificate
    // is gone reports QX_ERR_NOT_INIT.
    if (!m_isInit) {
        QX_WriteLog(2, "File:%s,Line:%d,Function:%s", file, line, func);
        return QX_ERR_NOT_INIT;
    }
    if (m_Status == QX_CERT_STATUS_GONE) {
        QX_WriteLog(2, "File:%s,Line:%d,Function:%s", file, line, func);
        return QX_ERR_CERT_NOT_PRESENT;
    }
    return 0;
}

QXCertBase* CCSPCert::Delegate() const {
    if (m_pSKFCert) return m_pSKFCert.get();
    return m_pP11Cert.get();
}

int CCSPCert::Init() {
    HCRYPTPROV provider = 0;
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT ctx = nullptr;
    // On failure all three handles come back empty, so the releases are needed in the success
    // branch alone.
    int lRes = CSP_SelectCertBySerial(m_CertSN, provider, store, ctx);
    if (lRes == 0) {
        m_SignCertB64 = CertB64(ctx);
        std::string subject, issuer;
        if (CSP_GetCertSubject(ctx, subject, false) == 0 && CSP_GetCertSubject(ctx, issuer, true) == 0) {
            // Not finding the encryption certificate leaves the object usable for signing.
            CSP_GetEncryptCertBySubject(provider, subject, issuer, ctx->pCertInfo->NotBefore,
                                        ctx->pCertInfo->NotAfter, m_EncCertB64);
        }
        CertFreeCertificateContext(ctx);
        CertCloseStore(store, 0);
        CryptReleaseContext(provider, 0);
    }
    // A failed look-up also clears a flag set earlier, for instance by SetSKFCert, while the
    // cached certificates stay as they were.
    m_isInit = lRes == 0;
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCSPCert::GetCertSN(std::string& certSN) {
    int lRes = CSPCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    if (m_CertSN.empty()) return QX_ERR_NOT_FOUND;
    certSN = m_CertSN;
    QX_LOG(2, "\"m_CertSN\":%s", m_CertSN.c_str());
    return 0;
}

int CCSPCert::GetSignCert(std::string& signCertB64) {
    int lRes = CSPCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    if (m_SignCertB64.empty()) return QX_ERR_NOT_FOUND;
    signCertB64 = m_SignCertB64;
    QX_LOG(2, "\"m_SignCertB64\":%s", m_SignCertB64.c_str());
    return 0;
}

int CCSPCert::GetEncryptCert(std::string& encCertB64) {
    int lRes = CSPCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    // The token's certificate takes precedence over the one found in the store and replaces it in
    // the cache. If the delegate fails or returns nothing, the cached one still answers.
    if (QXCertBase* d = Delegate()) {
        std::string enc;
        if (d->GetEncryptCert(enc) == 0 && !enc.empty()) m_EncCertB64 = enc;
    }
    if (m_EncCertB64.empty()) return QX_ERR_NOT_FOUND;
    encCertB64 = m_EncCertB64;
    QX_LOG(2, "\"m_EncryptCertB64\":%s", m_EncCertB64.c_str());
    return 0;
}

int CCSPCert::VerifyPin(const std::string& pin, ULONG* retryNum) {
    ULONG dummy = 0;
    // From here on retryNum can be written without a null test, both here and by the delegates it
    // is passed to.
    if (!retryNum) retryNum = &dummy;
    *retryNum = kNoRetryInfo;
    int lRes = CSPCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;

    HCRYPTPROV provider = 0;
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT ctx = nullptr;
    lRes = CSP_SelectCertBySerial(m_CertSN, provider, store, ctx);
    if (lRes == 0) {
        // Stands for every failure before the PIN is presented: no provider information, or a
        // container that does not open.
        lRes = QX_ERR_PIN_VERIFY;
        DWORD size = 0;
        std::vector<unsigned char> buf;
        // The property has a variable length, so the first call asks for its size and the second
        // fills the buffer. An empty buf afterwards means that either call failed.
        if (CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) && size > 0) {
            buf.assign(size, 0);
            if (!CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) buf.clear();
        }
        if (buf.empty()) {
            QX_LOG(2, "CertGetCertificateContextProperty GetLastError():%d", WinResult(GetLastError()));
        } else {
            // The container and provider names are pointers into buf itself, so buf must stay
            // alive and unchanged while info is in use.
            const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
            HCRYPTPROV container = 0;
            // CRYPT_SILENT makes the provider fail instead of showing a prompt of its own; the PIN
            // is already at hand.
            if (!CryptAcquireContextW(&container, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                                      CRYPT_SILENT)) {
                QX_LOG(2, "CryptAcquireContextW GetLastError():%d", WinResult(GetLastError()));
            } else {
                if (CryptSetProvParam(container, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin.c_str()),
                                      info->dwFlags)) {
                    lRes = 0;
                } else {
                    // The error is read before CryptReleaseContext, which could replace it.
                    lRes = GetLastError() == SCARD_W_WRONG_CHV ? (int)QX_ERR_WRONG_PIN : (int)QX_ERR_PIN_REFUSED;
                }
                CryptReleaseContext(container, 0);
            }
        }
        CertFreeCertificateContext(ctx);
        CertCloseStore(store, 0);
        CryptReleaseContext(provider, 0);
    }

    bool storeMissing = false;
    if (lRes == QX_ERR_NOT_FOUND) {
        // Without a delegate nothing else can check the PIN, so the missing certificate is the
        // final answer.
        if (!m_pSKFCert && !m_pP11Cert) {
            QX_LOG(2, "lRes:%d", lRes);
            return lRes;
        }
        // Gone from the store, still in the token: the token decides.
        storeMissing = true;
        lRes = 0;
    }
    if (lRes == QX_ERR_PIN_REFUSED) {
        if (m_pSKFCert) {
            ULONG maxTries = 0, remain = 0;
            int isDefault = 0;
            // The total and the default flag are fetched only because GetPINInfo takes them. If
            // the query fails, retryNum keeps 65535.
            if (m_pSKFCert->GetPINInfo(1, &maxTries, &remain, &isDefault) == 0) *retryNum = remain;
        } else {
            *retryNum = 0;
        }
        QX_LOG(2, "lRes:%d", lRes);
        return lRes;
    }
    if (lRes != 0) {
        QX_LOG(2, "lRes:%d", lRes);
        return lRes;
    }

    int res = 0;
    // The PKCS#11 object is asked only if the SKF object, where there is one, accepted the PIN, so
    // a PIN refused by the first is not presented to the second.
    if (m_pSKFCert) res = m_pSKFCert->VerifyPin(pin, retryNum);
    if (res == 0 && m_pP11Cert) res = m_pP11Cert->VerifyPin(pin, retryNum);
    if (res != 0) {
        QX_LOG(4, "res:%d", res);
        // When the container has accepted the PIN, a delegate's error is merely logged. A delegate
        // answering 20009 therefore leaves the result at 0, but if the store had no such
        // certificate the result becomes 20009.
        if (storeMissing) lRes = res;
    }
    // Reached with 0 only after the container or, in its absence, the delegates accepted the PIN;
    // a refused one never gets to SetPin.
    if (lRes == 0) SetPin(pin);
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCSPCert::VerifyPinByDlg(ULONG* retryNum) { return QXPinDialog(this, 0, retryNum, 2); }

int CCSPCert::ChangePinByDlg(ULONG* retryNum) { return QXPinDialog(this, 1, retryNum, 2); }

int CCSPCert::VortaExpandByDlg(ULONG* retryNum) { return QXExpandDialog(this, retryNum, 2); }

int CCSPCert::GetUkeySerialNum(std::string& ukeySN) {
    QXCertBase* d = Delegate();
    // Tested before the status, so an object without a token reports QX_ERR_NEED_TOKEN even while
    // it is uninitialised.
    if (!d) return QX_ERR_NEED_TOKEN;
    int lRes = CSPCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    lRes = d->GetUkeySerialNum(ukeySN);
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCSPCert::EnumUkeyFile(std::vector<std::string>& titles) {
    QXCertBase* d = Delegate();
    // Forwarded without the status guard, as in the other file and PIN methods below: with a
    // delegate present, the result is the delegate's own.
    int lRes = d ? d->EnumUkeyFile(titles) : (int)QX_ERR_NEED_TOKEN;
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCSPCert::SetUkeyFile(const std::string& title, const std::string& contentB64, int rights) {
    QXCertBase* d = Delegate();
    int lRes = d ? d->SetUkeyFile(title, contentB64, rights) : (int)QX_ERR_NEED_TOKEN;
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCSPCert::GetUkeyFile(const std::string& title, std::string& contentB64) {
    QXCertBase* d = Delegate();
    int lRes = d ? d->GetUkeyFile(title, contentB64) : (int)QX_ERR_NEED_TOKEN;
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCSPCert::DeleteUkeyFile(const std::string& title) {
    QXCertBase* d = Delegate();
    int lRes = d ? d->DeleteUkeyFile(title) : (int)QX_ERR_NEED_TOKEN;
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCSPCert::GetDllName(std::string& dllName) {
    QXCertBase* d = Delegate();
    int lRes = d ? d->GetDllName(dllName) : (int)QX_ERR_NEED_TOKEN;
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCSPCert::UkeyUnlock(const std::string& adminPin, const std::string& newUserPin, ULONG* retryNum) {
    // Set before the delegate is looked for, so the caller finds 65535 and not an undefined value
    // when there is none.
    if (retryNum) *retryNum = kNoRetryInfo;
    QXCertBase* d = Delegate();
    int lRes = d ? d->UkeyUnlock(adminPin, newUserPin, retryNum) : (int)QX_ERR_NEED_TOKEN;
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCSPCert::UkeyChangePin(const std::string& oldPin, const std::string& newPin, ULONG* retryNum) {
    if (retryNum) *retryNum = kNoRetryInfo;
    QXCertBase* d = Delegate();
    int lRes = d ? d->UkeyChangePin(oldPin, newPin, retryNum) : (int)QX_ERR_NEED_TOKEN;
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCSPCert::GetPINInfo(ULONG pinType, ULONG* maxRetry, ULONG* remainRetry, int* isDefaultPin) {
    // Asks the SKF object alone; with just a PKCS#11 delegate the answer is QX_ERR_NEED_TOKEN.
    int lRes = m_pSKFCert ? m_pSKFCert->GetPINInfo(pinType, maxRetry, remainRetry, isDefaultPin)
                          : (int)QX_ERR_NEED_TOKEN;
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCSPCert::GetContainerName(int isSignCertCon, std::string& containerName) {
    int lRes = m_pSKFCert ? m_pSKFCert->GetContainerName(isSignCertCon, containerName) : (int)QX_ERR_NEED_TOKEN;
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCSPCert::UpdateDevice(const std::string& devInfo, QXCertDriveType driveType) {
    QX_LOG(2, "devInf:%s, driveType:%d", devInfo.c_str(), (int)driveType);
    // The plain and the combined drive type of a token kind both lead to the delegate of that
    // kind.
    if ((driveType == QX_DRIVE_SKF || driveType == QX_DRIVE_CSP_SKF) && m_pSKFCert)
        m_pSKFCert->UpdateDevice(devInfo, driveType);
    else if ((driveType == QX_DRIVE_PKCS11 || driveType == QX_DRIVE_CSP_PKCS11) && m_pP11Cert)
        m_pP11Cert->UpdateDevice(devInfo, driveType);
    // Runs whichever branch was taken, even if no delegate matched, and the delegate's own result
    // is not passed on.
    CertInfoBase::SetStatus(QX_CERT_STATUS_PRESENT);
    return 0;
}

int CCSPCert::SetSKFCert(QXCertBase* skf) {
    int useSKF = 1;
    WRX_GetConfigByKey(kSection, "isUseSKFDev", useSKF, 1);
    // The setting comes ahead of the argument check, so when it is off even a null object gives 0.
    // Nothing is adopted then, which callers find out by comparing GetSKFCert with their pointer.
    if (useSKF == 0) {
        QX_LOG(2, "Do not use skf dev...");
        return 0;
    }
    if (!skf) {
        QX_LOG(2, "SetSKFCert QX_PARAM_IS_EMPTY");
        return QX_ERR_EMPTY_PARAM;
    }
    std::string skfSN;
    int lRes = skf->GetCertSN(skfSN);
    if (lRes == 0 && skfSN == m_CertSN) {
        // One delegate of a kind: a newer token object replaces the one held.
        if (m_pSKFCert.get() != skf) m_pSKFCert.reset(skf);
        std::string sign;
        // The token's signing certificate wins over the store's copy, and SignData then checks the
        // validity of the token's one.
        if (skf->GetSignCert(sign) == 0 && WRX_Compare(sign, m_SignCertB64, false) != 0) {
            QX_LOG(2, "Update CSP sign cert, old: %s, new: %s", m_SignCertB64.c_str(), sign.c_str());
            m_SignCertB64 = sign;
        }
        std::string enc;
        if (skf->GetEncryptCert(enc) == 0 && !enc.empty()) m_EncCertB64 = enc;
        // Makes the object usable without Init; wrapSKFInCSP relies on this, since it hands out
        // the new object without calling Init.
        m_isInit = true;
        if (CertInfoBase* info = InfoPart(skf)) CertInfoBase::SetStatus(info->GetStatus());
        m_CertDriveType = QX_DRIVE_CSP_SKF;
    }
    QX_LOG(2, "lRes:%d, SKFcertSN:%s, CSPCertSN:%s", lRes, skfSN.c_str(), m_CertSN.c_str());
    return lRes;
}

int CCSPCert::SetP11Cert(QXCertBase* p11) {
    int useP11 = 1;
    WRX_GetConfigByKey(kSection, "isUseP11Dev", useP11, 1);
    if (useP11 == 0) {
        QX_LOG(2, "Do not use pkcs11 dev...");
        return 0;
    }
    if (!p11) {
        QX_LOG(2, "SetP11Cert QX_PARAM_IS_EMPTY");
        return QX_ERR_EMPTY_PARAM;
    }
    std::string p11SN;
    int lRes = p11->GetCertSN(p11SN);
    // Unlike an SKF object, a PKCS#11 object leaves the cached certificates and the initialised
    // flag alone. With both kinds adopted the drive type becomes 4, although Delegate still picks
    // the SKF object first.
    if (lRes == 0 && p11SN == m_CertSN) {
        // Calling reset with the pointer already held would delete the object and leave a dangling
        // pointer, hence the comparison.
        if (m_pP11Cert.get() != p11) m_pP11Cert.reset(p11);
        m_CertDriveType = QX_DRIVE_CSP_PKCS11;
    }
    // The SKF delegate reconnects its token (and forgets its cached PIN).
    if (m_pSKFCert) m_pSKFCert->Init();
    QX_LOG(2, "lRes:%d, P11certSN:%s, CSPCertSN:%s", lRes, p11SN.c_str(), m_CertSN.c_str());
    return lRes;
}

// ---------------------------------------------------------------------------------------
// The manager reaches the store objects through its back-end table.
// ---------------------------------------------------------------------------------------
namespace {

// Adopts tokenObject into cspObject. 0: cspObject owns tokenObject (one the store object
// turned down, for its setting or its serial, is destroyed then); otherwise the caller keeps it.
int AdoptToken(QXCertBase* cspObject, QXCertBase* tokenObject) {
    auto* csp = dynamic_cast<CCSPCert*>(cspObject);
    if (!csp || !tokenObject) return QX_ERR_PARAM;
    int type = tokenObject->GetCertDriveType();
    int lRes = 0;
    bool adopted = false;
    if (type == QX_DRIVE_SKF) {
        lRes = csp->SetSKFCert(tokenObject);
        // A result of 0 does not prove adoption, so the pointer now held is compared with the one
        // offered.
        adopted = csp->GetSKFCert() == tokenObject;
    } else if (type == QX_DRIVE_PKCS11) {
        lRes = csp->SetP11Cert(tokenObject);
        adopted = csp->GetP11Cert() == tokenObject;
    } else {
        return QX_ERR_PARAM;
    }
    if (lRes == 0 && !adopted) delete tokenObject;
    return lRes;
}

// The lambda runs during static initialisation, so the table is filled without an explicit call.
// The constant exists to trigger it, and its value carries no information.
const bool g_registered = [] {
    QXUpdateBackEnds([](QXCertBackEnds& b) {
        b.wrapSKFInCSP = [](const std::string& key, QXCertBase* skfObject) -> QXCertBase* {
            if (!skfObject) return nullptr;
            std::unique_ptr<CCSPCert> csp(new CCSPCert(key));
            // On either null return the temporary wrapper is destroyed without having adopted
            // skfObject, which therefore stays with the caller.
            if (csp->SetSKFCert(skfObject) != 0 || csp->GetSKFCert() != skfObject) return nullptr;
            return csp.release();
        };
        b.adoptToken = &AdoptToken;
        b.getSKFDelegate = [](QXCertBase* cspObject) -> QXCertBase* {
            auto* csp = dynamic_cast<CCSPCert*>(cspObject);
            return csp ? csp->GetSKFCert() : nullptr;
        };
        // Starts without a serial; for as long as it is empty, Init ends with the look-up's 10005.
        b.createCSPProviderCert = []() -> QXCertBase* { return new CCSPCert(std::string()); };
    });
    return true;
}();

}  // namespace
