// The SM2 library over OpenSSL 3: keys are rebuilt from the GM/T 0016 blobs for every call,
// SM2 signatures and cipher texts go through OpenSSL in their DER forms and are converted
// to and from the blobs here.
#include "QX_SM2Api.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

// SM2 cipher text as OpenSSL writes it (GM/T 0009): C1 as two coordinates, C3, C2.
typedef struct QXSM2Api_Cipher_st {
    // The member order here and in the template below is the order of the DER SEQUENCE, so
    // changing it changes the encoding. The struct owns all four objects, and QXSM2Api_Cipher_free
    // releases them with it.
    ASN1_INTEGER* x;
    ASN1_INTEGER* y;
    ASN1_OCTET_STRING* hash;
    ASN1_OCTET_STRING* cipher;
} QXSM2Api_Cipher;

DECLARE_ASN1_FUNCTIONS(QXSM2Api_Cipher)
ASN1_SEQUENCE(QXSM2Api_Cipher) = {
    ASN1_SIMPLE(QXSM2Api_Cipher, x, ASN1_INTEGER),
    ASN1_SIMPLE(QXSM2Api_Cipher, y, ASN1_INTEGER),
    ASN1_SIMPLE(QXSM2Api_Cipher, hash, ASN1_OCTET_STRING),
    ASN1_SIMPLE(QXSM2Api_Cipher, cipher, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(QXSM2Api_Cipher)
IMPLEMENT_ASN1_FUNCTIONS(QXSM2Api_Cipher)

namespace qxsm2 {

namespace {

// These deleters let unique_ptr release OpenSSL objects on every return path. unique_ptr does not
// call its deleter for null, so a failed allocation can be wrapped first and tested afterwards.
struct PKeyCtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
// Clears the number before freeing it, because private scalars are held in BnPtr as well as public
// values.
struct BnFree { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
struct BnCtxFree { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
struct PointFree { void operator()(EC_POINT* p) const { EC_POINT_free(p); } };
struct GroupFree { void operator()(EC_GROUP* g) const { EC_GROUP_free(g); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); } };
struct ParamFree { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };
struct SigFree { void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); } };
struct CipherFree { void operator()(QXSM2Api_Cipher* c) const { QXSM2Api_Cipher_free(c); } };
// OPENSSL_free is a macro and has no address to pass as a deleter, so it is wrapped in a functor.
// It is meant for buffers that i2d functions allocate.
struct OsslFree { void operator()(unsigned char* p) const { OPENSSL_free(p); } };

using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;
using CipherPtr = std::unique_ptr<QXSM2Api_Cipher, CipherFree>;
using OsslBytes = std::unique_ptr<unsigned char, OsslFree>;

// Wipes itself: private scalars and decrypted bytes pass through these.
struct SecretBytes {
    // The buffer gets its full size at construction and is not resized afterwards. A growing
    // string could move and leave an unwiped copy of its bytes behind.
    explicit SecretBytes(size_t n) : data(n, '\0') {}
    ~SecretBytes() { OPENSSL_cleanse(&data[0], data.size()); }
    unsigned char* ptr() { return reinterpret_cast<unsigned char*>(&data[0]); }
    std::string data;
};

// The curve is built on the first call, and C++ makes that initialisation thread safe. The result
// is borrowed, so callers must not free it. It is null if OpenSSL could not create the group.
const EC_GROUP* sm2Group() {
    // Freed when the module is unloaded.
    static const std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2),
                                                                           EC_GROUP_free);
    return group.get();
}

// The 32 significant bytes of a 64-byte field, or null when the leading half is not zero.
const BYTE* low32(const BYTE* field) {
    // Blob fields are 64 bytes wide and hold a 256-bit big-endian number right-aligned, so bytes 0
    // to 31 have to be zero. A number with 33 significant bytes would set byte 31 and be refused
    // instead of being cut down.
    for (int i = 0; i < 32; ++i)
        if (field[i] != 0) return nullptr;
    // Points into the caller's blob without copying, so the result is valid only as long as the
    // blob is.
    return field + 32;
}

// The inverse of low32: zeros in bytes 0 to 31, the value left-padded with zeros in bytes 32 to
// 63. The value must fit in 256 bits, which holds for SM2 coordinates, private scalars and the two
// signature numbers.
void putLow32(BYTE* field, const BIGNUM* value) {
    memset(field, 0, 64);
    BN_bn2binpad(value, field + 32, 32);
}

bool bnToField(const ASN1_INTEGER* in, BYTE* field) {
    // A negative INTEGER has a different type value (V_ASN1_NEG_INTEGER) and is refused by the
    // type test. The length limit keeps the copy below inside the lower half of the field.
    if (!in || ASN1_STRING_type(in) != V_ASN1_INTEGER || ASN1_STRING_length(in) > 32) return false;
    memset(field, 0, 64);
    int n = ASN1_STRING_length(in);
    // ASN1_INTEGER stores the magnitude without leading zeros, so a short value has to be
    // right-aligned. With n = 31 the copy starts at field + 33 and byte 32 stays zero.
    memcpy(field + 64 - n, ASN1_STRING_get0_data(in), (size_t)n);
    return true;
}

// Going through a BIGNUM drops leading zero bytes, which gives the minimal form DER requires. The
// caller owns the result; null means an allocation failed.
ASN1_INTEGER* fieldToInteger(const BYTE* low) {
    BnPtr bn(BN_bin2bn(low, 32, nullptr));
    return bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr;
}

}  // namespace

