// PKCS#7 envelopes and signed-data decoding of QXCertTools.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include "LoadQXSM2ApitLib.h"
#include "PKCS7Internal.h"
#include "PKCS7Types.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"
#include "ESL.h"

using namespace qxpkcs7;

namespace {

// Kept as dotted text because types and attributes below are matched by the text that
// ObjToOidString gives. The SM4 and SM2 ones are turned into objects with OBJ_txt2obj when an
// envelope is built.
const char* const kOidEnveloped = "1.2.840.113549.1.7.3";
const char* const kOidDigestedData = "1.2.840.113549.1.7.5";
const char* const kOidSM4 = "1.2.156.10197.1.104";
const char* const kOidSM2Encrypt = "1.2.156.10197.1.301.3";
const char* const kOidMessageDigest = "1.2.840.113549.1.9.4";
const char* const kOidSigningTime = "1.2.840.113549.1.9.5";
const char* const kOidTimeStampToken = "1.2.840.113549.1.9.16.2.14";

// Key usage bits that allow a recipient: keyEncipherment, dataEncipherment.
const unsigned long kKeyUsageEncipher = 0x20 | 0x10;
// Room the SM2 library gets for a wrapped key.
const uint32_t kSM2WrapBufferSize = 8192;
// Signed data (0) may carry a time-stamp token (1), whose signer may carry one more (2);
// deeper tokens are not opened, so that crafted nesting cannot exhaust the stack.
const int kMaxTimeStampDepth = 2;

// Names the key-encryption algorithm written into a RecipientInfo. It must agree with how the key
// was really encrypted, since newRecipientInfo cannot tell that from the bytes.
enum class KeyWrap { RSA, SM2 };

// A RecipientInfo for the certificate, filled field by field: OpenSSL's own helper refuses
// SM2 keys.
PKCS7_RECIP_INFO* newRecipientInfo(X509* cert, KeyWrap wrap, const std::string& encryptedKey) {
    QXPtr<PKCS7_RECIP_INFO> ri(PKCS7_RECIP_INFO_new());
    if (!ri || !ASN1_INTEGER_set(ri->version, 0) || !SetIssuerAndSerial(ri->issuer_and_serial, cert)) return nullptr;
    ASN1_OBJECT* alg = wrap == KeyWrap::SM2 ? OBJ_txt2obj(kOidSM2Encrypt, 1) : OBJ_nid2obj(NID_rsaEncryption);
    if (!SetAlgorithmNull(ri->key_enc_algor, alg)) return nullptr;
    if (encryptedKey.size() > (size_t)INT_MAX ||
        !ASN1_OCTET_STRING_set(ri->enc_key, reinterpret_cast<const unsigned char*>(encryptedKey.data()),
                               (int)encryptedKey.size()))
        return nullptr;
    return ri.release();
}

// PKCS#1 v1.5 encryption with the certificate's RSA key; empty on failure.
std::string rsaWrap(X509* cert, const std::string& key) {
    EVP_PKEY* pk = X509_get0_pubkey(cert);
    // An RSA-PSS key has another type name in OpenSSL, so it is refused here just like an SM2 or
    // EC key.
    if (!pk || !EVP_PKEY_is_a(pk, "RSA")) return std::string();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pk, nullptr);
    std::string out;
    size_t len = 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(key.data());
    // The first encrypt call has no output buffer and only asks for the room needed, 256 bytes for
    // a 2048-bit key. The padding takes at least 11 of them, so such a key can wrap at most 245
    // bytes.
    if (ctx && EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_encrypt(ctx, nullptr, &len, in, key.size()) > 0 && len > 0) {
        out.resize(len);
        // The second call may lower len to what it really wrote, hence the second resize. On
        // failure the buffer is emptied, as callers know a failure only by the empty string.
        if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(&out[0]), &len, in, key.size()) > 0)
            out.resize(len);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// Sets the EncryptedContentInfo: content type data, algorithm with the IV as an OCTET
