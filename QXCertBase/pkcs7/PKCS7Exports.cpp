// Exported PKCS#7 envelope functions: thin wrappers over QXCertTools.
#include "QXPKCS7.h"

#include "PKCS7Types.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

// The data to encrypt is never logged, only its length.
int QX_PubKeyEncrypt(const std::string& certB64, const std::string& data, std::string& encryptResB64) {
    QX_LOG(1, "certB64:%s, data length:%zu", certB64.c_str(), data.size());
    int lRes = 0;
    if (certB64.empty() || data.empty()) {
        QX_WriteLog(2, "File:%s,Line:%d,Function:%s", __FILE__, __LINE__, __func__);
        lRes = QX_ERR_EMPTY_PARAM;
    } else {
        try {
            lRes = QXCertTools::PubKeyEncrypt(certB64, data, encryptResB64);
        } catch (...) {
            lRes = QX_ERR_ENVELOPE_BUILD;
        }
    }
    QX_LOG(1, "lRes:%d, encryptResB64:%s", lRes, lRes == 0 ? WRX_LogExcerpt(encryptResB64).c_str() : "");
    return lRes;
}

int QX_PKCS7Formart(const std::string& certB64, const std::string& encryptedKey, const std::string& cipherText,
                    const std::string& symAlgOid, const std::string& reserved, const std::string& iv,
                    std::string& envelopeB64) {
    QX_LOG(1, "certB64:%s, encryptedKey length:%zu, cipherText length:%zu, symAlgOid:%s, iv length:%zu",
           certB64.c_str(), encryptedKey.size(), cipherText.size(), symAlgOid.c_str(), iv.size());
    int lRes = 0;
    try {
        // The key arrives already encrypted and the data already enciphered; this call only packs
        // them. The reserved argument is not read, and empty arguments are passed on unchecked.
        lRes = QXCertTools::BuildPKCS7Enveloped(certB64, encryptedKey, cipherText, symAlgOid, iv, envelopeB64);
    } catch (...) {
        lRes = QX_ERR_PKCS7_BUILD;
    }
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int QX_ParsePKCS7Enveloped(const std::string& envelopeB64, std::map<std::string, std::string>& recipients) {
    QX_LOG(1, "envelopeB64:%s", WRX_LogExcerpt(envelopeB64).c_str());
    int lRes = 0;
    try {
        recipients.clear();
        PKCS7EnvelopedInfo info;
        lRes = QXCertTools::DecodePKCS7Enveloped(envelopeB64, info);
        if (lRes == 0) recipients = info.issuerMap;
    } catch (...) {
        recipients.clear();
        lRes = QX_ERR_BAD_PKCS7;
    }
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}
