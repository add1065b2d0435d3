#include "SkfCertFixture.h"
#include "SoftTokenProvision.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <json/json.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "QXUIHelper.h"
#include "SKFRsaKeys.h"
#include "QXUtils.h"

namespace skfcert {

// These PINs and the try limit are given to each application that provision creates; administrator
// and user get the same limit.
const char* kAdminPin = "admin-8888";
const char* kUserPin = "user-123456";
const ULONG kTries = 6;

namespace {

// Set when the device is created and used again to authenticate to it, so both calls must take the
// same key.
const BYTE kDevKey[16] = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};




}  // namespace

const Driver& driver() {
    static std::once_flag once;
    static Driver* drv = new Driver;   // the module stays loaded for the process
    std::call_once(once, [] { softskfLoad(qxtest::moduleDir() + "softskf.so", *drv); });
    return *drv;
}

void SkfCertTest::SetUp() {
    // Has to come first: without the module the next line would call through an entry that was
    // never filled in.
    ASSERT_NE(d.module, nullptr) << dlerror();
    ASSERT_EQ(d.Control("{\"clearFaults\": true, \"clearLog\": true, \"callLog\": true}"), SAR_OK);
    ASSERT_EQ(method.Load("softskf.so"), SAR_OK);
    // The flags belong to the class and outlive a test, so one left cleared would change how the
    // next test repeats its PIN request.
    for (int i = 0; i < SKF_PIN_OP_COUNT; ++i) CSKFCert::RetryFlag(static_cast<SKFPinOp>(i)).store(true);
    QXUIHelper::ResetForTest();
    // Every line goes to the log, so that a leaked PIN would show.
    home.setConfig("QXUtils", "LogLevel", "9");
    // No dialog may wait for a terminal: without a PIN file it is cancelled.
    home.setConfig("DADAVirazA5", "PinFile", home.path() + "no-pin-file");
    ca = qxtest::makeCA(qxtest::KeyType::SM2, "Token Test CA");
}

void SkfCertTest::TearDown() {
    // The module stays loaded, so faults that were not used up would otherwise hit the next test.
    d.Control("{\"clearFaults\": true, \"callLog\": false, \"clearLog\": true}");
    QXUIHelper::ResetForTest();
}

std::map<std::string, ConCerts> SkfCertTest::provision(const std::string& serial, const std::vector<AppSpec>& apps) {
    std::map<std::string, ConCerts> out;
    EXPECT_EQ(d.CreateDevice(serial.c_str(), "Token", kDevKey), SAR_OK);
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(d.SKF_ConnectDev(serial.c_str(), &dev), SAR_OK);
    EXPECT_EQ(qxtest::softskfDevAuth(d, dev, kDevKey), SAR_OK);
    for (const AppSpec& as : apps) {
        HAPPLICATION app = nullptr;
        EXPECT_EQ(d.SKF_CreateApplication(dev, as.name.c_str(), kAdminPin, kTries, kUserPin, kTries,
                                          SECURE_ANYONE_ACCOUNT, &app),
                  SAR_OK);
        ULONG retry = 0;
        EXPECT_EQ(d.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), SAR_OK);
        for (const ConSpec& cs : as.cons) {
            HCONTAINER con = nullptr;
            EXPECT_EQ(d.SKF_CreateContainer(app, cs.name.c_str(), &con), SAR_OK);
            ConCerts cc;
            qxtest::CertSpec spec;
            spec.subject = {{"C", "CN"}, {"O", "Token Org"}, {"CN", "Holder " + cs.name}};
            if (cs.signCert || cs.bareKey) {
                if (cs.key == KeyKind::SM2) {
                    ECCPUBLICKEYBLOB blob;
                    std::memset(&blob, 0, sizeof blob);
                    EXPECT_EQ(d.SKF_GenECCKeyPair(con, SGD_SM2_1, &blob), SAR_OK);
                    spec.key = qxtest::sm2KeyFromBlob(blob);
                    cc.signPubBlob.assign(reinterpret_cast<const char*>(&blob), sizeof blob);
                } else {
                    RSAPUBLICKEYBLOB blob;
                    std::memset(&blob, 0, sizeof blob);
                    EXPECT_EQ(d.SKF_GenRSAKeyPair(con, 1024, &blob), SAR_OK);
                    spec.key = qxtest::PKeyPtr(skfrsa::publicKey(blob), qxtest::PKeyFree());
                    cc.signPubBlob.assign(reinterpret_cast<const char*>(&blob), sizeof blob);
                }
            }
            if (cs.signCert && !cs.bareKey) {
                cc.sign = qxtest::makeCert(spec, &ca);
                std::string der = cc.sign.der();
                EXPECT_EQ(d.SKF_ImportCertificate(con, TRUE, reinterpret_cast<const BYTE*>(der.data()),
                                                  static_cast<ULONG>(der.size())),
                          SAR_OK);
            }
            if (cs.encCert && !cs.bareKey) {
                qxtest::CertSpec es = spec;
                es.key = nullptr;
                es.keyType = cs.key == KeyKind::SM2 ? qxtest::KeyType::SM2 : qxtest::KeyType::RSA1024;
                es.keyUsage = "critical,keyEncipherment,dataEncipherment";
                cc.enc = qxtest::makeCert(es, &ca);
                std::string der = cc.enc.der();
                EXPECT_EQ(d.SKF_ImportCertificate(con, FALSE, reinterpret_cast<const BYTE*>(der.data()),
                                                  static_cast<ULONG>(der.size())),
                          SAR_OK);
            }
            d.SKF_CloseContainer(con);
            out[cs.name] = cc;
        }
        d.SKF_CloseApplication(app);
    }
    d.SKF_DisConnectDev(dev);
    clearCalls();
    return out;
}

