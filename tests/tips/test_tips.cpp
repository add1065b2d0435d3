// Expiry and service tips against a local certificate service and the headless UI library,
// whose tips dialog answers [DADAVirazA5] TipsAnswer and records each document it shows.
#include <string>
#include <vector>

#include "QXCertTips.h"
#include "TipsTestSupport.h"

using namespace tipstest;

namespace {

const char* kRenewUrl = "https://renew.example.com/cert";
const char* kManageUrl = "https://manage.example.com/ukey";

class TipsTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        QXTipsResetForTest();
    }
    void TearDown() override {
        QXTipsResetForTest();
        ServiceTest::TearDown();
    }

    // The service's answer for every query from now on.
    void service(const std::string& source, double serviceDays, const std::string& transactUrl = kRenewUrl,
                 const std::string& manageUrl = kManageUrl, const std::string& ukeyNum = "") {
        Json::Value data(Json::objectValue);
        data["transactSource"] = source;
        data["serviceEndTime"] = (Json::Int64)((WRX_GetCurTime() + (int64_t)(serviceDays * 86400)) * 1000);
        data["transactUrl"] = transactUrl;
        data["ukeyManageUrl"] = manageUrl;
        data["serviceValid"] = true;
        if (!ukeyNum.empty()) data["ukeyNum"] = ukeyNum;
        Json::Value envelope(Json::objectValue);
        envelope["errCode"] = 0;
        envelope["msg"] = "";
        envelope["data"] = data;
        server.reply(qxserver::kPathCertServiceQuery, 200, WRX_JsonWrite(envelope));
    }

    void answer(int code) { home.setConfig("DADAVirazA5", "TipsAnswer", std::to_string(code)); }

    // Every tips document the dialog was given, in order.
    std::vector<Json::Value> tips() {
        std::vector<Json::Value> out;
        for (const Json::Value& ev : home.dialogEvents("tips")) out.push_back(parse(ev["document"].asString()));
        return out;
    }

    std::vector<Json::Value> queries() { return bodiesTo(qxserver::kPathCertServiceQuery); }

    int check(const qxtest::TestCert& cert, bool force = false, const char* ukeySN = "") {
        std::string sn = cert.serialHex(), b64 = cert.b64();
        return QX_CheckCertTimeLimitAndShowTips(sn.c_str(), b64.c_str(), ukeySN, force);
    }
};

TEST_F(TipsTest, TipTypeFollowsCertificateAndServiceState) {
    struct Case {
        const char* name;
        double certDays, serviceDays;
        const char* source;
        const char* transactUrl;
        int type;      // 0: no dialog
        int result;
    };
    const int kAnswer = 10007;  // what the dialog answers
    const Case cases[] = {
        {"certificate near", 10, 365, "pdr", kRenewUrl, 3, 0},
        {"certificate and service near", 10, 10, "pdr", kRenewUrl, 3, 0},
        {"service near", 365, 10, "pdr", kRenewUrl, 8, 0},
        {"no renewal page: token page", 10, 365, "pdr", "", 3, 0},
        {"service expired", 365, -1, "pdr", kRenewUrl, 7, kAnswer},
        {"certificate near, service expired", 10, -1, "pdr", kRenewUrl, 7, kAnswer},
        {"both expired", -1, -1, "bank", kRenewUrl, 4, kAnswer},
        {"expired, running contract, PDR in capitals", -1, 365, "PDR", kRenewUrl, 5, kAnswer},
        {"expired, running contract, kvalon_user", -1, 365, "Kvalon_User", kRenewUrl, 6, kAnswer},
        {"expired, running contract, other source", -1, 365, "bank", kRenewUrl, 0, 32004},
        {"nothing near", 365, 365, "pdr", kRenewUrl, 0, 0},
    };
    answer(kAnswer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qxtest::TestCert cert = certEndingIn(c.certDays);
        service(c.source, c.serviceDays, c.transactUrl);
        size_t before = tips().size(), asked = queries().size();

        EXPECT_EQ(check(cert), c.result);

        std::vector<Json::Value> shown = tips();
        ASSERT_EQ(shown.size(), before + (c.type ? 1 : 0));
        if (c.type) {
            EXPECT_EQ(shown.back()["type"].asInt(), c.type);
            EXPECT_EQ(shown.back()["extendUrl"].asString(), *c.transactUrl ? c.transactUrl : kManageUrl);
            EXPECT_EQ(shown.back().size(), 2u);
        }
        std::vector<Json::Value> q = queries();
        ASSERT_EQ(q.size(), asked + 1);
        EXPECT_EQ(q.back()["certSN"].asString(), cert.serialHex());
        EXPECT_EQ(q.back()["ukeySN"].asString(), "");
    }
}

