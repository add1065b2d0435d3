// The CNG entry points the store back-end signs with when CryptoAPI cannot: loaded at run
// time from "bcrypt.dll" and "ncrypt.dll", once per process.
#pragma once

#include <mutex>
#include <type_traits>

#include "WinCng.h"

class CCNGSignHelp {
public:
    CCNGSignHelp();
    ~CCNGSignHelp();
    CCNGSignHelp(const CCNGSignHelp&) = delete;
    CCNGSignHelp& operator=(const CCNGSignHelp&) = delete;

    // Loads both modules and resolves the entry points unless that was done before. 0, or
    // 10060 (nothing stays loaded, so a later call tries again). Safe from several threads.
    int Init();
    // Forgets the modules (for tests: the next Init loads them again).
    void Release();

    PFN_BCryptOpenAlgorithmProvider m_pBCryptOpenAlgorithmProvider = nullptr;
    PFN_BCryptGetProperty m_pBCryptGetProperty = nullptr;
    PFN_BCryptCloseAlgorithmProvider m_pBCryptCloseAlgorithmProvider = nullptr;
    PFN_BCryptCreateHash m_pBCryptCreateHash = nullptr;
    PFN_BCryptHashData m_pBCryptHashData = nullptr;
    PFN_BCryptFinishHash m_pBCryptFinishHash = nullptr;
    PFN_BCryptDestroyHash m_pBCryptDestroyHash = nullptr;
    PFN_NCryptSignHash m_pNCryptSignHash = nullptr;
    HMODULE m_hBCrypt = nullptr;
    HMODULE m_hNCrypt = nullptr;

private:
    void ReleaseLocked();
    std::mutex m_lock;
};

// The process-wide instance.
extern CCNGSignHelp g_CNGSignHelp;
