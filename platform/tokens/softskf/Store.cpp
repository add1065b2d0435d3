// The on-disk store of the software token, handle registry, name lists and the test hooks.
//
// Layout under <data root>/tokens/, every caller-given name hex-encoded:
//   <hex serial>/device.json                      serial, label, device-authentication key
//   <hex serial>/.lock                            flock target serialising all access
//   <hex serial>/apps/<hex name>/app.json         PIN verifiers, wrapped master key, counters
//   <hex serial>/apps/<hex name>/files/<hex>.json file rights and content
//   <hex serial>/apps/<hex name>/containers/<hex>/container.json  keys (sealed), certificates
#include "SoftSkfInternal.h"
#include "SoftSkf.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <ctime>
#include <cerrno>
#include <set>
#include <sstream>

#include <openssl/rand.h>

#include "QXUtils.h"

namespace softskf {

// ---------------------------------------------------------------------------------------
// Names, paths, files

std::string toHex(const uint8_t* p, size_t n) {
    // Two digits per byte, high nibble first and lower case, the one form fromHex accepts: 'J'
    // (74) gives "4a".
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string toHex(const std::string& bytes) {
    return toHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Inverse of toHex: "4a" gives 4 * 16 + 10 = 74, 'J'. Refusing upper case keeps one folder name
// per stored name. On false, out may hold the bytes decoded so far.
bool fromHex(const std::string& hex, std::string& out) {
    if (hex.size() % 2) return false;
    out.clear();
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;   // only our own lower-case form is a valid name
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        int h = val(hex[i]), l = val(hex[i + 1]);
        if (h < 0 || l < 0) return false;
        out += static_cast<char>(h * 16 + l);
    }
    return true;
}

// Appends straight to the data root, which therefore has to end in a slash.
std::string tokensRoot() { return WRX_GetDataRoot() + "tokens/"; }

std::string deviceDir(const std::string& serial) { return tokensRoot() + toHex(serial) + "/"; }

std::string randomId() {
    uint8_t b[16];
    randomBytes(b, sizeof b);
    return toHex(b, sizeof b);
}

bool pathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates each missing level in turn, so "/a/b/" makes "/a" and then "/a/b"; doubled slashes are
// skipped. EEXIST also covers a plain file of that name, which is why the result rests on the
// final isDir.
bool makeDir(const std::string& path) {
    if (path.empty()) return false;
    std::string p;
    std::stringstream ss(path);
    std::string part;
    if (path[0] == '/') p = "/";
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        p += part;
        if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
        p += "/";
    }
    return isDir(path);
}

namespace {
// A nonzero result stops the nftw walk, so a failed removal can leave part of the tree behind.
int rmEntry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }
}  // namespace

bool removeTree(const std::string& path) {
    if (!pathExists(path)) return true;
    markChanging();
    return nftw(path.c_str(), rmEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

// A folder that can't be opened gives an empty list, so callers need no check for a missing one.
// The sort is there because readdir promises no order.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool writeFileAtomic(const std::string& path, const std::string& data) {
    markChanging();
    std::string tmp = path + kTmpMark + randomId().substr(0, 8);
    int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        off += static_cast<size_t>(w);
    }
    // On the disk before it takes the name: a crash then leaves the old file or the new one.
    bool ok = ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

namespace {
bool readFileStat(const std::string& path, std::string& out, size_t maxBytes, struct stat& st) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return false;
    }
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buf[8192];
    bool ok = true;
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (r == 0) break;
        // A file that grows while read is held to the same bound.
        if (data.size() + static_cast<size_t>(r) > maxBytes) {
            ok = false;
            break;
        }
        data.append(buf, static_cast<size_t>(r));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    ::close(fd);
    if (!ok) {
        OPENSSL_cleanse(&data[0], data.size());
        return false;
    }
    out.swap(data);
    if (!data.empty()) OPENSSL_cleanse(&data[0], data.size());
    return true;
}
}  // namespace

bool readFile(const std::string& path, std::string& out, size_t maxBytes) {
    struct stat st;
    return readFileStat(path, out, maxBytes, st);
}

uint64_t fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

