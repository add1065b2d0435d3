// The mobile-shield certificate over the software mobile-shield provider: the certificate
// list walk, consumption of the per-operation settings, the foreign-signer check (37013),
// decryption with and without an application id, request tasks, envelopes and signed data.
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "MobileShieldCert.h"
#include "ProviderFixture.h"
#include "QXCertBase.h"

using namespace provtest;

namespace {

// The same name serves for creating the object in phone() and for checking the provider list, so
// both must agree with what the provider DLL reports.
const char kProvider[] = "QXMobileShield";

// Each test starts with one token, PHONE-USER, that lists 4D0001 before 4D0101. The order matters:
// without a CA choice or a chosen serial, the object works with the head of the list. Tests drive
// the library on one side and change the provider's state on the other, then compare results,
// audit lines and counters.
class MobileTest : public ProviderTest {
protected:
    // The base fixture goes first, and plugin() comes before admin() because admin() takes the
    // path it returns. The PIN given to the dialog equals the token's, so signing and decryption
    // succeed until a test changes it.
    void SetUp() override {
        ProviderTest::SetUp();
        path = plugin("phone", "MobileShield", "qx_mobileshield_provider.so");
        a = admin(path);
        ASSERT_EQ(a.AddToken("PHONE-USER", "2468", 3), 0);
        first = makePair(qxtest::KeyType::RSA2048, "4D0001", "4D0002", "Phone User");
        second = makePair(qxtest::KeyType::RSA2048, "4D0101", "", "Phone User Two");
        // The value of userInfo is itself JSON text, hence the double escaping. GetUserInfo
        // returns the inner text, {"name":"Zhang"}, and not the entry around it.
        provision(a, "PHONE-USER", first, "{\"userInfo\":\"{\\\"name\\\":\\\"Zhang\\\"}\"}");
        provision(a, "PHONE-USER", second);
        dialogPin("2468");
    }

    // EXPECT is used because the fatal ASSERT macros need a function returning void. A failed
    // creation can therefore return null, and callers check the pointer before using it.
    QXCertBase* phone() {
        QXCertBase* obj = nullptr;
        EXPECT_EQ(QX_InitCertByProviderName(1, kProvider, "", &obj, false), 0);
        return obj;
    }

    // Content of an attached PKCS#7 verified by openssl; empty when it does not verify.
    std::string opensslAttachedContent(const std::string& p7B64) {
        // A failed command yields an empty string, so callers compare with non-empty data to tell
        // a verified signature from a rejected one.
        std::string out;
        std::string content = home.path() + "scratch/content.bin";
        // The option -noverify skips only the check of the signer's certificate chain; the
        // signature over the content is still verified. With -binary the content is not converted
        // to text line endings, so it can be compared byte for byte.
        if (sh("openssl smime -verify -noverify -binary -inform DER -in " + scratch("p7.der", qxtest::unb64(p7B64)) +
                   " -out " + content,
               &out) != 0)
            return std::string();
        return WRX_ReadAll(content);
    }

    // Every recipient gets a PEM file of its own, r0.pem, r1.pem and so on, and can open the same
    // content key. The cipher fixes what the envelope test expects later: a 16-byte key and the
    // AES-128-CBC identifier. The output file name is fixed, so a second call overwrites the first
    // envelope.
    std::string envelopeFor(const std::vector<const qxtest::TestCert*>& recipients, const std::string& data) {
        std::string certs;
        int i = 0;
        for (const qxtest::TestCert* c : recipients)
            certs += " " + c->writePem(home.path() + "scratch/r" + std::to_string(i++) + ".pem");
        std::string out;
        EXPECT_EQ(sh("openssl smime -encrypt -aes128 -binary -outform DER -in " + scratch("m.bin", data) + " -out " +
                         home.path() + "scratch/env.der" + certs,
                     &out),
                  0)
            << out;
        return WRX_Base64Encode(WRX_ReadAll(home.path() + "scratch/env.der"));
    }

