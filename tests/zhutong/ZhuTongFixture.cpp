#include "ZhuTongFixture.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "MulTiCAVerify.h"
#include "QXUIHelper.h"
#include "QXUtils.h"
#include "WinCom.h"
#include "ZhuTongVoZirCert.h"

namespace zttest {
namespace {

std::string ModulePath() { return qxtest::moduleDir() + "MulTiCAVerify.so"; }

void* Module() {
    // Loaded on first use and kept for the life of the process. A failed load is remembered as
    // well: the null handle stays and no second attempt is made.
    static void* m = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    return m;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

}  // namespace

void ZhuTongTest::SetUp() {
    // The COM back-end registers itself with the manager when it is linked in; a test that
    // reaches it only through the manager links it here.
    volatile auto keep = &GetZhuTongLib;
    (void)keep;
    QXUIHelper::ResetForTest();
    // Every line goes to the log, so that a leaked PIN would show.
    home.setConfig("QXUtils", "LogLevel", "9");
    DialogPin("");
    m_tmpDir = home.path() + "tmp/";
    WRX_MakeDirs(m_tmpDir);
    chmod(m_tmpDir.c_str(), 0700);
    // The old value is copied because the pointer from getenv may become invalid with the setenv
    // below. The flag tells an unset variable from an empty one, so TearDown can restore either
    // state.
    if (const char* t = getenv("TMPDIR")) {
        m_hadTmp = true;
        m_oldTmp = t;
    }
    setenv("TMPDIR", m_tmpDir.c_str(), 1);
    ca = qxtest::makeCA(qxtest::KeyType::SM2, "ZhuTong Test CA");
    // Checked last, when everything that TearDown undoes is already in place; googletest runs
    // TearDown even after a fatal failure here.
    ASSERT_NE(Module(), nullptr) << dlerror();
}

void ZhuTongTest::TearDown() {
    if (m_hadTmp)
        setenv("TMPDIR", m_oldTmp.c_str(), 1);
    else
        unsetenv("TMPDIR");
    QXUIHelper::ResetForTest();
}

void ZhuTongTest::RegisterComponent() {
    // A failed ASSERT leaves only this helper, not the calling test, which continues unless it
    // checks for fatal failures itself.
    ASSERT_EQ(QXComRegisterServerModule(ModulePath().c_str(), FALSE), S_OK);
}

ZtKey ZhuTongTest::MakeKey(const std::string& index, const std::string& ukeySN, const std::string& pin, bool withEnc,
                           const std::string& sealsXml) {
    ZtKey k;
    k.index = index;
    k.ukeySN = ukeySN;
    k.pin = pin;
    k.sealsXml = sealsXml;
    qxtest::CertSpec s;
    s.keyType = qxtest::KeyType::SM2;
    s.subject = {{"C", "CN"}, {"O", "ZhuTong Test"}, {"CN", "Key " + index}};
    k.sign = qxtest::makeCert(s, &ca);
    // Without withEnc the member enc keeps an empty cert, which is how Provision knows to leave
    // the encryption entries out. Otherwise the second certificate has the same subject but its
    // own key usage.
    if (withEnc) {
        qxtest::CertSpec e = s;
        e.keyUsage = "critical,keyEncipherment,dataEncipherment";
        k.enc = qxtest::makeCert(e, &ca);
    }
    return k;
}

long ZhuTongTest::Provision(const ZtKey& key) {
    auto fn = reinterpret_cast<PFN_ZTMCA_ProvisionKey>(dlsym(Module(), "ZTMCA_ProvisionKey"));
    // -1 means that the module does not export the entry, so the component was never asked.
    if (!fn) return -1;
    Json::Value doc;
    doc["index"] = key.index;
    doc["ukeySN"] = key.ukeySN;
    doc["pin"] = key.pin;
    doc["signCert"] = key.sign.b64();
    doc["signKey"] = key.sign.keyPem();
    if (key.enc.cert) {
        doc["encCert"] = key.enc.b64();
        doc["encKey"] = key.enc.keyPem();
    }
    if (!key.sealsXml.empty()) doc["seals"] = key.sealsXml;
    doc["maxRetry"] = key.maxRetry;
    return fn(WRX_JsonWrite(doc).c_str());
}

long ZhuTongTest::RemoveKey(const std::string& index) {
    auto fn = reinterpret_cast<PFN_ZTMCA_RemoveKey>(dlsym(Module(), "ZTMCA_RemoveKey"));
    return fn ? fn(index.c_str()) : -1;
}

void ZhuTongTest::DialogPin(const std::string& pin) {
    if (pin.empty()) {
        // Nothing in the fixture creates this file, so there is no PIN to read and the dialog
        // counts as cancelled.
        home.setConfig("DADAVirazA5", "PinFile", home.path() + "no-pin-file");
        return;
    }
    std::string p = home.write("secrets/pin", pin + "\n");
    chmod(p.c_str(), 0600);
    home.setConfig("DADAVirazA5", "PinFile", p);
}

int ZhuTongTest::DialogsShown(const char* kind) const { return home.dialogsShown(kind); }

std::string ZhuTongTest::LogText() const {
    std::string all;
    QX_FlushLog();
    for (const std::string& name : WRX_EnumDir(home.path() + "log")) all += ReadFile(home.path() + "log/" + name);
    return all;
}

std::vector<std::string> ZhuTongTest::TempFilesLeft() const { return WRX_EnumDir(m_tmpDir); }

bool OpensslSm2Verify(const qxtest::TestCert& cert, const std::string& data, const std::string& derSig) {
    std::string dir = qxtest::scratchDir();
    cert.writePem(dir + "cert.pem");
    WriteFile(dir + "data.bin", data);
    WriteFile(dir + "sig.der", derSig);
    // With -rawin openssl hashes the input itself, so data must be the message and not its digest.
    // The distid enters the SM2 hash, so a signature made under another user ID does not verify.
    int rc = qxtest::run("openssl pkeyutl -verify -certin -inkey " + dir + "cert.pem -rawin -digest sm3 -pkeyopt "
                         "distid:1234567812345678 -in " + dir + "data.bin -sigfile " + dir + "sig.der 2>&1");
    qxtest::run("rm -rf " + dir);
    return rc == 0;
}

std::string OpensslSm2Encrypt(const qxtest::TestCert& cert, const std::string& data) {
    std::string dir = qxtest::scratchDir();
    cert.writePem(dir + "cert.pem");
    WriteFile(dir + "plain.bin", data);
    int rc = qxtest::run("openssl pkeyutl -encrypt -certin -inkey " + dir + "cert.pem -in " + dir +
                         "plain.bin -out " + dir + "cipher.der 2>&1");
    // An empty string stands for a failed openssl run.
    std::string out = rc == 0 ? ReadFile(dir + "cipher.der") : std::string();
    qxtest::run("rm -rf " + dir);
    return out;
}

std::string OpensslSm4EcbEncrypt(const std::string& key, const std::string& data) {
    std::string dir = qxtest::scratchDir();
    WriteFile(dir + "plain.bin", data);
    // -K takes the raw key in hex, so there is no password derivation and no salt header in the
    // output. Padding is always added: 16 bytes of data give 32 bytes of cipher text.
    int rc = qxtest::run("openssl enc -sm4-ecb -K " + WRX_CharToHex(key) + " -in " + dir + "plain.bin -out " + dir +
                         "cipher.bin 2>&1");
    std::string out = rc == 0 ? ReadFile(dir + "cipher.bin") : std::string();
    qxtest::run("rm -rf " + dir);
    return out;
}

}  // namespace zttest
