/*
 * Wraps OpenSSL for Base64, digests, block ciphers, RSA and certificate checks, and builds
 * encrypted settings text on top of them. Binary data travels in std::string; the functions that
 * return a string give an empty one on failure, while the RSA and certificate checks return 0 or a
 * QX_ERR code. Digest names and OIDs become algorithm numbers through one table, and the numbers
 * become OpenSSL digests in one switch, so both need an entry for a new algorithm. Encryption and
 * decryption share a single routine that picks the cipher, checks key and IV lengths and runs the
 * data through. The settings functions fetch their key under a mutex from a cached key file, then
 * use that routine and the Base64 pair.
 */
#include "QXUtils.h"
#include "UtilsInternal.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/provider.h>

namespace {
// These deleters let unique_ptr release OpenSSL objects on every early return; unique_ptr skips
// them for a null pointer.
struct CtxFree { void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
struct PKeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct PKeyCtxFree { void operator()(EVP_PKEY_CTX* k) const { EVP_PKEY_CTX_free(k); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct SigFree { void operator()(X509_SIG* s) const { X509_SIG_free(s); } };

// Null means an algorithm number without a digest here; callers test for it before using the
// result.
const EVP_MD* mdFor(int alg) {
    switch (alg) {
    case QX_HASH_SHA1: return EVP_sha1();
    case QX_HASH_SM3: return EVP_sm3();
    case QX_HASH_SHA256: return EVP_sha256();
    case QX_HASH_SHA384: return EVP_sha384();
    case QX_HASH_SHA512: return EVP_sha512();
    case QX_HASH_MD5: return EVP_md5();
    default: return nullptr;
    }
}

// Parses one DER certificate; the caller owns the result and must free it.
X509* certFromB64(const std::string& b64) {
    std::string der = WRX_Base64Decode(b64);
    if (der.empty()) return nullptr;
    const unsigned char* p = (const unsigned char*)der.data();
    X509* x = d2i_X509(nullptr, &p, (long)der.size());
    // d2i_X509 moves p past what it parsed, so p must end exactly at the end of the data. A
    // certificate of 800 bytes followed by one stray byte leaves p at 800 of 801 and is refused.
    if (x && p != (const unsigned char*)der.data() + der.size()) {
        X509_free(x);
        return nullptr;
    }
    return x;
}
}  // namespace

// ---- Base64 ------------------------------------------------------------------------------

// OpenSSL's block coders take int lengths: longer data goes through in whole groups.
const size_t kCodeChunk = (size_t)3 << 28;   // bytes, a multiple of 3; its text a multiple of 4

std::string WRX_Base64Encode(const unsigned char* data, size_t len) {
    if (!data || len == 0) return std::string();
    std::string out;
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. For len 4 that is 4 * 2 + 1 = 9; the NUL is cut off again by the
    // resize to done.
    out.resize(4 * ((len + 2) / 3) + 1);
    size_t done = 0;
    // Each chunk but the last is a multiple of 3 bytes, so '=' padding can appear only at the very
    // end and the joined pieces equal one single encoding.
    for (size_t off = 0; off < len; off += kCodeChunk) {
        size_t n = std::min(kCodeChunk, len - off);
        int w = EVP_EncodeBlock((unsigned char*)&out[done], data + off, (int)n);
        if (w <= 0) return std::string();
        done += (size_t)w;
    }
    out.resize(done);
    return out;
}

std::string WRX_Base64Encode(const std::string& data) {
    return WRX_Base64Encode((const unsigned char*)data.data(), data.size());
}

// Skips blanks and line breaks, but any other character outside the alphabet fails the whole text.
// Empty input and bad input both give an empty string.
std::string WRX_Base64Decode(const std::string& text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (c == ' ' || c == '\r' || c == '\n' || c == '\t') continue;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || c == '=';
        if (!ok) return std::string();
        clean += c;
    }
    if (clean.empty() || clean.size() % 4 != 0) return std::string();
    // The length is at least 4 here, so looking at the last two characters is in range. "TQ=="
    // gives pad 2; "AB=C" gives pad 1 but its first '=' is at 2, before 4 - 1 = 3, and is refused.
    size_t pad = 0;
    if (clean[clean.size() - 1] == '=') ++pad;
    if (clean[clean.size() - 2] == '=') ++pad;
    // '=' only at the end.
    if (clean.find('=') < clean.size() - pad) return std::string();
    std::string out;
    out.resize(clean.size() / 4 * 3);
    // The text counterpart of kCodeChunk, a multiple of 4, so no group of four characters is split
    // between two calls.
    const size_t textChunk = kCodeChunk / 3 * 4;
    size_t done = 0;
    for (size_t off = 0; off < clean.size(); off += textChunk) {
        size_t n = std::min(textChunk, clean.size() - off);
        int r = EVP_DecodeBlock((unsigned char*)&out[done], (const unsigned char*)clean.data() + off, (int)n);
        if (r < 0) return std::string();
        done += (size_t)r;
    }
    // EVP_DecodeBlock counts padding as zero bytes: "TQ==" decodes to 3 bytes, and taking off pad
    // 2 leaves the one real byte.
    out.resize(done - pad);
    return out;
}

// ---- digests -----------------------------------------------------------------------------

std::string WRX_Digest(const std::string& data, int alg) {
    // The result is raw bytes, not hex: 32 of them for SHA-256. Empty data is valid input and has
    // a digest of its own, so an empty result means failure.
    const EVP_MD* md = mdFor(alg);
    if (!md) return std::string();
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(data.data(), data.size(), buf, &n, md, nullptr)) return std::string();
    return std::string((char*)buf, n);
}

std::string WRX_DigestFile(const std::string& path, int alg) {
    const EVP_MD* md = mdFor(alg);
    if (!md) return std::string();
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::string();
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr)) return std::string();
    char buf[65536];
    // The last read usually comes up short and puts the stream in a failed state, yet gcount still
    // holds its bytes. A file of 100000 bytes is hashed as 65536 and then 34464.
    while (f) {
        f.read(buf, sizeof buf);
        if (f.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf, (size_t)f.gcount());
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_DigestFinal_ex(ctx.get(), out, &n)) return std::string();
    return std::string((char*)out, n);
}

