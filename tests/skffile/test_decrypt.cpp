// Decryption with the token's keys: PKCS#7 envelopes (built by this library, by OpenSSL's
// cms command, and in the electronic-codebook form), a session key wrapped alone with the
// data encrypted apart, and symmetric encryption under a wrapped session key.
#include "SkfFileFixture.h"

#include <cstring>

#include <openssl/provider.h>

#include "PKCS7Types.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace skffile;
using skfcert::kUserPin;

namespace {

// The tests pair this identifier with an empty IV, and the data is then handled in ECB mode.
const char kOidSm4[] = "1.2.156.10197.1.104";

// Each test calls open first, which fills serial, cc and c. A test may call it again for the other
// kind; the members then describe the new token.
class DecryptTest : public SkfFileTest {
protected:
    // A token of the given kind; RSA tokens get certificates of an RSA issuer, so that
    // they are told apart from SM2 ones by their signature algorithm.
    void open(KeyKind kind) {
        // The issuer stays replaced for the rest of the test, so tests that use both kinds open
        // the SM2 token first. It must be set before provisionToken, which has the certificates
        // issued.
        if (kind == KeyKind::RSA) ca = qxtest::makeCA(qxtest::KeyType::RSA2048, "RSA Token Test CA");
        serial = kind == KeyKind::SM2 ? "DEC-SM2" : "DEC-RSA";
        cc = provisionToken(serial, kind);
        c = openVerified(serial);
    }
    // The session key wrapped for the token's key of the given role, as a peer does.
    std::string wrapFor(const qxtest::TestCert& cert, const std::string& key, KeyKind kind) {
        // The two forms differ: SM2 gives a 164-byte header followed by the cipher, RSA one block
        // as long as the modulus.
        return kind == KeyKind::SM2 ? sm2EncryptBlob(certKey(cert), key) : rsaEncrypt(certKey(cert), key);
    }
    std::string serial;
    ConCerts cc;
    std::unique_ptr<ProbeCert> c;
};

}  // namespace

TEST_F(DecryptTest, EnvelopeOfThisLibraryOpensOnTheToken) {
    open(KeyKind::SM2);
    // Around the block size, where the padding changes.
    for (size_t n : {1u, 15u, 16u, 17u, 1000u}) {
        SCOPED_TRACE(n);
        // Padding adds 1 to 16 bytes: 15 bytes become 16, while 16 grow to 32 because a full block
        // gets a whole block of padding.
        std::string data = randomBytes(n);
        std::string env;
        ASSERT_EQ(QXCertTools::EncodePKCS7Enveloped({cc.enc.b64()}, data, env), 0);
        std::string plain;
        ASSERT_EQ(c->PriKeyDecrypt(env, plain), 0);
        EXPECT_EQ(plain, data);
    }
}

TEST_F(DecryptTest, EcbEnvelopeWithoutIvOpensOnTheToken) {
    open(KeyKind::SM2);
    std::string key = randomBytes(16);
    std::string data = "electronic codebook content, 39 bytes.";
    std::string cipher = cipherRun(EVP_sm4_ecb(), key, "", data, true);
    std::string env;
    // Assembles the envelope from finished parts. The empty IV is the point of the test, since it
    // is what tells the decrypting side to use ECB.
    ASSERT_EQ(QXCertTools::BuildPKCS7Enveloped(cc.enc.b64(), wrapFor(cc.enc, key, KeyKind::SM2), cipher, kOidSm4, "", env),
              0);
    std::string plain;
    ASSERT_EQ(c->PriKeyDecrypt(env, plain), 0);
    EXPECT_EQ(plain, data);
}

TEST_F(DecryptTest, EnvelopeFromOpensslCmsOpensOnAnRsaToken) {
    open(KeyKind::RSA);
    std::string data = randomBytes(777);
    std::string in = home.write("cms/data.bin", data);
    std::string recip = cc.enc.writePem(home.path() + "cms/recip.pem");
    std::string out = home.path() + "cms/env.der";
    // The binary option stops the tool from changing line ends in the random data, and the cipher
    // is named because the tool would otherwise use its own default.
    ASSERT_EQ(qxtest::run("openssl cms -encrypt -binary -sm4-cbc -in " + in + " -outform DER -out " + out + " " + recip +
                          " 2>&1"),
              0);
    std::string plain;
    // PriKeyDecrypt takes Base64, while the tool wrote plain DER.
    ASSERT_EQ(c->PriKeyDecrypt(WRX_Base64Encode(WRX_ReadAll(out)), plain), 0);
    EXPECT_EQ(plain, data);
}

