#include "CertFactory.h"

#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace qxtest {
namespace {

// Passed with sizeof - 1, so the 16 characters count and the terminator does not. The ID goes into
// the hash that is signed, so signer and verifier must use the same one.
const char kSm2Id[] = "1234567812345678";

// Reports the oldest entry in OpenSSL's error queue, if there is one, then empties the queue so
// that leftovers are not blamed on a later call. It throws, so callers need no error return.
[[noreturn]] void fail(const std::string& what) {
    unsigned long e = ERR_get_error();
    char buf[256] = {0};
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    throw std::runtime_error("CertFactory: " + what + (e ? std::string(": ") + buf : std::string()));
}

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO keeps ownership of the memory behind p, so the bytes are copied out before the caller's
// BioPtr frees it. An empty BIO gives an empty string.
std::string bioText(BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

bool isSm2(const EVP_PKEY* k) { return k && EVP_PKEY_is_a(k, "SM2"); }

// Signs the certificate with the issuer's key: SM2 keys with SM3 and the default user ID,
// RSA and EC keys with the given digest (default SHA-256).
void signCert(X509* x, EVP_PKEY* key, const std::string& digest) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    if (!mctx) fail("EVP_MD_CTX_new");
    // Stays null on the RSA and EC path; freeing a null context does nothing.
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok;
    if (isSm2(key)) {
        // The ID must be on the key context before DigestSignInit computes Z.
        pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        ok = pctx && EVP_PKEY_CTX_set1_id(pctx, kSm2Id, sizeof kSm2Id - 1) > 0;
        if (ok) {
            EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
            ok = EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, key) > 0;
        }
    } else {
        // An unknown digest name gives a null md, which ends in the common failure below after the
        // contexts are freed.
        const EVP_MD* md = EVP_get_digestbyname(digest.empty() ? "SHA256" : digest.c_str());
        ok = md && EVP_DigestSignInit(mctx, nullptr, md, nullptr, key) > 0;
    }
    // Returns the signature length, so anything above zero is success. It also writes the
    // signature algorithm into the certificate.
    ok = ok && X509_sign_ctx(x, mctx) > 0;
    // Both contexts are freed before fail can throw, so the error path does not leak. mctx goes
    // first because it still points at pctx.
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);  // set_pkey_ctx does not take ownership
    if (!ok) fail("signing the certificate");
}

// Builds the extension from OpenSSL's config syntax, for example "critical,CA:TRUE". ctx supplies
// the subject and issuer certificates for values such as "hash" that are computed from them.
void addExt(X509* x, X509V3_CTX* ctx, const std::string& name, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_nconf(nullptr, ctx, name.c_str(), value.c_str());
    if (!ext) fail("extension " + name + "=" + value);
    // Position -1 appends. The certificate takes a copy, so ext is freed whether or not the call
    // succeeded.
    int ok = X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    if (!ok) fail("X509_add_ext " + name);
}

void setSerial(X509* x, const std::string& hex) {
    BIGNUM* bn = nullptr;
    if (hex.empty()) {
        unsigned char raw[16];
        if (RAND_bytes(raw, sizeof raw) != 1) fail("RAND_bytes");
        // With the top bit clear the DER integer is positive without an extra leading zero byte.
        raw[0] &= 0x7F;
        if (raw[0] == 0) raw[0] = 0x11;  // keep all 16 bytes in the encoding
        bn = BN_bin2bn(raw, sizeof raw, nullptr);
    } else if (!BN_hex2bn(&bn, hex.c_str())) {
        fail("serial " + hex);
    }
    // The certificate stores its own copy of the serial, so both temporaries are released here.
    ASN1_INTEGER* ai = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    if (!ai || !X509_set_serialNumber(x, ai)) fail("serial");
    ASN1_INTEGER_free(ai);
}

// A non-zero absolute time wins; otherwise the offset is counted in seconds from now, so -3600
// means an hour ago. Zero means "not set", so 1970-01-01 00:00:00 itself cannot be asked for as an
// absolute time.
void setTime(ASN1_TIME* t, int64_t absolute, int64_t offset) {
    bool ok = absolute ? ASN1_TIME_set(t, static_cast<time_t>(absolute)) != nullptr
                       : X509_time_adj_ex(t, 0, static_cast<long>(offset), nullptr) != nullptr;
    if (!ok) fail("validity time");
}

}  // namespace

PKeyPtr makeKey(KeyType type) {
    EVP_PKEY* k = nullptr;
    switch (type) {
    // The cast is needed because the function is variadic and reads the RSA size as a size_t; a
    // plain int would be passed with the wrong width.
    case KeyType::RSA1024: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)); break;
    case KeyType::RSA2048: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)); break;
    case KeyType::SM2: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"); break;
    case KeyType::EC_P256: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    }
    if (!k) fail("key generation");
    return PKeyPtr(k, PKeyFree());
}

