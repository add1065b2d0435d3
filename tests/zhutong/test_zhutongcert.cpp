// The COM certificate over the real component: activation by CLSID from the registry, key
// listing, certificates, PIN checks with their retry counts, SM2 signatures checked by the
// openssl command line, envelopes opened, seal lists, presence, and the manager's COM pass.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "CertBackEnds.h"
#include "CertManage.h"
#include "DialogSlots.h"
#include "QXCertBase.h"
#include "QXCertTools.h"
#include "QXUtils.h"
#include "ZhuTongFixture.h"
#include "ZhuTongVoZirCert.h"

using zttest::ZtKey;

namespace {

class ZhuTongCertTest : public zttest::ZhuTongTest {
protected:
    // The base set-up comes first, since the registration is written below its home directory.
    // Every test then starts with a registered component and one key at index 1.
    void SetUp() override {
        zttest::ZhuTongTest::SetUp();
        RegisterComponent();
        // The arguments are the index, the token serial and the PIN; the tests below compare
        // against these literals.
        key = MakeKey("1", "ZT20240001", "135790");
        ASSERT_EQ(Provision(key), 0);
    }

    // An initialised object of the key.
    std::unique_ptr<CZhuTongVoZirCert> Open(const std::string& index) {
        std::unique_ptr<CZhuTongVoZirCert> c(new CZhuTongVoZirCert(index));
        // ASSERT_EQ cannot be used in a function that returns a value, so a failed Init is only
        // recorded and the caller still gets the object.
        EXPECT_EQ(c->Init(), 0);
        return c;
    }

    ZtKey key;
};

// Returns the Base64 text of a raw signature with an empty third argument. Without res a failure
// shows only in the returned text, so tests that depend on success pass res and check it first.
std::string SignatureOf(CZhuTongVoZirCert& c, const std::string& data, int* res = nullptr) {
    std::string sig;
    int r = c.SignData(data, QX_SIGN_RAW, "", sig);
    if (res) *res = r;
    return sig;
}

}  // namespace

TEST_F(ZhuTongCertTest, RegistrationNamesTheComponentByClsidAndProgId) {
    std::string text = WRX_ReadAll(home.path() + "registry/CLSID/{547029A8-8985-463E-99EA-6D42795934D9}.ini");
    EXPECT_NE(text.find("ProgID=ZhuTong.MulTiCAVerify"), std::string::npos) << text;
    EXPECT_NE(text.find("MulTiCAVerify.so"), std::string::npos) << text;
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    CLSID id;
    ASSERT_EQ(CLSIDFromProgID(L"ZhuTong.MulTiCAVerify", &id), S_OK);
    // Ties the two halves together: the ProgID in the registry leads to the same CLSID that the
    // code uses for activation.
    EXPECT_TRUE(id == CLSID_MulTiCAVerify);
    CoUninitialize();
}

TEST_F(ZhuTongCertTest, InitReadsSerialAndBothCertificates) {
    auto c = Open("1");
    std::string sn, sign, enc, ukeySN, dll;
    EXPECT_EQ(c->GetCertSN(sn), 0);
    // Two serials must be kept apart: GetCertSN gives the hex serial of the signing certificate,
    // GetUkeySerialNum that of the token.
    EXPECT_EQ(sn, key.sign.serialHex());
    EXPECT_EQ(c->GetSignCert(sign), 0);
    EXPECT_EQ(sign, key.sign.b64());
    EXPECT_EQ(c->GetEncryptCert(enc), 0);
    EXPECT_EQ(enc, key.enc.b64());
    EXPECT_EQ(c->GetUkeySerialNum(ukeySN), 0);
    EXPECT_EQ(ukeySN, "ZT20240001");
    EXPECT_EQ(c->GetDllName(dll), 0);
    // For this back end the "DLL name" is the index the object was opened with.
    EXPECT_EQ(dll, "1");
    EXPECT_EQ(c->GetCertDriveType(), QX_DRIVE_ZHUTONG);
}

