// Signing on a software SKF token: a provisioned token with an SM2 signing key, a module
// directory of the test's own (UI library, optionally the SM2 library, the root bundle that
// holds the token CA), and the independent checks with the openssl command line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../esl/SealGen.h"
#include "../pkcs7/Pkcs7TestUtil.h"
#include "Der.h"
#include "SkfCertFixture.h"

namespace skfsign {

// The certificate object with the seal list and the signing certificate in reach.
class SignCert : public skfcert::ProbeCert {
public:
    using skfcert::ProbeCert::ProbeCert;
    void addSeal(const std::string& esID, const std::string& sealDataB64);
    void setSignCert(const std::string& b64) { m_SignCertB64 = b64; }
};

// A module directory with the UI library and, when asked, the SM2 library.
class ModuleDir {
public:
    explicit ModuleDir(bool withSm2Library);
    ~ModuleDir();
    ModuleDir(const ModuleDir&) = delete;
    ModuleDir& operator=(const ModuleDir&) = delete;
    void trust(const std::vector<const qxtest::TestCert*>& roots) const;
    const std::string& dir() const { return m_env.dir(); }

private:
    qxtest::TrustEnv m_env;
};

class SkfSignTest : public skfcert::SkfCertTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // false: the SM2 library is missing and the token computes the digests.
    virtual bool withSm2Library() const { return true; }

    // Signs through slot 6 with the given internal type.
    int sign(const std::string& data, int type, std::string& out, const std::string& hashOid = "");

    // The token's signing certificate.
    const qxtest::TestCert& signer() const { return certs.at("Con").sign; }

    const std::string serial = "SIGN-1";
    std::map<std::string, skfcert::ConCerts> certs;
    std::unique_ptr<ModuleDir> modules;
    std::unique_ptr<SignCert> c;
};

// ---- independent checks ---------------------------------------------------------------

// openssl pkeyutl: an SM2 signature (64-byte r || s or DER) over msg by the certificate's key,
// SM3 with the default user identifier.
bool sm2VerifiedByOpenssl(const qxtest::TestCert& cert, const std::string& msg, const std::string& sig);
// True when der is exactly SEQUENCE { INTEGER, INTEGER } (asn1parse).
bool isDerSignatureValue(const std::string& der);

std::string derOid(const std::string& dotted);
std::string derBits(const std::string& bytes);
// The same TLV with its outer length in a longer form than needed.
std::string withLongerLength(const std::string& der);

}  // namespace skfsign
