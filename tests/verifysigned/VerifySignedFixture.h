// Fixtures of the signed-data verification tests: a fresh data root and module directory
// per test (the SM2 library linked in, the root bundle beside it), a small PKI made with
// OpenSSL, and producers of every signature form: the system's own builders (CQXPKCS7, the
// seal encoders) fed with signatures made by OpenSSL keys, the openssl command line, and
// RFC 3161 time-stamp tokens made with OpenSSL's TS code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "CertFactory.h"
#include "TestHome.h"

namespace vstest {

using qxtest::CertSpec;
using qxtest::KeyType;
using qxtest::TestCert;

const int64_t kDay = 86400;
const int64_t kYear = 365 * kDay;

int64_t now();

// Internal sign types.
enum : int { kAny = 0, kRaw = 1, kGM = 2, kCades = 3, kPdf = 4, kSealInfo = 5, kSeal = 6, kSealSig = 7 };

std::string sha256(const std::string& data);
std::string sm3(const std::string& data);
// RSA PKCS#1 v1.5 with SHA-256, or SM2 with SM3 and the default user ID (DER), by the key.
std::string signWith(const TestCert& signer, const std::string& data);
bool isSm2(const TestCert& c);
// RSA PKCS#1 v1.5 over data with the given digest.
std::string rsaSignWith(const TestCert& signer, const std::string& data, const EVP_MD* md);
// The certificate's own signature-algorithm OID (dotted), read with OpenSSL.
std::string certSignAlg(const TestCert& c);

// Files written for the openssl command line, removed with the object.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string put(const std::string& name, const std::string& bytes) const;
    std::string path(const std::string& name) const { return m_dir + name; }
    std::string read(const std::string& name) const;

private:
    std::string m_dir;
};

// A module directory of the test's own (the SM2 library linked in from the build): the
// chain check reads the bundle file there.
class ModuleDir {
public:
    ModuleDir();
    ~ModuleDir();
    ModuleDir(const ModuleDir&) = delete;
    ModuleDir& operator=(const ModuleDir&) = delete;
    void setBundle(const std::vector<const TestCert*>& certs) const;

private:
    std::string m_dir, m_old;
    bool m_hadOld = false;
};

// Adds a certificate to a system store ("ROOT", "CA") of the platform layer.
bool addToSystemStore(const wchar_t* store, const TestCert& cert);

// Certificates: a root valid from five years ago for ten years, so that past check times
// fall inside it.
TestCert makeRoot(KeyType type, const std::string& cn);
TestCert makeLeaf(KeyType type, const std::string& cn, const TestCert& issuer, int64_t notBeforeOffset = -3600,
                  int64_t notAfterOffset = kYear, const std::string& keyUsage = "critical,digitalSignature,nonRepudiation");
TestCert makeTsa(const TestCert& issuer, const std::string& extKeyUsage = "critical,timeStamping");

// The system's own PKCS#7 profiles (CQXPKCS7), signed with the test key.
// Type 2: attached content, no signed attributes; the signature is over signedOver (the
// content unless a test wants them apart).
std::string ownGM(const TestCert& signer, const std::string& content, const std::string* signedOver = nullptr);
// Type 3: detached, digestedData, the digest of data in the signed attributes.
std::string ownCades(const TestCert& signer, const std::string& data, int64_t signingTime);
// Type 4: detached, signed attributes over the given document digest.
std::string ownPdf(const TestCert& signer, const std::string& docDigest, int64_t signingTime);
// Type 4 layout whose signature value is over digest(Base64(data)): the older form.
std::string ownBase64DigestForm(const TestCert& signer, const std::string& data, int64_t signingTime);

// The openssl command line: `openssl cms -sign` with SHA-256 and the given extra options.
std::string opensslCms(const TestCert& signer, const std::string& data, const std::string& options);

// Seal forms through the seal encoders.
std::string sealInfoDer(const std::string& esID, const std::vector<const TestCert*>& certList, int64_t validStart,
                        int64_t validEnd);
std::string ownSignInfo(const TestCert& signer, const std::string& data, const std::string& algOid = "");
std::string ownSeal(const TestCert& maker, const std::string& sealInfo, const std::string& algOid = "");
// Older-layout seal signature over dataHash, its embedded seal made by maker.
std::string ownSealSignature(const TestCert& signer, const TestCert& maker, const std::string& dataHash,
                             int64_t signTime);

// An RFC 3161 token over digest(stamped) at genTime, signed by tsa.
std::string makeTimeStampToken(const TestCert& tsa, const std::string& stamped, int64_t genTime);
// The PKCS#7 with the token added to its first signer's unsigned attributes.
std::string attachTimeStamp(const std::string& pkcs7Der, const std::string& tokenDer);
// The first signer's signature value.
std::string firstSignatureValue(const std::string& pkcs7Der);
// The token with its certificate set replaced by cert (the signature is left as it is).
std::string replaceTokenCert(const std::string& tokenDer, const TestCert& cert);

// Where a part of a DER lies: [offset, offset + length).
struct Region {
    size_t offset = 0;
    size_t length = 0;
};
// The first signer's signed attributes ([0] IMPLICIT SET) inside the PKCS#7 DER.
Region signedAttrsRegion(const std::string& pkcs7Der);
// Where needle lies in hay; a failed test when it does not.
Region regionOf(const std::string& hay, const std::string& needle);

std::string b64(const std::string& bytes);
std::string unb64(const std::string& text);
// Offset of needle in hay, npos when absent.
size_t find(const std::string& hay, const std::string& needle);

// The test's data root, module directory and pinned time zone (local time is read back
// from signing times).
class VerifyTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void config(const std::string& section, const std::string& key, const std::string& value) {
        home.setConfig(section, key, value);
    }
    static bool haveOpenssl();

    qxtest::TempHome home;
    ModuleDir modules;

private:
    std::unique_ptr<qxtest::PinnedTz> m_tz;
};

int verify(const std::string& data, const std::string& sigB64, const std::string& certB64, int type,
           const std::string& hashOid = "");

}  // namespace vstest