// On success the caller owns the key in out. Out is set to null before anything else, because
// EVP_PKEY_fromdata creates a new key only when it finds null there, and so that callers can wrap
// the pointer whatever the return code is.
ULONG pubKeyFromBlob(const ECCPUBLICKEYBLOB* blob, EVP_PKEY** out) {
    *out = nullptr;
    if (!blob) return SAR_INVALIDPARAMERR;
    const BYTE* x = low32(blob->XCoordinate);
    const BYTE* y = low32(blob->YCoordinate);
    if (blob->BitLen != 256 || !x || !y) return SAR_INVALIDPARAMERR;
    unsigned char point[65];
    // 0x04 marks an uncompressed point: one marker byte, 32 bytes of x, then 32 bytes of y, 65 in
    // total.
    point[0] = 0x04;
    memcpy(point + 1, x, 32);
    memcpy(point + 33, y, 32);
    // The constructed parameters only refer to point, they do not copy it, so the array has to
    // stay in scope until the import below has finished.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(SN_sm2), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
        OSSL_PARAM_construct_end(),
    };
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    // A point that is not on the curve does not import.
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), out, EVP_PKEY_PUBLIC_KEY, params) <= 0 || !*out)
        return SAR_CSPIMPRTPUBKEYERR;
    return SAR_OK;
}

// Builds a full key pair from the scalar alone: check its range, compute the public point, then
// import both. Ownership of out is as in pubKeyFromBlob.
ULONG priKeyFromBlob(const ECCPRIVATEKEYBLOB* blob, EVP_PKEY** out) {
    *out = nullptr;
    if (!blob) return SAR_INVALIDPARAMERR;
    const BYTE* d = low32(blob->PrivateKey);
    if (blob->BitLen != 256 || !d) return SAR_INVALIDPARAMERR;
    const EC_GROUP* group = sm2Group();
    BnCtxPtr bnctx(BN_CTX_new());
    // A secure BIGNUM uses OpenSSL's secure heap when the process has set one up. The parameter
    // builder below notices this and keeps its own copy of the scalar there too.
    BnPtr priv(BN_secure_new());
    BnPtr nMinus1(BN_dup(EC_GROUP_get0_order(group)));
    if (!group || !bnctx || !priv || !nMinus1 || !BN_bin2bn(d, 32, priv.get()) || !BN_sub_word(nMinus1.get(), 1))
        return SAR_MEMORYERR;
    // SM2 private keys lie in [1, n-2].
    if (BN_is_zero(priv.get()) || BN_cmp(priv.get(), nMinus1.get()) >= 0) return SAR_INVALIDPARAMERR;
    // The blob carries no public key, so the point is computed as the scalar times the generator
    // and written in the same 65-byte form that pubKeyFromBlob uses.
    PointPtr pub(EC_POINT_new(group));
    unsigned char point[65];
    if (!pub || !EC_POINT_mul(group, pub.get(), priv.get(), nullptr, nullptr, bnctx.get()) ||
        EC_POINT_point2oct(group, pub.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, bnctx.get()) !=
            sizeof point)
        return SAR_FAIL;
    // The builder keeps references to priv and point until OSSL_PARAM_BLD_to_param copies them, so
    // both must stay alive and unchanged up to that call.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point))
        return SAR_MEMORYERR;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), out, EVP_PKEY_KEYPAIR, params.get()) <= 0 || !*out)
        return SAR_FAIL;
    return SAR_OK;
}

