/*
 * Exercises CWRXHttp against a LocalHttpServer: a test cans a reply for a path, sends a request
 * through Get or Post, then checks both the QXReqResult and what the server recorded. The return
 * value tells whether an exchange took place, while the result's code carries an HTTP failure, so
 * a 404 gives return 0 and code 404. Settings such as the timeout and the CA file go through home
 * and must be written before the request that depends on them. The TLS tests mint their own CA and
 * server certificate, and the builder tests call static functions without a server.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "CertFactory.h"
#include "LocalHttpServer.h"
#include "QXUtils.h"
#include "TestHome.h"

using qxtest::CannedReply;
using qxtest::LocalHttpServer;

namespace {

constexpr int kTransport = 10022;  // no exchange took place
// Expected when the server answered but a download's target could not be written.
constexpr int kFileWrite = 10011;

// googletest builds a new fixture object for every test, so srv starts with no recorded requests
// and the exact counts below hold whatever order the tests run in.
class HttpTest : public qxtest::HomeTest {
protected:
    void SetUp() override {
        home.setConfig("QXUtils", "LogLevel", "4");
        // Keep a broken test from hanging.
        home.setConfig("QXUtils", "HttpTimeout", "20");
        // A fatal failure in SetUp keeps the test body from running, so no test asks for the
        // address of a server that did not start.
        ASSERT_TRUE(srv.start());
    }
    std::string logText() const { return WRX_ReadAll(QX_GetLogFilePath()); }
    LocalHttpServer srv;
    CWRXHttp http;
};

TEST_F(HttpTest, GetReturnsBodyHeadersAndSendsCallerHeaders) {
    // The reply is registered and looked up by path alone; the query string sent below is recorded
    // apart from it, in the request's query field.
    srv.reply("/v1/info", 200, "{\"errCode\":0,\"data\":{\"n\":1}}");
    QXReqResult r;
    ASSERT_EQ(http.Get(srv.url("/v1/info?x=1&y=2"), "", "X-Test: yes\r\nX-Other: 2", &r, 1, nullptr), 0);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text1, "{\"errCode\":0,\"data\":{\"n\":1}}");
    // On this success text1 and text3 both hold the body, while text2 holds the reply's header
    // text.
    EXPECT_EQ(r.text3, r.text1);
    EXPECT_NE(r.text2.find("application/json"), std::string::npos);

    auto reqs = srv.requestsTo("/v1/info");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].query, "x=1&y=2");
    EXPECT_EQ(reqs[0].header("X-Test"), "yes");
    EXPECT_EQ(reqs[0].header("X-Other"), "2");
}

// Checks how a status maps to the result. A 404 with the body "gone" gives code 404 and text1
// "gone"; a 204 gives code 0 and an empty text1; a 500 without a body gives code 500 and some
// non-empty text.
TEST_F(HttpTest, NonSuccessStatusIsTheReplyCode) {
    struct Case {
        int status;
        std::string body;
    } cases[] = {{201, "made"}, {204, ""}, {400, "{\"msg\":\"bad\"}"}, {404, "gone"}, {500, ""}, {503, "busy"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The same path is registered on every pass, so the test relies on a later reply taking
        // the place of the earlier one.
        srv.reply("/s", c.status, c.body, "text/plain");
        QXReqResult r;
        ASSERT_EQ(http.Get(srv.url("/s"), "", "", &r, 1, nullptr), 0);  // an exchange took place
        // The table holds only 2xx, 4xx and 5xx statuses, so comparing with 300 is enough to tell
        // success from failure.
        bool ok = c.status < 300;
        EXPECT_EQ(r.code, ok ? 0 : c.status);
        if (ok || !c.body.empty()) {
            EXPECT_EQ(r.text1, c.body);
        } else {
            EXPECT_FALSE(r.text1.empty());  // a message, never an empty failure
        }
    }
}

TEST_F(HttpTest, PostSendsBodyAndContentType) {
    srv.reply("/p", 200, "ok", "text/plain");
    // The bytes outside ASCII and the quotes must reach the server unchanged; the body is later
    // compared byte for byte.
    const std::string body = std::string("{\"a\":\"\xE4\xB8\xAD\",\"b\":[1,2]}");
    QXReqResult r;
    // The 8 is the content type that the server must see as application/json; the 2 used further
    // down must arrive as text/plain. The 1 after it is the plain request type.
    ASSERT_EQ(http.Post(srv.url("/p"), body, "", &r, 8, 1, nullptr), 0);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text1, "ok");
    auto reqs = srv.requestsTo("/p");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");

    // An empty body is still a POST (the server-time request sends one).
    ASSERT_EQ(http.Post(srv.url("/p"), "", "", &r, 8, 1, nullptr), 0);
    // The server keeps every request it got, so the list grows with each Post and the newest one
    // sits at the last index.
    reqs = srv.requestsTo("/p");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].body, "");

    // Header lines may also come in the options text.
    ASSERT_EQ(http.Post(srv.url("/p"), "x", "{\"header\":\"X-Sig: abc\"}", &r, 2, 1, nullptr), 0);
    reqs = srv.requestsTo("/p");
    ASSERT_EQ(reqs.size(), 3u);
    // This Post passes no header argument of its own: the line arrives through the "header" member
    // of the JSON options, next to the Content-Type that the content type number gives.
    EXPECT_EQ(reqs[2].header("X-Sig"), "abc");
    EXPECT_EQ(reqs[2].header("Content-Type"), "text/plain");
}

// Every row must fail with QX_ERR_PARAM as the return value and as the result's code, along with a
// message. The rows that carry a host point at the running server, so a request that slipped
// through would show up in the final count.
TEST_F(HttpTest, BadRequestsAreRefusedBeforeAnythingIsSent) {
    const std::string p = std::to_string(srv.port());
    // One row per refused input, each wrong in a single respect. In the header row the second line
    // has no colon; in the last row request type 3 gets valid JSON options that lack fileName.
    struct Case {
        const char* what;
        std::string url, options, header;
        int reqType, contentType;
        bool post;
    } cases[] = {
        {"file scheme", "file:///etc/passwd", "", "", 1, 8, false},
        {"ftp scheme", "ftp://127.0.0.1:" + p + "/x", "", "", 1, 8, false},
        {"dict scheme", "dict://127.0.0.1:" + p + "/x", "", "", 1, 8, true},
        {"no scheme", "127.0.0.1:" + p + "/x", "", "", 1, 8, false},
        {"empty url", "", "", "", 1, 8, false},
        {"line break in url", "http://127.0.0.1:" + p + "/x\r\nX-Evil: 1", "", "", 1, 8, false},
        {"header injection", "http://127.0.0.1:" + p + "/x", "", "X-A: 1\r\nbroken line", 1, 8, false},
        {"unknown request type", "http://127.0.0.1:" + p + "/x", "", "", 7, 8, false},
        {"unknown content type", "http://127.0.0.1:" + p + "/x", "", "", 1, 99, true},
        {"options not JSON", "http://127.0.0.1:" + p + "/x", "{oops", "", 1, 8, true},
        {"download without fileName", "http://127.0.0.1:" + p + "/x", "{}", "", 3, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QXReqResult r;
        // Post takes the content type before the request type and Get takes no content type at
        // all. The header column is only passed on for Get, so a row that tests a header must have
        // post set to false.
        int rc = c.post ? http.Post(c.url, "body", c.options, &r, c.contentType, c.reqType, nullptr)
                        : http.Get(c.url, c.options, c.header, &r, c.reqType, nullptr);
        EXPECT_EQ(rc, QX_ERR_PARAM);
        EXPECT_EQ(r.code, rc);
        EXPECT_FALSE(r.text1.empty());
    }
    EXPECT_EQ(srv.requestCount(), 0u);
    // A null result pointer stands outside the table because the loop reads r after each call;
    // here the return value is all there is to check.
    EXPECT_EQ(http.Get(srv.url("/x"), "", "", nullptr, 1, nullptr), QX_ERR_PARAM);
}

TEST_F(HttpTest, SchemeIsCheckedWithoutRegardToCase) {
    srv.reply("/x", 200, "up");
    QXReqResult r;
    // The address is put together by hand because the test needs the scheme in capitals.
    ASSERT_EQ(http.Get("HTTP://127.0.0.1:" + std::to_string(srv.port()) + "/x", "", "", &r, 1, nullptr), 0);
    EXPECT_EQ(r.text1, "up");
}

// Asserts only that the call fails, in the return value and in the code, not which number it
// gives. The second half shows that redirects are not simply turned off.
TEST_F(HttpTest, RedirectToAnotherSchemeIsNotFollowed) {
    CannedReply redirect;
    redirect.status = 302;
    redirect.body = "moved";
    redirect.headers = {{"Location", "file:///etc/passwd"}};
    srv.reply("/r", redirect);
    QXReqResult r;
    int rc = http.Get(srv.url("/r"), "", "", &r, 1, nullptr);
    EXPECT_NE(rc, 0);
    EXPECT_NE(r.code, 0);
    // A usual passwd file has a "root:" entry, so finding that text would mean the redirect had
    // been followed to the local file.
    EXPECT_EQ(r.text1.find("root:"), std::string::npos);

    // http to http is followed.
    CannedReply toLocal = redirect;
    // The copy keeps status 302 and the body; only the header list is replaced. The Location is
    // relative, so it has to be resolved against the address of the first request.
    toLocal.headers = {{"Location", "/target"}};
    srv.reply("/r2", toLocal);
    srv.reply("/target", 200, "arrived");
    // r still holds the failure of the first request here, so this call also has to overwrite the
    // old code and text.
    ASSERT_EQ(http.Get(srv.url("/r2"), "", "", &r, 1, nullptr), 0);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text1, "arrived");
}

TEST_F(HttpTest, RefusedConnectionIsATransportFailure) {
    // The test needs a port on which nothing listens, so that the connection is refused at once
    // instead of running into the timeout.
    int port = LocalHttpServer::closedPort();
    ASSERT_GT(port, 0);
    QXReqResult r;
    int rc = http.Get("http://127.0.0.1:" + std::to_string(port) + "/x", "", "", &r, 1, nullptr);
    EXPECT_EQ(rc, kTransport);
    EXPECT_EQ(r.code, rc);  // callers that only read the reply's code see the failure too
    EXPECT_NE(r.text1.find(std::to_string(port)), std::string::npos) << r.text1;  // libcurl's message
    rc = http.Post("http://127.0.0.1:" + std::to_string(port) + "/x", "{}", "", &r, 8, 1, nullptr);
    EXPECT_EQ(rc, kTransport);
}

TEST_F(HttpTest, DownloadWritesTheBodyIntoTheNamedFile) {
    // The explicit length is needed because of the zero byte at index 2: built from a bare C
    // string, the payload would end after "MZ". With the filler added it comes to 19 + 100000 =
    // 100019 bytes.
    std::string payload("MZ\x00\x01\x02 binary \xFF\xFE body", 19);
    payload += std::string(100000, 'x');
    srv.reply("/setup.exe", 200, payload, "application/octet-stream");
    // Nothing in this test creates dl or dl/sub, so the download has to make the missing folders
    // itself.
    std::string target = home.path() + "dl/sub/setup.exe";
    Json::Value opt;
    opt["fileName"] = target;
    QXReqResult r;
    // Request type 3 is a download: the body goes to the file named by fileName in the options.
    // Writing the options with WRX_JsonWrite takes care of any character in the path that needs
    // escaping.
    ASSERT_EQ(http.Get(srv.url("/setup.exe"), WRX_JsonWrite(opt), "", &r, 3, nullptr), 0);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(WRX_ReadAll(target), payload);
    EXPECT_TRUE(WRX_EnumDir(home.path() + "dl/sub").size() == 1u);  // no leftover part file

    // An empty 2xx body still gives a file.
    srv.reply("/empty", 200, "", "application/octet-stream");
    std::string empty = home.path() + "dl/empty.bin";
    opt["fileName"] = empty;
    ASSERT_EQ(http.Get(srv.url("/empty"), WRX_JsonWrite(opt), "", &r, 3, nullptr), 0);
    EXPECT_TRUE(WRX_Exists(empty));
    EXPECT_EQ(WRX_ReadAll(empty), "");
}

// Runs three failures in turn against one existing file: an error status, a refused connection and
// a target that cannot be created. Its content is read again after each of them.
TEST_F(HttpTest, FailedDownloadKeepsWhatWasThere) {
    std::string target = home.write("dl/keep.bin", "old content");
    Json::Value opt;
    opt["fileName"] = target;
    QXReqResult r;
    // Error status: the body is the reply's text, the file is untouched.
    srv.reply("/missing", 404, "no such file", "text/plain");
    // The return value is still 0, since the server did answer; the failure shows only in the
    // result's code.
    ASSERT_EQ(http.Get(srv.url("/missing"), WRX_JsonWrite(opt), "", &r, 3, nullptr), 0);
    EXPECT_EQ(r.code, 404);
    EXPECT_EQ(r.text1, "no such file");
    EXPECT_EQ(WRX_ReadAll(target), "old content");
    // Transport failure: likewise.
    int port = LocalHttpServer::closedPort();
    EXPECT_EQ(http.Get("http://127.0.0.1:" + std::to_string(port) + "/f", WRX_JsonWrite(opt), "", &r, 3, nullptr),
              kTransport);
    EXPECT_EQ(WRX_ReadAll(target), "old content");
    // The single entry is keep.bin, so neither failure left a partial file beside it.
    EXPECT_EQ(WRX_EnumDir(home.path() + "dl").size(), 1u);

    // A target that cannot be written (its folder is a file).
    srv.reply("/f", 200, "data", "application/octet-stream");
    // keep.bin is a regular file, so it cannot serve as the folder of inside.bin and the write
    // must fail even though the server replies with 200.
    opt["fileName"] = target + "/inside.bin";
    EXPECT_EQ(http.Get(srv.url("/f"), WRX_JsonWrite(opt), "", &r, 3, nullptr), kFileWrite);
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(WRX_ReadAll(target), "old content");
}

// Puts a different marker word in the query, the body and a header, so that a failing check tells
// which part of the request reached the log.
TEST_F(HttpTest, RequestBodiesAndSecretHeadersStayOutOfTheLog) {
    srv.reply("/p", 200, "ok");
    QXReqResult r;
    ASSERT_EQ(http.Post(srv.url("/p?token=QUERYSECRET"), "{\"pin\":\"BODYSECRET-1234\"}",
                        "{\"header\":\"X-QX-Signature: HEADERSECRET\"}", &r, 8, 1, nullptr),
              0);
    std::string log = logText();
    // This check must come with the three below: against an empty log they would pass without
    // proving anything.
    EXPECT_NE(log.find("/p"), std::string::npos);  // the request is logged
    EXPECT_EQ(log.find("BODYSECRET"), std::string::npos);
    EXPECT_EQ(log.find("HEADERSECRET"), std::string::npos);
    EXPECT_EQ(log.find("QUERYSECRET"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// TLS
// ---------------------------------------------------------------------------------------

class HttpsTest : public qxtest::HomeTest {
protected:
    qxtest::TestCert serverCert(const qxtest::TestCert& ca, const std::string& san) {
        qxtest::CertSpec s;
        s.keyType = qxtest::KeyType::EC_P256;
        s.subject = {{"CN", "127.0.0.1"}};
        s.keyUsage = "critical,digitalSignature,keyEncipherment";
        s.extKeyUsage = "serverAuth";
        s.extensions = {{"subjectAltName", san}};
        return qxtest::makeCert(s, &ca);
    }
};

TEST_F(HttpsTest, PeerIsVerifiedAgainstTheConfiguredCAFile) {
    // This fixture derives from HomeTest, not HttpTest, so the timeout has to be set here again.
    home.setConfig("QXUtils", "HttpTimeout", "20");
    qxtest::TestCert ca = qxtest::makeCA(qxtest::KeyType::EC_P256, "QX Local Test CA");
    qxtest::TestCert leaf = serverCert(ca, "IP:127.0.0.1");
    std::string certPath = home.write("tls/server.pem", leaf.pem());
    std::string keyPath = home.write("tls/server.key", leaf.keyPem());
    std::string caPath = home.write("tls/ca.pem", ca.pem());

    // The server takes its certificate and key as file paths on construction, which is why it is a
    // local made after the files are written and not a fixture member.
    LocalHttpServer srv(certPath, keyPath);
    ASSERT_TRUE(srv.start());
    srv.reply("/secure", 200, "{\"ok\":true}");
    CWRXHttp http;
    QXReqResult r;

    // Not trusted: no exchange, libcurl's reason in the first text.
    EXPECT_EQ(http.Get(srv.url("/secure"), "", "", &r, 1, nullptr), kTransport);
    EXPECT_EQ(r.code, kTransport);
    EXPECT_FALSE(r.text1.empty());
    // The client gives up during the handshake, so the server never gets to see a request.
    EXPECT_EQ(srv.requestsTo("/secure").size(), 0u);

    // The CA file adds the test CA to the trust anchors.
    home.setConfig("QXUtils", "HttpCAFile", caPath);
    // The same http object is used before and after the setting changes, so the CA file must be
    // picked up per request and not only when the object is created.
    ASSERT_EQ(http.Get(srv.url("/secure"), "", "", &r, 1, nullptr), 0) << r.text1;
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text1, "{\"ok\":true}");
    EXPECT_EQ(srv.requestsTo("/secure").size(), 1u);

    // A CA file that cannot be read only leaves the system store: still refused.
    home.setConfig("QXUtils", "HttpCAFile", home.path() + "tls/none.pem");
    // This also shows that the CA accepted a moment ago is not kept once the setting points
    // elsewhere.
    EXPECT_EQ(http.Get(srv.url("/secure"), "", "", &r, 1, nullptr), kTransport);
}

TEST_F(HttpsTest, TrustedCertificateForAnotherNameIsRefused) {
    qxtest::TestCert ca = qxtest::makeCA(qxtest::KeyType::EC_P256, "QX Local Test CA");
    qxtest::TestCert leaf = serverCert(ca, "DNS:service.example.com");
    LocalHttpServer srv(home.write("s.pem", leaf.pem()), home.write("s.key", leaf.keyPem()));
    ASSERT_TRUE(srv.start());
    srv.reply("/x", 200, "should not be read");
    // With the issuing CA trusted, the chain itself verifies, so the name is the only ground left
    // for refusing.
    home.setConfig("QXUtils", "HttpCAFile", home.write("ca.pem", ca.pem()));
    CWRXHttp http;
    QXReqResult r;
    EXPECT_EQ(http.Get(srv.url("/x"), "", "", &r, 1, nullptr), kTransport);
    EXPECT_NE(r.text1, "should not be read");
    EXPECT_EQ(srv.requestCount(), 0u);
}

// ---------------------------------------------------------------------------------------
// Address and header builders
// ---------------------------------------------------------------------------------------

TEST(HttpBuilders, GetCompleteUrl) {
    struct Case {
        const char *uri, *host, *port;
        bool https;
        const char* want;
    } cases[] = {
        {"/api/time", "time.example.com", "8080", false, "http://time.example.com:8080/api/time"},
        {"api/time", "time.example.com", "", true, "https://time.example.com/api/time"},
        {"/api/time", "time.example.com", "0", false, "http://time.example.com/api/time"},
        {"/api/time", "https://time.example.com/", "443", false, "https://time.example.com:443/api/time"},
        {"/t", "http://h.example.com:81/base/", "90", true, "http://h.example.com:81/base/t"},
        {"/t", "h.example.com:81", "90", true, "https://h.example.com:81/t"},
        {"", "h.example.com", "7", false, "http://h.example.com:7"},
        {"https://other.example.com/x", "h.example.com", "7", false, "https://other.example.com/x"},
        {"/t", "", "80", false, ""},
        {"/t", "  ", "80", false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CWRXHttp::GetCompleteUrl(c.uri, c.host, c.port, c.https), c.want) << c.uri << " " << c.host;
}

// Turns head text into a name-to-value map, cutting each line at its first ": ". Lines without
// that mark are dropped and a repeated name keeps its last value. Reading an absent name through
// operator[] yields an empty string, which the callers' checks then catch.
std::map<std::string, std::string> headerMap(const std::string& text) {
    std::map<std::string, std::string> m;
    for (const auto& line : WRX_Split(text, "\r\n", true)) {
        size_t c = line.find(": ");
        if (c != std::string::npos) m[line.substr(0, c)] = line.substr(c + 2);
    }
    return m;
}

class SignatureHeadTest : public qxtest::HomeTest {};

TEST_F(SignatureHeadTest, SignatureIsHmacSha256OfTheRequest) {
    const std::string secret = "s3cr3t-app-key";
    std::string head = CWRXHttp::GetSignatureHead(0, "https://seal.example.com/v1/kvalon/seals/AB12?x=1",
                                                  "seal.example.com", "app-01", secret, {"X-Extra: 5"},
                                                  "application/json");
    ASSERT_FALSE(head.empty());
    // The secret is only the key of the HMAC; it must not travel in the head itself.
    EXPECT_EQ(head.find(secret), std::string::npos);
    auto h = headerMap(head);
    EXPECT_EQ(h["Content-Type"], "application/json");
    EXPECT_EQ(h["X-QX-AppId"], "app-01");
    EXPECT_EQ(h["X-Extra"], "5");
    ASSERT_FALSE(h["X-QX-Timestamp"].empty());
    // The timestamp and nonce are made inside the call, so they are read back from the head to
    // rebuild the signed text. The checks are fatal because nothing after them makes sense without
    // both values.
    ASSERT_EQ(h["X-QX-Nonce"].size(), 32u);

    // Independent check with the openssl command line.
    std::string msg = "GET\n/v1/kvalon/seals/AB12?x=1\nseal.example.com\n" + h["X-QX-Timestamp"] + "\n" +
                      h["X-QX-Nonce"] + "\nX-Extra: 5";
    // The signed text is the method, the path with its query, the host, the timestamp, the nonce
    // and the extra header, joined by single line feeds with none at the end. Request kind 0
    // stands for GET in it. One byte more or less in the file would change the signature.
    std::string dir = home.path();
    ASSERT_TRUE(WRX_WriteAll(dir + "msg.txt", msg));
    std::string out;
    // The digest is passed on as 32 raw bytes and encoded on one line, which gives 44 base64
    // characters. The secret and the path stand in single quotes in the shell command, so neither
    // may contain one.
    ASSERT_EQ(qxtest::run("openssl dgst -sha256 -hmac '" + secret + "' -binary '" + dir + "msg.txt' | openssl base64 -A",
                          &out),
              0);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    EXPECT_EQ(h["X-QX-Signature"], out);

    // Two heads differ (fresh nonce).
    EXPECT_NE(headerMap(CWRXHttp::GetSignatureHead(0, "https://a/b", "a", "app", secret, {}, ""))["X-QX-Nonce"],
              headerMap(CWRXHttp::GetSignatureHead(0, "https://a/b", "a", "app", secret, {}, ""))["X-QX-Nonce"]);
}

TEST_F(SignatureHeadTest, BadInputGivesNoHead) {
    // Kind 0 is accepted in the test above; 9 and -1 lie outside the known kinds.
    EXPECT_EQ(CWRXHttp::GetSignatureHead(9, "https://a/b", "a", "app", "k", {}, ""), "");
    EXPECT_EQ(CWRXHttp::GetSignatureHead(-1, "https://a/b", "a", "app", "k", {}, ""), "");
    // A line break in the app id, or inside one extra header as in the next check, would add a
    // header line of its own to the head, so the whole head is withheld.
    EXPECT_EQ(CWRXHttp::GetSignatureHead(0, "https://a/b", "a", "app\r\nX-Evil: 1", "k", {}, ""), "");
    EXPECT_EQ(CWRXHttp::GetSignatureHead(0, "https://a/b", "a", "app", "k", {"X-A: 1\nX-B: 2"}, ""), "");
}

}  // namespace
