// Store certificates bound to token containers, through the library's exports: the store
// object verifies the PIN with the token, signs raw and PKCS#7 through it and opens envelopes
// with the token's exchange key; one whose token is absent fails cleanly. Then the FeiTian
// class's import with the store flag, which binds what it imports to its token CSP, and the
// signature of the certificate so registered.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "QXCertBase.h"
#include "QXUkey.h"
#include "QXUtils.h"
#include "TokenCspFixture.h"
#include "UkeyReqFixture.h"

namespace {

using namespace tokencsp;

// The Base64 signature of QX_SignData; "" with its code in *rc.
std::string signData(const std::string& sn, const std::string& data, long type, int* rc) {
    std::vector<char> buf(16384, '\0');
    ULONG len = static_cast<ULONG>(buf.size());
    *rc = QX_SignData(sn.c_str(), qxtest::b64(data).c_str(), type, "", buf.data(), &len);
    return *rc == 0 ? std::string(buf.data()) : std::string();
}

bool listed(const std::string& sn) {
    std::vector<std::string> sns;
    QX_GetAllCert(sns);
    return std::find(sns.begin(), sns.end(), sn) != sns.end();
}

class StoreObjectTest : public TokenCspTest {
protected:
    // A token holding a signing key pair with its certificate and an exchange key pair
    // with its certificate, both bound in "MY" to the container.
    void dualToken() {
        token("TK-1");
        sign = signer("TK-1", "Con", "6D01");
        bind(sign, "Con");
        qxtest::PKeyPtr encKey = qxtest::makeKey(qxtest::KeyType::RSA1024);
        HCRYPTPROV h = acquire("Con");
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(setPin(h, kUserPin));
        std::string blob = privateKeyBlob(encKey.get());
        HCRYPTKEY k = 0;
        ASSERT_TRUE(CryptImportKey(h, reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()), 0,
                                   0, &k))
            << std::hex << GetLastError();
        CryptDestroyKey(k);
        CryptReleaseContext(h, 0);
        enc = rsaCertFor(encKey, "6D02", false);
        importCert("TK-1", kApp, kUserPin, "Con", false, enc);
        bind(enc, "Con", AT_KEYEXCHANGE);
    }
    qxtest::TestCert sign, enc;
};

TEST_F(StoreObjectTest, TheStoreObjectVerifiesSignsAndDecryptsThroughTheToken) {
    dualToken();
    const std::string sn = sign.serialHex();
    ASSERT_TRUE(listed(sn));
    EXPECT_FALSE(listed(enc.serialHex())) << "an encryption certificate is no signing certificate";
    QXCertBase* obj = nullptr;
    ASSERT_EQ(QX_InitCert(sn, &obj, false), 0);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->GetCertDriveType(), QX_DRIVE_CSP);

    // The token checks the PIN and counts a wrong one.
    ULONG before = triesLeft("TK-1"), retry = 0;
    EXPECT_EQ(obj->VerifyPin("wrong-1357", &retry), 20009);
    EXPECT_EQ(triesLeft("TK-1"), before - 1);
    ASSERT_EQ(obj->VerifyPin(kUserPin, &retry), 0);
    EXPECT_EQ(triesLeft("TK-1"), before);

    const std::string data = "signed by the store object";
    int rc = 0;
    std::string raw = signData(sn, data, 0x10000, &rc);
    ASSERT_EQ(rc, 0) << logText();
    EXPECT_TRUE(opensslVerify(sign, data, qxtest::unb64(raw), "sha256"));
    std::string p7 = signData(sn, data, 0x20000, &rc);
    ASSERT_EQ(rc, 0);
    std::string content;
    ASSERT_TRUE(opensslCmsVerify(qxtest::unb64(p7), &content, rsaCa.writePem(home.path() + "ca.pem")));
    EXPECT_EQ(content, data);

    // An envelope for the encryption certificate opens with the token's exchange key.
    std::string plain;
    ASSERT_EQ(obj->PriKeyDecrypt(qxtest::b64(opensslEnvelope(enc, "for the token")), plain), 0);
    EXPECT_EQ(plain, "for the token");
    EXPECT_EQ(logText().find(kUserPin), std::string::npos);
}

TEST_F(StoreObjectTest, AStoreCertificateWhoseTokenIsAbsentFailsCleanly) {
    dualToken();
    const std::string sn = sign.serialHex();
    ASSERT_EQ(skf().RemoveDevice("TK-1"), SAR_OK);
    ASSERT_TRUE(listed(sn)) << "the store still holds it";
    QXCertBase* obj = nullptr;
    ASSERT_EQ(QX_InitCert(sn, &obj, false), 0);
    ULONG retry = 0;
    EXPECT_EQ(obj->VerifyPin(kUserPin, &retry), 20006) << "the container cannot be opened";
    int rc = 0;
    for (long type : {0x10000L, 0x20000L}) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(signData(sn, "no token", type, &rc).empty());
        EXPECT_EQ(rc, static_cast<int>(static_cast<int32_t>(SCARD_E_NO_SMARTCARD)));
    }
    std::string plain = "untouched";
    EXPECT_NE(obj->PriKeyDecrypt(qxtest::b64(opensslEnvelope(enc, "x")), plain), 0);
    EXPECT_EQ(plain, "untouched");

    // The token back with another container only: the certificate's container is missing.
    token("TK-1");
    signer("TK-1", "Other", "6D03");
    EXPECT_TRUE(signData(sn, "no container", 0x10000, &rc).empty());
    EXPECT_EQ(rc, static_cast<int>(static_cast<int32_t>(NTE_BAD_KEYSET)));
}

