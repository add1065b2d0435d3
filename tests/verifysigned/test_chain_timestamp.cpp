// The signer's certificate: trust sources, the chain setting, validity and key usage, and
// time-stamp tokens that put an expired signer's signature inside its validity.
#include <gtest/gtest.h>

#include "VerifySignedFixture.h"

using namespace vstest;

namespace {

// Runs signer-certificate checks against a root and a stranger issuer that no store or bundle
// holds until a test puts it there. A test sets the trust sources and the chain setting first,
// then compares the code from check() with the expected one, so the order of these steps decides
// the result.
class ChainTest : public VerifyTest {
protected:
    void SetUp() override {
        VerifyTest::SetUp();
        root = makeRoot(KeyType::RSA1024, "Chain Root");
        stranger = makeRoot(KeyType::RSA1024, "Unknown Root");
    }
    // Raw and national-profile PKCS#7 checks of a signature by cert, which must agree.
    int check(const TestCert& cert) {
        // The raw form is handed the signer's certificate as an argument. The PKCS#7 form gets
        // none, so its signer has to come from the signature itself. A mismatch is recorded
        // without stopping the test, and the raw result is returned.
        int raw = verify(data, b64(signWith(cert, data)), cert.b64(), kRaw);
        int p7 = verify(data, b64(ownGM(cert, data)), "", kGM);
        EXPECT_EQ(raw, p7);
        return raw;
    }
    TestCert root, stranger;
    const std::string data = "chain data";
};

// Each source gets an issuer of its own, and its leaf is checked before and after the issuer is
// added. The change from 20017 to 0 can then come only from that source, not from trust granted
// earlier in the test.
TEST_F(ChainTest, TrustSources) {
    config("QXCertBase", "CertChainVerifyType", "2");
    TestCert leaf = makeLeaf(KeyType::RSA1024, "Trusted Signer", root);
    EXPECT_EQ(check(leaf), 20017);
    ASSERT_TRUE(addToSystemStore(L"ROOT", root));
    EXPECT_EQ(check(leaf), 0);

    TestCert leaf2 = makeLeaf(KeyType::RSA1024, "CA Store Signer", stranger);
    EXPECT_EQ(check(leaf2), 20017);
    ASSERT_TRUE(addToSystemStore(L"CA", stranger));
    EXPECT_EQ(check(leaf2), 0);

    TestCert third = makeRoot(KeyType::SM2, "Bundle Root");
    TestCert leaf3 = makeLeaf(KeyType::SM2, "Bundle Signer", third);
    EXPECT_EQ(check(leaf3), 20017);
    modules.setBundle({&third});
    EXPECT_EQ(check(leaf3), 0);
}

// The bundle holds root but not the leaf's issuer. The first check must run before the loop, since
// config() would end the case of an absent setting.
TEST_F(ChainTest, UnknownIssuerFollowsTheChainSetting) {
    modules.setBundle({&root});
    TestCert leaf = makeLeaf(KeyType::RSA1024, "Stranger's Signer", stranger);
    EXPECT_EQ(check(leaf), 20017);  // CertChainVerifyType absent: a full chain is required
    const struct {
        const char* value;
        int expected;
    } cases[] = {{"0", 0}, {"1", 0}, {"2", 20017}};
    for (const auto& c : cases) {
        config("QXCertBase", "CertChainVerifyType", c.value);
        EXPECT_EQ(check(leaf), c.expected) << "CertChainVerifyType " << c.value;
    }
}

TEST_F(ChainTest, CertificateItselfIsCheckedWhateverTheChain) {
    // With "0" an unknown issuer is no error in itself, so the codes below come from the
    // certificate's own dates and key usage.
    config("QXCertBase", "CertChainVerifyType", "0");
    modules.setBundle({&root});
    const struct {
        const char* name;
        // Offsets in seconds from now: "expired" runs from three years ago to one year ago, which
        // still lies inside the root's validity.
        int64_t notBefore, notAfter;
        const char* keyUsage;
        int expected;
    } cases[] = {
        {"expired", -3 * kYear, -kYear, "critical,digitalSignature", 20019},
        {"not yet valid", kDay, kYear, "critical,digitalSignature", 20019},
        {"encipherment only", -3600, kYear, "critical,keyEncipherment", 20015},
        {"no key usage", -3600, kYear, "", 20015},
        {"non-repudiation only", -3600, kYear, "critical,nonRepudiation", 0},
    };
    for (const auto& c : cases) {
        TestCert trusted = makeLeaf(KeyType::RSA1024, c.name, root, c.notBefore, c.notAfter, c.keyUsage);
        TestCert unknown = makeLeaf(KeyType::RSA1024, c.name, stranger, c.notBefore, c.notAfter, c.keyUsage);
        EXPECT_EQ(check(trusted), c.expected) << c.name << ", trusted issuer";
        // An issuer that is not known is forgiven by the chain setting, the certificate is not.
        EXPECT_EQ(check(unknown), c.expected) << c.name << ", unknown issuer";
    }
}

// With no issuer given, the certificate is signed by its own key. The expected code is 18,
// distinct from the 20017 of a leaf whose issuer is unknown.
TEST_F(ChainTest, SelfSignedSignerInNoStore) {
    modules.setBundle({&root});
    CertSpec s;
    s.keyType = KeyType::RSA1024;
    s.subject = {{"CN", "Self Signed Signer"}};
    s.keyUsage = "critical,digitalSignature";
    TestCert self = qxtest::makeCert(s, nullptr);
    EXPECT_EQ(check(self), 18);
}

TEST_F(ChainTest, IssuerSignatureThatDoesNotVerify) {
    modules.setBundle({&root});
    TestCert leaf = makeLeaf(KeyType::RSA1024, "Forged Signer", root);
    ASSERT_EQ(check(leaf), 0);
    // The same certificate with one bit of the issuer's signature changed.
    std::string der = leaf.der();
    // The signature is the last element of a certificate's DER, so the fifth byte from the end
    // belongs to it. Flipping a bit changes no length, and the result still parses.
    der[der.size() - 5] ^= 0x01;
    // d2i_X509 advances the pointer it is given, so it gets a separate one.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, (long)der.size());
    ASSERT_NE(x, nullptr);
    // The copy keeps the leaf's key, so check() can still make a matching data signature and only
    // the issuer's signature is wrong. X509Ptr takes over x and frees it.
    TestCert forged = leaf;
    forged.cert = qxtest::X509Ptr(x, X509_free);
    EXPECT_EQ(check(forged), 20016);
}

// ---------------------------------------------------------------------------------------

class TimeStampTest : public VerifyTest {
protected:
    void SetUp() override {
        VerifyTest::SetUp();
        root = makeRoot(KeyType::RSA2048, "Time Root");
        tsa = makeTsa(root);
        expired = makeLeaf(KeyType::RSA2048, "Expired Signer", root, -3 * kYear, -kYear);
        current = makeLeaf(KeyType::RSA2048, "Current Signer", root);
        modules.setBundle({&root});
    }
    // A national-profile signature with a token over its signature value.
    std::string stamped(const TestCert& signer, int64_t genTime, const TestCert* by = nullptr) {
        // The signature must exist first, because the token is made over its value and then
        // attached to that same PKCS#7.
        std::string der = ownGM(signer, data);
        return attachTimeStamp(der, makeTimeStampToken(by ? *by : tsa, firstSignatureValue(der), genTime));
    }
    int check(const std::string& der) { return verify(data, b64(der), "", kGM); }

