// The token's application for personalisation (device authentication, delete, create,
// open) and the control document.
#include <gtest/gtest.h>

#include <cstring>

#include "FeiTianStdUkeyMgr.h"
#include "QXUkey.h"
#include "QXUkeyBase.h"
#include "QXUtils.h"
#include "UkeyTestUtil.h"

namespace {

const char* kAdmin = "admin-2222";
const char* kUser = "user-1111";

class AppManageTest : public ukeytest::UkeyTest {
protected:
    void SetUp() override {
        UkeyTest::SetUp();
        makeToken("A1");
        ASSERT_EQ(LoadSKFDriver("softskf.dll"), 0);
    }
    void connect() { ASSERT_EQ(InitGlobalDevHandle("A1"), 0); }
    // The containers of the application AppManage left in g_hApp.
    std::vector<std::string> containersOfCurrentApp() {
        char buf[1024] = {0};
        ULONG size = sizeof buf - 2;
        if (!g_hApp || ftstd::SKF_EnumContainer(g_hApp, buf, &size) != SAR_OK) return {"<none>"};
        return WRX_Split(std::string(buf, size), std::string(1, '\0'), true);
    }
    ULONG verifyUser(const std::string& app, const std::string& pin) {
        const skftest::Api& a = skf();
        DEVHANDLE dev = nullptr;
        HAPPLICATION h = nullptr;
        ULONG retry = 0;
        if (a.SKF_ConnectDev("A1", &dev) != SAR_OK) return SAR_FAIL;
        ULONG rv = a.SKF_OpenApplication(dev, app.c_str(), &h);
        if (!rv) rv = a.SKF_VerifyPIN(h, USER_TYPE, pin.c_str(), &retry);
        if (h) a.SKF_CloseApplication(h);
        a.SKF_DisConnectDev(dev);
        return rv;
    }
};

using Names = std::vector<std::string>;

TEST_F(AppManageTest, Cases) {
    struct Row {
        const char* name;
        Names before;
        bool create, del;
        int result;
        Names after;
        int devAuths;
        bool appOpen;
    };
    const Row rows[] = {
        {"create and delete", {"A", "B"}, true, true, 0, {"Zelmora"}, 1, true},
        {"create beside ours", {"Zelmora"}, true, false, 0, {"Zelmora", "Zelmora_1"}, 1, true},
        {"create beside a vendor's", {"Vendor"}, true, false, 0, {"Vendor", "Zelmora"}, 1, true},
        {"delete only", {"A", "B"}, false, true, 0, {}, 1, false},
        {"open the first", {"B", "A"}, false, false, 0, {"B", "A"}, 0, true},
        {"nothing to open", {}, false, false, 25009, {}, 0, false},
        {"nothing to delete", {}, false, true, 0, {}, 1, false},
        {"create on an empty token", {}, true, false, 0, {"Zelmora"}, 1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ReleaseGlobalHandles();
        ASSERT_EQ(skf().RemoveDevice("A1"), SAR_OK);
        makeToken("A1");
        for (const std::string& app : r.before) {
            makeApp("A1", app, kAdmin, kUser);
            makeKeyContainer("A1", app, kUser, "in-" + app, 2);
        }
        connect();
        clearCalls();
        EXPECT_EQ(AppManage(r.create, r.del, kUser, kAdmin), r.result);
        EXPECT_EQ(apps("A1"), r.after);
        EXPECT_EQ(callCounts()["SKF_DevAuth"], r.devAuths);
        EXPECT_EQ(g_hApp != nullptr, r.appOpen);
        if (r.appOpen && !r.create) {
            EXPECT_EQ(containersOfCurrentApp(), Names{"in-" + r.before.front()});
        }
        if (r.appOpen && r.create) {
            EXPECT_EQ(containersOfCurrentApp(), Names{});
        }
    }
}

TEST_F(AppManageTest, CreatedApplicationTakesThePinsAndTheirLimits) {
    connect();
    ASSERT_EQ(AppManage(true, false, kUser, kAdmin), 0);
    ULONG max = 0, remain = 0;
    BOOL isDefault = FALSE;
    ASSERT_EQ(ftstd::SKF_GetPINInfo(g_hApp, USER_TYPE, &max, &remain, &isDefault), SAR_OK);
    EXPECT_EQ(max, 6u);
    ASSERT_EQ(ftstd::SKF_GetPINInfo(g_hApp, ADMIN_TYPE, &max, &remain, &isDefault), SAR_OK);
    EXPECT_EQ(max, 6u);
    EXPECT_EQ(verifyUser("Zelmora", kUser), SAR_OK);
}

TEST_F(AppManageTest, EmptyPinsBecomeTheDefaults) {
    connect();
    ASSERT_EQ(AppManage(true, false, "", ""), 0);
    EXPECT_EQ(verifyUser("Zelmora", ukeytest::kDefaultUserPin), SAR_OK);
    HAPPLICATION h = g_hApp;
    ULONG retry = 0;
    EXPECT_EQ(ftstd::SKF_VerifyPIN(h, ADMIN_TYPE, ukeytest::kDefaultAdminPin, &retry), SAR_OK);
}

TEST_F(AppManageTest, DeleteOnlyLeavesTheApplicationHandleAlone) {
    connect();
    HAPPLICATION sentinel = reinterpret_cast<HAPPLICATION>(0x1234);
    g_hApp = sentinel;
    EXPECT_EQ(AppManage(false, true, kUser, kAdmin), 0);
    EXPECT_EQ(g_hApp, sentinel);
    g_hApp = nullptr;
}

TEST_F(AppManageTest, WrongDeviceKeyChangesNothing) {
    makeApp("A1", "A", kAdmin, kUser);
    makeApp("A1", "B", kAdmin, kUser);
    home.setConfig("QXCertBase", "UkeyDevAuthKey", "00112233445566778899aabbccddeeff");
    connect();
    SetUkeyDetailErrorMsg(nullptr);
    EXPECT_EQ(AppManage(true, true, kUser, kAdmin), 25101);   // SAR_FAIL
    EXPECT_EQ(apps("A1"), (Names{"A", "B"}));
    EXPECT_EQ(QXUkey_GetDetailErrorMsg().rfind(L"AppManage SKF_DevAuth, ErrorCode:0xa000001", 0), 0u);
}

TEST_F(AppManageTest, DeviceKeySetting) {
    makeApp("A1", "A", kAdmin, kUser);
    struct Row {
        const char* name;
        std::string value;
        int result;
    };
    const Row rows[] = {
        {"missing", "", 10001},
        {"short", "0011223344", 10001},
        {"not hex", std::string(32, 'z'), 10001},
        {"enciphered", WRX_EncryptConfigInfo(skftest::hex(skftest::kDevKey, 16)), 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        home.setConfig("QXCertBase", "UkeyDevAuthKey", r.value);
        connect();
        EXPECT_EQ(AppManage(false, true, kUser, kAdmin), r.result);
        EXPECT_EQ(apps("A1").empty(), r.result == 0);
    }
}

TEST_F(AppManageTest, DeviceKeyNeverReachesTheLog) {
    home.setConfig("QXUtils", "LogLevel", "4");
    connect();
    ASSERT_EQ(AppManage(true, true, kUser, kAdmin), 0);
    std::string log = WRX_Lower(WRX_ReadAll(QX_GetLogFilePath()));
    EXPECT_EQ(log.find(skftest::hex(skftest::kDevKey, 16)), std::string::npos);
    EXPECT_EQ(log.find(kUser), std::string::npos);
    EXPECT_EQ(log.find(kAdmin), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Control document
// ---------------------------------------------------------------------------------------
class CtrlInfoTest : public ukeytest::UkeyTest {};

TEST_F(CtrlInfoTest, Documents) {
    qxtest::TestCert cert = qxtest::makeCert(qxtest::CertSpec{qxtest::KeyType::SM2});
    struct Row {
        const char* name;
        std::string doc;
        bool newKeyPair;
        int result;
        bool create, del;   // after (both start as newKeyPair)
        std::string pubKeyHex, containerName, delEnc, delSign;
    };
    const std::vector<Row> rows = {
        {"empty", "", true, 0, true, true, "", "", "", ""},
        {"not JSON", "{type:1", true, 10001, true, true, "", "", "", ""},
        {"not an object", "[1]", true, 10001, true, true, "", "", "", ""},
        {"type 1", "{\"type\":1}", true, 0, true, true, "", "", "", ""},
        {"type 2", "{\"type\":2}", true, 0, false, false, "", "", "", ""},
        {"type 3", "{\"type\":3}", true, 0, true, false, "", "", "", ""},
        {"type 4", "{\"type\":4}", true, 10001, true, true, "", "", "", ""},
        {"no type", "{}", true, 10001, true, true, "", "", "", ""},
        {"type as text", "{\"type\":\"2\"}", true, 10001, true, true, "", "", "", ""},
        {"names", "{\"type\":2,\"containerName\":\"C1\",\"DelEncCertSN\":\"0A\",\"DelSignCertSN\":\"0B\"}", true, 0,
         false, false, "", "C1", "0A", "0B"},
        {"name of another type", "{\"type\":3,\"containerName\":5}", true, 0, true, false, "", "", "", ""},
        {"type unread for an existing key", "{\"type\":9}", false, 0, false, false, "", "", "", ""},
        {"empty certificate", "{\"certB64\":\"\"}", false, 0, false, false, "", "", "", ""},
        {"certificate", "{\"certB64\":\"" + cert.b64() + "\",\"containerName\":\"K\"}", false, 0, false, false,
         ukeytest::certPubKeyHex(cert), "K", "", ""},
        {"certB64 unread for a new key", "{\"type\":2,\"certB64\":\"" + cert.b64() + "\"}", true, 0, false, false, "",
         "", "", ""},
        {"not a certificate", "{\"certB64\":\"bm90IGEgY2VydA==\"}", false, 20010, false, false, "", "", "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        bool create = r.newKeyPair, del = r.newKeyPair;
        std::string pk = "stale", con = "stale", enc, sign;
        EXPECT_EQ(PraseCtrlInfo(r.doc, r.newKeyPair, &create, &del, &pk, &con, &enc, &sign), r.result);
        EXPECT_EQ(create, r.create);
        EXPECT_EQ(del, r.del);
        EXPECT_EQ(pk, r.pubKeyHex);
        if (r.result == 0) {
            EXPECT_EQ(con, r.containerName);
            EXPECT_EQ(enc, r.delEnc);
            EXPECT_EQ(sign, r.delSign);
        }
    }
}

}  // namespace
