/*
 * Feeds the certificate manager with simulated devices and drivers and records what it does with
 * them. A test describes devices in devices(); when the manager runs a registered pass, the
 * present ones of that drive type become TestCertObjects and are handed to it. Driver holders come
 * from registered factories and log their loads. The logs are process-wide objects, each with its
 * own mutex, because event threads and tests may touch them at the same time. CoreTest installs
 * all this before a test; afterwards it empties the manager first, then checks the live counts and
 * puts the back-ends back.
 */
#include "CoreFixtures.h"

#include <cstdlib>
#include <fstream>
#include <memory>

#include <openssl/evp.h>

#include "QXUtils.h"

namespace coretest {

// ---------------------------------------------------------------------------------------
// Recorder
// ---------------------------------------------------------------------------------------
Recorder& recorder() {
    // A function-local static is built on first use, even with several threads calling, and is the
    // one instance that all test objects count in.
    static Recorder r;
    return r;
}

// Leaves live alone: an object that still exists will subtract itself later, so zeroing a count of
// 1 here would end at -1.
void Recorder::reset() {
    std::lock_guard<std::mutex> g(lock);
    signs.clear();
    updates = 0;
}

// Returns a copy made under the lock, so a test can walk it while other threads go on signing.
std::vector<SignCall> Recorder::signCalls() {
    std::lock_guard<std::mutex> g(lock);
    return signs;
}

// ---------------------------------------------------------------------------------------
// The certificate object
// ---------------------------------------------------------------------------------------
TestCertObject::TestCertObject(const CertSpec& spec) : m_spec(spec) {
    m_CertDriveType = spec.driveType;
    std::lock_guard<std::mutex> g(recorder().lock);
    ++recorder().live;
}

// Written out so that a copy is counted too. The destructor subtracts one for each object; with an
// implicit copy constructor, one original and one copy would end at -1 instead of 0.
TestCertObject::TestCertObject(const TestCertObject& other)
    : QXCertBase(other), CertInfoBase(other), m_spec(other.m_spec) {
    std::lock_guard<std::mutex> g(recorder().lock);
    ++recorder().live;
}

TestCertObject::~TestCertObject() {
    std::lock_guard<std::mutex> g(recorder().lock);
    --recorder().live;
}

// A configured initResult wins before anything is touched. m_isInit is set last, so an Init that
// fails on the certificate never marks the object as ready.
int TestCertObject::Init() {
    if (m_spec.initResult != 0) return m_spec.initResult;
    int r = SetCertB64(m_spec.cert.b64(), true);
    if (r != 0) return r;
    if (!m_spec.ukeySN.empty()) SetUkeySN(m_spec.ukeySN);
    m_DllName = m_spec.dllName;
    m_isInit = true;
    return 0;
}

int TestCertObject::GetCertSN(std::string& certSN) {
    if (!m_isInit) return QX_ERR_NOT_INIT;
    certSN = m_CertSN;
    return 0;
}

// Accepts whatever PIN it is given and leaves the retry count unwritten. The PIN is remembered and
// the object marked as verified.
int TestCertObject::VerifyPin(const std::string& pin, ULONG*) {
    m_IsVerifyPin = true;
    SetPin(pin);
    return 0;
}

int TestCertObject::VerifyPinByDlg(ULONG*) { return QX_UNFULFILLED_FUNC; }
int TestCertObject::ChangePinByDlg(ULONG*) { return QX_UNFULFILLED_FUNC; }

int TestCertObject::SignData(const std::string& data, int signType, const std::string& hashOid,
                             std::string& signatureB64) {
    {
        // Recorded before the checks, so refused calls show up in the log as well. The block
        // releases the lock before the signing work starts.
        std::lock_guard<std::mutex> g(recorder().lock);
        recorder().signs.push_back({m_CertSN, data, signType, hashOid});
    }
    if (!m_isInit) return QX_ERR_NOT_INIT;
    // The one type that is refused. Other types all get the same SHA-256 signature; hashOid is
    // recorded but does not choose the digest.
    if (signType == QX_SIGN_VERIFY_ONLY) return QX_ERR_SIGN_TYPE;
    EVP_PKEY* key = m_spec.cert.key.get();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = 0;
    // The call with a null buffer only asks for the size, for example 256 bytes for a 2048-bit RSA
    // key. The context is freed by its unique_ptr on each way out.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, (const unsigned char*)data.data(), data.size()) != 1)
        return QX_ERR_SIGN_FAILED;
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), (unsigned char*)&sig[0], &len, (const unsigned char*)data.data(), data.size()) != 1)
        return QX_ERR_SIGN_FAILED;
    // The second call stores the length really written, which for some key types is below the size
    // first reported.
    sig.resize(len);
    signatureB64 = WRX_Base64Encode(sig);
    return 0;
}

