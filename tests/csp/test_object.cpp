// The store certificate object: initialisation from "MY", its fields, the encryption
// certificate that goes with the signing certificate, PIN verification through the key
// container, the status guard, and token delegates.
#include <sys/stat.h>

#include <ctime>

#include "CertBackEnds.h"
#include "CspFixture.h"
#include "DialogSlots.h"
#include "QXErrorCodes.h"
#include "QXUIHelper.h"
#include "QXUtils.h"

using namespace csptest;
using qxtest::TestCert;

namespace {

const char kEncUsage[] = "critical,keyEncipherment,dataEncipherment";

// The cast to unsigned char matters because tolower is undefined for negative values, which a
// plain char can have.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

class CspObjectTest : public CspTest {};

TEST_F(CspObjectTest, InitFindsTheCertificateByItsSerialInAnyCase) {
    // The fixed serial has a leading zero digit and several letters, so it shows both a dropped
    // zero and a comparison that depends on case.
    TestCert c = rsaCert("Store Signer", "SHA256", "critical,digitalSignature,nonRepudiation", 0, 0, "0ABCDEF1234567");
    import(c, L"con-init");
    const std::string sn = c.serialHex();
    ASSERT_EQ("0ABCDEF1234567", sn);
    // The same serial is given in upper, lower and mixed case. Each spelling gets an object of its
    // own, which must find the certificate and later report the serial just as it was given.
    for (const std::string& given : {sn, lower(sn), std::string("0aBcDeF1234567")}) {
        SCOPED_TRACE(given);
        ProbeCSP obj(given);
        EXPECT_EQ(QX_DRIVE_CSP, obj.GetCertDriveType());
        std::string got;
        // The getter is tried before Init on purpose: the constructor stores the serial but does
        // not make the object usable.
        EXPECT_EQ(QX_ERR_NOT_INIT, obj.GetSignCert(got)) << "not initialised yet";
        ASSERT_EQ(0, obj.Init());
        EXPECT_TRUE(obj.initialised());
        ASSERT_EQ(0, obj.GetSignCert(got));
        EXPECT_EQ(c.b64(), got);
        ASSERT_EQ(0, obj.GetCertSN(got));
        EXPECT_EQ(given, got) << "the serial the object was made for";
        EXPECT_EQ(QX_ERR_NOT_FOUND, obj.GetEncryptCert(got)) << "a signing-only certificate has no partner";
    }
}

TEST_F(CspObjectTest, InitFailuresLeaveTheObjectUnusable) {
    TestCert c = signer(L"con-fail");
    // Each row pairs a serial with a store setting. The empty serial and the unknown one fail with
    // the store open, while the last two use a serial that exists, so there the setting alone
    // makes Init fail.
    struct Case {
        std::string serial;
        std::string denied;   // [Windows] StoreAccessDenied
        int want;
    } cases[] = {
        {"", "0", QX_ERR_EMPTY_PARAM},
        {"00DEADBEEF", "0", QX_ERR_NOT_FOUND},
        {c.serialHex(), "1", QX_ERR_STORE_ACCESS},
        {c.serialHex(), "2", (int)E_ACCESSDENIED},  // any other error comes back as it is
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.serial + " denied=" + k.denied);
        // The value is written in each round, also when it is 0, so no case inherits the setting
        // of the one before.
        home.setConfig("Windows", "StoreAccessDenied", k.denied);
        ProbeCSP obj(k.serial);
        EXPECT_EQ(k.want, obj.Init());
        EXPECT_FALSE(obj.initialised());
        std::string out;
        // A failed Init must leave the getters refusing with the same code as an object on which
        // Init was never called.
        EXPECT_EQ(QX_ERR_NOT_INIT, obj.GetCertSN(out));
        EXPECT_EQ(QX_ERR_NOT_INIT, obj.GetSignCert(out));
    }
}

