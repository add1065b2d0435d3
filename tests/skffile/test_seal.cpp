// The certificate's seal list: which source is asked (seal services or the token's own
// files), the time signature of "KMW" tokens, raw seals decoded in both layouts, and the
// JSON description handed to the caller.
#include "SkfFileFixture.h"

#include <ctime>
#include <map>

#include <openssl/objects.h>

#include "ESL.h"
#include "LocalHttpServer.h"
#include "QXCertBaseSeal.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace skffile;

namespace {

// A seal of either layout, encoded with the seal encoders.
struct SealSpec {
    // Picks the layout: true builds the SESeal_GB structure with header version 4, false the older
    // SESeal with version 2. The remaining fields have the same meaning in both.
    bool gb = true;
    int type = 1;
    std::string name = "Seal";
    std::string esID = "ES-0001";
    // Seals carry their size in millimetres, while decoded records give it in pixels: the default
    // 40 x 30 becomes 151 x 113.
    int widthMm = 40, heightMm = 30;
    std::string picture = "picture bytes";
    std::string pictureType = "png";
};

// Copies the text with its explicit length, so binary values such as a DER certificate may contain
// zero bytes.
void setText(ASN1_STRING* s, const std::string& text) {
    ASN1_STRING_set(s, text.data(), static_cast<int>(text.size()));
}

// Builds a complete seal in the layout asked for and returns its DER form. The tests look at the
// decoded fields, so the signature is just the bytes "sig". The structure is freed in each branch
// after encoding; info points into it and must not be freed by itself.
std::string makeSeal(const SealSpec& spec, const std::string& certDer) {
    time_t now = time(nullptr);
    std::string der;
    if (spec.gb) {
        SESeal_GB* s = SESeal_GB_new();
        SES_SealInfo_GB* info = s->sealInfo;
        setText(info->header->ID, "ES");
        ASN1_INTEGER_set(info->header->version, 4);
        setText(info->header->vid, "vendor");
        setText(info->esID, spec.esID);
        ASN1_INTEGER_set(info->property->type, spec.type);
        setText(info->property->name, spec.name);
        ASN1_INTEGER_set(info->property->certListType, 1);
        ASN1_OCTET_STRING* c = ASN1_OCTET_STRING_new();
        setText(c, certDer);
        // The stack stores the pointer and not a copy, so c now belongs to the seal and is
        // released with it.
        OPENSSL_sk_push(reinterpret_cast<OPENSSL_STACK*>(info->property->certList), c);
        ASN1_GENERALIZEDTIME_set(info->property->createDate, now);
        // The validity runs from an hour ago until a day ahead, so the seal is valid whenever the
        // test runs.
        ASN1_GENERALIZEDTIME_set(info->property->validStart, now - 3600);
        ASN1_GENERALIZEDTIME_set(info->property->validEnd, now + 86400);
        setText(info->picture->type, spec.pictureType);
        setText(info->picture->data, spec.picture);
        ASN1_INTEGER_set(info->picture->width, spec.widthMm);
        ASN1_INTEGER_set(info->picture->height, spec.heightMm);
        setText(s->cert, certDer);
        // The object that came with the new structure is released before its pointer is replaced.
        // The replacement then belongs to the seal.
        ASN1_OBJECT_free(s->signAlgID);
        s->signAlgID = OBJ_txt2obj("1.2.156.10197.1.501", 1);
        // The function takes a non-const pointer, hence the casts; it copies the three bytes and
        // does not change them.
        ASN1_BIT_STRING_set(s->signedValue, reinterpret_cast<unsigned char*>(const_cast<char*>("sig")), 3);
        der = ESL::SESealToDer_GB(s);
        SESeal_GB_free(s);
    } else {
        // The older layout differs in more than its version: the times are UTCTime instead of
        // GeneralizedTime, no certListType is set, and certificate, algorithm and signature sit in
        // signInfo instead of directly in the seal.
        SESeal* s = SESeal_new();
        SES_SealInfo* info = s->sealInfo;
        setText(info->header->ID, "ES");
        ASN1_INTEGER_set(info->header->version, 2);
        setText(info->header->vid, "vendor");
        setText(info->esID, spec.esID);
        ASN1_INTEGER_set(info->property->type, spec.type);
        setText(info->property->name, spec.name);
        ASN1_OCTET_STRING* c = ASN1_OCTET_STRING_new();
        setText(c, certDer);
        OPENSSL_sk_push(reinterpret_cast<OPENSSL_STACK*>(info->property->certList), c);
        ASN1_UTCTIME_set(info->property->createDate, now);
        ASN1_UTCTIME_set(info->property->validStart, now - 3600);
        ASN1_UTCTIME_set(info->property->validEnd, now + 86400);
        setText(info->picture->type, spec.pictureType);
        setText(info->picture->data, spec.picture);
        ASN1_INTEGER_set(info->picture->width, spec.widthMm);
        ASN1_INTEGER_set(info->picture->height, spec.heightMm);
        setText(s->signInfo->cert, certDer);
        ASN1_OBJECT_free(s->signInfo->signatureAlgorithm);
        s->signInfo->signatureAlgorithm = OBJ_txt2obj("1.2.156.10197.1.501", 1);
        ASN1_BIT_STRING_set(s->signInfo->signData, reinterpret_cast<unsigned char*>(const_cast<char*>("sig")), 3);
        der = ESL::SESealToDer(s, false);
        SESeal_free(s);
    }
    EXPECT_FALSE(der.empty());
    return der;
}

// A certificate object whose token files, certificate and signing are scripted.
class FakeSealCert : public QXCertBase {
public:
    // File contents by title. The map is sorted, so EnumUkeyFile lists the titles in the same
    // order on each run.
    std::map<std::string, std::string> files;
    std::string signCert, ukeySN = "FAKE-SN";
    // Any value other than 0 makes SignData fail with that code and leave the caller's signature
    // alone.
    int signResult = 0;
    std::string signature = "c2lnbmF0dXJl";
    // Titles asked for, in order. Failed lookups are included, since GetUkeyFile notes the title
    // before it searches.
    std::vector<std::string> reads;
    // One entry for each signing call, as data|signType|hashOid, so a test can check the arguments
    // with one comparison.
    std::vector<std::string> signedData;