int TestCertObject::PriKeyDecrypt(const std::string&, std::string&) { return QX_UNFULFILLED_FUNC; }

int TestCertObject::GetSignCert(std::string& signCertB64) {
    if (!m_isInit) return QX_ERR_NOT_INIT;
    signCertB64 = m_SignCertB64;
    return 0;
}

// The output is assigned in either case; an empty certificate is what turns the result into an
// error.
int TestCertObject::GetEncryptCert(std::string& encCertB64) {
    encCertB64 = m_EncCertB64;
    return m_EncCertB64.empty() ? (int)QX_ERR_NO_CERT_OR_KEY : 0;
}

int TestCertObject::GetUkeySerialNum(std::string& ukeySN) {
    ukeySN = m_spec.ukeySN;
    return ukeySN.empty() ? (int)QX_ERR_NOT_IN_TOKEN : 0;
}

int TestCertObject::EnumUkeyFile(std::vector<std::string>&) { return QX_UNFULFILLED_FUNC; }
int TestCertObject::SetUkeyFile(const std::string&, const std::string&, int) { return QX_UNFULFILLED_FUNC; }
int TestCertObject::GetUkeyFile(const std::string&, std::string&) { return QX_UNFULFILLED_FUNC; }
int TestCertObject::DeleteUkeyFile(const std::string&) { return QX_UNFULFILLED_FUNC; }
int TestCertObject::UkeyUnlock(const std::string&, const std::string&, ULONG*) { return QX_UNFULFILLED_FUNC; }

int TestCertObject::GetDllName(std::string& dllName) {
    dllName = m_spec.dllName;
    return 0;
}

int TestCertObject::UkeyChangePin(const std::string&, const std::string&, ULONG*) { return QX_UNFULFILLED_FUNC; }

// Both arguments are ignored: the object is marked present and the call counted, which lets a test
// see that an update reached an object.
int TestCertObject::UpdateDevice(const std::string&, QXCertDriveType) {
    SetStatus(QX_CERT_STATUS_PRESENT);
    std::lock_guard<std::mutex> g(recorder().lock);
    ++recorder().updates;
    return 0;
}

int TestCertObject::VortaExpandByDlg(ULONG*) { return QX_UNFULFILLED_FUNC; }

