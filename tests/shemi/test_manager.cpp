// The classified-network back-end inside the library: the enumeration files one object per
// device, the exported sign path signs on the token, a token taken away is reported gone,
// and certificate signatures and seal signatures of the vendor's algorithm are checked
// through the WH library.
#include "ShemiFixture.h"

#include <algorithm>

#include "CertManage.h"
#include "CertManageVerify.h"
#include "ESL.h"
#include "QXCertBase.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"
#include <openssl/x509.h>

using namespace shemi;

namespace {

class SheMiManagerTest : public ShemiTest {
protected:
    void SetUp() override {
        ShemiTest::SetUp();
        if (HasFatalFailure()) return;
        home.setConfig("QXCertBase", "SheMiWHName", "whsmw.dll");
        home.setConfig("QXCertBase", "DriveSupportFlag", "8");
        home.setConfig("QXCertBase", "IsUseCachePin", "1");
        dialogPin(kUserPin);
    }
    // The serials found (none found: the manager answers 25005).
    std::vector<std::string> allCerts() {
        std::vector<std::string> sns;
        int lRes = QX_GetAllCert(sns);
        EXPECT_TRUE(lRes == 0 || (lRes == QX_ERR_NO_CERT_OR_KEY && sns.empty())) << lRes;
        return sns;
    }
    static bool has(const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    }
    int signExport(const std::string& sn, const std::string& data, long type, std::string& sigB64) {
        std::vector<char> buf(16384, 0);
        ULONG len = static_cast<ULONG>(buf.size());
        int lRes = QX_SignData(sn.c_str(), WRX_Base64Encode(data).c_str(), type, "", buf.data(), &len);
        if (lRes == 0) sigB64.assign(buf.data());
        return lRes;
    }
};

const std::string kData = "document to sign";

}  // namespace

TEST_F(SheMiManagerTest, EnumerationFilesOneObjectPerDevice) {
    Token a = addToken();
    Token b = addToken();
    std::vector<std::string> sns = allCerts();
    EXPECT_TRUE(has(sns, a.sign.serialHex()));
    EXPECT_TRUE(has(sns, b.sign.serialHex()));
    QXCertBase* obj = nullptr;
    ASSERT_EQ(QX_InitCert(b.sign.serialHex(), &obj, false), 0);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->GetCertDriveType(), QX_DRIVE_SHEMI);
    auto* wh = dynamic_cast<CSheMiCert*>(obj);
    ASSERT_NE(wh, nullptr);
    EXPECT_EQ(wh->GetDeviceId(), b.id);
    std::string dll;
    EXPECT_EQ(obj->GetDllName(dll), 0);
    EXPECT_EQ(dll, "whsmw.dll");
    // Found again: still one object per certificate.
    sns = allCerts();
    EXPECT_EQ(std::count(sns.begin(), sns.end(), a.sign.serialHex()), 1);
}

TEST_F(SheMiManagerTest, ExportedSignPathSignsOnTheToken) {
    Token t = addToken();
    allCerts();
    std::string sig;
    ASSERT_EQ(signExport(t.sign.serialHex(), kData, QX_EXT_SIGN_RAW, sig), 0);
    EXPECT_TRUE(opensslVerifies(t.sign, kData, WRX_Base64Decode(sig)));
    EXPECT_EQ(QX_VerifySignedData(kData, sig, t.sign.b64(), QX_SIGN_RAW, ""), 0);
    std::string info;
    ASSERT_EQ(signExport(t.sign.serialHex(), kData, QX_EXT_SIGN_SEAL_INFO, info), 0);
    EXPECT_EQ(QX_VerifySignedData(kData, info, "", QX_SIGN_SEAL_INFO, ""), 0);
    // Every exported signature refreshes the list first, which initialises the object again
    // and logs the token out; the cached PIN logs it in again: one dialog for both.
    EXPECT_EQ(dialogsShown(), 1);
    EXPECT_EQ(blobsOutstanding(), 0);
    // Types the token does not offer.
    EXPECT_EQ(signExport(t.sign.serialHex(), kData, QX_EXT_SIGN_PKCS7_GM, sig), QX_ERR_SIGN_TYPE);
}

TEST_F(SheMiManagerTest, CachedPinLastsAcrossSignaturesWhileTheTokenTakesIt) {
    Token t = addToken();
    allCerts();
    std::string sig;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(signExport(t.sign.serialHex(), kData, QX_EXT_SIGN_RAW, sig), 0);
    EXPECT_EQ(dialogsShown(), 1);
    EXPECT_EQ(vendor.IsLoggedIn(t.id, 1), 1);

    // The token no longer takes the cached PIN (changed elsewhere): the dialog asks again.
    vendor.FailNext("WHS_Login", -402, 1);
    ASSERT_EQ(signExport(t.sign.serialHex(), kData, QX_EXT_SIGN_RAW, sig), 0);
    EXPECT_EQ(dialogsShown(), 2);
    EXPECT_TRUE(opensslVerifies(t.sign, kData, WRX_Base64Decode(sig)));
    // The PIN must not reach the log.
    EXPECT_EQ(logText().find(kUserPin), std::string::npos);
}