    // Gives the tests the records that the base class keeps between calls, including those that do
    // not appear in the JSON.
    const std::vector<_seal_Info_s>& seals() const { return m_SealInfoVec; }

    int Init() override { return 0; }
    int GetCertSN(std::string& s) override { s = "0A"; return 0; }
    int VerifyPin(const std::string&, ULONG*) override { return 0; }
    int VerifyPinByDlg(ULONG*) override { return 0; }
    int ChangePinByDlg(ULONG*) override { return 0; }
    int SignData(const std::string& data, int signType, const std::string& hashOid, std::string& sig) override {
        signedData.push_back(data + "|" + std::to_string(signType) + "|" + hashOid);
        if (signResult == 0) sig = signature;
        return signResult;
    }
    int PriKeyDecrypt(const std::string&, std::string&) override { return QX_UNFULFILLED_FUNC; }
    int GetSignCert(std::string& s) override { s = signCert; return 0; }
    int GetEncryptCert(std::string&) override { return QX_ERR_NOT_FOUND; }
    int GetUkeySerialNum(std::string& s) override { s = ukeySN; return 0; }
    int EnumUkeyFile(std::vector<std::string>& titles) override {
        titles.clear();
        for (const auto& f : files) titles.push_back(f.first);
        return 0;
    }
    int SetUkeyFile(const std::string&, const std::string&, int) override { return QX_UNFULFILLED_FUNC; }
    // A missing title returns the error a real token object gives and leaves content as it was.
    int GetUkeyFile(const std::string& title, std::string& content) override {
        reads.push_back(title);
        auto it = files.find(title);
        if (it == files.end()) return QX_ERR_SAR_FILE_NOT_EXIST;
        content = it->second;
        return 0;
    }
    int DeleteUkeyFile(const std::string&) override { return QX_UNFULFILLED_FUNC; }
    int UkeyUnlock(const std::string&, const std::string&, ULONG*) override { return QX_UNFULFILLED_FUNC; }
    int GetDllName(std::string&) override { return QX_ERR_NOT_FOUND; }
    int UkeyChangePin(const std::string&, const std::string&, ULONG*) override { return QX_UNFULFILLED_FUNC; }
    int UpdateDevice(const std::string&, QXCertDriveType) override { return 0; }
    int VortaExpandByDlg(ULONG*) override { return 0; }
};

// Text that does not parse marks the test as failed and prints the text, but the test goes on with
// the value it has.
Json::Value parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(WRX_ParseJson(text, v)) << text;
    return v;
}

