// The COM certificate against a scripted component: what the library hands to each slot, how
// it reads odd answers, and that a failing component call neither escapes as an exception
// nor leaves a temporary file behind.
#include <gtest/gtest.h>

#include <thread>

#include "CertBackEnds.h"
#include "QXCertTools.h"
#include "QXUtils.h"
#include "ScriptedComponent.h"
#include "ZhuTongFixture.h"
#include "ZhuTongVoZirCert.h"

using zttest::Record;
using zttest::Script;

namespace {

// Outlive the process-wide component pointer, which is released at exit.
Script& TheScript() {
    // Never deleted, so no destructor runs at exit. All tests of one process share this object,
    // and SetUp renews only signCert; other changes last until something sets them again.
    static Script* s = new Script;
    return *s;
}
Record& TheRecord() {
    static Record* r = new Record;
    return *r;
}

class ScriptedTest : public zttest::ZhuTongTest {
protected:
    void SetUp() override {
        // The base class goes first because it creates the CA that issues the signer certificate
        // below.
        zttest::ZhuTongTest::SetUp();
        signer = qxtest::makeCert([] {
            qxtest::CertSpec s;
            s.keyType = qxtest::KeyType::SM2;
            return s;
        }(), &ca);
        TheScript().signCert = signer.b64();
        reg.reset(new zttest::ScriptedRegistration(TheScript(), TheRecord()));
        ASSERT_TRUE(reg->ok());
    }
    void TearDown() override {
        // The class is withdrawn while the home and its settings are still in place.
        reg.reset();
        zttest::ZhuTongTest::TearDown();
    }

    std::unique_ptr<CZhuTongVoZirCert> Opened() {
        std::unique_ptr<CZhuTongVoZirCert> c(new CZhuTongVoZirCert("K1"));
        // Init has to succeed under the current script, so answers meant for it must be set before
        // this helper is called.
        EXPECT_EQ(c->Init(), 0);
        return c;
    }
    // Initialised with a verified PIN that is cached.
    std::unique_ptr<CZhuTongVoZirCert> Ready() {
        auto c = Opened();
        ULONG retry = 0;
        // Any PIN would pass here, since the script decides and not the value; 8642 is what later
        // tests expect to see again from the cache.
        EXPECT_EQ(c->VerifyPin("8642", &retry), 0);
        c->SetIsUseCachePin(1, true);
        // Removes the calls made by Init and VerifyPin, so that a test sees only what it causes
        // itself. The other recorded fields keep their values.
        TheRecord().calls.clear();
        return c;
    }

    qxtest::TestCert signer;
    std::unique_ptr<zttest::ScriptedRegistration> reg;
};

// Lays out the component's signature answer: r and s, each behind 32 zero bytes. With 32-byte
// values that makes 128 bytes, r at offset 32 and s at offset 96.
std::string Blob(const std::string& r32, const std::string& s32) {
    return std::string(32, '\0') + r32 + std::string(32, '\0') + s32;
}

}  // namespace

TEST_F(ScriptedTest, InitAsksSerialThenSigningThenEncryptionCertificate) {
    auto c = Opened();
    std::vector<std::string> want = {"GetKeySN", "GetCert(sign)", "GetCert(enc)"};
    EXPECT_EQ(TheRecord().calls, want);
    EXPECT_EQ(TheRecord().indexSeen, "K1");
    std::string enc;
    // The script has no encryption certificate by default. Init still returns 0, and the gap is
    // reported only when the certificate is asked for.
    EXPECT_EQ(c->GetEncryptCert(enc), 10019);
}

TEST_F(ScriptedTest, InitWithoutUsableSigningCertificate) {
    struct Case {
        const char* serial;
        std::string signCert;
        int result;
    };
    std::string garbage = WRX_Base64Encode("not a certificate");
    // An empty serial gives its own code even though the certificate is good. A certificate that
    // is empty and one that decodes to something else share the other code.
    for (const Case& k : {Case{"", signer.b64(), 25008}, Case{"SN", "", 25007}, Case{"SN", garbage, 25007}}) {
        TheScript().serial = k.serial;
        TheScript().signCert = k.signCert;
        CZhuTongVoZirCert c("K1");
        EXPECT_EQ(c.Init(), k.result) << k.serial << "/" << k.signCert.size();
    }
}

