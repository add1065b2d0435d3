// Seal sessions end to end: a certificate of the CA component chosen, the seal service a local
// HTTPS server, signatures checked with the openssl command line.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <functional>

#include "LocalHttpServer.h"
#include "QXCorvelSignInfoImpl.h"
#include "QXSealSession.h"
#include "QXUtils.h"
#include "ZhuTongFixture.h"

using qxtest::LocalHttpServer;

namespace {

// The plain value: the settings get it encrypted, the request test computes its own HMAC with it,
// and the same test searches the headers and the log for it.
const char kSecret[] = "s3cr3t-app-value";

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// dataJson is inserted as it is, so it must already be valid JSON; a text value brings its own
// quotes. The message is not escaped either and must hold no quote or backslash.
std::string Envelope(const std::string& dataJson, int code = 0, const std::string& message = "ok") {
    return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\",\"data\":" + dataJson + "}";
}

// Reads four bytes with the lowest first, whatever the byte order of the host: 04 00 00 00 gives 4
// and FE FF FF FF gives -2. The shifts are done unsigned, and the caller must make sure that off +
// 3 lies inside the record.
int32_t Int32At(const std::string& rec, size_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | (unsigned char)rec[off + i];
    return (int32_t)v;
}

// The zero-terminated text of a field, and whether the rest of the field is zero.
std::string TextAt(const std::string& rec, size_t off, size_t width, bool* padded = nullptr) {
    // Without a zero byte in the field, end is npos: the whole width is returned and padded
    // becomes false. A text that fills its field to the last byte therefore shows up as a failure
    // in the tests.
    std::string field = rec.substr(off, width);
    size_t end = field.find('\0');
    if (padded) *padded = end != std::string::npos && field.find_first_not_of('\0', end) == std::string::npos;
    return field.substr(0, end);
}

// Gives each test one provisioned key and a running HTTPS server whose address, CA and secret are
// already in the settings. A test only adds the replies it needs and opens the session itself.
class SessionTest : public zttest::ZhuTongTest {
protected:
    void SetUp() override {
        zttest::ZhuTongTest::SetUp();
        RegisterComponent();
        key = MakeKey("1", "ZT-SESSION-01", "147258");
        ASSERT_EQ(Provision(key), 0);

        tlsCA = qxtest::makeCA(qxtest::KeyType::EC_P256, "Seal Service Test CA");
        qxtest::CertSpec s;
        s.keyType = qxtest::KeyType::EC_P256;
        s.subject = {{"CN", "127.0.0.1"}};
        s.keyUsage = "critical,digitalSignature,keyEncipherment";
        s.extKeyUsage = "serverAuth";
        s.extensions = {{"subjectAltName", "IP:127.0.0.1"}};
        qxtest::TestCert leaf = qxtest::makeCert(s, &tlsCA);
        server.reset(new LocalHttpServer(home.write("tls/server.pem", leaf.pem()),
                                         home.write("tls/server.key", leaf.keyPem())));
        ASSERT_TRUE(server->start());
        // The server's certificate comes from a CA made for this test, so the client can accept it
        // only through this setting. UntrustedServiceIsNotAsked points it elsewhere to see the
        // connection fail.
        home.setConfig("QXUtils", "HttpCAFile", home.write("tls/ca.pem", tlsCA.pem()));
        // The port is read from the running server, so this has to follow start(). The same
        // host:port text is later part of what each request signs.
        host = "127.0.0.1:" + std::to_string(server->port());
        home.setConfig("MobileShield", "publicServer", host);
        home.setConfig("MobileShield", "appId", "app-7");
        // The setting holds the encrypted form, marked by the prefix "ENC:"; the check makes sure
        // that the plain secret is not what gets stored.
        std::string stored = WRX_EncryptConfigInfo(kSecret);
        ASSERT_EQ(stored.compare(0, 4, "ENC:"), 0);
        home.setConfig("MobileShield", "appSecret", stored);
        // Must come after the settings above are written, since the session object takes its
        // server, application id and secret from them here. Closing the session afterwards keeps
        // one left open earlier in the process out of this test.
        Session().ReadSettings();
        Session().CloseSession();
        // The list of seals is asked for under the serial number of the signing certificate, so
        // replies for another certificate would not be found.
        listPath = "/v1/kvalon/seals/" + key.sign.serialHex();
    }
    void TearDown() override {
        // The session is closed while the server and the temporary home still exist; the base
        // class takes its own part down last.
        Session().CloseSession();
        server.reset();
        zttest::ZhuTongTest::TearDown();
    }

