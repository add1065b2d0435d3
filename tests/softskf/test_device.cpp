// Devices: enumeration, DEVINFO layout, device authentication, removal, plug events,
// handle checks, name safety and the build variants.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SoftSkfFixture.h"

using namespace skftest;

namespace {

// Reads a list of NUL-terminated names that ends with an empty name. For "A1\0B2\0\0" and size 7
// it takes "A1" at 0 and "B2" at 3, then stops at the NUL at 6. Each name is read up to its own
// NUL, so size bounds where a name may start, not where it ends.
std::vector<std::string> splitList(const char* buf, ULONG size) {
    std::vector<std::string> out;
    const char* p = buf;
    while (p < buf + size && *p) {
        out.emplace_back(p);
        p += out.back().size() + 1;
    }
    return out;
}

// The store keeps a device in a folder named after its serial in hex. Tests that delete or inspect
// that folder behind the library's back build the path with this.
std::string hexName(const std::string& s) { return hex(s.data(), s.size()); }

class SoftSkfDevice : public qxtest::HomeTest {
protected:
    const Api& a = skf();
    // "tokens/" is appended directly, so home.path() has to end in a slash.
    std::string tokens() const { return home.path() + "tokens/"; }
};

}  // namespace

TEST_F(SoftSkfDevice, EnumDevListsPresentDevicesWithSizeProtocol) {
    // Starts at a value other than the expected one, so a call that leaves size untouched fails
    // the check.
    ULONG size = 99;
    ASSERT_EQ(a.SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 1u) << "an empty list is the single terminator";

    ASSERT_EQ(a.CreateDevice("B2", "second", kDevKey), SAR_OK);
    // Created after B2 but expected before it below: the list is ordered by name, not by creation.
    ASSERT_EQ(a.CreateDevice("A1", "first", kDevKey), SAR_OK);
    ASSERT_EQ(a.SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    // Two names of two characters with a NUL each, plus the closing NUL: 3 + 3 + 1 = 7.
    EXPECT_EQ(size, 7u);   // "A1\0B2\0\0"

    // Four bytes would hold "A1" and its NUL but not the whole list. The call has to refuse and
    // still report the 7 bytes it needs.
    char small[4];
    ULONG smallSize = sizeof small;
    EXPECT_EQ(a.SKF_EnumDev(TRUE, small, &smallSize), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(smallSize, 7u);

    char buf[64];
    // Filled with a non-zero byte so that both closing NULs must come from the call and not from a
    // buffer that happened to be zero.
    std::memset(buf, 'x', sizeof buf);
    size = sizeof buf;
    ASSERT_EQ(a.SKF_EnumDev(TRUE, buf, &size), SAR_OK);
    // The explicit lengths matter: without them both strings would end at the first NUL and B2
    // would go unchecked.
    EXPECT_EQ(std::string(buf, size), std::string("A1\0B2\0\0", 7));

    EXPECT_EQ(a.CreateDevice("A1", "again", kDevKey), SAR_FILE_ALREADY_EXIST);
    ULONG state = 9;
    EXPECT_EQ(a.SKF_GetDevState("A1", &state), SAR_OK);
    EXPECT_EQ(state, DEV_PRESENT_STATE);
    // An unknown serial is not an error here. The call succeeds and the answer is in the state,
    // unlike SKF_ConnectDev, which fails for a missing device.
    EXPECT_EQ(a.SKF_GetDevState("nope", &state), SAR_OK);
    EXPECT_EQ(state, DEV_ABSENT_STATE);
}

TEST_F(SoftSkfDevice, DevInfoCarriesSerialAndAuthAlgorithmAtTheirOffsets) {
    // This serial has exactly 31 characters, the longest that still leaves room for the terminator
    // in a 32-byte field.
    ASSERT_EQ(a.CreateDevice("SN-offset-31-characters-long-xx", "Lbl", kDevKey), SAR_OK);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(a.SKF_ConnectDev("SN-offset-31-characters-long-xx", &dev), SAR_OK);
    // The answer is read back as plain bytes at fixed offsets, so a change of field order or
    // padding in DEVINFO shows up even though library and test share the declaration. The 0xCC
    // fill proves that the terminator at 162 + 31 = 193 was written.
    unsigned char raw[294];
    std::memset(raw, 0xCC, sizeof raw);
    ASSERT_EQ(a.SKF_GetDevInfo(dev, reinterpret_cast<DEVINFO*>(raw)), SAR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 162)), "SN-offset-31-characters-long-xx");
    EXPECT_EQ(raw[162 + 31], 0) << "the serial stays terminated inside its 32 bytes";
    uint32_t alg;
    // Copied out rather than read through a pointer, because offset 210 is not a multiple of four.
    std::memcpy(&alg, raw + 210, 4);
    EXPECT_EQ(alg, SGD_SM4_ECB);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 130)), "Lbl");   // Label

    ASSERT_EQ(a.SKF_SetLabel(dev, "Renamed"), SAR_OK);
    DEVINFO info;
    ASSERT_EQ(a.SKF_GetDevInfo(dev, &info), SAR_OK);
    EXPECT_STREQ(info.Label, "Renamed");
    // The label has 36 characters, over the limit of 31 plus terminator, and is refused with an
    // error instead of being cut.
    EXPECT_EQ(a.SKF_SetLabel(dev, "a-label-that-is-longer-than-31-chars"), SAR_NAMELENERR);
    EXPECT_EQ(a.SKF_CheckAnKe(dev), SAR_OK);
    EXPECT_EQ(a.SKF_DisConnectDev(dev), SAR_OK);
    // A handle closed by its owner is invalid. That is a different answer from SAR_DEVICE_REMOVED,
    // which handles give when the device itself has gone.
    EXPECT_EQ(a.SKF_GetDevInfo(dev, &info), SAR_INVALIDHANDLEERR);
}

