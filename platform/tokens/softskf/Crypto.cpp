// OpenSSL helpers of the software token: SM2 (keys, Z value, signatures, encryption, key
// exchange), RSA, SM4 and the sealing of secrets at rest.
#include "SoftSkfInternal.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace softskf {

namespace {

// BN_clear_free wipes the number before releasing it, because these wrappers also hold private
// scalars and RSA primes. unique_ptr skips the deleter for null, so a failed allocation needs no
// special handling.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
struct PointFree {
    // The clearing variant is used because a point can be secret too, such as U in sm2KeyExchange.
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;
struct PCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PCtx = std::unique_ptr<EVP_PKEY_CTX, PCtxFree>;
struct BldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
using Bld = std::unique_ptr<OSSL_PARAM_BLD, BldFree>;
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The caller owns the returned group. It is null when libcrypto cannot supply the curve, so
// callers test it before use.
Group sm2Group() { return Group(EC_GROUP_new_by_curve_name(NID_sm2)); }

// The point X || Y (64 bytes) on the SM2 curve, or null when it is not on the curve.
Point pointFromXY(const EC_GROUP* g, const uint8_t* xy, BN_CTX* ctx) {
    Bn x(BN_bin2bn(xy, 32, nullptr)), y(BN_bin2bn(xy + 32, 32, nullptr));
    Point p(EC_POINT_new(g));
    if (!x || !y || !p) return nullptr;
    if (EC_POINT_set_affine_coordinates(g, p.get(), x.get(), y.get(), ctx) != 1) return nullptr;
    // The call returns 1 for a point on the curve, 0 for one off it and a negative value on error,
    // so comparing with 1 refuses both other results.
    if (EC_POINT_is_on_curve(g, p.get(), ctx) != 1) return nullptr;
    return p;
}

// Writes x and y big-endian, each padded with leading zeros to 32 bytes. The point at infinity has
// no affine coordinates and is refused. xy may be partly written when the result is false.
bool pointToXY(const EC_GROUP* g, const EC_POINT* p, uint8_t* xy, BN_CTX* ctx) {
    Bn x(BN_new()), y(BN_new());
    if (!x || !y) return false;
    if (EC_POINT_is_at_infinity(g, p)) return false;
    if (EC_POINT_get_affine_coordinates(g, p, x.get(), y.get(), ctx) != 1) return false;
    return BN_bn2binpad(x.get(), xy, 32) == 32 && BN_bn2binpad(y.get(), xy + 32, 32) == 32;
}

// Builds a key pair when d is given and a public key when d is null. It does not compare d with
// the point: sm2FromPrivate derives the point from d, and sm2FromPublic checks the point against
// the curve first.
PKey sm2FromParts(const BIGNUM* d, const uint8_t* xy64) {
    uint8_t pub[65];
    // 0x04 marks an uncompressed point, so the encoding is 65 bytes: the marker, X, then Y.
    pub[0] = 0x04;
    std::memcpy(pub + 1, xy64, 64);
    Bld bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0)) return nullptr;
    // The builder keeps a pointer to pub and not a copy, so the buffer has to live until
    // OSSL_PARAM_BLD_to_param has run. The same holds for d.
    if (!OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub)) return nullptr;
    if (d && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d)) return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return PKey(key);
}

// DER pieces
void derLen(Bytes& out, size_t n) {
    // Below 128 the length is a single byte. Above that, the first byte is 0x80 plus the number of
    // length bytes that follow: 70 gives 46, 200 gives 81 C8, 300 gives 82 01 2C.
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x10000) {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x84);
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
    }
}

// Appends to out. The length precedes the content, so a SEQUENCE needs its members collected in a
// separate buffer first, as sm2VerifyDigest and sm2Decrypt do.
void derTlv(Bytes& out, uint8_t tag, const uint8_t* p, size_t n) {
    out.push_back(tag);
    derLen(out, n);
    out.insert(out.end(), p, p + n);
}

// Encodes an unsigned big-endian value as a minimal INTEGER; n must be at least 1. Leading zeros
// are dropped except for a last remaining byte, so 32 zero bytes become 02 01 00.
void derUInt(Bytes& out, const uint8_t* be, size_t n) {
    size_t i = 0;
    while (i + 1 < n && be[i] == 0) ++i;
    Bytes v;
    // DER integers are signed, so a value with its top bit set needs a zero byte in front to stay
    // positive: 00 00 8F becomes 02 02 00 8F.
    if (be[i] & 0x80) v.push_back(0);
    v.insert(v.end(), be + i, be + n);
    derTlv(out, 0x02, v.data(), v.size());
}

