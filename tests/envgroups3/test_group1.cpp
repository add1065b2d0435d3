// Group 1: the client's version against a local update server, its files against the file
// list (in a client installed in the test's home), the updater and the signed full installer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EnvHelper.h"
#include "LocalHttpServer.h"
#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"
#include "TestHome.h"

using envhelper::step;

namespace {

const char kVersionPath[] = "/update/version.ini";
const char kInstallerPath[] = "/download/setup.exe";

class Group1 : public qxtest::HomeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(WRX_MakeDirs(home.path() + "tmp"));
        tmp.reset(new envhelper::ScopedEnv("TMPDIR", home.path() + "tmp/"));
        ASSERT_TRUE(srv.start());
        home.setConfig("QXUpdate", "UpdateUrl", srv.url(kVersionPath));
    }
    void TearDown() override {
        envhelper::endAll(home);
        moduleDir.reset();
        tmp.reset();
    }
    // The local version information (read from the module directory).
    void localVersion(const std::string& version, const std::string& projectID) {
        Json::Value v(Json::objectValue);
        v["version"] = version;
        v["projectID"] = projectID;
        home.write("module/version.json", WRX_JsonWrite(v));
        moduleDir.reset(new envhelper::ScopedEnv("QX_MODULE_DIR", home.path() + "module/"));
    }
    void serverVersion(const std::string& ini) { srv.reply(kVersionPath, 200, ini, "text/plain"); }
    Json::Value check(const std::string& extInfo) {
        Json::Value result(Json::arrayValue);
        EXPECT_EQ(0, QX_CheckVersionAndFile(QXCheckItem{"app", "1", extInfo}, result));
        EXPECT_EQ(1u, result.size());
        return result.size() ? result[0] : Json::Value();
    }
    Json::Value repairFile(int isSupportRepair = 1) {
        QXRepairItem item;
        item.groupID = "1";
        item.extInfo = "2";
        item.checkResult["groupID"] = "1";
        item.checkResult["extInfo"] = "2";
        item.checkResult["isSupportRepair"] = isSupportRepair;
        Json::Value result(Json::arrayValue);
        int code = QX_RepairVersionAndFile(item, result);
        EXPECT_EQ(1u, result.size());
        Json::Value r = result.size() ? result[0] : Json::Value();
        EXPECT_EQ(code, r["errorCode"].asInt());
        return r;
    }
    // What the group left in the temporary folder (the test's own scratch folders aside).
    std::vector<std::string> leftInTmp() const {
        std::vector<std::string> out;
        for (const auto& e : WRX_EnumDir(home.path() + "tmp"))
            if (e.compare(0, 10, "qxscratch.") != 0) out.push_back(e);
        return out;
    }
    void installerServed(const std::string& body, int status = 200) {
        serverVersion(std::string("[P1]\nclientVersion=5.2\nclientDownloadUrl=") + srv.url(kInstallerPath) + "\n");
        srv.reply(kInstallerPath, status, body, "application/octet-stream");
    }

    qxtest::LocalHttpServer srv;
    std::unique_ptr<envhelper::ScopedEnv> tmp, moduleDir;
};

std::vector<std::string> lines(const std::string& text) { return WRX_Split(text, "\r\n", false); }

}  // namespace

TEST(Group1Versions, ComparedPartByPart) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"5.1.0.3", "5.1.1", -1}, {"5.1.1", "5.1.1.0", 0},   {"1.10", "1.9", 1},        {"1.2", "1.2.0", 0},
        {"", "1", -1},            {"", "", 0},               {"v2-beta3", "2.3", 0},    {"abc", "", 0},
        {"4000000000", "1", 1},   {"1", "4000000000", -1},   {"0.0.0.4294967295", "0.0.0.0", 1},
        {"99999999999999999999", "4294967295", 0},  // longer runs stay at the largest number
        {"1.4.10.0", "1.4.5.0", 1},
    };
    for (const auto& c : cases) {
        int r = QX_CompareVersion(c.a, c.b);
        EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.a << " vs " << c.b;
        int w = QX_CompareVersionW(WRX_Utf8ToWideChar(c.a), WRX_Utf8ToWideChar(c.b));
        EXPECT_EQ(r, w);
    }
    std::string v = "ab12.34x";
    EXPECT_EQ(12u, QX_PopVersionNumber(v));
    EXPECT_EQ(".34x", v);
    EXPECT_EQ(34u, QX_PopVersionNumber(v));
    EXPECT_EQ("x", v);
    EXPECT_EQ(0u, QX_PopVersionNumber(v));
    EXPECT_EQ("", v);
}

