// Seal and seal-signature verification over fixtures made by the openssl command line, with
// the issuing roots in the bundle file beside the module.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ESL.h"
#include "QXUtils.h"
#include "SealGen.h"

using namespace qxtest;

namespace {

// A row expecting this passes on any result but 0; other expected values are compared exactly.
const int kNonZero = -1;  // any failure code

// Certificates and clock of one test. SetUp builds them afresh, so a tweak may change its World
// without touching other cases.
struct World {
    TestCert root, rsaRoot, maker, signer, rsaMaker;
    int64_t now = 0;
};

// Validity is given as offsets from now. The default window runs from three years back to one year
// ahead, so a seal dated two years ago still finds its maker valid and fails only for its own
// dates.
TestCert leafOf(const TestCert& issuer, KeyType key, const std::string& cn, int64_t nb = -3 * kYear,
                int64_t na = kYear) {
    CertSpec spec;
    spec.keyType = key;
    spec.subject = {{"C", "CN"}, {"CN", cn}};
    spec.notBeforeOffset = nb;
    spec.notAfterOffset = na;
    return makeCert(spec, &issuer);
}

class EslVerifyBase : public ::testing::Test {
protected:
    void SetUp() override {
        w.root = makeOldRoot(KeyType::SM2, "Seal Root");
        w.rsaRoot = makeOldRoot(KeyType::RSA2048, "Rsa Seal Root");
        w.maker = leafOf(w.root, KeyType::SM2, "Seal Maker");
        w.signer = leafOf(w.root, KeyType::SM2, "Seal Signer");
        w.rsaMaker = leafOf(w.rsaRoot, KeyType::RSA2048, "Rsa Seal Maker");
        // Both roots are in the bundle, so an RSA certificate is refused for its algorithm and not
        // for an unknown issuer.
        env.setBundle(w.root.pem() + w.rsaRoot.pem());
        w.now = WRX_GetCurTime();
    }
    // Describes a seal that should verify: made a minute ago, inside a window from yesterday to
    // next year, with w.signer as the only listed certificate. Cases change a few fields, so a
    // failure code can be tied to the change.
    SealSpec sealSpec(bool gb) const {
        SealSpec s;
        s.gb = gb;
        s.certList = {w.signer.der()};
        s.createDate = w.now - 60;
        s.validStart = w.now - kDay;
        s.validEnd = w.now + kYear;
        return s;
    }

