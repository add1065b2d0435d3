// Named file mappings, named semaphores and process handles over POSIX shared memory,
// process-shared semaphores in shared memory, and pidfds.
#include "WinShm.h"
#include "WinShmInternal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "QXUtils.h"

// Serves Windows-style handles from Linux objects. Creating or opening builds a Mapping, Semaphore
// or Process and enters it into one process-wide table. Later calls copy a shared_ptr out of that
// table, so an object lives until its last user lets go, and its destructor then releases
// descriptors, memory and names. Named objects carry a header with their creator's identity, by
// which destructors and sweepOrphans recognise abandoned names. g_tableLock guards handles and
// views and is not held while waiting or destroying.
extern char** environ;

namespace {

// glibc's pidfd declarations lack C linkage for C++; the system calls are used directly.
int pidfdOpen(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0u); }
// A signal sent through the descriptor reaches the process it was opened for, even if the process
// number has since been given to another.
int pidfdSendSignal(int fd, int sig) { return (int)syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u); }

// ---- creators ------------------------------------------------------------------------

// Who created a named object, kept inside it. On Windows an object ends with its last
// handle; here a name outlives a creator that crashed, so whoever finds the creator gone and
// no handle left removes the name (the last handle closing, or the next channel being
// created). Every handle to a named object keeps a shared lock on it (held as long as the
// object stays open or mapped, so views count as well); a name is orphaned when an
// exclusive lock can be had.
struct ObjHeader {
    uint32_t magic;
    // A process number can be reused, so it identifies the creator only together with
    // creatorStart.
    int32_t creatorPid;
    uint64_t creatorStart;  // the creator's start time in clock ticks since boot (0: unknown)
    uint64_t logicalSize;   // mappings: the size asked for
};
constexpr uint32_t kSemMagic = 0x51585345u;  // "QXSE"
constexpr uint32_t kMapMagic = 0x5158534Du;  // "QXSM"

// 0 when the process does not exist; *zombie when it ended but was not collected.
uint64_t startTimeOf(pid_t pid, bool* zombie) {
    std::string stat = WRX_ReadAll("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold blanks or a ")", so fields are
    // counted from the last one.
    size_t p = stat.rfind(')');
    if (p == std::string::npos || p + 2 >= stat.size()) return 0;
    std::vector<std::string> f = WRX_Split(stat.substr(p + 2), " ", true);
    if (f.size() < 20) return 0;
    if (zombie) *zombie = f[0] == "Z" || f[0] == "X";
    // f[0] is the third field of the line, the state, so f[19] is the 22nd, the start time.
    return strtoull(f[19].c_str(), nullptr, 10);
}

ObjHeader selfHeader(uint32_t magic, uint64_t size) {
    ObjHeader h;
    memset(&h, 0, sizeof h);
    h.magic = magic;
    h.creatorPid = (int32_t)getpid();
    h.creatorStart = startTimeOf(getpid(), nullptr);
    h.logicalSize = size;
    return h;
}

bool creatorGone(const ObjHeader& h) {
    if (h.creatorPid <= 0 || h.creatorStart == 0) return false;  // not known: keep it
    bool zombie = false;
    uint64_t start = startTimeOf((pid_t)h.creatorPid, &zombie);
    // A vanished process gives 0 and a reused number gives another start time, so both differ from
    // the stored value. A zombie still has its old start time and needs the extra test.
    return start != h.creatorStart || zombie;
}

long pageSize() {
    static long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? page : 4096;
}

// A mapping's file: the data rounded up to pages, then one page whose start holds the header.
bool readMappingHeader(int fd, size_t& logical, ObjHeader& hdr) {
    // Fails only for a file that cannot be examined or is empty, such as one whose creator has not
    // sized it yet.
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return false;
    size_t fileSize = (size_t)st.st_size;
    logical = fileSize;
    memset(&hdr, 0, sizeof hdr);
    size_t page = (size_t)pageSize();
    // With 4096-byte pages a mapping of 5000 bytes has a file of 12288: data up to 8192, then the
    // header page, and logical becomes 5000. Without a valid header the whole file counts as data,
    // and hdr is zeroed so that creatorGone sees an unknown creator and keeps the name.
    if (fileSize >= 2 * page && pread(fd, &hdr, sizeof hdr, (off_t)(fileSize - page)) == (ssize_t)sizeof hdr &&
        hdr.magic == kMapMagic && hdr.logicalSize > 0 && hdr.logicalSize <= fileSize - page)
        logical = (size_t)hdr.logicalSize;
    else
        memset(&hdr, 0, sizeof hdr);
    return true;
}

bool sameObject(const std::string& posixName, const struct stat& st) {
    struct stat named;
    return stat(("/dev/shm" + posixName).c_str(), &named) == 0 && named.st_dev == st.st_dev &&
           named.st_ino == st.st_ino;
}

// Takes a handle's shared lock on the object behind fd, opened by posixName; false when the
// name was removed meanwhile (the object is an orphan nobody may open any more).
bool holdObject(int fd, const std::string& posixName) {
    int r;
    do {
        r = flock(fd, LOCK_SH);
    } while (r != 0 && errno == EINTR);
    struct stat st;
    return r == 0 && fstat(fd, &st) == 0 && sameObject(posixName, st);
}

