// Token events from the software driver's device-event thread: removal and insertion reach
// the filed objects, the application's callback and the server; which drivers run a thread;
// the tips text; and a callback racing with a clean-up of the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <json/json.h>

#include "EnumFixture.h"
#include "LocalHttpServer.h"
#include "QXCertTools.h"
#include "QXServerProtocol.h"
#include "QXUtils.h"

using namespace enumtest;
using skfcert::AppSpec;
using skfcert::ConSpec;

namespace {

struct AppEvents {
    std::mutex lock;
    std::vector<std::pair<std::string, long>> seen;
    std::function<void()> during;   // run inside the callback (on the event thread)
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return seen.size();
    }
    std::vector<std::pair<std::string, long>> all() {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
    void setDuring(std::function<void()> f) {
        std::lock_guard<std::mutex> g(lock);
        during = std::move(f);
    }
};
AppEvents g_app;

long AppCallback(const char* certSN, long event, void* user) {
    std::function<void()> during;
    {
        std::lock_guard<std::mutex> g(g_app.lock);
        g_app.seen.push_back({certSN ? certSN : "<null>", event});
        during = g_app.during;
    }
    if (during) during();
    return user == &g_app ? 0 : 1;
}

class EventTest : public EnumTest {
protected:
    void SetUp() override {
        EnumTest::SetUp();
        {
            std::lock_guard<std::mutex> g(g_app.lock);
            g_app.seen.clear();
            g_app.during = nullptr;
        }
        home.setConfig("QXCertBase", "DriveSupportFlag", "2");
        home.setConfig("QXCertBase", "isWaitSKFKeyEvent", "1");
        mgr.SetDisabledEntityCert(1);
        ASSERT_TRUE(server.start());
        server.reply(qxserver::kPathUKeyEvent, 200, "{\"errCode\":0,\"msg\":\"\"}");
        home.setConfig("QXServerApi", qxserver::kKeyWebService, server.baseUrl());
        QX_SetUKeyEventCallback(AppCallback, &g_app);
    }
    void TearDown() override {
        QX_SetUKeyEventCallback(nullptr, nullptr);
        EnumTest::TearDown();
        g_app.setDuring(nullptr);
        server.stop();
    }

    // Enumerates and waits until the driver's event thread watches the devices (it takes the
    // present devices as its starting point when it first waits): a device of its own is
    // put in and its event awaited; then the record of events is emptied.
    void enumerateAndWatch() {
        clearCalls();
        std::vector<std::string> sns;
        QX_GetAllCert(sns);
        ASSERT_TRUE(WaitFor([&] { return calls("SKF_WaitForDevEvent") > 0; })) << "no event thread waits";
        // A device put in before the thread took its starting point raises no event: put in
        // another until one is reported.
        static int probes = 0;
        const BYTE key[16] = {0};
        bool seen = false;
        for (int i = 0; i < 20 && !seen; ++i) {
            std::string probe = "WATCH" + std::to_string(++probes);
            ASSERT_EQ(d.CreateDevice(probe.c_str(), nullptr, key), SAR_OK);
            seen = WaitFor([] { return g_app.count() > 0; }, 1000);
        }
        ASSERT_TRUE(seen) << "no event thread watches";
        // The driver reports changes in the order they happened: once a device put in and
        // taken out after the probes is reported gone, no probe's event is still to come.
        // Probes are only ever put in, so the first removal is that device's.
        std::string last = "WATCHEND" + std::to_string(++probes);
        ASSERT_EQ(d.CreateDevice(last.c_str(), nullptr, key), SAR_OK);
        ASSERT_EQ(d.RemoveDevice(last.c_str()), SAR_OK);
        ASSERT_TRUE(WaitFor([] {
            for (const auto& e : g_app.all())
                if (e.second == 2) return true;
            return false;
        }, 30000)) << "the last probe's removal was not reported";
        std::lock_guard<std::mutex> g(g_app.lock);
        g_app.seen.clear();
    }

    std::vector<Json::Value> uploads() {
        std::vector<Json::Value> out;
        for (const auto& r : server.requestsTo(qxserver::kPathUKeyEvent)) {
            Json::Value v;
            EXPECT_TRUE(WRX_ParseJson(r.body, v));
            out.push_back(v);
        }
        return out;
    }

