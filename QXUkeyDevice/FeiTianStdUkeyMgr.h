// The SKF personalisation manager: one vendor SKF driver and one set of open token handles
// for the whole process (device, application, container), and the functions that work on
// them. Unlike the certificate back-ends, which keep a driver table per driver, token
// personalisation has exactly one driver loaded at a time.
//
// The state is unguarded: the personalisation interface serves one caller at a time.
// Codes: the system's codes; driver results are translated with skf_err_to_qx_err(rv, true)
// unless a function says otherwise. A failing driver call also sets the detail message
// "<function> <driver call>, ErrorCode:0x%x, Line:%d".
#pragma once

#include <string>
#include <vector>

#include "SKFApi.h"

// The entry points the manager resolves, in the order it resolves them; all are required.
#define FTSTD_SKF_REQUIRED(X)                                                                   \
    X(SKF_EnumDev) X(SKF_ConnectDev) X(SKF_GetDevInfo) X(SKF_SetSymmKey) X(SKF_EncryptInit)      \
    X(SKF_GenRandom) X(SKF_Encrypt) X(SKF_DevAuth) X(SKF_EnumApplication) X(SKF_DeleteApplication) \
    X(SKF_CreateApplication) X(SKF_VerifyPIN) X(SKF_CreateContainer) X(SKF_DigestInit)           \
    X(SKF_Digest) X(SKF_GenECCKeyPair) X(SKF_ECCSignData) X(SKF_ECCVerify) X(SKF_ExportPublicKey) \
    X(SKF_OpenContainer) X(SKF_GetContainerType) X(SKF_ChangePIN) X(SKF_CloseApplication)        \
    X(SKF_CloseContainer) X(SKF_Decrypt) X(SKF_DecryptInit) X(SKF_DecryptUpdate)                 \
    X(SKF_DecryptFinal) X(SKF_DigestFinal) X(SKF_DigestUpdate) X(SKF_DisConnectDev)              \
    X(SKF_ECCExportSessionKey) X(SKF_EnumContainer) X(SKF_ExportCertificate)                     \
    X(SKF_ImportSessionKey) X(SKF_OpenApplication) X(SKF_WaitForDevEvent) X(SKF_CreateFile)      \
    X(SKF_ReadFile) X(SKF_WriteFile) X(SKF_DeleteFile) X(SKF_EncryptUpdate) X(SKF_EncryptFinal)  \
    X(SKF_ExtECCEncrypt) X(SKF_ExtECCDecrypt) X(SKF_GetFileInfo) X(SKF_CloseHandle)              \
    X(SKF_ImportCertificate) X(SKF_GetDevState) X(SKF_SetLabel) X(SKF_LockDev) X(SKF_UnlockDev)  \
    X(SKF_ChangeDevAuthKey) X(SKF_GetPINInfo) X(SKF_UnblockPIN) X(SKF_ClearSecureState)          \
    X(SKF_EnumFiles) X(SKF_DeleteContainer) X(SKF_GenExtRSAKey) X(SKF_GenRSAKeyPair)             \
    X(SKF_ImportRSAKeyPair) X(SKF_RSASignData) X(SKF_RSAVerify) X(SKF_RSAExportSessionKey)       \
    X(SKF_ExtRSAPubKeyOperation) X(SKF_ExtRSAPriKeyOperation) X(SKF_ImportECCKeyPair)            \
    X(SKF_ExtECCSign) X(SKF_ExtECCVerify) X(SKF_GenerateAgreementDataWithECC)                    \
    X(SKF_GenerateAgreementDataAndKeyWithECC) X(SKF_GenerateKeyWithECC) X(SKF_MacInit) X(SKF_Mac) \
    X(SKF_MacUpdate) X(SKF_MacFinal) X(SKF_CancelWaitForDevEvent)
// The vendor's device check, which a driver may lack.
#define FTSTD_SKF_OPTIONAL(X) X(SKF_CheckAnKe)

// The entry points of the loaded driver, named after the functions (null while none is
// loaded). Code of the manager writes them unqualified inside namespace ftstd.
namespace ftstd {
#define FTSTD_DECLARE_PFN_(name) extern PFN_##name name;
FTSTD_SKF_REQUIRED(FTSTD_DECLARE_PFN_)
FTSTD_SKF_OPTIONAL(FTSTD_DECLARE_PFN_)
#undef FTSTD_DECLARE_PFN_
}  // namespace ftstd

