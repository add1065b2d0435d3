// Signing: the raw signature checked by openssl, the seal sign information and the seal
// checked by the seal decoders and verifiers, the sign types offered, the PIN stage with
// its one repeat, the signing parameter, and devices of one library kept apart.
#include "../esl/SealGen.h"
#include "Der.h"
#include "ShemiFixture.h"

#include "CertManageVerify.h"
#include "ESL.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace shemi;

namespace {

// Signs through an initialised object with PIN caching on and a dialog that would answer with the
// right PIN. No PIN is verified at the start, so a test that wants no dialog has to call VerifyPin
// itself.
class SheMiSignTest : public CertTest {
protected:
    void SetUp() override {
        CertTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(c->Init(), 0);
        c->SetIsUseCachePin(1, false);
        dialogPin(kUserPin);
    }
    int sign(const std::string& data, int type, std::string& out) { return c->SignData(data, type, "", out); }

    // Makes a seal whose maker certificate comes from the fixture's CA and whose certificate list
    // holds the token's signing certificate. It has been valid for 1800 seconds, so the present
    // lies inside its period. The tests sign its sealInfoDer; its der is the whole seal.
    qxtest::Seal makeSeal() {
        qxtest::CertSpec ms;
        ms.keyType = qxtest::KeyType::SM2;
        ms.subject = {{"C", "CN"}, {"O", "Seal Maker"}, {"CN", "Maker"}};
        qxtest::TestCert maker = qxtest::makeCert(ms, &ca);
        int64_t now = WRX_GetCurTime();
        qxtest::Gen g;
        qxtest::SealSpec spec;
        spec.esID = "ES-WH-0001";
        spec.certList = {token.sign.der()};
        spec.createDate = now - 1800;
        spec.validStart = now - 1800;
        spec.validEnd = now + qxtest::kYear;
        return qxtest::makeSeal(g, spec, maker);
    }
};

// The length is given because the text holds a zero byte: 9 + 3 + 5 = 17. Without it the string
// would end after "contract ", and a signer that stops at a zero byte would go unnoticed.
const std::string kData = std::string("contract \x00\x01\xfe text", 17);

// The DER of an object identifier, from the openssl command line.
std::string oidDer(const std::string& oid) {
    qxtest::Gen g;
    return g.der(qxtest::Gen::oid(oid));
}

}  // namespace

TEST_F(SheMiSignTest, RawSignatureIsSm2WithSm3OverTheData) {
    std::string sig;
    ASSERT_EQ(sign(kData, QX_SIGN_RAW, sig), 0);
    std::string der = WRX_Base64Decode(sig);
    EXPECT_TRUE(opensslVerifies(token.sign, kData, der));
    // One byte more must break the signature, which shows that the check above can fail at all.
    EXPECT_FALSE(opensslVerifies(token.sign, kData + "x", der));
    // The verifier of the library agrees (an SM2 certificate: through the SM2 library).
    EXPECT_EQ(QX_VerifySignedDataImpl(kData, sig, token.sign.b64(), QX_SIGN_RAW, ""), 0);
    EXPECT_EQ(blobsOutstanding(), 0);
}

TEST_F(SheMiSignTest, HashOidPlaysNoPart) {
    std::string sig;
    // The hash identifier given here changes nothing: the signature passes the same check as one
    // made with an empty identifier.
    ASSERT_EQ(c->SignData(kData, QX_SIGN_RAW, "1.2.840.113549.1.1.11", sig), 0);
    EXPECT_TRUE(opensslVerifies(token.sign, kData, WRX_Base64Decode(sig)));
}

TEST_F(SheMiSignTest, SealSignInformationDecodesAndVerifies) {
    std::string out;
    ASSERT_EQ(sign(kData, QX_SIGN_SEAL_INFO, out), 0);
    SES_SignInfo* info = ESL::DecodeSignInfo(out);
    ASSERT_NE(info, nullptr);
    std::string cert(reinterpret_cast<const char*>(info->cert->data), info->cert->length);
    std::string alg = ESL::ObjectToText(info->signatureAlgorithm);
    std::string value(reinterpret_cast<const char*>(info->signData->data), info->signData->length);
    SES_SignInfo_free(info);
    EXPECT_EQ(cert, token.sign.der());
    EXPECT_EQ(alg, qxtest::kSm2Oid) << "the signing certificate's signature algorithm";
    // The signature covers the signed source of the seal formats over the data.
    std::string src = qxtest::derTlv(0x30, qxtest::derTlv(0x03, std::string(1, '\0') + kData) + qxtest::derTlv(0x04, token.sign.der()) +
                                    oidDer(qxtest::kSm2Oid));
    EXPECT_TRUE(opensslVerifies(token.sign, src, value));
    EXPECT_EQ(QX_VerifySignedDataImpl(kData, out, "", QX_SIGN_SEAL_INFO, ""), 0);
    EXPECT_NE(QX_VerifySignedDataImpl(kData + "x", out, "", QX_SIGN_SEAL_INFO, ""), 0);
}