// STRING parameter, the cipher text. alg is taken over.
bool setEncryptedContent(PKCS7* p7, ASN1_OBJECT* alg, const std::string& iv, const std::string& cipherText) {
    // p7 must already have been given the enveloped type: d is a union, and its enveloped member
    // means nothing under another type.
    PKCS7_ENC_CONTENT* ec = p7 && p7->d.enveloped ? p7->d.enveloped->enc_data : nullptr;
    if (!ec || !alg || iv.size() > (size_t)INT_MAX || cipherText.size() > (size_t)INT_MAX) {
        ASN1_OBJECT_free(alg);
        return false;
    }
    ASN1_OCTET_STRING* ivOs = ASN1_OCTET_STRING_new();
    // X509_ALGOR_set0 takes over alg and ivOs only when it succeeds, so up to here a failure frees
    // both. An empty IV is written as an OCTET STRING of length 0, not left out, and reads back as
    // an empty string.
    if (!ivOs || !ASN1_OCTET_STRING_set(ivOs, reinterpret_cast<const unsigned char*>(iv.data()), (int)iv.size()) ||
        !X509_ALGOR_set0(ec->algorithm, alg, V_ASN1_OCTET_STRING, ivOs)) {
        ASN1_OCTET_STRING_free(ivOs);
        ASN1_OBJECT_free(alg);
        return false;
    }
    // From here on ec->algorithm owns alg and the IV, so this failure path frees only data;
    // freeing alg again would be a double free once p7 is released.
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    if (!data || !ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(cipherText.data()),
                                        (int)cipherText.size())) {
        ASN1_OCTET_STRING_free(data);
        return false;
    }
    // The old value goes only after its replacement is complete, so a failure above never leaves a
    // dangling pointer in p7.
    ASN1_OCTET_STRING_free(ec->enc_data);
    ec->enc_data = data;
    ASN1_OBJECT_free(ec->content_type);
    ec->content_type = OBJ_nid2obj(NID_pkcs7_data);
    return true;
}

// The bytes of an algorithm parameter that is a string type (the IV of the CBC ciphers).
std::string parameterBytes(const X509_ALGOR* alg) {
    const ASN1_TYPE* param = alg ? alg->parameter : nullptr;
    if (!param) return std::string();
    switch (param->type) {
    // These three hold no ASN1_STRING: NULL has no value, BOOLEAN is a plain int in the union and
    // OBJECT points to another structure. Reading them as a string would follow a wrong pointer.
    case V_ASN1_NULL:
    case V_ASN1_BOOLEAN:
    case V_ASN1_OBJECT:
        return std::string();
    default:
        // An OCTET STRING gives its content alone, so a 16-byte IV comes back as 16 bytes. A
        // SEQUENCE parameter gives its whole encoding, tag and length included.
        return StringBytes(param->value.asn1_string);
    }
}

// signingTime of a signer as seconds since 1970, 0 when there is none.
int64_t signingTimeOf(STACK_OF(X509_ATTRIBUTE)* attrs) {
    // GetAttributeValue converts only UTCTime and gives an empty text for a GeneralizedTime, which
    // is what leads to the second lookup below.
    std::string text = QXCertTools::GetAttributeValue(attrs, kOidSigningTime);
    if (text.empty()) {
        // From 2050 on, signingTime is a GeneralizedTime.
        ASN1_OBJECT* obj = OBJ_txt2obj(kOidSigningTime, 1);
        int idx = obj ? X509at_get_attr_by_OBJ(attrs, obj, -1) : -1;
        ASN1_OBJECT_free(obj);
        X509_ATTRIBUTE* attr = idx >= 0 ? X509at_get_attr(attrs, idx) : nullptr;
        ASN1_TYPE* v = attr ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
        // The type must be tested before the union is read as a time; any other type leaves the
        // text empty and the result 0.
        if (v && v->type == V_ASN1_GENERALIZEDTIME && v->value.generalizedtime)
            text = QXCertTools::Asn1TimeToStr(v->value.generalizedtime);
    }
    if (text.empty()) return 0;
    int64_t t = QXCertTools::FormatTime(text, 0);
    // A time at or before the start of 1970 also becomes 0, so callers cannot tell it from a
    // missing signingTime.
    return t > 0 ? t : 0;
}

bool hasAttributes(STACK_OF(X509_ATTRIBUTE)* attrs) { return attrs && sk_X509_ATTRIBUTE_num(attrs) > 0; }