int TestCertObject::GetProviderInfo(std::string& out, int what) {
    // Only request 1 with a configured name is answered here; the rest goes to the base class.
    if (m_spec.providerName.empty() || what != 1) return QXCertBase::GetProviderInfo(out, what);
    out = m_spec.providerName;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Devices and passes
// ---------------------------------------------------------------------------------------
Devices& devices() {
    static Devices d;
    return d;
}

// A second add under the same name replaces both the description and the presence.
void Devices::add(const std::string& name, const CertSpec& spec, bool isPresent) {
    std::lock_guard<std::mutex> g(lock);
    specs[name] = spec;
    present[name] = isPresent;
}

void Devices::setPresent(const std::string& name, bool isPresent) {
    std::lock_guard<std::mutex> g(lock);
    present[name] = isPresent;
}

int Devices::runs(int driveType) {
    std::lock_guard<std::mutex> g(lock);
    // Indexing creates a zero entry for a drive type that has not run yet, so this read can modify
    // the map and needs the lock.
    return passRuns[driveType];
}

namespace {
// Works in two steps: matching devices are copied under the lock, then filed after it is released,
// so the devices lock is not held during calls into the manager. The run is counted even when
// nothing matches, and an empty filter lets every serial through.
int FileDevices(CCertManage& mgr, int driveGroup, const std::string& serialFilter) {
    std::vector<CertSpec> found;
    {
        Devices& d = devices();
        std::lock_guard<std::mutex> g(d.lock);
        ++d.passRuns[driveGroup];
        for (auto& e : d.specs) {
            if (!d.present[e.first] || e.second.driveType != driveGroup) continue;
            if (!serialFilter.empty() && e.second.cert.serialHex() != serialFilter) continue;
            found.push_back(e.second);
        }
    }
    bool filed = false;
    for (const CertSpec& spec : found) {
        QXCertBase* obj = new TestCertObject(spec);
        if (mgr.InsertCertBaseMap(&obj, spec.devInfo) == 0) filed = true;
    }
    // One accepted object is enough for success; with none the pass reports that there is no
    // certificate.
    return filed ? 0 : (int)QX_ERR_NO_CERT_OR_KEY;
}
}  // namespace

void registerTestPasses() {
    QXUpdateBackEnds([](QXCertBackEnds& b) {
        // Starts from an empty set, which drops whatever was registered before. Of the three
        // passes only the CSP one honours the serial filter; the others file all their present
        // devices.
        b = QXCertBackEnds();
        b.passes[QX_DRIVE_CSP] = [](CCertManage& m, const std::string& f) { return FileDevices(m, QX_DRIVE_CSP, f); };
        b.passes[QX_DRIVE_SKF] = [](CCertManage& m, const std::string&) { return FileDevices(m, QX_DRIVE_SKF, ""); };
        b.passes[QX_DRIVE_ENTITYCA] = [](CCertManage& m, const std::string&) {
            return FileDevices(m, QX_DRIVE_ENTITYCA, "");
        };
    });
}

// ---------------------------------------------------------------------------------------
// Fake holders
// ---------------------------------------------------------------------------------------
HolderLog& holderLog() {
    static HolderLog l;
    return l;
}

void HolderLog::reset() {
    std::lock_guard<std::mutex> g(lock);
    loads.clear();
    tried.clear();
}

int HolderLog::loadCount(int kind) {
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (auto& l : loads) n += l.first == kind;
    return n;
}

namespace {
// Both provider kinds share the default tag, so a file named for "prov" loads for either.
const char* KindTag(int kind) {
    switch (kind) {
    case QX_DRIVER_SKF: return "skf";
    case QX_DRIVER_PKCS11: return "p11";
    case QX_DRIVER_SHEMI: return "whs";
    default: return "prov";
    }
}

// A provider prototype: its name comes from the DLL's content.
class TestProviderCert : public QXCertBase {
public:
    TestProviderCert(int kind, const std::string& name) : m_name(name) {
        // The driver kind is stored as a drive type, so the comparison with QX_DRIVE_MOBILESHIELD
        // below relies on both enumerations using the same number for it.
        m_CertDriveType = (QXCertDriveType)kind;
        std::lock_guard<std::mutex> g(recorder().lock);
        ++recorder().live;
    }
    ~TestProviderCert() override {
        std::lock_guard<std::mutex> g(recorder().lock);
        --recorder().live;
    }
    int GetProviderInfo(std::string& out, int what) override {
        if (m_name.empty()) return QX_ERR_NO_PROVIDER;
        std::string caType = m_CertDriveType == QX_DRIVE_MOBILESHIELD ? "1" : "0";
        // For a mobile shield named "P" this gives {"providerName":"P","CAType":1}; requests 1 and
        // 2 return the two parts alone.
        if (what == 0) out = "{\"providerName\":\"" + m_name + "\",\"CAType\":" + caType + "}";
        else if (what == 1) out = m_name;
        else if (what == 2) out = caType;
        else return QX_ERR_BAD_REQUEST;
        return 0;
    }
    // A prototype has no certificate behind it, so the remaining operations all answer that it is
    // not initialised.
    int Init() override { return QX_ERR_NOT_INIT; }
    int GetCertSN(std::string&) override { return QX_ERR_NOT_INIT; }
    int VerifyPin(const std::string&, ULONG*) override { return QX_ERR_NOT_INIT; }
    int VerifyPinByDlg(ULONG*) override { return QX_ERR_NOT_INIT; }
    int ChangePinByDlg(ULONG*) override { return QX_ERR_NOT_INIT; }
    int SignData(const std::string&, int, const std::string&, std::string&) override { return QX_ERR_NOT_INIT; }
    int PriKeyDecrypt(const std::string&, std::string&) override { return QX_ERR_NOT_INIT; }
    int GetSignCert(std::string&) override { return QX_ERR_NOT_INIT; }
    int GetEncryptCert(std::string&) override { return QX_ERR_NOT_INIT; }
    int GetUkeySerialNum(std::string&) override { return QX_ERR_NOT_INIT; }
    int EnumUkeyFile(std::vector<std::string>&) override { return QX_ERR_NOT_INIT; }
    int SetUkeyFile(const std::string&, const std::string&, int) override { return QX_ERR_NOT_INIT; }
    int GetUkeyFile(const std::string&, std::string&) override { return QX_ERR_NOT_INIT; }
    int DeleteUkeyFile(const std::string&) override { return QX_ERR_NOT_INIT; }
    int UkeyUnlock(const std::string&, const std::string&, ULONG*) override { return QX_ERR_NOT_INIT; }
    int GetDllName(std::string&) override { return QX_ERR_NOT_INIT; }
    int UkeyChangePin(const std::string&, const std::string&, ULONG*) override { return QX_ERR_NOT_INIT; }
    int UpdateDevice(const std::string&, QXCertDriveType) override { return QX_ERR_NOT_INIT; }
    int VortaExpandByDlg(ULONG*) override { return QX_ERR_NOT_INIT; }

private:
    std::string m_name;
};
}  // namespace

FakeHolder::FakeHolder(int kind) : CDriverHolder(kind) {
    std::lock_guard<std::mutex> g(holderLog().lock);
    ++holderLog().live;
}

FakeHolder::~FakeHolder() {
    // Has to come first: the thread uses the members, and destroying a std::thread that is still
    // joinable ends the process.
    stopThread();
    std::lock_guard<std::mutex> g(holderLog().lock);
    --holderLog().live;
}

int FakeHolder::Load(const std::string& dllPath) {
    {
        std::lock_guard<std::mutex> g(holderLog().lock);
        // Logged before the checks, so tried also holds the loads that fail, while loads gets the
        // successful ones only.
        holderLog().tried.push_back({GetKind(), dllPath});
    }
    std::string full = !dllPath.empty() && dllPath[0] == '/' ? dllPath : WRX_GetModuleDir() + dllPath;
    // Lower-casing makes the tag match in any case, and only the base name counts: an SKF holder
    // refuses "skf/libp11.so".
    std::string base = WRX_Lower(WRX_GetBaseName(dllPath));
    if (dllPath.empty() || !WRX_Exists(full) || base.find(KindTag(GetKind())) == std::string::npos)
        return QX_ERR_NOT_INIT;
    // Keeps the path as given, not the resolved one; CreateProviderCert resolves it again.
    m_path = dllPath;
    std::lock_guard<std::mutex> g(holderLog().lock);
    holderLog().loads.push_back({GetKind(), dllPath});
    return 0;
}

void FakeHolder::Unload() { stopThread(); }

QXCertBase* FakeHolder::CreateProviderCert() {
    if (GetKind() != QX_DRIVER_MOBILESHIELD && GetKind() != QX_DRIVER_ENTITYCA) return nullptr;
    std::string full = m_path[0] == '/' ? m_path : WRX_GetModuleDir() + m_path;
    std::string name = WRX_ReadAll(full);
    // Without a line break find gives npos and the whole content is the name; "A\nB" gives "A".
    name = name.substr(0, name.find('\n'));
    return new TestProviderCert(GetKind(), name);
}

int FakeHolder::SetKeyEventCallback(QXKeyEventCallback callback, void* user) {
    // The old thread must be joined first, since assigning to a joinable std::thread ends the
    // process. A null callback therefore simply stops the events.
    stopThread();
    if (!callback) return 0;
    m_callback = callback;
    m_user = user;
    m_stop = false;
    // Set before the thread starts, so IsEventThreadRunning is already true when this call
    // returns.
    m_running = true;
    m_thread = std::thread([this] {
        for (;;) {
            ULONG event = 0;
            {
                std::unique_lock<std::mutex> g(m_mutex);
                // The predicate covers spurious wake-ups and events queued before the wait began.
                // A stop request takes precedence over events still waiting.
                m_cv.wait(g, [this] { return m_stop || !m_events.empty(); });
                if (m_stop) break;
                event = m_events.front();
                m_events.erase(m_events.begin());
                m_inCallback = true;
            }
            // Runs without m_mutex, so fire can queue more events during the callback. A non-zero
            // result ends the thread, which stays joinable until stopThread.
            int r = m_callback("dev1", 4, event, m_user, &m_path);
            m_inCallback = false;
            ++m_callbacksDone;
            if (r != 0) break;
        }
        m_running = false;
    });
    return 0;
}

// Events fired while no thread runs do not survive: SetKeyEventCallback goes through stopThread,
// which clears the queue.
void FakeHolder::fire(ULONG event) {
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_events.push_back(event);
    }
    m_cv.notify_all();
}

