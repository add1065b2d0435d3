// Filters that reach a service: the owner check through the server library's cloud check and
// the validity window on the server's clock, both against a local HTTP server.
#include <gtest/gtest.h>

#include "CertToolsTestUtil.h"
#include "LocalHttpServer.h"
#include "QXCertTools.h"
#include "QXUtils.h"

using namespace qxtest;
using namespace certtools_test;

namespace {
// Runs the certificate filters against a local HTTP server that plays both the owner check and the
// time service. Each test scripts a reply for a path, calls the filter and then looks at the
// verdict, the last error and the requests that arrived. The owner check is steered by the JSON
// text passed to the filter, the server clock by configuration that useServerClock writes. Both
// need the port of the running server, so SetUp starts it first.
const char* const kCloudCheckPath = "/v3/cloud-cert/check";
const char* const kTimePath = "/qx/time";

// Puts the time as a string under data, with errCode 0 marking success. The text is inserted as it
// stands, so it must not need JSON escaping.
std::string timeReply(const std::string& utcTime) {
    return R"({"errCode":0,"msg":"","data":{"currentDERUTCTime":")" + utcTime + R"("}})";
}
}  // namespace

class ServerBackedTest : public HomeTest {
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs without a
    // listening server.
    void SetUp() override { ASSERT_TRUE(server.start()); }
    // The port goes in as a JSON number, without quotes, and the address carries its scheme. The
    // Host setting of the time service has no scheme.
    std::string owner(const std::string& serverType) const {
        return R"({"serverType":")" + serverType + R"(","ip":"http://127.0.0.1","port":)" +
               std::to_string(server.port()) + "}";
    }
    // Must run before the first time check of a test, because without these settings the validity
    // window is judged on the local clock.
    void useServerClock() {
        home.setConfig("QXPrintCtrl", "useServerTime", "1");
        home.setConfig("QXPrintCtrl", "GetServerInfo", kTimePath);
        home.setConfig("QXPrintCtrl", "Host", "127.0.0.1");
        home.setConfig("QXPrintCtrl", "Port", std::to_string(server.port()));
    }
    LocalHttpServer server;
};

TEST_F(ServerBackedTest, OwnerCheckResults) {
    TestCert ca = makeCA(KeyType::EC_P256, "Owner CA");
    CertSpec spec;
    spec.keyType = KeyType::EC_P256;
    const std::string cert = makeCert(spec, &ca).b64();
    struct Row {
        const char* reply;
        bool checkTime;
        bool want;
        long lastError;
    } rows[] = {
        {R"({"errCode":0})", true, true, 0},
        {R"({"errCode":32010,"msg":"expired"})", false, true, 0},     // validity not asked for
        {R"({"errCode":32010,"msg":"expired"})", true, false, 32010},
        {R"({"errCode":32011,"msg":"not the owner"})", false, false, 32011},
    };
    for (const Row& r : rows) {
        // Dropping the earlier requests lets each row expect exactly one.
        server.clearRequests();
        server.reply(kCloudCheckPath, 200, r.reply);
        // A non-zero start shows that an accepted certificate resets the last error to 0, also
        // when the service answered 32010 and the time was not asked for.
        WRX_SetLastError(1);
        EXPECT_EQ(r.want, QXCertTools::CertB64Filter(cert, "", r.checkTime, owner("CloudCheck"))) << r.reply;
        EXPECT_EQ(r.lastError, WRX_GetLastError()) << r.reply;
        auto reqs = server.requestsTo(kCloudCheckPath);
        ASSERT_EQ(1u, reqs.size());
        Json::Value body;
        ASSERT_TRUE(WRX_ParseJson(reqs[0].body, body));
        EXPECT_EQ(cert, body["certB64"].asString());
        // The server type given by name in the owner text travels as a number: "CloudCheck"
        // becomes 2.
        EXPECT_EQ(2, body["serverType"].asInt());
    }
}

TEST_F(ServerBackedTest, OwnerCheckWithoutAKnownServerTypeFails) {
    TestCert ca = makeCA(KeyType::EC_P256, "Owner CA");
    CertSpec spec;
    spec.keyType = KeyType::EC_P256;
    const std::string cert = makeCert(spec, &ca).b64();
    // The scripted reply would accept the certificate, so a request sent by mistake would turn the
    // expected failure into a pass.
    server.reply(kCloudCheckPath, 200, R"({"errCode":0})");
    // Each of these parses as JSON but names no server type the filter can use. The check then
    // fails with an error set and without contacting the server.
    for (const std::string& text : {std::string("{}"), owner("SealService"), std::string("[1]"), std::string("7")}) {
        WRX_SetLastError(0);
        EXPECT_FALSE(QXCertTools::CertB64Filter(cert, "", false, text)) << text;
        EXPECT_NE(0, WRX_GetLastError()) << text;
    }
    EXPECT_EQ(0u, server.requestCount());
    // The filters before the owner check still decide first.
    EXPECT_FALSE(QXCertTools::CertB64Filter(cert, "someone else", false, owner("CloudCheck")));
    EXPECT_EQ(0u, server.requestCount());
}

