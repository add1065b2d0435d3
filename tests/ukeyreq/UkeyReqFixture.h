// Requests, certificate imports and key-pair imports of token type 4 over the software SKF
// token: the personalisation fixture plus the independent checks (the openssl command line,
// OpenSSL's own request and key code) and a small DER writer for what a CA would deliver.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <json/json.h>

#include "Der.h"
#include "QXUkey.h"
#include "UkeyTestUtil.h"

namespace ukeyreq {

extern const wchar_t* kCsp;
extern const char* kUserPin;
extern const char* kAdminPin;
extern const char* kSerial;

// DER pieces, written here without the code under test.
namespace der {
std::string seq(const std::vector<std::string>& items);
std::string integer(const std::string& bigEndian);   // unsigned, minimal
std::string integerRaw(const std::string& contents); // contents as given
std::string octets(const std::string& bytes);
std::string bits(const std::string& bytes);          // no unused bits
std::string oid(const std::string& dotted);
std::string null();
}  // namespace der

struct ReqFree { void operator()(X509_REQ* r) const { X509_REQ_free(r); } };
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;

ReqPtr parseReq(const std::string& csrB64);
// `openssl req -verify` of the request; true when it verifies. SM2 requests use the default
// user ID.
bool opensslVerifiesReq(const std::string& csrB64, bool sm2, std::string* output = nullptr);
// The request's public key (a new reference), and its subjectPublicKey bits.
qxtest::PKeyPtr reqKey(const std::string& csrB64);
std::string reqKeyBits(const std::string& csrB64);

std::string randomBytes(size_t n);
std::string cipherRun(const EVP_CIPHER* cipher, const std::string& key, const std::string& iv, const std::string& in,
                      bool enc, bool padding = true);
// SM2 encryption with OpenSSL: the DER SM2Cipher of GM/T 0009.
std::string sm2EncryptDer(EVP_PKEY* pub, const std::string& plain);
// The SM2Cipher parts {x, y, hash, cipher}.
struct Sm2CipherParts {
    std::string x, y, hash, cipher;
};
Sm2CipherParts sm2CipherParts(const std::string& derCipher);
// As a GM/T 0016 ECCCIPHERBLOB.
std::string sm2EncryptBlob(EVP_PKEY* pub, const std::string& plain);
// PKCS#1 RSAPrivateKey DER of a key.
std::string rsaPrivateDer(EVP_PKEY* key);
std::string rsaPkcs8Der(EVP_PKEY* key);
qxtest::PKeyPtr rsaKey(int bits, unsigned long exponent = 65537);
// Big-endian bytes of an RSA key component ("n", "e", "d", "rsa-factor1", ...).
std::string rsaComponent(EVP_PKEY* key, const char* name);
// PKCS#1 v1.5 SHA-256 signature check of data with the key.
bool rsaVerifySha256(EVP_PKEY* key, const std::string& data, const std::string& sig);

// A PKCS#7 signedAndEnveloped message (DER) of data for the recipients, signed by signer,
// built by OpenSSL's own PKCS#7 code.
std::string signAndEnvelope(const std::vector<const qxtest::TestCert*>& recipients, const qxtest::TestCert& signer,
                            const std::string& data, const EVP_CIPHER* cipher);

class UkeyReqTest : public ukeytest::UkeyTest {
protected:
    void SetUp() override;
    void TearDown() override;

    int init();
    static long code() { return QXUkey_GetLastError(nullptr, nullptr); }
    // The token kSerial, the object made and the token selected with kUserPin / kAdminPin.
    void freshToken(const wchar_t* ctrlJson = nullptr);
    // A request through the export; "" on failure.
    std::string request(int keyType, int bits, const wchar_t* ca = L"SJSM", int genKey = 1,
                        const std::wstring& subject = L"C=CN,O=QX Test,CN=Token User");
    // The decoded-request document through the export; null value on failure.
    Json::Value decodeCsr(const std::string& csrB64, int keyType);

    // A certificate for the request's key pair, issued by the test CA of its kind (an SM2 CA
    // for SM2 keys, an RSA CA for RSA keys, as the certificate object tells them apart by
    // the signature algorithm).
    qxtest::TestCert certForReq(const std::string& csrB64, const std::string& serialHex, bool sign = true);
    qxtest::TestCert rsaCertFor(const qxtest::PKeyPtr& pub, const std::string& serialHex, bool sign = true);
    qxtest::TestCert rsaCa;

    // The token's view, through the driver.
    std::string conCert(const std::string& app, const std::string& con, bool sign);
    bool conEccPub(const std::string& app, const std::string& con, bool sign, ECCPUBLICKEYBLOB* out);
    bool conRsaPub(const std::string& app, const std::string& con, bool sign, RSAPUBLICKEYBLOB* out);
    // SM2 decryption through the token with the container's encryption key (logged in).
    std::string tokenSm2Decrypt(const std::string& app, const std::string& con, const std::string& blob);

    // The token's CSP key container for a token container, as the vendor's CSP shows it:
    // made with a key of that key spec (and, when certDer is given, that key's
    // certificate).
    void cspContainer(const std::string& container, DWORD keySpec, const std::string& certDer = "");
    // A key container of the CSP without keys (as the vendor's CSP shows a token container).
    void cspEmptyContainer(const std::string& container);
    // The certificates of the Windows "MY" store, DER.
    std::vector<std::string> myStore();
    // The key-provider property of the certificate in "MY": {container, provider, type,
    // flags, spec}; false when it is not there.
    struct KeyProv {
        std::wstring container, provider;
        DWORD provType = 0, flags = 0, keySpec = 0;
    };
    bool myKeyProv(const std::string& certDer, KeyProv* out);

    // The PIN the headless PIN dialog enters; how many PIN dialogs opened.
    void dialogPin(const std::string& pin);
    int pinDialogs() const;

    // The last call of the software token to fn, from its call record (null when none).
    Json::Value lastCall(const std::string& fn);

    // Setting of section QXCertBase.
    void setting(const std::string& key, const std::string& value) { home.setConfig("QXCertBase", key, value); }
    // True when the log holds the text (or its Base64 or hex form).
    bool logHolds(const std::string& secret) const;
};

}  // namespace ukeyreq