TEST_F(SoftSkfDevice, DeviceAuthenticationGuardsApplicationChanges) {
    ASSERT_EQ(a.CreateDevice("SN1", nullptr, kDevKey), SAR_OK);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(a.SKF_ConnectDev("SN1", &dev), SAR_OK);
    HAPPLICATION app = nullptr;
    EXPECT_EQ(a.SKF_CreateApplication(dev, "A", kAdminPin, 6, kUserPin, 6, SECURE_USER_ACCOUNT, &app),
              SAR_USER_NOT_LOGGED_IN);

    BYTE wrong[16];
    std::memcpy(wrong, kDevKey, 16);
    // One flipped bit in the last byte is enough to make the key wrong, so a comparison of only
    // part of the answer would be caught.
    wrong[15] ^= 1;
    EXPECT_EQ(devAuth(a, dev, wrong), SAR_FAIL);
    // The failed attempt must leave the connection as unauthenticated as it was before.
    EXPECT_EQ(a.SKF_CreateApplication(dev, "A", kAdminPin, 6, kUserPin, 6, SECURE_USER_ACCOUNT, &app),
              SAR_USER_NOT_LOGGED_IN);

    // An answer is good for the random it was made from, once.
    BYTE anything[16] = {0};
    EXPECT_EQ(a.SKF_DevAuth(dev, anything, 16), SAR_FAIL) << "no random asked for";
    ASSERT_EQ(devAuth(a, dev), SAR_OK);
    ASSERT_EQ(a.SKF_CreateApplication(dev, "A", kAdminPin, 6, kUserPin, 6, SECURE_USER_ACCOUNT, &app), SAR_OK);
    EXPECT_EQ(a.SKF_CreateApplication(dev, "A", kAdminPin, 6, kUserPin, 6, SECURE_USER_ACCOUNT, &app),
              SAR_APPLICATION_EXISTS);

    // A new device key replaces the old one.
    BYTE newKey[16];
    // The bytes A0 to AF. They have to differ from kDevKey, or the check below that the old key is
    // refused would mean nothing.
    for (int i = 0; i < 16; ++i) newKey[i] = static_cast<BYTE>(0xA0 + i);
    // Runs on the connection that authenticated with the old key above; the new key is then tried
    // on a second connection.
    ASSERT_EQ(a.SKF_ChangeDevAuthKey(dev, newKey, 16), SAR_OK);
    DEVHANDLE dev2 = nullptr;
    ASSERT_EQ(a.SKF_ConnectDev("SN1", &dev2), SAR_OK);
    EXPECT_EQ(a.SKF_DeleteApplication(dev2, "A"), SAR_USER_NOT_LOGGED_IN) << "authentication is per connection";
    EXPECT_EQ(devAuth(a, dev2, kDevKey), SAR_FAIL);
    ASSERT_EQ(devAuth(a, dev2, newKey), SAR_OK);
    EXPECT_EQ(a.SKF_DeleteApplication(dev2, "A"), SAR_OK);
    // Once deleted, the application is reported as missing by a second delete and by an open
    // alike.
    EXPECT_EQ(a.SKF_DeleteApplication(dev2, "A"), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(a.SKF_OpenApplication(dev2, "A", &app), SAR_APPLICATION_NOT_EXISTS);
    a.SKF_DisConnectDev(dev2);
    a.SKF_DisConnectDev(dev);
}

TEST_F(SoftSkfDevice, RemovedFolderAnswersDeviceRemovedOnEveryHandle) {
    ASSERT_EQ(a.CreateDevice("GONE", nullptr, kDevKey), SAR_OK);
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    ASSERT_EQ(a.SKF_ConnectDev("GONE", &dev), SAR_OK);
    ASSERT_EQ(devAuth(a, dev), SAR_OK);
    // From here to the key pair the test builds one open handle of each level, device, application
    // and container, so that the removal can be checked through all three.
    ASSERT_EQ(a.SKF_CreateApplication(dev, "App", kAdminPin, 5, kUserPin, 5, SECURE_ANYONE_ACCOUNT, &app), SAR_OK);
    ULONG retry;
    ASSERT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), SAR_OK);
    ASSERT_EQ(a.SKF_CreateContainer(app, "C", &con), SAR_OK);
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(a.SKF_GenECCKeyPair(con, SGD_SM2_1, &pub), SAR_OK);

    // Pulled out from under the open handles, as a test or a user would.
    ASSERT_EQ(qxtest::run("rm -rf '" + tokens() + hexName("GONE") + "'"), 0);

    DEVINFO info;
    BYTE digest[32] = {1};
    ECCSIGNATUREBLOB sig;
    // Matches the buffer, so that a complaint about size cannot take the place of the removal
    // error.
    ULONG size = 1024;
    char buf[1024];
    EXPECT_EQ(a.SKF_GetDevInfo(dev, &info), SAR_DEVICE_REMOVED);
    EXPECT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), SAR_DEVICE_REMOVED);
    EXPECT_EQ(a.SKF_EnumContainer(app, buf, &size), SAR_DEVICE_REMOVED);
    EXPECT_EQ(a.SKF_ECCSignData(con, digest, 32, &sig), SAR_DEVICE_REMOVED);
    EXPECT_EQ(a.SKF_CreateFile(app, "f", 4, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_DEVICE_REMOVED);
    // Checked after the SKF_CreateFile attempt above: a write through a stale handle must not
    // bring the folder back. "test -e" exits with 0 when the path exists.
    EXPECT_FALSE(qxtest::run("test -e '" + tokens() + hexName("GONE") + "'") == 0) << "nothing re-created";

    // A new device under the same serial is another device for the old handles.
    ASSERT_EQ(a.CreateDevice("GONE", nullptr, kDevKey), SAR_OK);
    // The serial and therefore the folder name are the same again, so a handle that only looked
    // for the folder would wrongly come back to life.
    EXPECT_EQ(a.SKF_GetDevInfo(dev, &info), SAR_DEVICE_REMOVED);
    DEVHANDLE fresh = nullptr;
    ASSERT_EQ(a.SKF_ConnectDev("GONE", &fresh), SAR_OK);
    EXPECT_EQ(a.SKF_GetDevInfo(fresh, &info), SAR_OK);
    // The application belonged to the deleted device; the new one starts empty.
    EXPECT_EQ(a.SKF_OpenApplication(fresh, "App", &app), SAR_APPLICATION_NOT_EXISTS);

    ASSERT_EQ(a.RemoveDevice("GONE"), SAR_OK);
    // Removal through the library gives open handles the same answer as deleting the folder by
    // hand.
    EXPECT_EQ(a.SKF_GetDevInfo(fresh, &info), SAR_DEVICE_REMOVED);
    EXPECT_EQ(a.SKF_ConnectDev("GONE", &fresh), SAR_DEVICE_REMOVED);
    EXPECT_EQ(a.RemoveDevice("GONE"), SAR_DEVICE_REMOVED);
}

