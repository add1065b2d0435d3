// The ZJCA CA's token-management component as its type library describes it: class and
// interface identifiers, the dual interfaces' virtual-table layouts, and what the methods
// take. Clients and the server include this one declaration.
//
// Slots 0..6 are IUnknown and IDispatch. Every method returns an HRESULT. The Reserved slots
// are methods no client of this library uses; they answer E_NOTIMPL.
//
// Texts: certificates are Base64 of their DER, requests Base64 of a PKCS#10 DER. Key
// algorithms: 1 RSA, 2 SM2. A failing method answers a negative HRESULT: a token-driver code
// c comes back as 0x80000000 | c (c is 0x0A0000xx), argument faults as E_INVALIDARG or
// E_POINTER.
#pragma once

#include "WinCom.h"

// CLSID {357591E9-4094-45B2-A7BF-EF6CD397E2A1}
inline constexpr CLSID CLSID_ZJCADevEnum = {0x357591E9, 0x4094, 0x45B2,
                                            {0xA7, 0xBF, 0xEF, 0x6C, 0xD3, 0x97, 0xE2, 0xA1}};
// IID {7B0F6D60-20B2-4145-9857-5E8AEC07BC91}
inline constexpr IID IID_IZJCADevEnum = {0x7B0F6D60, 0x20B2, 0x4145,
                                         {0x98, 0x57, 0x5E, 0x8A, 0xEC, 0x07, 0xBC, 0x91}};
// CLSID {E61038CB-1CD4-43CD-954C-EFB639FB18CF}
inline constexpr CLSID CLSID_ZJCADevice = {0xE61038CB, 0x1CD4, 0x43CD,
                                           {0x95, 0x4C, 0xEF, 0xB6, 0x39, 0xFB, 0x18, 0xCF}};
// IID {C05CD8EF-3365-46B4-8DAE-651C350D7790}
inline constexpr IID IID_IZJCADevice = {0xC05CD8EF, 0x3365, 0x46B4,
                                        {0x8D, 0xAE, 0x65, 0x1C, 0x35, 0x0D, 0x77, 0x90}};
// CLSID {22658801-E2A1-415B-9244-FDB984D23AF6}
inline constexpr CLSID CLSID_ZJCACert = {0x22658801, 0xE2A1, 0x415B,
                                         {0x92, 0x44, 0xFD, 0xB9, 0x84, 0xD2, 0x3A, 0xF6}};
// IID {817DDFE1-4548-4E40-B523-7C5933F476A2}
inline constexpr IID IID_IZJCACert = {0x817DDFE1, 0x4548, 0x4E40,
                                      {0xB5, 0x23, 0x7C, 0x59, 0x33, 0xF4, 0x76, 0xA2}};

// Symmetric algorithms of ImportKeyPair (and of the escrow document of ImportDualCert).
enum : LONG {
    ZJCA_SYM_ENVELOPE = 0,   // SM2 only: the key data is a GM/T 0016 ENVELOPEDKEYBLOB
    ZJCA_SYM_DES = 4,        // DES-CBC
    ZJCA_SYM_3DES = 8,       // DES-EDE3-CBC
    ZJCA_SYM_SM1 = 16,       // SM1 (no implementation here: NTE_BAD_ALGID)
};

struct IZJCACert;
struct IZJCADevice;

// The token list of the machine.
struct IZJCADevEnum : IDispatch {
    // Reads the token list again.
    virtual HRESULT STDMETHODCALLTYPE Refresh() = 0;                                   // 7
    // Tokens present now (the list is read again).
    virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;                      // 8
    // Makes the device object (one of this component's) stand for the token at index.
    virtual HRESULT STDMETHODCALLTYPE get_Item(LONG index, IZJCADevice* device) = 0;   // 9
};