std::string sealsReply(const std::vector<Json::Value>& seals) {
    Json::Value data(Json::objectValue);
    // Set explicitly, so a call without seals sends an empty array and not null.
    data["seals"] = Json::Value(Json::arrayValue);
    for (const Json::Value& s : seals) data["seals"].append(s);
    Json::Value reply(Json::objectValue);
    reply["errCode"] = 0;
    reply["data"] = data;
    return WRX_JsonWrite(reply);
}

// A seal as the service sends it: the type is in the service's numbering, and the size is already
// in pixels, so 100 x 80 reaches the caller unchanged.
Json::Value serverSeal(const std::string& name, int type) {
    Json::Value s(Json::objectValue);
    s["name"] = name;
    s["type"] = type;
    s["esID"] = "ES-" + name;
    s["imageData"] = "aW1n";
    s["imageType"] = "png";
    s["width"] = 100;
    s["height"] = 80;
    return s;
}

const char kByRdl[] = "/v3/seals/by-rdl";
const char kByCert[] = "/v3/seals/by-cert";

// Runs the seal logic against a local HTTP server and a scripted certificate object, so each test
// decides what the service answers, what the token holds and whether signing works.
class SealTest : public SkfFileTest {
protected:
    void SetUp() override {
        SkfFileTest::SetUp();
        ASSERT_TRUE(server.start());
        home.setConfig("QXServerApi", "SealService", server.baseUrl());
        qxtest::CertSpec spec;
        spec.keyType = qxtest::KeyType::SM2;
        spec.subject = {{"C", "CN"}, {"CN", "Seal Holder"}};
        holder = qxtest::makeCert(spec, &ca);
        // The holder's certificate is made first, because the scripted object offers it as its
        // signing certificate and the built seals embed it.
        fake.signCert = holder.b64();
        // An empty server type leads to the by-rdl service as long as isGMSeal is off; a test that
        // wants another source changes one of the two.
        fake.SetUserData("serverType", "");
    }
    std::string seal(const SealSpec& spec) { return makeSeal(spec, holder.der()); }

    qxtest::LocalHttpServer server;
    qxtest::TestCert holder;
    FakeSealCert fake;
};

}  // namespace

TEST(SealType, RecordNumberingToCallerNumbering) {
    // 1, 2 and 3 rotate to 2, 3 and 1, while 4 and 5 swap with 1004 and 1005. The conversion must
    // be applied just once: a second pass turns 1 into 3 and 1004 back into 4. The values 0, 7 and
    // -1 come back as they are.
    std::pair<int, int> cases[] = {{1, 2},       {2, 3},       {3, 1},       {4, 1004}, {5, 1005}, {9, 7},
                                   {1004, 4},    {1005, 5},    {1006, 6},    {0, 0},    {7, 7},    {-1, -1}};
    for (auto tc : cases) EXPECT_EQ(QX_ConvSealType(tc.first), tc.second) << tc.first;
}

TEST_F(SealTest, RawSealsDecodeInBothLayouts) {
    SealSpec gb;
    gb.type = 4;
    gb.name = "公章 <&> \"quoted\"";
    gb.widthMm = 40;
    gb.heightMm = 30;
    // The copy keeps type, name and picture, so both layouts are held to the same text and only
    // layout, ID and size differ.
    SealSpec old = gb;
    old.gb = false;
    old.esID = "ES-OLD";
    old.widthMm = 25;
    old.heightMm = 1;
    // The sizes fit millimetres * 96 / 25.4 with the fraction cut off: 40 gives 151.18 and so 151,
    // 30 gives 113, 25 gives 94.49 and so 94. 1 gives 3.78, which becomes 3 and not 4, so rounding
    // would fail here.
    struct Case {
        SealSpec spec;
        const char* version;
        int width, height;
    } cases[] = {{gb, "GMV4", 151, 113}, {old, "GMV2", 94, 3}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.version);
        _seal_Info_s r;
        r.sealDataB64 = WRX_Base64Encode(seal(tc.spec));
        r.sealDataType = 1;
        ASSERT_EQ(DecodeRawSeal(r), 0);
        EXPECT_EQ(r.sealVersion, tc.version);
        // Decoding leaves the type in the record's numbering. The change from 4 to 1004 belongs to
        // GetSeal.
        EXPECT_EQ(r.type, 4);
        EXPECT_EQ(r.name, tc.spec.name);
        EXPECT_EQ(r.esID, tc.spec.esID);
        EXPECT_EQ(r.imageData, WRX_Base64Encode(tc.spec.picture));
        EXPECT_EQ(r.imageType, "png");
        EXPECT_EQ(r.width, tc.width);
        EXPECT_EQ(r.height, tc.height);
    }
    _seal_Info_s junk;
    // Valid Base64 around bytes that are no seal, so it is the decoding of the structure that
    // fails.
    junk.sealDataB64 = WRX_Base64Encode("not a seal");
    junk.name = "kept";
    EXPECT_EQ(DecodeRawSeal(junk), QX_ERR_PARAM);
    // A failed decode must not leave a half-filled record: the earlier name stays and no version
    // is set.
    EXPECT_EQ(junk.name, "kept");
    EXPECT_TRUE(junk.sealVersion.empty());
}

