// The certificate factory checked against the openssl command line.
#include <gtest/gtest.h>

#include <fstream>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "CertFactory.h"
#include "TestHome.h"

using namespace qxtest;

namespace {

// Scratch files go under the test's own home, which is removed afterwards.
class CertFactory : public HomeTest {};
std::string scratch() {
    static int n = 0;
    std::string d = std::string(getenv("QX_HOME")) + "scratch" + std::to_string(++n) + "/";
    run("mkdir -p " + d);
    return d;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string x509Out(const TestCert& c, const std::string& args) {
    std::string dir = scratch();
    std::string p = c.writePem(dir + "c.pem");
    std::string out;
    EXPECT_EQ(0, run("openssl x509 -in " + p + " -noout " + args + " 2>&1", &out)) << out;
    return trim(out);
}

// openssl verify over a CA file, the leaf and optional intermediates; returns the exit code.
int opensslVerify(const std::vector<const TestCert*>& trusted, const std::vector<const TestCert*>& untrusted,
                  const TestCert& leaf, const std::string& extra, std::string* out) {
    std::string dir = scratch();
    std::string ca, chain;
    for (auto* t : trusted) ca += t->pem();
    for (auto* u : untrusted) chain += u->pem();
    std::string cmd = "openssl verify " + extra;
    {
        std::ofstream f(dir + "ca.pem");
        f << ca;
    }
    cmd += " -CAfile " + dir + "ca.pem";
    if (!chain.empty()) {
        std::ofstream f(dir + "chain.pem");
        f << chain;
        cmd += " -untrusted " + dir + "chain.pem";
    }
    cmd += " " + leaf.writePem(dir + "leaf.pem") + " 2>&1";
    return run(cmd, out);
}

const char kDistId[] = "-vfyopt distid:1234567812345678";

}  // namespace

TEST_F(CertFactory, SerialAndSubjectAsOpensslPrintsThem) {
    struct Case { std::string serial, expect; };
    const Case cases[] = {
        {"0A1B2C", "0A1B2C"},
        {"00A1B2", "A1B2"},       // a leading zero byte is not part of the value
        {"80", "80"},             // DER adds 00; the serial text does not
        {"", ""},                 // random
    };
    for (const auto& c : cases) {
        CertSpec s;
        s.keyType = KeyType::RSA1024;
        s.serialHex = c.serial;
        s.subject = {{"C", "CN"}, {"O", "组织"}, {"OU", "Unit"}, {"CN", "张三"}, {"emailAddress", "a@b.cn"}};
        TestCert t = makeCert(s);
        std::string printed = x509Out(t, "-serial");
        EXPECT_EQ("serial=" + t.serialHex(), printed);
        if (!c.expect.empty()) EXPECT_EQ(c.expect, t.serialHex());
        else EXPECT_EQ(32u, t.serialHex().size());
        EXPECT_EQ("subject=C = CN, O = 组织, OU = Unit, CN = 张三, emailAddress = a@b.cn",
                  x509Out(t, "-subject -nameopt oneline,-esc_msb,utf8"));
        EXPECT_EQ("C = CN, O = 组织, OU = Unit, CN = 张三, emailAddress = a@b.cn", t.subjectOneLine());
    }
}

TEST_F(CertFactory, SignatureAlgorithmFollowsIssuerKey) {
    struct Case { KeyType issuer; std::string digest; std::string expect; };
    const Case cases[] = {
        {KeyType::RSA2048, "", "sha256WithRSAEncryption"},
        {KeyType::RSA1024, "SHA1", "sha1WithRSAEncryption"},
        {KeyType::SM2, "", "SM2-with-SM3"},
        {KeyType::EC_P256, "", "ecdsa-with-SHA256"},
    };
    for (const auto& c : cases) {
        TestCert ca = makeCA(c.issuer, "Root");
        CertSpec s;
        s.keyType = KeyType::RSA1024;
        s.signDigest = c.digest;
        TestCert leaf = makeCert(s, &ca);
        std::string text = x509Out(leaf, "-text");
        EXPECT_NE(std::string::npos, text.find("Signature Algorithm: " + c.expect)) << text;
    }
}

TEST_F(CertFactory, ChainsVerifyWithOpenssl) {
    // RSA root -> RSA intermediate -> leaf, plain verify.
    TestCert root = makeCA(KeyType::RSA2048, "RSA Root");
    TestCert mid = makeCA(KeyType::RSA2048, "RSA Sub", &root);
    TestCert leaf = makeCert(CertSpec{}, &mid);
    std::string out;
    EXPECT_EQ(0, opensslVerify({&root}, {&mid}, leaf, "", &out)) << out;
    // Without the intermediate there is no chain (error 20).
    EXPECT_NE(0, opensslVerify({&root}, {}, leaf, "", &out));
    EXPECT_NE(std::string::npos, out.find("error 20")) << out;
    // Another root does not verify it.
    TestCert other = makeCA(KeyType::RSA2048, "RSA Root");
    EXPECT_NE(0, opensslVerify({&other}, {&mid}, leaf, "", &out));
}

TEST_F(CertFactory, Sm2ChainVerifiesOnlyWithTheDefaultId) {
    TestCert root = makeCA(KeyType::SM2, "SM2 Root");
    CertSpec s;
    s.keyType = KeyType::SM2;
    TestCert leaf = makeCert(s, &root);
    std::string out;
    EXPECT_EQ(0, opensslVerify({&root}, {}, leaf, kDistId, &out)) << out;
    // OpenSSL 3.0 checks certificate signatures with an empty ID by default: error 7.
    EXPECT_NE(0, opensslVerify({&root}, {}, leaf, "", &out));
    EXPECT_NE(std::string::npos, out.find("error 7")) << out;
    // And the ID is part of what was signed: another ID fails too.
    EXPECT_NE(0, opensslVerify({&root}, {}, leaf, "-vfyopt distid:1234567812345679", &out));
    // An SM2 intermediate. The command line gives the ID to the certificate it verifies only,
    // so an SM2 intermediate in the chain fails (error 7 at depth 1), trusted or not; each
    // link checks on its own, the lower one with the intermediate as a partial-chain anchor.
    TestCert mid = makeCA(KeyType::SM2, "SM2 Sub", &root);
    TestCert leaf2 = makeCert(s, &mid);
    EXPECT_NE(0, opensslVerify({&root}, {&mid}, leaf2, kDistId, &out));
    EXPECT_NE(std::string::npos, out.find("error 7 at 1 depth")) << out;
    EXPECT_EQ(0, opensslVerify({&root}, {}, mid, kDistId, &out)) << out;
    EXPECT_NE(0, opensslVerify({&root, &mid}, {}, leaf2, kDistId, &out));
    const std::string partial = std::string(kDistId) + " -partial_chain";
    EXPECT_EQ(0, opensslVerify({&mid}, {}, leaf2, partial, &out)) << out;
    CertSpec r;
    r.keyType = KeyType::RSA1024;
    TestCert rsaLeaf = makeCert(r, &mid);
    EXPECT_EQ(0, opensslVerify({&mid}, {}, rsaLeaf, partial, &out)) << out;
    EXPECT_NE(0, opensslVerify({&root}, {}, rsaLeaf, partial, &out));  // not the issuer
}

TEST_F(CertFactory, ValidityWindow) {
    CertSpec s;
    s.keyType = KeyType::RSA1024;
    s.notBefore = 1262304000;   // 2010-01-01 00:00:00Z
    s.notAfter = 1293753600;    // 2010-12-31 00:00:00Z
    TestCert t = makeCert(s);
    EXPECT_EQ("notBefore=Jan  1 00:00:00 2010 GMT\nnotAfter=Dec 31 00:00:00 2010 GMT", x509Out(t, "-dates"));
    std::string out;
    EXPECT_NE(0, opensslVerify({&t}, {}, t, "", &out));
    EXPECT_NE(std::string::npos, out.find("error 10")) << out;  // expired
    EXPECT_EQ(0, opensslVerify({&t}, {}, t, "-attime 1280000000", &out)) << out;

    CertSpec later;
    later.keyType = KeyType::RSA1024;
    later.notBeforeOffset = 86400;
    TestCert future = makeCert(later);
    EXPECT_NE(0, opensslVerify({&future}, {}, future, "", &out));
    EXPECT_NE(std::string::npos, out.find("error 9")) << out;  // not yet valid
}

TEST_F(CertFactory, KeyUsageAndExtensions) {
    CertSpec s;
    s.keyType = KeyType::RSA1024;
    s.keyUsage = "critical,keyEncipherment,dataEncipherment";
    s.extKeyUsage = "clientAuth,emailProtection";
    s.extensions = {{"subjectAltName", "email:a@b.cn"}, {"1.2.156.10260.4.1.1", "ASN1:UTF8String:ABC"}};
    TestCert t = makeCert(s);
    std::string text = x509Out(t, "-text");
    EXPECT_NE(std::string::npos, text.find("X509v3 Key Usage: critical\n                Key Encipherment, Data Encipherment"))
        << text;
    EXPECT_NE(std::string::npos, text.find("TLS Web Client Authentication, E-mail Protection")) << text;
    EXPECT_NE(std::string::npos, text.find("email:a@b.cn")) << text;
    EXPECT_NE(std::string::npos, text.find("1.2.156.10260.4.1.1:")) << text;
    EXPECT_NE(std::string::npos, text.find("..ABC")) << text;  // 0C 03 'A' 'B' 'C'
    EXPECT_EQ(static_cast<uint32_t>(KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT), X509_get_key_usage(t.cert.get()));

    CertSpec none;
    none.keyType = KeyType::RSA1024;
    none.keyUsage = "";
    TestCert n = makeCert(none);
    EXPECT_EQ(std::string::npos, x509Out(n, "-text").find("Key Usage"));
    EXPECT_EQ(-1, X509_get_ext_by_NID(n.cert.get(), NID_key_usage, -1));
}

TEST_F(CertFactory, KeysAndEncodings) {
    TestCert t = makeCert(CertSpec{});
    EXPECT_EQ(t.der(), unb64(t.b64()));
    EXPECT_EQ(std::string::npos, t.b64().find('\n'));
    EXPECT_EQ(0u, t.keyPem().find("-----BEGIN PRIVATE KEY-----"));
    // The key PEM belongs to the certificate: openssl derives the same public key.
    std::string dir = scratch(), a, b;
    t.writePem(dir + "c.pem");
    t.writeKeyPem(dir + "k.pem");
    ASSERT_EQ(0, run("openssl x509 -in " + dir + "c.pem -noout -pubkey", &a));
    ASSERT_EQ(0, run("openssl pkey -in " + dir + "k.pem -pubout", &b));
    EXPECT_EQ(a, b);
    // Base64 edge cases.
    for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("\0\xff", 2)})
        EXPECT_EQ(s, unb64(b64(s)));
    EXPECT_EQ("", unb64("abc"));
}

