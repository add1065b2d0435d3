// The interface of the ZhuTong CA's component "ZhuTong.MulTiCAVerify" as its type library
// describes it: class and interface identifiers and the dual interface's virtual-table
// layout. Clients and the server include this one declaration.
#pragma once

#include "WinCom.h"

// CLSID {547029A8-8985-463E-99EA-6D42795934D9}
inline constexpr CLSID CLSID_MulTiCAVerify = {0x547029A8, 0x8985, 0x463E,
                                              {0x99, 0xEA, 0x6D, 0x42, 0x79, 0x59, 0x34, 0xD9}};
// IID {2F98AB06-A940-4E03-ACD3-891969571805}
inline constexpr IID IID_IMulTiCAVerify = {0x2F98AB06, 0xA940, 0x4E03,
                                           {0xAC, 0xD3, 0x89, 0x19, 0x69, 0x57, 0x18, 0x05}};

// Slots 0..6 are IUnknown and IDispatch. Every method returns an HRESULT; its last argument
// is the result out. The Reserved slots are methods that no client of this library uses.
struct IMulTiCAVerify : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;                                           // 7
    virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;                                           // 8
    // Key-information document: <...><Key><索引>index</索引>...</Key>...</...>.
    virtual HRESULT STDMETHODCALLTYPE GetStringProperty(BSTR* keyInfo) = 0;                      // 9
    // Token serial of a key (empty: no such key).
    virtual HRESULT STDMETHODCALLTYPE GetKeySN(BSTR keyIndex, BSTR* serial) = 0;                 // 10
    // signing VARIANT_TRUE: the signing certificate; VARIANT_FALSE: the encryption one.
    virtual HRESULT STDMETHODCALLTYPE GetCert(VARIANT_BOOL signing, BSTR keyIndex, BSTR* certB64) = 0;  // 11
    virtual HRESULT STDMETHODCALLTYPE Reserved12() = 0;                                          // 12
    virtual HRESULT STDMETHODCALLTYPE Reserved13() = 0;                                          // 13
    // dataFile holds the Base64 text of the data; signature: Base64 of a 128-byte
    // ECCSIGNATUREBLOB (empty: refused).
    virtual HRESULT STDMETHODCALLTYPE SignFile(BSTR dataFile, BSTR keyIndex, BSTR pin, BSTR* signature) = 0;  // 14
    virtual HRESULT STDMETHODCALLTYPE Reserved15() = 0;                                          // 15
    virtual HRESULT STDMETHODCALLTYPE Reserved16() = 0;                                          // 16
    virtual HRESULT STDMETHODCALLTYPE Reserved17() = 0;                                          // 17
    virtual HRESULT STDMETHODCALLTYPE Reserved18() = 0;                                          // 18
    // Decrypts the cipher text in inFile with the session key encKeyB64 into outFile.
    virtual HRESULT STDMETHODCALLTYPE DecryptFile(BSTR outFile, BSTR inFile, BSTR encKeyB64, BSTR keyIndex,
                                                  BSTR pin, VARIANT_BOOL* success) = 0;          // 19
    virtual HRESULT STDMETHODCALLTYPE Reserved20() = 0;                                          // 20
    virtual HRESULT STDMETHODCALLTYPE VerifyPin(BSTR pin, LONG* retryCount, BSTR keyIndex,
                                                VARIANT_BOOL* success) = 0;                      // 21
    // Seal list of a key (XML).
    virtual HRESULT STDMETHODCALLTYPE GetSealXml(BSTR keyIndex, BSTR* xml) = 0;                  // 22
    virtual HRESULT STDMETHODCALLTYPE AssignClient(BSTR clientCode, VARIANT_BOOL* success) = 0;  // 23
};
