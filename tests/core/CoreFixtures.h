// Test doubles for the certificate core: a certificate class that signs with an OpenSSL key,
// "devices" that the test plugs in and out and that a registered enumeration pass files,
// driver holders that load files of a temporary module directory, and the fixture that
// resets the process-wide manager around each test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CertBackEnds.h"
#include "CertDriverHolder.h"
#include "CertInfoBase.h"
#include "CertManage.h"
#include "CertFactory.h"
#include "QXCertBase.h"
#include "TestHome.h"

namespace coretest {

// What a test certificate object is made from.
struct CertSpec {
    qxtest::TestCert cert;
    std::string ukeySN;                      // token serial ("" for the store)
    std::string dllName;                     // driver behind it
    QXCertDriveType driveType = QX_DRIVE_CSP;
    int initResult = 0;                      // non-zero: Init fails with it
    std::string devInfo = "dev1";
    std::string providerName;                // non-empty: GetProviderInfo answers it
};

// One SignData call as the object saw it.
struct SignCall {
    std::string certSN;
    std::string data;
    int signType = 0;
    std::string hashOid;
};

// Calls seen by test objects, shared by every object of the process.
struct Recorder {
    std::mutex lock;
    std::vector<SignCall> signs;
    int updates = 0;
    int live = 0;           // objects alive
    void reset();
    std::vector<SignCall> signCalls();
};
Recorder& recorder();

// A certificate object over a minted certificate and its key. SignData type 1 gives the
// RSA PKCS#1 v1.5 / SHA-256 signature of the data; type 7 is refused (25013) as the token
// back-ends do.
class TestCertObject : public QXCertBase, public CertInfoBase {
public:
    explicit TestCertObject(const CertSpec& spec);
    TestCertObject(const TestCertObject& other);
    TestCertObject& operator=(const TestCertObject& other) = default;
    ~TestCertObject() override;

    int Init() override;
    int GetCertSN(std::string& certSN) override;
    int VerifyPin(const std::string& pin, ULONG* retryCount) override;
    int VerifyPinByDlg(ULONG* retryCount) override;
    int ChangePinByDlg(ULONG* retryCount) override;
    int SignData(const std::string& data, int signType, const std::string& hashOid, std::string& signatureB64) override;
    int PriKeyDecrypt(const std::string& envelopeB64, std::string& plain) override;
    int GetSignCert(std::string& signCertB64) override;
    int GetEncryptCert(std::string& encCertB64) override;
    int GetUkeySerialNum(std::string& ukeySN) override;
    int EnumUkeyFile(std::vector<std::string>& titles) override;
    int SetUkeyFile(const std::string& title, const std::string& contentB64, int rights) override;
    int GetUkeyFile(const std::string& title, std::string& contentB64) override;
    int DeleteUkeyFile(const std::string& title) override;
    int UkeyUnlock(const std::string& adminPin, const std::string& newUserPin, ULONG* retryCount) override;
    int GetDllName(std::string& dllName) override;
    int UkeyChangePin(const std::string& oldPin, const std::string& newPin, ULONG* retryCount) override;
    int UpdateDevice(const std::string& devInfo, QXCertDriveType driveType) override;
    int VortaExpandByDlg(ULONG* retryCount) override;
    int GetProviderInfo(std::string& out, int what) override;

    // Inspection for the object-model tests.
    bool pinVerified() const { return m_IsVerifyPin; }
    void setPinVerified(bool v) { m_IsVerifyPin = v; }
    int cachePinField() const { return m_IsUseCachePin; }
    const std::string& signCertField() const { return m_SignCertB64; }
    const std::string& encCertField() const { return m_EncCertB64; }
    const std::string& certSNField() const { return m_CertSN; }
    void rememberPin(const std::string& pin) { SetPin(pin); }
    const std::vector<_seal_Info_s>& seals() const { return m_SealInfoVec; }
    void addSeal(const _seal_Info_s& s) { m_SealInfoVec.push_back(s); }
    void setDriveType(QXCertDriveType t) { m_CertDriveType = t; }

private:
    CertSpec m_spec;
};

// Devices the test plugs in; the registered passes file the present ones.
struct Devices {
    std::mutex lock;
    std::map<std::string, CertSpec> specs;   // by name
    std::map<std::string, bool> present;
    std::map<int, int> passRuns;             // drive type -> runs
    void add(const std::string& name, const CertSpec& spec, bool isPresent = true);
    void setPresent(const std::string& name, bool isPresent);
    int runs(int driveType);
};
Devices& devices();

// Registers the passes for the store (3), SKF tokens (1) and entity-CA providers (9) over
// devices(): each files the present devices of its drive type.
void registerTestPasses();

// A driver holder that "loads" a file that exists (bare names: in the module directory)
// when its file name holds the kind's tag: "skf", "p11", "whs" or "prov". Provider holders
// read the provider name from the file's first line (empty: no provider information).
// SKF holders run an event thread that fires events the test queues.
class FakeHolder : public CDriverHolder {
public:
    explicit FakeHolder(int kind);
    ~FakeHolder() override;
    int Load(const std::string& dllPath) override;
    void Unload() override;
    std::string GetDllPath() const override { return m_path; }
    int SetKeyEventCallback(QXKeyEventCallback callback, void* user) override;
    bool IsEventThreadRunning() const override { return m_running.load(); }
    QXCertBase* CreateProviderCert() override;

    // Queues one event for the thread.
    void fire(ULONG event);
    // True while the thread is inside (or about to enter) the callback.
    bool inCallback() const { return m_inCallback.load(); }
    int callbacksDone() const { return m_callbacksDone.load(); }

private:
    void stopThread();

    std::string m_path;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::vector<ULONG> m_events;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_inCallback{false};
    std::atomic<int> m_callbacksDone{0};
    QXKeyEventCallback m_callback = nullptr;
    void* m_user = nullptr;
};

struct HolderLog {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> loads;  // successful loads: kind, path
    std::vector<std::pair<int, std::string>> tried;  // every load: kind, path
    int live = 0;
    void reset();
    int loadCount(int kind);
};
HolderLog& holderLog();

// Registers FakeHolder for every driver kind.
void registerFakeHolders();

// Fresh QX_HOME, a temporary module directory, fake holders, test passes and a clean
// manager (cleaned again at the end).
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A file in the module directory (folders created).
    std::string moduleFile(const std::string& rel, const std::string& text = "x");
    // A plug-in folder entry: <moduleDir>/<folder>/<entry>/plugin.ini naming dll, and the dll.
    std::string plugin(const std::string& folder, const std::string& entry, const std::string& key,
                       const std::string& dll, const std::string& dllText = "x");
    // The holders of one kind (paths, in-use flags), read under the manager's lock.
    std::vector<std::pair<std::string, bool>> holders(int kind);
    FakeHolder* fakeHolder(int kind, size_t index);

    qxtest::TempHome home;
    std::string moduleDir;
    QXCertBackEnds savedBackEnds;  // what other parts registered, restored afterwards
    CCertManage& mgr = CCertManage::GetInstance();
};

// A minted RSA certificate with a chosen serial (hex).
qxtest::TestCert rsaCert(const std::string& serialHex, int64_t notAfterOffset = 365LL * 86400);

}  // namespace coretest