std::string WRX_DigestFileW(const std::wstring& path, int alg) { return WRX_DigestFile(WRX_WideCharToUtf8(path), alg); }

namespace {
// Maps several spellings to one digest: plain names, the digest's own OID, and the OID of a
// signature algorithm that uses it. For example, 1.2.840.113549.1.1.11 (SHA-256 with RSA) leads to
// QX_HASH_SHA256.
struct HashName { const char* name; int alg; };
const HashName kHashNames[] = {
    {"1.3.14.3.2.26", QX_HASH_SHA1},           {"SHA1", QX_HASH_SHA1},
    {"SHA-1", QX_HASH_SHA1},                   {"1.2.840.113549.1.1.5", QX_HASH_SHA1},
    {"2.16.840.1.101.3.4.2.1", QX_HASH_SHA256}, {"SHA256", QX_HASH_SHA256},
    {"SHA-256", QX_HASH_SHA256},               {"1.2.840.113549.1.1.11", QX_HASH_SHA256},
    {"2.16.840.1.101.3.4.2.2", QX_HASH_SHA384}, {"SHA384", QX_HASH_SHA384},
    {"1.2.840.113549.1.1.12", QX_HASH_SHA384},
    {"2.16.840.1.101.3.4.2.3", QX_HASH_SHA512}, {"SHA512", QX_HASH_SHA512},
    {"1.2.840.113549.1.1.13", QX_HASH_SHA512},
    {"1.2.156.10197.1.401", QX_HASH_SM3},      {"SM3", QX_HASH_SM3},
    {"1.2.156.10197.1.501", QX_HASH_SM3},
    {"1.2.840.113549.2.5", QX_HASH_MD5},       {"MD5", QX_HASH_MD5},
    {"1.2.840.113549.1.1.4", QX_HASH_MD5},
};
}  // namespace

