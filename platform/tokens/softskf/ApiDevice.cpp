// Devices: enumeration, connection, information, device authentication, plug events, and
// the vendor calls that create and remove a device.
#include "SoftSkfInternal.h"
#include "SoftSkf.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

namespace softskf {

namespace {

// Written into each record that SOFTSKF_CreateDevice builds, and passed by SKF_GetDevInfo as the
// fallback for the manufacturer and issuer of a record.
const char* kMaker = "QXCertBase";

// The length is counted in bytes, without the terminating null; a null pointer and an empty string
// both fail.
bool validName(const char* s, size_t maxLen) {
    if (!s) return false;
    size_t n = std::strlen(s);
    return n >= 1 && n <= maxLen;
}

// The copy stops at width - 1, so the last byte stays zero and the field is a terminated string
// whatever the length of the text: a 32-byte field takes at most 31 bytes. The width must be at
// least 1, or width - 1 wraps.
void copyField(CHAR* field, size_t width, const std::string& text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

// Plug events. Each waiting thread compares the present devices with what it last saw;
// a cancel releases the waits that were blocked when it came.
struct Events {
    // Guards cancelGen and mode; both are read and written only while it is held.
    std::mutex mu;
    std::condition_variable cv;
    // Goes up by one for a cancel. A wait compares it with the value it took on entry, so a cancel
    // made before the wait began does not end it.
    uint64_t cancelGen = 0;
    std::string mode = "error";
};
// The object is allocated once and never freed, so a thread still waiting while the process shuts
// down does not touch a destroyed mutex or condition variable.
Events& events() {
    static Events* e = new Events;
    return *e;
}
// What one waiting thread has seen: the devices it reported present, and an inotify
// watch on the tokens folder so that changes made while the thread is not waiting (even
// a device that comes and goes) are reported in order. A periodic comparison with the
// folder catches what the watch cannot (a device folder filled in after its creation).
struct WaitState {
    bool init = false;
    // Changed by reported() and not by next(), so a change that could not be handed to the caller
    // is found again on the next call.
    std::set<std::string> seen;
    // Stays -1 when the watch cannot be set up; next() then works from the folder comparison
    // alone.
    int fd = -1;
    std::deque<std::pair<std::string, bool>> queue;   // serial, inserted
    ~WaitState() {
        if (fd >= 0) ::close(fd);
    }
    // Runs on a thread's first wait. The devices found here count as already seen, so only later
    // changes are reported.
    void start() {
        std::string root = tokensRoot();
        makeDir(root);
        fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // The watch is set before the folder is listed. A device that arrives between the two
        // steps is then both queued and in seen, and next() drops the duplicate; in the opposite
        // order a change in the gap would leave no queued event.
        if (fd >= 0 && ::inotify_add_watch(fd, root.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
            ::close(fd);
            fd = -1;
        }
        std::vector<std::string> now = presentDevices();
        seen = std::set<std::string>(now.begin(), now.end());
        init = true;
    }
    void drain() {
        if (fd < 0) return;
        // The buffer is aligned because its bytes are read as inotify_event structures, and it is
        // far larger than one event with the longest file name, which read() needs in order to
        // succeed.
        alignas(struct inotify_event) char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            // The descriptor is non-blocking, so an empty queue ends the loop with an error return
            // instead of stopping the thread.
            if (n <= 0) return;
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<struct inotify_event*>(p);
                // Events vary in length: the name follows the fixed part and len counts its
                // padding too. The pointer moves on before the checks below, so that continue goes
                // to the next event.
                p += sizeof(struct inotify_event) + e->len;
                std::string serial;
                // Device folders are named by the hex form of the serial. Events without a name,
                // events for plain files and names that do not decode are passed over.
                if (!e->len || !(e->mask & IN_ISDIR) || !fromHex(e->name, serial) || serial.empty()) continue;
                if (e->mask & IN_MOVED_TO) {
                    queue.emplace_back(serial, true);   // devices are renamed into place whole
                } else if (e->mask & IN_CREATE) {
                    // A folder made in place counts only if its record is already there. If the
                    // record comes later, the comparison in next() finds the device.
                    if (pathExists(tokensRoot() + e->name + "/device.json")) queue.emplace_back(serial, true);
                } else if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
                    queue.emplace_back(serial, false);
                }
            }
        }
    }
    // The next change not yet reported, if any (left pending until reported).
    bool next(std::string& name, bool& inserted) {
        drain();
        // Queued changes come before the folder comparison, so a quick removal and return is told
        // as two events. With A in seen and the queue holding A removed, A inserted, the first
        // call gives the removal and, once that is reported, the next gives the insertion.
        while (!queue.empty()) {
            const auto& q = queue.front();
            // A queued change counts only if it differs from what the caller was last told. An
            // insertion of a device already in seen, or a removal of one not in it, is dropped.
            if (q.second != (seen.count(q.first) != 0)) {
                name = q.first;
                inserted = q.second;
                return true;
            }
            queue.pop_front();
        }
        // Reached only with an empty queue. The present devices are compared with seen in both
        // directions, insertions first, and one difference is returned for each call.
        std::vector<std::string> now = presentDevices();
        std::set<std::string> cur(now.begin(), now.end());
        for (const std::string& s : cur)
            if (!seen.count(s)) {
                name = s;
                inserted = true;
                return true;
            }
        for (const std::string& s : seen)
            if (!cur.count(s)) {
                name = s;
                inserted = false;
                return true;
            }
        return false;
    }
    // To be called only after the caller has received the event; it brings seen up to date, which
    // keeps next() from returning the same change again.
    void reported(const std::string& name, bool inserted) {
        if (inserted)
            seen.insert(name);
        else
            seen.erase(name);
        // The change may have come from the folder comparison, in which case the queue has no
        // matching entry at its front and nothing is removed.
        if (!queue.empty() && queue.front().first == name && queue.front().second == inserted) queue.pop_front();
    }
};
// Each thread has its own view, so one plug event is reported to every thread that waits, not just
// to the first. The destructor closes the watch when the thread ends.
thread_local WaitState t_wait;

}  // namespace

