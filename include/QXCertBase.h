// The certificate interface of libQXCertBase.so: the certificate object every back-end
// derives from, and the exported functions that find, select, configure and sign with
// certificates.
//
// Certificate objects belong to the library. A QXCertBase* handed out by QX_InitCert and
// its siblings is borrowed: never delete it; QX_ReleaseCert only clears the caller's
// pointer, and QX_CleanCertCache destroys every object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QXExport.h"
#include "QXSealInfo.h"   // _seal_Info_s
#include "QXTypes.h"      // ULONG

// Which back-end a certificate object belongs to.
enum QXCertDriveType : int32_t {
    QX_DRIVE_NONE = 0,          // QX_SetUkeyDrive: try SKF, PKCS#11, then the classified-network library
    QX_DRIVE_SKF = 1,           // SKF (GM/T 0016) token
    QX_DRIVE_PKCS11 = 2,        // PKCS#11 token
    QX_DRIVE_CSP = 3,           // Windows certificate store
    QX_DRIVE_CSP_PKCS11 = 4,    // Windows store with a PKCS#11 token object as delegate
    QX_DRIVE_SHEMI = 5,         // classified-network token library
    QX_DRIVE_CSP_SKF = 6,       // Windows store with an SKF token object as delegate
    QX_DRIVE_ZHUTONG = 7,       // the CA's COM component
    QX_DRIVE_MOBILESHIELD = 8,  // mobile-shield provider DLL
    QX_DRIVE_ENTITYCA = 9,      // entity-CA provider DLL
};

// Bits of the drive-support flag.
enum : int32_t {
    QX_SUPPORT_CSP = 1,
    QX_SUPPORT_SKF = 2,
    QX_SUPPORT_PKCS11 = 4,
    QX_SUPPORT_SHEMI = 8,
    QX_SUPPORT_ZHUTONG = 16,
};

// Internal sign types handed to QXCertBase::SignData.
enum QX_SignType : int32_t {
    QX_SIGN_ANY = 0,            // verification only: every type in turn
    QX_SIGN_RAW = 1,            // PKCS#1 or SM2 signature over the data
    QX_SIGN_PKCS7_GM = 2,       // PKCS#7 signed data, national SM2 profile
    QX_SIGN_PKCS7_CADES = 3,    // PKCS#7 signed data, CAdES-BES profile
    QX_SIGN_PKCS7_PDF = 4,      // PKCS#7 signed data, PDF profile
    QX_SIGN_SEAL_INFO = 5,      // seal sign information
    QX_SIGN_SEAL = 6,           // seal signature
    QX_SIGN_VERIFY_ONLY = 7,    // accepted, but only the verifier handles it
};

// External sign types of QX_SignData / QX_CheckSignType.
enum : long {
    QX_EXT_SIGN_RAW = 0x10000,
    QX_EXT_SIGN_PKCS7_GM = 0x20000,
    QX_EXT_SIGN_PKCS7_CADES = 0x20001,
    QX_EXT_SIGN_PKCS7_PDF = 0x20002,
    QX_EXT_SIGN_VERIFY_ONLY = 0x20004,
    QX_EXT_SIGN_SEAL_INFO = 0x40000,
    QX_EXT_SIGN_SEAL = 0x41000,
};

// QX_SetUkeyDrive: add the driver, or replace every driver by it.
enum QX_SetUkeyDriveMethod : int32_t {
    QX_UKEY_DRIVE_ADD = 0,
    QX_UKEY_DRIVE_REPLACE = 1,
};

// Token event callback: certificate serial (or ""), event (1 inserted, 2 removed), user data.
typedef long (*QX_UKEY_EVENT_CALLBACK)(const char* certSN, long event, void* userData);

// The certificate object. Every operation returns 0 on success or a code whose text
// WRX_GetErrorMsg gives. The order of the virtual operations is part of the binary
// interface: never reorder them; subclasses append behind GetContainerName.
class QX_EXPORT QXCertBase {
public:
    QXCertBase();
    QXCertBase(const QXCertBase& other);
    QXCertBase& operator=(const QXCertBase& other);
    virtual ~QXCertBase();                                                            // 0

