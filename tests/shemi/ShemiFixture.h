// Software classified-network tokens for the WH library holder and its certificate object:
// a module directory of the test's own, tokens created through the library's provisioning
// calls, certificates minted by a test CA for the token's own key, and the headless PIN
// dialog answering from a PIN file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CertFactory.h"
#include "QX_SheMi_WH.h"
#include "SheMiCert.h"
#include "TestHome.h"
#include "WHSToken.h"

namespace shemi {

extern const char* const kUserPin;
extern const char* const kAdminPin;
extern const int32_t kTries;
extern const char* const kVendorAlgOid;

// The provisioning and test calls of one loaded library module (the same module the
// holders load, so they share its state).
struct Vendor {
    void* module = nullptr;
    decltype(&WHSX_CreateToken) CreateToken = nullptr;
    decltype(&WHSX_GetPublicKey) GetPublicKey = nullptr;
    decltype(&WHSX_SetLabel) SetLabel = nullptr;
    decltype(&WHSX_SetPresent) SetPresent = nullptr;
    decltype(&WHSX_RemoveToken) RemoveToken = nullptr;
    decltype(&WHSX_FailNext) FailNext = nullptr;
    decltype(&WHSX_CallCount) CallCount = nullptr;
    decltype(&WHSX_ResetCounts) ResetCounts = nullptr;
    decltype(&WHSX_BlobsIssued) BlobsIssued = nullptr;
    decltype(&WHSX_LiveCertHandles) LiveCertHandles = nullptr;
    decltype(&WHSX_InitCount) InitCount = nullptr;
    decltype(&WHSX_IsLoggedIn) IsLoggedIn = nullptr;
    bool open(const std::string& path);
    void close();
};

// A module directory holding links to the built modules named (QX_MODULE_DIR points at it
// for its life).
class ModuleDir {
public:
    explicit ModuleDir(const std::vector<std::string>& modules);
    ~ModuleDir();
    const std::string& dir() const { return m_dir; }

private:
    std::string m_dir, m_old;
    bool m_hadOld = false;
};

// One token on the library.
struct Token {
    int32_t id = 0;
    std::string serial;
    qxtest::TestCert sign;  // for the token's own key
    qxtest::TestCert enc;   // empty when the token has none
    qxtest::PKeyPtr pub;    // the token's public key
};

struct TokenSpec {
    bool withEnc = true;
    // The signing certificate: signed by the fixture's CA (SM2 with SM3), or in the
    // vendor's algorithm by the vendor-algorithm CA.
    bool vendorAlg = false;
    int64_t notAfterOffset = 365LL * 86400;
    int64_t notBeforeOffset = -3600;
};

// The certificate with its protected state in reach.
class TestSheMiCert : public CSheMiCert {
public:
    using CSheMiCert::CSheMiCert;
    bool pinVerified() const { return m_IsVerifyPin; }
    std::string cachedPin() const { return m_Pin; }
    size_t fileCacheSize() const { return m_UkeyFileMap.size(); }
};

// A certificate re-signed by issuerKey in the vendor's algorithm (SM2 with SM3 under the
// vendor's identifier).
qxtest::TestCert vendorSigned(const qxtest::TestCert& cert, EVP_PKEY* issuerKey);

class ShemiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Modules linked into the test's module directory; override to leave some out.
    virtual std::vector<std::string> modules() const;

    Token addToken(const TokenSpec& spec = TokenSpec());
    // The PIN the dialog enters; "" makes the dialog cancel.
    void dialogPin(const std::string& pin);
    int dialogsShown() const;
    std::string logText() const;
    // Blobs of the library still not released.
    int64_t blobsOutstanding() const;

    qxtest::TempHome home;
    std::unique_ptr<ModuleDir> modDir;
    Vendor vendor;
    qxtest::TestCert ca;        // SM2 CA, SM2-with-SM3 signatures
    qxtest::TestCert vendorCa;  // self-signed in the vendor's algorithm
    std::unique_ptr<CSheMiUkeyWH> holder;
};

// A loaded library and one token with its certificate object (not yet initialised).
class CertTest : public ShemiTest {
protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<TestSheMiCert> newCert(int32_t deviceId);

    Token token;
    std::unique_ptr<TestSheMiCert> c;
};

// Openssl's own check of a DER SM2-with-SM3 signature (default user identifier) by the key
// of the certificate.
bool opensslVerifies(const qxtest::TestCert& cert, const std::string& data, const std::string& derSig);

}  // namespace shemi