// Reads one element with the expected tag and moves p past it. On failure p, content and n keep
// their values. content points into the input buffer, so it is valid only as long as that buffer
// is.
bool derRead(const uint8_t*& p, const uint8_t* end, uint8_t tag, const uint8_t*& content, size_t& n) {
    if (end - p < 2 || p[0] != tag) return false;
    size_t len = p[1];
    const uint8_t* q = p + 2;
    if (len & 0x80) {
        size_t k = len & 0x7F;
        // A count of 0 would be the indefinite form, which DER does not allow. The limit of 4
        // bytes keeps the shifts below within a 32-bit size_t. For 82 01 2C, k is 2 and len
        // becomes 1 * 256 + 44 = 300.
        if (k == 0 || k > 4 || static_cast<size_t>(end - q) < k) return false;
        len = 0;
        for (size_t i = 0; i < k; ++i) len = (len << 8) | q[i];
        q += k;
    }
    // The length is compared with the bytes left, and not added to q first, because a huge len
    // could push the pointer past the buffer.
    if (static_cast<size_t>(end - q) < len) return false;
    content = q;
    n = len;
    p = q + len;
    return true;
}

// An INTEGER's content as a non-negative value right-aligned in width bytes.
bool intToFixed(const uint8_t* c, size_t n, uint8_t* out, size_t width) {
    // A set top bit means a negative INTEGER, which no coordinate can be. The zero byte that
    // derUInt puts before a high bit is stripped below, so a 33-byte content can still fit a width
    // of 32.
    if (n == 0 || (c[0] & 0x80)) return false;
    while (n > 0 && *c == 0) {
        ++c;
        --n;
    }
    if (n > width) return false;
    // The value zero has n == 0 by now, and out simply stays all zero.
    std::memset(out, 0, width);
    std::memcpy(out + width - n, c, n);
    return true;
}

bool sm3(const uint8_t* p, size_t n, uint8_t out[32]) {
    unsigned int len = 0;
    return EVP_Digest(p, n, out, &len, EVP_sm3(), nullptr) == 1 && len == 32;
}

}  // namespace

// A request for 0 bytes succeeds without touching p. RAND_bytes reports failure as 0 or a negative
// value, hence the comparison with 1.
bool randomBytes(uint8_t* p, size_t n) { return n == 0 || RAND_bytes(p, static_cast<int>(n)) == 1; }

// ---------------------------------------------------------------------------------------
// SM2

PKey sm2Generate() { return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

// Takes the private scalar as exactly 32 big-endian bytes and recomputes the public point from it,
// so the two halves of the resulting key always match.
PKey sm2FromPrivate(const SecBytes& d) {
    if (d.size() != 32) return nullptr;
    Group g = sm2Group();
    BnCtx ctx(BN_CTX_new());
    Bn k(BN_secure_new());
    if (!g || !ctx || !k || !BN_bin2bn(d.data(), 32, k.get())) return nullptr;
    // 1 <= d <= n - 2
    Bn nm2(BN_dup(EC_GROUP_get0_order(g.get())));
    // n - 1 is excluded because SM2 signing needs the inverse of 1 + d modulo n, and for d = n - 1
    // that sum is 0 and has no inverse.
    if (!nm2 || !BN_sub_word(nm2.get(), 2)) return nullptr;
    if (BN_is_zero(k.get()) || BN_cmp(k.get(), nm2.get()) > 0) return nullptr;
    Point pub(EC_POINT_new(g.get()));
    uint8_t xy[64];
    // With the scalar in the third argument and no other point, EC_POINT_mul computes k times the
    // curve's generator.
    if (!pub || EC_POINT_mul(g.get(), pub.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) return nullptr;
    if (!pointToXY(g.get(), pub.get(), xy, ctx.get())) return nullptr;
    return sm2FromParts(k.get(), xy);
}

PKey sm2FromPublic(const uint8_t* xy64) {
    Group g = sm2Group();
    BnCtx ctx(BN_CTX_new());
    // The decoded point serves only as a check and is dropped at once; the key is built from the
    // original bytes.
    if (!g || !ctx || !pointFromXY(g.get(), xy64, ctx.get())) return nullptr;
    return sm2FromParts(nullptr, xy64);
}

// Fails for a key that holds no private part. The scalar is padded to 32 bytes, so one with
// leading zero bytes still has the size sm2FromPrivate insists on.
bool sm2Private(EVP_PKEY* key, SecBytes& d) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return false;
    // OpenSSL allocated the number because raw was null, so it has to be owned and freed here.
    Bn b(raw);
    d.assign(32, 0);
    return BN_bn2binpad(b.get(), d.data(), 32) == 32;
}

bool sm2Public(EVP_PKEY* key, Bytes& xy64) {
    BIGNUM *x = nullptr, *y = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1) return false;
    // x gets its owner before y is fetched, so it is released if the second query fails.
    Bn bx(x);
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) return false;
    Bn by(y);
    xy64.assign(64, 0);
    return BN_bn2binpad(bx.get(), xy64.data(), 32) == 32 && BN_bn2binpad(by.get(), xy64.data() + 32, 32) == 32;
}

