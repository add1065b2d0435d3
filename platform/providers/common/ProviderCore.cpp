#include "ProviderCore.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "QXUtils.h"

namespace qxprov {
namespace {

// --- OpenSSL holders ---------------------------------------------------------------------
struct Free {
    // One deleter serves all the holders below: the pointer type picks the overload, so each
    // OpenSSL object is released by its own free function on every early return.
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(PKCS7* p) const { PKCS7_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(PKCS7_SIGNER_INFO* p) const { PKCS7_SIGNER_INFO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;
using P7Ptr = std::unique_ptr<PKCS7, Free>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free>;
using SignerPtr = std::unique_ptr<PKCS7_SIGNER_INFO, Free>;

// The SM2 user identifier of the signature standard.
const char kSm2Id[] = "1234567812345678";
// This count is not stored with a token. Changing it makes the pinHash of each existing token fail
// to match, even for the right PIN.
const int kPinIterations = 20000;
// Used when AddToken is given 0 retries, and when a stored token has no "maxRetry".
const uint32_t kDefaultRetries = 6;

// Counts for the whole process. They are atomic because Fill and FreeBlob change them without
// taking m_lock.
std::atomic<int> g_liveBlobs{0};
std::atomic<int> g_freeCalls{0};
std::atomic<int> g_logouts{0};

// Null becomes an empty string, so a missing argument and an empty one take the same path in the
// callers.
std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

// clear() alone would only set the length and leave the characters in memory. OPENSSL_cleanse is a
// write the optimiser does not drop.
void Wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// An empty serial matches nothing. Find depends on this: a certificate without an encryption
// certificate has "" as its encryption serial, which must not count as a match.
bool SameSerial(const std::string& a, const std::string& b) {
    return !a.empty() && WRX_Compare(a, b, true) == 0;
}

// Serials name files: only what the provider itself derived from a certificate qualifies.
bool ValidSerial(const std::string& s) {
    // 64 digits stand for 32 serial bytes. Only upper-case hex passes, the form Hex produces, so a
    // serial used in a path can hold neither a slash nor a dot.
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Two upper-case digits per byte, leading zeros kept: the bytes 0x0A 0xF3 give "0AF3". ValidSerial
// would refuse lower-case digits.
std::string Hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// An ASN1_INTEGER holds the magnitude in big-endian bytes and the sign in its type. The empty
// result for a refused serial fails ValidSerial in AddCert and gives status 5 in GetCertStatus.
std::string SerialOf(X509* cert) {
    const ASN1_INTEGER* sn = X509_get0_serialNumber(cert);
    if (!sn || sn->type != V_ASN1_INTEGER) return std::string();  // negative serials are not accepted
    return Hex(sn->data, (size_t)sn->length);
}

// With buf null, i2d_X509 allocates the buffer itself, so it must be released with OPENSSL_free. A
// failed encoding gives an empty string.
std::string Der(X509* cert) {
    unsigned char* buf = nullptr;
    int n = i2d_X509(cert, &buf);
    std::string der = n > 0 ? std::string(reinterpret_cast<char*>(buf), (size_t)n) : std::string();
    OPENSSL_free(buf);
    return der;
}

// Encodes a SubjectPublicKeyInfo, that is the algorithm identifier together with the key, not the
// bare modulus or curve point.
std::string PublicKeyDer(EVP_PKEY* key) {
    unsigned char* buf = nullptr;
    int n = i2d_PUBKEY(key, &buf);
    std::string der = n > 0 ? std::string(reinterpret_cast<char*>(buf), (size_t)n) : std::string();
    OPENSSL_free(buf);
    return der;
}

// PEM, or Base64 of the DER.
X509Ptr ParseCert(const std::string& text) {
    // The PEM marker decides the format; text without it is taken as Base64.
    if (text.find("-----BEGIN") != std::string::npos) {
        BioPtr bio(BIO_new_mem_buf(text.data(), (int)text.size()));
        return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    }
    std::string der = WRX_Base64Decode(text);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(der.empty() ? nullptr : d2i_X509(nullptr, &p, (long)der.size()));
    // d2i_X509 moves p past what it has read. Bytes left over mean the input was not exactly one
    // certificate: 703 decoded bytes around a 700-byte certificate are refused.
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
    return cert;
}

// The BIO reads straight from pem's buffer without copying it. The returned key holds its own
// data, so callers can wipe pem right after the call.
KeyPtr ParseKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), (int)pem.size()));
    return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// BIO_get_mem_data returns a pointer into the BIO, so the string must be built before bio goes out
// of scope. AddCert stores this form, which turns Base64 DER input into PEM files that ParseCert
// reads back.
std::string CertPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), cert)) return std::string();
    char* p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    return std::string(p, (size_t)n);
}

// No cipher is passed, so the text is the plain private key. AddCert therefore writes it with
// WritePrivate and wipes the string afterwards.
std::string KeyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) return std::string();
    char* p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    return std::string(p, (size_t)n);
}

// Decides between the two signing paths: an SM2 key needs a user identifier and the hand-built
// PKCS#7, other keys go through OpenSSL's own signer.
bool IsSm2(EVP_PKEY* key) { return EVP_PKEY_is_a(key, "SM2"); }

// Written whole or not at all, readable by the owner alone (the utility library's writer
// makes its temporary file so).
bool WritePrivate(const std::string& path, const std::string& data) { return WRX_WriteAll(path, data); }

