// The whole enumeration over software tokens and the store: one object per signing
// certificate with its drive type, the status of removed and re-inserted tokens, the
// listing filters and the results when nothing is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "EnumFixture.h"
#include "QXCertTools.h"
#include "QXUtils.h"

using namespace enumtest;
using skfcert::AppSpec;
using skfcert::ConSpec;
using skfcert::KeyKind;

namespace {

class EnumerationTest : public EnumTest {
protected:
    // One SM2 token, one RSA token with two containers (one of its certificates also in the
    // store), a store certificate of its own, and store certificates the store pass leaves out.
    void SetUp() override {
        EnumTest::SetUp();
        sm2 = provision(kSm2Token)["Con"];
        ca = qxtest::makeCA(qxtest::KeyType::RSA2048, "RSA Token CA");
        AppSpec app;
        app.cons = {ConSpec{"ConA", true, true, KeyKind::RSA}, ConSpec{"ConB", true, false, KeyKind::RSA}};
        auto rsa = provision(kRsaToken, {app});
        rsaA = rsa["ConA"];
        rsaB = rsa["ConB"];
        addToStore(rsaA.sign, false);
        storeOnly = storeCert("Store Only");
        addToStore(storeOnly);
        encipherOnly = storeCert("Encipher Only", "critical,keyEncipherment");
        addToStore(encipherOnly);
        // Signed with SM2-with-SM3: the store pass leaves it to its token.
        addToStore(sm2.sign, false);
    }

