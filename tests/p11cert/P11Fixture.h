// A SoftHSM2 token per test, under the test's own data root: initialised with softhsm2-util,
// filled with RSA key pairs and certificates through the module's own C_CreateObject, and
// served either by SoftHSM2 directly or through the steering shim (p11shim.so).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "CertFactory.h"
#include "PKCS11Cert.h"
#include "PKCS11Method.h"
#include "TestHome.h"

namespace p11cert {

extern const char* const kUserPin;
extern const char* const kSoPin;
extern const char* const kTokenLabel;
extern const char* const kSignKeyLabel;
extern const char* const kEncKeyLabel;

// The shim's controls (p11shim.c).
struct Shim {
    void (*Reset)() = nullptr;
    int (*Fault)(const char* fn, CK_RV rv, int count, int skip) = nullptr;
    int (*Calls)(const char* fn) = nullptr;
    void (*ClearCalls)() = nullptr;
    void (*SetRemoved)(int removed) = nullptr;
    void (*MaskDecrypt)(const char* label) = nullptr;
    int (*NullEntry)(const char* fn) = nullptr;
};

// The object with its protected state in reach.
class ProbeCert : public PKCS11Cert {
public:
    using PKCS11Cert::PKCS11Cert;
    bool verified() const { return m_IsVerifyPin; }
    void setVerified(bool v) { m_IsVerifyPin = v; }
    bool initialised() const { return m_isInit; }
    std::string cachedPin() const { return m_Pin; }
    CK_SESSION_HANDLE session() const { return m_session; }
    const std::map<std::string, std::string>& fileCache() const { return m_UkeyFileMap; }
};

struct Pair {
    qxtest::TestCert sign, enc;
};

struct DataObject {
    std::string label, value;
    bool isPrivate = false;
};

class P11Test : public qxtest::HomeTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Override to serve the token through the shim.
    virtual bool useShim() const { return false; }

public:
    std::string modulePath() const;
    std::unique_ptr<ProbeCert> makeCert(CK_SLOT_ID slotID);
    std::unique_ptr<ProbeCert> makeCert() { return makeCert(slot); }
    // An initialised object over the token (asserts Init gives 0).
    std::unique_ptr<ProbeCert> openCert();

    // --- provisioning through a session of the test's own ------------------------------
    // A signing certificate (digitalSignature, nonRepudiation) and an encryption
    // certificate (keyEncipherment) with their private keys: the signing key does not
    // decrypt unless signKeyDecrypts.
    Pair provisionPair(qxtest::KeyType type = qxtest::KeyType::RSA2048, bool signKeyDecrypts = false);
    qxtest::TestCert mintCert(const std::string& keyUsage, qxtest::KeyType type = qxtest::KeyType::RSA2048,
                              const std::string& cn = "P11 User");
    void importCert(const std::string& der, const std::string& subjectDer, const std::string& id,
                    const std::string& label);
    void importCert(const qxtest::TestCert& cert, const std::string& id, const std::string& label);
    void importKey(EVP_PKEY* key, const std::string& id, const std::string& label, bool decrypt, bool sign);
    void createData(const std::string& label, const std::string& value, bool isPrivate);
    // Every data object on the token (private ones after a login with the user PIN).
    std::vector<DataObject> dataObjects(bool login);
    // A fresh login with pin on a session of the test's own (logged out again after).
    CK_RV loginWorks(const std::string& pin, CK_USER_TYPE user = CKU_USER);

    // --- UI and log ---------------------------------------------------------------------
    // The PIN dialog answers with this PIN (file of mode 0600); newPin for a change.
    void dialogPin(const std::string& pin, const std::string& newPin = "");
    void dialogCancels();
    int dialogsShown(const char* kind = "getPin") const;
    std::string logText() const;

    static void resetRetryFlags();

    qxtest::TestCert ca;
    CPKCS11Method method;
    CK_FUNCTION_LIST_PTR fl = nullptr;
    CK_SLOT_ID slot = 0;      // the initialised token
    CK_SLOT_ID freeSlot = 0;  // SoftHSM2's free slot (no token initialised)
    std::string tokenSerial;  // as softhsm2-util shows it
    Shim shim;
    void* shimHandle = nullptr;

private:
    CK_SESSION_HANDLE adminSession(bool login);
    void closeAdmin(CK_SESSION_HANDLE s);
};

// Served through the shim, with its controls reset.
class P11ShimTest : public P11Test {
protected:
    bool useShim() const override { return true; }
};

std::string hex(const std::string& bytes);
// RSA PKCS#1 v1.5 encryption for the certificate's public key (OpenSSL, not the project).
std::string rsaEncrypt(const qxtest::TestCert& cert, const std::string& data);

}  // namespace p11cert
