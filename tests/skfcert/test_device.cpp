// Tokens that go away and come back, UpdateDevice, and deleting the object's containers.
#include "SkfCertFixture.h"

#include "CertBackEnds.h"
#include "QXErrorCodes.h"

using namespace skfcert;

// The object is not told of the removal here. The calls up to the update reach the driver and
// bring back its removed-device code. Only `UpdateDevice` changes the status, and from then on the
// answers differ.
TEST_F(SkfCertTest, TokenPulledOutBetweenCalls) {
    provision("GONE-1");
    auto c = makeCert("GONE-1");
    ASSERT_EQ(c->Init(), 0);
    ULONG retry = 0;
    ASSERT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    pullOut("GONE-1");

    // Still filed as present: the driver's answer comes through.
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), QX_ERR_SAR_DEVICE_REMOVED);
    // The first `VerifyPin` had set this flag and cached the PIN, so a failed verification has to
    // drop both. Otherwise a later gate would pass on a login that no longer exists.
    EXPECT_FALSE(c->verified());
    EXPECT_EQ(c->GetPin(), "");
    ULONG maxTries = 0, remain = 0;
    int isDefault = 0;
    EXPECT_EQ(c->GetPINInfo(USER_TYPE, &maxTries, &remain, &isDefault), QX_ERR_SAR_DEVICE_REMOVED);
    EXPECT_EQ(c->UkeyChangePin(kUserPin, "other-pin-1", &retry), QX_ERR_SAR_DEVICE_REMOVED);
    EXPECT_EQ(c->UkeyUnlock(kAdminPin, "other-pin-1", &retry), QX_ERR_SAR_DEVICE_REMOVED);

    // The enumeration finds it gone.
    EXPECT_EQ(c->UpdateDevice("", QX_DRIVE_SKF), QX_ERR_DEVICE_UNREACHABLE);
    EXPECT_EQ(c->GetStatus(), QX_CERT_STATUS_GONE);
    // Not initialised any more (the failed Init closed the session).
    std::string s;
    // The status is GONE by now, yet the answer is `QX_ERR_NOT_INIT`. In the next test the same
    // status on a still initialised object gives `QX_ERR_CERT_NOT_PRESENT`.
    EXPECT_EQ(c->GetCertSN(s), QX_ERR_NOT_INIT);
    EXPECT_EQ(c->GetUkeySerialNum(s), QX_ERR_NOT_INIT);
    EXPECT_EQ(c->DeleteCurrentCon(kUserPin), QX_ERR_NOT_INIT);
    std::vector<std::string> apps;
    // Listing and `Init` connect by themselves and need no open session, so they report the
    // unreachable device and not the missing initialisation.
    EXPECT_EQ(c->GetAppNames(apps), QX_ERR_DEVICE_UNREACHABLE);
    EXPECT_EQ(c->Init(), QX_ERR_DEVICE_UNREACHABLE);
}

TEST_F(SkfCertTest, StatusGoneAnswers25029UntilUpdated) {
    auto certs = provision("GONE-2");
    auto c = makeCert("GONE-2");
    ASSERT_EQ(c->Init(), 0);
    ULONG retry = 0;
    ASSERT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    // The device-event thread reports the removal.
    c->SetStatus(QX_CERT_STATUS_GONE);
    // Setting the status is enough to drop the cached PIN: the token's folder is still there at
    // this point.
    EXPECT_EQ(c->GetPin(), "");
    pullOut("GONE-2");
    // The successful login above was logged too. Clearing here makes the zero count below prove
    // that the refused `VerifyPin` never got to the driver.
    clearCalls();

    std::string s;
    ULONG maxTries = 0, remain = 0;
    int isDefault = 0;
    EXPECT_EQ(c->GetCertSN(s), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->GetSignCert(s), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->GetEncryptCert(s), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->GetUkeySerialNum(s), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->GetContainerName(1, s), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->GetPINInfo(USER_TYPE, &maxTries, &remain, &isDefault), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->DeleteCurrentCon(kUserPin), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(calls("SKF_VerifyPIN"), 0);

    // Put back in (a new token under the same serial): the update opens it again.
    auto again = provision("GONE-2");
    // An empty name keeps the object's own device, GONE-2.
    EXPECT_EQ(c->UpdateDevice("", QX_DRIVE_SKF), 0);
    EXPECT_EQ(c->GetStatus(), QX_CERT_STATUS_PRESENT);
    EXPECT_EQ(c->GetCertSN(s), 0);
    EXPECT_EQ(s, again["Con"].sign.serialHex());
    // Provisioning again minted a new certificate, so the changed serial number shows that the
    // update read the token afresh and did not serve the first session's data.
    EXPECT_NE(s, certs["Con"].sign.serialHex());
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), 0);
}

