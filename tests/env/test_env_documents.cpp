// Check and repair requests: parsing, dispatch by group number, the return rule and the
// result documents (always compared parsed).
#include "EnvTestUtil.h"

using namespace envtest;

namespace {

// Fixture for tests that call the two request functions directly in this process. A test puts
// functions into the group table through groups and then reads calls() to see which of them ran
// and with what. The tests count entries from zero, so calls() has to be empty when a test starts.
class EnvDocuments : public qxtest::HomeTest {
protected:
    GroupOverride groups;
};

// Logs its call before failing, so a test can tell a check that ran and failed from one that was
// not dispatched. It leaves result untouched and therefore adds no object to the document.
int failingCheck(const QXCheckItem& item, Json::Value& result) {
    calls().push_back({"check", item.appName, item.groupID, item.extInfo, Json::Value()});
    return QX_ERR_PARAM;  // an extInfo the group does not know
}

// Returns 0 although its second object carries an error code. The code inside an object reports
// what was found; the return value says whether the check itself ran, and that is what decides if
// the document is kept.
int twoResultsCheck(const QXCheckItem& item, Json::Value& result) {
    calls().push_back({"check", item.appName, item.groupID, item.extInfo, Json::Value()});
    result.append(QXEnvCheckResult(item.groupID, "1", 0, "version ok", 0));
    result.append(QXEnvCheckResult(item.groupID, "2", QX_ERR_ENV_FILES_MISSING, "files ok", 1));
    return 0;
}

// Neither logs to calls() nor touches result, so its only trace is the effect on the request's
// return code.
int throwingCheck(const QXCheckItem& item, Json::Value& result) {
    Json::Value s("text");
    return s["member"].asInt();  // jsoncpp throws on a member of a string
}

// Appends an object and also returns the code, so a document that goes missing was dropped because
// of the code and not because it was empty.
int failingRepair(const QXRepairItem& item, Json::Value& result) {
    calls().push_back({"repair", "", item.groupID, item.extInfo, item.checkResult});
    result.append(QXEnvRepairResult(item, QX_ERR_ENV_LAUNCH));
    return QX_ERR_ENV_LAUNCH;
}

}  // namespace

TEST_F(EnvDocuments, UnusableCheckRequestsGive10001AndNoDocument) {
    // With stubs in the table, a wrongly accepted entry would show up in calls(), which has to be
    // empty at the end.
    groups.setAll();
    // The rows move inwards: text that is not JSON, a wrong root, a missing, empty or wrongly
    // typed checkList, entries that are not objects, and group numbers that are not strings, are
    // missing or are empty. The last row shows that numbers are compared as text, so "05" and " 5"
    // do not match "5".
    const char* requests[] = {
        "",
        "not json",
        "{\"checkList\":[{\"groupID\":\"5\"}]",  // cut short
        "[{\"groupID\":\"5\"}]",
        "\"checkList\"",
        "42",
        "{}",
        "{\"appName\":\"x\",\"checkList\":[]}",
        "{\"checkList\":{\"groupID\":\"5\"}}",
        "{\"checkList\":\"5\"}",
        "{\"checkList\":[1,\"5\",null,[],true]}",
        "{\"checkList\":[{\"groupID\":5},{\"groupID\":{\"a\":1}},{\"groupID\":[\"5\"]}]}",
        "{\"checkList\":[{\"extInfo\":\"1\"},{\"groupID\":\"\"}]}",
        "{\"checkList\":[{\"groupID\":\"11\"},{\"groupID\":\"05\"},{\"groupID\":\" 5\"},{\"groupID\":\"0\"}]}",
    };
    for (const char* req : requests) {
        // Filled beforehand so that the check for an empty string proves the call cleared it.
        std::string out = "left over";
        EXPECT_EQ(QX_ERR_PARAM, QX_AppEnvironmentCheck(req, out)) << req;
        EXPECT_EQ("", out) << req;
    }
    // Nesting deep enough to exhaust a recursive reader's stack.
    std::string deep = "{\"checkList\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    std::string out;
    // The brackets balance, but checkList holds nothing except arrays and the repair call finds no
    // checkResult, so this code is right however the text is read. What matters is that both calls
    // return.
    EXPECT_EQ(QX_ERR_PARAM, QX_AppEnvironmentCheck(deep, out));
    EXPECT_EQ(QX_ERR_PARAM, QX_AppEnvironmentRepair(deep, out));
    EXPECT_TRUE(calls().empty());
}

