// Signatures from many threads: tokens work side by side, one token does one operation at a
// time, and the manager (enumeration, clean-up) goes on while a token is busy. Objects whose
// signature can be held inside the token show the order of things; the software tokens show
// that signing, cleaning the cache and pulling tokens out at the same time give right
// signatures or clear codes, nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "EnumFixture.h"
#include "QXUtils.h"

using namespace enumtest;

namespace {

// Who is inside a signature, per token; a signature of the held certificate waits inside
// until let go.
struct SignFloor {
    std::mutex lock;
    std::condition_variable cv;
    std::map<std::string, int> inside, most;
    std::string held;          // certificate serial whose signature waits
    bool heldInside = false;
    int signatures = 0;

    void reset() {
        std::lock_guard<std::mutex> g(lock);
        inside.clear();
        most.clear();
        held.clear();
        heldInside = false;
        signatures = 0;
    }
    void hold(const std::string& certSN) {
        std::lock_guard<std::mutex> g(lock);
        held = certSN;
    }
    void letGo() {
        std::lock_guard<std::mutex> g(lock);
        held.clear();
        cv.notify_all();
    }
    bool waitHeldInside() {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::seconds(30), [this] { return heldInside; });
    }
};
SignFloor g_floor;

class HeldCert : public DoubleCert {
public:
    using DoubleCert::DoubleCert;
    int SignData(const std::string& data, int, const std::string&, std::string& sig) override {
        std::string sn = m_CertSN, token = m_UkeySN;
        {
            std::unique_lock<std::mutex> g(g_floor.lock);
            int n = ++g_floor.inside[token];
            g_floor.most[token] = std::max(g_floor.most[token], n);
            if (sn == g_floor.held) {
                g_floor.heldInside = true;
                g_floor.cv.notify_all();
                g_floor.cv.wait(g, [&] { return g_floor.held != sn; });
            }
        }
        // Some work with the token "in use", for other callers to run into.
        for (int i = 0; i < 200; ++i) std::this_thread::yield();
        {
            std::lock_guard<std::mutex> g(g_floor.lock);
            --g_floor.inside[token];
            ++g_floor.signatures;
        }
        sig = WRX_Base64Encode("signed:" + sn + ":" + data);
        return 0;
    }
};

int Sign(const std::string& certSN, std::string* sig = nullptr) {
    std::string b64 = WRX_Base64Encode("payload");
    char buf[512];
    ULONG len = sizeof buf;
    int rc = QX_SignData(certSN.c_str(), b64.c_str(), QX_EXT_SIGN_RAW, "", buf, &len);
    if (rc == 0 && sig) *sig = buf;
    return rc;
}

// Three certificates on two tokens: A1 and A2 on TOKEN-A, B on TOKEN-B.
class HeldSignTest : public EnumTest {
protected:
    void SetUp() override {
        EnumTest::SetUp();
        g_floor.reset();
        home.setConfig("QXCertBase", "DriveSupportFlag", "4");
        mgr.SetDisabledEntityCert(1);
        const std::pair<const char*, const char*> certs[] = {{"A1", "TOKEN-A"}, {"A2", "TOKEN-A"}, {"B", "TOKEN-B"}};
        for (const auto& c : certs) {
            DoubleSpec spec;
            qxtest::CertSpec cs;
            cs.keyType = qxtest::KeyType::SM2;
            cs.subject = {{"CN", c.first}};
            spec.cert = qxtest::makeCert(cs);
            spec.driveType = QX_DRIVE_PKCS11;
            spec.ukeySN = c.second;
            sn[c.first] = spec.cert.serialHex();
            specs.push_back(spec);
        }
        std::vector<DoubleSpec> all = specs;
        QXUpdateBackEnds([all](QXCertBackEnds& b) {
            b.passes[QX_DRIVE_PKCS11] = [all](CCertManage& m, const std::string&) {
                int r = QX_ERR_NO_CERT_OR_KEY;
                for (const DoubleSpec& s : all) {
                    QXCertBase* obj = new HeldCert(s);
                    if (m.InsertCertBaseMap(&obj, "slot") == 0) r = 0;
                }
                return r;
            };
        });
        std::vector<std::string> listed;
        ASSERT_EQ(QX_GetAllCert(listed), 0);
        ASSERT_EQ(listed.size(), 3u);
    }
    void TearDown() override {
        g_floor.letGo();
        EnumTest::TearDown();
    }
    std::map<std::string, std::string> sn;
    std::vector<DoubleSpec> specs;
};

TEST_F(HeldSignTest, ATokenBusySigningHoldsUpNeitherOtherTokensNorTheManager) {
    Watchdog dog(60);
    g_floor.hold(sn["A1"]);
    int heldResult = -1;
    std::thread signer([&] { heldResult = Sign(sn["A1"]); });
    ASSERT_TRUE(g_floor.waitHeldInside());

    // Another token signs meanwhile; the enumeration lists the busy token's certificates
    // and the cache-PIN switch answers.
    EXPECT_EQ(Sign(sn["B"]), 0);
    std::vector<std::string> listed;
    EXPECT_EQ(QX_GetAllCert(listed), 0);
    EXPECT_EQ(listed.size(), 3u);
    EXPECT_EQ(QX_GetIsUseCachePinByCertSN(sn["B"].c_str()), 0);
    QXCertBase* obj = nullptr;
    EXPECT_EQ(QX_InitCert(sn["A1"], &obj, true), 0);  // busy, and present

    // The second certificate of the busy token waits for the first signature.
    int secondResult = -1;
    std::thread second([&] { secondResult = Sign(sn["A2"]); });
    g_floor.letGo();
    signer.join();
    second.join();
    EXPECT_EQ(heldResult, 0);
    EXPECT_EQ(secondResult, 0);
    std::lock_guard<std::mutex> g(g_floor.lock);
    EXPECT_EQ(g_floor.most["TOKEN-A"], 1);
    EXPECT_EQ(g_floor.signatures, 3);
}

