// Electronic seals and seal signatures: the ASN.1 structures of the older layout and of the
// national-standard (_GB) layout, their encoders, decoders and builders, and the checks that
// verify a seal or a seal signature.
//
// Every structure is DER. Decoded objects belong to the caller, who frees them with the
// item's free function (SESeal_free, SES_Signature_GB_free, ...).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <openssl/asn1.h>
#include <openssl/safestack.h>

#include "QXESL.h"     // the placeholders of the seal interface
#include "QXExport.h"

// ---------------------------------------------------------------------------------------
// Shared items
// ---------------------------------------------------------------------------------------

typedef struct SES_Header_st {
    ASN1_IA5STRING* ID;
    ASN1_INTEGER* version;
    ASN1_IA5STRING* vid;
} SES_Header;

// critical is always encoded (no default); a fresh object holds -1, which the builders
// replace before encoding.
typedef struct ExtData_st {
    ASN1_OBJECT* extnID;
    ASN1_BOOLEAN critical;
    ASN1_OCTET_STRING* extnValue;
} ExtData;
DEFINE_STACK_OF(ExtData)
typedef STACK_OF(ExtData) ExtDatas;

// SEQUENCE OF OCTET STRING, each the DER of one certificate.
typedef STACK_OF(ASN1_OCTET_STRING) SEQUENCE_CERTLIST;

typedef struct SES_ESPictureInfo_st {
    ASN1_IA5STRING* type;
    ASN1_OCTET_STRING* data;
    ASN1_INTEGER* width;
    ASN1_INTEGER* height;
} SES_ESPictureInfo;

// ---------------------------------------------------------------------------------------
// Older layout
// ---------------------------------------------------------------------------------------

typedef struct SES_ESPropertyInfo_st {
    ASN1_INTEGER* type;
    ASN1_UTF8STRING* name;
    SEQUENCE_CERTLIST* certList;
    ASN1_UTCTIME* createDate;
    ASN1_UTCTIME* validStart;
    ASN1_UTCTIME* validEnd;
} SES_ESPropertyInfo;

typedef struct SES_SealInfo_st {
    SES_Header* header;
    ASN1_IA5STRING* esID;
    SES_ESPropertyInfo* property;
    SES_ESPictureInfo* picture;
    ExtDatas* extDatas;  // optional
} SES_SealInfo;

typedef struct SES_SignInfo_st {
    ASN1_OCTET_STRING* cert;
    ASN1_OBJECT* signatureAlgorithm;
    ASN1_BIT_STRING* signData;
} SES_SignInfo;

typedef struct SESeal_st {
    SES_SealInfo* sealInfo;
    SES_SignInfo* signInfo;
} SESeal;

typedef struct TBS_Sign_st {
    ASN1_INTEGER* version;
    SESeal* seal;
    ASN1_BIT_STRING* timeInfo;  // the characters of an ASN.1 time text
    ASN1_BIT_STRING* dataHash;
    ASN1_IA5STRING* propertyInfo;
    ASN1_OCTET_STRING* cert;
    ASN1_OBJECT* signatureAlgorithm;
} TBS_Sign;

typedef struct SES_Signature_st {
    TBS_Sign* toSign;
    ASN1_BIT_STRING* signature;
} SES_Signature;

typedef struct SESealSignSrc_st {
    SES_SealInfo* sealInfo;
    ASN1_OCTET_STRING* cert;
    ASN1_OBJECT* signatureAlgorithm;
} SESealSignSrc;

typedef struct QX_SignSrc_st {
    ASN1_BIT_STRING* original;
    ASN1_OCTET_STRING* cert;
    ASN1_OBJECT* signatureAlgorithm;
} QX_SignSrc;

// ---------------------------------------------------------------------------------------
// _GB layout
// ---------------------------------------------------------------------------------------

typedef struct SES_ESPropertyInfo_GB_st {
    ASN1_INTEGER* type;
    ASN1_UTF8STRING* name;
    ASN1_INTEGER* certListType;  // 1: certList holds certificates
    SEQUENCE_CERTLIST* certList;
    ASN1_GENERALIZEDTIME* createDate;
    ASN1_GENERALIZEDTIME* validStart;
    ASN1_GENERALIZEDTIME* validEnd;
} SES_ESPropertyInfo_GB;