TEST_F(SheMiManagerTest, WithoutPinCachingEveryExportedSignatureAsks) {
    home.setConfig("QXCertBase", "IsUseCachePin", "0");
    Token t = addToken();
    allCerts();
    std::string sig;
    ASSERT_EQ(signExport(t.sign.serialHex(), kData, QX_EXT_SIGN_RAW, sig), 0);
    ASSERT_EQ(signExport(t.sign.serialHex(), kData, QX_EXT_SIGN_RAW, sig), 0);
    EXPECT_EQ(dialogsShown(), 2);
}

TEST_F(SheMiManagerTest, TokenTakenAwayIsReportedGone) {
    Token t = addToken();
    allCerts();
    QXCertBase* obj = nullptr;
    ASSERT_EQ(QX_InitCert(t.sign.serialHex(), &obj, false), 0);
    ASSERT_EQ(vendor.SetPresent(t.id, 0), 0);
    EXPECT_FALSE(has(allCerts(), t.sign.serialHex()));
    std::string cert;
    EXPECT_EQ(obj->GetSignCert(cert), QX_ERR_CERT_NOT_PRESENT);
    std::string sig;
    EXPECT_NE(signExport(t.sign.serialHex(), kData, QX_EXT_SIGN_RAW, sig), 0);
    // Plugged in again, it is found and signs.
    ASSERT_EQ(vendor.SetPresent(t.id, 1), 0);
    EXPECT_TRUE(has(allCerts(), t.sign.serialHex()));
    EXPECT_EQ(signExport(t.sign.serialHex(), kData, QX_EXT_SIGN_RAW, sig), 0);
}

// ---------------------------------------------------------------------------------------
// The vendor's algorithm in the verifiers
// ---------------------------------------------------------------------------------------

TEST_F(SheMiManagerTest, CertificateSignatureOfTheVendorsAlgorithmIsCheckedByTheLibrary) {
    // What the chain check asks for each certificate whose issuer signs in the vendor's
    // algorithm: the issuer's certificate, the signed part and the signature value.
    TokenSpec spec;
    spec.vendorAlg = true;
    Token t = addToken(spec);
    ASSERT_EQ(QXCertTools::GetCertInfo(t.sign.b64(), QX_CERT_SIGN_ALG), kVendorAlgOid);
    ASSERT_EQ(QXCertTools::GetCertInfo(vendorCa.b64(), QX_CERT_SIGN_ALG), kVendorAlgOid);
    X509* leaf = t.sign.cert.get();
    unsigned char* tbs = nullptr;
    int tbsLen = i2d_re_X509_tbs(leaf, &tbs);
    ASSERT_GT(tbsLen, 0);
    std::string tbsDer(reinterpret_cast<char*>(tbs), static_cast<size_t>(tbsLen));
    OPENSSL_free(tbs);
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, leaf);
    std::string value(reinterpret_cast<const char*>(sig->data), static_cast<size_t>(sig->length));

    EXPECT_EQ(QXCertTools::VerifySignData(vendorCa.b64(), tbsDer, value, ""), 0);
    EXPECT_EQ(vendor.CallCount("WHS_VerifyP1"), 1);
    std::string forged = tbsDer;
    forged[forged.size() / 2] ^= 0x01;
    EXPECT_EQ(QXCertTools::VerifySignData(vendorCa.b64(), forged, value, ""), QX_ERR_WH_DEVICE);
    EXPECT_EQ(QXCertTools::VerifySignData(t.sign.b64(), tbsDer, value, ""), QX_ERR_WH_DEVICE) << "not the issuer";
    EXPECT_EQ(vendor.LiveCertHandles(), 0);
}

