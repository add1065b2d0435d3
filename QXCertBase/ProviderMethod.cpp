#include "ProviderMethod.h"

#include <cstring>

#include "CertBackEnds.h"
#include "EntityVoZirCert.h"
#include "MobileShieldCert.h"
#include "QXUIHelper.h"
#include "QXUtils.h"

namespace {

// Looks an export up into slot; false when the DLL lacks it.
template <class Fn>
bool Resolve(HMODULE module, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(GetProcAddress(module, name));
    if (!slot) QX_LOG(1, "GetProcAddress %s failed", name);
    return slot != nullptr;
}

// Steps shared by both holders before the exports are looked up: 0 with module set, or the
// early result.
template <class Method>
int OpenModule(Method& m, const char* dllPath) {
    if (WRX_Len(dllPath) == 0) return QX_ERR_EMPTY_PARAM;
    // A relative name is found next to this library; the current directory is the host's.
    m.module = WRX_LoadLibrary(std::string(dllPath));
    if (!m.module) {
        QX_LOG(1, "WRX_LoadLibrary %s failed", dllPath);
        return QX_ERR_PARAM;
    }
    return 0;
}

template <class Method>
void FreeModule(Method& m) {
    if (m.module) WRX_FreeLibrary(m.module);
    m.module = nullptr;
    m.dllPath.clear();
}

template <class Method>
void SetLastErrorFrom(long code, Method* method) {
    if (code == 0 || !method) {
        WRX_SetLastError(code);
        return;
    }
    if (!method->module) return;
    ProviderBlob<Method> message(method);
    if (method->pGetErrorMsg && method->pGetErrorMsg((int32_t)code, message.get()) == 0) {
        // The text ends at its first zero byte.
        const char* data = reinterpret_cast<const char*>(message.blob.data);
        std::string text = data ? std::string(data, strnlen(data, message.blob.len)) : std::string();
        WRX_SetLastError(code, text);
        QX_LOG(1, "errorCode:%d, errMsg:%s", (int)code, text.c_str());
    }
    message.Free();
}

int EntityCertList(CDriverHolder* holder, std::string& certListJson) {
    auto* method = dynamic_cast<EntityVoZirMethod*>(holder);
    ProviderBlob<EntityVoZirMethod> list(method);
    int lRes = ProviderCall(method, &EntityVoZirMethod::pGetCertList, list.get());
    if (lRes == 0) certListJson = list.Text();
    list.Free();
    QX_SetLastError(lRes, method);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

const bool g_registered = [] {
    QXRegisterDriverHolder(QX_DRIVER_ENTITYCA, [] { return std::unique_ptr<CDriverHolder>(new EntityVoZirMethod); });
    QXRegisterDriverHolder(QX_DRIVER_MOBILESHIELD,
                           [] { return std::unique_ptr<CDriverHolder>(new MobileShieldMethod); });
    QXUpdateBackEnds([](QXCertBackEnds& b) {
        b.entityCertList = &EntityCertList;
        b.createEntityCert = [](CDriverHolder* holder, const std::string& signCertB64, const std::string& encCertB64,
                                const std::string& ukeySN) -> QXCertBase* {
            auto* method = dynamic_cast<EntityVoZirMethod*>(holder);
            return method ? new EntityVoZirCert(method, signCertB64, encCertB64, ukeySN) : nullptr;
        };
    });
    return true;
}();

}  // namespace

// ---------------------------------------------------------------------------------------
// Entity-CA providers
// ---------------------------------------------------------------------------------------
EntityVoZirMethod::EntityVoZirMethod() : CDriverHolder(QX_DRIVER_ENTITYCA) {}

EntityVoZirMethod::~EntityVoZirMethod() { FreeDLL(); }

int EntityVoZirMethod::LoadDLL(const char* path) {
    int lRes = OpenModule(*this, path);
    if (lRes == 0) {
        bool all = true;
        all &= Resolve(module, "QX_GetProviderInfo", pGetProviderInfo);
        all &= Resolve(module, "QX_Init", pInit);
        all &= Resolve(module, "QX_GetCertList", pGetCertList);
        all &= Resolve(module, "QX_GetSealList", pGetSealList);
        all &= Resolve(module, "QX_SignData", pSignData);
        all &= Resolve(module, "QX_CancelSign", pCancelSign);
        all &= Resolve(module, "QX_VerifyPin", pVerifyPin);
        all &= Resolve(module, "QX_PriKeyDecryptData", pPriKeyDecryptData);
        all &= Resolve(module, "QX_GetCertStatus", pGetCertStatus);
        all &= Resolve(module, "QX_GetSealStatus", pGetSealStatus);
        all &= Resolve(module, "QX_GetErrorMsg", pGetErrorMsg);
        all &= Resolve(module, "QX_SetUserData", pSetUserData);
        all &= Resolve(module, "QX_GetUserData", pGetUserData);
        all &= Resolve(module, "QX_FreeBlob", pFreeBlob);
        dllPath = path;
        if (!all) {
            lRes = QX_ERR_PARAM;
            FreeDLL();
        }
    }
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

void EntityVoZirMethod::FreeDLL() { FreeModule(*this); }

QXCertBase* EntityVoZirMethod::CreateProviderCert() {
    return new EntityVoZirCert(this, std::string(), std::string(), std::string());
}

void QX_SetLastError(long code, EntityVoZirMethod* method) { SetLastErrorFrom(code, method); }

// ---------------------------------------------------------------------------------------
// The mobile-shield provider
// ---------------------------------------------------------------------------------------
MobileShieldMethod::MobileShieldMethod() : CDriverHolder(QX_DRIVER_MOBILESHIELD) {}

MobileShieldMethod::~MobileShieldMethod() { FreeDLL(); }

int MobileShieldMethod::LoadDLL(const char* path) {
    int lRes = OpenModule(*this, path);
    if (lRes == 0) {
        bool all = true;
        all &= Resolve(module, "QX_GetProviderInfo", pGetProviderInfo);
        all &= Resolve(module, "QX_Init", pInit);
        all &= Resolve(module, "QX_GetCertList", pGetCertList);
        all &= Resolve(module, "QX_GetSealList", pGetSealList);
        all &= Resolve(module, "QX_SignData", pSignData);
        all &= Resolve(module, "QX_CancelSign", pCancelSign);
        all &= Resolve(module, "QX_VerifyPin", pVerifyPin);
        all &= Resolve(module, "QX_PriKeyDecryptData", pPriKeyDecryptData);
        all &= Resolve(module, "QX_GetCertStatus", pGetCertStatus);
        all &= Resolve(module, "QX_GetSealStatus", pGetSealStatus);
        all &= Resolve(module, "QX_GetErrorMsg", pGetErrorMsg);
        all &= Resolve(module, "QX_SetUserData", pSetUserData);
        all &= Resolve(module, "QX_GetUserData", pGetUserData);
        all &= Resolve(module, "QX_GetPublicKeyAndAuthInfo", pGetPublicKeyAndAuthInfo);
        all &= Resolve(module, "QX_CreateCARequestTask", pCreateCARequestTask);
        all &= Resolve(module, "QX_QueryCARequestTask", pQueryCARequestTask);
        all &= Resolve(module, "QX_FreeBlob", pFreeBlob);
        all &= Resolve(module, "QX_Logout", pLogout);
        // Optional: its absence is no failure.
        if (all)
            pPriKeyDecryptDataWithAppId = reinterpret_cast<QX_PriKeyDecryptDataWithAppId_fn>(
                GetProcAddress(module, "QX_PriKeyDecryptDataWithAppId"));
        dllPath = path;
        if (!all) {
            lRes = QX_ERR_PARAM;
            FreeDLL();
        }
    }
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

void MobileShieldMethod::FreeDLL() { FreeModule(*this); }

QXCertBase* MobileShieldMethod::CreateProviderCert() { return new MobileShieldCert(this); }

void QX_SetLastError(long code, MobileShieldMethod* method) { SetLastErrorFrom(code, method); }
