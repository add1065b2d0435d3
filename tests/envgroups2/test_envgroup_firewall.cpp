// Group 9: the three local services in the firewall allow-list, through the exports.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"
#include "TestHome.h"

namespace {

// The check's repairTips must equal this text exactly, so a change of wording or punctuation in
// the product text fails OnlySecondMissing.
const char kFirewallTips[] = "客户端服务未添加到系统防火墙,是否添加";

// ASSERT_ macros need a void function, so a text that does not parse only records a failure here
// and the caller goes on with whatever v holds.
Json::Value parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(WRX_ParseJson(text, v)) << text;
    return v;
}

class FirewallGroup : public qxtest::HomeTest {
protected:
    // NginxDir is set without a trailing slash and the other two with one, while all three
    // expected paths have a single separator. Both spellings therefore have to join correctly:
    // svc/nginx gives svc/nginx/qxnginx.exe.
    void SetUp() override {
        home.setConfig("QXUtils", "NginxDir", home.path() + "svc/nginx");
        home.setConfig("QXUtils", "FCGIDir", home.path() + "svc/fcgi/");
        home.setConfig("QXUtils", "OFDFCGIDir", home.path() + "svc/ofdfcgi/");
        nginx = home.path() + "svc/nginx/qxnginx.exe";
        fcgi = home.path() + "svc/fcgi/QXFCGI.exe";
        ofd = home.path() + "svc/ofdfcgi/QXOFDFCGI.exe";
    }

    // Adds the rule through the export, not by writing the file. A failed ASSERT leaves this
    // helper only; the calling test runs on.
    static void allow(const std::string& path, const std::string& name) {
        ASSERT_TRUE(QX_AddSoftWareCrossFireWall(WRX_Utf8ToWideChar(path), WRX_Utf8ToWideChar(name)));
    }

    // Paths in the allow-list file, read directly.
    std::set<std::string> rules() const {
        std::set<std::string> out;
        std::string text = WRX_ReadAll(home.path() + "firewall.json");
        // Empty text counts as no rules and never reaches the parser.
        if (text.empty()) return out;
        Json::Value doc = parse(text);
        // A set forgets order and duplicates, and the rule's name is not looked at, so comparing
        // with rules() would not notice a path that was added twice.
        for (const auto& r : doc["rules"]) out.insert(r["path"].asString());
        return out;
    }

    // The export returns 0 even when services are missing; the finding itself is in the errorCode
    // of the entry returned here.
    Json::Value check() {
        std::string out;
        EXPECT_EQ(0, QX_AppEnvironmentCheck("{\"appName\":\"t\",\"checkList\":[{\"groupID\":\"9\",\"extInfo\":\"e9\"}]}", out));
        Json::Value doc = parse(out);
        EXPECT_EQ(1u, doc["checkResult"].size()) << out;
        return doc["checkResult"][0];
    }

    // The entry is wrapped in checkResult, the same member that check() reads, so a result of
    // check() can be passed in unchanged.
    Json::Value repair(const Json::Value& entry) {
        Json::Value req(Json::objectValue);
        req["checkResult"].append(entry);
        std::string out;
        EXPECT_EQ(0, QX_AppEnvironmentRepair(WRX_JsonWrite(req), out));
        Json::Value doc = parse(out);
        EXPECT_EQ(1u, doc["repairResult"].size()) << out;
        return doc["repairResult"][0];
    }

    // A null list leaves clientServerList out altogether, while an empty array is not null and is
    // written. This keeps "no list" and "empty list" apart as two cases.
    static Json::Value entryWith(const Json::Value& list) {
        Json::Value e(Json::objectValue);
        e["groupID"] = "9";
        e["extInfo"] = "e9";
        e["isSupportRepair"] = 1;
        if (!list.isNull()) e["clientServerList"] = list;
        return e;
    }

    static Json::Value service(const std::string& name, const std::string& path) {
        Json::Value s(Json::objectValue);
        s["name"] = name;
        s["path"] = path;
        return s;
    }

    std::string nginx, fcgi, ofd;
};

}  // namespace

TEST_F(FirewallGroup, AllAuthorised) {
    allow(nginx, "qxnginx.exe");
    allow(fcgi, "QXFCGI.exe");
    allow(ofd, "QXOFDFCGI.exe");
    Json::Value r = check();
    EXPECT_EQ("9", r["groupID"].asString());
    EXPECT_EQ("e9", r["extInfo"].asString());
    EXPECT_EQ(0, r["errorCode"].asInt());
    EXPECT_EQ(WRX_GetErrorMsg(0, true), r["errorMsg"].asString());
    EXPECT_EQ(0, r["isSupportRepair"].asInt());
    // With nothing to repair, the optional members are absent, not present and empty.
    EXPECT_FALSE(r.isMember("clientServerList"));
    EXPECT_FALSE(r.isMember("repairTips"));
    EXPECT_FALSE(r.isMember("detailMsg"));
}

