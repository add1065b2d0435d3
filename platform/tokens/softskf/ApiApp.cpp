// Applications, PINs and files.
//
// A PIN is kept as a PBKDF2 verifier only. Each application has a random master key that
// seals its private keys; it is stored wrapped under a key derived from each of the two
// PINs, so that it is at hand exactly while a PIN is verified.
#include "SoftSkfInternal.h"

#include <unistd.h>

#include <algorithm>

namespace softskf {

namespace {

const uint32_t kPinIter = 10000;
const size_t kMaxPinLen = 64;
const uint32_t kMaxPinRetry = 255;
const size_t kSaltLen = 16, kVerifierLen = 32;
const size_t kWrapLen = 12 + 32 + 16;   // sealed master key
// Compared with the number already present before one is added, so the sixteenth application can
// be created and the seventeenth gets SAR_NO_ROOM.
const size_t kMaxApps = 16;
const size_t kMaxFiles = 256;
// 4 MiB. Reading or writing even one byte loads the whole file into memory, so this also bounds
// the memory for a single call.
const ULONG kMaxFileSize = 4u * 1024 * 1024;

// Gives the name of the record member for a PIN type. Any value but ADMIN_TYPE falls to "user", so
// the entry points check the type before they come here.
const char* pinKey(ULONG type) { return type == ADMIN_TYPE ? "admin" : "user"; }

// Null and the empty string are refused along with overlong PINs. Callers test this before the PIN
// is verified, so a PIN of impossible length does not cost a try.
bool pinLenOk(const char* pin) {
    if (!pin) return false;
    size_t n = std::strlen(pin);
    return n >= 1 && n <= kMaxPinLen;
}

// seal and unseal must be given the same text, for example "softskf-master:user". Changing the
// prefix or the role names would leave the master keys already wrapped impossible to open.
std::string wrapAad(const char* who) { return std::string("softskf-master:") + who; }

// A new PIN record that wraps the master key.
bool makePin(const char* pin, const SecBytes& mk, uint32_t maxRetry, bool isDefault, const char* who,
             Json::Value& out) {
    Bytes salt(kSaltLen);
    if (!randomBytes(salt.data(), salt.size())) return false;
    SecBytes verifier, kek;
    if (!pinDerive(pin, salt, kPinIter, verifier, kek)) return false;
    Bytes wrapped;
    if (!seal(kek, wrapAad(who), mk.data(), mk.size(), wrapped)) return false;
    Json::Value p(Json::objectValue);
    p["salt"] = b64(salt);
    p["iter"] = kPinIter;
    p["verifier"] = b64(verifier);
    p["wrap"] = b64(wrapped);
    p["max"] = maxRetry;
    p["remain"] = maxRetry;
    p["default"] = isDefault;
    out = p;
    return true;
}

// A PIN record as makePin writes it: anything else is a damaged record, answered without
// running the derivation or touching the counters.
bool pinRecOk(const Json::Value& p) {
    if (!p.isObject() || !p["iter"].isUInt() || p["iter"].asUInt() != kPinIter) return false;
    if (!p["max"].isUInt() || !p["remain"].isUInt()) return false;
    uint32_t max = p["max"].asUInt(), remain = p["remain"].asUInt();
    if (max < 1 || max > kMaxPinRetry || remain > max) return false;
    return jB64(p, "salt").size() == kSaltLen && jB64(p, "verifier").size() == kVerifierLen &&
           jB64(p, "wrap").size() == kWrapLen;
}

// Checks a PIN against its record; on a match gives the unwrapped master key.
bool checkPin(const Json::Value& p, const char* pin, const char* who, SecBytes& mk) {
    Bytes salt = jB64(p, "salt");
    SecBytes verifier, kek;
    if (!pinDerive(pin, salt, kPinIter, verifier, kek)) return false;
    Bytes stored = jB64(p, "verifier");
    if (stored.size() != verifier.size() || CRYPTO_memcmp(stored.data(), verifier.data(), verifier.size()) != 0)
        return false;
    return unseal(kek, wrapAad(who), jB64(p, "wrap"), mk);
}

// Verifies a PIN of an application record, counting failures. On success mk holds the
// master key. The record is written back when its counters changed.
ULONG verifyPinRec(AppObj& app, Json::Value& rec, ULONG type, const char* pin, ULONG* retry, SecBytes& mk) {
    const char* who = pinKey(type);
    Json::Value& p = rec[who];
    if (!pinRecOk(p)) return SAR_FILEERR;
    uint32_t max = jU32(p, "max", 0), remain = jU32(p, "remain", 0);
    if (remain == 0) {
        if (retry) *retry = 0;
        logout(app, type == USER_TYPE, type == ADMIN_TYPE);
        return SAR_PIN_LOCKED;
    }
    if (checkPin(p, pin, who, mk)) {
        if (remain != max) {
            p["remain"] = max;
            if (!writeJsonFile(app.dir + "app.json", rec)) return ioFail(SAR_WRITEFILEERR);
        }
        if (retry) *retry = max;
        return SAR_OK;
    }
    --remain;
    p["remain"] = remain;
    logout(app, type == USER_TYPE, type == ADMIN_TYPE);
    if (!writeJsonFile(app.dir + "app.json", rec)) return ioFail(SAR_WRITEFILEERR);
    if (retry) *retry = remain;
    return remain == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
}

// One listed record: seq is the creation number to sort by, name the decoded name, path the JSON
// record it came from.
struct Entry {
    uint32_t seq;
    std::string name;
    std::string path;
};

// The records of a folder (one per sub-folder holding recordFile, or one per file ending
// in recordFile), in creation order; at most limit of them, the most the token makes.
std::vector<Entry> listRecords(const std::string& dir, const std::string& recordFile, bool subFolders, size_t limit) {
    std::vector<Entry> out;
    for (const std::string& n : listDirWatched(dir)) {
        if (out.size() >= limit) break;
        std::string path;
        if (subFolders) {
            path = dir + n + "/" + recordFile;
        } else {
            if (n.size() <= recordFile.size() || n.compare(n.size() - recordFile.size(), recordFile.size(), recordFile))
                continue;
            path = dir + n;
        }
        std::string hex = subFolders ? n : n.substr(0, n.size() - recordFile.size());
        std::string name;
        if (!fromHex(hex, name) || name.empty()) continue;
        Json::Value rec;
        if (!readJsonFile(path, rec)) continue;
        out.push_back({jU32(rec, "seq"), name, path});
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        return a.seq != b.seq ? a.seq < b.seq : a.name < b.name;
    });
    return out;
}

std::vector<std::string> names(const std::vector<Entry>& e) {
    std::vector<std::string> n;
    for (const Entry& x : e) n.push_back(x.name);
    return n;
}

// A token file: its record (name, size, rights; its existence marks the file) and its
// content, exactly size bytes.
std::string fileRecPath(const AppObj& app, const char* name) { return app.dir + "files/" + toHex(name) + ".json"; }
// Hex makes any name usable as a path component, including one with a slash. A file "A1" is kept
// as 4131.json and 4131.dat.
std::string fileDataPath(const AppObj& app, const char* name) { return app.dir + "files/" + toHex(name) + ".dat"; }

// The size of a file record, within what a file can hold; false for a damaged record.
bool fileRecSize(const Json::Value& f, size_t& size) {
    if (!f["size"].isUInt() || f["size"].asUInt() > kMaxFileSize) return false;
    size = f["size"].asUInt();
    return true;
}

// A file's content, exactly as long as its record says.
ULONG readContent(const AppObj& app, const char* name, size_t size, std::string& data) {
    if (!readFile(fileDataPath(app, name), data, kMaxFileSize)) return ioFail(SAR_READFILEERR);
    return data.size() == size ? SAR_OK : SAR_FILEERR;
}

// The strict < leaves room for the terminator in FILEATTRIBUTE.FileName: 31 characters pass and 32
// do not. SKF_GetFileInfo copies the name relying on this limit.
bool validFileName(const char* name) {
    if (!name) return false;
    size_t n = std::strlen(name);
    return n >= 1 && n < MAX_FILE_NAME_SIZE;
}

// Both callers hold the device lock, so the record cannot change between their checks and this
// read. Each call creates a new AppObj, so two handles to one application have separate login
// states.
ULONG openApp(const std::shared_ptr<DevObj>& dev, const std::string& name, HAPPLICATION* ph) {
    std::string dir = dev->dir + "apps/" + toHex(name) + "/";
    Json::Value rec;
    if (!readJsonFile(dir + "app.json", rec)) return SAR_APPLICATION_NOT_EXISTS;
    auto app = std::make_shared<AppObj>();
    app->dev = dev;
    app->name = name;
    app->dir = dir;
    // Creation draws a new random id every time, so an application deleted and made again under
    // the same name has a different one from that kept here.
    app->id = jStr(rec, "id");
    *ph = registerObj(app);
    return SAR_OK;
}

}  // namespace

