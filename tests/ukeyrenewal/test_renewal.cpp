// Renewal of an expiring certificate from the renewal dialog, end to end: the certificate on
// a ZJCA token found through QX_GetAllCert, the headless dialog accepting, a new key pair and
// request in the token, the local renewal service issuing real certificates, the import, the
// completion upload, and the renewed certificate found, signing and verifying.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "CertBackEnds.h"
#include "CertManage.h"
#include "QXCertBase.h"
#include "QXCertTools.h"
#include "QXUIHelper.h"
#include "QXServerApi.h"
#include "QXUkeyBase.h"
#include "QXUtils.h"
#include "RenewalService.h"
#include "WinCom.h"
#include "ZjcaFixture.h"

using namespace zjcatest;

namespace {

const char* kOldSN = "5A01";

class RenewalTest : public ZjcaTest {
protected:
    void SetUp() override {
        ZjcaTest::SetUp();
        if (HasFatalFailure()) return;
        rsaCa = qxtest::makeCA(qxtest::KeyType::RSA2048, "Renewal Test CA");
        service.reset(new qxtest::RenewalService(rsaCa));
        ASSERT_TRUE(service->start());
        home.setConfig("QXCertBase", "GMSKFName", "softskf.so");
        home.setConfig("MobileShield", "publicServer", service->baseUrl());
        home.setConfig("OpenApiURL", "enableCertDelayTips", "1");
        home.setConfig("DADAVirazA5", "ExpandAccept", "1");
        // The component binds what it imports to its CSP, whose containers are the tokens'.
        home.setConfig("TokenCSP", "ZJCA Token CSP", "softskf.dll");
        dialogPin(ukeyreq::kUserPin);
        CCertManage::GetInstance().SetDisabledWaitSKFKeyEvent(0);
    }
    void TearDown() override {
        QX_CleanCertCache();
        service.reset();
        ZjcaTest::TearDown();
    }

    // A certificate that ends in `days` days, on the token in container "Old".
    qxtest::TestCert expiring(const std::string& serial, qxtest::KeyType type = qxtest::KeyType::RSA1024, int days = 10) {
        qxtest::PKeyPtr pub;
        makeKeyContainer(serial, kApp, ukeyreq::kUserPin, "Old", type == qxtest::KeyType::SM2 ? 2 : 1, &pub);
        qxtest::CertSpec spec;
        spec.key = pub;
        spec.serialHex = kOldSN;
        spec.subject = {{"C", "CN"}, {"O", "QX Test"}, {"CN", "Renew Me"}};
        spec.notAfterOffset = days * 86400LL;
        qxtest::TestCert c = qxtest::makeCert(spec, type == qxtest::KeyType::SM2 ? &ca : &rsaCa);
        importCert(serial, kApp, ukeyreq::kUserPin, "Old", true, c);
        return c;
    }
    std::vector<std::string> listed() {
        std::vector<std::string> sns;
        EXPECT_EQ(QX_GetAllCert(sns), 0);
        return sns;
    }
    static bool has(const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    }
    // The renewal as the user starts it from the certificate object.
    int renew(const std::string& certSN = kOldSN) {
        QXCertBase* obj = nullptr;
        if (QX_InitCert(certSN, &obj, false) != 0 || !obj) return -1;
        ULONG retry = 0;
        return obj->VortaExpandByDlg(&retry);
    }
    // The last event of a kind in the dialog's event log.
    Json::Value event(const std::string& kind) {
        std::vector<Json::Value> events = home.dialogEvents(kind);
        return events.empty() ? Json::Value() : events.back();
    }
    int waitDisabled() { return CCertManage::GetInstance().GetDisabledWaitSKFKeyEvent(); }
    // The Base64 signature of QX_SignData; "" with its code in *rc.
    static std::string signData(const std::string& sn, const std::string& data, long type, int* rc) {
        std::vector<char> buf(16384, '\0');
        ULONG len = static_cast<ULONG>(buf.size());
        *rc = QX_SignData(sn.c_str(), qxtest::b64(data).c_str(), type, "", buf.data(), &len);
        return *rc == 0 ? std::string(buf.data()) : std::string();
    }

    std::unique_ptr<qxtest::RenewalService> service;
};

std::string Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

}  // namespace

