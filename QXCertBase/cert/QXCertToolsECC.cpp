// Conversions between the GM/T 0016 ECC blobs and the DER and raw forms that certificates,
// PKCS#7 structures and seals carry.
//
// DER written here is strict: INTEGERs are minimal and non-negative. A value whose first
// byte is 0x80 or more gets one 0x00 byte in front; leading zero bytes are dropped, since
// DER decoders (OpenSSL's among them) refuse them. DER read here must be strict as well:
// anything that does not re-encode to the same bytes is refused.
#include "QXCertTools.h"

#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include "ECCSignautre.h"
#include "QXOwned.h"

// Turns SM2 signatures, public keys and cipher texts between fixed-size blobs and DER, raw or
// Base64 text. The blobs keep each 256-bit number right-aligned in a 64-byte field, so the code
// works on bytes 32 to 63. Writers fill an OpenSSL object through integerFrom32 and serialize it
// with toDer; readers parse with fromStrictDer, check the parts and copy them back through
// integerTo64. The methods share no state and report failure as kBadForm for unacceptable input,
// kNoAsn1Object when an OpenSSL object cannot be built or encoded, or an empty string.
ASN1_SEQUENCE(ECCSignautre) = {
    ASN1_SIMPLE(ECCSignautre, r, ASN1_INTEGER),
    ASN1_SIMPLE(ECCSignautre, s, ASN1_INTEGER),
} ASN1_SEQUENCE_END(ECCSignautre)
IMPLEMENT_ASN1_FUNCTIONS(ECCSignautre)