TEST_F(DecryptTest, EnvelopesTheTokenCannotOpen) {
    open(KeyKind::SM2);
    std::string plain = "untouched";
    // Another recipient.
    qxtest::CertSpec other;
    other.keyType = qxtest::KeyType::SM2;
    other.keyUsage = "critical,keyEncipherment";
    // Signed by the same issuer as the token's own certificates, so only the key pair and the
    // subject's identity set this recipient apart.
    qxtest::TestCert stranger = qxtest::makeCert(other, &ca);
    std::string env;
    ASSERT_EQ(QXCertTools::EncodePKCS7Enveloped({stranger.b64()}, "for someone else", env), 0);
    EXPECT_EQ(c->PriKeyDecrypt(env, plain), QX_ERR_DECRYPT);
    // Not an envelope; nothing at all.
    EXPECT_EQ(c->PriKeyDecrypt(cc.enc.b64(), plain), QX_ERR_BAD_PKCS7);
    EXPECT_EQ(c->PriKeyDecrypt("", plain), QX_ERR_EMPTY_PARAM);

    // A changed cipher block: the padding no longer checks out, nothing is handed back.
    std::string data(32, 'd');
    // 32 bytes of data get a full padding block of sixteen 0x10 bytes, which makes 48 bytes of
    // cipher text in three blocks.
    ASSERT_EQ(QXCertTools::EncodePKCS7Enveloped({cc.enc.b64()}, data, env), 0);
    PKCS7EnvelopedInfo info;
    ASSERT_EQ(QXCertTools::DecodePKCS7Enveloped(env, info), 0);
    std::string cipher = info.cipherText;
    ASSERT_EQ(cipher.size(), 48u);
    // Byte 31 is the last one of the second block. In CBC mode a flipped bit there flips the same
    // bit in the last byte of the third plain block, and 0x11, or 17, can't be a padding length
    // for 16-byte blocks.
    cipher[31] ^= 0x01;   // the last plain block ends in 0x11 instead of 0x10
    std::string bad;
    // Reuses the wrapped key, algorithm and IV of the good envelope, so the cipher text is the
    // only difference.
    ASSERT_EQ(QXCertTools::BuildPKCS7Enveloped(cc.enc.b64(), info.recipMap.begin()->second, cipher, info.symOid, info.iv,
                                               bad),
              0);
    // Filled again so that an empty string afterwards shows that the failing call cleared it.
    plain = "untouched";
    EXPECT_EQ(c->PriKeyDecrypt(bad, plain), skf_err_to_qx_err(SAR_DECRYPTPADERR, true));
    EXPECT_TRUE(plain.empty());
}

TEST_F(DecryptTest, EnvelopeAsksForThePinWhenNeeded) {
    open(KeyKind::SM2);
    // A second object on the same token that was given no PIN. The one made by open is already
    // verified and would not need the dialog.
    auto fresh = makeCert(serial);
    ASSERT_EQ(fresh->Init(), 0);
    dialogPin(kUserPin);
    std::string env, plain;
    ASSERT_EQ(QXCertTools::EncodePKCS7Enveloped({cc.enc.b64()}, "needs the PIN", env), 0);
    ASSERT_EQ(fresh->PriKeyDecrypt(env, plain), 0);
    EXPECT_EQ(plain, "needs the PIN");
    EXPECT_EQ(dialogsShown(), 1);
}

