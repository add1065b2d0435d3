// The ZhuTong component in a test's home: registered like an installer does, keys issued
// through its administration entry, PIN dialogs answered from a file, and SM2 checks with the
// openssl command line.
#pragma once

#include <string>

#include "CertFactory.h"
#include "Der.h"
#include "TestHome.h"

namespace zttest {

struct ZtKey {
    std::string index;
    std::string ukeySN;
    std::string pin;
    qxtest::TestCert sign;
    qxtest::TestCert enc;     // empty cert when the key has none
    std::string sealsXml;
    int maxRetry = 6;
};

class ZhuTongTest : public qxtest::HomeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the component's DllRegisterServer (S_OK expected).
    void RegisterComponent();
    // A key with a signing and (withEnc) an encryption certificate from the test CA.
    ZtKey MakeKey(const std::string& index, const std::string& ukeySN, const std::string& pin, bool withEnc = true,
                  const std::string& sealsXml = "");
    // Issues the key into the component's store; 0 or the component's HRESULT.
    long Provision(const ZtKey& key);
    long RemoveKey(const std::string& index);
    // PIN dialogs answer this PIN (empty: every dialog is cancelled).
    void DialogPin(const std::string& pin);
    // Dialog events of that kind in ui/events.log.
    int DialogsShown(const char* kind) const;
    // The whole log written so far.
    std::string LogText() const;
    // Private folder that the library's temporary files go to while the test runs.
    const std::string& TempDir() const { return m_tmpDir; }
    std::vector<std::string> TempFilesLeft() const;

    qxtest::TestCert ca;

private:
    std::string m_tmpDir;
    std::string m_oldTmp;
    bool m_hadTmp = false;
};

// openssl pkeyutl -verify of an SM2 signature (DER) over data with the certificate's key,
// SM3 and the default user ID.
bool OpensslSm2Verify(const qxtest::TestCert& cert, const std::string& data, const std::string& derSig);
// SM2 encryption of data to the certificate's key by the openssl command line (GM/T 0009 DER).
std::string OpensslSm2Encrypt(const qxtest::TestCert& cert, const std::string& data);
// SM4-ECB with PKCS#7 padding by the openssl command line.
std::string OpensslSm4EcbEncrypt(const std::string& key, const std::string& data);

}  // namespace zttest
