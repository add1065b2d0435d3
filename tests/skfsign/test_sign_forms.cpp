// The raw and PKCS#7 forms of an SKF signature, checked with the openssl command line, with
// the digest computed by the SM2 library and, when that library is missing, by the token.
#include "SkfSignFixture.h"

#include <cstring>

#include "CertManageVerify.h"
#include "QXCertBase.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace skfsign;

namespace {

class DigestPathTest : public SkfSignTest, public ::testing::WithParamInterface<bool> {
protected:
    bool withSm2Library() const override { return GetParam(); }
    // The token computed the digest exactly when the library is missing.
    void expectDigestBy(int signatures) {
        EXPECT_EQ(calls("SKF_DigestInit"), GetParam() ? 0 : signatures);
        EXPECT_EQ(calls("SKF_DigestFinal"), GetParam() ? 0 : signatures);
        EXPECT_EQ(calls("SKF_ECCSignData"), signatures);
    }
};

// Data of several digest pieces, with zero bytes and bytes above 0x7F.
std::string sampleData(size_t n) {
    std::string d(n, '\0');
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return d;
}

// Parts of a signedData read with asn1parse: the last OCTET STRING of the SignerInfo is the
// signature value, the [0] of the SignerInfo its signed attributes.
struct ParsedP7 {
    std::string text;
    std::string signatureValue;
    std::string signedAttrs;
    std::vector<std::string> objects;
};

ParsedP7 parseP7(const std::string& der) {
    ParsedP7 p;
    qxtest::ScratchDir s;
    std::string f = s.put("p7.der", der);
    EXPECT_EQ(qxtest::run("openssl asn1parse -inform DER -in " + f + " 2>&1", &p.text), 0) << p.text;
    std::vector<pkcs7test::Asn1Line> lines = pkcs7test::parseAsn1Lines(p.text);
    for (size_t i = lines.size(); i-- > 0;) {
        const pkcs7test::Asn1Line& l = lines[i];
        if (l.depth == 5 && l.text.find("prim: OCTET STRING") != std::string::npos) {
            p.signatureValue = der.substr(l.offset + l.headerLen, l.length);
            break;
        }
    }
    p.signedAttrs = pkcs7test::signedAttrsFromDer(der, p.text);
    p.objects = pkcs7test::objects(p.text);
    return p;
}

bool hasObject(const ParsedP7& p, const std::string& name) {
    for (const std::string& o : p.objects)
        if (o == name) return true;
    return false;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Sm2Library, DigestPathTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Present" : "Missing"; });

TEST_P(DigestPathTest, RawSignatureIsRAndSOverTheZDigest) {
    // One byte, exactly one piece, and a tail piece after two whole ones.
    for (size_t n : {size_t(1), size_t(1024), size_t(2500)}) {
        SCOPED_TRACE(n);
        std::string data = sampleData(n), sig;
        ASSERT_EQ(sign(data, QX_SIGN_RAW, sig, "2.16.840.1.101.3.4.2.1"), 0);
        EXPECT_EQ(sig.size(), 88u);
        std::string rs = WRX_Base64Decode(sig);
        ASSERT_EQ(rs.size(), 64u);
        EXPECT_TRUE(sm2VerifiedByOpenssl(signer(), data, rs));
        EXPECT_FALSE(sm2VerifiedByOpenssl(signer(), data + "x", rs));
    }
    expectDigestBy(3);
}

TEST_P(DigestPathTest, NationalPkcs7CarriesTheContentAndADerSignature) {
    const std::string data = sampleData(1500);
    std::string sigB64;
    ASSERT_EQ(sign(data, QX_SIGN_PKCS7_GM, sigB64), 0);
    std::string der = WRX_Base64Decode(sigB64);
    ASSERT_FALSE(der.empty());
    ParsedP7 p = parseP7(der);
    // National content types, SM3 and the SM2 signature algorithm.
    ASSERT_FALSE(p.objects.empty());
    EXPECT_EQ(p.objects.front(), "1.2.156.10197.6.1.4.2.2");
    EXPECT_TRUE(hasObject(p, "1.2.156.10197.6.1.4.2.1"));
    EXPECT_TRUE(hasObject(p, "sm3"));
    EXPECT_NE(der.find(data), std::string::npos);  // attached content
    EXPECT_TRUE(p.signedAttrs.empty());
    ASSERT_TRUE(isDerSignatureValue(p.signatureValue));
    EXPECT_TRUE(sm2VerifiedByOpenssl(signer(), data, p.signatureValue));
    if (GetParam()) {
        // The project's verifier uses the SM2 library.
        EXPECT_EQ(QX_VerifySignedDataImpl(data, sigB64, "", QX_SIGN_PKCS7_GM, ""), 0);
        EXPECT_NE(QX_VerifySignedDataImpl(data + "x", sigB64, "", QX_SIGN_PKCS7_GM, ""), 0);
    }
    expectDigestBy(1);
}

TEST_P(DigestPathTest, PdfPkcs7SignsTheAttributesOverTheDocumentDigest) {
    const std::string digest = pkcs7test::digest("the document", EVP_sha256());
    std::string sigB64;
    int64_t before = WRX_GetCurTime();
    ASSERT_EQ(sign(digest, QX_SIGN_PKCS7_PDF, sigB64), 0);
    int64_t after = WRX_GetCurTime();
    std::string der = WRX_Base64Decode(sigB64);
    ParsedP7 p = parseP7(der);
    EXPECT_EQ(p.objects.front(), "pkcs7-signedData");
    EXPECT_TRUE(hasObject(p, "messageDigest"));
    EXPECT_TRUE(hasObject(p, "signingTime"));
    ASSERT_FALSE(p.signedAttrs.empty());
    EXPECT_NE(p.signedAttrs.find(digest), std::string::npos);
    EXPECT_EQ(der.find("the document"), std::string::npos);  // detached
    // The signature value is the token's r || s over the signed attributes.
    ASSERT_EQ(p.signatureValue.size(), 64u);
    EXPECT_TRUE(sm2VerifiedByOpenssl(signer(), p.signedAttrs, p.signatureValue));
    // signingTime: the time of the signature.
    PKCS7* p7 = nullptr;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(der.data());
    p7 = d2i_PKCS7(nullptr, &in, static_cast<long>(der.size()));
    ASSERT_NE(p7, nullptr);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    ASN1_TYPE* t = si ? PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime) : nullptr;
    ASSERT_NE(t, nullptr);
    int64_t when = WRX_GetTimeFromASN1(t->value.utctime);
    EXPECT_GE(when, before);
    EXPECT_LE(when, after);
    PKCS7_free(p7);
    if (GetParam()) {
        EXPECT_EQ(QX_VerifySignedDataImpl(digest, sigB64, "", QX_SIGN_PKCS7_PDF, ""), 0);
    }
    expectDigestBy(1);
}

// ---------------------------------------------------------------------------------------
// The token's digest path
// ---------------------------------------------------------------------------------------

class TokenDigestTest : public SkfSignTest {
protected:
    bool withSm2Library() const override { return false; }
};

TEST_F(TokenDigestTest, AFailedPieceFailsTheSignature) {
    // Three pieces; the second one is refused, the last one would go through.
    ULONG pin = 0;
    ASSERT_EQ(c->VerifyPin(skfcert::kUserPin, &pin), 0);
    clearCalls();
    fault("SKF_DigestUpdate", SAR_HASHERR, 1, 1);
    std::string sig = "untouched";
    EXPECT_EQ(sign(sampleData(2500), QX_SIGN_RAW, sig), 25100 + (int)(SAR_HASHERR & 0xFF));
    EXPECT_EQ(sig, "untouched");
    EXPECT_EQ(calls("SKF_DigestUpdate"), 2);
    EXPECT_EQ(calls("SKF_DigestFinal"), 0);
    EXPECT_EQ(calls("SKF_ECCSignData"), 0);
    EXPECT_EQ(calls("SKF_CloseHandle"), 1);  // the hash handle is released
}

TEST_F(TokenDigestTest, FinalAndInitFailuresAreTheResult) {
    ULONG pin = 0;
    ASSERT_EQ(c->VerifyPin(skfcert::kUserPin, &pin), 0);
    struct Row {
        const char* fn;
        int closes;
    } rows[] = {{"SKF_DigestInit", 0}, {"SKF_DigestFinal", 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fn);
        clearCalls();
        fault(r.fn, SAR_HASHERR, 1);
        std::string sig;
        EXPECT_EQ(sign("data", QX_SIGN_RAW, sig), 25100 + (int)(SAR_HASHERR & 0xFF));
        EXPECT_TRUE(sig.empty());
        EXPECT_EQ(calls("SKF_ECCSignData"), 0);
        EXPECT_EQ(calls("SKF_CloseHandle"), r.closes);
    }
}

TEST_F(TokenDigestTest, EmptyDataIsDigestedAsSuch) {
    // The raw overload: one update of length 0, never a file name for the library.
    ULONG pin = 0;
    ASSERT_EQ(c->VerifyPin(skfcert::kUserPin, &pin), 0);
    clearCalls();
    std::string sig;
    ASSERT_EQ(c->SignData(std::string(), false, sig), 0u);
    EXPECT_EQ(calls("SKF_DigestUpdate"), 1);
    EXPECT_TRUE(sm2VerifiedByOpenssl(signer(), std::string(), WRX_Base64Decode(sig)));
}

TEST_F(SkfSignTest, EmptyDataNeverReachesTheLibraryAsAFileName) {
    // The library reads a length of 0 as "data is a file name": a message of no bytes must
    // still be digested as such, by the token.
    std::string file = home.write("work/message.txt", "the contents of a file");
    ECCPUBLICKEYBLOB key;
    std::memcpy(&key, certs.at("Con").signPubBlob.data(), sizeof key);
    unsigned char fromPath[32] = {0}, fromNothing[32] = {0};
    ULONG n1 = 32, n2 = 32;
    ASSERT_EQ(c->SM3DigestData(reinterpret_cast<const unsigned char*>(file.c_str()), 0, key, fromPath, &n1), 0u);
    ASSERT_EQ(c->SM3DigestData(nullptr, 0, key, fromNothing, &n2), 0u);
    EXPECT_EQ(calls("SKF_DigestInit"), 2);
    EXPECT_EQ(std::string((char*)fromPath, 32), std::string((char*)fromNothing, 32));

    ULONG pin = 0;
    ASSERT_EQ(c->VerifyPin(skfcert::kUserPin, &pin), 0);
    std::string sig;
    ASSERT_EQ(c->SignData(std::string(), true, sig), 0u);
    std::string der = WRX_Base64Decode(sig);
    EXPECT_TRUE(isDerSignatureValue(der));
    EXPECT_TRUE(sm2VerifiedByOpenssl(signer(), std::string(), der));
}