// PBKDF2 with HMAC-SHA256, 32 bytes out. An empty result means failure; AddToken tests for it, and
// in CheckPin its length cannot equal that of a stored hash.
std::string PinHash(const std::string& pin, const std::string& salt) {
    unsigned char out[32];
    if (!PKCS5_PBKDF2_HMAC(pin.data(), (int)pin.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                           (int)salt.size(), kPinIterations, EVP_sha256(), sizeof out, out))
        return std::string();
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// The digest of a signature: SM3 for SM2 keys; else the digest or signature OID asked for
// (SHA-256 when none). Null for an OID that names no digest.
const EVP_MD* DigestFor(const std::string& hashOid, EVP_PKEY* key) {
    if (IsSm2(key)) return EVP_sm3();
    if (hashOid.empty()) return EVP_sha256();
    // The 1 accepts dotted numbers only, so a name such as "SHA256" gives no object and ends as a
    // null digest. ASN1_OBJECT_free accepts that null object.
    ASN1_OBJECT* obj = OBJ_txt2obj(hashOid.c_str(), 1);
    int nid = obj ? OBJ_obj2nid(obj) : NID_undef;
    ASN1_OBJECT_free(obj);
    int mdNid = NID_undef, pkeyNid = NID_undef;
    // A signature OID is reduced to its digest: 1.2.840.113549.1.1.11 (SHA-256 with RSA) becomes
    // SHA-256. A plain digest OID such as 2.16.840.1.101.3.4.2.1 is not in that table and keeps
    // its own nid.
    if (nid != NID_undef && OBJ_find_sigid_algs(nid, &mdNid, &pkeyNid)) nid = mdNid;
    return nid == NID_undef ? nullptr : EVP_get_digestbynid(nid);
}

// Hashes and signs data in one go, leaving the bare signature in sig. On a false return sig may
// hold unfinished bytes, so Sign clears its buffer.
bool RawSign(EVP_PKEY* key, const EVP_MD* md, const std::string& data, std::string& sig) {
    MdCtxPtr mctx(EVP_MD_CTX_new());
    PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!mctx || !pctx) return false;
    if (IsSm2(key)) {
        // The identifier has to be set before EVP_DigestSignInit, because SM2 hashes it with the
        // public key ahead of the data. The length is 17 - 1 = 16, leaving out the terminating
        // zero.
        if (EVP_PKEY_CTX_set1_id(pctx.get(), kSm2Id, sizeof kSm2Id - 1) <= 0) return false;
        EVP_MD_CTX_set_pkey_ctx(mctx.get(), pctx.get());
    }
    EVP_PKEY_CTX* used = nullptr;
    // For SM2 the context already attached is used, and it stays owned by pctx, which must outlive
    // the signing calls. For other keys OpenSSL creates one, returned in used and owned by mctx,
    // so it is not freed here.
    if (EVP_DigestSignInit(mctx.get(), IsSm2(key) ? nullptr : &used, md, nullptr, key) <= 0) return false;
    if (used && EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_CTX_set_rsa_padding(used, RSA_PKCS1_PADDING) <= 0) return false;
    size_t len = 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data.data());
    // The first call only reports the largest possible size, the second the true one. An SM2
    // signature in DER can take up to 72 bytes but often comes out at 70 or 71, hence the second
    // resize.
    if (EVP_DigestSign(mctx.get(), nullptr, &len, in, data.size()) <= 0) return false;
    sig.resize(len);
    if (EVP_DigestSign(mctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &len, in, data.size()) <= 0)
        return false;
    sig.resize(len);
    return true;
}

std::string P7Der(PKCS7* p7) {
    unsigned char* buf = nullptr;
    int n = i2d_PKCS7(p7, &buf);
    std::string der = n > 0 ? std::string(reinterpret_cast<char*>(buf), (size_t)n) : std::string();
    OPENSSL_free(buf);
    return der;
}

// PKCS#7 signed data of an SM2 key, assembled by hand (OpenSSL's PKCS#7 signer has no SM2).
std::string Sm2SignedData(X509* cert, EVP_PKEY* key, const std::string& data, bool attached, bool withAttributes) {
    if (data.size() > (size_t)INT_MAX) return std::string();
    P7Ptr p7(PKCS7_new());
    if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed) || !PKCS7_content_new(p7.get(), NID_pkcs7_data))
        return std::string();
    if (attached) {
        if (!ASN1_OCTET_STRING_set(p7->d.sign->contents->d.data, reinterpret_cast<const unsigned char*>(data.data()),
                                   (int)data.size()))
            return std::string();
    } else if (!PKCS7_set_detached(p7.get(), 1)) {
        return std::string();
    }
    if (!PKCS7_add_certificate(p7.get(), cert)) return std::string();

    SignerPtr si(PKCS7_SIGNER_INFO_new());
    if (!si || !ASN1_INTEGER_set(si->version, 1) ||
        !X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(cert)))
        return std::string();
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    si->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
    if (!si->issuer_and_serial->serial) return std::string();
    X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(NID_sm3), V_ASN1_NULL, nullptr);
    X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(NID_SM2_with_SM3), V_ASN1_NULL, nullptr);

    std::string toSign = data;
    if (withAttributes) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLen = 0;
        if (!EVP_Digest(data.data(), data.size(), digest, &digestLen, EVP_sm3(), nullptr)) return std::string();
        if (!PKCS7_add_signed_attribute(si.get(), NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data)) ||
            !PKCS7_add0_attrib_signing_time(si.get(), nullptr) ||
            !PKCS7_add1_attrib_digest(si.get(), digest, (int)digestLen))
            return std::string();
        unsigned char* attrs = nullptr;
        int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attrs, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
        if (n <= 0) return std::string();
        toSign.assign(reinterpret_cast<char*>(attrs), (size_t)n);
        OPENSSL_free(attrs);
    }
    std::string sig;
    if (!RawSign(key, EVP_sm3(), toSign, sig)) return std::string();
    if (!ASN1_STRING_set(si->enc_digest, sig.data(), (int)sig.size())) return std::string();
    if (!PKCS7_add_signer(p7.get(), si.get())) return std::string();
    si.release();
    return P7Der(p7.get());
}

std::string SignedData(X509* cert, EVP_PKEY* key, const EVP_MD* md, const std::string& data, bool attached,
                       bool withAttributes) {
    if (IsSm2(key)) return Sm2SignedData(cert, key, data, attached, withAttributes);
    if (data.size() > (size_t)INT_MAX) return std::string();
    int flags = PKCS7_BINARY | PKCS7_PARTIAL | PKCS7_NOSMIMECAP | (attached ? 0 : PKCS7_DETACHED) |
                (withAttributes ? 0 : PKCS7_NOATTR);
    P7Ptr p7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags));
    if (!p7 || !PKCS7_sign_add_signer(p7.get(), cert, key, md, flags)) return std::string();
    BioPtr in(BIO_new_mem_buf(data.data(), (int)data.size()));
    if (!in || !PKCS7_final(p7.get(), in.get(), flags)) return std::string();
    return P7Der(p7.get());
}

// PKCS#7 enveloped data for this key, or a bare RSA / SM2 cipher text.
bool Decipher(X509* cert, EVP_PKEY* key, const std::string& cipher, std::string& plain) {
    // Input that does not parse as PKCS#7 leaves p7 null and falls through to the bare cipher text
    // below. d2i_PKCS7 may move p, so that part starts again from cipher.data().
    const unsigned char* p = reinterpret_cast<const unsigned char*>(cipher.data());
    P7Ptr p7(d2i_PKCS7(nullptr, &p, (long)cipher.size()));
    if (p7 && PKCS7_type_is_enveloped(p7.get())) {
        BioPtr out(BIO_new(BIO_s_mem()));
        // cert selects the recipient entry by issuer and serial when the envelope is addressed to
        // several.
        if (!out || !PKCS7_decrypt(p7.get(), key, cert, out.get(), 0)) return false;
        char* data = nullptr;
        long n = BIO_get_mem_data(out.get(), &data);
        plain.assign(data, (size_t)n);
        OPENSSL_cleanse(data, (size_t)n);
        return true;
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0) return false;
    if (EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) return false;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(cipher.data());
    size_t len = 0;
    // The size query gives an upper bound. A 2048-bit RSA key reports 256 bytes although the
    // message inside may be a 16-byte key, so plain is cut to the real length after the second
    // call.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, cipher.size()) <= 0) return false;
    plain.resize(len);
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(&plain[0]), &len, in, cipher.size()) <= 0) {
        // A failed decryption may have written part of its output, which is wiped before
        // returning.
        Wipe(plain);
        return false;
    }
    plain.resize(len);
    return true;
}