int decodeSignedData(const std::string& data, const std::string& pkcs7B64, VerifyInfoList* out, int depth) {
    QX_LOG(1, "pkcs7SignedDataB64:%s", WRX_LogExcerpt(pkcs7B64).c_str());
    if (!out) return QX_ERR_PARAM;
    std::lock_guard<std::recursive_mutex> lock(QX_PKCS7ObjLock());
    QXCertTools::OpensslAddSM2PKCS7Obj();

    QXPtr<PKCS7> p7(QX_D2iPKCS7(WRX_Base64Decode(pkcs7B64)));
    if (!p7) {
        QX_LOG(1, "!p7");
        return QX_ERR_BAD_PKCS7;
    }
    if (OBJ_obj2nid(p7->type) != NID_pkcs7_signed) {
        QX_LOG(1, "p7Type:%s", ObjToOidString(p7->type).c_str());
        return QX_ERR_BAD_PKCS7;
    }
    PKCS7_SIGNED* sign = p7->d.sign;
    if (!sign || !sign->signer_info || !sign->cert) {
        QX_LOG(1, "!p7_sign:%d, !p7_sign->signer_info:%d, !p7_sign->cert:%d", !sign, !sign || !sign->signer_info,
               !sign || !sign->cert);
        return QX_ERR_BAD_PKCS7;
    }

    PKCS7* inner = sign->contents;
    std::string innerType = inner ? ObjToOidString(inner->type) : std::string();
    std::string content;
    if (!inner || !inner->d.ptr) {
        QX_LOG(2, "pkcs7 detach, !p7_sign->contents->d.data");
        content = data;
    } else if (OBJ_obj2nid(inner->type) == NID_pkcs7_data) {
        content = StringBytes(inner->d.data);
    }
    const bool attrsAreSigned = innerType == kOidDigestedData;

    std::vector<VerifyInfoRecord> signers;
    std::vector<VerifyInfoRecord> tsSigners;
    bool haveTimeStamp = false;
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(sign->signer_info); ++i) {
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sign->signer_info, i);
        if (!si || !si->issuer_and_serial || !si->issuer_and_serial->issuer || !si->issuer_and_serial->serial ||
            !si->enc_digest)
            continue;
        X509* cert = X509_find_by_issuer_and_serial(sign->cert, si->issuer_and_serial->issuer,
                                                    si->issuer_and_serial->serial);
        if (!cert) {
            QX_LOG(1, "signer %d: certificate not included", i);
            continue;
        }
        VerifyInfoRecord rec;
        rec.signCert = QXCertTools::X509ToDer(cert, true);
        rec.signature = StringBytes(si->enc_digest);
        if (si->digest_alg) rec.digestAlgOid = ObjToOidString(si->digest_alg->algorithm);
        if (si->digest_enc_alg) rec.signAlgOid = ObjToOidString(si->digest_enc_alg->algorithm);
        if (attrsAreSigned) {
            rec.messageDigest = QXCertTools::GetAttributeValue(si->auth_attr, kOidMessageDigest);
            rec.signTime = signingTimeOf(si->auth_attr);
            rec.signedData = QXCertTools::AttributesToDer(si->auth_attr, false);
        } else {
            rec.signedData = data;
            if (hasAttributes(si->auth_attr)) {
                rec.messageDigest = QXCertTools::GetAttributeValue(si->auth_attr, kOidMessageDigest);
                rec.signTime = signingTimeOf(si->auth_attr);
                rec.signedAttrs = QXCertTools::AttributesToDer(si->auth_attr, false);
            }
        }

        std::string token = hasAttributes(si->unauth_attr)
                                ? QXCertTools::GetAttributeValue(si->unauth_attr, kOidTimeStampToken)
                                : std::string();
        if (!token.empty()) {
            std::string tokenB64 = WRX_Base64Encode(token);
            QX_LOG(1, "timeStampB64: %s", WRX_LogExcerpt(tokenB64).c_str());
            if (depth >= kMaxTimeStampDepth) {
                QX_LOG(1, "time-stamp token nested too deep: %d", depth + 1);
            } else {
                VerifyInfoList tokenList;
                if (decodeSignedData(std::string(), tokenB64, &tokenList, depth + 1) == 0 &&
                    !tokenList.signers.empty()) {
                    tsSigners = std::move(tokenList.signers);
                    haveTimeStamp = true;
                }
            }
        }
        signers.push_back(std::move(rec));
    }

    if (signers.empty()) {
        QX_LOG(1, "no usable signer, lRes:%d", (int)QX_ERR_BAD_PKCS7);
        return QX_ERR_BAD_PKCS7;
    }
    out->signers = std::move(signers);
    out->content = std::move(content);
    if (haveTimeStamp) out->tsSigners = std::move(tsSigners);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Envelopes
// ---------------------------------------------------------------------------------------

