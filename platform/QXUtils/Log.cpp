#include "QXUtils.h"
#include "UtilsInternal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <memory>
#include <new>
#include <mutex>
#include <pthread.h>
#include <csignal>
#include <vector>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// ---- threshold -------------------------------------------------------------------------
// Read from the settings once, then again when the settings are seen to change in this
// process, and at least once a second for edits made by others.
const int64_t kThresholdRecheckNs = 1000000000LL;

std::atomic<int> g_threshold{2};
std::atomic<uint64_t> g_thresholdGen{0};
std::atomic<int64_t> g_thresholdDue{INT64_MIN};

int threshold() {
    uint64_t gen = qxutils::ConfigGeneration();
    int64_t now = qxutils::MonotonicNs();
    if (gen != g_thresholdGen.load(std::memory_order_relaxed) ||
        now >= g_thresholdDue.load(std::memory_order_relaxed)) {
        // Noted before the read: a change the read itself notices moves the generation
        // again, and the next line reads once more.
        g_thresholdGen.store(gen, std::memory_order_relaxed);
        g_thresholdDue.store(now + kThresholdRecheckNs, std::memory_order_relaxed);
        int level = 2;
        WRX_GetConfigByKey("QXUtils", "LogLevel", level, 2);
        g_threshold.store(level, std::memory_order_relaxed);
    }
    return g_threshold.load(std::memory_order_relaxed);
}

// ---- file ------------------------------------------------------------------------------
// Lines are gathered in memory and written in batches, one write(2) per batch: a batch goes
// out when its first line is kBatchNs old or when it grows past kBatchBytes (a flusher thread
// waits for either; the caller writes it only past kMaxPendingBytes, when the flusher falls
// behind), with a line of level 0 (errors go out at once, with what came before
// them), when the log's path is asked for, before a fork, and at exit or unload. A crash
// loses the lines of the last kBatchNs at most (level 0 lines excepted).
//
// The day's file stays open between batches. Before each batch the name is checked: a file
// that was removed or rotated away is closed and the name opened again.
const int64_t kBatchNs = 50000000LL;
const size_t kBatchBytes = 64 * 1024;
const size_t kMaxPendingBytes = 8 * kBatchBytes;

// Whole lines for one file.
struct Segment {
    std::string path;
    std::string text;
};

struct Log {
    // Taken first; one batch on its way to the files at a time, so batches keep their order.
    // Guards the open file.
    std::mutex write;
    int fd = -1;
    std::string filePath;
    dev_t dev = 0;
    ino_t ino = 0;

    // Guards what follows.
    std::mutex lock;
    std::condition_variable wake;  // a fork child makes its own in place
    std::vector<Segment> pending;
    size_t pendingBytes = 0;
    std::string spare;  // a written batch's buffer, emptied, for the next one
    int64_t firstNs = 0;  // when the oldest pending line came
    bool flusher = false;  // a flusher thread runs
    bool idle = false;     // the flusher sleeps until woken (nothing pending, no deadline)
    bool direct = false;   // no flusher (it could not start, or the log shut down): at once
    pthread_t thread{};
};

Log& theLog() {
    // Never destroyed: lines may still come from other modules' exit-time destructors.
    static Log* l = [] {
        Log* n = new Log;
        qxutils::MakeAdaptive(n->lock);
        return n;
    }();
    return *l;
}

