/*
 * Gives token tests both sides of each check: material built with OpenSSL (DER, keys, SM2 blobs,
 * PKCS#7) and a fixture that drives the library and then looks at the token independently. A test
 * normally starts with freshToken, which creates the token before the library is initialised and
 * its serial number selected. It then makes a request, whose Base64 text feeds the request parsers
 * and the certificate makers. Results are read back through separately opened SKF handles, the CSP
 * or the "MY" store, so the library's own answers are not what is being trusted. Failures in the
 * value-returning helpers mostly show as an empty string, a null pointer or a null JSON value,
 * which callers have to check.
 */
#include "UkeyReqFixture.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "FeiTianStdUkeyMgr.h"
#include "QXUkey.h"
#include "QXUtils.h"
#include "WinCrypt.h"

namespace ukeyreq {

const wchar_t* kCsp = L"Test Token CSP";
const char* kUserPin = "user-1357";
const char* kAdminPin = "admin-2468";
// The container inspectors below open this serial number, so they see only the token that
// freshToken makes.
const char* kSerial = "T1";

// ---------------------------------------------------------------------------------------
// DER
// ---------------------------------------------------------------------------------------
namespace der {

// The items must already be complete DER elements in their final order; they are only joined and
// wrapped.
std::string seq(const std::vector<std::string>& items) {
    std::string c;
    for (const std::string& i : items) c += i;
    return qxtest::derTlv(0x30, c);
}

// Makes the shortest non-negative INTEGER from an unsigned big-endian number. Leading zeros go,
// but the last byte stays, and a zero is put back when the top bit would make the value negative.
// Bytes 00 00 80 become 80, then 00 80, and are encoded as 02 02 00 80. Empty input is encoded as
// zero, 02 01 00.
std::string integer(const std::string& bigEndian) {
    size_t i = 0;
    while (i + 1 < bigEndian.size() && bigEndian[i] == 0) ++i;
    std::string c = bigEndian.empty() ? std::string(1, '\0') : bigEndian.substr(i);
    if (static_cast<unsigned char>(c[0]) & 0x80) c.insert(c.begin(), '\0');
    return qxtest::derTlv(0x02, c);
}

// Takes the content bytes as they are, without the trimming and sign byte of integer(), so a test
// can also write encodings that integer() would not produce.
std::string integerRaw(const std::string& contents) { return qxtest::derTlv(0x02, contents); }
std::string octets(const std::string& bytes) { return qxtest::derTlv(0x04, bytes); }
// The zero byte in front is the BIT STRING's count of unused bits, so the content is always whole
// bytes.
std::string bits(const std::string& bytes) { return qxtest::derTlv(0x03, std::string(1, '\0') + bytes); }
// The length is given because the literal holds a zero byte; without it the string would end after
// 05.
std::string null() { return std::string("\x05\x00", 2); }

// Accepts only the dotted numeric form, because of the 1 passed to OBJ_txt2obj. The result
// includes the tag and length; text that does not parse gives an empty string.
std::string oid(const std::string& dotted) {
    ASN1_OBJECT* o = OBJ_txt2obj(dotted.c_str(), 1);
    unsigned char* p = nullptr;
    int n = o ? i2d_ASN1_OBJECT(o, &p) : 0;
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(p), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(p);
    ASN1_OBJECT_free(o);
    return out;
}

}  // namespace der

// ---------------------------------------------------------------------------------------
// OpenSSL helpers
// ---------------------------------------------------------------------------------------
ReqPtr parseReq(const std::string& csrB64) {
    // The decoded bytes need a named variable, since d2i reads through a pointer into them and
    // moves that pointer on. Input that is not a request gives a null ReqPtr.
    std::string d = qxtest::unb64(csrB64);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(d.data());
    return ReqPtr(d2i_X509_REQ(nullptr, &p, static_cast<long>(d.size())));
}

bool opensslVerifiesReq(const std::string& csrB64, bool sm2, std::string* output) {
    // Inside the test's home, which goes with the test.
    const char* home = getenv("QX_HOME");
    std::string dir = home && *home ? std::string(home) + "/" : qxtest::scratchDir();
    std::string file = dir + "req.der";
    std::ofstream(file, std::ios::binary) << qxtest::unb64(csrB64);
    std::string cmd = "openssl req -inform DER -in '" + file + "' -verify -noout";
    // SM2 mixes the signer's identifier into the signed digest, so openssl must be given the same
    // identifier that was used for signing or a good signature would not verify.
    if (sm2) cmd += " -vfyopt distid:1234567812345678";
    std::string out;
    int rc = qxtest::run(cmd + " 2>&1", &out);
    if (output) *output = out;
    // The printed verdict is needed as well as the exit status, because some openssl releases exit
    // with 0 from req -verify even if the signature does not match.
    return rc == 0 && out.find("verify OK") != std::string::npos;
}

// Gives the public half only, or null if the request does not parse. X509_REQ_get_pubkey returns a
// reference the caller owns, which the returned pointer releases.
qxtest::PKeyPtr reqKey(const std::string& csrB64) {
    ReqPtr req = parseReq(csrB64);
    EVP_PKEY* k = req ? X509_REQ_get_pubkey(req.get()) : nullptr;
    return qxtest::PKeyPtr(k, EVP_PKEY_free);
}

// Returns the content of the public key's BIT STRING without its algorithm: for RSA a DER
// RSAPublicKey, for an EC key the encoded point. The bytes belong to the parsed request, so they
// are copied before it is freed.
std::string reqKeyBits(const std::string& csrB64) {
    ReqPtr req = parseReq(csrB64);
    const unsigned char* pk = nullptr;
    int len = 0;
    if (!req || !X509_PUBKEY_get0_param(nullptr, &pk, &len, nullptr, X509_REQ_get_X509_PUBKEY(req.get()))) return "";
    return std::string(reinterpret_cast<const char*>(pk), static_cast<size_t>(len));
}

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    if (n) RAND_bytes(reinterpret_cast<unsigned char*>(&out[0]), static_cast<int>(n));
    return out;
}

