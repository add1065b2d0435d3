// Certificate stores, key containers, hashing, signing and message functions under their
// Windows CryptoAPI names, backed by files under the data root:
//
//   $QX_HOME/stores/<MY|ROOT|CA>/index        thumbprints in the order they were added
//   $QX_HOME/stores/<MY|ROOT|CA>/<SHA1>.cer    the certificate (DER)
//   $QX_HOME/stores/<MY|ROOT|CA>/<SHA1>.json   its properties
//   $QX_HOME/stores/keys/<id>.json             a key container: names, PIN hash, faults
//   $QX_HOME/stores/keys/<id>-<keySpec>.pem    its private keys (PKCS#8), mode 0600
//
// <id> is derived from the provider and container names by hashing; no caller text is ever
// part of a path. Writes take an exclusive flock on the store's lock file and replace files
// by rename, so several threads and processes can share a store.
//
// A system store handle holds the store's content as read when it was opened; adds, deletes
// and property changes through it go to disk at once and into the handle. Another handle sees
// them when it is opened again. Certificate contexts stay valid until freed, also after their
// store is closed (with or without CERT_CLOSE_STORE_FORCE_FLAG).
//
// The current user's stores only. Test hook: setting [Windows] StoreAccessDenied=1 makes every
// system store open fail with ERROR_ACCESS_DENIED (5), =2 with E_ACCESSDENIED (0x80070005).
#pragma once

#include <cstdarg>
#include <string>

#include "WinTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------------------
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;
typedef ULONG_PTR NCRYPT_HANDLE;
typedef ULONG_PTR NCRYPT_KEY_HANDLE;
typedef ULONG_PTR NCRYPT_PROV_HANDLE;
typedef ULONG_PTR HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;
typedef ULONG_PTR HCRYPTPROV_LEGACY;
typedef void* HCERTSTORE;
typedef unsigned int ALG_ID;
typedef LONG SECURITY_STATUS;

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
} CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CRYPT_UINT_BLOB, CRYPT_OBJID_BLOB, CERT_NAME_BLOB, *PCERT_NAME_BLOB,
    CERT_RDN_VALUE_BLOB, CERT_BLOB, CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB, CRYPT_HASH_BLOB, *PCRYPT_HASH_BLOB,
    CRYPT_DER_BLOB, CRYPT_ATTR_BLOB, *PCRYPT_ATTR_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
} CRYPT_BIT_BLOB, *PCRYPT_BIT_BLOB;

typedef struct _CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

typedef struct _CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
} CERT_EXTENSION, *PCERT_EXTENSION;

// SerialNumber is least significant byte first, as CryptoAPI keeps it.
typedef struct _CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CERT_INFO, *PCERT_INFO;

typedef struct _CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

typedef struct _CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM, *PCRYPT_KEY_PROV_PARAM;

typedef struct _CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    PCRYPT_KEY_PROV_PARAM rgProvParam;
    DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO, *PCRYPT_KEY_PROV_INFO;

typedef struct _CRYPT_ATTRIBUTE {
    LPSTR pszObjId;
    DWORD cValue;
    PCRYPT_ATTR_BLOB rgValue;
} CRYPT_ATTRIBUTE, *PCRYPT_ATTRIBUTE;

typedef struct _CRYPT_SIGN_MESSAGE_PARA {
    DWORD cbSize;                 // sizeof(CRYPT_SIGN_MESSAGE_PARA), or 68 (the 32-bit size)
    DWORD dwMsgEncodingType;
    PCCERT_CONTEXT pSigningCert;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    void* pvHashAuxInfo;
    DWORD cMsgCert;
    PCCERT_CONTEXT* rgpMsgCert;
    DWORD cMsgCrl;
    void** rgpMsgCrl;
    DWORD cAuthAttr;
    PCRYPT_ATTRIBUTE rgAuthAttr;
    DWORD cUnauthAttr;
    PCRYPT_ATTRIBUTE rgUnauthAttr;
    DWORD dwFlags;
    DWORD dwInnerContentType;
} CRYPT_SIGN_MESSAGE_PARA, *PCRYPT_SIGN_MESSAGE_PARA;

