#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <thread>

#include <openssl/err.h>

#include "PKCS11Method.h"
#include "QXUtils.h"
#include "SKFMethod.h"
#include "TestHome.h"

namespace {

// The test's own handle on the fake driver. Tests declare it before the holder, so it is closed
// after the holder has gone.
struct Fake {
    void* h = nullptr;
    // Nothing checks F against the C function behind the name, so each use must spell out the
    // exact signature.
    template <class F>
    F fn(const char* name) {
        return reinterpret_cast<F>(dlsym(h, name));
    }
    Fake() {
        h = dlopen((qxtest::moduleDir() + "fake_skf.so").c_str(), RTLD_NOW);
        fn<void (*)()>("fake_reset")();
    }
    ~Fake() { dlclose(h); }
    void push(const char* name, ULONG ev) { fn<void (*)(const char*, ULONG)>("fake_push_event")(name, ev); }
    void cancelMode(int m) { fn<void (*)(int)>("fake_set_cancel_mode")(m); }
    void waitResult(ULONG r) { fn<void (*)(ULONG)>("fake_set_wait_result")(r); }
    void releaseAll() { fn<void (*)()>("fake_release_all")(); }
    ULONG u(const char* name) { return fn<ULONG (*)()>(name)(); }
};

class SkfMethodTest : public qxtest::HomeTest {};

unsigned long lastErrorLib() {
    // Peeking leaves the newest entry in the queue; the library number is then unpacked from the
    // error code.
    unsigned long e = ERR_peek_last_error();
    return ERR_GET_LIB(e);
}

// Polls every 5 ms, by default 5000 / 5 = 1000 times. The check after the loop catches a condition
// that came true during the last sleep.
template <class P>
bool waitFor(P pred, int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Written by the event thread and read by the test thread, hence the atomics. An instance must
// outlive the holder it was given to.
struct Events {
    std::atomic<int> calls{0};
    std::atomic<ULONG> lastEvent{0};
    std::string lastName, lastDll;
    // What the callback returns: 0 lets the thread wait for the next event, 1 ends it.
    int answer = 0;
};

int onEvent(const char* dev, ULONG len, ULONG ev, void* user, std::string* dll) {
    auto* e = static_cast<Events*>(user);
    e->lastName.assign(dev);
    e->lastDll = *dll;
    e->lastEvent = ev;
    // Counted last: the strings are plain members, and a test may read them only after it has seen
    // the new count, which orders their writes before its reads.
    ++e->calls;
    return e->answer;
}

}  // namespace

TEST_F(SkfMethodTest, WrappersWithoutDriverOrEntry) {
    CSKFMethod m;
    DEVHANDLE dev = nullptr;
    ERR_clear_error();
    // Before a Load the wrapper answers by itself and also leaves an entry in the OpenSSL error
    // queue under library number 129.
    EXPECT_EQ(m.SKF_ConnectDev("x", &dev), SAR_NOTINITIALIZEERR);
    EXPECT_EQ(lastErrorLib(), 129u);
    EXPECT_EQ(skf_err_to_qx_err(SAR_NOTINITIALIZEERR, true), 25112);

    // Now a driver is loaded but exports only SKF_EnumDev, so a missing entry must be told apart
    // from a missing driver: 25103 here, 25112 above.
    ASSERT_EQ(m.Load("fake_skf_enum_only.dll"), SAR_OK);
    EXPECT_EQ(m.GetDllPath(), "fake_skf_enum_only.dll");
    char names[16];
    ULONG size = sizeof names;
    EXPECT_EQ(m.SKF_EnumDev(FALSE, names, &size), SAR_OK);
    EXPECT_STREQ(names, "A");
    EXPECT_EQ(m.SKF_ConnectDev("A", &dev), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(skf_err_to_qx_err(m.SKF_ConnectDev("A", &dev), true), 25103);
    // Device events need both entries: cancelling answers "not supported" and leaves state.
    EXPECT_EQ(m.SKF_CancelWaitForDevEvent(), SAR_NOTSUPPORTYETERR);
}

TEST_F(SkfMethodTest, FailedReloadKeepsFirstPathButNoTable) {
    CSKFMethod m;
    EXPECT_EQ(m.Load("absent_driver.dll"), SAR_FAIL);
    EXPECT_EQ(m.GetDllPath(), "");
    ASSERT_EQ(m.Load("fake_skf.dll"), SAR_OK);
    EXPECT_EQ(m.Load("absent_driver.dll"), SAR_FAIL);
    EXPECT_EQ(m.GetDllPath(), "fake_skf.dll");
    // Path and table part here: the path still names the first driver while calls answer as if
    // none were loaded, so a path that is set does not prove a usable driver.
    EXPECT_EQ(m.GetTable(), nullptr);
    ULONG size = 0;
    EXPECT_EQ(m.SKF_EnumDev(TRUE, nullptr, &size), SAR_NOTINITIALIZEERR);
}

TEST_F(SkfMethodTest, WrappersFixTheirArguments) {
    Fake fake;
    CSKFMethod m;
    ASSERT_EQ(m.Load("fake_skf.dll"), SAR_OK);
    ULONG retry = 0;
    // The caller's type 2 reaches the driver as 1. The calls below work the same way: each passes
    // a value that the wrapper replaces, then reads what arrived, such as offset 7 becoming 0.
    EXPECT_EQ(m.SKF_VerifyPIN(nullptr, 2, "123456", &retry), SAR_OK);
    EXPECT_EQ(fake.u("fake_last_pin_type"), 1u);
    EXPECT_EQ(m.SKF_VerifyPIN(nullptr, 2, "000000", &retry), 0x0A000024u);
    EXPECT_EQ(skf_err_to_qx_err(0x0A000024u, true), 25136);
    EXPECT_EQ(m.SKF_ChangePIN(nullptr, 0, "a", "b", &retry), SAR_OK);
    EXPECT_EQ(fake.u("fake_last_pin_type"), 1u);
    BYTE out[4];
    ULONG outLen = sizeof out;
    EXPECT_EQ(m.SKF_ReadFile(nullptr, "f", 7, 4, out, &outLen), SAR_OK);
    EXPECT_EQ(fake.u("fake_last_offset"), 0u);
    EXPECT_EQ(m.SKF_WriteFile(nullptr, "f", 9, out, 4), 0x0A000031u);  // driver code unchanged
    EXPECT_EQ(fake.u("fake_last_offset"), 0u);
    HANDLE h = nullptr;
    // Both the algorithm and the five-byte identifier are replaced; the driver gets algorithm 1
    // and the 16-byte default identifier.
    EXPECT_EQ(m.SKF_DigestInit(nullptr, 0x99, nullptr, (const BYTE*)"other", 5, &h), SAR_OK);
    EXPECT_EQ(fake.u("fake_last_digest_alg"), 1u);
    EXPECT_EQ(fake.u("fake_last_id_len"), 16u);
    EXPECT_STREQ(fake.fn<const char* (*)()>("fake_last_id")(), "1234567812345678");
    EXPECT_EQ(m.SKF_ImportSessionKey(nullptr, 0x102, out, 4, &h), SAR_OK);
    EXPECT_EQ(fake.u("fake_last_session_alg"), 0x401u);
    EXPECT_EQ(m.SKF_RSADecrypt(nullptr, 1, out, 4, out, &outLen), SAR_OK);
    EXPECT_EQ(fake.u("fake_last_keyspec"), 2u);
    // bPresent is always TRUE (the fake refuses FALSE).
    char names[32];
    ULONG size = sizeof names;
    EXPECT_EQ(m.SKF_EnumDev(FALSE, names, &size), SAR_OK);
    // size has come back as 11, so the string holds both names and the closing zeros; the empty
    // pieces after devB are dropped.
    EXPECT_EQ(WRX_Split(std::string(names, size), std::string(1, '\0'), false),
              (std::vector<std::string>{"devA", "devB"}));
}

TEST(SkfErrMap, Table) {
    struct Case { unsigned long in; int out; };
    // Codes 0x0A000001 to 0x0A000031 become 25100 plus the low byte: 0x2D is 45, giving 25145. The
    // neighbours 0x0A000000 and 0x0A000032 fall outside and share 25199, while 25010 is already a
    // program number and passes through.
    const Case cases[] = {
        {0, 0}, {0x0A000001, 25101}, {0x0A00002D, 25145}, {0x0A000031, 25149}, {0x88000039, 25197},
        {25010, 25010}, {0x0A000032, 25199}, {0x0A000000, 25199},
    };
    for (const auto& c : cases) EXPECT_EQ(skf_err_to_qx_err(c.in, true), c.out) << std::hex << c.in;
    // With false, the unknown code comes back as it is instead of as 25199.
    EXPECT_EQ(skf_err_to_qx_err(0x0A000032, false), (int)0x0A000032);
}

TEST_F(SkfMethodTest, EventsReachCallbackWithDriverPath) {
    Fake fake;
    Events ev;
    {
        CSKFMethod m;
        ASSERT_EQ(m.Load("fake_skf.dll"), SAR_OK);
        EXPECT_EQ(m.SetKeyEventCallback(onEvent, &ev), 0);
        EXPECT_TRUE(m.IsEventThreadRunning());
        fake.push("devA", 1);
        ASSERT_TRUE(waitFor([&] { return ev.calls.load() == 1; }));
        EXPECT_EQ(ev.lastName, "devA");
        EXPECT_EQ(ev.lastDll, "fake_skf.dll");
        EXPECT_EQ(ev.lastEvent.load(), 1u);
        fake.push("devA", 2);
        ASSERT_TRUE(waitFor([&] { return ev.calls.load() == 2; }));
        EXPECT_EQ(ev.lastEvent.load(), 2u);
        // A null callback stops the thread and starts none.
        EXPECT_EQ(m.SetKeyEventCallback(nullptr, nullptr), 0);
        EXPECT_FALSE(m.IsEventThreadRunning());
        // The thread has ended: nobody is left to take an event.
        EXPECT_EQ(fake.fn<int (*)()>("fake_inside")(), 0);
        fake.push("devB", 1);
        EXPECT_EQ(fake.fn<int (*)()>("fake_pending")(), 1);
        EXPECT_EQ(ev.calls.load(), 2);
    }
}

TEST_F(SkfMethodTest, CallbackEndingTheThreadAndDriverErrors) {
    Fake fake;
    Events ev;
    ev.answer = 1;
    CSKFMethod m;
    ASSERT_EQ(m.Load("fake_skf.dll"), SAR_OK);
    m.SetKeyEventCallback(onEvent, &ev);
    fake.push("devA", 1);
    ASSERT_TRUE(waitFor([&] { return !m.IsEventThreadRunning(); }));
    EXPECT_EQ(ev.calls.load(), 1);
    // A failing wait ends the thread at once; a restart is possible.
    fake.waitResult(0x0A000023);
    m.SetKeyEventCallback(onEvent, &ev);
    ASSERT_TRUE(waitFor([&] { return !m.IsEventThreadRunning(); }));
    // Still 1 from the first run: a wait that fails ends the thread without a callback.
    EXPECT_EQ(ev.calls.load(), 1);
}

TEST_F(SkfMethodTest, CancelThatNeverReleasesGivesUpAndTheThreadNeverActsAgain) {
    Fake fake;
    Events ev;
    fake.cancelMode(1);
    auto m = std::make_unique<CSKFMethod>();
    ASSERT_EQ(m->Load("fake_skf.dll"), SAR_OK);
    m->SetKeyEventCallback(onEvent, &ev);
    ASSERT_TRUE(waitFor([&] { return fake.fn<int (*)()>("fake_waits")() == 1; }));
    EXPECT_EQ(m->SKF_CancelWaitForDevEvent(), SAR_OK);  // 11 passes, then gives up
    EXPECT_EQ(fake.fn<int (*)()>("fake_cancels")(), 11);
    EXPECT_FALSE(m->IsEventThreadRunning());
    // The abandoned thread wakes with an event but must not call back.
    fake.push("devA", 1);
    ASSERT_TRUE(waitFor([&] { return fake.fn<int (*)()>("fake_pending")() == 0; }, 30000));
    // Destroying the holder waits until no thread is inside the driver: released only once
    // the destruction sleeps, it may not come back before.
    std::atomic<pid_t> destroyer{0};
    std::atomic<bool> destroyed{false};
    std::thread releaser([&] {
        waitFor([&] { return destroyed || (destroyer && qxtest::threadSleeps(destroyer)); }, 30000);
        fake.releaseAll();
    });
    destroyer = qxtest::threadId();
    m.reset();
    destroyed = true;
    EXPECT_EQ(fake.fn<int (*)()>("fake_inside")(), 0);
    releaser.join();
    // Every thread of the holder has ended: none called back.
    EXPECT_EQ(ev.calls.load(), 0);
}

TEST_F(SkfMethodTest, FailingCancelStillMarksIdle) {
    Fake fake;
    Events ev;
    CSKFMethod m;
    ASSERT_EQ(m.Load("fake_skf.dll"), SAR_OK);
    m.SetKeyEventCallback(onEvent, &ev);
    fake.cancelMode(2);
    EXPECT_EQ(m.SKF_CancelWaitForDevEvent(), SAR_FAIL);
    EXPECT_FALSE(m.IsEventThreadRunning());
    // A cancel that fails is tried once, unlike the successful but useless one, which is repeated.
    EXPECT_EQ(fake.fn<int (*)()>("fake_cancels")(), 1);
    fake.cancelMode(0);
    // The failed cancel left the thread blocked although the holder reports it as not running.
    fake.releaseAll();  // let the thread leave before the holder goes
}

// ---- PKCS#11 holder ----------------------------------------------------------------------

TEST(P11ErrMap, Table) {
    struct Case { unsigned long rv; int code; };
    // The numbers follow the order of the PKCS#11 codes, not their distance: 0xA3 gives 25242 and
    // 0xB0 gives 25244, the code between them being CKR_PIN_LOCKED, which has its own number
    // 24033. The last row shows an unlisted code passing through unchanged.
    const Case cases[] = {
        {CKR_OK, 0}, {CKR_CANCEL, 25201}, {CKR_PIN_INCORRECT, 25239}, {CKR_USER_NOT_LOGGED_IN, 25263},
        {CKR_BUFFER_TOO_SMALL, 25276}, {CKR_PIN_LOCKED, 24033}, {0x8800003E, 24033}, {0xA3, 25242},
        {0xB0, 25244}, {CKR_VENDOR_DEFINED, 25285}, {CKR_FUNCTION_REJECTED, 25284}, {25010, 25010},
        {0x80000001, (int)0x80000001},
    };
    for (const auto& c : cases) EXPECT_EQ(p11_err_to_qx_err(c.rv), c.code) << std::hex << c.rv;
}

class P11HolderTest : public qxtest::HomeTest {};

TEST_F(P11HolderTest, LoadsSoftHsmAndReloadFinalisesFirst) {
    const std::string lib = "/usr/lib/softhsm/libsofthsm2.so";
    if (!WRX_Exists(lib)) GTEST_SKIP() << "SoftHSM2 not installed";
    std::string conf = home.write("softhsm2.conf", "directories.tokendir = " + home.path() + "tokens\n"
                                                    "objectstore.backend = file\nlog.level = ERROR\n");
    WRX_MakeDirs(home.path() + "tokens");
    // The token folder and this variable must be in place before C_Initialize, when SoftHSM reads
    // its configuration.
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    CPKCS11Method m;
    EXPECT_EQ(m.C_Logout(0), 25015u);
    EXPECT_EQ(m.Load("absent_module.dll"), 25010);
    EXPECT_EQ(m.GetDllPath(), "");
    EXPECT_EQ(m.Load("qx_no_such.dll"), 25010);
    ASSERT_EQ(m.Load(lib.c_str()), 0);
    EXPECT_EQ(m.GetDllPath(), lib);
    CK_FUNCTION_LIST_PTR fl = m.GetFunctionList();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(fl->C_Initialize(nullptr), CKR_OK);
    // No session was opened, so the module itself rejects handle 1, which shows that the call got
    // through to it.
    EXPECT_EQ(p11_err_to_qx_err(m.C_Logout(1)), p11_err_to_qx_err(CKR_SESSION_HANDLE_INVALID));
    // A second load finalises the first: initialising again then succeeds.
    ASSERT_EQ(m.Load(lib.c_str()), 0);
    // Had the first load stayed initialised, the module would answer
    // CKR_CRYPTOKI_ALREADY_INITIALIZED here.
    EXPECT_EQ(m.GetFunctionList()->C_Initialize(nullptr), CKR_OK);
}
