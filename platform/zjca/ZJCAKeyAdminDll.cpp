// The ZJCA CA's token-administration library "ZJCAKeyAdminDll.dll" (ZJCAKeyAdminDll.so): lists
// the CA's tokens, unlocks a token's user PIN and initialises a token, with the
// administrator credentials of the settings (section [ZJCAKeyAdminDll]):
//   AdminPin     the tokens' administrator PIN, enciphered ("ENC:..."; a PIN stored in the
//                clear is not used)
//   DevAuthKey   the tokens' device-authentication key, 32 hexadecimal digits, enciphered
//                the same way (InitKey only)
//   ListDelayMs  tokens show in the list only this long after Init (default 0), as a
//                freshly plugged token that the system has not enumerated yet
#include <chrono>
#include <cstring>
#include <mutex>

#include "QXUtils.h"
#include "ZJCAUkeyItf.h"
#include "ZjcaToken.h"

#define ZJCA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char kSection[] = "ZJCAKeyAdminDll";

std::mutex g_mu;
bool g_init = false;
std::chrono::steady_clock::time_point g_initAt;

int Code(ULONG rv) { return static_cast<int>(rv); }

void CopyField(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Device authentication with the device key: the device's random enciphered in the
// device's algorithm.
[[maybe_unused]] ULONG DevAuth(const zjca::Skf* s, DEVHANDLE dev, const std::string& key16) {
    DEVINFO info;
    std::memset(&info, 0, sizeof info);
    ULONG rv = s->SKF_GetDevInfo(dev, &info);
    if (rv) return rv;
    HANDLE hKey = nullptr;
    rv = s->SKF_SetSymmKey(dev, reinterpret_cast<const BYTE*>(key16.data()), info.DevAuthAlgId, &hKey);
    if (rv) return rv;
    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof p);
    BYTE rnd[16] = {0};
    BYTE out[32];
    ULONG outLen = sizeof out;
    rv = s->SKF_EncryptInit(hKey, p);
    if (!rv) rv = s->SKF_GenRandom(dev, rnd, 8);
    if (!rv) rv = s->SKF_Encrypt(hKey, rnd, sizeof rnd, out, &outLen);
    s->SKF_CloseHandle(hKey);
    if (!rv) rv = s->SKF_DevAuth(dev, out, outLen);
    return rv;
}

}  // namespace

ZJCA_EXPORT int ZJCA_AdminLib_Init(const char* config) {
    if (!config) return ZJCA_ADMIN_BAD_ARG;
    if (!zjca::Driver()) return ZJCA_ADMIN_DRIVER;
    std::lock_guard<std::mutex> g(g_mu);
    g_init = true;
    g_initAt = std::chrono::steady_clock::now();
    return 0;
}

ZJCA_EXPORT int ZJCA_AdminLib_GetKeyList(ZJCAKeyList* keys) {
    if (!keys) return ZJCA_ADMIN_BAD_ARG;
    try {
        keys->clear();
        int delayMs = 0;
        WRX_GetConfigByKey(kSection, "ListDelayMs", delayMs, 0);
        {
            std::lock_guard<std::mutex> g(g_mu);
            if (!g_init) return ZJCA_ADMIN_NOT_INIT;
            if (std::chrono::steady_clock::now() - g_initAt < std::chrono::milliseconds(delayMs)) return 0;
        }
        std::vector<std::string> serials;
        ULONG rv = zjca::ListTokens(serials);
        if (rv) return Code(rv);
        int index = 0;
        for (const std::string& serial : serials) {
            ZJCAKeyRecord rec;
            std::memset(&rec, 0, sizeof rec);
            rec.index = index++;
            CopyField(rec.serial, sizeof rec.serial, serial);
            zjca::Token t;
            if (t.Open(serial, false) == SAR_OK) {
                DEVINFO info;
                std::memset(&info, 0, sizeof info);
                if (t.skf()->SKF_GetDevInfo(t.dev(), &info) == SAR_OK) {
                    CopyField(rec.label, sizeof rec.label, FieldText(info.Label, sizeof info.Label));
                    CopyField(rec.manufacturer, sizeof rec.manufacturer,
                              FieldText(info.Manufacturer, sizeof info.Manufacturer));
                }
                CopyField(rec.application, sizeof rec.application, t.appName());
                ULONG maxRetry = 0, left = 0;
                BOOL isDefault = FALSE;
                if (t.skf()->SKF_GetPINInfo(t.app(), USER_TYPE, &maxRetry, &left, &isDefault) == SAR_OK)
                    rec.userRetryLeft = left;
            }
            keys->push_back(rec);
        }
        return 0;
    } catch (...) {
        keys->clear();
        return ZJCA_ADMIN_BAD_ARG;
    }
}

