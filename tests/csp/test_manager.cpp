// Store certificates through the certificate manager and the exported interface: listed
// once as store objects, signed through QX_SignData, store access denied ends the listing.
#include <algorithm>

#include "CspFixture.h"
#include "QXCertBase.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace csptest;
using qxtest::TestCert;

class CspManagerTest : public CspTest {
protected:
    // The manager's cache is reached through free functions and outlives the test object. It is
    // emptied before the base class tears down, so no test meets another's certificates.
    void TearDown() override {
        QX_CleanCertCache();
        CspTest::TearDown();
    }
};

TEST_F(CspManagerTest, StoreCertificateIsListedAndSignsThroughTheExports) {
    TestCert c = signer(L"con-mgr");
    std::vector<std::string> sns;
    ASSERT_EQ(0, QX_GetAllCert(sns));
    // The count must be exactly 1, so a duplicate entry fails as well as a missing one.
    EXPECT_EQ(1, std::count(sns.begin(), sns.end(), c.serialHex()));

    QXCertBase* obj = nullptr;
    ASSERT_EQ(0, QX_InitCert(c.serialHex(), &obj, false));
    ASSERT_NE(nullptr, obj);
    EXPECT_EQ(QX_DRIVE_CSP, obj->GetCertDriveType());

    const std::string data = "signed through the exported interface";
    std::vector<char> buf(4096, '\0');
    ULONG len = static_cast<ULONG>(buf.size());
    // Flag 0x10000 yields a bare PKCS#1 signature, checked against the data.
    ASSERT_EQ(0, QX_SignData(c.serialHex().c_str(), WRX_Base64Encode(data).c_str(), 0x10000, "", buf.data(), &len));
    EXPECT_TRUE(opensslVerifyRaw(c, data, qxtest::unb64(buf.data()), "sha256"));

    // The length is passed by pointer, so it is set to the full 4096 again before the second call.
    // Flag 0x20000 yields a CMS message that carries its content.
    len = static_cast<ULONG>(buf.size());
    ASSERT_EQ(0, QX_SignData(c.serialHex().c_str(), WRX_Base64Encode(data).c_str(), 0x20000, "", buf.data(), &len));
    std::string content;
    ASSERT_TRUE(opensslCmsVerify(qxtest::unb64(buf.data()), "", &content));
    EXPECT_EQ(data, content);
}

TEST_F(CspManagerTest, StoreAccessDeniedEndsTheListing) {
    // Without a certificate in the store an empty list would prove nothing.
    signer(L"con-denied");
    home.setConfig("Windows", "StoreAccessDenied", "1");
    std::vector<std::string> sns;
    EXPECT_EQ(QX_ERR_STORE_ACCESS, QX_GetAllCert(sns));
    EXPECT_TRUE(sns.empty());
}