namespace {
thread_local bool t_changing = false;   // the running call changed something on its device
// Moves when a call of this process that changed a device ends (and when one begins to):
// what was seen unchanged before is looked at again.
std::atomic<uint64_t> g_changes{0};
std::atomic<int> g_changing{0};  // calls of this process changing a device right now

// A folder watch's stamp, and whether the watch can be trusted for the call at hand: not
// while a call of this process is changing a device (its changes within the caller's change
// scope would not show).
bool watchStamp(const std::string& dir, uint64_t& stamp) {
    if (t_changing || g_changing.load() != 0) return false;
    bool watched = false;
    stamp = WRX_FolderStamp(dir, true, &watched);
    return watched;
}

std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of('/') + 1); }

// Whether files exist, by path, while their folder is seen unchanged.
struct Seen {
    uint64_t stamp = 0;
    uint64_t changes = 0;
    bool exists = false;
};
std::mutex g_seenMu;
std::map<std::string, Seen> g_seen;
const size_t kMaxSeen = 4096;
}  // namespace

bool fileExists(const std::string& path) {
    // The stamp before the look: a change after it shows at the next call.
    uint64_t stamp = 0;
    const uint64_t changes = g_changes.load();
    const bool watched = watchStamp(folderOf(path), stamp);
    if (watched) {
        std::lock_guard<std::mutex> g(g_seenMu);
        auto it = g_seen.find(path);
        if (it != g_seen.end() && it->second.stamp == stamp && it->second.changes == changes) return it->second.exists;
    }
    bool exists = pathExists(path);
    if (watched) {
        std::lock_guard<std::mutex> g(g_seenMu);
        if (g_seen.size() >= kMaxSeen) g_seen.clear();
        g_seen[path] = Seen{stamp, changes, exists};
    }
    return exists;
}

namespace {
// Parsed records by path, with the bytes they were parsed from: a record is parsed again
// only when its file holds other bytes, so that a change by any process is seen at once.
// A record whose folder's watch saw no change since it was read (and no call of this process
// changed anything since) is taken as it was.
// A record whose file kept its identity (device, inode, size, modification and change times)
// since it was read is not read again, once the read came so long after the file's last
// change that a later write must show in those times.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FileId& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
    }
};
const int64_t kStampTrustNs = 2000000000LL;
FileId fileIdOf(const struct stat& st) {
    FileId id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = (int64_t)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    id.ctimeNs = (int64_t)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    return id;
}
int64_t realtimeNs() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
}
struct RecordCache {
    std::mutex mu;
    struct Entry {
        SecString bytes;
        std::shared_ptr<const Json::Value> value;  // handed out shared: never changed in place
        FileId id;
        bool sure = false;  // id alone tells a later change
        bool watched = false;  // folderStamp tells a later change
        uint64_t folderStamp = 0;
        uint64_t changes = 0;
    };
    std::map<std::string, Entry> entries;
    size_t bytes = 0;
};
RecordCache& recordCache() {
    static RecordCache* c = new RecordCache;
    return *c;
}
const size_t kMaxCachedRecords = 512;
const size_t kMaxCachedBytes = 16 * 1024 * 1024;
}  // namespace