TestCert makeCert(const CertSpec& spec, const TestCert* issuer) {
    TestCert tc;
    // A key given in the spec is shared, not copied, so several certificates can be made for the
    // same key.
    tc.key = spec.key ? spec.key : makeKey(spec.keyType);
    X509* x = X509_new();
    if (!x) fail("X509_new");
    // Owned from here on, so an exception from a later step frees the half-built certificate.
    tc.cert = X509Ptr(x, X509Free());

    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    if (!X509_set_version(x, 2)) fail("version");
    setSerial(x, spec.serialHex);

    // Points into the certificate, so the entries added below change it directly and nothing has
    // to be set back or freed.
    X509_NAME* name = X509_get_subject_name(x);
    for (const auto& e : spec.subject) {
        // The -1 appends and the 0 starts a new name component, which keeps the entries in the
        // order of the spec.
        if (!X509_NAME_add_entry_by_txt(name, e.first.c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(e.second.data()),
                                        static_cast<int>(e.second.size()), -1, 0))
            fail("subject entry " + e.first);
    }
    X509* issuerCert = issuer ? issuer->cert.get() : x;
    EVP_PKEY* signKey = issuer ? issuer->key.get() : tc.key.get();
    // Has to follow the subject entries: for a self-signed certificate the issuer name is copied
    // from the subject just built.
    if (!X509_set_issuer_name(x, X509_get_subject_name(issuerCert))) fail("issuer name");

    setTime(X509_getm_notBefore(x), spec.notBefore, spec.notBeforeOffset);
    setTime(X509_getm_notAfter(x), spec.notAfter, spec.notAfterOffset);
    // Has to come before the extensions, since the subject key identifier is a hash of this public
    // key.
    if (!X509_set_pubkey(x, tc.key.get())) fail("public key");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuerCert, x, nullptr, nullptr, 0);
    if (spec.isCA) addExt(x, &ctx, "basicConstraints", "critical,CA:TRUE");
    if (!spec.keyUsage.empty()) addExt(x, &ctx, "keyUsage", spec.keyUsage);
    if (!spec.extKeyUsage.empty()) addExt(x, &ctx, "extendedKeyUsage", spec.extKeyUsage);
    addExt(x, &ctx, "subjectKeyIdentifier", "hash");
    // Copies the issuer's subject key identifier and fails if the issuer has none. Certificates
    // made here carry one, so they can serve as issuers.
    if (issuer) addExt(x, &ctx, "authorityKeyIdentifier", "keyid:always");
    for (const auto& e : spec.extensions) addExt(x, &ctx, e.first, e.second);

    // Must stay the last step: the signature covers all fields and extensions, so a later change
    // would invalidate it.
    signCert(x, signKey, spec.signDigest);
    return tc;
}

// With an issuer this gives an intermediate CA, without one a self-signed root. The window runs
// from a day ago to 3650 days ahead, which encloses the default window of an end certificate, an
// hour ago to 365 days.
TestCert makeCA(KeyType type, const std::string& cn, const TestCert* issuer) {
    CertSpec s;
    s.keyType = type;
    s.subject = {{"C", "CN"}, {"O", "QX Test CA"}, {"CN", cn}};
    s.isCA = true;
    s.keyUsage = "critical,keyCertSign,cRLSign";
    s.notBeforeOffset = -86400;
    s.notAfterOffset = 10LL * 365 * 86400;
    return makeCert(s, issuer);
}

std::string TestCert::der() const {
    unsigned char* p = nullptr;
    // With p null, OpenSSL allocates the output buffer, which is why it is released with
    // OPENSSL_free after copying.
    int n = i2d_X509(cert.get(), &p);
    if (n <= 0) fail("i2d_X509");
    std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return out;
}

std::string TestCert::b64() const { return qxtest::b64(der()); }

std::string TestCert::pem() const {
    BioPtr b(BIO_new(BIO_s_mem()));
    if (!b || !PEM_write_bio_X509(b.get(), cert.get())) fail("PEM_write_bio_X509");
    return bioText(b.get());
}

