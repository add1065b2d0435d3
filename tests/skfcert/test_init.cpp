// Connecting to the token, reading its certificates, listings and handles.
#include "SkfCertFixture.h"

#include <cstring>

#include "QXErrorCodes.h"

using namespace skfcert;

TEST_F(SkfCertTest, InitReadsSigningAndEncryptionCertificates) {
    struct Case {
        const char* serial;
        KeyKind key;
    } cases[] = {{"SM2-TOKEN-01", KeyKind::SM2}, {"RSA-TOKEN-01", KeyKind::RSA}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.serial);
        ConSpec con{"Con"};
        con.key = tc.key;
        // The rows differ in the key type alone, and the same expectations hold for both, so
        // callers need not tell SM2 from RSA tokens when reading certificates.
        auto certs = provision(tc.serial, {AppSpec{"App", {con}}});
        auto c = makeCert(tc.serial);
        ASSERT_EQ(c->Init(), 0);
        std::string s;
        EXPECT_EQ(c->GetCertSN(s), 0);
        EXPECT_EQ(s, certs["Con"].sign.serialHex());
        EXPECT_EQ(c->GetSignCert(s), 0);
        EXPECT_EQ(s, certs["Con"].sign.b64());
        EXPECT_EQ(c->GetEncryptCert(s), 0);
        EXPECT_EQ(s, certs["Con"].enc.b64());
        EXPECT_EQ(c->GetUkeySerialNum(s), 0);
        EXPECT_EQ(s, tc.serial);
        // `Init` also stores the serial in the object. The direct query on an unopened object,
        // tested further down, leaves this field empty.
        EXPECT_EQ(c->ukeySNField(), tc.serial);
        EXPECT_EQ(c->GetDllName(s), 0);
        EXPECT_EQ(s, "softskf.so");
        EXPECT_EQ(c->GetDevName(s), 0);
        EXPECT_EQ(s, tc.serial);
        // Argument 1 asks for the container of the signing certificate and 0 for that of the
        // encryption certificate. Both are in "Con" here.
        EXPECT_EQ(c->GetContainerName(1, s), 0);
        EXPECT_EQ(s, "Con");
        EXPECT_EQ(c->GetContainerName(0, s), 0);
        EXPECT_EQ(s, "Con");
        EXPECT_EQ(c->GetCertDriveType(), QX_DRIVE_SKF);
        EXPECT_EQ(c->GetStatus(), 0);
    }
}

TEST_F(SkfCertTest, GettersBeforeInitAndWithoutValues) {
    // With an empty device name even `GetUkeySerialNum` fails, although it can otherwise connect
    // by itself without `Init`.
    auto c = makeCert("");
    // A marker value: a getter that fails must leave the caller's string alone, which is checked
    // once after all seven calls.
    std::string s = "untouched";
    EXPECT_EQ(c->GetCertSN(s), QX_ERR_NOT_INIT);
    EXPECT_EQ(c->GetSignCert(s), QX_ERR_NOT_INIT);
    EXPECT_EQ(c->GetEncryptCert(s), QX_ERR_NOT_INIT);
    EXPECT_EQ(c->GetContainerName(1, s), QX_ERR_NOT_INIT);
    EXPECT_EQ(c->GetUkeySerialNum(s), QX_ERR_NOT_INIT);
    EXPECT_EQ(c->GetDllName(s), QX_ERR_NOT_FOUND);   // no guard, but nothing to give
    EXPECT_EQ(c->GetDevName(s), QX_ERR_NOT_FOUND);
    EXPECT_EQ(s, "untouched");

    // A token whose container has a signing certificate only.
    provision("SIGN-ONLY", {AppSpec{"App", {ConSpec{"S", true, false}}}});
    auto o = makeCert("SIGN-ONLY");
    ASSERT_EQ(o->Init(), 0);
    // Only the signing certificate is needed to open the object. A missing encryption certificate
    // shows up when it is asked for.
    EXPECT_EQ(o->GetEncryptCert(s), QX_ERR_NOT_FOUND);
    // No encryption container: the object's container name answers.
    EXPECT_EQ(o->GetContainerName(0, s), 0);
    EXPECT_EQ(s, "S");
}

