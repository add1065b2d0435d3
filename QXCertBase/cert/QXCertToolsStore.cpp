// Deleting a certificate from the current user's "MY" store by its serial number.
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"
#include "WinCrypt.h"

// Walks the current user's "MY" store and deletes the first certificate whose serial equals
// certSN, compared in upper case. Returns 0 on success, otherwise a QX code or the system error.
int QX_DeleteCertFromStore(const std::string& certSN) {
    QX_LOG(1, "certSN:%s", certSN.c_str());
    const std::string serial = WRX_Upper(certSN);
    if (serial.empty()) {
        QX_LOG(1, "lRes:%d", (int)QX_ERR_EMPTY_PARAM);
        return QX_ERR_EMPTY_PARAM;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (!store) {
        DWORD err = GetLastError();
        QX_LOG(1, "CertOpenStore lRes:%d", (int)err);
        return (err == ERROR_ACCESS_DENIED || err == E_ACCESSDENIED) ? (int)QX_ERR_STORE_ACCESS : (int)err;
    }
    int lRes = 0;
    try {
        PCCERT_CONTEXT ctx = nullptr;
        bool deleted = false;
        while ((ctx = CertEnumCertificatesInStore(store, ctx)) != nullptr) {
            std::string certB64 = WRX_Base64Encode(ctx->pbCertEncoded, ctx->cbCertEncoded);
            // continue hands ctx back to the enumeration, which releases it before fetching the
            // next one.
            if (QXCertTools::GetCertInfo(certB64, QX_CERT_SERIAL) != serial) continue;
            // The deletion releases the context whatever its result; one certificate per call.
            lRes = CertDeleteCertificateFromStore(ctx) ? 0 : (int)GetLastError();
            deleted = true;
            // The walk must end here: ctx is already released and cannot be passed to the
            // enumeration again.
            break;
        }
        // The enumeration ended without a match; its last error, normally "not found", becomes the
        // result.
        if (!deleted) lRes = (int)GetLastError();
    } catch (...) {
        lRes = QX_ERR_PARAM;
    }
    // The force flag also releases a context left open when an exception interrupted the loop.
    CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}