// Removes the name when its creator is gone, no handle holds the object any more, and the
// name still means this very object (dev, ino). Whoever removes a name holds the exclusive
// lock while it looks and removes, so that two of them never take a newer object's name.
void removeIfOrphaned(const std::string& posixName, const ObjHeader& hdr, dev_t dev, ino_t ino) {
    if (posixName.empty() || !creatorGone(hdr)) return;
    int fd = shm_open(posixName.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (sameObject(posixName, st)) shm_unlink(posixName.c_str());
        } else if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
            // Not a handle but another process removing it: done once that one is.
            while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
    close(fd);
}

// The object named posixName, made when there is none (created), with the handle's lock
// held; -1 with errno set when it can be neither opened nor made.
int openOrCreateNamed(const std::string& posixName, bool& created) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            created = true;
            flock(fd, LOCK_SH);
            return fd;
        }
        if (errno != EEXIST) return -1;
        fd = shm_open(posixName.c_str(), O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 && errno != ENOENT) return -1;
        if (fd >= 0 && holdObject(fd, posixName)) {
            created = false;
            return fd;
        }
        if (fd >= 0) close(fd);
        // The name of an orphan went meanwhile: make the object again.
    }
    errno = EBUSY;
    return -1;
}

// Removes the names of this user's objects whose creators are gone.
void sweepOrphans() {
    std::string prefix = "qxw." + std::to_string((unsigned)getuid()) + ".";
    for (const auto& e : WRX_EnumDir("/dev/shm")) {
        // The 2 leaves room for the kind letter and the dot after it: for user 1000,
        // "qxw.1000.m.Demo" is a mapping.
        if (e.size() < prefix.size() + 2 || e.compare(0, prefix.size(), prefix) != 0) continue;
        char kind = e[prefix.size()];
        int fd = open(("/dev/shm/" + e).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        ObjHeader hdr;
        memset(&hdr, 0, sizeof hdr);
        size_t logical = 0;
        bool known = false;
        // The kind letter tells where the header lies: in the last page of a mapping, at the very
        // start of a semaphore.
        if (kind == 'm') {
            known = readMappingHeader(fd, logical, hdr) && hdr.magic == kMapMagic;
        } else if (kind == 's') {
            known = pread(fd, &hdr, sizeof hdr, 0) == (ssize_t)sizeof hdr && hdr.magic == kSemMagic;
        }
        struct stat st;
        bool same = fstat(fd, &st) == 0;
        close(fd);
        if (known && same) removeIfOrphaned("/" + e, hdr, st.st_dev, st.st_ino);
    }
}

// ---- handle table ----------------------------------------------------------------------

enum class Kind { Mapping, Semaphore, Process, Event };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
    // The rights this handle was given; waiting, releasing and terminating check them.
    DWORD access = 0;
    // The creating process removes the name; a forked copy of it does not.
    pid_t creator = getpid();
    // After a fork the child holds copies of these objects, but getpid() differs there, so closing
    // them leaves the creator's names alone.
    bool ownedHere(bool owner) const { return owner && creator == getpid(); }
};

struct Mapping : Object {
    Mapping() : Object(Kind::Mapping) {}
    ~Mapping() override {
        if (ownedHere(owner) && !posixName.empty()) {
            shm_unlink(posixName.c_str());
            if (fd >= 0) close(fd);
        } else if (fd >= 0) {
            // Not ours to remove, unless its creator is gone and this was the last handle.
            struct stat st;
            bool known = !posixName.empty() && fstat(fd, &st) == 0;
            close(fd);
            if (known) removeIfOrphaned(posixName, header, st.st_dev, st.st_ino);
        }
    }
    int fd = -1;
    size_t size = 0;  // what views may cover
    bool writable = true;
    bool owner = false;
    std::string posixName;
    ObjHeader header{};
};

// The shared part of a semaphore: the count lives in a process-shared sem_t, the maximum
// beside it; releases are serialised by a robust mutex so that the maximum holds exactly.
struct SemShared {
    ObjHeader header;  // magic written last: the object is ready
    int32_t maximum;
    pthread_mutex_t releaseLock;
    sem_t sem;
};

struct Semaphore : Object {
    Semaphore() : Object(Kind::Semaphore) {}
    ~Semaphore() override {
        ObjHeader header{};
        if (shared) {
            header = shared->header;
            munmap(shared, sizeof(SemShared));
        }
        // The handle's lock lasts while the object is mapped or open.
        if (fd >= 0) close(fd);
        if (ownedHere(owner) && !posixName.empty())
            shm_unlink(posixName.c_str());
        else if (shared && !posixName.empty())
            removeIfOrphaned(posixName, header, dev, ino);
    }
    SemShared* shared = nullptr;
    int fd = -1;  // named: holds the handle's lock
    bool owner = false;
    std::string posixName;
    dev_t dev = 0;
    ino_t ino = 0;
};

