// The certificate object of one WH device: Init and the certificates from the token's
// labels, the getters, device selection and re-selection, a token that goes away.
#include "ShemiFixture.h"
#include "QXErrorCodes.h"

using namespace shemi;

namespace {
// Adds nothing to CertTest but a suite name; c is built but not initialised when a test starts.
class SheMiCertInitTest : public CertTest {};
}  // namespace

TEST_F(SheMiCertInitTest, InitReadsBothCertificatesFromTheLabels) {
    ASSERT_EQ(c->Init(), 0);
    std::string sn, sign, enc, dll;
    EXPECT_EQ(c->GetCertSN(sn), 0);
    EXPECT_EQ(sn, token.sign.serialHex());
    EXPECT_EQ(c->GetSignCert(sign), 0);
    EXPECT_EQ(sign, token.sign.b64());
    EXPECT_EQ(c->GetEncryptCert(enc), 0);
    EXPECT_EQ(enc, token.enc.b64());
    EXPECT_EQ(c->GetDllName(dll), 0);
    EXPECT_EQ(dll, "whsmw.dll");
    EXPECT_EQ(c->GetCertDriveType(), QX_DRIVE_SHEMI);
    // Reading the labels must not count as a login.
    EXPECT_FALSE(c->pinVerified());
    // Every blob the library filled went back to it.
    EXPECT_EQ(blobsOutstanding(), 0);
}

TEST_F(SheMiCertInitTest, NoTokenSerialIsEverSet) {
    ASSERT_EQ(c->Init(), 0);
    // A preset value shows that the failing getter leaves its output alone, which an empty string
    // could not.
    std::string ukeySN = "untouched";
    EXPECT_EQ(c->GetUkeySerialNum(ukeySN), QX_ERR_NOT_FOUND);
    EXPECT_EQ(ukeySN, "untouched");
}

TEST_F(SheMiCertInitTest, TokenWithoutEncryptionCertificate) {
    TokenSpec spec;
    spec.withEnc = false;
    // The token from SetUp has an encryption certificate, so this case needs a second token and an
    // object of its own.
    Token t = addToken(spec);
    auto o = newCert(t.id);
    ASSERT_EQ(o->Init(), 0);
    std::string enc = "untouched", sign;
    EXPECT_EQ(o->GetEncryptCert(enc), QX_ERR_NOT_FOUND);
    EXPECT_EQ(enc, "untouched");
    EXPECT_EQ(o->GetSignCert(sign), 0);
}

TEST_F(SheMiCertInitTest, TokenWithoutSigningCertificateDoesNotInitialise) {
    // Null with length 0 takes away the signing certificate that SetUp stored.
    ASSERT_EQ(vendor.SetLabel(token.id, "LAB_USERCERT_SIG", nullptr, 0), 0);
    EXPECT_EQ(c->Init(), QX_ERR_SAR_READFILEERR);
    std::string s;
    EXPECT_EQ(c->GetSignCert(s), QX_ERR_NOT_INIT);
    // The failing path has to release its blobs too.
    EXPECT_EQ(blobsOutstanding(), 0);
}

TEST_F(SheMiCertInitTest, LabelThatIsNoCertificate) {
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    // The library stores these bytes without complaint, so the refusal has to come from Init, with
    // another code than for a missing label.
    ASSERT_EQ(vendor.SetLabel(token.id, "LAB_USERCERT_SIG", junk, sizeof junk), 0);
    EXPECT_EQ(c->Init(), QX_ERR_NOT_CERT);
    std::string s;
    EXPECT_EQ(c->GetCertSN(s), QX_ERR_NOT_INIT);
}