TEST_F(DecryptTest, WrappedSessionKeyWithDataApart) {
    // Each algorithm the caller may name, with the key, IV and mode the peer used.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    // An ivLen of 0 marks the ECB rows. The caller passes no mode, so the identifier and the
    // presence of an IV have to settle it.
    struct Case {
        const char* symAlg;
        const EVP_CIPHER* cipher;
        size_t keyLen, ivLen;
    } cases[] = {
        {kOidSm4, EVP_sm4_ecb(), 16, 0},
        {"2.16.840.1.101.3.4.1.2", EVP_aes_128_cbc(), 16, 16},
        {"1.2.840.113549.3.7", EVP_des_ede3_cbc(), 24, 8},
        {"1.3.14.3.2.6", EVP_des_ecb(), 8, 0},
    };
    for (KeyKind kind : {KeyKind::SM2, KeyKind::RSA}) {
        SCOPED_TRACE(kind == KeyKind::SM2 ? "SM2" : "RSA");
        open(kind);
        // RSA unwrapping is refused unless the list names this driver; SM2 works without the
        // setting.
        if (kind == KeyKind::RSA) setting("SupportPriKeyDecDlls", "SKFAPI30079.DLL;SOFTSKF.SO");
        for (const Case& tc : cases) {
            SCOPED_TRACE(tc.symAlg);
            std::string key = randomBytes(tc.keyLen), iv = randomBytes(tc.ivLen);
            std::string data = std::string("data encrypted apart: ") + tc.symAlg;
            std::string cipher = cipherRun(tc.cipher, key, iv, data, true);
            ASSERT_FALSE(cipher.empty());
            // The session key is unwrapped with the signing key.
            std::string wrapped = wrapFor(cc.sign, key, kind);
            std::string plain;
            ASSERT_EQ(c->PriKeyDecryptByP1(WRX_Base64Encode(wrapped), WRX_Base64Encode(cipher), tc.symAlg,
                                           iv.empty() ? "" : WRX_Base64Encode(iv), plain),
                      0);
            EXPECT_EQ(plain, data);
            EXPECT_FALSE(logHolds(data));
            EXPECT_FALSE(logHolds(key));
        }
        std::string plain;
        std::string wrapped = wrapFor(cc.sign, randomBytes(16), kind);
        // The wrapped key is a good one, so only the unknown algorithm identifier can cause the
        // error.
        EXPECT_EQ(c->PriKeyDecryptByP1(WRX_Base64Encode(wrapped), WRX_Base64Encode(std::string(16, 'x')), "1.2.3.4",
                                       "", plain),
                  QX_ERR_PARAM);
        // Data that is no cipher text of the algorithm (not whole blocks) decrypts to nothing.
        EXPECT_EQ(c->PriKeyDecryptByP1(WRX_Base64Encode(wrapped), WRX_Base64Encode(std::string(15, 'x')), kOidSm4, "",
                                       plain),
                  QX_ERR_DECRYPT_EMPTY);
        // "eA==" is Base64 for the single byte x: it is not empty, so the other argument alone
        // triggers the error here and in the next call.
        EXPECT_EQ(c->PriKeyDecryptByP1("", "eA==", kOidSm4, "", plain), QX_ERR_EMPTY_PARAM);
        EXPECT_EQ(c->PriKeyDecryptByP1("eA==", "", kOidSm4, "", plain), QX_ERR_EMPTY_PARAM);
    }
}

TEST_F(DecryptTest, CipherBlobOfTheWrongSizeNeverReachesTheDriver) {
    open(KeyKind::SM2);
    std::string good = sm2EncryptBlob(certKey(cc.sign), randomBytes(16));
    ASSERT_EQ(good.size(), 180u);
    // Takes the blob by value, so good stays unchanged for the next case. Offset 160 is where
    // sm2EncryptBlob stores the cipher length.
    auto withLen = [](std::string blob, ULONG n) {
        std::memcpy(&blob[160], &n, 4);
        return blob;
    };
    // Cutting at 174 leaves 10 cipher bytes while the length field still says 16. The huge length
    // is chosen for a sum that wraps: 164 + 0xFFFFFFF0 is 148 in 32 bits, which would look as if
    // it fitted into 180 bytes.
    struct Case {
        const char* what;
        std::string blob;
    } cases[] = {
        {"shorter than the header", good.substr(0, 100)},
        {"header only", good.substr(0, 164)},
        {"cipher cut short", good.substr(0, 174)},
        {"length beyond the bytes", withLen(good, 0xFFFFFFF0u)},
        {"zero length", withLen(good, 0)},
    };
    std::string data = cipherRun(EVP_sm4_ecb(), randomBytes(16), "", "payload", true);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        clearCalls();
        std::string plain = "untouched";
        // The expected value is the translation of a driver error, yet the call count below shows
        // that the driver was not asked.
        EXPECT_EQ(c->PriKeyDecryptByP1(WRX_Base64Encode(tc.blob), WRX_Base64Encode(data), kOidSm4, "", plain),
                  skf_err_to_qx_err(SAR_INDATALENERR, true));
        EXPECT_EQ(calls("SKF_PrvKeyDecrypt"), 0);
        EXPECT_TRUE(plain.empty());
    }
    // Bytes beyond the cipher are no harm.
    std::string key = randomBytes(16);
    // 184 bytes, with the length field still at 16: the four extra bytes lie past the cipher and
    // are ignored.
    std::string blob = sm2EncryptBlob(certKey(cc.sign), key) + "tail";
    std::string plain;
    EXPECT_EQ(c->PriKeyDecryptByP1(WRX_Base64Encode(blob), WRX_Base64Encode(cipherRun(EVP_sm4_ecb(), key, "", "ok", true)),
                                   kOidSm4, "", plain),
              0);
    EXPECT_EQ(plain, "ok");
}

