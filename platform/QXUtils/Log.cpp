/*
 * Formats messages and appends them to a daily file in the log directory under the data root. The
 * writers first compare the level with the configured threshold, where a lower number is more
 * important, then build the complete line and hand it to emit. A mutex there keeps lines from
 * different threads apart.
 */
#include "QXUtils.h"

#include <cstdio>
#include <ctime>
#include <cwchar>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

namespace {
std::mutex g_logLock;

int threshold() {
    int level = 2;
    WRX_GetConfigByKey("QXUtils", "LogLevel", level, 2);
    return level;
}

std::string today() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d", &t);
    return buf;
}

void emit(int level, const std::string& line) {
    std::string path = QX_GetLogFilePath();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    localtime_r(&tv.tv_sec, &t);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, (int)(tv.tv_usec / 1000));
    std::lock_guard<std::mutex> g(g_logLock);
    // Read and changed only under the lock. It remembers the last directory made, so WRX_MakeDirs
    // runs again only if the data root changes.
    static std::string madeDir;
    std::string dir = WRX_GetDataRoot() + "log";
    if (madeDir != dir) {
        WRX_MakeDirs(dir);
        madeDir = dir;
    }
    // Opened for each line, so the file follows the path worked out for that message. If it cannot
    // be opened, the message is dropped.
    FILE* f = fopen(path.c_str(), "a");
    if (!f) return;
    fprintf(f, "%s [%d] [%d] %s\n", stamp, (int)getpid(), level, line.c_str());
    fclose(f);
}
}  // namespace

std::string QX_GetLogFilePath() { return WRX_GetDataRoot() + "log/QXCertBase_" + today() + ".log"; }

void QX_WriteLogV(int level, const char* fmt, va_list ap) {
    if (!fmt || level > threshold()) return;
    va_list cp;
    // The measuring pass uses up its argument list, so it works on a copy and leaves ap for the
    // real pass.
    va_copy(cp, ap);
    int n = vsnprintf(nullptr, 0, fmt, cp);
    va_end(cp);
    if (n < 0) return;
    // One extra character holds the terminator that vsnprintf writes; the resize afterwards cuts
    // it off.
    std::string line((size_t)n + 1, '\0');
    vsnprintf(&line[0], line.size(), fmt, ap);
    line.resize((size_t)n);
    emit(level, line);
}

void QX_WriteLog(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    QX_WriteLogV(level, fmt, ap);
    va_end(ap);
}

void QX_WriteLog(int level, const wchar_t* fmt, ...) {
    if (!fmt || level > threshold()) return;
    std::vector<wchar_t> buf(1024);
    for (;;) {
        va_list ap;
        va_start(ap, fmt);
        // vswprintf reports a short buffer only as a negative value, not the size needed. The
        // buffer therefore grows fourfold from 1024 up to 1048576 characters, after which the
        // message is dropped. The argument list must be restarted for each attempt.
        int n = vswprintf(buf.data(), buf.size(), fmt, ap);
        va_end(ap);
        if (n >= 0) {
            emit(level, WRX_WideCharToUtf8(std::wstring(buf.data(), (size_t)n)));
            return;
        }
        if (buf.size() >= (1u << 20)) return;
        buf.resize(buf.size() * 4);
    }
}