int QXCertTools::EncodePKCS7Enveloped(const std::vector<std::string>& recipientCertsB64, const std::string& data,
                                      std::string& envelopeB64) {
    if (recipientCertsB64.empty()) return QX_ERR_EMPTY_PARAM;

    bool anySM2 = false;
    for (const std::string& certB64 : recipientCertsB64) {
        QXPtr<X509> cert(CertB64ToX509(certB64));
        if (!cert) {
            QX_LOG(1, "not a certificate: %s", certB64.c_str());
            return QX_ERR_ENVELOPE_BUILD;
        }
        unsigned long usage = strtoul(GetCertInfoEx(cert.get(), QX_CERT_KEY_USAGE).c_str(), nullptr, 10);
        if (!(usage & kKeyUsageEncipher)) {
            QX_LOG(1, "keyUsage:%lu, lRes:%d", usage, (int)QX_ERR_SAR_KEYUSAGEERR);
            return QX_ERR_SAR_KEYUSAGEERR;
        }
        if (!CheckEncCertValid(certB64)) {
            QX_LOG(1, "CheckEncCertValid failed, lRes:%d", (int)QX_ERR_CERT_TIME);
            return QX_ERR_CERT_TIME;
        }
        if (IsSM2Cert(certB64)) anySM2 = true;
    }

    QXEncDecCTX ctx;
    ctx.alg = anySM2 ? QX_ALG_SM4 : QX_ALG_3DES;
    ctx.mode = anySM2 ? QX_MODE_ECB_OR_CBC : QX_MODE_CBC;
    int keyLen = WRX_GetKeyLength(ctx);
    int ivLen = WRX_GetIvLength(ctx);
    WipedString sessionKey(keyLen > 0 ? WRX_GenRand((size_t)keyLen) : std::string());
    std::string iv = ivLen > 0 ? WRX_GenRand((size_t)ivLen) : std::string();
    std::string cipherText = sessionKey.str().empty() ? std::string() : WRX_EncryptData(data, sessionKey.str(), iv, ctx);
    if (sessionKey.str().empty() || cipherText.empty()) {
        QX_LOG(1, "session key or cipher text empty, lRes:%d", (int)QX_ERR_ENVELOPE_BUILD);
        return QX_ERR_ENVELOPE_BUILD;
    }

    QXPtr<PKCS7> p7(PKCS7_new());
    if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_enveloped)) return QX_ERR_ENVELOPE_BUILD;
    for (const std::string& certB64 : recipientCertsB64) {
        QXPtr<X509> cert(CertB64ToX509(certB64));
        if (!cert) return QX_ERR_ENVELOPE_BUILD;
        std::string wrapped;
        KeyWrap wrap = IsSM2Cert(certB64) ? KeyWrap::SM2 : KeyWrap::RSA;
        if (wrap == KeyWrap::SM2) {
            const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
            ECCPUBLICKEYBLOB blob;
            memset(&blob, 0, sizeof blob);
            if (!bits || Str2ECCPubKey(StringBytes(bits), &blob) != 0) {
                QX_LOG(1, "SM2 recipient without a usable public key, lRes:%d", (int)QX_ERR_ENVELOPE_BUILD);
                return QX_ERR_ENVELOPE_BUILD;
            }
            std::vector<uint8_t> buf(kSM2WrapBufferSize, 0);
            uint32_t outLen = kSM2WrapBufferSize;
            int rv = theQXSM2ApiLib.SM2PubKeyEncrypt(
                certB64.c_str(), reinterpret_cast<const uint8_t*>(sessionKey.str().data()),
                (uint32_t)sessionKey.str().size(), buf.data(), &outLen);
            if (rv != 0) {
                QX_LOG(1, "SM2PubKeyEncrypt lRes:%d", rv);
                return rv;
            }
            if (outLen == 0 || outLen > kSM2WrapBufferSize) return QX_ERR_ENVELOPE_BUILD;
            wrapped.assign(reinterpret_cast<const char*>(buf.data()), outLen);
        } else {
            wrapped = rsaWrap(cert.get(), sessionKey.str());
            if (wrapped.empty()) {
                QX_LOG(1, "RSA key encryption failed, lRes:%d", (int)QX_ERR_ENVELOPE_BUILD);
                ERR_clear_error();
                return QX_ERR_ENVELOPE_BUILD;
            }
        }
        QXPtr<PKCS7_RECIP_INFO> ri(newRecipientInfo(cert.get(), wrap, wrapped));
        if (!ri || !PKCS7_add_recipient_info(p7.get(), ri.get())) return QX_ERR_ENVELOPE_BUILD;
        ri.release();
    }
    sessionKey.wipe();

    ASN1_OBJECT* alg = anySM2 ? OBJ_txt2obj(kOidSM4, 1) : OBJ_nid2obj(NID_des_ede3_cbc);
    if (!setEncryptedContent(p7.get(), alg, iv, cipherText)) return QX_ERR_ENVELOPE_BUILD;
    std::string b64 = PKCS7ToDer(p7.get(), true);
    if (b64.empty()) return QX_ERR_ENVELOPE_BUILD;
    envelopeB64 = b64;
    return 0;
}

