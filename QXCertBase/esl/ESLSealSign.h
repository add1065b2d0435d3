// The two seal forms a token signer makes around its raw signature: seal sign information
// (sign type 5) over a QX_SignSrc of the data, and a complete seal (sign type 6) over the
// SESealSignSrc of a seal information. The token signs Source(); Assemble wraps what it
// signed into the structure the caller gets.
#pragma once

#include <string>

#include "QXOwned.h"

class ESLSealSign {
public:
    // logLevel: the signer's level for the failures this logs.
    explicit ESLSealSign(int logLevel) : m_logLevel(logLevel) {}
    ESLSealSign(const ESLSealSign&) = delete;
    ESLSealSign& operator=(const ESLSealSign&) = delete;

    // signType QX_SIGN_SEAL_INFO or QX_SIGN_SEAL; data the raw bytes the signer was given,
    // for a seal the DER of a seal information. 0 with Source() set; 10038 when data is no
    // seal information in DER (exactly), 10034 when the signed source cannot be built.
    int Prepare(int signType, const std::string& data, const std::string& signCertB64);
    // The bytes the token signs.
    const std::string& Source() const { return m_source; }
    // The Base64 DER of the sign information or of the seal around the raw signature bytes.
    // 0 or 10034.
    int Assemble(const std::string& signature, std::string& outB64);

private:
    int m_logLevel;
    int m_signType = 0;
    std::string m_signCertB64;
    std::string m_algOid;
    std::string m_source;
    QXPtr<SES_SealInfo> m_sealInfo;  // the seal's information, until the seal takes it
};
