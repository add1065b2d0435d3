// QXCertTools: the stateless certificate toolbox. Every operation is static; the class holds
// no data and may be used from any thread without the certificate manager.
//
// The class is declared here once for all of its halves. Each half defines its members in
// its own source file:
//   QXCertTools.cpp         certificate fields, names, extensions, times, DER helpers
//   QXCertToolsFilter.cpp   validity, issuer and owner filters, time parsing, server time
//   (verification)          VerifySignData, VerifyCert, verify_cb, trust-store loading
//   (envelopes, signed data) Encode/Build/DecodePKCS7Enveloped, PubKeyEncrypt,
//                           DecodePKCS7SignedData, OpensslAddSM2PKCS7Obj, GetAttributeValue
// Member declarations that need types of another header (the GM/T 0016 blobs) are pulled
// into the class body from "QXCertToolsECC.inc" when that file exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>
#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "QXUtils.h"
// The exported records and functions of the certificate tools.
#include "../../include/QXCertTools.h"

// Releases the node's texts and every node after it; the node itself stays.
void FreeCertInfoList(cert_info_s* node);

// The crypto library's one-time set-up of the signers, once per process. OpenSSL 3 sets
// itself up on first use and takes no memory functions once it has allocated anything; what
// is left of it is loading the algorithm tables.
void QXCryptoSetupOnce();

#if __has_include("SKFApi.h")
#include "SKFApi.h"
#endif

struct PKCS7EnvelopedInfo;
struct VerifyInfoList;

// SET OF X509_ATTRIBUTE, the item signed attributes are encoded with.
DECLARE_ASN1_ITEM(QX_ATTRIBUTES)

// Info codes (QXCertInfoType): the public header.

// Signature algorithm that marks an SM2 certificate.
#define QX_OID_SM2_SM3 "1.2.156.10197.1.501"

// Process-wide date-time format of certificate times.
extern std::string g_strTimeFormat;

class QXCertTools {
public:
    // --- certificate fields ------------------------------------------------------------
    // Caller frees the result with X509_free; null when the text is not a certificate. The
    // certificate is shared (decoded once for the same text): read it, never change it.
    static X509* CertB64ToX509(const std::string& certB64);
    static std::string GetCertInfo(const std::string& certB64, int infoType);
    static std::string GetCertInfoEx(X509* x509, int infoType);
    static int GetCertSubject(X509* x509, bool issuer, char* buf, size_t size);
    static int GetNameAttribute(X509* x509, bool issuer, int nid, char* buf, size_t size);
    // buf holds 256 bytes.
    static int GetCertSubAttribute(X509* x509, char* buf);
    static std::string GetCertSubAttributeStr(X509* x509);
    // *len: capacity on entry, length written on return.
    static int GetIntendAttribute(X509* x509, const char* oidText, unsigned char* buf, size_t* len);
    static std::string GetUserIdExtension(X509* x509);
    static std::string ASN1StringToStr(const ASN1_STRING* str, bool b64);
    static std::wstring SwapUtf16Bytes(const std::wstring& text);
    // out holds at least 20 bytes.
    static int Asn1TimeToText(const ASN1_TIME* time, char* out);
    static std::string Asn1TimeToStr(const ASN1_TIME* time);
    static std::string TimeToStr(int64_t t);
    static std::string X509ToDer(X509* x509, bool b64);
    static std::string X509CinfToDer(X509* x509);
    static std::string PKCS7ToDer(PKCS7* p7, bool b64);
    static std::string AttributesToDer(STACK_OF(X509_ATTRIBUTE)* attrs, bool b64);
    static std::string PubKeyToB64(EVP_PKEY* key);
    static std::string X509NameToStr(const X509_NAME* name);

    // --- filters and time --------------------------------------------------------------
    static bool ValidTimeFilter(const ASN1_TIME* notBefore, const ASN1_TIME* notAfter);
    static bool IssuerFilter(const std::vector<std::string>& filters, const char* issuerDN);
    static bool CertB64Filter(const std::string& certB64, const std::string& issuerFilter, bool checkTime,
                              std::string jsonCheckOwner);
    static bool CheckSignCertValid(std::string certB64);
    static bool CheckEncCertValid(std::string certB64);
    static bool IsSM2Cert(const std::string& certB64);
    static bool IsTimeInRange(int64_t notBefore, int64_t notAfter, int64_t t);
    // format 0: local "Y-M-D h:m:s" (any one-character date separators), 1: UTCTime,
    // 2: GeneralizedTime. -1 when the text is not accepted.
    static int64_t FormatTime(const std::string& text, int format);
    static bool GetServerTime(int64_t* out);
    static int ParseServerResult(QXReqResult& result, Json::Value& data);

    // --- signatures and chains ---------------------------------------------------------
    static int VerifySignData(const std::string& certB64, const std::string& data, const std::string& signature,
                              const std::string& hashAlg);
    static int VerifyCert(const std::string& certB64, int64_t checkTime);
    static int verify_cb(int ok, X509_STORE_CTX* ctx);
    static X509_STORE* GetWinSystemRootCert(X509_STORE** store);
    static void GetLocalRootCert(X509_STORE** store, const char* path);

    // --- PKCS#7 envelopes and signed data ----------------------------------------------
    static int EncodePKCS7Enveloped(const std::vector<std::string>& recipientCertsB64, const std::string& data,
                                    std::string& envelopeB64);
    static int PubKeyEncrypt(const std::string& certB64, const std::string& data, std::string& envelopeB64);
    static int BuildPKCS7Enveloped(const std::string& certB64, const std::string& encryptedKey,
                                   const std::string& cipherText, const std::string& symAlgOid,
                                   const std::string& iv, std::string& envelopeB64);
    static int DecodePKCS7Enveloped(const std::string& envelopeB64, PKCS7EnvelopedInfo& out);
    static int DecodePKCS7SignedData(const std::string& data, const std::string& pkcs7B64, VerifyInfoList* out);
    static int OpensslAddSM2PKCS7Obj();
    static std::string GetAttributeValue(STACK_OF(X509_ATTRIBUTE)* attrs, const char* oidText);

#if __has_include("QXCertToolsECC.inc")
#include "QXCertToolsECC.inc"
#endif
};

// Upper-case hex of an integer's bytes; negative values in two's complement.
std::string Asn1Integer2Hex(const ASN1_INTEGER* value);
// Dotted text of an object identifier; empty for null or a failed conversion.
std::string ObjToOidString(const ASN1_OBJECT* obj);