int QXCertTools::PubKeyEncrypt(const std::string& certB64, const std::string& data, std::string& envelopeB64) {
    return EncodePKCS7Enveloped(std::vector<std::string>{certB64}, data, envelopeB64);
}

int QXCertTools::BuildPKCS7Enveloped(const std::string& certB64, const std::string& encryptedKey,
                                     const std::string& cipherText, const std::string& symAlgOid,
                                     const std::string& iv, std::string& envelopeB64) {
    QXPtr<PKCS7> p7(PKCS7_new());
    if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_enveloped)) return QX_ERR_PKCS7_BUILD;
    QXPtr<X509> cert(CertB64ToX509(certB64));
    if (!cert) {
        QX_LOG(1, "not a certificate, lRes:%d", (int)QX_ERR_PKCS7_BUILD);
        return QX_ERR_PKCS7_BUILD;
    }
    // The key-encryption algorithm follows the recipient's key.
    EVP_PKEY* pk = X509_get0_pubkey(cert.get());
    KeyWrap wrap;
    if (pk && EVP_PKEY_is_a(pk, "RSA")) {
        wrap = KeyWrap::RSA;
    } else if (pk && (EVP_PKEY_is_a(pk, "SM2") || EVP_PKEY_is_a(pk, "EC"))) {
        wrap = KeyWrap::SM2;
    } else {
        QX_LOG(1, "recipient key of no known kind, lRes:%d", (int)QX_ERR_PKCS7_BUILD);
        ERR_clear_error();
        return QX_ERR_PKCS7_BUILD;
    }
    QXPtr<PKCS7_RECIP_INFO> ri(newRecipientInfo(cert.get(), wrap, encryptedKey));
    if (!ri || !PKCS7_add_recipient_info(p7.get(), ri.get())) return QX_ERR_PKCS7_BUILD;
    ri.release();

    ASN1_OBJECT* alg = nullptr;
    if (!ESL::Asn1ObjectFromText(&alg, symAlgOid)) {
        QX_LOG(1, "symAlgOid:%s, lRes:%d", symAlgOid.c_str(), (int)QX_ERR_PKCS7_BUILD);
        return QX_ERR_PKCS7_BUILD;
    }
    if (!setEncryptedContent(p7.get(), alg, iv, cipherText)) return QX_ERR_PKCS7_BUILD;
    std::string b64 = PKCS7ToDer(p7.get(), true);
    if (b64.empty()) return QX_ERR_PKCS7_BUILD;
    envelopeB64 = b64;
    return 0;
}