TEST_F(CertFactory, Sm2SignVerifyAgainstOpenssl) {
    PKeyPtr k = makeKey(KeyType::SM2);
    std::string msg = "message to sign";
    std::string sig = sm2Sign(k.get(), msg);
    EXPECT_TRUE(sm2Verify(k.get(), msg, sig));
    EXPECT_FALSE(sm2Verify(k.get(), msg + "x", sig));
    EXPECT_EQ(65u, sm2PublicPoint(k.get()).size());
    EXPECT_EQ('\x04', sm2PublicPoint(k.get())[0]);
    EXPECT_EQ(32u, sm2PrivateScalar(k.get()).size());

    CertSpec s;
    s.key = k;
    TestCert t = makeCert(s);
    std::string dir = scratch(), out;
    t.writePem(dir + "c.pem");
    { std::ofstream(dir + "m.bin", std::ios::binary) << msg; }
    { std::ofstream(dir + "s.der", std::ios::binary) << sig; }
    ASSERT_EQ(0, run("openssl x509 -in " + dir + "c.pem -noout -pubkey > " + dir + "pub.pem"));
    // The signature is over SM3(Z || M) with the default ID.
    EXPECT_EQ(0, run("openssl pkeyutl -verify -pubin -inkey " + dir + "pub.pem -rawin -digest sm3 -in " + dir +
                         "m.bin -sigfile " + dir + "s.der -pkeyopt distid:1234567812345678 2>&1",
                     &out))
        << out;
}