TEST_F(EnvDocuments, MembersOfWrongTypeReadAsAbsent) {
    groups.set("5", stubCheck, nullptr);
    std::string out;
    // Here appName is a number and extInfo an array, and both reach the check as empty strings.
    // Only a groupID of the wrong type makes an entry unusable.
    ASSERT_EQ(0, QX_AppEnvironmentCheck("{\"appName\":7,\"checkList\":[{\"groupID\":\"5\",\"extInfo\":[1]}]}", out));
    ASSERT_EQ(1u, calls().size());
    EXPECT_EQ("", calls()[0].appName);
    EXPECT_EQ("", calls()[0].extInfo);
    EXPECT_EQ("5", parse(out)["checkResult"][0]["groupID"].asString());
}

TEST_F(EnvDocuments, EveryGroupNumberReachesItsOwnCheckInRequestOrder) {
    groups.setAll();
    Json::Value req;
    req["appName"] = "QXClient";
    // Shuffled so that an answer in table order or sorted order fails. Having both "1" and "10"
    // also catches a lookup that compares only the first character.
    const char* order[] = {"10", "3", "1", "7", "2", "9", "5", "4", "8", "6"};
    for (const char* g : order) {
        Json::Value e;
        e["groupID"] = g;
        // Carries the group number, so a call or an object paired with the wrong entry is noticed.
        e["extInfo"] = std::string("ext-") + g;
        req["checkList"].append(e);
    }
    std::string out;
    ASSERT_EQ(0, QX_AppEnvironmentCheck(WRX_JsonWrite(req), out));
    Json::Value doc = parse(out);
    ASSERT_TRUE(doc["checkResult"].isArray());
    ASSERT_EQ(10u, doc["checkResult"].size());
    ASSERT_EQ(10u, calls().size());
    for (unsigned i = 0; i < 10; ++i) {
        EXPECT_EQ(order[i], calls()[i].groupID);
        EXPECT_EQ("QXClient", calls()[i].appName);
        EXPECT_EQ(std::string("ext-") + order[i], calls()[i].extInfo);
        const Json::Value& r = doc["checkResult"][i];
        EXPECT_EQ(order[i], r["groupID"].asString());
        EXPECT_EQ(std::string("ext-") + order[i], r["extInfo"].asString());
        EXPECT_EQ(0, r["errorCode"].asInt());
    }
}

TEST_F(EnvDocuments, AbsentExtInfoAndAppNameAreEmpty) {
    groups.set("5", stubCheck, nullptr);
    std::string out;
    ASSERT_EQ(0, QX_AppEnvironmentCheck("{\"checkList\":[{\"groupID\":\"5\"}]}", out));
    ASSERT_EQ(1u, calls().size());
    EXPECT_EQ("", calls()[0].appName);
    EXPECT_EQ("", calls()[0].extInfo);
    Json::Value doc = parse(out);
    ASSERT_EQ(1u, doc["checkResult"].size());
    EXPECT_EQ("5", doc["checkResult"][0]["groupID"].asString());
}

TEST_F(EnvDocuments, ReturnRuleFollowsTheLastCheckThatRan) {
    groups.set("1", twoResultsCheck, nullptr);
    groups.set("5", stubCheck, nullptr);
    groups.set("7", failingCheck, nullptr);
    // A request starts out as QX_ERR_PARAM and each check that runs replaces the code. For groups
    // 7 then 5 the code goes from QX_ERR_PARAM to 0, two checks ran, and the document has one
    // object because group 7 appended none.
    struct Case {
        const char* request;
        int code;
        unsigned objects;  // in the document, when code is 0
        unsigned ran;
    } cases[] = {
        // One check may append several objects; they stay in order.
        {"{\"checkList\":[{\"groupID\":\"1\",\"extInfo\":\"0\"},{\"groupID\":\"5\"}]}", 0, 3, 2},
        // A failing last check drops the document although earlier checks ran.
        {"{\"checkList\":[{\"groupID\":\"5\"},{\"groupID\":\"7\",\"extInfo\":\"x\"}]}", QX_ERR_PARAM, 0, 2},
        // A failing check followed by a good one: the good one decides.
        {"{\"checkList\":[{\"groupID\":\"7\"},{\"groupID\":\"5\"}]}", 0, 1, 2},
        // An unknown group in between or at the end leaves the code as it was.
        {"{\"checkList\":[{\"groupID\":\"5\"},{\"groupID\":\"99\"}]}", 0, 1, 1},
        {"{\"checkList\":[{\"groupID\":\"7\"},{\"groupID\":\"99\"}]}", QX_ERR_PARAM, 0, 1},
        {"{\"checkList\":[{\"groupID\":\"99\"},{\"groupID\":\"5\"},{\"extInfo\":\"1\"}]}", 0, 1, 1},
    };
    for (const auto& c : cases) {
        // The log grows across requests, so without this the ran counts of earlier rows would be
        // added in.
        calls().clear();
        std::string out = "stale";
        EXPECT_EQ(c.code, QX_AppEnvironmentCheck(c.request, out)) << c.request;
        EXPECT_EQ(c.ran, calls().size()) << c.request;
        if (c.code != 0) {
            EXPECT_EQ("", out) << c.request;
            continue;
        }
        Json::Value doc = parse(out);
        EXPECT_EQ(c.objects, doc["checkResult"].size()) << c.request;
    }
    // The two objects of group 1 keep their sub-check numbers and order.
    std::string out;
    ASSERT_EQ(0, QX_AppEnvironmentCheck("{\"checkList\":[{\"groupID\":\"1\",\"extInfo\":\"0\"}]}", out));
    Json::Value doc = parse(out);
    EXPECT_EQ("1", doc["checkResult"][0]["extInfo"].asString());
    EXPECT_EQ("2", doc["checkResult"][1]["extInfo"].asString());
    EXPECT_EQ(QX_ERR_ENV_FILES_MISSING, doc["checkResult"][1]["errorCode"].asInt());
    // With a non-zero code the text passed in, "files ok", gives way to the code's own message;
    // with code 0 the passed text stays, as the next line shows.
    EXPECT_EQ(WRX_GetErrorMsg(QX_ERR_ENV_FILES_MISSING, true), doc["checkResult"][1]["errorMsg"].asString());
    EXPECT_EQ("version ok", doc["checkResult"][0]["errorMsg"].asString());
}