// Each blob field is 64 bytes wide, and a 256-bit coordinate sits right-aligned in its last 32
// bytes with zeros before it. xy64 must hold 64 bytes.
void sm2PubToBlob(const Bytes& xy64, ECCPUBLICKEYBLOB* blob) {
    std::memset(blob, 0, sizeof *blob);
    blob->BitLen = 256;
    std::memcpy(blob->XCoordinate + 32, xy64.data(), 32);
    std::memcpy(blob->YCoordinate + 32, xy64.data() + 32, 32);
}

// Undoes sm2PubToBlob and refuses nonzero bytes in the unused upper halves. It checks the format
// only; whether the point is on the curve is decided in sm2FromPublic.
bool sm2BlobToPub(const ECCPUBLICKEYBLOB* blob, Bytes& xy64) {
    if (!blob || blob->BitLen != 256) return false;
    for (int i = 0; i < 32; ++i)
        if (blob->XCoordinate[i] || blob->YCoordinate[i]) return false;
    xy64.assign(blob->XCoordinate + 32, blob->XCoordinate + 64);
    xy64.insert(xy64.end(), blob->YCoordinate + 32, blob->YCoordinate + 64);
    return true;
}

// Computes Z as SM3 over the ID's bit length, the ID, the curve values a and b, the generator, and
// the public key. Signer and verifier need the same ID, or their Z values differ.
bool sm2Z(const Bytes& xy64, const uint8_t* id, size_t idLen, uint8_t z[32]) {
    // The bit length must fit in 16 bits: 8191 bytes make 65528 bits, while 8192 would make 65536
    // and wrap to 0.
    if (xy64.size() != 64 || idLen > 8191) return false;
    Group g = sm2Group();
    BnCtx ctx(BN_CTX_new());
    Bn p(BN_new()), a(BN_new()), b(BN_new());
    if (!g || !ctx || !p || !a || !b) return false;
    if (EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), ctx.get()) != 1) return false;
    uint8_t buf[32 * 4];
    if (BN_bn2binpad(a.get(), buf, 32) != 32 || BN_bn2binpad(b.get(), buf + 32, 32) != 32) return false;
    if (!pointToXY(g.get(), EC_GROUP_get0_generator(g.get()), buf + 64, ctx.get())) return false;
    Bytes m;
    // The length is counted in bits and written high byte first, so a 16-byte ID gives 128, stored
    // as 00 80.
    uint16_t entl = static_cast<uint16_t>(idLen * 8);
    m.push_back(static_cast<uint8_t>(entl >> 8));
    m.push_back(static_cast<uint8_t>(entl));
    if (idLen) m.insert(m.end(), id, id + idLen);
    m.insert(m.end(), buf, buf + sizeof buf);
    m.insert(m.end(), xy64.begin(), xy64.end());
    return sm3(m.data(), m.size(), z);
}

// Signs dgst exactly as passed. No ID is set and Z is not mixed in here, so the caller must
// already have hashed Z together with the message.
bool sm2SignDigest(EVP_PKEY* key, const uint8_t* dgst, size_t n, ECCSIGNATUREBLOB* sig) {
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return false;
    size_t len = 0;
    // The call without a buffer reports the maximum size. The second call sets len to the real
    // size, which can be smaller because DER drops leading zeros, so the parse below uses len and
    // not der.size().
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, dgst, n) != 1) return false;
    Bytes der(len);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &len, dgst, n) != 1) return false;
    const uint8_t* p = der.data();
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    if (!s) return false;
    std::memset(sig, 0, sizeof *sig);
    // r and s go right-aligned into the last 32 bytes of their fields, padded where DER had
    // shortened them.
    bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(s), sig->r + 32, 32) == 32 &&
              BN_bn2binpad(ECDSA_SIG_get0_s(s), sig->s + 32, 32) == 32;
    ECDSA_SIG_free(s);
    return ok;
}

// The upper halves of r and s must be zero. Ignoring them would let many different blobs pass as
// the same signature.
bool sm2VerifyDigest(EVP_PKEY* key, const uint8_t* dgst, size_t n, const ECCSIGNATUREBLOB* sig) {
    for (int i = 0; i < 32; ++i)
        if (sig->r[i] || sig->s[i]) return false;
    Bytes der, seq;
    // OpenSSL expects the DER form, so the fixed-width r and s are turned back into minimal
    // integers inside a SEQUENCE.
    derUInt(seq, sig->r + 32, 32);
    derUInt(seq, sig->s + 32, 32);
    derTlv(der, 0x30, seq.data(), seq.size());
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
    return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), dgst, n) == 1;
}