    bool threadRunning() {
        auto h = skfHolder();
        return h && h->IsEventThreadRunning();
    }

    qxtest::LocalHttpServer server;
};

TEST_F(EventTest, RemovalAndInsertionReachObjectsApplicationAndServer) {
    Watchdog dog(100);
    auto certs = provision("EVTK1");
    const std::string sn = certs["Con"].sign.serialHex();
    enumerateAndWatch();
    QXCertBase* obj = filed(sn);
    ASSERT_NE(obj, nullptr);

    unplug("EVTK1");
    ASSERT_TRUE(WaitFor([] { return g_app.count() >= 1; }));
    EXPECT_EQ(g_app.all()[0], (std::pair<std::string, long>{sn, 2}));
    EXPECT_EQ(statusOf(sn), QX_CERT_STATUS_GONE);
    QXCertBase* got = nullptr;
    EXPECT_EQ(QX_InitCert(sn, &got, false), 25029);

    plugIn("EVTK1");
    ASSERT_TRUE(WaitFor([] { return g_app.count() >= 2; }));
    EXPECT_EQ(g_app.all()[1], (std::pair<std::string, long>{sn, 1}));
    EXPECT_EQ(statusOf(sn), QX_CERT_STATUS_PRESENT);
    EXPECT_EQ(filed(sn), obj);  // the same object, opened again
    got = nullptr;
    EXPECT_EQ(QX_InitCert(sn, &got, false), 0);
    EXPECT_EQ(got, obj);
    std::string cert;
    EXPECT_EQ(obj->GetSignCert(cert), 0);
    EXPECT_EQ(cert, certs["Con"].sign.b64());

    // Both events went to the server, with what the certificate says (read with OpenSSL).
    ASSERT_TRUE(WaitFor([&] { return server.requestsTo(qxserver::kPathUKeyEvent).size() >= 2; }));
    std::vector<Json::Value> up = uploads();
    ASSERT_EQ(up.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(up[i]["ukeySN"].asString(), "EVTK1");
        EXPECT_EQ(up[i]["certSN"].asString(), sn);
        EXPECT_EQ(up[i]["certName"].asString(), "Holder Con");
        EXPECT_EQ(up[i]["event"].asInt(), i == 0 ? 2 : 1);
    }
}

TEST_F(EventTest, InsertedTokenThatNoObjectCoversIsFiled) {
    Watchdog dog(100);
    AppSpec two;
    two.cons = {ConSpec{"C1"}, ConSpec{"C2"}};
    auto certs = provision("NEWTK", {two});
    unplug("NEWTK");
    enumerateAndWatch();
    EXPECT_EQ(filed(certs["C1"].sign.serialHex()), nullptr);

    plugIn("NEWTK");
    ASSERT_TRUE(WaitFor([] { return g_app.count() >= 1; }));
    EXPECT_EQ(g_app.all()[0], (std::pair<std::string, long>{"", 1}));
    for (const char* con : {"C1", "C2"}) {
        const std::string sn = certs[con].sign.serialHex();
        EXPECT_EQ(driveTypeOf(sn), QX_DRIVE_SKF) << con;
        EXPECT_EQ(statusOf(sn), QX_CERT_STATUS_PRESENT) << con;
    }
    // One upload per container object.
    ASSERT_TRUE(WaitFor([&] { return server.requestsTo(qxserver::kPathUKeyEvent).size() >= 2; }));
    std::vector<std::string> uploaded;
    for (const Json::Value& v : uploads()) uploaded.push_back(v["certSN"].asString());
    std::sort(uploaded.begin(), uploaded.end());
    std::vector<std::string> expected{certs["C1"].sign.serialHex(), certs["C2"].sign.serialHex()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(uploaded, expected);
    // Listed without a further token pass being needed for them.
    std::vector<std::string> sns;
    EXPECT_EQ(QX_GetAllCert(sns), 0);
    EXPECT_EQ(sns, expected);
}

TEST_F(EventTest, WhichDriversRunAnEventThread) {
    auto certs = provision("THRTK");
    home.setConfig("QXCertBase", "isWaitSKFKeyEvent", "0");
    listAll();
    EXPECT_FALSE(threadRunning());

    // Switched on: the next enumeration starts it.
    home.setConfig("QXCertBase", "isWaitSKFKeyEvent", "1");
    EXPECT_FALSE(threadRunning());
    listAll();
    EXPECT_TRUE(threadRunning());

    // A re-initialisation stops it; the next enumeration starts it again.
    EXPECT_EQ(QX_SetUkeyDrive("", QX_DRIVE_NONE, QX_UKEY_DRIVE_ADD), 0);
    EXPECT_FALSE(threadRunning());
    listAll();
    EXPECT_TRUE(threadRunning());

    home.setConfig("QXCertBase", "isWaitSKFKeyEvent", "0");
    listAll();
    EXPECT_FALSE(threadRunning());

    // Waiting disabled: neither a new driver nor an enumeration starts one.
    home.setConfig("QXCertBase", "isWaitSKFKeyEvent", "1");
    QX_SetDisabledWaitSKFKeyEvent(1);
    QX_CleanCertCache();
    listAll();
    EXPECT_FALSE(threadRunning());
    QX_SetDisabledWaitSKFKeyEvent(0);
    listAll();
    EXPECT_TRUE(threadRunning());
}

TEST_F(EventTest, TipsWindowText) {
    struct Row {
        long event;
        const char* ukeySN;
        const char* certName;
        const char* tail;   // after the time and one blank
    } rows[] = {
        {1, "TK1", "Alice", "Token inserted\r\nToken serial: TK1\r\nCertificate name: Alice"},
        {2, "TK1", "Alice", "Token removed\r\nToken serial: TK1\r\nCertificate name: Alice"},
        {1, "TK1", "", "Token inserted\r\nToken serial: TK1"},
        {2, "", "Bob", "Token removed\r\nCertificate name: Bob"},
        {7, "", "", "Token inserted"},
    };
    for (const Row& r : rows) {
        std::string text = QXUkeyEventTipsText(r.event, r.ukeySN, r.certName);
        ASSERT_GT(text.size(), 20u);
        EXPECT_EQ(text.substr(19), std::string(" ") + r.tail) << r.event << r.ukeySN << r.certName;
        // "YYYY-MM-DD hh:mm:ss" of now.
        EXPECT_EQ(QXCertTools::FormatTime(text.substr(0, 19), 0) > 0, true) << text;
    }

    home.setConfig("QXCertBase", "isShowUKeyEventTips", "1");
    auto certs = provision("TIPTK");
    enumerateAndWatch();
    unplug("TIPTK");
    ASSERT_TRUE(WaitFor([] { return g_app.count() >= 1; }));
    std::string message, title;
    for (const Json::Value& ev : home.dialogEvents("message")) {
        message = ev["message"].asString();
        title = ev["title"].asString();
    }
    EXPECT_EQ(title, "提示");
    ASSERT_GT(message.size(), 19u);
    EXPECT_EQ(message.substr(19), " Token removed\r\nToken serial: TIPTK\r\nCertificate name: Holder Con");
}

// An event handled while another thread cleans the cache: the clean-up waits for the
// callback, stops the thread without a deadlock, and the next call loads everything again.
TEST_F(EventTest, CallbackRacingWithCleanCache) {
    Watchdog dog(110);
    auto certs = provision("RACETK");
    const std::string sn = certs["Con"].sign.serialHex();
    enumerateAndWatch();

    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    g_app.setDuring([&] {
        // Calls back into the manager from the event thread, then holds on.
        QXCertBase* obj = nullptr;
        QX_InitCert(sn, &obj, false);
        std::unique_lock<std::mutex> g(m);
        inside = true;
        cv.notify_all();
        cv.wait_for(g, std::chrono::seconds(20), [&] { return release; });
    });
    unplug("RACETK");
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return inside; }));
    }
    std::atomic<bool> cleaned{false};
    std::atomic<pid_t> cleanerId{0};
    std::thread cleaner([&] {
        cleanerId = qxtest::threadId();
        QX_CleanCertCache();
        cleaned = true;
    });
    // It waits for the callback holding the manager: asleep in the kernel, not done.
    EXPECT_TRUE(WaitFor([&] { return cleaned || (cleanerId && qxtest::threadSleeps(cleanerId)); }, 30000));
    EXPECT_FALSE(cleaned.load());
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    cleaner.join();
    g_app.setDuring(nullptr);
    EXPECT_TRUE(cleaned.load());
    EXPECT_EQ(skfHolder(), nullptr);
    EXPECT_EQ(filed(sn), nullptr);

    plugIn("RACETK");
    EXPECT_EQ(listAll(), std::vector<std::string>{sn});
    EXPECT_TRUE(threadRunning());
}

