// The registry: keys are folders under <data root>registry/<hive>/, the values of a key one
// file replaced whole under the key's lock (see WinReg.h).
#include "WinReg.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QXUtils.h"
#include "WinCryptInternal.h"

namespace {

const char kValuesFile[] = ".values";
const char kLockFile[] = ".lock";
const char kMagic[] = "QXREG1\n";
const size_t kMagicLen = sizeof(kMagic) - 1;
// Longest escaped name kept as it is; longer ones are named by their digest (folder names
// are limited to 255 bytes).
const size_t kMaxSegment = 200;

#ifndef ERROR_BADDB
#define ERROR_BADDB 1009u
#endif

struct KeyHandle {
    std::string hive;                  // "HKLM" or "HKCU"
    std::vector<std::string> segments;  // folded names, as written
    REGSAM access = 0;
};

std::mutex g_handlesMu;
std::set<KeyHandle*>& handles() {
    static auto* s = new std::set<KeyHandle*>();  // lives past exit-time users
    return *s;
}

bool isPredefined(HKEY key) { return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER; }

// A copy of the handle's data; false for a key that is neither predefined nor open.
bool lookupKey(HKEY key, KeyHandle& out) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
        out.hive = key == HKEY_LOCAL_MACHINE ? "HKLM" : "HKCU";
        out.segments.clear();
        out.access = KEY_ALL_ACCESS;
        return true;
    }
    std::lock_guard<std::mutex> g(g_handlesMu);
    auto it = handles().find(static_cast<KeyHandle*>(key));
    if (it == handles().end()) return false;
    out = **it;
    return true;
}

// ASCII letters compare without regard to case, as key and value names do.
std::wstring fold(const std::wstring& s) {
    std::wstring out = s;
    for (auto& c : out)
        if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
    return out;
}

bool isWrite(REGSAM sam) { return (sam & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK)) != 0; }