TEST_F(SheMiCertInitTest, BeforeInitAndWithoutHolder) {
    std::string s;
    ULONG retry = 0;
    EXPECT_EQ(c->GetCertSN(s), QX_ERR_NOT_INIT);
    EXPECT_EQ(c->GetSignCert(s), QX_ERR_NOT_INIT);
    EXPECT_EQ(c->GetEncryptCert(s), QX_ERR_NOT_INIT);
    EXPECT_EQ(c->GetUkeySerialNum(s), QX_ERR_NOT_INIT);
    EXPECT_EQ(c->GetDllName(s), QX_ERR_NOT_FOUND);
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), QX_ERR_NOT_INIT);
    // retry started at 0, so the failing call wrote this value. It is no count of tries left, as
    // kTries is 6.
    EXPECT_EQ(retry, 65535u);

    // Construction accepts a null holder; the calls that need the library then report the missing
    // driver.
    TestSheMiCert orphan(nullptr, 1);
    EXPECT_EQ(orphan.Init(), QX_ERR_NO_DRIVER);
    EXPECT_EQ(orphan.UkeyUnlock(kAdminPin, kUserPin, &retry), QX_ERR_NO_DRIVER);
    EXPECT_EQ(orphan.UpdateDevice("", QX_DRIVE_SHEMI), QX_ERR_NO_DRIVER);
    EXPECT_EQ(orphan.GetStatus(), QX_CERT_STATUS_GONE);
}

TEST_F(SheMiCertInitTest, DeviceZeroTakesTheDeviceTheLibraryChooses) {
    // The token from SetUp was created first and is the one expected below; this one is there to
    // be chosen once the first is gone.
    Token second = addToken();
    auto any = newCert(0);
    ASSERT_EQ(any->Init(), 0);
    std::string sn;
    any->GetCertSN(sn);
    EXPECT_EQ(sn, token.sign.serialHex());
    // With the first one gone the library chooses the other; the object keeps asking.
    ASSERT_EQ(vendor.SetPresent(token.id, 0), 0);
    ASSERT_EQ(any->UpdateDevice("", QX_DRIVE_SHEMI), 0);
    any->GetCertSN(sn);
    EXPECT_EQ(sn, second.sign.serialHex());
    // Had the object stored the number of the chosen device, it would be bound to that token and
    // could not move on.
    EXPECT_EQ(any->GetDeviceId(), 0);
}

TEST_F(SheMiCertInitTest, UpdateDeviceInitialisesAgain) {
    ASSERT_EQ(c->Init(), 0);
    // The counter runs from earlier calls, Init's included, so only the difference counts.
    int before = vendor.CallCount("WHS_SetDevice");
    // An empty device string keeps the current device, as the id check below confirms.
    EXPECT_EQ(c->UpdateDevice("", QX_DRIVE_SHEMI), 0);
    EXPECT_EQ(vendor.CallCount("WHS_SetDevice"), before + 1);
    EXPECT_EQ(c->GetStatus(), QX_CERT_STATUS_PRESENT);
    EXPECT_EQ(c->GetDeviceId(), token.id);
}

TEST_F(SheMiCertInitTest, UpdateDeviceToAnotherTokenTakesOnlyItsCertificates) {
    TokenSpec spec;
    // With no encryption certificate on the second token, a value left over from the first would
    // show.
    spec.withEnc = false;
    Token other = addToken(spec);
    ASSERT_EQ(c->Init(), 0);
    // The device travels as decimal text: id 2 is passed as "2" and read back from GetDeviceId()
    // as 2.
    ASSERT_EQ(c->UpdateDevice(std::to_string(other.id), QX_DRIVE_SHEMI), 0);
    std::string sn, enc;
    EXPECT_EQ(c->GetCertSN(sn), 0);
    EXPECT_EQ(sn, other.sign.serialHex());
    // The first token's encryption certificate is not the other one's.
    EXPECT_EQ(c->GetEncryptCert(enc), QX_ERR_NOT_FOUND);
    EXPECT_EQ(c->GetDeviceId(), other.id);
}

