#include "QX_SheMi_WH.h"

#include "QXCertBaseMain.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "QXCertVerifySeams.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

const char* const kWHSLabelSignCert = "LAB_USERCERT_SIG";
const char* const kWHSLabelEncCert = "LAB_USERCERT_ENC";

namespace {

const char kSection[] = "QXCertBase";
const char kDefaultDllName[] = "whsmw.dll";
const char kSecDllName[] = "whsec.dll";
// The 8-character text the library expects with every signature.
const char kDefaultSignParam[] = "60397142";

// Init fills the table in this order and the wrappers read it through the WHS_IDX_ constants, so
// both orders must stay the same.
const char* const kFunctionNames[WHS_FUNCTION_COUNT] = {
#define WHS_NAME(name) #name,
    WHS_FUNCTION_LIST(WHS_NAME)
#undef WHS_NAME
};

// The library returns these codes as negative numbers: 0xE0010200 becomes -536804864, which is
// what a lookup has to match.
int32_t Vendor(uint32_t code) { return static_cast<int32_t>(code); }

std::vector<std::pair<int32_t, int>> BuildErrTable() {
    std::vector<std::pair<int32_t, int>> t = {
        {0, 0},
        {-101, QX_ERR_WH_FAILED},
        {-102, QX_ERR_PARAM},
        {-103, QX_ERR_PARAM},
        {-105, QX_UNFULFILLED_FUNC},
        {-200, QX_ERR_BAD_REQUEST},
        {-402, QX_ERR_PIN_NOT_VERIFIED},
        {Vendor(0xE0010200), QX_ERR_WH_E0010200},
        {Vendor(0xE0010215), QX_ERR_SAR_READFILEERR},
        {Vendor(0xE0010216), QX_ERR_SAR_WRITEFILEERR},
        {Vendor(0xE0010219), QX_ERR_SAR_PIN_INCORRECT},
        {Vendor(0xE001021A), QX_ERR_SAR_PIN_LEN_RANGE},
        {Vendor(0xE001021D), QX_ERR_WH_E001021D},
        {Vendor(0xE001021E), QX_ERR_WH_E001021E},
        {Vendor(0xE0010225), QX_ERR_PIN_NOT_VERIFIED},
        {Vendor(0xE001023A), QX_ERR_SAR_PIN_LOCKED},
    };
    // Everything else the library reports as its own failure.
    for (int32_t c : {-100, -104, -106, -201, -202, -203}) t.emplace_back(c, QX_ERR_WH_DEVICE);
    // Both ends are included, so 0xE0010201 to 0xE0010206 adds six entries. The ranges fill the
    // gaps between the codes listed above without repeating one.
    auto range = [&t](uint32_t from, uint32_t to) {
        for (uint32_t c = from; c <= to; ++c) t.emplace_back(Vendor(c), QX_ERR_WH_DEVICE);
    };
    range(0xE0010201, 0xE0010206);
    range(0xE0010210, 0xE0010214);
    range(0xE0010217, 0xE0010218);
    range(0xE001021B, 0xE001021C);
    range(0xE001021F, 0xE0010224);
    range(0xE0010230, 0xE0010239);
    return t;
}

// The process-wide holder is reached from verification on any thread.
std::mutex& GlobalHolderLock() {
    // Never deleted, so a thread that still verifies while static objects are being destroyed
    // finds a live mutex.
    static std::mutex* m = new std::mutex;
    return *m;
}

// whsec.dll, loaded on first need and kept for the life of the process.
struct SecLibrary {
    // Guards both members below, since blobs can be released from several threads.
    std::mutex lock;
    HMODULE module = nullptr;
    PFN_SEC_BlobFree blobFree = nullptr;
    ~SecLibrary() {
        if (module) WRX_FreeLibrary(module);
    }
};

SecLibrary& SecLib() {
    static SecLibrary lib;
    return lib;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The holder
// ---------------------------------------------------------------------------------------
CSheMiUkeyWH::CSheMiUkeyWH() : m_flag(1), m_table(nullptr), m_hasSelected(false), m_selectedDevice(0) {}

CSheMiUkeyWH::~CSheMiUkeyWH() {
    // No table means no library is loaded: Init drops the table again when it fails.
    if (!m_table) return;
    // Also runs at process exit, when the log may already be gone: nothing is logged.
    auto terminate = reinterpret_cast<PFN_WHS_Terminate>(m_table->functions[WHS_IDX_WHS_Terminate]);
    // Called directly because the WHS_Terminate wrapper logs. It has to run before the unload, as
    // its code lies in the module.
    if (terminate) terminate();
    if (m_table->module) WRX_FreeLibrary(m_table->module);
    free(m_table);
    m_table = nullptr;
}

CSheMiUkeyWH& CSheMiUkeyWH::Global() {
    static CSheMiUkeyWH holder;
    return holder;
}

// Ends in the state of a new holder, so that a following Init loads afresh. The library is
// unloaded whatever WHS_Terminate answers.
void CSheMiUkeyWH::Release() {
    if (!m_table) return;
    WHS_Terminate();
    if (m_table->module) WRX_FreeLibrary(m_table->module);
    free(m_table);
    m_table = nullptr;
    m_dllName.clear();
    m_hasSelected = false;
}

int CSheMiUkeyWH::Init(const char* dllName) {
    std::string name = dllName ? dllName : "";
    if (m_table) {
        // With a library loaded, an empty name means the present one. Another name releases it
        // before the new one is loaded, so if that load fails the holder has no library at all.
        if (name.empty() || WRX_Compare(name, m_dllName, true) == 0) return 0;
        Release();
    }
    std::string lib = name;
    if (lib.empty()) WRX_GetConfigByKey(kSection, "SheMiWHName", lib, kDefaultDllName);
    // Covers a configuration entry that exists but is empty.
    if (lib.empty()) lib = kDefaultDllName;

    HMODULE module = WRX_LoadLibrary(lib);
    if (!module) {
        QX_LOG(1, "lRes:%d, strDllName:%s", (int)QX_ERR_WH_LOAD, lib.c_str());
        return QX_ERR_WH_LOAD;
    }
    // calloc leaves every entry null, and the table must be released with free to match.
    m_table = static_cast<WHSMethodTable*>(calloc(1, sizeof(WHSMethodTable)));
    if (!m_table) {
        WRX_FreeLibrary(module);
        QX_LOG(0, "lRes:%d", (int)QX_ERR_NO_MEMORY);
        return QX_ERR_NO_MEMORY;
    }
    m_table->module = module;
    // A name the library does not export stays null; only its callers fail.
    for (int i = 0; i < WHS_FUNCTION_COUNT; ++i) m_table->functions[i] = GetProcAddress(module, kFunctionNames[i]);
    m_hasSelected = false;

    // Goes through the table, so it must come after the entries are filled. A library that does
    // not export WHS_Initialize gives QX_UNFULFILLED_FUNC here and is dropped like one that fails.
    int lRes = WHS_Initialize(0);
    if (lRes == 0) {
        // The resolved name is kept, not the argument, so a later Init that names the default
        // library explicitly finds it already loaded.
        m_dllName = lib;
    } else {
        // A library that did not initialise is not kept: a later Init would otherwise
        // answer 0 for a library nobody can use.
        WRX_FreeLibrary(module);
        free(m_table);
        m_table = nullptr;
    }
    QX_LOG(2, "lRes:%d, strDllName:%s", lRes, lib.c_str());
    return lRes;
}

void* CSheMiUkeyWH::GetEntry(int index) const {
    if (!m_table || index < 0 || index >= WHS_FUNCTION_COUNT) return nullptr;
    return m_table->functions[index];
}

// Unlike GetEntry it does not check index, which must be one of the WHS_IDX_ constants. The two
// codes tell a missing library from a function it does not export.
void* CSheMiUkeyWH::Entry(int index, int& lRes) const {
    if (!m_table) {
        lRes = QX_ERR_NOT_LOADED;
        return nullptr;
    }
    void* fn = m_table->functions[index];
    lRes = fn ? 0 : (int)QX_UNFULFILLED_FUNC;
    return fn;
}

// deviceId is written only when true is returned.
bool CSheMiUkeyWH::GetSelectedDevice(int32_t& deviceId) const {
    if (!m_table || !m_hasSelected) return false;
    deviceId = m_selectedDevice;
    return true;
}

// ---------------------------------------------------------------------------------------
// Code translation
// ---------------------------------------------------------------------------------------
const std::vector<std::pair<int32_t, int>>& CSheMiUkeyWH::WHErrTable() {
    static const std::vector<std::pair<int32_t, int>>* table = new std::vector<std::pair<int32_t, int>>(BuildErrTable());
    return *table;
}

int CSheMiUkeyWH::WHErrToQXErr(int32_t whCode) {
    for (const auto& pair : WHErrTable())
        if (pair.first == whCode) return pair.second;
    // A code without an entry passes unchanged. That also carries through codes that Entry sets
    // itself, such as QX_ERR_NOT_LOADED, provided the table has no entry for their value.
    return whCode;
}

// ---------------------------------------------------------------------------------------
// Wrappers
// ---------------------------------------------------------------------------------------
#define WHS_CALL(name, ...)                                                     \
    int lRes = 0;                                                               \
    auto fn = reinterpret_cast<PFN_##name>(Entry(WHS_IDX_##name, lRes));        \
    if (fn) lRes = fn(__VA_ARGS__);                                             \
    QX_LOG(1, "ret:%d", lRes);                                                  \
    return WHErrToQXErr(lRes)

// The macro is the whole body, return included. Unnamed parameters here and in the wrappers below
// are not passed on; the library gets the fixed value written in the call.
int CSheMiUkeyWH::WHS_Initialize(int32_t) { WHS_CALL(WHS_Initialize, 0); }

int CSheMiUkeyWH::WHS_Terminate() {
    // The selection is dropped even if the call fails or the function is missing.
    m_hasSelected = false;
    WHS_CALL(WHS_Terminate);
}

int CSheMiUkeyWH::WHS_Login(int32_t userType, const char* pin) { WHS_CALL(WHS_Login, userType, pin); }

int CSheMiUkeyWH::WHS_Logout() { WHS_CALL(WHS_Logout); }

int CSheMiUkeyWH::WHS_GetDeviceList(int32_t* deviceIds, int32_t* count) {
    WHS_CALL(WHS_GetDeviceList, deviceIds, count);
}

int CSheMiUkeyWH::WHS_GetDevice(int32_t* deviceId) { WHS_CALL(WHS_GetDevice, deviceId); }

// Written out instead of using the macro because the selection must be updated between the call
// and the return. A refused device clears the earlier selection, while a missing function leaves
// it as it was.
int CSheMiUkeyWH::WHS_SetDevice(int32_t deviceId) {
    int lRes = 0;
    auto fn = reinterpret_cast<PFN_WHS_SetDevice>(Entry(WHS_IDX_WHS_SetDevice, lRes));
    if (fn) lRes = fn(deviceId);
    QX_LOG(1, "ret:%d", lRes);
    if (fn && lRes == 0) {
        m_hasSelected = true;
        m_selectedDevice = deviceId;
    } else if (fn) {
        m_hasSelected = false;
    }
    return WHErrToQXErr(lRes);
}

int CSheMiUkeyWH::WHS_CheckDevice(int32_t deviceId) { WHS_CALL(WHS_CheckDevice, deviceId); }

int CSheMiUkeyWH::WHS_GetStatus(int32_t, int32_t* value) { WHS_CALL(WHS_GetStatus, WHS_STATUS_USER_RETRY, value); }

int CSheMiUkeyWH::WHS_SetPasswd(int32_t, const char* newPin) {
    WHS_CALL(WHS_SetPasswd, WHS_USER_TYPE_USER, newPin);
}

// Reading passes the caller's area on, whereas writing, deleting and listing below are tied to
// WHS_AREA_FILE.
int CSheMiUkeyWH::WHS_ReadFile(int32_t area, int32_t, const char* name, WHS_BLOB* out) {
    WHS_CALL(WHS_ReadFile, area, 0, name, out);
}

int CSheMiUkeyWH::WHS_WriteFile(int32_t, int32_t, const char* name, const WHS_BLOB* in) {
    WHS_CALL(WHS_WriteFile, WHS_AREA_FILE, 0, name, in);
}

int CSheMiUkeyWH::WHS_DeleteFile(int32_t, int32_t, const char* name) {
    WHS_CALL(WHS_DeleteFile, WHS_AREA_FILE, 0, name);
}

int CSheMiUkeyWH::WHS_GetFileList(int32_t, char* buffer, int32_t* count) {
    WHS_CALL(WHS_GetFileList, WHS_AREA_FILE, buffer, count);
}

// The key is fixed to the signing certificate's label, whatever label the caller gives.
int CSheMiUkeyWH::WHS_SignP1(int32_t, int32_t, const char*, const char*, const WHS_BLOB* in, WHS_BLOB* out) {
    // The parameter may be a credential of the vendor's: it is never logged.
    std::string param;
    WRX_GetConfigByKey(kSection, "SheMiSignParam", param, kDefaultSignParam);
    WHS_CALL(WHS_SignP1, WHS_ALG_VENDOR, WHS_FLAG_DEFAULT, kWHSLabelSignCert, param.c_str(), in, out);
}

int CSheMiUkeyWH::WHS_ParseCert(int32_t, const WHS_BLOB* cert, WHS_HCERT* handle) {
    WHS_CALL(WHS_ParseCert, WHS_ALG_VENDOR, cert, handle);
}

int CSheMiUkeyWH::WHS_VerifyP1(int32_t, WHS_HCERT cert, const WHS_BLOB* data, const WHS_BLOB* signature) {
    WHS_CALL(WHS_VerifyP1, WHS_FLAG_DEFAULT, cert, data, signature);
}

int CSheMiUkeyWH::WHS_FreeCert(WHS_HCERT cert) { WHS_CALL(WHS_FreeCert, cert); }

#undef WHS_CALL

// ---------------------------------------------------------------------------------------
// Signature check
// ---------------------------------------------------------------------------------------
int CSheMiUkeyWH::VerifyData(const char* certB64, const unsigned char* data, unsigned long dataLen,
                             const unsigned char* signature, unsigned long signatureLen) {
    int lRes = Init(nullptr);
    if (lRes != 0) return lRes;
    // A null pointer is accepted only with length 0. The upper limit is there because a blob's
    // length has 32 bits: where unsigned long is wider, the casts below would cut it short.
    if ((!data && dataLen) || (!signature && signatureLen) || dataLen > UINT32_MAX || signatureLen > UINT32_MAX) {
        QX_LOG(1, "lRes:%d", (int)QX_ERR_PARAM);
        return QX_ERR_PARAM;
    }
    std::string der = WRX_Base64Decode(certB64 ? certB64 : "");
    // The blob points into der without copying, so der has to outlive its use.
    WHS_BLOB certBlob = {static_cast<uint32_t>(der.size()),
                         der.empty() ? nullptr : reinterpret_cast<unsigned char*>(&der[0])};
    WHS_HCERT handle = nullptr;
    lRes = WHS_ParseCert(WHS_ALG_VENDOR, &certBlob, &handle);
    if (lRes == 0) {
        WHS_BLOB dataBlob = {static_cast<uint32_t>(dataLen), const_cast<unsigned char*>(data)};
        WHS_BLOB sigBlob = {static_cast<uint32_t>(signatureLen), const_cast<unsigned char*>(signature)};
        lRes = WHS_VerifyP1(WHS_FLAG_DEFAULT, handle, &dataBlob, &sigBlob);
    }
    // Only logged: a failure to free the handle does not change the result of the check.
    int freed = WHS_FreeCert(handle);
    if (freed != 0) QX_LOG(2, "WHS_FreeCert lRes:%d", freed);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

// ---------------------------------------------------------------------------------------
// Blob release
// ---------------------------------------------------------------------------------------
int CWHSECMethod::SEC_BlobFree(WHS_BLOB* blob) {
    if (!blob) return 0;
    SecLibrary& lib = SecLib();
    PFN_SEC_BlobFree fn = nullptr;
    {
        std::lock_guard<std::mutex> guard(lib.lock);
        // A failed load is tried again with the next blob. Once the module is loaded its function
        // is looked up only that one time.
        if (!lib.module) {
            lib.module = WRX_LoadLibrary(kSecDllName);
            if (lib.module) lib.blobFree = reinterpret_cast<PFN_SEC_BlobFree>(GetProcAddress(lib.module, "SEC_BlobFree"));
        }
        // Copied under the lock so that the call itself runs outside it. The pointer stays valid
        // because the module is not unloaded before process exit.
        fn = lib.blobFree;
    }
    if (fn) return fn(blob);
    free(blob->data);
    // Reset so that releasing the same blob again is harmless.
    blob->data = nullptr;
    blob->len = 0;
    QX_LOG(4, "!pBlobFreeFunc");
    return 0;
}

// ---------------------------------------------------------------------------------------
// Seams of the verifier
// ---------------------------------------------------------------------------------------
namespace {

void ReleaseGlobalHolder() {
    std::lock_guard<std::mutex> guard(GlobalHolderLock());
    CSheMiUkeyWH::Global().Release();
}

// Caller holds GlobalHolderLock.
int InitGlobalHolder() {
    CSheMiUkeyWH& holder = CSheMiUkeyWH::Global();
    bool had = holder.HasTable();
    int lRes = holder.Init(nullptr);
    if (!had && holder.HasTable()) QXEndBeforeModulesTearDown(&ReleaseGlobalHolder);
    return lRes;
}

}  // namespace

extern "C" int QX_SheMiHolderInit() {
    try {
        std::lock_guard<std::mutex> guard(GlobalHolderLock());
        return InitGlobalHolder();
    } catch (const std::bad_alloc&) {
        return QX_ERR_NO_MEMORY;
    } catch (...) {
        return QX_ERR_WH_LOAD;
    }
}

extern "C" int QX_SheMiHolderVerifyData(const char* certB64, const unsigned char* data, unsigned long dataLen,
                                        const unsigned char* signature, unsigned long signatureLen) {
    try {
        std::lock_guard<std::mutex> guard(GlobalHolderLock());
        int lRes = InitGlobalHolder();
        if (lRes != 0) return lRes;
        return CSheMiUkeyWH::Global().VerifyData(certB64, data, dataLen, signature, signatureLen);
    } catch (const std::bad_alloc&) {
        return QX_ERR_NO_MEMORY;
    } catch (...) {
        return QX_ERR_PARAM;
    }
}
