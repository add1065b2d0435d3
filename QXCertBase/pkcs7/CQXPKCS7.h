// Builder of PKCS#7 signedData around a signature value made elsewhere (a token or a key
// store that can only sign raw bytes). The builder never signs: the caller asks it for the
// bytes to sign, signs them and hands the signature value back.
//
// One object builds one signature:
//   CQXPKCS7 p7(0x20002);
//   p7.m_SignCertB64 = certB64;
//   p7.GetAuthenticatedAttributeBytes(digest, t, toSign);   // sign toSign
//   p7.SetCertAndAlg(signature, certSignatureAlgOid);
//   p7.GetEncodedPKCS7(digest, t, der);                      // same digest and time
#pragma once

#include <cstdint>
#include <string>

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/x509.h>

// Profiles, by the external sign-type value.
#define QX_PKCS7_MODE_SM2 0x20000    // attached, no signed attributes, national types for SM2
#define QX_PKCS7_MODE_CADES 0x20001  // detached, digestedData, signingCertificateV2
#define QX_PKCS7_MODE_PDF 0x20002    // detached, signed attributes over the document digest

// signingCertificateV2 value: SigningCertificateV2 { certs { ESSCertIDv2 { certHash,
// issuerSerial { issuer, serialNumber } } } }, the issuer held under [0].
typedef struct QX_ATTRIBUTE_CERT_ISSUE_CONTEXT_st {
    X509_NAME* issue;  // [0] EXPLICIT Name
} QX_ATTRIBUTE_CERT_ISSUE_CONTEXT;

typedef struct QX_ATTRIBUTE_CERT1_SEQ_st {
    QX_ATTRIBUTE_CERT_ISSUE_CONTEXT* issue;
    ASN1_INTEGER* integer;  // the certificate's serial number
} QX_ATTRIBUTE_CERT1_SEQ;

typedef struct QX_ATTRIBUTE_CERT2_SEQ_st {
    ASN1_OCTET_STRING* certDigest;  // SHA-256 of the certificate's DER
    QX_ATTRIBUTE_CERT1_SEQ* certAttr;
} QX_ATTRIBUTE_CERT2_SEQ;

typedef struct QX_ATTRIBUTE_CERT3_SEQ_st {
    QX_ATTRIBUTE_CERT2_SEQ* seq;
} QX_ATTRIBUTE_CERT3_SEQ;

typedef struct QX_ATTRIBUTE_CERT_SEQ_st {
    QX_ATTRIBUTE_CERT3_SEQ* seq;
} QX_ATTRIBUTE_CERT_SEQ;

DECLARE_ASN1_FUNCTIONS(QX_ATTRIBUTE_CERT_ISSUE_CONTEXT)
DECLARE_ASN1_FUNCTIONS(QX_ATTRIBUTE_CERT1_SEQ)
DECLARE_ASN1_FUNCTIONS(QX_ATTRIBUTE_CERT2_SEQ)
DECLARE_ASN1_FUNCTIONS(QX_ATTRIBUTE_CERT3_SEQ)
DECLARE_ASN1_FUNCTIONS(QX_ATTRIBUTE_CERT_SEQ)

// The signed attributes, in order: contentType (digestedData in mode 0x20001, else data),
// signingTime, messageDigest (the digest bytes) and, in mode 0x20001 when certB64 is a
// certificate, signingCertificateV2. Null when they cannot be made. Caller frees the set
// (sk_X509_ATTRIBUTE_pop_free with X509_ATTRIBUTE_free).
STACK_OF(X509_ATTRIBUTE)* BuildAuthenticatedAttributes(const std::string& digest, const std::string& certB64,
                                                       int64_t signingTime, int mode);
// DER of a signingCertificateV2 value; empty when it cannot be encoded.
std::string AttributeCertSeqToDer(QX_ATTRIBUTE_CERT_SEQ* seq);

class CQXPKCS7 {
public:
    explicit CQXPKCS7(int mode);
    ~CQXPKCS7();
    CQXPKCS7(const CQXPKCS7&) = delete;
    CQXPKCS7& operator=(const CQXPKCS7&) = delete;

    // The signer certificate, Base64 DER; set before the first operation.
    std::string m_SignCertB64;

    // The bytes to sign: DER of the signed attributes as a SET (tag 0x31). 0, or 25031 when
    // they cannot be made.
    int GetAuthenticatedAttributeBytes(const std::string& digest, int64_t signingTime, std::string& attributesDer);
    // The raw signature value and the certificate's signature algorithm: sha1RSA
    // 1.2.840.113549.1.1.5, sha256RSA 1.2.840.113549.1.1.11 or SM2-with-SM3
    // 1.2.156.10197.1.501. 0, or 10001 for another algorithm (the value is kept).
    int SetCertAndAlg(const std::string& signatureValue, const std::string& signatureAlgOid);
    // The finished signedData, raw DER. digestOrContent and signingTime as given to
    // GetAuthenticatedAttributeBytes; mode 0x20000: the content itself. 0 or 25031.
    int GetEncodedPKCS7(const std::string& digestOrContent, int64_t signingTime, std::string& pkcs7Der);

protected:
    // What GetEncodedPKCS7 and the attached variant share. national: national content types
    // for an SM2 signer in mode 0x20000; withAttributes: signed attributes wanted at all.
    int Encode(const std::string& digestOrContent, int64_t signingTime, bool national, bool withAttributes,
               const std::string& forcedSignAlgOid, std::string& pkcs7Der);

    std::string m_SignAlgOid;  // digestEncryptionAlgorithm, dotted
    int m_DigestNid = 0;       // NID_sha1, NID_sha256 or NID_sm3; 0 until SetCertAndAlg
    std::string m_SignValue;   // encryptedDigest, raw
    int m_Mode;
};

// Attached signedData with the standard content types, rsaEncryption and no signed
// attributes, around a signature value over the content.
class CQXPKCS7Attach : public CQXPKCS7 {
public:
    CQXPKCS7Attach();
    // Raw DER. The time is not used. 0 or 25031.
    int GetAttachEncodedPKCS7(const std::string& content, int64_t unused, std::string& pkcs7Der);
};