struct Process : Object {
    Process() : Object(Kind::Process) {}
    ~Process() override {
        // Must come before the close, because the exit status is collected through pidfd. A child
        // that is still running is not waited for.
        reap();
        if (pidfd >= 0) close(pidfd);
    }
    // Collects the exit status of an ended child so that it does not linger as a zombie.
    void reap() {
        // Keeps two threads from collecting the same child at once, and guards exitCode and
        // terminated.
        std::lock_guard<std::mutex> g(lock);
        if (!child || reaped || pidfd < 0) return;
        siginfo_t si;
        // With WNOHANG, waitid also returns 0 when nothing has ended. Only si_pid tells the cases
        // apart, so it has to start as zero.
        memset(&si, 0, sizeof si);
        if (waitid(P_PIDFD, (id_t)pidfd, &si, WEXITED | WNOHANG) == 0) {
            if (si.si_pid == 0) return;  // still running
            reaped = true;
            // A code given to TerminateProcess takes precedence over the real status. Otherwise a
            // death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
            if (!terminated)
                exitCode = si.si_code == CLD_EXITED ? (DWORD)si.si_status : 128u + (DWORD)si.si_status;
        } else if (errno == ECHILD) {
            reaped = true;  // somebody else collected it; the status is lost
        }
    }
    bool ended() {
        // A pidfd becomes readable when its process ends, whether or not it is a child of this
        // one. The zero timeout makes this a mere question.
        struct pollfd p = {pidfd, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, 0);
        } while (r < 0 && errno == EINTR);
        return r > 0;
    }
    int pidfd = -1;
    pid_t pid = 0;
    bool child = false;
    std::mutex lock;
    bool reaped = false;
    bool terminated = false;
    DWORD exitCode = 0;
};

struct Event : Object {
    Event() : Object(Kind::Event) {}
    std::mutex lock;
    std::condition_variable changed;
    bool manualReset = false;
    bool signalled = false;
    std::vector<std::function<int()>> probes;
    // Caller holds lock.
    void runProbes() {
        for (auto it = probes.begin(); it != probes.end();) {
            int r = (*it)();
            if (r < 0) {
                it = probes.erase(it);
                continue;
            }
            if (r > 0) signalled = true;
            ++it;
        }
    }
};

std::mutex g_tableLock;
std::unordered_map<uintptr_t, std::shared_ptr<Object>> g_handles;
// Values start above zero, so none is taken for a null handle. Closed values are not handed out
// again, so a stale handle is not found instead of reaching a newer object.
uintptr_t g_nextHandle = 0x1000;
// Kept apart from the handles because a view stays valid after its mapping handle is closed, and
// munmap needs the length.
std::unordered_map<uintptr_t, size_t> g_views;  // base address -> length

HANDLE addHandle(std::shared_ptr<Object> obj) {
    std::lock_guard<std::mutex> g(g_tableLock);
    uintptr_t h = g_nextHandle;
    g_nextHandle += 4;
    g_handles.emplace(h, std::move(obj));
    return reinterpret_cast<HANDLE>(h);
}

template <class T>
std::shared_ptr<T> getHandle(HANDLE h, Kind kind) {
    std::lock_guard<std::mutex> g(g_tableLock);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
    // A handle of another kind is treated like an unknown one. The cast below relies on this test,
    // as each derived constructor fixes its own kind.
    if (it == g_handles.end() || it->second->kind != kind) return nullptr;
    return std::static_pointer_cast<T>(it->second);
}

HANDLE failHandle(DWORD code) {
    SetLastError(code);
    return nullptr;
}

BOOL failBool(DWORD code) {
    SetLastError(code);
    return FALSE;
}

DWORD errnoToWin(int e) {
    switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOSPC: return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
    case EINVAL: return ERROR_INVALID_NAME;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    default: return ERROR_INVALID_PARAMETER;
    }
}

// ---- names -----------------------------------------------------------------------------

// A Windows object name to a POSIX one: per user and per kind, every byte outside a small
// safe set escaped as %XX, overlong results replaced by their SHA-256 (still one-to-one in
// practice and within NAME_MAX).
std::string posixName(char kind, const std::string& utf8) {
    std::string esc;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : utf8) {
        // "Global\Demo" becomes "Global%5CDemo". A slash must not remain, since a shared memory
        // name may have one only at its start, and "%" is itself escaped so that different names
        // stay different.
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '{' || c == '}') {
            esc += (char)c;
        } else {
            esc += '%';
            esc += hex[c >> 4];
            esc += hex[c & 15];
        }
    }
    if (esc.size() > 180) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(utf8.data(), utf8.size(), md, &n, EVP_sha256(), nullptr);
        // "#" is escaped in ordinary names, so a hashed name cannot equal an escaped one. The
        // result is 65 characters long.
        esc = "#";
        for (unsigned int i = 0; i < n; ++i) {
            esc += hex[md[i] >> 4];
            esc += hex[md[i] & 15];
        }
    }
    return "/qxw." + std::to_string((unsigned)getuid()) + "." + kind + "." + esc;
}

bool nameOf(LPCSTR name, std::string& out) {
    // Both overloads end in UTF-8, so the A and W functions reach the same object by the same
    // name. A name that comes out empty gives false.
    out = WRX_WideCharToUtf8(WRX_ToWideChar(name));
    return !out.empty();
}

bool nameOf(LPCWSTR name, std::string& out) {
    out = WRX_WideCharToUtf8(name);
    return !out.empty();
}

// ---- mappings --------------------------------------------------------------------------

