// Opening the token: which certificates the object takes, its token serial, the answers
// before and after Init, device updates and signing.
#include "P11Fixture.h"

#include <functional>

#include "QXErrorCodes.h"

using namespace p11cert;

// Provisioning comes before makeCert so that both certificates are on the token when Init looks.
// The serial is compared with the signing certificate's, so an Init that took the encryption
// certificate's serial would fail here.
TEST_F(P11Test, InitTakesTheSigningAndTheEncryptionCertificate) {
    Pair pair = provisionPair();
    auto c = makeCert();
    ASSERT_EQ(c->Init(), 0);
    EXPECT_TRUE(c->initialised());
    EXPECT_EQ(c->GetCertDriveType(), QX_DRIVE_PKCS11);

    std::string sn, sign, enc, ukey, dll;
    EXPECT_EQ(c->GetCertSN(sn), 0);
    EXPECT_EQ(sn, pair.sign.serialHex());
    EXPECT_EQ(c->GetSignCert(sign), 0);
    EXPECT_EQ(sign, pair.sign.b64());
    EXPECT_EQ(c->GetEncryptCert(enc), 0);
    EXPECT_EQ(enc, pair.enc.b64());
    // The token serial as softhsm2-util reports it.
    EXPECT_EQ(c->GetUkeySerialNum(ukey), 0);
    EXPECT_EQ(ukey, tokenSerial);
    EXPECT_EQ(c->GetDllName(dll), 0);
    EXPECT_EQ(dll, modulePath());
    // PKCS#11 reserves handle 0 as invalid, so a nonzero value shows that a successful Init keeps
    // a session open for the later calls.
    EXPECT_NE(c->session(), 0u);
}

