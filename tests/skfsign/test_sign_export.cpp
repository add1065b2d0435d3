// End to end: QX_SignData on a certificate that the manager filed from an SKF token.
#include "SkfSignFixture.h"

#include <cstring>

#include "CertBackEnds.h"
#include "CertManage.h"
#include "CertManageVerify.h"
#include "QXCertBase.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace skfsign;

namespace {

class ExportSignTest : public SkfSignTest {
protected:
    void SetUp() override {
        SkfSignTest::SetUp();
        if (HasFatalFailure()) return;
        saved = *QXGetBackEnds();
        // Only the token of this test is enumerated.
        home.setConfig("QXCertBase", "DriveSupportFlag", "2");
        CSKFMethod* m = &method;
        std::string dev = serial;
        QXUpdateBackEnds([m, dev](QXCertBackEnds& b) {
            b.passes.clear();
            b.passes[QX_DRIVE_SKF] = [m, dev](CCertManage& mgr, const std::string&) {
                QXCertBase* obj = new CSKFCert(m, dev, "", "");
                return mgr.InsertCertBaseMap(&obj, dev);
            };
            b.verifySignedData = &QX_VerifySignedDataImpl;
        });
        QX_CleanCertCache();
        CCertManage::GetInstance().SetDisabledEntityCert(1);
    }
    void TearDown() override {
        // The filed objects borrow the fixture's driver: they go first.
        QX_CleanCertCache();
        QXBackEndsRestore();
        SkfSignTest::TearDown();
    }
    void QXBackEndsRestore() {
        QXCertBackEnds s = saved;
        QXUpdateBackEnds([&s](QXCertBackEnds& b) { b = s; });
    }

    int exportSign(const std::string& data, long type, std::string& out, ULONG bufLen = 8192) {
        std::string b64 = WRX_Base64Encode(data);
        // At least one byte is allocated even for a length of 0, while len still reports the
        // requested size. The x filling shows later whether anything was written.
        std::vector<char> buf(bufLen ? bufLen : 1, 'x');
        ULONG len = bufLen;
        std::string sn = signer().serialHex();
        // The OID names SHA-256 with RSA, yet the raw result verifies as SM2: the key decides, not
        // this argument.
        int r = QX_SignData(sn.c_str(), b64.c_str(), type, "1.2.840.113549.1.1.11", buf.data(), &len);
        // Success is read as a C string; after a failure the first eight bytes, at most, are
        // returned for comparison with the filling.
        out = r == 0 ? std::string(buf.data()) : std::string(buf.data(), std::min<size_t>(buf.size(), 8));
        return r;
    }

    QXCertBackEnds saved;
};

}  // namespace

TEST_F(ExportSignTest, RawAndNationalPkcs7ThroughTheExport) {
    // The explicit length matters: 12 + 1 + 16 = 29 bytes, where a plain literal would stop after
    // 12.
    const std::string data("order no. 42\0with a zero byte", 29);
    std::string raw, p7;
    ASSERT_EQ(exportSign(data, QX_EXT_SIGN_RAW, raw), 0);
    // 64 signature bytes make 22 Base64 groups of four characters.
    EXPECT_EQ(raw.size(), 88u);
    EXPECT_TRUE(sm2VerifiedByOpenssl(signer(), data, WRX_Base64Decode(raw)));

    ASSERT_EQ(exportSign(data, QX_EXT_SIGN_PKCS7_GM, p7), 0);
    EXPECT_EQ(QX_VerifySignedData(data, p7, "", QX_SIGN_PKCS7_GM, ""), 0);
    std::string der = WRX_Base64Decode(p7);
    EXPECT_NE(der.find(data), std::string::npos);
    EXPECT_NE(der.find(derOid("1.2.156.10197.6.1.4.2.2")), std::string::npos);

    // The object is the manager's and stays filed.
    QXCertBase* obj = nullptr;
    ASSERT_EQ(QX_InitCert(signer().serialHex(), &obj, false), 0);
    EXPECT_EQ(obj->GetCertDriveType(), QX_DRIVE_SKF);
}

TEST_F(ExportSignTest, RefusalsReachTheCaller) {
    std::string out;
    EXPECT_EQ(exportSign("data", QX_EXT_SIGN_VERIFY_ONLY, out), QX_ERR_SIGN_TYPE);
    EXPECT_EQ(exportSign("data", QX_EXT_SIGN_PKCS7_CADES, out), QX_ERR_SIGN_TYPE);
    // Both types are refused before the user is asked for a PIN.
    EXPECT_EQ(dialogsShown(), 0);

    // A buffer too small for the 88 characters: nothing written.
    EXPECT_EQ(exportSign("data", QX_EXT_SIGN_RAW, out, 40), QX_ERR_BUFFER_SMALL);
    EXPECT_EQ(out, std::string(8, 'x'));

    // Takes effect only when the dialog opens, and a cached login would skip it, hence the wrong
    // PIN below.
    home.setConfig("DADAVirazA5", "PinDialog", "cancel");
    QXCertBase* obj = nullptr;
    ASSERT_EQ(QX_InitCert(signer().serialHex(), &obj, false), 0);
    ULONG n = 0;
    // Forget the login, so that the next signature needs the dialog.
    obj->VerifyPin("wrong-pin", &n);
    EXPECT_EQ(exportSign("data", QX_EXT_SIGN_RAW, out), QX_ERR_CANCELLED);
    EXPECT_EQ(out, std::string(8, 'x'));
}

TEST_F(ExportSignTest, LogShowsPayloadsAndSignaturesOnlyBySizeAndPrefix) {
    const std::string data = WRX_GenRand(3000);
    const std::string b64 = WRX_Base64Encode(data);
    std::string raw, p7;
    ASSERT_EQ(exportSign(data, QX_EXT_SIGN_RAW, raw), 0);
    ASSERT_EQ(exportSign(data, QX_EXT_SIGN_PKCS7_GM, p7), 0);
    ASSERT_EQ(QX_VerifySignedData(data, raw, signer().b64(), QX_SIGN_RAW, ""), 0);
    ASSERT_EQ(QX_VerifySignedData(data, p7, "", QX_SIGN_PKCS7_GM, ""), 0);

    std::string log = logText();
    // The lines are there, with the size and the first characters...
    EXPECT_NE(log.find("originalB64:" + b64.substr(0, 16) + "... <4000 chars>"), std::string::npos);
    EXPECT_NE(log.find("originalB64:" + WRX_Base64Encode(data.substr(0, 12)) + "... <3000 bytes>"), std::string::npos);
    EXPECT_NE(log.find("signatureB64:" + raw.substr(0, 16) + "... <88 chars>"), std::string::npos);
    EXPECT_NE(log.find("strEncodedPKCS7B64:"), std::string::npos);
    // ... and nothing past them: not the document, not a whole signature or signed data.
    for (size_t at : {16, 100, 2000, 3900})
        EXPECT_EQ(log.find(b64.substr(at, 24)), std::string::npos) << "payload text at " << at;
    EXPECT_EQ(log.find(raw), std::string::npos);
    std::string p7Der = WRX_Base64Decode(p7);
    for (size_t at : {(size_t)16, (size_t)200, p7.size() - 40})
        EXPECT_EQ(log.find(p7.substr(at, 24)), std::string::npos) << "signed data at " << at;
    EXPECT_EQ(log.find(WRX_Base64Encode(p7Der.substr(1000, 300)).substr(4, 24)), std::string::npos);
}