namespace {

// Outcome of one wait. The name is left empty when rv is not SAR_OK, since the buffer then holds
// nothing to rely on.
struct Event {
    ULONG rv;
    std::string name;
    ULONG type;
};

// A waiting thread whose first wait is released by a cancel, so that its view of the
// present devices is taken before the test changes anything. The waits for events begin
// at go(), after the last cancel of the priming has returned.
class Waiter {
public:
    // Returns once the priming wait has ended, so first() can be read straight away. The Api
    // object is held by reference and must outlive the waiter.
    Waiter(const Api& a, int events) : m_a(a) {
        // Started in the constructor body, not in the initializer list: m_thread is declared
        // before the flags and the vector that the lambda uses, so they would not be initialized
        // yet.
        m_thread = std::thread([this, events] {
            char name[256];
            ULONG len = sizeof name, ev = 0;
            // The result is stored before m_primed is set. The constructor waits for that flag,
            // which makes the plain m_first readable afterwards.
            m_first = m_a.SKF_WaitForDevEvent(name, &len, &ev);
            m_primed = true;
            while (!m_go) std::this_thread::yield();
            for (int i = 0; i < events; ++i) {
                // len is both input and output: the call overwrites the capacity with the length
                // of the name, so it is set again for each wait.
                len = sizeof name;
                ev = 0;
                ULONG rv = m_a.SKF_WaitForDevEvent(name, &len, &ev);
                m_events.push_back({rv, rv == SAR_OK ? std::string(name) : std::string(), ev});
                // An error ends the loop early, so fewer recorded events than requested tells the
                // test that a wait failed.
                if (rv != SAR_OK) break;
            }
        });
        // Cancels again and again because a single cancel could come before the thread has entered
        // its wait and then release nothing.
        while (!m_primed) {
            m_a.SKF_CancelWaitForDevEvent();
            std::this_thread::yield();
        }
    }
    // Sets m_go first, because the thread would otherwise spin on it and the join would not
    // return. This covers tests that leave early through an ASSERT; after join() the thread is no
    // longer joinable and nothing is left to do.
    ~Waiter() {
        m_go = true;
        if (m_thread.joinable()) m_thread.join();
    }
    void go() { m_go = true; }
    // Blocks until the thread has its events or an error. m_events has no lock, so it is read here
    // only after the thread has ended. Call it once.
    std::vector<Event> join() {
        m_go = true;
        m_thread.join();
        return m_events;
    }
    ULONG first() const { return m_first; }

private:
    const Api& m_a;
    std::thread m_thread;
    std::atomic<bool> m_primed{false};
    std::atomic<bool> m_go{false};
    ULONG m_first = 0;
    std::vector<Event> m_events;
};

}  // namespace