// Which encryption certificate of the same subject and issuer goes with the signing one.
TEST_F(CspObjectTest, EncryptionCertificateBySubjectAndValidity) {
    const int64_t now = (int64_t)time(nullptr);
    // The signing certificate is valid from two hours ago until 300 days ahead. Both ends are kept
    // in variables because a partner of the same validity must be issued with exactly these
    // values.
    const int64_t nb = now - 7200, na = now + 300LL * 86400;
    struct Enc {
        std::string cn;
        std::string usage;
        bool sameValidity;
    };
    // Validity decides only between several candidates. A single partner is taken although its
    // dates differ, and among three the one with equal dates wins, index 1. Two without equal
    // dates give the ambiguous error. In the last row one certificate has another subject and the
    // other no encryption usage, so the search returns 0 with an empty result: 0 alone does not
    // mean that a partner was found.
    struct Case {
        const char* name;
        std::vector<Enc> encs;
        int want;           // CSP_GetEncryptCertBySubject
        int chosen;         // index into encs, -1: none
    } cases[] = {
        {"one partner of other validity", {{"Store Signer", kEncUsage, false}}, 0, 0},
        {"the one of the same validity wins",
         {{"Store Signer", kEncUsage, false}, {"Store Signer", kEncUsage, true}, {"Store Signer", kEncUsage, false}},
         0, 1},
        {"two without a validity match", {{"Store Signer", kEncUsage, false}, {"Store Signer", kEncUsage, false}},
         QX_ERR_AMBIGUOUS_ENC_CERT, -1},
        {"data encipherment alone counts", {{"Store Signer", "critical,dataEncipherment", false}}, 0, 0},
        {"other subject or signing usage only",
         {{"Someone Else", kEncUsage, true}, {"Store Signer", "critical,digitalSignature", true}}, 0, -1},
    };
    int round = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        qxtest::TempHome fresh;   // a store of this case only
        ++round;
        TestCert sign = rsaCert("Store Signer", "SHA256", "critical,digitalSignature,nonRepudiation", nb, na);
        import(sign, L"sign-" + std::to_wstring(round));
        std::vector<TestCert> encs;
        int i = 0;
        for (const Enc& e : k.encs) {
            // The other validity starts one day earlier and ends one day later, so neither end
            // equals that of the signing certificate.
            encs.push_back(e.sameValidity ? rsaCert(e.cn, "SHA256", e.usage, nb, na)
                                          : rsaCert(e.cn, "SHA256", e.usage, nb - 86400, na + 86400));
            import(encs.back(), L"enc-" + std::to_wstring(round) + L"-" + std::to_wstring(i++));
        }

        // The search itself.
        HCRYPTPROV prov = 0;
        HCERTSTORE store = nullptr;
        PCCERT_CONTEXT ctx = nullptr;
        ASSERT_EQ(0, CSP_SelectCertBySerial(sign.serialHex(), prov, store, ctx));
        // The preset junk shows that the search empties its output when it chooses nothing, both
        // for no match and for an ambiguous one.
        std::string subject, issuer, found = "junk";
        ASSERT_EQ(0, CSP_GetCertSubject(ctx, subject, false));
        // The last argument switches from the subject to the issuer name. The search needs both,
        // since a partner has to agree in the two.
        ASSERT_EQ(0, CSP_GetCertSubject(ctx, issuer, true));
        EXPECT_NE(std::string::npos, subject.find("Store Signer")) << subject;
        EXPECT_NE(std::string::npos, issuer.find("CSP Test CA")) << issuer;
        EXPECT_EQ(k.want, CSP_GetEncryptCertBySubject(prov, subject, issuer, ctx->pCertInfo->NotBefore,
                                                      ctx->pCertInfo->NotAfter, found));
        // This is read straight after the search, before another call can set a different last
        // error. It must be 0 when the search returned 0.
        EXPECT_EQ(k.want, WRX_GetLastError()) << "the result is the last error";
        EXPECT_EQ(k.chosen < 0 ? std::string() : encs[k.chosen].b64(), found);
        // The context belongs to the store and the store was opened along with the provider, so
        // they are released in that order: context, store, provider.
        CertFreeCertificateContext(ctx);
        CertCloseStore(store, 0);
        CryptReleaseContext(prov, 0);

        // Init takes it, and an ambiguous store does not stop it.
        ProbeCSP obj(sign.serialHex());
        // Ambiguity shows up only later: Init returns 0, and GetEncryptCert then answers not
        // found, the same as for a certificate without any partner.
        ASSERT_EQ(0, obj.Init());
        std::string enc;
        EXPECT_EQ(k.chosen < 0 ? (int)QX_ERR_NOT_FOUND : 0, obj.GetEncryptCert(enc));
        EXPECT_EQ(k.chosen < 0 ? std::string() : encs[k.chosen].b64(), enc);
    }
}

