// A token pulled out while the object holds its session, and put back.
#include "P11Fixture.h"

#include "QXCertTools.h"
#include "QXErrorCodes.h"

using namespace p11cert;

TEST_F(P11ShimTest, RemovedTokenGivesTheModulesCodesAndComesBack) {
    Pair pair = provisionPair();
    auto c = openCert();
    dialogPin(kUserPin);
    c->SetIsUseCachePin(1, false);
    ULONG retry = 0;
    ASSERT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    ASSERT_EQ(c->SetUkeyFile("seal", "seal data", 0), 0);
    std::vector<std::string> titles;
    ASSERT_EQ(c->EnumUkeyFile(titles), 0);
    std::string env;
    ASSERT_EQ(QXCertTools::EncodePKCS7Enveloped({pair.enc.b64()}, "secret", env), 0);

    shim.SetRemoved(1);
    const int kRemoved = 25218;     // CKR_DEVICE_REMOVED
    const int kNotPresent = 25256;  // CKR_TOKEN_NOT_PRESENT
    std::string out;
    // Still verified and caching: the decryption goes straight to the token.
    EXPECT_EQ(c->PriKeyDecrypt(env, out), kRemoved);
    titles.clear();
    EXPECT_EQ(c->EnumUkeyFile(titles), kRemoved);
    EXPECT_TRUE(titles.empty());
    EXPECT_EQ(c->GetUkeyFile("other", out), QX_ERR_NO_TOKEN_FILE);
    EXPECT_EQ(c->SetUkeyFile("new", "x", 0), kRemoved);
    EXPECT_EQ(c->DeleteUkeyFile("seal"), kRemoved);
    EXPECT_EQ(c->UkeyChangePin(kUserPin, "654321", &retry), kRemoved);
    EXPECT_EQ(c->UkeyUnlock(kSoPin, "654321", &retry), QX_ERR_SO_LOGIN);
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), kRemoved);
    EXPECT_FALSE(c->verified());
    // Not verified any more: the dialog's login fails the same way.
    EXPECT_EQ(c->PriKeyDecrypt(env, out), kRemoved);
    EXPECT_EQ(c->Init(), kNotPresent);
    EXPECT_FALSE(c->initialised());
    EXPECT_EQ(c->GetSignCert(out), QX_ERR_NOT_INIT);
    // What the enumeration does once the slot no longer lists the token.
    EXPECT_EQ(c->UpdateDevice(std::to_string(freeSlot), QX_DRIVE_PKCS11), kNotPresent);
    EXPECT_EQ(c->GetStatus(), QX_CERT_STATUS_GONE);
    EXPECT_EQ(c->GetUkeySerialNum(out), kNotPresent);

    shim.SetRemoved(0);
    EXPECT_EQ(c->UpdateDevice(std::to_string(slot), QX_DRIVE_PKCS11), 0);
    EXPECT_EQ(c->GetStatus(), QX_CERT_STATUS_PRESENT);
    std::string sn;
    EXPECT_EQ(c->GetCertSN(sn), 0);
    EXPECT_EQ(sn, pair.sign.serialHex());
    EXPECT_EQ(c->GetUkeyFile("seal", out), 0);
    EXPECT_EQ(out, "seal data");
    out.clear();
    EXPECT_EQ(c->PriKeyDecrypt(env, out), 0);
    EXPECT_EQ(out, "secret");
}