std::vector<std::wstring> splitPath(const wchar_t* subKey) {
    std::vector<std::wstring> out;
    if (!subKey) return out;
    std::wstring cur;
    for (const wchar_t* p = subKey; *p; ++p) {
        if (*p == L'\\') {
            if (!cur.empty()) out.push_back(fold(cur));
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) out.push_back(fold(cur));
    return out;
}

// The folder name of one key name: safe characters as they are, others as %XX; never "."
// first, so that no key can be named like the files kept beside the subkeys.
std::string escapeSegment(const std::wstring& folded) {
    std::string utf8 = qxwin::toUtf8(folded);
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        bool safe = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80 ||
                    strchr("-_{}() .,;=+!@#$&~[]", c) != nullptr;
        if (c == '.' && i == 0) safe = false;
        if (safe && c != 0) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    if (out.size() > kMaxSegment) out = "%%" + qxwin::hexLower(qxwin::sha256(utf8));
    return out;
}

std::string hiveDir(const std::string& hive) { return WRX_GetDataRoot() + "registry/" + hive + "/"; }

std::string keyDir(const KeyHandle& k) {
    std::string dir = hiveDir(k.hive);
    for (const auto& s : k.segments) dir += s + "/";
    return dir;
}

bool isDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The 32-bit view of HKLM\SOFTWARE.
void applyView(KeyHandle& k, REGSAM sam) {
    if (!(sam & KEY_WOW64_32KEY) || k.hive != "HKLM" || k.segments.empty()) return;
    if (k.segments[0] != escapeSegment(L"software")) return;
    std::string wow = escapeSegment(L"wow6432node");
    if (k.segments.size() >= 2 && k.segments[1] == wow) return;
    k.segments.insert(k.segments.begin() + 1, wow);
}

// Resolves key + subKey; false when key is not a key.
bool resolve(HKEY key, const wchar_t* subKey, REGSAM sam, KeyHandle& out) {
    if (!lookupKey(key, out)) return false;
    for (const auto& s : splitPath(subKey)) out.segments.push_back(escapeSegment(s));
    applyView(out, sam);
    out.access = sam;
    return true;
}

// Whether a setting lists the key or a key above it.
bool listedIn(const char* settingKey, const KeyHandle& k) {
    std::string list;
    WRX_GetConfigByKey("Windows", settingKey, list, "");
    if (list.empty()) return false;
    for (std::string entry : WRX_Split(list, ";", true)) {
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        std::vector<std::wstring> parts = splitPath(WRX_Utf8ToWideChar(entry).c_str());
        if (parts.empty()) continue;
        std::wstring hive = parts[0];
        std::string h = hive == L"hkey_local_machine" || hive == L"hklm"  ? "HKLM"
                        : hive == L"hkey_current_user" || hive == L"hkcu" ? "HKCU"
                                                                           : "";
        if (h != k.hive || parts.size() - 1 > k.segments.size()) continue;
        bool match = true;
        for (size_t i = 1; i < parts.size() && match; ++i) match = escapeSegment(parts[i]) == k.segments[i - 1];
        if (match) return true;
    }
    return false;
}

LONG accessCheck(const KeyHandle& k, REGSAM sam) {
    if (listedIn("RegistryDeniedKeys", k)) return ERROR_ACCESS_DENIED;
    if (isWrite(sam) && listedIn("RegistryReadOnlyKeys", k)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

HKEY newHandle(const KeyHandle& k) {
    auto* h = new KeyHandle(k);
    std::lock_guard<std::mutex> g(g_handlesMu);
    handles().insert(h);
    return h;
}

// ---- the values file ---------------------------------------------------------------------

struct Value {
    std::string name;  // UTF-8, case as written
    DWORD type = REG_NONE;
    std::string data;
};

void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool getU32(const std::string& in, size_t& pos, uint32_t& v) {
    if (in.size() - pos < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
    pos += 4;
    return true;
}

bool getBytes(const std::string& in, size_t& pos, std::string& out) {
    uint32_t n = 0;
    if (!getU32(in, pos, n) || in.size() - pos < n) return false;
    out.assign(in, pos, n);
    pos += n;
    return true;
}

std::string encodeValues(const std::vector<Value>& values) {
    std::string out(kMagic, kMagicLen);
    putU32(out, static_cast<uint32_t>(values.size()));
    for (const auto& v : values) {
        putU32(out, static_cast<uint32_t>(v.name.size()));
        out += v.name;
        putU32(out, v.type);
        putU32(out, static_cast<uint32_t>(v.data.size()));
        out += v.data;
    }
    return out;
}

// ERROR_SUCCESS with the key's values (none when the key has no values file yet),
// ERROR_KEY_DELETED when the key is gone, ERROR_BADDB for a file that is not a values file.
LONG loadValues(const std::string& dir, std::vector<Value>& values) {
    values.clear();
    std::string text;
    if (!qxwin::readFile(dir + kValuesFile, text)) {
        if (errno == ENOENT) return isDir(dir) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
        return isDir(dir) ? ERROR_BADDB : ERROR_KEY_DELETED;
    }
    if (text.size() < kMagicLen || text.compare(0, kMagicLen, kMagic) != 0) return ERROR_BADDB;
    size_t pos = kMagicLen;
    uint32_t count = 0;
    if (!getU32(text, pos, count)) return ERROR_BADDB;
    for (uint32_t i = 0; i < count; ++i) {
        Value v;
        uint32_t type = 0;
        if (!getBytes(text, pos, v.name) || !getU32(text, pos, type) || !getBytes(text, pos, v.data))
            return ERROR_BADDB;
        v.type = type;
        values.push_back(std::move(v));
    }
    return pos == text.size() ? ERROR_SUCCESS : ERROR_BADDB;
}

std::vector<Value>::iterator findValue(std::vector<Value>& values, const wchar_t* name) {
    std::wstring want = fold(name ? name : L"");
    for (auto it = values.begin(); it != values.end(); ++it)
        if (fold(qxwin::toWide(it->name)) == want) return it;
    return values.end();
}

// Temporary files of writers that were killed before their rename.
void removeStaleTemporaries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    const std::string prefix = std::string(kValuesFile) + ".tmp.";
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        long pid = strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && pid != static_cast<long>(getpid()) && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            unlink((dir + name).c_str());
    }
    closedir(d);
}

// Runs change on the key's values under its lock and writes them back when it returns
// ERROR_SUCCESS.
template <class F>
LONG changeValues(const KeyHandle& k, F&& change) {
    std::string dir = keyDir(k);
    if (k.segments.empty()) qxwin::makeDirs(dir);  // a hive always exists
    if (!isDir(dir)) return ERROR_KEY_DELETED;
    qxwin::FileLock lock(dir + kLockFile, true);
    if (!lock.ok()) return isDir(dir) ? ERROR_CANTWRITE : ERROR_KEY_DELETED;
    // Deleted while this waited (a key of that name made since is another key).
    if (!lock.current()) return ERROR_KEY_DELETED;
    std::vector<Value> values;
    LONG r = loadValues(dir, values);
    if (r != ERROR_SUCCESS) return r;
    r = change(values);
    if (r != ERROR_SUCCESS) return r;
    removeStaleTemporaries(dir);
    if (!qxwin::atomicWrite(dir + kValuesFile, encodeValues(values))) return isDir(dir) ? ERROR_CANTWRITE : ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
}

LONG openOrCreate(HKEY key, LPCWSTR subKey, REGSAM sam, bool create, PHKEY result, LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyHandle k;
    if (!resolve(key, subKey, sam, k)) return ERROR_INVALID_HANDLE;
    LONG r = accessCheck(k, sam);
    std::string dir = keyDir(k);
    bool exists = k.segments.empty() || isDir(dir);
    if (r == ERROR_SUCCESS && !exists) {
        if (!create) return ERROR_FILE_NOT_FOUND;
        r = accessCheck(k, KEY_CREATE_SUB_KEY);
        if (r == ERROR_SUCCESS && !qxwin::makeDirs(dir)) r = ERROR_CANTWRITE;
    }
    if (r != ERROR_SUCCESS) return r;
    if (disposition) *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    *result = newHandle(k);
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM samDesired, PHKEY result) {
    return openOrCreate(key, subKey, samDesired, false, result, nullptr);
}

extern "C" LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR /*keyClass*/, DWORD /*options*/,
                                REGSAM samDesired, LPSECURITY_ATTRIBUTES /*securityAttributes*/, PHKEY result,
                                LPDWORD disposition) {
    if (reserved != 0) return ERROR_INVALID_PARAMETER;
    return openOrCreate(key, subKey, samDesired, true, result, disposition);
}

extern "C" LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                 LPDWORD cbData) {
    if (reserved || (data && !cbData)) return ERROR_INVALID_PARAMETER;
    KeyHandle k;
    if (!lookupKey(key, k)) return ERROR_INVALID_HANDLE;
    if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    std::vector<Value> values;
    LONG r = loadValues(keyDir(k), values);
    if (r == ERROR_KEY_DELETED && k.segments.empty()) r = ERROR_FILE_NOT_FOUND;  // a hive not yet written
    if (r != ERROR_SUCCESS) return r;
    auto it = findValue(values, valueName);
    if (it == values.end()) return ERROR_FILE_NOT_FOUND;
    if (type) *type = it->type;
    if (!cbData) return ERROR_SUCCESS;
    DWORD need = static_cast<DWORD>(it->data.size());
    if (data && *cbData < need) {
        *cbData = need;
        return ERROR_MORE_DATA;
    }
    if (data && need) memcpy(data, it->data.data(), need);
    *cbData = need;
    return ERROR_SUCCESS;
}