TEST_F(CspObjectTest, SubjectOfNoCertificate) {
    // The output is preset so that the check sees it being emptied on failure, unlike an output
    // that is merely left alone.
    std::string out = "x";
    EXPECT_EQ(QX_ERR_NAME_CONVERT, CSP_GetCertSubject(nullptr, out, false));
    EXPECT_TRUE(out.empty());
}

TEST_F(CspObjectTest, StatusGuardAndTheOperationsWithoutAToken) {
    TestCert c = signer(L"con-guard");
    auto obj = initObject(c);
    std::string out;
    std::vector<std::string> titles;
    ULONG maxR = 0, remain = 0, retry = 0;
    int isDefault = 0;

    // Without a token the token operations refuse, the base's answers stay.
    EXPECT_EQ(QX_ERR_NEED_TOKEN, obj->GetUkeySerialNum(out));
    EXPECT_EQ(QX_ERR_NEED_TOKEN, obj->EnumUkeyFile(titles));
    EXPECT_EQ(QX_ERR_NEED_TOKEN, obj->SetUkeyFile("t", "YQ==", 0));
    EXPECT_EQ(QX_ERR_NEED_TOKEN, obj->GetUkeyFile("t", out));
    EXPECT_EQ(QX_ERR_NEED_TOKEN, obj->DeleteUkeyFile("t"));
    EXPECT_EQ(QX_ERR_NEED_TOKEN, obj->GetDllName(out));
    EXPECT_EQ(QX_ERR_NEED_TOKEN, obj->GetPINInfo(1, &maxR, &remain, &isDefault));
    EXPECT_EQ(QX_ERR_NEED_TOKEN, obj->GetContainerName(1, out));
    // The counter is set to 0 before each of the two calls, so the 65535 must have been written by
    // that very call, even though the call itself refuses.
    retry = 0;
    EXPECT_EQ(QX_ERR_NEED_TOKEN, obj->UkeyUnlock("admin", "user", &retry));
    EXPECT_EQ(65535u, retry);
    retry = 0;
    EXPECT_EQ(QX_ERR_NEED_TOKEN, obj->UkeyChangePin("old", "new", &retry));
    EXPECT_EQ(65535u, retry);
    // These two do not ask for a token. They give the answer for a function that is not provided,
    // a different code from the one above.
    EXPECT_EQ(QX_UNFULFILLED_FUNC, obj->SignDataOES("s", "d", "g", "m", "t", out));
    EXPECT_EQ(QX_UNFULFILLED_FUNC, obj->SymmEncrypt("a", "b", "c", "d", "e", out));

    // Gone: the getters answer 25029; UpdateDevice brings it back.
    obj->setStatus(QX_CERT_STATUS_GONE);
    EXPECT_EQ(QX_ERR_CERT_NOT_PRESENT, obj->GetCertSN(out));
    EXPECT_EQ(QX_ERR_CERT_NOT_PRESENT, obj->GetSignCert(out));
    EXPECT_EQ(QX_ERR_CERT_NOT_PRESENT, obj->GetEncryptCert(out));
    EXPECT_EQ(QX_ERR_CERT_NOT_PRESENT, obj->VerifyPin("1", &retry));
    EXPECT_EQ(QX_ERR_CERT_NOT_PRESENT, obj->SignData("data", QX_SIGN_RAW, "", out));
    // An empty device text with the plain store drive type is enough to set the status back to
    // present. No second Init is needed, as the getter after it shows.
    EXPECT_EQ(0, obj->UpdateDevice("", QX_DRIVE_CSP));
    EXPECT_EQ(QX_CERT_STATUS_PRESENT, obj->GetStatus());
    EXPECT_EQ(0, obj->GetCertSN(out));
}