// The application's callback may call back into the manager and enumerate; cleaning the
// cache from there is refused instead of unloading the driver under its own thread.
TEST_F(EventTest, CallbackMayEnumerateButNotCleanTheCache) {
    Watchdog dog(60);
    auto certs = provision("INSIDETK");
    const std::string sn = certs["Con"].sign.serialHex();
    enumerateAndWatch();
    // A changed setting: an enumeration would apply it to every driver's thread, the one
    // running the callback included.
    home.setConfig("QXCertBase", "isWaitSKFKeyEvent", "2");
    std::vector<std::string> insideList;
    std::atomic<int> cleanResult{-1}, listResult{-1};
    g_app.setDuring([&] {
        listResult = QX_GetAllCert(insideList);
        cleanResult = QX_CleanCertCache();
    });
    clearCalls();
    unplug("INSIDETK");
    ASSERT_TRUE(WaitFor([&] { return cleanResult.load() != -1; }));
    g_app.setDuring(nullptr);
    EXPECT_EQ(cleanResult.load(), 10076);
    EXPECT_NE(listResult.load(), -1);
    // The enumeration inside did not try to stop its own thread (it would wait for itself).
    EXPECT_EQ(calls("SKF_CancelWaitForDevEvent"), 0);
    EXPECT_TRUE(threadRunning());
    EXPECT_NE(filed(sn), nullptr);  // nothing was cleaned
    plugIn("INSIDETK");
    ASSERT_TRUE(WaitFor([] { return g_app.count() >= 2; }));
    EXPECT_EQ(statusOf(sn), QX_CERT_STATUS_PRESENT);
    // On a caller's thread the new setting is applied: the thread is started again.
    clearCalls();
    listAll();
    EXPECT_GT(calls("SKF_CancelWaitForDevEvent"), 0);
    EXPECT_TRUE(threadRunning());
}