// Encrypts or decrypts in one go. An empty iv is passed as null, as ECB needs. With padding off
// the input must be whole blocks, otherwise the final step fails and the result is empty.
// Encrypting 16 bytes with AES-CBC and padding gives 16 from the update and 16 from the final
// step, 32 in all.
std::string cipherRun(const EVP_CIPHER* cipher, const std::string& key, const std::string& iv, const std::string& in,
                      bool enc, bool padding) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(in.size() + 64, '\0');
    int n1 = 0, n2 = 0;
    bool ok = ctx &&
              EVP_CipherInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data()), enc ? 1 : 0) &&
              EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) &&
              EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n1,
                               reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) &&
              EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::string();
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

std::string sm2EncryptDer(EVP_PKEY* pub, const std::string& plain) { return qxtest::pkeyEncrypt(pub, plain); }

// Splits the DER form of an SM2 ciphertext, a SEQUENCE of x, y, hash and encrypted data. Input
// that is not a sequence of exactly four elements gives empty parts, which sm2EncryptBlob takes as
// failure.
Sm2CipherParts sm2CipherParts(const std::string& derCipher) {
    Sm2CipherParts parts;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(derCipher.data());
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(derCipher.size()));
    if (!seq || sk_ASN1_TYPE_num(seq) != 4) {
        sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
        return parts;
    }
    auto bytesOf = [&](int i) {
        ASN1_TYPE* t = sk_ASN1_TYPE_value(seq, i);
        // INTEGER and OCTET STRING values are both held as an ASN1_STRING, so one accessor serves
        // all four. For the integers this is the magnitude without leading zeros, so a coordinate
        // can be shorter than 32 bytes.
        const ASN1_STRING* s = t->value.asn1_string;
        std::string b(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
        return b;
    };
    parts.x = bytesOf(0);
    parts.y = bytesOf(1);
    parts.hash = bytesOf(2);
    parts.cipher = bytesOf(3);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return parts;
}

