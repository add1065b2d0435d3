// Whom a signature is trusted from with the settings absent: only signers whose chain reaches
// a root of the ROOT or CA store or the bundle file. Forged, tampered, expired, self-made and
// unknown-issuer signers each fail with their own code.
#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include "QXUtils.h"
#include "VerifySignedFixture.h"

using namespace vstest;

namespace {

class TrustTest : public VerifyTest {
protected:
    void SetUp() override {
        VerifyTest::SetUp();
        root = makeRoot(KeyType::RSA2048, "Trusted Root");
        modules.setBundle({&root});
    }
    // The raw and national-profile checks of a signature by the certificate, which must agree.
    int check(const TestCert& cert) { return checkDer(cert, cert.der()); }
    int checkDer(const TestCert& cert, const std::string& der) {
        std::string certB64 = b64(der);
        int raw = verify(data, b64(signWith(cert, data)), certB64, kRaw);
        int p7 = verify(data, b64(withCert(ownGM(cert, data), cert.der(), der)), "", kGM);
        EXPECT_EQ(raw, p7);
        return raw;
    }
    // The PKCS#7 with its signer certificate replaced by another encoding.
    static std::string withCert(std::string p7, const std::string& from, const std::string& to) {
        if (from == to) return p7;
        size_t at = find(p7, from);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) p7.replace(at, from.size(), to);
        return p7;
    }
    TestCert root;
    const std::string data = "trusted data";
};

// The leaf's DER with one byte of its authority key identifier changed.
std::string alteredAkid(const TestCert& leaf) {
    const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(leaf.cert.get());
    std::string der = leaf.der();
    if (!akid) return der;
    std::string id(reinterpret_cast<const char*>(akid->data), (size_t)akid->length);
    size_t at = find(der, id);
    if (at != std::string::npos) der[at + id.size() - 1] ^= 0x01;
    return der;
}

}  // namespace

TEST_F(TrustTest, OpensslCmsSignatureFromAnUntrustedCa) {
    if (!haveOpenssl()) GTEST_SKIP() << "no openssl command line";
    TestCert untrusted = makeRoot(KeyType::RSA2048, "Untrusted CA");
    TestCert signer = makeLeaf(KeyType::RSA2048, "CMS Signer", untrusted);
    const struct {
        const char* options;
        int type;
    } forms[] = {
        {"-nodetach -noattr", kGM}, {"-nodetach -noattr", kAny}, {"-nodetach", kAny}, {"", kCades}, {"", kAny},
    };
    struct Setting {
        const char* value;  // nullptr: absent
        int expected;
    };
    const Setting settings[] = {{nullptr, 20017}, {"1", 0}, {"0", 0}, {"2", 20017}};
    for (const auto& f : forms) {
        std::string sig = b64(opensslCms(signer, data, f.options));
        for (const Setting& s : settings) {
            if (s.value) config("QXCertBase", "CertChainVerifyType", s.value);
            EXPECT_EQ(verify(data, sig, "", f.type), s.expected)
                << f.options << " type " << f.type << ", CertChainVerifyType " << (s.value ? s.value : "absent");
        }
        // The same signer once its CA is trusted.
        modules.setBundle({&root, &untrusted});
        EXPECT_EQ(verify(data, sig, "", f.type), 0) << f.options << " type " << f.type << ", trusted CA";
        modules.setBundle({&root});
        // Back to the setting absent.
        home.write("config.ini", "");
        WRX_ReloadConfig();
    }
}

TEST_F(TrustTest, ForgedAndBrokenSignersEachHaveTheirOwnCode) {
    for (KeyType key : {KeyType::RSA2048, KeyType::SM2}) {
        SCOPED_TRACE(key == KeyType::SM2 ? "SM2" : "RSA");
        TestCert trusted = makeRoot(key, "Vouching Root");
        modules.setBundle({&root, &trusted});
        TestCert good = makeLeaf(key, "Honest Signer", trusted);
        ASSERT_EQ(check(good), 0);

        // A CA made up for the purpose, under the trusted CA's very name.
        TestCert impostor = makeRoot(key, "Vouching Root");
        TestCert forged = makeLeaf(key, "Honest Signer", impostor);
        EXPECT_EQ(check(forged), 20017) << "made-up CA with the trusted CA's name";

        // The right issuer's name, its key identifier altered: the issuer is not found.
        EXPECT_EQ(checkDer(good, alteredAkid(good)), 20017) << "altered authority key identifier";

        // A certificate that someone made and signed for themselves in the signer's name.
        CertSpec self;
        self.keyType = key;
        self.subject = {{"C", "CN"}, {"O", "QX Test"}, {"CN", "Honest Signer"}};
        self.keyUsage = "critical,digitalSignature";
        EXPECT_EQ(check(qxtest::makeCert(self, nullptr)), 18) << "self-made";

        // The issuer's signature over the certificate changed.
        std::string tampered = good.der();
        tampered[tampered.size() - 2] ^= 0x01;
        EXPECT_EQ(checkDer(good, tampered), 20016) << "tampered";

        EXPECT_EQ(check(makeLeaf(key, "Expired Signer", trusted, -2 * kYear, -kYear)), 20019) << "expired";
        TestCert stranger = makeRoot(key, "Stranger Root");
        EXPECT_EQ(check(makeLeaf(key, "Stranger's Signer", stranger)), 20017) << "unknown issuer";
    }
}