std::shared_ptr<const Json::Value> readJsonRecord(const std::string& path) {
    RecordCache& cache = recordCache();
    // Taken before the file is looked at: a change after them shows at the next call.
    const int64_t startNs = realtimeNs();
    const uint64_t changes = g_changes.load();
    uint64_t stamp = 0;
    const bool watched = watchStamp(folderOf(path), stamp);
    if (watched) {
        std::lock_guard<std::mutex> g(cache.mu);
        auto it = cache.entries.find(path);
        if (it != cache.entries.end() && it->second.watched && it->second.folderStamp == stamp &&
            it->second.changes == changes) {
            return it->second.value;
        }
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        FileId id = fileIdOf(st);
        std::lock_guard<std::mutex> g(cache.mu);
        auto it = cache.entries.find(path);
        if (it != cache.entries.end() && it->second.sure && it->second.id == id) {
            it->second.watched = watched;
            it->second.folderStamp = stamp;
            it->second.changes = changes;
            return it->second.value;
        }
    }
    std::string text;
    if (!readFileStat(path, text, kMaxRecordBytes, st)) return nullptr;
    const FileId id = fileIdOf(st);
    const bool sure = startNs >= std::max(id.mtimeNs, id.ctimeNs) + kStampTrustNs;
    // The text may hold PIN verifiers and sealed keys: wiped whether or not it parses.
    struct Wipe {
        std::string& t;
        ~Wipe() {
            if (!t.empty()) OPENSSL_cleanse(&t[0], t.size());
        }
    } wipe{text};
    {
        std::lock_guard<std::mutex> g(cache.mu);
        auto it = cache.entries.find(path);
        if (it != cache.entries.end() && it->second.bytes.size() == text.size() &&
            std::memcmp(it->second.bytes.data(), text.data(), text.size()) == 0) {
            it->second.id = id;
            it->second.sure = sure;
            it->second.watched = watched;
            it->second.folderStamp = stamp;
            it->second.changes = changes;
            return it->second.value;
        }
    }
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string err;
    try {
        if (!r->parse(text.data(), text.data() + text.size(), &v, &err)) return nullptr;
    } catch (...) {
        return nullptr;
    }
    if (!v.isObject()) return nullptr;
    auto value = std::make_shared<const Json::Value>(std::move(v));
    {
        std::lock_guard<std::mutex> g(cache.mu);
        if (cache.entries.size() >= kMaxCachedRecords || cache.bytes + text.size() > kMaxCachedBytes) {
            cache.entries.clear();
            cache.bytes = 0;
        }
        RecordCache::Entry& e = cache.entries[path];
        cache.bytes += text.size();
        cache.bytes -= std::min(cache.bytes, e.bytes.size());
        e.bytes.assign(text.begin(), text.end());
        e.value = value;
        e.id = id;
        e.sure = sure;
        e.watched = watched;
        e.folderStamp = stamp;
        e.changes = changes;
    }
    return value;
}

bool readJsonFile(const std::string& path, Json::Value& out) {
    std::shared_ptr<const Json::Value> value = readJsonRecord(path);
    if (!value) return false;
    out = *value;
    return true;
}

bool writeJsonFile(const std::string& path, const Json::Value& value) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    std::string text = Json::writeString(b, value);
    bool ok = writeFileAtomic(path, text);
    OPENSSL_cleanse(&text[0], text.size());
    return ok;
}

// Indexing a JSON value that is neither object nor null throws in jsoncpp, hence the isObject test
// here and in the two readers below.
std::string jStr(const Json::Value& obj, const char* key, const std::string& def) {
    if (!obj.isObject()) return def;
    const Json::Value& m = obj[key];
    return m.isString() ? m.asString() : def;
}

uint32_t jU32(const Json::Value& obj, const char* key, uint32_t def) {
    if (!obj.isObject()) return def;
    const Json::Value& m = obj[key];
    // isUInt also checks the range: a negative number or one above 32 bits gives the default.
    if (m.isUInt()) return m.asUInt();
    return def;
}

bool jBool(const Json::Value& obj, const char* key, bool def) {
    if (!obj.isObject()) return def;
    const Json::Value& m = obj[key];
    return m.isBool() ? m.asBool() : def;
}

std::string b64(const uint8_t* p, size_t n) {
    if (n == 0) return std::string();
    // Four characters per started group of three bytes, plus one for the terminator
    // EVP_EncodeBlock writes; n = 4 gives 4 * 2 + 1 = 9. The resize then drops the terminator.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), p, static_cast<int>(n));
    out.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return out;
}

bool unb64(const std::string& text, Bytes& out) {
    out.clear();
    if (text.empty()) return true;
    if (text.size() % 4) return false;
    Bytes buf(text.size() / 4 * 3 + 1);
    int len = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(text.data()),
                              static_cast<int>(text.size()));
    if (len < 0) return false;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so these are taken off again: "QQ=="
    // decodes to 3 bytes, less 2 for the padding, leaving 1.
    size_t pad = 0;
    if (text.size() >= 1 && text[text.size() - 1] == '=') ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
    buf.resize(static_cast<size_t>(len) - pad);
    out.swap(buf);
    return true;
}

