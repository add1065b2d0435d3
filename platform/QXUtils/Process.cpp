#include "QXUtils.h"
#include "UtilsInternal.h"

#include <cerrno>
#include <sys/stat.h>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <chrono>
#include <unistd.h>

#include "WinUser.h"

extern char** environ;

namespace {
std::string stripExe(const std::string& n) {
    // The length must exceed 4, so a bare ".exe" is kept and does not become an empty name.
    if (n.size() > 4 && WRX_Compare(n.substr(n.size() - 4), ".exe", true) == 0) return n.substr(0, n.size() - 4);
    return n;
}

// The data root a process was started under, from the environment it was started with. One
// that cannot be read counts as started without one.
std::string dataRootOf(const std::string& pid) {
    std::string env = WRX_ReadAll("/proc/" + pid + "/environ");
    std::string qxHome, home;
    bool hasQxHome = false, hasHome = false;
    for (size_t pos = 0; pos < env.size();) {
        size_t end = env.find('\0', pos);
        if (end == std::string::npos) end = env.size();
        if (env.compare(pos, 8, "QX_HOME=") == 0) {
            qxHome = env.substr(pos + 8, end - pos - 8);
            hasQxHome = true;
        } else if (env.compare(pos, 5, "HOME=") == 0) {
            home = env.substr(pos + 5, end - pos - 5);
            hasHome = true;
        }
        pos = end + 1;
    }
    return qxutils::DataRootFrom(hasQxHome ? qxHome.c_str() : nullptr, hasHome ? home.c_str() : nullptr);
}

// Processes are seen by name only under the data root they run under: a data root stands for
// one machine, with its own registry, stores and windows, and programs of another one that
// happen to share a name are not this machine's to report or end.
std::vector<uint32_t> pidsByName(const std::wstring& wname) {
    std::vector<uint32_t> pids;
    std::string want = stripExe(WRX_GetBaseName(WRX_WideCharToUtf8(wname)));
    if (want.empty()) return pids;
    const std::string root = WRX_GetDataRoot();
    for (const auto& e : WRX_EnumDir("/proc")) {
        if (e.find_first_not_of("0123456789") != std::string::npos) continue;
        uint32_t pid = (uint32_t)strtoul(e.c_str(), nullptr, 10);
        if (pid == (uint32_t)getpid()) continue;
        // This user's processes only, and none that has already ended (a zombie keeps its name).
        struct stat st;
        if (stat(("/proc/" + e).c_str(), &st) != 0 || st.st_uid != getuid()) continue;
        std::string state = WRX_ReadAll("/proc/" + e + "/stat");
        size_t paren = state.rfind(')');
        if (paren == std::string::npos || paren + 2 >= state.size() || state[paren + 2] == 'Z' || state[paren + 2] == 'X')
            continue;
        std::string cmd = WRX_ReadAll("/proc/" + e + "/cmdline");
        std::string argv0 = cmd.substr(0, cmd.find('\0'));
        std::string comm = WRX_ReadAll("/proc/" + e + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if ((WRX_Compare(stripExe(WRX_GetBaseName(argv0)), want, true) == 0 ||
             (want.size() <= 15 && WRX_Compare(comm, want, true) == 0)) &&
            dataRootOf(e) == root)
            pids.push_back(pid);
    }
    return pids;
}

// Splits a command line into arguments; double quotes group, backslash is literal.
std::vector<std::string> splitArgs(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    // any records that an argument has begun, even an empty one. For example, -p "a b" "" gives
    // three arguments: -p, a b and an empty string.
    bool inQ = false, any = false;
    for (char c : s) {
        if (c == '"') { inQ = !inQ; any = true; continue; }
        if (!inQ && (c == ' ' || c == '\t')) {
            if (any) out.push_back(cur);
            cur.clear();
            any = false;
            continue;
        }
        cur += c;
        any = true;
    }
    if (any) out.push_back(cur);
    return out;
}

// A relative name is taken from the module directory, not from PATH or the current directory. The
// path is tried as given and then without .exe; an empty result means neither can be executed.
std::string resolveProgram(const std::string& fileIn) {
    std::string file = WRX_ExpandPath(fileIn);
    std::string path = file.empty() || file[0] == '/' ? file : WRX_GetModuleDir() + file;
    if (access(path.c_str(), X_OK) == 0) return path;
    std::string noExe = stripExe(path);
    if (noExe != path && access(noExe.c_str(), X_OK) == 0) return noExe;
    return std::string();
}

pid_t spawn(const std::string& prog, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string a0 = prog;
    argv.push_back(&a0[0]);
    // argv needs writable char pointers. The copy is complete before its addresses are taken and
    // lives until posix_spawn returns, so the pointers stay valid.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number directly instead of setting errno. The child inherits
    // this process's environment.
    if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}
}  // namespace

// True says only that the search ran; a pid of 0 means that nothing matched.
bool WRX_GetProcessIDByName(const std::wstring& name, uint32_t& pid) {
    auto pids = pidsByName(name);
    pid = pids.empty() ? 0 : pids.front();
    return true;
}

namespace {
int pidfdOpen(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0u); }
int pidfdSendSignal(int fd, int sig) { return (int)syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u); }

// Sends sig and waits up to ms for the process to end (to exit, whether collected or not).
bool signalAndWait(int pidfd, int sig, int ms) {
    if (pidfdSendSignal(pidfd, sig) != 0 && errno != ESRCH) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd p = {pidfd, POLLIN, 0};
        int r = poll(&p, 1, left.count() > 0 ? (int)left.count() : 0);
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}
}  // namespace

