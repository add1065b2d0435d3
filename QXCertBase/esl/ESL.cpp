// Seal structures: decoders, encoders, builders and the shared ASN.1 setters.
#include "ESL.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "ESLInternal.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXOwned.h"
#include "QXUtils.h"

namespace ESL {

// A const pointer at namespace scope has internal linkage by default; the extern declarations in
// ESL.h, included first, are what make these four visible to other sources.
const char* const kOidSM2SM3 = "1.2.156.10197.1.501";
const char* const kOidVendorAlg = "1.2.156.197.1.1000.11";
const char* const kOidSha1WithRSA = "1.2.840.113549.1.1.5";
const char* const kOidSha256WithRSA = "1.2.840.113549.1.1.11";

namespace detail {

// The caller owns the result and must free it with the function that belongs to the same item,
// since the void pointer carries no type. The size test keeps the cast to long from turning a huge
// length negative.
void* decodeItem(const std::string& der, const ASN1_ITEM* it) {
    if (der.empty() || der.size() > (size_t)LONG_MAX) return nullptr;
    // The decoder advances the pointer it is given, so it works on this local cursor and not on
    // the string's own data.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return ASN1_item_d2i(nullptr, &p, (long)der.size(), it);
}

std::string encodeItem(const void* obj, const ASN1_ITEM* it) {
    if (!obj) return std::string();
    // A null out makes OpenSSL allocate the buffer itself; it has to go back through OPENSSL_free
    // on both paths once the bytes are copied.
    unsigned char* out = nullptr;
    int n = ASN1_item_i2d(static_cast<const ASN1_VALUE*>(obj), &out, it);
    if (n <= 0 || !out) {
        OPENSSL_free(out);
        return std::string();
    }
    std::string der(reinterpret_cast<char*>(out), (size_t)n);
    OPENSSL_free(out);
    return der;
}

// Copies by the stored length, so zero bytes inside a digest, signature or certificate survive.
// Null and empty strings both give "".
std::string bytesOf(const ASN1_STRING* s) {
    if (!s || !s->data || s->length <= 0) return std::string();
    return std::string(reinterpret_cast<const char*>(s->data), (size_t)s->length);
}

// OpenSSL drops trailing zero bytes of a BIT STRING and counts unused bits itself unless
// told otherwise; signatures and digests must keep every byte.
bool setBits(ASN1_BIT_STRING* b, const std::string& bytes) {
    if (!b || bytes.size() > (size_t)INT_MAX) return false;
    if (!ASN1_BIT_STRING_set(b, reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                             (int)bytes.size()))
        return false;
    // The low three bits of flags hold the unused-bit count, cleared here to 0, and the next flag
    // tells the encoder to trust that count. With bytes 12 34 00 all three are encoded; without
    // the flag the 00 would be dropped and 34, binary 00110100, would be written with 2 unused
    // bits.
    b->flags &= ~0x07L;
    b->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    return true;
}

// The caller owns the new string. If the bytes cannot be set it is freed here, so a non-null
// result holds the whole value.
ASN1_BIT_STRING* newBits(const std::string& bytes) {
    ASN1_BIT_STRING* b = ASN1_BIT_STRING_new();
    if (b && !setBits(b, bytes)) {
        ASN1_BIT_STRING_free(b);
        return nullptr;
    }
    return b;
}

bool setOctets(ASN1_OCTET_STRING* s, const std::string& bytes) {
    if (!s || bytes.size() > (size_t)INT_MAX) return false;
    return ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(bytes.data()), (int)bytes.size()) == 1;
}

// Base64 text, or, when it is not Base64, the bytes as given: the signed source must stay
// bound to the data whatever form the caller hands in.
std::string decodeOriginal(const std::string& text) {
    if (text.empty()) return std::string();
    // An empty decoding result counts as "not Base64". Raw bytes that happen to read as Base64
    // would be decoded too, so a caller holding raw data encodes it first, as ESLSealSign::Prepare
    // does.
    std::string raw = WRX_Base64Decode(text);
    return raw.empty() ? text : raw;
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------------------
// Decoders
// ---------------------------------------------------------------------------------------

SESeal* DecodeSESeal(const std::string& der, bool b64) {
    return static_cast<SESeal*>(decodeItem(b64 ? WRX_Base64Decode(der) : der, ASN1_ITEM_rptr(SESeal)));
}

SESeal_GB* DecodeSESeal_GB(const std::string& der, bool b64) {
    return static_cast<SESeal_GB*>(decodeItem(b64 ? WRX_Base64Decode(der) : der, ASN1_ITEM_rptr(SESeal_GB)));
}

SES_SealInfo* DecodeSealInfo(const std::string& der) {
    return static_cast<SES_SealInfo*>(decodeItem(der, ASN1_ITEM_rptr(SES_SealInfo)));
}

SES_SignInfo* DecodeSignInfo(const std::string& b64) {
    return static_cast<SES_SignInfo*>(decodeItem(WRX_Base64Decode(b64), ASN1_ITEM_rptr(SES_SignInfo)));
}

SES_Signature* DecodeSESSignature(const std::string& b64) {
    return static_cast<SES_Signature*>(decodeItem(WRX_Base64Decode(b64), ASN1_ITEM_rptr(SES_Signature)));
}

SES_Signature_GB* DecodeSESSignature_GB(const std::string& b64) {
    return static_cast<SES_Signature_GB*>(decodeItem(WRX_Base64Decode(b64), ASN1_ITEM_rptr(SES_Signature_GB)));
}

// ---------------------------------------------------------------------------------------
// Encoders
// ---------------------------------------------------------------------------------------

std::string SESealToDer(const SESeal* seal, bool b64) {
    std::string der = encodeItem(seal, ASN1_ITEM_rptr(SESeal));
    // A failed encoding stays "" and is not passed to the Base64 encoder, so callers can test for
    // empty in either form.
    return b64 && !der.empty() ? WRX_Base64Encode(der) : der;
}
std::string SESealToDer_GB(const SESeal_GB* seal) { return encodeItem(seal, ASN1_ITEM_rptr(SESeal_GB)); }
std::string SealInfoToDer(const SES_SealInfo* info) { return encodeItem(info, ASN1_ITEM_rptr(SES_SealInfo)); }
std::string SealInfoToDer_GB(const SES_SealInfo_GB* info) {
    return encodeItem(info, ASN1_ITEM_rptr(SES_SealInfo_GB));
}
std::string SignInfoToDer(const SES_SignInfo* info, bool b64) {
    std::string der = encodeItem(info, ASN1_ITEM_rptr(SES_SignInfo));
    return b64 && !der.empty() ? WRX_Base64Encode(der) : der;
}
std::string SignatureToDer(const SES_Signature* sig) { return encodeItem(sig, ASN1_ITEM_rptr(SES_Signature)); }
std::string SignatureToDer_GB(const SES_Signature_GB* sig) {
    return encodeItem(sig, ASN1_ITEM_rptr(SES_Signature_GB));
}
std::string TBSSignToDer(const TBS_Sign* tbs) { return encodeItem(tbs, ASN1_ITEM_rptr(TBS_Sign)); }
std::string TBSSignToDer_GB(const TBS_Sign_GB* tbs) { return encodeItem(tbs, ASN1_ITEM_rptr(TBS_Sign_GB)); }
std::string SealSignSrcToDer(const SESealSignSrc* src) { return encodeItem(src, ASN1_ITEM_rptr(SESealSignSrc)); }
std::string SignSrcToDer(const QX_SignSrc* src) { return encodeItem(src, ASN1_ITEM_rptr(QX_SignSrc)); }

void FreeSES_SealInfo(SES_SealInfo** info) {
    if (!info) return;
    // Takes the address of the caller's pointer so that it can be cleared along with the object,
    // leaving no dangling pointer behind.
    SES_SealInfo_free(*info);
    *info = nullptr;
}

void FreeSES_SignInfo(SES_SignInfo** info) {
    if (!info) return;
    SES_SignInfo_free(*info);
    *info = nullptr;
}

// ---------------------------------------------------------------------------------------
// Setters
// ---------------------------------------------------------------------------------------

ASN1_STRING* SetAsn1String(ASN1_STRING** target, const std::string& text, int type) {
    if (!target) return nullptr;
    // An existing string is reused and retyped, so a structure that already points to it sees the
    // new value; only a null target gets a new object, which then belongs to whoever owns *target.
    if (!*target) {
        *target = ASN1_STRING_type_new(type);
        if (!*target) return nullptr;
    } else {
        (*target)->type = type;
    }
    ASN1_STRING* s = *target;
    switch (type) {
    case V_ASN1_INTEGER: {
        // Only the leading decimal part counts: "12abc" gives 12, and text without leading digits
        // gives 0.
        long v = std::strtol(text.c_str(), nullptr, 10);
        // Also sets the type, which becomes V_ASN1_NEG_INTEGER for a value below zero;
        // Asn1StringToText tests for both types.
        ASN1_INTEGER_set_int64(s, (int64_t)v);
        break;
    }
    case V_ASN1_GENERALIZEDTIME:
        // Time text is tried first and a number of seconds second. "20240101000000Z" is taken as
        // it stands; "1704067200" is no valid time text, so it is read as seconds and yields the
        // same moment.
        if (!ASN1_GENERALIZEDTIME_set_string(s, text.c_str())) {
            long long secs = std::strtoll(text.c_str(), nullptr, 10);
            ASN1_GENERALIZEDTIME_set(s, (time_t)secs);
        }
        break;
    case V_ASN1_BIT_STRING:
        setBits(s, text);
        break;
    default:
        // The length is passed explicitly because OpenSSL would stop at the first zero byte if it
        // had to measure the text itself.
        if (text.size() <= (size_t)INT_MAX) ASN1_STRING_set(s, text.data(), (int)text.size());
        break;
    }
    return s;
}

// The value travels as decimal text, so the type decides what is stored: 65 as INTEGER becomes the
// single content byte 41 hex, as a character string the two characters "65", and as
// GeneralizedTime 65 seconds after the start of 1970.
ASN1_STRING* SetAsn1Int(ASN1_STRING** target, int value, int type) {
    return SetAsn1String(target, std::to_string(value), type);
}

// Returns whatever *target holds after the call, the new object or the one that was kept. It is
// borrowed from *target and must not be freed separately.
ASN1_OBJECT* Asn1ObjectFromText(ASN1_OBJECT** target, const std::string& text) {
    if (!target) return nullptr;
    if (text.empty() || text.size() > (size_t)INT_MAX) return *target;
    ASN1_OBJECT* obj = nullptr;
    // The last argument 1 admits only numeric identifiers, so no name lookup takes place.
    if (text.find_first_not_of("0123456789.") == std::string::npos) obj = OBJ_txt2obj(text.c_str(), 1);
    if (!obj) {
        // Content bytes: wrap them in a tag and a definite length and let the decoder judge.
        std::string der(1, (char)V_ASN1_OBJECT);
        size_t n = text.size();
        // Lengths below 128 fit in one byte. The content 2A 86 48 86 F7 0D 01 01 0B has 9 bytes
        // and becomes 06 09 followed by them, which decodes to 1.2.840.113549.1.1.11.
        if (n < 0x80) {
            der += (char)n;
        } else {
            std::string len;
            // Long form: the length bytes are collected from the low end and each is inserted in
            // front, giving big-endian order. For n = 300 the loop yields 01 2C, and the header
            // becomes 06 82 01 2C.
            for (size_t v = n; v; v >>= 8) len.insert(len.begin(), (char)(v & 0xff));
            der += (char)(0x80 | len.size());
            der += len;
        }
        der += text;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        obj = d2i_ASN1_OBJECT(nullptr, &p, (long)der.size());
    }
    if (!obj) {
        // Failed attempts leave entries in OpenSSL's per-thread error queue; clearing them keeps a
        // later, unrelated error check from picking them up.
        ERR_clear_error();
        return *target;
    }
    // The old identifier goes only once its replacement exists. OpenSSL's built-in table entries,
    // which a fresh structure can hold, are left alone by this free function.
    ASN1_OBJECT_free(*target);
    *target = obj;
    return obj;
}

std::string Asn1StringToText(const ASN1_STRING* s, bool b64) {
    if (!s) return std::string();
    std::string text;
    // OpenSSL marks a negative INTEGER with a type of its own, so both have to be tested to get a
    // number instead of the raw magnitude bytes.
    if (s->type == V_ASN1_INTEGER || s->type == V_ASN1_NEG_INTEGER) {
        long v = ASN1_INTEGER_get(s);
        char buf[32];
        // The longest 64-bit value, -9223372036854775808, takes 20 characters and a terminator,
        // well within the buffer.
        snprintf(buf, sizeof buf, "%ld", v);
        text = buf;
    } else {
        text = bytesOf(s);
    }
    // For an INTEGER this encodes the decimal digits, not the content bytes: the value 4 becomes
    // the Base64 of the character "4".
    return b64 ? WRX_Base64Encode(text) : text;
}

std::string ObjectToText(const ASN1_OBJECT* obj) {
    if (!obj) return std::string();
    char buf[128];
    // The final 1 forces dotted numbers even for identifiers OpenSSL has a name for, so the result
    // can be compared with the kOid constants.
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (n <= 0) return std::string();
    // The returned length is that of the full text without its terminator, even when the buffer
    // was too short. 127 characters just fit; 128 need the second pass with 129 bytes.
    if ((size_t)n < sizeof buf) return std::string(buf, (size_t)n);
    std::string big((size_t)n + 1, '\0');
    OBJ_obj2txt(&big[0], n + 1, obj, 1);
    big.resize((size_t)n);
    return big;
}

// ---------------------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------------------

SES_SignInfo* NewSignInfo(const std::string& certB64, const std::string& algOid, const std::string& signature) {
    // The smart pointer frees the half-built object on each early return; release() at the end
    // hands it to the caller. The signature bytes are stored as given, with no conversion to DER.
    QXPtr<SES_SignInfo> info(SES_SignInfo_new());
    if (!info) return nullptr;
    if (!setOctets(info->cert, WRX_Base64Decode(certB64))) return nullptr;
    if (!Asn1ObjectFromText(&info->signatureAlgorithm, algOid)) return nullptr;
    if (!setBits(info->signData, signature)) return nullptr;
    return info.release();
}

std::string EncodeSealSignSrc(const std::string& sealInfoDer, const std::string& certB64, const std::string& algOid) {
    QXPtr<SESealSignSrc> src(SESealSignSrc_new());
    if (!src) return std::string();
    // Decoded before the default child is touched, so a failure leaves src intact. Until it is
    // attached to src nothing owns this pointer, so no return may come between the null test and
    // the assignment.
    SES_SealInfo* info = DecodeSealInfo(sealInfoDer);
    if (!info) return std::string();
    // The new structure comes with its own empty sealInfo, which would leak if it were simply
    // overwritten.
    SES_SealInfo_free(src->sealInfo);
    src->sealInfo = info;
    if (!setOctets(src->cert, WRX_Base64Decode(certB64))) return std::string();
    if (!Asn1ObjectFromText(&src->signatureAlgorithm, algOid)) return std::string();
    return SealSignSrcToDer(src.get());
}

std::string SealSignSrcFromSeal(const SESeal* seal) {
    if (!seal || !seal->sealInfo || !seal->signInfo) return std::string();
    // Takes the finished seal apart and feeds the pieces through the builder used for signing, so
    // both sides get their bytes from the same code. The certificate is put into Base64 only
    // because that builder decodes it again.
    return EncodeSealSignSrc(SealInfoToDer(seal->sealInfo), WRX_Base64Encode(bytesOf(seal->signInfo->cert)),
                             ObjectToText(seal->signInfo->signatureAlgorithm));
}

std::string EncodeSignSrc(const std::string& originalB64, const std::string& certB64, const std::string& algOid) {
    QXPtr<QX_SignSrc> src(QX_SignSrc_new());
    if (!src) return std::string();
    // Stored as a BIT STRING with no unused bits, so data ending in zero bytes keeps its full
    // length in the signed source.
    if (!setBits(src->original, decodeOriginal(originalB64))) return std::string();
    if (!setOctets(src->cert, WRX_Base64Decode(certB64))) return std::string();
    if (!Asn1ObjectFromText(&src->signatureAlgorithm, algOid)) return std::string();
    return SignSrcToDer(src.get());
}

int SignValueToDer(const std::string& signature, std::string& out, const std::string& algOid) {
    ECCSIGNATUREBLOB blob;
    // Zeroed so that parts the parser does not write hold no leftover stack contents when the blob
    // is encoded.
    memset(&blob, 0, sizeof blob);
    int lRes = QXCertTools::Str2ECCSignature(signature, &blob);
    if (lRes == 0) lRes = QXCertTools::ECCSignature2Str(blob, true, false, out);
    if (lRes == 0) return 0;
    // The SM2 conversion is tried whatever the algorithm is; the identifier only decides what a
    // failure means. For kOidSM2SM3 it is an error, for others, such as kOidSha256WithRSA, the
    // signature passes through unchanged.
    if (algOid == kOidSM2SM3) return lRes;
    out = signature;
    return 0;
}

SES_Signature* EncodeSignature(const std::string& sealDer, int64_t signTime, const std::string& dataHash,
                               const std::string& propertyInfo, const std::string& certDer,
                               const std::string& algOid, const std::string& signature) {
    QXPtr<SES_Signature> sig(SES_Signature_new());
    if (!sig) return nullptr;
    // Borrowed: toSign belongs to sig and is freed with it on each early return.
    TBS_Sign* tbs = sig->toSign;
    if (!ASN1_INTEGER_set(tbs->version, 4)) return nullptr;
    SESeal* seal = DecodeSESeal(sealDer, false);
    if (!seal) {
        QX_LOG(4, "seal does not decode, sealDer.length():%d", (int)sealDer.size());
        return nullptr;
    }
    // The empty seal made with the structure is freed before the decoded one takes its place; from
    // then on sig owns the new seal.
    SESeal_free(tbs->seal);
    tbs->seal = seal;
    // The time text of ASN1_TIME_set: UTCTime for 1950-2049, GeneralizedTime otherwise.
    ASN1_TIME* t = ASN1_TIME_set(nullptr, (time_t)signTime);
    if (!t) return nullptr;
    // The characters of the time text become the bits: 1704067200 is stored as the 13 bytes
    // "240101000000Z".
    bool ok = setBits(tbs->timeInfo, bytesOf(t));
    // Freed before ok is tested, so neither outcome leaks it.
    ASN1_TIME_free(t);
    if (!ok) return nullptr;
    if (!setBits(tbs->dataHash, dataHash)) return nullptr;
    if (propertyInfo.size() > (size_t)INT_MAX ||
        !ASN1_STRING_set(tbs->propertyInfo, propertyInfo.data(), (int)propertyInfo.size()))
        return nullptr;
    // Expects DER, whereas NewSignInfo takes Base64. In this layout the certificate and the
    // algorithm are part of toSign, so TBSSignToDer includes them.
    if (!setOctets(tbs->cert, certDer)) return nullptr;
    if (!Asn1ObjectFromText(&tbs->signatureAlgorithm, algOid)) return nullptr;
    if (!setBits(sig->signature, signature)) return nullptr;
    return sig.release();
}

SES_Signature_GB* EncodeSignature_GB(const std::string& sealDer, int64_t signTime, const std::string& dataHash,
                                     const std::string& propertyInfo, const std::string& certDer,
                                     const std::string& algOid, const std::string& signature) {
    QXPtr<SES_Signature_GB> sig(SES_Signature_GB_new());
    if (!sig) return nullptr;
    TBS_Sign_GB* tbs = sig->toSign;
    if (!ASN1_INTEGER_set(tbs->version, 4)) return nullptr;
    SESeal_GB* seal = DecodeSESeal_GB(sealDer, false);
    if (!seal) {
        QX_LOG(4, "seal does not decode, sealDer.length():%d", (int)sealDer.size());
        return nullptr;
    }
    SESeal_GB_free(tbs->seal);
    tbs->seal = seal;
    // The whole 64-bit time: a 32-bit cut would wrap after January 2038.
    if (!ASN1_GENERALIZEDTIME_set(tbs->timeInfo, (time_t)signTime)) return nullptr;
    if (!setBits(tbs->dataHash, dataHash)) return nullptr;
    if (propertyInfo.size() > (size_t)INT_MAX ||
        !ASN1_STRING_set(tbs->propertyInfo, propertyInfo.data(), (int)propertyInfo.size()))
        return nullptr;
    // Here the certificate and the algorithm sit beside toSign, so TBSSignToDer_GB does not
    // include them.
    if (!setOctets(sig->cert, certDer)) return nullptr;
    Asn1ObjectFromText(&sig->signatureAlgID, algOid);
    std::string value;
    // An empty signature is accepted and gives an empty BIT STRING, which lets a caller build the
    // structure and encode toSign before a signature exists. Any other value goes through
    // SignValueToDer, so an SM2 signature ends up as DER.
    if (!signature.empty()) {
        int lRes = SignValueToDer(signature, value, algOid);
        if (lRes != 0) {
            QX_LOG(4, "lRes:%d", lRes);
            return nullptr;
        }
    }
    if (!setBits(sig->signature, value)) return nullptr;
    return sig.release();
}

}  // namespace ESL