HANDLE createMapping(HANDLE hFile, DWORD protect, DWORD high, DWORD low, const std::string* name) {
    if (hFile != INVALID_HANDLE_VALUE) return failHandle(ERROR_INVALID_PARAMETER);  // page-file backed only
    if (protect != PAGE_READWRITE && protect != PAGE_READONLY) return failHandle(ERROR_INVALID_PARAMETER);
    uint64_t size = ((uint64_t)high << 32) | low;
    if (size == 0 || size > (uint64_t)SSIZE_MAX / 2) return failHandle(ERROR_INVALID_PARAMETER);
    auto m = std::make_shared<Mapping>();
    m->access = FILE_MAP_ALL_ACCESS;
    m->writable = protect == PAGE_READWRITE;
    DWORD lastError = ERROR_SUCCESS;
    if (!name) {
        m->fd = memfd_create("qxw-mapping", MFD_CLOEXEC);
        if (m->fd < 0) return failHandle(errnoToWin(errno));
        if (ftruncate(m->fd, (off_t)size) != 0) return failHandle(ERROR_NOT_ENOUGH_MEMORY);
        m->size = size;
    } else {
        sweepOrphans();
        std::string pn = posixName('m', *name);
        bool created = false;
        m->fd = openOrCreateNamed(pn, created);
        if (m->fd < 0) return failHandle(errnoToWin(errno));
        m->posixName = pn;
        if (created) {
            m->owner = true;
            uint64_t page = (uint64_t)pageSize();
            uint64_t data = (size + page - 1) / page * page;
            m->header = selfHeader(kMapMagic, size);
            if (ftruncate(m->fd, (off_t)(data + page)) != 0 ||
                pwrite(m->fd, &m->header, sizeof m->header, (off_t)data) != (ssize_t)sizeof m->header)
                return failHandle(ERROR_NOT_ENOUGH_MEMORY);
            m->size = size;
        } else {
            // As on Windows: the existing object, with its own size.
            if (!readMappingHeader(m->fd, m->size, m->header)) return failHandle(ERROR_INVALID_HANDLE);
            lastError = ERROR_ALREADY_EXISTS;
        }
    }
    HANDLE h = addHandle(m);
    SetLastError(lastError);
    return h;
}