TEST_F(ZhuTongCertTest, InitOutcomes) {
    // The last argument leaves out the encryption certificate. Init succeeds all the same; only
    // the getter for that certificate answers 10019, and it leaves the caller's string as it was.
    ASSERT_EQ(Provision(MakeKey("2", "ZT20240002", "111111", false)), 0);
    auto noEnc = Open("2");
    std::string enc = "untouched";
    EXPECT_EQ(noEnc->GetEncryptCert(enc), 10019);
    EXPECT_EQ(enc, "untouched");

    // No serial for the index: the component knows no such key. An index that would leave
    // the key store is no key either.
    for (const char* index : {"9", "../1", ""}) {
        CZhuTongVoZirCert c(index);
        EXPECT_EQ(c.Init(), 25008) << index;
        std::string sn;
        // A failed Init leaves the object in the same state as before Init: 25010, not the 25029
        // of a key that has gone.
        EXPECT_EQ(c.GetCertSN(sn), 25010) << index;
    }
}

// Two codes separate the states: 25010 while the object has never been loaded, 25029 once a key
// that was present has disappeared.
TEST_F(ZhuTongCertTest, GettersBeforeInitAndAfterTheKeyIsGone) {
    CZhuTongVoZirCert c("1");
    std::string v;
    EXPECT_EQ(c.GetCertSN(v), 25010);
    EXPECT_EQ(c.GetSignCert(v), 25010);
    EXPECT_EQ(c.GetEncryptCert(v), 25010);
    EXPECT_EQ(c.GetUkeySerialNum(v), 25010);
    ULONG retry = 0;
    EXPECT_EQ(c.VerifyPin("135790", &retry), 25010);

    // The object had no Init call, so UpdateDevice does the loading itself. The empty index keeps
    // the one given to the constructor.
    ASSERT_EQ(c.UpdateDevice("", QX_DRIVE_ZHUTONG), 0);
    EXPECT_EQ(c.GetStatus(), QX_CERT_STATUS_PRESENT);
    ASSERT_EQ(RemoveKey("1"), 0);
    EXPECT_EQ(c.UpdateDevice("", QX_DRIVE_ZHUTONG), 25008);
    EXPECT_EQ(c.GetStatus(), QX_CERT_STATUS_GONE);
    EXPECT_EQ(c.GetCertSN(v), 25029);
    EXPECT_EQ(c.GetSignCert(v), 25029);
    EXPECT_EQ(c.VerifyPin("135790", &retry), 25029);
    std::string seals;
    EXPECT_EQ(c.GetSeal("", 0, seals), 25029);

    // The key comes back under another index: the object follows it.
    ZtKey again = key;
    // Only the index changes. The token serial stays the same, and UpdateDevice accepts the key
    // under its new place because of that.
    again.index = "7";
    ASSERT_EQ(Provision(again), 0);
    EXPECT_EQ(c.UpdateDevice("7", QX_DRIVE_ZHUTONG), 0);
    EXPECT_EQ(c.GetStatus(), QX_CERT_STATUS_PRESENT);
    EXPECT_EQ(c.GetDllName(v), 0);
    EXPECT_EQ(v, "7");
}

TEST_F(ZhuTongCertTest, UpdateDeviceWithAnotherTokenSerialKeepsThePresence) {
    CZhuTongVoZirCert c("1");
    ASSERT_EQ(c.UpdateDevice("", QX_DRIVE_ZHUTONG), 0);
    ZtKey other = MakeKey("3", "ZT-OTHER", "222222");
    ASSERT_EQ(Provision(other), 0);
    // Index 3 is a real key but its serial is ZT-OTHER, so the object refuses to switch to it. The
    // refusal says nothing about its own key, which is still marked present.
    EXPECT_EQ(c.UpdateDevice("3", QX_DRIVE_ZHUTONG), 25027);
    EXPECT_EQ(c.GetStatus(), QX_CERT_STATUS_PRESENT);
}

// The key allows six tries: two wrong PINs leave 5 and then 4, and the right one sets the count
// back to 6. GetPin shows the cached PIN, which is filled only after a success.
TEST_F(ZhuTongCertTest, VerifyPinCountsTriesAndCachesOnlyARightPin) {
    auto c = Open("1");
    ULONG retry = 0;
    EXPECT_EQ(c->VerifyPin("000000", &retry), 20006);
    EXPECT_EQ(retry, 5u);
    EXPECT_EQ(c->GetPin(), "");
    EXPECT_EQ(c->VerifyPin("000001", &retry), 20006);
    EXPECT_EQ(retry, 4u);
    EXPECT_EQ(c->VerifyPin("135790", &retry), 0);
    EXPECT_EQ(retry, 6u);
    EXPECT_EQ(c->GetPin(), "135790");

    // An empty PIN changes nothing.
    retry = 0;
    EXPECT_EQ(c->VerifyPin("", &retry), 10005);
    // The output is overwritten even though the key was not asked, so 65535 here is not a number
    // of tries left.
    EXPECT_EQ(retry, 65535u);
    EXPECT_EQ(c->GetPin(), "135790");

    // A wrong PIN forgets the right one.
    EXPECT_EQ(c->VerifyPin("999999", &retry), 20006);
    // Otherwise later signatures could go on with a cached PIN although the latest check had
    // failed.
    EXPECT_EQ(c->GetPin(), "");
}