    std::string path;
    ProvAdmin a;
    CertPair first, second;
};

// Reads the head entry through the getters, then changes the provider's list while the object
// stays alive, to show that its answers are not kept from the first read.
TEST_F(MobileTest, ListedByProviderNameAndReadFreshFromTheProvider) {
    std::vector<std::string> infos;
    ASSERT_EQ(QX_GetProviderList(1, infos), 0);
    ASSERT_EQ(infos.size(), 1u);
    Json::Value doc;
    ASSERT_TRUE(WRX_ParseJson(infos[0], doc));
    EXPECT_EQ(doc["providerName"].asString(), kProvider);
    EXPECT_EQ(doc["CAType"].asInt(), 1);

    QXCertBase* obj = phone();
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->GetCertDriveType(), QX_DRIVE_MOBILESHIELD);
    std::string v;
    EXPECT_EQ(obj->GetCertSN(v), 0);
    EXPECT_EQ(v, "4D0001");
    EXPECT_EQ(obj->GetSignCert(v), 0);
    EXPECT_EQ(v, first.sign.b64());
    EXPECT_EQ(obj->GetEncryptCert(v), 0);
    EXPECT_EQ(v, first.enc.b64());
    EXPECT_EQ(obj->GetUserInfo(v), 0);
    EXPECT_EQ(v, "{\"name\":\"Zhang\"}");
    // With an encryption certificate the listed public key is not used.
    EXPECT_EQ(obj->GetEncPubKey(v), 10019);
    EXPECT_EQ(obj->GetProviderInfo(v, 2), 0);
    EXPECT_EQ(v, "1");
    // The marker text would reveal a failing call that writes to its output; the tests below use
    // it in the same way.
    v = "unchanged";
    EXPECT_EQ(obj->GetProviderInfo(v, 5), 36003);
    EXPECT_EQ(v, "unchanged");
    EXPECT_EQ(obj->GetDllName(v), 0);
    EXPECT_EQ(v, path);

    // Every getter asks again: a changed list shows at once.
    ASSERT_EQ(a.AddToken("OTHER", "1111", 3), 0);
    // The list goes from 4D0001, 4D0101 to 4D0101, 4D0001, so the existing object now answers with
    // the other serial although nobody called Init in between.
    provision(a, "OTHER", first);  // the same certificate again moves it behind the other
    EXPECT_EQ(obj->GetCertSN(v), 0);
    EXPECT_EQ(v, "4D0101");
    // InitEx forgets what was read.
    EXPECT_EQ(obj->InitEx("{}"), 0);
    // The text is an array that is never closed, so it fails as JSON and gives the parse error
    // 880001.
    EXPECT_EQ(obj->InitEx("[1"), 880001);
}

// Covers an entry that offers a bare public key: asking for the encryption certificate gives
// 10019, and GetEncPubKey delivers the key instead. This is the reverse of the first test, where
// the certificate exists and the key getter gives 10019.
TEST_F(MobileTest, PublicKeyStandsInForAMissingEncryptionCertificate) {
    CertPair keyOnly = makePair(qxtest::KeyType::RSA2048, "4E0001", "4E0002");
    ASSERT_EQ(a.AddToken("KEY-ONLY", "2468", 3), 0);
    // Listed third; the user's choice of CA type makes the walk pass the other two.
    provision(a, "KEY-ONLY", keyOnly, "{\"selectCAJsonData\":\"{\\\"CAType\\\":\\\"1\\\"}\"}", true);
    // The certificate object works through a pointer to this holder. Declaring the holder first
    // makes it outlive the object, since locals are destroyed in reverse order.
    MobileShieldMethod m;
    ASSERT_EQ(m.LoadDLL(path.c_str()), 0);
    MobileShieldCert cert(&m);
    ASSERT_EQ(cert.SetUserData("isPopSelectCA", "1"), 0);
    std::string v;
    ASSERT_EQ(cert.GetCertSN(v), 0);
    EXPECT_EQ(v, "4E0001");
    EXPECT_EQ(cert.GetEncryptCert(v), 10019);
    ASSERT_EQ(cert.GetEncPubKey(v), 0);
    // The expected value is the DER public key structure that openssl derives from the private
    // key, so the getter must return that whole structure in Base64 and not just the RSA numbers.
    sh("openssl pkey -pubout -outform DER -in " + scratch("k.pem", keyOnly.enc.keyPem()) + " -out " + home.path() +
       "scratch/pub.der");
    EXPECT_EQ(v, WRX_Base64Encode(WRX_ReadAll(home.path() + "scratch/pub.der")));
}

