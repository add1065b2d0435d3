/*
 * Gives a provider test its own module tree under a temporary home and points QX_MODULE_DIR at it.
 * A test calls plugin to place a provider module and its plugin.ini, then admin to open that same
 * copy and fetch its exports, and through them creates tokens before provision adds certificates.
 * Opened handles are collected in one list shared by the process, which TearDown closes after the
 * certificate cache has been emptied.
 */
#include "ProviderFixture.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "QXCertBase.h"

namespace provtest {

namespace {
std::vector<void*>& openHandles() {
    static std::vector<void*> handles;
    return handles;
}
}  // namespace

void ProviderTest::SetUp() {
    moduleDir = home.path() + "mod/";
    WRX_MakeDirs(moduleDir);
    WRX_MakeDirs(home.path() + "scratch");
    ASSERT_EQ(sh("cp " + qxtest::moduleDir() + "DADAVirazA5.so " + moduleDir), 0);
    setenv("QX_MODULE_DIR", moduleDir.c_str(), 1);
}

void ProviderTest::TearDown() {
    // The library's holders go first; then the handles the test opened.
    QX_CleanCertCache();
    for (void* h : openHandles()) dlclose(h);
    openHandles().clear();
}

std::string ProviderTest::plugin(const std::string& entry, const std::string& key, const std::string& builtName) {
    std::string dir = moduleDir + "QXCAVoZir/" + entry + "/";
    WRX_MakeDirs(dir);
    EXPECT_EQ(sh("cp " + qxtest::moduleDir() + builtName + " " + dir), 0);
    home.write("mod/QXCAVoZir/" + entry + "/plugin.ini", "[plugin]\n" + key + "=" + builtName + "\n");
    return dir + builtName;
}

ProvAdmin ProviderTest::admin(const std::string& modulePath) {
    ProvAdmin a;
    // Opening a path that is already loaded returns the same module instance, so tokens added here
    // are seen by the library. If loading fails, the test is marked failed and the function
    // pointers stay null; an export that is not found is null too.
    a.handle = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(a.handle, nullptr) << dlerror();
    if (!a.handle) return a;
    openHandles().push_back(a.handle);
    a.AddToken = (decltype(a.AddToken))dlsym(a.handle, "QXProv_AddToken");
    a.AddCert = (decltype(a.AddCert))dlsym(a.handle, "QXProv_AddCert");
    a.AddSeal = (decltype(a.AddSeal))dlsym(a.handle, "QXProv_AddSeal");
    a.Revoke = (decltype(a.Revoke))dlsym(a.handle, "QXProv_Revoke");
    a.SetMessage = (decltype(a.SetMessage))dlsym(a.handle, "QXProv_SetMessage");
    a.Counter = (decltype(a.Counter))dlsym(a.handle, "QXProv_Counter");
    a.SetActive = (decltype(a.SetActive))dlsym(a.handle, "QXProv_SetActive");
    a.AllowApp = (decltype(a.AllowApp))dlsym(a.handle, "QXProv_AllowApp");
    return a;
}

void ProviderTest::dialogPin(const std::string& pin) {
    std::string path = home.write("pin.txt", pin);
    // Restricts the file to its owner before the configuration names it.
    chmod(path.c_str(), 0600);
    home.setConfig("DADAVirazA5", "PinFile", path);
}

CertPair ProviderTest::makePair(qxtest::KeyType type, const std::string& signSerial, const std::string& encSerial,
                                const std::string& cn) {
    CertPair p;
    qxtest::CertSpec s;
    s.keyType = type;
    s.serialHex = signSerial;
    s.subject = {{"C", "CN"}, {"O", "QX Test"}, {"CN", cn}};
    p.sign = qxtest::makeCert(s);
    // Without an encryption serial, hasEnc stays false. Otherwise the second certificate copies
    // subject and key type and differs in serial and key usage.
    if (!encSerial.empty()) {
        qxtest::CertSpec e = s;
        e.serialHex = encSerial;
        e.keyUsage = "critical,keyEncipherment,dataEncipherment";
        p.enc = qxtest::makeCert(e);
        p.hasEnc = true;
    }
    return p;
}

void ProviderTest::provision(const ProvAdmin& a, const std::string& ukeySN, const CertPair& pair,
                             const std::string& extraJson, bool encKeyOnly) {
    ASSERT_TRUE(a.AddCert);
    // Missing parts are passed as empty strings, not null. With encKeyOnly the certificate is
    // empty but the key is still sent.
    std::string encCert = pair.hasEnc && !encKeyOnly ? pair.enc.pem() : std::string();
    std::string encKey = pair.hasEnc ? pair.enc.keyPem() : std::string();
    ASSERT_EQ(a.AddCert(ukeySN.c_str(), pair.sign.pem().c_str(), pair.sign.keyPem().c_str(), encCert.c_str(),
                        encKey.c_str(), extraJson.c_str()),
              0);
}

std::vector<Json::Value> ProviderTest::audit(const std::string& dir) {
    std::vector<Json::Value> lines;
    std::ifstream f(home.path() + "providers/" + dir + "/audit.log");
    std::string line;
    while (std::getline(f, line)) {
        Json::Value v;
        // Lines that are not JSON are dropped, and a log that does not exist yet gives an empty
        // vector, so its size can serve as a count.
        if (WRX_ParseJson(line, v)) lines.push_back(v);
    }
    return lines;
}

std::string ProviderTest::scratch(const std::string& name, const std::string& bytes) {
    return home.write("scratch/" + name, bytes);
}

int ProviderTest::sh(const std::string& cmd, std::string* out) { return qxtest::run(cmd + " 2>&1", out); }

}  // namespace provtest