// Computes Z = SM3(ENTL, id, a, b, xG, yG, x, y), the value that ties a message digest to a signer
// and an identifier. The key's coordinates are hashed as given; whether they form a point on the
// curve is not tested here.
ULONG computeZ(const BYTE* x32, const BYTE* y32, const BYTE* id, size_t idLen, BYTE z[32]) {
    // ENTL is the identifier's length in bits, in two bytes.
    if (idLen > 8191 || (!id && idLen)) return SAR_INVALIDPARAMERR;
    const EC_GROUP* group = sm2Group();
    BnCtxPtr bnctx(BN_CTX_new());
    BnPtr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
    if (!group || !bnctx || !p || !a || !b || !gx || !gy ||
        !EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), bnctx.get()) ||
        !EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx.get(), gy.get(), bnctx.get()))
        return SAR_FAIL;
    unsigned char buf[2 + 4 * 32];
    // Big-endian bit count: a 16-byte identifier has 128 bits and gives the bytes 00 80.
    buf[0] = (unsigned char)((idLen * 8) >> 8);
    buf[1] = (unsigned char)((idLen * 8) & 0xFF);
    // Offsets follow from two ENTL bytes and 32 bytes per number: a at 2, b at 34, xG at 66, yG at
    // 98, ending at 130. Padding to the full 32 bytes matters, since a dropped leading zero would
    // change the hash.
    if (BN_bn2binpad(a.get(), buf + 2, 32) != 32 || BN_bn2binpad(b.get(), buf + 34, 32) != 32 ||
        BN_bn2binpad(gx.get(), buf + 66, 32) != 32 || BN_bn2binpad(gy.get(), buf + 98, 32) != 32)
        return SAR_FAIL;
    MdCtxPtr md(EVP_MD_CTX_new());
    unsigned int zLen = 0;
    // The identifier belongs between ENTL and the curve parameters, so buf is hashed in two
    // pieces: its first 2 bytes, then the remaining 128.
    if (!md || !EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) || !EVP_DigestUpdate(md.get(), buf, 2) ||
        (idLen && !EVP_DigestUpdate(md.get(), id, idLen)) || !EVP_DigestUpdate(md.get(), buf + 2, 128) ||
        !EVP_DigestUpdate(md.get(), x32, 32) || !EVP_DigestUpdate(md.get(), y32, 32) ||
        !EVP_DigestFinal_ex(md.get(), z, &zLen) || zLen != 32)
        return SAR_HASHERR;
    return SAR_OK;
}

namespace {

// --- digest handles -------------------------------------------------------------------------
struct DigestState {
    // Serialises use of md and finished, so threads sharing one handle cannot run the hash context
    // at the same time.
    std::mutex lock;
    MdCtxPtr md;
    bool finished = false;
};

// Guards the handle map only, not the digest states in it. No function holds this lock together
// with a state's own lock, so there is no lock order to keep.
std::mutex g_handleLock;
std::map<HANDLE, std::shared_ptr<DigestState>>& handles() {
    // Destroyed when the module is unloaded, so open handles do not outlive it.
    static std::map<HANDLE, std::shared_ptr<DigestState>> m;
    return m;
}

// The handle is only looked up as a map key and never dereferenced, so null or closed handles
// simply yield null. The shared_ptr is copied under the lock, which keeps the state alive even if
// QX_CloseHandle removes it while the caller is still working.
std::shared_ptr<DigestState> findDigest(HANDLE h) {
    std::lock_guard<std::mutex> g(g_handleLock);
    auto it = handles().find(h);
    return it == handles().end() ? nullptr : it->second;
}

}  // namespace
}  // namespace qxsm2