TEST_F(HeldSignTest, CleanUpDuringASignatureLetsTheSignatureFinish) {
    Watchdog dog(60);
    g_floor.hold(sn["A1"]);
    int heldResult = -1;
    std::string sig;
    std::thread signer([&] { heldResult = Sign(sn["A1"], &sig); });
    ASSERT_TRUE(g_floor.waitHeldInside());

    // The cache goes at once. The object in use lives until its signature is done, and the
    // other object of that token goes when the token is let go; the other token's went.
    EXPECT_EQ(QX_CleanCertCache(), 0);
    EXPECT_EQ(DoubleCert::live.load(), 2);
    g_floor.letGo();
    signer.join();
    EXPECT_EQ(heldResult, 0);
    EXPECT_EQ(WRX_Base64Decode(sig), "signed:" + sn["A1"] + ":payload");
    EXPECT_EQ(DoubleCert::live.load(), 0);
    // And the next call files everything again.
    EXPECT_EQ(Sign(sn["A2"]), 0);
}

TEST_F(HeldSignTest, ManyCallersOneOperationPerToken) {
    Watchdog dog(110);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    const std::string order[] = {sn["A1"], sn["B"], sn["A2"]};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                std::string sig;
                const std::string& which = order[(t + i) % 3];
                if (Sign(which, &sig) != 0 || WRX_Base64Decode(sig) != "signed:" + which + ":payload") ++bad;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
            std::vector<std::string> listed;
            if (QX_GetAllCert(listed) != 0 || listed.size() != 3) ++bad;
            QX_SetIsUseCachePin(i & 1);
        }
    });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    std::lock_guard<std::mutex> g(g_floor.lock);
    EXPECT_EQ(g_floor.most["TOKEN-A"], 1);
    EXPECT_EQ(g_floor.most["TOKEN-B"], 1);
    EXPECT_EQ(g_floor.signatures, 8 * 15);
}

// ---------------------------------------------------------------------------------------
// Software tokens
// ---------------------------------------------------------------------------------------
class SoftTokenRaceTest : public EnumTest {};

// Signing on several tokens races cache clean-ups, enumerations and a token pulled out and
// put back: a signature that comes back verifies with its certificate's key, every other
// answer is a code, and nothing crashes.
TEST_F(SoftTokenRaceTest, SigningRacesCleanUpAndTokenRemoval) {
    Watchdog dog(110);
    home.setConfig("QXCertBase", "DriveSupportFlag", "2");
    mgr.SetDisabledEntityCert(1);
    dialogPin(skfcert::kUserPin);
    std::vector<qxtest::TestCert> certs;
    for (const char* serial : {"RACE-1", "RACE-2", "RACE-3"}) certs.push_back(provision(serial)["Con"].sign);
    ASSERT_EQ(QX_SetIsUseCachePin(1), 0);
    ASSERT_EQ(listAll().size(), 3u);

    std::atomic<bool> stop{false};
    std::atomic<int> good{0}, wrong{0};
    std::mutex codesLock;
    std::set<int> codes;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 12 && !stop; ++i) {
                const qxtest::TestCert& c = certs[(t + i) % certs.size()];
                const std::string data = "race " + std::to_string(t) + "/" + std::to_string(i);
                std::string b64 = WRX_Base64Encode(data);
                char buf[512];
                ULONG len = sizeof buf;
                int rc = QX_SignData(c.serialHex().c_str(), b64.c_str(), QX_EXT_SIGN_RAW, "", buf, &len);
                if (rc == 0) {
                    if (qxtest::sm2Verify(c.key.get(), data, qxtest::sm2RawToDer(WRX_Base64Decode(buf))))
                        ++good;
                    else
                        ++wrong;
                } else {
                    std::lock_guard<std::mutex> g(codesLock);
                    codes.insert(rc);
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 6 && !stop; ++i) {
            QX_CleanCertCache();
            std::vector<std::string> listed;
            QX_GetAllCert(listed);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 4 && !stop; ++i) {
            unplug("RACE-2");
            std::vector<std::string> listed;
            QX_GetAllCert(listed);
            plugIn("RACE-2");
        }
    });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(good.load(), 0);
    for (int code : codes) {
        EXPECT_NE(WRX_GetErrorMsg(code), "") << code;
        EXPECT_NE(code, QX_ERR_PARAM) << "an answer of a malformed call";
    }
    // Afterwards everything works as usual.
    ASSERT_EQ(listAll().size(), 3u);
    for (const qxtest::TestCert& c : certs) {
        std::string b64 = WRX_Base64Encode("after");
        char buf[512];
        ULONG len = sizeof buf;
        ASSERT_EQ(QX_SignData(c.serialHex().c_str(), b64.c_str(), QX_EXT_SIGN_RAW, "", buf, &len), 0);
        EXPECT_TRUE(qxtest::sm2Verify(c.key.get(), "after", qxtest::sm2RawToDer(WRX_Base64Decode(buf))));
    }
}

}  // namespace
