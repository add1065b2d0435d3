// Provisioning steps of software SKF tokens through the SKF calls themselves, for the
// token's tool and for the programs that set tokens up in tests: the driver's entry points,
// device authentication with the device key, SM2 public keys out of the token's blobs, and
// the envelope in which an encryption key pair goes into a container. Header-only: the users
// link no library of it.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "SKFApi.h"
#include "SoftSkf.h"

// The entry points of a software-token module, by name as a caller of the driver finds them
// (an entry point the module leaves out stays null).
struct SoftSkfApi {
    void* module = nullptr;
#define SOFTSKF_PROVISION_PFN(name, params) PFN_##name name = nullptr;
    SKF_API_FUNCTIONS(SOFTSKF_PROVISION_PFN)
#undef SOFTSKF_PROVISION_PFN
    PFN_SOFTSKF_CreateDevice CreateDevice = nullptr;
    PFN_SOFTSKF_RemoveDevice RemoveDevice = nullptr;
    PFN_SOFTSKF_Control Control = nullptr;
    PFN_SOFTSKF_GetCallLog GetCallLog = nullptr;
};

// Loads the module at path (it stays loaded); false, with dlerror's text in *error, when it
// does not load.
inline bool softskfLoad(const std::string& path, SoftSkfApi& a, std::string* error = nullptr) {
    a = SoftSkfApi();
    a.module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!a.module) {
        if (error) *error = dlerror();
        return false;
    }
#define SOFTSKF_PROVISION_SYM(name, params) a.name = reinterpret_cast<PFN_##name>(dlsym(a.module, #name));
    SKF_API_FUNCTIONS(SOFTSKF_PROVISION_SYM)
#undef SOFTSKF_PROVISION_SYM
    a.CreateDevice = reinterpret_cast<PFN_SOFTSKF_CreateDevice>(dlsym(a.module, "SOFTSKF_CreateDevice"));
    a.RemoveDevice = reinterpret_cast<PFN_SOFTSKF_RemoveDevice>(dlsym(a.module, "SOFTSKF_RemoveDevice"));
    a.Control = reinterpret_cast<PFN_SOFTSKF_Control>(dlsym(a.module, "SOFTSKF_Control"));
    a.GetCallLog = reinterpret_cast<PFN_SOFTSKF_GetCallLog>(dlsym(a.module, "SOFTSKF_GetCallLog"));
    return true;
}

// Device authentication as the standard has it: the device's random, encrypted with the
// device key in the algorithm the device names. D holds the SKF entry points as members.
template <class D>
ULONG softskfDeviceAuth(const D& s, DEVHANDLE dev, const BYTE key[16]) {
    DEVINFO info;
    std::memset(&info, 0, sizeof info);
    ULONG rv = s.SKF_GetDevInfo(dev, &info);
    if (rv) return rv;
    HANDLE hKey = nullptr;
    rv = s.SKF_SetSymmKey(dev, key, info.DevAuthAlgId, &hKey);
    if (rv) return rv;
    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof p);
    rv = s.SKF_EncryptInit(hKey, p);
    BYTE rnd[32] = {0};
    if (!rv) rv = s.SKF_GenRandom(dev, rnd, 8);
    BYTE out[32];
    ULONG outLen = sizeof out;
    if (!rv) rv = s.SKF_Encrypt(hKey, rnd, 16, out, &outLen);
    s.SKF_CloseHandle(hKey);
    if (!rv) rv = s.SKF_DevAuth(dev, out, outLen);
    return rv;
}

// The SM2 public key of a token's ECCPUBLICKEYBLOB (32-byte values right-aligned in 64);
// null when the blob holds no point of the curve. The caller frees it.
inline EVP_PKEY* sm2PublicKeyFromBlob(const ECCPUBLICKEYBLOB& blob) {
    unsigned char pub[65];
    pub[0] = 4;
    std::memcpy(pub + 1, blob.XCoordinate + 32, 32);
    std::memcpy(pub + 33, blob.YCoordinate + 32, 32);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub), OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// The ENVELOPEDKEYBLOB that carries the SM2 key pair `enc` into a container whose signing
