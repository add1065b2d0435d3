// Decryption with store keys: envelopes made by the certificate tools and by openssl,
// parts assembled into an envelope (PriKeyDecryptByP1), the driver restart on error 87.
// Decrypted data never reaches the log.
#include "CspFixture.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace csptest;
using qxtest::TestCert;

namespace {

const char kRecipientUsage[] = "critical,digitalSignature,keyEncipherment";
// The length is given because the text holds a zero byte: 17 bytes before it, the zero, 27 after
// it and the literal's terminator make 46. Without it the string would end at 17 bytes. A change
// to the text needs a new count, and a larger one would read past the literal.
const std::string kPlain = std::string("secret-plain-Zk81\0 and more after a zero byte", 46);

}  // namespace

class CspDecryptTest : public CspTest {
protected:
    // The fixture's default usage lacks keyEncipherment, so recipients get their own usage string.
    // The key goes into the named container, which faults() can address later.
    TestCert recipient(const std::wstring& container) {
        TestCert c = rsaCert("Store Recipient", "SHA256", kRecipientUsage);
        import(c, container);
        return c;
    }
    // An envelope made by the openssl command line for the certificate.
    std::string opensslEnvelope(const TestCert& c, const std::string& cipher) {
        c.writePem(file("rcpt.pem"));
        put("plain.bin", kPlain);
        std::string out;
        // sh() runs in the scratch folder, so the bare file names meet those written above.
        // -binary keeps openssl from converting line ends. EXPECT is used because ASSERT cannot
        // stand in a function that returns a value.
        EXPECT_EQ(0, sh("openssl cms -encrypt -binary " + cipher + " -outform DER -in plain.bin -out env.der rcpt.pem",
                        &out))
            << out;
        return WRX_Base64Encode(read("env.der"));
    }
    void expectNoPlainInLog() {
        // The first search covers just the part before the zero byte, so it also finds a plaintext
        // cut off there. The second finds one logged as Base64.
        std::string text = logText();
        EXPECT_EQ(std::string::npos, text.find("secret-plain-Zk81"));
        EXPECT_EQ(std::string::npos, text.find(WRX_Base64Encode(kPlain)));
    }
};

TEST_F(CspDecryptTest, EnvelopesOfTheToolsAndOfOpenssl) {
    TestCert c = recipient(L"con-env");
    auto obj = initObject(c);
    std::vector<std::pair<std::string, std::string>> envelopes;   // what made it, Base64
    std::string ours;
    ASSERT_EQ(0, QXCertTools::EncodePKCS7Enveloped({c.b64()}, kPlain, ours));
    envelopes.emplace_back("EncodePKCS7Enveloped", ours);
    // The list ends up with four envelopes for one key, so a failure under a single trace name
    // points to the cipher or the maker and not to the key.
    for (const char* cipher : {"-des3", "-aes128", "-aes256"}) envelopes.emplace_back(cipher, opensslEnvelope(c, cipher));
    for (auto& e : envelopes) {
        SCOPED_TRACE(e.first);
        std::string plain;
        ASSERT_EQ(0, obj->PriKeyDecrypt(e.second, plain));
        EXPECT_EQ(kPlain, plain);
    }
    expectNoPlainInLog();
}

TEST_F(CspDecryptTest, EnvelopesThatCannotBeOpened) {
    TestCert c = recipient(L"con-bad");
    // This certificate is made but never imported, so the envelope for it is well formed and just
    // has no matching key in the store.
    TestCert stranger = rsaCert("Not In The Store", "SHA256", kRecipientUsage);
    auto obj = initObject(c);
    std::string forStranger;
    ASSERT_EQ(0, QXCertTools::EncodePKCS7Enveloped({stranger.b64()}, kPlain, forStranger));
    // The preset text shows that a failed call leaves the output as it was. It is checked again
    // after the later failures.
    std::string plain = "untouched";
    EXPECT_EQ((int)CRYPT_E_NO_DECRYPT_CERT, obj->PriKeyDecrypt(forStranger, plain));
    EXPECT_EQ("untouched", plain);
    std::string text;
    // The code has its top bit set. Going through int32_t makes it negative before it widens, so
    // the comparison also holds where long has 64 bits.
    EXPECT_EQ((long)(int32_t)CRYPT_E_NO_DECRYPT_CERT, WRX_GetLastError(text));
    EXPECT_FALSE(text.empty());

    EXPECT_NE(0, obj->PriKeyDecrypt(WRX_Base64Encode("not an envelope"), plain));
    EXPECT_EQ("untouched", plain);
    EXPECT_EQ(QX_ERR_EMPTY_PARAM, obj->PriKeyDecrypt("", plain));

    std::string env;
    ASSERT_EQ(0, QXCertTools::EncodePKCS7Enveloped({c.b64()}, kPlain, env));
    // The envelope is one the object could open, so the setting alone causes the error. It goes
    // back to 0 so that the next failure comes from the key container.
    home.setConfig("Windows", "StoreAccessDenied", "1");
    EXPECT_EQ(QX_ERR_STORE_ACCESS, obj->PriKeyDecrypt(env, plain));
    home.setConfig("Windows", "StoreAccessDenied", "0");

    faults(L"con-bad", "{\"acquire\": [2148532334]}");   // the PIN prompt cancelled
    EXPECT_EQ(QX_ERR_CANCELLED, obj->PriKeyDecrypt(env, plain));

    // This comes last for obj, because it refuses from here on. The second object is new and never
    // initialised, and is refused although its certificate is in the store.
    obj->setStatus(QX_CERT_STATUS_GONE);
    EXPECT_EQ(QX_ERR_CERT_NOT_PRESENT, obj->PriKeyDecrypt(env, plain));
    ProbeCSP uninit(c.serialHex());
    EXPECT_EQ(QX_ERR_NOT_INIT, uninit.PriKeyDecrypt(env, plain));
    EXPECT_EQ("untouched", plain);
}