    TestCert root, tsa, expired, current;
    const std::string data = "stamped data";
};

// The expired signer was valid from three years to one year ago. A token from two years ago falls
// inside that span; one from half a year ago does not.
TEST_F(TimeStampTest, TokenInsideTheValidityRescuesAnExpiredSigner) {
    EXPECT_EQ(check(ownGM(expired, data)), 20019);
    EXPECT_EQ(check(stamped(expired, now() - 2 * kYear)), 0);
    EXPECT_EQ(verify(data, b64(stamped(expired, now() - 2 * kYear)), "", kAny), 0);
    // A time after the expiry does not.
    EXPECT_EQ(check(stamped(expired, now() - kYear / 2)), 20019);
}

// Each token here has one defect, and the result must stay 20019, the code the expired signer gets
// with no token at all.
TEST_F(TimeStampTest, TokenThatProvesNothingDoesNotRescue) {
    const int64_t inside = now() - 2 * kYear;
    std::string der = ownGM(expired, data);
    std::string sigValue = firstSignatureValue(der);

    // A token over another signature value.
    EXPECT_EQ(check(attachTimeStamp(der, makeTimeStampToken(tsa, sigValue + "x", inside))), 20019);

    // A token whose signature value was changed.
    std::string token = makeTimeStampToken(tsa, sigValue, inside);
    std::string broken = token;
    Region r = regionOf(token, firstSignatureValue(token));
    // Changes a byte in the middle of the signature value, leaving the DER lengths intact.
    broken[r.offset + r.length / 2] ^= 0x01;
    EXPECT_EQ(check(attachTimeStamp(der, broken)), 20019);

    // A token whose time was moved into the validity after the authority signed it.
    std::string later = makeTimeStampToken(tsa, sigValue, now() - kYear / 2);
    std::string genLater = later;
    char year[8];
    time_t laterT = (time_t)(now() - kYear / 2), insideT = (time_t)inside;
    struct tm tmv;
    gmtime_r(&laterT, &tmv);
    // The token's time is text beginning with year and month, so six digits are enough to move it.
    // If now is March 2025, "202409" becomes "202303". Both strings have the same length, so the
    // DER stays well formed while the signed content changes.
    strftime(year, sizeof year, "%Y%m", &tmv);
    std::string fromText = year;
    gmtime_r(&insideT, &tmv);
    strftime(year, sizeof year, "%Y%m", &tmv);
    size_t at = genLater.find(fromText);
    ASSERT_NE(at, std::string::npos);
    genLater.replace(at, fromText.size(), year);
    EXPECT_EQ(check(attachTimeStamp(der, genLater)), 20019);

    // A token by a signer that is no time-stamping authority (same key, no timeStamping).
    CertSpec plain;
    plain.keyType = KeyType::RSA2048;
    // Issuer, subject, serial number and key match the real authority's, so the token's signature
    // still fits this certificate. What is left to refuse is the absent timeStamping usage.
    plain.subject = {{"C", "CN"}, {"O", "QX Verify"}, {"CN", "Time Stamping Authority"}};
    plain.serialHex = tsa.serialHex();
    plain.notBeforeOffset = -4 * kYear;
    plain.notAfterOffset = 4 * kYear;
    plain.keyUsage = "critical,digitalSignature";
    plain.key = tsa.key;
    TestCert notTsa = qxtest::makeCert(plain, &root);
    EXPECT_EQ(check(attachTimeStamp(der, replaceTokenCert(token, notTsa))), 20019);
    // The same token with the authority's own certificate is good.
    EXPECT_EQ(check(attachTimeStamp(der, replaceTokenCert(token, tsa))), 0);
}

// The signer chains to the bundled root and only the authority's issuer is unknown. A token
// refused for that reason leaves the signer expired, hence 20019 rather than 20017. One DER serves
// all three settings, so nothing but the setting differs.
TEST_F(TimeStampTest, AuthorityChainFollowsTheChainSetting) {
    TestCert stranger = makeRoot(KeyType::RSA2048, "Unknown TSA Root");
    TestCert strangeTsa = makeTsa(stranger);
    std::string der = stamped(expired, now() - 2 * kYear, &strangeTsa);
    EXPECT_EQ(check(der), 20019);  // CertChainVerifyType absent: as 2
    config("QXCertBase", "CertChainVerifyType", "0");
    EXPECT_EQ(check(der), 0);
    config("QXCertBase", "CertChainVerifyType", "2");
    EXPECT_EQ(check(der), 20019);
    // Under the same strict setting a token from the bundled root's authority still works.
    EXPECT_EQ(check(stamped(expired, now() - 2 * kYear)), 0);
}

// The signer is currently valid, so its signature passes without help from a token. That separates
// checking a token because it is needed from checking it because the setting demands it.
TEST_F(TimeStampTest, VerifyTimeStampSettingChecksEveryToken) {
    std::string good = stamped(current, now() - 60);
    std::string der = ownGM(current, data);
    std::string token = makeTimeStampToken(tsa, firstSignatureValue(der), now() - 60);
    Region r = regionOf(token, firstSignatureValue(token));
    // Damages the token's own signature value, not the document signature it covers.
    token[r.offset + 1] ^= 0x01;
    std::string bad = attachTimeStamp(der, token);

    EXPECT_EQ(check(good), 0);
    EXPECT_EQ(check(bad), 0);  // VerifyTimeStamp absent: 0, a token not needed is not read
    config("QXCertBase", "VerifyTimeStamp", "1");
    EXPECT_EQ(check(good), 0);
    EXPECT_EQ(check(bad), 23014);
    // This token is intact but covers other bytes than the signature value, and it gets the same
    // code as the damaged one.
    EXPECT_EQ(check(attachTimeStamp(der, makeTimeStampToken(tsa, "other", now() - 60))), 23014);
}

}  // namespace