// Two digits per byte, so 16 bytes give a 32-digit identifier. An empty string means the random
// generator failed.
std::string RandomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&raw[0]), (int)bytes) != 1) return std::string();
    return Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// False for null, empty text, malformed JSON, and valid JSON that is not an object, such as "[1]".
// The null test has to come before *text.
bool ParseObject(const char* text, Json::Value& doc) {
    return text && *text && WRX_ParseJson(text, doc) && doc.isObject();
}

// Null for a code without a text, which GetErrorMsg turns into QXPROV_E_UNKNOWN_CODE.
const char* BuiltInText(int32_t code) {
    switch (code) {
    case QXPROV_OK: return "success";
    case QXPROV_E_PARAM: return "missing or malformed argument";
    case QXPROV_E_NO_CERT: return "no such certificate or token";
    case QXPROV_E_PIN_WRONG: return "wrong PIN";
    case QXPROV_E_PIN_LOCKED: return "PIN locked: no retries left";
    case QXPROV_E_NOT_CONFIRMED: return "the user did not confirm the operation";
    case QXPROV_E_CRYPTO: return "the key operation failed";
    case QXPROV_E_STORE: return "the provider's store cannot be read or written";
    case QXPROV_E_NO_SEAL: return "no such seal";
    case QXPROV_E_NO_TASK: return "no such request task";
    case QXPROV_E_SIGN_TYPE: return "sign type not offered";
    case QXPROV_E_APP_DENIED: return "application not allowed to decrypt";
    case QXPROV_E_UNKNOWN_CODE: return "no text for that code";
    default: return nullptr;
    }
}

// The PIN dialog of the UI library, loaded once from the module directory.
typedef int (*PinCallback)(int op, const char* text, uint32_t* retry, void* ctx, const char* text2);
typedef int (*GetPinFn)(const char* ukeySN, const char* certName, const char* certOrg, PinCallback cb, void* ctx,
                        int tipFlag);

GetPinFn UiGetPin() {
    // The static initialiser runs once, even with several threads. A failed load is remembered
    // too: until the process restarts, AskPin then answers QXPROV_E_NOT_CONFIRMED.
    static GetPinFn fn = [] {
        HMODULE ui = WRX_LoadLibrary(std::string("DADAVirazA5.dll"));
        return ui ? reinterpret_cast<GetPinFn>(GetProcAddress(ui, "QXUI_GetPin")) : nullptr;
    }();
    return fn;
}

// Carries one dialog's state from AskPin to OnPin through the void pointer. result starts as not
// confirmed, so a dialog closed without a PIN reports exactly that.
struct PinContext {
    std::function<int32_t(const std::string&, uint32_t*)> check;
    int32_t result = QXPROV_E_NOT_CONFIRMED;
    uint32_t retry = 0;
};

// Called by the dialog with the PIN the user typed. The outcome is kept in the context for AskPin
// and also returned with the retries left, so the dialog can react to it. A later attempt
// overwrites an earlier one.
int OnPin(int op, const char* text, uint32_t* retry, void* ctx, const char*) {
    auto* pc = static_cast<PinContext*>(ctx);
    if (!pc || op != 1) return 0;  // other dialog events (cache choice) are not the provider's
    std::string pin = Str(text);
    pc->result = pc->check(pin, &pc->retry);
    Wipe(pin);
    if (retry) *retry = pc->retry;
    return pc->result;
}

// Looks a member up without inserting it, as operator[] on a non-const object would. The result
// refers into obj or to a shared null value, so it must not outlive obj.
const Json::Value& Member(const Json::Value& obj, const char* key) {
    static const Json::Value null;
    if (!obj.isObject()) return null;
    const Json::Value* v = obj.find(key, key + strlen(key));
    return v ? *v : null;
}

std::string TextOf(const Json::Value& obj, const char* key) {
    std::string s;
    WRX_GetJsonValue(obj, key, s, "");
    return s;
}

