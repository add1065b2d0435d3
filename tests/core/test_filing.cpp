// Filing found certificates: one object per serial, the store adopting token objects, the
// listing filters and a denied store.
#include <gtest/gtest.h>

#include "CoreFixtures.h"
#include "QXUtils.h"

using namespace coretest;

namespace {

class FilingTest : public CoreTest {};

struct Adoption {
    int adopter, adopted;
};
std::vector<Adoption> g_adoptions;

// The store object takes the token object over; this double simply releases it.
void RegisterAdoption() {
    g_adoptions.clear();
    QXUpdateBackEnds([](QXCertBackEnds& b) {
        b.adoptToken = [](QXCertBase* csp, QXCertBase* token) {
            g_adoptions.push_back({csp->GetCertDriveType(), token->GetCertDriveType()});
            delete token;
            return 0;
        };
    });
}

TEST_F(FilingTest, StoreAndTokenOfOneCertificateAreOneObject) {
    RegisterAdoption();
    qxtest::TestCert c = rsaCert("3C3C");
    CertSpec store, token;
    store.cert = token.cert = c;
    token.driveType = QX_DRIVE_SKF;
    token.ukeySN = "TK3";
    devices().add("token", token);

    // Token first: filed on its own.
    std::vector<std::string> sns;
    ASSERT_EQ(QX_GetAllCert(sns), 0);
    ASSERT_EQ(sns, std::vector<std::string>{"3C3C"});
    QXCertBase* obj = nullptr;
    ASSERT_EQ(QX_InitCert("3C3C", &obj, false), 0);
    EXPECT_EQ(obj->GetCertDriveType(), QX_DRIVE_SKF);

    // Then in the store too: the new store object adopts the filed token object and takes
    // its place, and the token pass's new object goes to the filed store object.
    devices().add("store", store);
    ASSERT_EQ(QX_GetAllCert(sns), 0);
    EXPECT_EQ(sns, std::vector<std::string>{"3C3C"});
    ASSERT_EQ(g_adoptions.size(), 2u);
    for (const Adoption& a : g_adoptions) {
        EXPECT_EQ(a.adopter, QX_DRIVE_CSP);
        EXPECT_EQ(a.adopted, QX_DRIVE_SKF);
    }
    obj = nullptr;
    ASSERT_EQ(QX_InitCert("3C3C", &obj, false), 0);
    EXPECT_EQ(obj->GetCertDriveType(), QX_DRIVE_CSP);
    ASSERT_EQ(QX_GetAllCert(sns), 0);
    EXPECT_EQ(g_adoptions.size(), 3u);  // once per enumeration from now on
    EXPECT_EQ(sns, std::vector<std::string>{"3C3C"});
}

TEST_F(FilingTest, WithoutTheStoreBackEndNothingIsMerged) {
    qxtest::TestCert c = rsaCert("4D4D");
    CertSpec store, token;
    store.cert = token.cert = c;
    token.driveType = QX_DRIVE_SKF;
    devices().add("store", store);
    devices().add("token", token);
    std::vector<std::string> sns;
    ASSERT_EQ(QX_GetAllCert(sns), 0);
    EXPECT_EQ(sns, std::vector<std::string>{"4D4D"});  // the store object stays, the token's is dropped
}

TEST_F(FilingTest, ListingFilters) {
    CertSpec rsa, sm2, entity;
    rsa.cert = rsaCert("5E01");
    qxtest::CertSpec s;
    s.keyType = qxtest::KeyType::SM2;
    s.serialHex = "5E02";
    sm2.cert = qxtest::makeCert(s);
    sm2.driveType = QX_DRIVE_SKF;
    entity.cert = rsaCert("5E03");
    entity.driveType = QX_DRIVE_ENTITYCA;
    entity.providerName = "MixedProv";
    devices().add("rsa", rsa);
    devices().add("sm2", sm2);
    devices().add("entity", entity);

    std::vector<std::string> sns;
    ASSERT_EQ(QX_GetAllCert(sns), 0);
    EXPECT_EQ(sns, (std::vector<std::string>{"5E01", "5E02", "5E03_MixedProv"}));
    int skfRuns = devices().runs(QX_DRIVE_SKF);

    ASSERT_EQ(QX_GetAllCertByFilter("", false, 1, "", sns, ""), 0);  // RSA only: no SKF pass
    EXPECT_EQ(devices().runs(QX_DRIVE_SKF), skfRuns);
    EXPECT_EQ(sns, (std::vector<std::string>{"5E01", "5E03_MixedProv"}));
    ASSERT_EQ(QX_GetAllCertByFilter("", false, 2, "", sns, ""), 0);
    ASSERT_EQ(QX_GetAllCertByFilter("", false, 0, "", sns, ""), 0);  // SM2 only
    EXPECT_EQ(sns, std::vector<std::string>{"5E02"});

    ASSERT_EQ(QX_GetAllCertByFilter("", false, 2, "", sns, "mixedprov"), 0);
    EXPECT_EQ(sns, std::vector<std::string>{"5E03_MixedProv"});
    ASSERT_EQ(QX_GetAllCertByFilter("", false, 2, "", sns, "VODE"), 0);  // physical tokens only
    EXPECT_EQ(sns, (std::vector<std::string>{"5E01", "5E02"}));

    // Provider keys found whatever the letter case of the caller's text.
    QXCertBase* obj = nullptr;
    ASSERT_EQ(QX_GetAllCert(sns), 0);
    EXPECT_EQ(QX_InitCert("5e03_mixedprov", &obj, false), 0);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->GetCertDriveType(), QX_DRIVE_ENTITYCA);

