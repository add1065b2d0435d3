// Software tokens for the file, decryption and seal operations of the SKF object: the
// certificate-object fixture plus encryption key pairs delivered into the token, direct
// access to the token's files through the driver, and OpenSSL helpers that build what a
// peer would send (wrapped session keys, cipher texts).
#pragma once

#include "SkfCertFixture.h"

#include <string>
#include <vector>

#include <openssl/evp.h>

namespace skffile {

using skfcert::ConCerts;
using skfcert::KeyKind;
using skfcert::ProbeCert;

// SM2 encryption with OpenSSL, as the GM/T 0016 ECCCIPHERBLOB (164 bytes + cipher).
std::string sm2EncryptBlob(EVP_PKEY* pub, const std::string& plain);
// RSA PKCS#1 v1.5 encryption with OpenSSL.
std::string rsaEncrypt(EVP_PKEY* pub, const std::string& plain);
// A block cipher run with OpenSSL; empty on failure.
std::string cipherRun(const EVP_CIPHER* cipher, const std::string& key, const std::string& iv, const std::string& in,
                      bool enc, bool padding = true);
std::string randomBytes(size_t n);
// n bytes of a repeatable sequence of its own for each seed.
std::string pattern(size_t n, unsigned seed);
// The public key of a certificate (owned by the certificate).
EVP_PKEY* certKey(const qxtest::TestCert& cert);

// A token file as the driver sees it.
struct TokenFile {
    bool exists = false;
    std::string data;
    ULONG readRights = 0, writeRights = 0;
};

class SkfFileTest : public skfcert::SkfCertTest {
protected:
    void SetUp() override;

    // A present device with application "App" and container "Con" whose encryption key
    // pair (the one of its encryption certificate) is in the token.
    ConCerts provisionToken(const std::string& serial, KeyKind kind = KeyKind::SM2);
    // An initialised object with PIN caching on and the PIN verified.
    std::unique_ptr<ProbeCert> openVerified(const std::string& serial);
    // Setting of section QXCertBase (user overlay, read at once).
    void setting(const std::string& key, const std::string& value);

    // The application's files through the driver, logged in on a session of its own.
    TokenFile tokenFile(const std::string& serial, const std::string& name) const;
    std::vector<std::string> tokenFiles(const std::string& serial) const;
    void putTokenFile(const std::string& serial, const std::string& name, const std::string& data,
                      ULONG rights = SECURE_ANYONE_ACCOUNT) const;

    // True when the log holds the text (or its Base64 or hex form).
    bool logHolds(const std::string& secret) const;
};

}  // namespace skffile