// ---------------------------------------------------------------------------------------
// The FeiTian class's CSP as a token-backed provider
// ---------------------------------------------------------------------------------------
class FeiTianStoreTest : public ukeyreq::UkeyReqTest {
protected:
    void SetUp() override {
        ukeyreq::UkeyReqTest::SetUp();
        if (HasFatalFailure()) return;
        home.setConfig("TokenCSP", WRX_WideCharToUtf8(ukeyreq::kCsp), "softskf.dll");
    }
};

TEST_F(FeiTianStoreTest, ImportsWithTheStoreFlagBindTheTokenContainerAndSign) {
    using ukeytest::W;
    freshToken();
    std::string csr = request(1, 1024);
    ASSERT_FALSE(csr.empty()) << code();
    qxtest::TestCert signCert = certForReq(csr, "6E01");
    ASSERT_EQ(QXUkey_ImportCert(1, W(signCert.b64()).c_str(), L"", 1), 1) << code();
    KeyProv kp;
    ASSERT_TRUE(myKeyProv(signCert.der(), &kp));
    EXPECT_EQ(kp.container, L"RSA_Container");
    EXPECT_EQ(kp.provider, ukeyreq::kCsp);
    EXPECT_EQ(kp.keySpec, static_cast<DWORD>(AT_SIGNATURE));

    // The CA's encryption key pair, delivered apart: decrypted with the signing key (through
    // the store object and the token) and imported into the token through its CSP.
    qxtest::PKeyPtr encKey = ukeyreq::rsaKey(1024);
    std::string session = ukeyreq::randomBytes(16), iv = ukeyreq::randomBytes(16);
    std::string data =
        qxtest::b64(ukeyreq::cipherRun(EVP_aes_128_cbc(), session, iv, ukeyreq::rsaPrivateDer(encKey.get()), true));
    std::string wrapped = ukeytest::rsaEncryptB64(ukeyreq::reqKey(csr).get(), session);
    ASSERT_EQ(QXUkey_ImportKeyPair(W(data).c_str(), L"2.16.840.1.101.3.4.1.2", W(wrapped).c_str(),
                                   W(qxtest::b64(iv)).c_str(), L""),
              1)
        << code();
    RSAPUBLICKEYBLOB pub;
    ASSERT_TRUE(conRsaPub("Zelmora", "RSA_Container", false, &pub));
    qxtest::PKeyPtr held(skftest::rsaKeyFromBlob(pub), EVP_PKEY_free);
    EXPECT_EQ(EVP_PKEY_eq(held.get(), encKey.get()), 1) << "the token holds the delivered key";
    qxtest::TestCert encCert = rsaCertFor(encKey, "6E02", false);
    ASSERT_EQ(QXUkey_ImportCert(0, W(encCert.b64()).c_str(), L"", 1), 1) << code();
    ASSERT_TRUE(myKeyProv(encCert.der(), &kp));
    EXPECT_EQ(kp.keySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
    QXUkey_Release();

    // The registered certificate signs and decrypts with the token's keys.
    QX_CleanCertCache();
    const std::string sn = signCert.serialHex();
    ASSERT_TRUE(listed(sn));
    QXCertBase* obj = nullptr;
    ASSERT_EQ(QX_InitCert(sn, &obj, false), 0);
    ULONG retry = 0;
    ASSERT_EQ(obj->VerifyPin(ukeyreq::kUserPin, &retry), 0);
    int rc = 0;
    std::string sig = signData(sn, "FeiTian token", 0x10000, &rc);
    ASSERT_EQ(rc, 0);
    std::string out;
    std::string certPem = signCert.writePem(home.path() + "ft.pem"), pubPem = home.path() + "ft.pub";
    skftest::writeAll(home.path() + "ft.data", "FeiTian token");
    skftest::writeAll(home.path() + "ft.sig", qxtest::unb64(sig));
    ASSERT_EQ(qxtest::run("openssl x509 -in '" + certPem + "' -pubkey -noout > '" + pubPem + "'"), 0);
    EXPECT_EQ(qxtest::run("openssl dgst -sha256 -verify '" + pubPem + "' -signature '" + home.path() + "ft.sig' '" +
                              home.path() + "ft.data' 2>&1",
                          &out),
              0)
        << out;
    std::string plain;
    std::string recip = encCert.writePem(home.path() + "enc.pem");
    skftest::writeAll(home.path() + "secret.txt", "opened in the token");
    ASSERT_EQ(qxtest::run("openssl smime -encrypt -binary -aes128 -outform DER -in '" + home.path() + "secret.txt' -out '" +
                          home.path() + "env.der' '" + recip + "'"),
              0);
    ASSERT_EQ(obj->PriKeyDecrypt(qxtest::b64(skftest::readAll(home.path() + "env.der")), plain), 0);
    EXPECT_EQ(plain, "opened in the token");
    EXPECT_FALSE(logHolds(ukeyreq::kUserPin));
    EXPECT_FALSE(logHolds(session));
}

}  // namespace