typedef struct _CRYPT_DECRYPT_MESSAGE_PARA {
    DWORD cbSize;                 // sizeof(CRYPT_DECRYPT_MESSAGE_PARA), or 16 (the 32-bit size)
    DWORD dwMsgAndCertEncodingType;
    DWORD cCertStore;
    HCERTSTORE* rghCertStore;
} CRYPT_DECRYPT_MESSAGE_PARA, *PCRYPT_DECRYPT_MESSAGE_PARA;

// Key blobs of CryptImportKey / CryptExportKey.
#pragma pack(push, 1)
typedef struct _PUBLICKEYSTRUC {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;
typedef struct _RSAPUBKEY {
    DWORD magic;                  // "RSA1" public, "RSA2" private
    DWORD bitlen;
    DWORD pubexp;
} RSAPUBKEY;
#pragma pack(pop)

// ---------------------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------------------
#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u

// Store providers (CertOpenStore's first argument).
#define CERT_STORE_PROV_MEMORY ((LPCSTR)(uintptr_t)2)
#define CERT_STORE_PROV_SYSTEM_A ((LPCSTR)(uintptr_t)9)
#define CERT_STORE_PROV_SYSTEM_W ((LPCSTR)(uintptr_t)10)
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W
#define CERT_STORE_PROV_SYSTEM_REGISTRY_A ((LPCSTR)(uintptr_t)12)
#define CERT_STORE_PROV_SYSTEM_REGISTRY_W ((LPCSTR)(uintptr_t)13)
#define CERT_STORE_PROV_SYSTEM_REGISTRY CERT_STORE_PROV_SYSTEM_REGISTRY_W

// CertOpenStore flags.
#define CERT_STORE_NO_CRYPT_RELEASE_FLAG 0x00000001u
#define CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG 0x00000004u
#define CERT_STORE_DELETE_FLAG 0x00000010u
#define CERT_STORE_SHARE_CONTEXT_FLAG 0x00000080u
#define CERT_STORE_MAXIMUM_ALLOWED_FLAG 0x00001000u
#define CERT_STORE_CREATE_NEW_FLAG 0x00002000u
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000u
#define CERT_STORE_READONLY_FLAG 0x00008000u

// CertControlStore control types.
#define CERT_STORE_CTRL_RESYNC 1u
#define CERT_STORE_CTRL_NOTIFY_CHANGE 2u
#define CERT_SYSTEM_STORE_LOCATION_MASK 0x00FF0000u
#define CERT_SYSTEM_STORE_CURRENT_USER 0x00010000u
#define CERT_SYSTEM_STORE_LOCAL_MACHINE 0x00020000u

#define CERT_CLOSE_STORE_FORCE_FLAG 0x00000001u
#define CERT_CLOSE_STORE_CHECK_FLAG 0x00000002u

// Add dispositions.
#define CERT_STORE_ADD_NEW 1u
#define CERT_STORE_ADD_USE_EXISTING 2u
#define CERT_STORE_ADD_REPLACE_EXISTING 3u
#define CERT_STORE_ADD_ALWAYS 4u
#define CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES 5u
#define CERT_STORE_ADD_NEWER 6u
#define CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES 7u

// CertFindCertificateInStore.
#define CERT_COMPARE_SHIFT 16
#define CERT_FIND_ANY 0u
#define CERT_FIND_SHA1_HASH (1u << CERT_COMPARE_SHIFT)
#define CERT_FIND_HASH CERT_FIND_SHA1_HASH
#define CERT_FIND_MD5_HASH (4u << CERT_COMPARE_SHIFT)
#define CERT_FIND_KEY_SPEC (9u << CERT_COMPARE_SHIFT)
#define CERT_FIND_PROPERTY (5u << CERT_COMPARE_SHIFT)
#define CERT_FIND_PUBLIC_KEY (6u << CERT_COMPARE_SHIFT)
#define CERT_FIND_SUBJECT_NAME ((2u << CERT_COMPARE_SHIFT) | 7u)
#define CERT_FIND_ISSUER_NAME ((2u << CERT_COMPARE_SHIFT) | 4u)
#define CERT_FIND_SUBJECT_STR_A ((7u << CERT_COMPARE_SHIFT) | 7u)
#define CERT_FIND_SUBJECT_STR_W ((8u << CERT_COMPARE_SHIFT) | 7u)
#define CERT_FIND_SUBJECT_STR CERT_FIND_SUBJECT_STR_W
#define CERT_FIND_ISSUER_STR_A ((7u << CERT_COMPARE_SHIFT) | 4u)
#define CERT_FIND_ISSUER_STR_W ((8u << CERT_COMPARE_SHIFT) | 4u)
#define CERT_FIND_ISSUER_STR CERT_FIND_ISSUER_STR_W
#define CERT_FIND_SUBJECT_CERT (11u << CERT_COMPARE_SHIFT)
#define CERT_FIND_EXISTING (13u << CERT_COMPARE_SHIFT)

// Certificate properties.
#define CERT_KEY_PROV_HANDLE_PROP_ID 1u
#define CERT_KEY_PROV_INFO_PROP_ID 2u
#define CERT_SHA1_HASH_PROP_ID 3u
#define CERT_MD5_HASH_PROP_ID 4u
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID
#define CERT_KEY_CONTEXT_PROP_ID 5u
#define CERT_KEY_SPEC_PROP_ID 6u
#define CERT_FRIENDLY_NAME_PROP_ID 11u
#define CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG 0x40000000u

// Key specifications and provider types.
#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u
#define CERT_NCRYPT_KEY_SPEC 0xFFFFFFFFu
#define PROV_RSA_FULL 1u
#define PROV_RSA_SIG 2u
#define PROV_RSA_SCHANNEL 12u
#define PROV_RSA_AES 24u

// CryptAcquireContext flags.
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

// CryptAcquireCertificatePrivateKey flags.
#define CRYPT_ACQUIRE_CACHE_FLAG 0x00000001u
#define CRYPT_ACQUIRE_USE_PROV_INFO_FLAG 0x00000002u
#define CRYPT_ACQUIRE_COMPARE_KEY_FLAG 0x00000004u
#define CRYPT_ACQUIRE_NO_HEALING 0x00000008u
#define CRYPT_ACQUIRE_SILENT_FLAG 0x00000040u
#define CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG 0x00010000u
#define CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG 0x00020000u
#define CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG 0x00040000u

// Provider parameters.
#define PP_ENUMCONTAINERS 2u
#define PP_NAME 4u
#define PP_CONTAINER 6u
#define PP_PROVTYPE 16u
#define PP_KEYEXCHANGE_PIN 32u
#define PP_SIGNATURE_PIN 33u
#define PP_UNIQUE_CONTAINER 36u
#define CRYPT_FIRST 1u
#define CRYPT_NEXT 2u

// Key parameters and blobs.
#define KP_ALGID 7u
#define KP_KEYLEN 9u
#define KP_CERTIFICATE 26u
#define PUBLICKEYBLOB 0x6u
#define PRIVATEKEYBLOB 0x7u
#define CUR_BLOB_VERSION 2u
#define CRYPT_EXPORTABLE 0x00000001u

// Hash parameters and CryptSignHash flags.
#define HP_ALGID 0x0001u
#define HP_HASHVAL 0x0002u
#define HP_HASHSIZE 0x0004u
#define CRYPT_NOHASHOID 0x00000001u

// Algorithm identifiers.
#define CALG_MD5 0x00008003u
#define CALG_SHA1 0x00008004u
#define CALG_SHA CALG_SHA1
#define CALG_SSL3_SHAMD5 0x00008008u
#define CALG_SHA_256 0x0000800Cu
#define CALG_SHA_384 0x0000800Du
#define CALG_SHA_512 0x0000800Eu
#define CALG_RSA_SIGN 0x00002400u
#define CALG_RSA_KEYX 0x0000A400u

// Name formatting.
#define CERT_SIMPLE_NAME_STR 1u
#define CERT_OID_NAME_STR 2u
#define CERT_X500_NAME_STR 3u
#define CERT_NAME_STR_SEMICOLON_FLAG 0x40000000u
#define CERT_NAME_STR_NO_QUOTING_FLAG 0x10000000u
#define CERT_NAME_STR_CRLF_FLAG 0x08000000u
#define CERT_NAME_STR_COMMA_FLAG 0x04000000u
#define CERT_NAME_STR_REVERSE_FLAG 0x02000000u
#define CERT_NAME_EMAIL_TYPE 1u
#define CERT_NAME_RDN_TYPE 2u
#define CERT_NAME_ATTR_TYPE 3u
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4u
#define CERT_NAME_FRIENDLY_DISPLAY_TYPE 5u
#define CERT_NAME_ISSUER_FLAG 0x1u

// Key-usage bits (first byte of the KeyUsage bit string).
#define CERT_DIGITAL_SIGNATURE_KEY_USAGE 0x80u
#define CERT_NON_REPUDIATION_KEY_USAGE 0x40u
#define CERT_KEY_ENCIPHERMENT_KEY_USAGE 0x20u
#define CERT_DATA_ENCIPHERMENT_KEY_USAGE 0x10u
#define CERT_KEY_AGREEMENT_KEY_USAGE 0x08u
#define CERT_KEY_CERT_SIGN_KEY_USAGE 0x04u
#define CERT_CRL_SIGN_KEY_USAGE 0x02u

// Object identifiers as texts.
#define szOID_RSA_RSA "1.2.840.113549.1.1.1"
#define szOID_RSA_SHA1RSA "1.2.840.113549.1.1.5"
#define szOID_RSA_SHA256RSA "1.2.840.113549.1.1.11"
#define szOID_OIWSEC_sha1 "1.3.14.3.2.26"
#define szOID_NIST_sha256 "2.16.840.1.101.3.4.2.1"
#define szOID_RSA_data "1.2.840.113549.1.7.1"
#define szOID_RSA_signedData "1.2.840.113549.1.7.2"
#define szOID_RSA_envelopedData "1.2.840.113549.1.7.3"
#define szOID_KEY_USAGE "2.5.29.15"
#define szOID_COMMON_NAME "2.5.4.3"

// Error codes (GetLastError values), unsigned so that they compare equal to a DWORD and to
// a long holding one.
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_DATA 13u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_CALL_NOT_IMPLEMENTED 120u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_CANCELLED 1223u
#define E_ACCESSDENIED 0x80070005u
#define E_INVALIDARG 0x80070057u
#define NTE_BAD_UID 0x80090001u
#define NTE_BAD_HASH 0x80090002u
#define NTE_BAD_KEY 0x80090003u
#define NTE_BAD_LEN 0x80090004u
#define NTE_BAD_DATA 0x80090005u
#define NTE_BAD_SIGNATURE 0x80090006u
#define NTE_BAD_ALGID 0x80090008u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_TYPE 0x8009000Au
#define NTE_BAD_HASH_STATE 0x8009000Cu
#define NTE_NO_KEY 0x8009000Du
#define NTE_NO_MEMORY 0x8009000Eu
#define NTE_EXISTS 0x8009000Fu
#define NTE_PERM 0x80090010u
#define NTE_NOT_FOUND 0x80090011u
#define NTE_BAD_PROVIDER 0x80090013u
#define NTE_BAD_PROV_TYPE 0x80090014u
#define NTE_BAD_PUBLIC_KEY 0x80090015u
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define NTE_PROVIDER_DLL_FAIL 0x8009001Du
#define NTE_BAD_KEYSET_PARAM 0x8009001Fu
#define NTE_FAIL 0x80090020u
#define NTE_SILENT_CONTEXT 0x80090022u
#define NTE_INVALID_HANDLE 0x80090026u
#define NTE_INVALID_PARAMETER 0x80090027u
#define NTE_BUFFER_TOO_SMALL 0x80090028u
#define NTE_NOT_SUPPORTED 0x80090029u
#define CRYPT_E_MSG_ERROR 0x80091001u
#define CRYPT_E_UNKNOWN_ALGO 0x80091002u
#define CRYPT_E_INVALID_MSG_TYPE 0x80091004u
#define CRYPT_E_BAD_ENCODE 0x80092002u
#define CRYPT_E_NOT_FOUND 0x80092004u
#define CRYPT_E_EXISTS 0x80092005u
#define CRYPT_E_NO_KEY_PROPERTY 0x8009200Bu
#define CRYPT_E_NO_DECRYPT_CERT 0x8009200Cu
#define CRYPT_E_ASN1_BADTAG 0x8009310Bu
// Smart-card answers of a key container's PIN handling. 0x8010006C is what the system
// treats as a wrong PIN.
#define SCARD_E_NO_SMARTCARD 0x8010000Cu
#define SCARD_W_REMOVED_CARD 0x80100069u
#define SCARD_W_SECURITY_VIOLATION 0x8010006Au
#define SCARD_W_WRONG_CHV 0x8010006Cu
#define SCARD_W_CANCELLED_BY_USER 0x8010006Eu
#define SCARD_W_CARD_NOT_AUTHENTICATED 0x8010006Fu

// ---------------------------------------------------------------------------------------
// Certificate stores and contexts
// ---------------------------------------------------------------------------------------
// "MY", "ROOT" or "CA" (any letter case); other names fail with ERROR_FILE_NOT_FOUND.
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol);
HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol);
// System and system-registry providers (pvPara: the store name, wide for the _W forms) with
// the current-user location, or CERT_STORE_PROV_MEMORY (an empty store in memory).
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                         DWORD dwFlags, const void* pvPara);
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
// System stores only (ERROR_CALL_NOT_IMPLEMENTED otherwise). CERT_STORE_CTRL_NOTIFY_CHANGE:
// pvCtrlPara points at an event handle (CreateEventW) that becomes signalled once the store's
// folder changed (by any handle or process) after this handle read it. CERT_STORE_CTRL_RESYNC:
// the handle reads the store again (contexts taken before keep what they had); pvCtrlPara,
// when given, points at an event to re-arm. Not while another thread uses the same handle.
BOOL CertControlStore(HCERTSTORE hCertStore, DWORD dwFlags, DWORD dwCtrlType, const void* pvCtrlPara);
HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore);

