/*
 * Prepares tokens with known keys and files for the tests, and looks at those files through the
 * driver instead of the certificate object. provisionToken has the certificate fixture create the
 * container, then encrypts the encryption key pair under a random SM4 key, wraps that key to the
 * container's signing key and imports the two together. The encryption helpers report failure as
 * an empty string. The file helpers each open an AppSession, which closes its handles on leaving
 * scope. provisionToken and openVerified finish by clearing the recorded driver calls, so a test
 * starts counting from its own.
 */
#include "SkfFileFixture.h"

#include <cstring>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "QXUtils.h"

namespace skffile {

using namespace skfcert;

namespace {

const BYTE* u8(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

// Runs the encryption twice: with no output buffer it yields an upper bound for the length, then
// the real run sets the exact one, hence the second resize. An rsaPadding of 0 skips the padding
// call, which SM2 keys need. Any failure gives an empty string.
std::string pkeyEncrypt(EVP_PKEY* pub, const std::string& plain, int rsaPadding) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pub, nullptr);
    std::string out;
    size_t len = 0;
    if (c && EVP_PKEY_encrypt_init(c) == 1 && (!rsaPadding || EVP_PKEY_CTX_set_rsa_padding(c, rsaPadding) == 1) &&
        EVP_PKEY_encrypt(c, nullptr, &len, u8(plain), plain.size()) == 1) {
        out.resize(len);
        if (EVP_PKEY_encrypt(c, reinterpret_cast<unsigned char*>(&out[0]), &len, u8(plain), plain.size()) == 1)
            out.resize(len);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(c);
    return out;
}

// Big-endian value, zero-filled on the left to exactly width bytes: an exponent of 65537 with
// width 4 becomes 00 01 00 01. A parameter the key does not have comes back as all zeros, not as
// an error.
std::string bnField(EVP_PKEY* k, const char* name, size_t width) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(k, name, &bn);
    std::string s(width, '\0');
    if (bn) BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(&s[0]), static_cast<int>(width));
    BN_free(bn);
    return s;
}

// A session of its own on the token's application, logged in as the user.
struct AppSession {
    const Driver& d;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    AppSession(const Driver& drv, const std::string& serial) : d(drv) {
        // An early return leaves the later handles null, so callers test app before using the
        // session.
        if (d.SKF_ConnectDev(serial.c_str(), &dev) != SAR_OK) return;
        if (d.SKF_OpenApplication(dev, "App", &app) != SAR_OK) return;
        ULONG retry = 0;
        d.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry);
    }
    ~AppSession() {
        // The application goes before the device it was opened on; a handle that was never
        // obtained is skipped.
        if (app) d.SKF_CloseApplication(app);
        if (dev) d.SKF_DisConnectDev(dev);
    }
};

}  // namespace

// OpenSSL gives a DER sequence of x, y, hash and cipher text; this repacks it flat. The hash lands
// at 128, the cipher length at 160 and the cipher text from 164, so a 16-byte plain text makes a
// 180-byte blob.
std::string sm2EncryptBlob(EVP_PKEY* pub, const std::string& plain) {
    std::string der = pkeyEncrypt(pub, plain, 0);
    const unsigned char* p = u8(der);
    STACK_OF(ASN1_TYPE)* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
    if (!seq || sk_ASN1_TYPE_num(seq) != 4) {
        sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
        return std::string();
    }
    std::string blob(164, '\0');
    unsigned char* b = reinterpret_cast<unsigned char*>(&blob[0]);
    // Each coordinate field is 64 bytes with the 32-byte value in its right half: x at 32, y at
    // 96. DER integers drop leading zeros, and the padded conversion puts them back.
    for (int i = 0; i < 2; ++i) {
        BIGNUM* bn = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
        BN_bn2binpad(bn, b + 64 * i + 32, 32);
        BN_free(bn);
    }
    ASN1_OCTET_STRING* h = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
    ASN1_OCTET_STRING* c = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
    std::memcpy(b + 128, ASN1_STRING_get0_data(h), 32);
    ULONG n = static_cast<ULONG>(ASN1_STRING_length(c));
    // The length is copied in the host's byte order, as the driver reads it from a struct in
    // memory.
    std::memcpy(b + 160, &n, 4);
    blob.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(c)), n);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return blob;
}

std::string rsaEncrypt(EVP_PKEY* pub, const std::string& plain) { return pkeyEncrypt(pub, plain, RSA_PKCS1_PADDING); }