// SM2 cipher text of GM/T 0009: C1 as two coordinates, then C3 (SM3 hash) and C2.
struct ECCCipherValue {
    ASN1_INTEGER* x;
    ASN1_INTEGER* y;
    // Der2ECCCipher accepts exactly 32 bytes here, the size of the blob's HASH field.
    ASN1_OCTET_STRING* hash;
    ASN1_OCTET_STRING* cipher;
};
DECLARE_ASN1_FUNCTIONS(ECCCipherValue)
ASN1_SEQUENCE(ECCCipherValue) = {
    ASN1_SIMPLE(ECCCipherValue, x, ASN1_INTEGER),
    ASN1_SIMPLE(ECCCipherValue, y, ASN1_INTEGER),
    ASN1_SIMPLE(ECCCipherValue, hash, ASN1_OCTET_STRING),
    ASN1_SIMPLE(ECCCipherValue, cipher, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(ECCCipherValue)
IMPLEMENT_ASN1_FUNCTIONS(ECCCipherValue)

namespace {

const int kBadForm = QX_ERR_BAD_FORM;   // 25012
const int kNoAsn1Object = QX_ERR_ASN1_OBJECT;  // 10026
// Measured to the first cipher byte, because sizeof may also count Cipher itself and padding. The
// sum is 64 + 64 + 32 + 4 = 164.
const size_t kCipherHeader = offsetof(ECCCIPHERBLOB, Cipher);  // 164

// A non-negative INTEGER of the 32 bytes, minimal.
ASN1_INTEGER* integerFrom32(const BYTE* value) {
    QXPtr<BIGNUM> bn(BN_bin2bn(value, 32, nullptr));
    return bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr;
}

// Right-aligns a decoded non-negative INTEGER of at most 32 bytes into a 64-byte field.
bool integerTo64(const ASN1_INTEGER* value, BYTE* field) {
    // A negative INTEGER has the type V_ASN1_NEG_INTEGER, so this one comparison refuses it along
    // with null.
    if (!value || ASN1_STRING_type(value) != V_ASN1_INTEGER) return false;  // negative
    int n = ASN1_STRING_length(value);
    if (n < 0 || n > 32) return false;
    memset(field, 0, 64);
    // The decoder has already removed a sign byte, so a full-size value has n = 32 and starts at
    // field[32]. With n = 31 it starts at field[33], and field[32] stays zero from the memset.
    if (n) memcpy(field + 64 - n, ASN1_STRING_get0_data(value), (size_t)n);
    return true;
}

// A 256-bit coordinate leaves bytes 0 to 31 unused. Callers check this before taking the low half,
// since anything in the high half would otherwise be lost silently.
bool highHalfZero(const BYTE* field) {
    for (int i = 0; i < 32; ++i)
        if (field[i]) return false;
    return true;
}

template <typename T>
std::string toDer(T* obj, int (*enc)(const T*, unsigned char**)) {
    unsigned char* buf = nullptr;
    // With buf null the encoder allocates the output itself, which is why it is released with
    // OPENSSL_free. A null object or a failed encoding ends as an empty string.
    int len = obj ? enc(obj, &buf) : -1;
    std::string out;
    if (len > 0 && buf) out.assign(reinterpret_cast<char*>(buf), (size_t)len);
    OPENSSL_free(buf);
    return out;
}

// Strict DER: the whole text is one object that encodes back to the same bytes.
template <typename T>
T* fromStrictDer(const std::string& der, T* (*dec)(T**, const unsigned char**, long),
                 int (*enc)(const T*, unsigned char**), void (*fr)(T*)) {
    // The upper limit keeps the cast to long correct where long has 32 bits.
    if (der.empty() || der.size() > 0x7FFFFFFF) return nullptr;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    T* obj = dec(nullptr, &p, (long)der.size());
    if (!obj) return nullptr;
    // The pointer test catches trailing bytes; encoding again catches loose forms the decoder
    // tolerates. For example, a length of 68 written as 81 44 comes back as 44 and no longer
    // matches. On success the caller owns the object.
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size() || toDer(obj, enc) != der) {
        fr(obj);
        return nullptr;
    }
    return obj;
}

}  // namespace

int QXCertTools::ECCSignature2Str(ECCSIGNATUREBLOB signature, bool der, bool b64, std::string& out) {
    out.clear();
    std::string value;
    if (!der) {
        value.assign(reinterpret_cast<const char*>(signature.r + 32), 32);
        value.append(reinterpret_cast<const char*>(signature.s + 32), 32);
    } else {
        QXPtr<ECCSignautre> sig(ECCSignautre_new());
        if (sig) {
            ASN1_INTEGER_free(sig->r);
            ASN1_INTEGER_free(sig->s);
            sig->r = integerFrom32(signature.r + 32);
            sig->s = integerFrom32(signature.s + 32);
        }
        if (!sig || !sig->r || !sig->s) {
            QX_LOG(1, "lRes:%d", kNoAsn1Object);
            return kNoAsn1Object;
        }
        value = ECCSignatureToDer(sig.get());
        if (value.empty()) {
            QX_LOG(1, "lRes:%d", kNoAsn1Object);
            return kNoAsn1Object;
        }
    }
    out = b64 ? WRX_Base64Encode(value) : value;
    return 0;
}

// Does not take ownership of the signature; null gives an empty string.
std::string QXCertTools::ECCSignatureToDer(ECCSignautre* signature) {
    return toDer<ECCSignautre>(signature, i2d_ECCSignautre);
}

int QXCertTools::Str2ECCSignature(const std::string& signature, ECCSIGNATUREBLOB* out) {
    if (!out) return kBadForm;
    if (signature.size() < 64) {
        QX_LOG(1, "lRes:%d, signValueLen:%d", kBadForm, (int)signature.size());
        return kBadForm;
    }
    if (signature.size() == 64) {
        memcpy(out->r + 32, signature.data(), 32);
        memcpy(out->s + 32, signature.data() + 32, 32);
        return 0;
    }
    QXPtr<ECCSignautre> sig(fromStrictDer<ECCSignautre>(signature, d2i_ECCSignautre, i2d_ECCSignautre, ECCSignautre_free));
    ECCSIGNATUREBLOB blob;
    if (!sig || !integerTo64(sig->r, blob.r) || !integerTo64(sig->s, blob.s)) {
        QX_LOG(1, "signValueB64:%s", WRX_LogExcerpt(signature, true).c_str());
        return kBadForm;
    }
    *out = blob;
    return 0;
}

int QXCertTools::Str2ECCPubKey(const std::string& point, ECCPUBLICKEYBLOB* out) {
    if (!out || point.size() != 65) {
        QX_LOG(1, "lRes:%d, pointLen:%d", kBadForm, (int)point.size());
        return kBadForm;
    }
    out->BitLen = 256;
    // Skips the leading format byte: X is bytes 1 to 32 of the point and Y is bytes 33 to 64. Only
    // the low halves of the blob's fields are written.
    memcpy(out->XCoordinate + 32, point.data() + 1, 32);
    memcpy(out->YCoordinate + 32, point.data() + 33, 32);
    return 0;
}

int QXCertTools::CertB64ToECCPubKey(const std::string& certB64, ECCPUBLICKEYBLOB* out) {
    // A failed lookup needs no check of its own: text that does not decode to 65 bytes is refused
    // by Str2ECCPubKey.
    std::string bits = WRX_Base64Decode(QXCertTools::GetCertInfo(certB64, QX_CERT_PUBKEY_BITS));
    return Str2ECCPubKey(bits, out);
}

// Builds the uncompressed point, 1 + 32 + 32 = 65 bytes. An empty result means the key is not 256
// bits long or a coordinate has a nonzero high half.
std::string QXCertTools::ECCPubKey2Str(const ECCPUBLICKEYBLOB& key) {
    if (key.BitLen != 256 || !highHalfZero(key.XCoordinate) || !highHalfZero(key.YCoordinate)) return "";
    std::string point(1, '\x04');
    point.append(reinterpret_cast<const char*>(key.XCoordinate + 32), 32);
    point.append(reinterpret_cast<const char*>(key.YCoordinate + 32), 32);
    return point;
}

int QXCertTools::ECCPubKeyToSPKI(const ECCPUBLICKEYBLOB& key, std::string& der) {
    der.clear();
    std::string point = ECCPubKey2Str(key);
    if (point.empty()) return kBadForm;
    QXPtr<X509_PUBKEY> spki(X509_PUBKEY_new());
    unsigned char* bits = static_cast<unsigned char*>(OPENSSL_malloc(point.size()));
    if (!spki || !bits) {
        OPENSSL_free(bits);
        return kNoAsn1Object;
    }
    memcpy(bits, point.data(), point.size());
    // The SM2 curve is named in the algorithm's parameters.
    if (!X509_PUBKEY_set0_param(spki.get(), OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                                OBJ_nid2obj(NID_sm2), bits, (int)point.size())) {
        OPENSSL_free(bits);
        return kNoAsn1Object;
    }
    der = toDer<X509_PUBKEY>(spki.get(), i2d_X509_PUBKEY);
    return der.empty() ? kNoAsn1Object : 0;
}

int QXCertTools::SPKIToECCPubKey(const std::string& der, ECCPUBLICKEYBLOB* out) {
    if (!out) return kBadForm;
    QXPtr<X509_PUBKEY> spki(
        fromStrictDer<X509_PUBKEY>(der, d2i_X509_PUBKEY, i2d_X509_PUBKEY, X509_PUBKEY_free));
    ASN1_OBJECT* alg = nullptr;
    const unsigned char* bits = nullptr;
    int bitsLen = 0;
    X509_ALGOR* algor = nullptr;
    if (!spki || !X509_PUBKEY_get0_param(&alg, &bits, &bitsLen, &algor, spki.get()) ||
        OBJ_obj2nid(alg) != NID_X9_62_id_ecPublicKey) {
        QX_LOG(1, "lRes:%d, spkiLen:%d", kBadForm, (int)der.size());
        return kBadForm;
    }
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
    if (ptype != V_ASN1_OBJECT || OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval)) != NID_sm2 ||
        bitsLen != 65 || bits[0] != 0x04) {
        QX_LOG(1, "lRes:%d, spkiLen:%d", kBadForm, (int)der.size());
        return kBadForm;
    }
    ECCPUBLICKEYBLOB blob;
    memset(&blob, 0, sizeof blob);
    int rv = Str2ECCPubKey(std::string(reinterpret_cast<const char*>(bits), 65), &blob);
    if (rv == 0) *out = blob;
    return rv;
}