std::string logPath(const std::string& root, const struct tm& t) {
    char name[48];
    snprintf(name, sizeof name, "log/QXCertBase_%04d%02d%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return root + name;
}

// getpid() is a system call in current C libraries; a fork child forgets the parent's.
std::atomic<int> g_pid{0};

int currentPid() {
    int pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = (int)getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// Appends one segment to its file (l.write held).
void writeSegment(Log& l, const Segment& seg) {
    if (l.fd >= 0) {
        struct stat st;
        if (l.filePath != seg.path || stat(seg.path.c_str(), &st) != 0 || st.st_dev != l.dev || st.st_ino != l.ino) {
            close(l.fd);
            l.fd = -1;
        }
    }
    if (l.fd < 0) {
        WRX_MakeDirs(seg.path.substr(0, seg.path.find_last_of('/')));
        int fd = qxutils::OpenPrivateAppend(seg.path);
        if (fd < 0) return;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            close(fd);
            return;
        }
        l.fd = fd;
        l.filePath = seg.path;
        l.dev = st.st_dev;
        l.ino = st.st_ino;
    }
    // With O_APPEND, one write of whole lines does not interleave with other processes'.
    qxutils::WriteFully(l.fd, seg.text.data(), seg.text.size());
}

// Writes what is pending (l.write and l.lock held).
void writePendingLocked(Log& l) {
    for (const Segment& seg : l.pending) writeSegment(l, seg);
    l.pending.clear();
    l.pendingBytes = 0;
}

void flush(Log& l) {
    std::lock_guard<std::mutex> w(l.write);
    std::vector<Segment> batch;
    {
        std::lock_guard<std::mutex> g(l.lock);
        batch.swap(l.pending);
        l.pendingBytes = 0;
    }
    for (const Segment& seg : batch) writeSegment(l, seg);
    if (batch.empty()) return;
    // The buffer goes back for the next batch instead of being grown again from nothing.
    std::string& text = batch.front().text;
    text.clear();
    std::lock_guard<std::mutex> g(l.lock);
    if (l.spare.capacity() < text.capacity()) l.spare.swap(text);
}

// After a batch the flusher waits one batch time before it sleeps until woken: lines that
// come meanwhile are seen when that wait ends, well within their own deadline, so a steady
// stream of lines does not wake it for the first line of every batch.
void* flusherMain(void* arg) {
    Log& l = *static_cast<Log*>(arg);
    std::unique_lock<std::mutex> g(l.lock);
    bool wrote = false;
    while (l.flusher) {
        if (l.pending.empty()) {
            if (wrote) {
                wrote = false;
                l.wake.wait_for(g, std::chrono::nanoseconds(kBatchNs));
                continue;
            }
            l.idle = true;
            l.wake.wait(g);
            l.idle = false;
            continue;
        }
        int64_t left = l.firstNs + kBatchNs - qxutils::MonotonicNs();
        if (left > 0 && l.pendingBytes < kBatchBytes) {
            l.wake.wait_for(g, std::chrono::nanoseconds(left));
            continue;
        }
        g.unlock();
        flush(l);
        g.lock();
        wrote = true;
    }
    return nullptr;
}

// Starts the flusher (l.lock held); false when lines are to be written at once.
bool haveFlusher(Log& l) {
    if (l.flusher) return true;
    if (l.direct) return false;
    // The thread takes no signals: they are the application's.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    l.flusher = pthread_create(&l.thread, nullptr, flusherMain, &l) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!l.flusher) l.direct = true;
    return l.flusher;
}

// Lines a thread keeps while it holds a lock that others wait for (see QX_LogHoldLines).
struct HeldLines {
    int depth = 0;
    std::vector<Segment> segs;
    size_t bytes = 0;
    int64_t firstNs = 0;  // when the oldest kept line was made
    ~HeldLines();
};
thread_local HeldLines t_held;
thread_local bool t_heldGone = false;

// Before a fork nothing is pending and no lock is held by another thread; the child has no
// flusher (it starts its own) and a fresh condition variable (the parent's may count the
// parent's waiter).
void atForkPrepare() {
    Log& l = theLog();
    l.write.lock();
    l.lock.lock();
    writePendingLocked(l);
}
void atForkParent() {
    Log& l = theLog();
    l.lock.unlock();
    l.write.unlock();
}
void atForkChild() {
    g_pid.store(0, std::memory_order_relaxed);
    t_held.segs.clear();  // the parent writes them
    t_held.bytes = 0;
    Log& l = theLog();
    new (&l.wake) std::condition_variable;
    l.flusher = false;
    l.idle = false;
    l.lock.unlock();
    l.write.unlock();
}

bool registerFork() { return pthread_atfork(atForkPrepare, atForkParent, atForkChild) == 0; }

// At exit or unload of this library: the flusher stops, what is pending is written, and
// later lines go out at once.
__attribute__((destructor)) void shutDown() {
    Log& l = theLog();
    bool join = false;
    {
        std::lock_guard<std::mutex> g(l.lock);
        join = l.flusher && !pthread_equal(l.thread, pthread_self());
        l.flusher = false;
        l.direct = true;
        l.wake.notify_all();
    }
    if (join) pthread_join(l.thread, nullptr);
    flush(l);
}

// The time of day and the day's file name, formatted once per second per thread.
struct Clock {
    time_t sec = (time_t)-1;
    char text[24] = {0};  // "YYYY-MM-DD HH:MM:SS."
    size_t textLen = 0;
    char file[48] = {0};  // "log/QXCertBase_YYYYMMDD.log"
};
thread_local Clock t_clock;

// A thread's line being made and the path of its last line (with what that was made from).
// Lines logged after the thread's own objects are gone (by exit-time destructors) use
// buffers of their own.
struct LineBufs {
    std::string file, qxHome, home;
    std::string path;
    std::string line;
};
thread_local bool t_lineBufsGone = false;
struct LineBufsHolder {
    LineBufs bufs;
    ~LineBufsHolder() { t_lineBufsGone = true; }
};
thread_local LineBufsHolder t_lineBufs;

// Appends a line to a list of segments, in the last one when it is for the same file.
void appendLine(std::vector<Segment>& segs, const std::string& path, const std::string& line, std::string* spare = nullptr) {
    if (segs.empty() || segs.back().path != path) {
        segs.push_back(Segment{path, spare ? std::move(*spare) : std::string()});
        if (spare) *spare = std::string();
        segs.back().text.clear();
    }
    segs.back().text.append(line);
}

// Queues lines of one file for the flusher (written at once when now, or with no flusher).
void queueLines(bool now, const std::string& path, const std::string& text) {
    Log& l = theLog();
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(l.lock);
        if (!haveFlusher(l)) now = true;
        const bool first = l.pending.empty();
        appendLine(l.pending, path, text, &l.spare);
        const size_t had = l.pendingBytes;
        l.pendingBytes += text.size();
        if (l.pendingBytes >= kMaxPendingBytes) now = true;
        if (!now && first) {
            // The first line of a batch: the flusher starts counting (woken if it sleeps).
            l.firstNs = qxutils::MonotonicNs();
            wake = l.idle;
        } else if (!now && had < kBatchBytes && l.pendingBytes >= kBatchBytes) {
            wake = true;  // a full batch: the flusher writes it
        }
    }
    // Woken after the lock is let go, so that it does not wake only to wait for the lock.
    if (wake) l.wake.notify_one();
    if (now) flush(l);
}