TEST_F(SheMiManagerTest, ChainsOfTheVendorsAlgorithmVerifyThroughTheLibrary) {
    TokenSpec spec;
    spec.vendorAlg = true;
    Token t = addToken(spec);
    // The vendor's CA is a root of the bundle (fixture): one signature to check, the leaf's.
    int before = vendor.CallCount("WHS_VerifyP1");
    EXPECT_EQ(QXCertTools::VerifyCert(t.sign.b64(), 0), 0);
    EXPECT_EQ(vendor.CallCount("WHS_VerifyP1"), before + 1);

    // A changed signature bit, an issuer nobody trusts, a leaf out of its validity.
    std::string der = t.sign.der();
    der[der.size() - 2] ^= 0x01;
    EXPECT_EQ(QXCertTools::VerifyCert(WRX_Base64Encode(der), 0), QX_ERR_CERT_SIGNATURE);
    qxtest::TestCert plainStranger = qxtest::makeCA(qxtest::KeyType::SM2, "QX WH Stranger CA");
    qxtest::TestCert stranger = vendorSigned(plainStranger, plainStranger.key.get());
    qxtest::CertSpec cs;
    cs.keyType = qxtest::KeyType::SM2;
    cs.subject = {{"C", "CN"}, {"CN", "WH Stranger's User"}};
    cs.key = t.pub;  // the token's key: signatures hold, only the chain does not
    qxtest::TestCert strangers = vendorSigned(qxtest::makeCert(cs, &stranger), stranger.key.get());
    EXPECT_EQ(QXCertTools::VerifyCert(strangers.b64(), 0), QX_ERR_NO_ISSUER_CHAIN);
    // A made-up CA under the trusted CA's name.
    qxtest::TestCert plainImpostor = qxtest::makeCA(qxtest::KeyType::SM2, "QX WH Vendor CA");
    qxtest::TestCert impostor = vendorSigned(plainImpostor, plainImpostor.key.get());
    qxtest::TestCert forged = vendorSigned(qxtest::makeCert(cs, &impostor), impostor.key.get());
    EXPECT_EQ(QXCertTools::VerifyCert(forged.b64(), 0), QX_ERR_NO_ISSUER_CHAIN);
    cs.notBeforeOffset = -2 * 365LL * 86400;
    cs.notAfterOffset = -365LL * 86400;
    qxtest::TestCert expired = vendorSigned(qxtest::makeCert(cs, &vendorCa), vendorCa.key.get());
    EXPECT_EQ(QXCertTools::VerifyCert(expired.b64(), 0), QX_ERR_CERT_TIME);
    // Self-signed in the vendor's algorithm and in no store.
    EXPECT_EQ(QXCertTools::VerifyCert(stranger.b64(), 0), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);

    // Through the signed-data verifier with the settings absent.
    allCerts();
    std::string raw;
    ASSERT_EQ(signExport(t.sign.serialHex(), kData, QX_EXT_SIGN_RAW, raw), 0);
    EXPECT_EQ(QX_VerifySignedData(kData, raw, t.sign.b64(), QX_SIGN_RAW, ""), 0);
    EXPECT_EQ(QX_VerifySignedData(kData, raw, strangers.b64(), QX_SIGN_RAW, ""), QX_ERR_NO_ISSUER_CHAIN);

    // Nothing of the vendor's algorithm went into OpenSSL's tables.
    EXPECT_EQ(OBJ_txt2nid(kVendorAlgOid), NID_undef);
    EXPECT_EQ(vendor.LiveCertHandles(), 0);
}

TEST_F(SheMiManagerTest, SealSignatureOfTheVendorsAlgorithm) {
    TokenSpec spec;
    spec.vendorAlg = true;
    Token t = addToken(spec);
    allCerts();
    std::string info;
    ASSERT_EQ(signExport(t.sign.serialHex(), kData, QX_EXT_SIGN_SEAL_INFO, info), 0);
    SES_SignInfo* decoded = ESL::DecodeSignInfo(info);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(ESL::ObjectToText(decoded->signatureAlgorithm), kVendorAlgOid);
    SES_SignInfo_free(decoded);
    int before = vendor.CallCount("WHS_VerifyP1");
    EXPECT_EQ(QX_VerifySignedData(kData, info, "", QX_SIGN_SEAL_INFO, ""), 0);
    EXPECT_GT(vendor.CallCount("WHS_VerifyP1"), before);
    EXPECT_NE(QX_VerifySignedData(kData + "!", info, "", QX_SIGN_SEAL_INFO, ""), 0);

    std::string raw;
    ASSERT_EQ(signExport(t.sign.serialHex(), kData, QX_EXT_SIGN_RAW, raw), 0);
    EXPECT_EQ(QX_VerifySignedData(kData, raw, t.sign.b64(), QX_SIGN_RAW, ""), 0);
    EXPECT_TRUE(opensslVerifies(t.sign, kData, WRX_Base64Decode(raw)));
}

TEST_F(SheMiManagerTest, SealAlgorithmCheckInitialisesTheLibrary) {
    EXPECT_EQ(ESL::CheckSignAlg(kVendorAlgOid), 0);
    EXPECT_TRUE(CSheMiUkeyWH::Global().HasTable());
    EXPECT_EQ(ESL::CheckSignAlg(kVendorAlgOid), 0);
    EXPECT_EQ(vendor.CallCount("WHS_Initialize"), 1);
}

TEST(SheMiNoLibrary, SealAlgorithmCheckWithoutTheLibrary) {
    qxtest::TempHome home;
    ModuleDir dir({"whsec.so"});
    EXPECT_EQ(ESL::CheckSignAlg(kVendorAlgOid), QX_ERR_WH_LOAD);
}