// Splits an SM2 ciphertext, a SEQUENCE of x, y, a 32-byte hash and the encrypted bytes, in that
// order. Bytes after the SEQUENCE or after its last member are refused. The output vectors may be
// partly filled when the result is false.
bool sm2ParseDer(const uint8_t* der, size_t n, Bytes& x64, Bytes& y64, Bytes& hash32, Bytes& c2) {
    const uint8_t* p = der;
    const uint8_t* end = der + n;
    const uint8_t *seq, *c;
    size_t seqLen, len;
    if (!derRead(p, end, 0x30, seq, seqLen) || p != end) return false;
    // From here the cursor and its end cover only the SEQUENCE's content, so no member can reach
    // beyond it.
    p = seq;
    end = seq + seqLen;
    x64.assign(64, 0);
    y64.assign(64, 0);
    if (!derRead(p, end, 0x02, c, len) || !intToFixed(c, len, x64.data() + 32, 32)) return false;
    if (!derRead(p, end, 0x02, c, len) || !intToFixed(c, len, y64.data() + 32, 32)) return false;
    if (!derRead(p, end, 0x04, c, len) || len != 32) return false;
    hash32.assign(c, c + len);
    if (!derRead(p, end, 0x04, c, len) || len == 0) return false;
    c2.assign(c, c + len);
    return p == end;
}

// The caller must provide room for n bytes starting at out->Cipher, since the ciphertext is as
// long as the plaintext. Empty input fails, because sm2ParseDer refuses an empty last member.
bool sm2Encrypt(EVP_PKEY* pub, const uint8_t* in, size_t n, ECCCIPHERBLOB* out) {
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1) return false;
    size_t len = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, n) != 1) return false;
    Bytes der(len);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, in, n) != 1) return false;
    Bytes x, y, h, c2;
    // Checking that c2 has n bytes keeps the final memcpy within the space the caller sized from
    // n.
    if (!sm2ParseDer(der.data(), len, x, y, h, c2) || c2.size() != n) return false;
    std::memcpy(out->XCoordinate, x.data(), 64);
    std::memcpy(out->YCoordinate, y.data(), 64);
    std::memcpy(out->HASH, h.data(), 32);
    out->CipherLen = static_cast<ULONG>(n);
    std::memcpy(reinterpret_cast<uint8_t*>(out) + offsetof(ECCCIPHERBLOB, Cipher), c2.data(), n);
    return true;
}

// Rebuilds the DER ciphertext that sm2ParseDer takes apart and lets OpenSSL decrypt it and compare
// the hash. plain changes only on success.
bool sm2Decrypt(EVP_PKEY* key, const uint8_t* x64, const uint8_t* y64, const uint8_t* hash32, const uint8_t* c2,
                size_t c2Len, SecBytes& plain) {
    if (c2Len == 0) return false;
    for (int i = 0; i < 32; ++i)
        if (x64[i] || y64[i]) return false;
    Bytes seq, der;
    derUInt(seq, x64 + 32, 32);
    derUInt(seq, y64 + 32, 32);
    derTlv(seq, 0x04, hash32, 32);
    derTlv(seq, 0x04, c2, c2Len);
    derTlv(der, 0x30, seq.data(), seq.size());
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) return false;
    size_t len = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) != 1) return false;
    // The first call gives an upper bound for the plaintext; the real length arrives with the
    // second call and the buffer is cut to it.
    SecBytes out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, der.data(), der.size()) != 1) {
        // A ciphertext that does not decrypt is an ordinary outcome, so its entries are removed
        // from the thread's error queue before a later caller can mistake them for its own.
        ERR_clear_error();
        return false;
    }
    out.resize(len);
    plain.swap(out);
    return true;
}

