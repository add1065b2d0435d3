// What comes before a signature (certificate check, argument checks, status guard, PIN
// dialog) and what a failing token leaves behind.
#include "SkfSignFixture.h"

#include "QXCertBase.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace skfsign;
using skfcert::kUserPin;

namespace {

// A mapped result keeps just the low byte of the SKF status and adds 25100, so a status ending in
// 0x24 becomes 25100 + 36 = 25136. The mask also bounds the results to 25100 through 25355.
const int kMappedNotLoggedIn = 25100 + (int)(SAR_USER_NOT_LOGGED_IN & 0xFF);
const int kMappedPinIncorrect = 25100 + (int)(SAR_PIN_INCORRECT & 0xFF);
const int kMappedPinLocked = 25100 + (int)(SAR_PIN_LOCKED & 0xFF);
const int kMappedRemoved = 25100 + (int)(SAR_DEVICE_REMOVED & 0xFF);

}  // namespace

// Each row fails on an argument, so the test can require that neither a PIN dialog nor a token
// signing call happened. The row with empty data and the verify-only type breaks two rules at once
// and pins the order: the empty check answers first.
TEST_F(SkfSignTest, TypesAndArgumentsAreCheckedBeforeAnyDialog) {
    struct Row {
        const char* what;
        std::string data;
        int type;
        int code;
    } rows[] = {
        {"CAdES type", "data", QX_SIGN_PKCS7_CADES, QX_ERR_SIGN_TYPE},
        {"verify-only type", "data", QX_SIGN_VERIFY_ONLY, QX_ERR_SIGN_TYPE},
        {"type 0", "data", QX_SIGN_ANY, QX_ERR_SIGN_TYPE},
        {"type 8", "data", 8, QX_ERR_SIGN_TYPE},
        {"empty data before the type", "", QX_SIGN_VERIFY_ONLY, QX_ERR_EMPTY_PARAM},
        {"empty data", "", QX_SIGN_RAW, QX_ERR_EMPTY_PARAM},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The marker shows whether a refused call wrote to its output; an initially empty string
        // could not tell "left alone" from "cleared".
        std::string sig = "untouched";
        EXPECT_EQ(sign(r.data, r.type, sig), r.code);
        EXPECT_EQ(sig, "untouched");
    }
    EXPECT_EQ(dialogsShown(), 0);
    EXPECT_EQ(calls("SKF_ECCSignData"), 0);
}

// The certificate was valid from two days ago until one day ago. Both calls also carry a second
// error, so the certificate time code proves that this check precedes the others.
TEST_F(SkfSignTest, AnExpiredCertificateIsRefusedFirst) {
    qxtest::CertSpec spec;
    spec.keyType = qxtest::KeyType::SM2;
    spec.notBeforeOffset = -2 * 86400;
    spec.notAfterOffset = -86400;
    qxtest::TestCert old = qxtest::makeCert(spec, &ca);
    c->setSignCert(old.b64());
    std::string sig;
    EXPECT_EQ(sign("", QX_SIGN_RAW, sig), QX_ERR_CERT_TIME);            // before the empty check
    EXPECT_EQ(sign("data", QX_SIGN_PKCS7_CADES, sig), QX_ERR_CERT_TIME);  // before the type
    EXPECT_EQ(dialogsShown(), 0);
}

// With the status set to gone, a bad type still yields the type error; only a request with an
// accepted type gets as far as the status.
TEST_F(SkfSignTest, StatusGuardComesAfterTheTypeCheck) {
    std::string sig;
    c->SetStatus(QX_CERT_STATUS_GONE);
    EXPECT_EQ(sign("data", QX_SIGN_PKCS7_CADES, sig), QX_ERR_SIGN_TYPE);
    EXPECT_EQ(sign("data", QX_SIGN_RAW, sig), QX_ERR_CERT_NOT_PRESENT);

    // A separate object is needed here because c is already marked as gone, which would hide the
    // not-initialised result.
    std::unique_ptr<SignCert> fresh(new SignCert(&method, serial, "", ""));
    ASSERT_EQ(fresh->Init(), 0);
    fresh->CloseHandles();  // forgets the initialised state, keeps the certificate
    EXPECT_EQ(fresh->SignData("data", QX_SIGN_RAW, "", sig), QX_ERR_NOT_INIT);
    EXPECT_EQ(dialogsShown(), 0);
}