// Error 87 restarts the token drivers once and tries again.
TEST_F(CspDecryptTest, InvalidParameterRestartsTheDriversOnce) {
    TestCert c = recipient(L"con-87");
    auto obj = initObject(c);
    std::string env;
    ASSERT_EQ(0, QXCertTools::EncodePKCS7Enveloped({c.b64()}, kPlain, env));
    // Faults are used up one per attempt. With [87] the first attempt fails, one pause of 3000 ms
    // follows and the second succeeds. With [87, 87] the second fails too and 87 comes back
    // without another pause. 183 is returned at once.
    struct Case {
        std::string faults;
        int want;
        std::vector<unsigned int> pauses;
    } cases[] = {
        {"[87]", 0, {3000}},
        {"[87, 87]", 87, {3000}},
        {"[183]", 183, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.faults);
        faults(L"con-87", "{\"decrypt\": " + k.faults + "}");
        // The list of pauses is static and would still hold those of the previous case.
        sleeps().clear();
        std::string plain;
        EXPECT_EQ(k.want, obj->PriKeyDecrypt(env, plain));
        EXPECT_EQ(k.pauses, sleeps());
        EXPECT_EQ(k.want == 0 ? kPlain : std::string(), plain);
        faults(L"con-87", "");
    }
    expectNoPlainInLog();
}

// A wrapped session key and data encrypted apart, as a token would hand them over: the
// store key opens them once they are assembled into an envelope.
TEST_F(CspDecryptTest, PartsAssembledIntoAnEnvelope) {
    TestCert c = recipient(L"con-p1");
    auto obj = initObject(c);
    c.writePem(file("rcpt.pem"));
    put("plain.bin", kPlain);
    // The lengths follow the cipher: three-key DES takes 24 key bytes and an 8-byte IV, AES-128
    // takes 16 and 16. The OID and the openssl name in a row must mean the same cipher.
    struct Case {
        const char* oid;
        const char* encName;
        size_t keyLen, ivLen;
    } cases[] = {
        {"1.2.840.113549.3.7", "des-ede3-cbc", 24, 8},
        {"2.16.840.1.101.3.4.1.2", "aes-128-cbc", 16, 16},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.oid);
        std::string key = WRX_GenRand(k.keyLen), iv = WRX_GenRand(k.ivLen);
        put("key.bin", key);
        std::string out;
        ASSERT_EQ(0, sh("openssl pkeyutl -encrypt -certin -inkey rcpt.pem -in key.bin -out wrapped.bin", &out)) << out;
        // With -K and -iv given, openssl derives no key and writes no salt header, so ct.bin is
        // the bare ciphertext an envelope would carry.
        ASSERT_EQ(0, sh(std::string("openssl enc -") + k.encName + " -K " + WRX_CharToHex(key) + " -iv " +
                            WRX_CharToHex(iv) + " -in plain.bin -out ct.bin",
                        &out))
            << out;
        std::string plain;
        ASSERT_EQ(0, obj->PriKeyDecryptByP1(WRX_Base64Encode(read("wrapped.bin")), WRX_Base64Encode(read("ct.bin")),
                                            k.oid, WRX_Base64Encode(iv), plain));
        EXPECT_EQ(kPlain, plain);
    }
    expectNoPlainInLog();
}

TEST_F(CspDecryptTest, PartsGoToTheTokensFirst) {
    TestCert c = recipient(L"con-p1tok");
    auto obj = initObject(c);
    auto skfLog = std::make_shared<TokenLog>(), p11Log = std::make_shared<TokenLog>();
    FakeToken* skf = new FakeToken(QX_DRIVE_SKF, c.serialHex(), c.b64(), "", skfLog);
    FakeToken* p11 = new FakeToken(QX_DRIVE_PKCS11, c.serialHex(), c.b64(), "", p11Log);
    ASSERT_EQ(0, obj->SetSKFCert(skf));
    ASSERT_EQ(0, obj->SetP11Cert(p11));

    // The PKCS#11 token answers first; its success ends the call.
    p11->decryptP1Result = 0;
    p11->decryptP1Plain = "from p11";
    std::string plain;
    EXPECT_EQ(0, obj->PriKeyDecryptByP1("AAAA", "AAAA", "1.2.840.113549.3.7", "", plain));
    EXPECT_EQ("from p11", plain);
    EXPECT_EQ(0, skfLog->count("PriKeyDecryptByP1"));

    // The PKCS#11 token now fails, so the call moves on to the SKF token, whose answer is the one
    // returned.
    p11->decryptP1Result = 25040;
    skf->decryptP1Result = 0;
    skf->decryptP1Plain = "from skf";
    EXPECT_EQ(0, obj->PriKeyDecryptByP1("AAAA", "AAAA", "1.2.840.113549.3.7", "", plain));
    EXPECT_EQ("from skf", plain);

    // Both fail and the parts do not open with the store key either.
    skf->decryptP1Result = 25016;
    EXPECT_NE(0, obj->PriKeyDecryptByP1("AAAA", "AAAA", "1.2.840.113549.3.7", "", plain));
    // The PKCS#11 token was asked in each of the three calls, also in the two where it failed.
    EXPECT_EQ(3, p11Log->count("PriKeyDecryptByP1"));
}