TEST_F(TipsTest, NotRemindedAgainTodayUnlessForced) {
    qxtest::TestCert cert = certEndingIn(10);
    const std::string key = cert.serialHex() + "_IgnoreDay";
    service("pdr", 365);
    answer(10093);

    EXPECT_EQ(check(cert), 0);
    ASSERT_EQ(tips().size(), 1u);
    // The day is a user setting: it outlives the process.
    EXPECT_NE(readFile(home.path() + "user.ini").find(key + "=" + localToday()), std::string::npos)
        << readFile(home.path() + "user.ini");

    EXPECT_EQ(check(cert), 0);
    EXPECT_EQ(tips().size(), 1u);
    QXTipsResetForTest();  // as a new process would start
    EXPECT_EQ(check(cert), 0);
    EXPECT_EQ(tips().size(), 1u);

    answer(0);
    EXPECT_EQ(check(cert, true), 0);
    ASSERT_EQ(tips().size(), 2u);
    EXPECT_EQ(tips().back()["type"].asInt(), 3);
}

TEST_F(TipsTest, IgnoreDaySilencesOnlyApproachingEndsOfItsOwnDay) {
    answer(0);
    service("pdr", 365);
    qxtest::TestCert past = certEndingIn(10);
    ASSERT_EQ(WRX_SetUserConfig("QXCertBase", past.serialHex() + "_IgnoreDay", "2000-01-01"), 0);
    EXPECT_EQ(check(past), 0);
    EXPECT_EQ(tips().size(), 1u) << "a day gone by silences nothing";

    qxtest::TestCert expired = certEndingIn(-1);
    ASSERT_EQ(WRX_SetUserConfig("QXCertBase", expired.serialHex() + "_IgnoreDay", localToday()), 0);
    EXPECT_EQ(check(expired), 0);
    ASSERT_EQ(tips().size(), 2u) << "an expired certificate is always told";
    EXPECT_EQ(tips().back()["type"].asInt(), 5);

    // 10093 for an expired certificate is its result, and writes no day.
    answer(10093);
    qxtest::TestCert gone = certEndingIn(-2);
    EXPECT_EQ(check(gone), 10093);
    EXPECT_EQ(readFile(home.path() + "user.ini").find(gone.serialHex()), std::string::npos);
}

TEST_F(TipsTest, UnmanagedCertificateIsNotAskedAgain) {
    qxtest::TestCert cert = certEndingIn(10);
    service("UNKNOWN", 365);
    EXPECT_EQ(check(cert, false, "TOKEN-U"), 32004);
    EXPECT_EQ(queries().size(), 1u);

    service("pdr", 365);
    EXPECT_EQ(check(cert), 32004);
    EXPECT_EQ(QX_CheckCertTimeLimitAndShowTips(nullptr, nullptr, "TOKEN-U", true), 32004);
    EXPECT_EQ(queries().size(), 1u);
    EXPECT_TRUE(tips().empty());
}

TEST_F(TipsTest, AcceptedReplyIsReusedUntilTheContractNears) {
    answer(0);
    qxtest::TestCert cert = certEndingIn(10);
    service("pdr", 365);
    EXPECT_EQ(check(cert), 0);
    EXPECT_EQ(check(cert), 0);
    EXPECT_EQ(queries().size(), 1u);
    EXPECT_EQ(tips().size(), 2u);

    qxtest::TestCert other = certEndingIn(365);
    service("pdr", 10);
    EXPECT_EQ(check(other), 0);
    EXPECT_EQ(check(other), 0);
    EXPECT_EQ(queries().size(), 3u) << "a near contract is asked about every time";
    EXPECT_EQ(tips().back()["type"].asInt(), 8);
}

