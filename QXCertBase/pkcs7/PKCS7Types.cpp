// The national content types and the reader that maps them onto OpenSSL's PKCS#7 types.
//
// OpenSSL 3 cannot take an object back out of its registry (OBJ_cleanup does nothing), and
// an alias registered with OBJ_add_object under the NIDs of pkcs7-data / pkcs7-signedData
// makes every later decode in the process turn the national identifiers into the standard
// ones: signed attributes that carry a national contentType would then re-encode to other
// bytes than were signed, and OBJ_txt2obj of a national text would give the standard object.
// So the registry is left alone. The national identifiers are instead written from their
// bytes into objects that carry the standard NID (OpenSSL's templates pick the signedData /
// data layout by NID, the encoder writes the object's own bytes), and a ContentInfo of a
// national type, which OpenSSL reads as an unknown type, is read again here as signedData
// or data. The effect is the alias's, scoped to the structure at hand: nothing stays behind
// after a decode.
#include "PKCS7Types.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "CertDecodeCache.h"
#include "QXUtils.h"

namespace {

// 1.2.156.10197.6.1.4.2.1 and 1.2.156.10197.6.1.4.2.2, DER content bytes.
const unsigned char kSM2DataOid[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x06, 0x01, 0x04, 0x02, 0x01};
const unsigned char kSM2SignedDataOid[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x06, 0x01, 0x04, 0x02, 0x02};

const unsigned char* nationalBytes(int nid, size_t* len) {
    *len = sizeof kSM2DataOid;
    if (nid == NID_pkcs7_data) return kSM2DataOid;
    if (nid == NID_pkcs7_signed) return kSM2SignedDataOid;
    return nullptr;
}

// An object of a national type as OpenSSL decodes it without a registry entry.
bool isUnknownNational(const ASN1_OBJECT* obj, int nid) {
    return obj && OBJ_obj2nid(obj) == NID_undef && QX_IsSM2PKCS7Obj(obj, nid);
}

// Encapsulated content of the national data type: read as "other" holding an OCTET STRING.
void mapNationalData(PKCS7* p7) {
    if (!p7 || !isUnknownNational(p7->type, NID_pkcs7_data)) return;
    ASN1_TYPE* other = p7->d.other;
    ASN1_OCTET_STRING* os = nullptr;
    if (other) {
        // Anything but an OCTET STRING is no data content: leave it unknown.
        if (other->type != V_ASN1_OCTET_STRING || !other->value.octet_string) return;
        os = ASN1_STRING_dup(other->value.octet_string);
        if (!os) return;
    }
    ASN1_OBJECT* alias = QX_NewSM2PKCS7Obj(NID_pkcs7_data);
    if (!alias) {
        ASN1_OCTET_STRING_free(os);
        return;
    }
    ASN1_TYPE_free(other);
    ASN1_OBJECT_free(p7->type);
    p7->type = alias;
    p7->d.data = os;
}

// ---- certificates through the decode cache ------------------------------------------------
// Decoding a certificate is the dearest part of decoding a signedData (OpenSSL 3 decodes its
// public key through the provider decoders), and the same signer certificates come back call
// after call. A SignedData is therefore decoded without its certificates field, and the
// certificates are taken from the shared decode cache (the same bytes decode the same). Any
// encoding this does not follow to the letter (indefinite lengths, long tags, other
// certificate choices) is decoded as it stands.

// One DER element at p: single-byte tag, definite length, within end.
struct Tlv {
    unsigned char tag = 0;
    const unsigned char* start = nullptr;  // the tag
    const unsigned char* body = nullptr;   // the contents
    size_t len = 0;                        // of the contents
    const unsigned char* end() const { return body + len; }
    size_t size() const { return (size_t)(end() - start); }
};

bool readTlv(const unsigned char* p, const unsigned char* end, Tlv& t) {
    if (end - p < 2 || (p[0] & 0x1F) == 0x1F) return false;
    t.start = p;
    t.tag = p[0];
    size_t n = p[1];
    p += 2;
    if (n & 0x80) {
        size_t bytes = n & 0x7F;
        if (bytes == 0 || bytes > sizeof(size_t) || (size_t)(end - p) < bytes) return false;  // indefinite or too long
        if (p[0] == 0) return false;  // not the shortest form: not DER
        n = 0;
        for (size_t i = 0; i < bytes; ++i) n = (n << 8) | *p++;
        if (n < 0x80) return false;
    }
    if ((size_t)(end - p) < n) return false;
    t.body = p;
    t.len = n;
    return true;
}

void putTlv(std::string& out, unsigned char tag, const std::string& body) {
    out.push_back((char)tag);
    size_t n = body.size();
    if (n < 0x80) {
        out.push_back((char)n);
    } else {
        unsigned char len[sizeof(size_t)];
        size_t k = 0;
        for (; n; n >>= 8) len[k++] = (unsigned char)(n & 0xFF);
        out.push_back((char)(0x80 | k));
        while (k) out.push_back((char)len[--k]);
    }
    out += body;
}

// A SignedData SEQUENCE without its certificates field, and the certificates' encodings.
// False when it does not read as a SignedData in DER or has no certificates field.
bool withoutCertificates(const unsigned char* p, size_t size, std::string& stripped, std::vector<std::string>& certs) {
    const unsigned char* end = p + size;
    Tlv seq;
    if (!readTlv(p, end, seq) || seq.tag != 0x30 || seq.end() != end) return false;
    std::string body;
    bool found = false;
    for (const unsigned char* q = seq.body; q < seq.end();) {
        Tlv field;
        if (!readTlv(q, seq.end(), field)) return false;
        q = field.end();
        if (field.tag != 0xA0) {
            body.append(reinterpret_cast<const char*>(field.start), field.size());
            continue;
        }
        if (found) return false;
        found = true;
        for (const unsigned char* c = field.body; c < field.end();) {
            Tlv cert;
            if (!readTlv(c, field.end(), cert) || cert.tag != 0x30) return false;
            certs.emplace_back(reinterpret_cast<const char*>(cert.start), cert.size());
            c = cert.end();
        }
    }
    if (!found) return false;
    stripped.clear();
    putTlv(stripped, 0x30, body);
    return true;
}

// Gives the SignedData the certificates from the decode cache; false when one does not
// decode there.
bool attachCertificates(PKCS7_SIGNED* sign, const std::vector<std::string>& certs) {
    if (!sign || sign->cert) return false;
    STACK_OF(X509)* stack = sk_X509_new_null();
    if (!stack) return false;
    for (const std::string& der : certs) {
        X509* x = QXCachedCertFromB64(WRX_Base64Encode(der));
        if (!x || !sk_X509_push(stack, x)) {
            X509_free(x);
            sk_X509_pop_free(stack, X509_free);
            return false;
        }
    }
    sign->cert = stack;
    return true;
}

// A SignedData SEQUENCE decoded, its certificates from the decode cache where it can.
PKCS7_SIGNED* d2iSignedData(const unsigned char* p, long len) {
    std::string stripped;
    std::vector<std::string> certs;
    if (len > 0 && withoutCertificates(p, (size_t)len, stripped, certs)) {
        const unsigned char* q = reinterpret_cast<const unsigned char*>(stripped.data());
        PKCS7_SIGNED* sign = reinterpret_cast<PKCS7_SIGNED*>(
            ASN1_item_d2i(nullptr, &q, (long)stripped.size(), ASN1_ITEM_rptr(PKCS7_SIGNED)));
        if (sign && attachCertificates(sign, certs)) return sign;
        PKCS7_SIGNED_free(sign);
        ERR_clear_error();
    }
    return reinterpret_cast<PKCS7_SIGNED*>(ASN1_item_d2i(nullptr, &p, len, ASN1_ITEM_rptr(PKCS7_SIGNED)));
}

// 1.2.840.113549.1.7.2, DER content bytes.
const unsigned char kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

// A ContentInfo of the standard signedData type decoded with its certificates from the
// decode cache; null when it is not one in DER (the caller decodes it as it stands).
PKCS7* d2iStandardSigned(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = p + der.size();
    Tlv info, oid, wrap, sd;
    if (!readTlv(p, end, info) || info.tag != 0x30 || info.end() != end) return nullptr;
    if (!readTlv(info.body, info.end(), oid) || oid.tag != 0x06 || oid.len != sizeof kSignedDataOid ||
        memcmp(oid.body, kSignedDataOid, oid.len) != 0)
        return nullptr;
    if (!readTlv(oid.end(), info.end(), wrap) || wrap.tag != 0xA0 || wrap.end() != info.end()) return nullptr;
    if (!readTlv(wrap.body, wrap.end(), sd) || sd.end() != wrap.end()) return nullptr;
    std::string stripped;
    std::vector<std::string> certs;
    if (!withoutCertificates(sd.start, sd.size(), stripped, certs)) return nullptr;
    std::string inner, body, whole;
    putTlv(inner, 0xA0, stripped);
    body.assign(reinterpret_cast<const char*>(oid.start), oid.size());
    body += inner;
    putTlv(whole, 0x30, body);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(whole.data());
    PKCS7* p7 = d2i_PKCS7(nullptr, &q, (long)whole.size());
    if (p7 && OBJ_obj2nid(p7->type) == NID_pkcs7_signed && attachCertificates(p7->d.sign, certs)) return p7;
    PKCS7_free(p7);
    ERR_clear_error();
    return nullptr;
}

// ContentInfo of the national signedData type: "other" holding the SignedData SEQUENCE.
void mapNationalSigned(PKCS7* p7) {
    if (!p7) return;
    if (isUnknownNational(p7->type, NID_pkcs7_signed)) {
        ASN1_TYPE* other = p7->d.other;
        if (!other || other->type != V_ASN1_SEQUENCE || !other->value.sequence) return;
        const unsigned char* q = ASN1_STRING_get0_data(other->value.sequence);
        long len = ASN1_STRING_length(other->value.sequence);
        PKCS7_SIGNED* sign = d2iSignedData(q, len);
        if (!sign) {
            ERR_clear_error();
            return;
        }
        ASN1_OBJECT* alias = QX_NewSM2PKCS7Obj(NID_pkcs7_signed);
        if (!alias) {
            PKCS7_SIGNED_free(sign);
            return;
        }
        ASN1_TYPE_free(other);
        ASN1_OBJECT_free(p7->type);
        p7->type = alias;
        p7->d.sign = sign;
    }
    if (OBJ_obj2nid(p7->type) == NID_pkcs7_signed && p7->d.sign) mapNationalData(p7->d.sign->contents);
}

}  // namespace

