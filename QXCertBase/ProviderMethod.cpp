#include "ProviderMethod.h"

#include <cstring>

#include "CertBackEnds.h"
#include "EntityVoZirCert.h"
#include "MobileShieldCert.h"
#include "ProviderCertOps.h"
#include "QXUIHelper.h"
#include "QXUtils.h"

namespace {

// Looks an export up into slot; false when the DLL lacks it.
template <class Fn>
bool Resolve(HMODULE module, const char* name, Fn& slot) {
    // The cast takes its type from the slot, so nothing checks the export's real signature: the
    // field's declared type must match what the DLL implements.
    slot = reinterpret_cast<Fn>(GetProcAddress(module, name));
    if (!slot) QX_LOG(1, "GetProcAddress %s failed", name);
    return slot != nullptr;
}

// Loads the DLL and looks up the entries of both kinds, in table order: every entry is
// looked up even after a miss. rest(all) looks up the kind's own entries after them and says
// whether every required one was found. 0; 10005 for an empty path; 10001 when the DLL does
// not load or lacks an export (the DLL is then released again).
template <class Method, class Rest>
int LoadProvider(Method& m, const char* dllPath, Rest rest) {
    if (WRX_Len(dllPath) == 0) return QX_ERR_EMPTY_PARAM;
    // A relative name is found next to this library.
    m.module = WRX_LoadLibrary(std::string(dllPath));
    if (!m.module) {
        QX_LOG(1, "WRX_LoadLibrary %s failed", dllPath);
        return QX_ERR_PARAM;
    }
    bool all = true;
    all &= Resolve(m.module, "QX_GetProviderInfo", m.pGetProviderInfo);
    all &= Resolve(m.module, "QX_Init", m.pInit);
    all &= Resolve(m.module, "QX_GetCertList", m.pGetCertList);
    all &= Resolve(m.module, "QX_GetSealList", m.pGetSealList);
    all &= Resolve(m.module, "QX_SignData", m.pSignData);
    all &= Resolve(m.module, "QX_CancelSign", m.pCancelSign);
    all &= Resolve(m.module, "QX_VerifyPin", m.pVerifyPin);
    all &= Resolve(m.module, "QX_PriKeyDecryptData", m.pPriKeyDecryptData);
    all &= Resolve(m.module, "QX_GetCertStatus", m.pGetCertStatus);
    all &= Resolve(m.module, "QX_GetSealStatus", m.pGetSealStatus);
    all &= Resolve(m.module, "QX_GetErrorMsg", m.pGetErrorMsg);
    all &= Resolve(m.module, "QX_SetUserData", m.pSetUserData);
    all &= Resolve(m.module, "QX_GetUserData", m.pGetUserData);
    all = rest(all);
    m.dllPath = dllPath;
    if (all) return 0;
    m.FreeDLL();
    return QX_ERR_PARAM;
}

// Without a holder the bare code is recorded with no text. With one, a failing code is stored only
// if the provider supplies a message for it.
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
        // The blob need not be zero-terminated, so strnlen stops at len at the latest: 8 bytes
        // holding "busy" and four zeros give "busy". The text is copied here because the
        // provider's memory is handed back below.
        std::string text = data ? std::string(data, strnlen(data, message.blob.len)) : std::string();
        WRX_SetLastError(code, text);
        QX_LOG(1, "errorCode:%d, errMsg:%s", (int)code, text.c_str());
    }
    message.Free();
}

int EntityCertList(CDriverHolder* holder, std::string& certListJson) {
    auto* method = dynamic_cast<EntityVoZirMethod*>(holder);
    int lRes = ProviderTextCall(method, &EntityVoZirMethod::pGetCertList, certListJson);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

// The variable exists to run this lambda during static initialisation, before any explicit call
// into this code.
const bool g_registered = [] {
    QXRegisterDriverHolder(QX_DRIVER_ENTITYCA, [] { return std::unique_ptr<CDriverHolder>(new EntityVoZirMethod); });
    QXRegisterDriverHolder(QX_DRIVER_MOBILESHIELD,
                           [] { return std::unique_ptr<CDriverHolder>(new MobileShieldMethod); });
    // Fills in just the two entity-CA hooks and leaves the other members of the structure alone.
    QXUpdateBackEnds([](QXCertBackEnds& b) {
        b.entityCertList = &EntityCertList;
        // Gives null for a holder that is not an entity-CA one, so the caller has to check the
        // result.
        b.createEntityCert = [](CDriverHolder* holder, const std::string& signCertB64, const std::string& encCertB64,
                                const std::string& ukeySN) -> QXCertBase* {
            auto* method = dynamic_cast<EntityVoZirMethod*>(holder);
            return method ? new EntityVoZirCert(method, signCertB64, encCertB64, ukeySN) : nullptr;
        };
    });
    return true;
}();

}  // namespace

void ProviderHolder::FreeDLL() {
    if (module) WRX_FreeLibrary(module);
    module = nullptr;
    dllPath.clear();
}

int provider_ops::OwnFailure(int code) {
    WRX_SetLastError(code, WRX_GetErrorMsg(code));
    return code;
}

int provider_ops::Refuse(const char* op) {
    QX_WriteLog(1, "<%s [%d] - %s> <lRes:%d>", __FILE__, __LINE__, op, (int)QX_NOT_SUPPORT_FUNC);
    return QX_NOT_SUPPORT_FUNC;
}

// ---------------------------------------------------------------------------------------
// Entity-CA providers
// ---------------------------------------------------------------------------------------
EntityVoZirMethod::EntityVoZirMethod() : ProviderHolder(QX_DRIVER_ENTITYCA) {}

int EntityVoZirMethod::LoadDLL(const char* path) {
    int lRes = LoadProvider(*this, path, [this](bool all) { return Resolve(module, "QX_FreeBlob", pFreeBlob) && all; });
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

// The empty strings are the signing certificate, the encryption certificate and the token serial
// number, in the order createEntityCert passes them.
QXCertBase* EntityVoZirMethod::CreateProviderCert() {
    return new EntityVoZirCert(this, std::string(), std::string(), std::string());
}

void QX_SetLastError(long code, EntityVoZirMethod* method) { SetLastErrorFrom(code, method); }

// ---------------------------------------------------------------------------------------
// The mobile-shield provider
// ---------------------------------------------------------------------------------------
MobileShieldMethod::MobileShieldMethod() : ProviderHolder(QX_DRIVER_MOBILESHIELD) {}

int MobileShieldMethod::LoadDLL(const char* path) {
    int lRes = LoadProvider(*this, path, [this](bool all) {
        all &= Resolve(module, "QX_GetPublicKeyAndAuthInfo", pGetPublicKeyAndAuthInfo);
        all &= Resolve(module, "QX_CreateCARequestTask", pCreateCARequestTask);
        all &= Resolve(module, "QX_QueryCARequestTask", pQueryCARequestTask);
        all &= Resolve(module, "QX_FreeBlob", pFreeBlob);
        all &= Resolve(module, "QX_Logout", pLogout);
        // Optional: its absence is no failure.
        if (all)
            pPriKeyDecryptDataWithAppId = reinterpret_cast<QX_PriKeyDecryptDataWithAppId_fn>(
                GetProcAddress(module, "QX_PriKeyDecryptDataWithAppId"));
        return all;
    });
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

QXCertBase* MobileShieldMethod::CreateProviderCert() { return new MobileShieldCert(this); }

void QX_SetLastError(long code, MobileShieldMethod* method) { SetLastErrorFrom(code, method); }