// With isPopSelectCA at "1", an entry is taken only if its selectCAJsonData parses and holds
// CAType as the text "1". Other entries are passed over, including those with an empty or
// malformed text. With "0" the first entry is taken without looking at its CA type.
TEST_F(MobileTest, ChosenCATypeDecidesWhichEntryIsTaken) {
    MobileShieldMethod m;
    ASSERT_EQ(m.LoadDLL(path.c_str()), 0);
    MobileShieldCert cert(&m);
    struct Row {
        const char* pop;          // user data "isPopSelectCA"
        const char* firstSelect;  // selectCAJsonData of the first entry
        const char* secondSelect;
        // It is 0 in every row: a walk that finds no fitting entry is no failure of Init. The miss
        // shows only afterwards, when GetCertSN gives 10019.
        int initResult;
        const char* certSN;       // "" when nothing is taken
    } rows[] = {
        {"1", "{\"CAType\":\"1\"}", "", 0, "4D0001"},
        {"1", "{\"CAType\":\"0\"}", "{\"CAType\":\"1\"}", 0, "4D0101"},  // the walk goes on
        {"1", "{\"CAType\":\"0\"}", "{\"CAType\":\"0\"}", 0, ""},
        {"1", "{\"CAType\":\"x\"}", "not json", 0, ""},
        {"1", "{\"CAType\":1}", "", 0, ""},  // a number is no CA type text
        {"1", "", "", 0, ""},
        {"0", "{\"CAType\":\"0\"}", "", 0, "4D0001"},  // no choice: taken directly
    };
    for (const Row& row : rows) {
        // One object serves all rows, so each row also shows that the previous choice is dropped.
        // The setting and both entries are in place before Init walks the list.
        ASSERT_EQ(cert.SetUserData("isPopSelectCA", row.pop), 0);
        Json::Value e1(Json::objectValue), e2(Json::objectValue);
        e1["selectCAJsonData"] = row.firstSelect;
        e2["selectCAJsonData"] = row.secondSelect;
        // Adding a listed certificate again moves it to the end. From 4D0001, 4D0101 this call
        // gives 4D0101, 4D0001, and the next one restores the first order; leaving out either call
        // would swap the entries for the following rows.
        provision(a, "PHONE-USER", first, WRX_JsonWrite(e1));
        provision(a, "PHONE-USER", second, WRX_JsonWrite(e2));  // re-adding keeps the order first, second
        EXPECT_EQ(cert.Init(), row.initResult) << row.firstSelect;
        std::string sn;
        // The first character of certSN tells whether a serial is expected: an empty text starts
        // with the terminating zero, which selects 10019.
        EXPECT_EQ(cert.GetCertSN(sn), *row.certSN ? 0 : 10019) << row.firstSelect << " / " << row.secondSelect;
        if (*row.certSN) {
            EXPECT_EQ(sn, row.certSN);
        }
    }
}