std::string cipherRun(const EVP_CIPHER* cipher, const std::string& key, const std::string& iv, const std::string& in,
                      bool enc, bool padding) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // The spare 32 bytes leave room for the block that padding can add.
    std::string out(in.size() + 32, '\0');
    int l1 = 0, l2 = 0;
    // An empty iv is passed as null, for modes such as ECB that take none. The lengths of key and
    // iv are not checked here, so they must suit the cipher.
    bool ok = c && EVP_CipherInit_ex(c, cipher, nullptr, u8(key), iv.empty() ? nullptr : u8(iv), enc ? 1 : 0) == 1;
    if (ok) EVP_CIPHER_CTX_set_padding(c, padding ? 1 : 0);
    ok = ok && EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(&out[0]), &l1, u8(in), static_cast<int>(in.size())) == 1;
    // With padding off, an input that is not a whole number of blocks fails here and the result is
    // empty.
    ok = ok && EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char*>(&out[0]) + l1, &l2) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return std::string();
    out.resize(static_cast<size_t>(l1 + l2));
    return out;
}

std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&s[0]), static_cast<int>(n));
    return s;
}

// A linear congruential generator whose unsigned overflow is intended. The top byte is taken
// because the low bits repeat after short periods. Seed 0 starts from x = 1, steps to 1103527590
// and gives 65 as its first byte. With the same seed, a shorter pattern is a prefix of a longer
// one.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

EVP_PKEY* certKey(const qxtest::TestCert& cert) { return X509_get0_pubkey(cert.cert.get()); }

void SkfFileTest::SetUp() { SkfCertTest::SetUp(); }

ConCerts SkfFileTest::provisionToken(const std::string& serial, KeyKind kind) {
    ConSpec con{"Con"};
    con.key = kind;
    ConCerts cc = provision(serial, {AppSpec{"App", {con}}})["Con"];

    // The encryption key pair reaches the container enveloped to its signing key.
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER hc = nullptr;
    ULONG retry = 0;
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value; the
    // steps after a failure still run.
    EXPECT_EQ(d.SKF_ConnectDev(serial.c_str(), &dev), SAR_OK);
    EXPECT_EQ(d.SKF_OpenApplication(dev, "App", &app), SAR_OK);
    EXPECT_EQ(d.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), SAR_OK);
    EXPECT_EQ(d.SKF_OpenContainer(app, "Con", &hc), SAR_OK);
    // 16 bytes, the key size of SM4.
    std::string session = randomBytes(16);
    EVP_PKEY* signPub = certKey(cc.sign);
    EVP_PKEY* enc = cc.enc.key.get();
    if (kind == KeyKind::SM2) {
        ENVELOPEDKEYBLOB env;
        std::memset(&env, 0, sizeof env);
        env.Version = 1;
        env.ulSymmAlgID = SGD_SM4_ECB;
        env.ulBits = 256;
        // Unpadded: the 32-byte scalar is exactly two SM4 blocks, and padding would make it 48
        // bytes, too long for the half field it is copied to.
        std::string priv = cipherRun(EVP_sm4_ecb(), session, "", qxtest::sm2PrivateScalar(enc), true, false);
        EXPECT_EQ(priv.size(), 32u);
        std::memcpy(env.cbEncryptedPriKey + 32, priv.data(), 32);
        std::string pt = qxtest::sm2PublicPoint(enc);
        env.PubKey.BitLen = 256;
        // Byte 0 of the point is its format prefix, so x is at 1 to 32 and y at 33 to 64.
        std::memcpy(env.PubKey.XCoordinate + 32, pt.data() + 1, 32);
        std::memcpy(env.PubKey.YCoordinate + 32, pt.data() + 33, 32);
        std::string wrapped = sm2EncryptBlob(signPub, session);
        EXPECT_EQ(wrapped.size(), sizeof env.ECCCipherBlob);
        // The minimum keeps the copy inside the struct even when the size check above has failed.
        std::memcpy(&env.ECCCipherBlob, wrapped.data(), std::min(wrapped.size(), sizeof env.ECCCipherBlob));
        EXPECT_EQ(d.SKF_ImportECCKeyPair(hc, &env), SAR_OK);
    } else {
        RSAPRIVATEKEYBLOB blob;
        std::memset(&blob, 0, sizeof blob);
        blob.AlgID = SGD_RSA;
        size_t n = static_cast<size_t>(EVP_PKEY_get_bits(enc)) / 8, h = n / 2;
        blob.BitLen = static_cast<ULONG>(n * 8);
        // Values start at the beginning of their field, unlike the right-aligned SM2 ones. For a
        // 2048-bit key n is 256 and h is 128.
        auto put = [&](BYTE* field, const char* name, size_t width) {
            std::string v = bnField(enc, name, width);
            std::memcpy(field, v.data(), width);
        };
        put(blob.Modulus, OSSL_PKEY_PARAM_RSA_N, n);
        put(blob.PublicExponent, OSSL_PKEY_PARAM_RSA_E, 4);
        put(blob.PrivateExponent, OSSL_PKEY_PARAM_RSA_D, n);
        put(blob.Prime1, OSSL_PKEY_PARAM_RSA_FACTOR1, h);
        put(blob.Prime2, OSSL_PKEY_PARAM_RSA_FACTOR2, h);
        put(blob.Prime1Exponent, OSSL_PKEY_PARAM_RSA_EXPONENT1, h);
        put(blob.Prime2Exponent, OSSL_PKEY_PARAM_RSA_EXPONENT2, h);
        put(blob.Coefficient, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h);
        std::string padded(reinterpret_cast<const char*>(&blob), sizeof blob);
        // Fills up to whole SM4 blocks, as the cipher runs unpadded. It adds 1 to 16 bytes: a size
        // of 40 would gain 8, one of 48 a full 16.
        padded.append(16 - sizeof blob % 16, '\0');
        std::string data = cipherRun(EVP_sm4_ecb(), session, "", padded, true, false);
        std::string wrapped = rsaEncrypt(signPub, session);
        EXPECT_EQ(d.SKF_ImportRSAKeyPair(hc, SGD_SM4_ECB, u8(wrapped), static_cast<ULONG>(wrapped.size()), u8(data),
                                         static_cast<ULONG>(data.size())),
                  SAR_OK);
        OPENSSL_cleanse(&blob, sizeof blob);
    }
    // A new key pair drops the certificate of the old one: it goes in again.
    std::string encDer = cc.enc.der();
    EXPECT_EQ(d.SKF_ImportCertificate(hc, FALSE, u8(encDer), static_cast<ULONG>(encDer.size())), SAR_OK);
    d.SKF_CloseContainer(hc);
    d.SKF_CloseApplication(app);
    d.SKF_DisConnectDev(dev);
    clearCalls();
    return cc;
}