TEST_F(CspObjectTest, VerifyPinThroughTheKeyContainer) {
    const std::string pin = "pin-7Hq93xZ";
    TestCert c = signer(L"con-pin");
    setPin(L"con-pin", pin);
    // This certificate goes into the store without a key. Its object still initialises, because
    // Init needs the certificate only, and the lack of a key shows first at PIN verification.
    TestCert noKey = rsaCert("No Key Holder");
    import(noKey, L"con-nokey", false);
    auto obj = initObject(c);
    auto bare = initObject(noKey);

    // The wrong PIN comes before the right one, so the empty cache after it cannot be due to
    // clearing. Only the PIN that was accepted is cached. The third row offers the same PIN to the
    // object without a key.
    struct Case {
        ProbeCSP* obj;
        std::string pin;
        int want;
    } cases[] = {
        {obj.get(), "wrong-9Zq", QX_ERR_WRONG_PIN},
        {obj.get(), pin, 0},
        {bare.get(), pin, QX_ERR_PIN_VERIFY},   // no key container to ask
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.pin);
        ULONG retry = 0;
        EXPECT_EQ(k.want, k.obj->VerifyPin(k.pin, &retry));
        // The store cannot say how many tries are left, so 65535 is reported on success and on
        // failure alike.
        EXPECT_EQ(65535u, retry) << "no token reports tries";
        EXPECT_EQ(k.want == 0 ? k.pin : std::string(), k.obj->cachedPin());
    }
    EXPECT_EQ(QX_ERR_WRONG_PIN, obj->VerifyPin("wrong-9Zq", nullptr)) << "no retry counter is fine";

    // Out of the store and no token: not found.
    removeFromMy(c);
    ULONG retry = 0;
    EXPECT_EQ(QX_ERR_NOT_FOUND, obj->VerifyPin(pin, &retry));
    EXPECT_EQ(std::string::npos, logText().find(pin)) << "the PIN never reaches the log";
}

TEST_F(CspObjectTest, PinDialogVerifiesThroughTheObject) {
    const std::string pin = "dlg-pin-4471";
    TestCert c = signer(L"con-dlg");
    setPin(L"con-dlg", pin);
    auto obj = initObject(c);
    // The dialog helper is reset at both ends of the test, so that it neither starts from the
    // state of an earlier test nor leaves its own behind.
    QXUIHelper::ResetForTest();

    // The file ends with a line break that is not part of the PIN. The cached value is compared
    // with the PIN alone, so the break has to be stripped on reading.
    std::string pinFile = home.write("secrets/pin", pin + "\n");
    chmod(pinFile.c_str(), 0600);
    home.setConfig("DADAVirazA5", "PinFile", pinFile);
    ULONG retry = 0;
    EXPECT_EQ(0, obj->VerifyPinByDlg(&retry));
    EXPECT_EQ(pin, obj->cachedPin());

    // PinFile is still set, yet the cancel setting wins, and the call ends as if the user had
    // closed the dialog.
    home.setConfig("DADAVirazA5", "PinDialog", "cancel");
    EXPECT_EQ(QX_ERR_CANCELLED, obj->VerifyPinByDlg(&retry));
    EXPECT_EQ(std::string::npos, logText().find(pin));
    QXUIHelper::ResetForTest();
}

TEST_F(CspObjectTest, DialogSlotsOpenTheirDialogs) {
    TestCert c = signer(L"con-slots");
    auto obj = initObject(c);
    QXUIHelper::ResetForTest();
    qxtest::ExpectDialogSlotsOpenTheirDialogs(*obj, home);
    EXPECT_EQ(QX_ERR_CANCELLED, obj->VerifyPinByDlg(nullptr));
    QXUIHelper::ResetForTest();
}

