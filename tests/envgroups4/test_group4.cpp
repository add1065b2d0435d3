// Group 4: other vendors' driver processes in configured groups, the silent automatic
// repair before the check, and the repair that ends the reported groups.
#include <gtest/gtest.h>

#include "DriverFixture.h"

using namespace drivers;

namespace {

class Group4 : public DriverTest {
protected:
    void SetUp() override {
        // The key manager where its setting points by default.
        keyManager = envhelper::installHelper(zjcaDir(), "VIZUZarArarizu.exe");
        Json::Value s;
        s["steps"].append(envhelper::step("stay"));
        envhelper::script(home, "VIZUZarArarizu.exe", s);
    }
    Json::Value check(const std::string& extInfo = "") {
        Json::Value result(Json::arrayValue);
        EXPECT_EQ(0, QX_CheckThirdPartDirve(QXCheckItem{"app", "4", extInfo}, result));
        EXPECT_EQ(1u, result.size());
        return result.size() ? result[0] : Json::Value();
    }
    Json::Value repair(const Json::Value& entry) {
        QXRepairItem item;
        item.groupID = "4";
        item.extInfo = entry["extInfo"].asString();
        item.checkResult = entry;
        Json::Value result(Json::arrayValue);
        EXPECT_EQ(0, QX_RepairThirdPartDirve(item, result));
        EXPECT_EQ(1u, result.size());
        return result.size() ? result[0] : Json::Value();
    }
    std::vector<envhelper::Run> keyManagerRuns() const { return envhelper::runsOf(home, "VIZUZarArarizu.exe"); }

    std::string keyManager;
};

}  // namespace

TEST_F(Group4, RunningGroupIsReportedWithItsNames) {
    startStaying(bin(), "GXClient.exe");
    startStaying(bin(), "gxSer.exe");
    Json::Value r = check();
    EXPECT_EQ("4", r["groupID"].asString());
    EXPECT_EQ("", r["extInfo"].asString());
    EXPECT_EQ(32512, r["errorCode"].asInt());
    EXPECT_EQ(WRX_GetErrorMsg(32512, true), r["errorMsg"].asString());
    EXPECT_EQ(1, r["isSupportRepair"].asInt());
    const std::string tips = "修复需要关闭冲突的驱动,可能导致相应的UKey证书无法正常使用";
    EXPECT_EQ(tips, r["repairTips"].asString());
    EXPECT_EQ(WRX_GetErrorMsg(32512, true) + "\r\n" + tips, r["detailMsg"].asString());
    ASSERT_EQ(1u, r["thirdPartInfo"].size());
    EXPECT_EQ(2, r["thirdPartInfo"][0]["id"].asInt());
    EXPECT_EQ("GXClient.exe gxSer.exe", r["thirdPartInfo"][0]["msg"].asString());
    // The check only looks.
    EXPECT_TRUE(running("GXClient.exe"));
}

TEST_F(Group4, IgnoredNamesAreNotReported) {
    startStaying(bin(), "GXClient.exe");
    startStaying(bin(), "gxSer.exe");
    struct Case {
        const char* extInfo;
        const char* msg;  // nullptr: nothing reported
    } cases[] = {
        {"{\"IgnoreCheck\":[\"GXClient.exe\"]}", "gxSer.exe"},
        {"{\"IgnoreCheck\":[\"GXClient.exe\",\"gxSer.exe\"]}", nullptr},
        {"{\"IgnoreCheck\":[\"gxclient.exe\"]}", "GXClient.exe gxSer.exe"},  // exact names
        {"{\"IgnoreCheck\":\"GXClient.exe\"}", "GXClient.exe gxSer.exe"},
        {"{\"IgnoreCheck\":[{\"n\":1},7,null,\"gxSer.exe\"]}", "GXClient.exe"},
        {"not json", "GXClient.exe gxSer.exe"},
        {"[\"GXClient.exe\"]", "GXClient.exe gxSer.exe"},
    };
    for (const auto& c : cases) {
        Json::Value r = check(c.extInfo);
        EXPECT_EQ(c.extInfo, r["extInfo"].asString());
        if (!c.msg) {
            EXPECT_EQ(0, r["errorCode"].asInt()) << c.extInfo;
            EXPECT_EQ("未检测到冲突的第三方驱动", r["errorMsg"].asString());
            EXPECT_EQ(r["errorMsg"], r["detailMsg"]);
            EXPECT_FALSE(r.isMember("thirdPartInfo"));
            EXPECT_FALSE(r.isMember("repairTips"));
            EXPECT_EQ(0, r["isSupportRepair"].asInt());
            continue;
        }
        EXPECT_EQ(32512, r["errorCode"].asInt()) << c.extInfo;
        ASSERT_EQ(1u, r["thirdPartInfo"].size()) << c.extInfo;
        EXPECT_EQ(c.msg, r["thirdPartInfo"][0]["msg"].asString()) << c.extInfo;
    }
}

