#include "QXUtils.h"
#include "UtilsInternal.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <memory>
#include <mutex>
#include <pthread.h>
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
// The day's file stays open between lines. When the log folder's watch reports an entry
// made, removed or renamed there (and at least once a second), the name is checked: a file
// that was removed or rotated away is closed and the name opened again.
const int64_t kFileRecheckNs = 1000000000LL;

// An open log file; closed when the last line written through it is out.
struct OpenFile {
    explicit OpenFile(int f) : fd(f) {}
    ~OpenFile() { close(fd); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    const int fd;
};

struct Sink {
    std::mutex lock;
    std::string path, dir;
    std::shared_ptr<OpenFile> file;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t stamp = 0;  // of the log folder when the name was last checked
    int64_t due = 0;
};

Sink& sink() {
    // Never destroyed: lines may still come from other modules' exit-time destructors.
    static Sink* s = new Sink;
    return *s;
}

std::string logPath(const std::string& root, const struct tm& t) {
    char name[48];
    snprintf(name, sizeof name, "log/QXCertBase_%04d%02d%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return root + name;
}

// getpid() is a system call in current C libraries; a fork child forgets the parent's.
std::atomic<int> g_pid{0};

void forgetPid() { g_pid.store(0, std::memory_order_relaxed); }

int currentPid() {
    static bool registered = pthread_atfork(nullptr, nullptr, forgetPid) == 0;
    (void)registered;
    int pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = (int)getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

bool stillOurs(const Sink& s) {
    struct stat st;
    return stat(s.path.c_str(), &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino;
}

void emit(int level, const char* text, size_t len) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    localtime_r(&tv.tv_sec, &t);
    char stamp[96];
    int n = snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%d] [%d] ", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, (int)(tv.tv_usec / 1000),
                     currentPid(), level);
    std::string line;
    line.reserve((size_t)n + len + 1);
    line.append(stamp, (size_t)n).append(text, len).push_back('\n');
    std::string path = logPath(WRX_GetDataRoot(), t);

    Sink& s = sink();
    std::shared_ptr<OpenFile> file;
    {
        std::lock_guard<std::mutex> g(s.lock);
        int64_t now = qxutils::MonotonicNs();
        if (s.file && s.path != path) s.file.reset();
        if (s.file) {
            uint64_t stamp = qxutils::FolderStamp(s.dir, qxutils::kEntryChanges);
            if (stamp != s.stamp || now >= s.due) {
                if (stillOurs(s)) {
                    s.stamp = stamp;
                    s.due = now + kFileRecheckNs;
                } else {
                    s.file.reset();
                }
            }
        }
        if (!s.file) {
            std::string dir = path.substr(0, path.find_last_of('/'));
            WRX_MakeDirs(dir);
            // The stamp before the open: a change after it moves the stamp.
            uint64_t stamp = qxutils::FolderStamp(dir, qxutils::kEntryChanges);
            int fd = qxutils::OpenPrivateAppend(path);
            struct stat st;
            if (fd < 0) return;
            if (fstat(fd, &st) != 0) {
                close(fd);
                return;
            }
            s.file = std::make_shared<OpenFile>(fd);
            s.path = path;
            s.dir = dir;
            s.dev = st.st_dev;
            s.ino = st.st_ino;
            s.stamp = stamp;
            s.due = now + kFileRecheckNs;
        }
        file = s.file;
    }
    // One write per line, outside the lock: with O_APPEND, lines of several threads and
    // processes do not interleave, and a thread's line waits for no other's write.
    qxutils::WriteFully(file->fd, line.data(), line.size());
}

}  // namespace

bool QX_LogEnabled(int level) { return level <= threshold(); }

std::string QX_GetLogFilePath() {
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
    std::vector<wchar_t> buf(1024);
    for (;;) {
        va_list ap;
        va_start(ap, fmt);
        int n = vswprintf(buf.data(), buf.size(), fmt, ap);
        va_end(ap);
        if (n >= 0) {
            std::string text = WRX_WideCharToUtf8(std::wstring(buf.data(), (size_t)n));
            emit(level, text.data(), text.size());
            return;
        }
        if (buf.size() >= (1u << 20)) return;
        buf.resize(buf.size() * 4);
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