TEST_F(SkfCertTest, InitFailuresByTokenLayout) {
    struct Case {
        const char* serial;
        std::vector<AppSpec> apps;
        std::string conName;
        // With no application or no container to look into, the answer is `QX_ERR_NO_APP_OR_CON`.
        // Where the search ends without a signing certificate it is `QX_ERR_NO_SIGN_CERT`, which
        // also covers a container name that does not exist.
        int expect;
    } cases[] = {
        {"ENC-ONLY", {AppSpec{"App", {ConSpec{"E", false, true}}}}, "", QX_ERR_NO_SIGN_CERT},
        {"EMPTY-CON", {AppSpec{"App", {ConSpec{"N", false, false}}}}, "", QX_ERR_NO_SIGN_CERT},
        {"NO-CONS", {AppSpec{"App", {}}}, "", QX_ERR_NO_APP_OR_CON},
        {"NO-APPS", {}, "", QX_ERR_NO_APP_OR_CON},
        {"BAD-NAME", {AppSpec()}, "Missing", QX_ERR_NO_SIGN_CERT},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.serial);
        provision(tc.serial, tc.apps);
        auto c = makeCert(tc.serial, "", tc.conName);
        EXPECT_EQ(c->Init(), tc.expect);
        // A failed `Init` must not leave a half-open object behind, so the getters refuse just as
        // before the first call.
        EXPECT_FALSE(c->initialised());
        std::string s;
        EXPECT_EQ(c->GetCertSN(s), QX_ERR_NOT_INIT);
    }
    // A device the driver does not know: connected twice, listing the devices in between.
    auto gone = makeCert("NO-SUCH-TOKEN");
    // The loop above connected to its own tokens; clearing the log leaves only the calls for the
    // unknown device.
    clearCalls();
    EXPECT_EQ(gone->Init(), QX_ERR_DEVICE_UNREACHABLE);
    EXPECT_EQ(calls("SKF_ConnectDev"), 2);
    EXPECT_EQ(calls("SKF_EnumDev"), 1);
    // A named application that is not there.
    auto noApp = makeCert("BAD-NAME", "Other");
    // Uses the token provisioned in the last row of the table, which holds only "App". A wrong
    // application name is reported as an unreachable device, unlike a wrong container name.
    EXPECT_EQ(noApp->Init(), QX_ERR_DEVICE_UNREACHABLE);
}

TEST_F(SkfCertTest, WithoutDriver) {
    CSKFCert c(nullptr, "DEV", "", "");
    ULONG retry = 0;
    std::vector<std::string> names;
    std::string s;
    EXPECT_EQ(c.Init(), QX_ERR_NO_DRIVER);
    EXPECT_EQ(c.VerifyPin("123456", &retry), QX_ERR_NO_DRIVER);
    EXPECT_EQ(c.GetAppNames(names), QX_ERR_NO_DRIVER);
    EXPECT_EQ(c.GetConNamesByAppName("App", names), QX_ERR_NO_DRIVER);
    EXPECT_EQ(c.UpdateDevice("", QX_DRIVE_SKF), QX_ERR_NO_DRIVER);
    // An update without a driver still changes state: it fails and files the token as gone.
    EXPECT_EQ(c.GetStatus(), QX_CERT_STATUS_GONE);
    EXPECT_EQ(c.GetUkeySerialNum(s), QX_ERR_NOT_INIT);
    // Unlocking answers with the unreachable device and not with `QX_ERR_NO_DRIVER` as the calls
    // above do, so a caller cannot rely on one code for a missing driver.
    EXPECT_EQ(c.UkeyUnlock("a", "b", &retry), QX_ERR_DEVICE_UNREACHABLE);
}

