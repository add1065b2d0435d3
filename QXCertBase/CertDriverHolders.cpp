// Holders over the driver classes of the token back-ends: the SKF driver wrapper and the
// PKCS#11 module holder.
#include "CertDriverHolder.h"

#include <openssl/err.h>

#include "PKCS11Method.h"
#include "SKFMethod.h"
#include "QXUtils.h"

namespace {

// Owns one CSKFMethod, made with the holder and dropped by Unload. Until the next Load makes a new
// one, the accessors answer empty, null, 0 or false.
class SKFDriverHolder : public CDriverHolder {
public:
    SKFDriverHolder() : CDriverHolder(QX_DRIVER_SKF), m_method(new CSKFMethod) {}
    // Repeating Unload after an explicit call is harmless, since m_method is already null.
    ~SKFDriverHolder() override { Unload(); }

    int Load(const std::string& dllPath) override {
        if (!m_method) m_method.reset(new CSKFMethod);
        return m_method->Load(dllPath.c_str()) == 0 ? 0 : (int)QX_ERR_NOT_INIT;
    }
    void Unload() override {
        // Deleting the wrapper stops its event thread and frees the module and table.
        m_method.reset();
        // Empties this thread's OpenSSL error queue, so entries left by the teardown are not taken
        // for the failure of a later operation.
        ERR_clear_error();
    }
    std::string GetDllPath() const override { return m_method ? m_method->GetDllPath() : std::string(); }
    // The pointer is borrowed and dangles once Unload or the destructor has run.
    void* GetMethod() override { return m_method.get(); }
    int SetKeyEventCallback(QXKeyEventCallback callback, void* user) override {
        return m_method ? m_method->SetKeyEventCallback(callback, user) : 0;
    }
    bool IsEventThreadRunning() const override { return m_method && m_method->IsEventThreadRunning(); }

private:
    std::unique_ptr<CSKFMethod> m_method;
};

// Same ownership as the SKF holder, but the event-thread methods keep the base defaults: setting a
// callback does nothing and returns 0.
class PKCS11DriverHolder : public CDriverHolder {
public:
    PKCS11DriverHolder() : CDriverHolder(QX_DRIVER_PKCS11), m_method(new CPKCS11Method) {}
    ~PKCS11DriverHolder() override { Unload(); }

    int Load(const std::string& dllPath) override {
        if (!m_method) m_method.reset(new CPKCS11Method);
        return m_method->Load(dllPath.c_str()) == 0 ? 0 : (int)QX_ERR_NOT_INIT;
    }
    void Unload() override { m_method.reset(); }
    std::string GetDllPath() const override { return m_method ? m_method->GetDllPath() : std::string(); }
    void* GetMethod() override { return m_method.get(); }

private:
    std::unique_ptr<CPKCS11Method> m_method;
};

}  // namespace

std::map<int, QXDriverHolderFactory> QXDefaultDriverHolders() {
    std::map<int, QXDriverHolderFactory> factories;
    // Each factory call yields a separate holder whose driver object exists but has no DLL loaded
    // until Load.
    factories[QX_DRIVER_SKF] = [] { return std::unique_ptr<CDriverHolder>(new SKFDriverHolder); };
    factories[QX_DRIVER_PKCS11] = [] { return std::unique_ptr<CDriverHolder>(new PKCS11DriverHolder); };
    return factories;
}