// Malformed base64 gives the same empty result as an absent member, so callers can't tell the two
// apart.
Bytes jB64(const Json::Value& obj, const char* key) {
    Bytes b;
    if (!unb64(jStr(obj, key), b)) b.clear();
    return b;
}

// The decoded bytes pass through an ordinary vector, which is wiped here once copied, since only
// SecBytes wipes itself.
SecBytes jB64Sec(const Json::Value& obj, const char* key) {
    Bytes b = jB64(obj, key);
    SecBytes s(b.begin(), b.end());
    OPENSSL_cleanse(b.data(), b.size());
    return s;
}

// Walks every application of the device. Only names ending in ".dat" count, which leaves out the
// records and also the temporary files of writeFileAtomic, whose names end in a random suffix.
uint64_t usedSpace(const std::string& devDir) {
    uint64_t used = 0;
    std::string apps = devDir + "apps/";
    for (const std::string& a : listDir(apps)) {
        std::string files = apps + a + "/files/";
        for (const std::string& f : listDir(files))
            if (f.size() > 4 && f.compare(f.size() - 4, 4, ".dat") == 0) used += fileSize(files + f);
    }
    return used;
}

void sweepLeftovers(const std::string& devDir) {
    auto sweep = [](const std::string& dir) {
        std::vector<std::string> names = listDir(dir);
        for (const std::string& n : names) {
            std::string path = dir + n;
            if (n.find(kTmpMark) != std::string::npos) {
                ::unlink(path.c_str());   // a write that never took its name
            } else if (n.compare(0, 6, ".gone-") == 0) {
                removeTree(path);         // a deletion that renamed its folder away
            } else if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dat") == 0 &&
                       std::find(names.begin(), names.end(), n.substr(0, n.size() - 4) + ".json") == names.end()) {
                ::unlink(path.c_str());   // content of a file whose record never came, or went
            }
        }
    };
    sweep(devDir);
    std::string apps = devDir + "apps/";
    sweep(apps);
    for (const std::string& a : listDir(apps)) {
        std::string app = apps + a + "/";
        if (!isDir(app)) continue;
        sweep(app);
        sweep(app + "files/");
        std::string cons = app + "containers/";
        sweep(cons);
        for (const std::string& c : listDir(cons))
            if (isDir(cons + c)) sweep(cons + c + "/");
    }
}

namespace {
// Folder listings (the tokens folder, a device's applications, an application's containers
// and files) kept while the folder's watch sees it unchanged and no call of this process
// changed anything since.
struct Listing {
    uint64_t stamp = 0;
    uint64_t changes = 0;
    std::vector<std::string> names;
};
struct Listings {
    std::mutex mu;
    std::map<std::string, Listing> byDir;
};
Listings& listings() {
    static Listings* l = new Listings;
    return *l;
}
const size_t kMaxListings = 1024;
}  // namespace

std::vector<std::string> listDirWatched(const std::string& dir) {
    Listings& l = listings();
    // The stamp before the look: a change after it shows at the next call.
    const uint64_t changes = g_changes.load();
    uint64_t stamp = 0;
    bool watched = false;
    if (!t_changing && g_changing.load() == 0) stamp = WRX_FolderStamp(dir, false, &watched);
    if (watched) {
        std::lock_guard<std::mutex> g(l.mu);
        auto it = l.byDir.find(dir);
        if (it != l.byDir.end() && it->second.stamp == stamp && it->second.changes == changes) return it->second.names;
    }
    std::vector<std::string> names = listDir(dir);
    std::lock_guard<std::mutex> g(l.mu);
    if (!watched) {
        l.byDir.erase(dir);
        return names;
    }
    if (l.byDir.size() >= kMaxListings) l.byDir.clear();
    l.byDir[dir] = Listing{stamp, changes, names};
    return names;
}

