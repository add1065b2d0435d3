// Test support for the tips and upload suites: certificate objects that a registered store
// pass files into the manager, a local certificate service, and readers of what the
// service and the headless UI library saw.
#pragma once

#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "CertBackEnds.h"
#include "CertFactory.h"
#include "CertInfoBase.h"
#include "CertManage.h"
#include "LocalHttpServer.h"
#include "QXCertBase.h"
#include "QXServerProtocol.h"
#include "QXUIHelper.h"
#include "QXUtils.h"
#include "TestHome.h"

namespace tipstest {

// What a filed certificate object is made of.
struct ObjSpec {
    qxtest::TestCert sign;
    std::string encB64;                       // encryption certificate, "" for none
    std::string ukeySN;                       // token serial, "" for a store certificate
    QXCertDriveType driveType = QX_DRIVE_CSP;
};

class TestCertObj : public QXCertBase, public CertInfoBase {
public:
    explicit TestCertObj(const ObjSpec& spec) : m_spec(spec) { m_CertDriveType = spec.driveType; }
    int Init() override {
        int r = SetCertB64(m_spec.sign.b64(), true);
        if (r != 0) return r;
        if (!m_spec.encB64.empty()) SetCertB64(m_spec.encB64, false);
        if (!m_spec.ukeySN.empty()) SetUkeySN(m_spec.ukeySN);
        m_isInit = true;
        return 0;
    }
    int GetCertSN(std::string& s) override { s = m_CertSN; return m_isInit ? 0 : (int)QX_ERR_NOT_INIT; }
    int VerifyPin(const std::string&, ULONG*) override { return QX_UNFULFILLED_FUNC; }
    int VerifyPinByDlg(ULONG*) override { return QX_UNFULFILLED_FUNC; }
    int ChangePinByDlg(ULONG*) override { return QX_UNFULFILLED_FUNC; }
    int SignData(const std::string&, int, const std::string&, std::string&) override { return QX_UNFULFILLED_FUNC; }
    int PriKeyDecrypt(const std::string&, std::string&) override { return QX_UNFULFILLED_FUNC; }
    int GetSignCert(std::string& c) override { c = m_SignCertB64; return m_isInit ? 0 : (int)QX_ERR_NOT_INIT; }
    int GetEncryptCert(std::string& c) override {
        c = m_EncCertB64;
        return c.empty() ? (int)QX_ERR_NO_CERT_OR_KEY : 0;
    }
    int GetUkeySerialNum(std::string& s) override {
        s = m_spec.ukeySN;
        return s.empty() ? (int)QX_ERR_NOT_IN_TOKEN : 0;
    }
    int EnumUkeyFile(std::vector<std::string>&) override { return QX_UNFULFILLED_FUNC; }
    int SetUkeyFile(const std::string&, const std::string&, int) override { return QX_UNFULFILLED_FUNC; }
    int GetUkeyFile(const std::string&, std::string&) override { return QX_UNFULFILLED_FUNC; }
    int DeleteUkeyFile(const std::string&) override { return QX_UNFULFILLED_FUNC; }
    int UkeyUnlock(const std::string&, const std::string&, ULONG*) override { return QX_UNFULFILLED_FUNC; }
    int GetDllName(std::string& d) override { d.clear(); return 0; }
    int UkeyChangePin(const std::string&, const std::string&, ULONG*) override { return QX_UNFULFILLED_FUNC; }
    int UpdateDevice(const std::string&, QXCertDriveType) override { return SetStatus(QX_CERT_STATUS_PRESENT); }
    int VortaExpandByDlg(ULONG*) override { return QX_UNFULFILLED_FUNC; }

private:
    ObjSpec m_spec;
};

// The objects the store pass files at each enumeration.
struct Devices {
    std::mutex lock;
    std::vector<ObjSpec> specs;
    int passRuns = 0;
};

inline Devices& devices() {
    static Devices d;
    return d;
}

inline int FilePass(CCertManage& mgr, const std::string&) {
    std::vector<ObjSpec> specs;
    {
        std::lock_guard<std::mutex> g(devices().lock);
        ++devices().passRuns;
        specs = devices().specs;
    }
    bool filed = false;
    for (const ObjSpec& spec : specs) {
        QXCertBase* obj = new TestCertObj(spec);
        if (mgr.InsertCertBaseMap(&obj, "dev") == 0) filed = true;
    }
    return filed ? 0 : (int)QX_ERR_NO_CERT_OR_KEY;
}

inline void addDevice(const ObjSpec& spec) {
    std::lock_guard<std::mutex> g(devices().lock);
    devices().specs.push_back(spec);
}

inline int passRuns() {
    std::lock_guard<std::mutex> g(devices().lock);
    return devices().passRuns;
}

// A certificate whose notAfter lies `days` days from now (negative: in the past).
inline qxtest::TestCert certEndingIn(double days, qxtest::KeyType key = qxtest::KeyType::EC_P256,
                                     const std::string& cn = "Tips User") {
    qxtest::CertSpec spec;
    spec.keyType = key;
    spec.subject = {{"C", "CN"}, {"O", "QX Test"}, {"CN", cn}};
    spec.notBeforeOffset = -400LL * 86400;
    spec.notAfterOffset = (int64_t)(days * 86400);
    return qxtest::makeCert(spec);
}

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline Json::Value parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(WRX_ParseJson(text, v)) << text;
    return v;
}

// The local date as the tips write it.
inline std::string localToday() {
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    char buf[16];
    strftime(buf, sizeof buf, "%Y-%m-%d", &lt);
    return buf;
}

// A fresh home with a local certificate service, the headless UI library and a manager
// that only knows the objects of devices().
class ServiceTest : public qxtest::HomeTest {
protected:
    qxtest::LocalHttpServer server;

    void SetUp() override {
        ASSERT_TRUE(server.start());
        home.setConfig(qxserver::kSection, qxserver::kKeyWebService, server.baseUrl());
        home.setConfig("QXCertBase", "DriveSupportFlag", "1");
        {
            std::lock_guard<std::mutex> g(devices().lock);
            devices().specs.clear();
            devices().passRuns = 0;
        }
        QXUpdateBackEnds([](QXCertBackEnds& b) {
            b.passes.clear();
            b.passes[QX_DRIVE_CSP] = FilePass;
        });
        QX_CleanCertCache();
        QXUIHelper::ResetForTest();
        WRX_SetLastError(0);
    }

    void TearDown() override {
        QX_CleanCertCache();
        QXUpdateBackEnds([](QXCertBackEnds& b) { b.passes.clear(); });
        QXUIHelper::ResetForTest();
        server.stop();
    }

    // The bodies of the requests that reached a path, parsed.
    std::vector<Json::Value> bodiesTo(const std::string& path) {
        std::vector<Json::Value> out;
        for (const auto& r : server.requestsTo(path)) out.push_back(parse(r.body));
        return out;
    }
};

}  // namespace tipstest
