/*
 * Supplies the scripted token and the fixture behind the CSP tests. The token answers from fields
 * a test can set and writes each operation to a shared log, from which the test reads what the
 * store object asked for. The fixture creates a CA, issues certificates from it and imports them
 * into the MY store, where the object under test finds them by serial. Results are then checked by
 * the openssl command on files in a scratch folder. SetUp has to run first, because it provides
 * that folder, the CA and the replacement sleep function.
 */
#include "CspFixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "QXUtils.h"

namespace csptest {

const wchar_t* kProvider = L"QX Test CSP";

// Compares whole entries, so calls logged with their arguments have to be counted with them:
// GetPINInfo with type 1 is found as "GetPINInfo:1".
int TokenLog::count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// The token counts as initialised from the start, so an Init entry in the log comes from the code
// under test. The log is shared and can still be read after the token is gone.
FakeToken::FakeToken(QXCertDriveType type, const std::string& certSN, const std::string& signCert,
                     const std::string& encCert, std::shared_ptr<TokenLog> log)
    : m_log(std::move(log)) {
    m_CertDriveType = type;
    m_CertSN = certSN;
    m_SignCertB64 = signCert;
    m_EncCertB64 = encCert;
    m_UkeySN = "TOKEN-SN-1";
    m_DllName = "softtoken.so";
    m_isInit = true;
}

FakeToken::~FakeToken() {
    // Lets a test see when the owner deletes the token; the variable pointed to must outlive it.
    if (destroyed) *destroyed = 1;
}

int FakeToken::Init() {
    m_log->calls.push_back("Init");
    return 0;
}

int FakeToken::GetCertSN(std::string& certSN) {
    m_log->calls.push_back("GetCertSN");
    if (m_CertSN.empty()) return 25010;
    certSN = m_CertSN;
    return 0;
}

int FakeToken::VerifyPin(const std::string& p, ULONG* retry) {
    m_log->calls.push_back("VerifyPin");
    if (p == pin) return 0;
    // The tries are written only after a wrong PIN, and the caller may pass null. The value is
    // whatever the test set and does not count down.
    if (retry) *retry = remain;
    return 20009;
}

int FakeToken::PriKeyDecryptByP1(const std::string&, const std::string&, const std::string&, const std::string&,
                                 std::string& plain) {
    m_log->calls.push_back("PriKeyDecryptByP1");
    // On a scripted failure the output keeps its old content.
    if (decryptP1Result == 0) plain = decryptP1Plain;
    return decryptP1Result;
}

int FakeToken::GetSignCert(std::string& out) {
    m_log->calls.push_back("GetSignCert");
    if (m_SignCertB64.empty()) return 10019;
    out = m_SignCertB64;
    return 0;
}

int FakeToken::GetEncryptCert(std::string& out) {
    m_log->calls.push_back("GetEncryptCert");
    if (m_EncCertB64.empty()) return 10019;
    out = m_EncCertB64;
    return 0;
}

int FakeToken::GetUkeySerialNum(std::string& out) {
    m_log->calls.push_back("GetUkeySerialNum");
    out = m_UkeySN;
    return 0;
}

int FakeToken::EnumUkeyFile(std::vector<std::string>& titles) {
    m_log->calls.push_back("EnumUkeyFile");
    titles.clear();
    for (auto& f : m_files) titles.push_back(f.first);
    return 0;
}

int FakeToken::SetUkeyFile(const std::string& title, const std::string& content, int) {
    m_log->calls.push_back("SetUkeyFile");
    // Writing an existing title replaces its content.
    m_files[title] = content;
    return 0;
}

int FakeToken::GetUkeyFile(const std::string& title, std::string& content) {
    m_log->calls.push_back("GetUkeyFile");
    auto it = m_files.find(title);
    if (it == m_files.end()) return 35001;
    content = it->second;
    return 0;
}

int FakeToken::DeleteUkeyFile(const std::string& title) {
    m_log->calls.push_back("DeleteUkeyFile");
    return m_files.erase(title) ? 0 : 35001;
}

int FakeToken::UkeyUnlock(const std::string&, const std::string&, ULONG* retry) {
    m_log->calls.push_back("UkeyUnlock");
    // Reads through the pointer, so the caller must pass one that already holds 65535. Here it is
    // overwritten with 7, while UkeyChangePin leaves the preset, which lets tests tell a reported
    // count from an unreported one.
    EXPECT_EQ(65535u, *retry) << "the store object presets the tries";
    *retry = 7;
    return 0;
}

int FakeToken::GetDllName(std::string& out) {
    m_log->calls.push_back("GetDllName");
    out = m_DllName;
    return 0;
}

int FakeToken::UkeyChangePin(const std::string&, const std::string&, ULONG* retry) {
    m_log->calls.push_back("UkeyChangePin");
    EXPECT_EQ(65535u, *retry) << "the store object presets the tries";
    return 0;
}

int FakeToken::UpdateDevice(const std::string& devInfo, QXCertDriveType type) {
    m_log->calls.push_back("UpdateDevice:" + devInfo + ":" + std::to_string((int)type));
    return 0;
}

int FakeToken::GetPINInfo(ULONG pinType, ULONG* maxRetry, ULONG* remainRetry, int* isDefault) {
    m_log->calls.push_back("GetPINInfo:" + std::to_string(pinType));
    // A scripted failure returns before the outputs are touched.
    if (pinInfoResult != 0) return pinInfoResult;
    *maxRetry = 6;
    *remainRetry = remain;
    *isDefault = 0;
    return 0;
}

int FakeToken::GetContainerName(int isSign, std::string& name) {
    m_log->calls.push_back("GetContainerName");
    name = isSign ? "SignCon" : "EncCon";
    return 0;
}

// ---------------------------------------------------------------------------------------

namespace {
void RecordSleep(unsigned int ms) { CspTest::sleeps().push_back(ms); }
}  // namespace

std::vector<unsigned int>& CspTest::sleeps() {
    // One list serves all tests in the process, so SetUp empties it before installing the
    // recorder.
    static std::vector<unsigned int> s;
    return s;
}

void CspTest::SetUp() {
    m_scratch = home.path() + "scratch/";
    WRX_MakeDirs(m_scratch);
    // Every line goes to the log, so that a leaked PIN or plain text would show.
    home.setConfig("QXUtils", "LogLevel", "9");
    // Restarts end and start nothing of this machine, and do not wait.
    home.setConfig("QXCertBase", "NeedCloseDriver", "qxcsp-no-such-process");
    sleeps().clear();
    CSP_SetSleepFunction(&RecordSleep);
    // No dialog may wait for a terminal.
    home.setConfig("DADAVirazA5", "PinFile", home.path() + "no-pin-file");
    ca = qxtest::makeCA(qxtest::KeyType::RSA2048, "CSP Test CA");
}

// Takes the recorder out again, so code run after the test does not add to the list.
void CspTest::TearDown() { CSP_SetSleepFunction(nullptr); }

qxtest::TestCert CspTest::rsaCert(const std::string& cn, const std::string& digest, const std::string& keyUsage,
                                  int64_t notBefore, int64_t notAfter, const std::string& serial) {
    qxtest::CertSpec s;
    s.keyType = qxtest::KeyType::RSA2048;
    s.subject = {{"C", "CN"}, {"O", "QX CSP Test"}, {"CN", cn}};
    s.signDigest = digest;
    s.keyUsage = keyUsage;
    s.notBefore = notBefore;
    s.notAfter = notAfter;
    s.serialHex = serial;
    return qxtest::makeCert(s, &ca);
}

// Without the key an empty PEM text is passed. A failed assertion in this helper ends only the
// helper, and the test goes on unless it checks for fatal failures.
void CspTest::import(const qxtest::TestCert& cert, const std::wstring& container, bool withKey) {
    ASSERT_EQ(0u, QXWin_ImportCertWithKey("MY", cert.der(), withKey ? cert.keyPem() : std::string(), container,
                                          kProvider, AT_KEYEXCHANGE, PROV_RSA_FULL));
}

qxtest::TestCert CspTest::signer(const std::wstring& container, const std::string& digest) {
    qxtest::TestCert c = rsaCert("Store Signer", digest);
    import(c, container);
    return c;
}

std::unique_ptr<ProbeCSP> CspTest::initObject(const qxtest::TestCert& cert) {
    // The object is given only the serial, so the certificate must be in the store before this
    // call. A failed Init is reported, but the object is still returned.
    std::unique_ptr<ProbeCSP> obj(new ProbeCSP(cert.serialHex()));
    EXPECT_EQ(0, obj->Init());
    return obj;
}

void CspTest::removeFromMy(const qxtest::TestCert& cert) {
    HCERTSTORE st = CertOpenSystemStoreW(0, L"MY");
    ASSERT_NE(nullptr, st);
    std::string der = cert.der();
    PCCERT_CONTEXT c = nullptr;
    bool removed = false;
    // The enumeration frees the context passed back to it, so the loop itself releases nothing.
    while ((c = CertEnumCertificatesInStore(st, c)) != nullptr) {
        if (std::string(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded) == der) {
            // Deleting frees the context whether or not it succeeds, so the loop must end here and
            // not use it again.
            removed = CertDeleteCertificateFromStore(c) != 0;
            break;
        }
    }
    // Closed before the assertion, which would otherwise return with the store still open.
    CertCloseStore(st, 0);
    ASSERT_TRUE(removed);
}

void CspTest::faults(const std::wstring& container, const std::string& json) {
    ASSERT_EQ(0u, QXWin_SetContainerFaults(container, kProvider, json));
}

void CspTest::setPin(const std::wstring& container, const std::string& pin) {
    ASSERT_EQ(0u, QXWin_SetContainerPin(container, kProvider, pin));
}

std::string CspTest::put(const std::string& name, const std::string& bytes) {
    std::ofstream f(m_scratch + name, std::ios::binary | std::ios::trunc);
    f << bytes;
    return m_scratch + name;
}

// A missing file reads as an empty string, not as an error.
std::string CspTest::read(const std::string& name) const {
    std::ifstream f(m_scratch + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int CspTest::sh(const std::string& cmd, std::string* out) const {
    // Runs inside the scratch folder, so commands can use bare file names, and error output is
    // merged into the captured text.
    return qxtest::run("cd '" + m_scratch + "' && " + cmd + " 2>&1", out);
}

bool CspTest::opensslVerifyRaw(const qxtest::TestCert& cert, const std::string& data, const std::string& signature,
                               const std::string& digest) {
    cert.writePem(file("cert.pem"));
    put("data.bin", data);
    put("sig.bin", signature);
    std::string out;
    if (sh("openssl x509 -in cert.pem -pubkey -noout > pub.pem", &out) != 0) {
        ADD_FAILURE() << out;
        return false;
    }
    int rc = sh("openssl dgst -" + digest + " -verify pub.pem -signature sig.bin data.bin", &out);
    // Both the exit code and the printed verdict must agree.
    return rc == 0 && out.find("Verified OK") != std::string::npos;
}

bool CspTest::opensslCmsVerify(const std::string& p7Der, const std::string& content, std::string* signedContent) {
    put("p7.der", p7Der);
    // Skips the check of the certificate chain, since the test CA is not a known root; the
    // signature itself is still verified. Binary mode keeps line endings from being converted.
    std::string cmd = "openssl cms -verify -inform DER -in p7.der -binary -noverify -out out.bin";
    // Content is passed only for detached signatures. Empty content means the message carries its
    // own, which can be read back through signedContent.
    if (!content.empty()) {
        put("content.bin", content);
        cmd += " -content content.bin";
    }
    std::string out;
    int rc = sh(cmd, &out);
    if (rc != 0) {
        ADD_FAILURE() << out;
        return false;
    }
    if (signedContent) *signedContent = read("out.bin");
    return true;
}

std::string CspTest::logText() const { return WRX_ReadAll(QX_GetLogFilePath()); }

}  // namespace csptest
