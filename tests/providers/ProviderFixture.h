// A temporary module directory with the provider DLLs in their plug-in folders
// (QXCAVoZir/<entry>/plugin.ini) and the UI library, a PIN file for the UI library's PIN
// dialog, certificates minted with OpenSSL and provisioned through the providers'
// administration exports, and the openssl command line as the independent check.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CertFactory.h"
#include "QXUtils.h"
#include "TestHome.h"

namespace provtest {

// The administration exports of one loaded provider module.
struct ProvAdmin {
    void* handle = nullptr;
    int32_t (*AddToken)(const char*, const char*, uint32_t) = nullptr;
    int32_t (*AddCert)(const char*, const char*, const char*, const char*, const char*, const char*) = nullptr;
    int32_t (*AddSeal)(const char*) = nullptr;
    int32_t (*Revoke)(const char*) = nullptr;
    int32_t (*SetMessage)(int32_t, const char*, uint32_t) = nullptr;
    int32_t (*Counter)(const char*) = nullptr;
    int32_t (*SetActive)(const char*) = nullptr;
    int32_t (*AllowApp)(const char*) = nullptr;
};

// A signing certificate with its key and, optionally, an encryption pair.
struct CertPair {
    qxtest::TestCert sign;
    qxtest::TestCert enc;
    bool hasEnc = false;
};

class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Puts a built module into <moduleDir>/QXCAVoZir/<entry>/ and names it in the entry's
    // plugin.ini under key ("EntityCA" / "MobileShield"). Returns the module's full path.
    std::string plugin(const std::string& entry, const std::string& key, const std::string& builtName);
    // The administration exports of a module put there (the same module the library loads).
    ProvAdmin admin(const std::string& modulePath);
    // Answers the UI library's PIN dialog with pin from now on.
    void dialogPin(const std::string& pin);

    static CertPair makePair(qxtest::KeyType type, const std::string& signSerial, const std::string& encSerial,
                             const std::string& cn = "Provider User");
    // Provisions the pair under the token ukeySN (made with AddToken first). encKeyOnly: the
    // encryption key without its certificate.
    void provision(const ProvAdmin& a, const std::string& ukeySN, const CertPair& pair,
                   const std::string& extraJson = "", bool encKeyOnly = false);

    // Lines of the provider's audit log ($QX_HOME/providers/<dir>/audit.log), parsed.
    std::vector<Json::Value> audit(const std::string& dir);
    // A file under the home's scratch folder.
    std::string scratch(const std::string& name, const std::string& bytes);
    // Runs a shell command; its exit status (output into *out).
    int sh(const std::string& cmd, std::string* out = nullptr);

    qxtest::TempHome home;
    std::string moduleDir;
};

}  // namespace provtest