// One token. The key pairs live in containers of the token's application (the one named
// by setting [ZJCA] Application, else the token's first). A container with a signing key
// but no signing certificate is a request waiting for its certificate.
struct IZJCADevice : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;                                 // 7
    virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;                                 // 8
    virtual HRESULT STDMETHODCALLTYPE Reserved9() = 0;                                 // 9
    virtual HRESULT STDMETHODCALLTYPE get_SN(BSTR* serial) = 0;                        // 10
    virtual HRESULT STDMETHODCALLTYPE Reserved11() = 0;                                // 11
    virtual HRESULT STDMETHODCALLTYPE Reserved12() = 0;                                // 12
    virtual HRESULT STDMETHODCALLTYPE Reserved13() = 0;                                // 13
    virtual HRESULT STDMETHODCALLTYPE Reserved14() = 0;                                // 14
    virtual HRESULT STDMETHODCALLTYPE Reserved15() = 0;                                // 15
    virtual HRESULT STDMETHODCALLTYPE Reserved16() = 0;                                // 16
    // A signing key pair of the algorithm (RSA 1024 or 2048 bits, SM2 256) in the token and
    // a PKCS#10 request for it with the subject ("C=CN, O=..., CN=...", in order). With
    // generateKey VARIANT_FALSE the key pair of a request still waiting for its certificate
    // serves again when it is of that algorithm and size; otherwise, and always with
    // VARIANT_TRUE, a new key pair is made in a new container. The token's other key pairs
    // and certificates stay as they are.
    virtual HRESULT STDMETHODCALLTYPE GenCertRequest(LONG algorithm, VARIANT_BOOL generateKey, LONG bits,
                                                     BSTR subject, BSTR* request) = 0;   // 17
    virtual HRESULT STDMETHODCALLTYPE Reserved18() = 0;                                // 18
    // The signing certificate goes to the container whose signing key it certifies. further:
    // the escrowed encryption key pair, a JSON object {"symAlg": number as ImportKeyPair,
    // "encSymKey", "encKeyData", "iv": Base64 texts}, or empty when the encryption key pair
    // is in the container already; the encryption certificate (may be empty) must certify
    // it. Everything is checked before anything is written; the signing certificate is
    // written last.
    virtual HRESULT STDMETHODCALLTYPE ImportDualCert(LONG keyType, BSTR signCert, BSTR encCert,
                                                     BSTR further) = 0;                  // 19
    // A certificate for a key pair in the token (signing: the signing key, else the
    // encryption key); NTE_BAD_PUBLIC_KEY when no container holds that key.
    virtual HRESULT STDMETHODCALLTYPE ImportCert(LONG algorithm, VARIANT_BOOL signing, BSTR cert) = 0;  // 20
    // A PKCS#12 file (Base64). signing VARIANT_FALSE: its key pair and certificate become
    // the encryption pair of the current container. A signing key never enters the token
    // from outside: with VARIANT_TRUE only a PFX of a signing key the token holds already
    // is accepted (its certificate is imported).
    virtual HRESULT STDMETHODCALLTYPE ImportPfxCert(LONG algorithm, VARIANT_BOOL signing, BSTR pfx,
                                                    BSTR password) = 0;                  // 21
    // An escrowed encryption key pair into the current container: encSymKey is the session
    // key enciphered to the container's signing key (RSA PKCS#1 v1.5), encKeyData the
    // private key (PKCS#1 or PKCS#8 DER) enciphered with it in symAlg (CBC, PKCS#7 padding),
    // iv the CBC IV (empty: zero). SM2 with ZJCA_SYM_ENVELOPE: encKeyData is the enveloped
    // key blob, encSymKey and iv are not used.
    virtual HRESULT STDMETHODCALLTYPE ImportKeyPair(LONG algorithm, BSTR encKeyData, LONG symAlg, BSTR encSymKey,
                                                    BSTR iv) = 0;                        // 22
    virtual HRESULT STDMETHODCALLTYPE Reserved23() = 0;                                // 23
    // Certificates in the application's containers: each container's signing certificate,
    // then its encryption certificate.
    virtual HRESULT STDMETHODCALLTYPE get_CertificateCount(LONG* count) = 0;           // 24
    // Makes the certificate object (one of this component's) hold certificate index.
    virtual HRESULT STDMETHODCALLTYPE get_Certificate(LONG index, IZJCACert* cert) = 0;  // 25
};