int QXCertTools::ECCCipher2Der(const std::string& blob, std::string& der) {
    der.clear();
    if (blob.size() <= kCipherHeader) {
        QX_LOG(1, "lRes:%d, blobLen:%d", kBadForm, (int)blob.size());
        return kBadForm;
    }
    const ECCCIPHERBLOB* c = reinterpret_cast<const ECCCIPHERBLOB*>(blob.data());
    uint32_t cipherLen;
    memcpy(&cipherLen, blob.data() + offsetof(ECCCIPHERBLOB, CipherLen), sizeof cipherLen);
    if (cipherLen == 0 || cipherLen != blob.size() - kCipherHeader || !highHalfZero(c->XCoordinate) ||
        !highHalfZero(c->YCoordinate) || cipherLen > 0x7FFFFFFF) {
        QX_LOG(1, "lRes:%d, blobLen:%d, cipherLen:%u", kBadForm, (int)blob.size(), cipherLen);
        return kBadForm;
    }
    QXPtr<ECCCipherValue> v(ECCCipherValue_new());
    if (v) {
        ASN1_INTEGER_free(v->x);
        ASN1_INTEGER_free(v->y);
        v->x = integerFrom32(c->XCoordinate + 32);
        v->y = integerFrom32(c->YCoordinate + 32);
    }
    if (!v || !v->x || !v->y || !ASN1_OCTET_STRING_set(v->hash, c->HASH, 32) ||
        !ASN1_OCTET_STRING_set(v->cipher, reinterpret_cast<const unsigned char*>(blob.data()) + kCipherHeader,
                               (int)cipherLen))
        return kNoAsn1Object;
    der = toDer<ECCCipherValue>(v.get(), i2d_ECCCipherValue);
    return der.empty() ? kNoAsn1Object : 0;
}

