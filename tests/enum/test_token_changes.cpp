// Tokens that change between two calls while their objects stay filed and open: swapped for
// another token of the same serial, their certificates replaced, containers added or
// deleted, pulled out and put back. Each change is seen at the next call, with and without
// the driver's keep-open setting, and an open token that did not change is not opened
// again (its login survives the enumerations of the sign path).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "EnumFixture.h"
#include "QXCertTools.h"
#include "QXUtils.h"
#include "SKFApi.h"
#include "SoftTokenProvision.h"

using namespace enumtest;
using skfcert::AppSpec;
using skfcert::ConCerts;
using skfcert::ConSpec;

namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class TokenChangeTest : public EnumTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        EnumTest::SetUp();
        home.setConfig("QXCertBase", "DriveSupportFlag", "2");
        mgr.SetDisabledEntityCert(1);
        if (keepOpen()) home.setConfig("QXCertBase", "softskf.so", "1");
        dialogPin(skfcert::kUserPin);
    }
    bool keepOpen() const { return GetParam(); }

    // QX_SignData raw; the signature verified by OpenSSL with the key of cert.
    int signAndCheck(const qxtest::TestCert& cert) {
        const std::string data = "document of " + cert.serialHex();
        std::string b64 = WRX_Base64Encode(data);
        char buf[512];
        ULONG len = sizeof buf;
        int rc = QX_SignData(cert.serialHex().c_str(), b64.c_str(), QX_EXT_SIGN_RAW, "", buf, &len);
        if (rc == 0) { EXPECT_TRUE(qxtest::sm2Verify(cert.key.get(), data, qxtest::sm2RawToDer(WRX_Base64Decode(buf)))); }
        return rc;
    }

    // A new signing certificate over the container's own key, put in place of the old one.
    qxtest::TestCert replaceSignCert(const std::string& serial, const ConCerts& held) {
        ECCPUBLICKEYBLOB blob;
        std::memcpy(&blob, held.signPubBlob.data(), sizeof blob);
        qxtest::CertSpec spec;
        spec.subject = {{"C", "CN"}, {"O", "Token Org"}, {"CN", "Renewed holder"}};
        spec.key = qxtest::sm2KeyFromBlob(blob);
        qxtest::TestCert renewed = qxtest::makeCert(spec, &ca);
        withContainer(serial, "Con", [&](HCONTAINER con) {
            std::string der = renewed.der();
            EXPECT_EQ(d.SKF_ImportCertificate(con, TRUE, reinterpret_cast<const BYTE*>(der.data()), (ULONG)der.size()),
                      SAR_OK);
        });
        return renewed;
    }

};

INSTANTIATE_TEST_SUITE_P(Settings, TokenChangeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "KeepOpen" : "Default"; });

TEST_P(TokenChangeTest, TokenSwappedForAnotherOfTheSameSerialIsReadAgain) {
    auto first = provision("SWAPTK");
    ASSERT_EQ(listAll(), std::vector<std::string>{first["Con"].sign.serialHex()});
    ASSERT_EQ(signAndCheck(first["Con"].sign), 0);

    // Pulled out; another token with the same serial but a new key and certificate goes in.
    pullOut("SWAPTK");
    auto second = provision("SWAPTK");
    EXPECT_EQ(listAll(), std::vector<std::string>{second["Con"].sign.serialHex()});
    EXPECT_EQ(signAndCheck(second["Con"].sign), 0);
    EXPECT_EQ(signAndCheck(first["Con"].sign), QX_ERR_CERT_NOT_PRESENT);
}

TEST_P(TokenChangeTest, RenewedCertificateInTheSameContainerIsSeen) {
    auto certs = provision("RENEWTK");
    const std::string oldSN = certs["Con"].sign.serialHex();
    ASSERT_EQ(listAll(), std::vector<std::string>{oldSN});
    qxtest::TestCert renewed = replaceSignCert("RENEWTK", certs["Con"]);
    EXPECT_EQ(listAll(), std::vector<std::string>{renewed.serialHex()});
    EXPECT_EQ(signAndCheck(renewed), 0);
    EXPECT_EQ(statusOf(oldSN), QX_CERT_STATUS_GONE);
}