// The serial and the description are settings for one operation. They are set once, reach the
// provider with the second signature and are gone for the third, which the audit lines prove.
TEST_F(MobileTest, SignDataSendsTheChosenSerialOnceAndChecksTheSigner) {
    QXCertBase* obj = phone();
    ASSERT_TRUE(obj);
    const std::string data = "approve payment 42\n";
    std::string sig;
    // No serial set: the provider gets an empty one and signs with its active certificate.
    ASSERT_EQ(obj->SignData(data, QX_SIGN_PKCS7_GM, "", sig), 0);
    EXPECT_EQ(opensslAttachedContent(sig), data);
    ASSERT_EQ(obj->SetCurCertSN("4D0101"), 0);
    ASSERT_EQ(obj->SetSignDescribeInfo("{\"doc\":1}"), 0);
    ASSERT_EQ(obj->SignData(data, QX_SIGN_PKCS7_GM, "", sig), 0);  // asked for the second: not foreign
    ASSERT_EQ(obj->SignData(data, QX_SIGN_RAW, "", sig), 0);
    // The provider writes one line per signature, so index 0 is the call without a serial, 1 the
    // call with 4D0101 and 2 the raw one. The lines are read before the rejected calls below.
    std::vector<Json::Value> lines = audit("mobileshield");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["certSN"].asString(), "");
    EXPECT_EQ(lines[0]["signer"].asString(), "4D0001");
    EXPECT_EQ(lines[1]["certSN"].asString(), "4D0101");
    EXPECT_EQ(lines[1]["signer"].asString(), "4D0101");
    EXPECT_EQ(lines[1]["describeInfo"].asString(), "{\"doc\":1}");
    EXPECT_EQ(lines[2]["certSN"].asString(), "");  // consumed
    EXPECT_EQ(lines[2]["describeInfo"].asString(), "");
    // The second signature came from 4D0101 although 4D0001 heads the list. Because that serial
    // had been requested, the signer check accepted it and no logout followed.
    EXPECT_EQ(a.Counter("logouts"), 0);

    // An unsupported signature type is refused with 25013, and empty data with 10005 even when the
    // type is valid.
    for (int type : {0, 3, 5}) EXPECT_EQ(obj->SignData(data, type, "", sig), 25013);
    EXPECT_EQ(obj->SignData("", QX_SIGN_RAW, "", sig), 10005);
}

// The provider signs successfully here; the library then finds that the signer is not the expected
// certificate, returns 37013 and logs the user out through the provider.
TEST_F(MobileTest, ASignatureByAnotherCertificateLogsTheUserOut) {
    QXCertBase* obj = phone();
    ASSERT_TRUE(obj);
    std::string sn;
    // This read makes the object know 4D0001 before the switch. Without it the test would not show
    // a certificate changing behind an object that has already read one.
    ASSERT_EQ(obj->GetCertSN(sn), 0);
    // The phone switched to its other certificate after the list was read.
    ASSERT_EQ(a.SetActive("4D0101"), 0);
    std::string sig, text;
    EXPECT_EQ(obj->SignData("x", QX_SIGN_PKCS7_PDF, "", sig), 37013);
    EXPECT_EQ(a.Counter("logouts"), 1);
    // The error record holds the library's own text for 37013, as the provider itself reported no
    // failure.
    EXPECT_EQ(WRX_GetLastError(text), 37013);
    EXPECT_EQ(text, WRX_GetErrorMsg(37013));
    // A raw signature has no signer to check.
    EXPECT_EQ(obj->SignData("x", QX_SIGN_RAW, "", sig), 0);
    // Switched off by the setting.
    home.setConfig("QXCertBase", "CheckSignResultCert", "0");
    // The active certificate is still 4D0101, so the mismatch remains and only the setting lets
    // the signature pass. The existing object obeys the changed setting without being created
    // again, and the logout count stays at 1.
    EXPECT_EQ(obj->SignData("x", QX_SIGN_PKCS7_GM, "", sig), 0);
    EXPECT_EQ(a.Counter("logouts"), 1);
    EXPECT_FALSE(sig.empty());
}