// Lays the ciphertext out as an ECCCIPHERBLOB: x at 0, y at 64, hash at 128, the data length at
// 160 and the data from 164. SM2 keeps the plaintext's length, so 16 bytes of plaintext give a
// blob of 180 bytes.
std::string sm2EncryptBlob(EVP_PKEY* pub, const std::string& plain) {
    Sm2CipherParts c = sm2CipherParts(sm2EncryptDer(pub, plain));
    if (c.cipher.empty()) return std::string();
    std::string blob(164 + c.cipher.size(), '\0');
    // Coordinates sit at the right end of their 64-byte fields: a 32-byte value gets 32 zero bytes
    // in front, a 31-byte value 33.
    auto right = [](std::string v, size_t width) {
        while (v.size() > width && v[0] == 0) v.erase(v.begin());
        return std::string(width - v.size(), '\0') + v;
    };
    std::string x = right(c.x, 64), y = right(c.y, 64);
    std::memcpy(&blob[0], x.data(), 64);
    std::memcpy(&blob[64], y.data(), 64);
    std::memcpy(&blob[128], c.hash.data(), 32);
    // Copied in the machine's own byte order, because the token reads the field as an integer
    // member of the structure.
    uint32_t len = static_cast<uint32_t>(c.cipher.size());
    std::memcpy(&blob[160], &len, 4);
    std::memcpy(&blob[164], c.cipher.data(), c.cipher.size());
    return blob;
}

std::string rsaPrivateDer(EVP_PKEY* key) {
    // PKCS#1 RSAPrivateKey, written from the components.
    const char* names[] = {"n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2",
                           "rsa-coefficient1"};
    // The version, 0, comes first and the order of names is the order PKCS#1 fixes, so neither may
    // be rearranged. A component the key does not have comes back empty and is encoded as 0; the
    // key must therefore be a full private key.
    std::vector<std::string> items{der::integer(std::string(1, '\0'))};
    for (const char* n : names) items.push_back(der::integer(rsaComponent(key, n)));
    return der::seq(items);
}

// Wraps the PKCS#1 key in PKCS#8: version 0, the rsaEncryption algorithm with NULL parameters,
// then the key as an OCTET STRING.
std::string rsaPkcs8Der(EVP_PKEY* key) {
    return der::seq({der::integer(std::string(1, '\0')), der::seq({der::oid("1.2.840.113549.1.1.1"), der::null()}),
                     der::octets(rsaPrivateDer(key))});
}

// Lets a test choose the public exponent as well as the size. The result is null when OpenSSL
// refuses the combination. The set1 call copies the exponent, so it is freed here in either case.
qxtest::PKeyPtr rsaKey(int bits, unsigned long exponent) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1)
        EVP_PKEY_keygen(ctx, &key);
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return qxtest::PKeyPtr(key, EVP_PKEY_free);
}

// Gives the number as big-endian bytes without leading zeros, so its length can fall below the
// nominal size; pad it before comparing with a fixed-width field. An unknown or absent component
// gives an empty string.
std::string rsaComponent(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn)) return std::string();
    std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(&out[0]));
    // Cleared as well as freed, since the number may be a private component.
    BN_clear_free(bn);
    return out;
}