TEST_F(SkfCertTest, ConfiguredGroupKeepsFirstCertificateAndLastHandle) {
    ConSpec y{"Y", false, false};
    // Y has a signing key but no certificate. It adds nothing to what the object shows, yet it can
    // be told apart by its public key.
    y.bareKey = true;
    auto certs = provision("GROUP-1", {AppSpec{"App", {ConSpec{"X"}, y}}});
    auto c = makeCert("GROUP-1", "", "X;Y");
    ASSERT_EQ(c->Init(), 0);
    std::string s;
    EXPECT_EQ(c->GetCertSN(s), 0);
    EXPECT_EQ(s, certs["X"].sign.serialHex());
    EXPECT_EQ(c->GetContainerName(1, s), 0);
    EXPECT_EQ(s, "X");
    // X supplied the certificates, so its name is given for both uses, even though the open handle
    // belongs to Y. Name and handle of a group need not refer to the same container.
    EXPECT_EQ(c->GetContainerName(0, s), 0);
    EXPECT_EQ(s, "X");
    // The container handle is Y's: its signing key is Y's.
    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    ULONG len = sizeof blob;
    // The handle comes from the object but is used through the driver directly, which works
    // because both share one loaded module. TRUE selects the signing key pair.
    ASSERT_EQ(d.SKF_ExportPublicKey(c->container(), TRUE, reinterpret_cast<BYTE*>(&blob), &len), SAR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&blob), sizeof blob), certs["Y"].signPubBlob);
    // Guards the check above: if both containers had the same key, the match with Y would prove
    // nothing.
    EXPECT_NE(certs["X"].signPubBlob, certs["Y"].signPubBlob);
}

TEST_F(SkfCertTest, ListsApplicationsAndContainerGroups) {
    // Traced: A has no certificate and is held back, B has a signing one and closes the group
    // "A;B". C follows that first hit, so it stands alone although it has only an encryption
    // certificate, and D does too.
    AppSpec first{"App", {ConSpec{"A", false, false}, ConSpec{"B"}, ConSpec{"C", false, true}, ConSpec{"D"}}};
    AppSpec second{"Second", {ConSpec{"Z"}}};
    auto certs = provision("LIST-1", {first, second});
    auto probe = makeCert("LIST-1");
    std::vector<std::string> apps, groups;
    ASSERT_EQ(probe->GetAppNames(apps), 0);
    EXPECT_EQ(apps, (std::vector<std::string>{"App", "Second"}));
    ASSERT_EQ(probe->GetConNamesByAppName("App", groups), 0);
    // Containers gather until one has a signing certificate; after that each stands alone.
    EXPECT_EQ(groups, (std::vector<std::string>{"A;B", "C", "D"}));
    groups.clear();
    ASSERT_EQ(probe->GetConNamesByAppName("Second", groups), 0);
    EXPECT_EQ(groups, (std::vector<std::string>{"Z"}));
    EXPECT_FALSE(probe->initialised());
    // The object keeps its device connection between listings, so it has to be destroyed before
    // the disconnect is counted.
    probe.reset();
    // Every handle the listing opened is closed again.
    EXPECT_EQ(calls("SKF_OpenApplication"), 2);
    EXPECT_EQ(calls("SKF_CloseApplication"), 2);
    // Four containers in "App" and one in "Second" make five, each opened once to look for a
    // certificate. A single device connection served all three listing calls.
    EXPECT_EQ(calls("SKF_OpenContainer"), 5);
    EXPECT_EQ(calls("SKF_CloseContainer"), 5);
    EXPECT_EQ(calls("SKF_ConnectDev"), 1);
    EXPECT_EQ(calls("SKF_DisConnectDev"), 1);

    auto other = makeCert("LIST-1");
    ASSERT_EQ(other->GetAppNames(apps), 0);
    EXPECT_EQ(other->GetConNamesByAppName("Nope", groups), QX_ERR_DEVICE_UNREACHABLE);

    // The manager's objects per group.
    struct Case {
        const char* app;
        const char* group;
        int expect;
        const char* signFrom;
    } cases[] = {{"App", "A;B", 0, "B"}, {"App", "C", QX_ERR_NO_SIGN_CERT, ""}, {"App", "D", 0, "D"},
                 {"Second", "Z", 0, "Z"}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.group);
        // The group text from the listing is passed on unchanged as the container name, so its
        // format must stay one that `Init` can split.
        auto c = makeCert("LIST-1", tc.app, tc.group);
        EXPECT_EQ(c->Init(), tc.expect);
        // The group without a signing certificate has no serial to compare.
        if (tc.expect != 0) continue;
        std::string sn;
        EXPECT_EQ(c->GetCertSN(sn), 0);
        EXPECT_EQ(sn, certs[tc.signFrom].sign.serialHex());
    }
}