TEST_F(EnvDocuments, ThrowingGroupCountsAsNotRunAndNothingEscapes) {
    groups.set("4", throwingCheck, nullptr);
    groups.set("5", stubCheck, nullptr);
    std::string out;
    // Unlike an unknown group number, a throw does change the code: the 0 from group 5 is lost and
    // its object with it.
    EXPECT_EQ(QX_ERR_PARAM, QX_AppEnvironmentCheck("{\"checkList\":[{\"groupID\":\"5\"},{\"groupID\":\"4\"}]}", out));
    EXPECT_EQ("", out);
    // In the other order group 5 runs last and sets the code back to 0, and the document holds its
    // object alone.
    EXPECT_EQ(0, QX_AppEnvironmentCheck("{\"checkList\":[{\"groupID\":\"4\"},{\"groupID\":\"5\"}]}", out));
    EXPECT_EQ(1u, parse(out)["checkResult"].size());
}

// Every group is built: putting null functions in brings back the group's own, and no
// group answers "not implemented".
TEST_F(EnvDocuments, NullFunctionsPutTheGroupsOwnBack) {
    groups.setAll();
    for (int g = 1; g <= 10; ++g) groups.set(std::to_string(g), nullptr, nullptr);
    std::string out;
    ASSERT_EQ(0, QX_AppEnvironmentCheck("{\"checkList\":[{\"groupID\":\"10\",\"extInfo\":\"e\"}]}", out));
    Json::Value doc = parse(out);
    ASSERT_EQ(1u, doc["checkResult"].size());
    const Json::Value& r = doc["checkResult"][0];
    EXPECT_EQ("10", r["groupID"].asString());
    EXPECT_EQ("e", r["extInfo"].asString());
    EXPECT_EQ(QX_ERR_ENV_FIREWALL, r["errorCode"].asInt());
    EXPECT_TRUE(calls().empty());

    ASSERT_EQ(0, QX_AppEnvironmentRepair("{\"checkResult\":[{\"groupID\":\"10\",\"extInfo\":\"x\",\"isSupportRepair\":0}]}",
                                         out));
    doc = parse(out);
    ASSERT_EQ(1u, doc["repairResult"].size());
    EXPECT_EQ(0, doc["repairResult"][0]["errorCode"].asInt());
    EXPECT_EQ("10", doc["repairResult"][0]["groupID"].asString());
    EXPECT_TRUE(calls().empty());
}

TEST_F(EnvDocuments, UnusableRepairRequestsGive10001AndNoDocument) {
    groups.setAll();
    const char* requests[] = {
        "",
        "{",
        "[]",
        "{}",
        "{\"checkResult\":[]}",
        "{\"checkResult\":{\"groupID\":\"3\"}}",
        "{\"checkResult\":[\"3\",3,null]}",
        "{\"checkResult\":[{\"groupID\":3,\"isSupportRepair\":1}]}",
        // Groups without a repair, and groups without a row, run nothing.
        "{\"checkResult\":[{\"groupID\":\"6\",\"isSupportRepair\":1}]}",
        "{\"checkResult\":[{\"groupID\":\"5\"},{\"groupID\":\"7\"},{\"groupID\":\"12\"}]}",
    };
    for (const char* req : requests) {
        std::string out = "left over";
        EXPECT_EQ(QX_ERR_PARAM, QX_AppEnvironmentRepair(req, out)) << req;
        EXPECT_EQ("", out) << req;
    }
    // Also shows that the check stub is not called in place of a repair the group lacks.
    EXPECT_TRUE(calls().empty());
}

