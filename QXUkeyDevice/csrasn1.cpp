/*
 * Builds and reads the DER structures declared in csrasn1.h, with one OpenSSL template per
 * structure fixing the order and optionality of its fields. A request is made in steps:
 * BuildReqInfoRSA or BuildReqInfoSM2 fills the request info, its DER is the part to be signed,
 * BuildCsrRSA or BuildCsrSM2 joins the same info object to the signature, and CsrRSAToB64 or
 * CsrSM2ToB64 turns the result into text. The reading side parses RSA key deliveries and splits
 * signed-and-enveloped messages. No state is kept between calls, and structures returned by
 * pointer belong to the caller.
 */
#include "csrasn1.h"

#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include "QXCertTools.h"
#include "QXOwned.h"
#include "QXUtils.h"

// ---------------------------------------------------------------------------------------
// Templates
// ---------------------------------------------------------------------------------------
ASN1_SEQUENCE(AlgorithmIdentifierList) = {
    ASN1_SIMPLE(AlgorithmIdentifierList, oid, ASN1_OBJECT),
    ASN1_OPT(AlgorithmIdentifierList, nulloid, ASN1_NULL),
} ASN1_SEQUENCE_END(AlgorithmIdentifierList)
IMPLEMENT_ASN1_FUNCTIONS(AlgorithmIdentifierList)

ASN1_SEQUENCE(AlgorithmIdentifierListForSJSM) = {
    ASN1_SIMPLE(AlgorithmIdentifierListForSJSM, oid, ASN1_OBJECT),
    ASN1_OPT(AlgorithmIdentifierListForSJSM, nulloid, ASN1_NULL),
} ASN1_SEQUENCE_END(AlgorithmIdentifierListForSJSM)
IMPLEMENT_ASN1_FUNCTIONS(AlgorithmIdentifierListForSJSM)

ASN1_SEQUENCE(SM2_PK_AlgorithmIdentifier) = {
    ASN1_SIMPLE(SM2_PK_AlgorithmIdentifier, eccoid, ASN1_OBJECT),
    ASN1_SIMPLE(SM2_PK_AlgorithmIdentifier, sm2oid, ASN1_OBJECT),
} ASN1_SEQUENCE_END(SM2_PK_AlgorithmIdentifier)
IMPLEMENT_ASN1_FUNCTIONS(SM2_PK_AlgorithmIdentifier)