    static CQXCorvelSignInfoImpl& Session() { return QXCorvelSignInfo(); }

    void* Open() {
        void* hse = nullptr;
        // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that
        // returns void. A failed open therefore lets the test run on with a null handle.
        EXPECT_TRUE(InitialSession(&hse));
        EXPECT_NE(hse, nullptr);
        return hse;
    }
    // Sets the reply only; nothing is fetched until GetSealCount is called. Calling it again
    // changes what the next count sees.
    void ServeList(const std::string& ids) { server->reply(listPath, 200, Envelope(ids)); }
    std::string Detail(const std::string& sealId) { return "/v1/kvalon/seals/" + sealId + "/detail"; }

    zttest::ZtKey key;
    qxtest::TestCert tlsCA;
    std::unique_ptr<LocalHttpServer> server;
    std::string host, listPath;
};

}  // namespace

TEST_F(SessionTest, SettingsAreReadAndTheSecretDecrypted) {
    EXPECT_EQ(Session().Server(), host);
    EXPECT_EQ(Session().AppId(), "app-7");
    // Only the presence of the secret can be asked for here; that it was decrypted to the right
    // value is shown by the signature test below.
    EXPECT_TRUE(Session().HasAppSecret());
}

TEST_F(SessionTest, EveryOperationNeedsAnOpenSession) {
    unsigned char buf[64];
    unsigned long len = sizeof buf;
    // The lambdas capture this variable by reference, so assigning the closed session's handle to
    // it further down makes the same seven calls run with that handle.
    void* bogus = buf;
    std::vector<std::function<bool()>> ops = {
        [&] { return GetSealCount(bogus) != 0; },
        [&] { return GetSealInfo(bogus, 0, 0, buf, &len); },
        [&] { return GetSealStatus(bogus, 0) != 0; },
        [&] { return VerifyUserPin(bogus, "147258"); },
        [&] { return GetSerial(bogus, buf, &len); },
        [&] { return GetSignCert(bogus, buf, &len); },
        [&] { return RawSignData(bogus, "abc", 3, buf, &len); },
    };
    CloseSession();  // without a session: harmless
    for (auto& op : ops) EXPECT_FALSE(op());
    // Each refused call logs this line exactly once, and CloseSession without a session adds none.
    // The log keeps growing, so the second round below expects twice the number, 14 instead of 7.
    EXPECT_EQ(Count(LogText(), "Error Please InitialSession First!"), (int)ops.size());
    EXPECT_EQ(server->requestCount(), 0u);

    EXPECT_FALSE(InitialSession(nullptr));
    EXPECT_NE(LogText().find("InitialSession hse is null"), std::string::npos);

    // Handles of a closed session are refused the same way.
    void* hse = Open();
    CloseSession();
    for (auto& op : ops) {
        bogus = hse;
        EXPECT_FALSE(op());
    }
    EXPECT_EQ(Count(LogText(), "Error Please InitialSession First!"), 2 * (int)ops.size());
}