TEST_F(SealTest, SourceFollowsServerTypeAndSetting) {
    server.reply(kByRdl, 200, sealsReply({serverSeal("rdl", 1)}));
    server.reply(kByCert, 200, sealsReply({serverSeal("jmd", 1)}));
    // The token holds a seal in all cases, so a call that went to the wrong source would still get
    // one, but with the wrong name or version.
    fake.files["GMSeal"] = seal(SealSpec());
    // The server type comes first: "1" asks the by-certificate service even with isGMSeal on, and
    // "2" reads the token without it. For the empty type, isGMSeal decides between the token and
    // the by-rdl service. An unlisted type such as "3" acts like the empty one.
    struct Case {
        const char* serverType;
        const char* isGMSeal;
        const char* expectPath;   // "" for the token's files
    } cases[] = {
        {"", "0", kByRdl}, {"1", "0", kByCert}, {"1", "1", kByCert}, {"2", "0", ""}, {"", "1", ""}, {"3", "0", kByRdl},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::string(tc.serverType) + "/" + tc.isGMSeal);
        server.clearRequests();
        fake.SetUserData("serverType", tc.serverType);
        setting("isGMSeal", tc.isGMSeal);
        std::string out;
        ASSERT_EQ(fake.GetSeal("CERTSN", 0, out), 0);
        Json::Value list = parse(out)["sealList"];
        ASSERT_TRUE(list.isArray());
        ASSERT_EQ(list.size(), 1u);
        if (*tc.expectPath) {
            // Counts the requests on all paths, so asking a second service as well would fail.
            ASSERT_EQ(server.requestCount(), 1u);
            EXPECT_EQ(server.requests()[0].path, tc.expectPath);
            // One side is made a std::string so that the texts are compared and not the pointers.
            EXPECT_EQ(list[0]["name"].asString(), tc.expectPath == std::string(kByRdl) ? "rdl" : "jmd");
        } else {
            EXPECT_EQ(server.requestCount(), 0u);
            EXPECT_EQ(list[0]["sealVersion"].asString(), "GMV4");
        }
        // The serial number is the argument of GetSeal, not the "0A" that the object reports for
        // itself.
        EXPECT_EQ(list[0]["certSN"].asString(), "CERTSN");
    }
    // The by-certificate service is told the asked type.
    fake.SetUserData("serverType", "1");
    server.clearRequests();
    std::string out;
    ASSERT_EQ(fake.GetSeal("CERTSN", 1004, out), 0);
    ASSERT_EQ(server.requestCount(), 1u);
    // The type is sent as the caller gave it, 1004, and not turned into the record's 4.
    EXPECT_EQ(parse(server.requests()[0].body)["sealType"].asInt(), 1004);
}