int WRX_GetHashAlgByName(const std::string& name) {
    for (const auto& h : kHashNames)
        if (WRX_Compare(name, h.name, true) == 0) return h.alg;
    return QX_HASH_UNKNOWN;
}

// Gives the OID of the digest itself, not of a signature algorithm. Each one is also in
// kHashNames, so WRX_GetHashAlgByName turns it back into the same number.
std::string WRX_GetHashOid(int alg) {
    switch (alg) {
    case QX_HASH_SHA1: return "1.3.14.3.2.26";
    case QX_HASH_SM3: return "1.2.156.10197.1.401";
    case QX_HASH_SHA256: return "2.16.840.1.101.3.4.2.1";
    case QX_HASH_SHA384: return "2.16.840.1.101.3.4.2.2";
    case QX_HASH_SHA512: return "2.16.840.1.101.3.4.2.3";
    case QX_HASH_MD5: return "1.2.840.113549.2.5";
    default: return std::string();
    }
}

// An empty result means failure unless n was 0.
std::string WRX_GenRand(size_t n) {
    std::string out(n, '\0');
    if (n && RAND_bytes((unsigned char*)&out[0], (int)n) != 1) return std::string();
    return out;
}

// ---- symmetric ---------------------------------------------------------------------------

namespace {
// Expects the IV that will really be used, because QX_MODE_ECB_OR_CBC is settled by it: CBC when
// there is one, ECB when it is empty. Any mode other than that and QX_MODE_CBC gives null.
const EVP_CIPHER* cipherFor(const QXEncDecCTX& ctx, const std::string& iv) {
    bool cbc = ctx.mode == QX_MODE_CBC || (ctx.mode == QX_MODE_ECB_OR_CBC && !iv.empty());
    bool ecb = ctx.mode == QX_MODE_ECB_OR_CBC && iv.empty();
    if (!cbc && !ecb) return nullptr;
    switch (ctx.alg) {
    case QX_ALG_DES: return cbc ? EVP_des_cbc() : EVP_des_ecb();
    case QX_ALG_3DES: return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    case QX_ALG_AES128: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case QX_ALG_SM4: return cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
    default: return nullptr;
    }
}

std::string runCipher(bool enc, const std::string& data, const std::string& key, const std::string& ivIn,
                      const QXEncDecCTX& ctx) {
    // An IV passed as an argument wins over the one in ctx. This has to be settled before
    // cipherFor, which may choose the mode by it.
    std::string iv = ivIn.empty() ? ctx.iv : ivIn;
    const EVP_CIPHER* c = cipherFor(ctx, iv);
    if (!c) return std::string();
    // Keys are neither padded nor cut: the length must match exactly, such as 24 bytes for 3DES or
    // 16 for SM4.
    if ((int)key.size() != EVP_CIPHER_get_key_length(c)) return std::string();
    int ivLen = EVP_CIPHER_get_iv_length(c);
    // ECB ciphers report an IV length of 0 and skip this block. For CBC the IV must be exactly one
    // block, 8 bytes for DES and 3DES and 16 for AES and SM4.
    if (ivLen > 0) {
        if (iv.empty()) iv.assign((size_t)ivLen, '\0');
        if ((int)iv.size() != ivLen) return std::string();
    }
    // Ciphertext is always whole blocks, at least one, because padding is added even to empty
    // text. Encryption takes any length. A block that holds nothing but padding decrypts to an
    // empty string, which callers can't tell from a failure.
    if (!enc && (data.empty() || data.size() % (size_t)EVP_CIPHER_get_block_size(c) != 0)) return std::string();
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> cx(EVP_CIPHER_CTX_new());
    if (!cx) return std::string();
    if (ctx.alg == QX_ALG_DES) {
        // Single DES lives in OpenSSL 3's legacy provider.
        static std::once_flag once;
        // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so
        // both are loaded; with "legacy" alone the other algorithms would be lost. It must happen
        // before the cipher is initialised, and once is enough for the process.
        std::call_once(once, [] {
            OSSL_PROVIDER_load(nullptr, "default");
            OSSL_PROVIDER_load(nullptr, "legacy");
        });
    }
    if (!EVP_CipherInit_ex(cx.get(), c, nullptr, (const unsigned char*)key.data(),
                           ivLen > 0 ? (const unsigned char*)iv.data() : nullptr, enc ? 1 : 0))
        return std::string();
    // Padding adds at most one block, and the extra byte keeps the output position inside the
    // string. With 20 bytes under AES the buffer is 37: the update writes 16, the final call 16
    // more, and 32 are kept.
    std::string out(data.size() + (size_t)EVP_CIPHER_get_block_size(c) + 1, '\0');
    // EVP_CipherUpdate takes an int length: long data goes through in pieces.
    const size_t piece = (size_t)1 << 30;
    size_t done = 0;
    // The context carries chaining and any partial block from one call to the next, so cutting the
    // data into pieces doesn't alter the output. Empty data skips the loop and leaves all the work
    // to the final call.
    for (size_t off = 0; off < data.size(); off += piece) {
        int n = 0;
        size_t len = std::min(piece, data.size() - off);
        if (!EVP_CipherUpdate(cx.get(), (unsigned char*)&out[done], &n, (const unsigned char*)data.data() + off,
                              (int)len)) {
            OPENSSL_cleanse(&out[0], out.size());
            return std::string();
        }
        done += (size_t)n;
    }
    int n2 = 0;
    // Writes the last padded block when encrypting; when decrypting it checks and strips the
    // padding, so a wrong key usually shows up here. By then out may already hold decrypted text,
    // hence the wipe before returning.
    if (!EVP_CipherFinal_ex(cx.get(), (unsigned char*)&out[0] + done, &n2)) {
        OPENSSL_cleanse(&out[0], out.size());
        return std::string();
    }
    out.resize(done + (size_t)n2);
    return out;
}
}  // namespace

