// The manager shared by callers' threads and device-event threads: the lock given up while
// an event thread is stopped, events reaching filed objects and the application, and many
// callers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "CoreFixtures.h"
#include "QXUtils.h"

using namespace coretest;

namespace {

// Aborts the test program when a deadlock keeps the test from finishing.
class Watchdog {
public:
    explicit Watchdog(int seconds) {
        // The thread starts in the constructor body because m_thread is declared before the mutex,
        // the condition variable and the flag it uses; started from an initialiser list it could
        // run before they exist.
        m_thread = std::thread([this, seconds] {
            std::unique_lock<std::mutex> g(m_mutex);
            // The predicate form returns the value of m_done, so an early wake-up goes back to
            // waiting and a flag set before the wait begins ends it at once.
            if (!m_cv.wait_for(g, std::chrono::seconds(seconds), [this] { return m_done; })) {
                fprintf(stderr, "watchdog: deadlock\n");
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            // Setting the flag under the mutex keeps the change from falling between the waiter's
            // test and its going to sleep, where the notification would be lost.
            std::lock_guard<std::mutex> g(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        // The join has to come before the members are destroyed: the thread still uses them, and
        // destroying a joinable std::thread ends the program.
        m_thread.join();
    }

private:
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
};

struct AppEvents {
    std::mutex lock;
    std::vector<std::pair<std::string, long>> seen;
};
AppEvents g_app;

long AppCallback(const char* certSN, long event, void* user) {
    std::lock_guard<std::mutex> g(g_app.lock);
    g_app.seen.push_back({certSN ? certSN : "<null>", event});
    // A non-null user must point to a std::atomic<int> that outlives the events; with nullptr the
    // event is recorded but not counted.
    if (user) static_cast<std::atomic<int>*>(user)->fetch_add(1);
    return 0;
}

// Polls about once a millisecond, up to 5000 times, so it gives up after five seconds or a little
// more. A timeout is not reported: the caller has to check the condition itself afterwards.
void WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class ConcurrencyTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        {
            std::lock_guard<std::mutex> g(g_app.lock);
            g_app.seen.clear();
        }
        home.setConfig("QXCertBase", "isWaitSKFKeyEvent", "1");
        moduleFile("ev_skf.so");
        home.setConfig("QXCertBase", "GMSKFName", "ev_skf.so");
        QXUpdateBackEnds([](QXCertBackEnds& b) {
            b.getDevName = [](QXCertBase*) { return std::string("DEV1"); };
        });
    }
};

TEST_F(ConcurrencyTest, CleanUpGivesTheLockUpWhileAnEventThreadStops) {
    Watchdog dog(60);
    std::vector<std::string> sns;
    QX_GetAllCert(sns);
    FakeHolder* h = fakeHolder(QX_DRIVER_SKF, 0);
    ASSERT_NE(h, nullptr);
    WaitFor([&] { return h->IsEventThreadRunning(); });
    ASSERT_TRUE(h->IsEventThreadRunning());
    std::atomic<int> calls{0};
    QX_SetUKeyEventCallback(AppCallback, &calls);

    // This thread holds the lock (twice, as an operation inside another would); the event
    // thread enters its callback and waits for it; the clean-up must let it through.
    mgr.Lock().lock();
    mgr.Lock().lock();
    h->fire(1);
    WaitFor([&] { return h->inCallback(); });
    ASSERT_TRUE(h->inCallback());
    mgr.UnInit(false);
    // The lock was taken twice, so the clean-up must hand it back at the same depth: still held
    // after one unlock, free after the second.
    EXPECT_TRUE(mgr.Lock().HeldByMe());
    mgr.Lock().unlock();
    EXPECT_TRUE(mgr.Lock().HeldByMe());
    mgr.Lock().unlock();
    EXPECT_FALSE(mgr.Lock().HeldByMe());
    // No wait is needed here: stopping the event thread means its pending callback has already run
    // to the end.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(holders(QX_DRIVER_SKF).empty());
}

TEST_F(ConcurrencyTest, EventsReachFiledObjectsAndTheApplication) {
    Watchdog dog(60);
    CertSpec token;
    token.cert = rsaCert("E1E1");
    token.driveType = QX_DRIVE_SKF;
    token.ukeySN = "TOKEN1";
    token.dllName = "ev_skf.so";
    devices().add("token", token);
    std::vector<std::string> sns;
    ASSERT_EQ(QX_GetAllCert(sns), 0);
    QX_SetUKeyEventCallback(AppCallback, nullptr);
    FakeHolder* h = fakeHolder(QX_DRIVER_SKF, 0);
    ASSERT_NE(h, nullptr);

    QXCertBase* obj = nullptr;
    h->fire(2);
    // Waiting for the finished callback makes sure the removal is filed before the serial is
    // looked up; the second event is fired after that, which fixes the order checked below.
    WaitFor([&] { return h->callbacksDone() == 1; });
    EXPECT_EQ(QX_InitCert("E1E1", &obj, false), 25029);  // removed
    h->fire(1);
    WaitFor([&] { return h->callbacksDone() == 2; });
    EXPECT_EQ(QX_InitCert("E1E1", &obj, false), 0);      // inserted again
    std::lock_guard<std::mutex> g(g_app.lock);
    ASSERT_EQ(g_app.seen.size(), 2u);
    EXPECT_EQ(g_app.seen[0], (std::pair<std::string, long>{"E1E1", 2}));
    EXPECT_EQ(g_app.seen[1], (std::pair<std::string, long>{"E1E1", 1}));
}

TEST_F(ConcurrencyTest, ManyCallersAtOnce) {
    Watchdog dog(110);
    std::vector<CertSpec> specs(3);
    for (int i = 0; i < 3; ++i) {
        specs[i].cert = rsaCert("C0" + std::to_string(i));
        devices().add("c" + std::to_string(i), specs[i]);
    }
    CertSpec token;
    token.cert = rsaCert("E2E2");
    token.driveType = QX_DRIVE_SKF;
    token.ukeySN = "TOKEN2";
    token.dllName = "ev_skf.so";
    devices().add("token", token);
    QX_SetUKeyEventCallback(AppCallback, nullptr);

    // The signing threads race with the cache clean-up and with c1 coming and going, so 25029, the
    // answer for a removed certificate, and 25005, for one that is not found, count as correct
    // too.
    const std::set<int> signOk{0, 25029, 25005};
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, signed_{0};
    auto check = [&](bool ok, const char* what, int code) {
        if (!ok) {
            ++bad;
            fprintf(stderr, "%s: unexpected %d\n", what, code);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::string b64 = WRX_Base64Encode("payload " + std::to_string(t));
            for (int i = 0; i < 25 && !stop; ++i) {
                char buf[2048];
                ULONG len = sizeof buf;
                // Neighbouring threads use different certificates in the same round: for t = 2 and
                // i = 2 the index is 4 % 3 = 1, the serial C01.
                std::string sn = specs[(t + i) % 3].cert.serialHex();
                int r = QX_SignData(sn.c_str(), b64.c_str(), 0x10000, "", buf, &len);
                check(signOk.count(r) > 0, "QX_SignData", r);
                if (r == 0) ++signed_;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 20 && !stop; ++i) {
            std::vector<std::string> sns;
            int r = QX_GetAllCert(sns);
            check(r == 0 || r == 25005, "QX_GetAllCert", r);
            QX_SetIsUseCachePin(i & 1);
            QX_GetIsUseCachePinByCertSN("C00");
            std::vector<std::string> ukeys;
            QX_GetAllUkeySN("", ukeys);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 8 && !stop; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            QX_CleanCertCache();
            devices().setPresent("c1", i % 2 == 0);
            QX_SetUkeyDrive("", QX_DRIVE_NONE, QX_UKEY_DRIVE_ADD);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 40 && !stop; ++i) {
            {
                // The cleaning thread can empty the holder list, so the test for empty, the access
                // to v[0] and the event stay under one lock.
                CCertManage::ScopedLock g(mgr.Lock());
                QXHolderVec& v = mgr.Holders(QX_DRIVER_SKF);
                if (!v.empty())
                    if (auto* h = dynamic_cast<FakeHolder*>(v[0].get())) h->fire(i % 2 ? 1 : 2);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    // The accepted error codes alone would let the test pass without a single signature, so at
    // least one must succeed.
    EXPECT_GT(signed_.load(), 0);
}

}  // namespace