TEST_F(ZhuTongCertTest, KeyLocksAfterItsLastTry) {
    ZtKey k = MakeKey("4", "ZT-LOCK", "246810");
    // Must be set before Provision, which puts the key into the store with its limit. Two tries
    // make the key lock after two wrong PINs.
    k.maxRetry = 2;
    ASSERT_EQ(Provision(k), 0);
    auto c = Open("4");
    ULONG retry = 0;
    EXPECT_EQ(c->VerifyPin("1", &retry), 20006);
    EXPECT_EQ(retry, 1u);
    EXPECT_EQ(c->VerifyPin("2", &retry), 20006);
    EXPECT_EQ(retry, 0u);
    // Even the right PIN is refused now, with the same code as a wrong one. Only the retry count
    // of 0 tells the caller that the key is locked.
    EXPECT_EQ(c->VerifyPin("246810", &retry), 20006);
    EXPECT_EQ(retry, 0u);
}

TEST_F(ZhuTongCertTest, RawSignatureVerifiesWithOpenssl) {
    auto c = Open("1");
    ULONG retry = 0;
    ASSERT_EQ(c->VerifyPin("135790", &retry), 0);
    c->SetIsUseCachePin(1, true);
    for (const std::string& data : {std::string("message to sign"), std::string("\0bin\0ary\xff", 9),
                                    std::string(5000, 'x')}) {
        int res = -1;
        std::string sigB64 = SignatureOf(*c, data, &res);
        ASSERT_EQ(res, 0);
        std::string rs = WRX_Base64Decode(sigB64);
        ASSERT_EQ(rs.size(), 64u);
        EXPECT_TRUE(zttest::OpensslSm2Verify(key.sign, data, qxtest::sm2RawToDer(rs))) << data.size();
        EXPECT_FALSE(zttest::OpensslSm2Verify(key.sign, data + "x", qxtest::sm2RawToDer(rs)));
    }
    // The data file was the library's, private, and is gone.
    EXPECT_TRUE(TempFilesLeft().empty());
    EXPECT_EQ(DialogsShown("getPin"), 0);
}

TEST_F(ZhuTongCertTest, SigningAsksForThePinAndRefusesWithout) {
    auto c = Open("1");
    std::string sig;
    // No PIN to give: the dialog is cancelled, nothing is signed.
    EXPECT_NE(c->SignData("abc", QX_SIGN_RAW, "", sig), 0);
    EXPECT_TRUE(sig.empty());
    // The dialog gives the PIN.
    DialogPin("135790");
    int res = -1;
    sig = SignatureOf(*c, "abc", &res);
    ASSERT_EQ(res, 0);
    EXPECT_TRUE(zttest::OpensslSm2Verify(key.sign, "abc", qxtest::sm2RawToDer(WRX_Base64Decode(sig))));
    // Caching off: every signature asks again.
    int before = DialogsShown("getPin");
    c->SetIsUseCachePin(0, true);
    SignatureOf(*c, "abc", &res);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(DialogsShown("getPin"), before + 1);
    // The PIN never reaches the log.
    EXPECT_EQ(LogText().find("135790"), std::string::npos);
}

TEST_F(ZhuTongCertTest, DialogSlotsOpenTheirDialogs) {
    auto c = Open("1");
    DialogPin("");
    qxtest::ExpectDialogSlotsOpenTheirDialogs(*c, home);
}

