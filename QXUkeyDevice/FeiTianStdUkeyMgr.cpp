// The manager's driver, its token handles, the device list, the vendor check, the default
// PINs and the PIN unblock.
#include "FeiTianStdUkeyMgr.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "QXCertBase.h"
#include "QXUkeyBase.h"
#include "QXUtils.h"
#include "skf_meth.h"

namespace ftstd {
// Expands each listed name into a pointer that starts null, so SKF_EnumDev becomes
// "PFN_SKF_EnumDev SKF_EnumDev = nullptr;". An entry point added to the list in the header is
// thereby defined, resolved and cleared without further edits here.
#define FTSTD_DEFINE_PFN_(name) PFN_##name name = nullptr;
FTSTD_SKF_REQUIRED(FTSTD_DEFINE_PFN_)
FTSTD_SKF_OPTIONAL(FTSTD_DEFINE_PFN_)
#undef FTSTD_DEFINE_PFN_
}  // namespace ftstd

using namespace ftstd;

HMODULE g_hSKFModule = nullptr;
DEVHANDLE g_hDev = nullptr;
HAPPLICATION g_hApp = nullptr;
HCONTAINER g_hCon = nullptr;
// Never destroyed: the unload handler releases the handles after the static destructors.
std::string& g_strConName = *new std::string;