// No padding mode is set, so this checks OpenSSL's default for RSA, PKCS#1 v1.5.
bool rsaVerifySha256(EVP_PKEY* key, const std::string& data, const std::string& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Builds a PKCS#7 signedAndEnveloped message as DER. The type and cipher have to be set before
// recipients and signer are added, and all of them before the data goes in. Each step runs only if
// those before it succeeded, and any failure ends in an empty string.
std::string signAndEnvelope(const std::vector<const qxtest::TestCert*>& recipients, const qxtest::TestCert& signer,
                            const std::string& data, const EVP_CIPHER* cipher) {
    PKCS7* p7 = PKCS7_new();
    std::string out;
    bool ok = p7 && PKCS7_set_type(p7, NID_pkcs7_signedAndEnveloped) && PKCS7_set_cipher(p7, cipher);
    for (const qxtest::TestCert* r : recipients) ok = ok && PKCS7_add_recipient(p7, r->cert.get());
    ok = ok && PKCS7_add_signature(p7, signer.cert.get(), signer.key.get(), EVP_sha256()) &&
         PKCS7_add_certificate(p7, signer.cert.get());
    // Creates the content key, encrypts it for each recipient and returns the chain of digest and
    // cipher filters the data is written through.
    BIO* bio = ok ? PKCS7_dataInit(p7, nullptr) : nullptr;
    // The flush pushes out the last cipher block; only then can PKCS7_dataFinal make the signature
    // and store the encrypted content.
    ok = bio && BIO_write(bio, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size()) &&
         BIO_flush(bio) == 1 && PKCS7_dataFinal(p7, bio);
    BIO_free_all(bio);
    unsigned char* der = nullptr;
    int n = ok ? i2d_PKCS7(p7, &der) : 0;
    if (n > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    PKCS7_free(p7);
    return out;
}

// ---------------------------------------------------------------------------------------
// Fixture
// ---------------------------------------------------------------------------------------
void UkeyReqTest::SetUp() { ukeytest::UkeyTest::SetUp(); }

void UkeyReqTest::TearDown() {
    // The library's log tells why a flow failed; the home goes with the test.
    if (HasFailure() && getenv("QX_TEST_SHOW_LOG")) {
        std::ifstream f(QX_GetLogFilePath());
        std::cerr << f.rdbuf();
    }
    ukeytest::UkeyTest::TearDown();
}

int UkeyReqTest::init() { return QXUkey_Init(QXUKEY_TYPE_SKF, moduleDll().c_str(), kCsp); }

// The ASSERT macros leave only this method, so a test that must not go on after a failed setup has
// to check HasFatalFailure itself.
void UkeyReqTest::freshToken(const wchar_t* ctrlJson) {
    makeToken(kSerial);
    ASSERT_EQ(init(), 1) << code();
    ASSERT_EQ(QXUkey_SetCurrentSN(ukeytest::W(kSerial).c_str(), ukeytest::W(kUserPin).c_str(),
                                  ukeytest::W(kAdminPin).c_str(), ctrlJson),
              1)
        << code();
}

// Sets the key type, size and CA first, then has the request generated with those settings.
// Returns the request text, or an empty string if either call does not return 1.
std::string UkeyReqTest::request(int keyType, int bits, const wchar_t* ca, int genKey, const std::wstring& subject) {
    if (QXUkey_SetCertInfo(keyType, bits, ca, 0, 0) != 1) return std::string();
    std::vector<wchar_t> buf(8192, L'\0');
    // The capacity is counted in wide characters, not bytes.
    uint32_t len = static_cast<uint32_t>(buf.size());
    if (QXUkey_GenCertRequest(subject.c_str(), genKey, buf.data(), &len) != 1) return std::string();
    return WRX_WideCharToUtf8(buf.data());
}

Json::Value UkeyReqTest::decodeCsr(const std::string& csrB64, int keyType) {
    std::vector<wchar_t> buf(16384, L'\0');
    uint32_t len = static_cast<uint32_t>(buf.size());
    if (QXUkey_DecodeCsr(ukeytest::W(csrB64).c_str(), keyType, buf.data(), &len) != 1) return Json::Value();
    Json::Value doc;
    if (!WRX_ParseJson(WRX_WideCharToUtf8(buf.data()), doc)) return Json::Value();
    return doc;
}

// Issues a certificate for the key inside a request, so the certificate matches the key pair the
// token holds. RSA keys go to the RSA CA; every other case goes to certFor.
qxtest::TestCert UkeyReqTest::certForReq(const std::string& csrB64, const std::string& serialHex, bool sign) {
    qxtest::PKeyPtr key = reqKey(csrB64);
    if (key && EVP_PKEY_is_a(key.get(), "RSA")) return rsaCertFor(key, serialHex, sign);
    return certFor(key, serialHex, sign);
}

qxtest::TestCert UkeyReqTest::rsaCertFor(const qxtest::PKeyPtr& pub, const std::string& serialHex, bool sign) {
    // Made on first use and kept for the rest of the test, so tests without RSA skip the key
    // generation and a signing and an encryption certificate share one issuer.
    if (!rsaCa.cert) rsaCa = qxtest::makeCA(qxtest::KeyType::RSA2048, "Token RSA Test CA");
    qxtest::CertSpec spec;
    spec.key = pub;
    spec.serialHex = serialHex;
    spec.subject = {{"C", "CN"}, {"CN", "Token User " + serialHex}};
    spec.keyUsage = sign ? "critical,digitalSignature,nonRepudiation" : "critical,keyEncipherment,dataEncipherment";
    return qxtest::makeCert(spec, &rsaCa);
}


// Reads the DER certificate straight from the container: sign picks the signing slot, otherwise
// the encryption slot. A container that will not open gives a marker text, while one without the
// certificate gives an empty string, so a test can tell them apart.
std::string UkeyReqTest::conCert(const std::string& app, const std::string& con, bool sign) {
    ukeytest::OpenedToken o(skf());
    if (!o.open(kSerial, app, con)) return "<no container>";
    ULONG len = 0;
    // The first call, with a null buffer, only asks for the size; the second fills the buffer,
    // which is then cut to the length reported.
    if (o.a.SKF_ExportCertificate(o.con, sign ? TRUE : FALSE, nullptr, &len) != SAR_OK) return std::string();
    std::string out(len, '\0');
    if (o.a.SKF_ExportCertificate(o.con, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(&out[0]), &len) != SAR_OK)
        return std::string();
    out.resize(len);
    return out;
}

// The caller must know that the container holds an ECC key, since the exported bytes are written
// into that structure; conRsaPub is the counterpart for RSA.
bool UkeyReqTest::conEccPub(const std::string& app, const std::string& con, bool sign, ECCPUBLICKEYBLOB* out) {
    ukeytest::OpenedToken o(skf());
    ULONG len = sizeof *out;
    return o.open(kSerial, app, con) &&
           o.a.SKF_ExportPublicKey(o.con, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(out), &len) == SAR_OK;
}

bool UkeyReqTest::conRsaPub(const std::string& app, const std::string& con, bool sign, RSAPUBLICKEYBLOB* out) {
    ukeytest::OpenedToken o(skf());
    ULONG len = sizeof *out;
    return o.open(kSerial, app, con) &&
           o.a.SKF_ExportPublicKey(o.con, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(out), &len) == SAR_OK;
}

// Shows that the container's encryption private key matches a public key: blob is expected in the
// layout sm2EncryptBlob makes. Failures return a text in angle brackets naming the step, which
// then appears in the failed comparison.
std::string UkeyReqTest::tokenSm2Decrypt(const std::string& app, const std::string& con, const std::string& blob) {
    ukeytest::OpenedToken o(skf());
    if (!o.open(kSerial, app, con)) return "<no container>";
    ULONG retry = 0;
    // The private key operation needs the user PIN verified on this application handle first.
    if (o.a.SKF_VerifyPIN(o.app, USER_TYPE, kUserPin, &retry) != SAR_OK) return "<pin>";
    std::string out(1024, '\0');
    ULONG len = static_cast<ULONG>(out.size());
    ULONG rv = o.a.SKF_PrvKeyDecrypt(o.con, AT_KEYEXCHANGE, reinterpret_cast<const ECCCIPHERBLOB*>(blob.data()),
                                     reinterpret_cast<BYTE*>(&out[0]), &len);
    if (rv != SAR_OK) return "<decrypt " + std::to_string(rv) + ">";
    out.resize(len);
    return out;
}

void UkeyReqTest::cspContainer(const std::string& container, DWORD keySpec, const std::string& certDer) {
    std::wstring con = ukeytest::W(container);
    HCRYPTPROV h = 0;
    // An existing container is reused and a new one made only if opening fails, so two calls with
    // different keySpec values put both key pairs into one container.
    if (!CryptAcquireContextW(&h, con.c_str(), kCsp, PROV_RSA_FULL, 0)) {
        ASSERT_TRUE(CryptAcquireContextW(&h, con.c_str(), kCsp, PROV_RSA_FULL, CRYPT_NEWKEYSET)) << GetLastError();
    }
    HCRYPTKEY k = 0;
    // The upper 16 bits of the flags carry the key length, here 1024 bits; the lower bits are
    // zero, so the key is not marked exportable.
    ASSERT_TRUE(CryptGenKey(h, keySpec, (1024u << 16), &k)) << GetLastError();
    if (!certDer.empty()) {
        EXPECT_TRUE(CryptSetKeyParam(k, KP_CERTIFICATE, reinterpret_cast<const BYTE*>(certDer.data()), 0))
            << GetLastError();
    }
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
}

// Leaves a container with no key pair in it. The name must be unused, since CRYPT_NEWKEYSET fails
// for a container that exists.
void UkeyReqTest::cspEmptyContainer(const std::string& container) {
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextW(&h, ukeytest::W(container).c_str(), kCsp, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        << GetLastError();
    CryptReleaseContext(h, 0);
}

Json::Value UkeyReqTest::lastCall(const std::string& fn) {
    ULONG len = 0;
    if (skf().GetCallLog(nullptr, &len) != SAR_OK || len == 0) return Json::Value();
    std::string text(len, '\0');
    if (skf().GetCallLog(&text[0], &len) != SAR_OK) return Json::Value();
    // The reported length may count the terminating zero, so the text is cut at the first zero
    // before parsing.
    text.resize(std::strlen(text.c_str()));
    Json::Value doc;
    if (!WRX_ParseJson(text, doc) || !doc.isObject() || !doc["calls"].isArray()) return Json::Value();
    // Each match overwrites the one before, so the latest call wins: for a log of A, B, A, asking
    // for A gives the third entry. With no match the value stays null.
    Json::Value found;
    for (const Json::Value& c : doc["calls"])
        if (c.isObject() && c["fn"].isString() && c["fn"].asString() == fn) found = c;
    return found;
}

std::vector<std::string> UkeyReqTest::myStore() {
    std::vector<std::string> out;
    HCERTSTORE st = CertOpenSystemStoreW(0, L"MY");
    if (!st) return out;
    PCCERT_CONTEXT ctx = nullptr;
    // Each step frees the context passed in and the last returns null, so nothing is left to free
    // after the loop; the bytes must be copied while their context is current.
    while ((ctx = CertEnumCertificatesInStore(st, ctx)) != nullptr)
        out.emplace_back(reinterpret_cast<const char*>(ctx->pbCertEncoded), ctx->cbCertEncoded);
    CertCloseStore(st, 0);
    return out;
}

// Finds the certificate by its exact DER bytes and reports the key container it is bound to. False
// means either that it is not in the store or that it has no such binding.
bool UkeyReqTest::myKeyProv(const std::string& certDer, KeyProv* out) {
    HCERTSTORE st = CertOpenSystemStoreW(0, L"MY");
    if (!st) return false;
    PCCERT_CONTEXT ctx = nullptr;
    bool found = false;
    while (!found && (ctx = CertEnumCertificatesInStore(st, ctx)) != nullptr) {
        // The context is not freed here, because the next enumeration step does that.
        if (std::string(reinterpret_cast<const char*>(ctx->pbCertEncoded), ctx->cbCertEncoded) != certDer) continue;
        DWORD n = 0;
        if (CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) {
            std::vector<BYTE> buf(n);
            if (CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &n)) {
                // The name pointers in this structure point into buf, so the strings are copied
                // out before it goes away.
                auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
                out->container = info->pwszContainerName ? info->pwszContainerName : L"";
                out->provider = info->pwszProvName ? info->pwszProvName : L"";
                out->provType = info->dwProvType;
                out->flags = info->dwFlags;
                out->keySpec = info->dwKeySpec;
                found = true;
            }
        }
        // Leaving the loop early means no further enumeration step will free this context, so it
        // is freed here and cleared to avoid a second release below.
        CertFreeCertificateContext(ctx);
        ctx = nullptr;
        break;
    }
    if (ctx) CertFreeCertificateContext(ctx);
    CertCloseStore(st, 0);
    return found;
}

// Supplies the PIN to the headless dialog through a file that the configuration names; calling it
// again replaces the PIN.
void UkeyReqTest::dialogPin(const std::string& pin) {
    std::string p = home.write("secrets/pin", pin + "\n");
    chmod(p.c_str(), 0600);
    home.setConfig("DADAVirazA5", "PinFile", p);
}

int UkeyReqTest::pinDialogs() const { return home.dialogsShown("getPin"); }

// Looks for the secret as plain text, as Base64 and as hex in either case, so an encoded leak is
// found too. An empty secret matches any log, so pass a real value.
bool UkeyReqTest::logHolds(const std::string& secret) const {
    std::ifstream f(QX_GetLogFilePath());
    std::stringstream ss;
    ss << f.rdbuf();
    std::string log = ss.str();
    std::string hex = ukeytest::hexOf(secret);
    std::string upper = WRX_Upper(hex);
    return log.find(secret) != std::string::npos || log.find(qxtest::b64(secret)) != std::string::npos ||
           log.find(hex) != std::string::npos || log.find(upper) != std::string::npos;
}

}  // namespace ukeyreq


