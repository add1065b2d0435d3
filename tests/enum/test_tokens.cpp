// The SKF pass over software tokens: objects per container or per device, tokens without
// certificates, driver errors, the per-driver reuse setting; and the lookups by certificate
// and token serial in any letter case.
#include <gtest/gtest.h>

#include <algorithm>

#include "EnumFixture.h"
#include "QXUtils.h"
#include "SKFApi.h"

using namespace enumtest;
using skfcert::AppSpec;
using skfcert::ConSpec;
using skfcert::KeyKind;

namespace {

class SkfPassTest : public EnumTest {
protected:
    // Only the SKF drivers: results are the SKF pass's own.
    void SetUp() override {
        EnumTest::SetUp();
        home.setConfig("QXCertBase", "DriveSupportFlag", "2");
        mgr.SetDisabledEntityCert(1);
    }
    size_t filedCount() {
        CCertManage::ScopedLock g(mgr.Lock());
        return mgr.CertBaseMap().size();
    }
};

TEST_F(SkfPassTest, ObjectsPerContainerOrPerDevice) {
    AppSpec two;
    two.cons = {ConSpec{"C1"}, ConSpec{"C2"}};
    auto twoCons = provision("TWOCONS", {two});
    auto oneCon = provision("ONECON");
    AppSpec empty;
    empty.cons = {};
    AppSpec emptyToo;
    emptyToo.name = "App2";
    emptyToo.cons = {};
    provision("EMPTYAPPS", {empty, emptyToo});

    std::vector<std::string> sns = listAll();
    std::vector<std::string> expected{twoCons["C1"].sign.serialHex(), twoCons["C2"].sign.serialHex(),
                                      oneCon["Con"].sign.serialHex()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sns, expected);
    EXPECT_EQ(filedCount(), 3u);  // nothing for the two-container token as a whole
    // The token whose applications hold no container: once, by its serial.
    EXPECT_EQ(tokenMapKeys(), std::vector<std::string>{"EMPTYAPPS_1"});

    // Each container object holds its own container's certificates.
    for (const char* con : {"C1", "C2"}) {
        QXCertBase* obj = filed(twoCons[con].sign.serialHex());
        ASSERT_NE(obj, nullptr);
        std::string enc;
        ASSERT_EQ(obj->GetEncryptCert(enc), 0);
        EXPECT_EQ(enc, twoCons[con].enc.b64());
        std::string sn;
        ASSERT_EQ(obj->GetUkeySerialNum(sn), 0);
        EXPECT_EQ(sn, "TWOCONS");
    }

    std::vector<std::string> ukeys;
    EXPECT_EQ(QX_GetAllUkeySN("", ukeys), 0);
    std::sort(ukeys.begin(), ukeys.end());
    EXPECT_EQ(ukeys, (std::vector<std::string>{"EMPTYAPPS", "ONECON", "TWOCONS"}));
}

TEST_F(SkfPassTest, DriverListingFailures) {
    struct Row {
        ULONG driverCode;
        int expected;
    } rows[] = {
        {SAR_FAIL, 25101},            // 0x0A000001 to 0x0A000031 in order from 25101
        {0x0A000031, 25149},
        {0x88000039, 25197},          // the vendor code
        {0x12345678, 25199},          // unknown to the table
    };
    provision("FAULTTK");
    for (const Row& r : rows) {
        fault("SKF_EnumDev", r.driverCode, -1);
        std::vector<std::string> sns{"stale"};
        EXPECT_EQ(QX_GetAllCert(sns), r.expected) << std::hex << r.driverCode;
        EXPECT_TRUE(sns.empty());
        d.Control("{\"clearFaults\": true}");
    }
    EXPECT_EQ(listAll().size(), 1u);
    pullOut("FAULTTK");
    std::vector<std::string> sns;
    // Filed objects make the passes' answer 0: the gone token's object is all there is.
    EXPECT_EQ(QX_GetAllCert(sns), 25005);
    QX_CleanCertCache();
    EXPECT_EQ(QX_GetAllCert(sns), 25003);  // no device at all
}

TEST_F(SkfPassTest, LookupsInAnyLetterCase) {
    auto certs = provision("MiXeDtk9");
    const std::string sn = certs["Con"].sign.serialHex();
    std::string lower = WRX_Lower(sn);
    const std::string callerText = lower;
    QXCertBase* obj = nullptr;
    // Not yet filed: the on-demand passes find it.
    EXPECT_EQ(QX_InitCert(lower, &obj, false), 0);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(lower, callerText);
    QXCertBase* again = nullptr;
    EXPECT_EQ(QX_InitCert(sn, &again, true), 0);
    EXPECT_EQ(again, obj);

    for (const char* ukey : {"MiXeDtk9", "MIXEDTK9", "mixedtk9"}) {
        QXCertBase* byToken = nullptr;
        EXPECT_EQ(QX_InitCertByUkeySN(ukey, &byToken, false), 0) << ukey;
        EXPECT_EQ(byToken, obj) << ukey;
    }
    QXCertBase* none = nullptr;
    EXPECT_EQ(QX_InitCertByUkeySN("OTHERTK", &none, true), 25005);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(QX_InitCert("0123456789ABCDEF", &none, false), 25005);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(QX_InitCert("", &none, false), 10005);
    EXPECT_EQ(QX_InitCert(sn, nullptr, false), 10005);
}

TEST_F(SkfPassTest, TokenWithoutCertificateIsFoundByItsSerial) {
    AppSpec bare;
    bare.cons = {ConSpec{"Con", false, false, KeyKind::SM2, true}};
    provision("BARETK", {bare});
    QXCertBase* obj = nullptr;
    EXPECT_EQ(QX_InitCertByUkeySN("baretk", &obj, true), 0);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->GetCertDriveType(), QX_DRIVE_SKF);
    EXPECT_EQ(tokenMapKeys(), std::vector<std::string>{"BARETK_1"});
    // A second enumeration finds the same token-map object.
    QXCertBase* again = nullptr;
    EXPECT_EQ(QX_InitCertByUkeySN("BARETK", &again, true), 0);
    EXPECT_EQ(again, obj);
}

