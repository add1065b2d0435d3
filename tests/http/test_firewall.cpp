/*
 * Adds programs to the firewall rules and asks whether they are let through, in a test home whose
 * firewall.json holds the rules. The tests call the wide-string functions and then read that file
 * back, so they pin down both the answers and the stored form. A check leaves no file behind, and
 * an addition keeps what a readable file already holds.
 */
#include <gtest/gtest.h>

#include "QXUtils.h"
#include "TestHome.h"

namespace {

class FirewallTest : public qxtest::HomeTest {
protected:
    std::string rulesFile() const { return home.path() + "firewall.json"; }
    // Uses EXPECT because gtest's ASSERT macros need a function that returns void.
    Json::Value rules() const {
        Json::Value v;
        EXPECT_TRUE(WRX_ParseJson(WRX_ReadAll(rulesFile()), v));
        return v["rules"];
    }
};

TEST_F(FirewallTest, AddedProgramIsLetThroughAndTheRuleIsKept) {
    const std::wstring nginx = L"/opt/qx/nginx/qxnginx.exe";
    const std::wstring fcgi = L"/opt/qx/fcgi/QXFCGI.exe";
    EXPECT_FALSE(QX_CheckSoftWareCrossFireAuthorized(nginx, L"qxnginx.exe"));
    EXPECT_FALSE(WRX_Exists(rulesFile()));  // checking writes nothing

    ASSERT_TRUE(QX_AddSoftWareCrossFireWall(nginx, L"qxnginx.exe"));
    EXPECT_TRUE(QX_CheckSoftWareCrossFireAuthorized(nginx, L"qxnginx.exe"));
    // Paths match whatever their letter case, while the stored rule keeps the spelling it was
    // added with.
    EXPECT_TRUE(QX_CheckSoftWareCrossFireAuthorized(L"/OPT/QX/NGINX/QXNGINX.EXE", L"qxnginx.exe"));
    EXPECT_FALSE(QX_CheckSoftWareCrossFireAuthorized(fcgi, L"QXFCGI.exe"));

    // Adding again keeps one rule; a second program gets its own.
    ASSERT_TRUE(QX_AddSoftWareCrossFireWall(nginx, L"qxnginx.exe"));
    ASSERT_TRUE(QX_AddSoftWareCrossFireWall(fcgi, L"QXFCGI.exe"));
    Json::Value r = rules();
    ASSERT_TRUE(r.isArray());
    // Three additions, one of them a repeat, leave two rules in the order of adding.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["path"].asString(), "/opt/qx/nginx/qxnginx.exe");
    EXPECT_EQ(r[0]["name"].asString(), "qxnginx.exe");
    EXPECT_EQ(r[1]["path"].asString(), "/opt/qx/fcgi/QXFCGI.exe");
    EXPECT_TRUE(QX_CheckSoftWareCrossFireAuthorized(fcgi, L"QXFCGI.exe"));
}

TEST_F(FirewallTest, NonAsciiPathsRoundTrip) {
    const std::wstring p = L"/opt/\u5ba2\u6237\u7aef/QXOFDFCGI.exe";
    ASSERT_TRUE(QX_AddSoftWareCrossFireWall(p, L"QXOFDFCGI.exe"));
    EXPECT_TRUE(QX_CheckSoftWareCrossFireAuthorized(p, L"QXOFDFCGI.exe"));
    // The file holds the path as UTF-8, converted from the wide string.
    EXPECT_EQ(rules()[0]["path"].asString(), WRX_WideCharToUtf8(p));
}

TEST_F(FirewallTest, EmptyPathIsNeitherAddedNorAuthorized) {
    EXPECT_FALSE(QX_AddSoftWareCrossFireWall(L"", L"qxnginx.exe"));
    EXPECT_FALSE(QX_CheckSoftWareCrossFireAuthorized(L"", L"qxnginx.exe"));
    EXPECT_FALSE(WRX_Exists(rulesFile()));
}

TEST_F(FirewallTest, UnreadableRulesAreNeverOverwritten) {
    // Broken syntax, an array at the top level, and rules that are not an array. For each, both
    // calls return false and the file stays the same to the byte, so its content is not lost.
    const char* broken[] = {"{not json", "[1,2]", "{\"rules\":\"all\"}"};
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        home.write("firewall.json", text);
        EXPECT_FALSE(QX_CheckSoftWareCrossFireAuthorized(L"/opt/a.exe", L"a.exe"));
        EXPECT_FALSE(QX_AddSoftWareCrossFireWall(L"/opt/a.exe", L"a.exe"));
        EXPECT_EQ(WRX_ReadAll(rulesFile()), text);
    }
    // Other members of a readable file survive an addition.
    home.write("firewall.json", "{\"note\":\"kept\",\"rules\":[{\"path\":\"/opt/b.exe\",\"name\":\"b.exe\"}]}");
    ASSERT_TRUE(QX_AddSoftWareCrossFireWall(L"/opt/a.exe", L"a.exe"));
    Json::Value v;
    ASSERT_TRUE(WRX_ParseJson(WRX_ReadAll(rulesFile()), v));
    EXPECT_EQ(v["note"].asString(), "kept");
    EXPECT_EQ(v["rules"].size(), 2u);
    EXPECT_TRUE(QX_CheckSoftWareCrossFireAuthorized(L"/opt/b.exe", L"b.exe"));
}

}  // namespace