// ---------------------------------------------------------------------------------------
// Delegates
// ---------------------------------------------------------------------------------------
class CspDelegateTest : public CspTest {
protected:
    std::shared_ptr<TokenLog> log = std::make_shared<TokenLog>();
    // Returns a bare pointer because ownership depends on what follows: a store object that adopts
    // the token deletes it, otherwise the test has to.
    FakeToken* token(QXCertDriveType type, const std::string& sn, const std::string& sign = "",
                     const std::string& enc = "") {
        return new FakeToken(type, sn, sign, enc, log);
    }
};

TEST_F(CspDelegateTest, SkfTokenOfTheSameSerialIsAdopted) {
    TestCert c = signer(L"con-skf");
    // This certificate differs from the one in the store. Adoption goes by the serial the token
    // reports, not by comparing certificates.
    TestCert tokenSign = rsaCert("Token Copy");   // the token's own copy of the certificate
    TestCert tokenEnc = rsaCert("Token Enc", "SHA256", kEncUsage);
    auto obj = initObject(c);

    // The call returns 0 although nothing was adopted, so the result alone does not tell who owns
    // the token. GetSKFCert does, and since it gives null the test deletes the token itself.
    FakeToken* other = token(QX_DRIVE_SKF, "00FFEE");
    EXPECT_EQ(0, obj->SetSKFCert(other)) << "another serial is turned down without an error";
    EXPECT_EQ(nullptr, obj->GetSKFCert());
    EXPECT_EQ(QX_DRIVE_CSP, obj->GetCertDriveType());
    delete other;

    EXPECT_EQ(QX_ERR_EMPTY_PARAM, obj->SetSKFCert(nullptr));

    FakeToken* skf = token(QX_DRIVE_SKF, c.serialHex(), tokenSign.b64(), tokenEnc.b64());
    skf->SetStatus(QX_CERT_STATUS_UNCONFIRMED);
    // The flag lives in the test and not in the token, so it can still be read once the token has
    // been deleted.
    int destroyed = 0;
    skf->destroyed = &destroyed;
    ASSERT_EQ(0, obj->SetSKFCert(skf));
    EXPECT_EQ(skf, obj->GetSKFCert());
    EXPECT_EQ(QX_DRIVE_CSP_SKF, obj->GetCertDriveType());
    EXPECT_EQ(tokenSign.b64(), obj->signField()) << "the token's certificate replaces the store's";
    EXPECT_EQ(QX_CERT_STATUS_UNCONFIRMED, obj->GetStatus()) << "the token's status";
    EXPECT_NE(std::string::npos, logText().find("Update CSP sign cert"));
    // The object has taken over the token's unconfirmed status, so the device is refreshed before
    // the getter is used. The store holds no encryption certificate here, so the one returned can
    // only be the token's.
    obj->UpdateDevice("", QX_DRIVE_CSP_SKF);
    std::string enc;
    ASSERT_EQ(0, obj->GetEncryptCert(enc));
    EXPECT_EQ(tokenEnc.b64(), enc);

    // A PKCS#11 token of the same serial: drive type 4, the certificates stay, the SKF
    // delegate reconnects.
    FakeToken* p11 = token(QX_DRIVE_PKCS11, c.serialHex(), c.b64());
    int p11Destroyed = 0;
    p11->destroyed = &p11Destroyed;
    // The log already holds earlier Init calls and is shared by both tokens, so the check below
    // compares with this count and not with a fixed number.
    int initsBefore = log->count("Init");
    ASSERT_EQ(0, obj->SetP11Cert(p11));
    EXPECT_EQ(p11, obj->GetP11Cert());
    EXPECT_EQ(QX_DRIVE_CSP_PKCS11, obj->GetCertDriveType());
    // The PKCS#11 token carries the store's own certificate, but the one taken from the SKF token
    // earlier stays in the field.
    EXPECT_EQ(tokenSign.b64(), obj->signField());
    EXPECT_EQ(initsBefore + 1, log->count("Init"));

    // Destroying the store object must delete both delegates. The test therefore keeps no owner of
    // its own for them.
    obj.reset();
    EXPECT_EQ(1, destroyed) << "the store object destroys its delegates";
    EXPECT_EQ(1, p11Destroyed);
}

