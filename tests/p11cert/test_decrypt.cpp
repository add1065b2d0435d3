// Decryption with the token's private keys: envelopes for the encryption certificate, key
// ciphers for the signing certificate, the PIN stage in front and the one login retry.
// Envelopes and ciphers come from the openssl command line where it can make them.
#include "P11Fixture.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "PKCS7Types.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace p11cert;

namespace {

const char kPlain[] = "Zq7 decrypted marker: the content of the envelope \x01\x02";

class DecryptTest : public P11Test {
protected:
    void SetUp() override {
        P11Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        pair = provisionPair(keyType(), signKeyDecrypts());
        if (useShim() && signKeyDecrypts()) shim.MaskDecrypt(kSignKeyLabel);
        c = openCert();
        dialogPin(kUserPin);
    }
    virtual qxtest::KeyType keyType() const { return qxtest::KeyType::RSA2048; }
    virtual bool signKeyDecrypts() const { return false; }

    std::string file(const std::string& name) const { return home.path() + "scratch/" + name; }
    // `openssl cms -encrypt` of plain for the certificate with the given cipher option.
    std::string opensslEnvelope(const qxtest::TestCert& recipient, const std::string& cipher) {
        home.write("scratch/plain.bin", kPlain);
        recipient.writePem(file("recip.pem"));
        std::string out;
        int rc = qxtest::run("openssl cms -encrypt -binary " + cipher + " -outform DER -in " + file("plain.bin") +
                                 " -out " + file("env.der") + " " + file("recip.pem") + " 2>&1",
                             &out);
        EXPECT_EQ(rc, 0) << out;
        return WRX_Base64Encode(WRX_ReadAll(file("env.der")));
    }
    std::string builderEnvelope(const qxtest::TestCert& recipient) {
        std::string env;
        EXPECT_EQ(QXCertTools::EncodePKCS7Enveloped({recipient.b64()}, kPlain, env), 0);
        return env;
    }

    Pair pair;
    std::unique_ptr<ProbeCert> c;
};

class Decrypt1024Test : public DecryptTest {
protected:
    qxtest::KeyType keyType() const override { return qxtest::KeyType::RSA1024; }
};

class DecryptShimTest : public DecryptTest {
protected:
    bool useShim() const override { return true; }
};

// A module that does not enforce CKA_DECRYPT: the signing key decrypts, yet reads as not
// marked for decryption (which is how the key cipher's operation finds it).
class KeyCipherTest : public DecryptShimTest {
protected:
    bool signKeyDecrypts() const override { return true; }
    // openssl enc of kPlain and openssl pkeyutl of the key for the signing certificate.
    void encrypt(const std::string& cipher, const std::string& key, const std::string& iv, std::string& keyCipherB64,
                 std::string& dataB64) {
        home.write("scratch/plain.bin", kPlain);
        home.write("scratch/key.bin", key);
        pair.sign.writePem(file("sign.pem"));
        std::string out;
        ASSERT_EQ(qxtest::run("openssl enc -" + cipher + " -K " + hex(key) + " -iv " + hex(iv) + " -in " +
                                  file("plain.bin") + " -out " + file("data.bin") + " 2>&1",
                              &out),
                  0)
            << out;
        ASSERT_EQ(qxtest::run("openssl pkeyutl -encrypt -certin -inkey " + file("sign.pem") + " -in " + file("key.bin") +
                                  " -out " + file("key.enc") + " 2>&1",
                              &out),
                  0)
            << out;
        keyCipherB64 = WRX_Base64Encode(WRX_ReadAll(file("key.enc")));
        dataB64 = WRX_Base64Encode(WRX_ReadAll(file("data.bin")));
    }
};

}  // namespace