TEST_F(ZhuTongCertTest, SignRefusals) {
    auto c = Open("1");
    ULONG retry = 0;
    // With the PIN already accepted, the refusals below can only come from the data, the type or
    // the certificate.
    ASSERT_EQ(c->VerifyPin("135790", &retry), 0);
    std::string sig;
    EXPECT_EQ(c->SignData("", QX_SIGN_RAW, "", sig), 10005);
    for (int type : {QX_SIGN_PKCS7_GM, QX_SIGN_PKCS7_CADES, QX_SIGN_SEAL})
        EXPECT_EQ(c->SignData("abc", type, "", sig), 25013) << type;

    // A signing certificate outside its validity period signs nothing.
    ZtKey expired = MakeKey("5", "ZT-OLD", "135790");
    qxtest::CertSpec s;
    s.keyType = qxtest::KeyType::SM2;
    // Offsets are in seconds and a day has 86400, so the certificate was valid from ten days ago
    // until yesterday. It comes from the same CA, which leaves the dates as the only difference
    // that matters.
    s.notBeforeOffset = -10 * 86400;
    s.notAfterOffset = -86400;
    expired.sign = qxtest::makeCert(s, &ca);
    ASSERT_EQ(Provision(expired), 0);
    // Opening the key and checking its PIN still work with an expired certificate; the validity
    // period is enforced when signing.
    auto old = Open("5");
    ASSERT_EQ(old->VerifyPin("135790", &retry), 0);
    EXPECT_EQ(old->SignData("abc", QX_SIGN_RAW, "", sig), 20019);
}

TEST_F(ZhuTongCertTest, EnvelopeForTheEncryptionCertificateOpens) {
    auto c = Open("1");
    ULONG retry = 0;
    ASSERT_EQ(c->VerifyPin("135790", &retry), 0);
    c->SetIsUseCachePin(1, true);
    // SM4 takes a key of exactly 16 bytes, which is the length of this text.
    const std::string sessionKey = "0123456789abcdef";
    // The length of 24 is 14 characters, the zero byte and 9 more. Without it the string would end
    // at the zero byte and the test would not cover binary content.
    const std::string content = std::string("secret content\0with zero", 24);
    // The session key is wrapped for the encryption certificate, not the signing one, and the
    // envelope must name that same certificate as its recipient.
    std::string wrapped = zttest::OpensslSm2Encrypt(key.enc, sessionKey);
    std::string cipher = zttest::OpensslSm4EcbEncrypt(sessionKey, content);
    ASSERT_FALSE(wrapped.empty());
    ASSERT_FALSE(cipher.empty());
    std::string envelope;
    // The empty argument before the output is the IV. ECB needs none, and its absence marks the
    // content as something the component can decrypt.
    ASSERT_EQ(QXCertTools::BuildPKCS7Enveloped(key.enc.b64(), wrapped, cipher, "1.2.156.10197.1.104", "", envelope),
              0);
    std::string plain;
    ASSERT_EQ(c->PriKeyDecrypt(envelope, plain), 0);
    EXPECT_EQ(plain, content);
    EXPECT_TRUE(TempFilesLeft().empty());
    EXPECT_EQ(LogText().find("secret content"), std::string::npos);

    // The session key may also come as the token blob (X, Y, HASH, CipherLen, Cipher).
    std::string blob;
    ASSERT_EQ(QXCertTools::Der2ECCCipher(wrapped, blob), 0);
    ASSERT_EQ(QXCertTools::BuildPKCS7Enveloped(key.enc.b64(), blob, cipher, "1.2.156.10197.1.104", "", envelope), 0);
    // Emptied so that the result of the first decryption cannot make the second one pass.
    plain.clear();
    ASSERT_EQ(c->PriKeyDecrypt(envelope, plain), 0);
    EXPECT_EQ(plain, content);

    // An envelope for another certificate: not a recipient.
    ZtKey other = MakeKey("6", "ZT-6", "1");
    std::string foreign;
    ASSERT_EQ(QXCertTools::BuildPKCS7Enveloped(other.enc.b64(), zttest::OpensslSm2Encrypt(other.enc, sessionKey),
                                               cipher, "1.2.156.10197.1.104", "", foreign),
              0);
    EXPECT_EQ(c->PriKeyDecrypt(foreign, plain), 25021);
    // plain held the content of the last success. A failed call empties it, so old plaintext is
    // never taken for the result of this envelope.
    EXPECT_TRUE(plain.empty());
    EXPECT_EQ(c->PriKeyDecrypt("", plain), 10005);
    // Input that is no envelope gets 25018, which keeps it apart from the 25021 of a well-formed
    // envelope that this key cannot open.
    EXPECT_EQ(c->PriKeyDecrypt("bm90IGFuIGVudmVsb3Bl", plain), 25018);

    // CBC content (an IV in the envelope) is beyond the component: refused, never a guess.
    std::string cbc;
    // Recipient and wrapped key are the right ones and only the 16-byte IV is new, so the refusal
    // is due to the IV alone.
    ASSERT_EQ(QXCertTools::BuildPKCS7Enveloped(key.enc.b64(), wrapped, cipher, "1.2.156.10197.1.104",
                                               std::string(16, '\x01'), cbc),
              0);
    plain = "unchanged";
    EXPECT_EQ(c->PriKeyDecrypt(cbc, plain), 25021);
    EXPECT_TRUE(plain.empty());
}