    virtual int Init() = 0;                                                           // 1
    virtual int GetCertSN(std::string& certSN) = 0;                                  // 2
    virtual int VerifyPin(const std::string& pin, ULONG* retryCount) = 0;             // 3
    virtual int VerifyPinByDlg(ULONG* retryCount) = 0;                                // 4
    virtual int ChangePinByDlg(ULONG* retryCount) = 0;                                // 5
    // data: raw bytes; signType: QX_SignType 1..7.
    virtual int SignData(const std::string& data, int signType, const std::string& hashOid,
                         std::string& signatureB64) = 0;                              // 6
    virtual int SignDataOES(const std::string& sealId, const std::string& docProperty,
                            const std::string& digestData, const std::string& signMethod,
                            const std::string& signDateTime, std::string& signatureB64);  // 7
    virtual int PriKeyDecrypt(const std::string& envelopeB64, std::string& plain) = 0;  // 8
    virtual int PriKeyDecryptByP1(const std::string& symmKeyCipherB64, const std::string& encryptDataB64,
                                  const std::string& symAlg, const std::string& initVecB64,
                                  std::string& plain);                                // 9
    virtual int GetSignCert(std::string& signCertB64) = 0;                            // 10
    virtual int GetEncryptCert(std::string& encCertB64) = 0;                          // 11
    virtual int GetUkeySerialNum(std::string& ukeySN) = 0;                            // 12
    virtual int EnumUkeyFile(std::vector<std::string>& titles) = 0;                   // 13
    virtual int SetUkeyFile(const std::string& title, const std::string& contentB64, int rights) = 0;  // 14
    virtual int GetUkeyFile(const std::string& title, std::string& contentB64) = 0;   // 15
    virtual int DeleteUkeyFile(const std::string& title) = 0;                         // 16
    virtual int UkeyUnlock(const std::string& adminPin, const std::string& newUserPin,
                           ULONG* retryCount) = 0;                                    // 17
    virtual QXCertDriveType GetCertDriveType();                                       // 18
    virtual int GetDllName(std::string& dllName) = 0;                                 // 19
    virtual int UkeyChangePin(const std::string& oldPin, const std::string& newPin,
                              ULONG* retryCount) = 0;                                 // 20
    virtual int SymmEncrypt(const std::string& in1, const std::string& in2, const std::string& in3,
                            const std::string& in4, const std::string& in5, std::string& cipherB64);  // 21
    // keepVerified false: switching caching on forces one more PIN entry.
    virtual int SetIsUseCachePin(int isUseCachePin, bool keepVerified);               // 22
    virtual int GetIsUseCachePin();                                                   // 23
    virtual int UpdateDevice(const std::string& devInfo, QXCertDriveType driveType) = 0;  // 24
    virtual int VortaExpandByDlg(ULONG* retryCount) = 0;                              // 25
    virtual int GetSeal(const std::string& certSN, long sealType, std::string& sealListJson);  // 26
    virtual int InitEx(const std::string& json);                                      // 27
    virtual int SetSignDescribeInfo(const std::string& json);                         // 28
    virtual int CancelSign(const std::string& certSN, const std::string& second);     // 29
    virtual int GetCertStatusEx(const std::string& certB64, int* status);             // 30
    virtual int GetSealStatus(const std::string& sealId, long sealType, int* status);  // 31
    virtual int SetCurCertSN(const std::string& certSN);                              // 32
    virtual int SetAppId(const std::string& appId);                                   // 33
    virtual int GetEncPubKey(std::string& encPubKeyB64);                              // 34
    virtual int SetUserData(const std::string& key, const std::string& value);        // 35
    virtual int GetUserData(const std::string& key, std::string& value);              // 36
    virtual int GetUserInfo(std::string& userInfo);                                   // 37
    virtual int CreateCARequestTask(std::string request, std::string& result);        // 38
    virtual int QueryCARequestTask(std::string request, std::string& result);         // 39
    // what: 0 provider-information JSON, 1 provider name, 2 CA type as decimal text.
    virtual int GetProviderInfo(std::string& out, int what);                          // 40
    virtual int GetPINInfo(ULONG pinType, ULONG* maxRetryCount, ULONG* remainRetryCount,
                           int* isDefaultPin);                                        // 41
    virtual int GetPubKeyAndAuthInfo(std::string in, std::string& pubKey, std::string& authInfo);  // 42
    virtual int GetP7DecodeData(std::string encryptResB64, std::string& out);         // 43
    virtual int GetDecodeSignedDataFromP7(std::string content, std::string p7B64, bool signatureOnly,
                                          std::string& out);                          // 44
    virtual int GetContainerName(int isSignCertCon, std::string& containerName);      // 45

protected:
    QXCertDriveType m_CertDriveType;
    int m_IsUseCachePin;
    bool m_IsVerifyPin;                       // the PIN has been verified
    std::vector<_seal_Info_s> m_SealInfoVec;  // filled by GetSeal
};

