// Seal sign information (type 5), whole seals (type 6) and seal signatures (type 7), built
// with the seal encoders and signed with OpenSSL keys.
#include <gtest/gtest.h>

#include "ESL.h"
#include "VerifySignedFixture.h"

using namespace vstest;

namespace {

// Builds seal structures with the encoders, signs them with test keys and checks that the matching
// sign type accepts them and refuses changed ones. The first fixture runs its tests once per key
// type. The second uses RSA to edit the encoding at known places, and the third covers seal
// signatures with SM2 and then RSA. All three follow the same setup: a root, a signer issued by
// it, and the root placed in the bundle before anything is verified.
class SealFormsTest : public VerifyTest, public ::testing::WithParamInterface<KeyType> {
protected:
    void SetUp() override {
        VerifyTest::SetUp();
        root = makeRoot(GetParam(), "Seal Root");
        signer = makeLeaf(GetParam(), "Seal Signer", root, -kDay);
        modules.setBundle({&root});
        // Built last because it embeds the signer. These DER bytes are both the content of the
        // seal and the data that a whole seal is verified against.
        info = sealInfoDer("ES-1", {&signer}, now() - 600, now() + kYear);
    }
    TestCert root, signer;
    std::string info;
    // The length of 13 covers the 11 letters and the two control bytes, so a zero byte takes part
    // in the signature.
    const std::string data = std::string("sealed page\0\x03", 13);
};

TEST_P(SealFormsTest, OwnOutputVerifies) {
    std::string signInfo = b64(ownSignInfo(signer, data));
    std::string seal = b64(ownSeal(signer, info));
    EXPECT_EQ(verify(data, signInfo, "", kSealInfo), 0);
    EXPECT_EQ(verify(data, signInfo, "", kAny), 0);
    // For a whole seal the data argument is the seal information, not a document.
    EXPECT_EQ(verify(info, seal, "", kSeal), 0);
    EXPECT_EQ(verify(info, seal, "", kAny), 0);
}

TEST_P(SealFormsTest, DataAndAlgorithmBinding) {
    std::string signInfo = b64(ownSignInfo(signer, data));
    EXPECT_NE(verify(data + "x", signInfo, "", kSealInfo), 0);
    EXPECT_NE(verify(data + "x", signInfo, "", kAny), 0);

    std::string seal = b64(ownSeal(signer, info));
    std::string otherInfo = sealInfoDer("ES-2", {&signer}, now() - 600, now() + kYear);
    // The seal itself is intact here; 23003 reports that it does not contain the information
    // passed in. Under the any type only failure is required, not this code.
    EXPECT_EQ(verify(otherInfo, seal, "", kSeal), 23003);
    EXPECT_NE(verify(otherInfo, seal, "", kAny), 0);

    // An algorithm that is not the certificate's own.
    const char* otherAlg = isSm2(signer) ? "1.2.840.113549.1.1.11" : "1.2.840.113549.1.1.5";
    // The SM2 signer names SHA-256 with RSA, a different key family, while the RSA signer names
    // SHA-1 with RSA, where only the hash differs. Both must end in 10035, so a matching key
    // family is not enough.
    EXPECT_EQ(verify(data, b64(ownSignInfo(signer, data, otherAlg)), "", kSealInfo), 10035);
    EXPECT_EQ(verify(info, b64(ownSeal(signer, info, otherAlg)), "", kSeal), 10035);
}

TEST_P(SealFormsTest, EveryChangedByteFails) {
    config("QXUtils", "LogLevel", "0");
    std::string signInfo = ownSignInfo(signer, data);
    // Walks the whole encoding, so tags, lengths, the embedded certificate and the signature value
    // are all hit. Flipping the lowest bit also turns an unused-bits count of 0 into 1, the case
    // SignatureWithUnusedBitsIsRefused sets up on purpose.
    for (size_t i = 0; i < signInfo.size(); ++i) {
        std::string t = signInfo;
        t[i] ^= 0x01;
        EXPECT_NE(verify(data, b64(t), "", kSealInfo), 0) << "sign information byte " << i;
    }
    std::string seal = ownSeal(signer, info);
    for (size_t i = 0; i < seal.size(); ++i) {
        std::string t = seal;
        t[i] ^= 0x01;
        EXPECT_NE(verify(info, b64(t), "", kSeal), 0) << "seal byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, SealFormsTest, ::testing::Values(KeyType::RSA1024, KeyType::SM2),
                         [](const ::testing::TestParamInfo<KeyType>& i) {
                             // Becomes the suffix of the test name, which must be unique within
                             // the suite: a second RSA size in the list would need a name of its
                             // own.
                             return i.param == KeyType::SM2 ? std::string("SM2") : std::string("RSA");
                         });

// Uses RSA because its signatures are repeatable: signing the same bytes again gives the same
// value, which lets a test find the signature inside the encoding. SM2 signatures differ on each
// run.
class SealStructureTest : public VerifyTest {
protected:
    void SetUp() override {
        VerifyTest::SetUp();
        root = makeRoot(KeyType::RSA1024, "Seal Root");
        signer = makeLeaf(KeyType::RSA1024, "Seal Signer", root, -kDay);
        modules.setBundle({&root});
    }
    TestCert root, signer;
};

TEST_F(SealStructureTest, SignatureWithUnusedBitsIsRefused) {
    // A signature value whose last bit is clear reads the same with one unused bit declared:
    // that changed byte must not pass.
    std::string data, der, sig;
    // About half of all signatures end in a clear bit, so a few tries are normally enough. On
    // break, data, der and sig all belong to the same round.
    for (int i = 0; i < 64; ++i) {
        data = "page " + std::to_string(i);
        der = ownSignInfo(signer, data);
        // Rebuilds the bytes that were signed inside der, so that signing them again gives the
        // signature stored there.
        std::string src = ESL::EncodeSignSrc(b64(data), signer.b64(), certSignAlg(signer));
        sig = signWith(signer, src);
        if ((sig.back() & 1) == 0) break;
    }
    ASSERT_EQ(sig.back() & 1, 0);
    ASSERT_EQ(verify(data, b64(der), "", kSealInfo), 0);
    Region r = regionOf(der, sig);
    // Guards the offset - 1 below, which would wrap around at zero.
    ASSERT_GT(r.offset, 0u);
    ASSERT_EQ(der[r.offset - 1], 0x00);  // the unused-bits count of the BIT STRING
    // With one unused bit declared, a last byte such as 0x5a still reads as 0x5a, because the
    // dropped bit was 0. The signature would then still match, so the refusal has to come from the
    // encoding check, hence 10038.
    der[r.offset - 1] = 0x01;
    EXPECT_EQ(verify(data, b64(der), "", kSealInfo), 10038);
}

TEST_F(SealStructureTest, SealWithoutCanonicalEncodingIsRefused) {
    std::string info = sealInfoDer("ES-3", {&signer}, now() - 600, now() + kYear);
    std::string seal = ownSeal(signer, info);
    ASSERT_EQ(verify(info, b64(seal), "", kSeal), 0);
    // The outer length in long form: the same structure to a BER reader, other bytes.
    ASSERT_EQ((unsigned char)seal[0], 0x30);
    std::string ber;
    unsigned char l1 = (unsigned char)seal[1];
    // Two length bytes follow, which the rewrite below relies on.
    ASSERT_EQ(l1, 0x82);
    // Turns 30 82 hh ll into 30 83 00 hh ll: three length bytes with a leading zero, where DER
    // demands the shortest form. The count of 3 is needed because the literal ends in a zero byte.
    ber = std::string("\x30\x83\x00", 3) + seal.substr(2);
    EXPECT_EQ(verify(info, b64(ber), "", kSeal), 10038);
}

// SM2 seal signatures are accepted without any setting, unlike the RSA ones the last test makes
// with its own root and signer.
class SealSignatureTest : public VerifyTest {
protected:
    void SetUp() override {
        VerifyTest::SetUp();
        root = makeRoot(KeyType::SM2, "Seal Signature Root");
        signer = makeLeaf(KeyType::SM2, "Seal Signature Signer", root, -kDay);
        modules.setBundle({&root});
    }
    TestCert root, signer;
};

TEST_F(SealSignatureTest, OwnOutputAndChangedBytes) {
    config("QXUtils", "LogLevel", "0");
    // The caller passes the hash of the document as the data, not the document.
    std::string dataHash = sm3("the document");
    std::string der = ownSealSignature(signer, signer, dataHash, now() - 60);
    EXPECT_EQ(verify(dataHash, b64(der), "", kSealSig), 0);
    EXPECT_EQ(verify(dataHash, b64(der), "", kAny), 0);
    // The structure is intact, so a wrong hash has a code of its own, 23009, apart from the code
    // for unreadable input.
    EXPECT_EQ(verify(sm3("another document"), b64(der), "", kSealSig), 23009);
    for (size_t i = 0; i < der.size(); ++i) {
        std::string t = der;
        t[i] ^= 0x01;
        EXPECT_NE(verify(dataHash, b64(t), "", kSealSig), 0) << "seal signature byte " << i;
    }
}

TEST_F(SealSignatureTest, RsaNeedsTheSealSetting) {
    TestCert rsaRoot = makeRoot(KeyType::RSA1024, "RSA Seal Root");
    TestCert rsaSigner = makeLeaf(KeyType::RSA1024, "RSA Seal Signer", rsaRoot, -kDay);
    // The RSA root joins the bundle before the first check, so the setting is the only thing that
    // changes between the two calls.
    modules.setBundle({&root, &rsaRoot});
    std::string dataHash = sha256("the document");
    std::string sig = b64(ownSealSignature(rsaSigner, rsaSigner, dataHash, now() - 60));
    // The same signature gives 10040 first and 0 once the setting is on, which shows that the
    // setting is read at each check.
    EXPECT_EQ(verify(dataHash, sig, "", kSealSig), 10040);
    config("QXCertBase", "supportRSA", "1");
    EXPECT_EQ(verify(dataHash, sig, "", kSealSig), 0);
}

}  // namespace
