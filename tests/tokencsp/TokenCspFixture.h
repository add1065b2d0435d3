// A provider whose key containers are the containers of software SKF tokens: tokens made
// through the driver's own calls, certificates of an RSA test CA bound to their containers in
// "MY", and the openssl command line as the independent checker of what the token signed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "CertFactory.h"
#include "UkeyTestUtil.h"
#include "WinCrypt.h"

namespace tokencsp {

extern const wchar_t* kProvider;
extern const char* kApp;
extern const char* kUserPin;
extern const char* kAdminPin;

class TokenCspTest : public ukeytest::UkeyTest {
protected:
    void SetUp() override;

    // A token with application kApp (kAdminPin / kUserPin, `retries` tries each).
    void token(const std::string& serial, ULONG retries = 6);
    // An RSA signing key pair in a new container of the token, and its certificate of the RSA
    // test CA (imported into the container when intoToken).
    qxtest::TestCert signer(const std::string& serial, const std::string& con, const std::string& serialHex,
                            bool intoToken = true);
    qxtest::TestCert rsaCertFor(const qxtest::PKeyPtr& pub, const std::string& serialHex, bool sign);
    // The certificate in "MY", bound to the container of the provider under keySpec.
    void bind(const qxtest::TestCert& cert, const std::string& con, DWORD keySpec = AT_SIGNATURE,
              const std::wstring& provider = kProvider);
    // The context of "MY" for the certificate (caller frees); null when it is not there.
    PCCERT_CONTEXT storeContext(const qxtest::TestCert& cert);

    // A context on the container; 0 with the error in *err.
    HCRYPTPROV acquire(const std::string& con, DWORD flags = 0, DWORD* err = nullptr);
    bool setPin(HCRYPTPROV h, const std::string& pin, DWORD* err = nullptr, DWORD param = PP_SIGNATURE_PIN);
    // CryptSignHash over data, turned big-endian; "" with the error in *err.
    std::string signHash(HCRYPTPROV h, ALG_ID alg, const std::string& data, DWORD* err = nullptr, DWORD flags = 0);
    // The user PIN tries the token has left.
    ULONG triesLeft(const std::string& serial);

    // openssl checks, with the files in the test's home.
    std::string put(const std::string& name, const std::string& bytes);
    bool opensslVerify(const qxtest::TestCert& cert, const std::string& data, const std::string& sigBE,
                       const std::string& digest);
    // openssl cms -verify of a DER PKCS#7 with its content inside; the content out. caPem
    // empty: the chain is not checked.
    bool opensslCmsVerify(const std::string& p7Der, std::string* content, const std::string& caPem = "");
    // An envelope for the recipient made by openssl smime (DER).
    std::string opensslEnvelope(const qxtest::TestCert& recipient, const std::string& plain,
                                const std::string& cipher = "aes128");
    std::string logText() const;

    qxtest::TestCert rsaCa;
};

// A CryptoAPI PRIVATEKEYBLOB (CALG_RSA_KEYX) of an RSA key, written here from OpenSSL's values.
std::string privateKeyBlob(EVP_PKEY* key);

}  // namespace tokencsp