TEST_F(SessionTest, OneCertificateIsTakenWithoutADialogAndOnlyItsHandleServes) {
    void* hse = Open();
    EXPECT_EQ(DialogsShown("selectCert"), 0);
    unsigned char buf[4096];
    unsigned long len = sizeof buf;
    ASSERT_TRUE(GetSignCert(hse, buf, &len));
    EXPECT_EQ(std::string((char*)buf, len), key.sign.b64());

    // A valid address that is not the session's handle. The calls must compare the handle with the
    // open session, and the log has to show both values.
    char other[8];
    EXPECT_EQ(GetSealCount(other), 0);
    EXPECT_FALSE(GetSignCert(other, buf, &len));
    EXPECT_FALSE(GetSealInfo(nullptr, 0, 0, buf, &len));
    std::string log = LogText();
    EXPECT_NE(log.find("GetSealCount hse:"), std::string::npos);
    EXPECT_NE(log.find("GetSignCert hse:"), std::string::npos);
    EXPECT_NE(log.find("session:" + key.sign.serialHex()), std::string::npos);
    // Opening a session and refusing foreign handles are local matters: the service has not been
    // contacted yet.
    EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(SessionTest, NoCertificateOpensNoSessionAndKeepsAnOpenOne) {
    void* hse = Open();
    ASSERT_EQ(RemoveKey("1"), 0);
    // A non-null start value; a failed InitialSession is judged by its result, not by this
    // pointer.
    void* again = reinterpret_cast<void*>(1);
    EXPECT_FALSE(InitialSession(&again));
    EXPECT_NE(LogText().find("InitialSession SelectCert sCertSN:,ret:"), std::string::npos);
    // The session chosen before still answers (its own certificate is gone, though).
    unsigned char buf[64];
    unsigned long len = sizeof buf;
    ServeList("[]");
    EXPECT_EQ(GetSealCount(hse), 0);
    // A count of 0 is also what a refused call returns, so the request that reached the server is
    // the proof that the old handle is still accepted.
    EXPECT_EQ(server->requestsTo(listPath).size(), 1u);
    EXPECT_FALSE(GetSerial(hse, buf, &len));
}

// The record is a fixed part of 264 bytes, the image, and 5 zero bytes, which makes 269 plus the
// image size. Numbers are 32 bits wide with the lowest byte first, and texts sit in zero-padded
// fields of 64 or 24 bytes. Offset 4 holds the size of the whole record.
TEST_F(SessionTest, SealDetailRecordLayout) {
    void* hse = Open();
    ServeList("[{\"sealId\":\"S-1\"},{\"sealId\":\"S-2\"}]");
    static const char kImage[] = "\x89PNG\r\n\x1a\n\0\0image";
    // The image contains zero bytes, so its length has to be given: 15 bytes, without the
    // literal's terminator. Code that treated it as a C string would cut it after 8 bytes.
    const std::string image(kImage, sizeof kImage - 1);
    server->reply(Detail("S-2"), 200,
                  Envelope("{\"sealImageBase64\":\"" + WRX_Base64Encode(image) +
                           "\",\"version\":4,\"holderName\":\"Holder Co\",\"sealType\":-2,\"width\":\"151\","
                           "\"height\":\"38\",\"sealName\":\"Contract seal\",\"ownerName\":\"Owner\","
                           "\"startTime\":\"2024-01-01 00:00:00\",\"endTime\":\"2034-01-01 00:00:00\"}"));
    ASSERT_EQ(GetSealCount(hse), 2);

    // Size query first.
    unsigned long len = 0;
    // The query returns false although it succeeds in its purpose: the needed size, here 269 + 15
    // = 284, is left in len.
    EXPECT_FALSE(GetSealInfo(hse, 1, 0, nullptr, &len));
    ASSERT_EQ(len, 269u + image.size());
    // Filled with a non-zero byte, so padding that the library does not write itself is caught by
    // the checks below.
    std::string rec(len, '\x5a');
    ASSERT_TRUE(GetSealInfo(hse, 1, 0, (unsigned char*)&rec[0], &len));
    ASSERT_EQ(len, 269u + image.size());
    EXPECT_EQ(Int32At(rec, 0), 4);
    EXPECT_EQ(Int32At(rec, 4), (int32_t)(269 + image.size()));
    bool padded = false;
    EXPECT_EQ(TextAt(rec, 8, 64, &padded), "Holder Co");
    EXPECT_TRUE(padded);
    EXPECT_EQ(Int32At(rec, 72), -2);
    EXPECT_EQ(Int32At(rec, 76), 0);
    // Width and height come as the texts "151" and "38" in the reply and still have to arrive as
    // numbers.
    EXPECT_EQ(Int32At(rec, 80), 151);
    EXPECT_EQ(Int32At(rec, 84), 38);
    EXPECT_EQ(TextAt(rec, 88, 64, &padded), "Contract seal");
    EXPECT_TRUE(padded);
    EXPECT_EQ(TextAt(rec, 152, 64), "Owner");
    EXPECT_EQ(TextAt(rec, 216, 24, &padded), "2024-01-01 00:00:00");
    EXPECT_TRUE(padded);
    EXPECT_EQ(TextAt(rec, 240, 24), "2034-01-01 00:00:00");
    EXPECT_EQ(rec.substr(264, image.size()), image);
    EXPECT_EQ(rec.substr(264 + image.size()), std::string(5, '\0'));
    // The size query fetches the detail as well, so asking for the size and then for the record
    // costs two requests.
    ASSERT_EQ(server->requestsTo(Detail("S-2")).size(), 2u);
    EXPECT_EQ(server->requestsTo(Detail("S-2"))[0].method, "GET");
}

TEST_F(SessionTest, MissingMembersAreZeroAndLongTextsAreCutToTheirFields) {
    void* hse = Open();
    ServeList("[{\"sealId\":\"S-1\"}]");
    // Each text keeps one byte of its field for the terminator: 100 characters become 63 in a
    // field of 64, and 40 become 23 in a field of 24. The end time has exactly 24 characters, the
    // edge case where only the terminator no longer fits.
    const std::string longName(100, 'N');
    server->reply(Detail("S-1"), 200,
                  Envelope("{\"holderName\":\"" + longName + "\",\"startTime\":\"" + std::string(40, 'T') +
                           "\",\"endTime\":\"" + std::string(24, 'E') + "\",\"sealType\":7}"));
    ASSERT_EQ(GetSealCount(hse), 1);
    unsigned char buf[512];
    unsigned long len = sizeof buf;
    ASSERT_TRUE(GetSealInfo(hse, 0, 0, buf, &len));
    // Without an image the record is still a success and consists of the fixed part and the 5
    // closing zero bytes.
    ASSERT_EQ(len, 269u);
    std::string rec((char*)buf, len);
    EXPECT_EQ(Int32At(rec, 0), 0);
    EXPECT_EQ(Int32At(rec, 4), 269);
    EXPECT_EQ(TextAt(rec, 8, 64), std::string(63, 'N'));
    EXPECT_EQ(Int32At(rec, 72), 7);
    EXPECT_EQ(Int32At(rec, 80), 0);
    EXPECT_EQ(Int32At(rec, 84), 0);
    EXPECT_EQ(TextAt(rec, 88, 64), "");
    EXPECT_EQ(TextAt(rec, 216, 24), std::string(23, 'T'));
    EXPECT_EQ(TextAt(rec, 240, 24), std::string(23, 'E'));
    EXPECT_EQ(rec.substr(264), std::string(5, '\0'));
}

TEST_F(SessionTest, SealDataTextAndIndexesWithoutASeal) {
    void* hse = Open();
    unsigned char buf[256];
    unsigned long len = sizeof buf;
    // No list fetched yet in this process.
    EXPECT_FALSE(GetSealInfo(hse, 0, 1, buf, &len));
    // 0 is both a possible status and the answer on failure, so the log line below is what shows
    // that no seal was found.
    EXPECT_EQ(GetSealStatus(hse, 0), 0);
    EXPECT_NE(LogText().find("GetSealInfo sSealID is empty,Index:0"), std::string::npos);
    EXPECT_NE(LogText().find("GetSealStatus sSealID is empty,Index:0"), std::string::npos);

    ServeList("[{\"sealId\":\"S-1\"}]");
    // Type 1 asks another path than the detail, and its data is a JSON text. The caller gets the
    // characters without the quotes and without a terminator.
    server->reply("/v1/kvalon/seals/S-1/seSeal", 200, Envelope("\"MIIBseal-data-text\""));
    ASSERT_EQ(GetSealCount(hse), 1);
    ASSERT_TRUE(GetSealInfo(hse, 0, 1, buf, &len));
    EXPECT_EQ(std::string((char*)buf, len), "MIIBseal-data-text");
    // Too small for the 18 characters: the call fails but reports the size needed, so the caller
    // can try again.
    len = 5;
    EXPECT_FALSE(GetSealInfo(hse, 0, 1, buf, &len));
    EXPECT_EQ(len, 18u);
    // The failed call has overwritten len, so it is set back to the real size of the buffer.
    len = sizeof buf;
    EXPECT_FALSE(GetSealInfo(hse, 0, 2, buf, &len));
    EXPECT_NE(LogText().find("GetSealInfo Type is out of range,Type:2"), std::string::npos);
    EXPECT_FALSE(GetSealInfo(hse, 0, 0, buf, nullptr));
    EXPECT_NE(LogText().find("GetSealInfo len is null"), std::string::npos);
    // The list has one entry, so 0 is the only valid index; 1 is the first one past the end, and
    // -1 must not be taken for a large unsigned number.
    for (int index : {1, -1, 1000}) {
        EXPECT_FALSE(GetSealInfo(hse, index, 1, buf, &len)) << index;
        EXPECT_EQ(GetSealStatus(hse, index), 0) << index;
    }
    // A detail that is no object, seal data that is no text: failures.
    server->reply(Detail("S-1"), 200, Envelope("[1,2]"));
    EXPECT_FALSE(GetSealInfo(hse, 0, 0, buf, &len));
    server->reply("/v1/kvalon/seals/S-1/seSeal", 200, Envelope("{\"a\":1}"));
    EXPECT_FALSE(GetSealInfo(hse, 0, 1, buf, &len));
    EXPECT_NE(LogText().find("GetSealInfo Index:0: Type:1, sealId:S-1"), std::string::npos);
}

TEST_F(SessionTest, AFailedSealCountLeavesNoList) {
    void* hse = Open();
    ServeList("[{\"sealId\":\"S-1\"}]");
    ASSERT_EQ(GetSealCount(hse), 1);
    // Shows that a list was held before the failure, otherwise the empty list checked below would
    // prove nothing.
    EXPECT_FALSE(Session().GetSealIdByIndex(0).empty());
    // The HTTP exchange succeeds and the error is in the envelope alone. The count can only say 0,
    // so the service's code and message must be found in the last error.
    server->reply(listPath, 200, Envelope("null", 17, "no seals for you"));
    EXPECT_EQ(GetSealCount(hse), 0);
    EXPECT_TRUE(Session().CachedSealList().empty());
    std::string text;
    EXPECT_EQ(WRX_GetLastError(text), 17);
    EXPECT_EQ(text, "no seals for you");
    unsigned char buf[64];
    unsigned long len = sizeof buf;
    EXPECT_FALSE(GetSealInfo(hse, 0, 1, buf, &len));
    EXPECT_NE(LogText().find("GetSealInfo sSealID is empty,Index:0"), std::string::npos);
    // A list that is no array counts 0 seals.
    server->reply(listPath, 200, Envelope("{\"sealId\":\"S-1\"}"));
    // The object has a sealId of its own, yet it must not be taken for a list with one seal.
    EXPECT_EQ(GetSealCount(hse), 0);
    EXPECT_TRUE(Session().GetSealIdByIndex(0).empty());
}

TEST_F(SessionTest, RequestsCarryTheSignatureOfTheAppSecret) {
    void* hse = Open();
    ServeList("[]");
    ASSERT_EQ(GetSealCount(hse), 0);
    auto reqs = server->requestsTo(listPath);
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("X-QX-AppId"), "app-7");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The signed text is method, path, host with port, timestamp and nonce, joined by line feeds
    // with none at the end. The last two differ per request and are therefore taken from the
    // headers received; any change in order or separators gives another signature.
    std::string msg = "GET\n" + listPath + "\n" + host + "\n" + r.header("X-QX-Timestamp") + "\n" +
                      r.header("X-QX-Nonce");
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    ASSERT_NE(HMAC(EVP_sha256(), kSecret, (int)strlen(kSecret), (const unsigned char*)msg.data(), msg.size(), mac,
                   &macLen),
              nullptr);
    // The signature is the Base64 form of the raw 32-byte HMAC-SHA256 value, not of its
    // hexadecimal text.
    EXPECT_EQ(r.header("X-QX-Signature"), qxtest::b64(std::string((char*)mac, macLen)));
    // The secret itself goes nowhere.
    for (const auto& h : r.headers) EXPECT_EQ(h.second.find(kSecret), std::string::npos) << h.first;
    EXPECT_EQ(LogText().find(kSecret), std::string::npos);
}

