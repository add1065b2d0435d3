// Entity-CA provider certificates, reached through the manager's plug-in folders and
// served by the software entity-CA provider; signatures checked with the openssl command line.
#include <functional>
#include <sys/stat.h>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "EntityVoZirCert.h"
#include "ProviderFixture.h"
#include "QXCertBase.h"
#include "QXCertTools.h"

using namespace provtest;

namespace {

// Each test signs, decrypts, checks PINs or queries data through certificate objects of a software
// provider and compares the outcome with an independent source: the openssl command line,
// OpenSSL's own structures, or the provider's audit log. The fixture installs the module, creates
// two PIN-protected tokens and provisions an RSA and an SM2 pair before every test. Tests then get
// objects by serial number from the manager and use the administration exports to change the
// provider's state behind them. The PIN dialog gives one configured answer at a time, so a test
// must switch that answer before it uses the other token. Return codes are checked together with
// output arguments, because many failures must leave the caller's value untouched.
const char kProvider[] = "QXEntityCA";

// Holds a provider with two provisioned tokens, rebuilt for each test, so PIN counters, seals and
// audit lines left by one test are not seen by the next. Exact audit line counts rely on this.
class EntityTest : public ProviderTest {
protected:
    // The order matters: the module must be in its folder before its exports can be loaded, and a
    // token must exist before a pair is provisioned under it. Each token gets three PIN tries. The
    // dialog ends up answering 1234, the RSA token's PIN, so tests that sign or decrypt with the
    // SM2 token first call dialogPin("5678").
    void SetUp() override {
        ProviderTest::SetUp();
        path = plugin("ent", "EntityCA", "qx_entityca_provider.so");
        a = admin(path);
        ASSERT_EQ(a.AddToken("TOKEN-RSA", "1234", 3), 0);
        rsa = makePair(qxtest::KeyType::RSA2048, "1A2B3C01", "1A2B3C02", "RSA User");
        provision(a, "TOKEN-RSA", rsa);
        ASSERT_EQ(a.AddToken("TOKEN-SM2", "5678", 3), 0);
        sm2 = makePair(qxtest::KeyType::SM2, "5E2A01", "5E2A02", "SM2 User");
        provision(a, "TOKEN-SM2", sm2);
        dialogPin("1234");
    }

    // Takes the signing certificate's serial without the provider suffix. A failed lookup is
    // recorded as a non-fatal failure and gives back whatever the call left in obj, initially
    // null, so callers assert on the pointer before using it. The tests never delete the object.
    QXCertBase* cert(const std::string& sn) {
        QXCertBase* obj = nullptr;
        EXPECT_EQ(QX_InitCertByProviderName(0, kProvider, sn, &obj, false), 0) << sn;
        return obj;
    }

    // Verifies a PKCS#1 signature of data with the certificate's key (openssl dgst).
    bool opensslVerifyRaw(const qxtest::TestCert& c, const std::string& data, const std::string& sigB64,
                          const std::string& digest) {
        // Creating an empty scratch file is just a way to get its path; the shell redirection then
        // fills it with the public key taken from the certificate.
        std::string pub = scratch("pub.pem", "");
        sh("openssl x509 -in " + c.writePem(scratch("c.pem", "")) + " -pubkey -noout > " + pub);
        // SM2 signatures cover a hash that also includes the signer's identifier, so this branch
        // passes the identifier explicitly and uses -rawin to let openssl hash the data itself.
        // RSA signatures need only the digest name and go through openssl dgst.
        std::string cmd = digest == "sm3"
                              ? "openssl pkeyutl -verify -pubin -inkey " + pub + " -rawin -digest sm3 -in " +
                                    scratch("d.bin", data) + " -sigfile " + scratch("s.bin", qxtest::unb64(sigB64)) +
                                    " -pkeyopt distid:1234567812345678"
                              : "openssl dgst -" + digest + " -verify " + pub + " -signature " +
                                    scratch("s.bin", qxtest::unb64(sigB64)) + " " + scratch("d.bin", data);
        std::string out;
        // Both commands print a line containing "Verified" on success, whereas their failure text
        // says "Verification", so the search cannot match a failed check.
        return sh(cmd, &out) == 0 && out.find("Verified") != std::string::npos;
    }

