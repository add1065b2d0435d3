/*
 * Drives the client side of the server API against a local HTTP server: the tests program a reply
 * for a path, make the call, then compare its return code and outputs with the reply and the
 * recorded request with the arguments. ServerApiTest starts the server and points the
 * configuration at it, ServerClientTest adds an init record with the server's address, and
 * CertExpandTest a client that signs. A reply must be set before the call it serves, and requests
 * cleared before a path is read through onlyBody a second time. The XML and name-table tests need
 * no server.
 */
#include <gtest/gtest.h>

#include <functional>

#include "CertFactory.h"
#include "LocalHttpServer.h"
#include "QXServerApi.h"
#include "QXServerProtocol.h"
#include "QXUtils.h"
#include "TestHome.h"

using qxtest::LocalHttpServer;
using qxtest::RecordedRequest;

namespace {

// Returned when the connection itself fails, so there is neither an HTTP status nor an envelope to
// take a code from.
constexpr int kTransport = 10022;

// Builds the reply text by plain concatenation. data goes in as raw JSON, so a text value must
// bring its own quotes, and msg is not escaped, so it must hold no quote or backslash.
// envelope("null", 5) gives {"errCode":5,"msg":"","data":null}.
std::string envelope(const std::string& data, int errCode = 0, const std::string& msg = "") {
    return "{\"errCode\":" + std::to_string(errCode) + ",\"msg\":\"" + msg + "\",\"data\":" + data + "}";
}

// A text that does not parse is recorded as a failure and printed, but the test runs on with
// whatever value is left in v.
Json::Value parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(WRX_ParseJson(text, v)) << text;
    return v;
}

// gtest builds a new fixture object for each test, so srv starts out with no programmed replies
// and no recorded requests.
class ServerApiTest : public qxtest::HomeTest {
protected:
    void SetUp() override {
        home.setConfig("QXUtils", "LogLevel", "4");
        home.setConfig("QXUtils", "HttpTimeout", "20");
        // Started before the addresses are configured, because they are read from it. A failed
        // start is fatal, and gtest then skips the test body.
        ASSERT_TRUE(srv.start());
        // One address ends in an extra slash and the other does not, so the tests cover joining a
        // path to both forms.
        home.setConfig("QXServerApi", "CertServiceQuery", srv.baseUrl() + "/");
        home.setConfig("QXServerApi", "SealService", srv.baseUrl());
    }
    // The one request made to path; its body parsed.
    Json::Value onlyBody(const std::string& path) {
        auto reqs = srv.requestsTo(path);
        EXPECT_EQ(reqs.size(), 1u) << path;
        // The count check above does not stop the function, so this return keeps reqs[0] from
        // reading an empty vector. Members of the null value read as empty text or 0, and the
        // caller's comparisons then report the missing request.
        if (reqs.empty()) return Json::Value();
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
        return parse(reqs[0].body);
    }
    LocalHttpServer srv;
};

// ---------------------------------------------------------------------------------------
// Certificate-service query
// ---------------------------------------------------------------------------------------

TEST_F(ServerApiTest, CertServiceQuerySendsBothSerialsAndHandsBackTheAnswer) {
    srv.reply(qxserver::kPathCertServiceQuery, 200,
              envelope("{\"transactSource\":\"pdr\",\"serviceEndTime\":4102444800123,\"transactUrl\":\"https://t\","
                       "\"ukeyManageUrl\":\"https://m\",\"ukeyNum\":\"UK1\",\"certSN\":\"AB01\",\"serviceValid\":true}"));
    std::string reply;
    ASSERT_EQ(QXSER_CertServiceQuery("AB01", "UK1", &reply), 0);
    Json::Value body = onlyBody(qxserver::kPathCertServiceQuery);
    EXPECT_EQ(body["certSN"].asString(), "AB01");
    EXPECT_EQ(body["ukeySN"].asString(), "UK1");

    // The fields of data stand at the top level of the returned text, not below a data member as
    // they do in the envelope.
    Json::Value v = parse(reply);
    ASSERT_TRUE(v.isObject());
    EXPECT_EQ(v["transactSource"].asString(), "pdr");
    ASSERT_TRUE(v["serviceEndTime"].isInt64());  // milliseconds beyond 32 bits survive
    EXPECT_EQ(v["serviceEndTime"].asInt64(), 4102444800123LL);
    EXPECT_TRUE(v["serviceValid"].asBool());
    EXPECT_EQ(v["ukeyManageUrl"].asString(), "https://m");

    // Null serials are sent as empty texts.
    srv.clearRequests();
    // The reply programmed at the start still serves this call; clearRequests only drops the
    // recorded requests, so that onlyBody again finds exactly one.
    ASSERT_EQ(QXSER_CertServiceQuery(nullptr, nullptr, &reply), 0);
    body = onlyBody(qxserver::kPathCertServiceQuery);
    // Compared as a JSON value, not through asString, because a missing or null member would also
    // read as empty text. This shows that the member is really sent.
    EXPECT_EQ(body["certSN"], Json::Value(""));
    EXPECT_EQ(body["ukeySN"], Json::Value(""));
    // Unlike the serials, the output pointer is required.
    EXPECT_EQ(QXSER_CertServiceQuery("A", "B", nullptr), QX_ERR_PARAM);
}