TEST_F(Group1, OlderClientIsReportedWithBothVersions) {
    localVersion("5.1.0.3", "P1");
    serverVersion("[P0]\nclientVersion=9.9\n[P1]\nclientVersion=5.1.1\nclientDownloadUrl=http://x/setup.exe\n");
    Json::Value r = check("1");
    EXPECT_EQ("1", r["groupID"].asString());
    EXPECT_EQ("1", r["extInfo"].asString());
    EXPECT_EQ(32508, r["errorCode"].asInt());
    EXPECT_EQ(WRX_GetErrorMsg(32508, true), r["errorMsg"].asString());
    EXPECT_EQ(1, r["isSupportRepair"].asInt());
    EXPECT_EQ("更新需要关闭UKey驱动,部分情况可能需重启电脑", r["repairTips"].asString());
    EXPECT_EQ((std::vector<std::string>{WRX_GetErrorMsg(32508, true), "当前版本:5.1.0.3", "最新版本:5.1.1"}),
              lines(r["detailMsg"].asString()));
    // The version file went through a temporary file that is gone.
    EXPECT_TRUE(leftInTmp().empty());
    EXPECT_EQ(1u, srv.requestsTo(kVersionPath).size());
}

TEST_F(Group1, UpToDateOrNoUsableServerIsFine) {
    localVersion("5.1.1", "P1");
    struct Case {
        const char* what;
        std::function<void()> serve;
    } cases[] = {
        {"same version", [&] { serverVersion("[P1]\nclientVersion=5.1.1.0\n"); }},
        {"older on the server", [&] { serverVersion("[P1]\nclientVersion=5.1.0.9\n"); }},
        {"other project only", [&] { serverVersion("[P2]\nclientVersion=7\n"); }},
        {"garbage", [&] { serverVersion(std::string("\x00\xFF[P1\nclientVersion", 17)); }},
        // An error page is no version file, whatever it holds.
        {"error status", [&] { srv.reply(kVersionPath, 500, "[P1]\nclientVersion=9\n"); }},
        {"server down",
         [&] {
             home.setConfig("QXUpdate", "UpdateUrl",
                            "http://127.0.0.1:" + std::to_string(qxtest::LocalHttpServer::closedPort()) + "/v.ini");
         }},
        {"no address", [&] { home.setConfig("QXUpdate", "UpdateUrl", ""); }},
        {"not http", [&] { home.setConfig("QXUpdate", "UpdateUrl", "file:///etc/passwd"); }},
    };
    for (const auto& c : cases) {
        c.serve();
        Json::Value r = check("1");
        EXPECT_EQ(0, r["errorCode"].asInt()) << c.what;
        EXPECT_EQ("已是最新版本", r["errorMsg"].asString()) << c.what;
        EXPECT_EQ(0, r["isSupportRepair"].asInt());
        EXPECT_FALSE(r.isMember("repairTips"));
        EXPECT_EQ((std::vector<std::string>{"已是最新版本", "当前版本:5.1.1"}), lines(r["detailMsg"].asString()));
    }
    EXPECT_TRUE(leftInTmp().empty());
}