    const std::string kSm2Token = "Sm2Tk01a";
    const std::string kRsaToken = "RSATK02";
    skfcert::ConCerts sm2, rsaA, rsaB;
    qxtest::TestCert storeOnly, encipherOnly;
};

TEST_F(EnumerationTest, EachSigningCertificateOnceWithItsDriveType) {
    std::vector<std::string> expected{sm2.sign.serialHex(), rsaA.sign.serialHex(), rsaB.sign.serialHex(),
                                      storeOnly.serialHex()};
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> sns = listAll();
    EXPECT_EQ(sns, expected);

    EXPECT_EQ(driveTypeOf(sm2.sign.serialHex()), QX_DRIVE_SKF);
    EXPECT_EQ(driveTypeOf(rsaA.sign.serialHex()), QX_DRIVE_CSP_SKF);  // store object with the token's
    EXPECT_EQ(driveTypeOf(rsaB.sign.serialHex()), QX_DRIVE_CSP_SKF);  // wrapped at once
    EXPECT_EQ(driveTypeOf(storeOnly.serialHex()), QX_DRIVE_CSP);
    EXPECT_EQ(driveTypeOf(encipherOnly.serialHex()), -1);
    EXPECT_TRUE(tokenMapKeys().empty());

    // Each object answers its own certificate (checked against the minted one).
    for (const auto* c : {&sm2.sign, &rsaA.sign, &rsaB.sign, &storeOnly}) {
        QXCertBase* obj = filed(c->serialHex());
        ASSERT_NE(obj, nullptr);
        std::string b64;
        ASSERT_EQ(obj->GetSignCert(b64), 0);
        EXPECT_EQ(b64, c->b64()) << c->serialHex();
    }

    // A second enumeration keeps the objects and lists the same.
    std::vector<QXCertBase*> before;
    for (const std::string& sn : expected) before.push_back(filed(sn));
    EXPECT_EQ(listAll(), expected);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(filed(expected[i]), before[i]) << expected[i];
}

TEST_F(EnumerationTest, RemovedTokenGoesAndComesBackAsTheSameObject) {
    listAll();
    const std::string sn = sm2.sign.serialHex();
    QXCertBase* obj = filed(sn);
    ASSERT_NE(obj, nullptr);
    ULONG retry = 0;
    ASSERT_EQ(obj->VerifyPin(skfcert::kUserPin, &retry), 0);
    ASSERT_FALSE(CCertManage::GetCertInfoBase(obj)->GetPin().empty());

    unplug(kSm2Token);
    std::vector<std::string> sns = listAll();
    EXPECT_EQ(std::count(sns.begin(), sns.end(), sn), 0);
    EXPECT_EQ(statusOf(sn), QX_CERT_STATUS_GONE);
    EXPECT_TRUE(CCertManage::GetCertInfoBase(obj)->GetPin().empty());  // the cached PIN went with it
    QXCertBase* got = nullptr;
    EXPECT_EQ(QX_InitCert(sn, &got, false), 25029);
    EXPECT_EQ(got, obj);
    // Still listed: the token that stayed.
    EXPECT_EQ(std::count(sns.begin(), sns.end(), rsaB.sign.serialHex()), 1);

    plugIn(kSm2Token);
    sns = listAll();
    EXPECT_EQ(std::count(sns.begin(), sns.end(), sn), 1);
    EXPECT_EQ(filed(sn), obj);
    EXPECT_EQ(statusOf(sn), QX_CERT_STATUS_PRESENT);
    got = nullptr;
    EXPECT_EQ(QX_InitCert(sn, &got, false), 0);
    EXPECT_EQ(got, obj);
}

// algType and provider name narrow the passes and the list; objects that a skipped pass would
// have confirmed keep their status (they are not reported gone).
TEST_F(EnumerationTest, FiltersNarrowPassesAndList) {
    listAll();
    const std::string sm2SN = sm2.sign.serialHex(), rsaSN = rsaA.sign.serialHex(), storeSN = storeOnly.serialHex();
    struct Row {
        long algType;
        const char* provider;
        std::set<std::string> listed;
    } rows[] = {
        {2, "", {sm2SN, rsaSN, rsaB.sign.serialHex(), storeSN}},
        {0, "", {sm2SN}},
        {1, "", {rsaSN, rsaB.sign.serialHex(), storeSN}},
        {2, "VODE", {sm2SN, rsaSN, rsaB.sign.serialHex(), storeSN}},
        {2, "voDE", {sm2SN, rsaSN, rsaB.sign.serialHex(), storeSN}},
    };
    for (const Row& r : rows) {
        std::vector<std::string> sns;
        EXPECT_EQ(QX_GetAllCertByFilter("", false, r.algType, "", sns, r.provider), 0) << r.algType << r.provider;
        EXPECT_EQ(std::set<std::string>(sns.begin(), sns.end()), r.listed) << r.algType << "/" << r.provider;
        // Whatever the filter, present certificates stay usable without a new enumeration.
        for (const std::string& sn : {sm2SN, rsaSN, storeSN}) {
            QXCertBase* got = nullptr;
            EXPECT_EQ(QX_InitCert(sn, &got, false), 0) << sn << " after " << r.algType << "/" << r.provider;
        }
    }
    // Another provider's name runs no token pass and lists nothing of theirs.
    std::vector<std::string> sns{"stale"};
    EXPECT_NE(QX_GetAllCertByFilter("", false, 2, "", sns, "NoSuchProvider"), 0);
    EXPECT_TRUE(sns.empty());
    EXPECT_EQ(statusOf(sm2SN), QX_CERT_STATUS_PRESENT);

    // An RSA-only list still finds an RSA token certificate that is in no store.
    unplug(kSm2Token);
    EXPECT_EQ(QX_GetAllCertByFilter("", false, 1, "", sns, ""), 0);
    EXPECT_EQ(std::count(sns.begin(), sns.end(), rsaB.sign.serialHex()), 1);
}

TEST_F(EnumerationTest, DeniedStoreEndsTheEnumeration) {
    listAll();
    home.setConfig("Windows", "StoreAccessDenied", "1");
    std::vector<std::string> sns{"stale"};
    EXPECT_EQ(QX_GetAllCert(sns), 25030);
    EXPECT_TRUE(sns.empty());
    // Not confirmed, not gone.
    EXPECT_EQ(statusOf(sm2.sign.serialHex()), QX_CERT_STATUS_UNCONFIRMED);
    EXPECT_EQ(statusOf(storeOnly.serialHex()), QX_CERT_STATUS_UNCONFIRMED);
    home.setConfig("Windows", "StoreAccessDenied", "0");
    EXPECT_EQ(listAll().size(), 4u);
}

TEST_F(EnumerationTest, CleanCacheDropsObjectsAndTheNextCallLoadsAgain) {
    listAll();
    ASSERT_NE(skfHolder(), nullptr);
    EXPECT_EQ(QX_CleanCertCache(), 0);
    EXPECT_EQ(skfHolder(), nullptr);
    EXPECT_EQ(filed(sm2.sign.serialHex()), nullptr);
    EXPECT_EQ(listAll().size(), 4u);
    EXPECT_NE(skfHolder(), nullptr);
}

class EmptyEnumerationTest : public EnumTest {};

TEST_F(EmptyEnumerationTest, ResultsWhenNothingIsListed) {
    // Only the store and the SKF drivers, no entity providers.
    home.setConfig("QXCertBase", "DriveSupportFlag", "3");
    mgr.SetDisabledEntityCert(1);
    std::vector<std::string> sns{"stale"};
    EXPECT_EQ(QX_GetAllCert(sns), 25003);  // the last pass: the SKF driver lists no device
    EXPECT_TRUE(sns.empty());

    home.setConfig("QXCertBase", "DriveSupportFlag", "1");
    QX_SetUkeyDrive("", QX_DRIVE_NONE, QX_UKEY_DRIVE_ADD);
    EXPECT_EQ(QX_GetAllCert(sns), 25005);  // the store pass filed nothing

    // A token without any certificate is filed by its serial and listed by no one.
    home.setConfig("QXCertBase", "DriveSupportFlag", "2");
    QX_SetUkeyDrive("", QX_DRIVE_NONE, QX_UKEY_DRIVE_ADD);
    AppSpec bare;
    bare.cons = {ConSpec{"Con", false, false, KeyKind::SM2, true}};
    provision("NoCertTk", {bare});
    WRX_SetLastError(0);
    int r = QX_GetAllCert(sns);
    EXPECT_NE(r, 0);
    EXPECT_TRUE(sns.empty());
    EXPECT_EQ(tokenMapKeys(), std::vector<std::string>{"NoCertTk_1"});
}

}  // namespace