TEST_F(SealTest, KmwTokenSendsASignedTime) {
    // The list is empty because this test looks at the request and not at the seals.
    server.reply(kByRdl, 200, sealsReply({}));
    struct Case {
        const char* dataFile;   // nullptr: no such file
        // The flag is 1 when extensions is "kmw" in upper or lower case. Another text, a number, a
        // file that is not JSON and a missing file all give 0 without failing the call.
        int kmw;
    } cases[] = {{"{\"extensions\":\"kmw\"}", 1}, {"{\"extensions\":\"KMW\"}", 1}, {"{\"extensions\":\"other\"}", 0},
                 {"{\"extensions\":7}", 0},      {"not json", 0},                  {nullptr, 0}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.dataFile ? tc.dataFile : "(none)");
        server.clearRequests();
        fake.signedData.clear();
        fake.files.clear();
        if (tc.dataFile) fake.files["VortaData"] = tc.dataFile;
        // The clock is real, so the time sent can only be checked to lie between this moment and
        // the one after the call.
        int64_t before = WRX_GetCurTime();
        std::string out;
        ASSERT_EQ(fake.GetSeal("SN", 0, out), 0);
        ASSERT_EQ(server.requestCount(), 1u);
        Json::Value body = parse(server.requests()[0].body);
        EXPECT_EQ(body["kmw"].asInt(), tc.kmw);
        EXPECT_TRUE(body["withSignature"].asBool());
        EXPECT_EQ(body["signCert"].asString(), holder.b64());
        EXPECT_EQ(body["ukeySN"].asString(), "FAKE-SN");
        EXPECT_EQ(body["signAlgOid"].asString(), "1.2.156.10197.1.501");
        std::string timeText = WRX_Base64Decode(body["time"].asString());
        int64_t t = std::stoll(timeText);
        EXPECT_GE(t, before);
        EXPECT_LE(t, WRX_GetCurTime());
        if (tc.kmw) {
            EXPECT_EQ(body["timeSign"].asString(), fake.signature);
            ASSERT_EQ(fake.signedData.size(), 1u);
            // What gets signed is the decimal time text before its Base64 encoding, with sign type
            // 1 and an empty hash OID.
            EXPECT_EQ(fake.signedData[0], timeText + "|1|");
        } else {
            // isMember is asked because reading a missing key with operator[] on a non-const value
            // would add it as null.
            EXPECT_FALSE(body.isMember("timeSign"));
            EXPECT_TRUE(fake.signedData.empty());
        }
    }
    // A time signature that fails ends the call with its code; no request, no output.
    fake.files["VortaData"] = "{\"extensions\":\"Kmw\"}";
    fake.signResult = QX_ERR_PIN_NOT_VERIFIED;
    server.clearRequests();
    std::string out = "untouched";
    EXPECT_EQ(fake.GetSeal("SN", 0, out), QX_ERR_PIN_NOT_VERIFIED);
    // The time is signed before the request is sent, so a refused signature means that the service
    // is not contacted.
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(out, "untouched");
}

TEST_F(SealTest, TokenFilesByTitleAndLocalList) {
    setting("isGMSeal", "1");
    SealSpec a;
    a.name = "file seal";
    SealSpec o;
    o.gb = false;
    o.name = "old file seal";
    SealSpec l;
    l.gb = false;
    l.name = "listed raw seal";
    Json::Value list(Json::objectValue);
    list["seals"].append(
        "<Seal><Name>xml seal</Name><OwnerName>o</OwnerName><Type>2</Type><Width>10</Width><Heigth>20</Heigth>"
        "<Data>aW1n</Data></Seal>");
    list["seals"].append(WRX_Base64Encode(seal(l)));
    list["seals"].append(5);   // neither: a raw seal that does not decode
    // Four files: a good seal and a junk one under the title, a good seal without it, and the
    // local list with three entries.
    fake.files = {{"GMSeal_a", seal(a)}, {"GMSeal_junk", "junk"}, {"other", seal(o)}, {"SeSeal", WRX_JsonWrite(list)}};

    // A title: only the files that carry it, and no local list.
    setting("GMSealTitle", "GMSeal");
    std::string out;
    ASSERT_EQ(fake.GetSeal("SN", 0, out), 0);
    Json::Value got = parse(out)["sealList"];
    // "GMSeal_junk" carries the title but does not decode. It is left out of the result without
    // failing the call.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["name"].asString(), "file seal");
    EXPECT_EQ(got[0]["sealDataType"].asInt(), 1);
    EXPECT_EQ(got[0]["sealDataB64"].asString(), WRX_Base64Encode(fake.files["GMSeal_a"]));
    // The seal was built with type 1, which callers see as 2.
    EXPECT_EQ(got[0]["type"].asInt(), 2);
    // Files without the title must not even be read, not just left out of the result. The data
    // file with the extension flag is the one exception.
    for (const std::string& r : fake.reads) EXPECT_TRUE(r == "VortaData" || r.find("GMSeal") == 0) << r;

    // No title: every file, and the local list's XML and raw seals.
    setting("GMSealTitle", "");
    ASSERT_EQ(fake.GetSeal("SN", 0, out), 0);
    got = parse(out)["sealList"];
    // Collected by name, so the test does not depend on the order of files and list entries.
    std::map<std::string, Json::Value> byName;
    for (const Json::Value& s : got) byName[s["name"].asString()] = s;
    // Four seals decode: two files and two list entries. The object keeps seven records, one for
    // each of the four files and three list entries, so the junk file, the list file itself and
    // the number 5 are among them.
    ASSERT_EQ(byName.size(), 4u) << out;
    EXPECT_EQ(byName["old file seal"]["sealVersion"].asString(), "GMV2");
    EXPECT_EQ(byName["listed raw seal"]["sealDataType"].asInt(), 1);
    EXPECT_EQ(byName["xml seal"]["sealDataType"].asInt(), 0);
    // The XML gives type 2, which becomes 3 by the same conversion as for raw seals.
    EXPECT_EQ(byName["xml seal"]["type"].asInt(), 3);
    EXPECT_EQ(byName["xml seal"]["width"].asInt(), 10);
    // An XML seal has no version of its own, so the key is missing rather than empty.
    EXPECT_FALSE(byName["xml seal"].isMember("sealVersion"));
    EXPECT_EQ(byName["file seal"]["width"].asInt(), 151);
    // Records of the last call stay with the object, undecodable ones included.
    EXPECT_EQ(fake.seals().size(), 7u);

    // A token without files.
    fake.files.clear();
    out = "untouched";
    // A token without files is an error, while a service that returns an empty list is a success.
    EXPECT_EQ(fake.GetSeal("SN", 0, out), QX_ERR_NO_SEAL);
    EXPECT_EQ(out, "untouched");
}