// Queues what the thread kept, in its order.
void publishHeld() {
    if (t_heldGone) return;
    HeldLines& h = t_held;
    if (h.segs.empty()) return;
    std::vector<Segment> segs;
    segs.swap(h.segs);
    h.bytes = 0;
    for (const Segment& seg : segs) queueLines(false, seg.path, seg.text);
}

HeldLines::~HeldLines() {
    depth = 0;
    publishHeld();
    t_heldGone = true;
}

void appendInt(std::string& out, long long v) {
    char buf[24];
    char* p = buf + sizeof buf;
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *--p = '-';
    out.append(p, (size_t)(buf + sizeof buf - p));
}

void emit(int level, const char* text, size_t len) {
    static bool forkSafe = registerFork();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    Clock& c = t_clock;
    if (tv.tv_sec != c.sec) {
        struct tm t;
        localtime_r(&tv.tv_sec, &t);
        int n = snprintf(c.text, sizeof c.text, "%04d-%02d-%02d %02d:%02d:%02d.", t.tm_year + 1900, t.tm_mon + 1,
                         t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        c.textLen = n > 0 ? (size_t)n : 0;
        snprintf(c.file, sizeof c.file, "log/QXCertBase_%04d%02d%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
        c.sec = tv.tv_sec;
    }
    const int pid = currentPid();
    const char* qxHome = getenv("QX_HOME");
    // HOME names the data root only where QX_HOME does not.
    const char* home = qxHome && *qxHome ? nullptr : getenv("HOME");
    // The path is made again when the day or the variables that name the data root change.
    LineBufs late;
    LineBufs& p = t_lineBufsGone ? late : t_lineBufs.bufs;
    if (p.path.empty() || p.file != c.file || p.qxHome != (qxHome ? qxHome : "") || p.home != (home ? home : "")) {
        p.file = c.file;
        p.qxHome = qxHome ? qxHome : "";
        p.home = home ? home : "";
        p.path = WRX_GetDataRoot() + c.file;
    }
    // "<time>.<ms> [<pid>] [<level>] <text>\n", made before the log is locked
    std::string& out = p.line;
    out.clear();
    out.append(c.text, c.textLen);
    int ms = (int)(tv.tv_usec / 1000);
    out.push_back((char)('0' + ms / 100));
    out.push_back((char)('0' + ms / 10 % 10));
    out.push_back((char)('0' + ms % 10));
    out.append(" [");
    appendInt(out, pid);
    out.append("] [");
    appendInt(out, level);
    out.append("] ");
    out.append(text, len).push_back('\n');

    if (!t_heldGone && t_held.depth > 0 && level != 0 && forkSafe) {
        // Kept by the thread while it holds a lock that others wait for; handed on at once
        // when it lets go (or when there is a batch of them).
        // A long hold hands its lines on as a batch would go out: kept no longer than a
        // batch waits, as far as the thread goes on logging.
        const int64_t nowNs = qxutils::MonotonicNs();
        if (t_held.segs.empty()) t_held.firstNs = nowNs;
        appendLine(t_held.segs, p.path, out);
        t_held.bytes += out.size();
        if (t_held.bytes >= kBatchBytes || nowNs - t_held.firstNs >= kBatchNs) publishHeld();
        return;
    }
    publishHeld();  // what the thread kept goes first
    queueLines(level == 0 || !forkSafe, p.path, out);
}

}  // namespace

bool QX_LogEnabled(int level) { return level <= threshold(); }

void QX_FlushLog() {
    publishHeld();
    flush(theLog());
}

void QX_LogHoldLines(bool hold) {
    if (t_heldGone) return;
    HeldLines& h = t_held;
    if (hold) {
        ++h.depth;
    } else if (h.depth > 0 && --h.depth == 0) {
        publishHeld();
    }
}

std::string QX_GetLogFilePath() {
    QX_FlushLog();
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return logPath(WRX_GetDataRoot(), t);
}

void QX_WriteLogV(int level, const char* fmt, va_list ap) {
    if (!fmt || !QX_LogEnabled(level)) return;
    char small[1024];
    va_list cp;
    va_copy(cp, ap);
    int n = vsnprintf(small, sizeof small, fmt, cp);
    va_end(cp);
    if (n < 0) return;
    if ((size_t)n < sizeof small) {
        emit(level, small, (size_t)n);
        return;
    }
    std::string line((size_t)n + 1, '\0');
    vsnprintf(&line[0], line.size(), fmt, ap);
    emit(level, line.data(), (size_t)n);
}

void QX_WriteLog(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    QX_WriteLogV(level, fmt, ap);
    va_end(ap);
}

void QX_WriteLog(int level, const wchar_t* fmt, ...) {
    if (!fmt || !QX_LogEnabled(level)) return;
    wchar_t small[512];
    std::vector<wchar_t> big;
    wchar_t* buf = small;
    size_t size = sizeof small / sizeof small[0];
    for (;;) {
        va_list ap;
        va_start(ap, fmt);
        int n = vswprintf(buf, size, fmt, ap);
        va_end(ap);
        if (n >= 0) {
            std::string text = WRX_WideCharToUtf8(std::wstring(buf, (size_t)n));
            emit(level, text.data(), text.size());
            return;
        }
        if (size >= (1u << 20)) return;
        size *= 4;
        big.assign(size, L'\0');
        buf = big.data();
    }
}

std::string WRX_LogExcerpt(const std::string& value, bool rawBytes) {
    if (value.empty()) return std::string();
    // 16 characters: a text's first 16, or the Base64 of the first 12 bytes.
    const size_t kChars = 16, kBytes = 12;
    std::string head;
    bool cut;
    if (rawBytes) {
        cut = value.size() > kBytes;
        head = WRX_Base64Encode(reinterpret_cast<const unsigned char*>(value.data()), cut ? kBytes : value.size());
    } else {
        cut = value.size() > kChars;
        head = value.substr(0, kChars);
    }
    return WRX_Format("%s%s <%zu %s>", head.c_str(), cut ? "..." : "", value.size(), rawBytes ? "bytes" : "chars");
}