std::vector<std::string> presentDevices() {
    std::vector<std::string> serials;
    std::string root = tokensRoot();
    for (const std::string& n : listDirWatched(root)) {
        std::string serial;
        if (!fromHex(n, serial) || serial.empty()) continue;   // temporary and foreign folders
        if (!fileExists(root + n + "/device.json")) continue;
        serials.push_back(serial);
    }
    return serials;
}

// ---------------------------------------------------------------------------------------
// Locks

namespace {
thread_local std::string t_lockedDir;   // the device this thread holds locked, if any
const char kChangingMark[] = ".changing";
std::mutex g_sweptMu;
std::set<std::string> g_swept;          // devices swept by this process
}  // namespace

void markChanging() {
    if (t_changing || t_lockedDir.empty()) return;
    t_changing = true;
    g_changing.fetch_add(1);
    g_changes.fetch_add(1);
    int fd = ::open((t_lockedDir + kChangingMark).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

void sweepIfNeeded(const std::string& devDir) {
    bool first;
    {
        std::lock_guard<std::mutex> g(g_sweptMu);
        first = g_swept.insert(devDir).second;
    }
    // A mark left behind is a call that changed the device and never finished; the first
    // connection of a process also looks, for what a crash of the system may have left.
    if (!first && !pathExists(devDir + kChangingMark)) return;
    sweepLeftovers(devDir);
    ::unlink((devDir + kChangingMark).c_str());
}

ULONG ioFail(ULONG code) {
    if (!t_lockedDir.empty() && !pathExists(t_lockedDir + "device.json")) return SAR_DEVICE_REMOVED;
    return code;
}

// One open lock file per device folder. A descriptor shared by the threads of a process
// would let them all hold its flock at once, so they take turns on the mutex first. A child
// of fork shares its parent's open files (and their flocks): it opens its own.
struct DevLockFile {
    std::mutex turn;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

namespace {
struct LockFiles {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<DevLockFile>> byDir;
    LockFiles* parents = nullptr;  // the tables of the processes this one was forked from
};
LockFiles* g_lockFiles = nullptr;
std::once_flag g_lockFilesOnce;

void forgetLockFilesInChild() {
    // The parent's descriptors (and any turn a thread of the parent held) stay behind;
    // this process starts afresh. The old table is left as it is: its mutexes may be held.
    LockFiles* fresh = new LockFiles;
    fresh->parents = g_lockFiles;
    g_lockFiles = fresh;
}

std::shared_ptr<DevLockFile> lockFileOf(const std::string& dir) {
    std::call_once(g_lockFilesOnce, [] {
        g_lockFiles = new LockFiles;
        pthread_atfork(nullptr, nullptr, forgetLockFilesInChild);
    });
    LockFiles& files = *g_lockFiles;
    std::lock_guard<std::mutex> g(files.mu);
    std::shared_ptr<DevLockFile>& f = files.byDir[dir];
    if (!f) f = std::make_shared<DevLockFile>();
    return f;
}
}  // namespace

DevLock::~DevLock() { release(); }

ULONG DevLock::acquire(const std::string& dir) {
    release();
    std::shared_ptr<DevLockFile> file = lockFileOf(dir);
    std::unique_lock<std::mutex> turn(file->turn);
    const std::string path = dir + ".lock";
    for (;;) {
        if (file->fd < 0) {
            // Read-only: flock needs no more, and closing it is no write that a folder watch
            // sees. A device folder that is not there (or no folder) fails the open.
            int fd = ::open(path.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0600);
            if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? SAR_DEVICE_REMOVED : SAR_FILEERR;
            struct stat st;
            if (::fstat(fd, &st) != 0) {
                ::close(fd);
                return SAR_FILEERR;
            }
            file->fd = fd;
            file->dev = st.st_dev;
            file->ino = st.st_ino;
        }
        int rc;
        while ((rc = ::flock(file->fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            file->close();
            return SAR_FILEERR;
        }
        // The file locked must still be the folder's: a device folder removed and made
        // again holds another one, which other processes lock.
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && st.st_dev == file->dev && st.st_ino == file->ino) break;
        ::flock(file->fd, LOCK_UN);
        file->close();
    }
    m_file = std::move(file);
    m_turn = std::move(turn);
    m_held = true;
    t_lockedDir = dir;
    // The device may have been removed while we waited for the lock.
    if (!fileExists(dir + "device.json")) {
        release();
        return SAR_DEVICE_REMOVED;
    }
    return SAR_OK;
}

void DevLock::release() {
    if (m_held) {
        // The call is over: whatever it changed is whole.
        if (t_changing) {
            ::unlink((t_lockedDir + kChangingMark).c_str());
            g_changes.fetch_add(1);
            g_changing.fetch_sub(1);
        }
        t_changing = false;
        t_lockedDir.clear();
        ::flock(m_file->fd, LOCK_UN);
        m_held = false;
    }
    if (m_turn.owns_lock()) m_turn.unlock();
    m_turn = std::unique_lock<std::mutex>();
    m_file.reset();
}

// Runs when the last reference goes. Application and key objects hold one as well, so a device
// lock can outlast the device's own handle.
DevObj::~DevObj() {
    if (lockFd >= 0) {
        ::flock(lockFd, LOCK_UN);
        ::close(lockFd);
    }
}

// ---------------------------------------------------------------------------------------
// Handle registry

namespace {
struct Registry {
    std::mutex mu;
    std::map<uintptr_t, std::shared_ptr<Obj>> objs;
    // Handle values only count up and are not reused after dropObj, so a stale handle finds
    // nothing instead of a newer object. The nonzero start keeps a null handle from matching.
    uintptr_t next = 0x5F1C0001;
};
Registry& registry() {
    static Registry* r = new Registry;   // outlives every static destructor that may close handles
    return *r;
}
}  // namespace

HANDLE registerObj(std::shared_ptr<Obj> obj) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    uintptr_t id = r.next++;
    r.objs[id] = std::move(obj);
    return reinterpret_cast<HANDLE>(id);
}

// The returned shared pointer keeps the object alive for the running call even if another thread
// drops the handle meanwhile.
std::shared_ptr<Obj> findObj(HANDLE h) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.objs.find(reinterpret_cast<uintptr_t>(h));
    return it == r.objs.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Obj>> objectsOf(HType type) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    std::vector<std::shared_ptr<Obj>> out;
    for (const auto& o : r.objs)
        if (o.second->type == type) out.push_back(o.second);
    return out;
}

bool dropObj(HANDLE h) {
    std::shared_ptr<Obj> keep;   // destroyed outside the registry lock
    Registry& r = registry();
    // Has to stay declared after keep: locals are destroyed in reverse order, so the mutex is
    // released before the object's destructor runs.
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.objs.find(reinterpret_cast<uintptr_t>(h));
    if (it == r.objs.end()) return false;
    keep = std::move(it->second);
    r.objs.erase(it);
    return true;
}

// ---------------------------------------------------------------------------------------
// Record checks

ULONG checkDev(const DevObj& dev) {
    std::shared_ptr<const Json::Value> rec = readJsonRecord(dev.dir + "device.json");
    if (!rec || jStr(*rec, "instance") != dev.instance) return SAR_DEVICE_REMOVED;
    return SAR_OK;
}

ULONG checkApp(const AppObj& app, Json::Value* record) {
    if (app.closed) return SAR_INVALIDHANDLEERR;
    ULONG rv = checkDev(*app.dev);
    if (rv) return rv;
    std::shared_ptr<const Json::Value> rec = readJsonRecord(app.dir + "app.json");
    if (!rec || jStr(*rec, "id") != app.id) return SAR_APPLICATION_NOT_EXISTS;
    if (record) *record = *rec;
    return SAR_OK;
}

ULONG checkConShared(const ConObj& con, std::shared_ptr<const Json::Value>& record) {
    ULONG rv = checkDev(*con.app->dev);
    if (rv) return rv;
    std::shared_ptr<const Json::Value> app = readJsonRecord(con.app->dir + "app.json");
    if (!app || jStr(*app, "id") != con.app->id) return SAR_APPLICATION_NOT_EXISTS;
    std::shared_ptr<const Json::Value> rec = readJsonRecord(con.dir + "container.json");
    if (!rec || jStr(*rec, "id") != con.id) return SAR_INVALIDHANDLEERR;
    record = std::move(rec);
    return SAR_OK;
}

ULONG checkCon(const ConObj& con, Json::Value* record) {
    std::shared_ptr<const Json::Value> rec;
    ULONG rv = checkConShared(con, rec);
    if (rv == SAR_OK && record) *record = *rec;
    return rv;
}

// Returns the number to use and stores the following one: a record without "nextSeq" yields 1 and
// keeps 2. 0 means the record could not be read. The file is rewritten here, so a copy of the
// record loaded earlier is outdated, and writing it back would restore the old counter. Call it
// under the device lock, as it reads and then writes.
uint32_t nextSeq(const std::string& recordPath) {
    Json::Value rec;
    if (!readJsonFile(recordPath, rec)) return 0;
    uint32_t seq = jU32(rec, "nextSeq", 1);
    rec["nextSeq"] = seq + 1;
    writeJsonFile(recordPath, rec);
    return seq;
}

// ---------------------------------------------------------------------------------------
// Output helpers

ULONG putNameList(const std::vector<std::string>& names, LPSTR out, ULONG* size) {
    if (!size) return SAR_INVALIDPARAMERR;
    std::string list;
    for (const std::string& n : names) {
        list += n;
        list += '\0';
    }
    list += '\0';   // an empty list is the single terminator (size 1)
    ULONG need = static_cast<ULONG>(list.size());
    if (!out) {
        *size = need;
        return SAR_OK;
    }
    if (*size < need) {
        *size = need;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, list.data(), need);
    *size = need;
    return SAR_OK;
}

ULONG putBytes(const uint8_t* data, size_t n, BYTE* out, ULONG* len) {
    if (!len) return SAR_INVALIDPARAMERR;
    ULONG need = static_cast<ULONG>(n);
    if (!out) {
        *len = need;
        return SAR_OK;
    }
    if (*len < need) {
        *len = need;
        return SAR_BUFFER_TOO_SMALL;
    }
    // With n = 0 data may be null, which memcpy does not allow.
    if (n) std::memcpy(out, data, n);
    *len = need;
    return SAR_OK;
}

bool rightsAllow(uint32_t rights, const AppObj& app) {
    // Compared as a whole value, not as a bit mask: rights that merely share bits with it must go
    // through the login tests below. Rights with neither account bit set are refused.
    if (rights == SECURE_ANYONE_ACCOUNT) return true;
    if ((rights & SECURE_USER_ACCOUNT) && app.user) return true;
    if ((rights & SECURE_ADM_ACCOUNT) && app.admin) return true;
    return false;
}

// ---------------------------------------------------------------------------------------
// Test hooks: call log and injected results

namespace {
struct Fault {
    ULONG code = 0;
    long count = 1;   // calls to fail; -1: every call
    long skip = 0;    // successful calls to let through first
};
// One mutex guards all the fields. Faults queue per function name, and only the front one is
// active.
struct Hooks {
    std::mutex mu;
    bool log = false;
    Json::Value calls = Json::Value(Json::arrayValue);
    std::map<std::string, std::vector<Fault>> faults;
    std::map<std::string, uint64_t> counts;
};
Hooks& hooks() {
    static Hooks* h = new Hooks;
    return *h;
}
}  // namespace

// Counts the call even when logging is off, and consumes at most one step of the front fault. With
// skip 1 and count 2, the first call passes, the next two get the code, and the fault is then
// erased so the one queued behind it takes over.
Trace::Trace(const char* fn) : m_fn(fn), m_log(false) {
    Hooks& h = hooks();
    std::lock_guard<std::mutex> g(h.mu);
    h.counts[fn]++;
    // Kept for the whole call, so that arg needs no lock and a switch of logging midway doesn't
    // leave a partial entry.
    m_log = h.log;
    auto it = h.faults.find(fn);
    if (it != h.faults.end() && !it->second.empty()) {
        Fault& f = it->second.front();
        if (f.skip > 0) {
            --f.skip;
        } else {
            m_fault = f.code;
            // A count of -1 fails the first test, so such a fault stays until "clearFaults".
            if (f.count > 0 && --f.count == 0) it->second.erase(it->second.begin());
        }
    }
    // An entry point that leaves early with the injected code is logged with it even without
    // calling ret.
    m_result = m_fault;
}

// Entries are appended as calls finish, so a blocked call appears after shorter ones that started
// later.
Trace::~Trace() {
    if (!m_log) return;
    Hooks& h = hooks();
    std::lock_guard<std::mutex> g(h.mu);
    Json::Value e(Json::objectValue);
    e["fn"] = m_fn;
    if (!m_args.isNull()) e["args"] = m_args;
    e["rv"] = static_cast<Json::UInt>(m_result);
    h.calls.append(e);
}

Trace& Trace::arg(const char* name, uint64_t value) {
    if (m_log) m_args[name] = static_cast<Json::UInt64>(value);
    return *this;
}

Trace& Trace::arg(const char* name, const char* text) {
    if (m_log) m_args[name] = text ? text : "";
    return *this;
}

// Defined with the device events.
void setCancelMode(const std::string& mode);

}  // namespace softskf

using namespace softskf;

// Members take effect in the order below, and a bad one stops the request without undoing those
// before it. Clearing comes before adding, so one request can replace all faults.
SOFTSKF_EXPORT ULONG SOFTSKF_Control(const char* json) {
    return guarded([&]() -> ULONG {
        if (!json) return SAR_INVALIDPARAMERR;
        Json::Value v;
        if (!WRX_ParseJson(json, v) || !v.isObject()) return SAR_INVALIDPARAMERR;
        Hooks& h = hooks();
        std::lock_guard<std::mutex> g(h.mu);
        if (v["callLog"].isBool()) h.log = v["callLog"].asBool();
        if (jBool(v, "clearLog")) {
            h.calls = Json::Value(Json::arrayValue);
            h.counts.clear();
        }
        if (jBool(v, "clearFaults")) h.faults.clear();
        const Json::Value& faults = v["faults"];
        if (faults.isArray()) {
            for (const Json::Value& f : faults) {
                std::string fn = jStr(f, "fn");
                // An element that is not an object gives an empty fn and returns here, before it
                // is indexed, which would throw.
                if (fn.empty() || !f["code"].isUInt()) return SAR_INVALIDPARAMERR;
                Fault x;
                x.code = f["code"].asUInt();
                x.count = f["count"].isInt() ? f["count"].asInt() : 1;
                x.skip = f["skip"].isInt() ? f["skip"].asInt() : 0;
                h.faults[fn].push_back(x);
            }
        }
        std::string mode = jStr(v, "cancelMode");
        if (!mode.empty()) {
            if (mode != "release" && mode != "error" && mode != "ignore") return SAR_INVALIDPARAMERR;
            // Runs with the hooks mutex held, so setCancelMode must not create a Trace or take
            // that mutex again.
            setCancelMode(mode);
        }
        return SAR_OK;
    });
}

// Creates no Trace, so reading the log doesn't change it.
SOFTSKF_EXPORT ULONG SOFTSKF_GetCallLog(char* buf, ULONG* len) {
    return guarded([&]() -> ULONG {
        if (!len) return SAR_INVALIDPARAMERR;
        Hooks& h = hooks();
        std::string text;
        {
            std::lock_guard<std::mutex> g(h.mu);
            Json::Value doc(Json::objectValue);
            doc["calls"] = h.calls;
            Json::Value counts(Json::objectValue);
            for (const auto& c : h.counts) counts[c.first] = static_cast<Json::UInt64>(c.second);
            doc["counts"] = counts;
            Json::StreamWriterBuilder b;
            b["indentation"] = "";
            text = Json::writeString(b, doc);
        }
        // The text is built anew on each call, so calls logged after a size query can make the
        // buffer too small; the caller then retries with the new size.
        ULONG need = static_cast<ULONG>(text.size() + 1);
        if (!buf) {
            *len = need;
            return SAR_OK;
        }
        if (*len < need) {
            *len = need;
            return SAR_BUFFER_TOO_SMALL;
        }
        std::memcpy(buf, text.c_str(), need);
        *len = need;
        return SAR_OK;
    });
}