namespace {

// Where the enciphered default PINs live (Base64 of the RSA cipher text under the utility
// library's own key).
const char* kSection = "QXCertBase";
const char* kDefaultUserPinKey = "UkeyDefaultUserPin";
const char* kDefaultAdminPinKey = "UkeyDefaultAdminPin";

// Nulls each pointer from the same lists that define them, so none is left pointing into an
// unloaded module.
void ClearEntryPoints() {
#define FTSTD_CLEAR_PFN_(name) name = nullptr;
    FTSTD_SKF_REQUIRED(FTSTD_CLEAR_PFN_)
    FTSTD_SKF_OPTIONAL(FTSTD_CLEAR_PFN_)
#undef FTSTD_CLEAR_PFN_
}

// The present tokens' names. 24011 when there is none.
int EnumDevNames(const char* label, std::vector<std::string>& names) {
    names.clear();
    ULONG size = 0;
    // The first call has no buffer and only asks for the length; the second fills a buffer of that
    // size.
    ULONG rv = SKF_EnumDev(TRUE, nullptr, &size);
    if (rv) return FTSTDSkfFail(label, rv, __LINE__);
    // A length of 0 or 1 cannot hold even a one-character name with its terminating zero.
    if (size < 2) return QX_ERR_NO_TOKEN_SN;
    std::vector<char> buf(static_cast<size_t>(size) + 2, '\0');
    rv = SKF_EnumDev(TRUE, buf.data(), &size);
    if (rv) return FTSTDSkfFail(label, rv, __LINE__);
    // The driver rewrites size, so it is capped at the buffer: with a first answer of 10 the
    // buffer has 12 bytes, and a later answer of 40 is cut to 12.
    names = FTSTDSplitNameList(buf.data(), std::min<ULONG>(size, static_cast<ULONG>(buf.size())));
    return names.empty() ? (int)QX_ERR_NO_TOKEN_SN : 0;
}

// The serial is a fixed-size field that may be filled to its last byte without a terminator, hence
// the bounded length.
std::string SerialOf(const DEVINFO& info) {
    return std::string(info.SerialNumber, strnlen(info.SerialNumber, sizeof info.SerialNumber));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------------------
int FTSTDSkfFail(const char* label, ULONG rv, int line) {
    // The caller passes its own line number, so the message and the log point at the failing
    // driver call and not at this helper.
    SetUkeyDetailErrorMsg(L"%s, ErrorCode:0x%x, Line:%d", label, (unsigned)rv, line);
    QX_WriteLog(1, "<%s [%d] - %s> <SKF_ERROR ret:%d>", __FILE__, line, label, (int)rv);
    return skf_err_to_qx_err(rv, true);
}

std::vector<std::string> FTSTDSplitNameList(const char* list, ULONG size) {
    if (!list || size == 0) return {};
    // Both strings are built with explicit lengths because a plain C string would end at the first
    // zero. The five bytes "A", 0, "B", 0, 0 give the names A and B.
    return WRX_Split(std::string(list, size), std::string(1, '\0'), true);
}

void FTSTDWipe(std::string& s) {
    // Overwriting has to come before clear(), which only resets the length and may leave the
    // characters in memory.
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// ---------------------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------------------
int LoadSKFDriver(const char* dllName) {
    // While a driver is loaded dllName is not looked at, even if it names another one; switching
    // drivers takes FreeSKFDriver first.
    if (!g_hSKFModule) {
        // A null or empty name skips both load attempts and ends in QX_ERR_TOKEN_LIB_LOAD.
        std::string name = dllName ? dllName : "";
        HMODULE mod = name.empty() ? nullptr : WRX_LoadLibrary(name);
        if (!mod) {
            // The manager's own initialisation may bring the driver's folder in reach.
            QX_SetUkeyDrive("", QX_DRIVE_SKF, QX_UKEY_DRIVE_ADD);
            mod = name.empty() ? nullptr : WRX_LoadLibrary(name);
            if (!mod) {
                QX_LOG(1, "dllName:%s, not loaded", name.c_str());
                return QX_ERR_TOKEN_LIB_LOAD;
            }
        }
        // Stored before the entry points are resolved, so that FreeSKFDriver can unload the module
        // when one is missing.
        g_hSKFModule = mod;
        const char* missing = nullptr;
// Resolving goes on after a miss, but only the first missing name is kept for the log.
#define FTSTD_RESOLVE_PFN_(fn)                                                   \
    fn = reinterpret_cast<PFN_##fn>(GetProcAddress(mod, #fn));                   \
    if (!fn && !missing) missing = #fn;
        FTSTD_SKF_REQUIRED(FTSTD_RESOLVE_PFN_)
#undef FTSTD_RESOLVE_PFN_
        SKF_CheckAnKe = reinterpret_cast<PFN_SKF_CheckAnKe>(GetProcAddress(mod, "SKF_CheckAnKe"));
        if (missing) {
            QX_LOG(1, "dllName:%s, missing entry point %s", name.c_str(), missing);
            FreeSKFDriver();
            return QX_ERR_TOKEN_LIB_LOAD;
        }
    }
    // Reached after a fresh load and also when the driver was already loaded.
    QX_SetUkeyDrive("", QX_DRIVE_CSP, QX_UKEY_DRIVE_ADD);
    return 0;
}

// Each handle is nulled once closed, so repeated calls do nothing more. The entry points are
// tested because LoadSKFDriver can come here through FreeSKFDriver with some of them unresolved.
void ReleaseGlobalHandles() {
    g_strConName.clear();
    if (g_hCon) {
        if (SKF_CloseContainer) SKF_CloseContainer(g_hCon);
        g_hCon = nullptr;
    }
    if (g_hApp) {
        if (SKF_CloseApplication) SKF_CloseApplication(g_hApp);
        g_hApp = nullptr;
    }
    if (g_hDev) {
        if (SKF_DisConnectDev) SKF_DisConnectDev(g_hDev);
        g_hDev = nullptr;
    }
}

// The order matters: closing handles calls into the driver, so it must happen while the module is
// loaded and its pointers are still set.
void FreeSKFDriver() {
    ReleaseGlobalHandles();
    if (g_hSKFModule) FreeLibrary(g_hSKFModule);
    g_hSKFModule = nullptr;
    ClearEntryPoints();
}

// ---------------------------------------------------------------------------------------
// Tokens
// ---------------------------------------------------------------------------------------
int InitGlobalDevHandle(std::string sn) {
    if (!g_hSKFModule) return QX_ERR_TOKEN_LIB_LOAD;
    // Handles of an earlier selection belong to that token.
    ReleaseGlobalHandles();
    std::vector<std::string> names;
    int lRes = EnumDevNames("InitGlobalDevHandle SKF_EnumDev", names);
    if (lRes) return lRes;
    for (const std::string& name : names) {
        ULONG rv = SKF_ConnectDev(name.c_str(), &g_hDev);
        if (rv) {
            g_hDev = nullptr;
            return FTSTDSkfFail("InitGlobalDevHandle SKF_ConnectDev", rv, __LINE__);
        }
        DEVINFO info;
        std::memset(&info, 0, sizeof info);
        rv = SKF_GetDevInfo(g_hDev, &info);
        if (rv) {
            SKF_DisConnectDev(g_hDev);
            g_hDev = nullptr;
            return FTSTDSkfFail("InitGlobalDevHandle SKF_GetDevInfo", rv, __LINE__);
        }
        if (SerialOf(info) == sn) return 0;
        SKF_DisConnectDev(g_hDev);
        g_hDev = nullptr;
    }
    QX_LOG(1, "sn:%s, no such token", sn.c_str());
    return QX_ERR_NO_TOKEN_SN;
}

// Works with a local handle, so the token selected in g_hDev stays as it is. If a token fails
// midway, out keeps the serials gathered up to then.
int FTSTD_GetDevList(std::string& out) {
    out.clear();
    if (!g_hSKFModule) return QX_ERR_TOKEN_LIB_LOAD;
    std::vector<std::string> names;
    int lRes = EnumDevNames("FTSTD_GetDevList SKF_EnumDev", names);
    if (lRes) return lRes;
    for (const std::string& name : names) {
        DEVHANDLE h = nullptr;
        ULONG rv = SKF_ConnectDev(name.c_str(), &h);
        if (rv) return FTSTDSkfFail("FTSTD_GetDevList SKF_ConnectDev", rv, __LINE__);
        DEVINFO info;
        std::memset(&info, 0, sizeof info);
        rv = SKF_GetDevInfo(h, &info);
        // Disconnects before rv is examined, so the handle is closed on the failure path too.
        SKF_DisConnectDev(h);
        if (rv) return FTSTDSkfFail("FTSTD_GetDevList SKF_GetDevInfo", rv, __LINE__);
        if (!out.empty()) out += ";";
        out += SerialOf(info);
    }
    return 0;
}

int FTSTD_CheckAnKe() {
    if (!g_hSKFModule) return QX_ERR_TOKEN_LIB_LOAD;
    std::vector<std::string> names;
    int lRes = EnumDevNames("FTSTD_CheckAnKe SKF_EnumDev", names);
    if (lRes) return lRes;
    for (const std::string& name : names) {
        DEVHANDLE h = nullptr;
        ULONG rv = SKF_ConnectDev(name.c_str(), &h);
        if (rv) return FTSTDSkfFail("FTSTD_CheckAnKe SKF_ConnectDev", rv, __LINE__);
        // Tested only once a token is connected, so with no token present the caller gets
        // QX_ERR_NO_TOKEN_SN even if the driver lacks the check.
        if (!SKF_CheckAnKe) {
            SKF_DisConnectDev(h);
            QX_LOG(1, "driver has no SKF_CheckAnKe");
            return QX_ERR_NO_ANKE_CHECK;
        }
        rv = SKF_CheckAnKe(h);
        SKF_DisConnectDev(h);
        // The first token that fails the check ends the loop; later ones are not examined.
        if (rv) return FTSTDSkfFail("FTSTD_CheckAnKe SKF_CheckAnKe", rv, __LINE__);
    }
    return 0;
}

std::string FTSTD_GetDefaultData(int type) {
    std::string result;
    if (type != 0 && type != 1) {
        QX_LOG(4, "type:%d", type);
        return result;
    }
    std::string stored;
    WRX_GetConfigByKey(kSection, type == 1 ? kDefaultUserPinKey : kDefaultAdminPinKey, stored, "");
    std::string cipher = WRX_Base64Decode(stored);
    // This code stays, and is logged, when the setting is absent or does not decode; the caller
    // sees just an empty string.
    int rv = QX_ERR_EMPTY_PARAM;
    if (!cipher.empty()) {
        std::string plain;
        rv = WRX_RSAPriKeyDecrypt("", WRX_Base64Encode(cipher), plain, true);
        if (rv == 0) result.swap(plain);
        // After a successful swap plain is already empty; the wipe matters when deciphering failed
        // but left some output.
        FTSTDWipe(plain);
    }
    QX_LOG(2, "type:%d, rv:%d", type, rv);
    return result;
}

// Selects the token, has AppManage open its first application into g_hApp, then unblocks the PIN
// there. Once the token is selected, each way out releases the handles and wipes the local PIN
// copies.
int FTSTD_UnlockDev(const std::string& sn, const std::string& newUserPin, const char* adminPin) {
    int lRes = InitGlobalDevHandle(sn);
    if (lRes) {
        QX_LOG(1, "rv:%d", lRes);
        return lRes;
    }
    std::string newPin = newUserPin.empty() ? FTSTD_GetDefaultData(1) : newUserPin;
    lRes = AppManage(false, false, newPin, std::string());
    if (lRes) {
        QX_LOG(1, "rv:%d", lRes);
        ReleaseGlobalHandles();
        FTSTDWipe(newPin);
        return lRes;
    }
    std::string admin = adminPin && *adminPin ? std::string(adminPin) : FTSTD_GetDefaultData(0);
    ULONG retry = 6;
    ULONG rv = SKF_UnblockPIN(g_hApp, admin.c_str(), newPin.c_str(), &retry);
    // Sets the detail message directly instead of through FTSTDSkfFail, whose result is a
    // translated code, because this function returns the driver's own.
    if (rv) SetUkeyDetailErrorMsg(L"%s, ErrorCode:0x%x, Line:%d", "FTSTD_UnlockDev SKF_UnblockPIN", (unsigned)rv, __LINE__);
    FTSTDWipe(admin);
    FTSTDWipe(newPin);
    ReleaseGlobalHandles();
    QX_LOG(1, "rv: %d, ulRetry:%d", (int)rv, (int)retry);
    return (int)rv;
}