// ---------------------------------------------------------------------------------------
// Exported functions (C++ linkage)
// ---------------------------------------------------------------------------------------
QX_EXPORT int QX_SetClientCode(const std::string& sClientCode);
QX_EXPORT int QX_SetUkeyDrive(const std::string& dllName, QXCertDriveType driveType, QX_SetUkeyDriveMethod method);
// algType: 0 SM2 only, 1 RSA only, other values all.
QX_EXPORT int QX_GetAllCertByFilter(const std::string& certIssue, bool isCheckTime, long algType,
                                    std::string strJsonCheckOwner, std::vector<std::string>& certSNs,
                                    const std::string& providerName);
QX_EXPORT int QX_GetAllCert(std::vector<std::string>& certSNs);
QX_EXPORT int QX_SelectCert(const std::string& certIssue, bool isCheckTime, long algType, void* hwnd,
                            std::string strJsonCheckOwner, std::string& certSN);
QX_EXPORT int QX_GetAllUkeySN(const std::string& dllName, std::vector<std::string>& ukeySNs);
// *certBase must be null on entry.
QX_EXPORT int QX_InitCert(const std::string& certSN, QXCertBase** certBase, bool isUpdate);
QX_EXPORT int QX_InitCertByUkeySN(const std::string& ukeySN, QXCertBase** certBase, bool isUpdate);
QX_EXPORT int QX_InitCertByProviderName(int CAType, const std::string& providerName, const std::string& certSN,
                                        QXCertBase** certBase, bool isEncCert);
QX_EXPORT int QX_GetProviderList(int CAType, std::vector<std::string>& providerInfos);
QX_EXPORT int QX_ReleaseCert(QXCertBase** certBase);
QX_EXPORT int QX_CleanCertCache();
QX_EXPORT int QX_DeleteUKeyCertCon(const std::string& ukeySN, const std::string& certSN, const std::string& pin);
QX_EXPORT int QX_SetUKeyEventCallback(QX_UKEY_EVENT_CALLBACK callback, void* userData);
// Switches of the certificate manager (made first when no export has made it yet). Non-zero:
// leave the entity-CA providers out of enumeration / start no SKF device-event threads.
// Both return 0.
QX_EXPORT int QX_SetDisabledEntityCert(int isDisabled);
QX_EXPORT int QX_SetDisabledWaitSKFKeyEvent(int isDisabled);
// signType: the internal type (1..7; 0 tries every form).
QX_EXPORT int QX_VerifySignedData(const std::string& original, const std::string& signatureB64,
                                  const std::string& certB64, QX_SignType signType, const std::string& hashOid);
QX_EXPORT int QX_OpenBrowser(void* hwnd, const char* first, const char* second);
QX_EXPORT int QX_CloseBrowser(void* hwnd);

// ---------------------------------------------------------------------------------------
// Exported functions (plain names)
// ---------------------------------------------------------------------------------------
extern "C" {
// 0 with *internalType set, or 10001 (*internalType untouched).
QX_EXPORT int QX_CheckSignType(long signType, int* internalType, bool isVerify);
// *pSignValueLen: size of signValue in characters on entry; on return the size the Base64
// signature needs with its terminator. 10012 when it does not fit (nothing written).
QX_EXPORT int QX_SignData(const char* certSN, const char* originalB64, long signType, const char* hashOid,
                          char* signValue, ULONG* pSignValueLen);
// certB64 (may be null): sign with the certificate of that serial, which must carry the
// same public key as the token's certificate (else 33026).
QX_EXPORT int QX_SignDataEx(const char* certSN, const char* originalB64, long signType, const char* hashOid,
                            char* signValue, ULONG* pSignValueLen, const char* certB64);
QX_EXPORT int QX_SetIsUseCachePin(int isUseCachePin);
QX_EXPORT int QX_GetIsUseCachePin();
QX_EXPORT int QX_SetIsUseCachePinByCertSN(const char* certSN, int isUseCachePin);
QX_EXPORT int QX_GetIsUseCachePinByCertSN(const char* certSN);
}