// Frees pPrevCertContext; NULL with CRYPT_E_NOT_FOUND at the end.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                          DWORD dwFindType, const void* pvFindPara,
                                          PCCERT_CONTEXT pPrevCertContext);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppCertContext);
// Copies the context's properties with it.
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext);
// Frees the context, also on failure.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

// pvData NULL: *pcbData receives the size. A buffer too small: ERROR_MORE_DATA. Absent:
// CRYPT_E_NOT_FOUND. CERT_KEY_PROV_INFO_PROP_ID gives a CRYPT_KEY_PROV_INFO followed by its
// strings; SHA1/MD5 hashes are computed; CERT_KEY_SPEC_PROP_ID comes from the key-provider
// information; other identifiers hold the bytes they were set to (pvData a CRYPT_DATA_BLOB*).
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData);
// pvData NULL removes the property. Persisted when the context belongs to a system store.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData);
DWORD CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext, DWORD dwPropId);

// Returns the characters needed or written, terminator included (1 on failure). psz NULL or
// csz 0: only the size.
DWORD CertNameToStrW(DWORD dwCertEncodingType, const CERT_NAME_BLOB* pName, DWORD dwStrType, LPWSTR psz,
                     DWORD csz);
DWORD CertNameToStrA(DWORD dwCertEncodingType, const CERT_NAME_BLOB* pName, DWORD dwStrType, LPSTR psz,
                     DWORD csz);
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, const void* pvTypePara,
                         LPWSTR pszNameString, DWORD cchNameString);
DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, const void* pvTypePara,
                         LPSTR pszNameString, DWORD cchNameString);
// TRUE with the key-usage bytes when the certificate has a KeyUsage extension; FALSE with
// last error 0 when it has none.
BOOL CertGetIntendedKeyUsage(DWORD dwCertEncodingType, PCERT_INFO pCertInfo, BYTE* pbKeyUsage, DWORD cbKeyUsage);
PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION rgExtensions[]);
// <0, 0, >0 as the first time is earlier, equal, later.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

// ---------------------------------------------------------------------------------------
// Key containers, keys and hashes
// ---------------------------------------------------------------------------------------
// Containers are named by (provider, container); a NULL provider is the default provider of
// the type. CRYPT_VERIFYCONTEXT gives a context without keys. CRYPT_NEWKEYSET creates the
// container, CRYPT_DELETEKEYSET deletes it (phProv is then left 0).
//
// A provider named in the settings' [TokenCSP] section (key: the provider name, value: an
// SKF driver module) is token-backed: its containers are the token containers of that name
// on the present tokens, their keys stay in the token (signatures, decryption and imports go
// through the driver, CryptGetUserKey gives the public half), the PIN is the token's user PIN
// and stays verified for the process. Such a provider makes no containers and no key pairs
// (NTE_NOT_SUPPORTED), takes only exchange key pairs (enciphered to the container's signing
// key), and has no CNG key. Its own errors: SCARD_E_NO_SMARTCARD (no token present),
// NTE_BAD_KEYSET (no present token holds the container), SCARD_W_REMOVED_CARD (the token went
// away), SCARD_W_CARD_NOT_AUTHENTICATED (no PIN verified), SCARD_W_SECURITY_VIOLATION (PIN
// locked), NTE_PROVIDER_DLL_FAIL (the driver does not load).
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags);
BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags);
// PP_ENUMCONTAINERS (CRYPT_FIRST / CRYPT_NEXT, ANSI names, ERROR_NO_MORE_ITEMS at the end),
// PP_CONTAINER, PP_UNIQUE_CONTAINER, PP_NAME, PP_PROVTYPE.
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
// PP_SIGNATURE_PIN / PP_KEYEXCHANGE_PIN: a zero-terminated PIN checked against the
// container's PIN (any PIN when it has none); a wrong one fails with SCARD_W_WRONG_CHV.
BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);

