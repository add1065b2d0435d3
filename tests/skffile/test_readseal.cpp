// SKF_ReadSeal: the seal list of a token the application connected itself, as XML, with
// the size-query-then-copy protocol and the caller's device handle left as it was.
#include "SkfFileFixture.h"

#include <cstdint>

#include <tinyxml2.h>

#include "LocalHttpServer.h"
#include "QXErrorCodes.h"
#include "QXSKFReadSeal.h"
#include "QXUtils.h"

using namespace skffile;

namespace {

const char kByRdl[] = "/v3/seals/by-rdl";
const char kHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><SealList>";

// Wraps the seals in the success form of the service's reply: errCode 0 and the list under
// data.seals. An empty array stays an array.
std::string sealsReply(const Json::Value& seals) {
    Json::Value reply(Json::objectValue);
    reply["errCode"] = 0;
    reply["data"]["seals"] = seals;
    return WRX_JsonWrite(reply);
}

// The type is fixed at 1 in the service's numbering; the XML shows it as 3.
Json::Value seal(const std::string& name, int w, int h, const std::string& data) {
    Json::Value s(Json::objectValue);
    s["name"] = name;
    s["width"] = w;
    s["height"] = h;
    s["imageData"] = data;
    s["type"] = 1;
    return s;
}

// A local HTTP server plays the seal service, and dev is a device the test connects itself, as an
// application would before it calls SKF_ReadSeal.
class ReadSealTest : public SkfFileTest {
protected:
    void SetUp() override {
        SkfFileTest::SetUp();
        // The server has to run before its address can go into the configuration two lines below.
        ASSERT_TRUE(server.start());
        home.setConfig("QXServerApi", "SealService", server.baseUrl());
        setting("GMSKFName", "softskf.so");
        // The owner's name carries the markup characters.
        certs = provision("RS-1", {skfcert::AppSpec{"App", {skfcert::ConSpec{"Con & <Co>"}}}});
        ASSERT_EQ(d.SKF_ConnectDev("RS-1", &dev), SAR_OK);
        // Forgets the driver calls of the set-up, so later counts start with the test's own.
        clearCalls();
    }
    void TearDown() override {
        // dev is still null if the set-up stopped before connecting. The device is released before
        // the base class takes its own things down.
        if (dev) d.SKF_DisConnectDev(dev);
        SkfFileTest::TearDown();
    }
    // SKF_ReadSeal takes the handle as a long, so the pointer is converted by way of intptr_t.
    // This keeps the whole value where long is as wide as a pointer, as on 64-bit Linux.
    long handle() const { return static_cast<long>(reinterpret_cast<intptr_t>(dev)); }
    // Size query, then a copy into a buffer of exactly that size.
    int readSeal(long h, std::string& xml) {
        int len = 0;
        int rc = SKF_ReadSeal(h, nullptr, &len);
        if (rc != 0) return rc;
        // The buffer is filled with a byte other than zero, so the terminator found below must
        // have been written by the call.
        std::string buf(static_cast<size_t>(len), '\x7f');
        int size = len;
        // size goes in as the capacity of the buffer and comes back as the length of the text
        // without its terminator, one less than the query gave.
        rc = SKF_ReadSeal(h, &buf[0], &size);
        if (rc != 0) return rc;
        // EXPECT is used because the ASSERT macros need a function that returns void.
        EXPECT_EQ(size, len - 1);
        EXPECT_EQ(buf[static_cast<size_t>(size)], '\0');
        xml = buf.substr(0, static_cast<size_t>(size));
        return 0;
    }

    qxtest::LocalHttpServer server;
    std::map<std::string, ConCerts> certs;
    // A test may connect another token here, but must disconnect the old device first; TearDown
    // closes the one held last.
    DEVHANDLE dev = nullptr;
};

}  // namespace

