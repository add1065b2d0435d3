// The manager's view of one loaded driver DLL (SKF driver, PKCS#11 module, classified-network
// library, mobile-shield or entity-CA provider). Each back-end supplies a holder class for its
// kind and registers a factory with QXRegisterDriverHolder; the manager makes, loads, reuses
// and releases holders only through this interface.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "WinTypes.h"

class QXCertBase;

// Kinds of driver holders; the values are the drive types of the certificates they serve.
enum QXDriverKind : int {
    QX_DRIVER_SKF = 1,
    QX_DRIVER_PKCS11 = 2,
    QX_DRIVER_SHEMI = 5,
    QX_DRIVER_MOBILESHIELD = 8,
    QX_DRIVER_ENTITYCA = 9,
};

// Device-event callback of an SKF driver's event thread: device name, its length, event
// (1 inserted, 2 removed), user data, the driver's DLL path. Non-zero ends the thread.
typedef int (*QXKeyEventCallback)(const char* devName, ULONG nameLen, ULONG event, void* user,
                                  std::string* dllPath);

class CDriverHolder {
public:
    explicit CDriverHolder(int kind) : m_kind(kind) {}
    virtual ~CDriverHolder() = default;
    CDriverHolder(const CDriverHolder&) = delete;
    CDriverHolder& operator=(const CDriverHolder&) = delete;

    int GetKind() const { return m_kind; }

    // Loads the DLL (an absolute path, or a bare name the loader finds in the module
    // directory). 0 when the driver is usable.
    virtual int Load(const std::string& dllPath) = 0;
    // Releases what Load took (stops an event thread first, frees the module). Called after
    // a failed load and when the cache is cleaned; the holder is deleted afterwards.
    virtual void Unload() = 0;
    virtual std::string GetDllPath() const = 0;

    // The back-end's own driver object (CSKFMethod*, CPKCS11Method*, ...), for its passes.
    virtual void* GetMethod() { return nullptr; }

    // SKF drivers: the device-event thread. A null callback stops a running thread; a
    // callback (re)starts it. Stopping may wait for the thread: the caller must not hold a
    // lock that the callback takes.
    virtual int SetKeyEventCallback(QXKeyEventCallback callback, void* user) { return 0; }
    virtual bool IsEventThreadRunning() const { return false; }

    // Provider DLLs: the prototype certificate object over this holder (null when the kind
    // has none). The caller owns the result.
    virtual QXCertBase* CreateProviderCert() { return nullptr; }

    // Still wanted by the current configuration; enumeration passes skip holders without it.
    bool m_inUse = true;
    // SKF drivers: the "isWaitSKFKeyEvent" value last applied to this holder's event thread
    // (-1: none since the thread was last stopped by the manager).
    int m_appliedWaitEvent = -1;

private:
    int m_kind;
};

using QXDriverHolderFactory = std::function<std::unique_ptr<CDriverHolder>()>;

// Registers (or, with an empty factory, removes) the holder class of one kind. Back-ends
// register at start-up; tests may register their own.
void QXRegisterDriverHolder(int kind, QXDriverHolderFactory factory);
// The holder classes built into the library (SKF drivers and PKCS#11 modules).
std::map<int, QXDriverHolderFactory> QXDefaultDriverHolders();
// A new holder of that kind, or null when no back-end is registered for it.
std::unique_ptr<CDriverHolder> QXCreateDriverHolder(int kind);