    std::string path;
    ProvAdmin a;
    CertPair rsa, sm2;
};

TEST_F(EntityTest, ProvidersCertificatesAreListedUnderSerialAndProviderName) {
    std::vector<std::string> sns;
    ASSERT_EQ(QX_GetAllCertByFilter("", false, 2, "", sns, kProvider), 0);
    // Sorting makes the comparison independent of the enumeration order. Only the signing serials
    // are expected: 1A2B3C02 and 5E2A02 belong to encryption certificates and get no entry of
    // their own.
    std::sort(sns.begin(), sns.end());
    EXPECT_EQ(sns, (std::vector<std::string>{"1A2B3C01_QXEntityCA", "5E2A01_QXEntityCA"}));

    QXCertBase* obj = cert("1A2B3C01");
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->GetCertDriveType(), QX_DRIVE_ENTITYCA);
    std::string v;
    EXPECT_EQ(obj->GetSignCert(v), 0);
    EXPECT_EQ(v, rsa.sign.b64());
    EXPECT_EQ(obj->GetEncryptCert(v), 0);
    EXPECT_EQ(v, rsa.enc.b64());
    EXPECT_EQ(obj->GetUkeySerialNum(v), 0);
    EXPECT_EQ(v, "TOKEN-RSA");
    EXPECT_EQ(obj->GetDllName(v), 0);
    EXPECT_EQ(v, path);

    std::vector<std::string> infos;
    ASSERT_EQ(QX_GetProviderList(0, infos), 0);
    bool listed = false;
    for (const std::string& info : infos) {
        Json::Value doc;
        ASSERT_TRUE(WRX_ParseJson(info, doc));
        // Other providers in the list do not matter; the flag becomes true only if this provider's
        // entry is present and has CAType 0, the kind that was asked for.
        if (doc["providerName"].asString() == kProvider) listed = doc["CAType"].asInt() == 0;
    }
    EXPECT_TRUE(listed);
}

TEST_F(EntityTest, SignaturesOfEveryOfferedTypeVerifyWithOpenssl) {
    QXCertBase* r = cert("1A2B3C01");
    QXCertBase* s = cert("5E2A01");
    ASSERT_TRUE(r && s);
    const std::string data = "provider signed text\n";
    std::string sig;

    // The algorithm argument is accepted in two forms: here a signature algorithm identifier
    // (SHA-256 with RSA), and below a bare digest identifier (SHA-1).
    ASSERT_EQ(r->SignData(data, QX_SIGN_RAW, "1.2.840.113549.1.1.11", sig), 0);
    EXPECT_TRUE(opensslVerifyRaw(rsa.sign, data, sig, "sha256"));
    ASSERT_EQ(r->SignData(data, QX_SIGN_RAW, "1.3.14.3.2.26", sig), 0);
    EXPECT_TRUE(opensslVerifyRaw(rsa.sign, data, sig, "sha1"));

    // Attached PKCS#7: the content comes back out of the signature.
    ASSERT_EQ(r->SignData(data, QX_SIGN_PKCS7_GM, "", sig), 0);
    std::string out;
    // -noverify skips only the check of the signer's certificate chain, which a freshly minted
    // test certificate could not pass. The signature itself is still verified.
    EXPECT_EQ(sh("openssl smime -verify -noverify -inform DER -in " + scratch("p7.der", qxtest::unb64(sig)) +
                     " -out " + home.path() + "scratch/content.txt", &out),
              0)
        << out;
    EXPECT_EQ(WRX_ReadAll(home.path() + "scratch/content.txt"), data);

    // Detached PKCS#7 with signed attributes.
    ASSERT_EQ(r->SignData(data, QX_SIGN_PKCS7_PDF, "2.16.840.1.101.3.4.2.1", sig), 0);
    // The content is not inside this signature, so it must be supplied with -content. -binary asks
    // openssl not to translate line ends, as the text ends in a bare newline.
    EXPECT_EQ(sh("openssl smime -verify -noverify -binary -inform DER -in " + scratch("p7d.der", qxtest::unb64(sig)) +
                     " -content " + scratch("data.txt", data) + " -out /dev/null",
                 &out),
              0)
        << out;

    // SM2 with SM3 and the default user identifier.
    dialogPin("5678");
    ASSERT_EQ(s->SignData(data, QX_SIGN_RAW, "", sig), 0);
    EXPECT_TRUE(opensslVerifyRaw(sm2.sign, data, sig, "sm3"));
    // The SM2 signed data the provider assembles by hand: the content inside, the signer's
    // certificate and a signature over the content.
    ASSERT_EQ(s->SignData(data, QX_SIGN_PKCS7_GM, "", sig), 0);
    std::string der = qxtest::unb64(sig);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_PKCS7 advances the pointer it is given, hence the separate p. The inner and value
    // pointers taken below point into p7, so it is freed only after the last comparison.
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, (long)der.size());
    ASSERT_TRUE(p7 && PKCS7_type_is_signed(p7));
    ASN1_OCTET_STRING* inner = p7->d.sign->contents->d.data;
    ASSERT_TRUE(inner);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inner->data), (size_t)inner->length), data);
    EXPECT_EQ(X509_cmp(sk_X509_value(p7->d.sign->cert, 0), sm2.sign.cert.get()), 0);
    // Despite its name, enc_digest holds the signature value. It is checked against the content
    // directly, which works because the signature covers the content and not a set of signed
    // attributes.
    ASN1_OCTET_STRING* value = sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, 0)->enc_digest;
    EXPECT_TRUE(qxtest::sm2Verify(sm2.sign.key.get(), data,
                                  std::string(reinterpret_cast<char*>(value->data), (size_t)value->length)));
    PKCS7_free(p7);
}