TEST_F(ReadSealTest, XmlListsTheSealsWithTheirTextsEscaped) {
    Json::Value seals(Json::arrayValue);
    // The name has the three characters that need escaping in element text. The quotation marks
    // may stay as they are there.
    seals.append(seal("Round <&> \"1\"", 151, 113, "aW1n"));
    seals.append(seal("plain", 1, 2, "ZGF0YQ=="));
    server.reply(kByRdl, 200, sealsReply(seals));
    std::string xml;
    ASSERT_EQ(readSeal(handle(), xml), 0);
    // "Heigth" is the element name as callers receive it, so the spelling is part of the format
    // and the lookup below uses it too.
    EXPECT_EQ(xml, std::string(kHead) +
                       "<Seal><Name>Round &lt;&amp;&gt; \"1\"</Name><OwnerName>Holder Con &amp; &lt;Co&gt;</OwnerName>"
                       "<Type>3</Type><Width>151</Width><Heigth>113</Heigth><Data>aW1n</Data></Seal>"
                       "<Seal><Name>plain</Name><OwnerName>Holder Con &amp; &lt;Co&gt;</OwnerName>"
                       "<Type>3</Type><Width>1</Width><Heigth>2</Heigth><Data>ZGF0YQ==</Data></Seal></SealList>");
    // An XML reader gets the texts back as they were.
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* first = doc.FirstChildElement("SealList")->FirstChildElement("Seal");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->FirstChildElement("Name")->GetText(), "Round <&> \"1\"");
    EXPECT_STREQ(first->FirstChildElement("OwnerName")->GetText(), "Holder Con & <Co>");
    EXPECT_STREQ(first->FirstChildElement("Heigth")->GetText(), "113");
    // No third element follows, so the list ends after the two seals.
    EXPECT_EQ(first->NextSiblingElement("Seal")->NextSiblingElement("Seal"), nullptr);
    // One request for the query and the copy together.
    EXPECT_EQ(server.requestsTo(kByRdl).size(), 1u);
}

TEST_F(ReadSealTest, NoSealsGiveAnEmptyList) {
    server.reply(kByRdl, 200, sealsReply(Json::Value(Json::arrayValue)));
    std::string xml;
    // A holder without seals is a success with an empty list, not an error.
    ASSERT_EQ(readSeal(handle(), xml), 0);
    EXPECT_EQ(xml, std::string(kHead) + "</SealList>");
}

TEST_F(ReadSealTest, TheKeptTextIsHandedOutOnce) {
    server.reply(kByRdl, 200, sealsReply(Json::Value(Json::arrayValue)));
    int len = 0;
    ASSERT_EQ(SKF_ReadSeal(handle(), nullptr, &len), 0);
    // Kept in a constant of its own, because len is written again by a later query.
    const int needed = len;
    // The head has 48 characters and the closing tag 11; with the terminator the query must give
    // 60.
    EXPECT_EQ(needed, static_cast<int>(std::string(kHead).size() + std::string("</SealList>").size()) + 1);

    // Too small: nothing copied, the text stays for a retry.
    std::string buf(static_cast<size_t>(needed), '\x7f');
    int size = needed - 1;
    EXPECT_EQ(SKF_ReadSeal(handle(), &buf[0], &size), QX_ERR_BUFFER_SMALL);
    // The refused call replaces the given 59 by the needed 60, so the caller can enlarge the
    // buffer without a new query.
    EXPECT_EQ(size, needed);
    EXPECT_EQ(buf[0], '\x7f');
    size = needed;
    ASSERT_EQ(SKF_ReadSeal(handle(), &buf[0], &size), 0);
    EXPECT_EQ(size, needed - 1);
    // Still one request: the query, the refused copy and the good copy shared one text.
    EXPECT_EQ(server.requestsTo(kByRdl).size(), 1u);

    // Handed out: the next copy builds anew, in one call.
    size = needed;
    ASSERT_EQ(SKF_ReadSeal(handle(), &buf[0], &size), 0);
    EXPECT_EQ(server.requestsTo(kByRdl).size(), 2u);

    // A query for one handle does not serve another.
    DEVHANDLE second = nullptr;
    ASSERT_EQ(d.SKF_ConnectDev("RS-1", &second), SAR_OK);
    ASSERT_EQ(SKF_ReadSeal(handle(), nullptr, &len), 0);
    size = needed;
    ASSERT_EQ(SKF_ReadSeal(static_cast<long>(reinterpret_cast<intptr_t>(second)), &buf[0], &size), 0);
    // Two requests from above, one for the query on the first handle and one for the copy on the
    // second, which must not receive the first one's text.
    EXPECT_EQ(server.requestsTo(kByRdl).size(), 4u);
    // TearDown knows only dev, so this connection is closed here.
    d.SKF_DisConnectDev(second);
}