// The refresh reopens the token, which ends its login: a cached PIN logs the same
// certificate in again, never another token behind the device, and a refused login leaves the
// PIN unverified.
TEST_F(SheMiCertInitTest, RefreshLogsInAgainWithTheCachedPinOnlyOnTheSameCertificate) {
    Token other = addToken();  // same PIN as the first
    // verifiedAfter is true only when the token is the same and takes the login; each other row
    // breaks one of the two conditions.
    struct Case {
        const char* what;
        bool toOther;
        bool loginRefused;
        bool verifiedAfter;
    } cases[] = {
        {"same token", false, false, true},
        {"login refused", false, true, false},
        {"another token", true, false, false},
    };
    for (const Case& k : cases) {
        // A fresh object for each row keeps a cached PIN or status from reaching the next one.
        std::unique_ptr<TestSheMiCert> cert = newCert(token.id);
        ASSERT_EQ(cert->Init(), 0) << k.what;
        // Caching is on before the PIN is verified, so that the refresh has a PIN to log in with.
        cert->SetIsUseCachePin(1, true);
        ASSERT_EQ(cert->VerifyPin(kUserPin, nullptr), 0) << k.what;
        // Armed after VerifyPin, so the login refused is the one the refresh makes.
        if (k.loginRefused) vendor.FailNext("WHS_Login", -402, 1);
        int32_t target = k.toOther ? other.id : token.id;
        // A refused or skipped login does not fail the refresh: all three rows expect 0 and a
        // present device.
        EXPECT_EQ(cert->UpdateDevice(k.toOther ? std::to_string(other.id) : "", QX_DRIVE_SHEMI), 0) << k.what;
        EXPECT_EQ(cert->GetStatus(), QX_CERT_STATUS_PRESENT) << k.what;
        EXPECT_EQ(cert->pinVerified(), k.verifiedAfter) << k.what;
        // Asks the library as well as the object. The other token has the same PIN, so a login
        // there would have succeeded; 0 shows that none was made.
        EXPECT_EQ(vendor.IsLoggedIn(target, 1), k.verifiedAfter ? 1 : 0) << k.what;
    }
}

TEST_F(SheMiCertInitTest, RemovedTokenIsGoneUntilItComesBack) {
    ASSERT_EQ(c->Init(), 0);
    ASSERT_EQ(c->VerifyPin(kUserPin, nullptr), 0);
    // The token is only unplugged here and keeps its certificates, so it can return below;
    // RemoveToken at the end is final.
    ASSERT_EQ(vendor.SetPresent(token.id, 0), 0);
    EXPECT_EQ(c->UpdateDevice("", QX_DRIVE_SHEMI), QX_ERR_WH_DEVICE);
    EXPECT_EQ(c->GetStatus(), QX_CERT_STATUS_GONE);
    std::string s;
    ULONG retry = 0;
    // The failed refresh also undid the initialisation, so the answer is "not initialised" and not
    // "not present".
    EXPECT_EQ(c->GetSignCert(s), QX_ERR_NOT_INIT);
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), QX_ERR_NOT_INIT);
    EXPECT_EQ(c->cachedPin(), "");

    ASSERT_EQ(vendor.SetPresent(token.id, 1), 0);
    EXPECT_EQ(c->UpdateDevice("", QX_DRIVE_SHEMI), 0);
    EXPECT_EQ(c->GetStatus(), QX_CERT_STATUS_PRESENT);
    // No separate Init() is needed after the return, since UpdateDevice has read the certificates
    // again.
    EXPECT_EQ(c->GetSignCert(s), 0);

    // Gone for good: the status says so, an initialised object answers 25029.
    c->SetStatus(QX_CERT_STATUS_GONE);
    EXPECT_EQ(c->GetSignCert(s), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->GetCertSN(s), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), QX_ERR_CERT_NOT_PRESENT);
    ASSERT_EQ(vendor.RemoveToken(token.id), 0);
    EXPECT_EQ(c->UpdateDevice("", QX_DRIVE_SHEMI), QX_ERR_WH_DEVICE);
    EXPECT_EQ(c->GetStatus(), QX_CERT_STATUS_GONE);
}

TEST_F(SheMiCertInitTest, DecryptionAndSymmetricEncryptionAreNotOffered) {
    // Initialised first, so the codes below speak of the missing function and not of an unready
    // object.
    ASSERT_EQ(c->Init(), 0);
    std::string out = "untouched";
    EXPECT_EQ(c->PriKeyDecrypt("AAAA", out), QX_UNFULFILLED_FUNC);
    EXPECT_EQ(c->SymmEncrypt("a", "b", "c", "d", "e", out), QX_UNFULFILLED_FUNC);
    EXPECT_EQ(out, "untouched");
    ULONG retry = 0;
    // Unlike the two calls above, this one reports success.
    EXPECT_EQ(c->VortaExpandByDlg(&retry), 0);
}
