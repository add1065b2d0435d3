// Group 5: which address is asked and what a reachable or unreachable service reports.
#include <gtest/gtest.h>

#include "LocalHttpServer.h"
#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"
#include "TestHome.h"

namespace {

// Checks the network test of group 5 against a local HTTP server, looking at which address is
// asked and what is reported about it. runCheck calls the check for one item and returns its only
// result object; the check returns 0 even when the address is unreachable, with the outcome in
// errorCode. SetUp writes two service addresses into the configuration, both leading to the same
// server, so tests tell them apart by the path of the recorded request.
Json::Value runCheck(const std::string& appName, const std::string& extInfo) {
    QXCheckItem item{appName, "5", extInfo};
    Json::Value result(Json::arrayValue);
    EXPECT_EQ(0, QX_CheckNetwork(item, result));
    EXPECT_EQ(1u, result.size());
    return result.size() ? result[0] : Json::Value();
}

// Splits at CR LF and keeps empty pieces: "a\r\nb" gives two entries and an empty text gives one
// empty entry. The result is never empty, so back() can be called on it.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t p = text.find("\r\n", pos);
        out.push_back(text.substr(pos, p == std::string::npos ? std::string::npos : p - pos));
        if (p == std::string::npos) return out;
        pos = p + 2;
    }
}

class NetworkCheck : public qxtest::HomeTest {
protected:
    void SetUp() override {
        srv.reply("/v3/bid-sign/timestamp", 200, "{}");
        srv.reply("/", 200, "ok");
        srv.reply("/ping", 200, "ok");
        ASSERT_TRUE(srv.start());
        home.setConfig("QXServerApi", "CertServiceQuery", srv.baseUrl());
        // Host and port are stored separately for this address and carry no path, so a request
        // built from them arrives at "/".
        home.setConfig("REZaraZuvodazoruVada", "ServerHost", "http://127.0.0.1");
        home.setConfig("REZaraZuvodazoruVada", "ServerPort", std::to_string(srv.port()));
    }
    qxtest::LocalHttpServer srv;
};

TEST_F(NetworkCheck, ReachableExtInfoUrlIsUsedAsGiven) {
    Json::Value v = runCheck("ZelmoraV5_PXR", srv.url("/ping"));
    EXPECT_EQ(0, v["errorCode"].asInt());
    EXPECT_EQ(WRX_WideCharToUtf8(L"网络检测正常"), v["errorMsg"].asString());
    EXPECT_EQ("5", v["groupID"].asString());
    EXPECT_EQ(srv.url("/ping"), v["extInfo"].asString());
    EXPECT_EQ(0, v["isSupportRepair"].asInt());
    EXPECT_FALSE(v.isMember("repairTips"));
    EXPECT_EQ(WRX_WideCharToUtf8(L"网络检测正常\r\n服务器地址:") + srv.url("/ping"), v["detailMsg"].asString());
    // Exactly one request: a given address replaces the configured ones and is not tried in
    // addition to them.
    ASSERT_EQ(1u, srv.requestCount());
    EXPECT_EQ("/ping", srv.requests()[0].path);
}

// Empty extInfo: the address depends on the exact appName.
TEST_F(NetworkCheck, AddressChosenByAppName) {
    // The second name has one letter more than the first and already falls back to the host and
    // port address, as the empty name does.
    struct Case {
        const char* appName;
        std::string expectedPath;
        std::string expectedUrl;
    } cases[] = {
        {"ZelmoraV5_PXR", "/v3/bid-sign/timestamp", srv.baseUrl() + "/v3/bid-sign/timestamp"},
        {"ZelmoraV5_PXRx", "/", "http://127.0.0.1:" + std::to_string(srv.port())},
        {"", "/", "http://127.0.0.1:" + std::to_string(srv.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appName);
        // The count and the first request below must belong to this case only.
        srv.clearRequests();
        Json::Value v = runCheck(c.appName, "");
        EXPECT_EQ(0, v["errorCode"].asInt());
        EXPECT_EQ("", v["extInfo"].asString());
        ASSERT_EQ(1u, srv.requestCount());
        EXPECT_EQ(c.expectedPath, srv.requests()[0].path);
        EXPECT_EQ(lines(v["detailMsg"].asString()).back(), WRX_WideCharToUtf8(L"服务器地址:") + c.expectedUrl);
    }
}

// Closed port and an error status both give 32513 with three detail lines.
TEST_F(NetworkCheck, FailuresGive32513WithThreeDetailLines) {
    std::string closed = "http://127.0.0.1:" + std::to_string(qxtest::LocalHttpServer::closedPort()) + "/";
    srv.reply("/gone", 503, "down");
    // One address refuses the connection, the other answers with status 503; both count as
    // unreachable.
    for (const std::string& url : {closed, srv.url("/gone")}) {
        SCOPED_TRACE(url);
        Json::Value v = runCheck("x", url);
        EXPECT_EQ(32513, v["errorCode"].asInt());
        EXPECT_EQ(WRX_GetErrorMsg(32513, true), v["errorMsg"].asString());
        EXPECT_EQ(WRX_WideCharToUtf8(L"请检查网络是否正常"), v["repairTips"].asString());
        EXPECT_EQ(0, v["isSupportRepair"].asInt());
        auto l = lines(v["detailMsg"].asString());
        ASSERT_EQ(3u, l.size());
        EXPECT_EQ(WRX_GetErrorMsg(32513, true), l[0]);
        EXPECT_EQ(WRX_WideCharToUtf8(L"服务器地址:") + url, l[1]);
        // Only required to be non-empty, since its text depends on how the request failed.
        EXPECT_FALSE(l[2].empty());
    }
    // The 503 reply's own code is the last line.
    Json::Value v = runCheck("x", srv.url("/gone"));
    EXPECT_EQ(WRX_GetErrorMsg(503, true), lines(v["detailMsg"].asString())[2]);
}

// Through the export: one object, returned 0; a repair of group 5 runs nothing.
TEST_F(NetworkCheck, ThroughTheExports) {
    std::string out;
    // The item has no extInfo, so the address is chosen by appName.
    ASSERT_EQ(0, QX_AppEnvironmentCheck("{\"appName\":\"ZelmoraV5_PXR\",\"checkList\":[{\"groupID\":\"5\"}]}", out));
    Json::Value doc;
    ASSERT_TRUE(WRX_ParseJson(out, doc));
    ASSERT_EQ(1u, doc["checkResult"].size());
    EXPECT_EQ("5", doc["checkResult"][0]["groupID"].asString());
    EXPECT_EQ(0, doc["checkResult"][0]["errorCode"].asInt());

    std::string rep;
    // The check's own output is passed in as the repair request. It is turned down with 10001 and
    // rep stays empty.
    EXPECT_EQ(10001, QX_AppEnvironmentRepair(out, rep));
    EXPECT_EQ("", rep);
}

}  // namespace