int QXCertTools::Der2ECCCipher(const std::string& der, std::string& blob) {
    blob.clear();
    QXPtr<ECCCipherValue> v(fromStrictDer<ECCCipherValue>(der, d2i_ECCCipherValue, i2d_ECCCipherValue, ECCCipherValue_free));
    BYTE x[64], y[64];
    if (!v || !integerTo64(v->x, x) || !integerTo64(v->y, y) || ASN1_STRING_length(v->hash) != 32 ||
        ASN1_STRING_length(v->cipher) <= 0) {
        QX_LOG(1, "lRes:%d, cipherDerLen:%d", kBadForm, (int)der.size());
        return kBadForm;
    }
    uint32_t cipherLen = (uint32_t)ASN1_STRING_length(v->cipher);
    std::string out(kCipherHeader + cipherLen, '\0');
    ECCCIPHERBLOB* c = reinterpret_cast<ECCCIPHERBLOB*>(&out[0]);
    memcpy(c->XCoordinate, x, 64);
    memcpy(c->YCoordinate, y, 64);
    memcpy(c->HASH, ASN1_STRING_get0_data(v->hash), 32);
    memcpy(&out[offsetof(ECCCIPHERBLOB, CipherLen)], &cipherLen, sizeof cipherLen);
    memcpy(&out[kCipherHeader], ASN1_STRING_get0_data(v->cipher), cipherLen);
    blob.swap(out);
    return 0;
}