TEST_F(TipsTest, FailingServiceGivesItsCodeAndRejectsNothing) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        int result;  // -1: any non-zero code
    };
    const Case cases[] = {
        {"HTTP error", 500, "oops", QXSER_ERR_HTTP_STATUS},
        {"service error", 200, "{\"errCode\":33021,\"msg\":\"busy\"}", 33021},
        {"data not an object", 200, "{\"errCode\":0,\"data\":[1]}", QX_ERR_JSON},
        {"not JSON", 200, "<html/>", QX_ERR_JSON},
        {"transactSource of another type", 200, "{\"errCode\":0,\"data\":{\"transactSource\":7}}", 32004},
    };
    qxtest::TestCert cert = certEndingIn(10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QXTipsResetForTest();
        server.reply(qxserver::kPathCertServiceQuery, c.status, c.body);
        EXPECT_EQ(check(cert), c.result);
        // Only an answer that refused the certificate puts it aside.
        EXPECT_EQ(QXTipsIsRejectedForTest(cert.serialHex()), c.result == 32004);
    }
    EXPECT_TRUE(tips().empty());

    QXTipsResetForTest();
    home.setConfig(qxserver::kSection, qxserver::kKeyWebService,
                   "http://127.0.0.1:" + std::to_string(qxtest::LocalHttpServer::closedPort()));
    EXPECT_NE(check(cert), 0);
    home.setConfig(qxserver::kSection, qxserver::kKeyWebService, "");
    EXPECT_EQ(check(cert), QXSER_ERR_NOT_CONFIGURED);
    EXPECT_FALSE(QXTipsIsRejectedForTest(cert.serialHex()));

    home.setConfig(qxserver::kSection, qxserver::kKeyWebService, server.baseUrl());
    service("pdr", 365);
    EXPECT_EQ(check(cert), 0);
    EXPECT_EQ(tips().size(), 1u) << "the certificate is told once the service answers";
}

TEST_F(TipsTest, CertificateSerialWithoutCertificateCountsAsExpired) {
    answer(10007);
    service("pdr", 365);
    EXPECT_EQ(QX_CheckCertTimeLimitAndShowTips("0A0B0C", nullptr, nullptr, false), 10007);
    ASSERT_EQ(tips().size(), 1u);
    EXPECT_EQ(tips()[0]["type"].asInt(), 5);
}

TEST_F(TipsTest, WithoutSerialsEveryTokenIsAskedOnce) {
    answer(0);
    qxtest::TestCert near = certEndingIn(10), far = certEndingIn(365);
    addDevice({near, "", "TOKA", QX_DRIVE_CSP_SKF});
    addDevice({far, "", "TOKB", QX_DRIVE_CSP_SKF});
    service("pdr", 365);

    EXPECT_EQ(QX_CheckCertTimeLimitAndShowTips(nullptr, nullptr, nullptr, false), 10005);
    std::vector<Json::Value> q = queries();
    ASSERT_EQ(q.size(), 2u);
    std::map<std::string, std::string> asked;
    for (const Json::Value& b : q) asked[b["ukeySN"].asString()] = b["certSN"].asString();
    EXPECT_EQ(asked["TOKA"], near.serialHex());
    EXPECT_EQ(asked["TOKB"], far.serialHex());
    EXPECT_TRUE(tips().empty());

    EXPECT_EQ(QX_CheckCertTimeLimitAndShowTips("", "", "", false), 10005);
    EXPECT_EQ(queries().size(), 2u) << "tokens with a cached reply are not asked again";

    // A call with the token serial alone uses the certificate's end time learnt above.
    EXPECT_EQ(QX_CheckCertTimeLimitAndShowTips(nullptr, nullptr, "toka", false), 0);
    ASSERT_EQ(tips().size(), 1u);
    EXPECT_EQ(tips()[0]["type"].asInt(), 3);
    EXPECT_EQ(QX_CheckCertTimeLimitAndShowTips(nullptr, nullptr, "TOKB", false), 0);
    EXPECT_EQ(tips().size(), 1u);
    EXPECT_EQ(queries().size(), 2u);
}

TEST_F(TipsTest, RepliesAreNotSharedBetweenTokensOrCertificates) {
    answer(0);
    service("pdr", 365, "https://a.example.com/renew");
    EXPECT_EQ(QX_CheckCertTimeLimitAndShowTips(nullptr, nullptr, "TOKEN-A", false), 0);
    service("pdr", 365, "https://b.example.com/renew");
    EXPECT_EQ(QX_CheckCertTimeLimitAndShowTips(nullptr, nullptr, "TOKEN-B", false), 0);
    std::vector<Json::Value> q = queries();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1]["ukeySN"].asString(), "TOKEN-B");
    ASSERT_EQ(tips().size(), 2u);
    EXPECT_EQ(tips()[1]["extendUrl"].asString(), "https://b.example.com/renew");

    // Replies without a token serial are no match for another certificate either.
    qxtest::TestCert a = certEndingIn(10), b = certEndingIn(12);
    service("pdr", 365, "https://c.example.com/renew");
    EXPECT_EQ(check(a), 0);
    service("pdr", 365, "https://d.example.com/renew");
    EXPECT_EQ(check(b), 0);
    ASSERT_EQ(queries().size(), 4u);
    EXPECT_EQ(queries()[3]["certSN"].asString(), b.serialHex());
    EXPECT_EQ(tips().back()["extendUrl"].asString(), "https://d.example.com/renew");
}