std::unique_ptr<ProbeCert> SkfFileTest::openVerified(const std::string& serial) {
    auto c = makeCert(serial);
    EXPECT_EQ(c->Init(), 0);
    c->SetIsUseCachePin(1, false);
    ULONG retry = 0;
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    clearCalls();
    return c;
}

void SkfFileTest::setting(const std::string& key, const std::string& value) {
    // A failed ASSERT leaves only this function; the calling test goes on without the reload.
    ASSERT_EQ(WRX_SetUserConfig("QXCertBase", key, value), 0);
    WRX_ReloadConfig();
}

TokenFile SkfFileTest::tokenFile(const std::string& serial, const std::string& name) const {
    TokenFile f;
    AppSession s(d, serial);
    FILEATTRIBUTE info;
    std::memset(&info, 0, sizeof info);
    // Any failure up to here, a failed connection included, reads as a file that does not exist.
    if (!s.app || d.SKF_GetFileInfo(s.app, name.c_str(), &info) != SAR_OK) return f;
    f.exists = true;
    f.readRights = info.ReadRights;
    f.writeRights = info.WriteRights;
    // The extra byte keeps the buffer non-empty for a file of size 0. len goes in as the capacity
    // and comes back as the count read; if the read fails, exists stays true and data empty.
    std::string buf(info.FileSize + 1, '\0');
    ULONG len = static_cast<ULONG>(buf.size());
    if (d.SKF_ReadFile(s.app, name.c_str(), 0, info.FileSize, reinterpret_cast<BYTE*>(&buf[0]), &len) == SAR_OK)
        f.data = buf.substr(0, len);
    return f;
}

std::vector<std::string> SkfFileTest::tokenFiles(const std::string& serial) const {
    AppSession s(d, serial);
    std::vector<std::string> names;
    ULONG size = 0;
    // The call without a buffer asks for the size. A failure gives the same empty list as a token
    // without files.
    if (!s.app || d.SKF_EnumFiles(s.app, nullptr, &size) != SAR_OK || size == 0) return names;
    std::string buf(size, '\0');
    if (d.SKF_EnumFiles(s.app, &buf[0], &size) != SAR_OK) return names;
    // The names are separated by zero bytes. The separator is built by count because a "\0"
    // literal would convert to an empty string.
    return WRX_Split(buf.substr(0, size), std::string(1, '\0'), true);
}

// Writes one file under exactly this name, without pieces or mark, so tests can lay out what a cut
// write leaves.
void SkfFileTest::putTokenFile(const std::string& serial, const std::string& name, const std::string& data,
                               ULONG rights) const {
    AppSession s(d, serial);
    ASSERT_NE(s.app, nullptr);
    ASSERT_EQ(d.SKF_CreateFile(s.app, name.c_str(), static_cast<ULONG>(data.size()), rights, rights), SAR_OK);
    ASSERT_EQ(d.SKF_WriteFile(s.app, name.c_str(), 0, u8(data), static_cast<ULONG>(data.size())), SAR_OK);
}

// The Base64 form is found only where the secret was encoded by itself; inside a longer encoded
// text its letters can differ. An empty secret always counts as found.
bool SkfFileTest::logHolds(const std::string& secret) const {
    std::string log = logText();
    return log.find(secret) != std::string::npos || log.find(WRX_Base64Encode(secret)) != std::string::npos ||
           log.find(WRX_CharToHex(secret)) != std::string::npos || log.find(WRX_Upper(WRX_CharToHex(secret))) != std::string::npos;
}

}  // namespace skffile
