// The PIN gate in front of private-key and token-file operations: when the dialog is
// shown, the cache-PIN setting, and the process-wide retry permission.
#include "SkfCertFixture.h"

#include <cstring>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include "QXErrorCodes.h"

using namespace skfcert;

namespace {

// A signature of the token's signing key over a fixed digest, checked with OpenSSL against
// the certificate's public key.
struct TokenSign {
    ProbeCert* cert;
    // Counts the calls made, whatever their result. The tests read this and `sig` after the gated
    // run, so `RunPinGated` has to call this very object and not a copy.
    int attempts = 0;
    ECCSIGNATUREBLOB sig;
    unsigned char digest[32];
    ULONG operator()() {
        ++attempts;
        // Cleared on each attempt, so a signature left by an earlier one cannot pass for the
        // result of a failed call.
        std::memset(&sig, 0, sizeof sig);
        // The values run 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so they fit a byte without
        // wrapping.
        for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(i * 7 + 1);
        return cert->method()->SKF_ECCSignData(cert->container(), digest, sizeof digest, &sig);
    }
    // OpenSSL wants the signature in DER form, while the token returns raw r and s, so it is
    // re-encoded first. The digest goes in as it was signed, without further hashing.
    bool verifies(EVP_PKEY* pub) const {
        ECDSA_SIG* s = ECDSA_SIG_new();
        // Each 32-byte number sits right-aligned in its field, hence the offset of 32.
        // `ECDSA_SIG_set0` takes ownership of both big numbers, so freeing `s` frees them too.
        ECDSA_SIG_set0(s, BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
        unsigned char* der = nullptr;
        // With a null output pointer the encoder allocates the buffer itself, which is why it is
        // released with `OPENSSL_free` below.
        int n = i2d_ECDSA_SIG(s, &der);
        ECDSA_SIG_free(s);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
        bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, der, static_cast<size_t>(n), digest, sizeof digest) == 1;
        EVP_PKEY_CTX_free(ctx);
        OPENSSL_free(der);
        return ok;
    }
};

class GateTest : public SkfCertTest {
protected:
    void SetUp() override {
        SkfCertTest::SetUp();
        certs = provision("GATE-1");
        c = makeCert("GATE-1");
        // A fatal failure in `SetUp` makes googletest skip the test body, so the tests can use `c`
        // as an open object without checking it again. No PIN has been verified at this point.
        ASSERT_EQ(c->Init(), 0);
    }
    std::map<std::string, ConCerts> certs;
    std::unique_ptr<ProbeCert> c;
};

}  // namespace

TEST_F(GateTest, PrivateKeyGateAsksOnceWhileCaching) {
    c->SetIsUseCachePin(1, false);
    dialogPin(kUserPin);
    for (SKFPinOp op : {SKF_PIN_OP_SIGN, SKF_PIN_OP_PRIKEY_DECRYPT}) {
        SCOPED_TRACE(op);
        // The login left by the signing round would let the decryption round through without a
        // dialog, so it is cleared for each operation.
        c->setVerified(false);
        int before = dialogsShown();
        EXPECT_EQ(c->PassPinGate(op), 0);
        EXPECT_TRUE(c->verified());
        EXPECT_EQ(c->PassPinGate(op), 0);
        // Two passes through the gate add one dialog: the first asks and verifies, the second
        // relies on the verified state.
        EXPECT_EQ(dialogsShown(), before + 1);
        EXPECT_TRUE(CSKFCert::RetryFlag(op).load());
    }
}

TEST_F(GateTest, WithoutCachingEveryUseAsks) {
    c->SetIsUseCachePin(0, false);
    dialogPin(kUserPin);
    ULONG retry = 0;
    // The object is already verified, and the explicit PIN shows no dialog. The counts below
    // therefore start at one and show that the gate asks in spite of a valid login.
    ASSERT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(c->PassPinGate(SKF_PIN_OP_SIGN), 0);
        EXPECT_EQ(dialogsShown(), i);
        // A second ask within the same use would be pointless: the repeat is switched off.
        EXPECT_FALSE(CSKFCert::RetryFlag(SKF_PIN_OP_SIGN).load());
    }
    // Token-file operations are tried without asking while their permission stands.
    EXPECT_EQ(c->PassPinGate(SKF_PIN_OP_ENUM_FILE), 0);
    // The permission is kept per operation: the one for signing was switched off above, the one
    // for listing files is untouched.
    EXPECT_EQ(dialogsShown(), 3);
}