TEST_F(P11Test, TokensWithoutAUsableRsaSigningCertificate) {
    // Each case on a fresh token object set: what is on the token, and what Init answers.
    struct Case {
        const char* name;
        // Runs after the token is emptied and before the object is made. It receives the fixture
        // because the lambdas capture nothing and reach importCert and mintCert through it.
        std::function<void(P11Test&)> fill;
        // Also decides the later expectations: 0 means initialised and a readable signing
        // certificate, any other code means neither.
        int expect;
    };
    // The RSA certificate may only encipher keys, so the case shows two things: an SM2 signer does
    // not count, and an RSA certificate without a signing usage does not stand in for it.
    auto sm2Signer = [](P11Test& t) {
        // An SM2 signing certificate beside an RSA encryption certificate.
        qxtest::TestCert sm2ca = qxtest::makeCA(qxtest::KeyType::SM2, "SM2 CA");
        qxtest::CertSpec spec;
        spec.keyType = qxtest::KeyType::SM2;
        qxtest::TestCert s = qxtest::makeCert(spec, &sm2ca);
        t.importCert(s, "s", "sm2-sign");
        t.importCert(t.mintCert("critical,keyEncipherment"), "e", "rsa-enc");
    };
    const Case cases[] = {
        {"nothing on the token", [](P11Test&) {}, QX_ERR_NO_TOKEN_CERT},
        {"only an encryption certificate",
         [](P11Test& t) { t.importCert(t.mintCert("critical,keyEncipherment"), "e", "enc"); }, QX_ERR_NO_TOKEN_CERT},
        {"no KeyUsage extension: key usage 0", [](P11Test& t) { t.importCert(t.mintCert(""), "x", "plain"); },
         QX_ERR_NO_TOKEN_CERT},
        {"SM2-signed signing certificate", sm2Signer, QX_ERR_NO_TOKEN_CERT},
        {"two signing certificates of different serials",
         [](P11Test& t) {
             // Each certificate would do alone. With two different serials Init does not pick the
             // first one found but answers as if there were none.
             t.importCert(t.mintCert("digitalSignature"), "a", "a");
             t.importCert(t.mintCert("digitalSignature"), "b", "b");
         },
         QX_ERR_NO_TOKEN_CERT},
        {"nonRepudiation alone signs", [](P11Test& t) { t.importCert(t.mintCert("nonRepudiation"), "n", "n"); }, 0},
        {"an unreadable certificate value is skipped",
         [](P11Test& t) {
             // The explicit length 2 matters: the value holds a zero byte, and without the length
             // the string would end after the first byte. The good certificate beside it shows
             // that the search goes on past the junk.
             t.importCert(std::string("not a certificate"), std::string("\x30\x00", 2), "z", "junk");
             t.importCert(t.mintCert("digitalSignature"), "s", "sign");
         },
         0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Empty the token between cases: a fresh one per case.
        CK_SESSION_HANDLE s = 0;
        // The session must be read-write, because token objects cannot be destroyed through a
        // read-only one.
        ASSERT_EQ(fl->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
        // Private objects are visible only after the user login, so without it they would survive
        // into the next case. The 6 is the PIN's length in bytes and has to follow kUserPin.
        ASSERT_EQ(fl->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, 6), CKR_OK);
        // A null template with zero attributes matches every object the session may see.
        ASSERT_EQ(fl->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
        // Handles are collected first and destroyed after C_FindObjectsFinal, so that no object
        // disappears under a running search.
        std::vector<CK_OBJECT_HANDLE> all;
        CK_OBJECT_HANDLE h;
        CK_ULONG n = 0;
        while (fl->C_FindObjects(s, &h, 1, &n) == CKR_OK && n == 1) all.push_back(h);
        fl->C_FindObjectsFinal(s);
        for (CK_OBJECT_HANDLE o : all) fl->C_DestroyObject(s, o);
        // PKCS#11 shares the login state among an application's sessions on a token. Logging out
        // here keeps this cleanup login from leaking into the object under test.
        fl->C_Logout(s);
        fl->C_CloseSession(s);

        tc.fill(*this);
        auto c = makeCert();
        EXPECT_EQ(c->Init(), tc.expect);
        EXPECT_EQ(c->initialised(), tc.expect == 0);
        std::string sign;
        EXPECT_EQ(c->GetSignCert(sign), tc.expect == 0 ? 0 : (int)QX_ERR_NOT_INIT);
        // The token serial is known even without a certificate.
        std::string ukey;
        EXPECT_EQ(c->GetUkeySerialNum(ukey), 0);
        EXPECT_EQ(ukey, tokenSerial);
    }
}

TEST_F(P11Test, AnswersBeforeInitAndWithoutAHolder) {
    provisionPair();
    auto c = makeCert();
    std::string out;
    EXPECT_EQ(c->GetCertSN(out), QX_ERR_NOT_INIT);
    EXPECT_EQ(c->GetSignCert(out), QX_ERR_NOT_INIT);
    EXPECT_EQ(c->GetEncryptCert(out), QX_ERR_NOT_INIT);
    // The module path has its own code before Init: not found, where the certificate getters
    // answer not initialised.
    EXPECT_EQ(c->GetDllName(out), QX_ERR_NOT_FOUND);
    // Not opened: the serial comes from the token itself.
    EXPECT_EQ(c->GetUkeySerialNum(out), 0);
    EXPECT_EQ(out, tokenSerial);
    // The text is no complete envelope. The state is reported first, so the input's quality does
    // not show.
    EXPECT_EQ(c->PriKeyDecrypt("MIIB", out), QX_ERR_NOT_INIT);
    EXPECT_EQ(c->SetUkeyFile("t", "c", 0), QX_ERR_NOT_INIT);

    // Without a holder even the token serial is out of reach, unlike for the unopened object
    // above. Init names the missing driver, the other calls answer not initialised.
    ProbeCert orphan(nullptr, slot);
    EXPECT_EQ(orphan.Init(), QX_ERR_NO_DRIVER);
    EXPECT_EQ(orphan.GetUkeySerialNum(out), QX_ERR_NOT_INIT);
    ULONG retry = 0;
    EXPECT_EQ(orphan.UkeyChangePin("a", "b", &retry), QX_ERR_NOT_INIT);
    EXPECT_EQ(orphan.UkeyUnlock("a", "b", &retry), QX_ERR_NOT_INIT);

    // A holder whose module never loaded has no function list.
    CPKCS11Method unloaded;
    // Declared after the holder it points to, so it is destroyed first and never outlives it.
    ProbeCert noList(&unloaded, slot);
    EXPECT_EQ(noList.Init(), QX_ERR_P11_NO_FUNC_LIST);
}

TEST_F(P11Test, FreeSlotKeepsItsBlankSerial) {
    ASSERT_NE(freeSlot, 0u);
    auto c = makeCert(freeSlot);
    // SoftHSM2 does not open sessions on an uninitialised token: CKR_TOKEN_NOT_RECOGNIZED.
    EXPECT_EQ(c->Init(), 25257);
    std::string ukey;
    EXPECT_EQ(c->GetUkeySerialNum(ukey), 0);
    // PKCS#11 defines the serial as a fixed field of 16 characters padded with blanks. A token
    // without a serial therefore gives 16 spaces, and the getter passes them on untrimmed.
    EXPECT_EQ(ukey, std::string(16, ' '));
}

TEST_F(P11Test, SigningIsAlwaysRefused) {
    provisionPair();
    auto c = makeCert();
    std::string sig = "untouched";
    // Refused with the same code before Init as any signing request, so the refusal does not
    // depend on an open token.
    EXPECT_EQ(c->SignData("data", 1, "", sig), QX_ERR_P11_SIGN_REFUSED);
    ASSERT_EQ(c->Init(), 0);
    for (int type = 0; type <= 7; ++type) EXPECT_EQ(c->SignData("data", type, "1.2.840.113549.1.1.11", sig), 25040);
    EXPECT_EQ(sig, "untouched");
    // The logged text says that signing through the PKCS11 interface has many problems and that
    // the CSP interface should be used.
    EXPECT_NE(logText().find("SignData PKCS11接口签名问题较多,请使用CSP接口!"), std::string::npos);
    ULONG retry = 0;
    EXPECT_EQ(c->VortaExpandByDlg(&retry), 0);
}

TEST_F(P11Test, GoneObjectAnswers25029) {
    provisionPair();
    auto c = openCert();
    // Only the object's status changes; the token is still in its slot. The codes below thus come
    // from the status and not from the module, even for VerifyPin with the right PIN.
    c->SetStatus(QX_CERT_STATUS_GONE);
    std::string out;
    ULONG retry = 0;
    std::vector<std::string> titles;
    EXPECT_EQ(c->GetCertSN(out), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->GetSignCert(out), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->GetEncryptCert(out), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->GetUkeySerialNum(out), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->PriKeyDecrypt("MIIB", out), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->PriKeyDecryptByP1("a", "b", "", "", out), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->EnumUkeyFile(titles), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->SetUkeyFile("t", "c", 0), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->DeleteUkeyFile("t"), QX_ERR_CERT_NOT_PRESENT);
}

TEST_F(P11ShimTest, UpdateDeviceReopensOnlyForAnotherSlot) {
    provisionPair();
    auto c = openCert();
    // One object runs through the cases in order. The last case names the same slot as the first
    // but costs one C_GetTokenInfo call, because the cases between have moved the object
    // elsewhere.
    struct Case {
        const char* name;
        std::string devInfo;
        int expect;
        int tokenInfoCalls;  // C_GetTokenInfo: 0 when the object is not opened again
        int status;
    } cases[] = {
        {"same slot", std::to_string(slot), 0, 0, QX_CERT_STATUS_PRESENT},
        {"no slot given", "", 0, 0, QX_CERT_STATUS_PRESENT},
        // Another token in that slot keeps the object present (its serial differs).
        {"the free slot", std::to_string(freeSlot), QX_ERR_TOKEN_SN_DIFFERS, 1, QX_CERT_STATUS_PRESENT},
        {"no such slot", "987654", 25203, 1, QX_CERT_STATUS_GONE},
        {"back to the token", std::to_string(slot), 0, 1, QX_CERT_STATUS_PRESENT},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Starting from unconfirmed proves that UpdateDevice itself sets the status, also when it
        // opens nothing. Clearing the counts next makes them per case.
        c->SetStatus(QX_CERT_STATUS_UNCONFIRMED);
        shim.ClearCalls();
        EXPECT_EQ(c->UpdateDevice(tc.devInfo, QX_DRIVE_PKCS11), tc.expect);
        EXPECT_EQ(shim.Calls("C_GetTokenInfo"), tc.tokenInfoCalls);
        EXPECT_EQ(c->GetStatus(), tc.status);
    }
    EXPECT_EQ(c->GetSlotID(), slot);
    std::string sn;
    EXPECT_EQ(c->GetCertSN(sn), 0);
}

TEST_F(P11ShimTest, MissingListEntriesGive25016) {
    provisionPair();
    {
        auto c = makeCert();
        // Init and the serial getter both need this entry, so one missing function fails both.
        ASSERT_EQ(shim.NullEntry("C_GetTokenInfo"), 0);
        EXPECT_EQ(c->Init(), QX_ERR_FUNC_MISSING);
        std::string ukey;
        EXPECT_EQ(c->GetUkeySerialNum(ukey), QX_ERR_FUNC_MISSING);
    }
    // Restores the list, so that the second block fails for C_OpenSession alone. The scopes end
    // each object before the list changes again.
    shim.Reset();
    {
        auto c = makeCert();
        ASSERT_EQ(shim.NullEntry("C_OpenSession"), 0);
        EXPECT_EQ(c->Init(), QX_ERR_FUNC_MISSING);
    }
}