    mgr.SetDisabledEntityCert(1);
    ASSERT_EQ(QX_GetAllCert(sns), 0);
    EXPECT_EQ(sns, (std::vector<std::string>{"5E01", "5E02"}));
}

TEST_F(FilingTest, DeniedStoreEndsTheEnumeration) {
    CertSpec rsa;
    rsa.cert = rsaCert("6F01");
    devices().add("rsa", rsa);
    std::vector<std::string> sns;
    ASSERT_EQ(QX_GetAllCert(sns), 0);
    int skfRuns = devices().runs(QX_DRIVE_SKF);
    QXUpdateBackEnds([](QXCertBackEnds& b) {
        b.passes[QX_DRIVE_CSP] = [](CCertManage&, const std::string&) { return (int)QX_ERR_STORE_ACCESS; };
    });
    EXPECT_EQ(QX_GetAllCert(sns), 25030);
    EXPECT_TRUE(sns.empty());
    EXPECT_EQ(devices().runs(QX_DRIVE_SKF), skfRuns);
    CCertManage::ScopedLock g(mgr.Lock());
    CertInfoBase* info = CCertManage::GetCertInfoBase(mgr.FindCert("6F01"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->GetStatus(), 1);  // not confirmed, not gone
}

TEST_F(FilingTest, NothingFoundAnywhere) {
    std::vector<std::string> sns{"stale"};
    EXPECT_EQ(QX_GetAllCert(sns), 25005);
    EXPECT_TRUE(sns.empty());
    WRX_SetLastError(20010);
    EXPECT_EQ(QX_GetAllCert(sns), 25005);  // the last pass's answer wins over the last error
}

TEST_F(FilingTest, DeleteTokenContainer) {
    std::vector<std::string> deleted;
    QXUpdateBackEnds([&deleted](QXCertBackEnds& b) {
        b.deleteCurrentCon = [&deleted](QXCertBase* obj, const std::string& pin) {
            std::string sn;
            obj->GetCertSN(sn);
            deleted.push_back(sn + "/" + pin);
            return 0;
        };
    });
    CertSpec token, store;
    token.cert = rsaCert("7A01");
    token.driveType = QX_DRIVE_SKF;
    token.ukeySN = "TOKEN7";
    store.cert = rsaCert("7A02");
    devices().add("token", token);
    devices().add("store", store);

    EXPECT_EQ(QX_DeleteUKeyCertCon("OTHER", "7A01", "1234"), 25026);  // another token
    EXPECT_EQ(QX_DeleteUKeyCertCon("TOKEN7", "7A02", "1234"), 25026);  // no token at all
    EXPECT_EQ(QX_DeleteUKeyCertCon("TOKEN7", "7B7B", "1234"), 25005);
    EXPECT_EQ(QX_DeleteUKeyCertCon("", "7A01", "1234"), 10005);
    EXPECT_TRUE(deleted.empty());
    EXPECT_EQ(QX_DeleteUKeyCertCon("token7", "7a01", "1234"), 0);
    EXPECT_EQ(deleted, std::vector<std::string>{"7A01/1234"});
    CCertManage::ScopedLock g(mgr.Lock());
    EXPECT_EQ(mgr.FindCert("7A01"), nullptr);  // the object is gone with its container
    EXPECT_NE(mgr.FindCert("7A02"), nullptr);
}

}  // namespace