TEST_F(DecryptTest, RsaUnwrapOnlyOnDriversThatOfferIt) {
    open(KeyKind::RSA);
    std::string key = randomBytes(16);
    std::string wrapped = WRX_Base64Encode(wrapFor(cc.sign, key, KeyKind::RSA));
    std::string data = WRX_Base64Encode(cipherRun(EVP_sm4_ecb(), key, "", "rsa wrapped", true));
    std::string plain;
    // The default list names another driver: refused without asking this one.
    clearCalls();
    // The key and data are good, as the same call succeeds at the end of the test once the list is
    // emptied.
    EXPECT_EQ(c->PriKeyDecryptByP1(wrapped, data, kOidSm4, "", plain), QX_ERR_FUNC_MISSING);
    EXPECT_EQ(calls("SKF_RSADecrypt"), 0);
    // The refusal must also come before any PIN check, so that the user is not asked for nothing.
    EXPECT_EQ(calls("SKF_VerifyPIN"), 0);
    // An empty list lets every driver try.
    setting("SupportPriKeyDecDlls", "");
    ASSERT_EQ(c->PriKeyDecryptByP1(wrapped, data, kOidSm4, "", plain), 0);
    EXPECT_EQ(plain, "rsa wrapped");
}

TEST_F(DecryptTest, SymmetricEncryptionUnderAWrappedKey) {
    for (KeyKind kind : {KeyKind::SM2, KeyKind::RSA}) {
        SCOPED_TRACE(kind == KeyKind::SM2 ? "SM2" : "RSA");
        open(kind);
        std::string key = randomBytes(16);
        // Session keys for the token are wrapped to its encryption key.
        std::string wrapped = wrapFor(cc.enc, key, kind);
        for (size_t n : {1u, 16u, 100u}) {
            std::string data = randomBytes(n);
            std::string cipherB64;
            // Unlike PriKeyDecryptByP1, this takes the wrapped key as raw bytes; only the result
            // is Base64.
            ASSERT_EQ(c->SymmEncrypt(wrapped, data, "", "", "", cipherB64), 0);
            std::string cipher = WRX_Base64Decode(cipherB64);
            // Integer division: 100 bytes give (6 + 1) * 16 = 112, and 16 bytes give 32.
            EXPECT_EQ(cipher.size(), (n / 16 + 1) * 16);
            // Decrypting with OpenSSL shows what the empty arguments stand for: SM4 in ECB mode
            // with padding.
            EXPECT_EQ(cipherRun(EVP_sm4_ecb(), key, "", cipher, false), data);
        }
        EXPECT_FALSE(logHolds(key));
        std::string out = "untouched";
        EXPECT_EQ(c->SymmEncrypt("", "x", "", "", "", out), QX_ERR_EMPTY_PARAM);
        EXPECT_EQ(c->SymmEncrypt(wrapped, "", "", "", "", out), QX_ERR_EMPTY_PARAM);
        // 17 bytes are too short for the 164-byte SM2 header and are no full RSA block, so the
        // unwrapping fails for both kinds.
        EXPECT_NE(c->SymmEncrypt("not a wrapped key", "x", "", "", "", out), 0);
        EXPECT_TRUE(out.empty());
    }
}

TEST_F(DecryptTest, PlainTextAndPinStayOutOfTheLog) {
    open(KeyKind::SM2);
    std::string marker = "decrypted-marker-51f0a2";
    std::string env, plain;
    ASSERT_EQ(QXCertTools::EncodePKCS7Enveloped({cc.enc.b64()}, marker, env), 0);
    ASSERT_EQ(c->PriKeyDecrypt(env, plain), 0);
    EXPECT_EQ(plain, marker);
    // The decrypted text is compared first, so the marker is known to have passed through the
    // object before the log is searched.
    EXPECT_FALSE(logHolds(marker));
    EXPECT_FALSE(logHolds(kUserPin));
}