int IntOf(const Json::Value& obj, const char* key, int def) {
    int v = def;
    WRX_GetJsonValue(obj, key, v, def);
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Blobs
// ---------------------------------------------------------------------------------------
int32_t Provider::Fill(QX_Blob* blob, const std::string& bytes) {
    // Overwrites the blob without freeing what it held. The fields are cleared first, so after a
    // failure the caller does not see a stale pointer.
    if (!blob) return QXPROV_E_PARAM;
    blob->len = 0;
    blob->data = nullptr;
    // Empty content is a success with null data. Nothing is allocated, so it does not count as a
    // live blob.
    if (bytes.empty()) return QXPROV_OK;
    blob->data = static_cast<unsigned char*>(malloc(bytes.size()));
    if (!blob->data) return QXPROV_E_STORE;
    memcpy(blob->data, bytes.data(), bytes.size());
    // The length alone marks the end: no terminating zero is added, and the bytes may contain
    // zeros.
    blob->len = (uint32_t)bytes.size();
    ++g_liveBlobs;
    return QXPROV_OK;
}

int32_t Provider::FreeBlob(QX_Blob* blob) {
    // Each call counts, even with a null or empty blob, whereas liveBlobs drops only when memory
    // is really released.
    ++g_freeCalls;
    if (!blob) return QXPROV_OK;
    if (blob->data) {
        // Plain data and signatures alike: nothing stays behind in freed memory.
        OPENSSL_cleanse(blob->data, blob->len);
        // Pairs with the malloc in Fill, which is why a blob has to come back here. Clearing the
        // fields afterwards makes a second call on the same blob free nothing.
        free(blob->data);
        --g_liveBlobs;
    }
    blob->data = nullptr;
    blob->len = 0;
    return QXPROV_OK;
}

// An unknown name gives -1.
int32_t Provider::Counter(const char* name) {
    std::string n = Str(name);
    if (n == "liveBlobs") return g_liveBlobs.load();
    if (n == "freeCalls") return g_freeCalls.load();
    if (n == "logouts") return g_logouts.load();
    return -1;
}

// ---------------------------------------------------------------------------------------
// Store
// ---------------------------------------------------------------------------------------
std::string Provider::Dir() const { return WRX_GetDataRoot() + "providers/" + m_kind.dirName + "/"; }

bool Provider::Load(Json::Value& state) {
    // No text means a new store, and an empty state is a success. Text that does not parse is an
    // error instead, so a caller stops before its Save could replace the damaged file.
    std::string text = WRX_ReadAll(Dir() + "state.json");
    if (text.empty()) {
        state = Json::Value(Json::objectValue);
    } else if (!WRX_ParseJson(text, state) || !state.isObject()) {
        return false;
    }
    // Gives each section its expected type, replacing a missing or mistyped one by an empty one.
    // The other methods index and loop over these sections without testing them again.
    for (const char* key : {"tokens", "userData", "tasks", "messages"})
        if (!Member(state, key).isObject()) state[key] = Json::Value(Json::objectValue);
    for (const char* key : {"certs", "seals", "appIds"})
        if (!Member(state, key).isArray()) state[key] = Json::Value(Json::arrayValue);
    return true;
}

bool Provider::Save(const Json::Value& state) {
    if (!WRX_MakeDirs(Dir())) return false;
    return WritePrivate(Dir() + "state.json", WRX_JsonWrite(state));
}

// Resolves a serial to its certificate entry, by signing or encryption serial: with "0A" and "0B"
// as a pair, asking for "0B" gives signSN "0A". Revoked certificates are found as well. Use entry
// only after a true return, since its fields are also filled when the final check fails.
bool Provider::Find(const Json::Value& state, const std::string& certSN, CertEntry& entry) const {
    const Json::Value& certs = state["certs"];
    std::string wanted = certSN;
    // An empty serial means something only for the mobile kind: the active certificate, or the
    // first in the list when none was set.
    if (wanted.empty()) {
        if (!m_kind.mobile || certs.empty()) return false;
        wanted = TextOf(state, "active");
        if (wanted.empty()) wanted = TextOf(certs[0], "sign");
    }
    for (const Json::Value& c : certs) {
        std::string sign = TextOf(c, "sign"), enc = TextOf(c, "enc");
        if (SameSerial(sign, wanted) || SameSerial(enc, wanted)) {
            entry.ukeySN = TextOf(c, "ukeySN");
            entry.signSN = sign;
            entry.encSN = enc;
            entry.hasEncKey = Member(c, "encKey").isBool() && c["encKey"].asBool();
            entry.extra = Member(c, "extra");
            entry.revoked = Member(c, "revoked").isBool() && c["revoked"].asBool();
            // The serials become file names in Sign and Decrypt, so they are checked again after
            // being read from disk.
            return ValidSerial(sign) && (enc.empty() || ValidSerial(enc));
        }
    }
    return false;
}

void Provider::Audit(const Json::Value& line) {
    Json::Value l = line;
    l["time"] = (Json::Int64)WRX_GetCurTime();
    WRX_AppendFile(Dir() + "audit.log", WRX_JsonWrite(l));
}

// ---------------------------------------------------------------------------------------
// PINs
// ---------------------------------------------------------------------------------------
int32_t Provider::CheckPin(Json::Value& state, const std::string& ukeySN, const std::string& pin, uint32_t* retry) {
    Json::Value& tokens = state["tokens"];
    // Tested first because tokens[ukeySN] would otherwise insert an empty token under an unknown
    // name.
    if (!Member(tokens, ukeySN.c_str()).isObject()) return QXPROV_E_NO_CERT;
    Json::Value& token = tokens[ukeySN];
    // A token without a "remain" value reads as 0 and is therefore locked.
    int remain = IntOf(token, "remain", 0);
    int maxRetry = IntOf(token, "maxRetry", (int)kDefaultRetries);
    // At zero the PIN is not even compared, so the right one is refused too. Only AddToken for the
    // same token sets a new count.
    if (remain <= 0) {
        if (retry) *retry = 0;
        m_loggedIn.erase(ukeySN);
        return QXPROV_E_PIN_LOCKED;
    }
    std::string salt = WRX_HexToChar(TextOf(token, "salt"));
    std::string stored = WRX_HexToChar(TextOf(token, "pinHash"));
    std::string given = PinHash(pin, salt);
    // An empty PIN fails but still costs a try. The sizes must be equal before CRYPTO_memcmp,
    // which reads stored.size() bytes from both and takes the same time wherever they differ.
    bool ok = !pin.empty() && !stored.empty() && given.size() == stored.size() &&
              CRYPTO_memcmp(given.data(), stored.data(), stored.size()) == 0;
    // With maxRetry 6, five wrong PINs leave 1 and answer "wrong"; the sixth leaves 0 and already
    // answers "locked". A right PIN at any point before that restores 6.
    remain = ok ? maxRetry : remain - 1;
    token["remain"] = remain;
    // The new count is saved before the outcome is used. If it cannot be stored, the call fails
    // and no login is recorded, even for the right PIN.
    if (!Save(state)) return QXPROV_E_STORE;
    if (retry) *retry = (uint32_t)remain;
    if (ok) {
        m_loggedIn.insert(ukeySN);
        return QXPROV_OK;
    }
    // A wrong PIN also ends a login made earlier on this token.
    m_loggedIn.erase(ukeySN);
    return remain == 0 ? QXPROV_E_PIN_LOCKED : QXPROV_E_PIN_WRONG;
}

int32_t Provider::AskPin(Json::Value& state, const std::string& ukeySN, uint32_t* retry) {
    GetPinFn getPin = UiGetPin();
    if (!getPin) return QXPROV_E_NOT_CONFIRMED;
    // ctx lives on this stack frame and its lambda refers to state, so both serve only while
    // getPin runs.
    PinContext ctx;
    ctx.check = [&](const std::string& pin, uint32_t* r) { return CheckPin(state, ukeySN, pin, r); };
    int shown = getPin(ukeySN.c_str(), m_kind.defaultName, "", &OnPin, &ctx, 0);
    if (retry) *retry = ctx.retry;
    if (shown == 1 && ctx.result == QXPROV_OK) return QXPROV_OK;
    // The answer is what OnPin recorded last, or not confirmed when no PIN was entered.
    return ctx.result;
}

int32_t Provider::Confirm(Json::Value& state, const std::string& ukeySN, const std::string& pin, uint32_t* retry) {
    // A PIN passed in is checked even when the token is already logged in. Without one, an earlier
    // login is enough, and the dialog is the last resort. A login lasts until Logout, Init,
    // CancelSign or a failed PIN ends it.
    if (!pin.empty()) return CheckPin(state, ukeySN, pin, retry);
    if (m_loggedIn.count(ukeySN)) return QXPROV_OK;
    return AskPin(state, ukeySN, retry);
}

// ---------------------------------------------------------------------------------------
// The interface
// ---------------------------------------------------------------------------------------
int32_t Provider::GetProviderInfo(QX_Blob* name, QX_Blob* company, QX_Blob* version, QX_Blob* extend) {
    if (!name || !company || !version || !extend) return QXPROV_E_PARAM;
    std::string n, c, v;
    WRX_GetConfigByKey(m_kind.section, "ProviderName", n, m_kind.defaultName);
    WRX_GetConfigByKey(m_kind.section, "CompanyName", c, "QX Provider Lab");
    WRX_GetConfigByKey(m_kind.section, "Version", v, "1.0.0");
    Json::Value ext(Json::objectValue);
    ext["store"] = "software";
    ext["kind"] = m_kind.mobile ? "phone certificate" : "entity CA token";
    // Each step runs only if the one before it succeeded. Blobs filled before a failure still have
    // to be freed by the caller.
    int32_t r = Fill(name, n);
    if (r == 0) r = Fill(company, c);
    if (r == 0) r = Fill(version, v);
    if (r == 0) r = Fill(extend, WRX_JsonWrite(ext));
    return r;
}

int32_t Provider::Init(const char* initInfo) {
    // Held over the whole load, change and save here and in the other methods. Without it two
    // threads could load the same state, and the later Save would undo the earlier change.
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Json::Value state, doc;
    if (!Load(state)) return QXPROV_E_STORE;
    // Null or empty initInfo is accepted and stored as an empty object; other text must be a JSON
    // object.
    if (initInfo && *initInfo && !ParseObject(initInfo, doc)) return QXPROV_E_PARAM;
    state["init"] = doc.isObject() ? doc : Json::Value(Json::objectValue);
    // A new initialisation ends all logins, so the next key operation asks for a PIN again.
    m_loggedIn.clear();
    return Save(state) ? QXPROV_OK : QXPROV_E_STORE;
}

int32_t Provider::GetCertList(QX_Blob* list) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!list) return QXPROV_E_PARAM;
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    Json::Value doc(Json::objectValue);
    doc["certList"] = Json::Value(Json::arrayValue);
    for (const Json::Value& c : state["certs"]) {
        std::string sign = TextOf(c, "sign"), enc = TextOf(c, "enc");
        // An entry with a bad serial or an unreadable signing certificate is left out, so one
        // damaged file does not hide the others.
        if (!ValidSerial(sign)) continue;
        X509Ptr signCert = ParseCert(WRX_ReadAll(Dir() + "certs/" + sign + ".pem"));
        if (!signCert) continue;
        Json::Value item(Json::objectValue);
        item["signCertBase64"] = WRX_Base64Encode(Der(signCert.get()));
        std::string encB64;
        if (ValidSerial(enc)) {
            X509Ptr encCert = ParseCert(WRX_ReadAll(Dir() + "certs/" + enc + ".pem"));
            if (encCert) encB64 = WRX_Base64Encode(Der(encCert.get()));
        }
        // The field is present even without an encryption certificate, holding an empty string.
        item["encryptCertBase64"] = encB64;
        if (m_kind.listUkeySN) item["ukeySN"] = TextOf(c, "ukeySN");
        if (m_kind.mobile) {
            const Json::Value& extra = Member(c, "extra");
            item["userInfo"] = TextOf(extra, "userInfo");
            item["selectCAJsonData"] = TextOf(extra, "selectCAJsonData");
            std::string publicKey;
            if (Member(c, "encKey").isBool() && c["encKey"].asBool()) {
                // The same naming rule as in AddCert. With signing serial "0A1B" and no encryption
                // certificate the key is in 0A1B_enc.key, which keeps it apart from the signing
                // key in 0A1B.key.
                std::string keyFile = Dir() + "keys/" + (enc.empty() ? sign + "_enc" : enc) + ".key";
                std::string pem = WRX_ReadAll(keyFile);
                KeyPtr key = ParseKey(pem);
                Wipe(pem);
                if (key) publicKey = WRX_Base64Encode(PublicKeyDer(key.get()));
            }
            item["publicKey"] = publicKey;
        }
        doc["certList"].append(item);
    }
    return Fill(list, WRX_JsonWrite(doc));
}

