// Tokens as a user provisions them with pkcs11-tool (OpenSC): key pairs made on the token,
// both private keys marked for decryption, certificates written beside them under the same
// CKA_ID, and whatever search order the module keeps. Decryption takes the key of the
// certificate; a program that lists such tokens and returns from main ends normally.
#include "P11Fixture.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace p11cert;

namespace {

const char kPkcs11Tool[] = "/usr/bin/pkcs11-tool";
const char kPlain[] = "opened with the key of the encryption certificate";

class Pkcs11ToolTest : public P11Test {
protected:
    void SetUp() override {
        P11Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!WRX_Exists(kPkcs11Tool)) GTEST_SKIP() << "pkcs11-tool (opensc) not installed";
        // pkcs11-tool works on the token from its own process; this one starts again after.
        fl->C_Finalize(nullptr);
        sign = provision("01", "sign", "critical,digitalSignature,nonRepudiation");
        enc = provision("02", "enc", "critical,keyEncipherment,dataEncipherment");
        if (HasFatalFailure()) return;
        ASSERT_EQ(fl->C_Initialize(nullptr), static_cast<CK_RV>(CKR_OK));
    }

    std::string tool(const std::string& args) {
        std::string out;
        int rc = qxtest::run(std::string(kPkcs11Tool) + " --module " + modulePath() + " --slot " +
                                 std::to_string(slot) + " --login --pin " + kUserPin + " " + args + " 2>&1",
                             &out);
        EXPECT_EQ(rc, 0) << args << "\n" << out;
        return out;
    }

    // A key pair made on the token (CKA_DECRYPT true, as pkcs11-tool makes it) and a
    // certificate of the CA for its public key, written under the same CKA_ID.
    qxtest::TestCert provision(const std::string& id, const std::string& label, const std::string& keyUsage) {
        tool("--keypairgen --key-type rsa:2048 --id " + id + " --label " + label + "-key");
        std::string pubPath = home.path() + label + "-pub.der";
        tool("--read-object --type pubkey --id " + id + " --output-file " + pubPath);
        std::string pubDer = WRX_ReadAll(pubPath);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(pubDer.data());
        qxtest::CertSpec spec;
        spec.key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(pubDer.size())), qxtest::PKeyFree());
        EXPECT_TRUE(spec.key) << "public key of " << label;
        if (!spec.key) return qxtest::TestCert();
        spec.keyUsage = keyUsage;
        spec.subject = {{"C", "CN"}, {"O", "QX P11 Tool"}, {"CN", "Tool User"}};
        qxtest::TestCert cert = qxtest::makeCert(spec, &ca);
        std::string certPath = home.write(label + "-cert.der", cert.der());
        tool("--write-object " + certPath + " --type cert --id " + id + " --label " + label + "-cert");
        return cert;
    }

    // Another key pair marked for decryption, with no certificate.
    void decoyKey(int n) {
        char id[8];
        snprintf(id, sizeof id, "%02X", 0x10 + n);
        tool(std::string("--keypairgen --key-type rsa:1024 --id ") + id + " --label decoy-" + std::to_string(n));
    }

    // CKA_ID of the first private key the module's search returns.
    std::string firstKeyId() {
        CK_SESSION_HANDLE s = 0;
        EXPECT_EQ(fl->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), static_cast<CK_RV>(CKR_OK));
        EXPECT_EQ(fl->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, 6), static_cast<CK_RV>(CKR_OK));
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
        std::string id;
        if (fl->C_FindObjectsInit(s, t, 1) == CKR_OK) {
            CK_OBJECT_HANDLE h = 0;
            CK_ULONG n = 0;
            unsigned char buf[64];
            CK_ATTRIBUTE a = {CKA_ID, buf, sizeof buf};
            if (fl->C_FindObjects(s, &h, 1, &n) == CKR_OK && n == 1 &&
                fl->C_GetAttributeValue(s, h, &a, 1) == CKR_OK)
                id.assign(reinterpret_cast<char*>(buf), a.ulValueLen);
            fl->C_FindObjectsFinal(s);
        }
        fl->C_Logout(s);
        fl->C_CloseSession(s);
        return id;
    }

    qxtest::TestCert sign, enc;
};

}  // namespace

TEST_F(Pkcs11ToolTest, DecryptionTakesTheKeyOfTheEncryptionCertificate) {
    // Keys enough that the module's first one is not the encryption key, which the search
    // order alone would then miss.
    fl->C_Finalize(nullptr);
    for (int n = 0; n < 2; ++n) decoyKey(n);
    ASSERT_EQ(fl->C_Initialize(nullptr), static_cast<CK_RV>(CKR_OK));
    // The module's order follows its own object names: an encryption key made again gets a
    // new place, so a few rounds leave it behind another key (a decoy alone may not).
    for (int n = 2; firstKeyId() == "\x02" && n < 24; ++n) {
        fl->C_Finalize(nullptr);
        for (const char* type : {"privkey", "pubkey", "cert"}) tool(std::string("--delete-object --type ") + type + " --id 02");
        enc = provision("02", "enc", "critical,keyEncipherment,dataEncipherment");
        if (n < 6) decoyKey(n);
        ASSERT_EQ(fl->C_Initialize(nullptr), static_cast<CK_RV>(CKR_OK));
    }
    ASSERT_NE(firstKeyId(), "\x02") << "the module keeps the encryption key first";

    auto c = openCert();
    ASSERT_TRUE(c->initialised());
    dialogPin(kUserPin);
    std::string env, plain;
    ASSERT_EQ(QXCertTools::EncodePKCS7Enveloped({enc.b64()}, kPlain, env), 0);
    EXPECT_EQ(c->PriKeyDecrypt(env, plain), 0);
    EXPECT_EQ(plain, kPlain);

    // A key cipher for the signing certificate is opened with the signing key.
    std::string key = WRX_GenRand(16), iv = WRX_GenRand(16);
    QXEncDecCTX ctx;
    ctx.alg = QX_ALG_AES128;
    ctx.mode = QX_MODE_CBC;
    ctx.iv = iv;
    std::string data = WRX_EncryptData(kPlain, key, iv, ctx);
    ASSERT_FALSE(data.empty());
    plain.clear();
    EXPECT_EQ(c->PriKeyDecryptByP1(WRX_Base64Encode(rsaEncrypt(sign, key)), WRX_Base64Encode(data),
                                   "2.16.840.1.101.3.4.1.2", WRX_Base64Encode(iv), plain),
              0);
    EXPECT_EQ(plain, kPlain);
}

TEST_F(Pkcs11ToolTest, ProgramThatListsTheTokenEndsNormally) {
    // The library is loaded into a program of its own, which lists the token's certificate
    // and returns from main with the module still loaded and initialised. SoftHSM2 itself,
    // and the shim in front of it, which fails for certain on a call after its teardown.
    fl->C_Finalize(nullptr);
    home.setConfig("QXCertBase", "DriveSupportFlag", "4");
    for (const std::string& module : {modulePath(), qxtest::moduleDir() + "p11shim.so"}) {
        home.setConfig("QXCertBase", "PKCS11Name", module);
        std::string out;
        int status = qxtest::run(qxtest::moduleDir() + "p11_exit_probe 2>&1", &out);
        EXPECT_EQ(status, 0) << module << "\n" << out;
        EXPECT_NE(out.find("lRes:0 certificates:1"), std::string::npos) << module << "\n" << out;
        EXPECT_NE(out.find(sign.serialHex()), std::string::npos) << module << "\n" << out;
    }
}