extern HMODULE g_hSKFModule;      // the loaded driver; null when none
extern DEVHANDLE g_hDev;          // the connected token
extern HAPPLICATION g_hApp;       // the open application on it
extern HCONTAINER g_hCon;         // the open container in that application
extern std::string& g_strConName; // the container the last request or import worked in

// Default container names by key type (1 RSA, 2 SM2).
#define FTSTD_RSA_CONTAINER "RSA_Container"
#define FTSTD_SM2_CONTAINER "SM2_Container"
// The application the system creates.
#define FTSTD_APP_NAME "Zelmora"

// ---------------------------------------------------------------------------------------
// Driver and token handles
// ---------------------------------------------------------------------------------------
// Loads the driver (a relative name from the module directory) unless one is loaded, and
// has the certificate manager re-initialise. 0 or 24003 (not loadable, or a required entry
// point missing: then nothing stays loaded).
int LoadSKFDriver(const char* dllName);
// Closes the container, application and device handles (in that order) and empties
// g_strConName.
void ReleaseGlobalHandles();
// ReleaseGlobalHandles, then unloads the driver and clears its entry points.
void FreeSKFDriver();
// Connects g_hDev to the token whose DEVINFO serial is sn (exact). Handles held before are
// closed first. 24011 when no token carries it.
int InitGlobalDevHandle(std::string sn);
// The serials of all present tokens joined by ";" in the driver's order. 24011 when none.
int FTSTD_GetDevList(std::string& out);
// The vendor's check of every present token: 0, 24011 (no token), 25041 (driver lacks it).
int FTSTD_CheckAnKe();
// The default user PIN (type 1) or administrator PIN (type 0), deciphered with the
// utility library's own key; empty when it is not configured or does not decipher.
std::string FTSTD_GetDefaultData(int type);
// Unblocks the user PIN of the token's first application: newUserPin (empty: the default
// user PIN) with adminPin (null or empty: the default administrator PIN). Returns 0 or the
// driver's code as it stands; no handle stays open.
int FTSTD_UnlockDev(const std::string& sn, const std::string& newUserPin, const char* adminPin);

// ---------------------------------------------------------------------------------------
// Applications and the control document
// ---------------------------------------------------------------------------------------
// With create or del: device authentication first. del: deletes every application.
// create: creates FTSTD_APP_NAME (or FTSTD_APP_NAME "_1" when that is taken) into g_hApp.
// Neither: opens the first application into g_hApp (25009 when there is none). Empty PINs
// become the defaults. g_hApp is overwritten, not closed.
int AppManage(bool create, bool del, std::string userPin, std::string adminPin);
// Reads the control document {"containerName", "DelEncCertSN", "DelSignCertSN", "type",
// "certB64"}. The caller sets *create and *del to newKeyPair; "type" (read only for a new
// key pair) changes them: 1 both, 2 neither, 3 create only, else 10001. "certB64" (read only
// for an existing key pair) gives *pubKeyHex. 10001 for a document that is not a JSON object.
int PraseCtrlInfo(const std::string& ctrlJson, bool newKeyPair, bool* create, bool* del, std::string* pubKeyHex,
                  std::string* containerName, std::string* delEncCertSN, std::string* delSignCertSN);

// ---------------------------------------------------------------------------------------
// Containers
// ---------------------------------------------------------------------------------------
// Walks the token's applications: deletes the containers of the certificates with the given
// serials, then picks the container whose key is pubKeyHex (empty: the first container), or
// creates one for a new key pair. On success g_hApp and g_hCon are the chosen application
// and container and containerName its name. keySpec: 1 signing, 0 encryption key pair.
int OpenAppAndConByPubKey(const std::string& pubKeyHex, int keyType, int keySpec, const std::string& pin,
                          bool newKeyPair, std::string& containerName, const std::string& delEncCertSN,
                          const std::string& delSignCertSN);
// *match = 1 when the container's certificate of that kind carries pubKeyHex (setting
// [QXCertBase] CertPubKeyCheck 0: any certificate). Returns 0 or the failing call's code
// as it stands.
int ConCertPubKeyCheck(HCONTAINER h, int keySpec, const std::string& pubKeyHex, int* match);
// *match = 1 when the key pair of g_hCon matches pubKeyHex. Returns 0 or the driver's code
// of SKF_ExportPublicKey as it stands.
int ConPubKeyCheck(int keySpec, const std::string& pubKeyHex, int keyType, int* match);

