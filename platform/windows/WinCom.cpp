// COM: apartments, activation of in-process servers from the process's class table and the
// file registry under $QX_HOME/registry/CLSID/, BSTR and VARIANT, the COM error exception.
#include "WinCom.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QXUtils.h"

const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IRunnableObject = {0x00000126, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// ---- apartments ---------------------------------------------------------------------------
struct Apartment {
    // Successful initialisations on this thread not yet matched by CoUninitialize. While it is 0,
    // model is stale and the next CoInitializeEx overwrites it.
    int count = 0;
    DWORD model = 0;
};
// Per thread, so initialising COM on one thread does nothing for another: CoGetClassObject checks
// the count of the thread that calls it.
thread_local Apartment t_apartment;

// ---- class table and loaded servers ----------------------------------------------------
struct ClassEntry {
    CLSID clsid;
    // The table owns one reference, taken by CoRegisterClassObject and dropped by
    // CoRevokeClassObject.
    IUnknown* factory;
    DWORD context;
    DWORD flags;
    // Set when a lookup picks the entry. It only affects later lookups of REGCLS_SINGLEUSE
    // entries.
    bool used;
};

typedef HRESULT (*PFN_DllGetClassObject)(REFCLSID, REFIID, void**);
typedef HRESULT (*PFN_DllRegisterServer)(void);

struct ComState {
    // Guards all the other members. It is not recursive, so factory and server methods are called
    // after it has been let go.
    std::mutex lock;
    std::map<DWORD, ClassEntry> classes;
    DWORD nextCookie = 1;
    // Server modules by the path they were loaded from; kept until the process ends, since
    // objects they made may live until then.
    std::map<std::string, HMODULE> servers;
};

// Never destroyed: objects of loaded servers may be released by other exit-time destructors.
ComState& state() {
    // The language makes the first initialisation of a local static thread-safe, so no lock is
    // needed to reach the state that holds the lock.
    static ComState* s = new ComState;
    return *s;
}

// Upper-case text with braces, 38 characters: IID_IDispatch gives
// {00020400-0000-0000-C000-000000000046}. Registry file names are built from it, so a change of
// format or case would orphan existing registrations.
std::string GuidText(REFGUID g) {
    char buf[40];
    snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// Value 0 to 15, or -1 for a character that is no hex digit.
int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Exactly "{8-4-4-4-12}" hex digits.
bool ParseGuid(const wchar_t* text, GUID* out) {
    // The fixed length keeps every later index in bounds, including text[i + 1], and has to be
    // tested before text[37] is read.
    if (!text || wcslen(text) != 38 || text[0] != L'{' || text[37] != L'}') return false;
    // Indexes in the whole text, with the opening brace at 0: eight digits fill 1 to 8, so the
    // first dash is at 9, then 14, 19 and 24.
    static const int dashes[] = {9, 14, 19, 24};
    uint8_t bytes[16];
    int n = 0;
    for (int i = 1; i < 37;) {
        bool dash = false;
        for (int d : dashes) dash = dash || d == i;
        if (dash) {
            if (text[i] != L'-') return false;
            ++i;
            continue;
        }
        // Each group has an even number of digits, so a pair starting right after a brace or dash
        // never straddles the next dash.
        int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0 || n >= 16) return false;
        bytes[n++] = (uint8_t)(hi * 16 + lo);
        i += 2;
    }
    if (n != 16) return false;
    // The first three fields are written most significant digit first, so they are put together by
    // shifts whatever the host's byte order: 00 02 04 00 becomes 0x00020400. Data4 is a plain byte
    // sequence and is copied as is. The output is written only here, after all checks, so a failed
    // parse leaves it untouched.
    out->Data1 = (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
    out->Data2 = (uint16_t)(bytes[4] << 8 | bytes[5]);
    out->Data3 = (uint16_t)(bytes[6] << 8 | bytes[7]);
    memcpy(out->Data4, bytes + 8, 8);
    return true;
}

std::string RegistryDir() { return WRX_GetDataRoot() + "registry/CLSID/"; }
std::string RegistryFile(REFCLSID clsid) { return RegistryDir() + GuidText(clsid) + ".ini"; }

std::string ReadRegistryValue(const std::string& file, const char* key) {
    char buf[4096] = {0};
    // The default is an empty string, and callers treat an empty result as a value that is not
    // there.
    WRX_ReadProfileString("CLSID", key, "", buf, (int)sizeof buf, file.c_str());
    return buf;
}

// Registry values are written one per line as key=value, so a line break inside one would start a
// new line in the file. The explicit length 3 is needed to include the zero character, where a
// plain literal would end.
bool CleanValue(const std::string& v) { return v.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

// Classes found not registered, each with the deepest folder of its file's path that existed
// then and that folder's stamp: while the stamp stays, no entry was made in that folder, so
// the file is still missing (any process registering it makes an entry there).
struct Absence {
    std::string folder;
    uint64_t stamp;
};
std::mutex g_absentLock;
std::map<std::string, Absence> g_absent;

bool KnownAbsent(const std::string& file) {
    Absence a;
    {
        std::lock_guard<std::mutex> guard(g_absentLock);
        auto it = g_absent.find(file);
        if (it == g_absent.end()) return false;
        a = it->second;
    }
    bool watched = false;
    return WRX_FolderStamp(a.folder, false, &watched) == a.stamp && watched;
}

// Whether the class's file exists; an answer of absence is remembered as told above.
bool RegistryFileExists(const std::string& file) {
    if (KnownAbsent(file)) return false;
    // The stamp is taken before the file is looked for: whatever is made after the look
    // moves it.
    const std::string root = WRX_GetDataRoot();
    std::string folder = file.substr(0, file.find_last_of('/') + 1);
    bool watched = false;
    uint64_t stamp = 0;
    for (;;) {
        stamp = WRX_FolderStamp(folder, false, &watched);
        if (watched || folder.size() <= root.size() || folder.compare(0, root.size(), root) != 0) break;
        folder.erase(folder.find_last_of('/', folder.size() - 2) + 1);
    }
    if (WRX_Exists(file)) return true;
    std::lock_guard<std::mutex> guard(g_absentLock);
    if (watched)
        g_absent[file] = Absence{folder, stamp};
    else
        g_absent.erase(file);
    return false;
}

// The class factory of a registered in-process server, loading the module once.
HRESULT ServerClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    std::string file = RegistryFile(clsid);
    if (!RegistryFileExists(file)) return REGDB_E_CLASSNOTREG;
    std::string path = ReadRegistryValue(file, "InprocServer32");
    if (path.empty()) return REGDB_E_CLASSNOTREG;
    HMODULE module = nullptr;
    {
        ComState& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.servers.find(path);
        if (it != s.servers.end()) {
            module = it->second;
        } else {
            module = WRX_LoadLibrary(path);
            if (!module) {
                QX_WriteLog(1, "<%s [%d] - %s> <\"server module not loaded:%s\">", __FILE__, __LINE__, __func__,
                            path.c_str());
                return CO_E_DLLNOTFOUND;
            }
            s.servers[path] = module;
        }
    }
    auto get = reinterpret_cast<PFN_DllGetClassObject>(GetProcAddress(module, "DllGetClassObject"));
    if (!get) return CO_E_ERRORINDLL;
    return get(clsid, riid, ppv);
}

// ---- BSTR layout ----------------------------------------------------------------------
const size_t kPrefix = sizeof(uint32_t);

BSTR AllocBytes(const void* data, size_t bytes) {
    // Keeps the length within the 32-bit prefix and leaves headroom for the additions below. With
    // a 4-byte OLECHAR, 5 bytes of data need 4 + 5 + 4 + 3 = 16 bytes.
    if (bytes > 0xFFFFFFF0u) return nullptr;
    // Room for the prefix, the bytes and a zero OLECHAR, rounded to whole OLECHARs.
    size_t total = kPrefix + bytes + sizeof(OLECHAR) + (sizeof(OLECHAR) - bytes % sizeof(OLECHAR)) % sizeof(OLECHAR);
    // Zeroed memory supplies the terminator and padding, and also the content when data is null.
    char* block = static_cast<char*>(calloc(1, total));
    if (!block) return nullptr;
    uint32_t len = (uint32_t)bytes;
    memcpy(block, &len, kPrefix);
    if (data && bytes) memcpy(block + kPrefix, data, bytes);
    // The caller gets the address of the text, not of the block, so only SysFreeString can release
    // it; a plain free would get the wrong address.
    return reinterpret_cast<BSTR>(block + kPrefix);
}

// Steps back from the text to the start of the allocation. The argument must be a non-null BSTR
// made by AllocBytes.
char* BlockOf(BSTR b) { return reinterpret_cast<char*>(b) - kPrefix; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Apartments
// ---------------------------------------------------------------------------------------
extern "C" HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
    // Anything without the apartment-threaded bit counts as multithreaded; other bits are ignored.
    DWORD model = (coInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    Apartment& a = t_apartment;
    if (a.count > 0) {
        // A refused call does not count, so it must not be paired with a CoUninitialize.
        if (a.model != model) return RPC_E_CHANGED_MODE;
        ++a.count;
        // S_FALSE is still a success: this nested call was counted and needs its own
        // CoUninitialize.
        return S_FALSE;
    }
    a.model = model;
    a.count = 1;
    return S_OK;
}

extern "C" HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

extern "C" void CoUninitialize(void) {
    // Surplus calls are ignored, so the count never goes negative. Reaching 0 unloads no server
    // and leaves the class table as it is, since both belong to the process.
    if (t_apartment.count > 0) --t_apartment.count;
}

extern "C" int QXComInitCount(void) { return t_apartment.count; }

// ---------------------------------------------------------------------------------------
// Activation
// ---------------------------------------------------------------------------------------
extern "C" HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD clsContext, DWORD flags,
                                         DWORD* cookie) {
    if (!factory || !cookie) return E_INVALIDARG;
    ComState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // The table's own reference keeps the factory alive until it is revoked, even if the caller
    // releases its own.
    factory->AddRef();
    DWORD c = s.nextCookie++;
    s.classes[c] = ClassEntry{clsid, factory, clsContext, flags, false};
    *cookie = c;
    return S_OK;
}

extern "C" HRESULT CoRevokeClassObject(DWORD cookie) {
    IUnknown* factory = nullptr;
    {
        ComState& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.classes.find(cookie);
        if (it == s.classes.end()) return E_INVALIDARG;
        // The table's reference moves to this local as the entry is erased. It is released after
        // the lock is dropped, because a last Release runs the factory's destructor, which may
        // call back into the class table.
        factory = it->second.factory;
        s.classes.erase(it);
    }
    factory->Release();
    return S_OK;
}

extern "C" HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, void*, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
    IUnknown* registered = nullptr;
    {
        ComState& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        // The map is ordered by cookie, so with several matching registrations the one with the
        // lowest cookie wins.
        for (auto& entry : s.classes) {
            ClassEntry& e = entry.second;
            // An entry matches if it shares at least one context bit with the request. A
            // single-use entry that has been picked stays in the table until revoked, but is
            // passed over from then on.
            if (e.clsid != clsid || !(e.context & clsContext) || (e.flags == REGCLS_SINGLEUSE && e.used)) continue;
            e.used = true;
            registered = e.factory;
            // A temporary reference, taken under the lock, so that another thread revoking the
            // class cannot destroy the factory before QueryInterface below.
            registered->AddRef();
            break;
        }
    }
    if (registered) {
        // A registered factory settles the matter: if it lacks the interface, its error is
        // returned and the file registry is not tried.
        HRESULT hr = registered->QueryInterface(riid, ppv);
        registered->Release();
        return hr;
    }
    // Only in-process servers exist here: a class asked for out of process alone is not
    // registered.
    if (!(clsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;
    return ServerClassObject(clsid, riid, ppv);
}

extern "C" HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    // The apartment check happens in this call, so CO_E_NOTINITIALIZED reaches the caller from
    // here.
    HRESULT hr = CoGetClassObject(clsid, clsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    if (!factory) return E_UNEXPECTED;
    hr = factory->CreateInstance(outer, riid, ppv);
    factory->Release();
    // Callers may rely on a null pointer after failure, even if the factory wrote something before
    // failing.
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

extern "C" HRESULT OleRun(IUnknown* object) {
    if (!object) return E_INVALIDARG;
    IRunnableObject* runnable = nullptr;
    // An object without IRunnableObject has no separate running state, so this counts as success.
    if (FAILED(object->QueryInterface(IID_IRunnableObject, reinterpret_cast<void**>(&runnable))) || !runnable)
        return S_OK;
    HRESULT hr = runnable->IsRunning() ? S_OK : runnable->Run(nullptr);
    runnable->Release();
    return hr;
}

// ---------------------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------------------
extern "C" HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
    if (!clsid) return E_INVALIDARG;
    if (!ParseGuid(text, clsid)) {
        *clsid = GUID_NULL;
        // Null text ends up here too. Unlike IIDFromString, which leaves its output alone on
        // failure, this function resets it to GUID_NULL.
        return CO_E_CLASSSTRING;
    }
    return S_OK;
}

extern "C" HRESULT IIDFromString(LPCOLESTR text, IID* iid) {
    if (!iid) return E_INVALIDARG;
    return ParseGuid(text, iid) ? S_OK : E_INVALIDARG;
}

extern "C" int StringFromGUID2(REFGUID guid, LPOLESTR out, int cchMax) {
    std::string text = GuidText(guid);
    // The text is 38 characters, so at least 39 are needed. The return value counts the
    // terminator: 39 on success, 0 if the buffer is missing or too small.
    if (!out || cchMax < (int)text.size() + 1) return 0;
    for (size_t i = 0; i < text.size(); ++i) out[i] = (OLECHAR)(unsigned char)text[i];
    out[text.size()] = 0;
    return (int)text.size() + 1;
}

extern "C" HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
    if (!progId || !clsid) return E_INVALIDARG;
    std::string wanted = WRX_WideCharToUtf8(progId);
    if (wanted.empty()) return CO_E_CLASSSTRING;
    std::string dir = RegistryDir();
    // There is no index by ProgID: each call reads the registry files one after another until one
    // matches. If two classes share a ProgID, the order of the listing decides.
    for (const std::string& name : WRX_EnumDir(dir)) {
        // 38 characters of GUID text plus 4 of extension make 42; other files in the folder are
        // skipped.
        if (name.size() != 42 || name.compare(38, 4, ".ini") != 0) continue;
        CLSID id;
        if (!ParseGuid(WRX_Utf8ToWideChar(name.substr(0, 38)).c_str(), &id)) continue;
        if (WRX_Compare(ReadRegistryValue(dir + name, "ProgID"), wanted, true) == 0) {
            *clsid = id;
            return S_OK;
        }
    }
    return CO_E_CLASSSTRING;
}

extern "C" HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
    if (!progId) return E_INVALIDARG;
    *progId = nullptr;
    std::string file = RegistryFile(clsid);
    if (!WRX_Exists(file)) return REGDB_E_CLASSNOTREG;
    std::wstring id = WRX_Utf8ToWideChar(ReadRegistryValue(file, "ProgID"));
    // A class registered without a ProgID gives the same error as one that is not registered.
    if (id.empty()) return REGDB_E_CLASSNOTREG;
    // The caller owns the result and frees it with CoTaskMemFree.
    OLECHAR* out = static_cast<OLECHAR*>(CoTaskMemAlloc((id.size() + 1) * sizeof(OLECHAR)));
    if (!out) return E_OUTOFMEMORY;
    wmemcpy(out, id.c_str(), id.size() + 1);
    *progId = out;
    return S_OK;
}

extern "C" HRESULT QXComRegisterInprocServer(REFCLSID clsid, LPCOLESTR progId, const char* modulePath,
                                             const char* threadingModel) {
    if (!modulePath || !*modulePath) return E_INVALIDARG;
    std::string id = progId ? WRX_WideCharToUtf8(progId) : std::string();
    std::string model = threadingModel ? threadingModel : "";
    // All values are checked before the folder or file is touched, so a refused registration
    // changes nothing on disk.
    if (!CleanValue(id) || !CleanValue(modulePath) || !CleanValue(model)) return E_INVALIDARG;
    // The file is built whole and replaces any earlier registration of the class; optional values
    // left out now do not survive from before.
    std::string text = "[CLSID]\n";
    if (!id.empty()) text += "ProgID=" + id + "\n";
    text += std::string("InprocServer32=") + modulePath + "\n";
    if (!model.empty()) text += "ThreadingModel=" + model + "\n";
    WRX_MakeDirs(RegistryDir());
    return WRX_WriteAll(RegistryFile(clsid), text) ? S_OK : SELFREG_E_CLASS;
}

extern "C" HRESULT QXComUnregisterInprocServer(REFCLSID clsid) {
    std::string file = RegistryFile(clsid);
    // Nothing to remove is reported as S_FALSE, which still passes SUCCEEDED.
    if (!WRX_Exists(file)) return S_FALSE;
    return WRX_DeleteFile(file) ? S_OK : SELFREG_E_CLASS;
}

extern "C" HRESULT QXComRegisterServerModule(const char* modulePath, BOOL unregister) {
    if (!modulePath || !*modulePath) return E_INVALIDARG;
    // Loaded just for this call and freed below, apart from the server table used for activation.
    HMODULE module = WRX_LoadLibrary(std::string(modulePath));
    if (!module) return CO_E_DLLNOTFOUND;
    auto fn = reinterpret_cast<PFN_DllRegisterServer>(
        GetProcAddress(module, unregister ? "DllUnregisterServer" : "DllRegisterServer"));
    // Both entry points take no arguments and return an HRESULT, so one function type serves for
    // both. The result must be taken before the module is freed.
    HRESULT hr = fn ? fn() : CO_E_ERRORINDLL;
    WRX_FreeLibrary(module);
    return hr;
}

// ---------------------------------------------------------------------------------------
// Memory, BSTR, VARIANT
// ---------------------------------------------------------------------------------------
extern "C" void* CoTaskMemAlloc(size_t size) { return malloc(size ? size : 1); }
// Accepts null. Not for BSTRs, whose allocation starts before the pointer the caller holds.
extern "C" void CoTaskMemFree(void* p) { free(p); }

extern "C" BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    // The length stops at the first zero character; text with embedded zeros needs
    // SysAllocStringLen.
    return AllocBytes(text, wcslen(text) * sizeof(OLECHAR));
}