void logout(AppObj& app, bool user, bool admin) {
    if (user) {
        app.user = false;
        app.keys.clear();   // the keys free (and clear) their private values
    }
    if (admin) app.admin = false;
    if (!app.user && !app.admin) {
        OPENSSL_cleanse(app.masterKey.data(), app.masterKey.size());
        app.masterKey.clear();
    }
}

void dropLogins(const std::string* serial) {
    // Collected first: the registry's lock is never taken under an application's.
    for (const std::shared_ptr<Obj>& o : objectsOf(HType::App)) {
        auto& app = static_cast<AppObj&>(*o);
        if (serial && app.dev->serial != *serial) continue;
        // When the module goes, a call still running on another thread keeps its login
        // rather than the exit waiting for it.
        std::unique_lock<std::mutex> g(app.mu, std::defer_lock);
        if (serial)
            g.lock();
        else if (!g.try_lock())
            continue;
        logout(app, true, true);
    }
}

namespace {
// A device found gone takes the logins of its handles with it, as a token pulled out.
ULONG loggedOutIfGone(AppObj& app, ULONG rv) {
    if (rv == SAR_DEVICE_REMOVED) logout(app, true, true);
    return rv;
}
}  // namespace

ULONG AppCall::open(HANDLE h) {
    app = findAs<AppObj>(h, HType::App);
    if (!app) return SAR_INVALIDHANDLEERR;
    guard = std::unique_lock<std::mutex>(app->mu);
    if (app->closed) return SAR_INVALIDHANDLEERR;
    ULONG rv = lock.acquire(app->dev->dir);
    if (rv) return loggedOutIfGone(*app, rv);
    return loggedOutIfGone(*app, checkApp(*app, &rec));
}

