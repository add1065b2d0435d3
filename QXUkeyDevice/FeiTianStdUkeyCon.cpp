// Choosing the container of a key pair: by the public key it holds, or a new one.
#include <algorithm>
#include <cstring>

#include "FeiTianStdUkeyMgr.h"
#include "QXCertTools.h"
#include "QXUkeyBase.h"
#include "QXUtils.h"
#include "skf_meth.h"

using namespace ftstd;

namespace {

// The length told to the driver; the buffers are 2 bytes longer and zero-filled, so a list that
// uses all 1024 bytes is still terminated.
const ULONG kListSize = 1024;

// Container key as hexadecimal text: RSA the first BitLen/8 modulus bytes (hexA) and the
// same bytes reversed (hexB, for drivers that store the modulus least-significant byte
// first); SM2 the 32-byte X and Y values (hexA only).
ULONG ContainerKeyHex(HCONTAINER h, int keySpec, int keyType, std::string& hexA, std::string& hexB) {
    hexA.clear();
    hexB.clear();
    // 1 means RSA; every other value is handled as SM2.
    if (keyType == 1) {
        RSAPUBLICKEYBLOB blob;
        std::memset(&blob, 0, sizeof blob);
        ULONG len = sizeof blob;
        ULONG rv = SKF_ExportPublicKey(h, keySpec, reinterpret_cast<BYTE*>(&blob), &len);
        // Clamped to the array because BitLen comes from the driver. A 2048-bit key gives 256
        // bytes, and a blob that stayed zeroed gives 0.
        size_t n = std::min<size_t>(blob.BitLen / 8, sizeof blob.Modulus);
        // A zero length without a driver error returns 0 with both texts empty, which KeyMatches
        // counts as no match.
        if (rv || n == 0) {
            QX_LOG(1, "rv:%d, RsaPubKey.BitLen:%d", (int)rv, (int)blob.BitLen);
            return rv;
        }
        std::string modulus(reinterpret_cast<const char*>(blob.Modulus), n);
        hexA = WRX_CharToHex(modulus);
        std::reverse(modulus.begin(), modulus.end());
        hexB = WRX_CharToHex(modulus);
        return 0;
    }
    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    ULONG len = sizeof blob;
    ULONG rv = SKF_ExportPublicKey(h, keySpec, reinterpret_cast<BYTE*>(&blob), &len);
    if (rv) return rv;
    // The coordinate fields are 64 bytes wide with the 256-bit value at their end, so the first 32
    // bytes are skipped. X and Y together give 64 bytes, or 128 hexadecimal digits, without the
    // leading 04 of an encoded point.
    std::string xy(reinterpret_cast<const char*>(blob.XCoordinate) + 32, 32);
    xy.append(reinterpret_cast<const char*>(blob.YCoordinate) + 32, 32);
    hexA = WRX_CharToHex(xy);
    return 0;
}

// Searches inside pubKeyHex instead of testing equality, because a certificate's key bits wrap the
// raw key: an RSA modulus sits in a DER sequence with the exponent, and an SM2 point starts with
// 04. The empty checks are essential, as find of an empty string succeeds at position 0 and any
// key would match.
bool KeyMatches(const std::string& hexA, const std::string& hexB, const std::string& pubKeyHex) {
    if (!hexA.empty() && pubKeyHex.find(hexA) != std::string::npos) return true;
    return !hexB.empty() && pubKeyHex.find(hexB) != std::string::npos;
}

// The container's certificate of that kind as Base64; false when it has none.
bool ExportCertB64(HCONTAINER h, BOOL sign, std::string& certB64) {
    certB64.clear();
    ULONG len = 0;
    if (SKF_ExportCertificate(h, sign, nullptr, &len) != 0 || len == 0) return false;
    std::string der(len, '\0');
    if (SKF_ExportCertificate(h, sign, reinterpret_cast<BYTE*>(&der[0]), &len) != 0) return false;
    // The second call may report fewer bytes than the first; the surplus would otherwise be
    // encoded with the certificate.
    der.resize(std::min<size_t>(len, der.size()));
    certB64 = WRX_Base64Encode(der);
    return true;
}

// Asks for the length only and goes by the return code, so no certificate is read from the token
// just to learn that it exists.
bool HasCert(HCONTAINER h, BOOL sign) {
    ULONG len = 0;
    return SKF_ExportCertificate(h, sign, nullptr, &len) == 0;
}

std::string DefaultContainerName(int keyType) { return keyType == 1 ? FTSTD_RSA_CONTAINER : FTSTD_SM2_CONTAINER; }

bool Listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Makes the chosen application and container the process-wide ones.
void Choose(HAPPLICATION hApp, HCONTAINER hCon) {
    // A handle that is already the global one is not closed, or the globals would keep a dead
    // handle. The old container is closed before the old application it may belong to. Afterwards
    // the globals own both handles, and the caller must not close them.
    if (g_hCon && g_hCon != hCon) SKF_CloseContainer(g_hCon);
    if (g_hApp && g_hApp != hApp) SKF_CloseApplication(g_hApp);
    g_hApp = hApp;
    g_hCon = hCon;
}

// Deletes the containers of the certificates that the new ones replace. A container with
// a signing certificate is judged by that certificate only.
void DeleteReplacedContainers(HAPPLICATION hApp, std::vector<std::string>& names, const std::string& pin,
                              const std::string& delEncCertSN, const std::string& delSignCertSN) {
    // i moves on only when the name stays; erasing an entry brings the next one to the same
    // position.
    for (size_t i = 0; i < names.size();) {
        const std::string name = names[i];
        HCONTAINER h = nullptr;
        if (SKF_OpenContainer(hApp, name.c_str(), &h) != 0) {
            ++i;
            continue;
        }
        std::string wanted;
        BOOL sign = TRUE;
        // For a container with both certificates delEncCertSN is never looked at, so it stays even
        // when its encryption certificate has that serial. A container with neither leaves wanted
        // empty and is kept.
        if (HasCert(h, TRUE)) {
            wanted = delSignCertSN;
        } else if (HasCert(h, FALSE)) {
            wanted = delEncCertSN;
            sign = FALSE;
        }
        std::string certB64, certSN;
        // The order of the tests avoids needless exports: with no serial to look for, nothing is
        // read. A certificate that can't be exported or parsed counts as not matching, so doubt
        // keeps the container.
        bool doomed = !wanted.empty() && ExportCertB64(h, sign, certB64) && QX_GetCertInfo(certB64, 2, certSN) == 0 &&
                      certSN == wanted;
        if (!doomed) {
            SKF_CloseContainer(h);
            ++i;
            continue;
        }
        if (!pin.empty()) {
            ULONG retry = 0;
            ULONG rv = SKF_VerifyPIN(hApp, USER_TYPE, pin.c_str(), &retry);
            QX_LOG(4, "SKF_VerifyPIN rv:%d, ulRetryCount:%d", (int)rv, (int)retry);
            if (rv) {
                // Only the holder of the PIN may remove keys.
                SKF_CloseContainer(h);
                ++i;
                continue;
            }
        }
        // The handle is given up first because the deletion goes by name and the container should
        // not be open at that moment.
        SKF_CloseContainer(h);
        ULONG rv = SKF_DeleteContainer(hApp, name.c_str());
        QX_LOG(4, "rv:%d, Container:%s, DelEncCertSN:%s, certB64:%s", (int)rv, name.c_str(), delEncCertSN.c_str(),
               certB64.c_str());
        names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// Removes the containers that hold no certificate (a container that does not open leaves
// the list but stays on the token).
void DropEmptyContainers(HAPPLICATION hApp, std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size();) {
        HCONTAINER h = nullptr;
        if (SKF_OpenContainer(hApp, names[i].c_str(), &h) != 0) {
            names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        // One certificate of either kind is enough to keep the container.
        if (!HasCert(h, TRUE) && !HasCert(h, FALSE)) {
            SKF_CloseContainer(h);
            ULONG rv = SKF_DeleteContainer(hApp, names[i].c_str());
            QX_LOG(2, "empty container %s deleted, rv:%d", names[i].c_str(), (int)rv);
            names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        SKF_CloseContainer(h);
        ++i;
    }
}

}  // namespace

// Goes through the applications until one yields a container. With newKeyPair it creates one,
// named by containerName or by default; otherwise it looks for the container that holds pubKeyHex
// and ignores the incoming name. On success containerName is the name used and g_hApp and g_hCon
// hold the open handles; handles of applications passed over are closed.
int OpenAppAndConByPubKey(const std::string& pubKeyHex, int keyType, int keySpec, const std::string& pin,
                          bool newKeyPair, std::string& containerName, const std::string& delEncCertSN,
                          const std::string& delSignCertSN) {
    if (!g_hSKFModule) return QX_ERR_TOKEN_LIB_LOAD;
    std::vector<char> appBuf(kListSize + 2, '\0');
    ULONG size = kListSize;
    ULONG rv = SKF_EnumApplication(g_hDev, appBuf.data(), &size);
    if (rv) return FTSTDSkfFail("OpenAppAndConByPubKey SKF_EnumApplication", rv, __LINE__);
    std::vector<std::string> apps = FTSTDSplitNameList(appBuf.data(), std::min<ULONG>(size, kListSize));

    const std::string requestedName = containerName;
    long lRv = 0;   // driver code, or a system code (10001, 25045)
    bool chosen = false;
    for (const std::string& app : apps) {
        HAPPLICATION hApp = nullptr;
        rv = SKF_OpenApplication(g_hDev, app.c_str(), &hApp);
        if (rv) {
            SetUkeyDetailErrorMsg(L"%s, ErrorCode:0x%x, Line:%d", "OpenAppAndConByPubKey SKF_OpenApplication",
                                  (unsigned)rv, __LINE__);
            lRv = rv;
            continue;
        }
        std::vector<char> conBuf(kListSize + 2, '\0');
        size = kListSize;
        rv = SKF_EnumContainer(hApp, conBuf.data(), &size);
        if (rv) {
            SetUkeyDetailErrorMsg(L"%s, ErrorCode:0x%x, Line:%d", "OpenAppAndConByPubKey SKF_EnumContainer",
                                  (unsigned)rv, __LINE__);
            lRv = rv;
            SKF_CloseApplication(hApp);
            continue;
        }
        // An application that lists its containers wipes out the failures of those before it, so
        // when none fits, the code returned is that of the last one tried.
        lRv = 0;
        const std::vector<std::string> rawList = FTSTDSplitNameList(conBuf.data(), std::min<ULONG>(size, kListSize));
        std::vector<std::string> names = rawList;

        // Done before any choice, so that replaced containers are no longer candidates and their
        // names are free for a new one.
        if (!names.empty() && (!delEncCertSN.empty() || !delSignCertSN.empty()))
            DeleteReplacedContainers(hApp, names, pin, delEncCertSN, delSignCertSN);

        if (!newKeyPair) {
            // An existing key pair: a container of this application that holds it.
            if (pubKeyHex.empty()) {
                // Without a key to compare, the first container is taken as it is, whatever key it
                // holds.
                if (rawList.empty()) {
                    QX_LOG(2, "application %s holds no container", app.c_str());
                    if (lRv == 0) lRv = QX_ERR_PARAM;
                    SKF_CloseApplication(hApp);
                    continue;
                }
                HCONTAINER h = nullptr;
                rv = SKF_OpenContainer(hApp, rawList.front().c_str(), &h);
                if (rv) {
                    SetUkeyDetailErrorMsg(L"%s, ErrorCode:0x%x, Line:%d", "OpenAppAndConByPubKey SKF_OpenContainer",
                                          (unsigned)rv, __LINE__);
                    lRv = rv;
                    SKF_CloseApplication(hApp);
                    continue;
                }
                containerName = rawList.front();
                Choose(hApp, h);
                chosen = true;
                break;
            }
            for (const std::string& name : names) {
                HCONTAINER h = nullptr;
                rv = SKF_OpenContainer(hApp, name.c_str(), &h);
                if (rv) {
                    SetUkeyDetailErrorMsg(L"%s, ErrorCode:0x%x, Line:%d", "OpenAppAndConByPubKey SKF_OpenContainer",
                                          (unsigned)rv, __LINE__);
                    lRv = rv;
                    continue;
                }
                int match = 0;
                // A readable certificate of another key settles the matter without exporting the
                // public key. A non-zero result, as for a container that has no certificate yet,
                // decides nothing, and the key itself is compared below.
                if (ConCertPubKeyCheck(h, keySpec, pubKeyHex, &match) == 0 && match == 0) {
                    QX_LOG(2, "container %s: its certificate is another key's", name.c_str());
                    SKF_CloseContainer(h);
                    continue;
                }
                std::string hexA, hexB;
                rv = ContainerKeyHex(h, keySpec, keyType, hexA, hexB);
                // The search goes on after a failed export: both texts are then empty, KeyMatches
                // says no, and lRv keeps the driver's code because it is overwritten below only
                // when rv is 0.
                if (rv) {
                    SetUkeyDetailErrorMsg(L"%s, ErrorCode:0x%x, Line:%d", "OpenAppAndConByPubKey SKF_ExportPublicKey",
                                          (unsigned)rv, __LINE__);
                    lRv = rv;
                }
                QX_LOG(1, "curPubKeyHex: %s", hexA.c_str());
                QX_LOG(1, "pubKeyHex: %s", pubKeyHex.c_str());
                if (KeyMatches(hexA, hexB, pubKeyHex)) {
                    // A container that failed before this one does not undo the match.
                    lRv = 0;
                    containerName = name;
                    Choose(hApp, h);
                    chosen = true;
                    break;
                }
                if (rv == 0) lRv = QX_ERR_PARAM;
                SKF_CloseContainer(h);
            }
            // Left without closing hApp, since Choose has handed it to g_hApp.
            if (chosen) break;
            if (lRv == 0) lRv = QX_ERR_PARAM;
            SKF_CloseApplication(hApp);
            continue;
        }

        // A new container for a new key pair.
        const std::string base = DefaultContainerName(keyType);
        std::string name = requestedName.empty() ? base : requestedName;
        // Verified before the empty containers are dropped and the new one is created, both of
        // which change the application. The check after the loop therefore leaves new key pairs
        // out.
        if (!pin.empty()) {
            ULONG retry = 0;
            rv = SKF_VerifyPIN(hApp, USER_TYPE, pin.c_str(), &retry);
            if (rv) {
                SetUkeyDetailErrorMsg(L"%s, ErrorCode:0x%x, Line:%d", "OpenAppAndConByPubKey SKF_VerifyPIN",
                                      (unsigned)rv, __LINE__);
                QX_LOG(1, "SKF_VerifyPIN rv:%d, ulRetryCount:%d", (int)rv, (int)retry);
                lRv = rv;
                SKF_CloseApplication(hApp);
                continue;
            }
        }
        // Frees default names for reuse. A caller who asked for a particular name gets no such
        // clearing.
        if (requestedName.empty()) DropEmptyContainers(hApp, names);
        bool taken = false;
        // With base and base_1 both listed the loop ends at base_2. A requested name is never
        // altered: if it is listed, this application is given up and the next one is tried.
        for (int n = 1; Listed(names, name); ++n) {
            if (!requestedName.empty()) {
                taken = true;
                break;
            }
            name = base + "_" + std::to_string(n);
        }
        if (taken) {
            QX_LOG(1, "container %s already exists in %s", name.c_str(), app.c_str());
            lRv = QX_ERR_CONTAINER_EXISTS;
            SKF_CloseApplication(hApp);
            continue;
        }
        HCONTAINER h = nullptr;
        rv = SKF_CreateContainer(hApp, name.c_str(), &h);
        if (rv) {
            SetUkeyDetailErrorMsg(L"%s, ErrorCode:0x%x, Line:%d", "OpenAppAndConByPubKey SKF_CreateContainer",
                                  (unsigned)rv, __LINE__);
            lRv = rv;
            SKF_CloseApplication(hApp);
            continue;
        }
        containerName = name;
        Choose(hApp, h);
        chosen = true;
        break;
    }

    // For an existing key pair the PIN is verified only now, against the one application that was
    // chosen, so the others lose no tries. If it is refused the chosen handles stay in the
    // globals, although the call returns an error.
    if (lRv == 0 && !newKeyPair && !pin.empty() && g_hApp) {
        ULONG retry = 0;
        rv = SKF_VerifyPIN(g_hApp, USER_TYPE, pin.c_str(), &retry);
        if (rv) {
            SetUkeyDetailErrorMsg(L"%s, ErrorCode:0x%x, Line:%d", "OpenAppAndConByPubKey SKF_VerifyPIN", (unsigned)rv,
                                  __LINE__);
            QX_LOG(1, "rv:%d, ulRetryCount:%d", (int)rv, (int)retry);
            lRv = rv;
        }
    }
    QX_LOG(2, "rv:%d", (int)lRv);
    if (lRv == 0) {
        // Applications or containers that failed along the way may have left a message, which must
        // not outlive a successful search.
        SetUkeyDetailErrorMsg(nullptr);
        return 0;
    }
    QX_LOG(1, "SKF_ERROR ret:%d", (int)lRv);
    return skf_err_to_qx_err(static_cast<unsigned long>(lRv), true);
}

// The return value tells whether a certificate could be read, and match tells whether its key is
// the one given; match means something only when the result is 0. A non-zero keySpec selects the
// signing certificate. Driver codes are passed on unconverted.
int ConCertPubKeyCheck(HCONTAINER h, int keySpec, const std::string& pubKeyHex, int* match) {
    if (!match) return QX_ERR_EMPTY_PARAM;
    *match = 0;
    ULONG len = 0;
    ULONG rv = SKF_ExportCertificate(h, keySpec, nullptr, &len);
    if (rv) return (int)rv;
    std::string der(len, '\0');
    rv = SKF_ExportCertificate(h, keySpec, reinterpret_cast<BYTE*>(&der[0]), &len);
    if (rv) return (int)rv;
    der.resize(std::min<size_t>(len, der.size()));
    std::string certB64 = WRX_Base64Encode(der), pk;
    int lRes = QX_GetCertInfo(certB64, 34, pk);
    if (lRes) return lRes;
    // Equality is enough here, unlike in KeyMatches, when the caller derived pubKeyHex from a
    // certificate by the same steps.
    if (WRX_CharToHex(WRX_Base64Decode(pk)) == pubKeyHex) {
        *match = 1;
    } else {
        int check = 1;
        // Read only on a mismatch. The setting 0 turns the mismatch into a match, which is why
        // OpenAppAndConByPubKey and FTSTD_ImportCert still compare the container's own key
        // afterwards.
        WRX_GetConfigByKey("QXCertBase", "CertPubKeyCheck", check, 1);
        QX_LOG(1, "CertPubKeyCheck:%d, strCert:%s", check, certB64.c_str());
        if (check == 0) *match = 1;
    }
    QX_LOG(1, "bCertCheck:%d, rv:%d", *match, 0);
    return 0;
}

// Looks at the key pair of g_hCon itself and needs no certificate there. A different key is no
// error: it gives 0 with match 0, while a driver failure gives its code.
int ConPubKeyCheck(int keySpec, const std::string& pubKeyHex, int keyType, int* match) {
    if (!match) return QX_ERR_EMPTY_PARAM;
    *match = 0;
    if (!g_hSKFModule) return QX_ERR_TOKEN_LIB_LOAD;
    std::string hexA, hexB;
    ULONG rv = ContainerKeyHex(g_hCon, keySpec, keyType, hexA, hexB);
    QX_LOG(1, "curPubKeyHex: %s", hexA.c_str());
    QX_LOG(1, "pubKeyHex: %s", pubKeyHex.c_str());
    if (rv == 0 && KeyMatches(hexA, hexB, pubKeyHex)) *match = 1;
    QX_LOG(1, "bCertCheck:%d, rv:%d", *match, (int)rv);
    return (int)rv;
}
