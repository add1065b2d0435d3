// The C interface of the classified-network vendor's token library (WH library, whsmw.dll)
// and its blob-releasing companion (whsec.dll), as this system calls them.
//
// Every function returns a signed 32-bit code, 0 for success; the vendor's own codes lie in
// the range 0xE00102xx, read as negative 32-bit values. Output blobs are filled by the
// library and released with SEC_BlobFree of whsec.dll.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Length and bytes of a certificate, data, signature or file content.
typedef struct WHS_BLOB_st {
    uint32_t len;
    unsigned char* data;
} WHS_BLOB;

// A certificate parsed by the library (WHS_ParseCert ... WHS_FreeCert).
typedef void* WHS_HCERT;

// Constant arguments the system passes.
#define WHS_USER_TYPE_ADMIN 0
#define WHS_USER_TYPE_USER 1
#define WHS_AREA_LABEL 1        // certificate labels
#define WHS_AREA_FILE 3         // token files
#define WHS_STATUS_USER_RETRY 3 // WHS_GetStatus: remaining user-PIN attempts
#define WHS_ALG_VENDOR (-4)     // WHS_SignP1 / WHS_ParseCert
#define WHS_FLAG_DEFAULT (-1)   // WHS_SignP1 / WHS_VerifyP1
// A file slot of WHS_GetFileList: a name of at most 64 bytes and its terminator.
#define WHS_FILE_SLOT 65

// Codes of the library.
#define WHS_OK 0
#define WHS_ERR_NOT_INIT (-100)         // WHS_Initialize not called
#define WHS_ERR_FAIL (-101)
#define WHS_ERR_PARAM (-102)
#define WHS_ERR_NULL (-103)
#define WHS_ERR_BUFFER (-104)           // output room too small
#define WHS_ERR_UNSUPPORTED (-105)
#define WHS_ERR_NOT_LOGGED_IN (-402)
#define WHS_ERR_DEVICE ((int32_t)0xE0010200)      // device storage failed
#define WHS_ERR_NO_DEVICE ((int32_t)0xE0010201)   // no such device, or not present
#define WHS_ERR_BAD_CERT ((int32_t)0xE0010210)    // certificate not decodable
#define WHS_ERR_VERIFY ((int32_t)0xE0010211)      // signature does not verify
#define WHS_ERR_BAD_HANDLE ((int32_t)0xE0010212)
#define WHS_ERR_NO_FILE ((int32_t)0xE0010215)     // no such file or label
#define WHS_ERR_WRITE_FILE ((int32_t)0xE0010216)
#define WHS_ERR_PIN_INCORRECT ((int32_t)0xE0010219)
#define WHS_ERR_PIN_LEN ((int32_t)0xE001021A)
#define WHS_ERR_NO_KEY ((int32_t)0xE001021B)
#define WHS_ERR_NO_SPACE ((int32_t)0xE001021E)
#define WHS_ERR_SESSION ((int32_t)0xE0010225)     // login no longer valid
#define WHS_ERR_PIN_LOCKED ((int32_t)0xE001023A)

// The 58 entry points in the order of the system's function table.
#define WHS_FUNCTION_LIST(X) \
    X(WHS_Initialize)        \
    X(WHS_Terminate)         \
    X(WHS_Login)             \
    X(WHS_Logout)            \
    X(WHS_GetProv)           \
    X(WHS_GetProvType)       \
    X(WHS_GetProvDesc)       \
    X(WHS_SetDefProv)        \
    X(WHS_LoadProv)          \
    X(WHS_GetDefProv)        \
    X(WHS_GetSealProv)       \
    X(WHS_ParseCert)         \
    X(WHS_LoadCert)          \
    X(WHS_VerifyCert)        \
    X(WHS_FreeCert)          \
    X(WHS_GetSerialNum)      \
    X(WHS_GetValidity)       \
    X(WHS_GetName)           \
    X(WHS_EnumName)          \
    X(WHS_GetExt)            \
    X(WHS_GetExtCount)       \
    X(WHS_EnumExt)           \
    X(WHS_ParseCRL)          \
    X(WHS_VerifyCRL)         \
    X(WHS_FreeCRL)           \
    X(WHS_GetRevDate)        \
    X(WHS_GetRevCount)       \
    X(WHS_EnumRevCert)       \
    X(WHS_GenRandom)         \
    X(WHS_Base64Encode)      \
    X(WHS_Base64Decode)      \
    X(WHS_PswdEncrypt)       \
    X(WHS_PswdDecrypt)       \
    X(WHS_CertEncrypt)       \
    X(WHS_PrvKeyDecrypt)     \
    X(WHS_SealEnvelope)      \
    X(WHS_OpenEnvelope)      \
    X(WHS_Digest)            \
    X(WHS_DigestEx)          \
    X(WHS_SignP1)            \
    X(WHS_VerifyP1)          \
    X(WHS_SignP7)            \
    X(WHS_VerifyP7)          \
    X(WHS_GetAlgList)        \
    X(WHS_GetAlgProp)        \
    X(WHS_GetConfAlg)        \
    X(WHS_GetDeviceList)     \
    X(WHS_GetDevice)         \
    X(WHS_SetDevice)         \
    X(WHS_CheckDevice)       \
    X(WHS_GetStatus)         \
    X(WHS_SetPasswd)         \
    X(WHS_Format)            \
    X(WHS_UnLock)            \
    X(WHS_ReadFile)          \
    X(WHS_WriteFile)         \
    X(WHS_DeleteFile)        \
    X(WHS_GetFileList)