// Task results carry signatures too, so querying them runs the same signer check as SignData. One
// task is signed by the expected certificate and one after the phone has switched to the other.
TEST_F(MobileTest, RequestTasksAndTheirSignResults) {
    QXCertBase* obj = phone();
    ASSERT_TRUE(obj);
    const std::string data = "task content";
    Json::Value req(Json::objectValue);
    req["taskType"] = 3;
    req["dataB64"] = WRX_Base64Encode(data);
    std::string reply;
    ASSERT_EQ(obj->CreateCARequestTask(WRX_JsonWrite(req), reply), 0);
    Json::Value created;
    ASSERT_TRUE(WRX_ParseJson(reply, created));
    std::string own = created["taskId"].asString();
    ASSERT_FALSE(own.empty());

    // The switch has to come before the second task is created, so that its signature is made by
    // 4D0101 while the object still expects 4D0001.
    ASSERT_EQ(a.SetActive("4D0101"), 0);
    ASSERT_EQ(obj->CreateCARequestTask(WRX_JsonWrite(req), reply), 0);
    ASSERT_TRUE(WRX_ParseJson(reply, created));
    std::string foreign = created["taskId"].asString();

    // The type is passed as a JSON value and not as an int, so that the same helper can send the
    // number 3 or the text "3".
    auto query = [&](const std::string& id, const Json::Value& type, std::string& out) {
        Json::Value q(Json::objectValue);
        q["taskId"] = id;
        q["queryTaskType"] = type;
        return obj->QueryCARequestTask(WRX_JsonWrite(q), out);
    };
    std::string out;
    ASSERT_EQ(query(own, 3, out), 0);
    Json::Value answer;
    ASSERT_TRUE(WRX_ParseJson(out, answer));
    EXPECT_EQ(opensslAttachedContent(answer["sSignResult"].asString()), data);

    // Only the numeric types 3 and 4 lead to the signer check. For the foreign task each of them
    // adds a logout, bringing the count to 2; the text "3" and the number 1 return the result
    // unchecked and leave the count there.
    EXPECT_EQ(query(foreign, 3, out), 37013);
    EXPECT_EQ(a.Counter("logouts"), 1);
    EXPECT_EQ(query(foreign, 4, out), 37013);
    EXPECT_EQ(query(foreign, "3", out), 0);  // a text is no task type
    EXPECT_EQ(query(foreign, 1, out), 0);
    EXPECT_EQ(a.Counter("logouts"), 2);
    out = "unchanged";
    // The provider does not know this task, and its own code is passed on with the output
    // untouched.
    EXPECT_EQ(query("0000", 3, out), 880009);
    EXPECT_EQ(out, "unchanged");

    req["taskType"] = 1;  // a certificate application waits for the CA
    ASSERT_EQ(obj->CreateCARequestTask(WRX_JsonWrite(req), reply), 0);
    ASSERT_TRUE(WRX_ParseJson(reply, created));
    EXPECT_EQ(created["status"].asString(), "pending");
    // The waiting task was created while 4D0101 was active, and cancelling for that serial changes
    // its status from pending to cancelled. The query uses type 1, which skips the signer check.
    EXPECT_EQ(obj->CancelSign("4D0101", ""), 0);
    ASSERT_EQ(query(created["taskId"].asString(), 1, out), 0);
    ASSERT_TRUE(WRX_ParseJson(out, answer));
    EXPECT_EQ(answer["status"].asString(), "cancelled");
}

