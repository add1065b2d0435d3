// Fuzz target: QX_VerifySignedData on every signature type. Input: a byte choosing the type
// (0 to 7, 0 tries each) and the hash, a byte choosing the certificate (none, an SM2 or an
// RSA certificate made at start, or the input's own tail), a length byte for the original,
// then the original and the signature (passed in Base64).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "CertManageVerify.h"
#include "QXCertBase.h"
#include "QXUtils.h"
#include "pkcs7_fuzz_common.h"

namespace {

std::string g_sm2CertB64, g_rsaCertB64;

std::string selfSigned(EVP_PKEY* key, const EVP_MD* md) {
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    if (!x || !key) return std::string();
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x5EED);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365 * 10);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Fuzz"), -1, -1, 0);
    X509_set_issuer_name(x.get(), name);
    X509_set_pubkey(x.get(), key);
    if (X509_sign(x.get(), key, md) <= 0) return std::string();
    unsigned char* der = nullptr;
    int n = i2d_X509(x.get(), &der);
    if (n <= 0) return std::string();
    std::string out = WRX_Base64Encode(der, static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

const char* const kHashes[] = {"", "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.5", "1.3.14.3.2.26",
                               "1.2.156.10197.1.401", "nonsense"};

// A signature of data with the key (SM2 with the default user ID, set before the digest
// starts), DER.
std::string signWith(EVP_PKEY* key, const EVP_MD* md, const std::string& data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    if (!ctx || !pctx) {
        EVP_PKEY_CTX_free(pctx);
        return std::string();
    }
    if (EVP_PKEY_is_a(key, "SM2")) EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    EVP_MD_CTX_set_pkey_ctx(ctx.get(), pctx);   // the digest context does not own it
    std::string sig;
    size_t n = 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data.data());
    if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
        EVP_DigestSign(ctx.get(), nullptr, &n, in, data.size()) == 1) {
        sig.assign(n, '\0');
        if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &n, in, data.size()) == 1)
            sig.resize(n);
        else
            sig.clear();
    }
    ctx.reset();
    EVP_PKEY_CTX_free(pctx);
    return sig;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    QxFuzzQuietHome();
    // The verifier registers itself with the manager from its own object, which a static
    // link takes only when something names it (libQXCertBase.so holds every object).
    static volatile auto keep = &QX_VerifySignedDataImpl;
    (void)keep;
    const std::string original = "original data";
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    g_rsaCertB64 = selfSigned(rsa, EVP_sha256());
    // Seeds: raw signatures that verify (type 1; RSA with SHA-256, hash choice 1).
    std::string head = {static_cast<char>(1 | (1 << 3)), 2, static_cast<char>(original.size())};
    QxFuzzAddSeed(argc, argv, "raw_rsa", head + original + signWith(rsa, EVP_sha256(), original));
    EVP_PKEY_free(rsa);
    EVP_PKEY* sm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    g_sm2CertB64 = selfSigned(sm2, EVP_sm3());
    head = {1, 1, static_cast<char>(original.size())};
    QxFuzzAddSeed(argc, argv, "raw_sm2", head + original + signWith(sm2, EVP_sm3(), original));
    EVP_PKEY_free(sm2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    int type = data[0] % 8;
    const char* hash = kHashes[(data[0] >> 3) % (sizeof kHashes / sizeof kHashes[0])];
    size_t origLen = data[2] < size - 3 ? data[2] : size - 3;
    std::string original(reinterpret_cast<const char*>(data + 3), origLen);
    std::string signature(reinterpret_cast<const char*>(data + 3 + origLen), size - 3 - origLen);
    std::string cert;
    switch (data[1] % 4) {
    case 1: cert = g_sm2CertB64; break;
    case 2: cert = g_rsaCertB64; break;
    case 3: cert = WRX_Base64Encode(signature); break;
    default: break;
    }
    QX_VerifySignedData(original, WRX_Base64Encode(signature), cert, static_cast<QX_SignType>(type), hash);
    // The same bytes as a text that is not Base64.
    if (data[1] & 4) QX_VerifySignedData(original, signature, cert, static_cast<QX_SignType>(type), hash);
    return 0;
}