TEST_F(ScriptedTest, FailingComponentCallsBecomeCodes) {
    auto c = Ready();
    TheScript().hr = E_FAIL;
    std::string out;
    ULONG retry = 0;
    EXPECT_EQ(c->SignData("data", QX_SIGN_RAW, "", out), 10033);
    EXPECT_EQ(c->VerifyPin("8642", &retry), 20006);
    EXPECT_EQ(c->GetSeal("", 0, out), 10010);
    CZhuTongVoZirCert fresh("K1");
    EXPECT_EQ(fresh.Init(), 25008);
    auto backEnds = *QXGetBackEnds();
    std::string keyInfo;
    EXPECT_EQ(backEnds.zhuTongKeyInfo(keyInfo), 25010);
    EXPECT_FALSE(backEnds.zhuTongAssignClient("CODE"));
    // The data file of the failed signature is gone as well.
    EXPECT_FALSE(TheRecord().dataFilePath.empty());
    EXPECT_TRUE(TempFilesLeft().empty());
    TheScript().hr = S_OK;
}

TEST_F(ScriptedTest, SignHandsTheBase64DataInAPrivateFileAndTheCachedPin) {
    auto c = Ready();
    std::string r(32, '\x11'), s(32, '\x22');
    TheScript().signature = WRX_Base64Encode(Blob(r, s));
    std::string sig;
    // The length is given because the data holds a zero byte: 3 + 1 + 4 = 8. Without it the string
    // would end after "raw".
    ASSERT_EQ(c->SignData(std::string("raw\0data", 8), QX_SIGN_RAW, "1.2.156.10197.1.401", sig), 0);
    // Of the 128-byte answer only the two values remain, 64 bytes without the zero padding.
    EXPECT_EQ(WRX_Base64Decode(sig), r + s);
    EXPECT_EQ(TheRecord().dataFileContent, WRX_Base64Encode(std::string("raw\0data", 8)));
    // rfind from position 0 can match only at the start, so this checks that the path begins with
    // the private folder.
    EXPECT_EQ(TheRecord().dataFilePath.rfind(TempDir(), 0), 0u) << TheRecord().dataFilePath;
    EXPECT_EQ(TheRecord().pinSeen, "8642");
    EXPECT_EQ(TheRecord().indexSeen, "K1");
    EXPECT_TRUE(TempFilesLeft().empty());
}

TEST_F(ScriptedTest, SignatureValuesWithLeadingZeroBytesKeepTheirWidth) {
    auto c = Ready();
    // r starts with three zero bytes, and s with one zero before a byte that has its top bit set.
    // Code that treats them as numbers and trims or extends them would not return exactly 64
    // bytes.
    std::string r = std::string(3, '\0') + std::string(29, '\x7f');
    std::string s = std::string(1, '\0') + std::string(31, '\x80');
    TheScript().signature = WRX_Base64Encode(Blob(r, s));
    std::string sig;
    ASSERT_EQ(c->SignData("x", QX_SIGN_RAW, "", sig), 0);
    EXPECT_EQ(WRX_Base64Decode(sig), r + s);
}

TEST_F(ScriptedTest, UnusableSignatureAnswers) {
    auto c = Ready();
    // Nothing at all, one byte less and one byte more than the 128 expected, and text that is not
    // Base64: each must give the same code.
    for (const std::string& answer : {std::string(), WRX_Base64Encode(std::string(127, 'a')),
                                      WRX_Base64Encode(std::string(129, 'a')), std::string("not base64 !")}) {
        TheScript().signature = answer;
        std::string sig = "left";
        EXPECT_EQ(c->SignData("x", QX_SIGN_RAW, "", sig), 10033) << answer;
    }
    EXPECT_TRUE(TempFilesLeft().empty());
}

TEST_F(ScriptedTest, OtherSignTypesNeverReachTheComponent) {
    auto c = Ready();
    std::string sig;
    EXPECT_EQ(c->SignData("x", QX_SIGN_PKCS7_GM, "", sig), 25013);
    // Empty data is reported before the unsupported type, which is why the same type gives a
    // different code here.
    EXPECT_EQ(c->SignData("", QX_SIGN_PKCS7_GM, "", sig), 10005);
    EXPECT_TRUE(TheRecord().calls.empty());
}

TEST_F(ScriptedTest, PinNotVerifiedAfterTheDialogIsRefused) {
    // Opened and not Ready: no PIN is cached, so signing has to go through the dialog, which
    // answers 1111, and the scripted check then refuses it.
    auto c = Opened();
    TheScript().pinOk = false;
    DialogPin("1111");
    std::string sig;
    EXPECT_NE(c->SignData("x", QX_SIGN_RAW, "", sig), 0);
    for (const std::string& call : TheRecord().calls) EXPECT_NE(call, "SignFile");
    TheScript().pinOk = true;
}

