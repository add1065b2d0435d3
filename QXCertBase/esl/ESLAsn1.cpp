// ASN.1 templates of the seal structures (both layouts).
#include "ESL.h"

#include <openssl/asn1t.h>

// Describes the seal and signature structures to OpenSSL's template engine, from which
// IMPLEMENT_ASN1_FUNCTIONS generates the new, free, d2i and i2d functions. The order of members in
// a template is their order in the DER, so moving, adding or retyping one changes the bytes that
// signatures cover. Larger structures nest smaller ones by item, up to the two signature
// structures. Members marked OPT stay null when absent; a missing ASN1_SIMPLE member fails the
// decode. No template caches the received bytes, so i2d rebuilds the encoding from the fields. The
// layouts exclude each other: after sealInfo, SESeal expects a SEQUENCE and SESeal_GB an OCTET
// STRING.
ASN1_SEQUENCE(SES_Header) = {
    ASN1_SIMPLE(SES_Header, ID, ASN1_IA5STRING),
    ASN1_SIMPLE(SES_Header, version, ASN1_INTEGER),
    ASN1_SIMPLE(SES_Header, vid, ASN1_IA5STRING),
} ASN1_SEQUENCE_END(SES_Header)
IMPLEMENT_ASN1_FUNCTIONS(SES_Header)