TEST_F(SoftSkfDevice, InsertAndRemoveWakeTheWaitAndCancelReleasesIt) {
    // Exists before the waiter takes its view, so it must not be reported as inserted; only its
    // removal counts.
    ASSERT_EQ(a.CreateDevice("OLD", nullptr, kDevKey), SAR_OK);
    // Three events are awaited: NEW inserted, NEW removed, OLD removed.
    Waiter w(a, 3);
    EXPECT_EQ(w.first(), SAR_NOT_EVENTERR) << "a cancel releases a blocked wait with an error";
    w.go();
    ASSERT_EQ(a.CreateDevice("NEW", nullptr, kDevKey), SAR_OK);
    // Nothing waits for the thread between the two calls. Both events must be reported in order
    // even if NEW has already gone when the next wait begins.
    ASSERT_EQ(a.RemoveDevice("NEW"), SAR_OK);
    // Deleted by hand and not through RemoveDevice, so the library has to notice the change in the
    // store itself.
    ASSERT_EQ(qxtest::run("rm -rf '" + tokens() + hexName("OLD") + "'"), 0);
    std::vector<Event> ev = w.join();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].rv, SAR_OK);
    EXPECT_EQ(ev[0].name, "NEW");
    EXPECT_EQ(ev[0].type, SKF_DEV_EVENT_INSERTED);
    EXPECT_EQ(ev[1].name, "NEW");
    EXPECT_EQ(ev[1].type, SKF_DEV_EVENT_REMOVED);
    EXPECT_EQ(ev[2].name, "OLD");
    EXPECT_EQ(ev[2].type, SKF_DEV_EVENT_REMOVED);
}