extern "C" BSTR SysAllocStringLen(const OLECHAR* text, UINT len) {
    // Tested by division before multiplying, so the byte count cannot wrap where size_t is 32
    // bits. Null text gives a zero-filled string of the given length.
    if ((size_t)len > 0xFFFFFFF0u / sizeof(OLECHAR)) return nullptr;
    return AllocBytes(text, (size_t)len * sizeof(OLECHAR));
}

// The length may be any number of bytes, not just whole OLECHARs; SysStringLen then rounds down.
extern "C" BSTR SysAllocStringByteLen(const char* text, UINT len) { return AllocBytes(text, len); }

extern "C" INT SysReAllocString(BSTR* bstr, const OLECHAR* text) {
    if (!bstr) return FALSE;
    // The new string is made before the old one is freed, so text may point into the old string,
    // and a failed allocation leaves *bstr unchanged. Null text frees the old string and stores
    // null.
    BSTR fresh = text ? SysAllocString(text) : nullptr;
    if (text && !fresh) return FALSE;
    SysFreeString(*bstr);
    *bstr = fresh;
    return TRUE;
}

extern "C" void SysFreeString(BSTR bstr) {
    if (bstr) free(BlockOf(bstr));
}

extern "C" UINT SysStringByteLen(BSTR bstr) {
    if (!bstr) return 0;
    uint32_t len;
    // The length comes from the prefix, not from a search for a terminator, so embedded zeros
    // count.
    memcpy(&len, BlockOf(bstr), kPrefix);
    return len;
}

