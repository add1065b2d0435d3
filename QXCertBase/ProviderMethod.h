// Certificate-provider DLLs: the functions such a DLL exports, the length-and-pointer blob
// every variable-length result comes back in, and the two holders that load one DLL and keep
// its entry points (entity-CA providers, drive type 9; the mobile-shield provider, 8).
//
// Every call through a holder follows one pattern (ProviderCall / ProviderBlob below): 10004
// unless the DLL is loaded and the entry is there; blobs zero-filled before and handed back
// to the same DLL's QX_FreeBlob afterwards, once, whatever the result; outputs only on 0;
// then QX_SetLastError moves the provider's code and text into the last-error record.
#pragma once

#include <cstdint>
#include <string>

#include "CertDriverHolder.h"
#include "QXErrorCodes.h"
#include "WinTypes.h"

class QXCertBase;

// A result of a provider function: len bytes at data, memory of the provider (not
// necessarily zero-terminated), released only by the provider's own QX_FreeBlob.
struct QX_Blob {
    uint32_t len;
    unsigned char* data;
};

// The exports of a provider DLL, looked up by these undecorated names. Every result is the
// provider's code: 0 for success, anything else passed on unchanged.
extern "C" {
typedef int32_t (*QX_GetProviderInfo_fn)(QX_Blob* providerName, QX_Blob* companyName, QX_Blob* version,
                                         QX_Blob* extend);
typedef int32_t (*QX_Init_fn)(const char* initInfo);
typedef int32_t (*QX_GetCertList_fn)(QX_Blob* certList);
typedef int32_t (*QX_GetSealList_fn)(const char* certSN, int32_t sealType, QX_Blob* sealList);
typedef int32_t (*QX_SignData_fn)(const char* certSN, const char* hashOid, int32_t signType, const char* describeInfo,
                                  const char* dataB64, QX_Blob* signature);
typedef int32_t (*QX_CancelSign_fn)(const char* certSN, const char* second);
// Entity-CA providers: an empty pin lets the provider ask for the PIN itself.
typedef int32_t (*QX_EntityVerifyPin_fn)(const char* certSN, const char* pin, uint32_t* retryCount);
// The mobile-shield provider confirms the user by its own means.
typedef int32_t (*QX_MobileVerifyPin_fn)(const char* certSN);
typedef int32_t (*QX_PriKeyDecryptData_fn)(const char* certSN, const char* cipherB64, QX_Blob* plain);
typedef int32_t (*QX_PriKeyDecryptDataWithAppId_fn)(const char* certSN, const char* cipherB64, const char* appId,
                                                    QX_Blob* plain);
typedef int32_t (*QX_GetCertStatus_fn)(const char* certB64, int32_t* status);
typedef int32_t (*QX_GetSealStatus_fn)(const char* sealId, int32_t sealType, int32_t* status);
typedef int32_t (*QX_GetErrorMsg_fn)(int32_t code, QX_Blob* message);
typedef int32_t (*QX_SetUserData_fn)(const char* key, const char* value);
typedef int32_t (*QX_GetUserData_fn)(const char* key, QX_Blob* value);
typedef int32_t (*QX_GetPublicKeyAndAuthInfo_fn)(const char* request, QX_Blob* publicKey, QX_Blob* authInfo);
typedef int32_t (*QX_CreateCARequestTask_fn)(const char* request, QX_Blob* result);
typedef int32_t (*QX_QueryCARequestTask_fn)(const char* request, QX_Blob* result);
typedef int32_t (*QX_Logout_fn)();
typedef int32_t (*QX_FreeBlob_fn)(QX_Blob* blob);
}

// What both kinds of holder keep besides their entries: the module and the name it was
// loaded by. The manager owns a holder; certificate objects only borrow it. Its in-use flag
// is the manager's m_inUse (set when the holder is made).
class ProviderHolder : public CDriverHolder {
public:
    using CDriverHolder::CDriverHolder;
    ~ProviderHolder() override { FreeDLL(); }

    // Releases the module and forgets the path.
    void FreeDLL();
    std::string GetDllPath() const override { return dllPath; }
    void Unload() override { FreeDLL(); }

    HMODULE module = nullptr;
    std::string dllPath;
};

// One loaded entity-CA provider DLL.
class EntityVoZirMethod : public ProviderHolder {
public:
    EntityVoZirMethod();

    // 0; 10005 for an empty path; 10001 when the DLL does not load or lacks an export (the
    // DLL is released again).
    int LoadDLL(const char* dllPath);
    int Load(const std::string& path) override { return LoadDLL(path.c_str()); }
    // The provider object: an entity-CA certificate object without certificates.
    QXCertBase* CreateProviderCert() override;