TEST_F(SkfPassTest, ReuseSettingRefreshesWithoutReopening) {
    auto certs = provision("REUSETK");
    const std::string sn = certs["Con"].sign.serialHex();
    listAll();
    QXCertBase* obj = filed(sn);
    ASSERT_NE(obj, nullptr);

    clearCalls();
    listAll();
    int withoutReuse = calls("SKF_ExportCertificate");
    EXPECT_GT(withoutReuse, 0);  // every enumeration reads the token again

    home.setConfig("QXCertBase", "softskf.so", "1");
    clearCalls();
    EXPECT_EQ(listAll(), std::vector<std::string>{sn});
    // Neither reopened nor listed again: only its two certificates are read back through
    // the open container, which tells a token swapped for another of the same serial.
    EXPECT_EQ(calls("SKF_ConnectDev"), 0);
    EXPECT_EQ(calls("SKF_OpenContainer"), 0);
    EXPECT_EQ(calls("SKF_EnumContainer"), 0);
    EXPECT_EQ(calls("SKF_ExportCertificate"), 2);
    EXPECT_EQ(filed(sn), obj);
    EXPECT_EQ(statusOf(sn), QX_CERT_STATUS_PRESENT);
}

// The same certificate in two tokens is one object, which stays with the token it was first
// found in (a second device does not take it over within one enumeration).
TEST_F(SkfPassTest, SameCertificateInTwoTokens) {
    auto a = provision("DUPA");
    provision("DUPB");
    withContainer("DUPB", "Con", [&](HCONTAINER con) {
        std::string der = a["Con"].sign.der();
        EXPECT_EQ(d.SKF_ImportCertificate(con, TRUE, reinterpret_cast<const BYTE*>(der.data()), (ULONG)der.size()),
                  SAR_OK);
    });

    const std::string sn = a["Con"].sign.serialHex();
    EXPECT_EQ(listAll(), std::vector<std::string>{sn});
    EXPECT_EQ(filedCount(), 1u);
    QXCertBase* obj = filed(sn);
    EXPECT_EQ(listAll(), std::vector<std::string>{sn});
    EXPECT_EQ(filed(sn), obj);

    std::string ukeySN;
    ASSERT_EQ(obj->GetUkeySerialNum(ukeySN), 0);
    EXPECT_EQ(ukeySN, "DUPA");  // the token it was first found in
    ULONG tries = 0;
    EXPECT_EQ(obj->VerifyPin(skfcert::kUserPin, &tries), 0);
}

TEST_F(SkfPassTest, DeleteTokenContainer) {
    AppSpec two;
    two.cons = {ConSpec{"C1"}, ConSpec{"C2"}};
    auto certs = provision("DELTK", {two});
    auto other = provision("OTHERDEL");
    const std::string sn = certs["C1"].sign.serialHex();
    listAll();

    EXPECT_EQ(QX_DeleteUKeyCertCon("OTHERDEL", sn, skfcert::kUserPin), 25026);
    EXPECT_EQ(containersOn("DELTK").size(), 2u);
    EXPECT_EQ(QX_DeleteUKeyCertCon("deltk", WRX_Lower(sn), skfcert::kUserPin), 0);
    EXPECT_EQ(containersOn("DELTK"), std::vector<std::string>{"C2"});
    EXPECT_EQ(filed(sn), nullptr);
    EXPECT_NE(filed(certs["C2"].sign.serialHex()), nullptr);
    EXPECT_NE(filed(other["Con"].sign.serialHex()), nullptr);
    std::vector<std::string> sns = listAll();
    EXPECT_EQ(std::count(sns.begin(), sns.end(), sn), 0);
}

}  // namespace