// The manager's entry.
class TipsMgrTest : public TipsTest {
protected:
    void SetUp() override {
        TipsTest::SetUp();
        home.setConfig("QXCertBase", "CheckCertTimeLimitAndShowTips", "1");
        answer(0);
        service("pdr", 365);
    }
    void TearDown() override {
        QX_SetIsEnabledCheckCert(0);
        TipsTest::TearDown();
    }
};

TEST_F(TipsMgrTest, RefusesWhatItCannotCheck) {
    qxtest::TestCert cert = certEndingIn(10);
    addDevice({cert});
    EXPECT_EQ(QX_CheckCertAndShowTipsMgr("", false, ""), 10005);
    EXPECT_EQ(QX_CheckCertAndShowTipsMgr("0DEAD0", false, ""), 10001);
    home.setConfig("QXCertBase", "CheckCertTimeLimitAndShowTips", "0");
    EXPECT_EQ(QX_CheckCertAndShowTipsMgr(cert.serialHex(), false, ""), 10076);
    EXPECT_TRUE(queries().empty());
    EXPECT_TRUE(tips().empty());
}

TEST_F(TipsMgrTest, LooksAtACertificateOnceWithinThreeSeconds) {
    qxtest::TestCert cert = certEndingIn(10);
    addDevice({cert});
    std::vector<std::string> sns;
    ASSERT_EQ(QX_GetAllCert(sns), 0);

    EXPECT_EQ(QX_CheckCertAndShowTipsMgr(cert.serialHex(), false, ""), 0);
    ASSERT_EQ(tips().size(), 1u);
    EXPECT_EQ(tips()[0]["type"].asInt(), 3);
    ASSERT_EQ(queries().size(), 1u);
    EXPECT_EQ(queries()[0]["certSN"].asString(), cert.serialHex());

    EXPECT_EQ(QX_CheckCertAndShowTipsMgr(cert.serialHex(), false, ""), 0);
    EXPECT_EQ(tips().size(), 1u);

    QXTipsSetLastTipTimeForTest(cert.serialHex(), WRX_GetCurTime() - 10);
    EXPECT_EQ(QX_CheckCertAndShowTipsMgr(cert.serialHex(), false, ""), 0);
    EXPECT_EQ(tips().size(), 2u);
}

TEST_F(TipsMgrTest, EncryptionCertificateLeadsToItsSigningCertificate) {
    qxtest::TestCert sign = certEndingIn(365), enc = certEndingIn(10), farEnc = certEndingIn(365);
    addDevice({sign, enc.b64(), "TOK1", QX_DRIVE_CSP_SKF});
    QX_SetIsEnabledCheckCert(1);

    // Not near: nothing to do, nothing asked.
    EXPECT_EQ(QX_CheckCertAndShowTipsMgr(farEnc.serialHex(), true, farEnc.b64()), 0);
    EXPECT_TRUE(queries().empty());
    EXPECT_EQ(CCertManage::GetInstance().GetIsEnabledCheckCert(), 1);

    EXPECT_EQ(QX_CheckCertAndShowTipsMgr(enc.serialHex(), true, enc.b64()), 0);
    ASSERT_EQ(queries().size(), 1u);
    EXPECT_EQ(queries()[0]["certSN"].asString(), sign.serialHex());
    ASSERT_EQ(tips().size(), 1u);
    EXPECT_EQ(tips()[0]["type"].asInt(), 3);
    EXPECT_EQ(CCertManage::GetInstance().GetIsEnabledCheckCert(), 0) << "the tips stay off until set again";

    // Both serials were looked at just now.
    EXPECT_EQ(QX_CheckCertAndShowTipsMgr(sign.serialHex(), false, enc.b64()), 0);
    EXPECT_EQ(tips().size(), 1u);
}

TEST_F(TipsMgrTest, EnumerationShowsTheTipsOfItsOneCertificate) {
    qxtest::TestCert cert = certEndingIn(10);
    addDevice({cert});
    std::vector<std::string> sns;
    ASSERT_EQ(QX_GetAllCert(sns), 0);
    EXPECT_TRUE(tips().empty()) << "off unless switched on";

    ASSERT_EQ(QX_SetIsEnabledCheckCert(1), 0);
    ASSERT_EQ(QX_GetAllCert(sns), 0);
    ASSERT_EQ(sns.size(), 1u);
    ASSERT_EQ(tips().size(), 1u);
    EXPECT_EQ(tips()[0]["type"].asInt(), 3);
}

}  // namespace
