// PIN verification, its cache, PIN change and unlock, directly and through the dialog.
#include "SkfCertFixture.h"

#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace skfcert;

namespace {
// Both PINs are also searched for in the log by the last test, so they must be strings that no log
// line holds by chance, and they must differ from kUserPin and from each other.
const char* kNewPin = "fresh-pin-4711";
const char* kWrongPin = "not-the-pin-99";
}  // namespace

// Walks one object through right, wrong, right and empty PINs in that order. Each step starts from
// the try count the step before it left, so reordering them changes the expected numbers.
TEST_F(SkfCertTest, VerifyPinRightAndWrong) {
    provision("PIN-1");
    auto c = makeCert("PIN-1");
    ASSERT_EQ(c->Init(), 0);
    ULONG retry = 0;
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    EXPECT_TRUE(c->verified());
    EXPECT_EQ(c->GetPin(), kUserPin);

    // Each wrong PIN costs one try and forgets the verified state and the cached PIN.
    for (ULONG left = kTries - 1; left >= kTries - 2; --left) {
        // Two passes, with left at kTries - 1 and then kTries - 2. At least one try must remain
        // afterwards, or the right PIN further down would meet a locked token, so kTries has to be
        // 3 or more.
        EXPECT_EQ(c->VerifyPin(kWrongPin, &retry), QX_ERR_SAR_PIN_INCORRECT);
        EXPECT_EQ(retry, left);
        EXPECT_FALSE(c->verified());
        EXPECT_EQ(c->GetPin(), "");
    }
    // Read from the token and not from the object, which shows that the count returned in retry is
    // the token's own.
    EXPECT_EQ(userTries("PIN-1"), kTries - 2);
    // The right PIN restores the tries.
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    EXPECT_EQ(userTries("PIN-1"), kTries);

    // Empty PIN: 10005 before the token is asked; the count is the "unknown" 65535.
    retry = 0;
    EXPECT_EQ(c->VerifyPin("", &retry), QX_ERR_EMPTY_PARAM);
    // retry was set to 0 just before, so 65535 can only come from this call.
    EXPECT_EQ(retry, 65535u);
    // No count wanted.
    EXPECT_EQ(c->VerifyPin(kUserPin, nullptr), 0);
}

TEST_F(SkfCertTest, PinLocksAtZeroAndUnlocks) {
    provision("PIN-LOCK");
    auto c = makeCert("PIN-LOCK");
    ASSERT_EQ(c->Init(), 0);
    ULONG retry = 0;
    // Costs kTries - 1 tries and leaves exactly one, which the next wrong PIN uses up.
    for (ULONG i = 1; i < kTries; ++i) EXPECT_EQ(c->VerifyPin(kWrongPin, &retry), QX_ERR_SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 1u);
    // The try that brings the count to zero already answers "locked" and not "incorrect".
    EXPECT_EQ(c->VerifyPin(kWrongPin, &retry), QX_ERR_SAR_PIN_LOCKED);
    EXPECT_EQ(retry, 0u);
    // Once locked, even the right PIN is refused, and the object must not count as verified.
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), QX_ERR_SAR_PIN_LOCKED);
    EXPECT_FALSE(c->verified());

    // Unlock: a wrong administrator PIN costs an administrator try.
    EXPECT_EQ(c->UkeyUnlock(kWrongPin, kNewPin, &retry), QX_ERR_SAR_PIN_INCORRECT);
    // The administrator PIN has a counter of its own: it stands at kTries - 1 here while the user
    // counter is at 0.
    EXPECT_EQ(retry, kTries - 1);
    EXPECT_EQ(c->UkeyUnlock(kAdminPin, kNewPin, &retry), 0);
    EXPECT_EQ(c->VerifyPin(kNewPin, &retry), 0);
    // The unlock replaced the user PIN, so the old one is now simply wrong. INCORRECT instead of
    // LOCKED also shows that the user tries came back.
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), QX_ERR_SAR_PIN_INCORRECT);
}

