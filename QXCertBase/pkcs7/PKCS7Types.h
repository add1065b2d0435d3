// Records of the PKCS#7 decoders, the national content types and the process-wide lock
// of the PKCS#7 object identifiers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/pkcs7.h>

// The parts of an envelopedData. Every member is empty after construction.
struct PKCS7EnvelopedInfo {
    // Serial of a recipient certificate (upper-case hex) -> its encrypted session key (raw).
    std::map<std::string, std::string> recipMap;
    // Raw bytes of the content-encryption algorithm's parameter; empty when it has none.
    std::string iv;
    // Dotted OID of the content-encryption algorithm.
    std::string symOid;
    // The encrypted content, raw.
    std::string cipherText;
    // The same serial -> the recipient's issuer name ("C=CN, O=..., CN=...").
    std::map<std::string, std::string> issuerMap;
};

// One signer of a signedData.
struct VerifyInfoRecord {
    std::string signCert;       // Base64 DER of the signer certificate
    std::string signedData;     // the bytes the signature covers (see DecodePKCS7SignedData)
    std::string signedAttrs;    // DER (SET OF Attribute) of the signed attributes, or empty
    std::string signature;      // encryptedDigest, raw
    std::string digestAlgOid;   // dotted digestAlgorithm
    std::string signAlgOid;     // dotted digestEncryptionAlgorithm
    int64_t signTime = 0;       // signingTime, seconds since 1970; 0 when none
    std::string messageDigest;  // messageDigest attribute, raw; empty when none
};

// What one signedData decode gives.
struct VerifyInfoList {
    std::vector<VerifyInfoRecord> signers;    // in signerInfo order
    std::string content;                      // the content the signers cover
    std::vector<VerifyInfoRecord> tsSigners;  // signers of the time-stamp token
};

// National content types.
#define QX_OID_SM2_DATA "1.2.156.10197.6.1.4.2.1"
#define QX_OID_SM2_SIGNED_DATA "1.2.156.10197.6.1.4.2.2"

// Serialises the work on the PKCS#7 object identifiers (the national content types) of
// the decoders and of every signing path that uses them.
std::recursive_mutex& QX_PKCS7ObjLock();

// A new object that OpenSSL's PKCS#7 code treats as pkcs7-data (nid NID_pkcs7_data) or
// pkcs7-signedData (NID_pkcs7_signed) but that encodes with the national identifier.
// Null for any other nid or when it cannot be made. Caller frees it (ASN1_OBJECT_free).
ASN1_OBJECT* QX_NewSM2PKCS7Obj(int nid);
// True when obj carries the national identifier of that nid (NID_pkcs7_data / _signed).
bool QX_IsSM2PKCS7Obj(const ASN1_OBJECT* obj, int nid);

// d2i_PKCS7 that reads a ContentInfo of a national type as data or signedData (also the
// encapsulated content of a signedData), keeping the national identifier in the result.
// Null when the bytes are no PKCS#7. Caller frees it (PKCS7_free).
PKCS7* QX_D2iPKCS7(const std::string& der);