// The mode is read when a cancel is made and again when a wait wakes, so a change also affects
// waits already blocked. "ignore" and "release" are treated specially; any other text acts as
// "error".
void setCancelMode(const std::string& mode) {
    Events& e = events();
    std::lock_guard<std::mutex> g(e.mu);
    e.mode = mode;
}

namespace {

ULONG connectByName(const char* name, std::shared_ptr<DevObj>& out) {
    std::string serial = name;
    std::string dir = deviceDir(serial);
    DevLock lock;
    ULONG rv = lock.acquire(dir);
    if (rv) return rv;
    sweepIfNeeded(dir);
    Json::Value rec;
    if (!readJsonFile(dir + "device.json", rec)) return SAR_DEVICE_REMOVED;
    auto dev = std::make_shared<DevObj>();
    dev->serial = serial;
    dev->dir = dir;
    dev->instance = jStr(rec, "instance");
    out = std::move(dev);
    return SAR_OK;
}

// The device key of a device record, 16 bytes, or empty.
SecBytes devAuthKey(const Json::Value& rec) {
    std::string raw;
    // Sixteen bytes are 32 hex digits in the record. Bad hex and a wrong length both give the
    // empty result, which callers treat as having no key.
    if (!fromHex(jStr(rec, "devAuthKey"), raw) || raw.size() != 16) return SecBytes();
    SecBytes k(raw.begin(), raw.end());
    // The string would leave the key bytes in freed memory, so they are wiped once copied.
    OPENSSL_cleanse(&raw[0], raw.size());
    return k;
}

}  // namespace

}  // namespace softskf

using namespace softskf;

// ---------------------------------------------------------------------------------------
// Events