TEST_F(GateTest, DialogFailuresStopTheOperation) {
    c->SetIsUseCachePin(1, false);
    struct Case {
        const char* name;
        const char* pin;      // null: dialog cancelled
        int expect;
    } cases[] = {{"cancel", nullptr, QX_ERR_CANCELLED}, {"wrong", "not-the-pin-99", QX_ERR_SAR_PIN_INCORRECT}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        if (tc.pin) {
            dialogPin(tc.pin);
            // The previous case left the dialog on "cancel", which would hide the wrong PIN.
            home.setConfig("DADAVirazA5", "PinDialog", "ask");
        } else {
            home.setConfig("DADAVirazA5", "PinDialog", "cancel");
        }
        TokenSign sign{c.get()};
        EXPECT_EQ(c->RunPinGated(SKF_PIN_OP_SIGN, sign), static_cast<unsigned long>(tc.expect));
        // A failed gate returns the dialog's or the driver's code as it is, and the operation
        // behind it is not called at all.
        EXPECT_EQ(sign.attempts, 0);
        EXPECT_FALSE(c->verified());
    }
}

TEST_F(GateTest, SignatureBehindTheGate) {
    c->SetIsUseCachePin(1, false);
    dialogPin(kUserPin);
    TokenSign sign{c.get()};
    EXPECT_EQ(c->RunPinGated(SKF_PIN_OP_SIGN, sign), 0u);
    EXPECT_EQ(sign.attempts, 1);
    EXPECT_EQ(dialogsShown(), 1);
    EXPECT_TRUE(sign.verifies(certs["Con"].sign.key.get()));
}

