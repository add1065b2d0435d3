// Builder of PKCS#7 signedData around a signature value made elsewhere.
#include "CQXPKCS7.h"

#include <climits>
#include <ctime>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include "PKCS7Internal.h"
#include "PKCS7Types.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace qxpkcs7;

ASN1_SEQUENCE(QX_ATTRIBUTE_CERT_ISSUE_CONTEXT) = {
    ASN1_EXP(QX_ATTRIBUTE_CERT_ISSUE_CONTEXT, issue, X509_NAME, 0)
} ASN1_SEQUENCE_END(QX_ATTRIBUTE_CERT_ISSUE_CONTEXT)
IMPLEMENT_ASN1_FUNCTIONS(QX_ATTRIBUTE_CERT_ISSUE_CONTEXT)

ASN1_SEQUENCE(QX_ATTRIBUTE_CERT1_SEQ) = {
    ASN1_SIMPLE(QX_ATTRIBUTE_CERT1_SEQ, issue, QX_ATTRIBUTE_CERT_ISSUE_CONTEXT),
    ASN1_SIMPLE(QX_ATTRIBUTE_CERT1_SEQ, integer, ASN1_INTEGER)
} ASN1_SEQUENCE_END(QX_ATTRIBUTE_CERT1_SEQ)
IMPLEMENT_ASN1_FUNCTIONS(QX_ATTRIBUTE_CERT1_SEQ)

ASN1_SEQUENCE(QX_ATTRIBUTE_CERT2_SEQ) = {
    ASN1_SIMPLE(QX_ATTRIBUTE_CERT2_SEQ, certDigest, ASN1_OCTET_STRING),
    ASN1_SIMPLE(QX_ATTRIBUTE_CERT2_SEQ, certAttr, QX_ATTRIBUTE_CERT1_SEQ)
} ASN1_SEQUENCE_END(QX_ATTRIBUTE_CERT2_SEQ)
IMPLEMENT_ASN1_FUNCTIONS(QX_ATTRIBUTE_CERT2_SEQ)

ASN1_SEQUENCE(QX_ATTRIBUTE_CERT3_SEQ) = {
    ASN1_SIMPLE(QX_ATTRIBUTE_CERT3_SEQ, seq, QX_ATTRIBUTE_CERT2_SEQ)
} ASN1_SEQUENCE_END(QX_ATTRIBUTE_CERT3_SEQ)
IMPLEMENT_ASN1_FUNCTIONS(QX_ATTRIBUTE_CERT3_SEQ)

ASN1_SEQUENCE(QX_ATTRIBUTE_CERT_SEQ) = {
    ASN1_SIMPLE(QX_ATTRIBUTE_CERT_SEQ, seq, QX_ATTRIBUTE_CERT3_SEQ)
} ASN1_SEQUENCE_END(QX_ATTRIBUTE_CERT_SEQ)
IMPLEMENT_ASN1_FUNCTIONS(QX_ATTRIBUTE_CERT_SEQ)