ASN1_SEQUENCE(SubjectPublicKeyInfoRSA) = {
    ASN1_SIMPLE(SubjectPublicKeyInfoRSA, algorithm, AlgorithmIdentifierList),
    ASN1_SIMPLE(SubjectPublicKeyInfoRSA, subjectPublicKey, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(SubjectPublicKeyInfoRSA)
IMPLEMENT_ASN1_FUNCTIONS(SubjectPublicKeyInfoRSA)

ASN1_SEQUENCE(SubjectPublicKeyInfoSM2) = {
    ASN1_SIMPLE(SubjectPublicKeyInfoSM2, algorithm, SM2_PK_AlgorithmIdentifier),
    ASN1_SIMPLE(SubjectPublicKeyInfoSM2, subjectPublicKey, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(SubjectPublicKeyInfoSM2)
IMPLEMENT_ASN1_FUNCTIONS(SubjectPublicKeyInfoSM2)

ASN1_SEQUENCE(CertificationRequestInfoRSA) = {
    ASN1_SIMPLE(CertificationRequestInfoRSA, version, ASN1_INTEGER),
    ASN1_SIMPLE(CertificationRequestInfoRSA, subject, X509_NAME),
    ASN1_SIMPLE(CertificationRequestInfoRSA, subjectPKInfo, SubjectPublicKeyInfoRSA),
} ASN1_SEQUENCE_END(CertificationRequestInfoRSA)
IMPLEMENT_ASN1_FUNCTIONS(CertificationRequestInfoRSA)

ASN1_SEQUENCE(CertificationRequestInfoSM2) = {
    ASN1_SIMPLE(CertificationRequestInfoSM2, version, ASN1_INTEGER),
    ASN1_SIMPLE(CertificationRequestInfoSM2, subject, X509_NAME),
    ASN1_SIMPLE(CertificationRequestInfoSM2, subjectPKInfo, SubjectPublicKeyInfoSM2),
    ASN1_IMP_OPT(CertificationRequestInfoSM2, attributes, X509_ATTRIBUTE, 0),
} ASN1_SEQUENCE_END(CertificationRequestInfoSM2)
IMPLEMENT_ASN1_FUNCTIONS(CertificationRequestInfoSM2)

ASN1_SEQUENCE(CertificationRequestRSA) = {
    ASN1_SIMPLE(CertificationRequestRSA, certificationRequestInfo, CertificationRequestInfoRSA),
    ASN1_SIMPLE(CertificationRequestRSA, signatureAlgorithm, AlgorithmIdentifierList),
    ASN1_SIMPLE(CertificationRequestRSA, signature, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(CertificationRequestRSA)
IMPLEMENT_ASN1_FUNCTIONS(CertificationRequestRSA)

ASN1_SEQUENCE(CertificationRequestSM2) = {
    ASN1_SIMPLE(CertificationRequestSM2, certificationRequestInfo, CertificationRequestInfoSM2),
    ASN1_SIMPLE(CertificationRequestSM2, signatureAlgorithm, AlgorithmIdentifierList),
    ASN1_SIMPLE(CertificationRequestSM2, signature, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(CertificationRequestSM2)
IMPLEMENT_ASN1_FUNCTIONS(CertificationRequestSM2)

ASN1_SEQUENCE(Signature) = {
    ASN1_SIMPLE(Signature, r, ASN1_INTEGER),
    ASN1_SIMPLE(Signature, s, ASN1_INTEGER),
} ASN1_SEQUENCE_END(Signature)
IMPLEMENT_ASN1_FUNCTIONS(Signature)

ASN1_SEQUENCE(SM2Cipher) = {
    ASN1_SIMPLE(SM2Cipher, x, ASN1_INTEGER),
    ASN1_SIMPLE(SM2Cipher, y, ASN1_INTEGER),
    ASN1_SIMPLE(SM2Cipher, hash, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SM2Cipher, cipher, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SM2Cipher)
IMPLEMENT_ASN1_FUNCTIONS(SM2Cipher)

ASN1_SEQUENCE(SM2EnvelopedKeyForSJSM) = {
    ASN1_SIMPLE(SM2EnvelopedKeyForSJSM, symAlgID, AlgorithmIdentifierListForSJSM),
    ASN1_SIMPLE(SM2EnvelopedKeyForSJSM, symEncryptedKey, SM2Cipher),
    ASN1_SIMPLE(SM2EnvelopedKeyForSJSM, sm2PublicKey, ASN1_BIT_STRING),
    ASN1_SIMPLE(SM2EnvelopedKeyForSJSM, sm2EncryptedPrivateKey, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(SM2EnvelopedKeyForSJSM)
IMPLEMENT_ASN1_FUNCTIONS(SM2EnvelopedKeyForSJSM)

ASN1_SEQUENCE(RSAPriKeyForSJSM) = {
    ASN1_SIMPLE(RSAPriKeyForSJSM, Version, ASN1_INTEGER),
    ASN1_SIMPLE(RSAPriKeyForSJSM, Modulus, ASN1_INTEGER),
    ASN1_SIMPLE(RSAPriKeyForSJSM, PublicExponent, ASN1_INTEGER),
    ASN1_SIMPLE(RSAPriKeyForSJSM, PrivateExponent, ASN1_INTEGER),
    ASN1_SIMPLE(RSAPriKeyForSJSM, Prime1, ASN1_INTEGER),
    ASN1_SIMPLE(RSAPriKeyForSJSM, Prime2, ASN1_INTEGER),
    ASN1_SIMPLE(RSAPriKeyForSJSM, Prime1Exponent, ASN1_INTEGER),
    ASN1_SIMPLE(RSAPriKeyForSJSM, Prime2Exponent, ASN1_INTEGER),
    ASN1_SIMPLE(RSAPriKeyForSJSM, Coefficient, ASN1_INTEGER),
} ASN1_SEQUENCE_END(RSAPriKeyForSJSM)
IMPLEMENT_ASN1_FUNCTIONS(RSAPriKeyForSJSM)

ASN1_SEQUENCE(RSAPriKeyForZHUAN) = {
    ASN1_SIMPLE(RSAPriKeyForZHUAN, Version, ASN1_INTEGER),
    ASN1_SIMPLE(RSAPriKeyForZHUAN, oid, AlgorithmIdentifierList),
    ASN1_SIMPLE(RSAPriKeyForZHUAN, priKey, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(RSAPriKeyForZHUAN)
IMPLEMENT_ASN1_FUNCTIONS(RSAPriKeyForZHUAN)

namespace {


// DER of any structure of this file, through its template.
template <class T>
std::string ItemToDer(const T* value, const ASN1_ITEM* item) {
    // A null value gives the same empty string as a failed encoding, so callers have one case to
    // test.
    if (!value) return std::string();
    unsigned char* der = nullptr;
    // Because der is null on entry, the encoder allocates the buffer itself; it has to go back
    // through OPENSSL_free once copied. The copy below uses the returned length, since DER may
    // contain zero bytes.
    int n = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(value), &der, item);
    if (n <= 0 || !der) return std::string();
    std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

// Bit strings of whole bytes: the unused-bits count is 0 whatever the last byte holds.
bool SetWholeBytes(ASN1_BIT_STRING* bits, const std::string& bytes) {
    // The setter copies the bytes; the const_cast only satisfies its signature and nothing is
    // written through it.
    if (!bits || !ASN1_BIT_STRING_set(bits, reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                                      static_cast<int>(bytes.size())))
        return false;
    // Without the BITS_LEFT flag the encoder derives the unused bits from the trailing zeros of
    // the content: a signature ending in 0x80 would be written with 7 unused bits, and trailing
    // zero bytes would be cut off. The low three flag bits hold the count, so they are cleared to
    // make it 0.
    bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    return true;
}

// The new object is made before the old one is released, so a text that cannot be converted leaves
// the target as it was. The 1 admits dotted numbers only, not OpenSSL's object names.
bool SetOid(ASN1_OBJECT** target, const char* dotted) {
    ASN1_OBJECT* obj = OBJ_txt2obj(dotted, 1);
    if (!obj) return false;
    // A field fresh from a _new function points at OpenSSL's static undefined object, which
    // ASN1_OBJECT_free leaves alone; an object made by an earlier call is really freed. The same
    // line therefore serves both.
    ASN1_OBJECT_free(*target);
    *target = obj;
    return true;
}

// PKCS#10 numbers its first version 0. A null field gives false.
bool SetVersion0(ASN1_INTEGER* version) { return version && ASN1_INTEGER_set(version, 0) == 1; }

// The parameter of the content-encryption algorithm: the bytes of a string, the decimal
// text of an INTEGER, nothing for NULL or an object.
std::string ParameterText(const X509_ALGOR* alg) {
    // The parameter is optional in an AlgorithmIdentifier, so both a missing algorithm and a
    // missing parameter end as empty text.
    const ASN1_TYPE* param = alg ? alg->parameter : nullptr;
    if (!param) return std::string();
    // ASN1_TYPE holds a union, and the type says which member is valid. A boolean is stored as a
    // plain int and an object as an ASN1_OBJECT, so these types must be caught before the default
    // branch reads the value as an ASN1_STRING.
    switch (param->type) {
    case V_ASN1_NULL:
    case V_ASN1_BOOLEAN:
    case V_ASN1_OBJECT:
        return std::string();
    case V_ASN1_INTEGER: {
        // The number goes through a BIGNUM so that its size is not limited by a machine integer.
        // An INTEGER with the content byte 0x10 gives the text "16", not the byte itself.
        QXPtr<BIGNUM> bn(ASN1_INTEGER_to_BN(param->value.integer, nullptr));
        char* dec = bn ? BN_bn2dec(bn.get()) : nullptr;
        std::string out = dec ? dec : "";
        // BN_bn2dec allocates its text with OpenSSL's allocator; freeing null is allowed, so the
        // failure path needs no branch.
        OPENSSL_free(dec);
        return out;
    }
    // The remaining types share the ASN1_STRING layout. For an OCTET STRING these are the raw
    // content bytes, such as an IV; a SEQUENCE is held as its whole encoding, tag and length
    // included.
    default: {
        const ASN1_STRING* s = param->value.asn1_string;
        if (!s) return std::string();
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<size_t>(ASN1_STRING_length(s)));
    }
    }
}

// Copies by length, not up to a terminator, because keys and cipher text may contain zero bytes.
std::string StringBytes(const ASN1_STRING* s) {
    if (!s) return std::string();
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

}  // namespace

// The bytes are read as unsigned whatever their top bit. For example 00 12 is encoded as 02 01 12,
// while 8F becomes 02 02 00 8F, where the encoder adds the zero byte that keeps the number
// positive. Empty input gives the number 0.
ASN1_INTEGER* QXUnsignedInteger(const std::string& bytes) {
    // Leading zero bytes are dropped: DER decoders refuse them (an SM2 r or s value starts
    // with 0x00 about once in 256 signatures).
    QXPtr<BIGNUM> bn(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
    return bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr;
}

// The inverse of QXUnsignedInteger for consumers that need a fixed width: with width 4, the value
// 01 00 01 is written as 00 01 00 01. The field is cleared before the value is looked at, so each
// later failure leaves zeros rather than old content.
bool Asn1IntToFixedBytes(unsigned char* field, const ASN1_INTEGER* value, size_t width) {
    if (!field) return false;
    memset(field, 0, width);
    // OpenSSL keeps the magnitude in the data and the sign in the type, so a negative number has
    // the type V_ASN1_NEG_INTEGER and fails here. Without this test -5 would be written as 5.
    if (!value || ASN1_STRING_type(value) != V_ASN1_INTEGER) return false;
    const unsigned char* p = ASN1_STRING_get0_data(value);
    size_t n = static_cast<size_t>(ASN1_STRING_length(value));
    // Zeros are skipped only while the value is too long: with width 2, 00 01 02 shrinks to 01 02.
    // A value that already fits keeps its zeros, which does no harm in a zero-filled field.
    while (n > width && *p == 0) {
        ++p;
        --n;
    }
    // What is still too long has significant leading bytes; cutting them would silently change the
    // number.
    if (n > width) return false;
    memcpy(field + (width - n), p, n);
    return true;
}

// ---------------------------------------------------------------------------------------
// Subject
// ---------------------------------------------------------------------------------------
void SetSubjectValue(X509_NAME* name, const std::string& subject) {
    QX_LOG(2, "\"subject:%s\"", subject.c_str());
    if (!name) return;
    std::vector<std::string> parts = WRX_Split(subject, ",", false);
    // Text without a comma is not searched for a key: "CN=Test" alone yields a common name whose
    // value is the full text "CN=Test".
    if (parts.size() < 2) {
        X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(subject.data()),
                                   static_cast<int>(subject.size()), -1, 0);
        return;
    }
    for (const std::string& part : parts) {
        std::vector<std::string> kv = WRX_Split(part, "=", false);
        // Exactly one "=" is expected, so a value that itself contains "=" makes the pair drop
        // out. The rest of the subject is still processed.
        if (kv.size() != 2) {
            QX_LOG(4, "\"certDNInfo:%s\"", part.c_str());
            continue;
        }
        const std::string& key = kv[0];
        const std::string& value = kv[1];
        // X.520 defines the country as a PrintableString, so it is the one attribute not written
        // as UTF-8. It is recognised by short name and by dotted number; the type is passed on as
        // it stands, without converting the value. The -1 and 0 in the call below append each
        // entry as an RDN of its own.
        int type = (key == "C" || key == "2.5.4.6") ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
        // A key the name does not know is left out.
        X509_NAME_add_entry_by_txt(name, key.c_str(), type, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0);
    }
}

// ---------------------------------------------------------------------------------------
// Request infos and requests
// ---------------------------------------------------------------------------------------
CertificationRequestInfoRSA* BuildReqInfoRSA(const std::string& subject, const std::string& modulus) {
    // The engine allocates the members that are not optional together with the outer structure,
    // which is why the nested pointers below are followed without tests of their own.
    CertificationRequestInfoRSA* info = CertificationRequestInfoRSA_new();
    if (!info) return nullptr;
    SetVersion0(info->version);
    SetSubjectValue(info->subject, subject);
    SetOid(&info->subjectPKInfo->algorithm->oid, QX_OID_RSA_ENCRYPTION);

    // An RSA public key is a SEQUENCE of two INTEGERs, the same DER shape as a signature, so
    // Signature is borrowed with r as the modulus and s as the exponent. The order matters, as DER
    // carries no field names.
    QXPtr<Signature> pub(Signature_new());
    std::string pubDer;
    if (pub) {
        ASN1_INTEGER* n = QXUnsignedInteger(modulus);
        // The explicit length 3 is required: the literal has a zero byte in the middle, and
        // without the length the string would end after the first byte, giving exponent 1 instead
        // of 65537.
        ASN1_INTEGER* e = QXUnsignedInteger(std::string("\x01\x00\x01", 3));
        if (n && e) {
            // Signature_new has already put INTEGERs into both fields. They are released first,
            // and pub then owns n and e and frees them at the end of the function.
            ASN1_INTEGER_free(pub->r);
            ASN1_INTEGER_free(pub->s);
            pub->r = n;
            pub->s = e;
            pubDer = SignatureToDer(pub.get());
        } else {
            // Reached when at least one of the two numbers is missing. Neither has been handed to
            // pub, so the one that exists must be freed here; freeing null does nothing.
            ASN1_INTEGER_free(n);
            ASN1_INTEGER_free(e);
        }
    }
    SetWholeBytes(info->subjectPKInfo->subjectPublicKey, pubDer);
    return info;
}

// The SM2 key algorithm carries two identifiers, the general EC key type and the curve, where RSA
// has one. The point goes into the bit string as it is, without the inner SEQUENCE that an RSA key
// needs.
CertificationRequestInfoSM2* BuildReqInfoSM2(const std::string& subject, const std::string& point) {
    CertificationRequestInfoSM2* info = CertificationRequestInfoSM2_new();
    if (!info) return nullptr;
    SetVersion0(info->version);
    SetSubjectValue(info->subject, subject);
    SetOid(&info->subjectPKInfo->algorithm->eccoid, QX_OID_EC_PUBLIC_KEY);
    SetOid(&info->subjectPKInfo->algorithm->sm2oid, QX_OID_SM2_CURVE);
    SetWholeBytes(info->subjectPKInfo->subjectPublicKey, point);
    return info;
}

// Gives the bytes the request signature has to cover. BuildCsrRSA later encodes the same object
// again inside the request, so changing info between the two steps would make the signature no
// longer match.
std::string ReqInfoRSAToDer(CertificationRequestInfoRSA* info) {
    return ItemToDer(info, ASN1_ITEM_rptr(CertificationRequestInfoRSA));
}

// As with the RSA form, these bytes are the message of the signature; the info must stay unchanged
// until BuildCsrSM2 has taken it.
std::string ReqInfoSM2ToDer(CertificationRequestInfoSM2* info) {
    return ItemToDer(info, ASN1_ITEM_rptr(CertificationRequestInfoSM2));
}

std::string SignatureToDer(Signature* sig) { return ItemToDer(sig, ASN1_ITEM_rptr(Signature)); }

// The empty check passes an encoding failure on as empty text instead of handing empty data to the
// Base64 step.
std::string CsrRSAToB64(CertificationRequestRSA* csr) {
    std::string der = ItemToDer(csr, ASN1_ITEM_rptr(CertificationRequestRSA));
    return der.empty() ? std::string() : WRX_Base64Encode(der);
}

std::string CsrSM2ToB64(CertificationRequestSM2* csr) {
    std::string der = ItemToDer(csr, ASN1_ITEM_rptr(CertificationRequestSM2));
    return der.empty() ? std::string() : WRX_Base64Encode(der);
}

// Ownership of info passes in as soon as the call is made, so the caller must neither use nor free
// it afterwards, whatever the result.
CertificationRequestRSA* BuildCsrRSA(CertificationRequestInfoRSA* info, const std::string& signature) {
    if (!info) return nullptr;
    CertificationRequestRSA* csr = CertificationRequestRSA_new();
    if (!csr) {
        CertificationRequestInfoRSA_free(info);
        return nullptr;
    }
    // The new request comes with an empty info of its own. It is freed before the pointer is
    // replaced, otherwise it would leak.
    CertificationRequestInfoRSA_free(csr->certificationRequestInfo);
    csr->certificationRequestInfo = info;
    // The identifier states SHA-256 with RSA, so the signature passed in has to be made with that
    // digest over the DER of info. Its bytes go into the bit string unwrapped.
    SetOid(&csr->signatureAlgorithm->oid, QX_OID_SHA256_WITH_RSA);
    SetWholeBytes(csr->signature, signature);
    return csr;
}

// Differs from the RSA form in the signature: r and s are first encoded as a SEQUENCE of two
// INTEGERs, and that DER becomes the content of the bit string.
CertificationRequestSM2* BuildCsrSM2(CertificationRequestInfoSM2* info, const std::string& r, const std::string& s) {
    if (!info) return nullptr;
    CertificationRequestSM2* csr = CertificationRequestSM2_new();
    if (!csr) {
        CertificationRequestInfoSM2_free(info);
        return nullptr;
    }
    CertificationRequestInfoSM2_free(csr->certificationRequestInfo);
    csr->certificationRequestInfo = info;
    SetOid(&csr->signatureAlgorithm->oid, QX_OID_SM2_WITH_SM3);

    std::string sigDer;
    QXPtr<Signature> sig(Signature_new());
    // Fixed-width values are normalised here: an r starting 00 7A loses its zero byte, and one
    // starting 9C gains one in the encoding. The DER length therefore varies from signature to
    // signature.
    ASN1_INTEGER* ri = sig ? QXUnsignedInteger(r) : nullptr;
    ASN1_INTEGER* si = sig ? QXUnsignedInteger(s) : nullptr;
    if (ri && si) {
        ASN1_INTEGER_free(sig->r);
        ASN1_INTEGER_free(sig->s);
        sig->r = ri;
        sig->s = si;
        sigDer = SignatureToDer(sig.get());
    } else {
        // Without both numbers nothing was attached to sig, so whichever one was made is still
        // owned here.
        ASN1_INTEGER_free(ri);
        ASN1_INTEGER_free(si);
    }
    SetWholeBytes(csr->signature, sigDer);
    return csr;
}

// ---------------------------------------------------------------------------------------
// Key deliveries
// ---------------------------------------------------------------------------------------
RSAPriKeyForSJSM* ParseRSAPriKeyForSJSM(const unsigned char* der, long len) {
    if (!der || len <= 0) return nullptr;
    const unsigned char* p = der;
    // The bare form is tried first. A wrapped key cannot pass as one, because its second element
    // is a SEQUENCE where the bare form requires the modulus INTEGER.
    RSAPriKeyForSJSM* key = d2i_RSAPriKeyForSJSM(nullptr, &p, len);
    if (key) return key;
    // The d2i functions move the pointer they are given, so the second attempt starts again
    // explicitly from the first byte.
    p = der;
    QXPtr<RSAPriKeyForZHUAN> outer(d2i_RSAPriKeyForZHUAN(nullptr, &p, len));
    if (!outer || !outer->priKey) return nullptr;
    const unsigned char* q = ASN1_STRING_get0_data(outer->priKey);
    // The inner key is a separate allocation that does not point into outer, so outer can be
    // released on return while the caller keeps the key.
    return d2i_RSAPriKeyForSJSM(nullptr, &q, ASN1_STRING_length(outer->priKey));
}

// ---------------------------------------------------------------------------------------
// Signed-and-enveloped messages
// ---------------------------------------------------------------------------------------
int QX_DecodePKCS7SignEnveloped(const std::string& pkcs7DataB64, PKCS7EnvelopedInfo& info) {
    QX_LOG(1, "\"pkcs7DataB64:%s\"", WRX_LogExcerpt(pkcs7DataB64).c_str());
    // The result starts as the error code and becomes 0 only in the last step; every break
    // therefore leaves with the failure value through the common log line at the end.
    int lRes = QX_ERR_BAD_PKCS7;
    std::string der = WRX_Base64Decode(pkcs7DataB64);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // Undecodable Base64 that yields no bytes is treated like broken DER: p7 stays null and the
    // first test in the block ends the work.
    QXPtr<PKCS7> p7(der.empty() ? nullptr : d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    do {
        if (!p7) {
            QX_LOG(1, "\"!p7\"");
            break;
        }
        // PKCS7 keeps its content in a union selected by the type. The type has to be confirmed
        // before signed_and_enveloped is read, since for another type the same pointer refers to a
        // different structure.
        std::string type = ObjToOidString(p7->type);
        if (type != QX_OID_SIGNED_AND_ENVELOPED) {
            QX_LOG(1, "\"p7Type:%s\"", type.c_str());
            break;
        }
        PKCS7_SIGN_ENVELOPE* se = p7->d.signed_and_enveloped;
        if (!se) {
            QX_LOG(1, "\"!signed_and_enveloped\"");
            break;
        }
        if (!se->recipientinfo) {
            QX_LOG(1, "\"!signed_and_enveloped->recipientinfo\"");
            break;
        }
        PKCS7_ENC_CONTENT* ec = se->enc_data;
        if (!ec) {
            QX_LOG(1, "\"!signed_and_enveloped->enc_data\"");
            break;
        }
        if (!ec->algorithm) {
            QX_LOG(1, "\"!enc_data->algorithm\"");
            break;
        }
        // The encrypted content is optional in the format, so a message that decodes correctly can
        // still lack it.
        if (!ec->enc_data) {
            QX_LOG(1, "\"!enc_data->enc_data\"");
            break;
        }
        // The parts are collected in local variables first, so a failure further down cannot leave
        // info half filled. An empty iv is accepted, as not every algorithm has a string or
        // INTEGER parameter; an empty algorithm or cipher text is not.
        std::string symOid = ObjToOidString(ec->algorithm->algorithm);
        std::string iv = ParameterText(ec->algorithm);
        std::string cipherText = StringBytes(ec->enc_data);
        if (symOid.empty() || cipherText.empty()) {
            QX_LOG(1, "\"symOid.length():%d, cipherText.length():%d\"", (int)symOid.size(), (int)cipherText.size());
            break;
        }
        std::map<std::string, std::string> recipMap, issuerMap;
        for (int i = 0; i < sk_PKCS7_RECIP_INFO_num(se->recipientinfo); ++i) {
            PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(se->recipientinfo, i);
            // An incomplete recipient is passed over without failing the message; only a message
            // with no usable recipient is refused.
            if (!ri || !ri->issuer_and_serial || !ri->issuer_and_serial->serial || !ri->enc_key) continue;
            std::string serial = Asn1Integer2Hex(ri->issuer_and_serial->serial);
            std::string key = StringBytes(ri->enc_key);
            // The serial number in hex is the key of both maps. When it occurs twice the first
            // entry stays, and both maps are always filled together, so they hold the same
            // serials.
            if (serial.empty() || key.empty() || recipMap.count(serial)) continue;
            recipMap[serial] = key;
            issuerMap[serial] = QXCertTools::X509NameToStr(ri->issuer_and_serial->issuer);
        }
        if (recipMap.empty()) {
            QX_LOG(1, "\"0 == recipMap.size()\"");
            break;
        }
        info.symOid = symOid;
        info.iv = iv;
        info.cipherText = cipherText;
        // The swaps replace whatever maps info held before, so entries of an earlier message do
        // not mix with the new ones.
        info.recipMap.swap(recipMap);
        info.issuerMap.swap(issuerMap);
        lRes = 0;
    } while (false);
    QX_LOG(1, "\"lRes:%d\"", lRes);
    return lRes;
}