    TempHome home;
    TrustEnv env;
    World w;
};

// ---------------------------------------------------------------------------------------
// Seals
// ---------------------------------------------------------------------------------------

struct SealCase {
    const char* name;
    bool gb;
    // Runs before the seal is made. The returned pointer is used after the call, so it must point
    // into the World or to a static such as g_keep.
    std::function<const TestCert*(SealSpec&, World&)> tweak;  // returns the maker
    // Added to w.now. As 0 means that no time is passed, a row wanting the present moment uses -1,
    // one second ago.
    int64_t atTimeOffset;                                     // 0: no time given
    const char* supportRSA;                                   // setting, or null
    int expected;
};

const TestCert* asIs(SealSpec&, World& w) { return &w.maker; }

// A seal valid two years ago for a year, made while its maker's certificate was valid.
const TestCert* pastSeal(SealSpec& s, World& w) {
    // The window is now - 2 years to now - 1 year. The maker's certificate began three years ago
    // and covers the creation date, so only the seal's window can fail.
    s.createDate = w.now - 2 * kYear;
    s.validStart = w.now - 2 * kYear;
    s.validEnd = w.now - kYear;
    return &w.maker;
}

// Keeps certificates made inside a tweak alive after the lambda returns. Rows use different slots,
// so none replaces another's certificate.
TestCert g_keep[8];

// The same lapsed window gives two codes: 22004 when no time is passed, 23011 when one is. Offset
// -1 lies past the window's end a year back, hence 23011; -kYear - 30 * kDay falls 30 days before
// that end, so the seal passes. Rows with the RSA maker depend on supportRSA: null and "0" give
// 10040, "1" gives 0.
const SealCase kSealCases[] = {
    {"OlderGood", false, asIs, 0, nullptr, 0},
    {"GbGood", true, asIs, 0, nullptr, 0},
    {"GbGoodAtTimeInside", true, asIs, 3600, nullptr, 0},
    {"OlderMakerSignedSealSignSrc", false, [](SealSpec& s, World& w) { s.signSealSignSrc = true; return &w.maker; },
     0, nullptr, 0},
    {"OlderTamperedSignature", false, [](SealSpec& s, World& w) { s.corruptSignature = true; return &w.maker; }, 0,
     nullptr, 22002},
    {"GbTamperedSignature", true, [](SealSpec& s, World& w) { s.corruptSignature = true; return &w.maker; }, 0,
     nullptr, 22002},
    {"RsaRefusedByDefault", false, [](SealSpec&, World& w) { return &w.rsaMaker; }, 0, nullptr, 10040},
    {"RsaRefusedWithSupportRSA0", true, [](SealSpec&, World& w) { return &w.rsaMaker; }, 0, "0", 10040},
    {"RsaAllowedWithSupportRSA1", true, [](SealSpec&, World& w) { return &w.rsaMaker; }, 0, "1", 0},
    {"RsaSha1OidAllowed", false,
     [](SealSpec& s, World& w) { s.algOid = "1.2.840.113549.1.1.5"; return &w.rsaMaker; }, 0, "1", 0},
    {"UnknownAlgorithm", true, [](SealSpec& s, World& w) { s.algOid = "1.2.3.4"; return &w.maker; }, 0, "1",
     10040},
    {"ExpiredNow", false, pastSeal, 0, nullptr, 22004},
    {"GbExpiredNow", true, pastSeal, 0, nullptr, 22004},
    {"ExpiredAtGivenTime", true, pastSeal, -1, nullptr, 23011},
    {"PastSealAtTimeInside", false, pastSeal, -kYear - 30 * kDay, nullptr, 0},
    {"NotYetValid", true,
     [](SealSpec& s, World& w) { s.validStart = w.now + kDay; s.validEnd = w.now + kYear; return &w.maker; }, 0,
     nullptr, 22004},
    {"MakerExpiredAtCreateDate", true,
     [](SealSpec& s, World& w) {
         // This certificate ended two years ago and the seal is dated one year ago, so the maker
         // was already out of date at creation: 23010, although the seal's own window holds now.
         g_keep[0] = leafOf(w.root, KeyType::SM2, "Old Maker", -3 * kYear, -2 * kYear);
         s.createDate = w.now - kYear;
         return &g_keep[0];
     },
     0, nullptr, 23010},
    {"MakerSelfSigned", false,
     [](SealSpec&, World&) {
         CertSpec spec;
         spec.keyType = KeyType::SM2;
         g_keep[1] = makeCert(spec);
         return &g_keep[1];
     },
     0, nullptr, 18},
    {"MakerIssuerUnknown", true,
     [](SealSpec&, World&) {
         // This root is left out of the bundle, so the maker's chain stops at a missing issuer.
         static TestCert otherRoot = makeOldRoot(KeyType::SM2, "Unknown Root");
         g_keep[2] = leafOf(otherRoot, KeyType::SM2, "Stray Maker");
         return &g_keep[2];
     },
     0, nullptr, 20017},
    {"MakerKeyMayNotSign", false,
     [](SealSpec&, World& w) {
         CertSpec spec;
         spec.keyType = KeyType::SM2;
         // The issuer is in the bundle, so 20015 comes from the key usage, which does not allow
         // signing.
         spec.keyUsage = "keyEncipherment";
         g_keep[3] = makeCert(spec, &w.root);
         return &g_keep[3];
     },
     0, nullptr, 20015},
};

// gtest finds this by argument-dependent lookup, so it must stay in SealCase's namespace; without
// it a failing case is printed as raw bytes.
void PrintTo(const SealCase& c, std::ostream* os) { *os << c.name; }

class SealCaseTest : public EslVerifyBase, public ::testing::WithParamInterface<SealCase> {};

}  // namespace

// The setting is written before verification, and the tweak runs before makeSeal because it edits
// the spec that makeSeal signs.
TEST_P(SealCaseTest, VerifySESeal) {
    const SealCase& c = GetParam();
    if (c.supportRSA) home.setConfig("QXCertBase", "supportRSA", c.supportRSA);
    SealSpec spec = sealSpec(c.gb);
    const TestCert* maker = c.tweak(spec, w);
    Gen g;
    Seal seal = makeSeal(g, spec, *maker);
    int64_t at = c.atTimeOffset == 0 ? 0 : w.now + c.atTimeOffset;
    int r = ESL::VerifySESeal(seal.der, at);
    if (c.expected == kNonZero)
        EXPECT_NE(r, 0);
    else
        EXPECT_EQ(r, c.expected);
}

