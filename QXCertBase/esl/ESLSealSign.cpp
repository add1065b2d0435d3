/*
 * Makes a seal or a seal's signature block in two steps, with the signing itself done in between
 * by the caller. Prepare builds the signed source and keeps the certificate, algorithm, type and
 * decoded seal content in members; Assemble joins them with the finished signature. Prepare must
 * therefore succeed first, with the certificate whose key makes the signature.
 */
#include "ESLSealSign.h"

#include "ESL.h"
#include "QXCertBase.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

int ESLSealSign::Prepare(int signType, const std::string& data, const std::string& signCertB64) {
    m_signType = signType;
    m_signCertB64 = signCertB64;
    m_algOid = QXCertTools::GetCertInfo(signCertB64, QX_CERT_SIGN_ALG);
    if (signType == QX_SIGN_SEAL) {
        m_sealInfo.reset(ESL::DecodeSealInfo(data));
        // Encoding again and comparing rejects input that decodes but is not its own exact DER,
        // such as a structure with extra bytes after it.
        if (!m_sealInfo || ESL::SealInfoToDer(m_sealInfo.get()) != data) {
            QX_LOG(m_logLevel, "data is no SES_SealInfo in DER, lRes:%d", (int)QX_ERR_BAD_SEAL_STRUCT);
            return QX_ERR_BAD_SEAL_STRUCT;
        }
        m_source = ESL::EncodeSealSignSrc(data, signCertB64, m_algOid);
    } else {
        // The encoder takes the original as Base64 text; the verifier hands it the data in
        // the same form, so that the signed source always holds the data.
        m_source = ESL::EncodeSignSrc(WRX_Base64Encode(data), signCertB64, m_algOid);
    }
    if (m_source.empty()) {
        // Signing an empty source would bind the signature to nothing.
        QX_LOG(m_logLevel, "signed source cannot be built, lRes:%d", (int)QX_ERR_SIGN_INFO_BUILD);
        return QX_ERR_SIGN_INFO_BUILD;
    }
    return 0;
}

int ESLSealSign::Assemble(const std::string& signature, std::string& outB64) {
    QXPtr<SES_SignInfo> signInfo(ESL::NewSignInfo(m_signCertB64, m_algOid, signature));
    if (!signInfo) {
        QX_LOG(m_logLevel, "NewSignInfo, lRes:%d", (int)QX_ERR_SIGN_INFO_BUILD);
        return QX_ERR_SIGN_INFO_BUILD;
    }
    std::string out;
    if (m_signType == QX_SIGN_SEAL_INFO) {
        out = ESL::SignInfoToDer(signInfo.get(), true);
    } else {
        QXPtr<SESeal> seal(SESeal_new());
        if (seal) {
            SES_SealInfo_free(seal->sealInfo);
            // Ownership moves into the seal, so another seal needs a new Prepare.
            seal->sealInfo = m_sealInfo.release();
            SES_SignInfo_free(seal->signInfo);
            seal->signInfo = signInfo.release();
            out = ESL::SESealToDer(seal.get(), true);
        }
    }
    if (out.empty()) {
        QX_LOG(m_logLevel, "seal structure cannot be encoded, lRes:%d", (int)QX_ERR_SIGN_INFO_BUILD);
        return QX_ERR_SIGN_INFO_BUILD;
    }
    // Written only on success; after an error the caller's string is unchanged.
    outB64 = out;
    return 0;
}