TEST_F(ZhuTongCertTest, SealListOfTheKey) {
    // The last argument is the seal list that the component reports for this key. The second seal
    // has no name and a fractional width, which exercises the parser's lenient cases through the
    // whole path.
    ZtKey k = MakeKey("8", "ZT-SEAL", "1357",  true,
                      "<SealList><Seal><Name>Finance</Name><Data>iVBORw0KGgo=</Data><Width>40</Width>"
                      "<Heigth>40</Heigth></Seal><Seal><Data>AAAA</Data><Width>10.5</Width><Heigth>20</Heigth>"
                      "</Seal></SealList>");
    ASSERT_EQ(Provision(k), 0);
    auto c = Open("8");
    std::string json;
    // Neither the text nor the number selects anything here: both seals come back although no seal
    // is called "ignored" and there is no entry 99.
    ASSERT_EQ(c->GetSeal("ignored", 99, json), 0);
    Json::Value doc;
    ASSERT_TRUE(WRX_ParseJson(json, doc)) << json;
    ASSERT_EQ(doc["SealList"].size(), 2u);
    const Json::Value& first = doc["SealList"][0];
    EXPECT_EQ(first["Header"]["ID"], "ES");
    EXPECT_EQ(first["Header"]["version"], "3001");
    EXPECT_EQ(first["Header"]["Vid"], "Zelmora");
    EXPECT_EQ(first["Header"]["length"], "0");
    // The header values and this id do not occur in the key's XML; GetSeal supplies them itself.
    EXPECT_EQ(first["SealInfo"]["esID"], "EE6DB54D-BCC0A-489A-9EE4-7F4C2A7E8595");
    EXPECT_EQ(first["SealInfo"]["PictrueInfo"]["type"], "PNG");
    EXPECT_EQ(first["SealInfo"]["PictrueInfo"]["data"], "iVBORw0KGgo=");
    // The sizes are JSON integers, while the header length and the sign fields are strings even
    // where they look like numbers. Readers of the JSON depend on that difference.
    EXPECT_TRUE(first["SealInfo"]["PictrueInfo"]["width"].isInt());
    EXPECT_EQ(first["SealInfo"]["PictrueInfo"]["width"].asInt(), 151);
    EXPECT_EQ(first["SealInfo"]["PictrueInfo"]["height"].asInt(), 151);
    const Json::Value& prop = first["SealInfo"]["PropertyInfo"];
    EXPECT_EQ(prop["type"], "3");
    EXPECT_EQ(prop["name"], "Finance");
    // The seal is tied to the key's signing certificate through its hex serial, the same value
    // that GetCertSN returns.
    EXPECT_EQ(prop["cert"], k.sign.serialHex());
    for (const char* m : {"createDate", "validStart", "validEnd"}) EXPECT_EQ(prop[m], "") << m;
    EXPECT_EQ(first["SignInfo"]["cert"], "");
    EXPECT_EQ(first["SignInfo"]["signatureAlgorithm"], "");
    EXPECT_EQ(first["SignInfo"]["signData"], "0");
    EXPECT_EQ(first["SignInfo"]["signDate"], "0");
    const Json::Value& second = doc["SealList"][1];
    // The width 10.5 is cut to 10 and becomes 37.8, so 38 pixels; the height 20 becomes 75.6, so
    // 76.
    EXPECT_EQ(second["SealInfo"]["PictrueInfo"]["width"].asInt(), 38);
    EXPECT_EQ(second["SealInfo"]["PictrueInfo"]["height"].asInt(), 76);
    EXPECT_EQ(second["SealInfo"]["PropertyInfo"]["name"], "");

    // A key without seals: 10010 and the JSON null.
    auto plain = Open("1");
    EXPECT_EQ(plain->GetSeal("", 0, json), 10010);
    // json still held the list of the other key. It is replaced on failure too, and the line break
    // belongs to the written JSON text.
    EXPECT_EQ(json, "null\n");
}