int32_t Provider::GetSealList(const char* certSN, int32_t sealType, QX_Blob* list) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!list) return QXPROV_E_PARAM;
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    std::string sn = Str(certSN);
    CertEntry entry;
    // No serial lists the seals of all certificates; an unknown one is an error, not an empty
    // list.
    if (!sn.empty() && !Find(state, sn, entry)) return QXPROV_E_NO_CERT;
    Json::Value doc(Json::objectValue);
    doc["sealList"] = Json::Value(Json::arrayValue);
    for (const Json::Value& s : state["seals"]) {
        // Seals are stored under the signing serial, so the comparison uses the resolved entry. A
        // caller may therefore pass the encryption serial and get the same list. A sealType of 0
        // accepts all types.
        if (!sn.empty() && !SameSerial(TextOf(s, "certSN"), entry.signSN)) continue;
        if (sealType != 0 && IntOf(s, "sealType", 0) != sealType) continue;
        doc["sealList"].append(s);
    }
    return Fill(list, WRX_JsonWrite(doc));
}

// Signs with the key stored under serial and returns Base64. It asks for no consent and does not
// check serial, so callers run Find and Confirm first.
int32_t Provider::Sign(const std::string& serial, const std::string& hashOid, int32_t signType,
                       const std::string& data, std::string& signatureB64) {
    X509Ptr cert = ParseCert(WRX_ReadAll(Dir() + "certs/" + serial + ".pem"));
    std::string pem = WRX_ReadAll(Dir() + "keys/" + serial + ".key");
    KeyPtr key = ParseKey(pem);
    Wipe(pem);
    if (!cert || !key) return QXPROV_E_STORE;
    const EVP_MD* md = DigestFor(hashOid, key.get());
    if (!md) return QXPROV_E_PARAM;
    std::string out;
    // Type 1 is the bare signature, 2 is PKCS#7 with the data inside and no attributes, 4 is
    // detached PKCS#7 with signed attributes. Each leaves out empty on failure, which the test
    // after the switch relies on.
    switch (signType) {
    case 1:
        if (!RawSign(key.get(), md, data, out)) out.clear();
        break;
    case 2:
        out = SignedData(cert.get(), key.get(), md, data, true, false);
        break;
    case 4:
        out = SignedData(cert.get(), key.get(), md, data, false, true);
        break;
    default:
        return QXPROV_E_SIGN_TYPE;
    }
    // OpenSSL keeps its errors in a queue per thread. Entries left here could be mistaken by the
    // host program for errors of its own later calls.
    ERR_clear_error();
    if (out.empty()) return QXPROV_E_CRYPTO;
    signatureB64 = WRX_Base64Encode(out);
    return QXPROV_OK;
}

