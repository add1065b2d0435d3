// Selection through the headless UI library, token serials by driver, providers of the
// store, the on-demand passes of a lookup, and the cache-PIN settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <json/json.h>

#include "EnumFixture.h"
#include "QXUIHelper.h"
#include "QXUtils.h"

using namespace enumtest;
using skfcert::AppSpec;
using skfcert::ConSpec;

namespace {

// The PIN-verified flag of any certificate object.
struct VerifiedFlag : QXCertBase {
    static bool of(QXCertBase* obj) { return obj->*(&VerifiedFlag::m_IsVerifyPin); }
};

class LookupTest : public EnumTest {
protected:
    void SetUp() override {
        EnumTest::SetUp();
        mgr.SetDisabledEntityCert(1);
        QXUIHelper::ResetForTest();
    }
    int selectDialogs() { return home.dialogsShown("selectCert"); }
};

TEST_F(LookupTest, SelectionShowsTheDialogOnlyForSeveral) {
    home.setConfig("QXCertBase", "DriveSupportFlag", "2");
    auto one = provision("SELTK1");
    std::string sn;
    EXPECT_EQ(QX_SelectCert("", false, 2, nullptr, "", sn), 0);
    EXPECT_EQ(sn, one["Con"].sign.serialHex());
    EXPECT_EQ(selectDialogs(), 0);

    auto two = provision("SELTK2");
    const std::string want = two["Con"].sign.serialHex();
    home.setConfig("DADAVirazA5", "SelectSerial", want);
    EXPECT_EQ(QX_SelectCert("", false, 2, nullptr, "", sn), 0);
    EXPECT_EQ(sn, want);
    EXPECT_EQ(selectDialogs(), 1);

    // The dialog closed without a choice is the selection's failure.
    home.setConfig("DADAVirazA5", "SelectCancel", "1");
    EXPECT_NE(QX_SelectCert("", false, 2, nullptr, "", sn), 0);

    // Nothing to choose from: the enumeration's failure, no dialog.
    int before = selectDialogs();
    EXPECT_NE(QX_SelectCert("", false, 1, nullptr, "", sn), 0);  // RSA only: there is none
    EXPECT_TRUE(sn.empty());
    EXPECT_EQ(selectDialogs(), before);
}

TEST_F(LookupTest, TokenSerialsByDriverName) {
    home.setConfig("QXCertBase", "DriveSupportFlag", "2");
    provision("UKEYA");
    provision("UKEYB");
    struct Row {
        const char* filter;
        std::vector<std::string> serials;
        int result;
    } rows[] = {
        {"", {"UKEYA", "UKEYB"}, 0},
        {"SOFTSKF", {"UKEYA", "UKEYB"}, 0},
        {"nothing;softSKF.SO", {"UKEYA", "UKEYB"}, 0},
        {"otherdriver.so", {}, 25026},
        {"other;another", {}, 25026},
    };
    for (const Row& r : rows) {
        std::vector<std::string> ukeys;
        EXPECT_EQ(QX_GetAllUkeySN(r.filter, ukeys), r.result) << r.filter;
        std::sort(ukeys.begin(), ukeys.end());
        EXPECT_EQ(ukeys, r.serials) << r.filter;
    }
    // A vector that already holds a serial keeps it once; other entries stay.
    std::vector<std::string> ukeys{"UKEYB", "KEPT"};
    EXPECT_EQ(QX_GetAllUkeySN("", ukeys), 0);
    EXPECT_EQ(ukeys, (std::vector<std::string>{"UKEYB", "KEPT", "UKEYA"}));
}

TEST_F(LookupTest, OnDemandPassesOfALookup) {
    // Count the classified-network and COM passes.
    std::atomic<int> sheMi{0}, zhuTong{0};
    QXUpdateBackEnds([&](QXCertBackEnds& b) {
        b.passes[QX_DRIVE_SHEMI] = [&](CCertManage&, const std::string&) { return ++sheMi, (int)QX_ERR_NO_CERT_OR_KEY; };
        b.passes[QX_DRIVE_ZHUTONG] = [&](CCertManage&, const std::string&) { return ++zhuTong, (int)QX_ERR_NOT_INIT; };
    });
    qxtest::TestCert store = storeCert("On Demand");
    addToStore(store);
    auto token = provision("DEMANDTK");

    // Found by the store pass restricted to that serial: no further pass.
    QXCertBase* obj = nullptr;
    EXPECT_EQ(QX_InitCert(WRX_Lower(store.serialHex()), &obj, false), 0);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->GetCertDriveType(), QX_DRIVE_CSP);
    EXPECT_EQ(sheMi.load() + zhuTong.load(), 0);
    EXPECT_EQ(filed(token["Con"].sign.serialHex()), nullptr);  // the SKF pass did not run