// An unknown handle gives a null pointer, which the other overload turns into
// SAR_INVALIDHANDLEERR.
ULONG ConCall::open(HANDLE h) { return open(findAs<ConObj>(h, HType::Con)); }

ULONG ConCall::open(std::shared_ptr<ConObj> obj) {
    con = std::move(obj);
    if (!con) return SAR_INVALIDHANDLEERR;
    guard = std::unique_lock<std::mutex>(con->app->mu);
    ULONG rv = lock.acquire(con->app->dev->dir);
    if (rv) return loggedOutIfGone(*con->app, rv);
    return loggedOutIfGone(*con->app, checkCon(*con, &rec));
}

ULONG ConCall::openToRead(HANDLE h) {
    con = findAs<ConObj>(h, HType::Con);
    if (!con) return SAR_INVALIDHANDLEERR;
    guard = std::unique_lock<std::mutex>(con->app->mu);
    ULONG rv = lock.acquire(con->app->dev->dir);
    if (rv) return loggedOutIfGone(*con->app, rv);
    return loggedOutIfGone(*con->app, checkConShared(*con, seen));
}

}  // namespace softskf

using namespace softskf;

// ---------------------------------------------------------------------------------------
// Applications

SOFTSKF_EXPORT ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPCSTR szAppName, LPCSTR szAdminPin,
                                                  DWORD dwAdminPinRetryCount, LPCSTR szUserPin,
                                                  DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                                  HAPPLICATION* phApplication) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_CreateApplication");
        t.arg("name", szAppName)
            .arg("adminPinLen", szAdminPin ? std::strlen(szAdminPin) : 0)
            .arg("adminRetry", dwAdminPinRetryCount)
            .arg("userPinLen", szUserPin ? std::strlen(szUserPin) : 0)
            .arg("userRetry", dwUserPinRetryCount)
            .arg("rights", dwCreateFileRights);
        if (t.fault()) return t.fault();
        auto dev = findAs<DevObj>(hDev, HType::Dev);
        if (!dev) return t.ret(SAR_INVALIDHANDLEERR);
        if (!szAppName || !phApplication || !*szAppName) return t.ret(SAR_INVALIDPARAMERR);
        if (std::strlen(szAppName) > MAX_APPLICATION_NAME_SIZE) return t.ret(SAR_NAMELENERR);
        if (!pinLenOk(szAdminPin) || !pinLenOk(szUserPin)) return t.ret(SAR_PIN_LEN_RANGE);
        if (dwAdminPinRetryCount < 1 || dwAdminPinRetryCount > 255 || dwUserPinRetryCount < 1 ||
            dwUserPinRetryCount > 255)
            return t.ret(SAR_INVALIDPARAMERR);
        std::lock_guard<std::mutex> g(dev->mu);
        if (!dev->authed) return t.ret(SAR_USER_NOT_LOGGED_IN);
        DevLock lock;
        ULONG rv = lock.acquire(dev->dir);
        if (!rv) rv = checkDev(*dev);
        if (rv) return t.ret(rv);
        std::string apps = dev->dir + "apps/";
        std::string dir = apps + toHex(std::string(szAppName)) + "/";
        if (pathExists(dir + "app.json")) return t.ret(SAR_APPLICATION_EXISTS);
        if (listRecords(apps, "app.json", true, kMaxApps).size() >= kMaxApps) return t.ret(SAR_NO_ROOM);
        SecBytes mk(32);
        if (!randomBytes(mk.data(), mk.size())) return t.ret(SAR_GENRANDERR);
        Json::Value rec(Json::objectValue);
        rec["id"] = randomId();
        rec["name"] = szAppName;
        rec["seq"] = nextSeq(dev->dir + "device.json");
        rec["nextSeq"] = 1;
        rec["createFileRights"] = dwCreateFileRights;
        Json::Value admin, user;
        if (!makePin(szAdminPin, mk, dwAdminPinRetryCount, true, "admin", admin) ||
            !makePin(szUserPin, mk, dwUserPinRetryCount, true, "user", user))
            return t.ret(SAR_FAIL);
        rec["admin"] = admin;
        rec["user"] = user;
        removeTree(dir);   // leftovers of an interrupted creation
        if (!makeDir(dir + "files") || !makeDir(dir + "containers")) return t.ret(ioFail(SAR_FILEERR));
        if (!writeJsonFile(dir + "app.json", rec)) {
            removeTree(dir);
            return t.ret(ioFail(SAR_WRITEFILEERR));
        }
        return t.ret(openApp(dev, szAppName, phApplication));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_EnumApplication");
        t.arg("buf", szAppName ? 1 : 0).arg("size", pulSize ? *pulSize : 0);
        if (t.fault()) return t.fault();
        auto dev = findAs<DevObj>(hDev, HType::Dev);
        if (!dev) return t.ret(SAR_INVALIDHANDLEERR);
        if (!pulSize) return t.ret(SAR_INVALIDPARAMERR);
        DevLock lock;
        ULONG rv = lock.acquire(dev->dir);
        if (!rv) rv = checkDev(*dev);
        if (rv) return t.ret(rv);
        return t.ret(putNameList(names(listRecords(dev->dir + "apps/", "app.json", true, kMaxApps)), szAppName, pulSize));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPCSTR szAppName) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_DeleteApplication");
        t.arg("name", szAppName);
        if (t.fault()) return t.fault();
        auto dev = findAs<DevObj>(hDev, HType::Dev);
        if (!dev) return t.ret(SAR_INVALIDHANDLEERR);
        if (!szAppName || !*szAppName) return t.ret(SAR_INVALIDPARAMERR);
        std::lock_guard<std::mutex> g(dev->mu);
        if (!dev->authed) return t.ret(SAR_USER_NOT_LOGGED_IN);
        DevLock lock;
        ULONG rv = lock.acquire(dev->dir);
        if (!rv) rv = checkDev(*dev);
        if (rv) return t.ret(rv);
        std::string dir = dev->dir + "apps/" + toHex(std::string(szAppName));
        if (!pathExists(dir + "/app.json")) return t.ret(SAR_APPLICATION_NOT_EXISTS);
        std::string gone = dev->dir + "apps/.gone-" + randomId();
        markChanging();
        if (::rename(dir.c_str(), gone.c_str()) != 0) return t.ret(ioFail(SAR_FILEERR));
        removeTree(gone);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPCSTR szAppName, HAPPLICATION* phApplication) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_OpenApplication");
        t.arg("name", szAppName);
        if (t.fault()) return t.fault();
        auto dev = findAs<DevObj>(hDev, HType::Dev);
        if (!dev) return t.ret(SAR_INVALIDHANDLEERR);
        if (!szAppName || !phApplication || !*szAppName) return t.ret(SAR_INVALIDPARAMERR);
        DevLock lock;
        ULONG rv = lock.acquire(dev->dir);
        if (!rv) rv = checkDev(*dev);
        if (rv) return t.ret(rv);
        return t.ret(openApp(dev, szAppName, phApplication));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_CloseApplication");
        if (t.fault()) return t.fault();
        // Looks the handle up directly instead of through AppCall, so that it can be closed even
        // when the device or application folder is gone.
        auto app = findAs<AppObj>(hApplication, HType::App);
        if (!app) return t.ret(SAR_INVALIDHANDLEERR);
        {
            std::lock_guard<std::mutex> g(app->mu);
            // Marks the object for threads that already found it and wait for the mutex. The block
            // ends before dropObj, so the mutex is released before the handle is given up.
            app->closed = true;
            logout(*app, true, true);
        }
        dropObj(hApplication);
        return t.ret(SAR_OK);
    });
}

