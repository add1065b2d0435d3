// The object as the certificate manager files it: the PKCS#11 pass over the configured
// module finds the token's signing certificate, and the exported interface hands it out.
#include "P11Fixture.h"

#include "CertManage.h"
#include "QXCertBase.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"

using namespace p11cert;

namespace {

class ManagerTest : public P11Test {
protected:
    void SetUp() override {
        P11Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        pair = provisionPair();
        // The manager loads the module itself; the test's own initialisation ends here.
        fl->C_Finalize(nullptr);
        home.setConfig("QXCertBase", "PKCS11Name", modulePath());
        home.setConfig("QXCertBase", "DriveSupportFlag", "4");
        QX_CleanCertCache();
        CCertManage::GetInstance().SetDisabledEntityCert(1);
        dialogPin(kUserPin);
    }
    void TearDown() override {
        QX_CleanCertCache();
        P11Test::TearDown();
    }
    Pair pair;
};

}  // namespace

TEST_F(ManagerTest, PassFilesTheTokenAndTheInterfaceUsesIt) {
    std::vector<std::string> sns;
    ASSERT_EQ(QX_GetAllCert(sns), 0);
    EXPECT_EQ(sns, std::vector<std::string>{pair.sign.serialHex()});

    QXCertBase* cert = nullptr;
    ASSERT_EQ(QX_InitCert(pair.sign.serialHex(), &cert, false), 0);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(cert->GetCertDriveType(), QX_DRIVE_PKCS11);
    std::string ukey, enc;
    EXPECT_EQ(cert->GetUkeySerialNum(ukey), 0);
    EXPECT_EQ(ukey, tokenSerial);
    EXPECT_EQ(cert->GetEncryptCert(enc), 0);
    EXPECT_EQ(enc, pair.enc.b64());

    std::string env, plain;
    ASSERT_EQ(QXCertTools::EncodePKCS7Enveloped({pair.enc.b64()}, "through the manager", env), 0);
    EXPECT_EQ(cert->PriKeyDecrypt(env, plain), 0);
    EXPECT_EQ(plain, "through the manager");
    std::string sig;
    EXPECT_EQ(cert->SignData("x", 1, "", sig), QX_ERR_P11_SIGN_REFUSED);

    // A second listing finds the filed object by its token and does not open it again.
    ASSERT_EQ(cert->SetUkeyFile("kept", "state", 0), 0);
    auto* p11 = dynamic_cast<PKCS11Cert*>(cert);
    ASSERT_NE(p11, nullptr);
    sns.clear();
    ASSERT_EQ(QX_GetAllCert(sns), 0);
    EXPECT_EQ(sns, std::vector<std::string>{pair.sign.serialHex()});
    QXCertBase* again = nullptr;
    ASSERT_EQ(QX_InitCert(pair.sign.serialHex(), &again, false), 0);
    EXPECT_EQ(again, cert);
    EXPECT_EQ(p11->GetSlotID(), slot);
    std::string content;
    EXPECT_EQ(again->GetUkeyFile("kept", content), 0);
    EXPECT_EQ(content, "state");
    QX_ReleaseCert(&cert);
    QX_ReleaseCert(&again);
}