TEST_F(CspDelegateTest, SettingsTurnTheTokensDown) {
    TestCert c = signer(L"con-off");
    auto obj = initObject(c);
    home.setConfig("QXCertBase", "isUseSKFDev", "0");
    home.setConfig("QXCertBase", "isUseP11Dev", "0");
    // The tokens are held by unique_ptr because they will be turned down. Were they adopted, both
    // sides would delete them.
    std::unique_ptr<FakeToken> skf(token(QX_DRIVE_SKF, c.serialHex(), c.b64()));
    std::unique_ptr<FakeToken> p11(token(QX_DRIVE_PKCS11, c.serialHex(), c.b64()));
    // A token switched off by the settings is turned down with 0, just as one of another serial
    // is.
    EXPECT_EQ(0, obj->SetSKFCert(skf.get()));
    EXPECT_EQ(0, obj->SetP11Cert(p11.get()));
    EXPECT_EQ(nullptr, obj->GetSKFCert());
    EXPECT_EQ(nullptr, obj->GetP11Cert());
    EXPECT_EQ(QX_DRIVE_CSP, obj->GetCertDriveType());
    EXPECT_EQ(0, log->count("GetCertSN")) << "not even asked";
}

TEST_F(CspDelegateTest, TokenOperationsGoToTheSkfTokenFirst) {
    TestCert c = signer(L"con-fwd");
    // One row has just the SKF token, one just the PKCS#11 token and one both. In the last the SKF
    // token has to answer, which gives the order of preference.
    struct Case {
        bool skf, p11;
        const char* who;   // which token answers the file operations
    } cases[] = {{true, false, "skf"}, {false, true, "p11"}, {true, true, "skf"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.who);
        // A new object for each case drops the delegates of the case before, and separate logs
        // show which token was called.
        auto obj = initObject(c);
        auto skfLog = std::make_shared<TokenLog>();
        auto p11Log = std::make_shared<TokenLog>();
        if (k.skf) {
            ASSERT_EQ(0, obj->SetSKFCert(new FakeToken(QX_DRIVE_SKF, c.serialHex(), c.b64(), "", skfLog)));
        }
        if (k.p11) {
            ASSERT_EQ(0, obj->SetP11Cert(new FakeToken(QX_DRIVE_PKCS11, c.serialHex(), c.b64(), "", p11Log)));
        }
        TokenLog& answering = std::string(k.who) == "skf" ? *skfLog : *p11Log;

        std::string out;
        std::vector<std::string> titles;
        ULONG retry = 0, maxR = 0, remain = 0;
        int isDefault = 0;
        // The file calls build on each other: the title is stored, read back, listed as the single
        // entry and then deleted. A call that went to the other token would not find it.
        EXPECT_EQ(0, obj->SetUkeyFile("VortaData", "e30=", 0));
        EXPECT_EQ(0, obj->GetUkeyFile("VortaData", out));
        EXPECT_EQ("e30=", out);
        EXPECT_EQ(0, obj->EnumUkeyFile(titles));
        EXPECT_EQ(std::vector<std::string>{"VortaData"}, titles);
        EXPECT_EQ(0, obj->DeleteUkeyFile("VortaData"));
        EXPECT_EQ(0, obj->GetDllName(out));
        EXPECT_EQ(0, obj->GetUkeySerialNum(out));
        EXPECT_EQ("TOKEN-SN-1", out);
        EXPECT_EQ(0, obj->UkeyUnlock("admin", "user", &retry));
        // The value 7 comes from the token, whereas an object without one reports 65535 here.
        EXPECT_EQ(7u, retry);
        EXPECT_EQ(0, obj->UkeyChangePin("old", "new", &retry));
        // Exactly one call each means that the answering token was neither skipped nor asked
        // twice.
        for (const char* call : {"SetUkeyFile", "GetUkeyFile", "EnumUkeyFile", "DeleteUkeyFile", "GetDllName",
                                 "GetUkeySerialNum", "UkeyUnlock", "UkeyChangePin"})
            EXPECT_EQ(1, answering.count(call)) << call;

        // PIN information and container names come from an SKF token only.
        EXPECT_EQ(k.skf ? 0 : (int)QX_ERR_NEED_TOKEN, obj->GetPINInfo(1, &maxR, &remain, &isDefault));
        EXPECT_EQ(k.skf ? 0 : (int)QX_ERR_NEED_TOKEN, obj->GetContainerName(1, out));

        // The device refresh goes to the token of the drive type named.
        EXPECT_EQ(0, obj->UpdateDevice("dev-2", QX_DRIVE_CSP_SKF));
        EXPECT_EQ(0, obj->UpdateDevice("7", QX_DRIVE_CSP_PKCS11));
        EXPECT_EQ(0, obj->UpdateDevice("", QX_DRIVE_CSP));
        // An entry is made of the call, the device text and the drive type, where 6, 4 and 3 stand
        // for the SKF, PKCS#11 and plain store types passed above. The plain type must reach
        // neither token.
        EXPECT_EQ(k.skf ? 1 : 0, skfLog->count("UpdateDevice:dev-2:6"));
        EXPECT_EQ(k.p11 ? 1 : 0, p11Log->count("UpdateDevice:7:4"));
        EXPECT_EQ(0, skfLog->count("UpdateDevice::3") + p11Log->count("UpdateDevice::3"));
    }
}