// ---------------------------------------------------------------------------------------
// Key generation and certificate requests
// ---------------------------------------------------------------------------------------
// A PKCS#10 request (Base64 DER) for a key pair of the token sn: removes the token's
// certificates from the Windows store, selects the token, applies the control document,
// opens or creates the application and container, then has the token make (newKeyPair) or
// reuse the key pair and sign the request. keyType 1 RSA (bits 1024 or 2048), else SM2.
// On success g_hDev, g_hApp, g_hCon and g_strConName stay on the key pair's container;
// csrB64 is written only then.
int FTSTD_GenCSR(int keyType, int bits, bool newKeyPair, std::string& csrB64, std::string sn, std::string subject,
                 std::string userPin, std::string adminPin, std::string ctrlJson, std::string caName);
// The request of the SM2 / RSA key pair of g_hCon (made first with newKeyPair).
int GenSM2CSR(bool newKeyPair, std::string& csrB64, std::string subject);
int GenRSACSR(int bits, bool newKeyPair, std::string& csrB64, std::string subject, std::string caName);
// {"csrB64": csrB64, "pkB64": Base64 of the request's public-key bits, empty when the text
// is no request of that key type (1 RSA, else SM2)}. Always 0.
int DecodeCsrToJson(int keyType, std::string& out, std::string csrB64);
// Removes the signing and encryption certificates of the token sn's certificate objects
// from the Windows store, then empties the certificate manager's cache.
void RemoveUkeyCertsFromStore(const std::string& sn);

// ---------------------------------------------------------------------------------------
// Certificate and key-pair import
// ---------------------------------------------------------------------------------------
// Writes the certificate into the container that holds its key pair (the open container
// when its key is the certificate's, else the one a fresh walk of token sn finds) and, with
// toSystem, registers it in the "MY" store bound to the CSP's key container. containerName
// receives the container used.
int FTSTD_ImportCert(const std::string& sn, int keyType, bool isSign, const std::string& pin,
                     const std::string& certB64, const std::string& cspName, int toSystem,
                     std::string& containerName);
// The certificate into the current user's "MY" store with the key-provider information
// {container, provider, PROV_RSA_FULL, 5, keySpec}. 0 or the Windows code (10001 for 0).
int ImportCertToSystem(const std::string& certB64, const std::wstring& container, const std::wstring& provider,
                       DWORD keySpec);
// The CA's escrowed encryption key pair into the signing key pair's container (g_hCon):
// SM2 through the token (SKF_ImportECCKeyPair), RSA decrypted with the signing key and
// imported into the CSP key container (cspName, containerName).
int FTSTD_ImportKeyPair(int keyType, const std::string& pin, const std::string& symKeyCipherB64,
                        const std::string& encDataB64, const std::string& symAlg, const std::string& ivB64,
                        const std::string& caName, const std::string& cspName, const std::string& containerName);
// Decrypts a session-key delivery with the certificate object of g_hCon's signing
// certificate (PIN verified with pin, PIN caching as it was before).
int P11PriKeyDecryptByP1(const std::string& pin, const std::string& symKeyCipherB64, const std::string& encDataB64,
                         const std::string& symAlg, const std::string& ivB64, std::string& plain);
// A CryptoAPI PRIVATEKEYBLOB into the key container. 0 or the Windows code.
int CSPImportRSAKeyPair(const std::string& keyBlob, const std::string& cspName, const std::string& containerName);
// The 1172-byte PRIVATEKEYBLOB of a DER RSA private key of at most 2048 bits. 0 or 10001.
int RSADerToRefForSJSM(std::string& blob, std::string der);
// A ready ENVELOPEDKEYBLOB (at most 388 bytes) into g_hCon.
int ImportSM2KeyPairForZJCA(std::string envelopedKeyBlob);
// A DER SM2EnvelopedKeyForSJSM into g_hCon, as an ENVELOPEDKEYBLOB.
int ImportSM2KeyPairForSJSM(const std::string& der, const std::string& symAlg);

// ---------------------------------------------------------------------------------------
// Shared helpers of the manager's units
// ---------------------------------------------------------------------------------------
// A failed driver call: sets the detail message, logs, returns the translated code.
int FTSTDSkfFail(const char* label, ULONG rv, int line);
// Names of a zero-separated list of size bytes; empty names are skipped.
std::vector<std::string> FTSTDSplitNameList(const char* list, ULONG size);
// Wipes a secret held in a string.
void FTSTDWipe(std::string& s);