namespace {

// RSA signer infos carry this bare key algorithm; the hash is named separately in digestAlgorithm.
// The two hash-with-RSA OIDs below only select that hash.
const char* const kOidRsaEncryption = "1.2.840.113549.1.1.1";
const char* const kOidSha1WithRSA = "1.2.840.113549.1.1.5";
const char* const kOidSha256WithRSA = "1.2.840.113549.1.1.11";
const char* const kOidSM2SM3 = "1.2.156.10197.1.501";
const char* const kOidSM2Sign = "1.2.156.10197.1.301.1";

// Encode alone asks this, so with any other mode the attribute bytes can still be made, but no
// envelope.
bool knownMode(int mode) {
    return mode == QX_PKCS7_MODE_SM2 || mode == QX_PKCS7_MODE_CADES || mode == QX_PKCS7_MODE_PDF;
}

// Appends an attribute of one value; the value is taken over, also on failure.
template <class Free>
bool addAttribute(STACK_OF(X509_ATTRIBUTE)* attrs, int nid, int type, void* value, Free freeValue) {
    if (!value) return false;
    X509_ATTRIBUTE* attr = X509_ATTRIBUTE_create(nid, type, value);
    // A failed create leaves the value with the caller, hence the explicit free.
    if (!attr) {
        freeValue(value);
        return false;
    }
    // From here attr owns the value, so freeing attr is enough; calling freeValue too would free
    // it twice.
    if (!sk_X509_ATTRIBUTE_push(attrs, attr)) {
        X509_ATTRIBUTE_free(attr);
        return false;
    }
    return true;
}

bool setBytes(ASN1_STRING* s, const std::string& bytes) {
    // ASN1_STRING_set takes an int length and reads a negative one as "use strlen", so larger
    // sizes are refused before the cast. A null target also gives false, which lets callers pass
    // an unchecked allocation.
    return s && bytes.size() <= (size_t)INT_MAX &&
           ASN1_STRING_set(s, reinterpret_cast<const unsigned char*>(bytes.data()), (int)bytes.size());
}

// DER of the signingCertificateV2 value of a certificate; empty on failure.
std::string signingCertificateV2(X509* cert) {
    QXPtr<QX_ATTRIBUTE_CERT_SEQ> seq(QX_ATTRIBUTE_CERT_SEQ_new());
    if (!seq || !seq->seq || !seq->seq->seq || !seq->seq->seq->certAttr || !seq->seq->seq->certAttr->issue)
        return std::string();
    QX_ATTRIBUTE_CERT2_SEQ* id = seq->seq->seq;
    std::string hash = WRX_Digest(QXCertTools::X509ToDer(cert, false), QX_HASH_SHA256);
    if (hash.empty() || !setBytes(id->certDigest, hash)) return std::string();
    if (!X509_NAME_set(&id->certAttr->issue->issue, X509_get_issuer_name(cert))) return std::string();
    ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
    if (!serial) return std::string();
    ASN1_INTEGER_free(id->certAttr->integer);
    id->certAttr->integer = serial;
    return AttributeCertSeqToDer(seq.get());
}

}  // namespace

std::string AttributeCertSeqToDer(QX_ATTRIBUTE_CERT_SEQ* seq) {
    if (!seq) return std::string();
    unsigned char* buf = nullptr;
    // With buf null, i2d allocates the buffer itself and returns a length, or a value of zero or
    // less on failure. Freeing a null buf is harmless.
    int len = i2d_QX_ATTRIBUTE_CERT_SEQ(seq, &buf);
    std::string der;
    if (len > 0 && buf) der.assign(reinterpret_cast<const char*>(buf), (size_t)len);
    OPENSSL_free(buf);
    return der;
}