SOFTSKF_EXPORT ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_WaitForDevEvent");
        t.arg("nameLen", pulDevNameLen ? *pulDevNameLen : 0);
        if (t.fault()) return t.fault();
        if (!pulDevNameLen || !pulEvent) return t.ret(SAR_INVALIDPARAMERR);
        Events& e = events();
        uint64_t gen;
        {
            std::lock_guard<std::mutex> g(e.mu);
            gen = e.cancelGen;
        }
        if (!t_wait.init) t_wait.start();
        for (;;) {
            std::string name;
            bool inserted = false;
            if (t_wait.next(name, inserted)) {
                ULONG ev = inserted ? SKF_DEV_EVENT_INSERTED : SKF_DEV_EVENT_REMOVED;
                ULONG need = static_cast<ULONG>(name.size() + 1);
                if (!szDevName || *pulDevNameLen < need) {
                    *pulDevNameLen = need;   // the event stays pending for the next call
                    return t.ret(SAR_BUFFER_TOO_SMALL);
                }
                std::memcpy(szDevName, name.c_str(), need);
                *pulDevNameLen = need;
                *pulEvent = ev;
                t_wait.reported(name, inserted);
                if (!inserted) dropLogins(&name);
                t.arg("event", ev);
                return t.ret(SAR_OK);
            }
            std::unique_lock<std::mutex> lk(e.mu);
            e.cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return e.cancelGen != gen; });
            if (e.cancelGen != gen) {
                if (e.mode == "release") {
                    *pulEvent = 0;
                    if (szDevName && *pulDevNameLen > 0) szDevName[0] = '\0';
                    *pulDevNameLen = 0;
                    return t.ret(SAR_OK);
                }
                return t.ret(SAR_NOT_EVENTERR);
            }
        }
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_CancelWaitForDevEvent(void) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_CancelWaitForDevEvent");
        if (t.fault()) return t.fault();
        Events& e = events();
        {
            std::lock_guard<std::mutex> g(e.mu);
            // With cancelGen at 4, blocked waits hold 4 and end when it becomes 5; a wait started
            // afterwards takes 5 and is not affected. In "ignore" mode the number stays, so the
            // threads woken below go back to waiting.
            if (e.mode != "ignore") e.cancelGen++;
        }
        e.cv.notify_all();
        return t.ret(SAR_OK);
    });
}

// ---------------------------------------------------------------------------------------
// Enumeration and connection