TEST_F(EntityTest, SignTypesOutsideRawAndPkcs7AreRefusedWithoutAskingTheProvider) {
    QXCertBase* r = cert("1A2B3C01");
    ASSERT_TRUE(r);
    // Signing leaves a line in the provider's audit log, so an unchanged line count after the loop
    // shows that the refusals came from the certificate object before the provider was called.
    size_t before = audit("entityca").size();
    for (int type : {0, 3, 5, 6, 7, 8, -1}) {
        std::string sig = "unchanged";
        EXPECT_EQ(r->SignData("x", type, "", sig), 25013) << type;
        EXPECT_EQ(sig, "unchanged");
    }
    EXPECT_EQ(audit("entityca").size(), before);
    std::string sig;
    // Empty data is refused with 10005 even for an allowed type, while an empty algorithm is not
    // an error in itself: other tests sign successfully with one.
    EXPECT_EQ(r->SignData("", QX_SIGN_RAW, "", sig), 10005);
    // An unknown digest is the provider's refusal, passed on with its text.
    EXPECT_EQ(r->SignData("x", QX_SIGN_RAW, "1.2.3.4.5", sig), 880001);
    std::string text;
    EXPECT_EQ(WRX_GetLastError(text), 880001);
    EXPECT_EQ(text, "missing or malformed argument");
}

TEST_F(EntityTest, SignDescriptionIsConsumedByTheNextCallEvenWhenItFails) {
    QXCertBase* r = cert("1A2B3C01");
    ASSERT_TRUE(r);
    std::string sig;
    EXPECT_EQ(r->SetSignDescribeInfo(""), 10005);
    ASSERT_EQ(r->SetSignDescribeInfo("{\"doc\":\"contract 7\"}"), 0);
    ASSERT_EQ(r->SignData("one", QX_SIGN_RAW, "", sig), 0);
    // This description is used up by the next call, which fails on empty data before reaching the
    // provider. The signature of "two" must therefore be logged with an empty description, and the
    // log holds two lines for three calls.
    ASSERT_EQ(r->SetSignDescribeInfo("x"), 0);
    EXPECT_EQ(r->SignData("", QX_SIGN_RAW, "", sig), 10005);
    ASSERT_EQ(r->SignData("two", QX_SIGN_RAW, "", sig), 0);
    std::vector<Json::Value> lines = audit("entityca");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["describeInfo"].asString(), "{\"doc\":\"contract 7\"}");
    EXPECT_EQ(lines[0]["certSN"].asString(), "1A2B3C01");
    EXPECT_EQ(lines[1]["describeInfo"].asString(), "");
}