TEST_F(GateTest, NotLoggedInRepeatsOnceThroughTheDialog) {
    c->SetIsUseCachePin(1, false);
    ULONG retry = 0;
    // With the login in place the gate lets the first attempt through silently, so the one dialog
    // counted below belongs to the repeat.
    ASSERT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    dialogPin(kUserPin);
    // The token forgot the login (as after a reconnect elsewhere).
    fault("SKF_ECCSignData", SAR_USER_NOT_LOGGED_IN, 1);
    TokenSign sign{c.get()};
    // The injected fault hits one call. Attempt 1 is refused, the dialog logs in again, and
    // attempt 2 reaches the token and signs.
    EXPECT_EQ(c->RunPinGated(SKF_PIN_OP_SIGN, sign), 0u);
    EXPECT_EQ(sign.attempts, 2);
    EXPECT_EQ(dialogsShown(), 1);
    EXPECT_TRUE(sign.verifies(certs["Con"].sign.key.get()));
    // The repeat took the permission away and the successful second attempt gave it back.
    EXPECT_TRUE(CSKFCert::RetryFlag(SKF_PIN_OP_SIGN).load());

    // Without the permission the answer is final.
    CSKFCert::RetryFlag(SKF_PIN_OP_SIGN).store(false);
    fault("SKF_ECCSignData", SAR_USER_NOT_LOGGED_IN, 1);
    TokenSign again{c.get()};
    EXPECT_EQ(c->RunPinGated(SKF_PIN_OP_SIGN, again), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(again.attempts, 1);
    EXPECT_EQ(dialogsShown(), 1);
    // Even a final refusal restores the permission, so it blocks one call and not the ones after
    // it.
    EXPECT_TRUE(CSKFCert::RetryFlag(SKF_PIN_OP_SIGN).load());
}

TEST_F(GateTest, FileOperationsTryTheTokenFirst) {
    c->SetIsUseCachePin(1, false);
    dialogPin(kUserPin);
    // Token accepts without a PIN: no dialog.
    int attempts = 0;
    EXPECT_EQ(c->RunPinGated(SKF_PIN_OP_GET_FILE, [&]() -> ULONG { return ++attempts, SAR_OK; }), 0u);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(dialogsShown(), 0);
    // Token wants the PIN: one dialog, one repeat.
    attempts = 0;
    // Refuses on the first call and accepts on the second, as a token does once the PIN has been
    // entered.
    auto needsLogin = [&]() -> ULONG { return ++attempts == 1 ? SAR_USER_NOT_LOGGED_IN : SAR_OK; };
    EXPECT_EQ(c->RunPinGated(SKF_PIN_OP_ENUM_FILE, needsLogin), 0u);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(dialogsShown(), 1);
    // Without the permission the dialog comes first.
    CSKFCert::RetryFlag(SKF_PIN_OP_DELETE_FILE).store(false);
    // The dialog in the block above left the object verified, so this is reset to make the gate
    // start without a login.
    c->setVerified(false);
    attempts = 0;
    EXPECT_EQ(c->RunPinGated(SKF_PIN_OP_DELETE_FILE, [&]() -> ULONG { return ++attempts, SAR_OK; }), 0u);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(dialogsShown(), 2);
    EXPECT_TRUE(CSKFCert::RetryFlag(SKF_PIN_OP_DELETE_FILE).load());
}

TEST_F(GateTest, ATokenThatKeepsRefusingIsAskedOnlyOnce) {
    c->SetIsUseCachePin(1, false);
    dialogPin(kUserPin);
    // Signing has to come last. It relies on the login left by the dialogs of the file operations;
    // on an unverified object the gate would ask before the first attempt and the repeat would ask
    // again, giving two dialogs.
    for (SKFPinOp op : {SKF_PIN_OP_SET_FILE, SKF_PIN_OP_GET_FILE, SKF_PIN_OP_SIGN}) {
        SCOPED_TRACE(op);
        int before = dialogsShown();
        int attempts = 0;
        auto refuse = [&]() -> ULONG { return ++attempts, SAR_USER_NOT_LOGGED_IN; };
        EXPECT_EQ(c->RunPinGated(op, refuse), SAR_USER_NOT_LOGGED_IN);
        // The first refusal leads to the dialog and a repeat; the second is returned to the
        // caller, so a stubborn token cannot cause an endless loop.
        EXPECT_EQ(attempts, 2);
        EXPECT_EQ(dialogsShown() - before, 1);
    }
}

TEST_F(GateTest, DecryptionByP1NeverRepeatsNorRestoresItsPermission) {
    c->SetIsUseCachePin(1, false);
    ULONG retry = 0;
    ASSERT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    int attempts = 0;
    auto refuse = [&]() -> ULONG { return ++attempts, SAR_USER_NOT_LOGGED_IN; };
    EXPECT_EQ(c->RunPinGated(SKF_PIN_OP_PRIKEY_DECRYPT_P1, refuse), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(dialogsShown(), 0);
    CSKFCert::RetryFlag(SKF_PIN_OP_PRIKEY_DECRYPT_P1).store(false);
    attempts = 0;
    // Success does not set the flag again here, unlike the deletion of a file in the test above,
    // where a successful run restores it.
    EXPECT_EQ(c->RunPinGated(SKF_PIN_OP_PRIKEY_DECRYPT_P1, [&]() -> ULONG { return ++attempts, SAR_OK; }), 0u);
    EXPECT_EQ(attempts, 1);
    EXPECT_FALSE(CSKFCert::RetryFlag(SKF_PIN_OP_PRIKEY_DECRYPT_P1).load());
}

TEST_F(GateTest, RetryConditionsByOperation) {
    // Signing, decryption, symmetric encryption, listing and deleting repeat after "not logged
    // in", shown with the permission set. SET_FILE and GET_FILE repeat after it even without the
    // permission, while their own write or read error repeats only with it. Decryption by P1 does
    // not repeat.
    struct Case {
        SKFPinOp op;
        bool permission;
        ULONG result;
        bool repeat;
    } cases[] = {
        {SKF_PIN_OP_SIGN, true, SAR_USER_NOT_LOGGED_IN, true},
        {SKF_PIN_OP_SIGN, false, SAR_USER_NOT_LOGGED_IN, false},
        {SKF_PIN_OP_SIGN, true, SAR_OK, false},
        {SKF_PIN_OP_PRIKEY_DECRYPT, true, SAR_USER_NOT_LOGGED_IN, true},
        {SKF_PIN_OP_ENUM_FILE, true, SAR_USER_NOT_LOGGED_IN, true},
        {SKF_PIN_OP_DELETE_FILE, true, SAR_WRITEFILEERR, false},
        {SKF_PIN_OP_SYMM_ENCRYPT, true, SAR_USER_NOT_LOGGED_IN, true},
        {SKF_PIN_OP_SET_FILE, false, SAR_USER_NOT_LOGGED_IN, true},
        {SKF_PIN_OP_SET_FILE, true, SAR_WRITEFILEERR, true},
        {SKF_PIN_OP_SET_FILE, false, SAR_WRITEFILEERR, false},
        {SKF_PIN_OP_GET_FILE, false, SAR_USER_NOT_LOGGED_IN, true},
        {SKF_PIN_OP_GET_FILE, true, SAR_READFILEERR, true},
        {SKF_PIN_OP_GET_FILE, false, SAR_READFILEERR, false},
        {SKF_PIN_OP_GET_FILE, true, SAR_WRITEFILEERR, false},
        {SKF_PIN_OP_PRIKEY_DECRYPT_P1, true, SAR_USER_NOT_LOGGED_IN, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message() << "op " << tc.op << " permission " << tc.permission << " result 0x"
                                          << std::hex << tc.result);
        // The flag outlives a row and the call below changes it, so each row sets its own starting
        // value.
        CSKFCert::RetryFlag(tc.op).store(tc.permission);
        c->setVerified(true);
        int repeats = 0;
        EXPECT_EQ(c->PinRetryNeeded(tc.op, tc.result, repeats), tc.repeat);
        // A repeat drops the verified state, which forces the dialog on the next pass. Without a
        // repeat the login stays as it was.
        EXPECT_EQ(c->verified(), !tc.repeat);
        // A repeat uses the permission up. Otherwise it is set, even after a failure: signing with
        // permission false and "not logged in" ends with true. Decryption by P1 leaves it as
        // found.
        bool after = tc.repeat ? false : (tc.op == SKF_PIN_OP_PRIKEY_DECRYPT_P1 ? tc.permission : true);
        EXPECT_EQ(CSKFCert::RetryFlag(tc.op).load(), after);
        // A second refusal within the same call is final.
        if (tc.repeat) {
            // The cleared flag alone does not explain this: SET_FILE repeats after "not logged in"
            // without any permission. The limit comes from `repeats`, which has to be carried
            // through one gated call and start at zero for the next.
            EXPECT_FALSE(c->PinRetryNeeded(tc.op, tc.result, repeats));
        }
    }
}

TEST_F(GateTest, PermissionIsSharedByEveryObject) {
    auto other = makeCert("GATE-1");
    ASSERT_EQ(other->Init(), 0);
    other->SetIsUseCachePin(0, false);
    dialogPin(kUserPin);
    ASSERT_EQ(other->PassPinGate(SKF_PIN_OP_SIGN), 0);
    EXPECT_FALSE(CSKFCert::RetryFlag(SKF_PIN_OP_SIGN).load());
    // This object, caching and verified, now gets no repeat either.
    c->SetIsUseCachePin(1, false);
    ULONG retry = 0;
    // A direct login does not switch the permission back on. With it on, the call below would
    // answer true, as in the first row of the table above.
    ASSERT_EQ(c->VerifyPin(kUserPin, &retry), 0);
    int repeats = 0;
    EXPECT_FALSE(c->PinRetryNeeded(SKF_PIN_OP_SIGN, SAR_USER_NOT_LOGGED_IN, repeats));
}
