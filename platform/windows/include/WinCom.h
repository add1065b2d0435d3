// COM as the system uses it: GUIDs, IUnknown/IDispatch/IClassFactory, apartments
// (CoInitialize), activation of in-process servers (CoCreateInstance, OleRun), BSTR and
// VARIANT, and the COM error exception of the compiler's COM support.
//
// Activation looks a class up in two places, in this order:
//   1. the class objects registered by the running process (CoRegisterClassObject);
//   2. the registry of in-process servers: one file per class under
//      $QX_HOME/registry/CLSID/, named "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.ini":
//          [CLSID]
//          ProgID=Vendor.Component
//          InprocServer32=<module file; a relative name is looked up in the module directory>
//          ThreadingModel=Apartment
//      A server module exports DllGetClassObject (and DllCanUnloadNow, DllRegisterServer,
//      DllUnregisterServer); it stays loaded for the life of the process.
//
// OLECHAR is wchar_t, as every wide string of this platform layer. A BSTR is a counted,
// zero-terminated OLECHAR string whose byte length sits in the four bytes before it.
// Interfaces have no virtual destructor: the virtual-table slots are exactly the methods in
// declaration order, slot 0 being QueryInterface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "WinTypes.h"

#ifndef STDMETHODCALLTYPE
#define STDMETHODCALLTYPE
#endif

typedef wchar_t OLECHAR;
typedef OLECHAR* BSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef int16_t VARIANT_BOOL;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int64_t LONGLONG;
typedef float FLOAT;
typedef double DOUBLE;
typedef double DATE;
typedef int32_t SCODE;
typedef uint16_t VARTYPE;
typedef uint32_t LCID;
typedef LONG DISPID;

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

// ---- results ------------------------------------------------------------------------------
#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef S_FALSE
#define S_FALSE ((HRESULT)1)
#endif
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_ABORT ((HRESULT)0x80004004L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3L)
#define CO_E_DLLNOTFOUND ((HRESULT)0x800401F8L)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9L)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008L)
#define SELFREG_E_CLASS ((HRESULT)0x80040201L)

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x)&0x0000FFFF) | (7 << 16) | 0x80000000)))

// Class contexts.
enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_ALL = 0x17,
};
// Apartment models of CoInitializeEx.
enum COINIT : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
};
// CoRegisterClassObject flags.
enum REGCLS : DWORD {
    REGCLS_SINGLEUSE = 0,
    REGCLS_MULTIPLEUSE = 1,
};

// ---- GUIDs --------------------------------------------------------------------------------
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

extern const GUID GUID_NULL;
extern const IID IID_IUnknown;
extern const IID IID_IDispatch;
extern const IID IID_IClassFactory;
extern const IID IID_IRunnableObject;

// ---- interfaces ---------------------------------------------------------------------------
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;  // 0
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;                                    // 1
    virtual ULONG STDMETHODCALLTYPE Release() = 0;                                   // 2
};

struct ITypeInfo;
struct VARIANT;

struct DISPPARAMS {
    VARIANT* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

struct IDispatch : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) = 0;                          // 3
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                                    DISPID* ids) = 0;                               // 5
    virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                             VARIANT* result, EXCEPINFO* excep, UINT* argErr) = 0;  // 6
};

struct IClassFactory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;                                     // 4
};

// What OleRun puts into the running state (objects that have no such state lack it).
struct IRunnableObject : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetRunningClass(CLSID* clsid) = 0;           // 3
    virtual HRESULT STDMETHODCALLTYPE Run(void* bindCtx) = 0;                      // 4
    virtual BOOL STDMETHODCALLTYPE IsRunning() = 0;                                // 5
    virtual HRESULT STDMETHODCALLTYPE LockRunning(BOOL lock, BOOL lastUnlockCloses) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE SetContainedObject(BOOL contained) = 0;      // 7
};

// ---- VARIANT ------------------------------------------------------------------------------
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        void* byref;
    };
};
typedef VARIANT VARIANTARG;

#ifdef __cplusplus
extern "C" {
#endif

// ---- apartments ---------------------------------------------------------------------------
// S_OK for the thread's first initialisation, S_FALSE for a nested one (same model),
// RPC_E_CHANGED_MODE when the thread is already initialised with the other model.
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
// Balances one successful CoInitialize(Ex) of the calling thread.
void CoUninitialize(void);
// Initialisations of the calling thread not yet balanced.
int QXComInitCount(void);

// ---- activation ---------------------------------------------------------------------------
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID riid, void** ppv);
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, void* serverInfo, REFIID riid, void** ppv);
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD clsContext, DWORD flags, DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
// Puts the object into its running state (IRunnableObject::Run); objects without one are
// running already.
HRESULT OleRun(IUnknown* object);

// ---- registry of in-process servers ----------------------------------------------------
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);   // *progId: free with CoTaskMemFree
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces required).
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
HRESULT IIDFromString(LPCOLESTR text, IID* iid);
// Characters written with the terminator (39), or 0 when cchMax is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR out, int cchMax);
// Writes (replaces) the registration file of an in-process server. progId may be null.
HRESULT QXComRegisterInprocServer(REFCLSID clsid, LPCOLESTR progId, const char* modulePath,
                                  const char* threadingModel);
HRESULT QXComUnregisterInprocServer(REFCLSID clsid);
// What regsvr32 does: loads the module and runs its DllRegisterServer (or, with
// unregister, DllUnregisterServer).
HRESULT QXComRegisterServerModule(const char* modulePath, BOOL unregister);

// ---- memory ---------------------------------------------------------------------------
void* CoTaskMemAlloc(size_t size);
void CoTaskMemFree(void* p);

// ---- BSTR ---------------------------------------------------------------------------------
// Null for a null text.
BSTR SysAllocString(const OLECHAR* text);
// len characters (text may be null: zero-filled).
BSTR SysAllocStringLen(const OLECHAR* text, UINT len);
// len bytes (text may be null: zero-filled), followed by a zero OLECHAR.
BSTR SysAllocStringByteLen(const char* text, UINT len);
// Replaces *bstr by a copy of text; FALSE when out of memory (*bstr unchanged).
INT SysReAllocString(BSTR* bstr, const OLECHAR* text);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

// ---- VARIANT ------------------------------------------------------------------------------
void VariantInit(VARIANTARG* v);
// Frees what the variant owns (BSTR, interface) and leaves it VT_EMPTY. DISP_E_BADVARTYPE
// for types this layer does not know (the variant is left as it was).
HRESULT VariantClear(VARIANTARG* v);
// Deep copy (BSTRs duplicated, interfaces AddRef'd); dst is cleared first.
HRESULT VariantCopy(VARIANTARG* dst, const VARIANTARG* src);

#ifdef __cplusplus
}
#endif

// ---- COM error exception (the compiler's COM support) -----------------------------------
#ifdef __cplusplus
class _com_error {
public:
    explicit _com_error(HRESULT hr, const IID& iid = GUID_NULL) : m_hr(hr), m_iid(iid) {}
    HRESULT Error() const { return m_hr; }
    // The interface whose method failed (GUID_NULL when not known).
    const IID& ErrorIID() const { return m_iid; }
    // "Unspecified error", "Not implemented", ... or "Unknown error 0x%08X".
    const char* ErrorMessage() const;

private:
    HRESULT m_hr;
    IID m_iid;
    mutable char m_text[64] = {0};
};

// Raise a _com_error (never return).
[[noreturn]] void _com_issue_error(HRESULT hr);
[[noreturn]] void _com_issue_errorex(HRESULT hr, IUnknown* object, REFIID riid);
#endif