// Pins how an answer becomes a return code. A non-zero errCode is returned as it is, with msg as
// the last-error text, and an absent one counts as 0; success also needs data to be an object. A
// readable envelope outranks the HTTP status: 403 with errCode 32101 gives 32101, while 500 with
// plain text gives QXSER_ERR_HTTP_STATUS.
TEST_F(ServerApiTest, ReplyEnvelopeRules) {
    // The row with errCode 4294967296 is 2^32, which cut to 32 bits would be 0. Its data is a
    // valid object, so a truncating reader would report success.
    struct Case {
        const char* what;
        int status;
        std::string body;
        int want;
        const char* lastText;  // expected last-error text, or null
    } cases[] = {
        {"service error", 200, envelope("null", 32004, "not managed"), 32004, "not managed"},
        {"service error without msg", 200, envelope("null", 5), 5, nullptr},
        {"absent errCode is success", 200, "{\"data\":{\"transactSource\":\"x\"}}", 0, nullptr},
        {"not JSON", 200, "<html>oops</html>", QX_ERR_JSON, nullptr},
        {"not an object", 200, "[1,2]", QX_ERR_JSON, nullptr},
        {"errCode not an integer", 200, "{\"errCode\":\"0\",\"data\":{}}", QX_ERR_JSON, nullptr},
        {"errCode beyond 32 bits", 200, "{\"errCode\":4294967296,\"data\":{}}", QX_ERR_JSON, nullptr},
        {"data not an object", 200, envelope("\"text\""), QX_ERR_JSON, nullptr},
        {"data missing", 200, "{\"errCode\":0}", QX_ERR_JSON, nullptr},
        {"HTTP error, no envelope", 500, "Internal Server Error", QXSER_ERR_HTTP_STATUS, "HTTP status 500"},
        {"HTTP error with envelope", 403, envelope("null", 32001 + 100, "denied"), 32101, "denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        srv.reply(qxserver::kPathCertServiceQuery, c.status, c.body);
        // A recognisable start value, so that the failing rows can show the output is written only
        // on success.
        std::string reply = "untouched";
        EXPECT_EQ(QXSER_CertServiceQuery("AB", "", &reply), c.want);
        if (c.want != 0) {
            EXPECT_EQ(reply, "untouched");
            std::string text;
            // The last error carries the same code as the return value. It is read only for
            // failing rows; nothing is claimed about it after a success.
            EXPECT_EQ(WRX_GetLastError(text), c.want);
            // A null lastText leaves the wording open and pins the code alone.
            if (c.lastText) {
                EXPECT_EQ(text, c.lastText);
            }
        }
    }
}

TEST_F(ServerApiTest, RefusedConnectionGivesTheTransportCode) {
    // Replaces the address from SetUp with a port on which nothing listens, so the connection is
    // refused although srv is running.
    home.setConfig("QXServerApi", "CertServiceQuery",
                   "http://127.0.0.1:" + std::to_string(LocalHttpServer::closedPort()));
    std::string reply;
    EXPECT_EQ(QXSER_CertServiceQuery("AB", "", &reply), kTransport);
    std::string text;
    EXPECT_EQ(WRX_GetLastError(text), kTransport);
    EXPECT_FALSE(text.empty());
}

TEST_F(ServerApiTest, MissingBaseAddressMakesNoRequest) {
    // Overwrites the whole file, which drops both service addresses that SetUp stored. The reload
    // then makes the library take up the new content.
    home.write("config.ini", "[QXUtils]\nLogLevel=4\n");
    WRX_ReloadConfig();
    std::vector<_seal_Info_s> seals;
    std::string reply;
    // The lambdas bring calls with different parameters to one int() form, so a single loop can
    // check them. They capture reply and seals by reference, which lets the check after the loop
    // see anything a call appended.
    const std::pair<const char*, std::function<int()>> calls[] = {
        {"query", [&] { return QXSER_CertServiceQuery("A", "B", &reply); }},
        {"record", [&] { return QXSER_UploadRecord(1, "{}"); }},
        {"event", [&] { return QX_UKeyEventUpload("U", "C", "N", 1); }},
        {"jmd", [&] { return QX_GetSealListByCert_JMD("MIIB", "U", 0, seals); }},
        {"rdl", [&] { return QX_GetSealListByRDL("MIIB", "U", "1.2", "MTI=", "", 0, seals, false); }},
    };
    for (const auto& c : calls) EXPECT_EQ(c.second(), QXSER_ERR_NOT_CONFIGURED) << c.first;
    // The server is still listening, so a count of 0 shows that the calls gave up before sending
    // anything to it.
    EXPECT_EQ(srv.requestCount(), 0u);
    EXPECT_TRUE(seals.empty());
}

// ---------------------------------------------------------------------------------------
// Signing records and token events
// ---------------------------------------------------------------------------------------

TEST_F(ServerApiTest, UploadRecordCarriesTheRecordAsJson) {
    // Null data is enough for an upload, which has no output to fill from it.
    srv.reply(qxserver::kPathSignRecord, 200, envelope("null"));
    const std::string record =
        "{\"signRecord\":{\"certSN\":\"AB\",\"signData\":[{\"hashB64\":\"NULL\"}]},\"extendData\":{\"FunctionName\":\"F\"}}";
    ASSERT_EQ(QXSER_UploadRecord(1, record), 0);
    Json::Value body = onlyBody(qxserver::kPathSignRecord);
    EXPECT_EQ(body["recordType"].asInt(), 1);
    // The record travels as a nested JSON object, not as a quoted string. Comparing parsed values
    // leaves spacing and member order out of it.
    EXPECT_EQ(body["record"], parse(record));

    // A second reply for the same path replaces the first one.
    srv.reply(qxserver::kPathSignRecord, 200, envelope("null", 40001, "quota"));
    EXPECT_EQ(QXSER_UploadRecord(1, record), 40001);

    srv.clearRequests();
    // The record is parsed before anything is sent, so broken JSON is reported as a bad parameter
    // and no request goes out.
    EXPECT_EQ(QXSER_UploadRecord(1, "{broken"), QX_ERR_PARAM);
    EXPECT_EQ(srv.requestCount(), 0u);
}

TEST_F(ServerApiTest, TokenEventUpload) {
    srv.reply(qxserver::kPathUKeyEvent, 200, envelope("null"));
    // Read before the call to give a lower bound for the time in the body, which therefore has to
    // use the same clock and unit as WRX_GetCurTime.
    int64_t before = WRX_GetCurTime();
    // The name is non-ASCII UTF-8 and has to come through the JSON body byte for byte.
    ASSERT_EQ(QX_UKeyEventUpload("UK-9", "CERT01", "\xE5\xBC\xA0\xE4\xB8\x89", 2), 0);
    Json::Value body = onlyBody(qxserver::kPathUKeyEvent);
    EXPECT_EQ(body["ukeySN"].asString(), "UK-9");
    EXPECT_EQ(body["certSN"].asString(), "CERT01");
    EXPECT_EQ(body["certName"].asString(), "\xE5\xBC\xA0\xE4\xB8\x89");
    EXPECT_EQ(body["event"].asInt(), 2);
    EXPECT_GE(body["time"].asInt64(), before);
}

// ---------------------------------------------------------------------------------------
// Seal lists
// ---------------------------------------------------------------------------------------

const char* kTwoSeals =
    "{\"seals\":[{\"sealDataB64\":\"U0VBTA==\",\"esID\":\"ES1\",\"name\":\"Contract seal\",\"imageData\":\"iVBO\","
    "\"imageType\":\"png\",\"width\":151,\"height\":151,\"type\":3,\"sealDataType\":1,\"sealVersion\":\"GMV4\","
    "\"ownerName\":\"QX Test\",\"startTime\":\"2024-01-01\",\"endTime\":\"2030-01-01\",\"status\":1},"
    "{\"name\":\"Second\",\"width\":\"wide\",\"type\":4}]}";

TEST_F(ServerApiTest, SealListByCertRequestAndMapping) {
    srv.reply(qxserver::kPathSealsByCert, 200, envelope(kTwoSeals));
    // The vector starts with one record, so replacing the content can be told from appending to
    // it.
    std::vector<_seal_Info_s> seals(1);
    seals[0].name = "already there";
    ASSERT_EQ(QX_GetSealListByCert_JMD("MIIBcert", "UK1", 1004, seals), 0);
    Json::Value body = onlyBody(qxserver::kPathSealsByCert);
    EXPECT_EQ(body["signCert"].asString(), "MIIBcert");
    EXPECT_EQ(body["ukeySN"].asString(), "UK1");
    EXPECT_EQ(body["sealType"].asInt(), 1004);

    ASSERT_EQ(seals.size(), 3u);  // appended after what was there
    EXPECT_EQ(seals[0].name, "already there");
    const _seal_Info_s& a = seals[1];
    EXPECT_EQ(a.sealDataB64, "U0VBTA==");
    EXPECT_EQ(a.esID, "ES1");
    EXPECT_EQ(a.name, "Contract seal");
    EXPECT_EQ(a.imageData, "iVBO");
    EXPECT_EQ(a.imageType, "png");
    EXPECT_EQ(a.width, 151);
    EXPECT_EQ(a.height, 151);
    EXPECT_EQ(a.type, 3);
    EXPECT_EQ(a.sealDataType, 1);
    EXPECT_EQ(a.sealVersion, "GMV4");
    // The owner, the two dates and the status have no fields of their own names here: they land in
    // serverText1 to serverText3 and serverValue1.
    EXPECT_EQ(a.serverText1, "QX Test");
    EXPECT_EQ(a.serverText2, "2024-01-01");
    EXPECT_EQ(a.serverText3, "2030-01-01");
    EXPECT_EQ(a.serverValue1, 1);
    EXPECT_EQ(a.serverValue4, 1);
    const _seal_Info_s& b = seals[2];  // a member of the wrong type keeps the default
    EXPECT_EQ(b.name, "Second");
    EXPECT_EQ(b.width, 0);
    // type comes after the unusable width in the same element and is still read, so a bad member
    // costs only itself.
    EXPECT_EQ(b.type, 4);
    EXPECT_EQ(b.sealDataType, 0);
}

TEST_F(ServerApiTest, SealListByRdlRequestShapes) {
    srv.reply(qxserver::kPathSealsByRdl, 200, envelope(kTwoSeals));
    std::vector<_seal_Info_s> seals;
    // A certificate object asking with its time signature (KMW token).
    ASSERT_EQ(QX_GetSealListByRDL("MIIBcert", "UK1", "1.2.156.10197.1.501", "MTcwMDAwMDAwMA==", "c2ln", 1, seals, true), 0);
    // Both elements of kTwoSeals arrive. The vector is not cleared before the second call below,
    // which brings it to 4.
    EXPECT_EQ(seals.size(), 2u);
    Json::Value body = onlyBody(qxserver::kPathSealsByRdl);
    EXPECT_EQ(body["signCert"].asString(), "MIIBcert");
    EXPECT_EQ(body["ukeySN"].asString(), "UK1");
    EXPECT_EQ(body["signAlgOid"].asString(), "1.2.156.10197.1.501");
    EXPECT_EQ(body["time"].asString(), "MTcwMDAwMDAwMA==");
    EXPECT_EQ(body["timeSign"].asString(), "c2ln");
    EXPECT_EQ(body["kmw"].asInt(), 1);
    EXPECT_TRUE(body["withSignature"].asBool());

    // The seal export: no signature, flag 0.
    srv.clearRequests();
    ASSERT_EQ(QX_GetSealListByRDL("MIIBcert", "UK1", "1.2.840.113549.1.1.11", "MTc=", "", 0, seals, false), 0);
    body = onlyBody(qxserver::kPathSealsByRdl);
    // An empty signature leaves the member out altogether, unlike the null serials of the
    // certificate query, which are sent as empty texts.
    EXPECT_FALSE(body.isMember("timeSign"));
    EXPECT_EQ(body["kmw"].asInt(), 0);
    EXPECT_FALSE(body["withSignature"].asBool());
    EXPECT_EQ(seals.size(), 4u);
}

// Separates answers that mean no seals from malformed ones. Null data or a missing seals member
// succeeds with nothing added, whereas the certificate query refuses an answer without data. One
// bad element spoils the whole list: the row with a valid first element still appends nothing, so
// the elements must all be checked before the caller's vector is touched.
TEST_F(ServerApiTest, SealListAnswersThatAppendNothing) {
    struct Case {
        const char* what;
        std::string data;
        int want;
    } cases[] = {
        {"empty list", "{\"seals\":[]}", 0},
        {"null data", "null", 0},
        {"no seals member", "{}", 0},
        {"seals not an array", "{\"seals\":{\"name\":\"x\"}}", QX_ERR_JSON},
        {"an element not an object", "{\"seals\":[{\"name\":\"ok\"},\"<Seal/>\"]}", QX_ERR_JSON},
        {"data an array", "[{\"name\":\"x\"}]", QX_ERR_JSON},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        srv.reply(qxserver::kPathSealsByCert, 200, envelope(c.data));
        // Two records in advance, so both a cleared vector and an added record would change the
        // size.
        std::vector<_seal_Info_s> seals(2);
        EXPECT_EQ(QX_GetSealListByCert_JMD("MIIB", "U", 0, seals), c.want);
        EXPECT_EQ(seals.size(), 2u);
    }
    srv.clearRequests();
    std::vector<_seal_Info_s> seals;
    // An empty certificate is refused before sending. The requests of the table were cleared
    // above, so the count of 0 speaks for these two calls alone.
    EXPECT_EQ(QX_GetSealListByCert_JMD("", "U", 0, seals), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(QX_GetSealListByRDL("", "U", "1.2", "MTI=", "", 0, seals, false), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(srv.requestCount(), 0u);
}

// ---------------------------------------------------------------------------------------
// XML seal description
// ---------------------------------------------------------------------------------------

// The element as the seal export writes it (no whitespace, "Heigth").
std::string sealXml(const std::string& name, const std::string& w, const std::string& h, const std::string& data) {
    // The values go in without escaping. The ampersand and markup cases depend on that, as does
    // the row with an empty height.
    return "<Seal><Name>" + name + "</Name><OwnerName>QX Test</OwnerName><Type>3</Type><Width>" + w +
           "</Width><Heigth>" + h + "</Heigth><Data>" + data + "</Data></Seal>";
}

TEST(PraseXMLSeal, ReadsTheElementTheSealExportWrites) {
    _seal_Info_s s;
    ASSERT_EQ(QX_PraseXMLSeal(sealXml("\xE5\x90\x88\xE5\x90\x8C\xE7\xAB\xA0", "151", "113", "iVBORw0KGgo="), s), 0);
    EXPECT_EQ(s.name, "\xE5\x90\x88\xE5\x90\x8C\xE7\xAB\xA0");
    EXPECT_EQ(s.serverText1, "QX Test");
    EXPECT_EQ(s.type, 3);
    EXPECT_EQ(s.width, 151);
    EXPECT_EQ(s.height, 113);
    EXPECT_EQ(s.imageData, "iVBORw0KGgo=");
    // No tag supplies this field, so it stays 0.
    EXPECT_EQ(s.sealDataType, 0);
    // Nothing in the element holds this 1, so it is not read from the XML.
    EXPECT_EQ(s.serverValue4, 1);

    // The second form has an XML declaration, line breaks between elements, the tag spelled Height
    // and the optional elements. Both spellings of the height tag must keep working.
    _seal_Info_s t;
    ASSERT_EQ(QX_PraseXMLSeal("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Seal>\n  <Name>N</Name>\n  <Height> 40 </Height>"
                              "<EsID>ES-7</EsID><ImageType>png</ImageType><SealData>MIIB</SealData><Data>AAAA</Data>\n</Seal>",
                              t),
              0);
    // Blanks around a number are dropped, so " 40 " reads as 40; other stray characters, as in
    // "12px" below, make the element invalid.
    EXPECT_EQ(t.height, 40);
    EXPECT_EQ(t.esID, "ES-7");
    EXPECT_EQ(t.imageType, "png");
    EXPECT_EQ(t.sealDataB64, "MIIB");

    // The seal export inserts names unescaped; a bare ampersand still reads back.
    _seal_Info_s u;
    ASSERT_EQ(QX_PraseXMLSeal(sealXml("A & B", "1", "1", "AA"), u), 0);
    // A bare ampersand is not well-formed XML, so the reader has to tolerate it. The tolerance
    // ends there: a tag inside a name is refused in the next test.
    EXPECT_EQ(u.name, "A & B");
}

TEST(PraseXMLSeal, RefusesWhatIsNotOneSealAndLeavesTheRecord) {
    // The SealList row wraps a complete Seal, so it fails on its root element alone. 99999999999
    // is above 2147483647, the largest 32-bit int, and must be refused, not wrapped.
    struct Case {
        const char* what;
        std::string xml;
    } cases[] = {
        {"raw seal Base64", "MIIEpDCCA4ygAwIBAgIQ"},
        {"empty", ""},
        {"broken XML", "<Seal><Name>N</Name><Data>AA</Data>"},
        {"seal list root", "<SealList>" + sealXml("N", "1", "1", "AA") + "</SealList>"},
        {"no Name", "<Seal><Type>3</Type><Data>AA</Data></Seal>"},
        {"empty Name", "<Seal><Name></Name><Data>AA</Data></Seal>"},
        {"no Data", "<Seal><Name>N</Name><Width>1</Width></Seal>"},
        {"width not a number", sealXml("N", "12px", "1", "AA")},
        {"height empty", sealXml("N", "1", "", "AA")},
        {"width beyond 32 bits", sealXml("N", "99999999999", "1", "AA")},
        {"markup in a text", sealXml("A <b> B", "1", "1", "AA")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        _seal_Info_s s;
        // Filled in advance, so that a partly written record shows up.
        s.name = "before";
        s.width = 9;
        // Only a non-zero code is demanded; which one is left open.
        EXPECT_NE(QX_PraseXMLSeal(c.xml, s), 0);
        EXPECT_EQ(s.name, "before");
        EXPECT_EQ(s.width, 9);
        // In the row without a Name, Data is readable, so a parser that filled the record as it
        // went along would leave "AA" here.
        EXPECT_TRUE(s.imageData.empty());
    }
}

// Names match without regard to case, and the flag decides which of them are accepted: CertExpand
// gives 7 with flag 0 or 1 but is refused with 2, and CloudCheck, accepted with 0 and 2, is
// refused with 9. A number given as text is not a name.
TEST(ServerTypeByStr, NameTable) {
    struct Case {
        const char* name;
        int flag;
        int want;  // -1: not mapped
    } cases[] = {
        {"CertService", 2, 1}, {"cloudcheck", 2, 2},  {"CLOUDCHECK", 0, 2}, {"CertExpand", 1, 7},
        {"CertExpand", 0, 7},  {"CertExpand", 2, -1}, {"SealService", 0, 3}, {"SealService", 2, -1},
        {"", 2, -1},           {"7", 0, -1},          {"Unknown", 0, -1},   {"CloudCheck", 9, -1},
    };
    for (const auto& c : cases) {
        // -5 is neither a mapped type nor the table's -1 marker, so an output written on failure
        // would be noticed.
        int type = -5;
        int rc = QX_GetServerTypeByStr(c.name, type, c.flag);
        if (c.want < 0) {
            EXPECT_NE(rc, 0) << c.name << " " << c.flag;
            EXPECT_EQ(type, -5);
        } else {
            EXPECT_EQ(rc, 0) << c.name << " " << c.flag;
            EXPECT_EQ(type, c.want) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Clients
// ---------------------------------------------------------------------------------------

class ServerClientTest : public ServerApiTest {
protected:
    // Takes the port from srv, so it may only be called once the server has started. appId and
    // appSecret stay empty, and a client initialised from this record sends unsigned requests.
    _init_Info_s info(int type) {
        _init_Info_s i;
        i.serverType = type;
        i.ip = "http://127.0.0.1";
        i.port = srv.port();
        return i;
    }
};

TEST_F(ServerClientTest, InitNeedsAnAddress) {
    // The defaults are pinned first because the refusals below depend on a fresh record having no
    // address.
    _init_Info_s fresh;
    EXPECT_EQ(fresh.serverType, 0);
    EXPECT_EQ(fresh.port, 0);
    EXPECT_EQ(fresh.value6, 0);
    EXPECT_TRUE(fresh.appSecret.empty());

    CCloudCheckCert check;
    EXPECT_FALSE(check.IsInit());
    EXPECT_EQ(check.CheckCert("MIIB"), QXSER_ERR_NOT_INIT);
    EXPECT_EQ(check.Init(fresh), QXSER_ERR_NOT_CONFIGURED);
    EXPECT_FALSE(check.IsInit());

    CECertExpand expand;
    EXPECT_NE(expand.Init(fresh), 0);
    // The outputs start with values that a reset to false or 0 would change, so the checks after
    // the calls show that an uninitialised client writes none of them.
    bool available = true;
    long task = 3, req = 4;
    std::string t1, t2, t3, t4;
    int status = 9;
    EXPECT_EQ(expand.CheckServiceRequest("UK", available), QXSER_ERR_NOT_INIT);
    EXPECT_EQ(expand.SendExpandRequest("UK", "{}", task, req), QXSER_ERR_NOT_INIT);
    EXPECT_EQ(expand.GetDoubleCertRequest(1, t1, t2, t3, t4, status), QXSER_ERR_NOT_INIT);
    EXPECT_EQ(expand.UploadFinish(1, 2, "E", "S", "UK"), QXSER_ERR_NOT_INIT);
    EXPECT_TRUE(available);
    EXPECT_EQ(task, 3);
    EXPECT_EQ(status, 9);
    EXPECT_EQ(srv.requestCount(), 0u);

    // A working init followed by one without an address leaves the client uninitialised.
    ASSERT_EQ(check.Init(info(2)), 0);
    EXPECT_TRUE(check.IsInit());
    EXPECT_NE(check.Init(fresh), 0);
    EXPECT_FALSE(check.IsInit());
}

TEST_F(ServerClientTest, CloudCheckPassesTheServiceAnswerOn) {
    int type = 0;
    // The type is looked up, not written out, which ties the name table to the client: CloudCheck
    // with flag 2 gives 2, and that number comes back as serverType in the request body.
    ASSERT_EQ(QX_GetServerTypeByStr("CloudCheck", type, 2), 0);
    CCloudCheckCert check;
    ASSERT_EQ(check.Init(info(type)), 0);
    struct Case {
        int errCode;
    } cases[] = {{0}, {32010}, {32011}};
    for (const auto& c : cases) {
        srv.clearRequests();
        srv.reply(qxserver::kPathCloudCheck, 200, envelope("null", c.errCode, c.errCode ? "expired" : ""));
        // The service's errCode is the return value, unchanged. The caller can thus tell 32010
        // from 32011.
        EXPECT_EQ(check.CheckCert("MIIBcert"), c.errCode);
        Json::Value body = onlyBody(qxserver::kPathCloudCheck);
        EXPECT_EQ(body["certB64"].asString(), "MIIBcert");
        EXPECT_EQ(body["serverType"].asInt(), 2);
    }
    EXPECT_EQ(check.CheckCert(""), QX_ERR_EMPTY_PARAM);
}

// Adds an application id and a secret to the init record, which makes the client sign its
// requests. Tests of unsigned calls therefore use ServerClientTest and a client of their own.
class CertExpandTest : public ServerClientTest {
protected:
    void SetUp() override {
        // The base part runs first, because info() needs the port of the running server.
        ServerClientTest::SetUp();
        _init_Info_s i = info(7);
        i.appId = "app-renew";
        i.appSecret = kSecret;
        ASSERT_EQ(expand.Init(i), 0);
        ASSERT_TRUE(expand.IsInit());
    }
    // Checks that a signature is present without recomputing it, then searches the header values
    // and the body for the secret, which must never travel itself.
    void expectSigned(const RecordedRequest& r) {
        EXPECT_EQ(r.header("X-QX-AppId"), "app-renew");
        EXPECT_FALSE(r.header("X-QX-Signature").empty());
        for (const auto& h : r.headers) EXPECT_EQ(h.second.find(kSecret), std::string::npos) << h.first;
        EXPECT_EQ(r.body.find(kSecret), std::string::npos);
    }
    static constexpr const char* kSecret = "RENEW-SECRET-42";
    CECertExpand expand;
};

TEST_F(CertExpandTest, CheckAndSendRequest) {
    srv.reply(qxserver::kPathExpandCheck, 200, envelope("{\"available\":true}"));
    // Starts as false, so the true checked below can only come from the reply.
    bool available = false;
    ASSERT_EQ(expand.CheckServiceRequest("UK-1", available), 0);
    EXPECT_TRUE(available);
    auto reqs = srv.requestsTo(qxserver::kPathExpandCheck);
    ASSERT_EQ(reqs.size(), 1u);
    expectSigned(reqs[0]);
    EXPECT_EQ(parse(reqs[0].body)["ukeySN"].asString(), "UK-1");

    // A text in place of a boolean is refused, not interpreted, and the output keeps its earlier
    // value.
    srv.reply(qxserver::kPathExpandCheck, 200, envelope("{\"available\":\"yes\"}"));
    available = true;
    EXPECT_EQ(expand.CheckServiceRequest("UK-1", available), QX_ERR_JSON);
    EXPECT_TRUE(available);

    srv.reply(qxserver::kPathExpandRequest, 200, envelope("{\"taskNo\":5000000001,\"requestNo\":77}"));
    long task = 0, req = 0;
    const std::string request = "{\"csrB64\":\"MIICsr\",\"pkB64\":\"MIIpk\"}";
    ASSERT_EQ(expand.SendExpandRequest("UK-1", request, task, req), 0);
    // 5000000001 is above 2^32; cut to 32 bits it would be 705032705.
    EXPECT_EQ(task, 5000000001L);
    EXPECT_EQ(req, 77L);
    reqs = srv.requestsTo(qxserver::kPathExpandRequest);
    ASSERT_EQ(reqs.size(), 1u);
    expectSigned(reqs[0]);
    Json::Value body = parse(reqs[0].body);
    EXPECT_EQ(body["ukeySN"].asString(), "UK-1");
    // The request text is embedded as a JSON object, in the same way as a signing record.
    EXPECT_EQ(body["request"], parse(request));

    // The reply has a taskNo but no requestNo. The two are delivered together or not at all, so
    // the 1 must not reach task.
    srv.reply(qxserver::kPathExpandRequest, 200, envelope("{\"taskNo\":1}"));
    task = req = -1;
    EXPECT_EQ(expand.SendExpandRequest("UK-1", request, task, req), QX_ERR_JSON);
    EXPECT_EQ(task, -1);
    EXPECT_EQ(expand.SendExpandRequest("UK-1", "", task, req), QX_ERR_EMPTY_PARAM);
}

TEST_F(CertExpandTest, DoubleCertTextsComeInTheOrderTheImportNeeds) {
    // Real certificates are needed because the call checks the texts before handing them out, as
    // the refused answers below show.
    qxtest::CertSpec spec;
    spec.keyType = qxtest::KeyType::EC_P256;
    qxtest::TestCert enc = qxtest::makeCert(spec);
    qxtest::TestCert sign = qxtest::makeCert(spec);
    srv.reply(qxserver::kPathExpandResult, 200,
              envelope("{\"status\":1,\"encCert\":\"" + enc.b64() + "\",\"signCert\":\"" + sign.b64() +
                       "\",\"encKeyPair\":\"KEYPAIR-B64\"}"));
    // t3 starts non-empty, so the check for empty text proves that the call clears it.
    std::string t1, t2, t3 = "x", t4;
    int status = -1;
    ASSERT_EQ(expand.GetDoubleCertRequest(77, t1, t2, t3, t4, status), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(t1, enc.b64());   // first: encryption certificate
    EXPECT_EQ(t2, sign.b64());  // second: signing certificate
    EXPECT_EQ(t3, "");
    EXPECT_EQ(t4, "KEYPAIR-B64");  // fourth: the escrowed encryption key pair
    auto reqs = srv.requestsTo(qxserver::kPathExpandResult);
    ASSERT_EQ(reqs.size(), 1u);
    expectSigned(reqs[0]);
    EXPECT_EQ(parse(reqs[0].body)["requestNo"].asInt64(), 77);
    // The key pair is handed to the caller but must not be written to the log.
    EXPECT_EQ(WRX_ReadAll(QX_GetLogFilePath()).find("KEYPAIR-B64"), std::string::npos);

    // Pending: no certificates yet.
    srv.reply(qxserver::kPathExpandResult, 200, envelope("{\"status\":0}"));
    ASSERT_EQ(expand.GetDoubleCertRequest(77, t1, t2, t3, t4, status), 0);
    EXPECT_EQ(status, 0);
    // t2 still held the certificate from the call before, so the empty text shows that a pending
    // answer clears it.
    EXPECT_EQ(t2, "");

    // A ready answer without real certificates is refused and changes nothing.
    struct Case {
        const char* what;
        std::string data;
        int want;
    } bad[] = {
        {"sign cert missing", "{\"status\":1,\"encCert\":\"" + enc.b64() + "\"}", QX_ERR_NOT_CERT},
        {"sign cert not a cert", "{\"status\":1,\"signCert\":\"bm90IGEgY2VydA==\"}", QX_ERR_NOT_CERT},
        {"enc cert not a cert", "{\"status\":1,\"signCert\":\"" + sign.b64() + "\",\"encCert\":\"%%%\"}",
         QX_ERR_NOT_CERT},
        {"status unknown", "{\"status\":4}", QX_ERR_JSON},
        {"status missing", "{\"signCert\":\"" + sign.b64() + "\"}", QX_ERR_JSON},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        srv.reply(qxserver::kPathExpandResult, 200, envelope(c.data));
        std::string a = "A", b = "B", d = "D", e = "E";
        int st = 9;
        EXPECT_EQ(expand.GetDoubleCertRequest(77, a, b, d, e, st), c.want);
        // Joining the four texts checks in one comparison that none was changed or swapped.
        EXPECT_EQ(a + b + d + e, "ABDE");
        EXPECT_EQ(st, 9);
    }
}

TEST_F(CertExpandTest, UploadFinish) {
    srv.reply(qxserver::kPathExpandFinish, 200, envelope("null"));
    // "ENC" and "SIGN" are not certificates: this call passes the texts on without the check that
    // GetDoubleCertRequest makes.
    ASSERT_EQ(expand.UploadFinish(5000000001L, 77, "ENC", "SIGN", "UK-1"), 0);
    auto reqs = srv.requestsTo(qxserver::kPathExpandFinish);
    ASSERT_EQ(reqs.size(), 1u);
    expectSigned(reqs[0]);
    Json::Value body = parse(reqs[0].body);
    EXPECT_EQ(body["taskNo"].asInt64(), 5000000001LL);
    EXPECT_EQ(body["requestNo"].asInt64(), 77);
    EXPECT_EQ(body["encCert"].asString(), "ENC");
    EXPECT_EQ(body["signCert"].asString(), "SIGN");
    EXPECT_EQ(body["ukeySN"].asString(), "UK-1");
    EXPECT_EQ(WRX_ReadAll(QX_GetLogFilePath()).find(kSecret), std::string::npos);
}

TEST_F(ServerClientTest, NoAppIdMeansNoSignatureHeaders) {
    CECertExpand e;
    ASSERT_EQ(e.Init(info(7)), 0);
    srv.reply(qxserver::kPathExpandCheck, 200, envelope("{\"available\":false}"));
    // Starts as true, so that the false has to come from the reply.
    bool available = true;
    ASSERT_EQ(e.CheckServiceRequest("UK", available), 0);
    EXPECT_FALSE(available);
    auto reqs = srv.requestsTo(qxserver::kPathExpandCheck);
    ASSERT_EQ(reqs.size(), 1u);
    // With no appId the request still goes out and is answered, only without a signature.
    EXPECT_EQ(reqs[0].header("X-QX-Signature"), "");
}

}  // namespace
