// Which form each sign type reads, the argument checks, and the export.
#include <gtest/gtest.h>

#include "ESL.h"
#include "QXCertBase.h"
#include "VerifySignedFixture.h"

using namespace vstest;

namespace {

// Checks how the sign type selects the signature form that is read, which codes bad arguments
// give, and that the exported function returns what the internal check returns. The fixture issues
// an RSA leaf from a root and puts that root in the bundle, and most signatures here are made with
// that leaf. Several tests run the same input once under a specific type and once under the any
// type, so a change in the order in which forms are tried shows up as a different code.
class RoutingTest : public VerifyTest {
protected:
    void SetUp() override {
        VerifyTest::SetUp();
        root = makeRoot(KeyType::RSA2048, "Routing Root");
        // The root has to exist first, because it issues this certificate.
        leaf = makeLeaf(KeyType::RSA2048, "Routing Signer", root);
        modules.setBundle({&root});
    }
    std::string raw(const std::string& d) { return b64(signWith(leaf, d)); }

    TestCert root, leaf;
    // The explicit length keeps the embedded zero byte; without it the string would end after
    // "text", and a check that stops at a zero byte would go unnoticed.
    const std::string data = std::string("contract text\0\x01\xff end", 18);
};

TEST_F(RoutingTest, RawSignatureWithEveryAcceptedHashOid) {
    struct Case {
        const char* oid;
        const EVP_MD* md;
    } cases[] = {
        {"", EVP_sha256()},
        {"1.2.840.113549.1.1.11", EVP_sha256()},
        {"1.2.840.113549.1.1.5", EVP_sha1()},
        {"1.3.14.3.2.26", EVP_sha1()},
    };
    // Both signature-algorithm OIDs and the plain SHA-1 digest OID are accepted here, while
    // ArgumentErrors shows the plain SHA-256 digest OID being refused. With a certificate given,
    // the any type has to agree with the raw type.
    for (const Case& c : cases) {
        std::string sig = b64(rsaSignWith(leaf, data, c.md));
        EXPECT_EQ(verify(data, sig, leaf.b64(), kRaw, c.oid), 0) << c.oid;
        EXPECT_EQ(verify(data, sig, leaf.b64(), kAny, c.oid), 0) << c.oid;
    }
    // A SHA-1 signature checked as SHA-256 is no signature.
    EXPECT_NE(verify(data, b64(rsaSignWith(leaf, data, EVP_sha1())), leaf.b64(), kRaw, "1.2.840.113549.1.1.11"), 0);
}

// Pins one code per kind of mistake: 10005 for a missing input, 10001 for an unsupported type or
// hash OID. Input of the wrong form gives a code that depends on the type asked for: 25018 for
// PKCS#7, 10038 for sign information and seals, 23013 for seal signatures. The any type ends with
// that same 23013 when nothing fits.
TEST_F(RoutingTest, ArgumentErrors) {
    std::string sig = raw(data);
    struct Case {
        const char* name;
        std::string data, sig, cert;
        int type;
        std::string oid;
        int expected;
    } cases[] = {
        {"empty data", "", sig, leaf.b64(), kRaw, "", 10005},
        {"empty data, PKCS#7 type", "", sig, "", kCades, "", 10005},
        {"empty signature", data, "", leaf.b64(), kAny, "", 10005},
        {"raw without certificate", data, sig, "", kRaw, "", 10005},
        {"raw with the plain SHA-256 digest OID", data, sig, leaf.b64(), kRaw, "2.16.840.1.101.3.4.2.1", 10001},
        {"raw with MD5-with-RSA", data, sig, leaf.b64(), kRaw, "1.2.840.113549.1.1.4", 10001},
        {"type 8", data, sig, leaf.b64(), 8, "", 10001},
        {"type -1", data, sig, leaf.b64(), -1, "", 10001},
        {"PKCS#7 type, not PKCS#7", data, sig, "", kGM, "", 25018},
        {"seal sign information, not one", data, sig, "", kSealInfo, "", 10038},
        {"seal, not one", data, sig, "", kSeal, "", 10038},
        {"seal signature, not one", data, sig, "", kSealSig, "", 23013},
        {"any form, none fits", data, "bm90IGEgc2lnbmF0dXJl", "", kAny, "", 23013},
    };
    for (const Case& c : cases) EXPECT_EQ(verify(c.data, c.sig, c.cert, c.type, c.oid), c.expected) << c.name;
}

TEST_F(RoutingTest, AnyTypeWithCertificateChecksTheRawFormOnly) {
    std::string p7 = b64(ownGM(leaf, data));
    // Proves the PKCS#7 signature is good, so the failures below come from the form that was
    // chosen and not from the signature.
    ASSERT_EQ(verify(data, p7, "", kGM), 0);
    int rawCode = verify(data, p7, leaf.b64(), kRaw);
    EXPECT_NE(rawCode, 0);
    // The exact raw code is compared, not just failure: had another form been tried afterwards,
    // this valid PKCS#7 signature would have given 0.
    EXPECT_EQ(verify(data, p7, leaf.b64(), kAny), rawCode);
    // Without a certificate, or with a hash OID the raw form refuses, the PKCS#7 form is tried.
    EXPECT_EQ(verify(data, p7, "", kAny), 0);
    EXPECT_EQ(verify(data, p7, leaf.b64(), kAny, "2.16.840.1.101.3.4.2.1"), 0);
}

TEST_F(RoutingTest, WrongKeyOrDataFails) {
    // Same subject name and same issuer as leaf, so only the key differs.
    TestCert other = makeLeaf(KeyType::RSA2048, "Routing Signer", root);
    std::string sig = raw(data);
    EXPECT_NE(verify(data, sig, other.b64(), kRaw), 0);
    EXPECT_NE(verify(data + "x", sig, leaf.b64(), kRaw), 0);
    std::string p7 = b64(ownGM(other, data));
    // Passes although another signer made it: no certificate is passed in, so nothing ties the
    // PKCS#7 signature to leaf.
    EXPECT_EQ(verify(data, p7, "", kGM), 0);
    EXPECT_NE(verify(data, raw(data), other.b64(), kRaw), 0);
}

TEST_F(RoutingTest, EveryChangedByteOfARawSignatureFails) {
    config("QXUtils", "LogLevel", "0");
    std::string sig = signWith(leaf, data);
    // Each round changes a fresh copy, so exactly one byte differs from the valid input. An
    // RSA-2048 signature has 256 bytes, which makes 256 checks here and 18 more for the data.
    for (size_t i = 0; i < sig.size(); ++i) {
        std::string t = sig;
        t[i] ^= 0x01;
        EXPECT_NE(verify(data, b64(t), leaf.b64(), kRaw), 0) << "signature byte " << i;
    }
    for (size_t i = 0; i < data.size(); ++i) {
        std::string d = data;
        d[i] ^= 0x80;
        EXPECT_NE(verify(d, b64(sig), leaf.b64(), kRaw), 0) << "data byte " << i;
    }
}

TEST_F(RoutingTest, ServerTimeThatCannotBeHad) {
    config("QXPrintCtrl", "useServerTime", "1");
    // The signature itself is valid, so 10082 can only come from the time lookup: a server that
    // does not answer fails the check instead of letting it pass on local time.
    config("QXPrintCtrl", "GetServerInfo", "http://127.0.0.1:1/time");
    EXPECT_EQ(verify(data, raw(data), leaf.b64(), kRaw), 10082);
}

TEST_F(RoutingTest, SealSignatureTypeEndsWithTheSealCheck) {
    // The leaf has an RSA key, and seal signatures by RSA keys are accepted only with this
    // setting.
    config("QXCertBase", "supportRSA", "1");
    std::string dataHash = sha256(data);
    std::string sig = b64(ownSealSignature(leaf, leaf, dataHash, now() - 60));
    struct Case {
        const char* name;
        std::string data, sig;
    } cases[] = {
        {"valid", dataHash, sig},
        {"other data hash", sha256("other"), sig},
        {"not a seal signature", dataHash, b64("garbage")},
    };
    for (const Case& c : cases) {
        // The expected code comes from the seal check itself, so the test holds that its result is
        // passed on unchanged, whatever the code is.
        int expected = ESL::VerifySESSignature(c.data, c.sig);
        EXPECT_EQ(verify(c.data, c.sig, "", kSealSig), expected) << c.name;
        // The certificate argument belongs to the raw form only.
        EXPECT_EQ(verify(c.data, c.sig, "", kAny), expected) << c.name;
    }
    // Without this fixed value the loop would also pass if the seal check refused every case.
    EXPECT_EQ(verify(dataHash, sig, "", kSealSig), 0);
}

// Covers success, a missing certificate, a second sign type and changed data. The last check
// compares codes with the internal call, so an argument swapped or dropped on the way would show.
TEST_F(RoutingTest, ExportForwardsItsArguments) {
    std::string sig = raw(data);
    EXPECT_EQ(QX_VerifySignedData(data, sig, leaf.b64(), QX_SIGN_RAW, ""), 0);
    EXPECT_EQ(QX_VerifySignedData(data, sig, "", QX_SIGN_RAW, ""), 10005);
    EXPECT_EQ(QX_VerifySignedData(data, b64(ownGM(leaf, data)), "", QX_SIGN_PKCS7_GM, ""), 0);
    EXPECT_EQ(QX_VerifySignedData(data + "x", sig, leaf.b64(), QX_SIGN_RAW, ""),
              verify(data + "x", sig, leaf.b64(), kRaw));
}

}  // namespace
