// One loaded PKCS#11 module: its function list and the translation of CK_RV values into the
// system's codes.
#pragma once

#include <cstdint>
#include <string>

#include <p11-kit/pkcs11.h>

#include "WinTypes.h"

class CPKCS11Method {
public:
    CPKCS11Method();
    ~CPKCS11Method();
    CPKCS11Method(const CPKCS11Method&) = delete;
    CPKCS11Method& operator=(const CPKCS11Method&) = delete;

    // 0, or 25010 when the module does not load, lacks C_GetFunctionList or that call fails.
    int Load(const char* libPath);
    std::string GetDllPath() const { return m_libPath; }
    CK_FUNCTION_LIST_PTR GetFunctionList() const { return m_functionList; }

    // 25015 without a function list, 25016 without the entry, else the module's CK_RV.
    CK_RV C_Logout(CK_SESSION_HANDLE session);
    CK_RV C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR out,
                    CK_ULONG_PTR outLen);

    uint8_t m_flag = 1;  // the manager's bookkeeping: still configured

private:
    void Release();

    std::string m_libPath;
    HMODULE m_module = nullptr;
    CK_C_GetFunctionList m_getFunctionList = nullptr;
    CK_FUNCTION_LIST_PTR m_functionList = nullptr;
};

int p11_err_to_qx_err(CK_RV rv);