TEST_F(SheMiSignTest, SealWrapsTheSealInformation) {
    qxtest::Seal seal = makeSeal();
    std::string out;
    ASSERT_EQ(sign(seal.sealInfoDer, QX_SIGN_SEAL, out), 0);
    SESeal* decoded = ESL::DecodeSESeal(out, true);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(ESL::SealInfoToDer(decoded->sealInfo), seal.sealInfoDer);
    std::string value(reinterpret_cast<const char*>(decoded->signInfo->signData->data),
                      decoded->signInfo->signData->length);
    SESeal_free(decoded);
    // SESealSignSrc: the seal information, the certificate, the algorithm.
    std::string signedSrc = qxtest::derTlv(0x30, seal.sealInfoDer + qxtest::derTlv(0x04, token.sign.der()) + oidDer(qxtest::kSm2Oid));
    EXPECT_TRUE(opensslVerifies(token.sign, signedSrc, value));
    EXPECT_EQ(QX_VerifySignedDataImpl(seal.sealInfoDer, out, "", QX_SIGN_SEAL, ""), 0);
}

TEST_F(SheMiSignTest, SealDataMustBeACanonicalSealInformation) {
    qxtest::Seal seal = makeSeal();
    // The rows are good seal information with two zero bytes behind it, a complete seal, which is
    // valid DER but one level too high, and text that is no DER. The zero bytes need an explicit
    // length, or the literal would count as empty.
    struct Row {
        const char* what;
        std::string data;
    } rows[] = {
        {"trailing bytes", seal.sealInfoDer + std::string("\0\0", 2)},
        {"whole seal", seal.der},
        {"no DER", "not a seal"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string out = "untouched";
        EXPECT_EQ(sign(r.data, QX_SIGN_SEAL, out), QX_ERR_BAD_SEAL_STRUCT);
        EXPECT_EQ(out, "untouched");
    }
    // The structure is checked before the token is asked, so none of the rows costs a signature.
    EXPECT_EQ(vendor.CallCount("WHS_SignP1"), 0);
}

TEST_F(SheMiSignTest, OnlyTypesOneFiveAndSixAreSigned) {
    // The values around and between the three accepted types, each of which must leave the output
    // as it was.
    for (int type : {0, 2, 3, 4, 7, 8, -1}) {
        std::string out = "untouched";
        EXPECT_EQ(sign(kData, type, out), QX_ERR_SIGN_TYPE) << type;
        EXPECT_EQ(out, "untouched");
    }
    std::string out;
    EXPECT_EQ(sign("", QX_SIGN_RAW, out), QX_ERR_EMPTY_PARAM);
    // Both the type and the empty data are refused ahead of the PIN stage, so the user is not
    // asked for a PIN in vain.
    EXPECT_EQ(dialogsShown(), 0);
    EXPECT_EQ(vendor.CallCount("WHS_SignP1"), 0);
}

TEST_F(SheMiSignTest, ExpiredCertificateDoesNotSign) {
    TokenSpec spec;
    // Valid from two years ago until yesterday. Init still succeeds on such a token; it is
    // SignData that refuses, and it does so before any dialog.
    spec.notBeforeOffset = -2 * qxtest::kYear;
    spec.notAfterOffset = -qxtest::kDay;
    Token old = addToken(spec);
    auto o = newCert(old.id);
    ASSERT_EQ(o->Init(), 0);
    std::string out;
    EXPECT_EQ(o->SignData(kData, QX_SIGN_RAW, "", out), QX_ERR_CERT_TIME);
    EXPECT_EQ(dialogsShown(), 0);
}

// ---------------------------------------------------------------------------------------
// PIN stage
// ---------------------------------------------------------------------------------------

TEST_F(SheMiSignTest, CachedPinSignsWithoutDialog) {
    // The login made here serves both signatures below, as caching is on.
    ASSERT_EQ(c->VerifyPin(kUserPin, nullptr), 0);
    std::string out;
    EXPECT_EQ(sign(kData, QX_SIGN_RAW, out), 0);
    EXPECT_EQ(sign(kData, QX_SIGN_RAW, out), 0);
    EXPECT_EQ(dialogsShown(), 0);
}

TEST_F(SheMiSignTest, FirstSignatureAsksOnce) {
    std::string out;
    EXPECT_EQ(sign(kData, QX_SIGN_RAW, out), 0);
    // The PIN typed for the first signature is cached and serves this one.
    EXPECT_EQ(sign(kData, QX_SIGN_RAW, out), 0);
    EXPECT_EQ(dialogsShown(), 1);
}

TEST_F(SheMiSignTest, WithoutPinCachingEverySignatureAsks) {
    // Without the cache a signature leaves no PIN behind for the next, so two signatures show two
    // dialogs.
    c->SetIsUseCachePin(0, false);
    std::string out;
    EXPECT_EQ(sign(kData, QX_SIGN_RAW, out), 0);
    EXPECT_EQ(sign(kData, QX_SIGN_RAW, out), 0);
    EXPECT_EQ(dialogsShown(), 2);
}

TEST_F(SheMiSignTest, CancelledOrWrongDialogSignsNothing) {
    dialogPin("00000000");
    std::string out = "untouched";
    EXPECT_EQ(sign(kData, QX_SIGN_RAW, out), QX_ERR_SAR_PIN_INCORRECT);
    dialogPin("");
    EXPECT_EQ(sign(kData, QX_SIGN_RAW, out), QX_ERR_CANCELLED);
    EXPECT_EQ(out, "untouched");
    // Neither the wrong PIN nor the cancel gets as far as a sign call, which is why the output
    // above is unchanged.
    EXPECT_EQ(vendor.CallCount("WHS_SignP1"), 0);
}

TEST_F(SheMiSignTest, LostLoginAsksOnceMoreAndSigns) {
    ASSERT_EQ(c->VerifyPin(kUserPin, nullptr), 0);
    // The token forgets the login (another Init logged it out).
    ASSERT_EQ(holder->WHS_Logout(), 0);
    std::string out;
    // The logout went past the object, which still takes its PIN as verified. The token refuses
    // the first sign call, one dialog follows and the second call succeeds: two calls, one dialog.
    EXPECT_EQ(sign(kData, QX_SIGN_RAW, out), 0);
    EXPECT_EQ(dialogsShown(), 1);
    EXPECT_EQ(vendor.CallCount("WHS_SignP1"), 2);
    EXPECT_TRUE(opensslVerifies(token.sign, kData, WRX_Base64Decode(out)));
}

TEST_F(SheMiSignTest, TokenRefusingAgainAfterTheDialogGives10020) {
    ASSERT_EQ(c->VerifyPin(kUserPin, nullptr), 0);
    // Two failures cover the first call and its repeat; with one, the repeat would succeed as in
    // the test before. The cast is needed because the status does not fit a positive 32-bit
    // integer.
    vendor.FailNext("WHS_SignP1", static_cast<int32_t>(0xE0010225), 2);
    std::string out;
    EXPECT_EQ(sign(kData, QX_SIGN_RAW, out), QX_ERR_PIN_NOT_VERIFIED);
    EXPECT_EQ(dialogsShown(), 1);
    EXPECT_EQ(vendor.CallCount("WHS_SignP1"), 2);
    // The repeat is allowed again for the next signature.
    EXPECT_TRUE(CSheMiCert::RetryFlag(SHEMI_PIN_OP_SIGN).load());
    // Both failures are used up by now. The flag belongs to the class and not to one object, so
    // leaving it cleared would take the repeat away from other objects too.
    EXPECT_EQ(sign(kData, QX_SIGN_RAW, out), 0);
}

// ---------------------------------------------------------------------------------------
// The library's side
// ---------------------------------------------------------------------------------------

TEST_F(SheMiSignTest, SigningParameterComesFromTheSettingAndStaysOutOfTheLog) {
    ASSERT_EQ(c->VerifyPin(kUserPin, nullptr), 0);
    std::string out;
    ASSERT_EQ(sign(kData, QX_SIGN_RAW, out), 0);
    EXPECT_EQ(logText().find("60397142"), std::string::npos);
    // The library takes an 8-character parameter only: the setting is what it gets.
    home.setConfig("QXCertBase", "SheMiSignParam", "1234");
    // The object was not initialised again after the change, so the setting must be read for each
    // signature and not just once.
    EXPECT_EQ(sign(kData, QX_SIGN_RAW, out), QX_ERR_PARAM);
    home.setConfig("QXCertBase", "SheMiSignParam", "12345678");
    EXPECT_EQ(sign(kData, QX_SIGN_RAW, out), 0);
}

TEST_F(SheMiSignTest, EachObjectSignsWithItsOwnToken) {
    Token second = addToken();
    auto other = newCert(second.id);
    ASSERT_EQ(c->VerifyPin(kUserPin, nullptr), 0);
    // The second object's Init selects its device in the library.
    ASSERT_EQ(other->Init(), 0);
    other->SetIsUseCachePin(1, false);
    ASSERT_EQ(other->VerifyPin(kUserPin, nullptr), 0);
    std::string mine, theirs;
    // The other object was the last to initialise and log in, so this one has to get back to its
    // own device before it signs. If it used the device selected last, the check against its own
    // certificate would fail.
    ASSERT_EQ(sign(kData, QX_SIGN_RAW, mine), 0);
    ASSERT_EQ(other->SignData(kData, QX_SIGN_RAW, "", theirs), 0);
    EXPECT_TRUE(opensslVerifies(token.sign, kData, WRX_Base64Decode(mine)));
    EXPECT_TRUE(opensslVerifies(second.sign, kData, WRX_Base64Decode(theirs)));
}