TEST_F(SealTest, TypeFilterAndEmptyLists) {
    server.reply(kByRdl, 200, sealsReply({serverSeal("four", 4), serverSeal("one", 1), serverSeal("four-b", 4)}));
    std::string out;
    // The filter is in the caller's numbering: service type 4 becomes 1004 and matches, while type
    // 1 becomes 2 and drops out.
    ASSERT_EQ(fake.GetSeal("SN", 1004, out), 0);
    Json::Value list = parse(out)["sealList"];
    ASSERT_EQ(list.size(), 2u);
    // The matching seals keep the order in which the service sent them.
    EXPECT_EQ(list[0]["name"].asString(), "four");
    EXPECT_EQ(list[1]["name"].asString(), "four-b");
    EXPECT_EQ(list[0]["type"].asInt(), 1004);
    EXPECT_EQ(list[0]["width"].asInt(), 100);

    ASSERT_EQ(fake.GetSeal("SN", 77, out), 0);
    // When no seal has the asked type, the call still succeeds and the list is null instead of an
    // empty array.
    EXPECT_TRUE(parse(out)["sealList"].isNull());
    server.reply(kByRdl, 200, sealsReply({}));
    ASSERT_EQ(fake.GetSeal("SN", 0, out), 0);
    Json::Value doc = parse(out);
    // The order of these two checks matters: operator[] on a non-const value adds a missing key,
    // so asking isMember afterwards would always succeed.
    EXPECT_TRUE(doc.isMember("sealList"));
    EXPECT_TRUE(doc["sealList"].isNull());

    // A service failure is the result; the output stays.
    server.reply(kByRdl, 200, "{\"errCode\":32777,\"msg\":\"no\"}");
    out = "untouched";
    // The service's own code is returned, here too without conversion.
    EXPECT_EQ(fake.GetSeal("SN", 0, out), 32777);
    EXPECT_EQ(out, "untouched");
}

TEST_F(SealTest, SealsFromTheTokensLocalListFile) {
    provisionToken("SEAL-TOKEN");
    // This test uses the real token object instead of the scripted one, so the list is written to
    // and read from a provisioned token.
    auto c = openVerified("SEAL-TOKEN");
    SealSpec s;
    s.name = "token seal";
    Json::Value list(Json::objectValue);
    list["seals"].append(WRX_Base64Encode(seal(s)));
    // The list file is JSON with the raw seal as Base64, stored through the same SetUkeyFile that
    // the file tests cover.
    ASSERT_EQ(c->SetUkeyFile("SeSeal", WRX_JsonWrite(list), 0), 0);
    setting("isGMSeal", "1");
    std::string out;
    ASSERT_EQ(c->GetSeal("SN", 0, out), 0);
    Json::Value got = parse(out)["sealList"];
    // The file itself is no seal; the seal in its list is.
    ASSERT_EQ(got.size(), 1u) << out;
    EXPECT_EQ(got[0]["name"].asString(), "token seal");
    EXPECT_EQ(got[0]["sealVersion"].asString(), "GMV4");
    // With isGMSeal on and no server type set, the token is the only source, so the service must
    // not be asked.
    EXPECT_EQ(server.requestCount(), 0u);
}