TEST_F(ServerBackedTest, ValidityWindowOnTheServerClockIncludesBothEnds) {
    useServerClock();
    const int64_t t = utc(2024, 1, 2, 3, 4, 5);
    // Two-digit year form: 24-01-02 03:04:05 UTC, the same moment as t.
    server.reply(kTimePath, 200, timeReply("240102030405Z"));
    int64_t got = 0;
    ASSERT_TRUE(QXCertTools::GetServerTime(&got));
    EXPECT_EQ(t, got);
    auto reqs = server.requestsTo(kTimePath);
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("POST", reqs[0].method);
    EXPECT_EQ("", reqs[0].body);

    // The server's time stands still, so the bounds can be tested to the second: a window ending
    // at t passes and one ending at t - 1 fails. IsTimeInRange, in contrast, excludes both ends.
    struct Row {
        int64_t nb, na;
        bool want;
    } rows[] = {
        {t - 100, t, true}, {t, t + 100, true}, {t - 100, t - 1, false}, {t + 1, t + 100, false},
    };
    for (const Row& r : rows) {
        ASN1_TIME* nb = ASN1_TIME_set(nullptr, (time_t)r.nb);
        ASN1_TIME* na = ASN1_TIME_set(nullptr, (time_t)r.na);
        EXPECT_EQ(r.want, QXCertTools::ValidTimeFilter(nb, na)) << r.nb - t << " " << r.na - t;
        ASN1_TIME_free(nb);
        ASN1_TIME_free(na);
    }
    // A certificate that expired long ago passes when the server says it is still 2024.
    CertSpec spec;
    spec.keyType = KeyType::EC_P256;
    spec.notBefore = t - 86400;
    // The window ends exactly at the server's time, so the certificate passes only because the end
    // is included.
    spec.notAfter = t;
    EXPECT_TRUE(QXCertTools::CertB64Filter(makeCert(spec).b64(), "", true, ""));
}

TEST_F(ServerBackedTest, NoServerTimeFailsEveryCertificate) {
    useServerClock();
    CertSpec spec;
    spec.keyType = KeyType::EC_P256;
    const std::string cert = makeCert(spec).b64();
    struct Row {
        int status;
        const char* body;
    } rows[] = {
        {200, R"({"errCode":9,"msg":"time service down"})"},
        {200, R"({"errCode":0,"data":{}})"},                              // no time in the reply
        {200, R"({"errCode":0,"data":{"currentDERUTCTime":"yesterday"}})"},
        {200, R"({"errCode":0,"data":{"currentDERUTCTime":240102030405}})"},
        {200, "not json"},
        {500, R"({"errCode":0})"},
    };
    for (const Row& r : rows) {
        server.reply(kTimePath, r.status, r.body);
        // The odd start value shows that a failed call leaves the output untouched.
        int64_t got = 12345;
        EXPECT_FALSE(QXCertTools::GetServerTime(&got)) << r.body;
        EXPECT_EQ(12345, got) << r.body;
        // Without a server time the check rejects the certificate. The next call passes with the
        // time check off, so nothing but the missing time causes the rejection.
        EXPECT_FALSE(QXCertTools::CertB64Filter(cert, "", true, "")) << r.body;
        EXPECT_TRUE(QXCertTools::CertB64Filter(cert, "", false, "")) << r.body;
    }
    std::string log = WRX_ReadAll(QX_GetLogFilePath());
    EXPECT_NE(std::string::npos, log.find("GetServerTime return false, please check server url"));

    // Nothing listening at all.
    home.setConfig("QXPrintCtrl", "Port", std::to_string(LocalHttpServer::closedPort()));
    int64_t got = 0;
    EXPECT_FALSE(QXCertTools::GetServerTime(&got));
    // The certificate is valid by the local clock, so this failure shows that the check does not
    // fall back to it when the server cannot be reached.
    EXPECT_FALSE(QXCertTools::CheckSignCertValid(cert));
}
