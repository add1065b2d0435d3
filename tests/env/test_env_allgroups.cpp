// Every group through the exports, in this process and in the repair tool over shared
// memory: each checks for real (no "not implemented" answer), and the repairs run here.
#include "EnvTestUtil.h"

#include "EnvHelper.h"
#include "LocalHttpServer.h"

using namespace envtest;

namespace {

class EnvAllGroups : public qxtest::HomeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(srv.start());
        srv.reply("/ping", 200, "{}");
    }
    void TearDown() override {
        QX_AppEnvironmentUseShareMemory(false, false, 0, nullptr, nullptr);
        envhelper::endAll(home);
    }
    std::string request() const {
        Json::Value req(Json::objectValue);
        req["appName"] = "QXClient";
        const char* ext[] = {"0", "0", "", "", "", "", "{}", "", "", ""};
        for (int g = 1; g <= 10; ++g) {
            Json::Value e(Json::objectValue);
            e["groupID"] = std::to_string(g);
            e["extInfo"] = g == 5 ? srv.url("/ping") : ext[g - 1];
            req["checkList"].append(e);
        }
        return WRX_JsonWrite(req);
    }
    // The objects of a check of every group, in request order (groups 1 and 2 give several).
    void expectEveryGroup(const Json::Value& doc) {
        ASSERT_TRUE(doc["checkResult"].isArray());
        const Json::Value& list = doc["checkResult"];
        std::vector<std::string> groups;
        for (const auto& r : list) {
            groups.push_back(r["groupID"].asString());
            EXPECT_TRUE(r["errorCode"].isInt());
            EXPECT_NE((int)QX_UNFULFILLED_FUNC, r["errorCode"].asInt()) << WRX_JsonWrite(r);
            EXPECT_TRUE(r["errorMsg"].isString());
            EXPECT_FALSE(r["errorMsg"].asString().empty());
            EXPECT_TRUE(r["isSupportRepair"].isInt());
        }
        EXPECT_EQ((std::vector<std::string>{"1", "1", "2", "2", "2", "3", "4", "5", "6", "7", "8", "9", "10"}), groups);
        EXPECT_EQ("2", list[1]["extInfo"].asString());
        EXPECT_EQ("3", list[4]["extInfo"].asString());
        EXPECT_EQ(0, list[7]["errorCode"].asInt());  // the local server answered
        EXPECT_EQ(32517, list[12]["errorCode"].asInt());
    }

    qxtest::LocalHttpServer srv;
};

}  // namespace

TEST_F(EnvAllGroups, EveryGroupChecksAndRepairsInThisProcess) {
    std::string out;
    ASSERT_EQ(0, QX_AppEnvironmentCheck(request(), out));
    Json::Value doc = parse(out);
    expectEveryGroup(doc);
    // This process's folder is the client folder of the file check.
    EXPECT_NE(std::string::npos, doc["checkResult"][1]["detailMsg"].asString().find(qxtest::moduleDir() + "FileInfo.dat"));

    // Back for repair, none offered: every group with a repair answers 0.
    for (auto& r : doc["checkResult"]) r["isSupportRepair"] = 0;
    ASSERT_EQ(0, QX_AppEnvironmentRepair(WRX_JsonWrite(doc), out));
    Json::Value rep = parse(out);
    std::vector<std::string> groups;
    for (const auto& r : rep["repairResult"]) {
        groups.push_back(r["groupID"].asString());
        EXPECT_EQ(0, r["errorCode"].asInt()) << WRX_JsonWrite(r);
    }
    EXPECT_EQ((std::vector<std::string>{"1", "1", "2", "2", "2", "3", "4", "8", "9", "10"}), groups);
}

TEST_F(EnvAllGroups, EveryGroupChecksInTheRepairTool) {
    // The tool runs from a client folder of its own: its file check names that folder.
    std::string tool = envhelper::copyProgram(envhelper::repairToolBinary(), home.path() + "client/", "ZelmoraRepairTool");
    ASSERT_EQ(0, QX_AppEnvironmentUseShareMemory(true, false, 0, nullptr, tool.c_str()));
    std::string out;
    ASSERT_EQ(0, QX_AppEnvironmentCheck(request(), out));
    Json::Value doc = parse(out);
    expectEveryGroup(doc);
    EXPECT_NE(std::string::npos,
              doc["checkResult"][1]["detailMsg"].asString().find(home.path() + "client/FileInfo.dat"));
    // The same request in this process gives the same findings (group 4's depend on what
    // else runs on the machine at that moment).
    ASSERT_EQ(0, QX_AppEnvironmentUseShareMemory(false, false, 0, nullptr, nullptr));
    std::string here;
    ASSERT_EQ(0, QX_AppEnvironmentCheck(request(), here));
    Json::Value local = parse(here);
    ASSERT_EQ(doc["checkResult"].size(), local["checkResult"].size());
    for (unsigned i = 0; i < doc["checkResult"].size(); ++i) {
        EXPECT_EQ(local["checkResult"][i]["groupID"], doc["checkResult"][i]["groupID"]);
        if (doc["checkResult"][i]["groupID"] == "4") continue;
        EXPECT_EQ(local["checkResult"][i]["errorCode"], doc["checkResult"][i]["errorCode"]) << i;
    }
}
