/*
 * Loads the hash and signing functions of two system libraries at run time and keeps them as
 * function pointers in one global object. Init leaves either every pointer set or, through
 * ReleaseLocked, none, so a caller needs its 0 before calling through one. The mutex covers
 * loading and releasing, not the calls made through the pointers.
 */
#include "CNGSignHelp.h"

#include "QXErrorCodes.h"
#include "QXUtils.h"

CCNGSignHelp g_CNGSignHelp;

CCNGSignHelp::CCNGSignHelp() = default;

CCNGSignHelp::~CCNGSignHelp() { Release(); }

// Callers already hold m_lock, which is not recursive; Init could not call Release here without
// blocking itself.
void CCNGSignHelp::ReleaseLocked() {
    if (m_hNCrypt) WRX_FreeLibrary(m_hNCrypt);
    if (m_hBCrypt) WRX_FreeLibrary(m_hBCrypt);
    m_hBCrypt = m_hNCrypt = nullptr;
    m_pBCryptOpenAlgorithmProvider = nullptr;
    m_pBCryptGetProperty = nullptr;
    m_pBCryptCloseAlgorithmProvider = nullptr;
    m_pBCryptCreateHash = nullptr;
    m_pBCryptHashData = nullptr;
    m_pBCryptFinishHash = nullptr;
    m_pBCryptDestroyHash = nullptr;
    m_pNCryptSignHash = nullptr;
}

void CCNGSignHelp::Release() {
    std::lock_guard<std::mutex> guard(m_lock);
    ReleaseLocked();
}

int CCNGSignHelp::Init() {
    std::lock_guard<std::mutex> guard(m_lock);
    // One handle is enough to prove a complete load, because a failed one is undone before the
    // lock is given up.
    if (m_hBCrypt || m_hNCrypt) return 0;
    bool ok = (m_hBCrypt = WRX_LoadLibrary("bcrypt.dll")) != nullptr;
    // The first failure clears ok and turns the remaining resolve calls into no-ops.
    auto resolve = [&ok](HMODULE module, const char* name, auto& fn) {
        if (!ok) return;
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(GetProcAddress(module, name));
        ok = fn != nullptr;
    };
    resolve(m_hBCrypt, "BCryptOpenAlgorithmProvider", m_pBCryptOpenAlgorithmProvider);
    resolve(m_hBCrypt, "BCryptGetProperty", m_pBCryptGetProperty);
    resolve(m_hBCrypt, "BCryptCloseAlgorithmProvider", m_pBCryptCloseAlgorithmProvider);
    resolve(m_hBCrypt, "BCryptCreateHash", m_pBCryptCreateHash);
    resolve(m_hBCrypt, "BCryptHashData", m_pBCryptHashData);
    resolve(m_hBCrypt, "BCryptFinishHash", m_pBCryptFinishHash);
    resolve(m_hBCrypt, "BCryptDestroyHash", m_pBCryptDestroyHash);
    if (ok) ok = (m_hNCrypt = WRX_LoadLibrary("ncrypt.dll")) != nullptr;
    resolve(m_hNCrypt, "NCryptSignHash", m_pNCryptSignHash);
    int lRes = ok ? 0 : (int)QX_ERR_CNG_LOAD;
    if (!ok) ReleaseLocked();
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}