ZJCA_EXPORT int ZJCA_AdminLib_UnlockKey(const ZJCAKeyRecord* key, const char* newPin, const char* reserved) {
    if (!key || !newPin || !*newPin || !reserved) return ZJCA_ADMIN_BAD_ARG;
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (!g_init) return ZJCA_ADMIN_NOT_INIT;
    }
    try {
        std::string serial = FieldText(key->serial, sizeof key->serial);
        std::string admin = zjca::SecretSetting(kSection, "AdminPin");
        if (admin.empty()) return ZJCA_ADMIN_NO_ADMIN_PIN;
        zjca::Token t;
        ULONG rv = t.Open(serial, false);
        if (rv == SAR_APPLICATION_NOT_EXISTS) {
            zjca::Wipe(admin);
            return ZJCA_ADMIN_NO_APP;
        }
        ULONG retry = 0;
        if (!rv) rv = t.skf()->SKF_UnblockPIN(t.app(), admin.c_str(), newPin, &retry);
        zjca::Wipe(admin);
        QX_WriteLog(2, "<ZJCAKeyAdminDll> <unlock of %s: 0x%x>", serial.c_str(), (unsigned)rv);
        return Code(rv);
    } catch (...) {
        return ZJCA_ADMIN_BAD_ARG;
    }
}

#ifndef ZJCA_OMIT_INITKEY
ZJCA_EXPORT int ZJCA_AdminLib_InitKey(const ZJCAKeyRecord* key, const char* userPin, const char* reserved) {
    if (!key || !userPin || !*userPin || !reserved) return ZJCA_ADMIN_BAD_ARG;
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (!g_init) return ZJCA_ADMIN_NOT_INIT;
    }
    try {
        std::string admin = zjca::SecretSetting(kSection, "AdminPin");
        std::string devKeyHex = zjca::SecretSetting(kSection, "DevAuthKey");
        std::string devKey = WRX_HexToChar(devKeyHex);
        zjca::Wipe(devKeyHex);
        if (admin.empty() || devKey.size() != 16) {
            zjca::Wipe(admin);
            zjca::Wipe(devKey);
            return ZJCA_ADMIN_NO_ADMIN_PIN;
        }
        const zjca::Skf* s = zjca::Driver();
        if (!s) return ZJCA_ADMIN_DRIVER;
        std::string serial = FieldText(key->serial, sizeof key->serial);
        DEVHANDLE dev = nullptr;
        ULONG rv = s->SKF_ConnectDev(serial.c_str(), &dev);
        if (!rv) rv = DevAuth(s, dev, devKey);
        zjca::Wipe(devKey);
        if (!rv) {
            ULONG size = 0;
            rv = s->SKF_EnumApplication(dev, nullptr, &size);
            std::string buf(size + 2, '\0');
            size = static_cast<ULONG>(buf.size());
            if (!rv) rv = s->SKF_EnumApplication(dev, &buf[0], &size);
            for (const std::string& app : zjca::SplitNames(rv ? std::string() : buf.substr(0, size)))
                if (!rv) rv = s->SKF_DeleteApplication(dev, app.c_str());
        }
        if (!rv) {
            std::string name = zjca::Setting("ZJCA", "Application", "ZJCA");
            HAPPLICATION app = nullptr;
            rv = s->SKF_CreateApplication(dev, name.c_str(), admin.c_str(), 10, userPin, 10, SECURE_ANYONE_ACCOUNT, &app);
            if (!rv) s->SKF_CloseApplication(app);
        }
        zjca::Wipe(admin);
        if (dev) s->SKF_DisConnectDev(dev);
        QX_WriteLog(2, "<ZJCAKeyAdminDll> <initialisation of %s: 0x%x>", serial.c_str(), (unsigned)rv);
        return Code(rv);
    } catch (...) {
        return ZJCA_ADMIN_BAD_ARG;
    }
}

#endif

ZJCA_EXPORT int ZJCA_AdminLib_Release(void) {
    std::lock_guard<std::mutex> g(g_mu);
    g_init = false;
    return 0;
}