TEST_F(SessionTest, SealIdStaysOnePathSegment) {
    void* hse = Open();
    // Put into the URL unencoded, the slash would add a segment, the question mark would start a
    // query and the number sign would cut off the rest.
    ServeList("[{\"sealId\":\"a/b?c=1#f\"},{\"sealId\":\"..\"}]");
    // The server sees the identifier decoded, inside the seal's own path.
    server->reply("/v1/kvalon/seals/a/b?c=1#f/detail", 200, Envelope("{\"sealName\":\"odd\"}"));
    ASSERT_EQ(GetSealCount(hse), 2);
    unsigned char buf[512];
    unsigned long len = sizeof buf;
    ASSERT_TRUE(GetSealInfo(hse, 0, 0, buf, &len));
    EXPECT_EQ(TextAt(std::string((char*)buf, len), 88, 64), "odd");
    auto reqs = server->requestsTo("/v1/kvalon/seals/a/b?c=1#f/detail");
    ASSERT_EQ(reqs.size(), 1u);
    // An empty query shows that the question mark travelled as part of the identifier.
    EXPECT_EQ(reqs[0].query, "");
    // A dot segment would name another resource: never sent.
    size_t before = server->requestCount();
    // Percent-encoding does not help here, since dots are ordinary URL characters and ".." is
    // resolved as a step up. The identifier is refused before a request is made, which the
    // unchanged request count confirms.
    EXPECT_FALSE(GetSealInfo(hse, 1, 0, buf, &len));
    EXPECT_EQ(GetSealStatus(hse, 1), 0);
    EXPECT_EQ(server->requestCount(), before);
}