TEST_F(DecryptTest, OpensEnvelopesForTheEncryptionCertificate) {
    // An SM4 envelope for an RSA recipient: the session key wrapped by OpenSSL.
    std::string sm4Key = WRX_GenRand(16), sm4Iv = WRX_GenRand(16);
    QXEncDecCTX sm4;
    sm4.alg = QX_ALG_SM4;
    sm4.mode = QX_MODE_ECB_OR_CBC;
    std::string sm4Cipher = WRX_EncryptData(kPlain, sm4Key, sm4Iv, sm4);
    std::string sm4Env;
    ASSERT_EQ(QXCertTools::BuildPKCS7Enveloped(pair.enc.b64(), rsaEncrypt(pair.enc, sm4Key), sm4Cipher,
                                               "1.2.156.10197.1.104", sm4Iv, sm4Env),
              0);
    struct Case {
        const char* name;
        std::string envelope;
        int expect;
    } cases[] = {
        {"envelope builder (3DES)", builderEnvelope(pair.enc), 0},
        {"openssl cms -des3", opensslEnvelope(pair.enc, "-des3"), 0},
        {"SM4 content", sm4Env, 0},
        // Every content algorithm but SM4 is read as 3DES: an AES envelope opens to nothing.
        {"openssl cms -aes128", opensslEnvelope(pair.enc, "-aes128"), QX_ERR_DECRYPT_EMPTY},
    };
    int shown = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string plain;
        EXPECT_EQ(c->PriKeyDecrypt(tc.envelope, plain), tc.expect);
        if (tc.expect == 0) { EXPECT_EQ(plain, kPlain); }
        // Without PIN caching every decryption asks.
        EXPECT_EQ(dialogsShown(), ++shown);
    }
}

TEST_F(Decrypt1024Test, OpensEnvelopesWithA1024BitKey) {
    std::string plain;
    EXPECT_EQ(c->PriKeyDecrypt(opensslEnvelope(pair.enc, "-des3"), plain), 0);
    EXPECT_EQ(plain, kPlain);
}

TEST_F(DecryptTest, EnvelopesItCannotOpen) {
    std::string forSigner;
    ASSERT_EQ(QXCertTools::BuildPKCS7Enveloped(pair.sign.b64(), rsaEncrypt(pair.sign, std::string(24, 'k')),
                                               std::string(16, 'c'), "1.2.840.113549.3.7", std::string(8, 'i'),
                                               forSigner),
              0);
    struct Case {
        const char* name;
        std::string envelope;
        int expect;
    } cases[] = {
        {"empty", "", QX_ERR_EMPTY_PARAM},
        {"not PKCS#7", WRX_Base64Encode("hello"), QX_ERR_BAD_PKCS7},
        {"addressed to the signing certificate only", forSigner, QX_ERR_DECRYPT},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string plain = "untouched";
        EXPECT_EQ(c->PriKeyDecrypt(tc.envelope, plain), tc.expect);
        EXPECT_EQ(plain, "untouched");
    }
    // Refused before the PIN was asked for.
    EXPECT_EQ(dialogsShown(), 0);
}

TEST_F(DecryptTest, PinStageOfTheEnvelope) {
    std::string env = builderEnvelope(pair.enc), plain;
    // Dialog cancelled or a wrong PIN: the dialog's code, nothing decrypted.
    dialogCancels();
    EXPECT_EQ(c->PriKeyDecrypt(env, plain), QX_ERR_CANCELLED);
    dialogPin("000000");
    EXPECT_EQ(c->PriKeyDecrypt(env, plain), 25239);
    EXPECT_TRUE(plain.empty());

    // With caching on, one PIN entry serves later decryptions.
    dialogPin(kUserPin);
    c->SetIsUseCachePin(1, false);
    int before = dialogsShown();
    for (int i = 0; i < 3; ++i) {
        plain.clear();
        EXPECT_EQ(c->PriKeyDecrypt(env, plain), 0);
        EXPECT_EQ(plain, kPlain);
    }
    EXPECT_EQ(dialogsShown(), before + 1);
}

TEST_F(DecryptTest, DecryptedDataAndKeysNeverReachTheLog) {
    std::string plain;
    c->SetIsUseCachePin(1, false);
    ASSERT_EQ(c->PriKeyDecrypt(builderEnvelope(pair.enc), plain), 0);
    ASSERT_EQ(plain, kPlain);
    std::string log = logText();
    ASSERT_NE(log.find("encryptResB64:"), std::string::npos);
    EXPECT_EQ(log.find("Zq7 decrypted marker"), std::string::npos);
    EXPECT_EQ(log.find(WRX_Base64Encode(kPlain)), std::string::npos);
    EXPECT_EQ(log.find(hex(kPlain).substr(0, 24)), std::string::npos);
    EXPECT_EQ(log.find(kUserPin), std::string::npos);
}

