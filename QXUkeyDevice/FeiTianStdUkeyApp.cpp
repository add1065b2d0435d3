// The token's application for personalisation, and the caller's control document.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "FeiTianStdUkeyMgr.h"
#include "QXCertTools.h"
#include "QXUtils.h"

using namespace ftstd;

namespace {

const char* kSection = "QXCertBase";
// 32 hexadecimal digits, or the utility library's enciphered setting form.
const char* kDevAuthKeySetting = "UkeyDevAuthKey";

// Used for both PINs of a new application, the admin's and the user's.
const DWORD kPinRetries = 6;

// The 16-byte device-authentication key from the settings; empty when not configured.
std::string DevAuthKey() {
    std::string stored;
    WRX_GetConfigByKey(kSection, kDevAuthKeySetting, stored, "");
    // Deciphering is tried first; when it yields nothing, the stored text itself is read as
    // hexadecimal, so both setting forms meet in the one length check below.
    std::string plain = WRX_DecryptEncryptedConfigInfo(stored);
    std::string key = WRX_HexToChar(plain.empty() ? stored : plain);
    FTSTDWipe(stored);
    FTSTDWipe(plain);
    // 30 digits would give 15 bytes and count as not configured, which DevAuth answers with
    // QX_ERR_PARAM.
    if (key.size() != 16) {
        FTSTDWipe(key);
        return std::string();
    }
    return key;
}

// Proves the device-authentication key to the token: the 8 random bytes of the token
// followed by 8 zero bytes, enciphered with that key.
int DevAuth() {
    DEVINFO info;
    std::memset(&info, 0, sizeof info);
    ULONG rv = SKF_GetDevInfo(g_hDev, &info);
    if (rv) return FTSTDSkfFail("AppManage SKF_GetDevInfo", rv, __LINE__);
    std::string key = DevAuthKey();
    if (key.empty()) {
        QX_LOG(0, "setting %s/%s missing or not 16 bytes", kSection, kDevAuthKeySetting);
        return QX_ERR_PARAM;
    }
    HANDLE hKey = nullptr;
    rv = SKF_SetSymmKey(g_hDev, reinterpret_cast<const BYTE*>(key.data()), info.DevAuthAlgId, &hKey);
    // Wiped before rv is tested, so that the failure return leaves no copy here either.
    FTSTDWipe(key);
    if (rv) return FTSTDSkfFail("AppManage SKF_SetSymmKey", rv, __LINE__);
    int lRes = 0;
    BLOCKCIPHERPARAM param;
    std::memset(&param, 0, sizeof param);
    // Zeroed because SKF_GenRandom fills only 8 bytes while SKF_Encrypt reads 16.
    BYTE random[32] = {0};
    BYTE out[32] = {0};
    ULONG outLen = sizeof out;
    // The chain stops at the first failure but still reaches SKF_CloseHandle; a return from inside
    // it would leave hKey open.
    if ((rv = SKF_EncryptInit(hKey, param)) != 0)
        lRes = FTSTDSkfFail("AppManage SKF_EncryptInit", rv, __LINE__);
    else if ((rv = SKF_GenRandom(g_hDev, random, 8)) != 0)
        lRes = FTSTDSkfFail("AppManage SKF_GenRandom", rv, __LINE__);
    else if ((rv = SKF_Encrypt(hKey, random, 16, out, &outLen)) != 0)
        lRes = FTSTDSkfFail("AppManage SKF_Encrypt", rv, __LINE__);
    SKF_CloseHandle(hKey);   // the session key is not kept
    if (lRes) return lRes;
    rv = SKF_DevAuth(g_hDev, out, outLen);
    OPENSSL_cleanse(out, sizeof out);
    if (rv) return FTSTDSkfFail("AppManage SKF_DevAuth", rv, __LINE__);
    return 0;
}

// On success g_hApp holds the new application, open for the calls that follow.
int CreateApp(const std::string& name, const std::string& adminPin, const std::string& userPin) {
    ULONG rv = SKF_CreateApplication(g_hDev, name.c_str(), adminPin.c_str(), kPinRetries, userPin.c_str(),
                                     kPinRetries, SECURE_USER_ACCOUNT, &g_hApp);
    if (rv) return FTSTDSkfFail("AppManage SKF_CreateApplication", rv, __LINE__);
    QX_LOG(2, "created application %s", name.c_str());
    return 0;
}

}  // namespace