SOFTSKF_EXPORT ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_EnumDev");
        t.arg("present", static_cast<uint64_t>(bPresent)).arg("buf", szNameList ? 1 : 0).arg("size", pulSize ? *pulSize : 0);
        if (t.fault()) return t.fault();
        // Every device the driver knows is a present one: absent devices have no folder.
        return t.ret(putNameList(presentDevices(), szNameList, pulSize));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_ConnectDev(LPCSTR szName, DEVHANDLE* phDev) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_ConnectDev");
        t.arg("name", szName);
        if (t.fault()) return t.fault();
        if (!szName || !phDev || !*szName) return t.ret(SAR_INVALIDPARAMERR);
        std::shared_ptr<DevObj> dev;
        // The name is the device's serial, and each successful call makes a new DevObj.
        // Authentication state, the last random and the held lock therefore belong to one
        // connection and are not shared between handles.
        ULONG rv = connectByName(szName, dev);
        if (rv) return t.ret(rv);
        *phDev = registerObj(dev);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_DisConnectDev");
        if (t.fault()) return t.fault();
        // The type is checked before the drop, so a key or application handle passed here is
        // refused and stays valid.
        if (!findAs<DevObj>(hDev, HType::Dev)) return t.ret(SAR_INVALIDHANDLEERR);
        dropObj(hDev);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_GetDevState(LPCSTR szDevName, ULONG* pulDevState) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_GetDevState");
        if (t.fault()) return t.fault();
        // An unknown or empty name is not an error: the call succeeds and reports the device as
        // absent.
        if (!szDevName || !pulDevState) return t.ret(SAR_INVALIDPARAMERR);
        *pulDevState = (*szDevName && pathExists(deviceDir(szDevName) + "device.json")) ? DEV_PRESENT_STATE
                                                                                       : DEV_ABSENT_STATE;
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPCSTR szLabel) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_SetLabel");
        if (t.fault()) return t.fault();
        auto dev = findAs<DevObj>(hDev, HType::Dev);
        if (!dev) return t.ret(SAR_INVALIDHANDLEERR);
        if (!szLabel) return t.ret(SAR_INVALIDPARAMERR);
        // The limit is in bytes, not characters, so a label in a multi-byte encoding holds fewer
        // characters.
        if (std::strlen(szLabel) > 31) return t.ret(SAR_NAMELENERR);
        // The whole record is read, changed and written back, so the device lock has to cover all
        // three steps; without it two writers could each undo the other's change. The device is
        // checked after the lock is taken because it may be removed during the wait.
        DevLock lock;
        ULONG rv = lock.acquire(dev->dir);
        if (!rv) rv = checkDev(*dev);
        if (rv) return t.ret(rv);
        Json::Value rec;
        if (!readJsonFile(dev->dir + "device.json", rec)) return t.ret(SAR_DEVICE_REMOVED);
        rec["label"] = szLabel;
        return t.ret(writeJsonFile(dev->dir + "device.json", rec) ? SAR_OK : ioFail(SAR_WRITEFILEERR));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_GetDevInfo");
        if (t.fault()) return t.fault();
        auto dev = findAs<DevObj>(hDev, HType::Dev);
        if (!dev) return t.ret(SAR_INVALIDHANDLEERR);
        if (!pDevInfo) return t.ret(SAR_INVALIDPARAMERR);
        Json::Value rec;
        // A record with another instance belongs to a device created later under the same serial,
        // so this handle's device is gone.
        if (!readJsonFile(dev->dir + "device.json", rec) || jStr(rec, "instance") != dev->instance)
            return t.ret(SAR_DEVICE_REMOVED);
        // Filled in a zeroed local and copied out at the end, so padding bytes are defined and the
        // caller's structure is untouched when the call fails.
        DEVINFO info;
        std::memset(&info, 0, sizeof info);
        info.Version = {1, 0};
        copyField(info.Manufacturer, sizeof info.Manufacturer, jStr(rec, "manufacturer", kMaker));
        copyField(info.Issuer, sizeof info.Issuer, jStr(rec, "issuer", kMaker));
        copyField(info.Label, sizeof info.Label, jStr(rec, "label"));
        copyField(info.SerialNumber, sizeof info.SerialNumber, dev->serial);
        info.HWVersion = {1, 0};
        info.FirmwareVersion = {1, 0};
        info.AlgSymCap = SGD_SM4_ECB | SGD_SM4_CBC | SGD_SM4_CFB | SGD_SM4_OFB | SGD_SM4_MAC;
        info.AlgAsymCap = SGD_RSA | SGD_SM2_1 | SGD_SM2_2 | SGD_SM2_3;
        info.AlgHashCap = SGD_SM3 | SGD_SHA1 | SGD_SHA256;
        info.DevAuthAlgId = jU32(rec, "devAuthAlgId", SGD_SM4_ECB);
        info.TotalSpace = kTotalSpace;
        // Usage is capped at the total before the subtraction; otherwise a folder larger than
        // kTotalSpace would wrap to a huge unsigned free space instead of giving 0.
        info.FreeSpace = kTotalSpace - static_cast<ULONG>(std::min<uint64_t>(usedSpace(dev->dir), kTotalSpace));
        info.MaxECCBufferSize = 2048;
        info.MaxBufferSize = 1024 * 1024;
        std::memcpy(pDevInfo, &info, sizeof info);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_LockDev");
        t.arg("timeout", ulTimeOut);
        if (t.fault()) return t.fault();
        auto dev = findAs<DevObj>(hDev, HType::Dev);
        if (!dev) return t.ret(SAR_INVALIDHANDLEERR);
        // Held during the whole wait below, so other calls that take this object's mutex,
        // SKF_UnlockDev among them, wait as well.
        std::lock_guard<std::mutex> g(dev->mu);
        ULONG rv = checkDev(*dev);
        if (rv) return t.ret(rv);
        // Locks are not counted: a repeated call succeeds at once, and a single SKF_UnlockDev
        // releases the device.
        if (dev->lockFd >= 0) return t.ret(SAR_OK);
        // An flock belongs to the open file, so two connections exclude each other even within one
        // process. The close-on-exec flag keeps a started program from inheriting the descriptor
        // and holding the lock on.
        int fd = ::open((dev->dir + ".devlock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) return t.ret(SAR_DEVICE_REMOVED);
        auto start = std::chrono::steady_clock::now();
        // Polled, because flock has no timeout of its own. A timeout of 0 makes one attempt; with
        // 25 the tries come at about 0, 10, 20 and 30 ms, and the last one ends the call.
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (ulTimeOut != INFINITE && waited.count() >= static_cast<long long>(ulTimeOut)) {
                ::close(fd);
                return t.ret(SAR_TIMEOUTERR);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        dev->lockFd = fd;
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_UnlockDev");
        if (t.fault()) return t.fault();
        auto dev = findAs<DevObj>(hDev, HType::Dev);
        if (!dev) return t.ret(SAR_INVALIDHANDLEERR);
        std::lock_guard<std::mutex> g(dev->mu);
        // Unlocking without a held lock succeeds and does nothing. The device is not checked, so a
        // lock can still be given up after the device was removed.
        if (dev->lockFd >= 0) {
            ::flock(dev->lockFd, LOCK_UN);
            ::close(dev->lockFd);
            dev->lockFd = -1;
        }
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, const BYTE*, ULONG, BYTE*, ULONG*) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_Transmit");
        if (t.fault()) return t.fault();
        if (!findAs<DevObj>(hDev, HType::Dev)) return t.ret(SAR_INVALIDHANDLEERR);
        return t.ret(SAR_NOTSUPPORTYETERR);   // a software token has no command channel
    });
}