// The key of the certificate's key-provider property. Without NCrypt flags an HCRYPTPROV and
// the property's key spec; with CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG (or the ALLOW /
// PREFER flags) an NCRYPT_KEY_HANDLE and CERT_NCRYPT_KEY_SPEC. Errors: CRYPT_E_NO_KEY_PROPERTY,
// NTE_BAD_KEYSET (no such container or key), and any fault set on the container.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey,
                                       DWORD* pdwKeySpec, BOOL* pfCallerFreeProvOrNCryptKey);

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
// RSA keys, 2048 bits unless the upper 16 bits of dwFlags give the size.
BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
// PRIVATEKEYBLOB (RSA) into the container: CALG_RSA_KEYX as AT_KEYEXCHANGE, CALG_RSA_SIGN as
// AT_SIGNATURE; PUBLICKEYBLOB gives a public key handle only.
BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                    HCRYPTKEY* phKey);
// PUBLICKEYBLOB of an RSA key.
BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                    DWORD* pdwDataLen);
// KP_CERTIFICATE (the DER certificate the container holds for the key; NTE_NOT_FOUND when it
// holds none), KP_ALGID, KP_KEYLEN.
BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptDestroyKey(HCRYPTKEY hKey);

// CALG_MD5, CALG_SHA1, CALG_SHA_256, CALG_SHA_384, CALG_SHA_512.
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
// HP_HASHVAL sets the hash value to sign.
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
// RSA PKCS#1 v1.5 over the hash with the container's key of dwKeySpec. The signature is
// written least significant byte first, as CryptoAPI does. pbSignature NULL: the length.
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen);
BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen);
#define CryptSignHash CryptSignHashW
// Signature least significant byte first; hPubKey from CryptGetUserKey or CryptImportKey.
BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCWSTR szDescription, DWORD dwFlags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);