// Tokens going in and out while other threads enumerate, look up, switch settings and clean
// the cache. Nothing may crash, deadlock or leak; every answer is one the Parts allow.
TEST_F(EventTest, EventsCleanUpsAndCallersAtOnce) {
    Watchdog dog(115);
    auto a = provision("STRESSA");
    auto b = provision("STRESSB");
    const std::string snA = a["Con"].sign.serialHex(), snB = b["Con"].sign.serialHex();
    enumerateAndWatch();
    g_app.setDuring([&] {
        QXCertBase* obj = nullptr;
        QX_InitCert(snB, &obj, false);
        std::vector<std::string> ukeys;
        QX_GetAllUkeySN("", ukeys);
    });

    std::atomic<int> bad{0};
    auto check = [&](bool ok, const char* what, int code) {
        if (!ok) {
            ++bad;
            fprintf(stderr, "%s: unexpected %d\n", what, code);
        }
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 12; ++i) {
            unplug("STRESSA");
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            plugIn("STRESSA");
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        stop = true;
    });
    threads.emplace_back([&] {
        while (!stop) {
            std::vector<std::string> sns;
            int r = QX_GetAllCert(sns);
            check(r == 0 || r == 25003, "QX_GetAllCert", r);
            QXCertBase* obj = nullptr;
            r = QX_InitCert(snA, &obj, false);
            check(r == 0 || r == 25029 || r == 25005 || r == 25003, "QX_InitCert", r);
            QX_SetIsUseCachePin(1);
            QX_GetIsUseCachePinByCertSN(snB.c_str());
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 6 && !stop; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            QX_CleanCertCache();
            if (i == 3) QX_SetUkeyDrive("", QX_DRIVE_NONE, QX_UKEY_DRIVE_ADD);
        }
    });
    for (auto& t : threads) t.join();
    g_app.setDuring(nullptr);
    EXPECT_EQ(bad.load(), 0);
    std::vector<std::string> expected{snA, snB};
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(WaitFor([&] {
        std::vector<std::string> sns;
        return QX_GetAllCert(sns) == 0 && sns == expected;
    }));
}

}  // namespace