typedef struct SES_SealInfo_GB_st {
    SES_Header* header;
    ASN1_IA5STRING* esID;
    SES_ESPropertyInfo_GB* property;
    SES_ESPictureInfo* picture;
    ExtDatas* extDatas;  // optional
} SES_SealInfo_GB;

typedef struct SESeal_GB_st {
    SES_SealInfo_GB* sealInfo;
    ASN1_OCTET_STRING* cert;
    ASN1_OBJECT* signAlgID;
    ASN1_BIT_STRING* signedValue;
} SESeal_GB;

typedef struct TBS_Sign_GB_st {
    ASN1_INTEGER* version;
    SESeal_GB* seal;
    ASN1_GENERALIZEDTIME* timeInfo;
    ASN1_BIT_STRING* dataHash;
    ASN1_IA5STRING* propertyInfo;
    ExtDatas* extDatas;  // optional
} TBS_Sign_GB;

typedef struct SES_Signature_GB_st {
    TBS_Sign_GB* toSign;
    ASN1_OCTET_STRING* cert;
    ASN1_OBJECT* signatureAlgID;
    ASN1_BIT_STRING* signature;
    ASN1_BIT_STRING* timeStamp;  // optional
} SES_Signature_GB;

// new / free / d2i / i2d and the item of every structure.
#define QX_ESL_DECLARE(T)                                                   \
    T* T##_new(void);                                                       \
    void T##_free(T* a);                                                    \
    T* d2i_##T(T** a, const unsigned char** in, long len);                  \
    int i2d_##T(const T* a, unsigned char** out);                           \
    const ASN1_ITEM* T##_it(void);

QX_ESL_DECLARE(SES_Header)
QX_ESL_DECLARE(ExtData)
QX_ESL_DECLARE(SEQUENCE_CERTLIST)
QX_ESL_DECLARE(SES_ESPictureInfo)
QX_ESL_DECLARE(SES_ESPropertyInfo)
QX_ESL_DECLARE(SES_SealInfo)
QX_ESL_DECLARE(SES_SignInfo)
QX_ESL_DECLARE(SESeal)
QX_ESL_DECLARE(TBS_Sign)
QX_ESL_DECLARE(SES_Signature)
QX_ESL_DECLARE(SESealSignSrc)
QX_ESL_DECLARE(QX_SignSrc)
QX_ESL_DECLARE(SES_ESPropertyInfo_GB)
QX_ESL_DECLARE(SES_SealInfo_GB)
QX_ESL_DECLARE(SESeal_GB)
QX_ESL_DECLARE(TBS_Sign_GB)
QX_ESL_DECLARE(SES_Signature_GB)
#undef QX_ESL_DECLARE

// ---------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------