    // Not in the store: the SKF pass files it and the later passes are not needed.
    obj = nullptr;
    EXPECT_EQ(QX_InitCert(token["Con"].sign.serialHex(), &obj, false), 0);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->GetCertDriveType(), QX_DRIVE_SKF);
    EXPECT_EQ(sheMi.load() + zhuTong.load(), 0);

    // Found nowhere: every on-demand pass ran, the last one's failure is the answer.
    obj = nullptr;
    EXPECT_EQ(QX_InitCert("7777777777", &obj, false), 25010);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(sheMi.load(), 1);
    EXPECT_EQ(zhuTong.load(), 1);
}

TEST_F(LookupTest, ProvidersOfTheStore) {
    std::vector<std::string> infos;
    ASSERT_EQ(QX_GetProviderList(0, infos), 0);
    ASSERT_EQ(infos.size(), 1u);  // the store alone: no entity-CA provider configured
    Json::Value doc;
    ASSERT_TRUE(WRX_ParseJson(infos[0], doc));
    EXPECT_TRUE(doc.isObject());
    EXPECT_EQ(QX_GetProviderList(1, infos), 25014);  // no mobile-shield provider
    EXPECT_TRUE(infos.empty());

    QXCertBase* obj = nullptr;
    EXPECT_EQ(QX_InitCertByProviderName(0, "voDE", "", &obj, false), 0);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->GetCertDriveType(), QX_DRIVE_CSP);
    obj = nullptr;
    EXPECT_EQ(QX_InitCertByProviderName(1, "NoSuchShield", "", &obj, false), 25014);
    EXPECT_EQ(QX_InitCertByProviderName(0, "NoSuchCA", "", &obj, false), 10086);
    EXPECT_EQ(obj, nullptr);
    std::string text;
    EXPECT_EQ(WRX_GetLastError(text), 10086);
    EXPECT_EQ(text.substr(text.size() - 9), ":NoSuchCA");
    EXPECT_EQ(QX_InitCertByProviderName(0, "", "", &obj, false), 10005);

    // A store certificate by provider "voDE" and serial.
    qxtest::TestCert store = storeCert("By Provider");
    addToStore(store);
    EXPECT_EQ(QX_InitCertByProviderName(0, "voDE", store.serialHex(), &obj, false), 0);
    ASSERT_NE(obj, nullptr);
    std::string b64;
    ASSERT_EQ(obj->GetSignCert(b64), 0);
    EXPECT_EQ(b64, store.b64());
}

TEST_F(LookupTest, CachePinSettings) {
    home.setConfig("QXCertBase", "DriveSupportFlag", "2");
    auto a = provision("PINTKA");
    auto b = provision("PINTKB");
    const std::string snA = a["Con"].sign.serialHex(), snB = b["Con"].sign.serialHex();
    listAll();
    QXCertBase* objA = filed(snA);
    QXCertBase* objB = filed(snB);
    ASSERT_NE(objA, nullptr);
    ASSERT_NE(objB, nullptr);
    ULONG retry = 0;
    ASSERT_EQ(objA->VerifyPin(skfcert::kUserPin, &retry), 0);
    ASSERT_EQ(objB->VerifyPin(skfcert::kUserPin, &retry), 0);
    auto verified = [](QXCertBase* o) { return VerifiedFlag::of(o); };

    // Process-wide: every object follows, and keeps its verified PIN.
    EXPECT_EQ(QX_SetIsUseCachePin(1), 0);
    EXPECT_EQ(QX_GetIsUseCachePin(), 1);
    EXPECT_EQ(objA->GetIsUseCachePin(), 1);
    EXPECT_EQ(objB->GetIsUseCachePin(), 1);
    EXPECT_TRUE(verified(objA));
    EXPECT_TRUE(verified(objB));

    // Per certificate, by its exact key: switching caching on asks for the PIN once more.
    EXPECT_EQ(QX_SetIsUseCachePinByCertSN(snA.c_str(), 0), 0);
    EXPECT_EQ(QX_GetIsUseCachePinByCertSN(snA.c_str()), 0);
    EXPECT_EQ(QX_GetIsUseCachePinByCertSN(snB.c_str()), 1);
    EXPECT_EQ(QX_SetIsUseCachePinByCertSN(snA.c_str(), 1), 0);
    EXPECT_FALSE(verified(objA));
    EXPECT_TRUE(verified(objB));

    // Unknown serials: the setting answers; setting one is refused.
    EXPECT_EQ(QX_GetIsUseCachePinByCertSN("0BADBEEF"), 1);
    EXPECT_EQ(QX_SetIsUseCachePinByCertSN("0BADBEEF", 0), 25005);
    EXPECT_EQ(QX_SetIsUseCachePinByCertSN(WRX_Lower(snB).c_str(), 0), 25005);  // keys are exact
    EXPECT_EQ(QX_SetIsUseCachePinByCertSN("", 0), 10005);
    EXPECT_EQ(QX_SetIsUseCachePinByCertSN(nullptr, 0), 10005);
    EXPECT_EQ(QX_GetIsUseCachePin(), 1);

    // Newly filed objects take the process-wide setting.
    auto c = provision("PINTKC");
    listAll();
    EXPECT_EQ(QX_GetIsUseCachePinByCertSN(c["Con"].sign.serialHex().c_str()), 1);
}

}  // namespace