TEST_F(EnvDocuments, RepairGetsTheWholeObjectAndAnswersInRequestOrder) {
    groups.setAll();
    // Group 6 has no repair, so three entries lead to two calls and two objects. Group 1 is called
    // despite isSupportRepair 0: dispatch does not look at the flag and leaves it to the repair
    // function.
    std::string req =
        "{\"checkResult\":["
        "{\"groupID\":\"9\",\"extInfo\":\"\",\"isSupportRepair\":1,\"clientServerList\":[{\"name\":\"n\"}]},"
        "{\"groupID\":\"6\",\"extInfo\":\"skip\"},"
        "{\"groupID\":\"1\",\"extInfo\":\"2\",\"isSupportRepair\":0}]}";
    std::string out;
    ASSERT_EQ(0, QX_AppEnvironmentRepair(req, out));
    ASSERT_EQ(2u, calls().size());
    EXPECT_EQ("9", calls()[0].groupID);
    // A member beyond groupID and extInfo arrives too, so a repair can use details that the check
    // wrote into its object.
    EXPECT_EQ("n", calls()[0].checkResult["clientServerList"][0]["name"].asString());
    EXPECT_EQ("1", calls()[1].groupID);
    EXPECT_EQ("2", calls()[1].extInfo);
    Json::Value doc = parse(out);
    ASSERT_EQ(2u, doc["repairResult"].size());
    EXPECT_EQ("9", doc["repairResult"][0]["groupID"].asString());
    EXPECT_EQ("1", doc["repairResult"][1]["groupID"].asString());
    EXPECT_EQ("2", doc["repairResult"][1]["extInfo"].asString());
    // errorMsg is the code's text, also for 0.
    EXPECT_EQ(WRX_GetErrorMsg(0, true), doc["repairResult"][0]["errorMsg"].asString());
}

TEST_F(EnvDocuments, FailingLastRepairDropsTheDocument) {
    groups.set("1", nullptr, failingRepair);
    groups.set("3", stubCheck, stubRepair);
    std::string out = "stale";
    EXPECT_EQ(QX_ERR_ENV_LAUNCH,
              QX_AppEnvironmentRepair("{\"checkResult\":[{\"groupID\":\"3\"},{\"groupID\":\"1\",\"extInfo\":\"1\"}]}", out));
    EXPECT_EQ("", out);
    EXPECT_EQ(2u, calls().size());
    // With the good repair last the code is 0 and both objects stay, including the one that
    // reports the failed launch.
    EXPECT_EQ(0, QX_AppEnvironmentRepair("{\"checkResult\":[{\"groupID\":\"1\",\"extInfo\":\"1\"},{\"groupID\":\"3\"}]}",
                                         out));
    EXPECT_EQ(2u, parse(out)["repairResult"].size());
}

TEST_F(EnvDocuments, SharedHelpersWriteTheCommonKeys) {
    Json::Value ok = QXEnvCheckResult("4", "x", 0, "no conflicting process", 0);
    EXPECT_EQ("no conflicting process", ok["errorMsg"].asString());
    EXPECT_TRUE(ok["errorCode"].isInt());
    EXPECT_TRUE(ok["isSupportRepair"].isInt());
    // The last argument is 7 but is written as 1, so readers of the document see only 0 or 1.
    Json::Value bad = QXEnvCheckResult("4", "x", QX_ERR_ENV_CONFLICT_PROCESS, "no conflicting process", 7);
    EXPECT_EQ(WRX_GetErrorMsg(QX_ERR_ENV_CONFLICT_PROCESS, true), bad["errorMsg"].asString());
    EXPECT_EQ(1, bad["isSupportRepair"].asInt());

    // Only the integer 1 counts as yes; the string "1" and true do not. Looking up a name in an
    // array makes jsoncpp throw, yet "[1]" has to give a plain 0.
    struct {
        const char* object;
        int expected;
    } cases[] = {
        {"{\"isSupportRepair\":1}", 1}, {"{\"isSupportRepair\":0}", 0},   {"{}", 0},
        {"{\"isSupportRepair\":\"1\"}", 0}, {"{\"isSupportRepair\":true}", 0}, {"[1]", 0},
    };
    for (const auto& c : cases) {
        QXRepairItem item;
        item.checkResult = parse(c.object);
        EXPECT_EQ(c.expected, QXEnvIsSupportRepair(item)) << c.object;
    }
    // Numbers without a row are refused; the setter does not add new rows.
    EXPECT_FALSE(QXEnvSetGroupFunctions("11", QXEnvGroupFunctions()));
    EXPECT_FALSE(QXEnvSetGroupFunctions("", QXEnvGroupFunctions()));
}