TEST_F(RenewalTest, RenewsTheCertificateAndTheRenewedOneSigns) {
    token("ZJCA0001");
    qxtest::TestCert old = expiring("ZJCA0001");
    ASSERT_TRUE(has(listed(), kOldSN));
    service->setPendingPolls(1);   // the certificates are ready at the second poll

    ASSERT_EQ(renew(), 0) << WRX_ReadAll(QX_GetLogFilePath());

    // The service got a request made in the token, for the certificate's subject.
    std::vector<qxtest::RenewalService::Issued> issued = service->issued();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].ukeySN, "ZJCA0001");
    EXPECT_EQ(issued[0].sign.subjectOneLine(), old.subjectOneLine());
    std::string out;
    EXPECT_TRUE(ukeyreq::opensslVerifiesReq(issued[0].csrB64, false, &out)) << out;
    qxtest::PKeyPtr reqKey = ukeyreq::reqKey(issued[0].csrB64);
    EXPECT_NE(EVP_PKEY_eq(reqKey.get(), old.key.get()), 1) << "a new key pair";
    EXPECT_EQ(EVP_PKEY_get_bits(reqKey.get()), 2048);
    std::vector<std::string> paths = service->paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/v3/cert-expand/result"), 2);

    // The completion carries the new certificates.
    std::vector<Json::Value> done = service->finishes();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["signCert"].asString(), issued[0].sign.b64());
    EXPECT_EQ(done[0]["encCert"].asString(), issued[0].enc.b64());
    EXPECT_EQ(done[0]["ukeySN"].asString(), "ZJCA0001");
    EXPECT_EQ(done[0]["taskNo"].asInt64(), issued[0].taskNo);
    EXPECT_EQ(done[0]["requestNo"].asInt64(), issued[0].requestNo);
    // The dialog was told when the new certificate ends.
    std::string notAfter;
    QX_GetCertInfo(issued[0].sign.b64(), 18, notAfter);
    Json::Value ev = event("certExpandDone");
    EXPECT_EQ(ev["code"].asInt(), 0);
    EXPECT_EQ(ev["notAfter"].asString(), notAfter);
    EXPECT_EQ(waitDisabled(), 0) << "event waiting is on again";
    EXPECT_EQ(GetCurrentUkeyDevice(), nullptr) << "no token object is left";

    // The token holds both new certificates and the escrowed encryption key.
    std::vector<std::string> certs = tokenCerts("ZJCA0001");
    EXPECT_TRUE(std::find(certs.begin(), certs.end(), issued[0].sign.der()) != certs.end());
    EXPECT_TRUE(std::find(certs.begin(), certs.end(), issued[0].enc.der()) != certs.end());

    // Found by the next enumeration: the manager serves it, as every RSA certificate of an
    // SKF token, through the Windows store, with the token object as its delegate.
    const std::string newSN = issued[0].sign.serialHex();
    ASSERT_TRUE(has(listed(), newSN));
    QXCertBase* renewed = nullptr;
    ASSERT_EQ(QX_InitCert(newSN, &renewed, false), 0);
    QXCertBase* token = QXGetBackEnds()->getSKFDelegate(renewed);
    ASSERT_NE(token, nullptr);
    std::string tokenSN, tokenCert;
    ASSERT_EQ(token->GetUkeySerialNum(tokenSN), 0);
    EXPECT_EQ(tokenSN, "ZJCA0001");
    ASSERT_EQ(token->GetSignCert(tokenCert), 0);
    EXPECT_EQ(tokenCert, issued[0].sign.b64());
    // The component registered it in "MY" bound to its token container: the store object
    // verifies the PIN with the token and signs with the renewed key through the token's CSP.
    KeyProv kp;
    ASSERT_TRUE(myKeyProv(issued[0].sign.der(), &kp));
    EXPECT_EQ(kp.provider, L"ZJCA Token CSP");
    EXPECT_EQ(kp.keySpec, 2u /* AT_SIGNATURE */);
    ASSERT_TRUE(myKeyProv(issued[0].enc.der(), &kp));
    EXPECT_EQ(kp.keySpec, 1u /* AT_KEYEXCHANGE */);
    ULONG retry = 0;
    ASSERT_EQ(renewed->VerifyPin(ukeyreq::kUserPin, &retry), 0);
    const std::string data = "renewed and signing";
    int rc = 0;
    std::string signature = signData(newSN, data, 0x10000, &rc);
    ASSERT_EQ(rc, 0) << WRX_ReadAll(QX_GetLogFilePath());
    std::string p7 = signData(newSN, data, 0x20000, &rc);
    ASSERT_EQ(rc, 0);

    // Checked with the openssl command line: the certificate chains to the test CA and its
    // key made the signature.
    std::string dir = home.path();
    std::string ca = rsaCa.writePem(dir + "ca.pem");
    std::string cert = issued[0].sign.writePem(dir + "renewed.pem");
    EXPECT_EQ(qxtest::run("openssl verify -CAfile '" + ca + "' '" + cert + "' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find(": OK"), std::string::npos) << out;
    Write(dir + "data.bin", data);
    Write(dir + "sig.bin", qxtest::unb64(signature));
    ASSERT_EQ(qxtest::run("openssl x509 -in '" + cert + "' -pubkey -noout > '" + dir + "pub.pem'"), 0);
    EXPECT_EQ(qxtest::run("openssl dgst -sha256 -verify '" + dir + "pub.pem' -signature '" + dir + "sig.bin' '" + dir +
                              "data.bin' 2>&1",
                          &out),
              0)
        << out;
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
    // The PKCS#7 form: openssl checks the signature and the chain to the test CA.
    Write(dir + "p7.der", qxtest::unb64(p7));
    EXPECT_EQ(qxtest::run("openssl cms -verify -inform DER -binary -in '" + dir + "p7.der' -CAfile '" + ca +
                              "' -purpose any -out '" + dir + "p7.out' 2>&1",
                          &out),
              0)
        << out;
    EXPECT_EQ(WRX_ReadAll(dir + "p7.out"), data);
}

TEST_F(RenewalTest, TheKeyPairIsMadeOnTheCertificatesOwnToken) {
    token("ZJ-A");
    token("ZJ-B");   // listed last
    expiring("ZJ-A");
    ASSERT_EQ(renew(), 0);
    EXPECT_TRUE(containers("ZJ-B", kApp).empty());
    EXPECT_EQ(containers("ZJ-A", kApp).size(), 2u);
    ASSERT_EQ(service->issued().size(), 1u);
    EXPECT_EQ(service->issued()[0].ukeySN, "ZJ-A");
    EXPECT_TRUE(has(listed(), service->issued()[0].sign.serialHex()));
}

TEST_F(RenewalTest, ARefusedRequestLeavesTheOldCertificateAsItWas) {
    token("ZJCA0001");
    expiring("ZJCA0001");
    service->setRefuseRequests(40999);
    EXPECT_EQ(renew(), 40999);
    EXPECT_TRUE(service->finishes().empty());
    // Only the old certificate is there; the request's key pair waits without one.
    EXPECT_EQ(tokenCerts("ZJCA0001").size(), 1u);
    std::vector<std::string> sns = listed();
    EXPECT_TRUE(has(sns, kOldSN));
    EXPECT_EQ(waitDisabled(), 0);
    EXPECT_EQ(GetCurrentUkeyDevice(), nullptr);
    // A second try serves the same waiting key pair.
    service->setRefuseRequests(0);
    EXPECT_EQ(renew(), 0);
    EXPECT_EQ(containers("ZJCA0001", kApp).size(), 2u);
}

TEST_F(RenewalTest, CertificatesNeverReadyAreNotImported) {
    token("ZJCA0001");
    expiring("ZJCA0001");
    service->setPendingPolls(-1);
    auto t0 = std::chrono::steady_clock::now();
    // The import is still tried with what the last poll gave: nothing.
    EXPECT_EQ(renew(), 24021);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<std::string> paths = service->paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/v3/cert-expand/result"), 5);
    EXPECT_GE(seconds, 8.0) << "four waits between five polls";
    EXPECT_TRUE(service->finishes().empty());
    EXPECT_EQ(tokenCerts("ZJCA0001").size(), 1u);
}

TEST_F(RenewalTest, DialogClosedWithoutRenewal) {
    token("ZJCA0001");
    expiring("ZJCA0001");
    home.setConfig("DADAVirazA5", "ExpandAccept", "0");
    EXPECT_EQ(renew(), 0);
    EXPECT_EQ(service->paths(), (std::vector<std::string>{"/v3/cert-expand/check"}));
    EXPECT_EQ(containers("ZJCA0001", kApp).size(), 1u);
}

TEST_F(RenewalTest, AnSm2CertificateGetsARequestButNothingIsSent) {
    token("ZJCA0001");
    expiring("ZJCA0001", qxtest::KeyType::SM2);
    EXPECT_EQ(renew(), 0);
    EXPECT_EQ(service->paths(), (std::vector<std::string>{"/v3/cert-expand/check"}));
    EXPECT_EQ(containers("ZJCA0001", kApp).size(), 2u) << "the token made the SM2 key pair of the request";
    EXPECT_EQ(waitDisabled(), 0);
}

TEST_F(RenewalTest, WithoutTheComponentTheRenewalReportsIt) {
    token("ZJCA0001");
    expiring("ZJCA0001");
    ASSERT_EQ(QXComRegisterServerModule((qxtest::moduleDir() + "ZJCAUkeyMgr.so").c_str(), TRUE), S_OK);
    EXPECT_EQ(renew(), 24010);
    EXPECT_EQ(service->paths(), (std::vector<std::string>{"/v3/cert-expand/check"}));
    EXPECT_EQ(waitDisabled(), 0);
}

TEST_F(RenewalTest, ARenewalCallbackForAnotherOperation) {
    token("ZJCA0001");
    expiring("ZJCA0001");
    QXCertBase* obj = nullptr;
    ASSERT_EQ(QX_InitCert(kOldSN, &obj, false), 0);
    CECertExpand client;
    std::string notAfter = "kept";
    EXPECT_EQ(QXUIHelper::QXUI_EXPANDCallback(2, obj, &client, &notAfter), 10001);
    EXPECT_EQ(notAfter, "kept");
    EXPECT_EQ(waitDisabled(), 0);
}