TEST_F(Group4, GroupsComeFromTheSetting) {
    home.setConfig("QXRepairTool", "ThirdPartyDirve", "a.exe;b.exe|c.exe");
    std::map<int, std::wstring> groups;
    QX_GetThirdPartDriveGroups(groups);
    EXPECT_EQ((std::map<int, std::wstring>{{1, L"a.exe"}, {2, L"b.exe|c.exe"}}), groups);
    startStaying(bin(), "c.exe");
    startStaying(bin(), "a.exe");
    Json::Value r = check();
    ASSERT_EQ(2u, r["thirdPartInfo"].size());
    EXPECT_EQ(1, r["thirdPartInfo"][0]["id"].asInt());
    EXPECT_EQ("a.exe", r["thirdPartInfo"][0]["msg"].asString());
    EXPECT_EQ(2, r["thirdPartInfo"][1]["id"].asInt());
    EXPECT_EQ("c.exe", r["thirdPartInfo"][1]["msg"].asString());
    std::string running;
    EXPECT_EQ(0, QX_GetRunningThirdPartProcess(L"b.exe", "", running));
    EXPECT_EQ("", running);
    EXPECT_EQ(32512, QX_GetRunningThirdPartProcess(L"b.exe|c.exe|a.exe", "", running));
    EXPECT_EQ("c.exe a.exe", running);
}

// Before it looks, the check ends the processes of "AutoRepairDrive" silently and starts
// the key manager again with "/AutoRun".
TEST_F(Group4, AutomaticRepairEndsItsProcessesFirst) {
    home.setConfig("QXRepairTool", "AutoRepairDrive", "x.exe|absent.exe");
    home.setConfig("QXRepairTool", "ThirdPartyDirve", "x.exe|y.exe");
    startStaying(bin(), "x.exe");
    Json::Value r = check();
    EXPECT_EQ(0, r["errorCode"].asInt());
    EXPECT_FALSE(running("x.exe"));
    // The started key manager records its run itself, possibly after the call returns.
    ASSERT_TRUE(envhelper::eventually([&] { return keyManagerRuns().size() == 1u && running("VIZUZarArarizu.exe"); }));
    std::vector<envhelper::Run> runs = keyManagerRuns();
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(std::vector<std::string>{"/AutoRun"}, runs[0].args);
    EXPECT_EQ(keyManager, runs[0].path);

    // Nothing of the list runs: the key manager is left alone.
    check();
    EXPECT_EQ(1u, keyManagerRuns().size());
}

TEST_F(Group4, RepairEndsReportedGroupsAndRestartsTheKeyManager) {
    startStaying(bin(), "Epoint_ADM.exe");
    startStaying(bin(), "GXClient.exe");
    startStaying(bin(), "eqsvc-mt.exe");
    Json::Value entry = check();
    ASSERT_EQ(3u, entry["thirdPartInfo"].size());
    // The client asks for group 2 only (and numbers no group has); every name of group 2 goes.
    startStaying(bin(), "ClientServer.exe");
    Json::Value info(Json::arrayValue);
    for (Json::Value id : {Json::Value(2), Json::Value(9), Json::Value("1"), Json::Value()}) {
        Json::Value e(Json::objectValue);
        e["id"] = id;
        info.append(e);
    }
    entry["thirdPartInfo"] = info;
    Json::Value r = repair(entry);
    EXPECT_EQ(0, r["errorCode"].asInt());
    EXPECT_EQ(WRX_GetErrorMsg(0, true), r["errorMsg"].asString());
    EXPECT_FALSE(running("GXClient.exe"));
    EXPECT_FALSE(running("ClientServer.exe"));
    EXPECT_TRUE(running("Epoint_ADM.exe"));
    EXPECT_TRUE(running("eqsvc-mt.exe"));
    // The started key manager records its run itself, possibly after the call returns.
    ASSERT_TRUE(envhelper::eventually([&] { return keyManagerRuns().size() == 1u && running("VIZUZarArarizu.exe"); }));
    ASSERT_EQ(1u, keyManagerRuns().size());
    EXPECT_TRUE(keyManagerRuns()[0].args.empty());

    // Without a list the key manager is still started again (the running one is replaced).
    int first = keyManagerRuns()[0].pid;
    entry.removeMember("thirdPartInfo");
    EXPECT_EQ(0, repair(entry)["errorCode"].asInt());
    ASSERT_TRUE(envhelper::eventually([&] { return keyManagerRuns().size() == 2u && running("VIZUZarArarizu.exe"); }));
    EXPECT_FALSE(envhelper::processRuns(first));
}

TEST_F(Group4, RepairNotOfferedDoesNothing) {
    startStaying(bin(), "GXClient.exe");
    Json::Value entry = check();
    for (Json::Value off : {Json::Value(0), Json::Value("1"), Json::Value()}) {
        Json::Value e = entry;
        if (off.isNull())
            e.removeMember("isSupportRepair");
        else
            e["isSupportRepair"] = off;
        EXPECT_EQ(0, repair(e)["errorCode"].asInt());
    }
    EXPECT_TRUE(running("GXClient.exe"));
    EXPECT_TRUE(keyManagerRuns().empty());
}

// A process that does not end when asked is ended all the same; the repair still reports 0.
TEST_F(Group4, ProcessThatRefusesToEndIsEnded) {
    std::string path = envhelper::installHelper(bin(), "sicwtray.exe");
    Json::Value s;
    s["steps"].append(envhelper::step("ignoreTerm"));
    s["steps"].append(envhelper::step("stay"));
    envhelper::script(home, "sicwtray.exe", s);
    ASSERT_EQ(1, WRX_LaunchFile(WRX_Utf8ToWideChar(path), L"", L"", 0, 0));
    ASSERT_TRUE(envhelper::eventually([&] {
        auto runs = envhelper::runsOf(home, "sicwtray.exe");
        return !runs.empty() && !runs[0].events.empty() && runs[0].events[0]["event"] == "ignoringTerm";
    }));
    Json::Value entry = check();
    ASSERT_EQ(3, entry["thirdPartInfo"][0]["id"].asInt());
    EXPECT_EQ(0, repair(entry)["errorCode"].asInt());
    EXPECT_FALSE(running("sicwtray.exe"));
}