TEST_F(SkfCertTest, UpdateDeviceBySettingAndName) {
    provision("UPD-1");
    provision("UPD-2");
    struct Case {
        const char* name;
        bool keepOpen;          // [QXCertBase] softskf.so=1
        const char* devInfo;
        int expect;
        int status;
        bool reopened;
    } cases[] = {
        // An open token that is unchanged stays open, whatever the setting.
        {"same device, kept open", false, "", 0, QX_CERT_STATUS_PRESENT, false},
        {"same device, kept open by the setting", true, "UPD-1", 0, QX_CERT_STATUS_PRESENT, false},
        {"new name overrides the setting", true, "NO-SUCH", QX_ERR_DEVICE_UNREACHABLE, QX_CERT_STATUS_GONE, true},
        // Another token's serial: the object keeps its own and stays present.
        {"other token", false, "UPD-2", QX_ERR_TOKEN_SN_DIFFERS, QX_CERT_STATUS_PRESENT, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        home.setConfig("QXCertBase", "softskf.so", tc.keepOpen ? "1" : "0");
        auto c = makeCert("UPD-1");
        ASSERT_EQ(c->Init(), 0);
        c->SetStatus(QX_CERT_STATUS_UNCONFIRMED);
        clearCalls();
        EXPECT_EQ(c->UpdateDevice(tc.devInfo, QX_DRIVE_SKF), tc.expect);
        EXPECT_EQ(c->GetStatus(), tc.status);
        EXPECT_EQ(calls("SKF_ConnectDev") > 0, tc.reopened);
        std::string dev;
        c->GetDevName(dev);
        EXPECT_EQ(dev, *tc.devInfo ? tc.devInfo : "UPD-1");
    }
}

TEST_F(SkfCertTest, DeleteCurrentContainer) {
    AppSpec app{"App", {ConSpec{"Keep"}, ConSpec{"A", false, false}, ConSpec{"B"}, ConSpec{"Gone"}}};
    provision("DEL-1", {app});
    ULONG retry = 0;

    // A wrong PIN deletes nothing.
    auto gone = makeCert("DEL-1", "", "Gone");
    ASSERT_EQ(gone->Init(), 0);
    EXPECT_EQ(gone->DeleteCurrentCon("not-the-pin-99"), QX_ERR_SAR_PIN_INCORRECT);
    EXPECT_EQ(containersOn("DEL-1"), (std::vector<std::string>{"Keep", "A", "B", "Gone"}));
    EXPECT_EQ(gone->DeleteCurrentCon(kUserPin), 0);
    EXPECT_EQ(containersOn("DEL-1"), (std::vector<std::string>{"Keep", "A", "B"}));

    // A group goes as a whole; the PIN comes from the dialog when none is given.
    auto group = makeCert("DEL-1", "", "A;B");
    // Container A has no certificate, but B supplies the signing one, so the pair opens as one
    // object.
    ASSERT_EQ(group->Init(), 0);
    dialogPin(kUserPin);
    EXPECT_EQ(group->DeleteCurrentCon(""), 0);
    // One login covers both deletions of the group.
    EXPECT_EQ(dialogsShown(), 1);
    EXPECT_EQ(containersOn("DEL-1"), (std::vector<std::string>{"Keep"}));

    // The dialog cancelled: nothing deleted, its answer returned.
    auto keep = makeCert("DEL-1", "", "Keep");
    ASSERT_EQ(keep->Init(), 0);
    home.setConfig("DADAVirazA5", "PinDialog", "cancel");
    EXPECT_EQ(keep->DeleteCurrentCon(""), QX_ERR_CANCELLED);
    EXPECT_EQ(containersOn("DEL-1"), (std::vector<std::string>{"Keep"}));
    // A container that is already gone: the driver's answer, mapped.
    auto stale = makeCert("DEL-1", "", "Keep");
    // Both objects must be open before `keep` deletes the container. That way `stale` passes its
    // own `Init` and the error comes from the deletion.
    ASSERT_EQ(stale->Init(), 0);
    // A PIN given as argument bypasses the dialog, which is still set to cancel.
    ASSERT_EQ(keep->DeleteCurrentCon(kUserPin), 0);
    EXPECT_EQ(stale->DeleteCurrentCon(kUserPin), QX_ERR_SAR_FILE_NOT_EXIST);
    (void)retry;
}

TEST_F(SkfCertTest, ManagerReachesDeviceNameAndDeletionThroughTheBackEnds) {
    provision("SEAM-1", {AppSpec{"App", {ConSpec{"One"}, ConSpec{"Two"}}}});
    QXCertBackEnds b = *QXGetBackEnds();
    ASSERT_TRUE(b.getDevName && b.deleteCurrentCon);
    auto c = makeCert("SEAM-1", "", "Two");
    ASSERT_EQ(c->Init(), 0);
    EXPECT_EQ(b.getDevName(c.get()), "SEAM-1");
    EXPECT_EQ(b.deleteCurrentCon(c.get(), kUserPin), 0);
    EXPECT_EQ(containersOn("SEAM-1"), (std::vector<std::string>{"One"}));
    EXPECT_EQ(b.getDevName(nullptr), "");
    EXPECT_EQ(b.deleteCurrentCon(nullptr, kUserPin), QX_ERR_NEED_TOKEN);
}
