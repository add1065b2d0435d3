// Code-signature verification of program files under its Windows name (WinVerifyTrust).
//
// A signed program carries its signature at its end: the program's bytes, then a detached
// CMS SignedData (DER) over exactly those bytes, then a 12-byte trailer: the length of the
// CMS in 4 bytes little-endian and the 8 bytes "QXCMSSIG". Such a file is made with
//   openssl cms -sign -binary -in prog -signer pub.pem -inkey pub.key -outform DER -out sig
// followed by appending sig and the trailer.
//
// The signature verifies when its signer's chain ends at a publisher root of the file named
// by setting [Windows] CodeSigningRoot (PEM, one or more certificates, or one DER
// certificate; %VARS% expanded). No such setting, or no usable root in it: nothing verifies.
#pragma once

#include "WinCom.h"
#include "WinTypes.h"

// Results (HRESULT values as LONG).
#define TRUST_E_PROVIDER_UNKNOWN ((LONG)0x800B0001u)
#define TRUST_E_ACTION_UNKNOWN ((LONG)0x800B0002u)
#define TRUST_E_SUBJECT_FORM_UNKNOWN ((LONG)0x800B0003u)
#define TRUST_E_NOSIGNATURE ((LONG)0x800B0100u)
#define TRUST_E_BAD_DIGEST ((LONG)0x80096010u)
#define CERT_E_UNTRUSTEDROOT ((LONG)0x800B0109u)
#define CERT_E_CHAINING ((LONG)0x800B010Au)

// dwUIChoice, fdwRevocationChecks, dwUnionChoice, dwStateAction.
#define WTD_UI_ALL 1u
#define WTD_UI_NONE 2u
#define WTD_REVOKE_NONE 0u
#define WTD_REVOKE_WHOLECHAIN 1u
#define WTD_CHOICE_FILE 1u
#define WTD_STATEACTION_IGNORE 0u
#define WTD_STATEACTION_VERIFY 1u
#define WTD_STATEACTION_CLOSE 2u

struct WINTRUST_FILE_INFO {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    GUID* pgKnownSubject;
};

struct WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    union {
        WINTRUST_FILE_INFO* pFile;
        LPVOID pOther;
    };
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    LPWSTR pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
};

// The generic verification policy (Authenticode on Windows).
extern const GUID WINTRUST_ACTION_GENERIC_VERIFY_V2;

#ifdef __cplusplus
extern "C" {
#endif

// 0 when the file named by data (WTD_CHOICE_FILE) carries a signature that verifies; else
// TRUST_E_NOSIGNATURE (none, or not readable), TRUST_E_BAD_DIGEST (the file was changed after
// signing), CERT_E_UNTRUSTEDROOT (the signer is not the configured publisher's),
// TRUST_E_SUBJECT_FORM_UNKNOWN (file missing). WTD_STATEACTION_CLOSE only releases state (0).
LONG WinVerifyTrust(HWND window, GUID* action, LPVOID data);

#ifdef __cplusplus
}
#endif