TEST_F(ReadSealTest, DataFileSetsTheKmwFlag) {
    server.reply(kByRdl, 200, sealsReply(Json::Value(Json::arrayValue)));
    struct Case {
        const char* content;   // nullptr: no file
        int kmw;
    } cases[] = {{nullptr, 0}, {"{\"extensions\":\"kmw\"}", 1}, {"not json", 0}};
    // Advances only for cases with a file, giving RS-KMW-0 and RS-KMW-1; the first case runs on
    // the RS-1 token of the set-up.
    int i = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.content ? tc.content : "(none)");
        if (tc.content) {
            // A token of its own for each content.
            std::string serial = "RS-KMW-" + std::to_string(i++);
            provision(serial);
            putTokenFile(serial, "VortaData", tc.content);
            // The old device is released before dev is overwritten, since no other copy of its
            // handle is kept.
            d.SKF_DisConnectDev(dev);
            ASSERT_EQ(d.SKF_ConnectDev(serial.c_str(), &dev), SAR_OK);
        }
        server.clearRequests();
        std::string xml;
        ASSERT_EQ(readSeal(handle(), xml), 0);
        ASSERT_EQ(server.requestsTo(kByRdl).size(), 1u);
        Json::Value body;
        ASSERT_TRUE(WRX_ParseJson(server.requestsTo(kByRdl)[0].body, body));
        // A data file that is not JSON counts as no flag; it does not make the call fail.
        EXPECT_EQ(body["kmw"].asInt(), tc.kmw);
        EXPECT_FALSE(body["withSignature"].asBool());
        // No signed time is sent here even when kmw is 1, in contrast to GetSeal on a certificate
        // object.
        EXPECT_FALSE(body.isMember("timeSign"));
        // The time travels as Base64 of a decimal number. std::stoll throws on other text, which
        // also fails the test.
        EXPECT_GT(std::stoll(WRX_Base64Decode(body["time"].asString())), 0);
        EXPECT_EQ(body["signAlgOid"].asString(), "1.2.156.10197.1.501");
    }
}

TEST_F(ReadSealTest, FailuresAndTheCallersHandle) {
    int len = 0;
    // The service fails: its code, and nothing kept.
    server.reply(kByRdl, 200, "{\"errCode\":32555,\"msg\":\"down\"}");
    // The errCode of the service is returned unchanged.
    EXPECT_EQ(SKF_ReadSeal(handle(), nullptr, &len), 32555);
    server.reply(kByRdl, 200, sealsReply(Json::Value(Json::arrayValue)));
    std::string buf(256, '\0');
    int size = 256;
    ASSERT_EQ(SKF_ReadSeal(handle(), &buf[0], &size), 0);
    // The failed query was the first request and this copy the second, so the copy did not rely on
    // anything left by the failure.
    EXPECT_EQ(server.requestsTo(kByRdl).size(), 2u);

    EXPECT_EQ(SKF_ReadSeal(handle(), nullptr, nullptr), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(SKF_ReadSeal(0, nullptr, &len), QX_ERR_DEVICE_UNREACHABLE);
    // The setting names one driver; a list is no driver name.
    setting("GMSKFName", "softskf.so;other.so");
    EXPECT_EQ(SKF_ReadSeal(handle(), nullptr, &len), QX_ERR_NOT_INIT);
    setting("GMSKFName", "softskf.so");

    // The caller's device stays connected; what the call opened is closed.
    clearCalls();
    ASSERT_EQ(SKF_ReadSeal(handle(), nullptr, &len), 0);
    EXPECT_EQ(calls("SKF_DisConnectDev"), 0);
    EXPECT_EQ(calls("SKF_OpenApplication"), calls("SKF_CloseApplication"));
    // Closing more often than opening is accepted; a container left open is not.
    EXPECT_GE(calls("SKF_CloseContainer"), calls("SKF_OpenContainer"));
    DEVINFO info;
    EXPECT_EQ(d.SKF_GetDevInfo(dev, &info), SAR_OK);
}
