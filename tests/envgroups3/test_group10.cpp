// Group 10: the standing offer of a manual web-sealing test, and its repair: the test
// document copied to this user's temporary folder and opened in the local sealing page.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "EnvHelper.h"
#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"
#include "TestHome.h"

namespace {

const std::string kPage = "https://127.0.0.1:7688/index.html/?file=/";

class Group10 : public qxtest::HomeTest {
protected:
    void SetUp() override { useTmp(home.path() + "tmp/"); }
    void useTmp(const std::string& dir) {
        WRX_MakeDirs(dir);
        tmp.reset();
        tmp.reset(new envhelper::ScopedEnv("TMPDIR", dir));
        copies = dir + "QXWebSign-" + std::to_string(geteuid()) + "/";
    }
    // The addresses the repair opened, in order.
    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        for (const auto& v : home.dialogEvents("shellExecute")) {
            EXPECT_EQ("open", v["verb"].asString());
            out.push_back(v["file"].asString());
        }
        return out;
    }
    std::string repairRequest(int items, int isSupportRepair = 1) const {
        Json::Value req(Json::objectValue);
        for (int i = 0; i < items; ++i) {
            Json::Value e(Json::objectValue);
            e["groupID"] = "10";
            e["extInfo"] = "e" + std::to_string(i);
            e["isSupportRepair"] = isSupportRepair;
            req["checkResult"].append(e);
        }
        return WRX_JsonWrite(req);
    }

    std::unique_ptr<envhelper::ScopedEnv> tmp;
    std::string copies;
};

}  // namespace

TEST_F(Group10, CheckAlwaysOffersTheManualTest) {
    for (const char* ext : {"", "anything", "{\"x\":1}"}) {
        Json::Value result(Json::arrayValue);
        ASSERT_EQ(0, QX_CheckWebSignPDF(QXCheckItem{"app", "10", ext}, result));
        ASSERT_EQ(1u, result.size());
        const Json::Value& r = result[0];
        EXPECT_EQ("10", r["groupID"].asString());
        EXPECT_EQ(ext, r["extInfo"].asString());
        EXPECT_EQ(32517, r["errorCode"].asInt());
        EXPECT_EQ(WRX_GetErrorMsg(32517, true), r["errorMsg"].asString());
        EXPECT_EQ(1, r["isSupportRepair"].asInt());
        EXPECT_EQ("点击“签章”打开签章页面，测试页面签章功能", r["repairTips"].asString());
        EXPECT_FALSE(r.isMember("detailMsg"));
    }
}

// Five repairs in one client use the copy numbers 1, 2, 3, 4, 1.
TEST_F(Group10, RepairsCycleThroughFourCopiesAndOpenEach) {
    envhelper::Client client(home);
    home.write("client/QXWebSignTest.pdf", "%PDF-1.4 test document");
    Json::Value doc = client.repair(repairRequest(5));
    ASSERT_EQ(5u, doc["repairResult"].size());
    for (unsigned i = 0; i < 5; ++i) {
        EXPECT_EQ(0, doc["repairResult"][i]["errorCode"].asInt());
        EXPECT_EQ("e" + std::to_string(i), doc["repairResult"][i]["extInfo"].asString());
    }
    std::vector<std::string> urls;
    for (int n : {1, 2, 3, 4, 1}) urls.push_back(kPage + copies + "QXWebSignTest_" + std::to_string(n) + ".pdf");
    EXPECT_EQ(urls, opened());
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ("%PDF-1.4 test document", WRX_ReadAll(copies + "QXWebSignTest_" + std::to_string(n) + ".pdf"));
    struct stat st;
    ASSERT_EQ(0, lstat(copies.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(Group10, NotOfferedNothingIsCopiedOrOpened) {
    envhelper::Client client(home);
    home.write("client/QXWebSignTest.pdf", "pdf");
    Json::Value doc = client.repair(repairRequest(2, 0));
    ASSERT_EQ(2u, doc["repairResult"].size());
    EXPECT_EQ(0, doc["repairResult"][0]["errorCode"].asInt());
    EXPECT_TRUE(opened().empty());
    EXPECT_FALSE(WRX_Exists(copies));
}

// A missing document, or a link planted where the copy goes: the page still opens, and
// nothing is written through the link.
TEST_F(Group10, FailedCopyStillOpensThePage) {
    envhelper::Client client(home);
    Json::Value doc = client.repair(repairRequest(1));
    EXPECT_EQ(0, doc["repairResult"][0]["errorCode"].asInt());
    EXPECT_EQ(std::vector<std::string>{kPage + copies + "QXWebSignTest_1.pdf"}, opened());
    EXPECT_FALSE(WRX_Exists(copies + "QXWebSignTest_1.pdf"));

    home.write("client/QXWebSignTest.pdf", "new pdf");
    std::string victim = home.write("victim.txt", "keep me");
    ASSERT_EQ(0, symlink(victim.c_str(), (copies + "QXWebSignTest_1.pdf").c_str()));
    doc = client.repair(repairRequest(2));
    EXPECT_EQ(0, doc["repairResult"][0]["errorCode"].asInt());
    EXPECT_EQ("keep me", WRX_ReadAll(victim));
    EXPECT_EQ("new pdf", WRX_ReadAll(copies + "QXWebSignTest_2.pdf"));
    EXPECT_EQ(3u, opened().size());

    // The folder itself replaced by a link: no copy goes through it either.
    std::string elsewhere = home.path() + "elsewhere/";
    WRX_MakeDirs(elsewhere);
    ASSERT_EQ(0, system(("rm -rf '" + copies + "'").c_str()));
    ASSERT_EQ(0, symlink(elsewhere.c_str(), copies.substr(0, copies.size() - 1).c_str()));
    client.repair(repairRequest(1));
    EXPECT_TRUE(WRX_EnumDir(elsewhere).empty());
    EXPECT_EQ(4u, opened().size());
}

// Backslashes become slashes and characters that would cut the address short are escaped.
TEST_F(Group10, PathReachesThePageWhole) {
    std::string base = home.path() + "t mp#1%/sub";
    WRX_MakeDirs(base);
    useTmp(home.path() + "t mp#1%\\sub");
    envhelper::Client client(home);
    home.write("client/QXWebSignTest.pdf", "pdf");
    client.repair(repairRequest(1));
    std::string copy = base + "/QXWebSign-" + std::to_string(geteuid()) + "/QXWebSignTest_1.pdf";
    EXPECT_EQ("pdf", WRX_ReadAll(copy));
    std::vector<std::string> urls = opened();
    ASSERT_EQ(1u, urls.size());
    std::string escaped = WRX_StrReplace(WRX_StrReplace(WRX_StrReplace(copy, "%", "%25"), " ", "%20"), "#", "%23");
    EXPECT_EQ(kPage + escaped, urls[0]);
    EXPECT_EQ(std::string::npos, urls[0].find('\\'));
}
