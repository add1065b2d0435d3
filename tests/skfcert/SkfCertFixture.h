// Software tokens for the SKF certificate object: devices provisioned through the driver's
// own SKF calls with keys generated in the token and certificates minted by a test CA.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CertFactory.h"
#include "SKFApi.h"
#include "SKFCert.h"
#include "SKFMethod.h"
#include "SoftSkf.h"
#include "SoftSkfProvision.h"
#include "TestHome.h"

namespace skfcert {

// The driver's entry points, for provisioning beside the object under test (the same
// loaded module as the CSKFMethod's, so they share the driver's state).
using Driver = SoftSkfApi;
const Driver& driver();

extern const char* kAdminPin;
extern const char* kUserPin;
extern const ULONG kTries;

enum class KeyKind { SM2, RSA };

struct ConSpec {
    std::string name;
    bool signCert = true;   // a signing key pair and its certificate
    bool encCert = true;    // an encryption certificate
    KeyKind key = KeyKind::SM2;
    bool bareKey = false;   // a signing key pair without any certificate
};

struct AppSpec {
    std::string name = "App";
    std::vector<ConSpec> cons{ConSpec{"Con"}};
};

// What a provisioned container holds.
struct ConCerts {
    qxtest::TestCert sign, enc;
    std::string signPubBlob;   // the token's public key blob of the signing key
};

// A certificate object with its protected state in reach.
class ProbeCert : public CSKFCert {
public:
    using CSKFCert::CSKFCert;
    using CSKFCert::PassPinGate;
    using CSKFCert::PinRetryNeeded;
    using CSKFCert::RunPinGated;
    bool verified() const { return m_IsVerifyPin; }
    void setVerified(bool v) { m_IsVerifyPin = v; }
    bool initialised() const { return m_isInit; }
    const std::string& ukeySNField() const { return m_UkeySN; }
    const std::string& conNameField() const { return m_ConName; }
    HCONTAINER container() const { return m_hCon; }
    HAPPLICATION application() const { return m_hApp; }
    CSKFMethod* method() const { return m_pSKFMethod; }
    void dropFileCache() { m_UkeyFileMap.clear(); }
};

class SkfCertTest : public qxtest::HomeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A present device with the applications and containers asked for. Returns the
    // certificates by container name.
    std::map<std::string, ConCerts> provision(const std::string& serial,
                                              const std::vector<AppSpec>& apps = {AppSpec()});
    std::unique_ptr<ProbeCert> makeCert(const std::string& devName, const std::string& app = "",
                                        const std::string& con = "");
    // The PIN dialog answers with this PIN (file of mode 0600); NewPinFile for a change.
    void dialogPin(const std::string& pin, const std::string& newPin = "");
    // PIN dialogs shown so far (the UI library's event record).
    int dialogsShown(const char* kind = "getPin") const;
    // Driver calls recorded since the last clearCalls (call log on).
    int calls(const std::string& fn) const;
    void clearCalls() const;
    void fault(const std::string& fn, ULONG code, int count, int skip = 0) const;
    // Deletes the device's folder, as a token pulled out mid-way.
    void pullOut(const std::string& serial) const;
    std::string logText() const;
    // Remaining tries of the user PIN, read through the driver beside the object.
    ULONG userTries(const std::string& serial, const std::string& app = "App") const;
    std::vector<std::string> containersOn(const std::string& serial, const std::string& app = "App") const;

    const Driver& d = driver();
    CSKFMethod method;
    qxtest::TestCert ca;
};

}  // namespace skfcert