namespace ESL {

// Object identifiers the checks know.
extern const char* const kOidSM2SM3;        // "1.2.156.10197.1.501"
extern const char* const kOidVendorAlg;     // "1.2.156.197.1.1000.11"
extern const char* const kOidSha1WithRSA;   // "1.2.840.113549.1.1.5"
extern const char* const kOidSha256WithRSA; // "1.2.840.113549.1.1.11"

// Decoders: the object, or null for anything that does not decode.
SESeal* DecodeSESeal(const std::string& der, bool b64);
SESeal_GB* DecodeSESeal_GB(const std::string& der, bool b64);
SES_SealInfo* DecodeSealInfo(const std::string& der);
SES_SignInfo* DecodeSignInfo(const std::string& b64);
SES_Signature* DecodeSESSignature(const std::string& b64);
SES_Signature_GB* DecodeSESSignature_GB(const std::string& b64);

// Encoders: DER (Base64 where b64 is set); empty when the object cannot be encoded.
std::string SESealToDer(const SESeal* seal, bool b64 = false);
std::string SESealToDer_GB(const SESeal_GB* seal);
std::string SealInfoToDer(const SES_SealInfo* info);
std::string SealInfoToDer_GB(const SES_SealInfo_GB* info);
std::string SignInfoToDer(const SES_SignInfo* info, bool b64 = false);
std::string SignatureToDer(const SES_Signature* sig);
std::string SignatureToDer_GB(const SES_Signature_GB* sig);
std::string TBSSignToDer(const TBS_Sign* tbs);
std::string TBSSignToDer_GB(const TBS_Sign_GB* tbs);
std::string SealSignSrcToDer(const SESealSignSrc* src);
std::string SignSrcToDer(const QX_SignSrc* src);
void FreeSES_SealInfo(SES_SealInfo** info);
void FreeSES_SignInfo(SES_SignInfo** info);

// Builders.
SES_SignInfo* NewSignInfo(const std::string& certB64, const std::string& algOid, const std::string& signature);
std::string EncodeSealSignSrc(const std::string& sealInfoDer, const std::string& certB64, const std::string& algOid);
std::string SealSignSrcFromSeal(const SESeal* seal);
std::string EncodeSignSrc(const std::string& originalB64, const std::string& certB64, const std::string& algOid);
SES_Signature* EncodeSignature(const std::string& sealDer, int64_t signTime, const std::string& dataHash,
                               const std::string& propertyInfo, const std::string& certDer,
                               const std::string& algOid, const std::string& signature);
SES_Signature_GB* EncodeSignature_GB(const std::string& sealDer, int64_t signTime, const std::string& dataHash,
                                     const std::string& propertyInfo, const std::string& certDer,
                                     const std::string& algOid, const std::string& signature);
// An SM2 signature (raw r||s or DER) as DER SEQUENCE {r, s}; other algorithms unchanged.
int SignValueToDer(const std::string& signature, std::string& out, const std::string& algOid);

// Setters shared with the PKCS#7 builders. type: 2 INTEGER (decimal text), 24
// GeneralizedTime (time text, else decimal seconds since 1970), 3 BIT STRING (bytes, no
// unused bits), other types take the bytes as they are. *target is created when null.
ASN1_STRING* SetAsn1String(ASN1_STRING** target, const std::string& text, int type);
ASN1_STRING* SetAsn1Int(ASN1_STRING** target, int value, int type);
// Dotted text, else the DER content bytes of an identifier; on failure *target is kept.
ASN1_OBJECT* Asn1ObjectFromText(ASN1_OBJECT** target, const std::string& text);
// INTEGER: decimal text; other strings: their bytes. Base64 when b64.
std::string Asn1StringToText(const ASN1_STRING* s, bool b64);
// Dotted text of an identifier ("" for null).
std::string ObjectToText(const ASN1_OBJECT* obj);

// ---- verification ---------------------------------------------------------------------

int VerifySESeal(const std::string& sealDer, int64_t atTime);
int VerifySESSignature(const std::string& expectedDataHash, const std::string& signatureB64);
int VerifyCert(const std::string& certB64, int64_t atTime);
int CheckSignAlg(const std::string& algOid);
int CheckSealOwner(const std::string& signerCertB64, const std::string& sealDer);

int ParseSealAny(const std::string& sealDer, std::string& esID, std::string& algOid, std::string& certB64,
                 std::string& content, std::string& content2, std::string& signature, int64_t& createDate,
                 int64_t& validStart, int64_t& validEnd);
int ParseSeal(const SESeal* seal, std::string& esID, std::string& algOid, std::string& certB64,
              std::string& content, std::string& content2, std::string& signature, int64_t& createDate,
              int64_t& validStart, int64_t& validEnd);
int ParseSeal(const SESeal_GB* seal, std::string& esID, std::string& algOid, std::string& certB64,
              std::string& content, std::string& signature, int64_t& createDate, int64_t& validStart,
              int64_t& validEnd);

int ParseSignatureAny(const std::string& signatureB64, std::string& algOid, std::string& certB64,
                      std::string& tbsDer, std::string& dataHash, std::string& signature, int64_t& signTime,
                      std::string& sealDer);
int ParseSignaure(const SES_Signature* sig, std::string& algOid, std::string& certB64, std::string& tbsDer,
                  std::string& dataHash, std::string& signature, int64_t& signTime, std::string& sealDer);
int ParseSignaure(const SES_Signature_GB* sig, std::string& algOid, std::string& certB64, std::string& tbsDer,
                  std::string& dataHash, std::string& signature, int64_t& signTime, std::string& sealDer);

// Serial (upper-case hex) -> certificate Base64; entries that are no certificate are left out.
std::map<std::string, std::string> CertListToSerialMap(const SEQUENCE_CERTLIST* list);

}  // namespace ESL

