// RSA keys between OpenSSL and the blobs of an SKF driver, and the envelope in which
// SKF_ImportRSAKeyPair takes an exchange key pair. Header-only: the layers that drive tokens
// are separate modules. Values sit big-endian at the start of their fields, as the drivers
// lay them out (the modulus in BitLen / 8 bytes, the CRT values in half of that).
#pragma once

#include <cstring>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "SKFApi.h"

namespace skfrsa {

// A key parameter big-endian into a field of width bytes; false when it does not fit.
inline bool putBn(EVP_PKEY* key, const char* name, BYTE* out, size_t width) {
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &b) != 1 || !b) return false;
    bool ok = static_cast<size_t>(BN_num_bytes(b)) <= width &&
              BN_bn2binpad(b, out, static_cast<int>(width)) == static_cast<int>(width);
    BN_clear_free(b);
    return ok;
}

// The public key of a driver's blob (caller frees); null when the blob is unusable.
inline EVP_PKEY* publicKey(const RSAPUBLICKEYBLOB& blob) {
    if (blob.BitLen < 512 || blob.BitLen > MAX_RSA_MODULUS_LEN * 8 || blob.BitLen % 8) return nullptr;
    BIGNUM* n = BN_bin2bn(blob.Modulus, static_cast<int>(blob.BitLen / 8), nullptr);
    BIGNUM* e = BN_bin2bn(blob.PublicExponent, MAX_RSA_EXPONENT_LEN, nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    if (bld && n && e && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1)
        params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return key;
}

// False (the blob cleared) when the key is no RSA key or does not fit the blob.
inline bool toPrivateBlob(EVP_PKEY* key, RSAPRIVATEKEYBLOB* blob) {
    std::memset(blob, 0, sizeof *blob);
    int bits = key ? EVP_PKEY_get_bits(key) : 0;
    if (!key || !EVP_PKEY_is_a(key, "RSA") || bits <= 0 || bits > MAX_RSA_MODULUS_LEN * 8 || bits % 16) return false;
    size_t n = static_cast<size_t>(bits) / 8, h = n / 2;
    blob->AlgID = SGD_RSA;
    blob->BitLen = static_cast<ULONG>(bits);
    bool ok = putBn(key, OSSL_PKEY_PARAM_RSA_N, blob->Modulus, n) &&
              putBn(key, OSSL_PKEY_PARAM_RSA_E, blob->PublicExponent, MAX_RSA_EXPONENT_LEN) &&
              putBn(key, OSSL_PKEY_PARAM_RSA_D, blob->PrivateExponent, n) &&
              putBn(key, OSSL_PKEY_PARAM_RSA_FACTOR1, blob->Prime1, h) &&
              putBn(key, OSSL_PKEY_PARAM_RSA_FACTOR2, blob->Prime2, h) &&
              putBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, blob->Prime1Exponent, h) &&
              putBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, blob->Prime2Exponent, h) &&
              putBn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob->Coefficient, h);
    if (!ok) OPENSSL_cleanse(blob, sizeof *blob);
    return ok;
}

enum class Wrap { Ok, BadKey, Failed };

// The two parts of SKF_ImportRSAKeyPair (SGD_SM4_ECB) for priv: the private-key blob under a
// fresh SM4 key (PKCS#7 padding), and that key enciphered to the container's signing key
// signPub (PKCS#1 v1.5). BadKey: priv does not fit a blob.
inline Wrap wrapExchangeKey(EVP_PKEY* signPub, EVP_PKEY* priv, std::string& wrapped, std::string& data) {
    wrapped.clear();
    data.clear();
    RSAPRIVATEKEYBLOB blob;
    if (!toPrivateBlob(priv, &blob)) return Wrap::BadKey;
    unsigned char session[16];
    std::string out(sizeof blob + 16, '\0');
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* cc = EVP_CIPHER_CTX_new();
    bool ok = cc && RAND_bytes(session, sizeof session) == 1 &&
              EVP_EncryptInit_ex(cc, EVP_sm4_ecb(), nullptr, session, nullptr) == 1 &&
              EVP_EncryptUpdate(cc, reinterpret_cast<unsigned char*>(&out[0]), &n1,
                                reinterpret_cast<const unsigned char*>(&blob), static_cast<int>(sizeof blob)) == 1 &&
              EVP_EncryptFinal_ex(cc, reinterpret_cast<unsigned char*>(&out[0]) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(cc);
    OPENSSL_cleanse(&blob, sizeof blob);
    EVP_PKEY_CTX* pc = ok ? EVP_PKEY_CTX_new_from_pkey(nullptr, signPub, nullptr) : nullptr;
    size_t len = 0;
    ok = pc && EVP_PKEY_encrypt_init(pc) == 1 && EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_encrypt(pc, nullptr, &len, session, sizeof session) == 1;
    if (ok) {
        wrapped.assign(len, '\0');
        ok = EVP_PKEY_encrypt(pc, reinterpret_cast<unsigned char*>(&wrapped[0]), &len, session, sizeof session) == 1;
        wrapped.resize(ok ? len : 0);
    }
    EVP_PKEY_CTX_free(pc);
    OPENSSL_cleanse(session, sizeof session);
    if (ok) {
        out.resize(static_cast<size_t>(n1 + n2));
        data.swap(out);
    } else {
        wrapped.clear();
    }
    return ok ? Wrap::Ok : Wrap::Failed;
}

}  // namespace skfrsa
