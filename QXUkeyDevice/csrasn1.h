// ASN.1 structures of token personalisation: the PKCS#10 requests the token signs (an RSA
// and an SM2 form), the RSA and SM2 key deliveries of a CA, and the parts of a PKCS#7
// signed-and-enveloped message. Templates of OpenSSL's ASN.1 engine over plain structures;
// allocation, freeing and DER conversion go through the engine (the _new/_free/d2i_/i2d_
// functions below).
//
// What the builders write: version 0, no NULL algorithm parameters, no request attributes,
// bit strings of whole bytes, INTEGERs minimal and non-negative.
#pragma once

#include <string>

#include <openssl/asn1t.h>
#include <openssl/x509.h>

#include "PKCS7Types.h"   // PKCS7EnvelopedInfo

struct AlgorithmIdentifierList {
    ASN1_OBJECT* oid;
    ASN1_NULL* nulloid;   // OPTIONAL
};
DECLARE_ASN1_FUNCTIONS(AlgorithmIdentifierList)

struct AlgorithmIdentifierListForSJSM {
    ASN1_OBJECT* oid;
    ASN1_NULL* nulloid;   // OPTIONAL
};
DECLARE_ASN1_FUNCTIONS(AlgorithmIdentifierListForSJSM)

struct SM2_PK_AlgorithmIdentifier {
    ASN1_OBJECT* eccoid;
    ASN1_OBJECT* sm2oid;
};
DECLARE_ASN1_FUNCTIONS(SM2_PK_AlgorithmIdentifier)

struct SubjectPublicKeyInfoRSA {
    AlgorithmIdentifierList* algorithm;
    ASN1_BIT_STRING* subjectPublicKey;
};
DECLARE_ASN1_FUNCTIONS(SubjectPublicKeyInfoRSA)

struct SubjectPublicKeyInfoSM2 {
    SM2_PK_AlgorithmIdentifier* algorithm;
    ASN1_BIT_STRING* subjectPublicKey;
};
DECLARE_ASN1_FUNCTIONS(SubjectPublicKeyInfoSM2)

// [0] IMPLICIT Attribute: one X.509 attribute (the tag is on the request-info field).
typedef X509_ATTRIBUTE QXREQ_ATTRIBUTES;

struct CertificationRequestInfoRSA {
    ASN1_INTEGER* version;
    X509_NAME* subject;
    SubjectPublicKeyInfoRSA* subjectPKInfo;
};
DECLARE_ASN1_FUNCTIONS(CertificationRequestInfoRSA)

struct CertificationRequestInfoSM2 {
    ASN1_INTEGER* version;
    X509_NAME* subject;
    SubjectPublicKeyInfoSM2* subjectPKInfo;
    QXREQ_ATTRIBUTES* attributes;   // OPTIONAL
};
DECLARE_ASN1_FUNCTIONS(CertificationRequestInfoSM2)

struct CertificationRequestRSA {
    CertificationRequestInfoRSA* certificationRequestInfo;
    AlgorithmIdentifierList* signatureAlgorithm;
    ASN1_BIT_STRING* signature;
};
DECLARE_ASN1_FUNCTIONS(CertificationRequestRSA)

struct CertificationRequestSM2 {
    CertificationRequestInfoSM2* certificationRequestInfo;
    AlgorithmIdentifierList* signatureAlgorithm;
    ASN1_BIT_STRING* signature;
};
DECLARE_ASN1_FUNCTIONS(CertificationRequestSM2)

// {r, s} of an SM2 signature; also the RSA public key {modulus, publicExponent}.
struct Signature {
    ASN1_INTEGER* r;
    ASN1_INTEGER* s;
};
DECLARE_ASN1_FUNCTIONS(Signature)

// SM2 cipher text of GM/T 0009: C1 as x and y, C3 (hash), C2 (cipher).
struct SM2Cipher {
    ASN1_INTEGER* x;
    ASN1_INTEGER* y;
    ASN1_OCTET_STRING* hash;
    ASN1_OCTET_STRING* cipher;
};
DECLARE_ASN1_FUNCTIONS(SM2Cipher)