void FakeHolder::stopThread() {
    {
        std::lock_guard<std::mutex> g(m_mutex);
        // Changed under the mutex so that the thread cannot miss it between testing the predicate
        // and going to sleep.
        m_stop = true;
    }
    m_cv.notify_all();
    // Waits for a callback in progress, so this must not be called from the callback itself or
    // while holding a lock the callback needs.
    if (m_thread.joinable()) m_thread.join();
    m_running = false;
    std::lock_guard<std::mutex> g(m_mutex);
    m_events.clear();
    // Cleared after the join, so that a later SetKeyEventCallback can start a new thread.
    m_stop = false;
}

void registerFakeHolders() {
    for (int kind : {QX_DRIVER_SKF, QX_DRIVER_PKCS11, QX_DRIVER_SHEMI, QX_DRIVER_MOBILESHIELD, QX_DRIVER_ENTITYCA})
        QXRegisterDriverHolder(kind, [kind] { return std::unique_ptr<CDriverHolder>(new FakeHolder(kind)); });
}

// ---------------------------------------------------------------------------------------
// Fixture
// ---------------------------------------------------------------------------------------
void CoreTest::SetUp() {
    moduleDir = home.path() + "module/";
    WRX_MakeDirs(moduleDir);
    setenv("QX_MODULE_DIR", moduleDir.c_str(), 1);
    // Has to be copied before registerTestPasses replaces the set, or TearDown would restore the
    // test passes.
    savedBackEnds = *QXGetBackEnds();
    registerFakeHolders();
    // Only the test's own back-ends: every test starts from the same set.
    registerTestPasses();
    recorder().reset();
    holderLog().reset();
    {
        Devices& d = devices();
        std::lock_guard<std::mutex> g(d.lock);
        d.specs.clear();
        d.present.clear();
        d.passRuns.clear();
    }
    QX_CleanCertCache();
    // The manager is shared by the whole process, so its callback and switches are reset in case
    // an earlier test changed them.
    QX_SetUKeyEventCallback(nullptr, nullptr);
    mgr.SetDisabledEntityCert(0);
    mgr.SetDisabledWaitSKFKeyEvent(0);
    mgr.SetIsEnabledCheckCert(0);
    WRX_SetLastError(0);
}