TEST_F(SoftSkfDevice, CancelModesForCallersTests) {
    // "release": the wait comes back as a success without an event.
    ASSERT_EQ(a.Control("{\"cancelMode\":\"release\"}"), SAR_OK);
    {
        // With no events requested the thread ends after the priming, which is all this case
        // needs.
        Waiter w(a, 0);
        EXPECT_EQ(w.first(), SAR_OK);
    }
    // "ignore": cancels do not end the wait; only a device event does.
    ASSERT_EQ(a.Control("{\"cancelMode\":\"error\"}"), SAR_OK);
    // Primed while cancels still end a wait. Under "ignore" the constructor would go on cancelling
    // without ever getting the first wait back.
    Waiter w(a, 1);
    ASSERT_EQ(a.Control("{\"cancelMode\":\"ignore\"}"), SAR_OK);
    w.go();
    // Each cancel is accepted but must not end the wait. If one did, the single recorded event
    // would not be the insertion of WAKE.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(a.SKF_CancelWaitForDevEvent(), SAR_OK);
    ASSERT_EQ(a.CreateDevice("WAKE", nullptr, kDevKey), SAR_OK);
    std::vector<Event> ev = w.join();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].rv, SAR_OK);
    EXPECT_EQ(ev[0].type, SKF_DEV_EVENT_INSERTED);
    EXPECT_EQ(ev[0].name, "WAKE");
    EXPECT_EQ(a.Control("{\"cancelMode\":\"sometimes\"}"), SAR_INVALIDPARAMERR);
    // Puts back the mode in which a cancel ends a wait with SAR_NOT_EVENTERR, as the test of
    // insert and remove expects.
    ASSERT_EQ(a.Control("{\"cancelMode\":\"error\"}"), SAR_OK);
}

