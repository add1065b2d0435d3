// Certificates decoded once: the same text is not decoded again, every text gets the answers
// of its own certificate (also two certificates of one serial, and after the cache has
// turned over), and threads share the decoded certificates.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CertDecodeCache.h"
#include "CertToolsTestUtil.h"
#include "QXCertTools.h"
#include "QXUtils.h"

using namespace qxtest;

namespace {

TestCert certWith(const std::string& serial, const std::string& cn, KeyType kt = KeyType::SM2) {
    CertSpec spec;
    spec.keyType = kt;
    spec.serialHex = serial;
    spec.subject = {{"C", "CN"}, {"CN", cn}};
    return makeCert(spec);
}

TEST(CertCacheTest, TheSameTextIsDecodedOnce) {
    TestCert c = certWith("0A0B0C", "Once");
    const std::string b64 = c.b64();
    EXPECT_EQ(QXCertTools::GetCertInfo(b64, QX_CERT_SERIAL), "0A0B0C");
    size_t decodes = QXCertCacheDecodes();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(QXCertTools::GetCertInfo(b64, QX_CERT_SERIAL), "0A0B0C");
        EXPECT_TRUE(QXCertTools::IsSM2Cert(b64));
        EXPECT_EQ(QXCertTools::GetCertInfo(b64, QX_CERT_SUBJECT_CN), "Once");
    }
    EXPECT_EQ(QXCertCacheDecodes(), decodes);
    // Each caller gets a reference of its own.
    X509* a = QXCertTools::CertB64ToX509(b64);
    X509* b = QXCertTools::CertB64ToX509(b64);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    X509_free(a);
    X509_free(b);
    EXPECT_EQ(QXCertTools::GetCertInfo(b64, QX_CERT_SERIAL), "0A0B0C");
}

TEST(CertCacheTest, EveryTextGetsItsOwnCertificate) {
    // Same serial, other holder and key: the bytes tell them apart.
    TestCert first = certWith("77", "First holder");
    TestCert second = certWith("77", "Second holder", KeyType::RSA2048);
    EXPECT_EQ(QXCertTools::GetCertInfo(first.b64(), QX_CERT_SUBJECT_CN), "First holder");
    EXPECT_EQ(QXCertTools::GetCertInfo(second.b64(), QX_CERT_SUBJECT_CN), "Second holder");
    EXPECT_TRUE(QXCertTools::IsSM2Cert(first.b64()));
    EXPECT_FALSE(QXCertTools::IsSM2Cert(second.b64()));
    EXPECT_NE(QXCertTools::GetCertInfo(first.b64(), QX_CERT_PUBKEY_BITS),
              QXCertTools::GetCertInfo(second.b64(), QX_CERT_PUBKEY_BITS));

    // Texts that are no certificate are not kept as one.
    size_t size = QXCertCacheSize();
    EXPECT_EQ(QXCertTools::CertB64ToX509(""), nullptr);
    EXPECT_EQ(QXCertTools::CertB64ToX509("bm90IGEgY2VydGlmaWNhdGU="), nullptr);
    std::string damaged = first.b64();
    damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
    // Whatever a changed text decodes to, it is that text's own certificate, as OpenSSL
    // itself reads it, never the cached one of the original.
    std::string der = WRX_Base64Decode(damaged);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* direct = d2i_X509(nullptr, &p, (long)der.size());
    X509* x = QXCertTools::CertB64ToX509(damaged);
    EXPECT_EQ(x != nullptr, direct != nullptr);
    if (x && direct) {
        EXPECT_EQ(X509_cmp(x, direct), 0);
        EXPECT_NE(X509_cmp(x, first.cert.get()), 0);
    }
    X509_free(x);
    X509_free(direct);
    EXPECT_LE(QXCertCacheSize(), size + 1);
}

TEST(CertCacheTest, AnswersStayRightWhenTheCacheTurnsOver) {
    std::vector<TestCert> certs;
    for (int i = 0; i < 300; ++i) {
        char sn[16];
        snprintf(sn, sizeof sn, "%04X", i + 1);
        certs.push_back(certWith(sn, "Holder " + std::to_string(i), KeyType::EC_P256));
    }
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < certs.size(); ++i)
            ASSERT_EQ(QXCertTools::GetCertInfo(certs[i].b64(), QX_CERT_SUBJECT_CN), "Holder " + std::to_string(i));
    EXPECT_LE(QXCertCacheSize(), 256u);
}

TEST(CertCacheTest, ThreadsShareDecodedCertificates) {
    std::vector<TestCert> certs;
    for (int i = 0; i < 8; ++i) certs.push_back(certWith("0" + std::to_string(i + 1), "Thread " + std::to_string(i)));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const TestCert& c = certs[(t + i) % certs.size()];
                X509* x = QXCertTools::CertB64ToX509(c.b64());
                if (!x || X509_cmp(x, c.cert.get()) != 0) ++wrong;
                if (x) X509_free(x);
                if (QXCertTools::GetCertInfo(c.b64(), QX_CERT_SERIAL) != c.serialHex()) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

namespace {

// A shared SM2 certificate carries the default ID from the start, so that verifiers on
// several threads read it without anyone setting it meanwhile.
TEST(CertCacheTest, Sm2CertificatesComeWithTheDefaultId) {
    TestCert ca = makeCA(KeyType::SM2, "Cache Test CA");
    CertSpec spec;
    spec.keyType = KeyType::SM2;
    spec.subject = {{"C", "CN"}, {"CN", "Shared SM2"}};
    TestCert leaf = makeCert(spec, &ca);
    X509* x = QXCertTools::CertB64ToX509(leaf.b64());
    ASSERT_NE(x, nullptr);
    const ASN1_OCTET_STRING* id = X509_get0_distinguishing_id(x);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)), ASN1_STRING_length(id)),
              "1234567812345678");
    X509_free(x);
    // An RSA certificate gets none.
    TestCert rsa = certWith("0B", "RSA", KeyType::RSA2048);
    x = QXCertTools::CertB64ToX509(rsa.b64());
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(X509_get0_distinguishing_id(x), nullptr);
    X509_free(x);

}

}  // namespace