// Both sides reach the same U: t is the private counterpart of the own public key plus x1' times
// the own temporary one, and the peer's sum is built the same way from its public points. Each
// side thus multiplies its secret t by the other's sum.
bool sm2KeyExchange(bool sponsor, const SecBytes& ownPriv, const Bytes& ownPub, const SecBytes& ownTempPriv,
                    const Bytes& ownTempPub, const Bytes& peerPub, const Bytes& peerTempPub, const uint8_t zA[32],
                    const uint8_t zB[32], size_t klen, SecBytes& key) {
    (void)ownPub;
    (void)sponsor;
    if (ownPriv.size() != 32 || ownTempPriv.size() != 32 || ownTempPub.size() != 64 || peerPub.size() != 64 ||
        peerTempPub.size() != 64 || klen == 0)
        return false;
    Group g = sm2Group();
    BnCtx ctx(BN_CTX_new());
    if (!g || !ctx) return false;
    const BIGNUM* n = EC_GROUP_get0_order(g.get());
    // x' = 2^w + (x mod 2^w), w = 127 for the 256-bit order
    auto xbar = [&](const uint8_t* xy) -> Bn {
        Bn x(BN_bin2bn(xy, 32, nullptr));
        // The low 127 bits are kept and bit 127 is set, so the result lies between 2^127 and 2^128
        // - 1. On a small scale with w = 3, x = 29 (11101) keeps 101 and becomes 1101, which is
        // 13.
        if (!x || !BN_mask_bits(x.get(), 127) || !BN_set_bit(x.get(), 127)) return nullptr;
        return x;
    };
    Bn d(BN_bin2bn(ownPriv.data(), 32, BN_secure_new()));
    Bn r(BN_bin2bn(ownTempPriv.data(), 32, BN_secure_new()));
    Bn x1 = xbar(ownTempPub.data());
    Bn x2 = xbar(peerTempPub.data());
    Bn t(BN_secure_new());
    if (!d || !r || !x1 || !x2 || !t) return false;
    // t = (d + x1' * r) mod n
    if (BN_mod_mul(t.get(), x1.get(), r.get(), n, ctx.get()) != 1) return false;
    if (BN_mod_add(t.get(), t.get(), d.get(), n, ctx.get()) != 1) return false;
    // Both peer points are checked against the curve before the secret t is applied, because the
    // point arithmetic is only meaningful there.
    Point peer = pointFromXY(g.get(), peerPub.data(), ctx.get());
    Point peerTemp = pointFromXY(g.get(), peerTempPub.data(), ctx.get());
    if (!peer || !peerTemp) return false;
    // U = [t](P + [x2']R), the cofactor is 1
    Point sum(EC_POINT_new(g.get()));
    Point u(EC_POINT_new(g.get()));
    if (!sum || !u) return false;
    // The null third argument leaves out the generator term, so this is purely x2' times the
    // peer's temporary point.
    if (EC_POINT_mul(g.get(), sum.get(), nullptr, peerTemp.get(), x2.get(), ctx.get()) != 1) return false;
    if (EC_POINT_add(g.get(), sum.get(), sum.get(), peer.get(), ctx.get()) != 1) return false;
    if (EC_POINT_mul(g.get(), u.get(), nullptr, sum.get(), t.get(), ctx.get()) != 1) return false;
    uint8_t xy[64];
    // If U is the point at infinity, pointToXY fails and no key is produced.
    if (!pointToXY(g.get(), u.get(), xy, ctx.get())) return false;
    // K = KDF(xU || yU || ZA || ZB, klen)
    SecBytes z(xy, xy + 64);
    OPENSSL_cleanse(xy, sizeof xy);
    // zA and zB are hashed in the order given, whichever side is calling. Both sides must pass
    // them in the same order, or their keys differ.
    z.insert(z.end(), zA, zA + 32);
    z.insert(z.end(), zB, zB + 32);
    SecBytes out;
    // Each round hashes z followed by a 4-byte big-endian counter starting at 1, and adds 32
    // bytes. For klen = 48 two rounds give 64 bytes, and the resize below cuts them to 48.
    for (uint32_t ct = 1; out.size() < klen; ++ct) {
        SecBytes m = z;
        for (int s = 24; s >= 0; s -= 8) m.push_back(static_cast<uint8_t>(ct >> s));
        uint8_t h[32];
        if (!sm3(m.data(), m.size(), h)) return false;
        out.insert(out.end(), h, h + 32);
        OPENSSL_cleanse(h, sizeof h);
    }
    out.resize(klen);
    key.swap(out);
    return true;
}

// ---------------------------------------------------------------------------------------
// RSA

bool isRsa(EVP_PKEY* key) { return key && EVP_PKEY_is_a(key, "RSA"); }

// The cast matters: EVP_PKEY_Q_keygen reads the bit count from its variable arguments as a size_t,
// and an unsigned int may be narrower.
PKey rsaGenerate(unsigned bits) { return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))); }

PKey rsaFromDer(const SecBytes& der) {
    // The decoder advances the pointer it is given, so it works on a copy and der itself stays as
    // it was.
    const unsigned char* p = der.data();
    EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    return PKey(k);
}

bool rsaToDer(EVP_PKEY* key, SecBytes& der) {
    unsigned char* p = nullptr;
    int len = i2d_PrivateKey(key, &p);
    if (len <= 0) return false;
    der.assign(p, p + len);
    // i2d_PrivateKey allocated this buffer and it holds the whole private key in plain form, so it
    // is wiped as it is released.
    OPENSSL_clear_free(p, static_cast<size_t>(len));
    return true;
}

// A null key yields 0, which the blob writers below reject as a size.
unsigned rsaBits(EVP_PKEY* key) { return key ? static_cast<unsigned>(EVP_PKEY_get_bits(key)) : 0; }

namespace {
// Writes a key value big-endian in exactly width bytes, with zeros in front: the exponent 65537 in
// 4 bytes is 00 01 00 01. It fails when the key lacks the value or the value does not fit.
bool getBn(EVP_PKEY* key, const char* name, uint8_t* out, size_t width) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
    Bn b(raw);
    if (static_cast<size_t>(BN_num_bytes(b.get())) > width) return false;
    return BN_bn2binpad(b.get(), out, static_cast<int>(width)) == static_cast<int>(width);
}