void CoreTest::TearDown() {
    // The manager must let go of its objects and holders before the live counts below are compared
    // with 0.
    QX_CleanCertCache();
    EXPECT_EQ(recorder().live, 0) << "certificate objects left alive";
    {
        std::lock_guard<std::mutex> g(holderLog().lock);
        EXPECT_EQ(holderLog().live, 0) << "driver holders left alive";
    }
    QXUpdateBackEnds([this](QXCertBackEnds& b) { b = savedBackEnds; });
    for (auto& f : QXDefaultDriverHolders()) QXRegisterDriverHolder(f.first, f.second);
}

std::string CoreTest::moduleFile(const std::string& rel, const std::string& text) {
    return home.write("module/" + rel, text);
}

// For example, folder "f", entry "e", key "k" and dll "a.so" write module/f/e/plugin.ini with the
// line k=a.so, and module/f/e/a.so beside it. The result is that of writing the dll.
std::string CoreTest::plugin(const std::string& folder, const std::string& entry, const std::string& key,
                             const std::string& dll, const std::string& dllText) {
    home.write("module/" + folder + "/" + entry + "/plugin.ini", "[plugin]\n" + key + "=" + dll + "\n");
    return moduleFile(folder + "/" + entry + "/" + dll, dllText);
}

std::vector<std::pair<std::string, bool>> CoreTest::holders(int kind) {
    CCertManage::ScopedLock g(mgr.Lock());
    std::vector<std::pair<std::string, bool>> out;
    for (auto& h : mgr.Holders(kind)) out.push_back({h->GetDllPath(), h->m_inUse});
    return out;
}

// Gives null for an index past the end or a holder of another class. The lock ends with the call,
// so the pointer is good only as long as the manager keeps that holder.
FakeHolder* CoreTest::fakeHolder(int kind, size_t index) {
    CCertManage::ScopedLock g(mgr.Lock());
    QXHolderVec& v = mgr.Holders(kind);
    return index < v.size() ? dynamic_cast<FakeHolder*>(v[index].get()) : nullptr;
}

qxtest::TestCert rsaCert(const std::string& serialHex, int64_t notAfterOffset) {
    qxtest::CertSpec spec;
    spec.keyType = qxtest::KeyType::RSA2048;
    spec.serialHex = serialHex;
    spec.notAfterOffset = notAfterOffset;
    // An expired certificate needs a start before its end, so it is moved one day ahead of it: an
    // offset of -3600 gives -90000.
    if (notAfterOffset < 0) spec.notBeforeOffset = notAfterOffset - 86400;
    spec.subject = {{"C", "CN"}, {"O", "QX Test"}, {"CN", "Core " + serialHex}};
    return qxtest::makeCert(spec);
}

}  // namespace coretest
