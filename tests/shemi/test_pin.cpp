// PIN verification, the retry count, locking, unblocking with the administrator PIN, PIN
// change and the PIN dialogs.
#include "ShemiFixture.h"
#include "QXErrorCodes.h"

using namespace shemi;

namespace {

// Has eight characters, so it gets past the length check that stops "123" in a later test, and
// each use of it costs an attempt.
const char* const kWrongPin = "00000000";

// Tests start with an initialised object that has been given no PIN yet, so the first VerifyPin or
// dialog decides the login state.
class SheMiPinTest : public CertTest {
protected:
    void SetUp() override {
        CertTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check Init would run on a half-built fixture.
        if (HasFatalFailure()) return;
        ASSERT_EQ(c->Init(), 0);
    }
    // Uses up the count with wrong PINs in a row. It relies on a full count at the start, since
    // kTries attempts are exactly what brings it to 0.
    void lock() {
        ULONG retry = 0;
        for (int i = 0; i < kTries; ++i) c->VerifyPin(kWrongPin, &retry);
        ASSERT_EQ(retry, 0u);
    }
};

}  // namespace

TEST_F(SheMiPinTest, RightPinLogsInAndIsCached) {
    ULONG retry = 0;
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    EXPECT_EQ(retry, static_cast<ULONG>(kTries));
    EXPECT_TRUE(c->pinVerified());
    EXPECT_EQ(c->cachedPin(), kUserPin);
    EXPECT_EQ(vendor.IsLoggedIn(token.id, 1), 1);
}

TEST_F(SheMiPinTest, WrongPinCountsDownUntilTheTokenLocks) {
    ULONG retry = 0;
    // Logs in first, so that the wrong PIN after it has a verified state and a cached PIN to
    // clear.
    ASSERT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    // The last attempt is left out of the loop because it answers with another code. With a limit
    // of 6, for example, the counts read here are 5, 4, 3, 2 and 1.
    for (int i = 1; i < kTries; ++i) {
        EXPECT_EQ(c->VerifyPin(kWrongPin, &retry), QX_ERR_SAR_PIN_INCORRECT);
        EXPECT_EQ(retry, static_cast<ULONG>(kTries - i));
        EXPECT_FALSE(c->pinVerified());
        EXPECT_EQ(c->cachedPin(), "");
    }
    EXPECT_EQ(c->VerifyPin(kWrongPin, &retry), QX_ERR_SAR_PIN_LOCKED);
    EXPECT_EQ(retry, 0u);
    // Locked: the right PIN no longer opens it.
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), QX_ERR_SAR_PIN_LOCKED);
    EXPECT_FALSE(c->pinVerified());
}

TEST_F(SheMiPinTest, RightPinRestoresTheRetryCount) {
    ULONG retry = 0;
    c->VerifyPin(kWrongPin, &retry);
    c->VerifyPin(kWrongPin, &retry);
    EXPECT_EQ(retry, static_cast<ULONG>(kTries - 2));
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    EXPECT_EQ(retry, static_cast<ULONG>(kTries));
}

TEST_F(SheMiPinTest, EmptyOrMisshapenPins) {
    ULONG retry = 0;
    EXPECT_EQ(c->VerifyPin("", &retry), QX_ERR_EMPTY_PARAM);
    // Refused without an attempt: the count comes back as 65535, not as the 0 it held before or a
    // real number of tries.
    EXPECT_EQ(retry, 65535u);
    EXPECT_EQ(c->VerifyPin("123", &retry), QX_ERR_SAR_PIN_LEN_RANGE);
    EXPECT_EQ(retry, static_cast<ULONG>(kTries)) << "a PIN of the wrong length costs no attempt";
    EXPECT_EQ(c->VerifyPin(kUserPin, nullptr), 0) << "no room for the count";
}

TEST_F(SheMiPinTest, UnlockWithTheAdministratorPinSetsANewUserPin) {
    lock();
    ULONG retry = 0;
    EXPECT_EQ(c->UkeyUnlock(kAdminPin, "55667788", &retry), 0);
    EXPECT_EQ(retry, static_cast<ULONG>(kTries));
    // The old user PIN is gone, not just unlocked. This wrong attempt costs one try, which the new
    // PIN then has to get past.
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), QX_ERR_SAR_PIN_INCORRECT);
    EXPECT_EQ(c->VerifyPin("55667788", &retry), 0);
}

TEST_F(SheMiPinTest, UnlockWithAWrongAdministratorPin) {
    lock();
    // Starts at a value the call must overwrite, so the 0 read below comes from the token.
    ULONG retry = 7;
    EXPECT_EQ(c->UkeyUnlock(kWrongPin, "55667788", &retry), QX_ERR_SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 0u) << "the user PIN stays locked";
    EXPECT_EQ(c->UkeyUnlock("", "55667788", &retry), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(retry, 65535u);
    EXPECT_EQ(c->UkeyUnlock(kAdminPin, "", &retry), QX_ERR_EMPTY_PARAM);
}

TEST_F(SheMiPinTest, ChangePinNeedsTheOldOneAndForgetsTheCache) {
    ULONG retry = 0;
    EXPECT_EQ(c->UkeyChangePin(kWrongPin, "99887766", &retry), QX_ERR_SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, static_cast<ULONG>(kTries - 1));
    EXPECT_EQ(c->UkeyChangePin(kUserPin, "99887766", &retry), 0);
    EXPECT_EQ(retry, static_cast<ULONG>(kTries));
    // The old PIN would be wrong from now on, so it may not stay cached for a later login.
    EXPECT_EQ(c->cachedPin(), "");
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), QX_ERR_SAR_PIN_INCORRECT);
    EXPECT_EQ(c->VerifyPin("99887766", &retry), 0);
    EXPECT_EQ(c->UkeyChangePin("", "99887766", &retry), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(c->UkeyChangePin(kUserPin, "", &retry), QX_ERR_EMPTY_PARAM);
}

TEST_F(SheMiPinTest, PinDialogVerifiesThroughTheObject) {
    dialogPin(kUserPin);
    ULONG retry = 0;
    EXPECT_EQ(c->VerifyPinByDlg(&retry), 0);
    EXPECT_TRUE(c->pinVerified());
    EXPECT_EQ(dialogsShown(), 1);
    // The wrong answer must also drop the login that the first dialog gained.
    dialogPin(kWrongPin);
    EXPECT_NE(c->VerifyPinByDlg(&retry), 0);
    EXPECT_FALSE(c->pinVerified());
}

TEST_F(SheMiPinTest, CancelledDialog) {
    // An empty PIN in the dialog counts as a cancel, unlike an empty PIN given to VerifyPin, which
    // is a parameter error.
    dialogPin("");
    ULONG retry = 0;
    EXPECT_EQ(c->VerifyPinByDlg(&retry), QX_ERR_CANCELLED);
    EXPECT_EQ(c->ChangePinByDlg(&retry), QX_ERR_CANCELLED);
    EXPECT_FALSE(c->pinVerified());
}

TEST_F(SheMiPinTest, NoPinReachesTheLog) {
    ULONG retry = 0;
    c->VerifyPin(kWrongPin, &retry);
    c->VerifyPin(kUserPin, &retry);
    c->UkeyChangePin(kUserPin, "99887766", &retry);
    c->UkeyUnlock(kAdminPin, "55667788", &retry);
    std::string log = logText();
    // On an empty log the searches below would succeed without proving a thing.
    ASSERT_FALSE(log.empty());
    for (const char* pin : {kWrongPin, kUserPin, kAdminPin, "99887766", "55667788"})
        EXPECT_EQ(log.find(pin), std::string::npos) << pin;
}
