// Certificates issued for the token's key pairs: into the container that holds the key, and
// into the Windows "MY" store bound to the CSP's key container.
#include <gtest/gtest.h>

#include "FeiTianStdUkeyMgr.h"
#include "QXUkey.h"
#include "QXUtils.h"
#include "UkeyReqFixture.h"
#include "WinCrypt.h"

namespace {

using namespace ukeyreq;
using ukeytest::W;

class ImportTest : public UkeyReqTest {
protected:
    // A token with an SM2 key pair of a request in "SM2_Container"; the request out.
    std::string sm2Request() {
        freshToken();
        std::string csr = request(2, 256);
        EXPECT_FALSE(csr.empty()) << code();
        return csr;
    }
};

TEST_F(ImportTest, SigningCertificateLandsInTheRequestsContainer) {
    for (int keyType : {2, 1}) {
        SCOPED_TRACE(keyType);
        if (keyType == 1) {
            ASSERT_EQ(skf().RemoveDevice(kSerial), SAR_OK);
            QXUkey_Release();
        }
        freshToken();
        std::string csr = request(keyType, keyType == 1 ? 1024 : 256);
        ASSERT_FALSE(csr.empty()) << code();
        const char* con = keyType == 1 ? "RSA_Container" : "SM2_Container";
        qxtest::TestCert cert = certForReq(csr, "7A01");
        // The container has no certificate yet: the token is walked for the key.
        std::string name;
        ASSERT_EQ(FTSTD_ImportCert(kSerial, keyType, true, kUserPin, cert.b64(), "Test Token CSP", 0, name), 0);
        EXPECT_EQ(name, con);
        EXPECT_EQ(conCert("Zelmora", con, true), cert.der());
        EXPECT_EQ(conCert("Zelmora", con, false), "");
        EXPECT_TRUE(myStore().empty()) << "the store is left alone without toSystem";
    }
}

TEST_F(ImportTest, StoreEntryIsBoundToTheCspKeyContainer) {
    std::string csr = sm2Request();
    qxtest::TestCert cert = certForReq(csr, "7A02");
    cspContainer("SM2_Container", AT_SIGNATURE);
    ASSERT_EQ(QXUkey_ImportCert(1, W(cert.b64()).c_str(), L"ignored", 1), 1) << code();
    EXPECT_EQ(conCert("Zelmora", "SM2_Container", true), cert.der());
    ASSERT_EQ(myStore(), std::vector<std::string>{cert.der()});
    KeyProv kp;
    ASSERT_TRUE(myKeyProv(cert.der(), &kp));
    EXPECT_EQ(kp.container, L"SM2_Container");
    EXPECT_EQ(kp.provider, kCsp);
    EXPECT_EQ(kp.provType, static_cast<DWORD>(PROV_RSA_FULL));
    EXPECT_EQ(kp.flags, 5u);
    EXPECT_EQ(kp.keySpec, static_cast<DWORD>(AT_SIGNATURE));
}

TEST_F(ImportTest, CspsOwnCertificateOfTheKeyIsTheOneRegistered) {
    std::string csr = sm2Request();
    qxtest::TestCert cert = certForReq(csr, "7A03");
    qxtest::TestCert held = certFor(qxtest::makeKey(qxtest::KeyType::SM2), "7A04");
    cspContainer("SM2_Container", AT_SIGNATURE, held.der());
    ASSERT_EQ(QXUkey_ImportCert(1, W(cert.b64()).c_str(), L"", 1), 1) << code();
    EXPECT_EQ(conCert("Zelmora", "SM2_Container", true), cert.der());
    EXPECT_EQ(myStore(), std::vector<std::string>{held.der()});
    KeyProv kp;
    EXPECT_TRUE(myKeyProv(held.der(), &kp));
}

TEST_F(ImportTest, StoreThatCannotBindLeavesTheTokenImportStanding) {
    std::string csr = sm2Request();
    qxtest::TestCert cert = certForReq(csr, "7A05");
    // The CSP has no key container for the token's container.
    ASSERT_EQ(QXUkey_ImportCert(1, W(cert.b64()).c_str(), L"", 1), 1) << code();
    EXPECT_EQ(conCert("Zelmora", "SM2_Container", true), cert.der());
    EXPECT_TRUE(myStore().empty());
}

TEST_F(ImportTest, CertificatesTheTokenHasNoKeyForAreRefused) {
    std::string csr = sm2Request();
    struct Row {
        const char* what;
        std::string certB64;
        long code;
    } rows[] = {
        {"another key's certificate", certFor(qxtest::makeKey(qxtest::KeyType::SM2), "7A06").b64(), 10001},
        {"not a certificate", qxtest::b64("not a certificate"), 20010},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cspContainer("SM2_Container", AT_SIGNATURE);
        EXPECT_EQ(QXUkey_ImportCert(1, W(r.certB64).c_str(), L"", 1), 0);
        EXPECT_EQ(code(), r.code);
        EXPECT_EQ(conCert("Zelmora", "SM2_Container", true), "");
        EXPECT_TRUE(myStore().empty());
    }
}

TEST_F(ImportTest, ContainersCertificateDoesNotSpeakForAnotherKey) {
    // With the certificate comparison off, a container holding some certificate is still no
    // home for a certificate of another key pair.
    std::string csr = sm2Request();
    qxtest::TestCert first = certForReq(csr, "7A07");
    ASSERT_EQ(QXUkey_ImportCert(1, W(first.b64()).c_str(), L"", 0), 1) << code();
    qxtest::PKeyPtr otherKey;
    makeKeyContainer(kSerial, "Zelmora", kUserPin, "Other", 2, &otherKey);
    qxtest::TestCert other = certFor(otherKey, "7A08");
    setting("CertPubKeyCheck", "0");
    ASSERT_EQ(QXUkey_ImportCert(1, W(other.b64()).c_str(), L"", 0), 1) << code();
    EXPECT_EQ(conCert("Zelmora", "SM2_Container", true), first.der());
    EXPECT_EQ(conCert("Zelmora", "Other", true), other.der());
}

TEST_F(ImportTest, DualImportStopsAtARefusedSigningCertificate) {
    std::string csr = sm2Request();
    qxtest::TestCert foreign = certFor(qxtest::makeKey(qxtest::KeyType::SM2), "7A09");
    qxtest::TestCert enc = certFor(qxtest::makeKey(qxtest::KeyType::SM2), "7A0A", false);
    clearCalls();
    EXPECT_EQ(QXUkey_ImportDualCert(2, W(foreign.b64()).c_str(), W(enc.b64()).c_str(), L""), 0);
    EXPECT_EQ(code(), 10001);
    EXPECT_EQ(callCounts()["SKF_ImportCertificate"], 0);
    EXPECT_EQ(conCert("Zelmora", "SM2_Container", false), "");
}

TEST_F(ImportTest, WithoutASerialOnlyTheOpenContainersOwnKeyIsTaken) {
    std::string csr = sm2Request();
    qxtest::TestCert cert = certForReq(csr, "7A0B");
    qxtest::TestCert foreign = certFor(qxtest::makeKey(qxtest::KeyType::SM2), "7A0C");
    std::string name;
    EXPECT_EQ(FTSTD_ImportCert("", 2, true, kUserPin, foreign.b64(), "Test Token CSP", 0, name), 10001);
    EXPECT_EQ(conCert("Zelmora", "SM2_Container", true), "");
    clearCalls();
    ASSERT_EQ(FTSTD_ImportCert("", 2, true, kUserPin, cert.b64(), "Test Token CSP", 0, name), 0);
    EXPECT_EQ(name, "SM2_Container");
    EXPECT_EQ(callCounts()["SKF_EnumApplication"], 0) << "no walk";
    EXPECT_EQ(conCert("Zelmora", "SM2_Container", true), cert.der());
    ReleaseGlobalHandles();
    EXPECT_EQ(FTSTD_ImportCert("", 2, true, kUserPin, cert.b64(), "Test Token CSP", 0, name), 24002);
}

}  // namespace