// ---------------------------------------------------------------------------------------
// Device authentication

SOFTSKF_EXPORT ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_GenRandom");
        t.arg("len", ulRandomLen);
        if (t.fault()) return t.fault();
        auto dev = findAs<DevObj>(hDev, HType::Dev);
        if (!dev) return t.ret(SAR_INVALIDHANDLEERR);
        if (!pbRandom || ulRandomLen == 0 || ulRandomLen > 1024 * 1024) return t.ret(SAR_INVALIDPARAMERR);
        ULONG rv = checkDev(*dev);
        if (rv) return t.ret(rv);
        if (!randomBytes(pbRandom, ulRandomLen)) return t.ret(SAR_GENRANDERR);
        std::lock_guard<std::mutex> g(dev->mu);
        // The start of the output becomes the challenge for SKF_DevAuth and replaces any earlier
        // one. Of 24 bytes the first 16 are kept; of 8 bytes all 8 are kept and are padded later.
        dev->lastRandom.assign(pbRandom, pbRandom + std::min<ULONG>(ulRandomLen, 16));
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, const BYTE* pbAuthData, ULONG ulLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_DevAuth");
        t.arg("len", ulLen);
        if (t.fault()) return t.fault();
        auto dev = findAs<DevObj>(hDev, HType::Dev);
        if (!dev) return t.ret(SAR_INVALIDHANDLEERR);
        if (!pbAuthData || ulLen != 16) return t.ret(SAR_INVALIDPARAMERR);
        std::lock_guard<std::mutex> g(dev->mu);
        SecBytes rnd;
        rnd.swap(dev->lastRandom);   // a random answers one authentication only
        // Cleared before anything can fail, so an unsuccessful attempt also ends an earlier
        // authentication. Only the matching answer at the end sets it again.
        dev->authed = false;
        Json::Value rec;
        if (!readJsonFile(dev->dir + "device.json", rec) || jStr(rec, "instance") != dev->instance)
            return t.ret(SAR_DEVICE_REMOVED);
        if (rnd.empty()) return t.ret(SAR_FAIL);
        SecBytes key = devAuthKey(rec);
        if (key.empty()) return t.ret(SAR_FAIL);
        // A challenge shorter than one SM4 block is filled with zero bytes: after 8 random bytes
        // the caller must work on those 8 followed by 8 zeros.
        rnd.resize(16, 0);
        SecBytes expect;
        if (!sm4EcbRaw(key, true, rnd.data(), 16, expect)) return t.ret(SAR_FAIL);
        // The comparison takes the same time wherever the first difference is, so the timing does
        // not tell how much of an answer was right.
        if (CRYPTO_memcmp(expect.data(), pbAuthData, 16) != 0) return t.ret(SAR_FAIL);
        dev->authed = true;
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, const BYTE* pbKeyValue, ULONG ulKeyLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_ChangeDevAuthKey");
        t.arg("len", ulKeyLen);
        if (t.fault()) return t.fault();
        auto dev = findAs<DevObj>(hDev, HType::Dev);
        if (!dev) return t.ret(SAR_INVALIDHANDLEERR);
        if (!pbKeyValue || ulKeyLen != 16) return t.ret(SAR_INVALIDPARAMERR);
        std::lock_guard<std::mutex> g(dev->mu);
        // Needs a successful SKF_DevAuth on this same handle. The object's mutex is taken before
        // the device lock; code that needs both must keep that order, or two threads can block
        // each other.
        if (!dev->authed) return t.ret(SAR_USER_NOT_LOGGED_IN);
        DevLock lock;
        ULONG rv = lock.acquire(dev->dir);
        if (!rv) rv = checkDev(*dev);
        if (rv) return t.ret(rv);
        Json::Value rec;
        if (!readJsonFile(dev->dir + "device.json", rec)) return t.ret(SAR_DEVICE_REMOVED);
        rec["devAuthKey"] = toHex(pbKeyValue, 16);
        return t.ret(writeJsonFile(dev->dir + "device.json", rec) ? SAR_OK : ioFail(SAR_WRITEFILEERR));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_CheckAnKe(DEVHANDLE hDev) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_CheckAnKe");
        if (t.fault()) return t.fault();
        auto dev = findAs<DevObj>(hDev, HType::Dev);
        if (!dev) return t.ret(SAR_INVALIDHANDLEERR);
        // The device's own check: its record is whole and carries a usable device key.
        Json::Value rec;
        if (!readJsonFile(dev->dir + "device.json", rec) || jStr(rec, "instance") != dev->instance)
            return t.ret(SAR_DEVICE_REMOVED);
        // The serial in the record must also match the name used to connect, so a record copied
        // into another device's folder fails.
        if (devAuthKey(rec).empty() || jStr(rec, "serial") != dev->serial) return t.ret(SAR_FAIL);
        return t.ret(SAR_OK);
    });
}