TEST_F(FirewallGroup, OnlySecondMissing) {
    // The gap is in the middle, so the check has to go on past a service it finds and must leave
    // out the ones that are allowed.
    allow(nginx, "qxnginx.exe");
    allow(ofd, "QXOFDFCGI.exe");
    Json::Value r = check();
    EXPECT_EQ(32517, r["errorCode"].asInt());
    EXPECT_EQ(WRX_GetErrorMsg(32517, true), r["errorMsg"].asString());
    EXPECT_EQ(1, r["isSupportRepair"].asInt());
    EXPECT_EQ(kFirewallTips, r["repairTips"].asString());
    ASSERT_EQ(1u, r["clientServerList"].size());
    EXPECT_EQ("QXFCGI.exe", r["clientServerList"][0]["name"].asString());
    EXPECT_EQ(fcgi, r["clientServerList"][0]["path"].asString());
}

TEST_F(FirewallGroup, NoneAuthorisedListedInOrderAndRepaired) {
    Json::Value r = check();
    ASSERT_EQ(3u, r["clientServerList"].size());
    const char* names[] = {"qxnginx.exe", "QXFCGI.exe", "QXOFDFCGI.exe"};
    const std::string paths[] = {nginx, fcgi, ofd};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(names[i], r["clientServerList"][i]["name"].asString());
        EXPECT_EQ(paths[i], r["clientServerList"][i]["path"].asString());
    }
    Json::Value rr = repair(r);
    EXPECT_EQ("9", rr["groupID"].asString());
    EXPECT_EQ("e9", rr["extInfo"].asString());
    EXPECT_EQ(0, rr["errorCode"].asInt());
    EXPECT_EQ((std::set<std::string>{nginx, fcgi, ofd}), rules());
    EXPECT_EQ(0, check()["errorCode"].asInt());
}

TEST_F(FirewallGroup, RepairThatAddsNothing) {
    // This list would be repairable by itself, so isSupportRepair 0 is the one reason for adding
    // nothing.
    Json::Value notOffered = entryWith(Json::Value(Json::arrayValue));
    notOffered["clientServerList"].append(service("QXFCGI.exe", fcgi));
    notOffered["isSupportRepair"] = 0;
    struct Case {
        const char* what;
        Json::Value entry;
    } cases[] = {
        {"no list", entryWith(Json::Value())},
        {"list not an array", entryWith(Json::Value("qxnginx.exe"))},
        {"empty list", entryWith(Json::Value(Json::arrayValue))},
        {"isSupportRepair 0", notOffered},
    };
    for (const auto& c : cases) {
        // Having nothing to do counts as success. The cases share one home, so a rule added by an
        // earlier case would also fail the later ones.
        EXPECT_EQ(0, repair(c.entry)["errorCode"].asInt()) << c.what;
        EXPECT_TRUE(rules().empty()) << c.what;
    }
}

// The repair document comes from the client: only the client's own services at their
// installed paths are let through; the others are refused and the repair reports it.
TEST_F(FirewallGroup, RepairRefusesForeignEntriesAndAddsTheRest) {
    Json::Value list(Json::arrayValue);
    // The entries fail in different ways: a foreign name, a known name without a path, a known
    // name at another path, then wrong JSON types.
    list.append(service("evil.exe", "/usr/bin/evil.exe"));
    list.append(service("QXFCGI.exe", ""));
    list.append(service("QXFCGI.exe", "/tmp/QXFCGI.exe"));
    list.append(Json::Value("not an object"));
    Json::Value wrongTypes(Json::objectValue);
    wrongTypes["name"] = 7;
    wrongTypes["path"] = Json::Value(Json::arrayValue);
    list.append(wrongTypes);
    // The valid entry comes last, so it is added only if the refusals before it do not end the
    // loop.
    list.append(service("QXOFDFCGI.exe", ofd));
    Json::Value r = repair(entryWith(list));
    // One refused entry is enough for 32516, even though another was added.
    EXPECT_EQ(32516, r["errorCode"].asInt());
    EXPECT_EQ(WRX_GetErrorMsg(32516, true), r["errorMsg"].asString());
    EXPECT_EQ((std::set<std::string>{ofd}), rules());
    EXPECT_FALSE(QX_CheckSoftWareCrossFireAuthorized(L"/usr/bin/evil.exe", L"evil.exe"));
}

// The allow-list cannot be written (a file that is not ours is left alone): 32516.
TEST_F(FirewallGroup, FailedAddIsReported) {
    ASSERT_TRUE(WRX_WriteAll(home.path() + "firewall.json", "[1,2]"));
    Json::Value r = check();
    // The file is valid JSON but holds no rules object; the check reads it as nothing allowed and
    // lists all three services.
    ASSERT_EQ(3u, r["clientServerList"].size());
    EXPECT_EQ(32516, repair(r)["errorCode"].asInt());
    EXPECT_EQ("[1,2]", WRX_ReadAll(home.path() + "firewall.json"));
}