TEST_F(CspDelegateTest, VerifyPinWithTokens) {
    // The two PINs differ, so a success shows whether the store or the token accepted it.
    const std::string storePin = "store-5521", tokenPin = "token-8830";
    TestCert c = signer(L"con-vp");
    setPin(L"con-vp", storePin);

    // In the store: the store's answer counts; a token that refuses is only logged, and the
    // PKCS#11 token is not asked after the SKF token refused.
    {
        auto obj = initObject(c);
        auto skfLog = std::make_shared<TokenLog>(), p11Log = std::make_shared<TokenLog>();
        FakeToken* skf = new FakeToken(QX_DRIVE_SKF, c.serialHex(), c.b64(), "", skfLog);
        skf->pin = tokenPin;
        ASSERT_EQ(0, obj->SetSKFCert(skf));
        ASSERT_EQ(0, obj->SetP11Cert(new FakeToken(QX_DRIVE_PKCS11, c.serialHex(), c.b64(), "", p11Log)));
        ULONG retry = 0;
        // The SKF token expects another PIN and refuses this one, yet the result is 0 and the
        // store PIN is cached. The token's refusal must not turn into the caller's error.
        EXPECT_EQ(0, obj->VerifyPin(storePin, &retry));
        EXPECT_EQ(1, skfLog->count("VerifyPin"));
        EXPECT_EQ(0, p11Log->count("VerifyPin"));
        EXPECT_EQ(storePin, obj->cachedPin());
        EXPECT_EQ(QX_ERR_WRONG_PIN, obj->VerifyPin("bad", &retry));
        // The count is still 1 from the first call. Passing on a PIN the store has refused could
        // use up tries on the token.
        EXPECT_EQ(1, skfLog->count("VerifyPin")) << "a wrong store PIN goes to no token";
    }

    // Gone from the store, still in the token: the token decides.
    removeFromMy(c);
    // Init is left out, because it would not find the removed certificate. SetSKFCert has to make
    // the object usable by itself.
    auto obj = std::unique_ptr<ProbeCSP>(new ProbeCSP(c.serialHex()));
    auto skfLog = std::make_shared<TokenLog>();
    FakeToken* skf = new FakeToken(QX_DRIVE_SKF, c.serialHex(), c.b64(), "", skfLog);
    skf->pin = tokenPin;
    ASSERT_EQ(0, obj->SetSKFCert(skf));
    ASSERT_TRUE(obj->initialised()) << "adopting the token makes the object usable";
    ULONG retry = 0;
    EXPECT_EQ(QX_ERR_WRONG_PIN, obj->VerifyPin("bad", &retry));
    EXPECT_EQ(4u, retry) << "the token's remaining tries";
    EXPECT_EQ(std::string(), obj->cachedPin());
    EXPECT_EQ(0, obj->VerifyPin(tokenPin, &retry));
    EXPECT_EQ(tokenPin, obj->cachedPin());
    std::string text = logText();
    EXPECT_EQ(std::string::npos, text.find(tokenPin));
    EXPECT_EQ(std::string::npos, text.find(storePin));
}

