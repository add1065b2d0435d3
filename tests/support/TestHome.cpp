#include "TestHome.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ftw.h>

#include "QXUtils.h"

namespace qxtest {
namespace {
int rmEntry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }
void rmTree(const std::string& p) { nftw(p.c_str(), rmEntry, 16, FTW_DEPTH | FTW_PHYS); }
std::string makeTemp(const char* tag) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "XXXXXX";
    std::string buf = tmpl;
    if (!mkdtemp(&buf[0])) return std::string();
    return buf + "/";
}

// The data root made for this process before main, and whether a TempHome took it yet. A
// process started with a data root (a test's child running the test program again) keeps it.
struct ProcessHome {
    std::string path;
    pid_t owner = getpid();
    bool taken = false;
    ProcessHome() {
        if (getenv("QX_HOME")) return;
        path = makeTemp("qxhome.");
        if (path.empty()) return;
        setenv("QX_HOME", path.c_str(), 1);
        if (!getenv("QX_MODULE_DIR")) setenv("QX_MODULE_DIR", (std::string(QX_TEST_BIN_DIR) + "/").c_str(), 1);
    }
    ~ProcessHome() {
        if (getpid() == owner && !path.empty() && getenv("QX_KEEP_HOME") == nullptr) rmTree(path);
    }
};

ProcessHome& processHome() {
    static ProcessHome home;
    return home;
}

// Static initialisation: before main, before any thread.
const bool g_processHomeMade = (processHome(), true);

}  // namespace

std::string moduleDir() { return std::string(QX_TEST_BIN_DIR) + "/"; }

TempHome::TempHome() {
    (void)g_processHomeMade;
    ProcessHome& ph = processHome();
    const char* h = getenv("QX_HOME");
    const char* m = getenv("QX_MODULE_DIR");
    if (!ph.taken && ph.owner == getpid() && !ph.path.empty() && h && ph.path == h && m && moduleDir() == m) {
        ph.taken = true;
        m_processHome = true;
        m_path = ph.path;
        WRX_ReloadConfig();
        return;
    }
    m_path = makeTemp("qxhome.");
    if (const char* h = getenv("QX_HOME")) { m_hadHome = true; m_oldHome = h; }
    if (const char* m = getenv("QX_MODULE_DIR")) { m_hadModuleDir = true; m_oldModuleDir = m; }
    setenv("QX_HOME", m_path.c_str(), 1);
    setenv("QX_MODULE_DIR", moduleDir().c_str(), 1);
    WRX_ReloadConfig();
}

TempHome::~TempHome() {
    if (m_processHome) {
        // The environment stays as it was exported before main: threads may still run.
        WRX_ReloadConfig();
        if (getenv("QX_KEEP_HOME") == nullptr) rmTree(m_path);
        return;
    }
    if (m_hadHome) setenv("QX_HOME", m_oldHome.c_str(), 1); else unsetenv("QX_HOME");
    if (m_hadModuleDir) setenv("QX_MODULE_DIR", m_oldModuleDir.c_str(), 1); else unsetenv("QX_MODULE_DIR");
    WRX_ReloadConfig();
    if (!m_path.empty() && getenv("QX_KEEP_HOME") == nullptr) rmTree(m_path);
}

std::string TempHome::write(const std::string& rel, const std::string& text) const {
    std::string full = m_path + rel;
    WRX_MakeDirs(full.substr(0, full.find_last_of('/')));
    std::ofstream f(full, std::ios::binary | std::ios::trunc);
    f << text;
    return full;
}

void TempHome::setConfig(const std::string& section, const std::string& key, const std::string& value) const {
    std::ofstream f(m_path + "config.ini", std::ios::app);
    f << "\n[" << section << "]\n" << key << "=" << value << "\n";
    f.close();
    WRX_ReloadConfig();
}

std::vector<Json::Value> TempHome::dialogEvents(const std::string& kind) const {
    std::vector<Json::Value> events;
    std::ifstream f(m_path + "ui/events.log");
    std::string line;
    while (std::getline(f, line)) {
        Json::Value ev;
        if (WRX_ParseJson(line, ev) && ev.isObject() && ev["kind"].isString() && ev["kind"].asString() == kind)
            events.push_back(ev);
    }
    return events;
}

PinnedTz::PinnedTz(const char* tz) {
    if (const char* old = getenv("TZ")) {
        m_had = true;
        m_old = old;
    }
    setenv("TZ", tz, 1);
    tzset();
}

PinnedTz::~PinnedTz() {
    if (m_had)
        setenv("TZ", m_old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

int run(const std::string& cmd, std::string* out) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    std::string text;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string scratchDir() { return makeTemp("qxscratch."); }

bool waitUntil(const std::function<bool()>& cond, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

pid_t threadId() { return (pid_t)syscall(SYS_gettid); }

bool threadSleeps(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'S';
}

}  // namespace qxtest