TEST_F(ScriptedTest, DecryptHandsCipherTextAndKeyAndReadsTheOutputFile) {
    qxtest::CertSpec e;
    e.keyType = qxtest::KeyType::SM2;
    e.keyUsage = "critical,keyEncipherment";
    qxtest::TestCert enc = qxtest::makeCert(e, &ca);
    // Has to be set before Ready, because Init is what fetches the encryption certificate.
    TheScript().encCert = enc.b64();
    auto c = Ready();
    std::string envelope;
    // The key and cipher text are plain markers, as the scripted component decrypts nothing. They
    // show which part of the envelope reaches which argument.
    ASSERT_EQ(QXCertTools::BuildPKCS7Enveloped(enc.b64(), "WRAPPED-KEY", "CIPHER-TEXT", "1.2.156.10197.1.104", "",
                                               envelope),
              0);
    TheScript().plain = "the plain text";
    std::string plain;
    ASSERT_EQ(c->PriKeyDecrypt(envelope, plain), 0);
    EXPECT_EQ(plain, "the plain text");
    EXPECT_EQ(TheRecord().inFileContent, "CIPHER-TEXT");
    EXPECT_EQ(WRX_Base64Decode(TheRecord().encKeySeen), "WRAPPED-KEY");
    EXPECT_NE(TheRecord().inFilePath, TheRecord().outFilePath);
    EXPECT_TRUE(TempFilesLeft().empty());

    // Refused, or failing after writing part of a result: nothing is handed out, no file stays.
    TheScript().decryptOk = false;
    // Here the call itself returns S_OK and the output file does hold the text; only the success
    // flag says no. Since plain still holds the earlier result, the empty check also proves that
    // it is cleared.
    EXPECT_EQ(c->PriKeyDecrypt(envelope, plain), 25021);
    EXPECT_TRUE(plain.empty());
    TheScript().decryptOk = true;
    TheScript().hr = E_ACCESSDENIED;
    EXPECT_EQ(c->PriKeyDecrypt(envelope, plain), 25021);
    EXPECT_TRUE(plain.empty());
    TheScript().hr = S_OK;
    EXPECT_TRUE(TempFilesLeft().empty());
    // SetUp turns on the most detailed log level, so a plain text written at any level would be
    // found.
    EXPECT_EQ(LogText().find("the plain text"), std::string::npos);
}

TEST_F(ScriptedTest, ComponentPointerIsMadeOnceAndRetriedAfterAFailure) {
    // The component pointer is kept for the whole process, so this test needs one in which no
    // component has been obtained yet.
    reg.reset();
    // Nothing registered for the CLSID (no registry file either).
    EXPECT_FALSE(GetZhuTongLib());
    // The failed attempt must leave no COM initialisation behind; the successful one below counts
    // exactly one.
    EXPECT_EQ(QXComInitCount(), 0);
    reg.reset(new zttest::ScriptedRegistration(TheScript(), TheRecord()));
    IMulTiCAVerifyPtr first = GetZhuTongLib();
    ASSERT_TRUE(first);
    EXPECT_EQ(QXComInitCount(), 1);
    // Kept: the class no longer being registered does not matter.
    reg.reset();
    IMulTiCAVerifyPtr second = GetZhuTongLib();
    // The same object comes back without a registered class, so the second call cannot have gone
    // through the factory.
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_EQ(TheRecord().releasedToZero, 0);
}

TEST_F(ScriptedTest, ConcurrentFirstUseMakesOneComponent) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed. The raw pointers stay usable because the library keeps its own reference after the
    // temporary one is gone.
    std::vector<IMulTiCAVerify*> seen(8, nullptr);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = GetZhuTongLib().Get(); });
    for (auto& t : threads) t.join();
    // Read after all joins. A lost race that made a second object and threw it away would still
    // show, as the factory counts each one made.
    EXPECT_EQ(TheRecord().created.load(), 1);
    for (IMulTiCAVerify* p : seen) {
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(p, seen[0]);
    }
}

TEST(ZhuTongNullPointer, CallsThroughANullReferenceRaiseEPointer) {
    IMulTiCAVerifyPtr none;
    try {
        // The wrapper belongs to the smart pointer and not to the interface, so it can be called
        // while no object is set; the test expects it to throw instead of following the null
        // pointer.
        none.AssignClient(nullptr);
        FAIL() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_POINTER);
    }
}