// With neither flag the first application on the token is opened; create adds one, del removes all
// that are listed, and both together start afresh. The PINs are taken by value because defaults
// may be written into them and both are wiped on return.
int AppManage(bool create, bool del, std::string userPin, std::string adminPin) {
    if (!g_hSKFModule) return QX_ERR_TOKEN_LIB_LOAD;
    // Holds references, so its destructor cleanses whatever the PINs contain at each return below,
    // filled-in defaults included.
    struct Wipe {
        std::string& a;
        std::string& b;
        ~Wipe() {
            FTSTDWipe(a);
            FTSTDWipe(b);
        }
    } wipe{userPin, adminPin};

    // Only a change to the set of applications asks for device authentication; opening one works
    // without the key being configured.
    if (create || del) {
        int lRes = DevAuth();
        if (lRes) return lRes;
    }
    ULONG size = 0;
    ULONG rv = SKF_EnumApplication(g_hDev, nullptr, &size);
    if (rv) return FTSTDSkfFail("AppManage SKF_EnumApplication", rv, __LINE__);

    if (userPin.empty()) {
        userPin = FTSTD_GetDefaultData(1);
        QX_LOG(2, "empty user PIN, the default is used");
    }
    if (adminPin.empty()) {
        adminPin = FTSTD_GetDefaultData(0);
        QX_LOG(2, "empty admin PIN, the default is used");
    }

    // The list is a row of zero-terminated names, so even one name takes 2 bytes: a character and
    // its terminator.
    if (size < 2) {
        // Nothing to delete; a fresh token still gets the application asked for (deleting
        // everything first must not leave a token with none).
        if (del && !create) return 0;
        if (create) return CreateApp(FTSTD_APP_NAME, adminPin, userPin);
        QX_LOG(1, "no application");
        return QX_ERR_NO_APP_OR_CON;
    }

    // The two spare zero bytes keep the last name terminated even if the driver fills the full
    // size.
    std::vector<char> buf(static_cast<size_t>(size) + 2, '\0');
    rv = SKF_EnumApplication(g_hDev, buf.data(), &size);
    if (rv) return FTSTDSkfFail("AppManage SKF_EnumApplication", rv, __LINE__);
    std::vector<std::string> rawList = FTSTDSplitNameList(buf.data(), std::min<ULONG>(size, (ULONG)buf.size()));
    std::vector<std::string> names = rawList;

    if (del) {
        for (const std::string& name : rawList) {
            rv = SKF_DeleteApplication(g_hDev, name.c_str());
            // The first refusal ends the call: applications deleted before it stay deleted and
            // none is created.
            if (rv) return FTSTDSkfFail("AppManage SKF_DeleteApplication", rv, __LINE__);
            QX_LOG(2, "deleted application %s", name.c_str());
        }
        names.clear();
    }
    if (create) {
        std::string name = FTSTD_APP_NAME;
        // Reached with a clash only when nothing was deleted, since del empties names; the
        // existing application then stays beside the new one.
        if (std::find(names.begin(), names.end(), name) != names.end()) name += "_1";
        return CreateApp(name, adminPin, userPin);
    }
    if (del) return 0;
    if (rawList.empty()) {
        QX_LOG(1, "no application");
        return QX_ERR_NO_APP_OR_CON;
    }
    rv = SKF_OpenApplication(g_hDev, rawList.front().c_str(), &g_hApp);
    if (rv) return FTSTDSkfFail("AppManage SKF_OpenApplication", rv, __LINE__);
    return 0;
}

// Fills one of two sets of outputs: for a new key pair the create and del flags from "type",
// otherwise the public key of "certB64". The flags and both serials are not reset here, so the
// caller must initialise them; an empty document is accepted and leaves them as they were.
int PraseCtrlInfo(const std::string& ctrlJson, bool newKeyPair, bool* create, bool* del, std::string* pubKeyHex,
                  std::string* containerName, std::string* delEncCertSN, std::string* delSignCertSN) {
    if (!create || !del || !pubKeyHex || !containerName || !delEncCertSN || !delSignCertSN) return QX_ERR_EMPTY_PARAM;
    pubKeyHex->clear();
    containerName->clear();
    if (ctrlJson.empty()) return 0;

    Json::Value doc;
    if (!WRX_ParseJson(ctrlJson, doc) || !doc.isObject()) {
        QX_LOG(1, "rv:%d", (int)QX_ERR_PARAM);
        return QX_ERR_PARAM;
    }
    WRX_GetJsonValue(doc, "containerName", *containerName, "");
    WRX_GetJsonValue(doc, "DelEncCertSN", *delEncCertSN, "");
    WRX_GetJsonValue(doc, "DelSignCertSN", *delSignCertSN, "");

    if (newKeyPair) {
        int type = 0;
        WRX_GetJsonValue(doc, "type", type, 0);
        // The two flags go to AppManage in its own terms: 1 replaces all applications, 2 keeps
        // them, 3 adds one. A missing type reads as 0 and is refused.
        switch (type) {
        case 1:
            *create = true;
            *del = true;
            break;
        case 2:
            *create = false;
            *del = false;
            break;
        case 3:
            *create = true;
            *del = false;
            break;
        default:
            QX_LOG(1, "type:%d, rv:%d", type, (int)QX_ERR_PARAM);
            return QX_ERR_PARAM;
        }
        return 0;
    }

    std::string certB64;
    WRX_GetJsonValue(doc, "certB64", certB64, "");
    if (!certB64.empty()) {
        std::string pk;
        int lRes = QX_GetCertInfo(certB64, 34, pk);
        if (lRes) {
            QX_LOG(1, "QX_GetCertInfo rv:%d", lRes);
            return lRes;
        }
        // Hexadecimal text made by WRX_CharToHex is the form in which OpenAppAndConByPubKey and
        // the container checks compare keys.
        if (!pk.empty()) *pubKeyHex = WRX_CharToHex(WRX_Base64Decode(pk));
    }
    return 0;
}