STACK_OF(X509_ATTRIBUTE)* BuildAuthenticatedAttributes(const std::string& digest, const std::string& certB64,
                                                       int64_t signingTime, int mode) {
    QXPtr<STACK_OF(X509_ATTRIBUTE)> attrs(sk_X509_ATTRIBUTE_new_null());
    if (!attrs) return nullptr;

    ASN1_OBJECT* contentType = OBJ_nid2obj(mode == QX_PKCS7_MODE_CADES ? NID_pkcs7_digest : NID_pkcs7_data);
    if (!addAttribute(attrs.get(), NID_pkcs9_contentType, V_ASN1_OBJECT, contentType,
                      [](void* v) { ASN1_OBJECT_free(static_cast<ASN1_OBJECT*>(v)); }))
        return nullptr;

    // UTCTime; from 2050 on UTCTime cannot hold the year, and GeneralizedTime takes over.
    ASN1_TIME* when = ASN1_TIME_set(nullptr, (time_t)signingTime);
    if (!when || !addAttribute(attrs.get(), NID_pkcs9_signingTime, when->type, when,
                               [](void* v) { ASN1_TIME_free(static_cast<ASN1_TIME*>(v)); }))
        return nullptr;

    ASN1_OCTET_STRING* md = ASN1_OCTET_STRING_new();
    if (!setBytes(md, digest)) {
        ASN1_OCTET_STRING_free(md);
        return nullptr;
    }
    if (!addAttribute(attrs.get(), NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, md,
                      [](void* v) { ASN1_OCTET_STRING_free(static_cast<ASN1_OCTET_STRING*>(v)); }))
        return nullptr;

    if (mode == QX_PKCS7_MODE_CADES) {
        QXPtr<X509> cert(QXCertTools::CertB64ToX509(certB64));
        if (cert) {
            std::string value = signingCertificateV2(cert.get());
            ASN1_STRING* seq = value.empty() ? nullptr : ASN1_STRING_type_new(V_ASN1_SEQUENCE);
            if (!setBytes(seq, value)) {
                ASN1_STRING_free(seq);
                return nullptr;
            }
            if (!addAttribute(attrs.get(), NID_id_smime_aa_signingCertificateV2, V_ASN1_SEQUENCE, seq,
                              [](void* v) { ASN1_STRING_free(static_cast<ASN1_STRING*>(v)); }))
                return nullptr;
        } else {
            ERR_clear_error();
            QX_LOG(1, "signer certificate does not decode: no signingCertificateV2");
        }
    }
    return attrs.release();
}

CQXPKCS7::CQXPKCS7(int mode) : m_Mode(mode) {}

CQXPKCS7::~CQXPKCS7() = default;