int32_t Provider::SignData(const char* certSN, const char* hashOid, int32_t signType, const char* describeInfo,
                           const char* dataB64, QX_Blob* signature) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!signature) return QXPROV_E_PARAM;
    std::string data = WRX_Base64Decode(Str(dataB64));
    if (data.empty()) return QXPROV_E_PARAM;
    // Refused before Confirm, so the user is not asked for a PIN for a request that cannot be
    // served.
    if (signType != 1 && signType != 2 && signType != 4) return QXPROV_E_SIGN_TYPE;
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    CertEntry entry;
    if (!Find(state, Str(certSN), entry)) return QXPROV_E_NO_CERT;
    int32_t r = Confirm(state, entry.ukeySN, std::string(), nullptr);
    std::string sig;
    if (r == 0) r = Sign(entry.signSN, Str(hashOid), signType, data, sig);
    // Written for both outcomes, including a refused confirmation. "certSN" is what the caller
    // asked for and "signer" what Find chose; they differ when an empty or an encryption serial
    // was given.
    Json::Value line(Json::objectValue);
    line["op"] = "sign";
    line["certSN"] = Str(certSN);
    line["signer"] = entry.signSN;
    line["signType"] = signType;
    line["hashOid"] = Str(hashOid);
    line["describeInfo"] = Str(describeInfo);
    line["dataLength"] = (Json::UInt)data.size();
    line["result"] = r;
    Audit(line);
    return r == 0 ? Fill(signature, sig) : r;
}

int32_t Provider::CancelSign(const char* certSN, const char* second) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    CertEntry entry;
    if (!Find(state, Str(certSN), entry)) return QXPROV_E_NO_CERT;
    // Pending requests of the certificate end, and so does the user's confirmation.
    Json::Value& tasks = state["tasks"];
    // getMemberNames returns a copy of the names, so the tasks can be changed during the loop.
    // Finished tasks keep their status and result.
    for (const std::string& id : tasks.getMemberNames()) {
        Json::Value& t = tasks[id];
        if (t.isObject() && SameSerial(TextOf(t, "certSN"), entry.signSN) && TextOf(t, "status") == "pending")
            t["status"] = "cancelled";
    }
    m_loggedIn.erase(entry.ukeySN);
    Json::Value line(Json::objectValue);
    line["op"] = "cancel";
    line["certSN"] = entry.signSN;
    line["second"] = Str(second);
    Audit(line);
    return Save(state) ? QXPROV_OK : QXPROV_E_STORE;
}

int32_t Provider::VerifyPin(const char* certSN, const char* pin, uint32_t* retryCount) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    CertEntry entry;
    if (!Find(state, Str(certSN), entry)) return QXPROV_E_NO_CERT;
    std::string given = Str(pin);
    uint32_t retry = 0;
    // Unlike Confirm, this does not accept an earlier login: with no PIN given, the dialog is
    // shown.
    int32_t r = given.empty() ? AskPin(state, entry.ukeySN, &retry) : CheckPin(state, entry.ukeySN, given, &retry);
    Wipe(given);
    // Set on failure as well, so the caller can show the tries left. An unknown certificate
    // returns earlier and leaves it untouched.
    if (retryCount) *retryCount = retry;
    return r;
}

int32_t Provider::Decrypt(const char* certSN, const char* cipherB64, const char* appId, QX_Blob* plain) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!plain) return QXPROV_E_PARAM;
    std::string cipher = WRX_Base64Decode(Str(cipherB64));
    if (cipher.empty()) return QXPROV_E_PARAM;
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    // The list is consulted only when an application id is passed, and before the user is asked
    // for a PIN.
    if (appId) {
        bool allowed = false;
        for (const Json::Value& a : state["appIds"]) allowed = allowed || (a.isString() && a.asString() == appId);
        if (!allowed) return QXPROV_E_APP_DENIED;
    }
    CertEntry entry;
    if (!Find(state, Str(certSN), entry)) return QXPROV_E_NO_CERT;
    int32_t r = Confirm(state, entry.ukeySN, std::string(), nullptr);
    if (r != 0) return r;
    // The encryption key when there is one, else the signing key.
    std::string keyName = entry.hasEncKey ? (entry.encSN.empty() ? entry.signSN + "_enc" : entry.encSN) : entry.signSN;
    // Signing "0A" with encryption pair "0B" uses key and certificate 0B. Signing "0A" with only
    // an extra encryption key uses key 0A_enc and certificate 0A. Signing "0A" alone uses 0A for
    // both.
    std::string certName = entry.encSN.empty() ? entry.signSN : entry.encSN;
    X509Ptr cert = ParseCert(WRX_ReadAll(Dir() + "certs/" + certName + ".pem"));
    std::string pem = WRX_ReadAll(Dir() + "keys/" + keyName + ".key");
    KeyPtr key = ParseKey(pem);
    Wipe(pem);
    if (!cert || !key) return QXPROV_E_STORE;
    std::string out;
    bool ok = Decipher(cert.get(), key.get(), cipher, out);
    ERR_clear_error();
    Json::Value line(Json::objectValue);
    line["op"] = "decrypt";
    line["certSN"] = Str(certSN);
    line["key"] = keyName;
    line["appId"] = Str(appId);
    line["result"] = ok ? 0 : (int)QXPROV_E_CRYPTO;
    Audit(line);
    if (!ok) return QXPROV_E_CRYPTO;
    // Both local copies of the plain text, raw and Base64, are wiped. The copy in the blob is
    // overwritten when it comes back to FreeBlob.
    std::string b64 = WRX_Base64Encode(out);
    Wipe(out);
    r = Fill(plain, b64);
    Wipe(b64);
    return r;
}

int32_t Provider::GetCertStatus(const char* certB64, int32_t* status) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!status) return QXPROV_E_PARAM;
    X509Ptr cert = ParseCert(Str(certB64));
    if (!cert) return QXPROV_E_PARAM;
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    CertEntry entry;
    // The tests below run in order and the first match wins: a certificate both revoked and
    // expired answers 4, not 3. A positive comparison means the time still lies ahead, a negative
    // one that it has passed.
    std::string sn = SerialOf(cert.get());
    // 2 valid, 3 outside its validity, 4 revoked, 5 not one of this provider's.
    if (sn.empty() || !Find(state, sn, entry))
        *status = 5;
    else if (entry.revoked)
        *status = 4;
    else if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) > 0 ||
             X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0)
        *status = 3;
    else
        *status = 2;
    return QXPROV_OK;
}

int32_t Provider::GetSealStatus(const char* sealId, int32_t sealType, int32_t* status) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!status || !sealId || !*sealId) return QXPROV_E_PARAM;
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    for (const Json::Value& s : state["seals"]) {
        if (TextOf(s, "sealId") != sealId) continue;
        // A different type does not end the search, since another seal may share the id. The first
        // match gives the answer; without one, *status stays as it was.
        if (sealType != 0 && IntOf(s, "sealType", 0) != sealType) continue;
        *status = IntOf(s, "status", 0);
        return QXPROV_OK;
    }
    return QXPROV_E_NO_SEAL;
}

int32_t Provider::GetErrorMsg(int32_t code, QX_Blob* message) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!message) return QXPROV_E_PARAM;
    Json::Value state;
    // A text set with SetMessage wins over the built-in one. A failed Load is not reported but
    // falls through, so the store error itself can still be explained.
    if (Load(state)) {
        std::string custom = TextOf(state["messages"], std::to_string(code).c_str());
        if (!custom.empty()) return Fill(message, WRX_Base64Decode(custom));
    }
    const char* text = BuiltInText(code);
    return text ? Fill(message, text) : QXPROV_E_UNKNOWN_CODE;
}

