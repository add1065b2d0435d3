// The ZhuTong CA's multi-CA verification component "ZhuTong.MulTiCAVerify": an in-process
// COM server (MulTiCAVerify.so) over a file key store.
//
// Key store ($QX_HOME/zhutong/keys/<index>/, one folder per key; the index is the folder
// name: letters, digits, '_', '-' and '.', at most 64 characters):
//   key.json   {"ukeySN": text, "maxRetry": n, "retryLeft": n}
//   sign.cer   signing certificate, Base64 DER        sign.key  SM2 key, PKCS#8 PEM
//   enc.cer    encryption certificate (optional)      enc.key   encrypted with the PIN
//   seals.xml  seal list of the key (optional)
// The private keys are PKCS#8 encrypted under the PIN (AES-256-CBC, PBKDF2): a PIN is right
// exactly when it opens the signing key. Every wrong PIN takes one try from retryLeft; at 0
// the key is locked. A right PIN restores maxRetry.
//
// $QX_HOME/zhutong/clients.txt (optional): the client codes AssignClient accepts, one a line;
// without the file every non-empty code is accepted.
//
// Signatures: SM2 with SM3 and the default user ID over the data (the data file holds the
// data's Base64 text), answered as Base64 of a 128-byte ECCSIGNATUREBLOB. Decryption: the
// session key is SM2-encrypted (GM/T 0009 DER, or an ECCCIPHERBLOB), the content SM4-ECB
// with PKCS#7 padding.
#pragma once

#include "MulTiCAVerifyItf.h"

extern "C" {
// Server entry points.
HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
HRESULT DllCanUnloadNow(void);
HRESULT DllRegisterServer(void);
HRESULT DllUnregisterServer(void);

// Key administration (what the CA's issuing tool does).
// keyJson: {"index", "ukeySN", "pin", "signCert" (Base64 DER), "signKey" (PKCS#8 or
// traditional PEM, not encrypted), optional "encCert", "encKey", "seals" (XML text),
// "maxRetry" (default 6)}. The key folder is replaced. 0, or a negative HRESULT.
typedef HRESULT (*PFN_ZTMCA_ProvisionKey)(const char* keyJson);
HRESULT ZTMCA_ProvisionKey(const char* keyJson);
// Removes the key folder (S_FALSE when there was none).
typedef HRESULT (*PFN_ZTMCA_RemoveKey)(const char* keyIndex);
HRESULT ZTMCA_RemoveKey(const char* keyIndex);
}