// Asks the process to end, then ends it; true once it has ended.
namespace {
// Gone or dead (a zombie has ended; only its parent's wait is left).
bool hasEnded(pid_t pid) {
    waitpid(pid, nullptr, WNOHANG);  // our own child: collected here
    if (kill(pid, 0) != 0) return errno == ESRCH;
    std::string stat = WRX_ReadAll("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return stat.empty();
    char state = stat[paren + 2];
    return state == 'Z' || state == 'X';
}

// Without process descriptors (an older kernel, or a sandbox that refuses them): the same
// signals, the end looked for every few milliseconds.
bool signalAndPoll(pid_t pid, int sig, int ms) {
    if (kill(pid, sig) != 0 && errno != ESRCH) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (hasEnded(pid)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
}  // namespace

bool WRX_KillProcess(uint32_t pid) {
    if (pid == 0 || pid == (uint32_t)getpid()) return false;
    int fd = pidfdOpen((pid_t)pid);
    if (fd < 0) {
        if (errno == ESRCH) return true;
        if (errno != ENOSYS && errno != EPERM && errno != EACCES) return false;
        const pid_t p = (pid_t)pid;
        bool ended = signalAndPoll(p, SIGTERM, 1000) || signalAndPoll(p, SIGKILL, 10000);
        waitpid(p, nullptr, WNOHANG);
        return ended;
    }
    // A killed process still has to be scheduled to die: it is waited for, so that it no
    // longer runs once this returns.
    bool ended = signalAndWait(fd, SIGTERM, 1000) || signalAndWait(fd, SIGKILL, 10000);
    close(fd);
    // Reap our own children so they do not linger as zombies.
    waitpid((pid_t)pid, nullptr, WNOHANG);
    return ended;
}

bool WRX_KillProcessByName(const std::wstring& name) {
    bool ok = true;
    // The call stands before && so that the remaining processes are still tried after one has
    // failed.
    for (uint32_t p : pidsByName(name)) ok = WRX_KillProcess(p) && ok;
    return ok;
}

std::vector<HWND> WRX_GetHWndsByProcessID(uint32_t pid) {
    struct Collect {
        uint32_t pid;
        std::vector<HWND> found;
    } c{pid, {}};
    if (pid == 0) return c.found;
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            auto* c = reinterpret_cast<Collect*>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(h, &owner);
            if (owner == c->pid) c->found.push_back(h);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&c));
    return c.found;
}

// Returns 1 if the program was started and either no wait was asked for, it exited with 0, or the
// wait ran out. Returns 0 if it could not be started, exited with another code or was ended by a
// signal.
int WRX_LaunchFile(const std::wstring& file, const std::wstring& params, const std::wstring& /*verb*/, int /*flag*/,
                   uint32_t waitMs) {
    // No elevation exists here: "runas" starts the program as it is.
    std::string prog = resolveProgram(WRX_WideCharToUtf8(file));
    if (prog.empty()) return 0;
    pid_t pid = spawn(prog, splitArgs(WRX_WideCharToUtf8(params)));
    if (pid <= 0) return 0;
    if (waitMs == 0) return 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 1 : 0;
        if (r < 0) return 0;
        // 0xFFFFFFFF waits without limit, although a deadline was computed. When the time is up
        // the child goes on running.
        if (waitMs != 0xFFFFFFFFu && std::chrono::steady_clock::now() >= deadline) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool WRX_ReStartApp(const std::string& path) { return WRX_ReStartAppEx(path, L""); }

bool WRX_ReStartAppEx(const std::string& path, const std::wstring& args) {
    std::string prog = resolveProgram(path);
    if (prog.empty()) return false;
    // Comes after resolving, so a path that cannot be run leaves the running instance alone. The
    // result is ignored and the new instance is started either way.
    WRX_KillProcessByName(WRX_Utf8ToWideChar(WRX_GetBaseName(prog)));
    return spawn(prog, splitArgs(WRX_WideCharToUtf8(args))) > 0;
}

std::string WRX_GetVersionInfoA() {
    Json::Value v;
    Json::Value out(Json::objectValue);
    std::string version = "1.0.0.0", project;
    if (WRX_ParseJson(WRX_ReadAll(WRX_GetModuleDir() + "version.json"), v)) {
        WRX_GetJsonValue(v, "version", version, version);
        WRX_GetJsonValue(v, "projectID", project, project);
    }
    out["version"] = version;
    out["projectID"] = project;
    return WRX_JsonWrite(out);
}

std::string WRX_GetGUID() {
    std::string r = WRX_GenRand(16);
    if (r.size() != 16) return std::string();
    // Sets the version and variant bits of a random UUID: the third group starts with 4 and the
    // fourth with 8, 9, A or B.
    r[6] = (char)((r[6] & 0x0F) | 0x40);
    r[8] = (char)((r[8] & 0x3F) | 0x80);
    std::string h = WRX_Upper(WRX_CharToHex(r));
    // 16 bytes give 32 hex digits, split as 8-4-4-4-12.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// The configured value wins over def. After expansion a closing slash is added, but an empty value
// stays empty and does not become the root directory.
static std::string serviceDir(const char* key, const char* def) {
    std::string v;
    WRX_GetConfigByKey("QXUtils", key, v, def);
    std::string d = WRX_ExpandPath(v);
    if (!d.empty() && d.back() != '/') d += '/';
    return d;
}
std::string WRX_GetQXNginxDir() { return serviceDir("NginxDir", "%ProgramFiles%\\QXClient\\nginx\\"); }
std::string WRX_GetQXFCGIDir() { return serviceDir("FCGIDir", "%ProgramFiles%\\QXClient\\fcgi\\"); }
std::string WRX_GetQXOFDFCGIDir() { return serviceDir("OFDFCGIDir", "%ProgramFiles%\\QXClient\\ofdfcgi\\"); }