int32_t Provider::SetUserData(const char* key, const char* value) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!key || !*key) return QXPROV_E_PARAM;
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    // A null value is stored as an empty string, which GetUserData returns just like a key that
    // was never set.
    state["userData"][key] = Str(value);
    return Save(state) ? QXPROV_OK : QXPROV_E_STORE;
}

int32_t Provider::GetUserData(const char* key, QX_Blob* value) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!key || !*key || !value) return QXPROV_E_PARAM;
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    // A key never set reads as empty.
    return Fill(value, TextOf(state["userData"], key));
}

int32_t Provider::GetPublicKeyAndAuthInfo(const char* request, QX_Blob* publicKey, QX_Blob* authInfo) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Json::Value req;
    if (!publicKey || !authInfo || !ParseObject(request, req)) return QXPROV_E_PARAM;
    std::string challenge = TextOf(req, "challenge");
    if (challenge.empty()) return QXPROV_E_PARAM;
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    CertEntry entry;
    if (!Find(state, TextOf(req, "certSN"), entry)) return QXPROV_E_NO_CERT;
    int32_t r = Confirm(state, entry.ukeySN, std::string(), nullptr);
    if (r != 0) return r;
    std::string signature;
    // Signs the characters of the challenge as received, without Base64 decoding. The empty OID
    // selects SHA-256, or SM3 for an SM2 key, and type 1 gives a bare signature.
    r = Sign(entry.signSN, std::string(), 1, challenge, signature);
    if (r != 0) return r;
    // The encryption key's public half: of the encryption certificate, else the signing one.
    X509Ptr cert = ParseCert(WRX_ReadAll(Dir() + "certs/" + (entry.encSN.empty() ? entry.signSN : entry.encSN) + ".pem"));
    X509Ptr signCert = ParseCert(WRX_ReadAll(Dir() + "certs/" + entry.signSN + ".pem"));
    if (!cert || !signCert) return QXPROV_E_STORE;
    // X509_get0_pubkey lends the certificate's own key, so it must not be freed and is valid only
    // while cert exists.
    std::string pub = WRX_Base64Encode(PublicKeyDer(X509_get0_pubkey(cert.get())));
    Json::Value auth(Json::objectValue);
    auth["certSN"] = entry.signSN;
    auth["challenge"] = challenge;
    auth["signCertBase64"] = WRX_Base64Encode(Der(signCert.get()));
    auth["signature"] = signature;
    r = Fill(publicKey, pub);
    if (r == 0) r = Fill(authInfo, WRX_JsonWrite(auth));
    return r;
}

int32_t Provider::CreateCARequestTask(const char* request, QX_Blob* result) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Json::Value req;
    if (!result || !ParseObject(request, req)) return QXPROV_E_PARAM;
    // A missing taskType reads as 0 and is refused with the negative ones.
    int taskType = IntOf(req, "taskType", 0);
    if (taskType <= 0) return QXPROV_E_PARAM;
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    CertEntry entry;
    if (!Find(state, TextOf(req, "certSN"), entry)) return QXPROV_E_NO_CERT;
    Json::Value task(Json::objectValue);
    task["taskType"] = taskType;
    task["certSN"] = entry.signSN;
    if (taskType == 3 || taskType == 4) {
        // Sign requests: the user confirms on the phone, the result waits for the query.
        std::string data = WRX_Base64Decode(TextOf(req, "dataB64"));
        if (data.empty()) return QXPROV_E_PARAM;
        int32_t r = Confirm(state, entry.ukeySN, std::string(), nullptr);
        std::string sig;
        // Without a "signType" in the request, task type 3 signs with the data attached (2) and
        // type 4 detached (4).
        if (r == 0) r = Sign(entry.signSN, TextOf(req, "hashOid"), IntOf(req, "signType", taskType == 3 ? 2 : 4), data, sig);
        // A refused or failed signature returns here, so no task is stored for it.
        if (r != 0) return r;
        task["status"] = "done";
        task["sSignResult"] = sig;
    } else {
        task["status"] = "pending";
        task["request"] = req;
    }
    std::string id = RandomHex(16);
    if (id.empty()) return QXPROV_E_CRYPTO;
    // Saved before the reply is built, so a returned taskId can be queried at once.
    state["tasks"][id] = task;
    if (!Save(state)) return QXPROV_E_STORE;
    Json::Value reply(Json::objectValue);
    reply["taskId"] = id;
    reply["status"] = task["status"];
    return Fill(result, WRX_JsonWrite(reply));
}

int32_t Provider::QueryCARequestTask(const char* request, QX_Blob* result) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Json::Value req;
    if (!result || !ParseObject(request, req)) return QXPROV_E_PARAM;
    std::string id = TextOf(req, "taskId");
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    // task refers into state, which therefore has to stay alive until the reply is complete.
    const Json::Value& task = Member(state["tasks"], id.c_str());
    if (id.empty() || !task.isObject()) return QXPROV_E_NO_TASK;
    Json::Value reply(Json::objectValue);
    reply["taskId"] = id;
    reply["taskType"] = task["taskType"];
    reply["status"] = task["status"];
    // Only finished sign requests have a result. Querying does not remove it, so the same task can
    // be asked for again.
    if (task.isMember("sSignResult")) reply["sSignResult"] = task["sSignResult"];
    return Fill(result, WRX_JsonWrite(reply));
}

int32_t Provider::Logout() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // Only the logins in memory end; the retry counts on disk stay as they are.
    m_loggedIn.clear();
    ++g_logouts;
    return QXPROV_OK;
}

// ---------------------------------------------------------------------------------------
// Administration
// ---------------------------------------------------------------------------------------
int32_t Provider::AddToken(const char* ukeySN, const char* pin, uint32_t maxRetry) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    std::string sn = Str(ukeySN), p = Str(pin);
    if (sn.empty() || p.empty()) return QXPROV_E_PARAM;
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    // A fresh salt for each token, so two tokens with the same PIN store different hashes.
    std::string salt = WRX_GenRand(16);
    if (salt.size() != 16) return QXPROV_E_CRYPTO;
    std::string hash = PinHash(p, salt);
    Wipe(p);
    if (hash.empty()) return QXPROV_E_CRYPTO;
    Json::Value token(Json::objectValue);
    // Salt and hash are raw bytes, stored as hex because JSON holds text. CheckPin turns them back
    // before comparing.
    token["salt"] = WRX_CharToHex(salt);
    token["pinHash"] = WRX_CharToHex(hash);
    token["maxRetry"] = (int)(maxRetry ? maxRetry : kDefaultRetries);
    token["remain"] = token["maxRetry"];
    // An existing token of that name is replaced: it gets the new PIN and its full number of
    // tries. Certificates refer to it by name and remain attached.
    state["tokens"][sn] = token;
    return Save(state) ? QXPROV_OK : QXPROV_E_STORE;
}