// Application id and serial are each used up by one decryption. The id selects the provider's
// optional entry, and a refusal there is final: the library does not retry with the plain call.
TEST_F(MobileTest, DecryptionTriesTheApplicationIdFirst) {
    QXCertBase* obj = phone();
    ASSERT_TRUE(obj);
    const std::string secret = "session key material";
    std::string env = envelopeFor({&first.enc}, secret);
    // Only app-1 is admitted, which is what makes app-2 fail with 880011 below.
    ASSERT_EQ(a.AllowApp("app-1"), 0);
    std::string plain;
    ASSERT_EQ(obj->SetAppId("app-1"), 0);
    ASSERT_EQ(obj->PriKeyDecrypt(env, plain), 0);
    EXPECT_EQ(plain, secret);
    // A refusal of the application-id entry stands.
    ASSERT_EQ(obj->SetAppId("app-2"), 0);
    plain = "unchanged";
    EXPECT_EQ(obj->PriKeyDecrypt(env, plain), 880011);
    EXPECT_EQ(plain, "unchanged");
    // Consumed: the next call goes the plain way.
    ASSERT_EQ(obj->PriKeyDecrypt(env, plain), 0);
    EXPECT_EQ(plain, secret);
    ASSERT_EQ(obj->SetCurCertSN("4D0002"), 0);
    ASSERT_EQ(obj->PriKeyDecrypt(env, plain), 0);
    EXPECT_EQ(obj->PriKeyDecrypt("", plain), 10005);
    std::vector<Json::Value> lines = audit("mobileshield");
    // Five calls were made, but the refused one and the one with empty input leave no line. What
    // remains is the call with app-1, the plain call and the call with serial 4D0002.
    ASSERT_EQ(lines.size(), 3u);  // the refused call made no key operation
    EXPECT_EQ(lines[0]["appId"].asString(), "app-1");
    EXPECT_EQ(lines[1]["appId"].asString(), "");
    EXPECT_EQ(lines[2]["certSN"].asString(), "4D0002");

    // A provider without the optional entry falls back to the plain call.
    std::string noAppId = plugin("phone2", "MobileShield", "qx_mobileshield_noappid.so");
    MobileShieldMethod m;
    ASSERT_EQ(m.LoadDLL(noAppId.c_str()), 0);
    MobileShieldCert cert(&m);
    // The id app-2 was refused where the optional entry exists, so success here shows that the
    // plain call was used.
    ASSERT_EQ(cert.SetAppId("app-2"), 0);
    // The variable still holds the secret from the earlier calls; clearing it keeps an old value
    // from passing the comparison.
    plain.clear();
    ASSERT_EQ(cert.PriKeyDecrypt(env, plain), 0);
    EXPECT_EQ(plain, secret);
}

// Two different keys are involved: the returned public key belongs to the encryption certificate,
// while the challenge is signed with the key of the signing certificate, whose serial is named in
// the reply.
TEST_F(MobileTest, PublicKeyAndAuthenticationInformation) {
    QXCertBase* obj = phone();
    ASSERT_TRUE(obj);
    std::string pub = "unchanged", auth = "unchanged";
    EXPECT_EQ(obj->GetPubKeyAndAuthInfo("no json", pub, auth), 880001);
    EXPECT_EQ(pub, "unchanged");
    ASSERT_EQ(obj->GetPubKeyAndAuthInfo("{\"challenge\":\"nonce-7\"}", pub, auth), 0);
    // The first command prints the certificate's key as PEM and the second turns it into DER, the
    // form that the library returns in Base64.
    sh("openssl x509 -in " + first.enc.writePem(home.path() + "scratch/enc.pem") + " -pubkey -noout | openssl pkey " +
       "-pubin -outform DER -out " + home.path() + "scratch/enc.der");
    EXPECT_EQ(pub, WRX_Base64Encode(WRX_ReadAll(home.path() + "scratch/enc.der")));
    Json::Value doc;
    ASSERT_TRUE(WRX_ParseJson(auth, doc));
    EXPECT_EQ(doc["certSN"].asString(), "4D0001");
    sh("openssl x509 -in " + first.sign.writePem(home.path() + "scratch/sign.pem") + " -pubkey -noout > " +
       home.path() + "scratch/sign.pub");
    std::string out;
    // The signature must cover exactly the bytes nonce-7 with SHA-256, without quotes, a line end
    // or the surrounding JSON.
    EXPECT_EQ(sh("openssl dgst -sha256 -verify " + home.path() + "scratch/sign.pub -signature " +
                     scratch("s.bin", qxtest::unb64(doc["signature"].asString())) + " " +
                     scratch("n.bin", "nonce-7"),
                 &out),
              0)
        << out;
}