std::string WRX_EncryptData(const std::string& data, const std::string& key, const std::string& iv, QXEncDecCTX ctx) {
    return runCipher(true, data, key, iv, ctx);
}
std::string WRX_DecryptData(const std::string& data, const std::string& key, const std::string& iv, QXEncDecCTX ctx) {
    return runCipher(false, data, key, iv, ctx);
}

// These lengths must agree with the ciphers chosen in cipherFor, as runCipher refuses a key of any
// other size.
int WRX_GetKeyLength(QXEncDecCTX ctx) {
    switch (ctx.alg) {
    case QX_ALG_DES: return 8;
    case QX_ALG_3DES: return 24;
    case QX_ALG_AES128: return 16;
    case QX_ALG_SM4: return 16;
    default: return 0;
    }
}

// The length for CBC, whatever ctx.mode says; ECB uses no IV.
int WRX_GetIvLength(QXEncDecCTX ctx) {
    switch (ctx.alg) {
    case QX_ALG_DES: return 8;
    case QX_ALG_3DES: return 8;
    case QX_ALG_AES128: return 16;
    case QX_ALG_SM4: return 16;
    default: return 0;
    }
}

// ---- RSA helpers -------------------------------------------------------------------------

int WRX_RSAPriKeyDecrypt(const std::string& keyPemIn, const std::string& cipherB64, std::string& plain, bool useOwnKey) {
    // Cleared first so that a failed call can't leave an earlier result behind; it is filled only
    // by the swap at the end.
    plain.clear();
    std::string keyPem = keyPemIn;
    // The configured key file is a fallback: it is read only when no key was passed and the caller
    // allows it.
    if (keyPem.empty() && useOwnKey) {
        std::string file;
        WRX_GetConfigByKey("QXUtils", "OwnKeyFile", file, "");
        if (!file.empty()) keyPem = WRX_ReadAll(WRX_ExpandPath(file));
    }
    if (keyPem.empty()) return QX_ERR_EMPTY_PARAM;
    std::string cipher = WRX_Base64Decode(cipherB64);
    if (cipher.empty()) return QX_ERR_PARAM;
    // The BIO reads straight from keyPem without copying, so keyPem must stay alive and unchanged
    // until the key is parsed.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(keyPem.data(), (int)keyPem.size()));
    std::unique_ptr<EVP_PKEY, PKeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return QX_ERR_NO_CERT_OR_KEY;
    std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> pc(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t outLen = 0;
    // The call with a null output only asks for the largest possible size, 256 bytes for a
    // 2048-bit key. The second call does the decryption and sets outLen to the true length, to
    // which out is then trimmed.
    if (!pc || EVP_PKEY_decrypt_init(pc.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(pc.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_decrypt(pc.get(), nullptr, &outLen, (const unsigned char*)cipher.data(), cipher.size()) <= 0)
        return QX_ERR_DECRYPT_EMPTY;
    std::string out(outLen, '\0');
    if (EVP_PKEY_decrypt(pc.get(), (unsigned char*)&out[0], &outLen, (const unsigned char*)cipher.data(),
                         cipher.size()) <= 0)
        return QX_ERR_DECRYPT_EMPTY;
    out.resize(outLen);
    plain.swap(out);
    return 0;
}

namespace {
// The digest algorithm named inside a PKCS#1 v1.5 signature's DigestInfo.
int digestOfSignature(EVP_PKEY* pub, const std::string& signature) {
    // Opens the signature with the public key, parses the recovered bytes as a DigestInfo and
    // looks up its OID. The answer only says which digest to use; whether the signature matches
    // the data is decided later by EVP_DigestVerify.
    std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> pc(EVP_PKEY_CTX_new(pub, nullptr));
    if (!pc || EVP_PKEY_verify_recover_init(pc.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(pc.get(), RSA_PKCS1_PADDING) <= 0)
        return QX_HASH_UNKNOWN;
    size_t n = 0;
    if (EVP_PKEY_verify_recover(pc.get(), nullptr, &n, (const unsigned char*)signature.data(), signature.size()) <= 0)
        return QX_HASH_UNKNOWN;
    std::string di(n, '\0');
    if (EVP_PKEY_verify_recover(pc.get(), (unsigned char*)&di[0], &n, (const unsigned char*)signature.data(),
                                signature.size()) <= 0)
        return QX_HASH_UNKNOWN;
    const unsigned char* p = (const unsigned char*)di.data();
    std::unique_ptr<X509_SIG, SigFree> sig(d2i_X509_SIG(nullptr, &p, (long)n));
    if (!sig) return QX_HASH_UNKNOWN;
    const X509_ALGOR* algor = nullptr;
    X509_SIG_get0(sig.get(), &algor, nullptr);
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, algor);
    char oid[80];
    // The last argument 1 asks for the dotted number rather than a name, which is a form
    // kHashNames lists.
    if (!obj || OBJ_obj2txt(oid, sizeof oid, obj, 1) <= 0) return QX_HASH_UNKNOWN;
    return WRX_GetHashAlgByName(oid);
}
}  // namespace

int WRX_VerifyRSASignData(const std::string& certB64, const std::string& data, const std::string& signature,
                          const std::string& hashAlg) {
    std::unique_ptr<X509, X509Free> x(certFromB64(certB64));
    if (!x) return QX_ERR_NOT_CERT;
    // Borrowed from the certificate: it must not be freed and is valid only as long as x.
    EVP_PKEY* pub = X509_get0_pubkey(x.get());
    if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) return QX_ERR_NO_CERT_OR_KEY;
    int alg = QX_HASH_UNKNOWN;
    // A name given by the caller is binding: if the table doesn't know it, the call ends in
    // QX_ERR_PARAM without trying the signature or the certificate.
    if (!hashAlg.empty()) {
        alg = WRX_GetHashAlgByName(hashAlg);
    } else {
        // No algorithm given: the one the signer named in its DigestInfo, else the
        // certificate's own signature digest.
        alg = digestOfSignature(pub, signature);
        int mdNid = 0, pkNid = 0;
        // Splits a combined signature algorithm into digest and key type. A certificate signed
        // with sha256WithRSAEncryption gives the short name "SHA256", which the table maps to
        // QX_HASH_SHA256.
        if (alg == QX_HASH_UNKNOWN && OBJ_find_sigid_algs(X509_get_signature_nid(x.get()), &mdNid, &pkNid))
            alg = WRX_GetHashAlgByName(OBJ_nid2sn(mdNid));
    }
    const EVP_MD* md = mdFor(alg);
    if (!md) return QX_ERR_PARAM;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Set by EVP_DigestVerifyInit and owned by ctx, so it isn't freed here.
    EVP_PKEY_CTX* pc = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pc, md, nullptr, pub) != 1) return QX_ERR_PARAM;
    EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING);
    int r = EVP_DigestVerify(ctx.get(), (const unsigned char*)signature.data(), signature.size(),
                             (const unsigned char*)data.data(), data.size());
    // EVP_DigestVerify returns 1 only for a match; a mismatch (0) and an internal error (negative)
    // both become the signature error.
    return r == 1 ? 0 : (int)QX_ERR_RSA_SIGNATURE;
}