extern "C" UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

extern "C" void VariantInit(VARIANTARG* v) {
    if (!v) return;
    memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

namespace {
// Decides which variants VariantClear and VariantCopy accept. A type added here that owns memory
// or a reference also needs its own handling in both.
bool KnownType(VARTYPE vt) {
    if (vt & VT_BYREF) return true;   // the variant owns nothing
    if (vt & VT_ARRAY) return false;  // no SAFEARRAY here
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_DATE: case VT_BSTR:
    case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_I1: case VT_UI1: case VT_UI2:
    case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}
}  // namespace

extern "C" HRESULT VariantClear(VARIANTARG* v) {
    if (!v) return E_INVALIDARG;
    // A refused variant is left as it was, without being reset to VT_EMPTY.
    if (!KnownType(v->vt)) return DISP_E_BADVARTYPE;
    if (!(v->vt & VT_BYREF)) {
        if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        } else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal) {
            // VT_DISPATCH is released through punkVal as well, which works because the pointers
            // share storage in the union and IDispatch derives from IUnknown.
            v->punkVal->Release();
        }
    }
    VariantInit(v);
    return S_OK;
}

extern "C" HRESULT VariantCopy(VARIANTARG* dst, const VARIANTARG* src) {
    if (!dst || !src) return E_INVALIDARG;
    if (!KnownType(src->vt)) return DISP_E_BADVARTYPE;
    // Must come before the clear, which would otherwise free the very value to be copied.
    if (dst == src) return S_OK;
    HRESULT hr = VariantClear(dst);
    if (FAILED(hr)) return hr;
    // A bitwise copy is complete for plain values and for by-reference variants, which go on
    // pointing at the same data. Owned strings and interfaces get their own copy or reference
    // below.
    VARIANT copy = *src;
    if (!(src->vt & VT_BYREF)) {
        if (src->vt == VT_BSTR && src->bstrVal) {
            // Copied by byte length, so embedded zeros and a trailing partial OLECHAR survive.
            copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal),
                                                 SysStringByteLen(src->bstrVal));
            // The destination has already been cleared by now, so on this failure it is VT_EMPTY
            // rather than its old value.
            if (!copy.bstrVal) return E_OUTOFMEMORY;
        } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
            // The copy's own reference, later dropped by VariantClear on the destination.
            src->punkVal->AddRef();
        }
    }
    *dst = copy;
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// COM error exception
// ---------------------------------------------------------------------------------------
const char* _com_error::ErrorMessage() const {
    const char* text = nullptr;
    switch (m_hr) {
    case S_OK: text = "No error"; break;
    case E_NOTIMPL: text = "Not implemented"; break;
    case E_NOINTERFACE: text = "No such interface supported"; break;
    case E_POINTER: text = "Invalid pointer"; break;
    case E_ABORT: text = "Operation aborted"; break;
    case E_FAIL: text = "Unspecified error"; break;
    case E_UNEXPECTED: text = "Catastrophic failure"; break;
    case E_ACCESSDENIED: text = "Access is denied"; break;
    case E_OUTOFMEMORY: text = "Not enough memory"; break;
    case E_INVALIDARG: text = "The parameter is incorrect"; break;
    case REGDB_E_CLASSNOTREG: text = "Class not registered"; break;
    case CO_E_NOTINITIALIZED: text = "CoInitialize has not been called"; break;
    default: break;
    }
    if (text) return text;
    // The text lives inside the exception object, so the pointer is valid only as long as that
    // object; the fixed messages above are literals and have no such limit.
    snprintf(m_text, sizeof m_text, "Unknown error 0x%08X", (unsigned)m_hr);
    return m_text;
}

void _com_issue_error(HRESULT hr) { throw _com_error(hr); }

// The interface pointer is ignored: the exception carries just the result code and the interface
// identifier.
void _com_issue_errorex(HRESULT hr, IUnknown*, REFIID riid) { throw _com_error(hr, riid); }
