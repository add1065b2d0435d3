// PKCS#7 signed data: the system's own three profiles, the openssl command line's output,
// the binding of content and digests to the caller's data, the older fallback forms, and
// changed bytes.
#include <gtest/gtest.h>

#include "VerifySignedFixture.h"

using namespace vstest;

namespace {

class Pkcs7FormsTest : public VerifyTest, public ::testing::WithParamInterface<KeyType> {
protected:
    void SetUp() override {
        VerifyTest::SetUp();
        root = makeRoot(GetParam(), "PKCS7 Root");
        leaf = makeLeaf(GetParam(), "PKCS7 Signer", root);
        modules.setBundle({&root});
    }
    std::string docDigest(const std::string& doc) const { return isSm2(leaf) ? sm3(doc) : sha256(doc); }

    TestCert root, leaf;
    const std::string data = std::string("form data\0\x02\x7f\x80 tail", 19);
};

TEST_P(Pkcs7FormsTest, OwnProfilesVerifyWithTheirTypeAndWithAnyType) {
    std::string gm = b64(ownGM(leaf, data));
    std::string cades = b64(ownCades(leaf, data, now() - 60));
    std::string digest = docDigest(data);
    std::string pdf = b64(ownPdf(leaf, digest, now() - 60));

    EXPECT_EQ(verify(data, gm, "", kGM), 0);
    EXPECT_EQ(verify(data, cades, "", kCades), 0);
    EXPECT_EQ(verify(digest, pdf, "", kPdf), 0);
    // Trying every form accepts each of them, the CAdES profile included.
    EXPECT_EQ(verify(data, gm, "", kAny), 0);
    EXPECT_EQ(verify(data, cades, "", kAny), 0);
    EXPECT_EQ(verify(digest, pdf, "", kAny), 0);
}

TEST_P(Pkcs7FormsTest, ContentAndDigestsAreBoundToTheData) {
    std::string other = data + "!";
    // Attached content that is not the data the signature covers.
    std::string gmOther = b64(ownGM(leaf, other, &data));
    EXPECT_EQ(verify(data, gmOther, "", kGM), 23009);
    EXPECT_EQ(verify(data, gmOther, "", kAny), 23009);
    EXPECT_NE(verify(other, b64(ownGM(leaf, data)), "", kGM), 0);

    std::string cades = b64(ownCades(leaf, data, now() - 60));
    EXPECT_EQ(verify(other, cades, "", kCades), 23009);
    EXPECT_EQ(verify(other, cades, "", kAny), 23009);
    // Read as another profile, its signature covers only the attributes: the data is still
    // held to their message digest.
    EXPECT_EQ(verify(other, cades, "", kGM), 23009);
    EXPECT_EQ(verify(data, cades, "", kGM), 23009);

    std::string pdf = b64(ownPdf(leaf, docDigest(data), now() - 60));
    EXPECT_EQ(verify(docDigest(other), pdf, "", kPdf), 23009);
    EXPECT_NE(verify(docDigest(other), pdf, "", kAny), 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, Pkcs7FormsTest, ::testing::Values(KeyType::RSA2048, KeyType::SM2),
                         [](const ::testing::TestParamInfo<KeyType>& i) {
                             return i.param == KeyType::SM2 ? std::string("SM2") : std::string("RSA");
                         });

class OpensslCmsTest : public VerifyTest {
protected:
    void SetUp() override {
        VerifyTest::SetUp();
        if (!haveOpenssl()) GTEST_SKIP() << "openssl command line not available";
        root = makeRoot(KeyType::RSA2048, "CMS Root");
        leaf = makeLeaf(KeyType::RSA2048, "CMS Signer", root);
        modules.setBundle({&root});
    }
    TestCert root, leaf;
    const std::string data = "data signed by the openssl command line\n";
};

TEST_F(OpensslCmsTest, EveryProfileItWrites) {
    struct Case {
        const char* options;
        int type;
        bool dataIsDigest;
    } cases[] = {
        {"-nodetach -noattr", kGM, false},   // national profile: attached, no attributes
        {"-nodetach -noattr", kAny, false},
        {"-nodetach", kAny, false},          // attached with signed attributes
        {"", kCades, false},                 // detached with signed attributes
        {"-cades", kCades, false},           // with signingCertificateV2
        {"", kAny, false},
        {"-cades", kAny, false},
        {"", kPdf, true},                    // detached, the caller holds the document digest
        {"", kAny, true},
    };
    for (const Case& c : cases) {
        std::string sig = b64(opensslCms(leaf, data, c.options));
        std::string good = c.dataIsDigest ? sha256(data) : data;
        std::string bad = c.dataIsDigest ? sha256(data + "x") : data + "x";
        EXPECT_EQ(verify(good, sig, "", c.type), 0) << c.options << " type " << c.type;
        EXPECT_NE(verify(bad, sig, "", c.type), 0) << c.options << " type " << c.type;
    }
}

TEST_F(OpensslCmsTest, SignatureByAnotherKeyFails) {
    TestCert other = makeLeaf(KeyType::RSA2048, "CMS Signer", root);
    std::string der = opensslCms(leaf, data, "-nodetach -noattr");
    // Same certificate, signature value of another key.
    std::string foreign = firstSignatureValue(opensslCms(other, data, "-nodetach -noattr"));
    Region r = regionOf(der, firstSignatureValue(der));
    ASSERT_EQ(r.length, foreign.size());
    der.replace(r.offset, r.length, foreign);
    EXPECT_NE(verify(data, b64(der), "", kGM), 0);
    EXPECT_NE(verify(data, b64(der), "", kAny), 0);
}

class FallbackTest : public VerifyTest {
protected:
    void SetUp() override {
        VerifyTest::SetUp();
        root = makeRoot(KeyType::RSA2048, "Fallback Root");
        leaf = makeLeaf(KeyType::RSA2048, "Fallback Signer", root);
        modules.setBundle({&root});
    }
    TestCert root, leaf;
    const std::string data = "fallback data";
};

TEST_F(FallbackTest, OlderFormsPassOnlyWhileTheSettingAllowsThem) {
    // A signature value over digest(Base64(data)), and a detached signature whose caller
    // holds the digest, both checked as the national profile.
    std::string base64Form = b64(ownBase64DigestForm(leaf, data, now() - 60));
    std::string digestForm = b64(ownPdf(leaf, sha256(data), now() - 60));
    EXPECT_EQ(verify(data, base64Form, "", kGM), 0);
    EXPECT_EQ(verify(sha256(data), digestForm, "", kGM), 0);
    EXPECT_NE(verify(data + "x", base64Form, "", kGM), 0);
    EXPECT_NE(verify(sha256(data + "x"), digestForm, "", kGM), 0);

    config("QXCertBase", "nVerfiyFlag", "0");
    EXPECT_NE(verify(data, base64Form, "", kGM), 0);
    EXPECT_NE(verify(sha256(data), digestForm, "", kGM), 0);
    // The profiles that need no fallback are not affected.
    EXPECT_EQ(verify(sha256(data), digestForm, "", kPdf), 0);
    EXPECT_EQ(verify(data, b64(ownCades(leaf, data, now() - 60)), "", kCades), 0);
}

class TamperTest : public VerifyTest {
protected:
    void SetUp() override {
        VerifyTest::SetUp();
        config("QXUtils", "LogLevel", "0");
        root = makeRoot(KeyType::RSA1024, "Tamper Root");
        leaf = makeLeaf(KeyType::RSA1024, "Tamper Signer", root);
        modules.setBundle({&root});
    }
    void sweepRegions(const std::string& der, const std::vector<Region>& regions, const std::string& data, int type) {
        for (const Region& r : regions) {
            for (size_t i = r.offset; i < r.offset + r.length; ++i) {
                std::string t = der;
                t[i] ^= 0x01;
                EXPECT_NE(verify(data, b64(t), "", type), 0) << "type " << type << ", byte " << i;
            }
        }
    }
    // Every byte of the signature value, the signed attributes, the content and the data,
    // changed, fails the check. So does every byte of the certificate where a complete chain
    // is demanded: otherwise a certificate whose issuer no longer matches is one of an
    // unknown issuer, which the chain setting accepts by default.
    void sweep(const std::string& der, const std::vector<Region>& regions, const std::string& data, int type) {
        ASSERT_EQ(verify(data, b64(der), "", type), 0);
        sweepRegions(der, regions, data, type);
        for (size_t i = 0; i < data.size(); ++i) {
            std::string d = data;
            d[i] ^= 0x01;
            EXPECT_NE(verify(d, b64(der), "", type), 0) << "type " << type << ", data byte " << i;
        }
        config("QXCertBase", "CertChainVerifyType", "2");
        ASSERT_EQ(verify(data, b64(der), "", type), 0);
        sweepRegions(der, {regionOf(der, leaf.der())}, data, type);
    }
    TestCert root, leaf;
    const std::string data = "tampered?";
};

TEST_F(TamperTest, NationalProfile) {
    std::string der = ownGM(leaf, data);
    sweep(der, {regionOf(der, firstSignatureValue(der)), regionOf(der, data)}, data, kGM);
}

TEST_F(TamperTest, CadesProfile) {
    std::string der = ownCades(leaf, data, now() - 60);
    sweep(der, {regionOf(der, firstSignatureValue(der)), signedAttrsRegion(der)}, data, kCades);
}

TEST_F(TamperTest, PdfProfile) {
    std::string digest = sha256(data);
    std::string der = ownPdf(leaf, digest, now() - 60);
    sweep(der, {regionOf(der, firstSignatureValue(der)), signedAttrsRegion(der)}, digest, kPdf);
}

TEST_F(TamperTest, OpensslAttachedWithAttributesAsAnyType) {
    if (!haveOpenssl()) GTEST_SKIP() << "openssl command line not available";
    std::string der = opensslCms(leaf, data, "-nodetach");
    sweep(der, {regionOf(der, firstSignatureValue(der)), signedAttrsRegion(der), regionOf(der, data)}, data, kAny);
}

}  // namespace