TEST_F(SoftSkfDevice, MadeUpAndMismatchedHandlesAreRefused) {
    ASSERT_EQ(a.CreateDevice("H", nullptr, kDevKey), SAR_OK);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(a.SKF_ConnectDev("H", &dev), SAR_OK);
    // A null, an arbitrary number and the address of a real variable. The last one is readable
    // memory, so the refusal cannot depend on the address being unmapped.
    HANDLE bogus[] = {nullptr, reinterpret_cast<HANDLE>(0x1234), reinterpret_cast<HANDLE>(&dev)};
    for (HANDLE h : bogus) {
        DEVINFO info;
        ULONG size = 0, retry = 0, type = 0;
        BYTE b[32];
        ECCSIGNATUREBLOB sig;
        EXPECT_EQ(a.SKF_GetDevInfo(h, &info), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(a.SKF_EnumApplication(h, nullptr, &size), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(a.SKF_VerifyPIN(h, USER_TYPE, kUserPin, &retry), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(a.SKF_GetContainerType(h, &type), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(a.SKF_ECCSignData(h, b, 32, &sig), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(a.SKF_DigestUpdate(h, b, 32), SAR_INVALIDHANDLEERR);
        // The releasing calls must refuse as well, instead of freeing something they never handed
        // out.
        EXPECT_EQ(a.SKF_CloseHandle(h), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(a.SKF_DisConnectDev(h), SAR_INVALIDHANDLEERR);
    }
    // A device handle is not an application handle.
    ULONG retry = 0;
    // The handle is live but of the wrong kind, so a lookup has to compare the type and not just
    // find the value.
    EXPECT_EQ(a.SKF_VerifyPIN(dev, USER_TYPE, kUserPin, &retry), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(a.SKF_Transmit(dev, nullptr, 0, nullptr, nullptr), SAR_NOTSUPPORTYETERR);
    // SKF_CloseHandle also releases a device handle.
    EXPECT_EQ(a.SKF_CloseHandle(dev), SAR_OK);
    DEVINFO info;
    EXPECT_EQ(a.SKF_GetDevInfo(dev, &info), SAR_INVALIDHANDLEERR);
}

TEST_F(SoftSkfDevice, CallerNamesNeverBecomePaths) {
    // Serial, application, file and container names below all contain path syntax. They must be
    // accepted as plain names and still stay inside the device's folder on disk.
    const char* serial = "../../escape";
    ASSERT_EQ(a.CreateDevice(serial, nullptr, kDevKey), SAR_OK);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(a.SKF_ConnectDev(serial, &dev), SAR_OK);
    ASSERT_EQ(devAuth(a, dev), SAR_OK);
    HAPPLICATION app = nullptr;
    ASSERT_EQ(a.SKF_CreateApplication(dev, "../../../app", kAdminPin, 5, kUserPin, 5, SECURE_ANYONE_ACCOUNT, &app),
              SAR_OK);
    ULONG retry;
    ASSERT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), SAR_OK);
    ASSERT_EQ(a.SKF_CreateFile(app, "../../x", 8, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
    ASSERT_EQ(a.SKF_CreateFile(app, "/etc/passwd", 8, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
    HCONTAINER con = nullptr;
    ASSERT_EQ(a.SKF_CreateContainer(app, "..", &con), SAR_OK);

    std::string devDir = tokens() + hexName(serial) + "/";
    for (const std::string& f : filesUnder(home.path())) {
        // Log files are kept outside the device folder, so the prefix check below does not apply
        // to them.
        if (f.find("/log/") != std::string::npos) continue;
        // compare over the length of devDir is a "starts with" test: each remaining file must lie
        // in the folder named by the hex serial.
        EXPECT_EQ(f.compare(0, devDir.size(), devDir), 0) << f;
        EXPECT_EQ(f.find("/../"), std::string::npos) << f;
    }
    char buf[256];
    ULONG size = sizeof buf;
    ASSERT_EQ(a.SKF_EnumFiles(app, buf, &size), SAR_OK);
    // The names come back exactly as given, so whatever form they take on disk has to be
    // reversible.
    EXPECT_EQ(splitList(buf, size), (std::vector<std::string>{"../../x", "/etc/passwd"}));
    // The previous call replaced size with the length of its list, so the capacity is set again.
    size = sizeof buf;
    ASSERT_EQ(a.SKF_EnumApplication(dev, buf, &size), SAR_OK);
    EXPECT_EQ(splitList(buf, size), (std::vector<std::string>{"../../../app"}));
    a.SKF_CloseContainer(con);
    a.SKF_CloseApplication(app);
    a.SKF_DisConnectDev(dev);
}

TEST(SoftSkfVariants, VariantsLeaveOutWhatTheirNamesSay) {
    // These tests do not use the fixture, so they create their own home before any module touches
    // the store.
    qxtest::TempHome home;
    const Api& full = load("softskf.so");
    const Api& noAnKe = load("softskf_nocheckanke.so");
    const Api& enumOnly = load("softskf_enumonly.so");
    ASSERT_NE(full.SKF_CheckAnKe, nullptr);
    EXPECT_NE(full.SKF_Transmit, nullptr);
    EXPECT_NE(full.SKF_PrvKeyDecrypt, nullptr);
    EXPECT_NE(full.SKF_RSADecrypt, nullptr);
    // A null member stands for a function the module does not offer. SKF_MacFinal is checked next
    // to it to show that the rest is still there.
    EXPECT_EQ(noAnKe.SKF_CheckAnKe, nullptr);
    EXPECT_NE(noAnKe.SKF_MacFinal, nullptr);
    EXPECT_NE(enumOnly.SKF_EnumDev, nullptr);
    EXPECT_EQ(enumOnly.SKF_ConnectDev, nullptr);
    // Separate modules, one store.
    ASSERT_EQ(full.CreateDevice("SHARED", nullptr, kDevKey), SAR_OK);
    char buf[64];
    ULONG size = sizeof buf;
    // Created through one module and listed through another, so the list must come from the store
    // on disk and not from memory inside a module.
    ASSERT_EQ(enumOnly.SKF_EnumDev(TRUE, buf, &size), SAR_OK);
    EXPECT_STREQ(buf, "SHARED");
}

TEST(SoftSkfTool, CreatesListsAndRemovesDevices) {
    qxtest::TempHome home;
    std::string tool = qxtest::moduleDir() + "softskf-tool";
    std::string out;
    // The key is given as 32 hex digits, 16 bytes.
    EXPECT_EQ(qxtest::run(tool + " create TOOL1 Label 00112233445566778899aabbccddeeff"), 0);
    EXPECT_EQ(qxtest::run(tool + " list", &out), 0);
    EXPECT_EQ(out, "TOOL1\n");
    // The serial is taken, so the tool must exit with an error. Its message is expected and is
    // kept out of the test output.
    EXPECT_NE(qxtest::run(tool + " create TOOL1 Label 00112233445566778899aabbccddeeff 2>/dev/null"), 0);
    EXPECT_NE(qxtest::run(tool + " create TOOL2 Label 0011 2>/dev/null"), 0) << "a short key is refused";
    EXPECT_EQ(qxtest::run(tool + " remove TOOL1"), 0);
    EXPECT_EQ(qxtest::run(tool + " list", &out), 0);
    // Also shows that the refused TOOL2 left nothing behind. The same string is passed to run
    // again, so run has to replace its content and not append to it.
    EXPECT_EQ(out, "");
}