// ---------------------------------------------------------------------------------------
// PINs

SOFTSKF_EXPORT ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPCSTR szPIN,
                                          ULONG* pulRetryCount) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_VerifyPIN");
        t.arg("type", ulPINType).arg("pinLen", szPIN ? std::strlen(szPIN) : 0);
        if (t.fault()) return t.fault();
        if (ulPINType != USER_TYPE && ulPINType != ADMIN_TYPE) return t.ret(SAR_USER_TYPE_INVALID);
        if (!szPIN) return t.ret(SAR_INVALIDPARAMERR);
        AppCall c;
        ULONG rv = c.open(hApplication);
        if (rv) return t.ret(rv);
        // Checked after open, so a bad handle is reported first, and before verifyPinRec, so no
        // try is lost.
        if (!pinLenOk(szPIN)) return t.ret(SAR_PIN_LEN_RANGE);
        SecBytes mk;
        rv = verifyPinRec(*c.app, c.rec, ulPINType, szPIN, pulRetryCount, mk);
        if (rv) return t.ret(rv);
        if (ulPINType == USER_TYPE)
            c.app->user = true;
        else
            c.app->admin = true;
        // Both roles unwrap the same master key, so a second login merely replaces it with an
        // equal copy. The previous bytes leave with mk.
        c.app->masterKey.swap(mk);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPCSTR szOldPin,
                                          LPCSTR szNewPin, ULONG* pulRetryCount) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_ChangePIN");
        t.arg("type", ulPINType)
            .arg("oldLen", szOldPin ? std::strlen(szOldPin) : 0)
            .arg("newLen", szNewPin ? std::strlen(szNewPin) : 0);
        if (t.fault()) return t.fault();
        if (ulPINType != USER_TYPE && ulPINType != ADMIN_TYPE) return t.ret(SAR_USER_TYPE_INVALID);
        if (!szOldPin || !szNewPin) return t.ret(SAR_INVALIDPARAMERR);
        AppCall c;
        ULONG rv = c.open(hApplication);
        if (rv) return t.ret(rv);
        if (!pinLenOk(szOldPin) || !pinLenOk(szNewPin)) return t.ret(SAR_PIN_LEN_RANGE);
        SecBytes mk;
        // The old PIN goes through the normal check: a wrong one costs a try and ends that role's
        // login. The right one yields the master key, which only needs wrapping anew, so the
        // private keys sealed under it stay as they are.
        rv = verifyPinRec(*c.app, c.rec, ulPINType, szOldPin, pulRetryCount, mk);
        if (rv) return t.ret(rv);
        const char* who = pinKey(ulPINType);
        Json::Value p;
        // Keeps the maximum from the old record, while the tries are filled up again and the
        // default mark is cleared.
        if (!makePin(szNewPin, mk, jU32(c.rec[who], "max", 1), false, who, p)) return t.ret(SAR_FAIL);
        c.rec[who] = p;
        if (!writeJsonFile(c.app->dir + "app.json", c.rec)) return t.ret(ioFail(SAR_WRITEFILEERR));
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                           ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_GetPINInfo");
        t.arg("type", ulPINType);
        if (t.fault()) return t.fault();
        if (ulPINType != USER_TYPE && ulPINType != ADMIN_TYPE) return t.ret(SAR_USER_TYPE_INVALID);
        if (!pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin) return t.ret(SAR_INVALIDPARAMERR);
        AppCall c;
        ULONG rv = c.open(hApplication);
        if (rv) return t.ret(rv);
        const Json::Value& p = c.rec[pinKey(ulPINType)];
        if (!pinRecOk(p)) return t.ret(SAR_FILEERR);
        *pulMaxRetryCount = jU32(p, "max");
        *pulRemainRetryCount = jU32(p, "remain");
        *pbDefaultPin = jBool(p, "default") ? TRUE : FALSE;
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPCSTR szAdminPIN, LPCSTR szNewUserPIN,
                                           ULONG* pulRetryCount) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_UnblockPIN");
        t.arg("adminLen", szAdminPIN ? std::strlen(szAdminPIN) : 0)
            .arg("newLen", szNewUserPIN ? std::strlen(szNewUserPIN) : 0);
        if (t.fault()) return t.fault();
        if (!szAdminPIN || !szNewUserPIN) return t.ret(SAR_INVALIDPARAMERR);
        AppCall c;
        ULONG rv = c.open(hApplication);
        if (rv) return t.ret(rv);
        if (!pinLenOk(szAdminPIN) || !pinLenOk(szNewUserPIN)) return t.ret(SAR_PIN_LEN_RANGE);
        SecBytes mk;
        // The retry count returned is the administrator's, as that is the PIN being tested. The
        // master key comes from the administrator's wrap, so the forgotten user PIN is not needed.
        rv = verifyPinRec(*c.app, c.rec, ADMIN_TYPE, szAdminPIN, pulRetryCount, mk);
        if (rv) return t.ret(rv);
        Json::Value p;
        if (!makePin(szNewUserPIN, mk, jU32(c.rec["user"], "max", 1), false, "user", p)) return t.ret(SAR_FAIL);
        c.rec["user"] = p;
        // A user login made with the old PIN ends here. An administrator login on this handle
        // stays.
        logout(*c.app, true, false);
        if (!writeJsonFile(c.app->dir + "app.json", c.rec)) return t.ret(ioFail(SAR_WRITEFILEERR));
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_ClearSecureState");
        if (t.fault()) return t.fault();
        auto app = findAs<AppObj>(hApplication, HType::App);
        if (!app) return t.ret(SAR_INVALIDHANDLEERR);
        std::lock_guard<std::mutex> g(app->mu);
        // Changes only the state in memory, so it takes no device lock and works even if the
        // application's folder has gone.
        logout(*app, true, true);
        return t.ret(SAR_OK);
    });
}