TEST_F(SkfCertTest, ListingAfterInitForgetsTheSession) {
    provision("LIST-2");
    auto c = makeCert("LIST-2");
    ASSERT_EQ(c->Init(), 0);
    ULONG retry = 0;
    ASSERT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    std::vector<std::string> apps;
    ASSERT_EQ(c->GetAppNames(apps), 0);
    EXPECT_EQ(apps, (std::vector<std::string>{"App"}));
    // Listing closes the open session, and the cached PIN goes with it. A caller that lists after
    // `Init` has to call `Init` and `VerifyPin` again before using the certificate.
    EXPECT_FALSE(c->initialised());
    EXPECT_EQ(c->GetPin(), "");
}

TEST_F(SkfCertTest, SerialOfAnUnopenedObjectComesFromTheToken) {
    provision("SN-DIRECT");
    auto c = makeCert("SN-DIRECT");
    std::string s;
    ASSERT_EQ(c->GetUkeySerialNum(s), 0);
    EXPECT_EQ(s, "SN-DIRECT");
    // The serial was handed to the caller only; the object stays as unopened as it was.
    EXPECT_EQ(c->ukeySNField(), "");
    // The temporary connection is released as a device connection.
    EXPECT_EQ(calls("SKF_ConnectDev"), 1);
    EXPECT_EQ(calls("SKF_DisConnectDev"), 1);
    // In the SKF interface a device handle is ended with `SKF_DisConnectDev`, while
    // `SKF_CloseHandle` is meant for other handles such as session keys.
    EXPECT_EQ(calls("SKF_CloseHandle"), 0);
}

TEST_F(SkfCertTest, LentDeviceHandleStaysTheCallers) {
    auto certs = provision("LENT-1");
    DEVHANDLE dev = nullptr;
    // The test opens the device itself and so owns this handle; the object only borrows it.
    ASSERT_EQ(d.SKF_ConnectDev("LENT-1", &dev), SAR_OK);
    {
        auto c = makeCert("");
        ASSERT_EQ(c->InitByDevHandle(dev), 0);
        std::string s;
        EXPECT_EQ(c->GetCertSN(s), 0);
        EXPECT_EQ(s, certs["Con"].sign.serialHex());
        EXPECT_EQ(c->GetUkeySerialNum(s), 0);
        EXPECT_EQ(s, "LENT-1");
        // Reopening through Init on the same lent handle works again.
        ASSERT_EQ(c->InitByDevHandle(dev), 0);
        // Cleared as the last step in the block, so the counts after it come from the destructor
        // alone.
        clearCalls();
    }
    EXPECT_EQ(calls("SKF_DisConnectDev"), 0);
    // The application and container were opened by the object and are its own to close, even
    // though the device below them is not.
    EXPECT_EQ(calls("SKF_CloseApplication"), 1);
    EXPECT_EQ(calls("SKF_CloseContainer"), 1);
    DEVINFO info;
    std::memset(&info, 0, sizeof info);
    // A successful query proves that the lent connection outlived the object.
    EXPECT_EQ(d.SKF_GetDevInfo(dev, &info), SAR_OK);
    EXPECT_EQ(d.SKF_DisConnectDev(dev), SAR_OK);
}

TEST_F(SkfCertTest, DestroyingAnOpenObjectReleasesItsHandles) {
    provision("CLOSE-1");
    {
        auto c = makeCert("CLOSE-1");
        ASSERT_EQ(c->Init(), 0);
        ASSERT_EQ(c->Init(), 0);   // a second Init closes the first session's handles
        EXPECT_EQ(calls("SKF_DisConnectDev"), 1);
        EXPECT_EQ(calls("SKF_CloseApplication"), 1);
        EXPECT_EQ(calls("SKF_CloseContainer"), 1);
    }
    // Two `Init` calls make two releases: one by the second `Init`, one by the destructor. A lower
    // number would mean a leaked handle, a higher one a handle closed twice.
    EXPECT_EQ(calls("SKF_DisConnectDev"), 2);
    EXPECT_EQ(calls("SKF_CloseApplication"), 2);
    EXPECT_EQ(calls("SKF_CloseContainer"), 2);
}