TEST_F(ZhuTongCertTest, UnofferedOperationsAnswer25016) {
    auto c = Open("1");
    std::vector<std::string> titles;
    std::string content;
    ULONG retry = 0;
    EXPECT_EQ(c->EnumUkeyFile(titles), 25016);
    EXPECT_EQ(c->SetUkeyFile("t", "YQ==", 0), 25016);
    EXPECT_EQ(c->GetUkeyFile("t", content), 25016);
    EXPECT_EQ(c->DeleteUkeyFile("t"), 25016);
    EXPECT_EQ(c->UkeyUnlock("admin", "123456", &retry), 25016);
    // The old PIN given is the right one, so the answer means that the operation is not offered
    // and not that the PIN was wrong.
    EXPECT_EQ(c->UkeyChangePin("135790", "654321", &retry), 25016);
}

TEST_F(ZhuTongCertTest, ManagerFilesEveryKeyOfTheComponent) {
    ZtKey second = MakeKey("2", "ZT20240002", "222222");
    ASSERT_EQ(Provision(second), 0);
    std::vector<std::string> certs;
    ASSERT_EQ(QX_GetAllCert(certs), 0);
    // The manager lists keys by the hex serial of their signing certificate, and that same text is
    // what QX_InitCert takes below.
    EXPECT_NE(std::find(certs.begin(), certs.end(), key.sign.serialHex()), certs.end());
    EXPECT_NE(std::find(certs.begin(), certs.end(), second.sign.serialHex()), certs.end());
    QXCertBase* obj = nullptr;
    ASSERT_EQ(QX_InitCert(second.sign.serialHex(), &obj, false), 0);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->GetCertDriveType(), QX_DRIVE_ZHUTONG);
    std::string sn;
    EXPECT_EQ(obj->GetUkeySerialNum(sn), 0);
    EXPECT_EQ(sn, "ZT20240002");
    EXPECT_EQ(QX_SetUkeyDrive("", QX_DRIVE_ZHUTONG, QX_UKEY_DRIVE_ADD), 0);

    // A key taken away is no longer present after the next enumeration.
    ASSERT_EQ(RemoveKey("2"), 0);
    // Cleared first, because a serial left over from the first listing would make the check for
    // absence fail whatever the manager does.
    certs.clear();
    QX_GetAllCert(certs);
    EXPECT_EQ(std::find(certs.begin(), certs.end(), second.sign.serialHex()), certs.end());
}

TEST_F(ZhuTongCertTest, ExportedSignPathSignsWithTheComponent) {
    DialogPin("135790");
    std::vector<std::string> certs;
    ASSERT_EQ(QX_GetAllCert(certs), 0);
    const std::string data = "signed through the exported interface";
    char sig[512];
    ULONG len = sizeof sig;
    ASSERT_EQ(QX_SignData(key.sign.serialHex().c_str(), WRX_Base64Encode(data).c_str(), 0x10000, "", sig, &len), 0);
    std::string rs = WRX_Base64Decode(sig);
    ASSERT_EQ(rs.size(), 64u);
    EXPECT_TRUE(zttest::OpensslSm2Verify(key.sign, data, qxtest::sm2RawToDer(rs)));
    len = sizeof sig;
    EXPECT_EQ(QX_SignData(key.sign.serialHex().c_str(), WRX_Base64Encode(data).c_str(), 0x20000, "", sig, &len),
              25013);
    EXPECT_TRUE(TempFilesLeft().empty());
}

TEST_F(ZhuTongCertTest, ClientCodeGoesToTheComponent) {
    home.write("zhutong/clients.txt", "CLIENT-A\nCLIENT-B\n");
    auto backEnds = *QXGetBackEnds();
    ASSERT_TRUE(backEnds.zhuTongAssignClient);
    EXPECT_TRUE(backEnds.zhuTongAssignClient("CLIENT-B"));
    EXPECT_FALSE(backEnds.zhuTongAssignClient("CLIENT-C"));
    EXPECT_FALSE(backEnds.zhuTongAssignClient(""));
    EXPECT_EQ(QX_SetClientCode("CLIENT-A"), 0);
}