// Wraps a finished digest, as raw bytes, in a DER DigestInfo. Its size must fit the algorithm: a
// SHA-256 hash of 32 bytes becomes 51 bytes of DER and 68 Base64 characters.
std::string WRX_GenX509SIGDataB64(const std::string& hash, const std::string& oid) {
    int alg = WRX_GetHashAlgByName(oid);
    const EVP_MD* md = mdFor(alg);
    if (!md || hash.size() != (size_t)EVP_MD_get_size(md)) return std::string();
    std::unique_ptr<X509_SIG, SigFree> sig(X509_SIG_new());
    X509_ALGOR* algor = nullptr;
    ASN1_OCTET_STRING* digest = nullptr;
    // Both pointers lead into sig and are freed with it.
    X509_SIG_getm(sig.get(), &algor, &digest);
    // PKCS#1 v1.5 writes the digest's parameters as an explicit NULL, which V_ASN1_NULL produces.
    if (!X509_ALGOR_set0(algor, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr)) return std::string();
    if (!ASN1_OCTET_STRING_set(digest, (const unsigned char*)hash.data(), (int)hash.size())) return std::string();
    // A null pointer makes i2d_X509_SIG allocate the buffer, which is why it must go back through
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_X509_SIG(sig.get(), &der);
    if (n <= 0) return std::string();
    std::string out = WRX_Base64Encode(der, (size_t)n);
    OPENSSL_free(der);
    return out;
}

