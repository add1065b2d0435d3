// Shared set-up of the token-personalisation tests: a fresh home whose settings hold the
// device-authentication key of the software tokens and the enciphered default PINs (under
// an own key made for the test), and provisioning of software tokens.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CertFactory.h"
#include "SoftSkfFixture.h"
#include "TestHome.h"

namespace ukeytest {

extern const char* kDefaultUserPin;
extern const char* kDefaultAdminPin;

// PKCS#1 v1.5 encryption to the key, Base64 (OpenSSL, not the utility library).
std::string rsaEncryptB64(EVP_PKEY* key, const std::string& plain);
// Lower-case hex of the certificate's subjectPublicKey bits (OpenSSL's view of the key).
std::string certPubKeyHex(const qxtest::TestCert& cert);
std::string hexOf(const std::string& bytes);
std::wstring W(const std::string& s);

// A token opened through the driver's own calls for one check; closed with the object.
struct OpenedToken {
    const skftest::Api& a;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    explicit OpenedToken(const skftest::Api& api) : a(api) {}
    ~OpenedToken();
    OpenedToken(const OpenedToken&) = delete;
    OpenedToken& operator=(const OpenedToken&) = delete;
    // Connects and opens the application, verifies userPin when given, then opens the
    // container when given.
    bool open(const std::string& serial, const std::string& appName, const std::string& conName = "",
              const std::string& userPin = "");
};

class UkeyTest : public qxtest::HomeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The software token module used for provisioning (and loaded by the code under test
    // under the name moduleDll()).
    virtual std::string moduleFile() const { return "softskf.so"; }
    std::wstring moduleDll() const;
    const skftest::Api& skf() const { return skftest::load(moduleFile()); }

    void makeToken(const std::string& serial);
    // An application on the token, with a device authentication first.
    void makeApp(const std::string& serial, const std::string& app, const std::string& adminPin,
                 const std::string& userPin, ULONG retries = 6);
    // A container with a new key pair in it (keyType 1 RSA-1024, 2 SM2); the public key out.
    void makeKeyContainer(const std::string& serial, const std::string& app, const std::string& userPin,
                          const std::string& con, int keyType, qxtest::PKeyPtr* pub = nullptr);
    // Imports a certificate into a container.
    void importCert(const std::string& serial, const std::string& app, const std::string& userPin,
                    const std::string& con, bool sign, const qxtest::TestCert& cert);
    // A certificate issued by the test CA for a public key, with the given serial.
    qxtest::TestCert certFor(const qxtest::PKeyPtr& pub, const std::string& serialHex, bool sign = true);
    std::vector<std::string> apps(const std::string& serial);
    std::vector<std::string> containers(const std::string& serial, const std::string& app);

    // Call counters of the software token since the last clearCalls().
    void clearCalls();
    std::map<std::string, int> callCounts();

    qxtest::PKeyPtr ownKey;
    qxtest::TestCert ca;
};

}  // namespace ukeytest