std::unique_ptr<ProbeCert> SkfCertTest::makeCert(const std::string& devName, const std::string& app,
                                                 const std::string& con) {
    return std::unique_ptr<ProbeCert>(new ProbeCert(&method, devName, app, con));
}

// Replaces the missing PIN file that SetUp names, after which a dialog finds an answer. An empty
// newPin leaves the setting for the new PIN as it was.
void SkfCertTest::dialogPin(const std::string& pin, const std::string& newPin) {
    std::string p = home.write("secrets/pin", pin + "\n");
    chmod(p.c_str(), 0600);
    home.setConfig("DADAVirazA5", "PinFile", p);
    if (!newPin.empty()) {
        std::string n = home.write("secrets/newpin", newPin + "\n");
        chmod(n.c_str(), 0600);
        home.setConfig("DADAVirazA5", "NewPinFile", n);
    }
}

int SkfCertTest::dialogsShown(const char* kind) const { return home.dialogsShown(kind); }

// Tells "not called", which is 0, from "could not be read", which is -1, so that a test expecting
// 0 calls fails when the log is unreadable. The first request asks for the length and the second
// fetches the text.
int SkfCertTest::calls(const std::string& fn) const {
    ULONG len = 0;
    if (d.GetCallLog(nullptr, &len) != SAR_OK || len == 0) return -1;
    std::string buf(len, '\0');
    if (d.GetCallLog(&buf[0], &len) != SAR_OK) return -1;
    // Cuts the buffer at the first zero byte, as the JSON parser should not see the terminator or
    // unused space.
    buf.resize(std::strlen(buf.c_str()));
    Json::Value v;
    if (!WRX_ParseJson(buf, v) || !v.isObject()) return -1;
    const Json::Value& counts = v["counts"];
    if (!counts.isObject() || !counts.isMember(fn)) return 0;
    return counts[fn].isInt() ? counts[fn].asInt() : -1;
}

// Clears the log only; planted faults stay in force.
void SkfCertTest::clearCalls() const { d.Control("{\"clearLog\": true}"); }

void SkfCertTest::fault(const std::string& fn, ULONG code, int count, int skip) const {
    Json::Value f;
    f["fn"] = fn;
    // Keeps the code unsigned and gives the JSON value a definite number type, whatever type ULONG
    // is.
    f["code"] = static_cast<Json::UInt>(code);
    f["count"] = count;
    f["skip"] = skip;
    Json::Value c;
    c["faults"].append(f);
    ASSERT_EQ(d.Control(WRX_JsonWrite(c).c_str()), SAR_OK);
}

void SkfCertTest::pullOut(const std::string& serial) const {
    std::string dir = home.path() + "tokens/" + WRX_CharToHex(serial);
    // Needed because rm -f also succeeds on a path that is not there, so a mistyped serial would
    // pass as a token taken away. The directory is named by the serial in hex: T1 becomes 5431.
    ASSERT_TRUE(WRX_Exists(dir)) << dir;
    ASSERT_EQ(qxtest::run("rm -rf '" + dir + "'"), 0);
}

std::string SkfCertTest::logText() const { return WRX_ReadAll(QX_GetLogFilePath()); }

// Reads the count over a connection of its own and without trying a PIN, so asking costs no
// attempt. The result stays 0xFFFF if a step fails.
ULONG SkfCertTest::userTries(const std::string& serial, const std::string& appName) const {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ULONG maxTries = 0, remain = 0xFFFF;
    BOOL isDefault = FALSE;
    if (d.SKF_ConnectDev(serial.c_str(), &dev) == SAR_OK) {
        if (d.SKF_OpenApplication(dev, appName.c_str(), &app) == SAR_OK) {
            d.SKF_GetPINInfo(app, USER_TYPE, &maxTries, &remain, &isDefault);
            d.SKF_CloseApplication(app);
        }
        d.SKF_DisConnectDev(dev);
    }
    return remain;
}

// Lists the containers over a separate connection. An empty list can mean that there are none or
// that a step failed.
std::vector<std::string> SkfCertTest::containersOn(const std::string& serial, const std::string& appName) const {
    std::vector<std::string> names;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    if (d.SKF_ConnectDev(serial.c_str(), &dev) != SAR_OK) return names;
    if (d.SKF_OpenApplication(dev, appName.c_str(), &app) == SAR_OK) {
        char buf[1024] = {0};
        ULONG size = sizeof buf;
        // The names arrive one after another, each ended by a zero byte, so the text is split
        // there. The reported size is capped at the buffer's size before it is used as a length.
        if (d.SKF_EnumContainer(app, buf, &size) == SAR_OK)
            names = WRX_Split(std::string(buf, size < sizeof buf ? size : sizeof buf), std::string(1, '\0'), true);
        d.SKF_CloseApplication(app);
    }
    d.SKF_DisConnectDev(dev);
    return names;
}

}  // namespace skfcert