// Every RSA value sits at the start of its field, big-endian: the modulus and the private
// exponent in BitLen/8 bytes, the CRT values in BitLen/16 (the PublicExponent in all 4).
void putModulus(const uint8_t* be, size_t n, uint8_t* field) {
    // The whole field is cleared first, so the bytes behind a modulus shorter than the maximum are
    // zero. n must not exceed MAX_RSA_MODULUS_LEN.
    std::memset(field, 0, MAX_RSA_MODULUS_LEN);
#ifdef SOFTSKF_RSA_MODULUS_REVERSED
    // In this build variant the modulus is stored least significant byte first, still within the
    // first n bytes. Only the modulus is affected, and getModulus has to mirror the choice.
    for (size_t i = 0; i < n; ++i) field[i] = be[n - 1 - i];
#else
    std::memcpy(field, be, n);
#endif
}

void getModulus(const uint8_t* field, size_t n, uint8_t* be) {
#ifdef SOFTSKF_RSA_MODULUS_REVERSED
    for (size_t i = 0; i < n; ++i) be[i] = field[n - 1 - i];
#else
    std::memcpy(be, field, n);
#endif
}

// Takes either a public or a private blob, with the other pointer null; a non-null pub decides
// which fields are read.
PKey rsaFromParams(const RSAPUBLICKEYBLOB* pub, const RSAPRIVATEKEYBLOB* priv) {
    ULONG bits = pub ? pub->BitLen : priv->BitLen;
    // The upper limit protects the mod buffer. A private blob needs a multiple of 16 because its
    // CRT values take half the modulus length: 1032 bits would be 129 bytes, and h would round
    // down to 64.
    if (bits < 512 || bits > MAX_RSA_MODULUS_LEN * 8 || bits % (priv ? 16 : 8)) return nullptr;
    size_t n = bits / 8, h = n / 2;
    uint8_t mod[MAX_RSA_MODULUS_LEN];
    getModulus(pub ? pub->Modulus : priv->Modulus, n, mod);
    const uint8_t* e = pub ? pub->PublicExponent : priv->PublicExponent;
    Bld bld(OSSL_PARAM_BLD_new());
    // The parameter builder stores only pointers to the numbers, so they are kept alive here until
    // OSSL_PARAM_BLD_to_param has copied them.
    std::vector<Bn> keep;
    auto push = [&](const char* name, const uint8_t* p, size_t len, bool secure) {
        // Private values are placed in secure-heap numbers, which also makes the builder put their
        // copies in secure memory.
        Bn b(BN_bin2bn(p, static_cast<int>(len), secure ? BN_secure_new() : nullptr));
        if (!b) return false;
        bool ok = OSSL_PARAM_BLD_push_BN(bld.get(), name, b.get()) == 1;
        keep.push_back(std::move(b));
        return ok;
    };
    if (!bld || !push(OSSL_PKEY_PARAM_RSA_N, mod, n, false) || !push(OSSL_PKEY_PARAM_RSA_E, e, 4, false))
        return nullptr;
    if (priv) {
        if (!push(OSSL_PKEY_PARAM_RSA_D, priv->PrivateExponent, n, true) ||
            !push(OSSL_PKEY_PARAM_RSA_FACTOR1, priv->Prime1, h, true) ||
            !push(OSSL_PKEY_PARAM_RSA_FACTOR2, priv->Prime2, h, true) ||
            !push(OSSL_PKEY_PARAM_RSA_EXPONENT1, priv->Prime1Exponent, h, true) ||
            !push(OSSL_PKEY_PARAM_RSA_EXPONENT2, priv->Prime2Exponent, h, true) ||
            !push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, priv->Coefficient, h, true))
            return nullptr;
    }
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    PKey k(key);
    // A modulus with leading zero bits is shorter than its BitLen claims. For example, 2048
    // declared bits with the top bit clear count as 2047 and are refused.
    if (rsaBits(k.get()) != bits) return nullptr;
    if (priv) {
        // A private blob whose parts do not belong together is refused here, not at first use.
        PCtx chk(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
        if (!chk || EVP_PKEY_pairwise_check(chk.get()) != 1) {
            ERR_clear_error();
            return nullptr;
        }
    }
    return k;
}
}  // namespace

// The blob is zeroed first and filled step by step, so its contents count only when the result is
// true. An exponent longer than MAX_RSA_EXPONENT_LEN makes the export fail.
bool rsaPubToBlob(EVP_PKEY* key, RSAPUBLICKEYBLOB* blob) {
    std::memset(blob, 0, sizeof *blob);
    unsigned bits = rsaBits(key);
    if (bits == 0 || bits > MAX_RSA_MODULUS_LEN * 8 || bits % 8) return false;
    uint8_t mod[MAX_RSA_MODULUS_LEN];
    if (!getBn(key, OSSL_PKEY_PARAM_RSA_N, mod, bits / 8)) return false;
    blob->AlgID = SGD_RSA;
    blob->BitLen = bits;
    putModulus(mod, bits / 8, blob->Modulus);
    return getBn(key, OSSL_PKEY_PARAM_RSA_E, blob->PublicExponent, MAX_RSA_EXPONENT_LEN);
}