TEST_F(EntityTest, AuditLogIsOwnerOnlyWhateverTheUmask) {
    QXCertBase* r = cert("1A2B3C01");
    ASSERT_TRUE(r);
    std::string sig;
    // With a zero umask the file gets exactly the mode its creator asks for, so 0600 has to come
    // from the provider and not from the environment. The old mask is restored before any
    // assertion can leave the test, since umask applies to the whole process.
    mode_t old = umask(0);
    int rc = r->SignData("one", QX_SIGN_RAW, "", sig);
    umask(old);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(audit("entityca").size(), 1u);
    struct stat st;
    ASSERT_EQ(stat((home.path() + "providers/entityca/audit.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EntityTest, PinVerificationCountsRetriesAndLocks) {
    QXCertBase* r = cert("1A2B3C01");
    ASSERT_TRUE(r);
    // The starting value 99 is one the provider cannot report here, so the 2 checked below must
    // have been written by the call.
    ULONG retry = 99;
    std::string text;
    EXPECT_EQ(r->VerifyPin("0000", &retry), 880003);
    EXPECT_EQ(retry, 2u);
    EXPECT_EQ(WRX_GetLastError(text), 880003);
    EXPECT_EQ(text, "wrong PIN");
    EXPECT_EQ(r->VerifyPin("1234", &retry), 0);
    EXPECT_EQ(retry, 3u);  // a right PIN restores the counter
    // Counting starts again from 3 after the right PIN: two wrong tries leave 2 and then 1, both
    // with 880003. The third leaves 0 and already returns the locked code 880004, not the
    // wrong-PIN code.
    for (ULONG left : {2u, 1u}) {
        EXPECT_EQ(r->VerifyPin("9999", &retry), 880003);
        EXPECT_EQ(retry, left);
    }
    EXPECT_EQ(r->VerifyPin("9999", &retry), 880004);
    EXPECT_EQ(retry, 0u);
    // Locked: the right PIN no longer helps, and signing asks in vain.
    EXPECT_EQ(r->VerifyPin("1234", &retry), 880004);
    std::string sig;
    EXPECT_EQ(r->SignData("x", QX_SIGN_RAW, "", sig), 880004);
    // The other token is not affected.
    QXCertBase* s = cert("5E2A01");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->VerifyPin("5678", &retry), 0);
}

TEST_F(EntityTest, PinByDialogIsTheProvidersOwnPrompt) {
    QXCertBase* r = cert("1A2B3C01");
    ASSERT_TRUE(r);
    ULONG retry = 0;
    // The dialog still answers 1234 from SetUp, so the first try succeeds and reports the full
    // three tries. The wrong answer 4321 then costs one, and cancelling has its own code, 880005.
    EXPECT_EQ(r->VerifyPinByDlg(&retry), 0);
    EXPECT_EQ(retry, 3u);
    dialogPin("4321");
    EXPECT_EQ(r->VerifyPinByDlg(&retry), 880003);
    EXPECT_EQ(retry, 2u);
    home.setConfig("DADAVirazA5", "PinDialog", "cancel");
    EXPECT_EQ(r->VerifyPinByDlg(&retry), 880005);
    // The PIN itself is never written to the log.
    EXPECT_EQ(WRX_ReadAll(QX_GetLogFilePath()).find("4321"), std::string::npos);
}

TEST_F(EntityTest, DecryptionReturnsThePlainBytes) {
    QXCertBase* r = cert("1A2B3C01");
    QXCertBase* s = cert("5E2A01");
    ASSERT_TRUE(r && s);
    // The explicit length covers 6 + 2 + 6 = 14 bytes. The control bytes show that decrypted data
    // is handled as binary and not as text.
    const std::string secret("plain \x01\x02 bytes", 14);
    // An RSA envelope made by openssl for the encryption certificate.
    std::string out;
    // The envelope is made for the encryption certificate, while r was looked up by its signing
    // serial: the object must select the encryption key of its pair. The audit check at the end
    // confirms this with serial 1A2B3C02.
    ASSERT_EQ(sh("openssl smime -encrypt -aes128 -binary -outform DER -in " + scratch("m.bin", secret) + " -out " +
                     home.path() + "scratch/env.der " + rsa.enc.writePem(home.path() + "scratch/enc.pem"),
                 &out),
              0)
        << out;
    std::string plain;
    ASSERT_EQ(r->PriKeyDecrypt(WRX_Base64Encode(WRX_ReadAll(home.path() + "scratch/env.der")), plain), 0);
    EXPECT_EQ(plain, secret);
    // The library's own envelope for the same certificate.
    std::string envB64;
    ASSERT_EQ(QXCertTools::EncodePKCS7Enveloped({rsa.enc.b64()}, secret, envB64), 0);
    // Clearing the output keeps the previous round's identical text from passing as a fresh
    // result.
    plain.clear();
    ASSERT_EQ(r->PriKeyDecrypt(envB64, plain), 0);
    EXPECT_EQ(plain, secret);

    // A bare SM2 cipher text for the SM2 encryption key.
    dialogPin("5678");
    sh("openssl x509 -in " + sm2.enc.writePem(home.path() + "scratch/sm2enc.pem") + " -pubkey -noout > " +
       home.path() + "scratch/sm2pub.pem");
    // m.bin is the plain text file written for the RSA envelope above, so this step depends on
    // that one having run.
    ASSERT_EQ(sh("openssl pkeyutl -encrypt -pubin -inkey " + home.path() + "scratch/sm2pub.pem -in " +
                     home.path() + "scratch/m.bin -out " + home.path() + "scratch/sm2.bin",
                 &out),
              0)
        << out;
    plain.clear();
    ASSERT_EQ(s->PriKeyDecrypt(WRX_Base64Encode(WRX_ReadAll(home.path() + "scratch/sm2.bin")), plain), 0);
    EXPECT_EQ(plain, secret);

    // A failure leaves the output alone; decrypted data never reaches the log.
    plain = "unchanged";
    // The refused input is valid Base64, so the error comes from decrypting and not from decoding.
    // An empty input below is rejected earlier, with 10005.
    EXPECT_EQ(s->PriKeyDecrypt(WRX_Base64Encode("not a cipher text"), plain), 880006);
    EXPECT_EQ(plain, "unchanged");
    EXPECT_EQ(r->PriKeyDecrypt("", plain), 10005);
    EXPECT_EQ(WRX_ReadAll(QX_GetLogFilePath()).find("plain \x01"), std::string::npos);
    std::vector<Json::Value> lines = audit("entityca");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["certSN"].asString(), "1A2B3C02");  // the encryption certificate's serial
}

TEST_F(EntityTest, ProviderInformationForEachKind) {
    QXCertBase* r = cert("1A2B3C01");
    ASSERT_TRUE(r);
    std::string out;
    ASSERT_EQ(r->GetProviderInfo(out, 0), 0);
    EXPECT_EQ(out.back(), '\n');
    Json::Value doc;
    ASSERT_TRUE(WRX_ParseJson(out, doc));
    EXPECT_EQ(doc["providerName"].asString(), kProvider);
    EXPECT_EQ(doc["companyName"].asString(), "QX Provider Lab");
    EXPECT_EQ(doc["version"].asString(), "1.0.0");
    // In the JSON form CAType must be a number; asking for kind 2 alone gives the same value as
    // the text "0".
    EXPECT_TRUE(doc["CAType"].isInt());
    EXPECT_EQ(doc["CAType"].asInt(), 0);
    EXPECT_EQ(doc.getMemberNames().size(), 5u);
    ASSERT_EQ(r->GetProviderInfo(out, 1), 0);
    EXPECT_EQ(out, kProvider);
    ASSERT_EQ(r->GetProviderInfo(out, 2), 0);
    EXPECT_EQ(out, "0");
    out = "unchanged";
    EXPECT_EQ(r->GetProviderInfo(out, 5), 36003);
    EXPECT_EQ(out, "unchanged");
}

TEST_F(EntityTest, SealsAndStatuses) {
    ASSERT_EQ(a.AddSeal("{\"sealId\":\"S-1\",\"certSN\":\"1A2B3C01\",\"sealType\":2,\"sealName\":\"Finance\","
                        "\"status\":1}"),
              0);
    ASSERT_EQ(a.AddSeal("{\"sealId\":\"S-2\",\"certSN\":\"5E2A01\",\"sealType\":1,\"status\":0}"), 0);
    QXCertBase* r = cert("1A2B3C01");
    ASSERT_TRUE(r);
    std::string list;
    // Type 0 does not filter: the seal found has sealType 2. The second query is the reverse, with
    // an empty serial matching any certificate and type 1 selecting S-2, which belongs to the
    // other token's certificate although r is asked.
    ASSERT_EQ(r->GetSeal("1A2B3C01", 0, list), 0);
    Json::Value doc;
    ASSERT_TRUE(WRX_ParseJson(list, doc));
    ASSERT_EQ(doc["sealList"].size(), 1u);
    EXPECT_EQ(doc["sealList"][0]["sealName"].asString(), "Finance");
    ASSERT_EQ(r->GetSeal("", 1, list), 0);
    ASSERT_TRUE(WRX_ParseJson(list, doc));
    ASSERT_EQ(doc["sealList"].size(), 1u);
    EXPECT_EQ(doc["sealList"][0]["sealId"].asString(), "S-2");

    int status = -1;
    EXPECT_EQ(r->GetSealStatus("S-1", 2, &status), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(r->GetSealStatus("S-9", 0, &status), 880008);
    std::string text;
    EXPECT_EQ(WRX_GetLastError(text), 880008);
    EXPECT_EQ(text, "no such seal");

    // Status 2 is expected for a provisioned certificate that is not revoked and 5 for one the
    // provider has never seen. After the revocation below, the certificate that gave 2 gives 4,
    // which shows that the status is asked for afresh and not remembered.
    struct {
        std::string certB64;
        int status;
    } rows[] = {
        {rsa.sign.b64(), 2},
        {makePair(qxtest::KeyType::RSA2048, "777777", "").sign.b64(), 5},  // not the provider's
    };
    for (auto& row : rows) {
        EXPECT_EQ(r->GetCertStatusEx(row.certB64, &status), 0);
        EXPECT_EQ(status, row.status);
    }
    ASSERT_EQ(a.Revoke("1A2B3C01"), 0);
    EXPECT_EQ(r->GetCertStatusEx(rsa.sign.b64(), &status), 0);
    EXPECT_EQ(status, 4);
    EXPECT_EQ(r->GetCertStatusEx("garbage", &status), 880001);
}

TEST_F(EntityTest, UserDataIsTheProviders) {
    std::vector<std::string> infos;
    ASSERT_EQ(QX_GetProviderList(0, infos), 0);
    QXCertBase* provider = nullptr;
    // An empty serial yields an object for the provider itself instead of one of its certificates.
    ASSERT_EQ(QX_InitCertByProviderName(0, kProvider, "", &provider, false), 0);
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->SetUserData("isPopSelectCA", "1"), 0);
    std::string v = "stale";
    EXPECT_EQ(provider->GetUserData("isPopSelectCA", v), 0);
    EXPECT_EQ(v, "1");
    // A key that was never set counts as success with an empty value, so the "1" left in v from
    // the previous call must be overwritten.
    EXPECT_EQ(provider->GetUserData("absent", v), 0);
    EXPECT_EQ(v, "");
    EXPECT_EQ(provider->SetUserData("", "x"), 880001);
    // The provider object holds no certificate of its own.
    EXPECT_EQ(provider->GetCertSN(v), 36003);
    EXPECT_EQ(provider->GetUkeySerialNum(v), 25010);
    EXPECT_EQ(provider->InitEx("not json"), 880001);
    EXPECT_EQ(provider->InitEx("{\"server\":\"local\"}"), 0);
}

TEST_F(EntityTest, InitExSuspendsACertificateUntilTheProviderListsItAgain) {
    QXCertBase* r = cert("1A2B3C01");
    ASSERT_TRUE(r);
    // InitEx succeeds yet makes this object unusable, and Init alone does not bring it back. Only
    // the enumeration below does, and it revives the object behind the existing pointer, so r
    // needs no new lookup.
    ASSERT_EQ(r->InitEx(""), 0);
    std::string v;
    EXPECT_EQ(r->GetCertSN(v), 36003);
    EXPECT_EQ(r->Init(), 36003);
    // The next enumeration finds it again: the same object is usable.
    std::vector<std::string> sns;
    ASSERT_EQ(QX_GetAllCertByFilter("", false, 2, "", sns, kProvider), 0);
    EXPECT_NE(std::find(sns.begin(), sns.end(), "1A2B3C01_QXEntityCA"), sns.end());
    EXPECT_EQ(r->GetCertSN(v), 0);
    EXPECT_EQ(v, "1A2B3C01");
}

TEST_F(EntityTest, AnUnreadableListedCertificateNeverBecomesUsable) {
    // The holder is declared before the certificates that keep a pointer to it, so it is destroyed
    // after them.
    EntityVoZirMethod m;
    ASSERT_EQ(m.LoadDLL(path.c_str()), 0);
    // The encryption certificate and token serial are valid here, yet their getters must fail too:
    // without a readable signing certificate the whole object is unusable. UpdateDevice cannot
    // rescue it, and its status stays 2.
    EntityVoZirCert bad(&m, "bm90IGEgY2VydGlmaWNhdGU=", rsa.enc.b64(), "TOKEN-RSA");
    std::string v;
    EXPECT_EQ(bad.Init(), 36003);
    EXPECT_EQ(bad.GetSignCert(v), 36003);
    EXPECT_EQ(bad.GetEncryptCert(v), 36003);
    EXPECT_EQ(bad.GetUkeySerialNum(v), 25010);
    EXPECT_EQ(bad.UpdateDevice("", QX_DRIVE_ENTITYCA), 36003);
    EXPECT_EQ(bad.GetStatus(), 2);

    // The opposite case: a readable signing certificate with nothing else. The object works, and
    // only the missing items are reported, with 10019.
    EntityVoZirCert good(&m, rsa.sign.b64(), "", "");
    EXPECT_EQ(good.GetCertSN(v), 0);
    EXPECT_EQ(good.GetEncryptCert(v), 10019);
    EXPECT_EQ(good.GetUkeySerialNum(v), 10019);
    // Status 2 blocks even a good certificate, with 25029. Unlike for the unreadable one,
    // UpdateDevice succeeds here and sets the status back to 0.
    good.SetStatus(2);
    EXPECT_EQ(good.GetSignCert(v), 25029);
    EXPECT_EQ(good.UpdateDevice("", QX_DRIVE_ENTITYCA), 0);
    EXPECT_EQ(good.GetStatus(), 0);
}

TEST_F(EntityTest, OperationsWithoutATokenCounterpartAreNotSupported) {
    QXCertBase* r = cert("1A2B3C01");
    ASSERT_TRUE(r);
    ULONG retry = 0;
    std::vector<std::string> titles;
    std::string s;
    EXPECT_EQ(r->ChangePinByDlg(&retry), 10076);
    EXPECT_EQ(r->EnumUkeyFile(titles), 10076);
    EXPECT_EQ(r->SetUkeyFile("t", "c", 0), 10076);
    EXPECT_EQ(r->GetUkeyFile("t", s), 10076);
    EXPECT_EQ(r->DeleteUkeyFile("t"), 10076);
    EXPECT_EQ(r->UkeyUnlock("a", "b", &retry), 10076);
    EXPECT_EQ(r->UkeyChangePin("a", "b", &retry), 10076);
    EXPECT_EQ(r->SymmEncrypt("", "", "", "", "", s), 10076);
    EXPECT_EQ(r->VortaExpandByDlg(&retry), 10076);
    // The PIN cache switch is set through the concrete class and read back through the base
    // pointer, so both must see the same value. The cast also confirms which class the manager
    // created.
    auto* e = dynamic_cast<EntityVoZirCert*>(r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->SetIsUseCachePin(1), 0);
    EXPECT_EQ(r->GetIsUseCachePin(), 1);
}

TEST_F(EntityTest, KeysAndPinsAreStoredForTheOwnerAlone) {
    std::string dir = home.path() + "providers/entityca/";
    struct stat st;
    for (const char* f : {"keys/1A2B3C01.key", "keys/1A2B3C02.key", "keys/5E2A01.key", "state.json"}) {
        ASSERT_EQ(stat((dir + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    ASSERT_EQ(stat((dir + "keys").c_str(), &st), 0);
    // Only the group and other bits are checked for the folder; the owner's bits are left open.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    // No value of the state is a PIN (hex digests and salts may contain the digits by chance).
    Json::Value state;
    ASSERT_TRUE(WRX_ParseJson(WRX_ReadAll(dir + "state.json"), state));
    // The lambda calls itself for nested values, so it needs a named std::function captured by
    // reference; a variable declared with auto could not be used in its own initializer.
    std::function<void(const Json::Value&)> walk = [&](const Json::Value& v) {
        if (v.isString()) {
            EXPECT_NE(v.asString(), "1234");
            EXPECT_NE(v.asString(), "5678");
        } else if (v.isArray() || v.isObject()) {
            for (const auto& m : v) walk(m);
        }
    };
    walk(state);
    // The stored key is the certificate's own key.
    std::string out;
    // Both openssl commands print the public key in the same PEM form, so comparing the two
    // outputs as text is enough to prove that the stored key and certificate match.
    EXPECT_EQ(sh("openssl pkey -in " + dir + "keys/1A2B3C01.key -pubout", &out), 0);
    std::string certPub;
    sh("openssl x509 -in " + dir + "certs/1A2B3C01.pem -pubkey -noout", &certPub);
    EXPECT_EQ(out, certPub);
}

}  // namespace