int QXCertTools::DecodePKCS7Enveloped(const std::string& envelopeB64, PKCS7EnvelopedInfo& out) {
    QX_LOG(1, "pkcs7DataB64:%s", WRX_LogExcerpt(envelopeB64).c_str());
    QXPtr<PKCS7> p7(QX_D2iPKCS7(WRX_Base64Decode(envelopeB64)));
    if (!p7) {
        QX_LOG(1, "!p7");
        return QX_ERR_BAD_PKCS7;
    }
    std::string type = ObjToOidString(p7->type);
    if (type != kOidEnveloped) {
        QX_LOG(1, "p7Type:%s", type.c_str());
        return QX_ERR_BAD_PKCS7;
    }
    PKCS7_ENVELOPE* env = p7->d.enveloped;
    if (!env || !env->recipientinfo || !env->enc_data) {
        QX_LOG(1, "!enveloped:%d, !enveloped->recipientinfo:%d, !enveloped->enc_data:%d", !env,
               !env || !env->recipientinfo, !env || !env->enc_data);
        return QX_ERR_BAD_PKCS7;
    }
    PKCS7_ENC_CONTENT* ec = env->enc_data;
    if (!ec->algorithm || !ec->enc_data) {
        QX_LOG(1, "!enveloped->enc_data->algorithm:%d, !enveloped->enc_data->enc_data:%d", !ec->algorithm,
               !ec->enc_data);
        return QX_ERR_BAD_PKCS7;
    }
    std::string symOid = ObjToOidString(ec->algorithm->algorithm);
    std::string iv = parameterBytes(ec->algorithm);
    std::string cipherText = StringBytes(ec->enc_data);
    if (symOid.empty() || cipherText.empty()) {
        QX_LOG(1, "symOid.length():%d, cipherText.length():%d", (int)symOid.size(), (int)cipherText.size());
        return QX_ERR_BAD_PKCS7;
    }

    std::map<std::string, std::string> recipMap, issuerMap;
    for (int i = 0; i < sk_PKCS7_RECIP_INFO_num(env->recipientinfo); ++i) {
        PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(env->recipientinfo, i);
        if (!ri || !ri->enc_key || !ri->issuer_and_serial || !ri->issuer_and_serial->serial) continue;
        std::string serial = Asn1Integer2Hex(ri->issuer_and_serial->serial);
        std::string key = StringBytes(ri->enc_key);
        if (serial.empty() || key.empty() || recipMap.count(serial)) continue;
        recipMap[serial] = key;
        issuerMap[serial] = X509NameToStr(ri->issuer_and_serial->issuer);
    }
    if (recipMap.empty()) {
        QX_LOG(1, "0 == recipMap.size()");
        return QX_ERR_BAD_PKCS7;
    }
    out.symOid = symOid;
    out.iv = iv;
    out.cipherText = cipherText;
    out.recipMap = std::move(recipMap);
    out.issuerMap = std::move(issuerMap);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Signed data
// ---------------------------------------------------------------------------------------

int QXCertTools::OpensslAddSM2PKCS7Obj() {
    // Nothing is added to OpenSSL's registry (see PKCS7Types.cpp): the national types are
    // mapped per structure. What is checked here is that their objects can be made.
    std::lock_guard<std::recursive_mutex> lock(QX_PKCS7ObjLock());
    // The objects are made only to see that it works and are freed at once. A failure is logged
    // but the result stays 0; a decode then leaves national types unknown and rejects them by its
    // own type check.
    ASN1_OBJECT* data = QX_NewSM2PKCS7Obj(NID_pkcs7_data);
    if (!data) QX_LOG(4, "OBJ_add_object(sm2DataObj)");
    ASN1_OBJECT* signedData = QX_NewSM2PKCS7Obj(NID_pkcs7_signed);
    if (!signedData) QX_LOG(4, "OBJ_add_object(sm2SignedDataObj)");
    ASN1_OBJECT_free(data);
    ASN1_OBJECT_free(signedData);
    return 0;
}

// Returns the first non-empty value found under the identifier. Empty stands for no such
// attribute, a type not converted here and an empty value alike.
std::string QXCertTools::GetAttributeValue(STACK_OF(X509_ATTRIBUTE)* attrs, const char* oidText) {
    if (!attrs || !oidText) return std::string();
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs); ++i) {
        X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(attrs, i);
        if (!attr || ObjToOidString(X509_ATTRIBUTE_get0_object(attr)) != oidText) continue;
        ASN1_TYPE* value = nullptr;
        for (int j = 0; j < X509_ATTRIBUTE_count(attr) && !value; ++j) value = X509_ATTRIBUTE_get0_type(attr, j);
        if (!value) continue;
        std::string text;
        switch (value->type) {
        case V_ASN1_OCTET_STRING:
        // For a SEQUENCE the string holds the full encoding with its header, which the time-stamp
        // token needs; an OCTET STRING gives just its content, as the messageDigest needs.
        case V_ASN1_SEQUENCE:
            text = StringBytes(value->value.asn1_string);
            break;
        case V_ASN1_UTCTIME:
            text = Asn1TimeToStr(value->value.utctime);
            break;
        default:
            break;
        }
        // An empty or unconverted value does not end the search: a later attribute with the same
        // identifier may still answer.
        if (!text.empty()) return text;
    }
    return std::string();
}

int QXCertTools::DecodePKCS7SignedData(const std::string& data, const std::string& pkcs7B64, VerifyInfoList* out) {
    return decodeSignedData(data, pkcs7B64, out, 0);
}