TEST_F(SkfCertTest, UnlockAndChangeArguments) {
    provision("PIN-ARGS");
    auto open = makeCert("PIN-ARGS");
    ASSERT_EQ(open->Init(), 0);
    // Shares the serial with open but is not initialised, so the same arguments must fail here for
    // want of a device.
    auto closed = makeCert("PIN-ARGS");
    // One row per refused call: change picks UkeyChangePin or UkeyUnlock, and first is the old PIN
    // or the administrator PIN accordingly. In each row just one thing is wrong, either an empty
    // argument or the closed object.
    struct Case {
        bool change;
        ProbeCert* cert;
        const char* first;
        const char* second;
        int expect;
    } cases[] = {
        {false, open.get(), "", kNewPin, QX_ERR_EMPTY_PARAM},
        {false, open.get(), kAdminPin, "", QX_ERR_EMPTY_PARAM},
        {false, closed.get(), kAdminPin, kNewPin, QX_ERR_DEVICE_UNREACHABLE},
        {true, open.get(), "", kNewPin, QX_ERR_EMPTY_PARAM},
        {true, open.get(), kUserPin, "", QX_ERR_EMPTY_PARAM},
        {true, closed.get(), kUserPin, kNewPin, QX_ERR_DEVICE_UNREACHABLE},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::string(tc.change ? "change " : "unlock ") + (tc.cert == closed.get() ? "closed" : "open"));
        // Fresh for each row, so that the 65535 checked below was written by this very call.
        ULONG retry = 0;
        int r = tc.change ? tc.cert->UkeyChangePin(tc.first, tc.second, &retry)
                          : tc.cert->UkeyUnlock(tc.first, tc.second, &retry);
        EXPECT_EQ(r, tc.expect);
        EXPECT_EQ(retry, 65535u);
    }
    // The refusals must come before the driver is asked, otherwise a bad argument could cost a
    // try.
    EXPECT_EQ(calls("SKF_UnblockPIN"), 0);
    EXPECT_EQ(calls("SKF_ChangePIN"), 0);
    // Nothing changed on the token.
    ULONG retry = 0;
    EXPECT_EQ(open->VerifyPin(kUserPin, &retry), 0);
}

TEST_F(SkfCertTest, ChangePin) {
    provision("PIN-CHG");
    auto c = makeCert("PIN-CHG");
    ASSERT_EQ(c->Init(), 0);
    ULONG retry = 0;
    // A wrong old PIN is charged to the user PIN's tries, just as in VerifyPin.
    EXPECT_EQ(c->UkeyChangePin(kWrongPin, kNewPin, &retry), QX_ERR_SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, kTries - 1);

    // Puts kUserPin into the cache, which the change below must then replace, and restores the try
    // lost above.
    ASSERT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    EXPECT_EQ(c->UkeyChangePin(kUserPin, kNewPin, &retry), 0);
    // The cached PIN follows the change, so that reopening the token replays the right one.
    EXPECT_EQ(c->GetPin(), kNewPin);
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), QX_ERR_SAR_PIN_INCORRECT);
    EXPECT_EQ(c->VerifyPin(kNewPin, &retry), 0);

    // Without a cached PIN nothing is cached by a change.
    auto other = makeCert("PIN-CHG");
    ASSERT_EQ(other->Init(), 0);
    // Sets the PIN back to kUserPin through a second object that has not verified one: the change
    // needs only the old PIN passed in.
    EXPECT_EQ(other->UkeyChangePin(kNewPin, kUserPin, &retry), 0);
    EXPECT_EQ(other->GetPin(), "");
    EXPECT_EQ(other->VerifyPin(kUserPin, &retry), 0);
}

TEST_F(SkfCertTest, UnlockDropsTheCachedPin) {
    provision("PIN-UNL");
    auto c = makeCert("PIN-UNL");
    ASSERT_EQ(c->Init(), 0);
    ULONG retry = 0;
    ASSERT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    ASSERT_EQ(c->UkeyUnlock(kAdminPin, kNewPin, &retry), 0);
    // Unlike a change, an unlock empties the cache. Replaying the old kUserPin after it would be a
    // wrong PIN and cost a try.
    EXPECT_EQ(c->GetPin(), "");
    EXPECT_EQ(c->VerifyPin(kNewPin, &retry), 0);
}

TEST_F(SkfCertTest, DriverAnswer154CountsAsSuccess) {
    provision("PIN-154");
    auto c = makeCert("PIN-154");
    ASSERT_EQ(c->Init(), 0);
    // Makes the driver's PIN check answer 154. The object must then behave as after a zero answer,
    // with the verified state set and the PIN cached.
    fault("SKF_VerifyPIN", 154, 1);
    ULONG retry = 0;
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    EXPECT_TRUE(c->verified());
    EXPECT_EQ(c->GetPin(), kUserPin);
}

TEST_F(SkfCertTest, VerifyPinOpensAnObjectWithoutSerial) {
    auto certs = provision("PIN-REINIT");
    auto c = makeCert("PIN-REINIT");
    ULONG retry = 0;
    // Init was not called: VerifyPin opens the object itself, and the serial number read below
    // shows that the certificate was loaded too.
    EXPECT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    EXPECT_TRUE(c->initialised());
    std::string sn;
    EXPECT_EQ(c->GetCertSN(sn), 0);
    EXPECT_EQ(sn, certs["Con"].sign.serialHex());
}

