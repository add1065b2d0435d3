// A software mobile-shield provider: the user's phone certificates. The phone confirms the
// user with its PIN (asked through the UI library's PIN dialog) and signs with the
// certificate it has active unless a serial is asked for. Besides signing and decryption it
// answers public-key and authentication requests and keeps CA request tasks.
#include "ProviderCore.h"

namespace {

const qxprov::ProviderKind kKind = {"mobileshield", "QXMobileShieldProvider", "QXMobileShield", false, true};

qxprov::Provider& Prov() {
    static qxprov::Provider provider(kKind);
    return provider;
}

}  // namespace

#include "CommonExports.inc"

QXPROV_EXPORT int32_t QX_VerifyPin(const char* certSN) {
    return Guard([&] { return Prov().VerifyPin(certSN, nullptr, nullptr); });
}

QXPROV_EXPORT int32_t QX_PriKeyDecryptDataWithAppId(const char* certSN, const char* cipherB64, const char* appId,
                                                    QX_Blob* plain) {
    return Guard([&] {
        if (!appId || !*appId) return (int32_t)QXPROV_E_PARAM;
        return Prov().Decrypt(certSN, cipherB64, appId, plain);
    });
}

QXPROV_EXPORT int32_t QX_GetPublicKeyAndAuthInfo(const char* request, QX_Blob* publicKey, QX_Blob* authInfo) {
    return Guard([&] { return Prov().GetPublicKeyAndAuthInfo(request, publicKey, authInfo); });
}

QXPROV_EXPORT int32_t QX_CreateCARequestTask(const char* request, QX_Blob* result) {
    return Guard([&] { return Prov().CreateCARequestTask(request, result); });
}

QXPROV_EXPORT int32_t QX_QueryCARequestTask(const char* request, QX_Blob* result) {
    return Guard([&] { return Prov().QueryCARequestTask(request, result); });
}

QXPROV_EXPORT int32_t QX_Logout() {
    return Guard([&] { return Prov().Logout(); });
}

QXPROV_EXPORT int32_t QXProv_SetActive(const char* certSN) {
    return Guard([&] { return Prov().SetActive(certSN); });
}

QXPROV_EXPORT int32_t QXProv_AllowApp(const char* appId) {
    return Guard([&] { return Prov().AllowApp(appId); });
}