using namespace qxsm2;

extern "C" {

// Signs the 32 bytes as they are; neither Z nor the message is hashed here. For a standard SM2
// signature the digest has to come from a QX_DigestInit that was given the signer's public key.
ULONG QX_ECCSign(const ECCPRIVATEKEYBLOB* priKey, const BYTE* digest, ULONG digestLen, ECCSIGNATUREBLOB* signature) {
    if (!digest || !signature) return SAR_INVALIDPARAMERR;
    if (digestLen != 32) return SAR_INDATALENERR;
    EVP_PKEY* raw = nullptr;
    ULONG rv = priKeyFromBlob(priKey, &raw);
    // Takes ownership before rv is looked at, so no return path can leak the key. The other
    // functions that rebuild a key follow the same order.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    if (rv != SAR_OK) return rv;
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // Two 256-bit INTEGERs take at most 35 bytes each (tag, length, 33 bytes with a sign byte),
    // plus 2 for the SEQUENCE header: 72 bytes, so 80 are enough.
    unsigned char der[80];
    size_t derLen = sizeof der;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_sign(ctx.get(), der, &derLen, digest, 32) <= 0)
        return SAR_FAIL;
    const unsigned char* p = der;
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, (long)derLen));
    if (!sig) return SAR_FAIL;
    putLow32(signature->r, ECDSA_SIG_get0_r(sig.get()));
    putLow32(signature->s, ECDSA_SIG_get0_s(sig.get()));
    return SAR_OK;
}

// Checks a signature over a ready digest, which must be formed the same way as for signing. A
// mismatch and an internal OpenSSL failure both come back as SAR_FAIL, while malformed arguments
// have their own codes.
ULONG QX_ECCVerify(const ECCPUBLICKEYBLOB* pubKey, const BYTE* digest, ULONG digestLen,
                   const ECCSIGNATUREBLOB* signature) {
    if (!digest || !signature) return SAR_INVALIDPARAMERR;
    if (digestLen != 32) return SAR_INDATALENERR;
    const BYTE* r = low32(signature->r);
    const BYTE* s = low32(signature->s);
    if (!r || !s) return SAR_INVALIDPARAMERR;
    EVP_PKEY* raw = nullptr;
    ULONG rv = pubKeyFromBlob(pubKey, &raw);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    if (rv != SAR_OK) return rv;
    // OpenSSL takes the signature as minimal DER.
    SigPtr sig(ECDSA_SIG_new());
    BIGNUM* br = BN_bin2bn(r, 32, nullptr);
    BIGNUM* bs = BN_bin2bn(s, 32, nullptr);
    // ECDSA_SIG_set0 takes over br and bs only when it succeeds. On this failure path they still
    // belong to this function, and BN_free accepts null for the one that may not exist.
    if (!sig || !br || !bs || !ECDSA_SIG_set0(sig.get(), br, bs)) {
        BN_free(br);
        BN_free(bs);
        return SAR_MEMORYERR;
    }
    unsigned char* derRaw = nullptr;
    int derLen = i2d_ECDSA_SIG(sig.get(), &derRaw);
    OsslBytes der(derRaw);
    if (derLen <= 0) return SAR_FAIL;
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return SAR_FAIL;
    // EVP_PKEY_verify returns 1 for a match, 0 for a mismatch and a negative value on error, so
    // the result must be compared with 1 and not just tested for non-zero.
    return EVP_PKEY_verify(ctx.get(), der.get(), (size_t)derLen, digest, 32) == 1 ? SAR_OK : SAR_FAIL;
}

