// What every in-process COM server of this platform layer has: its object and lock counts
// (DllCanUnloadNow), a class factory per class, and the IDispatch part of a dual interface
// that is bound early only (no type information).
#pragma once

#include <atomic>
#include <new>

#include "WinCom.h"

namespace qxcom {

#define QXCOM_DISP_E_MEMBERNOTFOUND ((HRESULT)0x80020003L)
#define QXCOM_DISP_E_UNKNOWNNAME ((HRESULT)0x80020006L)
#define QXCOM_DISP_E_BADINDEX ((HRESULT)0x8002000BL)

// Objects alive and server locks of one module: it may unload when both are 0. Plain
// atomics, so that objects released by exit-time destructors still find them.
struct ServerCounts {
    std::atomic<long> objects{0};
    std::atomic<long> locks{0};
    HRESULT CanUnloadNow() const { return objects.load() == 0 && locks.load() == 0 ? S_OK : S_FALSE; }
};

// The IDispatch methods of an early-bound dual interface Itf.
template <class Itf>
class EarlyBound : public Itf {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return QXCOM_DISP_E_BADINDEX;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return QXCOM_DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return QXCOM_DISP_E_MEMBERNOTFOUND;
    }
};

// The class factory of class T (default-constructible, reference count 1 when made, with
// QueryInterface and Release). A module-wide object: its references only lock the server.
template <class T>
class ClassFactory : public IClassFactory {
public:
    explicit ClassFactory(ServerCounts& counts) : m_counts(counts) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)++m_counts.locks; }
    ULONG STDMETHODCALLTYPE Release() override { return (ULONG)--m_counts.locks; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        T* obj = new (std::nothrow) T;
        if (!obj) return E_OUTOFMEMORY;
        HRESULT hr = obj->QueryInterface(riid, ppv);
        obj->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock)
            ++m_counts.locks;
        else
            --m_counts.locks;
        return S_OK;
    }

private:
    ServerCounts& m_counts;
};

}  // namespace qxcom
