#include "QXUtils.h"
#include "UtilsInternal.h"

#include <atomic>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dlfcn.h>
#include <link.h>
#include <pwd.h>

namespace {

// Section and key names compare without regard to case, as INI files do.
struct NoCase {
    // Map keys that differ only in case are one entry, and the spelling inserted first is the one
    // kept and written back.
    bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using Section = std::map<std::string, std::string, NoCase>;
using Ini = std::map<std::string, Section, NoCase>;

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Never fails: lines it can't use are dropped. Repeated sections merge, and the last of several
// equal keys wins.
Ini parseIni(const std::string& text) {
    Ini ini;
    std::istringstream in(text);
    std::string line, section;
    bool first = true;
    while (std::getline(in, line)) {
        if (first) {
            first = false;
            // A UTF-8 byte order mark would otherwise hide the '[' or ';' that starts the first
            // line.
            if (line.size() >= 3 && (unsigned char)line[0] == 0xEF && (unsigned char)line[1] == 0xBB &&
                (unsigned char)line[2] == 0xBF)
                line.erase(0, 3);
        }
        std::string t = trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t[0] == '[') {
            size_t e = t.find(']');
            if (e == std::string::npos) continue;  // a broken header line is skipped
            section = trim(t.substr(1, e - 1));
            // Registers the section even if no key follows, so that rewriting the file keeps it.
            ini[section];
            continue;
        }
        // Only the first '=' splits, so "url=a=b" gives key "url" and value "a=b". Entries ahead
        // of the first header are ignored.
        size_t eq = t.find('=');
        if (eq == std::string::npos || section.empty()) continue;
        std::string key = trim(t.substr(0, eq));
        if (key.empty()) continue;
        ini[section][key] = trim(t.substr(eq + 1));
    }
    return ini;
}

// One settings file, parsed again only when what it holds changed.
struct FileCache {
    qxutils::WatchedFile file;
    Ini ini;
    void refresh(const std::string& path, bool& changed) {
        if (!file.Refresh(path)) return;
        ini = file.Exists() ? parseIni(file.Text()) : Ini();
        changed = true;
    }
    void reset() {
        file.Reset();
        ini.clear();
    }
};

std::mutex g_cfgLock;
FileCache g_machine, g_user;
std::atomic<uint64_t> g_generation{1};

// The files are looked at again when the data root's watch reports a change in it, when
// the data root moved, and at least once a second in case a change escaped the watch (a
// file system that reports none).
const int64_t kRecheckNs = 1000000000LL;
std::string g_checkedRoot;
uint64_t g_checkedStamp = 0;
uint64_t g_checkedGeneration = 0;  // the files were looked at after this process's last change
int64_t g_checkDue = INT64_MIN;

void bump() { g_generation.fetch_add(1, std::memory_order_relaxed); }

bool lookup(const std::string& section, const std::string& key, std::string& out) {
    std::lock_guard<std::mutex> g(g_cfgLock);
    std::string root = WRX_GetDataRoot();
    uint64_t stamp = qxutils::FolderStamp(root, qxutils::kAllChanges);
    int64_t now = qxutils::MonotonicNs();
    // A change written by this process counts even where the watch is not read again (within
    // a change scope).
    const uint64_t generation = g_generation.load(std::memory_order_relaxed);
    if (stamp != g_checkedStamp || now >= g_checkDue || root != g_checkedRoot || generation != g_checkedGeneration) {
        bool changed = false;
        g_machine.refresh(root + "config.ini", changed);
        g_user.refresh(root + "user.ini", changed);
        // Taken before the files were read: a change made meanwhile makes the next lookup
        // look again.
        g_checkedGeneration = generation;
        if (changed && g_generation.fetch_add(1, std::memory_order_relaxed) == generation)
            g_checkedGeneration = generation + 1;
        g_checkedRoot = root;
        g_checkedStamp = stamp;
        g_checkDue = now + kRecheckNs;
    }
    for (FileCache* c : {&g_user, &g_machine}) {
        auto s = c->ini.find(section);
        if (s == c->ini.end()) continue;
        auto k = s->second.find(key);
        if (k == s->second.end()) continue;
        out = k->second;
        return true;
    }
    return false;
}

// Base 0 accepts "0x1F" as 31 and reads "010" as octal 8. Values up to UINT32_MAX are allowed for
// flag words, so "0xFFFFFFFF" becomes -1. Trailing text makes the whole value invalid, and v is
// then untouched.
bool parseInt(const std::string& s, int& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long x = strtoll(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end != '\0' || x < INT32_MIN || x > UINT32_MAX) return false;
    v = (int)(int64_t)x;
    return true;
}

// Refuses names that parseIni would not read back as they were written.
bool badName(const std::string& s) {
    return s.empty() || s.find_first_of("\r\n=[]") != std::string::npos || trim(s) != s;
}

}  // namespace

std::string qxutils::DataRootFrom(const char* qxHome, const char* home) {
    std::string root;
    if (qxHome && *qxHome) {
        root = qxHome;
    } else {
        if (!home || !*home) {
            struct passwd* pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : "/tmp";
        }
        root = std::string(home) + "/.local/share/QXCertBase";
    }
    if (root.back() != '/') root += '/';
    return root;
}

std::string WRX_GetDataRoot() { return qxutils::DataRootFrom(getenv("QX_HOME"), getenv("HOME")); }