// Signatures of the entry points the system calls.
typedef int32_t (*PFN_WHS_Initialize)(int32_t flags);
typedef int32_t (*PFN_WHS_Terminate)(void);
typedef int32_t (*PFN_WHS_Login)(int32_t userType, const char* pin);
typedef int32_t (*PFN_WHS_Logout)(void);
typedef int32_t (*PFN_WHS_GetDeviceList)(int32_t* deviceIds, int32_t* count);
typedef int32_t (*PFN_WHS_GetDevice)(int32_t* deviceId);
typedef int32_t (*PFN_WHS_SetDevice)(int32_t deviceId);
typedef int32_t (*PFN_WHS_CheckDevice)(int32_t deviceId);
typedef int32_t (*PFN_WHS_GetStatus)(int32_t what, int32_t* value);
typedef int32_t (*PFN_WHS_SetPasswd)(int32_t userType, const char* newPin);
typedef int32_t (*PFN_WHS_ReadFile)(int32_t area, int32_t flags, const char* name, WHS_BLOB* out);
typedef int32_t (*PFN_WHS_WriteFile)(int32_t area, int32_t flags, const char* name, const WHS_BLOB* in);
typedef int32_t (*PFN_WHS_DeleteFile)(int32_t area, int32_t flags, const char* name);
// buffer null: *count receives the number of files; else room for *count slots of
// WHS_FILE_SLOT bytes, *count receives the number written.
typedef int32_t (*PFN_WHS_GetFileList)(int32_t area, char* buffer, int32_t* count);
typedef int32_t (*PFN_WHS_SignP1)(int32_t alg, int32_t flags, const char* keyLabel, const char* param,
                                  const WHS_BLOB* in, WHS_BLOB* out);
typedef int32_t (*PFN_WHS_ParseCert)(int32_t flags, const WHS_BLOB* cert, WHS_HCERT* handle);
typedef int32_t (*PFN_WHS_VerifyP1)(int32_t flags, WHS_HCERT cert, const WHS_BLOB* data, const WHS_BLOB* signature);
typedef int32_t (*PFN_WHS_FreeCert)(WHS_HCERT cert);

// whsec.dll
typedef int32_t (*PFN_SEC_BlobFree)(WHS_BLOB* blob);

#ifdef WHS_API_PROTOTYPES
int32_t WHS_Initialize(int32_t flags);
int32_t WHS_Terminate(void);
int32_t WHS_Login(int32_t userType, const char* pin);
int32_t WHS_Logout(void);
int32_t WHS_GetDeviceList(int32_t* deviceIds, int32_t* count);
int32_t WHS_GetDevice(int32_t* deviceId);
int32_t WHS_SetDevice(int32_t deviceId);
int32_t WHS_CheckDevice(int32_t deviceId);
int32_t WHS_GetStatus(int32_t what, int32_t* value);
int32_t WHS_SetPasswd(int32_t userType, const char* newPin);
int32_t WHS_ReadFile(int32_t area, int32_t flags, const char* name, WHS_BLOB* out);
int32_t WHS_WriteFile(int32_t area, int32_t flags, const char* name, const WHS_BLOB* in);
int32_t WHS_DeleteFile(int32_t area, int32_t flags, const char* name);
int32_t WHS_GetFileList(int32_t area, char* buffer, int32_t* count);
int32_t WHS_SignP1(int32_t alg, int32_t flags, const char* keyLabel, const char* param, const WHS_BLOB* in,
                   WHS_BLOB* out);
int32_t WHS_ParseCert(int32_t flags, const WHS_BLOB* cert, WHS_HCERT* handle);
int32_t WHS_VerifyP1(int32_t flags, WHS_HCERT cert, const WHS_BLOB* data, const WHS_BLOB* signature);
int32_t WHS_FreeCert(WHS_HCERT cert);
int32_t SEC_BlobFree(WHS_BLOB* blob);
#endif

#ifdef __cplusplus
}
#endif