// ---------------------------------------------------------------------------------------
// Files

SOFTSKF_EXPORT ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPCSTR szFileName, ULONG ulFileSize,
                                           ULONG ulReadRights, ULONG ulWriteRights) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_CreateFile");
        t.arg("name", szFileName).arg("size", ulFileSize).arg("read", ulReadRights).arg("write", ulWriteRights);
        if (t.fault()) return t.fault();
        if (!szFileName) return t.ret(SAR_INVALIDPARAMERR);
        if (!validFileName(szFileName)) return t.ret(SAR_NAMELENERR);
        AppCall c;
        ULONG rv = c.open(hApplication);
        if (rv) return t.ret(rv);
        if (!rightsAllow(jU32(c.rec, "createFileRights"), *c.app)) return t.ret(SAR_USER_NOT_LOGGED_IN);
        std::string path = fileRecPath(*c.app, szFileName);
        if (pathExists(path)) return t.ret(SAR_FILE_ALREADY_EXIST);
        std::vector<Entry> files = listRecords(c.app->dir + "files/", ".json", false, kMaxFiles);
        if (files.size() >= kMaxFiles || ulFileSize > kMaxFileSize) return t.ret(SAR_NO_ROOM);
        uint64_t used = usedSpace(c.app->dev->dir);
        if (used + ulFileSize > kTotalSpace) return t.ret(SAR_NO_ROOM);
        Json::Value f(Json::objectValue);
        f["name"] = szFileName;
        f["size"] = ulFileSize;
        f["read"] = ulReadRights;
        f["write"] = ulWriteRights;
        f["seq"] = nextSeq(c.app->dir + "app.json");
        if (!writeFileAtomic(fileDataPath(*c.app, szFileName), std::string(ulFileSize, '\0')))
            return t.ret(ioFail(SAR_WRITEFILEERR));
        return t.ret(writeJsonFile(path, f) ? SAR_OK : ioFail(SAR_WRITEFILEERR));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPCSTR szFileName) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_DeleteFile");
        t.arg("name", szFileName);
        if (t.fault()) return t.fault();
        if (!szFileName) return t.ret(SAR_INVALIDPARAMERR);
        AppCall c;
        ULONG rv = c.open(hApplication);
        if (rv) return t.ret(rv);
        if (!validFileName(szFileName)) return t.ret(SAR_FILE_NOT_EXIST);
        std::string path = fileRecPath(*c.app, szFileName);
        Json::Value f;
        if (!readJsonFile(path, f)) return t.ret(SAR_FILE_NOT_EXIST);
        if (!rightsAllow(jU32(f, "write"), *c.app)) return t.ret(SAR_USER_NOT_LOGGED_IN);
        markChanging();
        if (::unlink(path.c_str()) != 0) return t.ret(ioFail(SAR_FILEERR));
        ::unlink(fileDataPath(*c.app, szFileName).c_str());
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_EnumFiles");
        t.arg("buf", szFileList ? 1 : 0).arg("size", pulSize ? *pulSize : 0);
        if (t.fault()) return t.fault();
        if (!pulSize) return t.ret(SAR_INVALIDPARAMERR);
        AppCall c;
        ULONG rv = c.open(hApplication);
        if (rv) return t.ret(rv);
        return t.ret(putNameList(names(listRecords(c.app->dir + "files/", ".json", false, kMaxFiles)), szFileList, pulSize));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPCSTR szFileName, FILEATTRIBUTE* pFileInfo) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_GetFileInfo");
        t.arg("name", szFileName);
        if (t.fault()) return t.fault();
        if (!szFileName || !pFileInfo) return t.ret(SAR_INVALIDPARAMERR);
        AppCall c;
        ULONG rv = c.open(hApplication);
        if (rv) return t.ret(rv);
        if (!validFileName(szFileName)) return t.ret(SAR_FILE_NOT_EXIST);
        Json::Value f;
        if (!readJsonFile(fileRecPath(*c.app, szFileName), f)) return t.ret(SAR_FILE_NOT_EXIST);
        size_t size = 0;
        if (!fileRecSize(f, size)) return t.ret(SAR_FILEERR);
        FILEATTRIBUTE a;
        std::memset(&a, 0, sizeof a);
        std::memcpy(a.FileName, szFileName, std::strlen(szFileName));
        a.FileSize = static_cast<ULONG>(size);
        a.ReadRights = jU32(f, "read");
        a.WriteRights = jU32(f, "write");
        std::memcpy(pFileInfo, &a, sizeof a);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPCSTR szFileName, ULONG ulOffset, ULONG ulSize,
                                         BYTE* pbOutData, ULONG* pulOutLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_ReadFile");
        t.arg("name", szFileName).arg("offset", ulOffset).arg("size", ulSize).arg("outLen", pulOutLen ? *pulOutLen : 0);
        if (t.fault()) return t.fault();
        if (!szFileName || !pulOutLen) return t.ret(SAR_INVALIDPARAMERR);
        AppCall c;
        ULONG rv = c.open(hApplication);
        if (rv) return t.ret(rv);
        if (!validFileName(szFileName)) return t.ret(SAR_FILE_NOT_EXIST);
        Json::Value f;
        if (!readJsonFile(fileRecPath(*c.app, szFileName), f)) return t.ret(SAR_FILE_NOT_EXIST);
        if (!rightsAllow(jU32(f, "read"), *c.app)) return t.ret(SAR_USER_NOT_LOGGED_IN);
        size_t size = 0;
        if (!fileRecSize(f, size)) return t.ret(SAR_FILEERR);
        std::string data;
        rv = readContent(*c.app, szFileName, size, data);
        if (rv) return t.ret(rv);
        if (ulOffset > data.size()) return t.ret(SAR_INDATALENERR);
        size_t n = std::min<size_t>(ulSize, data.size() - ulOffset);
        return t.ret(putBytes(reinterpret_cast<const uint8_t*>(data.data()) + ulOffset, n, pbOutData, pulOutLen));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPCSTR szFileName, ULONG ulOffset,
                                          const BYTE* pbData, ULONG ulSize) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_WriteFile");
        t.arg("name", szFileName).arg("offset", ulOffset).arg("size", ulSize);
        if (t.fault()) return t.fault();
        if (!szFileName || (!pbData && ulSize)) return t.ret(SAR_INVALIDPARAMERR);
        AppCall c;
        ULONG rv = c.open(hApplication);
        if (rv) return t.ret(rv);
        if (!validFileName(szFileName)) return t.ret(SAR_FILE_NOT_EXIST);
        std::string path = fileRecPath(*c.app, szFileName);
        Json::Value f;
        if (!readJsonFile(path, f)) return t.ret(SAR_FILE_NOT_EXIST);
        if (!rightsAllow(jU32(f, "write"), *c.app)) return t.ret(SAR_USER_NOT_LOGGED_IN);
        size_t size = 0;
        if (!fileRecSize(f, size)) return t.ret(SAR_FILEERR);
        if (static_cast<uint64_t>(ulOffset) + ulSize > size) return t.ret(SAR_INDATALENERR);
        std::string data;
        if (ulOffset == 0 && ulSize == size) {
            // The whole file: nothing old is kept.
            if (ulSize) data.assign(reinterpret_cast<const char*>(pbData), ulSize);
        } else {
            rv = readContent(*c.app, szFileName, size, data);
            if (rv) return t.ret(rv);
            if (ulSize) std::memcpy(&data[ulOffset], pbData, ulSize);
        }
        return t.ret(writeFileAtomic(fileDataPath(*c.app, szFileName), data) ? SAR_OK : ioFail(SAR_WRITEFILEERR));
    });
}