bool rsaPrivToBlob(EVP_PKEY* key, RSAPRIVATEKEYBLOB* blob) {
    std::memset(blob, 0, sizeof *blob);
    unsigned bits = rsaBits(key);
    // Multiples of 16 are required so that h is exactly half of n, the same rule rsaFromParams
    // applies when reading the blob back.
    if (bits == 0 || bits > MAX_RSA_MODULUS_LEN * 8 || bits % 16) return false;
    size_t n = bits / 8, h = n / 2;
    uint8_t mod[MAX_RSA_MODULUS_LEN];
    if (!getBn(key, OSSL_PKEY_PARAM_RSA_N, mod, n)) return false;
    blob->AlgID = SGD_RSA;
    blob->BitLen = bits;
    putModulus(mod, n, blob->Modulus);
    // The chain stops at the first value that is missing or too long. A public-only key therefore
    // fails at the private exponent, after the modulus and public exponent have already been
    // written.
    return getBn(key, OSSL_PKEY_PARAM_RSA_E, blob->PublicExponent, MAX_RSA_EXPONENT_LEN) &&
           getBn(key, OSSL_PKEY_PARAM_RSA_D, blob->PrivateExponent, n) &&
           getBn(key, OSSL_PKEY_PARAM_RSA_FACTOR1, blob->Prime1, h) &&
           getBn(key, OSSL_PKEY_PARAM_RSA_FACTOR2, blob->Prime2, h) &&
           getBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, blob->Prime1Exponent, h) &&
           getBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, blob->Prime2Exponent, h) &&
           getBn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob->Coefficient, h);
}

// Null is caught here because rsaFromParams would take a null pub to mean that a private blob was
// passed.
PKey rsaFromPubBlob(const RSAPUBLICKEYBLOB* blob) { return blob ? rsaFromParams(blob, nullptr) : nullptr; }

PKey rsaFromPrivBlob(const RSAPRIVATEKEYBLOB* blob) { return blob ? rsaFromParams(nullptr, blob) : nullptr; }

// Signs or decrypts with the given padding. No digest is set, so when signing, the input is padded
// as it stands and any DigestInfo prefix must already be in it. out changes only on success.
bool rsaPrivateOp(EVP_PKEY* key, int pad, bool sign, const uint8_t* in, size_t n, SecBytes& out) {
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) return false;
    if ((sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1) return false;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pad) != 1) return false;
    size_t len = 0;
    int rc = sign ? EVP_PKEY_sign(ctx.get(), nullptr, &len, in, n) : EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, n);
    if (rc != 1) return false;
    SecBytes buf(len);
    rc = sign ? EVP_PKEY_sign(ctx.get(), buf.data(), &len, in, n) : EVP_PKEY_decrypt(ctx.get(), buf.data(), &len, in, n);
    if (rc != 1) {
        ERR_clear_error();
        return false;
    }
    // Removing the padding makes a decrypted message shorter than the size first reported, so the
    // buffer is trimmed to the final len.
    buf.resize(len);
    out.swap(buf);
    return true;
}

// When verifying, in is the signed data, sig the signature, and out is left alone. When
// encrypting, in is the plaintext, and sig and sigLen are not read.
bool rsaPublicOp(EVP_PKEY* key, int pad, bool verify, const uint8_t* in, size_t n, const uint8_t* sig, size_t sigLen,
                 Bytes& out) {
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) return false;
    if (verify) {
        if (EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pad) != 1) return false;
        int rc = EVP_PKEY_verify(ctx.get(), sig, sigLen, in, n);
        // The result is saved first, then the error queue is emptied, so a mismatched signature
        // leaves no entries behind.
        ERR_clear_error();
        return rc == 1;
    }
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pad) != 1) return false;
    size_t len = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, n) != 1) return false;
    Bytes buf(len);
    if (EVP_PKEY_encrypt(ctx.get(), buf.data(), &len, in, n) != 1) {
        ERR_clear_error();
        return false;
    }
    buf.resize(len);
    out.swap(buf);
    return true;
}

// ---------------------------------------------------------------------------------------
// SM4, PIN derivation, sealing

const EVP_CIPHER* sm4Cipher(ULONG alg) {
    // The returned cipher is a shared constant that nobody frees. Null means the algorithm is not
    // one of these four modes, so callers have to test for it.
    switch (alg) {
    case SGD_SM4_ECB: return EVP_sm4_ecb();
    case SGD_SM4_CBC: return EVP_sm4_cbc();
    case SGD_SM4_CFB: return EVP_sm4_cfb128();
    case SGD_SM4_OFB: return EVP_sm4_ofb();
    default: return nullptr;
    }
}

