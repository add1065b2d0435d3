// Certificates minted in the test with OpenSSL: RSA and SM2 keys, SM2-with-SM3 signatures
// with the default user ID "1234567812345678", chains, validity windows, key usage, chosen
// serials and names.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace qxtest {

enum class KeyType { RSA1024, RSA2048, SM2, EC_P256 };

struct PKeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
using PKeyPtr = std::shared_ptr<EVP_PKEY>;
using X509Ptr = std::shared_ptr<X509>;

PKeyPtr makeKey(KeyType type);

struct CertSpec {
    KeyType keyType = KeyType::RSA2048;
    // Subject entries in order, short names ("C", "O", "OU", "CN", "emailAddress", ...).
    std::vector<std::pair<std::string, std::string>> subject{{"C", "CN"}, {"O", "QX Test"}, {"CN", "Test User"}};
    std::string serialHex;          // empty: 16 random bytes, first bit clear
    int64_t notBeforeOffset = -3600;           // seconds from now
    int64_t notAfterOffset = 365LL * 86400;    // seconds from now
    int64_t notBefore = 0, notAfter = 0;       // absolute (seconds since 1970) when non-zero
    std::string keyUsage = "critical,digitalSignature,nonRepudiation";  // "" for none
    std::string extKeyUsage;        // e.g. "clientAuth"; "" for none
    bool isCA = false;
    // Further extensions in OpenSSL config form: {"subjectAltName", "email:a@b.c"}, or
    // {"1.2.156.10260.4.1.1", "ASN1:UTF8String:ABC"}.
    std::vector<std::pair<std::string, std::string>> extensions;
    PKeyPtr key;                    // use this key instead of a new one
    // Digest of the issuer's signature for RSA and EC issuers ("SHA1", "SHA256", ...);
    // empty: SHA-256. SM2 issuers always sign with SM3 and the default user ID.
    std::string signDigest;
};

struct TestCert {
    X509Ptr cert;
    PKeyPtr key;
    std::string der() const;
    std::string b64() const;        // Base64 of the DER, no line breaks
    std::string pem() const;
    std::string keyPem() const;     // PKCS#8 PEM, unencrypted
    std::string serialHex() const;  // upper case, as the system files serials
    // "C = CN, O = QX Test, CN = Test User" (OpenSSL's oneline form, UTF-8 kept).
    std::string subjectOneLine() const;
    // Writes the certificate / key as PEM into a file; returns the path.
    std::string writePem(const std::string& path) const;
    std::string writeKeyPem(const std::string& path) const;
};

// issuer null: self-signed. SM2 keys sign with SM2-with-SM3 and the default user ID.
TestCert makeCert(const CertSpec& spec, const TestCert* issuer = nullptr);
// A CA certificate (basicConstraints CA:TRUE, keyCertSign, cRLSign).
TestCert makeCA(KeyType type, const std::string& cn, const TestCert* issuer = nullptr);

// SM2 sign / verify of a message with the default user ID (SM3 with Z), DER signature.
std::string sm2Sign(EVP_PKEY* key, const std::string& msg);
bool sm2Verify(EVP_PKEY* key, const std::string& msg, const std::string& derSig);
// Raw public key of an SM2 key: 04 || X || Y (65 bytes).
std::string sm2PublicPoint(EVP_PKEY* key);
// Private scalar of an SM2 key: 32 bytes, big endian.
std::string sm2PrivateScalar(EVP_PKEY* key);

// Public-key encryption with OpenSSL: RSA PKCS#1 v1.5, or SM2 (the DER SM2Cipher of
// GM/T 0009). "" on failure.
std::string pkeyEncrypt(EVP_PKEY* key, const std::string& plain);

std::string b64(const std::string& bytes);
std::string unb64(const std::string& text);

}  // namespace qxtest