// ---------------------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------------------
// PKCS#7 signedData (DER): the signing certificate's key (through its key-provider
// property), the hash algorithm of the parameters (SHA-1, SHA-256, ...), the message
// certificates given, the authenticated attributes given (none: the signer signs the content
// digest), the content inside unless detached. pbSignedBlob NULL: the length.
BOOL CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature, DWORD cToBeSigned,
                      const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[], BYTE* pbSignedBlob,
                      DWORD* pcbSignedBlob);
// Opens a PKCS#7 envelopedData with the key of a recipient certificate found (issuer and
// serial) in the given stores: RSA PKCS#1 v1.5 key transport, any content cipher OpenSSL
// knows by its identifier (DES-EDE3-CBC, AES-CBC, SM4-CBC, ...). pbDecrypted NULL: the length.
BOOL CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara, const BYTE* pbEncryptedBlob,
                         DWORD cbEncryptedBlob, BYTE* pbDecrypted, DWORD* pcbDecrypted,
                         PCCERT_CONTEXT* ppXchgCert);

// NCrypt keys given by CryptAcquireCertificatePrivateKey are freed with this; the signing
// functions of CNG are in the run-time modules "bcrypt.dll" and "ncrypt.dll" (WinCng.h).
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject);

// The system's message text of a code (FORMAT_MESSAGE_FROM_SYSTEM with
// FORMAT_MESSAGE_ALLOCATE_BUFFER: *(LPWSTR*)lpBuffer receives a buffer freed with LocalFree).
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
DWORD FormatMessageW(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, va_list* Arguments);
HANDLE LocalFree(HANDLE hMem);
// ASCII upper case in place; returns the length.
DWORD CharUpperBuffA(LPSTR lpsz, DWORD cchLength);

