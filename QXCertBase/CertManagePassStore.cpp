// The Windows-store pass: the signing certificates of the current user's "MY" store, one
// store object per certificate.
#include "CSPCert.h"
#include "CertBackEnds.h"
#include "CertManage.h"
#include "CertManagePasses.h"
#include "QXCertTools.h"
#include "QXUtils.h"
#include "WinCrypt.h"

namespace {

const char kSection[] = "QXCertBase";
const long kKeyUsageDigitalSignature = 0x80;
const long kKeyUsageNonRepudiation = 0x40;

// True when the certificate's private key can be reached (its key container opens).
bool HasPrivateKey(PCCERT_CONTEXT cert) {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &key, &keySpec, &callerFree)) {
        QX_LOG(2, "CryptAcquireCertificatePrivateKey GetLastError:%d", (int)GetLastError());
        return false;
    }
    // callerFree is FALSE when the handle is cached or belongs to the certificate context, and
    // releasing it then would pull it from under its owner. When it is TRUE, keySpec tells a CNG
    // key from a CryptoAPI provider, and each has its own release function.
    if (callerFree) {
        if (keySpec == CERT_NCRYPT_KEY_SPEC)
            NCryptFreeObject(key);
        else
            CryptReleaseContext(key, 0);
    }
    return true;
}

}  // namespace

int QXPassStore(CCertManage& mgr, const std::string& serialFilter) {
    CCertManage::ScopedLock guard(mgr.Lock());
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        int lRes = (int)GetLastError();
        QX_LOG(1, "CryptAcquireContext lRes:%d", lRes);
        return lRes;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, prov, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (!store) {
        DWORD err = GetLastError();
        QX_LOG(1, "CertOpenStore lRes:%d", (int)err);
        CryptReleaseContext(prov, 0);
        return err == ERROR_ACCESS_DENIED ? (int)QX_ERR_STORE_ACCESS : (int)err;
    }

    QXBackEndsPtr backEnds = QXGetBackEnds();
    int filterNoPriKey = 0;
    WRX_GetConfigByKey(kSection, "filterNoPriKey", filterNoPriKey, 0);
    bool reportedAbsent = false;
    int count = 0;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        std::string certB64 = WRX_Base64Encode(cert->pbCertEncoded, cert->cbCertEncoded);
        // CryptoAPI cannot sign with an SM2 key: such certificates are served by their tokens.
        if (QXCertTools::GetCertInfo(certB64, QX_CERT_SIGN_ALG) == QX_OID_SM2_SM3) continue;
        std::string serial = QXCertTools::GetCertInfo(certB64, QX_CERT_SERIAL);
        if (!serialFilter.empty() && serialFilter != serial) continue;
        std::string usage = QXCertTools::GetCertInfo(certB64, QX_CERT_KEY_USAGE);
        if (usage.empty()) {
            QX_LOG(2, "certB64:%s", certB64.c_str());
            continue;
        }
        long keyUsage = strtol(usage.c_str(), nullptr, 10);
        QX_LOG(2, "keyusage:%d", (int)keyUsage);
        if (!(keyUsage & (kKeyUsageDigitalSignature | kKeyUsageNonRepudiation))) continue;
        if (filterNoPriKey != 0 && !HasPrivateKey(cert)) continue;

        if (!backEnds->createCSPCert) {
            if (!reportedAbsent) QX_LOG(1, "the Windows-store back-end is absent: store certificates are not filed");
            reportedAbsent = true;
            continue;
        }
        QXCertBase* obj = backEnds->createCSPCert(serial);
        if (!obj) continue;
        if (mgr.InsertCertBaseMap(&obj, "") == 0) ++count;
    }
    CertCloseStore(store, 0);
    CryptReleaseContext(prov, 0);
    int lRes = count > 0 ? 0 : (int)QX_ERR_NO_CERT_OR_KEY;
    QX_LOG(2, "lRes:%d, CSP Cert Count:%d", lRes, count);
    return lRes;
}

QXCertBase* QXNewStoreCert(const std::string& certSN) { return new CCSPCert(certSN); }