// Returns seconds since 1970, or 0 for a null or unreadable time. The fields are in UTC, so timegm
// is needed; mktime would shift them by the local time zone.
int64_t WRX_GetTimeFromASN1(const void* t) {
    if (!t) return 0;
    struct tm tmv;
    memset(&tmv, 0, sizeof tmv);
    if (ASN1_TIME_to_tm((const ASN1_TIME*)t, &tmv) != 1) return 0;
    return (int64_t)timegm(&tmv);
}

int64_t WRX_GetCurTime() { return (int64_t)time(nullptr); }

int WRX_CheckCertVaild(const std::string& certB64, int64_t when) {
    std::unique_ptr<X509, X509Free> x(certFromB64(certB64));
    if (!x) return QX_ERR_NOT_CERT;
    // A when of 0 stands for the current time.
    int64_t now = when ? when : WRX_GetCurTime();
    int64_t nb = WRX_GetTimeFromASN1(X509_get0_notBefore(x.get()));
    int64_t na = WRX_GetTimeFromASN1(X509_get0_notAfter(x.get()));
    // Both ends belong to the valid period: with notAfter at 1000, a time of 1000 passes and 1001
    // fails. A 0 from the conversion is taken as an unreadable date and refused.
    if (nb == 0 || na == 0 || now < nb || now > na) return QX_ERR_CERT_TIME;
    return 0;
}