#ifdef __cplusplus
}  // extern "C"

// ---------------------------------------------------------------------------------------
// Helpers for tests and the demo (not CryptoAPI)
// ---------------------------------------------------------------------------------------
// Adds the certificate to the named system store ("MY", "ROOT", "CA") and, when keyPem holds
// a private key (PEM, PKCS#8 or traditional), creates the key container (provider,
// container) with it under keySpec and sets the certificate's key-provider property
// {container, provider, provType, 0, keySpec}. An existing certificate is replaced. Returns 0
// or the Windows error code.
DWORD QXWin_ImportCertWithKey(const std::string& store, const std::string& certDer, const std::string& keyPem,
                              const std::wstring& containerName, const std::wstring& providerName,
                              DWORD keySpec = AT_KEYEXCHANGE, DWORD provType = PROV_RSA_FULL);
// A PIN that the container's PIN checks demand (stored as a salted hash); empty: none.
DWORD QXWin_SetContainerPin(const std::wstring& containerName, const std::wstring& providerName,
                            const std::string& pin);
// Faults a container shows, persisted with it (JSON object, every member optional):
//   "acquire": [codes]   CryptAcquireCertificatePrivateKey fails with them, one per call
//   "sign":    [codes]   CryptSignHash / CryptSignMessage / NCryptSignHash, one per call
//   "decrypt": [codes]   CryptDecryptMessage, one per call
//   "noSha256": true     CryptCreateHash(CALG_SHA_256 and larger) fails with NTE_BAD_ALGID
//   "noNCrypt": true     no NCrypt key (CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG fails, NTE_BAD_KEYSET)
// Empty text clears them.
DWORD QXWin_SetContainerFaults(const std::wstring& containerName, const std::wstring& providerName,
                               const std::string& faultsJson);
// Whether the container exists.
bool QXWin_ContainerExists(const std::wstring& containerName, const std::wstring& providerName);
#endif