// The caller must provide room for plainLen bytes from out->Cipher onwards, since no capacity is
// passed in. Contents of out count only after SAR_OK, because a late failure can leave it partly
// written.
ULONG QX_ECCPubKeyEncrypt(const ECCPUBLICKEYBLOB* pubKey, const BYTE* plain, ULONG plainLen, ECCCIPHERBLOB* out) {
    if (!plain || !out) return SAR_INVALIDPARAMERR;
    // The upper limit keeps the length within int, which OpenSSL's ASN.1 strings use for their
    // lengths.
    if (plainLen == 0 || plainLen > 0x7FFFFFFFu) return SAR_INDATALENERR;
    EVP_PKEY* raw = nullptr;
    ULONG rv = pubKeyFromBlob(pubKey, &raw);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    if (rv != SAR_OK) return rv;
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t derLen = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &derLen, plain, plainLen) <= 0)
        return SAR_FAIL;
    // The first call reports only an upper bound for the DER size. The second call sets derLen to
    // the bytes actually written, and that is the length to parse.
    std::string der(derLen, '\0');
    unsigned char* d = reinterpret_cast<unsigned char*>(&der[0]);
    if (EVP_PKEY_encrypt(ctx.get(), d, &derLen, plain, plainLen) <= 0) return SAR_FAIL;
    const unsigned char* p = d;
    CipherPtr c(d2i_QXSM2Api_Cipher(nullptr, &p, (long)derLen));
    // C3 is an SM3 hash of 32 bytes and C2 is as long as the plain text. Checking both first makes
    // sure the copies below read no further than the parsed strings reach.
    if (!c || ASN1_STRING_length(c->hash) != 32 || ASN1_STRING_length(c->cipher) != (int)plainLen)
        return SAR_FAIL;
    if (!bnToField(c->x, out->XCoordinate) || !bnToField(c->y, out->YCoordinate)) return SAR_FAIL;
    memcpy(out->HASH, ASN1_STRING_get0_data(c->hash), 32);
    out->CipherLen = plainLen;
    memcpy(out->Cipher, ASN1_STRING_get0_data(c->cipher), plainLen);
    return SAR_OK;
}

// plainLen is the buffer size on entry and the plain text length on success. A null plain is a
// size query; it and the too-small answer come before the key is looked at, so they work without a
// valid key.
ULONG QX_ECCPriKeyDecrypt(const ECCPRIVATEKEYBLOB* priKey, const ECCCIPHERBLOB* cipher, BYTE* plain,
                          ULONG* plainLen) {
    if (!cipher || !plainLen) return SAR_INVALIDPARAMERR;
    if (cipher->CipherLen == 0 || cipher->CipherLen > 0x7FFFFFFFu) return SAR_INDATALENERR;
    if (!plain) {
        *plainLen = cipher->CipherLen;
        return SAR_OK;
    }
    // SM2 plain text is as long as C2, so CipherLen is the exact size needed and the caller can
    // retry with it.
    if (*plainLen < cipher->CipherLen) {
        *plainLen = cipher->CipherLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    const BYTE* x = low32(cipher->XCoordinate);
    const BYTE* y = low32(cipher->YCoordinate);
    if (!x || !y) return SAR_INVALIDPARAMERR;
    EVP_PKEY* raw = nullptr;
    ULONG rv = priKeyFromBlob(priKey, &raw);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    if (rv != SAR_OK) return rv;
    CipherPtr c(QXSM2Api_Cipher_new());
    if (!c) return SAR_MEMORYERR;
    // QXSM2Api_Cipher_new has already filled x and y with empty integers, so these are freed
    // before being replaced. Both members must be reassigned before any return, or CipherFree
    // would free the old ones again.
    ASN1_INTEGER_free(c->x);
    ASN1_INTEGER_free(c->y);
    c->x = fieldToInteger(x);
    c->y = fieldToInteger(y);
    if (!c->x || !c->y || !ASN1_OCTET_STRING_set(c->hash, cipher->HASH, 32) ||
        !ASN1_OCTET_STRING_set(c->cipher, cipher->Cipher, (int)cipher->CipherLen))
        return SAR_MEMORYERR;
    unsigned char* derRaw = nullptr;
    int derLen = i2d_QXSM2Api_Cipher(c.get(), &derRaw);
    OsslBytes der(derRaw);
    if (derLen <= 0) return SAR_FAIL;
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t outLen = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, der.get(), (size_t)derLen) <= 0)
        return SAR_FAIL;
    // Decrypting into a scratch buffer leaves the caller's plain untouched when decryption fails;
    // only a result that passed is copied out.
    SecretBytes buf(outLen);
    // A changed cipher text fails its C3 check here.
    if (EVP_PKEY_decrypt(ctx.get(), buf.ptr(), &outLen, der.get(), (size_t)derLen) <= 0) return SAR_FAIL;
    if (outLen > *plainLen) return SAR_BUFFER_TOO_SMALL;
    memcpy(plain, buf.ptr(), outLen);
    *plainLen = (ULONG)outLen;
    return SAR_OK;
}

