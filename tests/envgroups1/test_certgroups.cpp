// Groups 6 and 7 over a software SKF token and a local certificate service: the listing with
// its statuses, and the sign / encrypt self-test of one listed certificate.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <map>

#include "CertManage.h"
#include "LocalHttpServer.h"
#include "QXCertBase.h"
#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"
#include "SkfCertFixture.h"
#include "WinCrypt.h"

namespace {

// Runs the certificate listing and the sign / encrypt self-test against a provisioned software
// token and a local HTTP server that plays the contract service. SetUp points the configuration at
// both, answers the PIN dialog and empties the certificate cache. A test then sets the service's
// reply, calls listCerts or selfTest, which unwrap the single result object, and compares its
// fields. Dialogs are checked by their traces: a counter for PIN entries and the UI event log for
// error tips. The certificate cache outlives a test, so it is emptied before and after.
const char* kServicePath = "/v3/cert-service/query";

// The end time is in milliseconds. serviceValid stays true even for an end time in the past, so a
// status that differs between replies can only come from the end time.
std::string serviceReply(long long serviceEndMs) {
    return "{\"errCode\":0,\"msg\":\"\",\"data\":{\"transactSource\":\"pdr\",\"serviceEndTime\":" +
           std::to_string(serviceEndMs) + ",\"serviceValid\":true}}";
}

class CertGroups : public skfcert::SkfCertTest {
protected:
    void SetUp() override {
        SkfCertTest::SetUp();
        home.setConfig("QXCertBase", "GMSKFName", "softskf.so");
        ASSERT_TRUE(srv.start());
        home.setConfig("QXServerApi", "CertServiceQuery", srv.baseUrl() + "/");
        certs = provision(kToken)["Con"];
        dialogPin(skfcert::kUserPin);
        QX_CleanCertCache();
    }
    void TearDown() override {
        QX_CleanCertCache();
        SkfCertTest::TearDown();
    }
    void serviceEndsIn(long long seconds) {
        srv.reply(kServicePath, 200, serviceReply(((long long)time(nullptr) + seconds) * 1000));
    }
    Json::Value listCerts() {
        Json::Value result(Json::arrayValue);
        EXPECT_EQ(0, QX_CheckGetCertList(QXCheckItem{"app", "6", "e"}, result));
        EXPECT_EQ(1u, result.size());
        return result.size() ? result[0] : Json::Value();
    }
    Json::Value selfTest(const std::string& extInfo) {
        Json::Value result(Json::arrayValue);
        EXPECT_EQ(0, QX_CheckCertFunc(QXCheckItem{"app", "7", extInfo}, result));
        EXPECT_EQ(1u, result.size());
        return result.size() ? result[0] : Json::Value();
    }
    std::string selfTestInfo(int certStatus = 0) {
        Json::Value v(Json::objectValue);
        v["certSN"] = certs.sign.serialHex();
        v["certStatus"] = certStatus;
        return Json::FastWriter().write(v);
    }
    // Error-tips documents the UI library was given.
    std::vector<Json::Value> errorTips() const {
        std::vector<Json::Value> out;
        for (const Json::Value& ev : home.dialogEvents("tips")) {
            Json::Value doc;
            if (ev["document"].isString() && WRX_ParseJson(ev["document"].asString(), doc) && doc.isObject() &&
                doc["type"].isInt() && doc["type"].asInt() == 9)
                out.push_back(doc);
        }
        return out;
    }