// SM2 enveloped key of GM/T 0010.
struct SM2EnvelopedKeyForSJSM {
    AlgorithmIdentifierListForSJSM* symAlgID;
    SM2Cipher* symEncryptedKey;
    ASN1_BIT_STRING* sm2PublicKey;
    ASN1_BIT_STRING* sm2EncryptedPrivateKey;
};
DECLARE_ASN1_FUNCTIONS(SM2EnvelopedKeyForSJSM)

// PKCS#1 RSAPrivateKey.
struct RSAPriKeyForSJSM {
    ASN1_INTEGER* Version;
    ASN1_INTEGER* Modulus;
    ASN1_INTEGER* PublicExponent;
    ASN1_INTEGER* PrivateExponent;
    ASN1_INTEGER* Prime1;
    ASN1_INTEGER* Prime2;
    ASN1_INTEGER* Prime1Exponent;
    ASN1_INTEGER* Prime2Exponent;
    ASN1_INTEGER* Coefficient;
};
DECLARE_ASN1_FUNCTIONS(RSAPriKeyForSJSM)

// An RSAPriKeyForSJSM wrapped with its algorithm (the PKCS#8 shape).
struct RSAPriKeyForZHUAN {
    ASN1_INTEGER* Version;
    AlgorithmIdentifierList* oid;
    ASN1_OCTET_STRING* priKey;
};
DECLARE_ASN1_FUNCTIONS(RSAPriKeyForZHUAN)

// Object identifiers the builders write.
#define QX_OID_RSA_ENCRYPTION "1.2.840.113549.1.1.1"
#define QX_OID_SHA256_WITH_RSA "1.2.840.113549.1.1.11"
#define QX_OID_EC_PUBLIC_KEY "1.2.840.10045.2.1"
#define QX_OID_SM2_CURVE "1.2.156.10197.1.301"
#define QX_OID_SM2_WITH_SM3 "1.2.156.10197.1.501"
#define QX_OID_SIGNED_AND_ENVELOPED "1.2.840.113549.1.7.4"

// Fills the name from "key=value" pairs separated by ",", one RDN per pair in the order of
// the text; a text without "," is one CN. Pairs that do not split into two pieces, or that
// the name refuses (an unknown key, a key with blanks), are left out.
void SetSubjectValue(X509_NAME* name, const std::string& subject);

// New request infos (caller frees); null when the structure cannot be made.
// modulus: the big-endian modulus bytes (exponent 65537); point: 04 || X || Y.
CertificationRequestInfoRSA* BuildReqInfoRSA(const std::string& subject, const std::string& modulus);
CertificationRequestInfoSM2* BuildReqInfoSM2(const std::string& subject, const std::string& point);

// DER of the structures; empty when encoding fails.
std::string ReqInfoRSAToDer(CertificationRequestInfoRSA* info);
std::string ReqInfoSM2ToDer(CertificationRequestInfoSM2* info);
std::string SignatureToDer(Signature* sig);
// Base64 of the DER of a request; empty when encoding fails.
std::string CsrRSAToB64(CertificationRequestRSA* csr);
std::string CsrSM2ToB64(CertificationRequestSM2* csr);

// New requests (caller frees) that take over info, also when they fail (null).
// signature: the token's RSA signature; r, s: the big-endian SM2 signature values.
CertificationRequestRSA* BuildCsrRSA(CertificationRequestInfoRSA* info, const std::string& signature);
CertificationRequestSM2* BuildCsrSM2(CertificationRequestInfoSM2* info, const std::string& r, const std::string& s);

// A PKCS#1 RSA private key, bare or inside an RSAPriKeyForZHUAN; null when neither.
RSAPriKeyForSJSM* ParseRSAPriKeyForSJSM(const unsigned char* der, long len);

// Splits a signed-and-enveloped message (Base64 DER) into its parts. 0, or 25018 with the
// record unchanged.
int QX_DecodePKCS7SignEnveloped(const std::string& pkcs7DataB64, PKCS7EnvelopedInfo& info);

// Non-negative INTEGER of big-endian bytes, minimal (caller frees); null on failure.
ASN1_INTEGER* QXUnsignedInteger(const std::string& bytes);

// Writes a non-negative INTEGER big-endian and right-aligned into a zero-filled field of
// width bytes. False (field all zero) for a negative value or one longer than the field
// once its leading zero bytes are dropped.
bool Asn1IntToFixedBytes(unsigned char* field, const ASN1_INTEGER* value, size_t width);