std::string WRX_GetModuleDir() {
    const char* m = getenv("QX_MODULE_DIR");
    if (m && *m) {
        std::string d = m;
        if (d.back() != '/') d += '/';
        return d;
    }
    if (void* h = dlopen(QX_CERTBASE_SONAME, RTLD_LAZY | RTLD_NOLOAD)) {
        // The folder of a loaded library stays what it is while the library is loaded: it is
        // resolved once for the name the loader holds it under.
        static std::mutex cacheLock;
        static std::string cachedName, cachedDir;
        struct link_map* lm = nullptr;
        std::string name = dlinfo(h, RTLD_DI_LINKMAP, &lm) == 0 && lm && lm->l_name ? lm->l_name : "";
        std::string d;
        {
            std::lock_guard<std::mutex> g(cacheLock);
            if (!name.empty() && name == cachedName) d = cachedDir;
        }
        if (d.empty()) {
            d = WRX_GetModulePath(h);
            std::lock_guard<std::mutex> g(cacheLock);
            cachedName = name;
            cachedDir = d;
        }
        dlclose(h);
        if (!d.empty()) return d;
    }
    Dl_info info;
    if (dladdr((void*)&WRX_GetModuleDir, &info) && info.dli_fname) {
        std::string f = info.dli_fname;
        size_t p = f.find_last_of('/');
        if (p != std::string::npos) return f.substr(0, p + 1);
    }
    return WRX_GetModulePath(nullptr);
}

uint64_t qxutils::ConfigGeneration() { return g_generation.load(std::memory_order_relaxed); }

void WRX_ReloadConfig() {
    std::lock_guard<std::mutex> g(g_cfgLock);
    g_machine.reset();
    g_user.reset();
    g_checkDue = INT64_MIN;
    bump();
}

int WRX_GetConfigByKey(const std::string& section, const std::string& key, int& value, int def) {
    std::string text;
    if (lookup(section, key, text) && parseInt(text, value)) return 1;
    value = def;
    return 0;
}

int WRX_GetConfigByKey(const std::string& section, const std::string& key, std::string& value,
                       const std::string& def) {
    std::string text;
    if (lookup(section, key, text)) {
        value = text;
        return 1;
    }
    value = def;
    return 0;
}

int WRX_SetUserConfig(const std::string& section, const std::string& key, const std::string& value) {
    if (badName(section) || badName(key) || value.find_first_of("\r\n") != std::string::npos) {
        WRX_SetLastError(QX_ERR_PARAM);
        return QX_ERR_PARAM;
    }
    std::string root = WRX_GetDataRoot();
    WRX_MakeDirs(root);
    std::string path = root + "user.ini";
    // Serialise writers across processes; readers see the rename.
    std::string lockPath = root + ".user.ini.lock";
    int lfd = open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lfd >= 0) flock(lfd, LOCK_EX);
    Ini ini = parseIni(WRX_ReadAll(path));
    ini[section][key] = trim(value);
    std::ostringstream out;
    for (const auto& s : ini) {
        out << "[" << s.first << "]\n";
        for (const auto& kv : s.second) out << kv.first << "=" << kv.second << "\n";
        out << "\n";
    }
    bool ok = WRX_WriteAll(path, out.str());
    bump();
    if (lfd >= 0) {
        flock(lfd, LOCK_UN);
        close(lfd);
    }
    if (!ok) {
        WRX_SetLastError(QX_ERR_PARAM);
        return QX_ERR_PARAM;
    }
    return 0;
}

int WRX_ReadProfileString(const char* section, const char* key, const char* def, char* buf, int size,
                          const char* iniPath) {
    if (!buf || size <= 0) return 0;
    std::string value = def ? def : "";
    if (section && key && iniPath) {
        Ini ini = parseIni(WRX_ReadAll(std::string(iniPath)));
        auto s = ini.find(section);
        if (s != ini.end()) {
            auto k = s->second.find(key);
            if (k != s->second.end()) value = k->second;
        }
    }
    // Truncates to size - 1 bytes to leave room for the terminator; the returned count excludes
    // it.
    size_t n = std::min(value.size(), (size_t)size - 1);
    memcpy(buf, value.data(), n);
    buf[n] = '\0';
    return (int)n;
}

// Without a setting, "%AppData%\Foo" becomes "<root>windows/appdata/Foo", and
// "%ProgramFiles(x86)%" maps to the folder "programfiles_x86_".
std::string WRX_ExpandPath(const std::string& path) {
    std::string out;
    std::string root = WRX_GetDataRoot();
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '%') {
            size_t e = path.find('%', i + 1);
            // A lone '%' or the pair "%%" names nothing and is copied literally.
            if (e != std::string::npos && e > i + 1) {
                std::string name = path.substr(i + 1, e - i - 1);
                std::string value;
                if (!WRX_GetConfigByKey("Paths", name, value, "") || value.empty()) {
                    std::string folder;
                    for (char c : name) folder += (char)tolower((unsigned char)(c == '(' || c == ')' ? '_' : c));
                    value = root + "windows/" + folder;
                }
                out += value;
                i = e + 1;
                continue;
            }
        }
        out += path[i] == '\\' ? '/' : path[i];
        ++i;
    }
    // Collapse doubled separators left by joining.
    std::string clean;
    // Applies at the start as well: "\\srv\a" ends up as "/srv/a".
    for (char c : out)
        if (!(c == '/' && !clean.empty() && clean.back() == '/')) clean += c;
    return clean;
}
