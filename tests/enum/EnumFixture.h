// Enumeration over the real back-ends: software SKF tokens (softskf.so) provisioned through
// the driver's own calls, certificates in the file-backed Windows store, the manager reset
// around every test. Plus a small certificate object for the passes whose back-end classes
// are stood in for here, and a watchdog for the thread tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CertBackEnds.h"
#include "CertInfoBase.h"
#include "CertManage.h"
#include "Der.h"
#include "QXCertBase.h"
#include "QXErrorCodes.h"
#include "SkfCertFixture.h"

namespace enumtest {

// A certificate object made from a minted certificate (for the passes whose back-end is a
// test double here). Counts its Init calls and its device updates.
struct DoubleSpec {
    qxtest::TestCert cert;
    QXCertDriveType driveType = QX_DRIVE_PKCS11;
    std::string ukeySN;
    std::string providerName;   // answered by GetProviderInfo(1) when not empty
    bool initFails = false;
};

class DoubleCert : public QXCertBase, public CertInfoBase {
public:
    explicit DoubleCert(const DoubleSpec& spec);
    ~DoubleCert() override;
    int Init() override;
    int GetCertSN(std::string& certSN) override;
    int VerifyPin(const std::string&, ULONG*) override { return QX_UNFULFILLED_FUNC; }
    int VerifyPinByDlg(ULONG*) override { return QX_UNFULFILLED_FUNC; }
    int ChangePinByDlg(ULONG*) override { return QX_UNFULFILLED_FUNC; }
    int SignData(const std::string&, int, const std::string&, std::string&) override { return QX_UNFULFILLED_FUNC; }
    int PriKeyDecrypt(const std::string&, std::string&) override { return QX_UNFULFILLED_FUNC; }
    int GetSignCert(std::string& certB64) override;
    int GetEncryptCert(std::string&) override { return QX_ERR_NOT_FOUND; }
    int GetUkeySerialNum(std::string& ukeySN) override;
    int EnumUkeyFile(std::vector<std::string>&) override { return QX_UNFULFILLED_FUNC; }
    int SetUkeyFile(const std::string&, const std::string&, int) override { return QX_UNFULFILLED_FUNC; }
    int GetUkeyFile(const std::string&, std::string&) override { return QX_UNFULFILLED_FUNC; }
    int DeleteUkeyFile(const std::string&) override { return QX_UNFULFILLED_FUNC; }
    int UkeyUnlock(const std::string&, const std::string&, ULONG*) override { return QX_UNFULFILLED_FUNC; }
    int GetDllName(std::string&) override { return QX_ERR_NOT_FOUND; }
    int UkeyChangePin(const std::string&, const std::string&, ULONG*) override { return QX_UNFULFILLED_FUNC; }
    int UpdateDevice(const std::string& devInfo, QXCertDriveType driveType) override;
    int VortaExpandByDlg(ULONG*) override { return QX_UNFULFILLED_FUNC; }
    int GetProviderInfo(std::string& out, int what) override;

    std::string devInfo;   // last device information given by an update

    static std::atomic<int> live, inits, updates;

private:
    DoubleSpec m_spec;
};

// Aborts the program when a deadlock keeps a test from finishing.
class Watchdog {
public:
    explicit Watchdog(int seconds);
    ~Watchdog();

private:
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
};

// Polls cond every few milliseconds for up to ms; true when it held.
bool WaitFor(const std::function<bool()>& cond, int ms = 10000);

class EnumTest : public skfcert::SkfCertTest {
protected:
    void SetUp() override;
    void TearDown() override;

    CCertManage& mgr = CCertManage::GetInstance();

    // A certificate for the store, minted by issuer (null: self-signed), RSA.
    qxtest::TestCert storeCert(const std::string& cn, const std::string& keyUsage = "critical,digitalSignature,nonRepudiation",
                               const qxtest::TestCert* issuer = nullptr);
    // Into the current user's "MY" store (with its key in a container when withKey).
    void addToStore(const qxtest::TestCert& cert, bool withKey = true);

    // QX_GetAllCert, failing the test on a non-zero result.
    std::vector<std::string> listAll();
    // Drive type and status of the object filed under key (-1 when none).
    int driveTypeOf(const std::string& key);
    int statusOf(const std::string& key);
    QXCertBase* filed(const std::string& key);
    // The token map's keys.
    std::vector<std::string> tokenMapKeys();

    // Moves a device's folder out of the tokens folder and back (the token is pulled out
    // and put in again with its contents kept).
    void unplug(const std::string& serial);
    void plugIn(const std::string& serial);

    // The SKF holder of softskf.so (null before the first initialisation).
    std::shared_ptr<CDriverHolder> skfHolder();

    // Runs f on an application of the token, logged in with the user PIN, through the
    // driver beside the manager (as another program would).
    void withApp(const std::string& serial, const std::function<void(HAPPLICATION)>& f,
                 const std::string& appName = "App");
    // The same with one container of that application open.
    void withContainer(const std::string& serial, const std::string& conName,
                       const std::function<void(HCONTAINER)>& f);

    QXCertBackEnds savedBackEnds;
};

}  // namespace enumtest
