#include "QXUtils.h"

#include <climits>
#include <cstring>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

namespace {
std::string exeDir() {
    char buf[PATH_MAX];
    // readlink does not terminate the buffer, so its return value is the only valid length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "./";
    std::string p(buf, (size_t)n);
    return p.substr(0, p.find_last_of('/') + 1);
}

bool endsWithNoCase(const std::string& s, const std::string& suffix) {
    // The size test must come first, or the subtraction would wrap around for a string shorter
    // than the suffix.
    return s.size() >= suffix.size() && WRX_Compare(s.substr(s.size() - suffix.size()), suffix, true) == 0;
}

HMODULE tryOpen(const std::string& path) {
    // A missing file is passed over silently, so trying the .dll name before the .so name does not
    // fill the log.
    if (!WRX_Exists(path)) return nullptr;
    // RTLD_NOW makes unresolved functions fail here and not at their first call; RTLD_LOCAL keeps
    // the symbols from serving libraries loaded later.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) QX_WriteLog(1, "<%s [%d] - %s> <dlopen %s: %s>", __FILE__, __LINE__, __func__, path.c_str(), dlerror());
    return h;
}
}  // namespace

HMODULE WRX_LoadLibrary(const std::string& nameIn) {
    if (nameIn.empty()) return nullptr;
    std::string name;
    for (char c : nameIn) name += c == '\\' ? '/' : c;
    // Never the search path or the current directory: a relative name is the module
    // directory's.
    std::string path = name[0] == '/' ? name : WRX_GetModuleDir() + name;
    if (HMODULE h = tryOpen(path)) return h;
    // "/d/x.dll" is tried under its own name first and then as "/d/x.so".
    if (endsWithNoCase(path, ".dll")) {
        std::string so = path.substr(0, path.size() - 4) + ".so";
        if (HMODULE h = tryOpen(so)) return h;
    }
    return nullptr;
}

HMODULE WRX_LoadLibrary(const std::wstring& name) { return WRX_LoadLibrary(WRX_WideCharToUtf8(name)); }

bool WRX_FreeLibrary(HMODULE m) { return m && dlclose(m) == 0; }

FARPROC WRX_GetProcAddress(HMODULE m, const char* name) {
    if (!m || !name) return nullptr;
    void* sym = dlsym(m, name);
    if (!sym) return nullptr;
    // dlsym also searches the module's dependencies; only the module's own exports count,
    // as with GetProcAddress (a driver must not pick up, say, C_GetFunctionList of a
    // library it happens to link).
    struct link_map* lm = nullptr;
    Dl_info info;
    if (dlinfo(m, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !dladdr(sym, &info)) return nullptr;
    if (info.dli_fbase != reinterpret_cast<void*>(lm->l_addr)) {
        // The main program's link map has no usable l_addr comparison: compare names.
        const char* own = lm->l_name && *lm->l_name ? lm->l_name : nullptr;
        if (own || !info.dli_fname) {
            char a[PATH_MAX], b[PATH_MAX];
            if (!own || !realpath(own, a) || !realpath(info.dli_fname, b) || strcmp(a, b) != 0) return nullptr;
        }
    }
    return sym;
}

HMODULE WRX_GetModuleHandle(const std::string& name) {
    std::string n = WRX_GetBaseName(name);
    if (endsWithNoCase(n, ".dll")) n = n.substr(0, n.size() - 4);
    bool self = WRX_Compare(n, "QXcertBase", true) == 0;
    std::string so = self ? QX_CERTBASE_SONAME : n + ".so";
    void* h = dlopen(so.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!h && self) h = dlopen(nullptr, RTLD_LAZY);  // linked statically into the program
    if (h) dlclose(h);  // like GetModuleHandle: no reference is kept
    return h;
}

std::string WRX_GetModuleFileName(HMODULE m) {
    if (!m) {
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }
    struct link_map* lm = nullptr;
    // The main program has an empty l_name, so its path comes from /proc. The nested call passes
    // null and ends in the branch above.
    if (dlinfo(m, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !lm->l_name || !*lm->l_name)
        return WRX_GetModuleFileName(nullptr);
    char real[PATH_MAX];
    if (realpath(lm->l_name, real)) return real;
    return lm->l_name;
}

// The result ends in a slash, so a file name can be appended directly.
std::string WRX_GetModulePath(HMODULE m) {
    if (!m) return exeDir();
    std::string f = WRX_GetModuleFileName(m);
    size_t s = f.find_last_of('/');
    return s == std::string::npos ? exeDir() : f.substr(0, s + 1);
}

std::wstring WRX_GetModulePathW(HMODULE m) { return WRX_Utf8ToWideChar(WRX_GetModulePath(m)); }

// The current directory belongs to the whole process, so this changes relative paths for every
// thread.
bool WRX_SetCurrentDirectory(const std::string& path) { return !path.empty() && chdir(path.c_str()) == 0; }
bool WRX_SetCurrentDirectory(const std::wstring& path) { return WRX_SetCurrentDirectory(WRX_WideCharToUtf8(path)); }

void SetPrivateExceptionHandler(void*) {}
