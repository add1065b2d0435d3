// Certificates are decoded once and shared: the chain check of one certificate runs on many
// threads at once, from its first use, and gives every one of them the same, right answer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CertFactory.h"
#include "QXCertTools.h"
#include "TestHome.h"
#include "TrustEnv.h"

using namespace qxtest;

namespace {

TEST(SharedCertVerifyTest, OneSm2CertificateCheckedOnManyThreads) {
    TempHome home;
    TrustEnv env;
    TestCert root = makeOldRoot(KeyType::SM2, "Shared Sm2 Root");
    CertSpec spec;
    spec.keyType = KeyType::SM2;
    spec.subject = {{"C", "CN"}, {"CN", "Shared SM2 leaf"}};
    TestCert leaf = makeCert(spec, &root);
    TestCert stranger = makeCert(spec, nullptr);
    env.setBundle(root.pem());
    const int strangerResult = QXCertTools::VerifyCert(stranger.b64(), 0);
    ASSERT_NE(strangerResult, 0);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                if (QXCertTools::VerifyCert(leaf.b64(), 0) != 0) ++wrong;
                if ((t + i) % 3 == 0 && QXCertTools::VerifyCert(stranger.b64(), 0) != strangerResult) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(QXCertTools::VerifyCert(leaf.b64(), 0), 0);
}

}  // namespace
