#include "EnumFixture.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "QXCertTools.h"
#include "QXUtils.h"
#include "WinCrypt.h"

namespace enumtest {

std::atomic<int> DoubleCert::live{0};
std::atomic<int> DoubleCert::inits{0};
std::atomic<int> DoubleCert::updates{0};

DoubleCert::DoubleCert(const DoubleSpec& spec) : m_spec(spec) {
    m_CertDriveType = spec.driveType;
    ++live;
}

DoubleCert::~DoubleCert() { --live; }

int DoubleCert::Init() {
    // Counted before the failure check, so a failing Init shows up in the counter too.
    ++inits;
    if (m_spec.initFails) return QX_ERR_NO_SIGN_CERT;
    int r = SetCertB64(m_spec.cert.b64(), true);
    if (r != 0) return r;
    if (!m_spec.ukeySN.empty()) SetUkeySN(m_spec.ukeySN);
    // Set last: if SetCertB64 fails, the serial and certificate getters keep answering
    // QX_ERR_NOT_INIT.
    m_isInit = true;
    return 0;
}

int DoubleCert::GetCertSN(std::string& certSN) {
    if (!m_isInit) return QX_ERR_NOT_INIT;
    certSN = m_CertSN;
    return 0;
}

int DoubleCert::GetSignCert(std::string& certB64) {
    if (!m_isInit) return QX_ERR_NOT_INIT;
    certB64 = m_SignCertB64;
    return 0;
}

int DoubleCert::GetUkeySerialNum(std::string& ukeySN) {
    // Answered from the spec, so it works before Init as well.
    if (m_spec.ukeySN.empty()) return QX_ERR_NOT_FOUND;
    ukeySN = m_spec.ukeySN;
    return 0;
}

int DoubleCert::UpdateDevice(const std::string& info, QXCertDriveType) {
    ++updates;
    devInfo = info;
    SetStatus(QX_CERT_STATUS_PRESENT);
    return 0;
}

int DoubleCert::GetProviderInfo(std::string& out, int what) {
    if (what == 1 && !m_spec.providerName.empty()) {
        out = m_spec.providerName;
        return 0;
    }
    return QXCertBase::GetProviderInfo(out, what);
}

Watchdog::Watchdog(int seconds) {
    // Started in the body, not the initialiser list: m_thread is declared before the mutex,
    // condition variable and flag that the thread uses, and these must exist first.
    m_thread = std::thread([this, seconds] {
        std::unique_lock<std::mutex> g(m_mutex);
        // The predicate is tested before waiting, so a destructor that runs before the thread gets
        // here is still noticed.
        if (!m_cv.wait_for(g, std::chrono::seconds(seconds), [this] { return m_done; })) {
            fprintf(stderr, "watchdog: the test did not finish (deadlock?)\n");
            std::abort();
        }
    });
}

Watchdog::~Watchdog() {
    {
        // The lock must be released before join, because the thread needs the mutex to return from
        // its wait.
        std::lock_guard<std::mutex> g(m_mutex);
        m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

bool WaitFor(const std::function<bool()>& cond, int ms) {
    // Only the sleeps count towards ms, not the time spent in cond. With ms = 12 cond is tried at
    // 0, 5 and 10, then once more after the loop at about 15; with ms = 0 it is tried once.
    for (int waited = 0; waited < ms; waited += 5) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

void EnumTest::SetUp() {
    SkfCertTest::SetUp();
    savedBackEnds = *QXGetBackEnds();
    home.setConfig("QXCertBase", "GMSKFName", "softskf.so");
    QX_CleanCertCache();
    QX_SetUKeyEventCallback(nullptr, nullptr);
    mgr.SetDisabledEntityCert(0);
    mgr.SetDisabledWaitSKFKeyEvent(0);
    mgr.SetIsEnabledCheckCert(0);
    WRX_SetLastError(0);
}

void EnumTest::TearDown() {
    // Must come before the live count is checked, since cached objects would otherwise count as
    // leaks.
    QX_CleanCertCache();
    QXUpdateBackEnds([this](QXCertBackEnds& b) { b = savedBackEnds; });
    EXPECT_EQ(DoubleCert::live.load(), 0) << "certificate objects left alive";
    SkfCertTest::TearDown();
}

qxtest::TestCert EnumTest::storeCert(const std::string& cn, const std::string& keyUsage,
                                     const qxtest::TestCert* issuer) {
    qxtest::CertSpec spec;
    spec.keyType = qxtest::KeyType::RSA2048;
    spec.subject = {{"C", "CN"}, {"O", "Store Org"}, {"CN", cn}};
    spec.keyUsage = keyUsage;
    return qxtest::makeCert(spec, issuer);
}

void EnumTest::addToStore(const qxtest::TestCert& cert, bool withKey) {
    // Named after the serial number, so certificates with different serials get separate key
    // containers.
    std::wstring container = WRX_Utf8ToWideChar("enum-" + cert.serialHex());
    ASSERT_EQ(0u, QXWin_ImportCertWithKey("MY", cert.der(), withKey ? cert.keyPem() : std::string(), container,
                                          L"QX Test CSP", AT_KEYEXCHANGE, PROV_RSA_FULL));
}

std::vector<std::string> EnumTest::listAll() {
    std::vector<std::string> sns;
    EXPECT_EQ(QX_GetAllCert(sns), 0);
    return sns;
}

QXCertBase* EnumTest::filed(const std::string& key) {
    // Guards the lookup only; the caller gets a borrowed pointer and must not delete it.
    CCertManage::ScopedLock g(mgr.Lock());
    return mgr.FindCert(key);
}

int EnumTest::driveTypeOf(const std::string& key) {
    CCertManage::ScopedLock g(mgr.Lock());
    QXCertBase* obj = mgr.FindCert(key);
    return obj ? (int)obj->GetCertDriveType() : -1;
}

int EnumTest::statusOf(const std::string& key) {
    // Held until the status is read, so the object is looked up and queried under one lock.
    CCertManage::ScopedLock g(mgr.Lock());
    CertInfoBase* info = CCertManage::GetCertInfoBase(mgr.FindCert(key));
    return info ? info->GetStatus() : -1;
}

std::vector<std::string> EnumTest::tokenMapKeys() {
    CCertManage::ScopedLock g(mgr.Lock());
    std::vector<std::string> keys;
    for (auto& e : mgr.UkeyCertMap()) keys.push_back(e.first);
    return keys;
}

void EnumTest::unplug(const std::string& serial) {
    std::string hex = WRX_CharToHex(serial);
    WRX_MakeDirs(home.path() + "unplugged");
    // The folder name is the serial in hex; the rename fails the test if no such token is plugged
    // in.
    ASSERT_EQ(0, std::rename((home.path() + "tokens/" + hex).c_str(), (home.path() + "unplugged/" + hex).c_str()));
}

void EnumTest::plugIn(const std::string& serial) {
    std::string hex = WRX_CharToHex(serial);
    ASSERT_EQ(0, std::rename((home.path() + "unplugged/" + hex).c_str(), (home.path() + "tokens/" + hex).c_str()));
}

void EnumTest::withApp(const std::string& serial, const std::function<void(HAPPLICATION)>& f,
                       const std::string& appName) {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ASSERT_EQ(d.SKF_ConnectDev(serial.c_str(), &dev), SAR_OK);
    ASSERT_EQ(d.SKF_OpenApplication(dev, appName.c_str(), &app), SAR_OK);
    ULONG retry = 0;
    ASSERT_EQ(d.SKF_VerifyPIN(app, USER_TYPE, skfcert::kUserPin, &retry), SAR_OK);
    f(app);
    d.SKF_CloseApplication(app);
    d.SKF_DisConnectDev(dev);
}

void EnumTest::withContainer(const std::string& serial, const std::string& conName,
                             const std::function<void(HCONTAINER)>& f) {
    withApp(serial, [&](HAPPLICATION app) {
        HCONTAINER con = nullptr;
        ASSERT_EQ(d.SKF_OpenContainer(app, conName.c_str(), &con), SAR_OK);
        f(con);
        d.SKF_CloseContainer(con);
    });
}

std::shared_ptr<CDriverHolder> EnumTest::skfHolder() {
    CCertManage::ScopedLock g(mgr.Lock());
    QXHolderVec& v = mgr.Holders(QX_DRIVER_SKF);
    // The returned shared_ptr is a copy, so the holder stays alive after the lock is released.
    return v.empty() ? nullptr : v.front();
}

}  // namespace enumtest
