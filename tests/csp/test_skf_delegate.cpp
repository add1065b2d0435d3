// A store object with a real SKF token object (software token) as its delegate: the
// certificate in the store, its key in the token.
#include <algorithm>

#include "CertBackEnds.h"
#include "CSPCert.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"
#include "SkfCertFixture.h"
#include "WinCrypt.h"

using namespace skfcert;

namespace {

const char kSerial[] = "CSPTOKEN01";

}  // namespace

class CspSkfDelegateTest : public SkfCertTest {
protected:
    ConCerts cc;

    void SetUp() override {
        SkfCertTest::SetUp();
        AppSpec app;
        app.cons = {ConSpec{"Con", true, true, KeyKind::RSA}};
        cc = provision(kSerial, {app})["Con"];
        // The token's certificate is also in the store (its key only in the token).
        ASSERT_EQ(0u, QXWin_ImportCertWithKey("MY", cc.sign.der(), "", L"", L""));
    }

    // A token object of the device, initialised.
    CSKFCert* tokenObject() {
        std::unique_ptr<ProbeCert> t = makeCert(kSerial);
        EXPECT_EQ(0, t->Init());
        return t.release();
    }
};

TEST_F(CspSkfDelegateTest, TokenOperationsThroughTheStoreObject) {
    CCSPCert csp(cc.sign.serialHex());
    ASSERT_EQ(0, csp.Init());
    ASSERT_EQ(0, csp.SetSKFCert(tokenObject()));
    ASSERT_NE(nullptr, csp.GetSKFCert());
    EXPECT_EQ(QX_DRIVE_CSP_SKF, csp.GetCertDriveType());

    std::string out;
    ASSERT_EQ(0, csp.GetUkeySerialNum(out));
    EXPECT_EQ(kSerial, out);
    ASSERT_EQ(0, csp.GetEncryptCert(out));
    EXPECT_EQ(cc.enc.b64(), out) << "the token's encryption certificate";
    ASSERT_EQ(0, csp.GetContainerName(1, out));
    EXPECT_EQ("Con", out);
    ULONG maxR = 0, remain = 0;
    int isDefault = 0;
    ASSERT_EQ(0, csp.GetPINInfo(1, &maxR, &remain, &isDefault));
    EXPECT_EQ(kTries, remain);
    ASSERT_EQ(0, csp.GetDllName(out));
    EXPECT_NE(std::string::npos, out.find("softskf"));

    // The store holds no key for it, so the PIN cannot be checked there.
    ULONG retry = 0;
    EXPECT_EQ(QX_ERR_PIN_VERIFY, csp.VerifyPin(kUserPin, &retry));

    // The device refresh reaches the token object and keeps the object present.
    EXPECT_EQ(0, csp.UpdateDevice(kSerial, QX_DRIVE_CSP_SKF));
    EXPECT_EQ(QX_CERT_STATUS_PRESENT, csp.GetStatus());
    ASSERT_EQ(0, csp.GetUkeySerialNum(out));
}

// Gone from the store but still in the token: the token verifies the PIN, and the token's
// files are reached through the store object.
TEST_F(CspSkfDelegateTest, StoreMissingLeavesThePinToTheToken) {
    CCSPCert csp(cc.sign.serialHex());
    ASSERT_EQ(0, csp.Init());
    ASSERT_EQ(0, csp.SetSKFCert(tokenObject()));
    HCERTSTORE st = CertOpenSystemStoreW(0, L"MY");
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(st, nullptr);
    ASSERT_NE(nullptr, c);
    ASSERT_TRUE(CertDeleteCertificateFromStore(c));
    CertCloseStore(st, 0);

    ULONG retry = 0;
    EXPECT_EQ(QX_ERR_SAR_PIN_INCORRECT, csp.VerifyPin("wrong-pin-1", &retry)) << "the token's own answer";
    EXPECT_EQ(kTries - 1, retry);
    EXPECT_EQ(kTries - 1, userTries(kSerial));
    ASSERT_EQ(0, csp.VerifyPin(kUserPin, &retry));
    EXPECT_EQ(kTries, userTries(kSerial));

    const std::string content = WRX_Base64Encode("{\"extensions\":\"KMW\"}");
    ASSERT_EQ(0, csp.SetUkeyFile("VortaData", content, 0));
    std::string got;
    ASSERT_EQ(0, csp.GetUkeyFile("VortaData", got));
    EXPECT_EQ(content, got);
    std::vector<std::string> titles;
    ASSERT_EQ(0, csp.EnumUkeyFile(titles));
    EXPECT_NE(titles.end(), std::find(titles.begin(), titles.end(), "VortaData"));
    EXPECT_EQ(0, csp.DeleteUkeyFile("VortaData"));
    EXPECT_EQ(std::string::npos, logText().find(kUserPin));
}

TEST_F(CspSkfDelegateTest, ManagerWrapsTheTokenObject) {
    QXCertBackEnds b = *QXGetBackEnds();
    ASSERT_TRUE(b.wrapSKFInCSP);
    CSKFCert* token = tokenObject();
    std::unique_ptr<QXCertBase> csp(b.wrapSKFInCSP(cc.sign.serialHex(), token));
    ASSERT_NE(nullptr, csp);
    EXPECT_EQ(QX_DRIVE_CSP_SKF, csp->GetCertDriveType());
    EXPECT_EQ(token, b.getSKFDelegate(csp.get()));
    std::string cert;
    ASSERT_EQ(0, csp->GetSignCert(cert));
    EXPECT_EQ(cc.sign.b64(), cert);
}