std::string TestCert::keyPem() const {
    BioPtr b(BIO_new(BIO_s_mem()));
    if (!b || !PEM_write_bio_PrivateKey(b.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        fail("PEM_write_bio_PrivateKey");
    return bioText(b.get());
}

// Writes two digits for each stored byte, so a leading zero digit is kept: 0x0A becomes "0A". Only
// the magnitude is printed, not a sign.
std::string TestCert::serialHex() const {
    const ASN1_INTEGER* ai = X509_get0_serialNumber(cert.get());
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < ai->length; ++i) {
        out += digits[ai->data[i] >> 4];
        out += digits[ai->data[i] & 15];
    }
    return out;
}

std::string TestCert::subjectOneLine() const {
    BioPtr b(BIO_new(BIO_s_mem()));
    // The one-line format normally escapes bytes above 127. Clearing that flag and converting to
    // UTF-8 keeps non-ASCII names readable.
    unsigned long flags = (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
    X509_NAME_print_ex(b.get(), X509_get_subject_name(cert.get()), 0, flags);
    return bioText(b.get());
}

namespace {
std::string writeText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    // Closed before the check, so that an error while flushing the last bytes is noticed as well
    // as a failed open or write.
    f.close();
    if (!f) fail("writing " + path);
    return path;
}
}  // namespace

std::string TestCert::writePem(const std::string& path) const { return writeText(path, pem()); }
std::string TestCert::writeKeyPem(const std::string& path) const { return writeText(path, keyPem()); }

std::string sm2Sign(EVP_PKEY* key, const std::string& msg) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    std::string sig;
    size_t len = 0;
    bool ok = mctx && pctx && EVP_PKEY_CTX_set1_id(pctx, kSm2Id, sizeof kSm2Id - 1) > 0;
    if (ok) {
        EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
        // The first EVP_DigestSign has no output buffer and only asks for the maximum signature
        // length.
        ok = EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, key) > 0 &&
             EVP_DigestSign(mctx, nullptr, &len, reinterpret_cast<const unsigned char*>(msg.data()),
                            msg.size()) > 0;
    }
    if (ok) {
        sig.resize(len);
        ok = EVP_DigestSign(mctx, reinterpret_cast<unsigned char*>(&sig[0]), &len,
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) > 0;
        // A DER signature varies in length because its two integers do, so the string is cut to
        // what was really written.
        sig.resize(len);
    }
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    if (!ok) fail("SM2 sign");
    return sig;
}

// A bad signature and an OpenSSL error both give false; nothing is thrown.
bool sm2Verify(EVP_PKEY* key, const std::string& msg, const std::string& derSig) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = mctx && pctx && EVP_PKEY_CTX_set1_id(pctx, kSm2Id, sizeof kSm2Id - 1) > 0;
    if (ok) {
        EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
        // Compared with exactly 1, since a malformed signature can give a negative result, which
        // must not count as success.
        ok = EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, key) > 0 &&
             EVP_DigestVerify(mctx, reinterpret_cast<const unsigned char*>(derSig.data()), derSig.size(),
                              reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    }
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    // A failed verification leaves entries in the error queue that fail would otherwise attach to
    // an unrelated later error.
    ERR_clear_error();
    return ok;
}

std::string sm2PublicPoint(EVP_PKEY* key) {
    unsigned char buf[133];
    size_t len = 0;
    // The length check admits only the uncompressed form, 1 + 32 + 32 = 65 bytes; a compressed
    // point would have 33.
    if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) || len != 65)
        fail("SM2 public point");
    return std::string(reinterpret_cast<char*>(buf), len);
}

std::string sm2PrivateScalar(EVP_PKEY* key) {
    BIGNUM* d = nullptr;
    if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d)) fail("SM2 private scalar");
    unsigned char buf[32];
    // Pads on the left to 32 bytes. A scalar that starts with zero bytes would otherwise come out
    // shorter and shift its position in fixed-size fields.
    int ok = BN_bn2binpad(d, buf, sizeof buf);
    BN_clear_free(d);
    if (ok != 32) fail("SM2 private scalar size");
    std::string out(reinterpret_cast<char*>(buf), sizeof buf);
    // Wipes the stack copy once the result is built. The returned string still holds the private
    // scalar.
    OPENSSL_cleanse(buf, sizeof buf);
    return out;
}

std::string pkeyEncrypt(EVP_PKEY* key, const std::string& plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::string out;
    size_t n = 0;
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
              (!EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
              EVP_PKEY_encrypt(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) == 1;
    if (ok) {
        out.resize(n);
        if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) == 1)
            out.resize(n);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

std::string b64(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock adds. Five bytes need 4 * 2 + 1 = 9, and the resize then drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Skips line breaks, blanks and tabs, so PEM-style wrapped text works. Malformed input gives an
// empty string, which the caller cannot tell from the result for empty input.
std::string unb64(const std::string& text) {
    std::string clean;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean += c;
    if (clean.empty() || clean.size() % 4) return std::string();
    std::string out(clean.size() / 4 * 3 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) return std::string();
    size_t len = static_cast<size_t>(n);
    // DecodeBlock counts the padding bytes as data.
    if (clean.size() >= 1 && clean[clean.size() - 1] == '=') --len;
    // Example: "QQ==" decodes to three bytes, two of them for padding, so one byte "A" is left.
    if (clean.size() >= 2 && clean[clean.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

}  // namespace qxtest
