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

#include <openssl/err.h>
#include <openssl/objects.h>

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

// ContentInfo of the national signedData type: "other" holding the SignedData SEQUENCE.
void mapNationalSigned(PKCS7* p7) {
    if (!p7) return;
    if (isUnknownNational(p7->type, NID_pkcs7_signed)) {
        ASN1_TYPE* other = p7->d.other;
        if (!other || other->type != V_ASN1_SEQUENCE || !other->value.sequence) return;
        const unsigned char* q = ASN1_STRING_get0_data(other->value.sequence);
        long len = ASN1_STRING_length(other->value.sequence);
        PKCS7_SIGNED* sign =
            reinterpret_cast<PKCS7_SIGNED*>(ASN1_item_d2i(nullptr, &q, len, ASN1_ITEM_rptr(PKCS7_SIGNED)));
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