int32_t Provider::AddCert(const char* ukeySN, const char* signCert, const char* signKeyPem, const char* encCert,
                          const char* encKeyPem, const char* extraJson) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    std::string sn = Str(ukeySN);
    // The token must have been created with AddToken first.
    if (sn.empty() || !Member(state["tokens"], sn.c_str()).isObject()) return QXPROV_E_NO_CERT;
    X509Ptr sign = ParseCert(Str(signCert));
    std::string signPem = Str(signKeyPem);
    KeyPtr signKey = ParseKey(signPem);
    Wipe(signPem);
    // Makes sure the private key belongs to the certificate; with a mismatched pair, signatures
    // would not verify against the certificate published for them.
    if (!sign || !signKey || X509_check_private_key(sign.get(), signKey.get()) != 1) {
        ERR_clear_error();
        return QXPROV_E_PARAM;
    }
    X509Ptr enc;
    KeyPtr encKey;
    if (encCert && *encCert) {
        // An encryption certificate comes with its key.
        enc = ParseCert(encCert);
        if (!enc || !encKeyPem || !*encKeyPem) return QXPROV_E_PARAM;
    }
    if (encKeyPem && *encKeyPem) {
        std::string pem = encKeyPem;
        encKey = ParseKey(pem);
        Wipe(pem);
        // The pair is compared only when there is an encryption certificate. A key on its own just
        // has to parse.
        if (!encKey || (enc && X509_check_private_key(enc.get(), encKey.get()) != 1)) {
            ERR_clear_error();
            return QXPROV_E_PARAM;
        }
    }
    Json::Value extra(Json::objectValue);
    if (extraJson && *extraJson && !ParseObject(extraJson, extra)) return QXPROV_E_PARAM;
    std::string signSN = SerialOf(sign.get());
    std::string encSN = enc ? SerialOf(enc.get()) : std::string();
    if (!ValidSerial(signSN) || (enc && !ValidSerial(encSN))) return QXPROV_E_PARAM;

    std::string dir = Dir();
    if (!WRX_MakeDirs(dir + "certs") || !WRX_MakeDirs(dir + "keys")) return QXPROV_E_STORE;
    chmod((dir + "keys").c_str(), 0700);
    // Files are written before the state, so a failed write leaves no list entry pointing at
    // missing files. After the first failure ok skips the remaining writes, yet the PEM strings
    // are wiped in any case.
    bool ok = WRX_WriteAll(dir + "certs/" + signSN + ".pem", CertPem(sign.get()));
    std::string pem = KeyPem(signKey.get());
    ok = ok && WritePrivate(dir + "keys/" + signSN + ".key", pem);
    Wipe(pem);
    if (enc) ok = ok && WRX_WriteAll(dir + "certs/" + encSN + ".pem", CertPem(enc.get()));
    if (encKey) {
        pem = KeyPem(encKey.get());
        ok = ok && WritePrivate(dir + "keys/" + (enc ? encSN : signSN + "_enc") + ".key", pem);
        Wipe(pem);
    }
    if (!ok) return QXPROV_E_STORE;

    Json::Value item(Json::objectValue);
    item["ukeySN"] = sn;
    item["sign"] = signSN;
    item["enc"] = encSN;
    item["encKey"] = encKey != nullptr;
    item["extra"] = extra;
    item["revoked"] = false;
    // The same certificate again replaces its entry.
    Json::Value certs(Json::arrayValue);
    // The new entry goes to the end with "revoked" false, so adding a revoked certificate again
    // clears that mark. Its position matters for the mobile kind, where the first entry is the
    // default when none is active.
    for (const Json::Value& c : state["certs"])
        if (TextOf(c, "sign") != signSN) certs.append(c);
    certs.append(item);
    state["certs"] = certs;
    return Save(state) ? QXPROV_OK : QXPROV_E_STORE;
}

int32_t Provider::AddSeal(const char* sealJson) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Json::Value seal;
    if (!ParseObject(sealJson, seal) || TextOf(seal, "sealId").empty()) return QXPROV_E_PARAM;
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    CertEntry entry;
    if (!Find(state, TextOf(seal, "certSN"), entry)) return QXPROV_E_NO_CERT;
    // Built field by field, so other members of the input are dropped. certSN becomes the signing
    // serial that GetSealList compares with, and a missing type or status becomes 1.
    Json::Value item(Json::objectValue);
    item["sealId"] = TextOf(seal, "sealId");
    item["certSN"] = entry.signSN;
    item["sealType"] = IntOf(seal, "sealType", 1);
    item["sealName"] = TextOf(seal, "sealName");
    item["status"] = IntOf(seal, "status", 1);
    item["pictureB64"] = TextOf(seal, "pictureB64");
    state["seals"].append(item);
    return Save(state) ? QXPROV_OK : QXPROV_E_STORE;
}

int32_t Provider::Revoke(const char* certSN) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    for (Json::Value& c : state["certs"]) {
        // Only the signing serial is accepted here, unlike in Find. c is a reference, so the mark
        // goes into the state that is saved.
        if (SameSerial(TextOf(c, "sign"), Str(certSN))) {
            c["revoked"] = true;
            return Save(state) ? QXPROV_OK : QXPROV_E_STORE;
        }
    }
    return QXPROV_E_NO_CERT;
}

int32_t Provider::SetMessage(int32_t code, const char* text, uint32_t len) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // An empty text is refused because GetErrorMsg reads an empty entry as not set.
    if (!text || !len) return QXPROV_E_PARAM;
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    // Base64 keeps zero bytes intact, which is why the length is passed separately from the text.
    state["messages"][std::to_string(code)] = WRX_Base64Encode(std::string(text, len));
    return Save(state) ? QXPROV_OK : QXPROV_E_STORE;
}

int32_t Provider::SetActive(const char* certSN) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    CertEntry entry;
    // An empty serial is refused here because Find would resolve it to a default certificate for
    // the mobile kind.
    if (!certSN || !*certSN || !Find(state, certSN, entry)) return QXPROV_E_NO_CERT;
    // Stores the signing serial even when the encryption serial was given.
    state["active"] = entry.signSN;
    return Save(state) ? QXPROV_OK : QXPROV_E_STORE;
}

int32_t Provider::AllowApp(const char* appId) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!appId || !*appId) return QXPROV_E_PARAM;
    Json::Value state;
    if (!Load(state)) return QXPROV_E_STORE;
    // Adding the same id twice makes no difference, since Decrypt only looks for a match.
    state["appIds"].append(appId);
    return Save(state) ? QXPROV_OK : QXPROV_E_STORE;
}

}  // namespace qxprov