// Processes whole 16-byte blocks without padding, so the output is as long as the input and other
// lengths are refused.
bool sm4EcbRaw(const SecBytes& key, bool enc, const uint8_t* in, size_t n, SecBytes& out) {
    if (key.size() != 16 || n % 16) return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr, enc ? 1 : 0) != 1)
        return false;
    // Padding is on by default in EVP. Left on, encryption would add a 16-byte block and
    // decryption would try to strip one from data that has none.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    SecBytes buf(n + 16);
    int l1 = 0, l2 = 0;
    if (EVP_CipherUpdate(ctx.get(), buf.data(), &l1, in, static_cast<int>(n)) != 1) return false;
    if (EVP_CipherFinal_ex(ctx.get(), buf.data() + l1, &l2) != 1) return false;
    buf.resize(static_cast<size_t>(l1 + l2));
    out.swap(buf);
    return true;
}

// One PBKDF2 run gives 64 bytes: the first 32 become the verifier and the last 32 the kek, which
// has the key length seal requires. Changing the salt, iteration count, hash or split changes
// both, so stored verifiers and anything sealed under the kek would no longer match.
bool pinDerive(const char* pin, const Bytes& salt, uint32_t iter, SecBytes& verifier, SecBytes& kek) {
    if (!pin || salt.empty() || iter == 0) return false;
    uint8_t out[64];
    if (PKCS5_PBKDF2_HMAC(pin, static_cast<int>(std::strlen(pin)), salt.data(), static_cast<int>(salt.size()),
                          static_cast<int>(iter), EVP_sha256(), sizeof out, out) != 1)
        return false;
    verifier.assign(out, out + 32);
    kek.assign(out + 32, out + 64);
    OPENSSL_cleanse(out, sizeof out);
    return true;
}

// Output is the 12-byte IV, n bytes of ciphertext and the 16-byte tag, so 32 bytes of input become
// 60. aad is authenticated but not stored, so unseal must be given the identical string.
bool seal(const SecBytes& key, const std::string& aad, const uint8_t* in, size_t n, Bytes& out) {
    if (key.size() != 32) return false;
    uint8_t iv[12];
    // Every call draws a new IV, because GCM loses its protection when an IV repeats under the
    // same key.
    if (!randomBytes(iv, sizeof iv)) return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv) != 1) return false;
    int l = 0;
    // A null output buffer tells EVP that this is associated data, which has to be fed in before
    // any plaintext.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &l, reinterpret_cast<const uint8_t*>(aad.data()),
                                          static_cast<int>(aad.size())) != 1)
        return false;
    Bytes buf(12 + n + 16);
    std::memcpy(buf.data(), iv, 12);
    if (EVP_EncryptUpdate(ctx.get(), buf.data() + 12, &l, in, static_cast<int>(n)) != 1) return false;
    int l2 = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), buf.data() + 12 + l, &l2) != 1) return false;
    // The tag exists only after the final call. GCM neither pads nor buffers, so the ciphertext is
    // exactly n bytes and the tag goes right behind it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, buf.data() + 12 + n) != 1) return false;
    out.swap(buf);
    return true;
}

bool unseal(const SecBytes& key, const std::string& aad, const Bytes& in, SecBytes& out) {
    // 28 is the IV plus the tag. An input of exactly that size is valid and opens to an empty
    // plaintext.
    if (key.size() != 32 || in.size() < 28) return false;
    size_t n = in.size() - 28;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The IV is read straight from the front of the input; 12 bytes is the default IV length for
    // GCM.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), in.data()) != 1) return false;
    int l = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &l, reinterpret_cast<const uint8_t*>(aad.data()),
                                          static_cast<int>(aad.size())) != 1)
        return false;
    SecBytes buf(n + 16);
    if (EVP_DecryptUpdate(ctx.get(), buf.data(), &l, in.data() + 12, static_cast<int>(n)) != 1) return false;
    Bytes tag(in.end() - 16, in.end());
    // The expected tag must be set before the final call, which is where it is compared.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) return false;
    int l2 = 0;
    // Until this succeeds the bytes in buf are unverified. They are handed to out only afterwards,
    // so a wrong key, a different aad or altered data leaves out unchanged.
    if (EVP_DecryptFinal_ex(ctx.get(), buf.data() + l, &l2) != 1) return false;
    buf.resize(n);
    out.swap(buf);
    return true;
}

// ---------------------------------------------------------------------------------------
// Handle objects holding OpenSSL state

KeyObj::~KeyObj() {
    // The object owns ctx. Code that frees the context earlier must also set the pointer to null,
    // or it would be freed twice.
    if (ctx) EVP_CIPHER_CTX_free(ctx);
}
HashObj::~HashObj() {
    if (ctx) EVP_MD_CTX_free(ctx);
}
MacObj::~MacObj() {
    // The MAC state is a cipher context and not a digest context, so it needs the cipher's free
    // function.
    if (ctx) EVP_CIPHER_CTX_free(ctx);
}

}  // namespace softskf