// ---- encrypted settings ------------------------------------------------------------------
// Stored form "ENC:" + Base64(IV || SM4-CBC(text)); the key is a 16-byte file named by
// [QXUtils] ConfigKeyFile (default <data root>/config.key, made on first use, mode 0600).

namespace {
// Guards the cached key file and its creation, so two threads can't each make a different key on
// first use.
std::mutex g_keyLock;

// The key file as last read; wiped when replaced and at exit.
qxutils::WatchedFile& keyFile() {
    static qxutils::WatchedFile f(true);
    return f;
}

// Returns a copy of the key, which the caller wipes, or an empty string. Only encryption passes
// create as true.
std::string configKey(bool create) {
    std::string file;
    WRX_GetConfigByKey("QXUtils", "ConfigKeyFile", file, "");
    std::string path = file.empty() ? WRX_GetDataRoot() + "config.key" : WRX_ExpandPath(file);
    std::lock_guard<std::mutex> g(g_keyLock);
    // Rereads the file only when it seems to have changed, so a key replaced on disk is picked up
    // without a restart.
    keyFile().Refresh(path);
    const std::string& held = keyFile().Text();
    if (held.size() == 16) return held;
    // A file with content of the wrong length is never overwritten: a new key would make
    // everything encrypted under the old one unreadable.
    if (!create || !held.empty()) return std::string();
    std::string key = WRX_GenRand(16);
    WRX_MakeDirs(path.substr(0, path.find_last_of('/')));
    mode_t old = umask(077);
    bool ok = WRX_WriteAll(path, key);
    // Restored before the result is tested, so a failed write can't leave the process with the
    // narrow umask.
    umask(old);
    if (!ok) return std::string();
    // WRX_WriteAll keeps the mode of a file it replaces, so an empty key file with wider rights
    // would otherwise keep them.
    chmod(path.c_str(), 0600);
    // The new key isn't put in the cache; the next call finds it through Refresh.
    return key;
}
}  // namespace

std::string WRX_EncryptConfigInfo(const std::string& plain) {
    std::string key = configKey(true);
    if (key.empty()) return std::string();
    QXEncDecCTX ctx;
    ctx.alg = QX_ALG_SM4;
    ctx.mode = QX_MODE_CBC;
    // A new IV for each call makes equal texts encrypt differently. It isn't secret and is stored
    // in front of the ciphertext.
    std::string iv = WRX_GenRand(16);
    std::string enc = WRX_EncryptData(plain, key, iv, ctx);
    // Wiped before the result is tested, so the failure path is covered too.
    OPENSSL_cleanse(&key[0], key.size());
    if (enc.empty()) return std::string();
    // A text of 5 bytes gives 16 of IV and 16 of ciphertext, so 44 Base64 characters and 48 with
    // the prefix.
    return "ENC:" + WRX_Base64Encode(iv + enc);
}

std::string WRX_DecryptEncryptedConfigInfo(const std::string& stored) {
    // Text without the prefix gives an empty string; it isn't handed back as plain text.
    if (stored.compare(0, 4, "ENC:") != 0) return std::string();
    std::string raw = WRX_Base64Decode(stored.substr(4));
    // The smallest valid value is a 16-byte IV and one 16-byte block.
    if (raw.size() < 32) return std::string();
    // Passes false because a key made now could not open text encrypted earlier.
    std::string key = configKey(false);
    if (key.empty()) return std::string();
    QXEncDecCTX ctx;
    ctx.alg = QX_ALG_SM4;
    ctx.mode = QX_MODE_CBC;
    std::string out = WRX_DecryptData(raw.substr(16), key, raw.substr(0, 16), ctx);
    OPENSSL_cleanse(&key[0], key.size());
    return out;
}