extern "C" LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                               DWORD cbData) {
    if (reserved != 0 || (!data && cbData != 0)) return ERROR_INVALID_PARAMETER;
    KeyHandle k;
    if (!lookupKey(key, k)) return ERROR_INVALID_HANDLE;
    if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::string name = qxwin::toUtf8(valueName ? std::wstring(valueName) : std::wstring());
    std::string bytes = cbData ? std::string(reinterpret_cast<const char*>(data), cbData) : std::string();
    return changeValues(k, [&](std::vector<Value>& values) -> LONG {
        auto it = findValue(values, valueName);
        if (it == values.end()) {
            values.push_back(Value{name, type, std::move(bytes)});
        } else {
            it->type = type;
            it->data = std::move(bytes);
        }
        return ERROR_SUCCESS;
    });
}

extern "C" LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    KeyHandle k;
    if (!lookupKey(key, k)) return ERROR_INVALID_HANDLE;
    if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return changeValues(k, [&](std::vector<Value>& values) -> LONG {
        auto it = findValue(values, valueName);
        if (it == values.end()) return ERROR_FILE_NOT_FOUND;
        values.erase(it);
        return ERROR_SUCCESS;
    });
}

extern "C" LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    KeyHandle k;
    if (!resolve(key, subKey, KEY_WRITE, k)) return ERROR_INVALID_HANDLE;
    if (k.segments.empty()) return ERROR_ACCESS_DENIED;  // a hive stays
    LONG r = accessCheck(k, KEY_WRITE);
    if (r != ERROR_SUCCESS) return r;
    std::string dir = keyDir(k);
    if (!isDir(dir)) return ERROR_FILE_NOT_FOUND;
    qxwin::FileLock lock(dir + kLockFile, true);
    if (!lock.ok()) return isDir(dir) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    if (!lock.current()) return ERROR_FILE_NOT_FOUND;  // deleted while this waited
    DIR* d = opendir(dir.c_str());
    if (!d) return ERROR_FILE_NOT_FOUND;
    bool hasSubkeys = false;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;  // files of this key, and "." / ".."
        hasSubkeys = true;
    }
    closedir(d);
    if (hasSubkeys) return ERROR_ACCESS_DENIED;
    removeStaleTemporaries(dir);
    if (!qxwin::removeFile(dir + kValuesFile) || !qxwin::removeFile(dir + kLockFile) || rmdir(dir.c_str()) != 0)
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

extern "C" LONG RegCloseKey(HKEY key) {
    if (isPredefined(key)) return ERROR_SUCCESS;
    KeyHandle* h = static_cast<KeyHandle*>(key);
    {
        std::lock_guard<std::mutex> g(g_handlesMu);
        if (!handles().erase(h)) return ERROR_INVALID_HANDLE;
    }
    delete h;
    return ERROR_SUCCESS;
}

std::string QXWin_ToUtf16(const std::wstring& text) {
    std::string out;
    out.reserve(text.size() * 2);
    auto unit = [&out](uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c >= 0x10000) {
            c -= 0x10000;
            unit(0xD800 + (c >> 10));
            unit(0xDC00 + (c & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

std::wstring QXWin_FromUtf16(const void* data, size_t bytes) {
    std::wstring out;
    if (!data) return out;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    size_t n = bytes / 2;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = p[2 * i] | (static_cast<uint32_t>(p[2 * i + 1]) << 8);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
            uint32_t lo = p[2 * i + 2] | (static_cast<uint32_t>(p[2 * i + 3]) << 8);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        out += static_cast<wchar_t>(u);
    }
    return out;
}