// ASN1_BOOLEAN (not FBOOLEAN): the flag is required on input and written whatever its value.
ASN1_SEQUENCE(ExtData) = {
    ASN1_SIMPLE(ExtData, extnID, ASN1_OBJECT),
    ASN1_SIMPLE(ExtData, critical, ASN1_BOOLEAN),
    ASN1_SIMPLE(ExtData, extnValue, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(ExtData)
IMPLEMENT_ASN1_FUNCTIONS(ExtData)

ASN1_ITEM_TEMPLATE(SEQUENCE_CERTLIST) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, certList, ASN1_OCTET_STRING)
ASN1_ITEM_TEMPLATE_END(SEQUENCE_CERTLIST)
IMPLEMENT_ASN1_FUNCTIONS(SEQUENCE_CERTLIST)

ASN1_SEQUENCE(SES_ESPictureInfo) = {
    ASN1_SIMPLE(SES_ESPictureInfo, type, ASN1_IA5STRING),
    ASN1_SIMPLE(SES_ESPictureInfo, data, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SES_ESPictureInfo, width, ASN1_INTEGER),
    ASN1_SIMPLE(SES_ESPictureInfo, height, ASN1_INTEGER),
} ASN1_SEQUENCE_END(SES_ESPictureInfo)
IMPLEMENT_ASN1_FUNCTIONS(SES_ESPictureInfo)

// ---- older layout --------------------------------------------------------------------

ASN1_SEQUENCE(SES_ESPropertyInfo) = {
    ASN1_SIMPLE(SES_ESPropertyInfo, type, ASN1_INTEGER),
    ASN1_SIMPLE(SES_ESPropertyInfo, name, ASN1_UTF8STRING),
    ASN1_SEQUENCE_OF(SES_ESPropertyInfo, certList, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SES_ESPropertyInfo, createDate, ASN1_UTCTIME),
    ASN1_SIMPLE(SES_ESPropertyInfo, validStart, ASN1_UTCTIME),
    ASN1_SIMPLE(SES_ESPropertyInfo, validEnd, ASN1_UTCTIME),
} ASN1_SEQUENCE_END(SES_ESPropertyInfo)
IMPLEMENT_ASN1_FUNCTIONS(SES_ESPropertyInfo)

ASN1_SEQUENCE(SES_SealInfo) = {
    ASN1_SIMPLE(SES_SealInfo, header, SES_Header),
    ASN1_SIMPLE(SES_SealInfo, esID, ASN1_IA5STRING),
    ASN1_SIMPLE(SES_SealInfo, property, SES_ESPropertyInfo),
    ASN1_SIMPLE(SES_SealInfo, picture, SES_ESPictureInfo),
    ASN1_SEQUENCE_OF_OPT(SES_SealInfo, extDatas, ExtData),
} ASN1_SEQUENCE_END(SES_SealInfo)
IMPLEMENT_ASN1_FUNCTIONS(SES_SealInfo)

ASN1_SEQUENCE(SES_SignInfo) = {
    ASN1_SIMPLE(SES_SignInfo, cert, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SES_SignInfo, signatureAlgorithm, ASN1_OBJECT),
    ASN1_SIMPLE(SES_SignInfo, signData, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(SES_SignInfo)
IMPLEMENT_ASN1_FUNCTIONS(SES_SignInfo)

ASN1_SEQUENCE(SESeal) = {
    ASN1_SIMPLE(SESeal, sealInfo, SES_SealInfo),
    ASN1_SIMPLE(SESeal, signInfo, SES_SignInfo),
} ASN1_SEQUENCE_END(SESeal)
IMPLEMENT_ASN1_FUNCTIONS(SESeal)

ASN1_SEQUENCE(TBS_Sign) = {
    ASN1_SIMPLE(TBS_Sign, version, ASN1_INTEGER),
    ASN1_SIMPLE(TBS_Sign, seal, SESeal),
    ASN1_SIMPLE(TBS_Sign, timeInfo, ASN1_BIT_STRING),
    ASN1_SIMPLE(TBS_Sign, dataHash, ASN1_BIT_STRING),
    ASN1_SIMPLE(TBS_Sign, propertyInfo, ASN1_IA5STRING),
    ASN1_SIMPLE(TBS_Sign, cert, ASN1_OCTET_STRING),
    ASN1_SIMPLE(TBS_Sign, signatureAlgorithm, ASN1_OBJECT),
} ASN1_SEQUENCE_END(TBS_Sign)
IMPLEMENT_ASN1_FUNCTIONS(TBS_Sign)

ASN1_SEQUENCE(SES_Signature) = {
    ASN1_SIMPLE(SES_Signature, toSign, TBS_Sign),
    ASN1_SIMPLE(SES_Signature, signature, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(SES_Signature)
IMPLEMENT_ASN1_FUNCTIONS(SES_Signature)

ASN1_SEQUENCE(SESealSignSrc) = {
    ASN1_SIMPLE(SESealSignSrc, sealInfo, SES_SealInfo),
    ASN1_SIMPLE(SESealSignSrc, cert, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SESealSignSrc, signatureAlgorithm, ASN1_OBJECT),
} ASN1_SEQUENCE_END(SESealSignSrc)
IMPLEMENT_ASN1_FUNCTIONS(SESealSignSrc)

ASN1_SEQUENCE(QX_SignSrc) = {
    ASN1_SIMPLE(QX_SignSrc, original, ASN1_BIT_STRING),
    ASN1_SIMPLE(QX_SignSrc, cert, ASN1_OCTET_STRING),
    ASN1_SIMPLE(QX_SignSrc, signatureAlgorithm, ASN1_OBJECT),
} ASN1_SEQUENCE_END(QX_SignSrc)
IMPLEMENT_ASN1_FUNCTIONS(QX_SignSrc)

// ---- _GB layout ----------------------------------------------------------------------

ASN1_SEQUENCE(SES_ESPropertyInfo_GB) = {
    ASN1_SIMPLE(SES_ESPropertyInfo_GB, type, ASN1_INTEGER),
    ASN1_SIMPLE(SES_ESPropertyInfo_GB, name, ASN1_UTF8STRING),
    ASN1_SIMPLE(SES_ESPropertyInfo_GB, certListType, ASN1_INTEGER),
    ASN1_SEQUENCE_OF(SES_ESPropertyInfo_GB, certList, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SES_ESPropertyInfo_GB, createDate, ASN1_GENERALIZEDTIME),
    ASN1_SIMPLE(SES_ESPropertyInfo_GB, validStart, ASN1_GENERALIZEDTIME),
    ASN1_SIMPLE(SES_ESPropertyInfo_GB, validEnd, ASN1_GENERALIZEDTIME),
} ASN1_SEQUENCE_END(SES_ESPropertyInfo_GB)
IMPLEMENT_ASN1_FUNCTIONS(SES_ESPropertyInfo_GB)

ASN1_SEQUENCE(SES_SealInfo_GB) = {
    ASN1_SIMPLE(SES_SealInfo_GB, header, SES_Header),
    ASN1_SIMPLE(SES_SealInfo_GB, esID, ASN1_IA5STRING),
    ASN1_SIMPLE(SES_SealInfo_GB, property, SES_ESPropertyInfo_GB),
    ASN1_SIMPLE(SES_SealInfo_GB, picture, SES_ESPictureInfo),
    ASN1_SEQUENCE_OF_OPT(SES_SealInfo_GB, extDatas, ExtData),
} ASN1_SEQUENCE_END(SES_SealInfo_GB)
IMPLEMENT_ASN1_FUNCTIONS(SES_SealInfo_GB)

ASN1_SEQUENCE(SESeal_GB) = {
    ASN1_SIMPLE(SESeal_GB, sealInfo, SES_SealInfo_GB),
    ASN1_SIMPLE(SESeal_GB, cert, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SESeal_GB, signAlgID, ASN1_OBJECT),
    ASN1_SIMPLE(SESeal_GB, signedValue, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(SESeal_GB)
IMPLEMENT_ASN1_FUNCTIONS(SESeal_GB)

ASN1_SEQUENCE(TBS_Sign_GB) = {
    ASN1_SIMPLE(TBS_Sign_GB, version, ASN1_INTEGER),
    ASN1_SIMPLE(TBS_Sign_GB, seal, SESeal_GB),
    ASN1_SIMPLE(TBS_Sign_GB, timeInfo, ASN1_GENERALIZEDTIME),
    ASN1_SIMPLE(TBS_Sign_GB, dataHash, ASN1_BIT_STRING),
    ASN1_SIMPLE(TBS_Sign_GB, propertyInfo, ASN1_IA5STRING),
    ASN1_SEQUENCE_OF_OPT(TBS_Sign_GB, extDatas, ExtData),
} ASN1_SEQUENCE_END(TBS_Sign_GB)
IMPLEMENT_ASN1_FUNCTIONS(TBS_Sign_GB)

ASN1_SEQUENCE(SES_Signature_GB) = {
    ASN1_SIMPLE(SES_Signature_GB, toSign, TBS_Sign_GB),
    ASN1_SIMPLE(SES_Signature_GB, cert, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SES_Signature_GB, signatureAlgID, ASN1_OBJECT),
    ASN1_SIMPLE(SES_Signature_GB, signature, ASN1_BIT_STRING),
    ASN1_OPT(SES_Signature_GB, timeStamp, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(SES_Signature_GB)
IMPLEMENT_ASN1_FUNCTIONS(SES_Signature_GB)