std::recursive_mutex& QX_PKCS7ObjLock() {
    static std::recursive_mutex lock;
    return lock;
}

ASN1_OBJECT* QX_NewSM2PKCS7Obj(int nid) {
    size_t len = 0;
    const unsigned char* bytes = nationalBytes(nid, &len);
    if (!bytes) return nullptr;
    // ASN1_OBJECT_create copies the bytes.
    return ASN1_OBJECT_create(nid, const_cast<unsigned char*>(bytes), (int)len, nullptr, nullptr);
}

bool QX_IsSM2PKCS7Obj(const ASN1_OBJECT* obj, int nid) {
    size_t len = 0;
    const unsigned char* bytes = nationalBytes(nid, &len);
    if (!obj || !bytes) return false;
    const unsigned char* data = OBJ_get0_data(obj);
    return data && OBJ_length(obj) == len && memcmp(data, bytes, len) == 0;
}

PKCS7* QX_D2iPKCS7(const std::string& der) {
    if (der.empty() || der.size() > (size_t)LONG_MAX) return nullptr;
    if (PKCS7* p7 = d2iStandardSigned(der)) {
        mapNationalData(p7->d.sign->contents);
        return p7;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, (long)der.size());
    if (!p7) {
        // A failed decode is the caller's answer, not an error for whoever reads the queue next.
        ERR_clear_error();
        return nullptr;
    }
    mapNationalSigned(p7);
    return p7;
}