// Writes a fresh key pair into the two blobs in the layout pubKeyFromBlob and priKeyFromBlob read
// back. Neither blob is touched unless every part of the key could be fetched.
ULONG QX_GenECCKeyPair(ULONG bitLen, ECCPUBLICKEYBLOB* pubKey, ECCPRIVATEKEYBLOB* priKey) {
    if (!pubKey || !priKey) return SAR_INVALIDPARAMERR;
    if (bitLen != 256) return SAR_NOTSUPPORTYETERR;
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0) return SAR_FAIL;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    BIGNUM* d = nullptr;
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    // Each call allocates a BIGNUM because its pointer starts as null. The chain stops at the
    // first failure, so some pointers may be set and others not.
    bool ok = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) &&
              EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) &&
              EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    // Wrapped before ok is tested, so numbers fetched ahead of a failure are freed, and the
    // private scalar is cleared too.
    BnPtr bd(d), bx(x), by(y);
    if (!ok) return SAR_FAIL;
    pubKey->BitLen = 256;
    putLow32(pubKey->XCoordinate, bx.get());
    putLow32(pubKey->YCoordinate, by.get());
    priKey->BitLen = 256;
    putLow32(priKey->PrivateKey, bd.get());
    return SAR_OK;
}

ULONG QX_SetSymmKey(const BYTE*, ULONG, HANDLE*) { return SAR_NOTSUPPORTYETERR; }
ULONG QX_EncryptInit(HANDLE, BLOCKCIPHERPARAM) { return SAR_NOTSUPPORTYETERR; }
ULONG QX_Encrypt(HANDLE, const BYTE*, ULONG, BYTE*, ULONG*) { return SAR_NOTSUPPORTYETERR; }
ULONG QX_EncryptUpdate(HANDLE, const BYTE*, ULONG, BYTE*, ULONG*) { return SAR_NOTSUPPORTYETERR; }
ULONG QX_EncryptFinal(HANDLE, BYTE*, ULONG*) { return SAR_NOTSUPPORTYETERR; }
ULONG QX_DecryptInit(HANDLE, BLOCKCIPHERPARAM) { return SAR_NOTSUPPORTYETERR; }
ULONG QX_Decrypt(HANDLE, const BYTE*, ULONG, BYTE*, ULONG*) { return SAR_NOTSUPPORTYETERR; }
ULONG QX_DecryptUpdate(HANDLE, const BYTE*, ULONG, BYTE*, ULONG*) { return SAR_NOTSUPPORTYETERR; }
ULONG QX_DecryptFinal(HANDLE, BYTE*, ULONG*) { return SAR_NOTSUPPORTYETERR; }