// public key is `signPub`: the private scalar under a fresh SM4 key (ECB), that key
// SM2-encrypted to the signing key. SAR_OK, or SAR_FAIL when a step fails (env is then
// cleared).
inline ULONG softskfEnvelopeSm2Key(EVP_PKEY* enc, EVP_PKEY* signPub, ENVELOPEDKEYBLOB& env) {
    std::memset(&env, 0, sizeof env);
    env.Version = 1;
    env.ulSymmAlgID = SGD_SM4_ECB;
    env.ulBits = 256;
    unsigned char session[16], scalar[32], point[65], wrapped[32];
    BIGNUM* d = nullptr;
    size_t pointLen = 0;
    bool ok = RAND_bytes(session, sizeof session) == 1 && EVP_PKEY_get_bn_param(enc, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
              BN_bn2binpad(d, scalar, sizeof scalar) == (int)sizeof scalar &&
              EVP_PKEY_get_octet_string_param(enc, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen) == 1 &&
              pointLen == sizeof point;
    BN_clear_free(d);
    // The private scalar under the session key.
    EVP_CIPHER_CTX* c = ok ? EVP_CIPHER_CTX_new() : nullptr;
    int l1 = 0, l2 = 0;
    ok = c && EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, session, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_EncryptUpdate(c, wrapped, &l1, scalar, sizeof scalar) == 1 &&
         EVP_EncryptFinal_ex(c, wrapped + l1, &l2) == 1 && l1 + l2 == (int)sizeof wrapped;
    EVP_CIPHER_CTX_free(c);
    OPENSSL_cleanse(scalar, sizeof scalar);
    // The session key SM2-encrypted to the signing key: DER SEQUENCE {x, y, hash, cipher}.
    unsigned char der[256];
    size_t derLen = sizeof der;
    EVP_PKEY_CTX* pc = ok ? EVP_PKEY_CTX_new_from_pkey(nullptr, signPub, nullptr) : nullptr;
    ok = pc && EVP_PKEY_encrypt_init(pc) == 1 && EVP_PKEY_encrypt(pc, der, &derLen, session, sizeof session) == 1;
    EVP_PKEY_CTX_free(pc);
    OPENSSL_cleanse(session, sizeof session);
    STACK_OF(ASN1_TYPE)* seq = nullptr;
    if (ok) {
        const unsigned char* p = der;
        seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, (long)derLen);
        ok = seq && sk_ASN1_TYPE_num(seq) == 4 && sk_ASN1_TYPE_value(seq, 0)->type == V_ASN1_INTEGER &&
             sk_ASN1_TYPE_value(seq, 1)->type == V_ASN1_INTEGER &&
             sk_ASN1_TYPE_value(seq, 2)->type == V_ASN1_OCTET_STRING &&
             sk_ASN1_TYPE_value(seq, 3)->type == V_ASN1_OCTET_STRING;
    }
    ECCCIPHERBLOB_SYMKEY& blob = env.ECCCipherBlob;
    for (int i = 0; ok && i < 2; ++i) {
        BIGNUM* bn = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
        ok = bn && BN_bn2binpad(bn, (i ? blob.YCoordinate : blob.XCoordinate) + 32, 32) == 32;
        BN_free(bn);
    }
    if (ok) {
        ASN1_OCTET_STRING* h = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
        ASN1_OCTET_STRING* ct = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
        ok = ASN1_STRING_length(h) == 32 && ASN1_STRING_length(ct) == SKF_ENVELOPED_SYMKEY_LEN;
        if (ok) {
            std::memcpy(blob.HASH, ASN1_STRING_get0_data(h), 32);
            blob.CipherLen = SKF_ENVELOPED_SYMKEY_LEN;
            std::memcpy(blob.Cipher, ASN1_STRING_get0_data(ct), SKF_ENVELOPED_SYMKEY_LEN);
        }
    }
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    if (ok) {
        std::memcpy(env.cbEncryptedPriKey + 32, wrapped, sizeof wrapped);
        env.PubKey.BitLen = 256;
        std::memcpy(env.PubKey.XCoordinate + 32, point + 1, 32);
        std::memcpy(env.PubKey.YCoordinate + 32, point + 33, 32);
    } else {
        std::memset(&env, 0, sizeof env);
    }
    OPENSSL_cleanse(wrapped, sizeof wrapped);
    return ok ? SAR_OK : SAR_FAIL;
}