// gtest takes only letters, digits and underscores here and needs unique names, which limits
// SealCase::name.
INSTANTIATE_TEST_SUITE_P(Cases, SealCaseTest, ::testing::ValuesIn(kSealCases),
                         [](const ::testing::TestParamInfo<SealCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------
// Seal signatures
// ---------------------------------------------------------------------------------------

namespace {

struct SigCase {
    const char* name;
    bool gb;
    std::function<void(SealSpec&, SigSpec&, World&)> tweak;
    std::function<const TestCert*(World&)> signer;  // null: the world's signer
    // Verification is given another hash than the signed one; the signature itself stays correct.
    bool wrongHash;
    int expected;
};

void none(SealSpec&, SigSpec&, World&) {}

TestCert g_signerKeep[4];

// The seal's list decides who may sign. An empty list accepts the signer, junk entries do no harm
// when a match follows, and a list without a match gives 10041. In GbCertListType2 the signer's
// certificate is listed, yet type 2 makes it no match. RsaSignerRefused leaves supportRSA unset,
// hence 10040.
const SigCase kSigCases[] = {
    {"OlderGood", false, none, nullptr, false, 0},
    {"GbGood", true, none, nullptr, false, 0},
    {"OlderGeneralizedTimeText", false,
     [](SealSpec&, SigSpec& s, World& w) { s.olderTimeText = genText(s.signTime); (void)w; }, nullptr, false, 0},
    {"OlderHashMismatch", false, none, nullptr, true, 23009},
    {"GbHashMismatch", true, none, nullptr, true, 23009},
    {"SignerNotInList", true, [](SealSpec& s, SigSpec&, World& w) { s.certList = {w.maker.der()}; }, nullptr, false,
     10041},
    {"OlderSignerNotInList", false, [](SealSpec& s, SigSpec&, World& w) { s.certList = {w.maker.der()}; }, nullptr,
     false, 10041},
    {"EmptyListAnySigner", true, [](SealSpec& s, SigSpec&, World&) { s.certList.clear(); }, nullptr, false, 0},
    {"GbCertListType2", true, [](SealSpec& s, SigSpec&, World&) { s.certListType = 2; }, nullptr, false, 10041},
    {"ListOfUnreadableEntries", false,
     [](SealSpec& s, SigSpec&, World&) { s.certList = {"not a certificate", std::string(3, '\0')}; }, nullptr, false,
     10041},
    {"SignerAmongOthers", true,
     [](SealSpec& s, SigSpec&, World& w) { s.certList = {"junk", w.maker.der(), w.signer.der()}; }, nullptr, false,
     0},
    {"SignerExpiredAtSigningTime", true, none,
     [](World& w) {
         // Ended a year ago, while signing is 30 seconds ago. The test lists this certificate in
         // the seal, so 23010 comes from the dates and not from the list.
         g_signerKeep[0] = leafOf(w.root, KeyType::SM2, "Expired Signer", -3 * kYear, -kYear);
         return &g_signerKeep[0];
     },
     false, 23010},
    {"SignerUntrusted", false, none,
     [](World&) {
         CertSpec spec;
         spec.keyType = KeyType::SM2;
         // Self-signed but listed in the seal: being listed does not replace a trusted chain.
         g_signerKeep[1] = makeCert(spec);
         return &g_signerKeep[1];
     },
     false, 18},
    {"EmbeddedSealExpiredBeforeSigning", true,
     [](SealSpec& s, SigSpec&, World& w) {
         // The seal lapsed a year ago and the signing time is now - 30. The code is that of a seal
         // checked at a given time, 23011, not 22004.
         s.createDate = w.now - 2 * kYear;
         s.validStart = w.now - 2 * kYear;
         s.validEnd = w.now - kYear;
     },
     nullptr, false, 23011},
    {"OlderEmbeddedSealExpiredBeforeSigning", false,
     [](SealSpec& s, SigSpec&, World& w) {
         s.createDate = w.now - 2 * kYear;
         s.validStart = w.now - 2 * kYear;
         s.validEnd = w.now - kYear;
     },
     nullptr, false, 23011},
    {"EmbeddedSealTampered", true, [](SealSpec& s, SigSpec&, World&) { s.corruptSignature = true; }, nullptr, false,
     22002},
    {"RsaSignerRefused", true, none, [](World& w) { return &w.rsaMaker; }, false, 10040},
};

void PrintTo(const SigCase& c, std::ostream* os) { *os << c.name; }

class SigCaseTest : public EslVerifyBase, public ::testing::WithParamInterface<SigCase> {};

}  // namespace

TEST_P(SigCaseTest, VerifySESSignature) {
    const SigCase& c = GetParam();
    SealSpec seal = sealSpec(c.gb);
    SigSpec sig;
    sig.signTime = w.now - 30;
    const TestCert* signer = c.signer ? c.signer(w) : &w.signer;
    // Done before the tweak, so that a tweak can still replace the list. Without it a substitute
    // signer could end in 10041 instead of the code its row is about.
    if (c.signer) seal.certList = {signer->der()};
    c.tweak(seal, sig, w);
    Gen g;
    Seal s = makeSeal(g, seal, w.maker);
    Signature out = makeSignature(g, c.gb, sig, *signer, s);
    // Six bytes against the five signed, so 23009 reports the mismatch itself.
    std::string expectedHash = c.wrongHash ? sig.dataHash + "x" : sig.dataHash;
    int r = ESL::VerifySESSignature(expectedHash, WRX_Base64Encode(out.der));
    if (c.expected == kNonZero)
        EXPECT_NE(r, 0);
    else
        EXPECT_EQ(r, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SigCaseTest, ::testing::ValuesIn(kSigCases),
                         [](const ::testing::TestParamInfo<SigCase>& i) { return std::string(i.param.name); });

class EslVerifyTest : public EslVerifyBase {};

TEST_F(EslVerifyTest, SignatureByAnotherKeyFails) {
    for (bool gb : {false, true}) {
        Gen g;
        Seal s = makeSeal(g, sealSpec(gb), w.maker);
        SigSpec sig;
        sig.signTime = w.now - 30;
        Signature good = makeSignature(g, gb, sig, w.signer, s);
        // The same structure signed by the maker's key but naming the signer's certificate.
        TestCert impostor = w.signer;
        // Only the key changes: the structure still carries the signer's listed, trusted
        // certificate and the right hash and seal. The failure therefore comes from checking the
        // signature against that certificate.
        impostor.key = w.maker.key;
        Signature forged = makeSignature(g, gb, sig, impostor, s);
        EXPECT_EQ(ESL::VerifySESSignature(sig.dataHash, WRX_Base64Encode(good.der)), 0);
        EXPECT_NE(ESL::VerifySESSignature(sig.dataHash, WRX_Base64Encode(forged.der)), 0) << gb;
    }
}

TEST_F(EslVerifyTest, GarbageIsNeitherSealNorSignature) {
    // Forty 0x30 bytes begin like a SEQUENCE of length 48, but only 38 bytes follow, so this input
    // looks like DER and then runs short.
    for (const std::string& in : {std::string(), std::string("garbage"), std::string(40, '\x30')}) {
        EXPECT_EQ(ESL::VerifySESeal(in, 0), 22001);
        EXPECT_EQ(ESL::VerifySESSignature("h", WRX_Base64Encode(in)), 23013);
    }
    EXPECT_EQ(ESL::VerifySESSignature("h", "%% not base64 %%"), 23013);
}

// Every changed byte of a signed structure makes verification fail.
TEST_F(EslVerifyTest, AnyChangedByteFailsVerification) {
    for (bool gb : {false, true}) {
        Gen g;
        Seal s = makeSeal(g, sealSpec(gb), w.maker);
        SigSpec sig;
        sig.signTime = w.now - 30;
        Signature out = makeSignature(g, gb, sig, w.signer, s);
        // The unchanged structures must pass first; otherwise the loops would see failures that
        // have nothing to do with the changed byte.
        ASSERT_EQ(ESL::VerifySESSignature(sig.dataHash, WRX_Base64Encode(out.der)), 0);
        ASSERT_EQ(ESL::VerifySESeal(s.der, 0), 0);
        int accepted = 0, tried = 0;
        // At 1 every byte is tried. A larger value would thin out only the middle, as the first
        // and last 128 bytes are stepped singly.
        const size_t stride = 1;
        for (size_t i = 0; i < out.der.size(); i += (i < 128 || i + 128 > out.der.size()) ? 1 : stride) {
            std::string bad = out.der;
            // Works on a fresh copy, so one bit differs per attempt. The seal loop flips the
            // highest bit instead, which on a length byte switches between short and long form.
            bad[i] ^= 0x01;
            ++tried;
            if (ESL::VerifySESSignature(sig.dataHash, WRX_Base64Encode(bad)) == 0) {
                ++accepted;
                ADD_FAILURE() << (gb ? "gb" : "older") << " signature accepted with byte " << i << " changed";
            }
        }
        for (size_t i = 0; i < s.der.size(); i += (i < 128 || i + 128 > s.der.size()) ? 1 : stride) {
            std::string bad = s.der;
            bad[i] ^= 0x80;
            ++tried;
            if (ESL::VerifySESeal(bad, 0) == 0) {
                ++accepted;
                ADD_FAILURE() << (gb ? "gb" : "older") << " seal accepted with byte " << i << " changed";
            }
        }
        EXPECT_EQ(accepted, 0) << tried << " variants";
    }
}

namespace {

// The same values with every length written in a long form (BER): what a re-encoding by a
// tool that does not keep DER would give. Tags here are all one byte.
std::string berOf(const std::string& der) {
    // Walks tag, length and content, and writes each item back with a four-byte length: 04 02 AA
    // BB becomes 04 84 00 00 00 02 AA BB. Expects complete DER.
    std::string out;
    size_t i = 0;
    while (i + 2 <= der.size()) {
        unsigned char tag = (unsigned char)der[i++];
        size_t len = (unsigned char)der[i++];
        if (len & 0x80) {
            // In the long form the low seven bits count the length bytes: 82 01 00 gives n = 2 and
            // len = 256.
            size_t n = len & 0x7f;
            len = 0;
            while (n--) len = (len << 8) | (unsigned char)der[i++];
        }
        std::string content = der.substr(i, len);
        i += len;
        // Bit 0x20 marks a constructed item, whose children are rewritten too. This must precede
        // writing the length, since the content grows. OCTET and BIT STRINGs are copied unchanged,
        // so certificates and signatures keep their bytes.
        if (tag & 0x20) content = berOf(content);
        out += (char)tag;
        out += (char)0x84;
        for (int shift = 24; shift >= 0; shift -= 8) out += (char)((content.size() >> shift) & 0xff);
        out += content;
    }
    return out;
}

}  // namespace

TEST_F(EslVerifyTest, ReencodedStructuresFail) {
    for (bool gb : {false, true}) {
        Gen g;
        Seal s = makeSeal(g, sealSpec(gb), w.maker);
        SigSpec sig;
        sig.signTime = w.now - 30;
        Signature out = makeSignature(g, gb, sig, w.signer, s);
        std::string berSeal = berOf(s.der), berSig = berOf(out.der);
        ASSERT_NE(berSeal, s.der);
        // OpenSSL reads the BER forms; verification must not accept them.
        if (gb) {
            // The BER form can be read and encodes back to the very same DER, so the refusals
            // below are not caused by unreadable input. The caller owns the decoded object and
            // frees it with its own layout's function.
            SESeal_GB* d = ESL::DecodeSESeal_GB(berSeal, false);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(ESL::SESealToDer_GB(d), s.der);
            SESeal_GB_free(d);
        } else {
            SESeal* d = ESL::DecodeSESeal(berSeal, false);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(ESL::SESealToDer(d), s.der);
            SESeal_free(d);
        }
        // These are the codes given for garbage, not 22002, the code for a bad seal signature.
        EXPECT_EQ(ESL::VerifySESeal(berSeal, 0), 22001) << gb;
        EXPECT_EQ(ESL::VerifySESSignature(sig.dataHash, WRX_Base64Encode(berSig)), 23013) << gb;
        // Bytes after the structure are not part of it.
        EXPECT_EQ(ESL::VerifySESeal(s.der + std::string(16, '\0'), 0), 0) << gb;
    }
}

TEST_F(EslVerifyTest, TruncatedStructuresFail) {
    for (bool gb : {false, true}) {
        Gen g;
        Seal s = makeSeal(g, sealSpec(gb), w.maker);
        SigSpec sig;
        sig.signTime = w.now - 30;
        Signature out = makeSignature(g, gb, sig, w.signer, s);
        // Prefixes of 0, 37, 74 and so on bytes, never the whole. A cut structure must be reported
        // as unreadable, 23013 or 22001 for a seal, not as a failed signature.
        for (size_t n = 0; n < out.der.size(); n += 37)
            EXPECT_EQ(ESL::VerifySESSignature(sig.dataHash, WRX_Base64Encode(out.der.substr(0, n))), 23013) << n;
        for (size_t n = 0; n < s.der.size(); n += 37) EXPECT_EQ(ESL::VerifySESeal(s.der.substr(0, n), 0), 22001) << n;
    }
}

// The certificate goes in as Base64, the seal as raw DER. An unlisted certificate, an empty one
// and an unreadable seal all give 10041, so the code alone does not tell them apart.
TEST_F(EslVerifyTest, CheckSealOwnerDirectly) {
    Gen g;
    SealSpec gb = sealSpec(true);
    Seal s = makeSeal(g, gb, w.maker);
    EXPECT_EQ(ESL::CheckSealOwner(w.signer.b64(), s.der), 0);
    EXPECT_EQ(ESL::CheckSealOwner(w.maker.b64(), s.der), 10041);
    EXPECT_EQ(ESL::CheckSealOwner("", s.der), 10041);
    EXPECT_EQ(ESL::CheckSealOwner(w.signer.b64(), "not a seal"), 10041);
}

TEST_F(EslVerifyTest, ParseSealGivesItsFields) {
    Gen g;
    SealSpec spec = sealSpec(false);
    // The maker now signs info, certificate and OID together, so content2 differs from content,
    // and it is content2 that sig covers.
    spec.signSealSignSrc = true;
    Seal s = makeSeal(g, spec, w.maker);
    std::string esID, alg, cert, content, content2, sig;
    int64_t c = 0, vs = 0, ve = 0;
    ASSERT_EQ(ESL::ParseSealAny(s.der, esID, alg, cert, content, content2, sig, c, vs, ve), 0);
    EXPECT_EQ(esID, spec.esID);
    EXPECT_EQ(alg, kSm2Oid);
    EXPECT_EQ(cert, w.maker.b64());
    EXPECT_EQ(content, s.sealInfoDer);
    EXPECT_EQ(content2, s.signedBytes);
    EXPECT_TRUE(opensslVerify(w.maker, content2, sig));
    EXPECT_EQ(c, spec.createDate);
    EXPECT_EQ(vs, spec.validStart);
    EXPECT_EQ(ve, spec.validEnd);

    Seal sg = makeSeal(g, sealSpec(true), w.maker);
    // Filled beforehand to show that parsing a seal of the _GB layout clears content2 instead of
    // leaving an earlier value.
    content2 = "stale";
    ASSERT_EQ(ESL::ParseSealAny(sg.der, esID, alg, cert, content, content2, sig, c, vs, ve), 0);
    EXPECT_EQ(content, sg.sealInfoDer);
    EXPECT_TRUE(content2.empty());
    EXPECT_EQ(ESL::ParseSealAny("x", esID, alg, cert, content, content2, sig, c, vs, ve), 22001);
}

TEST_F(EslVerifyTest, VendorAlgorithmWithoutItsLibrary) {
    EXPECT_EQ(ESL::CheckSignAlg("1.2.156.197.1.1000.11"), 35007);
}

// Needs TrustEnv(false), so it builds its own surroundings instead of using the fixture. The seal
// is in date and its root is in the bundle, so 10039 comes from the algorithm check. The fixtures
// can still be made because the openssl command line signs them.
TEST(EslNoSm2Library, Sm2SealsAnswer10039) {
    TempHome home;
    TrustEnv env(false);
    EXPECT_EQ(ESL::CheckSignAlg(kSm2Oid), 10039);
    TestCert root = makeOldRoot(KeyType::SM2, "Root");
    TestCert maker = leafOf(root, KeyType::SM2, "Maker");
    env.setBundle(root.pem());
    SealSpec spec;
    spec.gb = true;
    int64_t now = WRX_GetCurTime();
    spec.createDate = now - 60;
    spec.validStart = now - kDay;
    spec.validEnd = now + kYear;
    Gen g;
    EXPECT_EQ(ESL::VerifySESeal(makeSeal(g, spec, maker).der, 0), 10039);
}