TEST_F(SessionTest, SealStatusIsTheServicesInteger) {
    void* hse = Open();
    ServeList("[{\"sealId\":\"S-1\"}]");
    ASSERT_EQ(GetSealCount(hse), 1);
    struct Case {
        std::string data;
        int status;
    };
    // Only an integer in an object counts. The text "3" gives 0, unlike width and height in the
    // seal detail, where number texts are converted.
    for (const Case& c : {Case{"{\"sealStatus\":3}", 3}, Case{"{\"sealStatus\":-1}", -1}, Case{"{\"sealStatus\":\"3\"}", 0},
                          Case{"{}", 0}, Case{"[3]", 0}, Case{"3", 0}}) {
        server->reply("/v1/kvalon/seals/S-1/status", 200, Envelope(c.data));
        EXPECT_EQ(GetSealStatus(hse, 0), c.status) << c.data;
    }
    // The body alone would be a success with status 3; the HTTP status 500 must win, so the result
    // is 0.
    server->reply("/v1/kvalon/seals/S-1/status", 500, "{\"code\":0,\"data\":{\"sealStatus\":3}}");
    EXPECT_EQ(GetSealStatus(hse, 0), 0);
}

TEST_F(SessionTest, UntrustedServiceIsNotAsked) {
    // Set after the fixture has read the session settings, and it still has to take effect on the
    // next connection.
    home.setConfig("QXUtils", "HttpCAFile", home.path() + "tls/none.pem");
    void* hse = Open();
    ServeList("[{\"sealId\":\"S-1\"}]");
    EXPECT_EQ(GetSealCount(hse), 0);
    EXPECT_EQ(WRX_GetLastError(), 10022);
    // The TLS handshake fails first, so no path, header or signature has reached the server.
    EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(SessionTest, PinIsCheckedBeforeTheHandleAndByTheCertificate) {
    // An empty PIN fails before the handle is looked at.
    void* hse = Open();
    char other[4];
    EXPECT_FALSE(VerifyUserPin(other, ""));
    EXPECT_FALSE(VerifyUserPin(other, nullptr));
    // The log is copied before the third call. The missing handle line thus speaks only for the
    // two calls with an empty or null PIN; the third one passes that check and is then refused for
    // its handle.
    std::string log = LogText();
    EXPECT_EQ(Count(log, "VerifyUserPin szUserPin is null"), 2);
    EXPECT_EQ(log.find("VerifyUserPin hse:"), std::string::npos);
    EXPECT_FALSE(VerifyUserPin(other, "147258"));
    EXPECT_NE(LogText().find("VerifyUserPin hse:"), std::string::npos);

    EXPECT_FALSE(VerifyUserPin(hse, "000000"));
    EXPECT_NE(LogText().find("VerifyUserPin VerifyPin res:20006"), std::string::npos);
    EXPECT_TRUE(VerifyUserPin(hse, "147258"));
    // Neither the accepted PIN nor the one given with a foreign handle may appear in the log,
    // which both calls wrote to or could have written to.
    EXPECT_EQ(LogText().find("147258"), std::string::npos);
}

TEST_F(SessionTest, SerialAndCertificateFollowTheBufferRule) {
    void* hse = Open();
    unsigned char buf[4096];
    // The serial needs 13 bytes. The failed call raises len from 4 to 13, and the next call uses
    // that value unchanged, so a buffer of exactly the reported size must do, with no room for a
    // terminator.
    unsigned long len = 4;
    EXPECT_FALSE(GetSerial(hse, buf, &len));
    EXPECT_EQ(len, 13u);
    EXPECT_NE(LogText().find("GetSerial bSerial buff is to small:4"), std::string::npos);
    ASSERT_TRUE(GetSerial(hse, buf, &len));
    EXPECT_EQ(std::string((char*)buf, len), "ZT-SESSION-01");
    EXPECT_FALSE(GetSerial(hse, buf, nullptr));
    EXPECT_NE(LogText().find("GetSerial DataLen is null"), std::string::npos);

    len = 10;
    EXPECT_FALSE(GetSignCert(hse, buf, &len));
    EXPECT_EQ(len, key.sign.b64().size());
    EXPECT_NE(LogText().find("GetSignCert bCert buff is to small:10"), std::string::npos);
    EXPECT_FALSE(GetSignCert(hse, buf, nullptr));
    // A length that would do but no buffer: refused, nothing written anywhere.
    len = sizeof buf;
    EXPECT_FALSE(GetSignCert(hse, nullptr, &len));
}

TEST_F(SessionTest, RawSignatureCoversEveryByteOfTheData) {
    void* hse = Open();
    ASSERT_TRUE(VerifyUserPin(hse, "147258"));
    // The length is explicit because the data has a zero byte in the middle and one at the end; a
    // C string would stop after "zero".
    const std::string data("zero\0inside\0", 12);
    DialogPin("147258");
    unsigned char sig[256];
    unsigned long len = 10;
    EXPECT_FALSE(RawSignData(hse, data.data(), data.size(), sig, &len));
    // An SM2 signature is 64 raw bytes, and Base64 turns these into 22 groups of 4 characters,
    // which makes 88.
    EXPECT_EQ(len, 88u);
    EXPECT_NE(LogText().find("RawSignData bCert buff is to small:10"), std::string::npos);
    len = sizeof sig;
    ASSERT_TRUE(RawSignData(hse, data.data(), data.size(), sig, &len));
    std::string rs = WRX_Base64Decode(std::string((char*)sig, len));
    ASSERT_EQ(rs.size(), 64u);
    // The library returns the two 32-byte halves back to back, while openssl expects them as a DER
    // structure, hence the conversion.
    EXPECT_TRUE(zttest::OpensslSm2Verify(key.sign, data, qxtest::sm2RawToDer(rs)));
    // The counter-check: had the library signed only up to the first zero byte, this shortened
    // text would verify.
    EXPECT_FALSE(zttest::OpensslSm2Verify(key.sign, "zero", qxtest::sm2RawToDer(rs)));
    EXPECT_FALSE(RawSignData(hse, nullptr, 5, sig, &len));
    EXPECT_FALSE(RawSignData(hse, data.data(), data.size(), sig, nullptr));
}

TEST_F(SessionTest, FailuresAreNotEmptySuccesses) {
    void* hse = Open();
    // No PIN can be had: nothing is signed, and that is no signature of length 0.
    unsigned char buf[256];
    unsigned long len = sizeof buf;
    EXPECT_FALSE(RawSignData(hse, "abc", 3, buf, &len));
    // A false result alone does not tell the caller why, so the failure must also leave a last
    // error.
    EXPECT_NE(WRX_GetLastError(), 0);
    // The certificate is gone: no serial, no certificate.
    ASSERT_EQ(RemoveKey("1"), 0);
    // Set again before each call, so a length changed by the failure before cannot be the reason
    // for the next one.
    len = sizeof buf;
    EXPECT_FALSE(GetSerial(hse, buf, &len));
    len = sizeof buf;
    EXPECT_FALSE(GetSignCert(hse, buf, &len));
}