TEST_F(DecryptTest, KeyCipherForTheSigningKeyOnAModuleThatHonoursCkaDecrypt) {
    // The signing key is marked not to decrypt, and SoftHSM2 holds to that:
    // CKR_KEY_FUNCTION_NOT_PERMITTED.
    std::string key = WRX_GenRand(16), plain;
    c->SetIsUseCachePin(1, false);
    EXPECT_EQ(c->PriKeyDecryptByP1(WRX_Base64Encode(rsaEncrypt(pair.sign, key)), WRX_Base64Encode("0123456789abcdef"),
                                   "2.16.840.1.101.3.4.1.2", WRX_Base64Encode(std::string(16, '\0')), plain),
              25231);
    std::string out;
    EXPECT_EQ(c->PriKeyDecryptByP1("", "x", "", "", out), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(c->PriKeyDecryptByP1("x", "", "", "", out), QX_ERR_EMPTY_PARAM);
}

TEST_F(KeyCipherTest, DecryptsByTheSymmetricAlgorithm) {
    c->SetIsUseCachePin(1, false);
    std::string aesKey = WRX_GenRand(16), aesIv = WRX_GenRand(16), desKey = WRX_GenRand(24);
    std::string aesKeyCipher, aesData, desKeyCipher, desData;
    encrypt("aes-128-cbc", aesKey, aesIv, aesKeyCipher, aesData);
    // 3DES data is read with a zero IV, whatever IV the caller names.
    encrypt("des-ede3-cbc", desKey, std::string(8, '\0'), desKeyCipher, desData);
    struct Case {
        const char* name;
        std::string keyCipher, data, oid, ivB64;
        int expect;
    } cases[] = {
        {"AES-128-CBC", aesKeyCipher, aesData, "2.16.840.1.101.3.4.1.2", WRX_Base64Encode(aesIv), 0},
        {"DES-EDE3-CBC", desKeyCipher, desData, "1.2.840.113549.3.7", WRX_Base64Encode(WRX_GenRand(8)), 0},
        {"AES with a short IV", aesKeyCipher, aesData, "2.16.840.1.101.3.4.1.2", WRX_Base64Encode("12345678"),
         QX_ERR_DECRYPT_EMPTY},
        {"an algorithm of no known kind", aesKeyCipher, aesData, "1.2.156.10197.1.104", "", QX_ERR_DECRYPT_EMPTY},
        // The content key is wrapped for the signing key; the encryption key's cipher does not
        // unwrap (SoftHSM2: CKR_GENERAL_ERROR).
        {"key cipher for the encryption key", WRX_Base64Encode(rsaEncrypt(pair.enc, aesKey)), aesData,
         "2.16.840.1.101.3.4.1.2", WRX_Base64Encode(aesIv), 25204},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string plain;
        EXPECT_EQ(c->PriKeyDecryptByP1(tc.keyCipher, tc.data, tc.oid, tc.ivB64, plain), tc.expect);
        if (tc.expect == 0) { EXPECT_EQ(plain, kPlain); }
    }
    // One PIN entry for all of them; the log holds neither data nor key.
    EXPECT_EQ(dialogsShown(), 1);
    std::string log = logText();
    EXPECT_EQ(log.find("Zq7 decrypted marker"), std::string::npos);
    EXPECT_EQ(log.find(WRX_Base64Encode(aesKey)), std::string::npos);
}

TEST_F(KeyCipherTest, VerifiedPinSkipsTheDialogUntilTheTokenAsks) {
    c->SetIsUseCachePin(1, false);
    std::string keyCipher, data, plain;
    std::string key = WRX_GenRand(16), iv = WRX_GenRand(16);
    encrypt("aes-128-cbc", key, iv, keyCipher, data);
    ULONG retry = 0;
    ASSERT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    EXPECT_EQ(c->PriKeyDecryptByP1(keyCipher, data, "2.16.840.1.101.3.4.1.2", WRX_Base64Encode(iv), plain), 0);
    EXPECT_EQ(dialogsShown(), 0);
    // The token lost the login: asked once, then decrypted.
    ASSERT_EQ(shim.Fault("C_DecryptInit", CKR_USER_NOT_LOGGED_IN, 1, 0), 0);
    plain.clear();
    EXPECT_EQ(c->PriKeyDecryptByP1(keyCipher, data, "2.16.840.1.101.3.4.1.2", WRX_Base64Encode(iv), plain), 0);
    EXPECT_EQ(plain, kPlain);
    EXPECT_EQ(dialogsShown(), 1);
    EXPECT_TRUE(PKCS11Cert::RetryFlag(P11_PIN_OP_PRIKEY_DECRYPT_P1).load());
}

TEST_F(DecryptShimTest, OneLoginRetryWhenTheTokenForgotThePin) {
    std::string env = builderEnvelope(pair.enc);
    struct Case {
        const char* name;
        int cachePin;
        int faults;       // CKR_USER_NOT_LOGGED_IN answers of C_DecryptInit
        int expect;
        int dialogs;      // dialogs shown by the call
        int decryptInits; // C_DecryptInit calls made
    } cases[] = {
        {"caching, one refusal", 1, 1, 0, 1, 2},
        {"caching, refused twice", 1, 2, 25263, 1, 2},
        // The PIN was just typed: no second ask.
        {"no caching", 0, 1, 25263, 1, 1},
        {"no caching, no refusal", 0, 0, 0, 1, 1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        c->SetIsUseCachePin(tc.cachePin, true);
        ULONG retry = 0;
        ASSERT_EQ(c->VerifyPin(kUserPin, &retry), 0);
        if (tc.faults) { ASSERT_EQ(shim.Fault("C_DecryptInit", CKR_USER_NOT_LOGGED_IN, tc.faults, 0), 0); }
        shim.ClearCalls();
        int before = dialogsShown();
        std::string plain;
        EXPECT_EQ(c->PriKeyDecrypt(env, plain), tc.expect);
        if (tc.expect == 0) { EXPECT_EQ(plain, kPlain); }
        EXPECT_EQ(dialogsShown() - before, tc.dialogs);
        EXPECT_EQ(shim.Calls("C_DecryptInit"), tc.decryptInits);
        // Set again once the token calls are over.
        EXPECT_TRUE(PKCS11Cert::RetryFlag(P11_PIN_OP_PRIKEY_DECRYPT).load());
        shim.Fault("C_DecryptInit", 0, 0, 0);
    }
}

TEST_F(DecryptShimTest, ModuleFailuresOfTheUnwrap) {
    c->SetIsUseCachePin(1, false);
    ULONG retry = 0;
    ASSERT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    std::string env = builderEnvelope(pair.enc), plain;

    // A 2048-bit key does not unwrap into 64 bytes: SoftHSM2 asks for the modulus size and
    // the unwrap finishes in a buffer of that size.
    shim.ClearCalls();
    EXPECT_EQ(c->PriKeyDecrypt(env, plain), 0);
    EXPECT_EQ(plain, kPlain);
    EXPECT_EQ(shim.Calls("C_Decrypt"), 2);

    ASSERT_EQ(shim.Fault("C_FindObjectsInit", CKR_DEVICE_ERROR, 1, 0), 0);
    EXPECT_EQ(c->PriKeyDecrypt(env, plain), 25216);
    ASSERT_EQ(shim.Fault("C_DecryptInit", CKR_KEY_TYPE_INCONSISTENT, 1, 0), 0);
    EXPECT_EQ(c->PriKeyDecrypt(env, plain), 25226);
    // No private key visible: the search ends with 25005 and is closed.
    ASSERT_EQ(shim.Fault("C_FindObjects", CKR_DEVICE_ERROR, 1, 0), 0);
    EXPECT_EQ(c->PriKeyDecrypt(env, plain), QX_ERR_NO_CERT_OR_KEY);
    // A session key that does not unwrap.
    PKCS7EnvelopedInfo parts;
    ASSERT_EQ(QXCertTools::DecodePKCS7Enveloped(env, parts), 0);
    std::string broken;
    ASSERT_EQ(QXCertTools::BuildPKCS7Enveloped(pair.enc.b64(), std::string(256, '\x5a'), parts.cipherText,
                                               parts.symOid, parts.iv, broken),
              0);
    EXPECT_EQ(c->PriKeyDecrypt(broken, plain), 25204);
    // Nothing of the failures is left over in the session.
    plain.clear();
    EXPECT_EQ(c->PriKeyDecrypt(env, plain), 0);
    EXPECT_EQ(plain, kPlain);

    ASSERT_EQ(shim.NullEntry("C_Decrypt"), 0);
    EXPECT_EQ(c->PriKeyDecrypt(env, plain), QX_ERR_FUNC_MISSING);
}