// A huge version file: read, its values cut to the 8192-byte buffers.
TEST_F(Group1, HugeVersionFileIsCutToTheBuffer) {
    localVersion("5.1", "P1");
    std::string ini = std::string(8 << 20, '#') + "\n[P1]\nclientVersion=" + std::string(20000, '7') + "\n";
    serverVersion(ini);
    Json::Value r = check("1");
    EXPECT_EQ(32508, r["errorCode"].asInt());
    std::vector<std::string> l = lines(r["detailMsg"].asString());
    ASSERT_EQ(3u, l.size());
    EXPECT_EQ("最新版本:" + std::string(8191, '7'), l[2]);
    EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(Group1, ExtInfoSelectsTheSubChecks) {
    localVersion("1", "P1");
    serverVersion("[P1]\nclientVersion=1\n");
    Json::Value result(Json::arrayValue);
    ASSERT_EQ(0, QX_CheckVersionAndFile(QXCheckItem{"app", "1", "0"}, result));
    ASSERT_EQ(2u, result.size());
    EXPECT_EQ("1", result[0]["extInfo"].asString());
    EXPECT_EQ("2", result[1]["extInfo"].asString());
    for (const char* bad : {"", "3", "01", "1 ", "x"}) {
        Json::Value none(Json::arrayValue);
        EXPECT_EQ(10001, QX_CheckVersionAndFile(QXCheckItem{"app", "1", bad}, none)) << bad;
        EXPECT_EQ(0u, none.size());
        QXRepairItem item;
        item.groupID = "1";
        item.extInfo = bad;
        item.checkResult["isSupportRepair"] = 1;
        EXPECT_EQ(10001, QX_RepairVersionAndFile(item, none)) << bad;
        EXPECT_EQ(0u, none.size());
    }
    // Through the export: the unusable last item drops the whole document.
    std::string out = "x";
    EXPECT_EQ(10001, QX_AppEnvironmentCheck("{\"checkList\":[{\"groupID\":\"10\"},{\"groupID\":\"1\",\"extInfo\":\"7\"}]}",
                                            out));
    EXPECT_EQ("", out);
}

// The file list beside the client, or on the update server when there is none.
TEST_F(Group1, ClientFilesAgainstTheFileList) {
    envhelper::Client client(home);
    home.write("client/a.dll", "a");
    home.write("client/sub/b 文件.dat", "b");
    const std::string list = client.dir() + "FileInfo.dat";
    struct Case {
        const char* what;
        const char* local;   // nullptr: no local list
        const char* served;  // nullptr: the server has none
        int code;
        std::vector<std::string> missing;  // relative to the client folder; "" the list itself
    } cases[] = {
        {"all there", "{\"fileList\":[\"a.dll\",\"sub/b 文件.dat\"]}", nullptr, 0, {}},
        {"two missing in order", "{\"fileList\":[\"z.dll\",\"a.dll\",\"sub/c.dat\",7]}", nullptr, 32509,
         {"z.dll", "sub/c.dat"}},
        {"empty list", "{\"fileList\":[]}", nullptr, 0, {}},
        {"not JSON", "fileList: a.dll", "{\"fileList\":[]}", 32509, {""}},
        {"cut short", "{\"fileList\":[\"a.dll\"", nullptr, 32509, {""}},
        {"no array", "{\"fileList\":\"a.dll\"}", nullptr, 32509, {""}},
        {"from the server", nullptr, "{\"fileList\":[\"a.dll\",\"y.dll\"]}", 32509, {"y.dll"}},
        {"nowhere", nullptr, nullptr, 32509, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.local)
            home.write("client/FileInfo.dat", c.local);
        else
            WRX_DeleteFile(list);
        if (c.served)
            srv.reply("/update/FileInfo.dat", 200, c.served);
        else
            srv.reply("/update/FileInfo.dat", 404, "none");
        srv.clearRequests();
        Json::Value doc = client.check("{\"checkList\":[{\"groupID\":\"1\",\"extInfo\":\"2\"}]}");
        ASSERT_EQ(1u, doc["checkResult"].size());
        const Json::Value& r = doc["checkResult"][0];
        EXPECT_EQ("2", r["extInfo"].asString());
        EXPECT_EQ(c.code, r["errorCode"].asInt());
        std::vector<std::string> expected{c.code == 0 ? "客户端文件未缺失" : WRX_GetErrorMsg(32509, true)};
        for (const auto& m : c.missing) expected.push_back(m.empty() ? list : client.dir() + m);
        EXPECT_EQ(expected, lines(r["detailMsg"].asString()));
        EXPECT_EQ(c.code != 0 ? 1 : 0, r["isSupportRepair"].asInt());
        EXPECT_EQ(c.code != 0, r.isMember("repairTips"));
        if (c.code != 0) {
            EXPECT_EQ("客户端文件缺失,需重新安装", r["repairTips"].asString());
        }
        // The server is asked only when there is no local list.
        EXPECT_EQ(c.local ? 0u : 1u, srv.requestsTo("/update/FileInfo.dat").size());
    }
}

TEST_F(Group1, UpdaterBesideTheClientIsStarted) {
    envhelper::Client client(home);
    // A group-10 repair that runs nothing follows, so that the document is written whatever
    // the updater's repair returns.
    auto repair = [&](const std::string& isSupportRepair) {
        std::string req = "{\"checkResult\":[{\"groupID\":\"1\",\"extInfo\":\"1\"" + isSupportRepair +
                          "},{\"groupID\":\"10\",\"extInfo\":\"\",\"isSupportRepair\":0}]}";
        Json::Value doc = client.repair(req);
        EXPECT_EQ(2u, doc["repairResult"].size()) << req;
        return doc["repairResult"][0];
    };
    EXPECT_EQ(10043, repair(",\"isSupportRepair\":1")["errorCode"].asInt());
    envhelper::installHelper(client.dir(), "ZelmoraUpdater.exe");
    for (const char* off : {"", ",\"isSupportRepair\":0", ",\"isSupportRepair\":\"1\""})
        EXPECT_EQ(0, repair(off)["errorCode"].asInt()) << off;
    EXPECT_TRUE(envhelper::runsOf(home, "ZelmoraUpdater.exe").empty());

    Json::Value r = repair(",\"isSupportRepair\":1");
    EXPECT_EQ(0, r["errorCode"].asInt());
    EXPECT_EQ(WRX_GetErrorMsg(0, true), r["errorMsg"].asString());
    std::vector<envhelper::Run> runs = envhelper::runsOf(home, "ZelmoraUpdater.exe");
    ASSERT_EQ(1u, runs.size());
    EXPECT_TRUE(runs[0].args.empty());
    EXPECT_TRUE(runs[0].exited);  // waited for

    Json::Value failing;
    failing["exitCode"] = 2;
    envhelper::script(home, "ZelmoraUpdater.exe", failing);
    EXPECT_EQ(32514, repair(",\"isSupportRepair\":1")["errorCode"].asInt());
    // The failing code is the repair's own result: as the last item it drops the document.
    int rc = 0;
    EXPECT_TRUE(client.repair("{\"checkResult\":[{\"groupID\":\"1\",\"extInfo\":\"1\",\"isSupportRepair\":1}]}", &rc)
                    .isNull());
    EXPECT_EQ(3, rc);
}

TEST_F(Group1, SignedInstallerIsDownloadedVerifiedRunAndRemoved) {
    localVersion("5.1", "P1");
    envhelper::Publisher publisher("QX Publisher");
    home.setConfig("Windows", "CodeSigningRoot", publisher.root.writePem(home.path() + "publisher.pem"));
    installerServed(envhelper::signProgram(WRX_ReadAll(envhelper::helperBinary()), publisher.signer));
    Json::Value r = repairFile();
    EXPECT_EQ(0, r["errorCode"].asInt());
    EXPECT_EQ("1", r["groupID"].asString());
    EXPECT_EQ("2", r["extInfo"].asString());
    std::vector<envhelper::Run> runs = envhelper::runs(home);
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(home.path() + "tmp/", runs[0].path.substr(0, home.path().size() + 4));
    EXPECT_EQ(".exe", runs[0].path.substr(runs[0].path.size() - 4));
    EXPECT_TRUE(runs[0].exited);
    EXPECT_TRUE(leftInTmp().empty());
    EXPECT_EQ(1u, srv.requestsTo(kInstallerPath).size());

    // Not offered: nothing is fetched.
    srv.clearRequests();
    EXPECT_EQ(0, repairFile(0)["errorCode"].asInt());
    EXPECT_EQ(0u, srv.requestCount());
}

// No downloaded program runs unless its publisher's signature verifies.
TEST_F(Group1, InstallerThatDoesNotVerifyOrStartIsRefused) {
    localVersion("5.1", "P1");
    envhelper::Publisher publisher("QX Publisher"), other("Other Publisher");
    home.setConfig("Windows", "CodeSigningRoot", publisher.root.writePem(home.path() + "publisher.pem"));
    std::string program = WRX_ReadAll(envhelper::helperBinary());
    std::string good = envhelper::signProgram(program, publisher.signer);
    std::string tampered = good;
    tampered[5000] ^= 0x20;
    struct Case {
        const char* what;
        std::string body;
        int code;
    } cases[] = {
        {"unsigned", program, 32514},
        {"other publisher", envhelper::signProgram(program, other.signer), 32514},
        {"changed after signing", tampered, 32514},
        {"signed but no program", envhelper::signProgram(std::string(4096, 'x'), publisher.signer), 32514},
        {"empty", std::string(), 32514},
    };
    for (const auto& c : cases) {
        installerServed(c.body);
        EXPECT_EQ(c.code, repairFile()["errorCode"].asInt()) << c.what;
        EXPECT_TRUE(envhelper::runs(home).empty()) << c.what;
        EXPECT_TRUE(leftInTmp().empty()) << c.what;
    }
    // No publisher configured: not even the good one runs.
    home.setConfig("Windows", "CodeSigningRoot", "");
    installerServed(good);
    EXPECT_EQ(32514, repairFile()["errorCode"].asInt());
    EXPECT_TRUE(envhelper::runs(home).empty());
}

TEST_F(Group1, DownloadFailuresGiveTheirCodes) {
    localVersion("5.1", "P1");
    installerServed("missing", 404);
    EXPECT_EQ(32003, repairFile()["errorCode"].asInt());
    EXPECT_TRUE(leftInTmp().empty());
    serverVersion("[P1]\nclientVersion=5.2\nclientDownloadUrl=ftp://x/setup.exe\n");
    EXPECT_EQ(10001, repairFile()["errorCode"].asInt());
    home.setConfig("QXUpdate", "UpdateUrl",
                   "http://127.0.0.1:" + std::to_string(qxtest::LocalHttpServer::closedPort()) + "/v.ini");
    EXPECT_EQ(10022, repairFile()["errorCode"].asInt());
    EXPECT_TRUE(leftInTmp().empty());
    EXPECT_TRUE(envhelper::runs(home).empty());
}