    // In lookup order.
    QX_GetProviderInfo_fn pGetProviderInfo = nullptr;
    QX_Init_fn pInit = nullptr;
    QX_GetCertList_fn pGetCertList = nullptr;
    QX_GetSealList_fn pGetSealList = nullptr;
    QX_SignData_fn pSignData = nullptr;
    QX_CancelSign_fn pCancelSign = nullptr;
    QX_EntityVerifyPin_fn pVerifyPin = nullptr;
    QX_PriKeyDecryptData_fn pPriKeyDecryptData = nullptr;
    QX_GetCertStatus_fn pGetCertStatus = nullptr;
    QX_GetSealStatus_fn pGetSealStatus = nullptr;
    QX_GetErrorMsg_fn pGetErrorMsg = nullptr;
    QX_SetUserData_fn pSetUserData = nullptr;
    QX_GetUserData_fn pGetUserData = nullptr;
    QX_FreeBlob_fn pFreeBlob = nullptr;
};

// The loaded mobile-shield provider DLL.
class MobileShieldMethod : public ProviderHolder {
public:
    MobileShieldMethod();

    // As EntityVoZirMethod::LoadDLL; QX_PriKeyDecryptDataWithAppId is optional and looked up
    // only when every other export was found.
    int LoadDLL(const char* dllPath);
    int Load(const std::string& path) override { return LoadDLL(path.c_str()); }
    // The one mobile-shield certificate object of this DLL.
    QXCertBase* CreateProviderCert() override;

    // In table order (the optional entry is looked up last).
    QX_GetProviderInfo_fn pGetProviderInfo = nullptr;
    QX_Init_fn pInit = nullptr;
    QX_GetCertList_fn pGetCertList = nullptr;
    QX_GetSealList_fn pGetSealList = nullptr;
    QX_SignData_fn pSignData = nullptr;
    QX_CancelSign_fn pCancelSign = nullptr;
    QX_MobileVerifyPin_fn pVerifyPin = nullptr;
    QX_PriKeyDecryptData_fn pPriKeyDecryptData = nullptr;
    QX_PriKeyDecryptDataWithAppId_fn pPriKeyDecryptDataWithAppId = nullptr;  // optional
    QX_GetCertStatus_fn pGetCertStatus = nullptr;
    QX_GetSealStatus_fn pGetSealStatus = nullptr;
    QX_GetErrorMsg_fn pGetErrorMsg = nullptr;
    QX_SetUserData_fn pSetUserData = nullptr;
    QX_GetUserData_fn pGetUserData = nullptr;
    QX_GetPublicKeyAndAuthInfo_fn pGetPublicKeyAndAuthInfo = nullptr;
    QX_CreateCARequestTask_fn pCreateCARequestTask = nullptr;
    QX_QueryCARequestTask_fn pQueryCARequestTask = nullptr;
    QX_FreeBlob_fn pFreeBlob = nullptr;
    QX_Logout_fn pLogout = nullptr;
};

// Moves a provider's result into the last-error record: code 0 (or no holder) clears it;
// otherwise the provider's own text of the code, when its QX_GetErrorMsg gives one (the
// record stays as it was when it does not, or when the DLL is not loaded).
void QX_SetLastError(long code, EntityVoZirMethod* method);
void QX_SetLastError(long code, MobileShieldMethod* method);

// One blob lent to a provider call. Free() hands it back to the provider (once, and only
// while the DLL is loaded); the destructor does it when nobody did.
template <class Method>
class ProviderBlob {
public:
    explicit ProviderBlob(Method* method) : m_method(method) {
        blob.len = 0;
        blob.data = nullptr;
    }
    ~ProviderBlob() { Free(); }
    ProviderBlob(const ProviderBlob&) = delete;
    ProviderBlob& operator=(const ProviderBlob&) = delete;

    QX_Blob* get() { return &blob; }
    // Exactly the len bytes the provider wrote (nothing when it wrote no data).
    std::string Text() const {
        return blob.data && blob.len ? std::string(reinterpret_cast<const char*>(blob.data), blob.len) : std::string();
    }
    bool HasData() const { return blob.data && blob.len; }
    void Free() {
        if (m_freed) return;
        m_freed = true;
        if (m_method && m_method->module && m_method->pFreeBlob) m_method->pFreeBlob(&blob);
    }

    QX_Blob blob;

private:
    Method* m_method;
    bool m_freed = false;
};

// Calls one entry of the holder: 10004 when the DLL is not loaded or the entry is missing,
// else the provider's result.
template <class Method, class Fn, class... Args>
int ProviderCall(Method* method, Fn Method::*entry, Args... args) {
    if (!method || !method->module || !(method->*entry)) return QX_ERR_NOT_LOADED;
    return (method->*entry)(args...);
}

// ProviderCall, then its result into the last-error record.
template <class Method, class Fn, class... Args>
int ProviderCallRecorded(Method* method, Fn Method::*entry, Args... args) {
    int lRes = ProviderCall(method, entry, args...);
    QX_SetLastError(lRes, method);
    return lRes;
}

// ProviderCallRecorded of an entry whose last parameter is one result blob: out gets the
// blob's text on 0 and is left alone otherwise.
template <class Method, class Fn, class... Args>
int ProviderTextCall(Method* method, Fn Method::*entry, std::string& out, Args... args) {
    ProviderBlob<Method> blob(method);
    int lRes = ProviderCall(method, entry, args..., blob.get());
    if (lRes == 0) out = blob.Text();
    blob.Free();
    QX_SetLastError(lRes, method);
    return lRes;
}