// One certificate read from a token.
struct IZJCACert : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;    // 7
    virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;    // 8
    virtual HRESULT STDMETHODCALLTYPE Reserved9() = 0;    // 9
    virtual HRESULT STDMETHODCALLTYPE Reserved10() = 0;   // 10
    virtual HRESULT STDMETHODCALLTYPE Reserved11() = 0;   // 11
    virtual HRESULT STDMETHODCALLTYPE Reserved12() = 0;   // 12
    virtual HRESULT STDMETHODCALLTYPE Reserved13() = 0;   // 13
    virtual HRESULT STDMETHODCALLTYPE Reserved14() = 0;   // 14
    virtual HRESULT STDMETHODCALLTYPE Reserved15() = 0;   // 15
    virtual HRESULT STDMETHODCALLTYPE Reserved16() = 0;   // 16
    virtual HRESULT STDMETHODCALLTYPE Reserved17() = 0;   // 17
    virtual HRESULT STDMETHODCALLTYPE Reserved18() = 0;   // 18
    virtual HRESULT STDMETHODCALLTYPE Reserved19() = 0;   // 19
    virtual HRESULT STDMETHODCALLTYPE Reserved20() = 0;   // 20
    virtual HRESULT STDMETHODCALLTYPE Reserved21() = 0;   // 21
    virtual HRESULT STDMETHODCALLTYPE Reserved22() = 0;   // 22
    virtual HRESULT STDMETHODCALLTYPE Reserved23() = 0;   // 23
    // The certificate, Base64 of its DER.
    virtual HRESULT STDMETHODCALLTYPE ToString(BSTR* certB64) = 0;   // 24
};

// ---- the token-administration library "ZJCAKeyAdminDll.dll" -----------------------------
// Every entry point answers 0 on success, else one of the ZJCA_ADMIN_* codes below or the
// token driver's code (0x0A0000xx).
#pragma pack(push, 1)
struct ZJCAKeyRecord {
    int32_t index;             // position in the list
    char serial[64];           // byte 4: the token serial, zero-terminated
    char label[64];
    char manufacturer[64];
    char application[32];      // the application the unlock works on
    uint32_t userRetryLeft;    // tries left of the user PIN when listed
    char reserved[156];
};
#pragma pack(pop)
static_assert(sizeof(ZJCAKeyRecord) == 388, "ZJCAKeyRecord layout");

enum : int {
    ZJCA_ADMIN_NOT_INIT = 24040,        // Init was not called (or Release came since)
    ZJCA_ADMIN_DRIVER = 24041,          // the token driver does not load
    ZJCA_ADMIN_NO_ADMIN_PIN = 24042,    // no (usable) administrator PIN in the settings
    ZJCA_ADMIN_BAD_ARG = 24043,
    ZJCA_ADMIN_NO_APP = 24044,          // the token has no application to unlock
};

#ifdef __cplusplus
#include <list>
typedef std::list<ZJCAKeyRecord> ZJCAKeyList;
extern "C" {
#endif
// config: reserved (pass ""). Starts a session of the library.
typedef int (*PFN_ZJCA_AdminLib_Init)(const char* config);
// Replaces the list with the tokens present now.
typedef int (*PFN_ZJCA_AdminLib_GetKeyList)(ZJCAKeyList* keys);
// Deletes the token's applications and makes one new application (the one of [ZJCA]
// Application, default "ZJCA") with the administrator PIN of the settings and userPin.
typedef int (*PFN_ZJCA_AdminLib_InitKey)(const ZJCAKeyRecord* key, const char* userPin, const char* reserved);
// Sets the user PIN of the token's application to newPin (unblocked) with the
// administrator PIN of the settings.
typedef int (*PFN_ZJCA_AdminLib_UnlockKey)(const ZJCAKeyRecord* key, const char* newPin, const char* reserved);
// Ends the session.
typedef int (*PFN_ZJCA_AdminLib_Release)(void);
#ifdef __cplusplus
}
#endif