int CQXPKCS7::GetAuthenticatedAttributeBytes(const std::string& digest, int64_t signingTime,
                                             std::string& attributesDer) {
    QXPtr<STACK_OF(X509_ATTRIBUTE)> attrs(BuildAuthenticatedAttributes(digest, m_SignCertB64, signingTime, m_Mode));
    std::string der = attrs ? QXCertTools::AttributesToDer(attrs.get(), false) : std::string();
    int lRes = der.empty() ? (int)QX_ERR_PKCS7_BUILD : 0;
    if (lRes == 0) attributesDer = der;
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int CQXPKCS7::SetCertAndAlg(const std::string& signatureValue, const std::string& signatureAlgOid) {
    m_SignValue = signatureValue;
    // This default serves both RSA cases; only SM2 replaces it. An unknown algorithm leaves
    // m_DigestNid as it was, so on a fresh object it stays 0 and Encode refuses to build.
    m_SignAlgOid = kOidRsaEncryption;
    if (signatureAlgOid == kOidSha1WithRSA) {
        m_DigestNid = NID_sha1;
    } else if (signatureAlgOid == kOidSha256WithRSA) {
        m_DigestNid = NID_sha256;
    } else if (signatureAlgOid == kOidSM2SM3) {
        m_DigestNid = NID_sm3;
        m_SignAlgOid = kOidSM2SM3;
    } else {
        QX_LOG(1, "signatureAlgOid:%s, lRes:%d", signatureAlgOid.c_str(), (int)QX_ERR_PARAM);
        return QX_ERR_PARAM;
    }
    return 0;
}

int CQXPKCS7::GetEncodedPKCS7(const std::string& digestOrContent, int64_t signingTime, std::string& pkcs7Der) {
    return Encode(digestOrContent, signingTime, true, true, std::string(), pkcs7Der);
}

int CQXPKCS7::Encode(const std::string& digestOrContent, int64_t signingTime, bool national, bool withAttributes,
                     const std::string& forcedSignAlgOid, std::string& pkcs7Der) {
    std::string der;
    do {
        if (!knownMode(m_Mode)) {
            QX_LOG(1, "mode:%d", m_Mode);
            break;
        }
        const bool attached = m_Mode == QX_PKCS7_MODE_SM2;
        const bool sm2 = national && attached && QXCertTools::IsSM2Cert(m_SignCertB64);
        QXPtr<STACK_OF(X509_ATTRIBUTE)> attrs;
        if (withAttributes) {
            attrs.reset(BuildAuthenticatedAttributes(digestOrContent, m_SignCertB64, signingTime, m_Mode));
            if (!attrs) break;
        }
        if (m_DigestNid == 0) {
            QX_LOG(1, "no signature algorithm set");
            break;
        }

        QXPtr<PKCS7> p7(PKCS7_new());
        if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed)) break;
        if (sm2) {
            // Written from its bytes: an object made from the dotted text could be folded
            // into the standard one by an alias in OpenSSL's registry.
            ASN1_OBJECT* type = QX_NewSM2PKCS7Obj(NID_pkcs7_signed);
            if (!type) break;
            ASN1_OBJECT_free(p7->type);
            p7->type = type;
        }

        QXPtr<PKCS7> inner(PKCS7_new());
        if (!inner) break;
        if (m_Mode == QX_PKCS7_MODE_CADES) {
            // digestedData without its content.
            ASN1_OBJECT_free(inner->type);
            inner->type = OBJ_nid2obj(NID_pkcs7_digest);
            if (!ASN1_INTEGER_set(p7->d.sign->version, 3)) break;
        } else {
            if (!PKCS7_set_type(inner.get(), NID_pkcs7_data)) break;
            if (attached) {
                if (sm2) {
                    ASN1_OBJECT* type = QX_NewSM2PKCS7Obj(NID_pkcs7_data);
                    if (!type) break;
                    ASN1_OBJECT_free(inner->type);
                    inner->type = type;
                }
                if (!setBytes(inner->d.data, digestOrContent)) break;
            }
        }
        if (!PKCS7_set_content(p7.get(), inner.get())) break;
        inner.release();
        if (!attached && !PKCS7_set_detached(p7.get(), 1)) break;

        QXPtr<X509> cert(QXCertTools::CertB64ToX509(m_SignCertB64));
        if (!cert) {
            QX_LOG(1, "signer certificate does not decode");
            break;
        }
        if (!PKCS7_add_certificate(p7.get(), cert.get())) break;

        QXPtr<PKCS7_SIGNER_INFO> si(PKCS7_SIGNER_INFO_new());
        if (!si || !ASN1_INTEGER_set(si->version, 1) || !SetIssuerAndSerial(si->issuer_and_serial, cert.get()))
            break;
        if (!SetAlgorithmNull(si->digest_alg, OBJ_nid2obj(m_DigestNid))) break;
        std::string signAlg = !forcedSignAlgOid.empty() ? forcedSignAlgOid : sm2 ? kOidSM2Sign : m_SignAlgOid;
        if (!SetAlgorithmNull(si->digest_enc_alg, OBJ_txt2obj(signAlg.c_str(), 1))) break;
        if (!setBytes(si->enc_digest, m_SignValue)) break;
        if (attrs && !attached && !PKCS7_set_signed_attributes(si.get(), attrs.get())) break;
        if (!PKCS7_add_signer(p7.get(), si.get())) break;
        si.release();

        der = QXCertTools::PKCS7ToDer(p7.get(), false);
    } while (false);

    int lRes = der.empty() ? (int)QX_ERR_PKCS7_BUILD : 0;
    if (lRes != 0) ERR_clear_error();
    QX_LOG(1, "lRes:%d, strEncodedPKCS7B64:%s", lRes, lRes == 0 ? WRX_LogExcerpt(der, true).c_str() : "");
    if (lRes == 0) pkcs7Der = der;
    return lRes;
}

CQXPKCS7Attach::CQXPKCS7Attach() : CQXPKCS7(QX_PKCS7_MODE_SM2) {}

int CQXPKCS7Attach::GetAttachEncodedPKCS7(const std::string& content, int64_t unused, std::string& pkcs7Der) {
    // Without attributes the time is never read, hence 0. The digest still comes from
    // SetCertAndAlg, which must be called first even though the signature OID is forced.
    return Encode(content, 0, false, false, kOidRsaEncryption, pkcs7Der);
}