TEST_P(TokenChangeTest, PulledOutIsGoneAtTheNextCallAndBackWhenPutIn) {
    auto certs = provision("PULLTK");
    auto other = provision("STAYTK");
    const std::string sn = certs["Con"].sign.serialHex();
    ASSERT_EQ(listAll().size(), 2u);
    unplug("PULLTK");
    EXPECT_EQ(listAll(), std::vector<std::string>{other["Con"].sign.serialHex()});
    EXPECT_EQ(signAndCheck(certs["Con"].sign), QX_ERR_CERT_NOT_PRESENT);
    plugIn("PULLTK");
    EXPECT_EQ(listAll().size(), 2u);
    EXPECT_EQ(signAndCheck(certs["Con"].sign), 0);
    EXPECT_EQ(signAndCheck(other["Con"].sign), 0);
}

TEST_P(TokenChangeTest, AnOpenUnchangedTokenIsNotOpenedAgain) {
    auto certs = provision("OPENTK");
    ASSERT_EQ(QX_SetIsUseCachePin(1), 0);
    ASSERT_EQ(signAndCheck(certs["Con"].sign), 0);
    const int dialogs = dialogsShown();
    EXPECT_EQ(dialogs, 1);

    clearCalls();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(signAndCheck(certs["Con"].sign), 0);
    // Two enumerations per signature, and still one session with its login: no connection,
    // no PIN sent to the token again, no dialog.
    EXPECT_EQ(calls("SKF_ConnectDev"), 0);
    EXPECT_EQ(calls("SKF_OpenApplication"), 0);
    EXPECT_EQ(calls("SKF_VerifyPIN"), 0);
    EXPECT_EQ(calls("SKF_ECCSignData"), 3);
    EXPECT_EQ(dialogsShown(), dialogs);
}

// Containers are looked for on an open token only without the keep-open setting (with it, a
// known token is matched by its serial and not listed again).
TEST_P(TokenChangeTest, ContainersAddedOrDeletedOnAnOpenToken) {
    if (keepOpen()) GTEST_SKIP() << "a known token is not listed again with the keep-open setting";
    AppSpec app;
    app.cons = {ConSpec{"C1"}, ConSpec{"C2"}};
    auto certs = provision("CONSTK", {app});
    const std::string c1 = certs["C1"].sign.serialHex(), c2 = certs["C2"].sign.serialHex();
    ASSERT_EQ(listAll(), sorted({c1, c2}));

    // A third container with a key pair and certificate, made by another application.
    qxtest::TestCert third;
    withApp("CONSTK", [&](HAPPLICATION happ) {
        HCONTAINER con = nullptr;
        ASSERT_EQ(d.SKF_CreateContainer(happ, "C3", &con), SAR_OK);
        ECCPUBLICKEYBLOB blob;
        std::memset(&blob, 0, sizeof blob);
        ASSERT_EQ(d.SKF_GenECCKeyPair(con, SGD_SM2_1, &blob), SAR_OK);
        qxtest::CertSpec spec;
        spec.key = qxtest::sm2KeyFromBlob(blob);
        third = qxtest::makeCert(spec, &ca);
        std::string der = third.der();
        ASSERT_EQ(d.SKF_ImportCertificate(con, TRUE, reinterpret_cast<const BYTE*>(der.data()), (ULONG)der.size()),
                  SAR_OK);
        d.SKF_CloseContainer(con);
        // C1 goes.
        ASSERT_EQ(d.SKF_DeleteContainer(happ, "C1"), SAR_OK);
    });
    EXPECT_EQ(listAll(), sorted({c2, third.serialHex()}));
    EXPECT_EQ(statusOf(c1), QX_CERT_STATUS_GONE);
    EXPECT_EQ(signAndCheck(third), 0);
    EXPECT_EQ(signAndCheck(certs["C2"].sign), 0);
}

}  // namespace

namespace {

class StoreChangeTest : public EnumTest {};

// A certificate taken out of the Windows store is gone at the next call, although its
// parsed form is still in the decode cache.
TEST_F(StoreChangeTest, CertificateRemovedFromTheStoreIsGoneAtTheNextCall) {
    home.setConfig("QXCertBase", "DriveSupportFlag", "1");
    mgr.SetDisabledEntityCert(1);
    qxtest::TestCert kept = storeCert("Kept in the store");
    qxtest::TestCert removed = storeCert("Taken out of the store");
    addToStore(kept);
    addToStore(removed);
    ASSERT_EQ(listAll(), sorted({kept.serialHex(), removed.serialHex()}));
    ASSERT_EQ(QX_DeleteCertFromStore(removed.serialHex()), 0);
    EXPECT_EQ(listAll(), std::vector<std::string>{kept.serialHex()});
    QXCertBase* obj = nullptr;
    EXPECT_EQ(QX_InitCert(removed.serialHex(), &obj, true), QX_ERR_CERT_NOT_PRESENT);
}

}  // namespace
