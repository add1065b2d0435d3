// Store certificates with keys in the current user's "MY" store of a fresh home, the
// openssl command line as the independent checker, a recorder of the restart pauses, and a
// token object that stands in for a delegate.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CSPCert.h"
#include "CertFactory.h"
#include "TestHome.h"
#include "WinCrypt.h"

namespace csptest {

extern const wchar_t* kProvider;

// A certificate object with its protected state in reach.
class ProbeCSP : public CCSPCert {
public:
    using CCSPCert::CCSPCert;
    bool initialised() const { return m_isInit; }
    const std::string& encField() const { return m_EncCertB64; }
    const std::string& signField() const { return m_SignCertB64; }
    std::string cachedPin() { return GetPin(); }
    void setStatus(int s) { CertInfoBase::SetStatus(s); }
};

// What a stand-in token object was asked.
struct TokenLog {
    std::vector<std::string> calls;
    int count(const std::string& call) const;
};

// A token object (drive type 1 or 2) answering from fields; every call is recorded in log.
class FakeToken : public QXCertBase, public CertInfoBase {
public:
    FakeToken(QXCertDriveType type, const std::string& certSN, const std::string& signCert,
              const std::string& encCert, std::shared_ptr<TokenLog> log);
    ~FakeToken() override;

    std::string pin = "token-pin";   // what VerifyPin accepts
    ULONG remain = 4;                // GetPINInfo's remaining tries
    int pinInfoResult = 0;
    int decryptP1Result = 25019;
    std::string decryptP1Plain;
    int* destroyed = nullptr;        // set to 1 by the destructor

    int Init() override;
    int GetCertSN(std::string& certSN) override;
    int VerifyPin(const std::string& pin, ULONG* retry) override;
    int VerifyPinByDlg(ULONG*) override { return 10013; }
    int ChangePinByDlg(ULONG*) override { return 10013; }
    int SignData(const std::string&, int, const std::string&, std::string&) override { return 10013; }
    int PriKeyDecrypt(const std::string&, std::string&) override { return 10013; }
    int PriKeyDecryptByP1(const std::string&, const std::string&, const std::string&, const std::string&,
                          std::string& plain) override;
    int GetSignCert(std::string& out) override;
    int GetEncryptCert(std::string& out) override;
    int GetUkeySerialNum(std::string& out) override;
    int EnumUkeyFile(std::vector<std::string>& titles) override;
    int SetUkeyFile(const std::string& title, const std::string& content, int rights) override;
    int GetUkeyFile(const std::string& title, std::string& content) override;
    int DeleteUkeyFile(const std::string& title) override;
    int UkeyUnlock(const std::string&, const std::string&, ULONG* retry) override;
    int GetDllName(std::string& out) override;
    int UkeyChangePin(const std::string&, const std::string&, ULONG* retry) override;
    int UpdateDevice(const std::string& devInfo, QXCertDriveType type) override;
    int VortaExpandByDlg(ULONG*) override { return 10013; }
    int GetPINInfo(ULONG pinType, ULONG* maxRetry, ULONG* remainRetry, int* isDefault) override;
    int GetContainerName(int isSign, std::string& name) override;

private:
    std::shared_ptr<TokenLog> m_log;
    std::map<std::string, std::string> m_files;
};

class CspTest : public qxtest::HomeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // An RSA end-entity certificate of the test CA. digest: the CA's signature digest,
    // which decides the hash the store object signs with ("SHA256" or "SHA1").
    qxtest::TestCert rsaCert(const std::string& cn, const std::string& digest = "SHA256",
                             const std::string& keyUsage = "critical,digitalSignature,nonRepudiation",
                             int64_t notBefore = 0, int64_t notAfter = 0, const std::string& serial = "");
    // Adds the certificate to "MY" with its key in the container (no key: certificate only).
    void import(const qxtest::TestCert& cert, const std::wstring& container, bool withKey = true);
    // A signing certificate in "MY" with its key, ready for a store object.
    qxtest::TestCert signer(const std::wstring& container, const std::string& digest = "SHA256");
    std::unique_ptr<ProbeCSP> initObject(const qxtest::TestCert& cert);
    // Takes the certificate out of "MY" again (its key container stays).
    void removeFromMy(const qxtest::TestCert& cert);
    void faults(const std::wstring& container, const std::string& json);
    void setPin(const std::wstring& container, const std::string& pin);

    // Files for the openssl command line.
    std::string put(const std::string& name, const std::string& bytes);
    std::string file(const std::string& name) const { return m_scratch + name; }
    std::string read(const std::string& name) const;
    // Runs the command in the scratch folder; its output (stdout and stderr) into *out.
    int sh(const std::string& cmd, std::string* out = nullptr) const;
    // openssl dgst verification of a big-endian PKCS#1 signature over data.
    bool opensslVerifyRaw(const qxtest::TestCert& cert, const std::string& data, const std::string& signature,
                          const std::string& digest);
    // openssl cms -verify (content: detached content, "" for attached); returns the content.
    bool opensslCmsVerify(const std::string& p7Der, const std::string& content, std::string* signedContent = nullptr);

    std::string logText() const;

public:
    // Pauses the restart and retry steps asked for (milliseconds, in order).
    static std::vector<unsigned int>& sleeps();

protected:

    qxtest::TestCert ca;
    std::string m_scratch;
};

}  // namespace csptest
