// User PIN: verification (also through the dialog), change, unblock with the SO PIN, and the
// codes of a locked PIN. Every new PIN is checked with a login of the test's own.
#include "P11Fixture.h"

#include "QXErrorCodes.h"

using namespace p11cert;

namespace {

class PinTest : public P11Test {
protected:
    void SetUp() override {
        P11Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        provisionPair();
        c = openCert();
    }
    std::unique_ptr<ProbeCert> c;
};

class PinShimTest : public P11ShimTest {
protected:
    void SetUp() override {
        P11ShimTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        provisionPair();
        c = openCert();
    }
    std::unique_ptr<ProbeCert> c;
};

}  // namespace

TEST_F(PinTest, VerifyPinRightWrongAndAgain) {
    ULONG retry = 0;
    EXPECT_EQ(c->VerifyPin("654321", &retry), 25239);  // CKR_PIN_INCORRECT
    EXPECT_EQ(retry, 65535u);
    EXPECT_FALSE(c->verified());
    EXPECT_EQ(c->cachedPin(), "");

    retry = 0;
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    EXPECT_EQ(retry, 65535u);
    EXPECT_TRUE(c->verified());
    EXPECT_EQ(c->cachedPin(), kUserPin);
    // On a session that is logged in already.
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    EXPECT_TRUE(c->verified());

    EXPECT_EQ(c->VerifyPin("", &retry), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(c->VerifyPin(kUserPin, nullptr), 0);
}

TEST_F(PinTest, AnOpenLoginDoesNotVouchForAWrongPin) {
    ULONG retry = 0;
    ASSERT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    EXPECT_EQ(c->VerifyPin("000000", &retry), 25239);
    EXPECT_FALSE(c->verified());
    // The remembered PIN is still the one that verified.
    EXPECT_EQ(c->cachedPin(), kUserPin);
}

TEST_F(PinTest, PinNeverReachesTheLog) {
    const std::string secret = "77aa-secret-pin";
    ULONG retry = 0;
    EXPECT_EQ(c->VerifyPin(secret, &retry), 25239);
    EXPECT_EQ(c->UkeyChangePin(secret, "88bb-new-secret", &retry), 25239);
    EXPECT_EQ(c->UkeyUnlock("99cc-so-secret", "88bb-new-secret", &retry), QX_ERR_SO_LOGIN);
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    std::string log = logText();
    ASSERT_FALSE(log.empty());
    for (const char* s : {"77aa-secret-pin", "88bb-new-secret", "99cc-so-secret", "so-87654321"})
        EXPECT_EQ(log.find(s), std::string::npos) << s;
    EXPECT_NE(log.find("ALen:14,ULen:15"), std::string::npos);
}

TEST_F(PinTest, VerifyPinByDialog) {
    struct Case {
        const char* name;
        const char* pin;  // null: the dialog is cancelled
        int expect;
    } cases[] = {{"cancelled", nullptr, QX_ERR_CANCELLED}, {"wrong", "111111", 25239}, {"right", kUserPin, 0}};
    int shown = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        if (tc.pin)
            dialogPin(tc.pin);
        else
            dialogCancels();
        ULONG retry = 0;
        EXPECT_EQ(c->VerifyPinByDlg(&retry), tc.expect);
        EXPECT_EQ(dialogsShown(), ++shown);
        EXPECT_EQ(c->verified(), tc.expect == 0);
    }
}

TEST_F(PinTest, ChangePinByDialogAndDirectly) {
    dialogPin(kUserPin, "246810");
    ULONG retry = 0;
    EXPECT_EQ(c->ChangePinByDlg(&retry), 0);
    EXPECT_EQ(dialogsShown("changePin"), 1);
    EXPECT_EQ(loginWorks("246810"), CKR_OK);
    EXPECT_EQ(loginWorks(kUserPin), CKR_PIN_INCORRECT);

    // Directly; a wrong old PIN changes nothing.
    EXPECT_EQ(c->UkeyChangePin("999999", "135790", &retry), 25239);
    EXPECT_EQ(retry, 65535u);
    EXPECT_EQ(loginWorks("246810"), CKR_OK);
    EXPECT_EQ(c->UkeyChangePin("", "135790", &retry), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(c->UkeyChangePin("246810", "", &retry), QX_ERR_EMPTY_PARAM);

    // A remembered PIN follows the change (it is replayed after writes).
    ASSERT_EQ(c->VerifyPin("246810", &retry), 0);
    EXPECT_EQ(c->UkeyChangePin("246810", "135790", &retry), 0);
    EXPECT_EQ(c->cachedPin(), "135790");
    EXPECT_EQ(loginWorks("135790"), CKR_OK);
}

TEST_F(PinTest, UnlockWithTheSoPin) {
    ULONG retry = 0;
    ASSERT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    EXPECT_EQ(c->UkeyUnlock("wrong-so", "112233", &retry), QX_ERR_SO_LOGIN);
    EXPECT_EQ(retry, 65535u);
    EXPECT_EQ(loginWorks(kUserPin), CKR_OK);
    EXPECT_EQ(c->UkeyUnlock("", "112233", &retry), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(c->UkeyUnlock(kSoPin, "", &retry), QX_ERR_EMPTY_PARAM);

    ASSERT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    EXPECT_EQ(c->UkeyUnlock(kSoPin, "112233", &retry), 0);
    EXPECT_EQ(loginWorks("112233"), CKR_OK);
    EXPECT_EQ(loginWorks(kUserPin), CKR_PIN_INCORRECT);
    // The token was logged out for the SO: the user's login and PIN are gone.
    EXPECT_FALSE(c->verified());
    EXPECT_EQ(c->cachedPin(), "");
    EXPECT_EQ(c->VerifyPin("112233", &retry), 0);
}

TEST_F(PinShimTest, LockedPinCodes) {
    // SoftHSM2 never locks a PIN; the module's answers are injected.
    struct Case {
        CK_RV rv;
        int expect;
    } cases[] = {{CKR_PIN_LOCKED, 24033}, {0x8800003EUL, 24033}, {CKR_PIN_INCORRECT, 25239},
                 {CKR_PIN_EXPIRED, 25242}, {CKR_PIN_LEN_RANGE, 25241}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.rv));
        ASSERT_EQ(shim.Fault("C_Login", tc.rv, 1, 0), 0);
        ULONG retry = 0;
        EXPECT_EQ(c->VerifyPin(kUserPin, &retry), tc.expect);
        EXPECT_FALSE(c->verified());
    }
    // Through the dialog the same code comes back.
    dialogPin(kUserPin);
    ASSERT_EQ(shim.Fault("C_Login", CKR_PIN_LOCKED, 1, 0), 0);
    ULONG retry = 0;
    EXPECT_EQ(c->VerifyPinByDlg(&retry), 24033);
    // An SO login that fails for any reason is reported as such.
    ASSERT_EQ(shim.Fault("C_Login", CKR_PIN_LOCKED, 1, 0), 0);
    EXPECT_EQ(c->UkeyUnlock(kSoPin, "112233", &retry), QX_ERR_SO_LOGIN);
    EXPECT_EQ(loginWorks(kUserPin), CKR_OK);
}