HANDLE openMapping(DWORD access, const std::string& name) {
    std::string pn = posixName('m', name);
    bool write = (access & FILE_MAP_WRITE) != 0;
    auto m = std::make_shared<Mapping>();
    m->fd = shm_open(pn.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (m->fd < 0) return failHandle(errnoToWin(errno));
    if (!holdObject(m->fd, pn)) return failHandle(ERROR_FILE_NOT_FOUND);
    m->posixName = pn;
    if (!readMappingHeader(m->fd, m->size, m->header)) return failHandle(ERROR_FILE_NOT_FOUND);
    m->writable = write;
    m->access = access;
    HANDLE h = addHandle(m);
    SetLastError(ERROR_SUCCESS);
    return h;
}

// ---- semaphores ------------------------------------------------------------------------

bool initShared(SemShared* s, LONG initial, LONG maximum, bool named) {
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    // The mutex lies in shared memory and is locked from several processes, which needs this
    // attribute. The robust setting lets the next locker carry on when an owner dies holding it.
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    int r = pthread_mutex_init(&s->releaseLock, &ma);
    pthread_mutexattr_destroy(&ma);
    if (r != 0) return false;
    if (sem_init(&s->sem, 1, (unsigned)initial) != 0) return false;
    s->maximum = maximum;
    // An unnamed semaphore has no name to clean up, so its creator is left as unknown.
    ObjHeader h = named ? selfHeader(kSemMagic, 0) : ObjHeader{kSemMagic, 0, 0, 0};
    s->header.creatorPid = h.creatorPid;
    s->header.creatorStart = h.creatorStart;
    s->header.logicalSize = 0;
    // Pairs with the acquire load in waitReady: whoever sees the magic also sees the finished
    // mutex, count and maximum.
    __atomic_store_n(&s->header.magic, kSemMagic, __ATOMIC_RELEASE);
    return true;
}

SemShared* mapShared(int fd) {
    void* p = mmap(nullptr, sizeof(SemShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<SemShared*>(p);
}

// An object another process is still initialising: give it a moment.
bool waitReady(SemShared* s) {
    // Gives up after 200 pauses of at least a millisecond each, so a creator that died halfway
    // leads to a failed open instead of an endless wait.
    for (int i = 0; i < 200; ++i) {
        if (__atomic_load_n(&s->header.magic, __ATOMIC_ACQUIRE) == kSemMagic) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A handle to the named semaphore open on fd (whose lock it holds from now on).
HANDLE namedSemaphore(int fd, const std::string& pn, DWORD access, DWORD lastError) {
    auto sem = std::make_shared<Semaphore>();
    sem->fd = fd;
    sem->access = access;
    struct stat st;
    if (fstat(fd, &st) != 0 || (size_t)st.st_size < sizeof(SemShared)) return failHandle(ERROR_FILE_NOT_FOUND);
    sem->shared = mapShared(fd);
    if (!sem->shared) return failHandle(ERROR_NOT_ENOUGH_MEMORY);
    if (!waitReady(sem->shared)) return failHandle(ERROR_FILE_NOT_FOUND);
    sem->posixName = pn;
    sem->dev = st.st_dev;
    sem->ino = st.st_ino;
    HANDLE h = addHandle(sem);
    SetLastError(lastError);
    return h;
}

HANDLE openSemaphoreByName(const std::string& pn, DWORD access) {
    int fd = shm_open(pn.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return failHandle(errnoToWin(errno));
    if (!holdObject(fd, pn)) {
        close(fd);
        return failHandle(ERROR_FILE_NOT_FOUND);
    }
    return namedSemaphore(fd, pn, access, ERROR_SUCCESS);
}

HANDLE createSemaphore(LONG initial, LONG maximum, const std::string* name) {
    if (maximum <= 0 || initial < 0 || initial > maximum) return failHandle(ERROR_INVALID_PARAMETER);
    if (name) {
        std::string pn = posixName('s', *name);
        bool created = false;
        int fd = openOrCreateNamed(pn, created);
        if (fd < 0) return failHandle(errnoToWin(errno));
        if (!created) return namedSemaphore(fd, pn, SEMAPHORE_ALL_ACCESS, ERROR_ALREADY_EXISTS);
        auto sem = std::make_shared<Semaphore>();
        sem->access = SEMAPHORE_ALL_ACCESS;
        sem->fd = fd;
        sem->owner = true;
        sem->posixName = pn;
        struct stat st;
        if (ftruncate(fd, sizeof(SemShared)) != 0 || fstat(fd, &st) != 0) return failHandle(ERROR_NOT_ENOUGH_MEMORY);
        sem->dev = st.st_dev;
        sem->ino = st.st_ino;
        sem->shared = mapShared(fd);
        if (!sem->shared || !initShared(sem->shared, initial, maximum, true)) return failHandle(ERROR_NOT_ENOUGH_MEMORY);
        HANDLE h = addHandle(sem);
        SetLastError(ERROR_SUCCESS);
        return h;
    }
    auto sem = std::make_shared<Semaphore>();
    sem->access = SEMAPHORE_ALL_ACCESS;
    void* p = mmap(nullptr, sizeof(SemShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return failHandle(ERROR_NOT_ENOUGH_MEMORY);
    sem->shared = static_cast<SemShared*>(p);
    if (!initShared(sem->shared, initial, maximum, false)) return failHandle(ERROR_NOT_ENOUGH_MEMORY);
    HANDLE h = addHandle(sem);
    SetLastError(ERROR_SUCCESS);
    return h;
}

// For 2500 ms at 10 s and 700000000 ns the sum is 12 s and 1200000000 ns. The carry turns it into
// 13 s and 200000000 ns, since nanoseconds must stay below one second.
struct timespec deadlineAfter(DWORD ms) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

DWORD waitSemaphore(Semaphore& s, DWORD ms) {
    sem_t* sem = &s.shared->sem;
    int r;
    if (ms == 0) {
        r = sem_trywait(sem);
        if (r == 0) return WAIT_OBJECT_0;
        // A count of zero is an ordinary timeout for a caller that only wanted to look.
        if (errno == EAGAIN) return WAIT_TIMEOUT;
    } else if (ms == INFINITE) {
        do {
            r = sem_wait(sem);
        } while (r != 0 && errno == EINTR);
        if (r == 0) return WAIT_OBJECT_0;
    } else {
        // The deadline is a fixed point in time, so starting over after a signal does not lengthen
        // the wait. The monotonic clock keeps it unaffected by changes to the system time.
        struct timespec until = deadlineAfter(ms);
        do {
            r = sem_clockwait(sem, CLOCK_MONOTONIC, &until);
        } while (r != 0 && errno == EINTR);
        if (r == 0) return WAIT_OBJECT_0;
        if (errno == ETIMEDOUT) return WAIT_TIMEOUT;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

DWORD waitProcess(Process& p, DWORD ms) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int timeout = -1;
        if (ms != INFINITE) {
            // poll takes a duration and not a deadline, so the time left is worked out anew after
            // each interruption by a signal.
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            long left = (long)ms - (long)spent.count();
            timeout = left > 0 ? (int)std::min<long>(left, INT_MAX) : 0;
        }
        struct pollfd fd = {p.pidfd, POLLIN, 0};
        int r = poll(&fd, 1, timeout);
        if (r > 0) {
            // Collects the status at once, so a child that was waited for does not stay behind as
            // a zombie until its handle is closed.
            p.reap();
            return WAIT_OBJECT_0;
        }
        if (r == 0) return WAIT_TIMEOUT;
        if (errno != EINTR) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
}

DWORD waitEvent(Event& e, DWORD ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms == INFINITE ? 0 : ms);
    std::unique_lock<std::mutex> g(e.lock);
    for (;;) {
        e.runProbes();
        if (e.signalled) {
            if (!e.manualReset) e.signalled = false;
            return WAIT_OBJECT_0;
        }
        if (ms == 0) return WAIT_TIMEOUT;
        auto now = std::chrono::steady_clock::now();
        if (ms != INFINITE && now >= deadline) return WAIT_TIMEOUT;
        // Probes are asked again now and then: what they watch cannot notify.
        auto until = e.probes.empty() ? deadline : now + std::chrono::milliseconds(100);
        if (ms != INFINITE && until > deadline) until = deadline;
        if (ms == INFINITE && e.probes.empty())
            e.changed.wait(g);
        else
            e.changed.wait_until(g, until);
    }
}

// ---- process start ---------------------------------------------------------------------

// Windows command-line splitting: the program word ends at the first blank (or the closing
// quote, without escapes); later words follow the C runtime's backslash and quote rules.
std::vector<std::string> splitCommandLine(const std::wstring& w) {
    std::vector<std::string> out;
    size_t i = 0, n = w.size();
    std::wstring cur;
    // Backslashes are ordinary characters in this word: "C:\My App\run.exe" in quotes gives the
    // path unchanged and without the quotes.
    if (i < n && w[i] == L'"') {
        ++i;
        while (i < n && w[i] != L'"') cur += w[i++];
        if (i < n) ++i;
    } else {
        while (i < n && w[i] != L' ' && w[i] != L'\t') cur += w[i++];
    }
    out.push_back(WRX_WideCharToUtf8(cur));
    for (;;) {
        while (i < n && (w[i] == L' ' || w[i] == L'\t')) ++i;
        if (i >= n) break;
        cur.clear();
        bool inQuotes = false;
        while (i < n) {
            if (!inQuotes && (w[i] == L' ' || w[i] == L'\t')) break;
            if (w[i] == L'\\') {
                size_t b = 0;
                while (i < n && w[i] == L'\\') {
                    ++b;
                    ++i;
                }
                // Backslashes count as escapes only in front of a quote. Three of them and a quote
                // give one backslash and a literal quote; two give one backslash, and the quote is
                // left for the next round to open or close quoting.
                if (i < n && w[i] == L'"') {
                    cur.append(b / 2, L'\\');
                    if (b % 2) {
                        cur += L'"';
                        ++i;
                    }
                } else {
                    cur.append(b, L'\\');
                }
                continue;
            }
            if (w[i] == L'"') {
                // Inside quotes, a doubled quote stands for one literal quote and the quoting goes
                // on.
                if (inQuotes && i + 1 < n && w[i + 1] == L'"') {
                    cur += L'"';
                    i += 2;
                    continue;
                }
                inQuotes = !inQuotes;
                ++i;
                continue;
            }
            cur += w[i++];
        }
        // Stored even when cur is empty, so a pair of quotes on its own passes an empty argument.
        out.push_back(WRX_WideCharToUtf8(cur));
    }
    return out;
}

std::string resolveProgram(const std::string& name) {
    std::string file = WRX_ExpandPath(name);
    if (file.empty()) return std::string();
    // A relative name is looked up in the module's directory; PATH and the current directory play
    // no part.
    std::string path = file[0] == '/' ? file : WRX_GetModuleDir() + file;
    if (access(path.c_str(), X_OK) == 0) return path;
    // Lets callers keep the Windows name: if "tool.exe" is not executable, "tool" in the same
    // place is tried.
    if (path.size() > 4 && WRX_Compare(path.substr(path.size() - 4), ".exe", true) == 0) {
        std::string bare = path.substr(0, path.size() - 4);
        if (access(bare.c_str(), X_OK) == 0) return bare;
    }
    return std::string();
}

template <class C>
std::vector<std::string> environmentBlock(const C* block) {
    std::vector<std::string> out;
    const C* p = block;
    // The block is a row of zero-terminated strings closed by an empty one. The step of size plus
    // one passes each terminator, so the caller must supply the final empty string.
    while (*p) {
        std::basic_string<C> entry(p);
        p += entry.size() + 1;
        if constexpr (sizeof(C) == 1)
            out.push_back(entry);
        else
            out.push_back(WRX_WideCharToUtf8(entry));
    }
    return out;
}

constexpr DWORD kCreateUnicodeEnvironment = 0x00000400u;

}  // namespace

// ---- exported functions ------------------------------------------------------------------

extern "C" {

HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD high, DWORD low, LPCSTR name) {
    std::string n;
    if (name && !nameOf(name, n)) return failHandle(ERROR_INVALID_NAME);
    return createMapping(hFile, protect, high, low, name ? &n : nullptr);
}

HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD high, DWORD low, LPCWSTR name) {
    std::string n;
    if (name && !nameOf(name, n)) return failHandle(ERROR_INVALID_NAME);
    return createMapping(hFile, protect, high, low, name ? &n : nullptr);
}

HANDLE OpenFileMappingA(DWORD access, BOOL, LPCSTR name) {
    std::string n;
    if (!name || !nameOf(name, n)) return failHandle(ERROR_INVALID_PARAMETER);
    return openMapping(access, n);
}

HANDLE OpenFileMappingW(DWORD access, BOOL, LPCWSTR name) {
    std::string n;
    if (!name || !nameOf(name, n)) return failHandle(ERROR_INVALID_PARAMETER);
    return openMapping(access, n);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    auto m = getHandle<Mapping>(mapping, Kind::Mapping);
    if (!m) return failHandle(ERROR_INVALID_HANDLE);
    bool write = (access & FILE_MAP_WRITE) != 0;
    if (write && !m->writable) return failHandle(ERROR_ACCESS_DENIED);
    uint64_t offset = ((uint64_t)offsetHigh << 32) | offsetLow;
    long page = sysconf(_SC_PAGESIZE);
    // mmap accepts only offsets on a page boundary. Requiring offset to be below the size also
    // keeps the subtractions below from wrapping.
    if (page <= 0 || offset % (uint64_t)page != 0 || offset >= m->size) return failHandle(ERROR_INVALID_PARAMETER);
    size_t len = bytes ? bytes : (size_t)(m->size - offset);
    // In a mapping of 5000 bytes, offset 4096 leaves 904: zero bytes asked for means those 904,
    // and 905 is refused. Comparing with the difference avoids an overflow in offset plus len.
    if (len > m->size - offset) return failHandle(ERROR_INVALID_PARAMETER);
    void* p = mmap(nullptr, len, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, m->fd, (off_t)offset);
    if (p == MAP_FAILED) return failHandle(errnoToWin(errno));
    {
        std::lock_guard<std::mutex> g(g_tableLock);
        g_views[reinterpret_cast<uintptr_t>(p)] = len;
    }
    SetLastError(ERROR_SUCCESS);
    return p;
}

BOOL UnmapViewOfFile(LPCVOID base) {
    size_t len = 0;
    {
        std::lock_guard<std::mutex> g(g_tableLock);
        auto it = g_views.find(reinterpret_cast<uintptr_t>(base));
        if (it == g_views.end()) return failBool(ERROR_INVALID_ADDRESS);
        len = it->second;
        // The entry goes before the memory does. In the other order, another thread could be given
        // the same address in between and its new entry would be erased.
        g_views.erase(it);
    }
    munmap(const_cast<void*>(base), len);
    return TRUE;
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, LPCSTR name) {
    std::string n;
    if (name && !nameOf(name, n)) return failHandle(ERROR_INVALID_NAME);
    return createSemaphore(initial, maximum, name ? &n : nullptr);
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, LPCWSTR name) {
    std::string n;
    if (name && !nameOf(name, n)) return failHandle(ERROR_INVALID_NAME);
    return createSemaphore(initial, maximum, name ? &n : nullptr);
}

HANDLE OpenSemaphoreA(DWORD access, BOOL, LPCSTR name) {
    std::string n;
    if (!name || !nameOf(name, n)) return failHandle(ERROR_INVALID_PARAMETER);
    return openSemaphoreByName(posixName('s', n), access);
}

HANDLE OpenSemaphoreW(DWORD access, BOOL, LPCWSTR name) {
    std::string n;
    if (!name || !nameOf(name, n)) return failHandle(ERROR_INVALID_PARAMETER);
    return openSemaphoreByName(posixName('s', n), access);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LPLONG previous) {
    auto s = getHandle<Semaphore>(semaphore, Kind::Semaphore);
    if (!s) return failBool(ERROR_INVALID_HANDLE);
    if ((s->access & SEMAPHORE_MODIFY_STATE) == 0) return failBool(ERROR_ACCESS_DENIED);
    if (count <= 0) return failBool(ERROR_INVALID_PARAMETER);
    // The peer this wakes may read the log: what this process logged so far is in it first.
    QX_FlushLog();
    SemShared* sh = s->shared;
    int r = pthread_mutex_lock(&sh->releaseLock);
    if (r == EOWNERDEAD) {
        pthread_mutex_consistent(&sh->releaseLock);
    } else if (r != 0) {
        return failBool(ERROR_INVALID_HANDLE);
    }
    int value = 0;
    sem_getvalue(&sh->sem, &value);
    BOOL ok = TRUE;
    if (value < 0) value = 0;
    if ((int64_t)value + count > sh->maximum) {
        ok = failBool(ERROR_TOO_MANY_POSTS);
    } else {
        for (LONG i = 0; i < count; ++i) sem_post(&sh->sem);
        if (previous) *previous = value;
    }
    pthread_mutex_unlock(&sh->releaseLock);
    return ok;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name) return failHandle(ERROR_INVALID_PARAMETER);
    auto e = std::make_shared<Event>();
    e->access = SYNCHRONIZE | EVENT_MODIFY_STATE;
    e->manualReset = manualReset != FALSE;
    e->signalled = initialState != FALSE;
    HANDLE h = addHandle(e);
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL SetEvent(HANDLE event) {
    auto e = getHandle<Event>(event, Kind::Event);
    if (!e) return failBool(ERROR_INVALID_HANDLE);
    {
        std::lock_guard<std::mutex> g(e->lock);
        e->signalled = true;
    }
    e->changed.notify_all();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto e = getHandle<Event>(event, Kind::Event);
    if (!e) return failBool(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> g(e->lock);
    e->signalled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD ms) {
    std::shared_ptr<Object> obj;
    {
        std::lock_guard<std::mutex> g(g_tableLock);
        auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it != g_handles.end()) obj = it->second;
    }
    if (!obj || obj->kind == Kind::Mapping) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if ((obj->access & SYNCHRONIZE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return WAIT_FAILED;
    }
    if (obj->kind == Kind::Semaphore) return waitSemaphore(static_cast<Semaphore&>(*obj), ms);
    if (obj->kind == Kind::Event) return waitEvent(static_cast<Event&>(*obj), ms);
    return waitProcess(static_cast<Process&>(*obj), ms);
}

BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<Object> obj;
    {
        std::lock_guard<std::mutex> g(g_tableLock);
        auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == g_handles.end()) return failBool(ERROR_INVALID_HANDLE);
        // The handle is invalid from here on, but the destructor runs only when the last copy is
        // gone, which may be in a thread that is still waiting on the object.
        obj = std::move(it->second);
        g_handles.erase(it);
    }
    obj.reset();  // outside the table lock: a process handle may reap
    return TRUE;
}

DWORD GetCurrentProcessId(void) { return (DWORD)getpid(); }

HANDLE OpenProcess(DWORD access, BOOL, DWORD processId) {
    // pid_t is signed, so a larger number would turn negative.
    if (processId == 0 || processId > (DWORD)INT_MAX) return failHandle(ERROR_INVALID_PARAMETER);
    int fd = pidfdOpen((pid_t)processId);
    // Windows also reports an invalid parameter for a number that belongs to no process.
    if (fd < 0) return failHandle(errno == ESRCH ? ERROR_INVALID_PARAMETER : errnoToWin(errno));
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto p = std::make_shared<Process>();
    p->pidfd = fd;
    p->pid = (pid_t)processId;
    p->access = access;
    HANDLE h = addHandle(p);
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW,
                    LPPROCESS_INFORMATION info) {
    if (!info || ((!commandLine || !*commandLine) && (!applicationName || !*applicationName)))
        return failBool(ERROR_INVALID_PARAMETER);
    std::vector<std::string> args;
    if (commandLine && *commandLine) args = splitCommandLine(commandLine);
    // The application name decides what is run, while the command line's first word still becomes
    // argv[0]. With no command line the program name takes that place.
    std::string program = applicationName && *applicationName ? WRX_WideCharToUtf8(applicationName) : args.at(0);
    if (args.empty()) args.push_back(program);
    std::string path = resolveProgram(program);
    if (path.empty()) return failBool(ERROR_FILE_NOT_FOUND);

    std::vector<std::string> env;
    if (environment) {
        // The flag tells whether the block holds wide or narrow characters. A null block makes the
        // child inherit this process's environment, whereas an empty one gives it none.
        env = (creationFlags & kCreateUnicodeEnvironment) ? environmentBlock(static_cast<const wchar_t*>(environment))
                                                          : environmentBlock(static_cast<const char*>(environment));
    }
    std::vector<char*> argv, envp;
    // argv and envp point into the strings of args and env, so neither may change until
    // posix_spawn has returned.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Nothing of this process but the standard streams reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string dir;
    if (currentDirectory && *currentDirectory) {
        dir = WRX_WideCharToUtf8(currentDirectory);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A signal mask and ignored signals would otherwise carry over into the new program, which
    // might then not react to SIGTERM, for example.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int r = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so r is translated here and not errno.
    if (r != 0) return failBool(errnoToWin(r));

    // Safe against id reuse: the child cannot be reaped before this.
    int fd = pidfdOpen(pid);
    if (fd < 0) {
        DWORD e = errnoToWin(errno);
        // Without a pidfd there can be no handle, so the child is ended and collected instead of
        // running on with nobody able to control it.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return failBool(e);
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto p = std::make_shared<Process>();
    p->pidfd = fd;
    p->pid = pid;
    p->child = true;
    p->access = PROCESS_ALL_ACCESS;
    info->hProcess = addHandle(p);
    // There is no thread object to hand out. The thread id below is still a real one, as a Linux
    // process's first thread has the process's own number.
    info->hThread = nullptr;
    info->dwProcessId = (DWORD)pid;
    info->dwThreadId = (DWORD)pid;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    auto p = getHandle<Process>(process, Kind::Process);
    if (!p) return failBool(ERROR_INVALID_HANDLE);
    if ((p->access & PROCESS_TERMINATE) == 0) return failBool(ERROR_ACCESS_DENIED);
    // A process that has already ended keeps its own exit code; it is not replaced by the one
    // passed in.
    if (p->ended()) return failBool(ERROR_ACCESS_DENIED);
    if (pidfdSendSignal(p->pidfd, SIGKILL) != 0) return failBool(ERROR_ACCESS_DENIED);
    // Another thread may have collected the child since the signal and stored 137. The assignment
    // replaces that, and the flag keeps a later reap from undoing it.
    std::lock_guard<std::mutex> g(p->lock);
    p->terminated = true;
    p->exitCode = exitCode;
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    auto p = getHandle<Process>(process, Kind::Process);
    if (!p || !exitCode) return failBool(!p ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    if (!p->ended()) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    // For a child that has ended, this fetches the status if no wait has done so yet. The lock is
    // taken only afterwards because reap takes it itself.
    p->reap();
    std::lock_guard<std::mutex> g(p->lock);
    // Only a parent can collect a status, so an ended process from OpenProcess reports 0 unless it
    // was terminated through this same object.
    DWORD code = p->exitCode;
    *exitCode = p->child || p->terminated ? code : 0;
    return TRUE;
}

DWORD GetProcessId(HANDLE process) {
    auto p = getHandle<Process>(process, Kind::Process);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // The number is kept in the object, so it is still available after the process has ended.
    return (DWORD)p->pid;
}

}  // extern "C"

namespace qxwin {
bool addEventProbe(HANDLE event, std::function<int()> probe) {
    auto e = getHandle<Event>(event, Kind::Event);
    if (!e || !probe) return false;
    std::lock_guard<std::mutex> g(e->lock);
    e->probes.push_back(std::move(probe));
    return true;
}
}  // namespace qxwin