TEST_F(SkfSignTest, TheDialogAsksOnceAndTheCachedLoginSigns) {
    std::string a, b;
    ASSERT_EQ(sign("first", QX_SIGN_RAW, a), 0);
    ASSERT_EQ(sign("second", QX_SIGN_RAW, b), 0);
    EXPECT_EQ(dialogsShown(), 1);
    // Raw signatures come back as Base64 text, so they are decoded before OpenSSL checks them
    // against the signer's certificate.
    EXPECT_TRUE(sm2VerifiedByOpenssl(signer(), "first", WRX_Base64Decode(a)));
    EXPECT_TRUE(sm2VerifiedByOpenssl(signer(), "second", WRX_Base64Decode(b)));
}

TEST_F(SkfSignTest, ACachedPinSurvivesTheRefreshBetweenSignatures) {
    // Every exported signature refreshes the token object first, which re-opens the token.
    c->SetIsUseCachePin(1, true);
    std::string a, b;
    ASSERT_EQ(sign("first", QX_SIGN_RAW, a), 0);
    // The refresh sits between two signatures on purpose: the dialog count stays at 1 only if the
    // cached PIN restores the login after the token is re-opened.
    ASSERT_EQ(c->UpdateDevice("", QX_DRIVE_SKF), 0);
    ASSERT_EQ(sign("second", QX_SIGN_RAW, b), 0);
    EXPECT_EQ(dialogsShown(), 1);
    EXPECT_TRUE(sm2VerifiedByOpenssl(signer(), "second", WRX_Base64Decode(b)));
    // Without caching the refresh asks again.
    c->SetIsUseCachePin(0, true);
    ASSERT_EQ(c->UpdateDevice("", QX_DRIVE_SKF), 0);
    ASSERT_EQ(sign("third", QX_SIGN_RAW, b), 0);
    EXPECT_EQ(dialogsShown(), 2);
}

TEST_F(SkfSignTest, ALoggedOutTokenIsAskedOnceMore) {
    ULONG tries = 0;
    // Logging in directly means the first signing attempt needs no dialog. The injected fault then
    // hits once: call one fails, the dialog logs in again, call two succeeds, giving two signing
    // calls and one dialog.
    ASSERT_EQ(c->VerifyPin(kUserPin, &tries), 0);
    clearCalls();
    fault("SKF_ECCSignData", SAR_USER_NOT_LOGGED_IN, 1);
    std::string sig;
    ASSERT_EQ(sign("again", QX_SIGN_PKCS7_GM, sig), 0);
    EXPECT_EQ(dialogsShown(), 1);
    EXPECT_EQ(calls("SKF_ECCSignData"), 2);
    // The flag is read through the class, not through c, and is expected to remain set after the
    // repeat has succeeded.
    EXPECT_TRUE(CSKFCert::RetryFlag(SKF_PIN_OP_SIGN).load());

    // A token that keeps answering so is given up after the one repeat.
    fault("SKF_ECCSignData", SAR_USER_NOT_LOGGED_IN, -1);
    clearCalls();
    sig = "untouched";
    EXPECT_EQ(sign("again", QX_SIGN_PKCS7_GM, sig), kMappedNotLoggedIn);
    EXPECT_EQ(sig, "untouched");
    EXPECT_EQ(calls("SKF_ECCSignData"), 2);
    EXPECT_EQ(dialogsShown(), 2);
}

TEST_F(SkfSignTest, WrongPinsCountDownToTheLock) {
    dialogPin("not-the-pin");
    // The loop compares exact counter values, so the token has to start with all its tries.
    ASSERT_EQ(userTries(serial), skfcert::kTries);
    // The decrement happens in the condition, so the body sees the number of tries left after its
    // own attempt: starting from three it would see 2, 1, 0.
    for (ULONG left = skfcert::kTries; left-- > 0;) {
        std::string sig = "untouched";
        int r = sign("data", QX_SIGN_RAW, sig);
        // The attempt that uses up the last try may report either a wrong PIN or a locked one;
        // earlier attempts must report a wrong PIN.
        EXPECT_TRUE(r == kMappedPinIncorrect || (left == 0 && r == kMappedPinLocked)) << r;
        EXPECT_EQ(sig, "untouched");
        EXPECT_EQ(userTries(serial), left);
    }
    // Locked: the right PIN no longer opens it, and nothing is signed.
    dialogPin(kUserPin);
    std::string sig;
    EXPECT_EQ(sign("data", QX_SIGN_RAW, sig), kMappedPinLocked);
    EXPECT_TRUE(sig.empty());
    EXPECT_EQ(calls("SKF_ECCSignData"), 0);
}