// The manager's back-end table: wrapping, adopting and the delegate look-up.
TEST_F(CspDelegateTest, BackEndTableEntries) {
    QXCertBackEnds b = *QXGetBackEnds();
    ASSERT_TRUE(b.wrapSKFInCSP && b.adoptToken && b.getSKFDelegate && b.createCSPProviderCert);
    TestCert c = signer(L"con-table");

    // An RSA certificate of an SKF token becomes a store object holding the token.
    FakeToken* skf = token(QX_DRIVE_SKF, c.serialHex(), c.b64());
    std::unique_ptr<QXCertBase> wrapped(b.wrapSKFInCSP(c.serialHex(), skf));
    ASSERT_NE(nullptr, wrapped);
    EXPECT_EQ(QX_DRIVE_CSP_SKF, wrapped->GetCertDriveType());
    EXPECT_EQ(skf, b.getSKFDelegate(wrapped.get()));
    std::string sn;
    EXPECT_EQ(0, wrapped->GetCertSN(sn));
    EXPECT_EQ(c.serialHex(), sn);
    EXPECT_EQ(nullptr, b.getSKFDelegate(skf)) << "a token object has no delegate";

    // Turned down by the setting: nothing is wrapped and the token stays the caller's.
    home.setConfig("QXCertBase", "isUseSKFDev", "0");
    std::unique_ptr<FakeToken> kept(token(QX_DRIVE_SKF, c.serialHex(), c.b64()));
    EXPECT_EQ(nullptr, b.wrapSKFInCSP(c.serialHex(), kept.get()));
    home.setConfig("QXCertBase", "isUseSKFDev", "1");

    // adoptToken: 0 means the store object owns the token (one of another serial is
    // destroyed then); an error leaves it with the caller.
    std::unique_ptr<QXCertBase> csp(new ProbeCSP(c.serialHex()));
    ASSERT_EQ(0, csp->Init());
    FakeToken* stranger = token(QX_DRIVE_PKCS11, "0012");
    int strangerGone = 0;
    stranger->destroyed = &strangerGone;
    EXPECT_EQ(0, b.adoptToken(csp.get(), stranger));
    EXPECT_EQ(1, strangerGone);
    EXPECT_EQ(QX_DRIVE_CSP, csp->GetCertDriveType());
    std::unique_ptr<FakeToken> nameless(token(QX_DRIVE_SKF, ""));
    EXPECT_EQ(QX_ERR_NOT_INIT, b.adoptToken(csp.get(), nameless.get())) << "the token's own failure";
    EXPECT_EQ(QX_ERR_PARAM, b.adoptToken(kept.get(), nameless.get())) << "not a store object";
    FakeToken* p11 = token(QX_DRIVE_PKCS11, c.serialHex(), c.b64());
    EXPECT_EQ(0, b.adoptToken(csp.get(), p11));
    EXPECT_EQ(QX_DRIVE_CSP_PKCS11, csp->GetCertDriveType());

    // The provider object answers provider information.
    std::unique_ptr<QXCertBase> provider(b.createCSPProviderCert());
    ASSERT_NE(nullptr, provider);
    EXPECT_EQ(QX_DRIVE_CSP, provider->GetCertDriveType());
    std::string name;
    EXPECT_EQ(0, provider->GetProviderInfo(name, 1));
    EXPECT_EQ("voDE", name);
}
