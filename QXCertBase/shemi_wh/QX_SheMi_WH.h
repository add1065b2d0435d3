// The classified-network token library (WH library): one loaded library with its table of
// entry points, the wrappers through which the system calls it, the translation of its
// codes, the release of the blobs it fills, and signature checks of the vendor's algorithm.
//
// Holders carry no lock: the certificate manager serialises the callers of its holders;
// the process-wide holder (CSheMiUkeyWH::Global) is serialised by QX_SheMiHolderInit and
// QX_SheMiHolderVerifyData.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "WHSApi.h"

// Indexes of the function table, in the library's table order.
enum WHSFunctionIndex : int {
#define WHS_INDEX(name) WHS_IDX_##name,
    WHS_FUNCTION_LIST(WHS_INDEX)
#undef WHS_INDEX
    WHS_FUNCTION_COUNT
};

// The module handle and the 58 entry points, in one zero-filled allocation.
struct WHSMethodTable {
    void* module;
    void* functions[WHS_FUNCTION_COUNT];
};

class CSheMiUkeyWH {
public:
    CSheMiUkeyWH();
    // Terminates and releases a library still held.
    ~CSheMiUkeyWH();
    CSheMiUkeyWH(const CSheMiUkeyWH&) = delete;
    CSheMiUkeyWH& operator=(const CSheMiUkeyWH&) = delete;

    // Loads and initialises the library: 0, 35007 (does not load) or the library's code
    // translated. An empty name (or the held one) with a library held answers 0 at once;
    // another name replaces the held library. Empty name: setting "SheMiWHName".
    int Init(const char* dllName);
    // WHS_Terminate, then the library and the table go. Nothing happens without a table.
    void Release();
    bool HasTable() const { return m_table != nullptr; }
    // The library that was initialised ("" without one).
    const std::string& GetDllName() const { return m_dllName; }
    // An entry point of the table (null when absent or without a table).
    void* GetEntry(int index) const;

    // 0 when signature is a valid signature of the vendor's algorithm over data by the
    // key of the Base64 certificate. Used on the process-wide holder.
    int VerifyData(const char* certB64, const unsigned char* data, unsigned long dataLen,
                   const unsigned char* signature, unsigned long signatureLen);

    // The process-wide holder of signature verification and the seal-algorithm check.
    static CSheMiUkeyWH& Global();

    // The library's code in the system's code space (codes in no pair pass unchanged).
    static int WHErrToQXErr(int32_t whCode);
    // The pairs of that translation, in search order.
    static const std::vector<std::pair<int32_t, int>>& WHErrTable();

    // Wrappers: 10004 without a table, 10013 without the entry point, else the library's
    // result translated. Arguments the system fixes are replaced (the passed value is
    // ignored): see each.
    int WHS_Initialize(int32_t flags);                                        // 0
    int WHS_Terminate();
    int WHS_Login(int32_t userType, const char* pin);
    int WHS_Logout();
    int WHS_GetDeviceList(int32_t* deviceIds, int32_t* count);
    int WHS_GetDevice(int32_t* deviceId);
    int WHS_SetDevice(int32_t deviceId);
    int WHS_CheckDevice(int32_t deviceId);
    int WHS_GetStatus(int32_t what, int32_t* value);                          // what: 3
    int WHS_SetPasswd(int32_t userType, const char* newPin);                  // userType: 1
    int WHS_ReadFile(int32_t area, int32_t flags, const char* name, WHS_BLOB* out);          // flags: 0
    int WHS_WriteFile(int32_t area, int32_t flags, const char* name, const WHS_BLOB* in);    // 3, 0
    int WHS_DeleteFile(int32_t area, int32_t flags, const char* name);                       // 3, 0
    int WHS_GetFileList(int32_t area, char* buffer, int32_t* count);                         // 3
    // -4, -1, "LAB_USERCERT_SIG" and the signing parameter of setting "SheMiSignParam".
    int WHS_SignP1(int32_t alg, int32_t flags, const char* keyLabel, const char* param, const WHS_BLOB* in,
                   WHS_BLOB* out);
    int WHS_ParseCert(int32_t flags, const WHS_BLOB* cert, WHS_HCERT* handle);                // -4
    int WHS_VerifyP1(int32_t flags, WHS_HCERT cert, const WHS_BLOB* data, const WHS_BLOB* signature);  // -1
    int WHS_FreeCert(WHS_HCERT cert);

    // The device the last successful WHS_SetDevice selected (false: none since the load).
    bool GetSelectedDevice(int32_t& deviceId) const;

    char m_flag;  // 1 once made (the manager's bookkeeping)

private:
    void* Entry(int index, int& lRes) const;

    WHSMethodTable* m_table;
    std::string m_dllName;
    // The library serves one selected device at a time.
    bool m_hasSelected;
    int32_t m_selectedDevice;
};

class CWHSECMethod {
public:
    // Releases a blob the library filled: whsec.dll's SEC_BlobFree, or, when that library
    // or function is missing, free() of the data pointer (result 0).
    static int SEC_BlobFree(WHS_BLOB* blob);
};

// The label of the signing key and certificate, and of the encryption certificate.
extern const char* const kWHSLabelSignCert;  // "LAB_USERCERT_SIG"
extern const char* const kWHSLabelEncCert;   // "LAB_USERCERT_ENC"