// Takes an envelope with two recipients apart and then decrypts it by hand from the returned
// parts, so each part is proved usable and not merely present.
TEST_F(MobileTest, EnvelopePartsDescribeTheCurrentRecipient) {
    QXCertBase* obj = phone();
    ASSERT_TRUE(obj);
    const std::string secret = "the envelope's content";
    // The recipients are 4D0002, the encryption certificate of the first pair, and 4D0101, the
    // signing certificate of the second, so the serial in the answer shows which one was picked.
    std::string env = envelopeFor({&first.enc, &second.sign}, secret);
    std::string out;
    ASSERT_EQ(obj->GetP7DecodeData(env, out), 0);
    Json::Value doc;
    ASSERT_TRUE(WRX_ParseJson(out, doc));
    EXPECT_EQ(doc["certSN"].asString(), "4D0101");  // no serial set: the last recipient
    // The lower-case serial still finds its recipient, and the answer gives it in upper case.
    ASSERT_EQ(obj->SetCurCertSN("4d0002"), 0);
    ASSERT_EQ(obj->GetP7DecodeData(env, out), 0);
    ASSERT_TRUE(WRX_ParseJson(out, doc));
    EXPECT_EQ(doc["certSN"].asString(), "4D0002");
    EXPECT_EQ(doc["symmAlgOid"].asString(), "2.16.840.1.101.3.4.1.2");

    // The parts open with the openssl command line: the key with the recipient's key, the
    // content with that key and the IV.
    std::string key;
    ASSERT_EQ(sh("openssl pkeyutl -decrypt -inkey " + scratch("k.pem", first.enc.keyPem()) + " -in " +
                     scratch("ek.bin", qxtest::unb64(doc["symCipherKey"].asString())) + " -out " + home.path() +
                     "scratch/key.bin",
                 &out),
              0)
        << out;
    key = WRX_ReadAll(home.path() + "scratch/key.bin");
    // AES-128 needs exactly 16 bytes. The key becomes 32 hexadecimal digits for the -K option
    // below.
    ASSERT_EQ(key.size(), 16u);
    std::string iv = qxtest::unb64(doc["initVecB64"].asString());
    ASSERT_EQ(sh("openssl enc -d -aes-128-cbc -K " + WRX_CharToHex(key) + " -iv " + WRX_CharToHex(iv) + " -in " +
                     scratch("ct.bin", qxtest::unb64(doc["cipherTextB64"].asString())) + " -out " + home.path() +
                     "scratch/pt.bin",
                 &out),
              0)
        << out;
    EXPECT_EQ(WRX_ReadAll(home.path() + "scratch/pt.bin"), secret);

    EXPECT_EQ(obj->GetP7DecodeData("", out), 10005);
    EXPECT_EQ(obj->GetP7DecodeData(WRX_Base64Encode("junk"), out), 25018);
    // Unlike most failing calls here, this one does replace its output, with the text of a JSON
    // null. Callers have to go by the return code and not by whether the output changed.
    EXPECT_EQ(out, "null\n");
}