// ---------------------------------------------------------------------------------------
// Vendor calls

SOFTSKF_EXPORT ULONG SOFTSKF_CreateDevice(const char* serial, const char* label, const BYTE* devAuthKey16) {
    return guarded([&]() -> ULONG {
        if (!validName(serial, 31) || !devAuthKey16) return SAR_INVALIDPARAMERR;
        if (label && std::strlen(label) > 31) return SAR_NAMELENERR;
        std::string root = tokensRoot();
        if (!makeDir(root)) return SAR_FILEERR;
        std::string dir = deviceDir(serial);
        // An early answer for the common case; the rename below is what decides when two callers
        // create the same serial at once.
        if (pathExists(dir)) return SAR_FILE_ALREADY_EXIST;
        // Built aside and renamed into place, so that a watcher never sees half a device.
        std::string tmp = root + ".new-" + randomId() + "/";
        if (!makeDir(tmp + "apps")) return SAR_FILEERR;
        Json::Value rec(Json::objectValue);
        rec["serial"] = serial;
        rec["label"] = label ? label : serial;
        rec["manufacturer"] = kMaker;
        rec["issuer"] = kMaker;
        rec["devAuthKey"] = toHex(devAuthKey16, 16);
        rec["devAuthAlgId"] = SGD_SM4_ECB;
        // A fresh value for each creation, so handles opened on an earlier device with this serial
        // do not match the new one.
        rec["instance"] = randomId();
        rec["nextSeq"] = 1;
        if (!writeJsonFile(tmp + "device.json", rec)) {
            removeTree(tmp);
            return SAR_FILEERR;
        }
        // rename() works on the folder itself, so the trailing slash is cut from both paths. Both
        // lie under the tokens root, which keeps the rename within one folder.
        std::string tmpDir = tmp.substr(0, tmp.size() - 1);
        std::string finalDir = dir.substr(0, dir.size() - 1);
        // A rename onto a folder that has contents fails, so an existing device is never replaced.
        // If another caller got there first, the half-made folder is removed and the existing one
        // reported.
        if (::rename(tmpDir.c_str(), finalDir.c_str()) != 0) {
            removeTree(tmp);
            return pathExists(dir) ? SAR_FILE_ALREADY_EXIST : SAR_FILEERR;
        }
        return SAR_OK;
    });
}

SOFTSKF_EXPORT ULONG SOFTSKF_RemoveDevice(const char* serial) {
    return guarded([&]() -> ULONG {
        if (!validName(serial, 31)) return SAR_INVALIDPARAMERR;
        std::string dir = deviceDir(serial);
        DevLock lock;
        ULONG rv = lock.acquire(dir);
        if (rv) return rv;
        // Renamed away under the lock: a call waiting for the lock then finds no device.
        std::string gone = tokensRoot() + ".gone-" + randomId();
        std::string finalDir = dir.substr(0, dir.size() - 1);
        if (::rename(finalDir.c_str(), gone.c_str()) != 0) return SAR_FILEERR;
        lock.release();
        std::string pulled = serial;
        dropLogins(&pulled);
        removeTree(gone);
        return SAR_OK;
    });
}