// With a signer key the hash starts with Z, so the final value is SM3(Z, message), the digest
// QX_ECCSign and QX_ECCVerify work on. Without one it is a plain SM3 and the user identifier is
// ignored. The handle stays null on every failure once digestHandle itself is valid.
ULONG QX_DigestInit(ULONG algId, const ECCPUBLICKEYBLOB* signerKey, const BYTE* userId, ULONG userIdLen,
                    HANDLE* digestHandle) {
    if (!digestHandle) return SAR_INVALIDPARAMERR;
    *digestHandle = nullptr;
    if (algId != QX_SM2API_ALG_SM3) return SAR_NOTSUPPORTYETERR;
    BYTE z[32];
    if (signerKey) {
        const BYTE* x = low32(signerKey->XCoordinate);
        const BYTE* y = low32(signerKey->YCoordinate);
        if (signerKey->BitLen != 256 || !x || !y) return SAR_INVALIDPARAMERR;
        ULONG rv = computeZ(x, y, userId, userIdLen, z);
        if (rv != SAR_OK) return rv;
    }
    std::shared_ptr<DigestState> st;
    try {
        st = std::make_shared<DigestState>();
    } catch (const std::bad_alloc&) {
        return SAR_MEMORYERR;
    }
    st->md.reset(EVP_MD_CTX_new());
    if (!st->md || !EVP_DigestInit_ex(st->md.get(), EVP_sm3(), nullptr) ||
        (signerKey && !EVP_DigestUpdate(st->md.get(), z, 32)))
        return SAR_HASHERR;
    // The state's address serves as the handle. The map's shared_ptr keeps the object alive, so no
    // two open handles can be equal.
    HANDLE h = st.get();
    try {
        // The state enters the map only after its hash context is ready, so a lookup cannot find a
        // half-built one. If the insertion throws, st frees the state on return.
        std::lock_guard<std::mutex> g(g_handleLock);
        handles()[h] = st;
    } catch (const std::bad_alloc&) {
        return SAR_MEMORYERR;
    }
    *digestHandle = h;
    return SAR_OK;
}

ULONG QX_Digest(HANDLE, const BYTE*, ULONG, BYTE*, ULONG*) { return SAR_NOTSUPPORTYETERR; }

ULONG QX_DigestUpdate(HANDLE digestHandle, const BYTE* data, ULONG dataLen) {
    std::shared_ptr<DigestState> st = findDigest(digestHandle);
    if (!st) return SAR_INVALIDHANDLEERR;
    // Null data is accepted with length zero; such a call adds nothing but still reports
    // SAR_HASHOBJERR on a finished digest.
    if (!data && dataLen) return SAR_INVALIDPARAMERR;
    std::lock_guard<std::mutex> g(st->lock);
    if (st->finished) return SAR_HASHOBJERR;
    if (dataLen && !EVP_DigestUpdate(st->md.get(), data, dataLen)) return SAR_HASHERR;
    return SAR_OK;
}

// Asking for the size or passing a short buffer does not end the digest, so the caller can
// continue with the same handle. Once the value is delivered, further updates and finals are
// refused, but the handle stays open until QX_CloseHandle.
ULONG QX_DigestFinal(HANDLE digestHandle, BYTE* digest, ULONG* digestLen) {
    std::shared_ptr<DigestState> st = findDigest(digestHandle);
    if (!st) return SAR_INVALIDHANDLEERR;
    if (!digestLen) return SAR_INVALIDPARAMERR;
    if (!digest) {
        *digestLen = 32;
        return SAR_OK;
    }
    if (*digestLen < 32) {
        *digestLen = 32;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::lock_guard<std::mutex> g(st->lock);
    if (st->finished) return SAR_HASHOBJERR;
    unsigned int n = 0;
    if (!EVP_DigestFinal_ex(st->md.get(), digest, &n) || n != 32) return SAR_HASHERR;
    // Set only after success. The context cannot take more data after EVP_DigestFinal_ex without a
    // new init, and this flag is what stops later calls from trying.
    st->finished = true;
    *digestLen = 32;
    return SAR_OK;
}

ULONG QX_GenRandom(BYTE*, ULONG) { return SAR_NOTSUPPORTYETERR; }
ULONG QX_ECCExportSessionKey(ULONG, const ECCPUBLICKEYBLOB*, ECCCIPHERBLOB*, HANDLE*) { return SAR_NOTSUPPORTYETERR; }

// Removes the handle from the map, so closing it a second time gives SAR_INVALIDHANDLEERR. A call
// still running on another thread holds its own reference, and the state is freed when the last
// one goes.
ULONG QX_CloseHandle(HANDLE handle, ULONG) {
    // Declared outside the locked block so that the state, if this is its last reference, is
    // destroyed after g_handleLock has been released.
    std::shared_ptr<DigestState> st;
    {
        std::lock_guard<std::mutex> g(g_handleLock);
        auto it = handles().find(handle);
        if (it == handles().end()) return SAR_INVALIDHANDLEERR;
        st = std::move(it->second);
        handles().erase(it);
    }
    return SAR_OK;
}

}  // extern "C"
