// The certificate object of a signing certificate in the current user's "MY" store whose
// private key lives in the key container recorded with the certificate. The container's own
// provider asks for the PIN; CryptoAPI signs, CNG stands in when the container cannot.
//
// When the same certificate is also found in a token (SKF or PKCS#11), the token object
// becomes this object's delegate: the object then reports drive type 6 (SKF) or 4 (PKCS#11)
// and hands the token-only operations (token files, PIN administration, token serial) to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CertInfoBase.h"
#include "QXCertBase.h"
#include "WinCrypt.h"

class CCSPCert : public QXCertBase, public CertInfoBase {
public:
    // certSN: the serial the object stands for (any letter case; the store look-up compares
    // it upper-cased).
    explicit CCSPCert(const std::string& certSN);
    // Destroys the delegates it adopted.
    ~CCSPCert() override;
    CCSPCert(const CCSPCert&) = delete;
    CCSPCert& operator=(const CCSPCert&) = delete;

    int Init() override;                                                              // 1
    int GetCertSN(std::string& certSN) override;                                      // 2
    int VerifyPin(const std::string& pin, ULONG* retryNum) override;                  // 3
    int VerifyPinByDlg(ULONG* retryNum) override;                                     // 4
    int ChangePinByDlg(ULONG* retryNum) override;                                     // 5
    // Signing and decryption (CSPCertSign.cpp).
    int SignData(const std::string& data, int signType, const std::string& hashOid,
                 std::string& signatureB64) override;                                 // 6
    int PriKeyDecrypt(const std::string& envelopeB64, std::string& plain) override;   // 8
    int PriKeyDecryptByP1(const std::string& symmKeyCipherB64, const std::string& encryptDataB64,
                          const std::string& symAlg, const std::string& initVecB64,
                          std::string& plain) override;                               // 9
    int GetSignCert(std::string& signCertB64) override;                               // 10
    int GetEncryptCert(std::string& encCertB64) override;                             // 11
    int GetUkeySerialNum(std::string& ukeySN) override;                               // 12
    int EnumUkeyFile(std::vector<std::string>& titles) override;                      // 13
    int SetUkeyFile(const std::string& title, const std::string& contentB64, int rights) override;  // 14
    int GetUkeyFile(const std::string& title, std::string& contentB64) override;      // 15
    int DeleteUkeyFile(const std::string& title) override;                            // 16
    int UkeyUnlock(const std::string& adminPin, const std::string& newUserPin, ULONG* retryNum) override;  // 17
    int GetDllName(std::string& dllName) override;                                    // 19
    int UkeyChangePin(const std::string& oldPin, const std::string& newPin, ULONG* retryNum) override;  // 20
    int UpdateDevice(const std::string& devInfo, QXCertDriveType driveType) override;  // 24
    int VortaExpandByDlg(ULONG* retryNum) override;                                   // 25
    int GetPINInfo(ULONG pinType, ULONG* maxRetry, ULONG* remainRetry, int* isDefaultPin) override;  // 41
    int GetContainerName(int isSignCertCon, std::string& containerName) override;     // 45

    // Adopt a token object of the same certificate serial (drive type 4, resp. 6). The object
    // is owned from then on; a serial that differs leaves it with the caller (result 0 all the
    // same: see GetP11Cert / GetSKFCert for what was adopted).
    int SetP11Cert(QXCertBase* p11);
    int SetSKFCert(QXCertBase* skf);
    QXCertBase* GetP11Cert() const { return m_pP11Cert.get(); }
    QXCertBase* GetSKFCert() const { return m_pSKFCert.get(); }

    // Signing helpers (CSPCertSign.cpp).
    int BareSignData(const std::string& data, std::string& signatureB64, ALG_ID hashAlg);
    int PKCS7SignData(const std::string& data, std::string& signatureB64);
    int CADESBESSignData(const std::string& data, std::string& signatureB64);
    int PDFPKCS7SignData(const std::string& digest, std::string& signatureB64);

protected:
    // 0 while the object is usable; 25010 before it has its certificate, 25029 once gone.
    int StatusGuard(const char* file, int line, const char* func) const;
    // One signing attempt of the given internal type.
    int SignOnce(const std::string& data, int signType, ALG_ID hashAlg, bool sha1Fallback,
                 std::string& signatureB64);
    // The PKCS#7 profiles built around a raw signature of the signed attributes.
    int AttributeSignData(int mode, const std::string& digest, std::string& signatureB64);
    // The token delegate for forwarded operations: SKF first, else PKCS#11 (null: none).
    QXCertBase* Delegate() const;

    std::unique_ptr<QXCertBase> m_pP11Cert;
    std::unique_ptr<QXCertBase> m_pSKFCert;
};

#define CSPCERT_STATUS_GUARD() StatusGuard(__FILE__, __LINE__, __func__)

// ---------------------------------------------------------------------------------------
// Store look-ups shared by the object and its signing
// ---------------------------------------------------------------------------------------
// Finds the certificate of that serial (compared upper-cased) in the current user's "MY"
// store, walking on from *certContext (null: from the start). 0: the caller releases the
// three handles (CertFreeCertificateContext, CertCloseStore, CryptReleaseContext); otherwise
// all three come back empty. 10005 empty serial, 10019 not found, 25030 store access denied,
// or the Windows error code.
int CSP_SelectCertBySerial(const std::string& certSN, HCRYPTPROV& provider, HCERTSTORE& store,
                           PCCERT_CONTEXT& certContext);
// Subject (issuer true: issuer) as X.500 text in UTF-8. 0, or 25020.
int CSP_GetCertSubject(PCCERT_CONTEXT certContext, std::string& out, bool issuer);
// The encryption certificate (key or data encipherment) of the same subject and issuer:
// the one of the same validity, else the only one. 0 also when none is found (out empty);
// 10084 when several match and none by validity; 25030 or a Windows error code.
int CSP_GetEncryptCertBySubject(HCRYPTPROV provider, const std::string& subject, const std::string& issuer,
                                FILETIME notBefore, FILETIME notAfter, std::string& encCertB64);

// ---------------------------------------------------------------------------------------
// Signing helpers (CSPCertSign.cpp)
// ---------------------------------------------------------------------------------------
// PKCS#1 signature with SHA-256 through CNG, with the certificate's NCrypt key.
int BareSignDataByCNG(const std::string& data, std::string& signatureB64, PCCERT_CONTEXT certContext);
// CALG_SHA_256 for a sha256RSA certificate, else CALG_SHA1. Always true.
bool GetCSPHashAlgId(const std::string& certB64, ALG_ID* out);
// A Windows error as the system's result: cancelled prompts 10007, wrong PIN 20009, other
// errors unchanged (their text recorded as the last error), no error defaultCode.
long ConvCSPSystemErrorCode(const char* what, long defaultCode, DWORD lastError);
// The system's message of the code followed by its number.
std::wstring GetSystemErrorText(DWORD code);
void ReverseBytes(unsigned char* buf, size_t len);
// Processes of other software that hold the token (setting NeedCloseDriver).
std::vector<std::wstring> GetNeedCloseDriverList();
// Ends those processes, starts the CA's key manager again and waits for the drivers.
void RestartTokenDrivers();
// Whether a result allows a driver restart (setting SignRetryErrorCode, and one of the
// NeedCloseDriver processes running).
bool CheckIsRetryErrorCode(long result);

// The pause of the restart and retry steps; tests replace it (null: the real sleep).
typedef void (*CSPSleepFn)(unsigned int milliseconds);
void CSP_SetSleepFunction(CSPSleepFn fn);
