// Exported certificate utilities: thin wrappers over QXCertTools.
#include <climits>
#include <memory>

#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXOwned.h"
#include "QXUtils.h"

namespace {

// Base64 of the DER of a certificate text, empty when it is not one.
std::string canonicalCert(const std::string& certB64) {
    QXPtr<X509> x509(QXCertTools::CertB64ToX509(certB64));
    return x509 ? QXCertTools::X509ToDer(x509.get(), true) : std::string();
}

}  // namespace

int QX_GetCertInfo(const std::string& certB64, long type, std::string& info) {
    QX_LOG(1, "certB64:%s, type:%ld", certB64.c_str(), type);
    int lRes = 0;
    try {
        if (type < INT_MIN || type > INT_MAX) {
            // Not narrowed: a code out of range is no known code.
            info.clear();
            WRX_SetLastError(QX_ERR_BAD_FORM);
        } else {
            info = QXCertTools::GetCertInfo(certB64, (int)type);
        }
        // GetCertInfo returns only text, so the status comes from the last-error value. It is read
        // before the next log call, and the out-of-range branch sets it for the same reason.
        lRes = (int)WRX_GetLastError();
    } catch (...) {
        info.clear();
        lRes = QX_ERR_PARAM;
    }
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int64_t QX_FormatTime(const std::string& strTime, int nFlag) {
    QX_LOG(1, "strTime:%s, nFlag:%d", strTime.c_str(), nFlag);
    int64_t t = -1;
    try {
        t = QXCertTools::FormatTime(strTime, nFlag);
    } catch (...) {
        t = -1;
    }
    QX_LOG(1, "time:%lld", (long long)t);
    return t;
}

int QX_CertB64Filter(const std::string& certB64, const std::string& filter, bool checkTime,
                     std::string jsonCheckOwner) {
    QX_LOG(1, "certB64:%s, filter:%s, checkTime:%d, jsonCheckOwner:%s", certB64.c_str(), filter.c_str(),
           (int)checkTime, jsonCheckOwner.c_str());
    int pass = 0;
    try {
        pass = QXCertTools::CertB64Filter(certB64, filter, checkTime, jsonCheckOwner) ? 1 : 0;
    } catch (...) {
        pass = 0;
    }
    QX_LOG(1, "lRes:%d", pass);
    return pass;
}

int QX_CertCompare(const std::string& certB641, const std::string& certB642) {
    // Identical texts count as equal without being parsed, even when they are not certificates.
    if (certB641.size() == certB642.size() && certB641 == certB642) {
        QX_LOG(1, "lRes:%d", 0);
        return 0;
    }
    QX_WriteLog(2, "File:%s,Line:%d,Function:%s", __FILE__, __LINE__, __func__);
    int lRes = QX_ERR_PARAM;
    try {
        // The same certificate may arrive in different Base64 layouts.
        std::string a = canonicalCert(certB641);
        std::string b = canonicalCert(certB642);
        // Two unreadable texts both give an empty string, so without the empty test they would
        // compare as the same certificate.
        if (!a.empty() && a == b) lRes = 0;
    } catch (...) {
        lRes = QX_ERR_PARAM;
    }
    if (lRes != 0) {
        QX_LOG(4, "certB64_1:%s", certB641.c_str());
        QX_LOG(4, "certB64_2:%s", certB642.c_str());
    }
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

// Gives a fixed answer: name is overwritten and the result is true.
bool QX_GetMobileSheldOldName(std::string& name) {
    name = "Pindora";
    QX_LOG(1, "name:%s", name.c_str());
    return true;
}