TEST_F(SkfCertTest, PinInfo) {
    provision("PIN-INFO");
    auto c = makeCert("PIN-INFO");
    ULONG maxTries = 0, remain = 0;
    int isDefault = -1;
    // The object is still closed here, yet a null pointer is reported first. QX_ERR_NOT_INIT
    // appears only once all three outputs are given.
    EXPECT_EQ(c->GetPINInfo(USER_TYPE, nullptr, &remain, &isDefault), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(c->GetPINInfo(USER_TYPE, &maxTries, nullptr, &isDefault), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(c->GetPINInfo(USER_TYPE, &maxTries, &remain, nullptr), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(c->GetPINInfo(USER_TYPE, &maxTries, &remain, &isDefault), QX_ERR_NOT_INIT);
    ASSERT_EQ(c->Init(), 0);
    ULONG retry = 0;
    // Uses up one user try so that the remaining count differs from the maximum. Equal numbers
    // would not show a mix-up of the two outputs.
    c->VerifyPin(kWrongPin, &retry);
    EXPECT_EQ(c->GetPINInfo(USER_TYPE, &maxTries, &remain, &isDefault), 0);
    EXPECT_EQ(maxTries, kTries);
    EXPECT_EQ(remain, kTries - 1);
    // It started at -1, so a value of 0 or 1 means that the call filled it in.
    EXPECT_TRUE(isDefault == 0 || isDefault == 1);
    // The caller's PIN type is passed on.
    EXPECT_EQ(c->GetPINInfo(ADMIN_TYPE, &maxTries, &remain, &isDefault), 0);
    // Still full although a user try was lost, so this is the administrator's counter and not the
    // user's.
    EXPECT_EQ(remain, kTries);
    EXPECT_EQ(c->GetPINInfo(7, &maxTries, &remain, &isDefault), QX_ERR_SAR_USER_TYPE_INVALID);
}

TEST_F(SkfCertTest, PinByDialog) {
    provision("PIN-DLG");
    auto c = makeCert("PIN-DLG");
    ASSERT_EQ(c->Init(), 0);
    ULONG retry = 0;
    // The dialog's answer must be set before the call that shows it.
    dialogPin(kUserPin);
    EXPECT_EQ(c->VerifyPinByDlg(&retry), 0);
    EXPECT_TRUE(c->verified());
    EXPECT_EQ(c->GetPin(), kUserPin);
    EXPECT_EQ(dialogsShown(), 1);
    // The dialog was told which token it asks for.
    std::string events = WRX_ReadAll(home.path() + "ui/events.log");
    EXPECT_NE(events.find("\"ukeySN\":\"PIN-DLG\""), std::string::npos) << events;

    dialogPin(kWrongPin);
    EXPECT_EQ(c->VerifyPinByDlg(&retry), QX_ERR_SAR_PIN_INCORRECT);
    EXPECT_FALSE(c->verified());
    // A wrong PIN typed into the dialog costs a try like one passed in directly.
    EXPECT_EQ(userTries("PIN-DLG"), kTries - 1);

    home.setConfig("DADAVirazA5", "PinDialog", "cancel");
    EXPECT_EQ(c->VerifyPinByDlg(&retry), QX_ERR_CANCELLED);
    // The count is optional here as well, even when the dialog is cancelled.
    EXPECT_EQ(c->VerifyPinByDlg(nullptr), QX_ERR_CANCELLED);
}

TEST_F(SkfCertTest, ChangePinByDialog) {
    provision("PIN-DLGCHG");
    auto c = makeCert("PIN-DLGCHG");
    ASSERT_EQ(c->Init(), 0);
    ULONG retry = 0;
    // Sets the old and the new PIN the dialog will answer with. Both stay in force for the second
    // ChangePinByDlg below.
    dialogPin(kUserPin, kNewPin);
    EXPECT_EQ(c->ChangePinByDlg(&retry), 0);
    EXPECT_EQ(dialogsShown("changePin"), 1);
    EXPECT_EQ(c->VerifyPin(kNewPin, &retry), 0);
    // The old PIN is now the wrong one.
    EXPECT_EQ(c->ChangePinByDlg(&retry), QX_ERR_SAR_PIN_INCORRECT);
}

// The results are ignored because some of the calls are meant to fail: both outcomes have to leave
// the log without PINs.
TEST_F(SkfCertTest, PinsNeverReachTheLog) {
    provision("PIN-LOG");
    auto c = makeCert("PIN-LOG");
    ULONG retry = 0;
    c->VerifyPin(kUserPin, &retry);   // also opens the object
    c->VerifyPin(kWrongPin, &retry);
    c->UkeyChangePin(kUserPin, kNewPin, &retry);
    // Brings the user PIN back from kNewPin to kUserPin, so that the dialog below answers with the
    // right one.
    c->UkeyUnlock(kAdminPin, kUserPin, &retry);
    dialogPin(kUserPin);
    c->VerifyPinByDlg(&retry);
    c->DeleteCurrentCon(kWrongPin);
    std::string log = logText();
    // An empty log would let the searches below pass without proving anything.
    ASSERT_FALSE(log.empty());
    for (const char* pin : {kUserPin, kWrongPin, kNewPin, kAdminPin}) EXPECT_EQ(log.find(pin), std::string::npos) << pin;
}