    const std::string kToken = "EnvTk01";
    qxtest::LocalHttpServer srv;
    skfcert::ConCerts certs;
};

// ---------------------------------------------------------------------------------------
// Group 6
// ---------------------------------------------------------------------------------------

TEST_F(CertGroups, ListsTokenCertificateWithItsStatus) {
    // An end one day ahead gives status 0; an end one day ago and an end time of 0 both give 2.
    struct Case {
        const char* what;
        std::string reply;
        int status;
    } cases[] = {
        {"contract running", serviceReply(((long long)time(nullptr) + 86400) * 1000), 0},
        {"contract ended", serviceReply(((long long)time(nullptr) - 86400) * 1000), 2},
        {"no end time", serviceReply(0), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a case could be answered from what the previous one left in the cache.
        QX_CleanCertCache();
        srv.reply(kServicePath, 200, c.reply);
        Json::Value v = listCerts();
        EXPECT_EQ(0, v["errorCode"].asInt());
        EXPECT_EQ(WRX_GetErrorMsg(0, true), v["errorMsg"].asString());
        EXPECT_EQ("6", v["groupID"].asString());
        EXPECT_EQ("e", v["extInfo"].asString());
        EXPECT_EQ(0, v["isSupportRepair"].asInt());
        // Presence is asked with isMember, because reading a missing member with [] on a non-const
        // value would add it as null.
        EXPECT_FALSE(v.isMember("repairTips"));
        EXPECT_FALSE(v.isMember("detailMsg"));
        ASSERT_TRUE(v["certList"].isArray());
        // The token holds two certificates but they make one entry: the signing certificate, with
        // the encryption certificate's serial as a field.
        ASSERT_EQ(1u, v["certList"].size());
        const Json::Value& e = v["certList"][0];
        // Both sides are put in upper case because the hex digits of a serial may differ in case
        // only.
        EXPECT_EQ(WRX_Upper(certs.sign.serialHex()), WRX_Upper(e["certSN"].asString()));
        EXPECT_EQ(WRX_Upper(certs.enc.serialHex()), WRX_Upper(e["encCertSN"].asString()));
        EXPECT_EQ(kToken, e["ukeySN"].asString());
        EXPECT_FALSE(e["certCN"].asString().empty());
        EXPECT_FALSE(e["certNotBefore"].asString().empty());
        EXPECT_FALSE(e["certNotAfter"].asString().empty());
        EXPECT_EQ(c.status, e["certStatus"].asInt());
    }
    // Listing switched PIN caching on for the process.
    EXPECT_EQ(1, CCertManage::GetInstance().GetIsUseCachePin(nullptr));
}

TEST_F(CertGroups, ServiceUnreachableListsNothing) {
    // Replaces the address from SetUp with a port nobody listens on, so the connection fails.
    home.setConfig("QXServerApi", "CertServiceQuery",
                   "http://127.0.0.1:" + std::to_string(qxtest::LocalHttpServer::closedPort()) + "/");
    Json::Value v = listCerts();
    EXPECT_EQ(10019, v["errorCode"].asInt());
    EXPECT_EQ(WRX_GetErrorMsg(10019, true), v["errorMsg"].asString());
    // Must come before the next line: the field has to be present and null, and [] would create it
    // as null if it were absent.
    EXPECT_TRUE(v.isMember("certList"));
    EXPECT_TRUE(v["certList"].isNull());
    EXPECT_EQ(WRX_WideCharToUtf8(L"未获取到当前客户端支持的证书,请插入UKey后重新检测"), v["repairTips"].asString());
    // A listing that fails leaves PIN caching off, unlike a successful one.
    EXPECT_EQ(0, CCertManage::GetInstance().GetIsUseCachePin(nullptr));
}

// Store certificates (no token): outside the validity period gives 1 even with a running
// contract, whatever side of the period; a valid one is listed with an empty token serial.
TEST_F(CertGroups, StoreCertificatesOutsideTheirValidity) {
    // The contract runs for another 30 days, so a status of 1 can only come from the certificate's
    // own dates.
    serviceEndsIn(86400 * 30);
    struct Case {
        const char* cn;
        // Offsets in seconds from now. "Expired" ran from ten days ago until yesterday, "Not Yet
        // Valid" starts tomorrow.
        int64_t nbOffset, naOffset;
        int status;
    } cases[] = {
        {"Expired", -10 * 86400, -86400, 1},
        {"Not Yet Valid", 86400, 10 * 86400, 1},
        {"Valid", -86400, 10 * 86400, 0},
    };
    std::map<std::string, int> expected;
    for (const auto& c : cases) {
        qxtest::CertSpec spec;
        spec.keyType = qxtest::KeyType::RSA2048;
        spec.subject = {{"C", "CN"}, {"O", "Env Org"}, {"CN", c.cn}};
        spec.keyUsage = "critical,digitalSignature,nonRepudiation";
        spec.notBeforeOffset = c.nbOffset;
        spec.notAfterOffset = c.naOffset;
        qxtest::TestCert cert = qxtest::makeCert(spec, nullptr);
        // The container name contains the serial, so the three keys lie in separate containers and
        // do not replace each other.
        ASSERT_EQ(0u, QXWin_ImportCertWithKey("MY", cert.der(), cert.keyPem(),
                                              WRX_Utf8ToWideChar(std::string("env-") + cert.serialHex()),
                                              L"QX Test CSP", AT_KEYEXCHANGE, PROV_RSA_FULL));
        expected[WRX_Upper(cert.serialHex())] = c.status;
    }
    Json::Value v = listCerts();
    ASSERT_EQ(0, v["errorCode"].asInt());
    std::map<std::string, int> seen;
    for (const auto& e : v["certList"]) {
        std::string sn = WRX_Upper(e["certSN"].asString());
        // Entries not created here, such as the token's own certificate, are skipped.
        if (!expected.count(sn)) continue;
        seen[sn] = e["certStatus"].asInt();
        EXPECT_EQ("", e["ukeySN"].asString());
    }
    // Comparing whole maps also catches a certificate that is missing from the list, not only one
    // with a wrong status.
    EXPECT_EQ(expected, seen);
}

// ---------------------------------------------------------------------------------------
// Group 7
// ---------------------------------------------------------------------------------------

// Whatever the back-end answers, the top-level code is the first failure of the two tests
// (a failed signature is not hidden by a working decryption), the dialog opens exactly when
// one failed, and one PIN entry serves both private-key operations.
TEST_F(CertGroups, SelfTestReportsBothTests) {
    serviceEndsIn(86400 * 30);
    Json::Value v = selfTest(selfTestInfo());
    // Both codes must be present as integers before they are used; their values are left open and
    // only the relations between them are checked.
    ASSERT_TRUE(v["SignCertErrorCode"].isInt()) << v.toStyledString();
    ASSERT_TRUE(v["EncryptCertErrorCode"].isInt());
    int sign = v["SignCertErrorCode"].asInt(), enc = v["EncryptCertErrorCode"].asInt();
    EXPECT_EQ(WRX_GetErrorMsg(sign, true), v["SignCertErrorMsg"].asString());
    EXPECT_EQ(WRX_GetErrorMsg(enc, true), v["EncryptCertErrorMsg"].asString());
    // The signature goes first: with sign 0 and enc 10007 the result is 10007, while any non-zero
    // sign wins whatever enc is.
    EXPECT_EQ(sign != 0 ? sign : enc, v["errorCode"].asInt());
    EXPECT_EQ(v["errorMsg"].asString(), v["repairTips"].asString());
    EXPECT_EQ(0, v["isSupportRepair"].asInt());
    EXPECT_FALSE(v.isMember("detailMsg"));
    EXPECT_EQ(sign != 0 || enc != 0 ? 1u : 0u, errorTips().size());
    // Signing and decrypting both need the private key, so a second dialog would mean that the PIN
    // had not been kept.
    EXPECT_EQ(1, dialogsShown("getPin"));
    // The test switched PIN caching on for the certificate.
    QXCertBase* obj = nullptr;
    // Looks the certificate up by serial again to read the setting the self-test left on it.
    ASSERT_EQ(0, CCertManage::GetInstance().InitCert(certs.sign.serialHex(), &obj, 0, false));
    EXPECT_EQ(1, obj->GetIsUseCachePin());
}

// A store RSA certificate that is its own encryption certificate: the envelope round trip
// works, and a failing signature still decides the top-level code.
TEST_F(CertGroups, StoreCertificateRoundTripAndSignatureFailureNotHidden) {
    serviceEndsIn(86400 * 30);
    qxtest::CertSpec spec;
    spec.keyType = qxtest::KeyType::RSA2048;
    spec.subject = {{"C", "CN"}, {"O", "Env Org"}, {"CN", "Round Trip"}};
    // Both usages on one certificate let it sign and also open the envelope.
    spec.keyUsage = "critical,digitalSignature,keyEncipherment";
    qxtest::TestCert cert = qxtest::makeCert(spec, nullptr);
    ASSERT_EQ(0u, QXWin_ImportCertWithKey("MY", cert.der(), cert.keyPem(), L"env-roundtrip", L"QX Test CSP",
                                          AT_KEYEXCHANGE, PROV_RSA_FULL));
    std::vector<std::string> all;
    QX_GetAllCert(all);
    // certStatus is left out here, and the self-test still runs.
    Json::Value v = selfTest("{\"certSN\":\"" + cert.serialHex() + "\"}");
    EXPECT_EQ(0, v["EncryptCertErrorCode"].asInt()) << v.toStyledString();
    int sign = v["SignCertErrorCode"].asInt();
    // The encryption test gave 0, so the top-level code must equal the signature's code, whether
    // that is 0 or a failure.
    EXPECT_EQ(sign, v["errorCode"].asInt());
    EXPECT_EQ(sign != 0 ? 1u : 0u, errorTips().size());
}

// No encryption certificate: the encryption test fails with GetEncryptCert's code and the
// error-tips dialog opens with its document.
class CertGroupsNoEnc : public CertGroups {
protected:
    // Calls the base fixture directly and not CertGroups::SetUp, which would provision a token
    // with both certificates. The remaining steps are repeated here, so a change to one SetUp
    // usually belongs in the other too.
    void SetUp() override {
        skfcert::SkfCertTest::SetUp();
        home.setConfig("QXCertBase", "GMSKFName", "softskf.so");
        ASSERT_TRUE(srv.start());
        home.setConfig("QXServerApi", "CertServiceQuery", srv.baseUrl() + "/");
        skfcert::AppSpec app;
        // The flags give the container a signing certificate but no encryption certificate.
        app.cons = {skfcert::ConSpec{"Con", true, false}};
        certs = provision(kToken, {app})["Con"];
        dialogPin(skfcert::kUserPin);
        QX_CleanCertCache();
    }
};

TEST_F(CertGroupsNoEnc, MissingEncryptionCertificateOpensTheDialog) {
    home.setConfig("QXCertBase", "CustomerServiceTel", "400-000-0000");
    serviceEndsIn(86400 * 30);
    QXCertBase* obj = nullptr;
    ASSERT_EQ(0, CCertManage::GetInstance().InitCert(certs.sign.serialHex(), &obj, 0, false));
    std::string encCert;
    // The expected code is taken from the certificate object itself, so the test holds whichever
    // code the lookup gives, as long as it is not 0.
    int expected = obj->GetEncryptCert(encCert);
    ASSERT_NE(0, expected);

    Json::Value v = selfTest(selfTestInfo());
    EXPECT_EQ(expected, v["EncryptCertErrorCode"].asInt());
    // Only non-zero is required: if the signature fails as well, its code takes the top-level
    // place instead of expected.
    EXPECT_NE(0, v["errorCode"].asInt());
    auto docs = errorTips();
    ASSERT_EQ(1u, docs.size());
    // The configured telephone number is appended directly to the fixed text.
    EXPECT_EQ(WRX_WideCharToUtf8(L"系统检测到您的数字证书存在异常，请在修复其他检测项后重新检测，若仍检测异常，请联系客服进行处理。服务电话：") +
                  "400-000-0000",
              docs[0]["msg"].asString());
}

TEST_F(CertGroups, SelfTestCancelledPinOpensNoDialog) {
    serviceEndsIn(86400 * 30);
    // Overrides the PIN prepared in SetUp: the dialog now reports a cancel.
    home.setConfig("DADAVirazA5", "PinDialog", "cancel");
    Json::Value v = selfTest(selfTestInfo());
    EXPECT_EQ(10007, v["SignCertErrorCode"].asInt());
    EXPECT_EQ(10007, v["EncryptCertErrorCode"].asInt());
    EXPECT_EQ(10007, v["errorCode"].asInt());
    // The exception to the rule that a failed test opens the error-tips dialog: a cancel by the
    // user gives 10007 without one.
    EXPECT_TRUE(errorTips().empty());
}

TEST_F(CertGroups, SelfTestBadRequestsRunNothing) {
    // Input that is not a JSON object gives 10001: plain text, an array, an empty string. An
    // object without a usable certSN, be it missing, empty or a number, gives 10005.
    struct Case {
        const char* extInfo;
        int code;
    } cases[] = {{"x", 10001}, {"[1]", 10001}, {"", 10001}, {"{}", 10005}, {"{\"certSN\":\"\"}", 10005},
                 {"{\"certSN\":5}", 10005}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extInfo);
        Json::Value v = selfTest(c.extInfo);
        EXPECT_EQ(c.code, v["errorCode"].asInt());
        EXPECT_EQ(WRX_GetErrorMsg(c.code, true), v["errorMsg"].asString());
        EXPECT_EQ(c.extInfo, v["extInfo"].asString());
        EXPECT_FALSE(v.isMember("SignCertErrorCode"));
    }
    EXPECT_TRUE(errorTips().empty());
    // The request is refused before a private key is needed, so no PIN is asked for.
    EXPECT_EQ(0, dialogsShown("getPin"));
}

TEST_F(CertGroups, SelfTestSkippedForReportedStatus) {
    serviceEndsIn(86400 * 30);
    // These are the statuses the listing gives for a certificate outside its validity and for an
    // ended contract. The contract is running here, so the skip follows from the status in the
    // request alone, and it counts as success with code 0.
    for (int status : {1, 2}) {
        SCOPED_TRACE(status);
        Json::Value v = selfTest(selfTestInfo(status));
        EXPECT_EQ(0, v["errorCode"].asInt());
        EXPECT_FALSE(v.isMember("SignCertErrorCode"));
        EXPECT_FALSE(v.isMember("EncryptCertErrorCode"));
    }
    EXPECT_EQ(0, dialogsShown("getPin"));
}

TEST_F(CertGroups, SelfTestUnknownCertificateFails) {
    Json::Value v = selfTest("{\"certSN\":\"00DEADBEEF\"}");
    EXPECT_NE(0, v["errorCode"].asInt());
    // The lookup fails before either test starts, so there is no code for the signature.
    EXPECT_FALSE(v.isMember("SignCertErrorCode"));
}

}  // namespace