// The last flag chooses the answer: true gives the bare signature value, false a complete signed
// message rebuilt around the content. Both are checked against the signature read directly from
// the original message.
TEST_F(MobileTest, SignedDataIsTakenApartAndRebuilt) {
    QXCertBase* obj = phone();
    ASSERT_TRUE(obj);
    const std::string content = "detached content";
    std::string p7;
    ASSERT_EQ(obj->SignData(content, QX_SIGN_PKCS7_PDF, "", p7), 0);
    std::string der = qxtest::unb64(p7);
    // d2i_PKCS7 moves the pointer past what it has read, so it gets a separate variable and the
    // string's own buffer pointer is not affected.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS7* parsed = d2i_PKCS7(nullptr, &p, (long)der.size());
    ASSERT_TRUE(parsed);
    ASN1_OCTET_STRING* encDigest = sk_PKCS7_SIGNER_INFO_value(parsed->d.sign->signer_info, 0)->enc_digest;
    // The bytes belong to the parsed structure, so they are copied before PKCS7_free releases it.
    std::string signature(reinterpret_cast<char*>(encDigest->data), (size_t)encDigest->length);
    PKCS7_free(parsed);

    std::string out;
    ASSERT_EQ(obj->GetDecodeSignedDataFromP7(content, p7, true, out), 0);
    Json::Value doc;
    ASSERT_TRUE(WRX_ParseJson(out, doc));
    EXPECT_EQ(qxtest::unb64(doc["signedDataB64"].asString()), signature);

    ASSERT_EQ(obj->GetDecodeSignedDataFromP7(content, p7, false, out), 0);
    ASSERT_TRUE(WRX_ParseJson(out, doc));
    // The rebuilt message is Base64 text that was encoded once more for the JSON field, so it has
    // to be decoded twice. The bare signature above needs one pass.
    std::string rebuilt = qxtest::unb64(qxtest::unb64(doc["signedDataB64"].asString()));
    p = reinterpret_cast<const unsigned char*>(rebuilt.data());
    parsed = d2i_PKCS7(nullptr, &p, (long)rebuilt.size());
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(PKCS7_type_is_signed(parsed));
    // This pointer is null when a message carries no content, so the check shows that the content
    // was put into the rebuilt message.
    ASN1_OCTET_STRING* inner = parsed->d.sign->contents->d.data;
    ASSERT_TRUE(inner);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inner->data), (size_t)inner->length), content);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(parsed->d.sign->signer_info, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(si->enc_digest->data), (size_t)si->enc_digest->length), signature);
    // sk_X509_value returns a borrowed pointer, so the certificate is compared before the
    // structure is freed and is not freed separately.
    X509* signer = sk_X509_value(parsed->d.sign->cert, 0);
    EXPECT_EQ(X509_cmp(signer, first.sign.cert.get()), 0);
    PKCS7_free(parsed);

    out = "unchanged";
    EXPECT_EQ(obj->GetDecodeSignedDataFromP7(content, WRX_Base64Encode("junk"), false, out), 25018);
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(obj->GetDecodeSignedDataFromP7(content, "", false, out), 10005);
}

// The PIN argument has no effect: a wrong one passes while the phone's dialog answers correctly,
// and the correct one fails once the dialog answers 0000. The null retry pointer is accepted in
// both cases.
TEST_F(MobileTest, ThePhoneConfirmsTheUserItself) {
    QXCertBase* obj = phone();
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->VerifyPin("ignored", nullptr), 0);
    dialogPin("0000");
    EXPECT_EQ(obj->VerifyPin("2468", nullptr), 880003);
    // A wrong PIN ends the confirmation: signing asks again.
    std::string sig;
    EXPECT_EQ(obj->SignData("x", QX_SIGN_PKCS7_GM, "", sig), 880003);

    ULONG retry = 0;
    std::vector<std::string> titles;
    std::string s;
    // SetIsUseCachePin is called through the concrete class; the cast also confirms that creation
    // by provider name produced a MobileShieldCert.
    auto* ms = dynamic_cast<MobileShieldCert*>(obj);
    ASSERT_TRUE(ms);
    // Operations meant for a hardware key, such as its PIN dialogs, files and unlocking, all
    // answer 10076 for a phone certificate.
    EXPECT_EQ(obj->VerifyPinByDlg(&retry), 10076);
    EXPECT_EQ(obj->ChangePinByDlg(&retry), 10076);
    EXPECT_EQ(obj->GetUkeySerialNum(s), 10076);
    EXPECT_EQ(obj->EnumUkeyFile(titles), 10076);
    EXPECT_EQ(obj->SetUkeyFile("t", "c", 0), 10076);
    EXPECT_EQ(obj->GetUkeyFile("t", s), 10076);
    EXPECT_EQ(obj->DeleteUkeyFile("t"), 10076);
    EXPECT_EQ(obj->UkeyUnlock("a", "b", &retry), 10076);
    EXPECT_EQ(obj->UkeyChangePin("a", "b", &retry), 10076);
    EXPECT_EQ(obj->SymmEncrypt("", "", "", "", "", s), 10076);
    EXPECT_EQ(obj->UpdateDevice("", QX_DRIVE_MOBILESHIELD), 10076);
    EXPECT_EQ(obj->VortaExpandByDlg(&retry), 10076);
    EXPECT_EQ(ms->SetIsUseCachePin(1), 10076);
}

}  // namespace
