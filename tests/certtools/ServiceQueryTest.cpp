// The certificate-service query over a scripted stand-in of the server library's query, and
// the cache of accepted replies.
#include <gtest/gtest.h>

#include <string>

#include "CertToolsTestUtil.h"
#include "QXCertTools.h"
#include "QXCertTools.h"
#include "QXUtils.h"

using namespace qxtest;

namespace {
// Replaces the server library's query with a function that returns scripted answers, so that
// QX_CheckCertByService can be tested without a network. A test sets code and reply through
// script, makes the call, and checks the returned code and the filled record. The double writes
// what it was asked into the same global, which SetUp resets before each test. The tables and
// blocks cover how replies are judged, which members are taken over and where the serials come
// from.
struct ScriptedQuery {
    int code = 0;
    std::string reply;
    int calls = 0;
    bool certNull = false, ukeyNull = false;
    std::string cert, ukey;
} g_query;
}  // namespace

// Stands in for the server library's query in this test program: answers what the test
// scripted and records what it was asked.
int QXSER_CertServiceQuery(const char* certSN, const char* ukeySN, std::string* reply) {
    ++g_query.calls;
    // Null is recorded apart from the text, because the copies below turn null and an empty serial
    // into the same empty string.
    g_query.certNull = certSN == nullptr;
    g_query.ukeyNull = ukeySN == nullptr;
    g_query.cert = certSN ? certSN : "";
    g_query.ukey = ukeySN ? ukeySN : "";
    // The reply is handed over even when the code reports a failure, so a test can script both
    // together.
    if (reply) *reply = g_query.reply;
    return g_query.code;
}

class ServiceQueryTest : public HomeTest {
protected:
    void SetUp() override {
        // The global outlives the fixture; without the reset, call counts and replies would carry
        // over from one test to the next.
        g_query = ScriptedQuery();
    }
    void script(int code, const std::string& reply) {
        g_query.code = code;
        g_query.reply = reply;
    }
};

TEST_F(ServiceQueryTest, FullReplyFillsTheRecord) {
    script(0, R"({"transactSource":"pdr","serviceEndTime":1735660800123,"transactUrl":"https://renew.example/",)"
              R"("ukeyManageUrl":"https://keys.example/","ukeyNum":"TOKEN9","certSN":"ABCD","serviceValid":true})");
    QX_CheckCertData data;
    // The end of the certificate itself is not part of the reply, so the caller's value has to
    // survive the call.
    data.certEndTime = 77;
    EXPECT_EQ(0, QX_CheckCertByService(nullptr, "", data));
    EXPECT_EQ(1, g_query.calls);
    EXPECT_TRUE(g_query.certNull);   // the serials reach the service unchanged
    EXPECT_FALSE(g_query.ukeyNull);
    EXPECT_EQ(77, data.certEndTime);
    // The reply gives milliseconds and the record holds seconds: 1735660800123 / 1000 =
    // 1735660800, with the rest dropped.
    EXPECT_EQ(1735660800, data.serviceEndTime);
    EXPECT_EQ("pdr", data.transactSource);
    EXPECT_EQ("https://renew.example/", data.transactUrl);
    EXPECT_EQ("https://keys.example/", data.ukeyManageUrl);
    EXPECT_EQ("TOKEN9", data.ukeyNum);
    EXPECT_EQ("ABCD", data.certSN);
    EXPECT_TRUE(data.serviceValid);
    EXPECT_TRUE(data.hasReply);
}

TEST_F(ServiceQueryTest, FailureCodes) {
    // There are three stages of failure: the library's own code, a reply that is no JSON object
    // (10003), and an object without a usable source (32004). Only the last counts as having a
    // reply.
    struct Row {
        int code;
        const char* reply;
        int want;
        bool hasReply;
    } rows[] = {
        {32001, "", 32001, false},                              // no reply: the library's code
        {0, "not json", 10003, false},
        {0, "[1,2,3]", 10003, false},
        {0, "\"text\"", 10003, false},
        {0, "{}", 32004, true},
        {0, R"({"transactSource":""})", 32004, true},
        {0, R"({"transactSource":"UNKNOWN","serviceEndTime":5000})", 32004, true},
        {0, R"({"transactSource":12})", 32004, true},
    };
    for (const Row& r : rows) {
        script(r.code, r.reply);
        // The record keeps values from earlier calls, so each row starts with a new one.
        QX_CheckCertData data;
        EXPECT_EQ(r.want, QX_CheckCertByService("SN", "UK", data)) << r.reply;
        EXPECT_EQ(r.hasReply, data.hasReply) << r.reply;
        // In the row with 5000 milliseconds a value of 5 would show up here; it stays 0 because
        // the source is refused before the end time is taken over.
        EXPECT_EQ(0, data.serviceEndTime) << r.reply;
    }
    script(0, R"({"transactSource":"Unknown"})");
    QX_CheckCertData data;
    EXPECT_EQ(32004, QX_CheckCertByService("SN", nullptr, data));
    // The refusal ignores letter case, yet the source is stored as received, so a caller can still
    // read it after the error.
    EXPECT_EQ("Unknown", data.transactSource);
}

TEST_F(ServiceQueryTest, MembersOfTheWrongTypeAreSkipped) {
    script(0, R"({"transactSource":"kvalon_user","serviceEndTime":"1735660800000","transactUrl":5,)"
              R"("ukeyManageUrl":["x"],"ukeyNum":7,"certSN":{},"serviceValid":"true"})");
    QX_CheckCertData data;
    // Preset to show that an end time sent as a string is neither converted nor cleared: the old
    // value stays.
    data.serviceEndTime = 11;
    EXPECT_EQ(0, QX_CheckCertByService("", "", data));
    EXPECT_EQ(11, data.serviceEndTime);
    EXPECT_EQ("", data.transactUrl);
    EXPECT_EQ("", data.ukeyManageUrl);
    EXPECT_EQ("", data.ukeyNum);
    EXPECT_EQ("", data.certSN);
    EXPECT_FALSE(data.serviceValid);
    EXPECT_TRUE(data.hasReply);
}

TEST_F(ServiceQueryTest, SerialsPreferTheArgumentsThenTheRecord) {
    // The reply carries serials of its own, so each block can tell which of the three sources won.
    const std::string reply = R"({"transactSource":"pdr","ukeyNum":"REPLY-UK","certSN":"REPLY-SN"})";
    script(0, reply);
    {
        QX_CheckCertData data;
        EXPECT_EQ(0, QX_CheckCertByService("ARG-SN", "ARG-UK", data));
        EXPECT_EQ("ARG-UK", data.ukeyNum);
        EXPECT_EQ("ARG-SN", data.certSN);
        EXPECT_EQ("ARG-SN", g_query.cert);
        EXPECT_EQ("ARG-UK", g_query.ukey);
    }
    {
        // An empty and a null argument both count as not given, and then serials already in the
        // record win over those in the reply.
        QX_CheckCertData data;
        data.ukeyNum = "EARLIER-UK";
        data.certSN = "EARLIER-SN";
        EXPECT_EQ(0, QX_CheckCertByService("", nullptr, data));
        EXPECT_EQ("EARLIER-UK", data.ukeyNum);
        EXPECT_EQ("EARLIER-SN", data.certSN);
    }
    {
        QX_CheckCertData data;
        // With neither arguments nor earlier values, the reply's serials fill the gap.
        EXPECT_EQ(0, QX_CheckCertByService(nullptr, nullptr, data));
        EXPECT_EQ("REPLY-UK", data.ukeyNum);
        EXPECT_EQ("REPLY-SN", data.certSN);
    }
}

