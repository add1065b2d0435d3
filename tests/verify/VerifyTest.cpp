// Signature and chain verification: single signatures checked against signatures the
// openssl command line made, chains minted in the test against a bundle file and the
// system stores.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/bn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CertFactory.h"
#include "Der.h"
#include "QXCertTools.h"
#include "QXUtils.h"
#include "TestHome.h"
#include "TrustEnv.h"
#include "WinCrypt.h"

using namespace qxtest;

namespace {

// Scratch folder for files handed to the openssl command line.
class Scratch {
public:
    // The folder name from makeTempDir already ends in a slash, so put and path append a plain
    // file name to it.
    Scratch() : m_dir(makeTempDir("qxverify.")) {}
    ~Scratch() { removeTree(m_dir); }
    std::string put(const std::string& name, const std::string& bytes) const {
        writeFile(m_dir + name, bytes);
        return m_dir + name;
    }
    std::string path(const std::string& name) const { return m_dir + name; }

private:
    std::string m_dir;
};

// SM2 signature (DER) made by openssl with the default user ID, or with the empty ID.
std::string opensslSm2Sign(const TestCert& signer, const std::string& msg, bool defaultId = true) {
    Scratch s;
    // The Scratch object lives until the function returns, so the signature is copied into the
    // result before the key, message and output files are deleted.
    std::string key = s.put("k.pem", signer.keyPem());
    std::string in = s.put("m.bin", msg);
    // With -rawin, openssl hashes the message itself and mixes the user ID into the SM3 digest.
    // Without the distid option it signs with an empty ID, which gives a well-formed signature
    // that a check using the default ID has to refuse.
    std::string cmd = "openssl pkeyutl -sign -rawin -digest sm3 " +
                      std::string(defaultId ? "-pkeyopt distid:1234567812345678 " : "") + "-inkey " + key +
                      " -in " + in + " -out " + s.path("s.bin") + " 2>/dev/null";
    // A failed command gives an empty string, so callers assert that the result is not empty
    // before they use it.
    if (run(cmd) != 0) return std::string();
    return readFile(s.path("s.bin"));
}

std::string opensslRsaSign(const TestCert& signer, const std::string& msg) {
    Scratch s;
    std::string key = s.put("k.pem", signer.keyPem());
    std::string in = s.put("m.bin", msg);
    if (run("openssl dgst -sha256 -sign " + key + " -out " + s.path("s.bin") + " " + in + " 2>/dev/null") != 0)
        return std::string();
    return readFile(s.path("s.bin"));
}

// r || s, each 32 bytes, of a DER SM2 signature.
std::string rawSignature(const std::string& der) {
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets a local one and not the start of the
    // string.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, (long)der.size());
    if (!sig) return std::string();
    unsigned char buf[64];
    // A DER integer drops leading zero bytes and adds one when the top bit is set, so r may take
    // 31, 32 or 33 bytes there. Padding to 32 keeps s at offset 32 in every case.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), buf, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), buf + 32, 32);
    ECDSA_SIG_free(sig);
    return std::string(reinterpret_cast<char*>(buf), 64);
}

std::string flipLastByte(std::string der) {
    // The string must not be empty, since back() needs a last byte. Flipping one bit keeps the
    // length, and the parameter is a copy, so the caller's bytes stay as they were.
    der.back() ^= 0x01;
    return der;
}

void addToSystemStore(const wchar_t* name, const TestCert& cert) {
    HCERTSTORE h = CertOpenSystemStoreW(0, name);
    // A failed ASSERT returns from this helper, not from the test that called it; the test goes on
    // with the failure recorded.
    ASSERT_NE(h, nullptr);
    std::string der = cert.der();
    // REPLACE_EXISTING lets a certificate that is already in the store be added again without an
    // error.
    EXPECT_TRUE(CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                 reinterpret_cast<const BYTE*>(der.data()), (DWORD)der.size(),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(h, 0);
}

class VerifyTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse. TrustEnv takes its library path
    // and the old QX_MODULE_DIR from what TempHome has set up, so home has to come first and go
    // last.
    TempHome home;
    TrustEnv env;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Single signatures
// ---------------------------------------------------------------------------------------

TEST_F(VerifyTest, Sm2SignatureFromOpensslVerifiesInDerAndRawForm) {
    CertSpec spec;
    spec.keyType = KeyType::SM2;
    TestCert signer = makeCert(spec);
    const std::string msg = "seal content \x00\x01 with binary bytes";
    std::string der = opensslSm2Sign(signer, msg);
    ASSERT_FALSE(der.empty());
    // One signature is offered in two encodings, first as openssl's DER and then as the bare 64
    // bytes of r and s. Both must give 0.
    EXPECT_EQ(QXCertTools::VerifySignData(signer.b64(), msg, der, ""), 0);
    EXPECT_EQ(QXCertTools::VerifySignData(signer.b64(), msg, rawSignature(der), ""), 0);
}

TEST_F(VerifyTest, Sm2SignatureFailsForOtherMessageKeyOrUserId) {
    CertSpec spec;
    spec.keyType = KeyType::SM2;
    TestCert signer = makeCert(spec);
    TestCert other = makeCert(spec);
    const std::string msg = "message";
    std::string der = opensslSm2Sign(signer, msg);
    std::string emptyId = opensslSm2Sign(signer, msg, false);
    // These guards matter because an empty signature is refused too: if openssl had failed, the
    // checks below would pass without testing anything.
    ASSERT_FALSE(der.empty());
    ASSERT_FALSE(emptyId.empty());
    // Each check changes one thing against a call that would succeed: the message, the key, the
    // user ID, the last signature byte, or the whole signature, which is left out.
    EXPECT_NE(QXCertTools::VerifySignData(signer.b64(), msg + "x", der, ""), 0);
    EXPECT_NE(QXCertTools::VerifySignData(other.b64(), msg, der, ""), 0);
    EXPECT_NE(QXCertTools::VerifySignData(signer.b64(), msg, emptyId, ""), 0);
    EXPECT_NE(QXCertTools::VerifySignData(signer.b64(), msg, flipLastByte(der), ""), 0);
    EXPECT_NE(QXCertTools::VerifySignData(signer.b64(), msg, std::string(), ""), 0);
}

TEST_F(VerifyTest, RsaSignatureFromOpensslVerifies) {
    TestCert signer = makeCert(CertSpec());
    const std::string msg = "rsa signed text";
    std::string sig = opensslRsaSign(signer, msg);
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(QXCertTools::VerifySignData(signer.b64(), msg, sig, ""), 0);
    // This OID is SHA-256, the digest openssl dgst used above. Naming it must give the same answer
    // as leaving the digest empty.
    EXPECT_EQ(QXCertTools::VerifySignData(signer.b64(), msg, sig, "2.16.840.1.101.3.4.2.1"), 0);
    EXPECT_NE(QXCertTools::VerifySignData(signer.b64(), msg + "!", sig, ""), 0);
    EXPECT_NE(QXCertTools::VerifySignData(signer.b64(), msg, flipLastByte(sig), ""), 0);
}

TEST_F(VerifyTest, SignatureWithTextThatIsNoCertificateFails) {
    // The first text is empty and the second is not Base64, so neither yields a public key; the
    // check must return an error code and not 0.
    EXPECT_NE(QXCertTools::VerifySignData("", "data", "sig", ""), 0);
    EXPECT_NE(QXCertTools::VerifySignData("not base64 !!", "data", "sig", ""), 0);
}

// ---------------------------------------------------------------------------------------
// Chains
// ---------------------------------------------------------------------------------------

namespace {

// One row of the chain table. The leaf function edits the certificate spec after the key type is
// set, and expected is the exact code that VerifyCert must return.
struct ChainCase {
    const char* name;
    KeyType key;
    std::function<void(CertSpec&)> leaf;
    // When false, the bundle holds just an unrelated root, so the leaf's issuer cannot be found.
    bool rootInBundle;
    int64_t checkTimeOffset;  // 0: verify now
    int expected;
};

// Stands for a leaf that keeps the default spec.
void keep(CertSpec&) {}

// The root is valid from 5 years back to 5 years ahead, so the date cases turn on the leaf alone.
// An expired leaf ran from day -730 to day -365; checked at day -395 it was valid and gives 0,
// checked now it gives 20019. In the key usage cases, key encipherment alone or no usage at all
// gives 20015, while nonRepudiation alone is enough.
const ChainCase kChainCases[] = {
    {"Sm2Good", KeyType::SM2, keep, true, 0, 0},
    {"RsaGood", KeyType::RSA2048, keep, true, 0, 0},
    {"Sm2IssuerMissing", KeyType::SM2, keep, false, 0, 20017},
    {"RsaIssuerMissing", KeyType::RSA2048, keep, false, 0, 20017},
    {"Expired", KeyType::RSA2048, [](CertSpec& s) { s.notBeforeOffset = -2 * kYear; s.notAfterOffset = -kYear; },
     true, 0, 20019},
    {"ExpiredCheckedInside", KeyType::RSA2048,
     [](CertSpec& s) { s.notBeforeOffset = -2 * kYear; s.notAfterOffset = -kYear; }, true, -kYear - 30 * kDay, 0},
    {"Sm2ExpiredCheckedInside", KeyType::SM2,
     [](CertSpec& s) { s.notBeforeOffset = -2 * kYear; s.notAfterOffset = -kYear; }, true, -kYear - 30 * kDay, 0},
    {"ValidCheckedAfterEnd", KeyType::SM2, keep, true, 2 * kYear, 20019},
    {"NotYetValid", KeyType::RSA2048, [](CertSpec& s) { s.notBeforeOffset = kDay; s.notAfterOffset = kYear; },
     true, 0, 20019},
    {"KeyEnciphermentOnly", KeyType::SM2, [](CertSpec& s) { s.keyUsage = "critical,keyEncipherment"; }, true, 0,
     20015},
    {"NoKeyUsage", KeyType::RSA2048, [](CertSpec& s) { s.keyUsage = ""; }, true, 0, 20015},
    {"NonRepudiationOnly", KeyType::SM2, [](CertSpec& s) { s.keyUsage = "nonRepudiation"; }, true, 0, 0},
};

// GoogleTest finds this overload through the argument's namespace and prints the case name when a
// test fails, not the raw bytes of the struct.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest builds a fresh fixture for each row, so every case has its own home and module
// directory.
class ChainTest : public VerifyTest, public ::testing::WithParamInterface<ChainCase> {};

}  // namespace

TEST_P(ChainTest, VerifyCertGivesExpectedCode) {
    const ChainCase& c = GetParam();
    TestCert root = makeOldRoot(c.key, "Chain Root");
    CertSpec spec;
    spec.keyType = c.key;
    // The edit runs after the key type is set and before the certificate is minted, so it can
    // override any field of the spec.
    c.leaf(spec);
    TestCert leaf = makeCert(spec, &root);
    // An unrelated root keeps the bundle non-empty in every case.
    TestCert unrelated = makeOldRoot(c.key, "Other Root");
    env.setBundle(unrelated.pem() + (c.rootInBundle ? root.pem() : std::string()));
    // A zero offset is passed on as 0, which asks for a check at the current time. Any other
    // offset becomes an absolute time: -kYear - 30 * kDay is 34,128,000 seconds before now.
    int64_t at = c.checkTimeOffset ? WRX_GetCurTime() + c.checkTimeOffset : 0;
    EXPECT_EQ(QXCertTools::VerifyCert(leaf.b64(), at), c.expected);
}

// The row names become part of the test names, so a new row needs a unique name made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Cases, ChainTest, ::testing::ValuesIn(kChainCases),
                         [](const ::testing::TestParamInfo<ChainCase>& i) { return std::string(i.param.name); });

TEST_F(VerifyTest, Sm2ChainNeedsTheDefaultUserIdAsOpensslDoes) {
    TestCert root = makeOldRoot(KeyType::SM2, "Sm2 Root");
    CertSpec spec;
    spec.keyType = KeyType::SM2;
    TestCert leaf = makeCert(spec, &root);
    env.setBundle(root.pem());
    EXPECT_EQ(QXCertTools::VerifyCert(leaf.b64(), 0), 0);

    // The oracle: the same chain verifies with the default ID and not with OpenSSL's own.
    Scratch s;
    std::string rootPem = s.put("root.pem", root.pem());
    std::string leafPem = s.put("leaf.pem", leaf.pem());
    // Just the exit status of openssl counts here, so its output is thrown away.
    EXPECT_EQ(run("openssl verify -vfyopt distid:1234567812345678 -CAfile " + rootPem + " " + leafPem +
                  " >/dev/null 2>&1"),
              0);
    EXPECT_NE(run("openssl verify -CAfile " + rootPem + " " + leafPem + " >/dev/null 2>&1"), 0);
}

TEST_F(VerifyTest, Sm2ChainThroughIntermediate) {
    TestCert root = makeOldRoot(KeyType::SM2, "Sm2 Root");
    TestCert inter = makeCA(KeyType::SM2, "Sm2 Intermediate", &root);
    CertSpec spec;
    spec.keyType = KeyType::SM2;
    TestCert leaf = makeCert(spec, &inter);
    // VerifyCert is handed the leaf alone, so the intermediate has to come from the bundle.
    env.setBundle(root.pem() + inter.pem());
    EXPECT_EQ(QXCertTools::VerifyCert(leaf.b64(), 0), 0);
    env.setBundle(root.pem());
    // The second setBundle replaced the whole file. With the intermediate gone, the leaf's issuer
    // is unknown, which gives the same code as a missing root.
    EXPECT_EQ(QXCertTools::VerifyCert(leaf.b64(), 0), 20017);
}

TEST_F(VerifyTest, TamperedCertificateSignatureGives20016) {
    for (KeyType key : {KeyType::SM2, KeyType::RSA2048}) {
        TestCert root = makeOldRoot(key, "Tamper Root");
        CertSpec spec;
        spec.keyType = key;
        TestCert leaf = makeCert(spec, &root);
        env.setBundle(root.pem());
        // The last byte of a certificate belongs to its signature value. Flipping it leaves the
        // signed part and the outer structure intact, so the text still decodes and the failure is
        // 20016, not the 20010 of an unreadable certificate.
        EXPECT_EQ(QXCertTools::VerifyCert(b64(flipLastByte(leaf.der())), 0), 20016) << (int)key;
    }
}

TEST_F(VerifyTest, Sm2CertificateSignatureWithUnusedBitsFails) {
    TestCert root = makeOldRoot(KeyType::SM2, "Bits Root");
    env.setBundle(root.pem());
    CertSpec spec;
    spec.keyType = KeyType::SM2;
    // A leaf whose signature ends in a clear bit: marking that bit unused keeps the value
    // the decoder hands on, so only the unused-bits rule can catch it.
    for (int tries = 0; tries < 64; ++tries) {
        // SM2 signatures contain a random part, so each new leaf ends in a different byte. About
        // half of them end in a clear bit, which makes 64 misses in a row practically impossible.
        TestCert leaf = makeCert(spec, &root);
        std::string der = leaf.der();
        if (der.back() & 0x01) continue;
        // The signature BIT STRING closes the certificate: 03 len 00 <DER signature>.
        size_t sigLen = 0;
        // n counts the unused-bits byte plus the DER signature. With a 71-byte signature n is 72:
        // the tag sits 74 bytes before the end, the length byte 73 and the unused-bits byte 72.
        // The range stays below 128, so the length takes a single byte.
        for (size_t n = 60; n < 80; ++n) {
            size_t at = der.size() - n - 2;
            if ((unsigned char)der[at] == 0x03 && (unsigned char)der[at + 1] == n && der[at + 2] == 0) {
                sigLen = n;
                break;
            }
        }
        ASSERT_NE(sigLen, 0u);
        // The untouched leaf has to pass first, so that the failure below can come from nothing
        // but the one changed byte.
        ASSERT_EQ(QXCertTools::VerifyCert(leaf.b64(), 0), 0);
        // This is the unused-bits byte, the first content byte of the BIT STRING. It goes from 0
        // to 1 while the signature bytes stay as they are.
        der[der.size() - sigLen] = 0x01;
        EXPECT_EQ(QXCertTools::VerifyCert(b64(der), 0), 20016);
        return;
    }
    FAIL() << "no suitable leaf minted";
}

TEST_F(VerifyTest, Sm2CertificateSignedByAnotherKeyUnderTheRootsNameFails) {
    TestCert root = makeOldRoot(KeyType::SM2, "Same Name Root");
    // Both roots carry the same subject but are minted separately, so the bundled one matches the
    // leaf's issuer by name and not by key.
    TestCert impostor = makeOldRoot(KeyType::SM2, "Same Name Root");
    CertSpec spec;
    spec.keyType = KeyType::SM2;
    TestCert leaf = makeCert(spec, &impostor);
    env.setBundle(root.pem());
    int r = QXCertTools::VerifyCert(leaf.b64(), 0);
    // The mismatch may show up as a bad signature or as an issuer that is not found. Both codes
    // are accepted, and success is not.
    EXPECT_TRUE(r == 20016 || r == 20017) << r;
}

TEST_F(VerifyTest, SelfSignedCertificateInNoStoreGivesOpensslError18) {
    for (KeyType key : {KeyType::SM2, KeyType::RSA2048}) {
        CertSpec spec;
        spec.keyType = key;
        TestCert self = makeCert(spec);
        env.setBundle(makeOldRoot(key, "Unrelated").pem());
        // Here OpenSSL's own error number comes through and not one of the 200xx codes.
        EXPECT_EQ(QXCertTools::VerifyCert(self.b64(), 0), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    }
}

TEST_F(VerifyTest, TextThatIsNoCertificateGives20010) {
    EXPECT_EQ(QXCertTools::VerifyCert("", 0), 20010);
    // This text is good Base64 but holds no DER certificate. It must give the same code as the
    // empty text.
    EXPECT_EQ(QXCertTools::VerifyCert(b64("not a certificate"), 0), 20010);
}

TEST_F(VerifyTest, MissingBundleFileIsSkipped) {
    TestCert root = makeOldRoot(KeyType::RSA2048, "Root");
    TestCert leaf = makeCert(CertSpec(), &root);
    // setBundle is not called, so the bundle file does not exist. The answer is the ordinary
    // missing issuer code, not an error about the file.
    EXPECT_EQ(QXCertTools::VerifyCert(leaf.b64(), 0), 20017);
}

TEST_F(VerifyTest, RootsFromTheSystemStoresAreTrusted) {
    for (const wchar_t* store : {L"ROOT", L"CA"}) {
        TestCert root = makeOldRoot(KeyType::SM2, "Store Root");
        CertSpec spec;
        spec.keyType = KeyType::SM2;
        TestCert leaf = makeCert(spec, &root);
        // Checking before the root is added shows that the 0 below comes from the store, as no
        // bundle is written in this test.
        EXPECT_EQ(QXCertTools::VerifyCert(leaf.b64(), 0), 20017);
        addToSystemStore(store, root);
        EXPECT_EQ(QXCertTools::VerifyCert(leaf.b64(), 0), 0);
    }
}

TEST(VerifyNoSm2Library, Sm2ChecksAnswer25023) {
    // The VerifyTest fixture would link the SM2 library into the module directory, so this test
    // builds its own environment without it.
    TempHome home;
    TrustEnv env(false);
    TestCert root = makeOldRoot(KeyType::SM2, "Root");
    CertSpec spec;
    spec.keyType = KeyType::SM2;
    TestCert leaf = makeCert(spec, &root);
    env.setBundle(root.pem());
    EXPECT_EQ(QXCertTools::VerifyCert(leaf.b64(), 0), 25023);
    // The signature has the 64-byte length of r and s, but its content is filler. The absent
    // library must be reported as such and not as a bad signature.
    EXPECT_EQ(QXCertTools::VerifySignData(leaf.b64(), "m", std::string(64, '\1'), ""), 25023);
    // RSA checks do not need the library.
    TestCert rsaRoot = makeOldRoot(KeyType::RSA2048, "Rsa Root");
    TestCert rsaLeaf = makeCert(CertSpec(), &rsaRoot);
    env.setBundle(rsaRoot.pem());
    EXPECT_EQ(QXCertTools::VerifyCert(rsaLeaf.b64(), 0), 0);
}

// ---------------------------------------------------------------------------------------
// Bundle file
// ---------------------------------------------------------------------------------------

namespace {

// Roots, a leaf under each, and the check that every leaf verifies against the bundle.
struct BundleSet {
    std::vector<TestCert> roots, leaves;
    explicit BundleSet(int n) {
        for (int i = 0; i < n; ++i) {
            // The number in the name gives every root its own subject, so each leaf points to
            // exactly one of them.
            roots.push_back(makeOldRoot(KeyType::SM2, "Bundle Root " + std::to_string(i)));
            CertSpec spec;
            spec.keyType = KeyType::SM2;
            // The issuer's address is taken anew for each leaf, because a later push_back may move
            // the vector's elements.
            leaves.push_back(makeCert(spec, &roots.back()));
        }
    }
    int failures() const {
        int bad = 0;
        // The comparison is evaluated before the addition, so each failing leaf adds 1, whatever
        // its error code.
        for (const TestCert& l : leaves) bad += QXCertTools::VerifyCert(l.b64(), 0) != 0;
        return bad;
    }
};

// Expects text with bare line feeds; a text that already had CRLF would end up with doubled
// carriage returns.
std::string crlf(const std::string& pem) { return WRX_StrReplace(pem, "\n", "\r\n"); }

std::string withoutFinalNewline(std::string pem) {
    while (!pem.empty() && (pem.back() == '\n' || pem.back() == '\r')) pem.pop_back();
    return pem;
}

}  // namespace

TEST_F(VerifyTest, BundleWithTwoCertificatesEndingInOneChunk) {
    BundleSet set(3);
    const std::string endMarker = "-----END CERTIFICATE-----";
    std::string a = set.roots[0].pem(), b = set.roots[1].pem();
    // Text in front makes the first end marker complete just past 1024 bytes; the second
    // certificate, shorter than a chunk, then completes within the same 1024-byte read.
    size_t aEnd = a.find(endMarker) + endMarker.size();
    ASSERT_LT(aEnd, 1024u);
    // The filler and its line feed take 1030 - aEnd bytes, so the first marker ends at offset 1030
    // whatever the certificate's length. With aEnd = 700 that is 329 characters and one line feed.
    std::string text = std::string(1024 + 5 - aEnd, '#') + "\n" + a + b + set.roots[2].pem();
    size_t e1 = text.find(endMarker) + endMarker.size();
    size_t e2 = text.find(endMarker, e1) + endMarker.size();
    // Offsets 1024 to 2047 divide to 1, which places both marker ends in the second 1024-byte
    // chunk. A longer certificate would fail here and not quietly miss the case.
    ASSERT_EQ(e1 / 1024, 1u);
    ASSERT_EQ(e2 / 1024, 1u) << "both end markers must complete in one chunk";
    env.setBundle(text);
    // The third root follows the two in the shared chunk, so a reader that lost its place there
    // would show up as a failing leaf.
    EXPECT_EQ(set.failures(), 0);
}

TEST_F(VerifyTest, BundleFormsThatStillAddEveryCertificate) {
    BundleSet set(2);
    const std::string a = set.roots[0].pem(), b = set.roots[1].pem();
    // Every form holds both roots intact. The broken block in front and the unfinished one at the
    // end must be passed over without costing a neighbour.
    const struct {
        const char* name;
        std::string text;
    } forms[] = {
        {"no final line end", a + withoutFinalNewline(b)},
        {"CRLF line ends", crlf(a) + crlf(b)},
        {"text around and junk after", "leading text\n" + a + "between\n" + b + "-----BEGIN CERTIFICATE-----\nAAAA"},
        {"a broken block first", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + a + b},
    };
    for (const auto& f : forms) {
        // setBundle truncates the file, so nothing of the previous form is left over.
        env.setBundle(f.text);
        EXPECT_EQ(set.failures(), 0) << f.name;
    }
}

TEST_F(VerifyTest, BundleEndMarkerOnAChunkBoundary) {
    BundleSet set(2);
    const std::string endMarker = "-----END CERTIFICATE-----";
    std::string a = set.roots[0].pem();
    // This offset must not exceed 1024, because the filler length is the unsigned difference 1024
    // - end. With end = 700 the filler is 324 characters.
    size_t end = a.find(endMarker) + endMarker.size();
    // The first marker ends exactly at byte 1024; its line end starts the next chunk.
    std::string text = std::string(1024 - end, '#') + a + set.roots[1].pem();
    ASSERT_EQ(text.find(endMarker) + endMarker.size(), 1024u);
    env.setBundle(text);
    EXPECT_EQ(set.failures(), 0);
}

// ---------------------------------------------------------------------------------------
// The trust store between calls
// ---------------------------------------------------------------------------------------

namespace {

bool removeFromSystemStore(const wchar_t* name, const TestCert& cert) {
    HCERTSTORE h = CertOpenSystemStoreW(0, name);
    if (!h) return false;
    std::string der = cert.der();
    PCCERT_CONTEXT found = nullptr;
    bool removed = false;
    // CertEnumCertificatesInStore frees the context passed in and returns the next one, so the
    // loop body must not free it unless it leaves the loop.
    while ((found = CertEnumCertificatesInStore(h, found)) != nullptr) {
        // The sizes are compared first so that memcmp never reads past the shorter encoding.
        if (found->cbCertEncoded == der.size() && memcmp(found->pbCertEncoded, der.data(), der.size()) == 0) {
            // The delete call frees the context it is given, even when it fails. It therefore gets
            // a duplicate, and found stays valid for the free below.
            removed = CertDeleteCertificateFromStore(CertDuplicateCertificateContext(found)) == TRUE;
            CertFreeCertificateContext(found);
            break;
        }
    }
    CertCloseStore(h, 0);
    return removed;
}

// Lines the certificate tools' signature check wrote to the log so far.
int signatureChecksLogged() {
    // The count covers the whole log up to now, so callers compare two readings and do not use one
    // by itself.
    std::string log = readFile(QX_GetLogFilePath());
    int n = 0;
    // Stepping one past the start of a match keeps the same line from being found again.
    for (size_t at = 0; (at = log.find("- VerifySignData> <lRes:", at)) != std::string::npos; ++at) ++n;
    return n;
}

// The leaf with its signature value replaced (same length kept by the caller's choice).
std::string withSignature(const TestCert& leaf, const std::string& sig) {
    X509* x = leaf.cert.get();
    unsigned char* tbs = nullptr;
    int tbsLen = i2d_re_X509_tbs(x, &tbs);
    std::string tbsDer(reinterpret_cast<char*>(tbs), tbsLen > 0 ? (size_t)tbsLen : 0);
    OPENSSL_free(tbs);
    const X509_ALGOR* alg = nullptr;
    // The algorithm pointer belongs to the certificate, so it is not freed here; the two encoded
    // buffers are.
    X509_get0_signature(nullptr, &alg, x);
    unsigned char* a = nullptr;
    int aLen = i2d_X509_ALGOR(const_cast<X509_ALGOR*>(alg), &a);
    std::string algDer(reinterpret_cast<char*>(a), aLen > 0 ? (size_t)aLen : 0);
    OPENSSL_free(a);
    // A certificate is a SEQUENCE of the signed part, the algorithm and a BIT STRING. The zero
    // byte in front of the signature says that no bits are unused, so sig must come without that
    // byte.
    return qxtest::derTlv(0x30, tbsDer + algDer + qxtest::derTlv(0x03, std::string(1, '\0') + sig));
}

}  // namespace

TEST_F(VerifyTest, CertificateRemovedFromAStoreIsSeenAtTheNextCall) {
    for (const wchar_t* store : {L"ROOT", L"CA"}) {
        TestCert root = makeOldRoot(KeyType::RSA2048, "Removed Root");
        TestCert leaf = makeCert(CertSpec(), &root);
        addToSystemStore(store, root);
        EXPECT_EQ(QXCertTools::VerifyCert(leaf.b64(), 0), 0);
        ASSERT_TRUE(removeFromSystemStore(store, root));
        // The answer must change at once, so trust found by the previous call may not be carried
        // over.
        EXPECT_EQ(QXCertTools::VerifyCert(leaf.b64(), 0), 20017);
        // Added again by another process.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child changes the store from outside this process, so the parent gets no direct
        // notice of it. CERT_STORE_ADD_NEW fails if the certificate is still there, which also
        // confirms the removal.
        if (child == 0) {
            HCERTSTORE h = CertOpenSystemStoreW(0, store);
            std::string der = root.der();
            BOOL ok = h && CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING, (const BYTE*)der.data(),
                                                            (DWORD)der.size(), CERT_STORE_ADD_NEW, nullptr);
            // _exit ends the child without running the exit handlers and buffered output it
            // inherited from the test program.
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(QXCertTools::VerifyCert(leaf.b64(), 0), 0);
        // Clears the root out again before the loop moves on to the next store.
        ASSERT_TRUE(removeFromSystemStore(store, root));
    }
}

TEST_F(VerifyTest, BundleRewrittenInPlaceIsSeenAtTheNextCall) {
    // Two roots whose PEM texts have the same length: the rewrite keeps the file's inode and
    // size, and happens within the same clock tick as the read before it.
    TestCert a = makeOldRoot(KeyType::RSA2048, "Bundle A");
    TestCert b = makeOldRoot(KeyType::RSA2048, "Bundle B");
    // The names differ in one letter of equal length. If the sizes differed, a reader that
    // compares file sizes would notice the rewrite and the test would prove less.
    ASSERT_EQ(a.pem().size(), b.pem().size());
    TestCert leafA = makeCert(CertSpec(), &a);
    TestCert leafB = makeCert(CertSpec(), &b);
    env.setBundle(a.pem());
    EXPECT_EQ(QXCertTools::VerifyCert(leafA.b64(), 0), 0);
    EXPECT_EQ(QXCertTools::VerifyCert(leafB.b64(), 0), 20017);
    env.setBundle(b.pem());
    EXPECT_EQ(QXCertTools::VerifyCert(leafA.b64(), 0), 20017);
    EXPECT_EQ(QXCertTools::VerifyCert(leafB.b64(), 0), 0);
    // Deleting the file must take its root away as well, so the leaf that passed a moment ago has
    // no issuer.
    ASSERT_EQ(remove(env.bundlePath().c_str()), 0);
    EXPECT_EQ(QXCertTools::VerifyCert(leafB.b64(), 0), 20017);
}

TEST_F(VerifyTest, Sm2CertificateSignaturesAreCheckedOnce) {
    TestCert root = makeOldRoot(KeyType::SM2, "Once Root");
    TestCert inter = makeCA(KeyType::SM2, "Once Intermediate", &root);
    CertSpec spec;
    spec.keyType = KeyType::SM2;
    TestCert leaf = makeCert(spec, &inter);
    env.setBundle(root.pem() + inter.pem());

    // OpenSSL checks both signatures itself, with the default distinguishing ID.
    int before = signatureChecksLogged();
    EXPECT_EQ(QXCertTools::VerifyCert(leaf.b64(), 0), 0);
    EXPECT_EQ(signatureChecksLogged(), before);
    // Its "no" to a signature it could read is final.
    std::string tampered = leaf.der();
    // The second byte from the end lies inside s, so the signature still parses as DER and fails
    // on its value alone.
    tampered[tampered.size() - 2] ^= 0x01;
    EXPECT_EQ(QXCertTools::VerifyCert(b64(tampered), 0), 20016);
    EXPECT_EQ(signatureChecksLogged(), before);

    // A signature value OpenSSL does not read (r || s) goes to the SM2 library, once.
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, leaf.cert.get());
    std::string rs = rawSignature(std::string(reinterpret_cast<const char*>(sig->data), (size_t)sig->length));
    ASSERT_EQ(rs.size(), 64u);
    // The signed part is unchanged and r and s hold the same numbers, so the certificate is still
    // genuine, just encoded in a form OpenSSL cannot parse.
    EXPECT_EQ(QXCertTools::VerifyCert(b64(withSignature(leaf, rs)), 0), 0);
    EXPECT_EQ(signatureChecksLogged(), before + 1);
    // Byte 10 lies in the r half, which covers bytes 0 to 31.
    rs[10] ^= 0x01;
    EXPECT_EQ(QXCertTools::VerifyCert(b64(withSignature(leaf, rs)), 0), 20016);
    // The count is measured from the first baseline: one line for the good r and s value and one
    // for the altered one.
    EXPECT_EQ(signatureChecksLogged(), before + 2);
}