// Cancelling must not cost a PIN try. The seal information type accepts arbitrary bytes, so the
// same plain data gets as far as the dialog for all three types.
TEST_F(SkfSignTest, ACancelledDialogIsTheResult) {
    home.setConfig("DADAVirazA5", "PinDialog", "cancel");
    for (int type : {QX_SIGN_RAW, QX_SIGN_PKCS7_GM, QX_SIGN_SEAL_INFO}) {
        SCOPED_TRACE(type);
        std::string sig = "untouched";
        EXPECT_EQ(sign("data", type, sig), QX_ERR_CANCELLED);
        EXPECT_EQ(sig, "untouched");
    }
    EXPECT_EQ(userTries(serial), skfcert::kTries);
    EXPECT_EQ(calls("SKF_ECCSignData"), 0);
}

// Three ways of losing a token must give the same mapped code. The login comes first, so that the
// failure belongs to the signing and not to a PIN dialog.
TEST_F(SkfSignTest, ATokenPulledOutLeavesNoSignature) {
    struct Row {
        const char* how;
        int type;
    } rows[] = {{"folder", QX_SIGN_RAW}, {"driver", QX_SIGN_PKCS7_GM}, {"mid-signature", QX_SIGN_PKCS7_PDF}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.how);
        provision("PULL-1");
        SignCert obj(&method, "PULL-1", "", "");
        ASSERT_EQ(obj.Init(), 0);
        ULONG tries = 0;
        ASSERT_EQ(obj.VerifyPin(kUserPin, &tries), 0);
        std::string how = r.how;
        if (how == "folder") {
            pullOut("PULL-1");
        } else if (how == "driver") {
            ASSERT_EQ(d.RemoveDevice("PULL-1"), SAR_OK);
        } else {
            fault("SKF_ECCSignData", SAR_DEVICE_REMOVED, 1);
        }
        std::string sig = "untouched";
        EXPECT_EQ(obj.SignData("data", r.type, "", sig), kMappedRemoved);
        EXPECT_EQ(sig, "untouched");
        // Injected faults outlive the signing object, so they are cleared before the next row
        // provisions its token.
        d.Control("{\"clearFaults\": true}");
        // This row only imitates a removal through the fault, so its device is still present and
        // has to be removed here.
        if (how == "mid-signature") {
            ASSERT_EQ(d.RemoveDevice("PULL-1"), SAR_OK);
        }
    }
}

TEST_F(SkfSignTest, ThePinNeverReachesTheLog) {
    std::string sig;
    ASSERT_EQ(sign("logged data", QX_SIGN_PKCS7_GM, sig), 0);
    ASSERT_EQ(sign("logged data", QX_SIGN_RAW, sig), 0);
    std::string log = logText();
    // An empty log would make the searches below pass without proving anything; the dialog count
    // likewise confirms that a PIN was really entered.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(dialogsShown(), 1);
    // The PIN is searched for as plain text, as Base64 and as hex, since an encoded copy would
    // reveal it just as well.
    for (const std::string& form : {std::string(kUserPin), WRX_Base64Encode(kUserPin), qxtest::hexOf(kUserPin)})
        EXPECT_EQ(log.find(form), std::string::npos) << form;
}

TEST_F(SkfSignTest, AnRsaCertificateIsNotSignedHere) {
    // RSA certificates of SKF tokens are served through the Windows store object.
    skfcert::AppSpec app;
    app.cons = {skfcert::ConSpec{"Rsa", true, true, skfcert::KeyKind::RSA}};
    provision("RSA-1", {app});
    SignCert obj(&method, "RSA-1", "", "");
    ASSERT_EQ(obj.Init(), 0);
    ULONG tries = 0;
    // With the user already logged in, the refusal can only come from the certificate's kind, and
    // the call count shows that the token was not asked to sign.
    ASSERT_EQ(obj.VerifyPin(kUserPin, &tries), 0);
    clearCalls();
    std::string sig = "untouched";
    EXPECT_EQ(obj.SignData("data", QX_SIGN_RAW, "", sig), QX_ERR_BAD_FORM);
    EXPECT_EQ(sig, "untouched");
    EXPECT_EQ(calls("SKF_ECCSignData"), 0);
}
