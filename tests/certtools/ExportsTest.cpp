// The exported certificate utilities.
#include <gtest/gtest.h>

#include <climits>

#include "CertToolsTestUtil.h"
#include "QXCertTools.h"
#include "QXUtils.h"

using namespace qxtest;
using namespace certtools_test;

// Calls the exported certificate functions with tables of good, malformed and out-of-range input
// and compares return codes and output texts. Certificates are generated per test, so the expected
// values come from their specs. The logging test sets its configuration before the call whose log
// lines it then reads.
class ExportsTest : public HomeTest {};

TEST_F(ExportsTest, GetCertInfoReturnsTheLastError) {
    CertSpec spec;
    spec.keyType = KeyType::EC_P256;
    spec.subject = {{"CN", "Exported"}};
    spec.serialHex = "1234";
    const std::string b64 = makeCert(spec).b64();
    struct Row {
        std::string cert;
        long type;
        int want;
        const char* text;
    } rows[] = {
        {b64, 2, 0, "1234"},
        {b64, 23, 0, "Exported"},
        {b64, 19, 25012, ""},           // no country in the subject
        {b64, 10, 25012, ""},
        {b64, 4294967298L, 25012, ""},  // would be code 2 if narrowed
        {b64, LONG_MIN, 25012, ""},
        {"not a cert", 2, 20010, ""},
        {"", 23, 20010, ""},
    };
    for (const Row& r : rows) {
        // The old content shows that a failed call empties the output instead of leaving it as it
        // was.
        std::string out = "stale";
        EXPECT_EQ(r.want, QX_GetCertInfo(r.cert, r.type, out)) << r.type;
        EXPECT_EQ(r.text, out) << r.type;
    }
}

TEST_F(ExportsTest, CertCompare) {
    TestCert a = makeCA(KeyType::EC_P256, "Compare A");
    TestCert b = makeCA(KeyType::EC_P256, "Compare B");
    std::string wrapped;
    const std::string flat = a.b64();
    // Breaks the base64 into lines of 64 characters, each ended by CR LF, the last one included.
    // The compare can match this text only after decoding it, since the strings themselves differ.
    for (size_t i = 0; i < flat.size(); i += 64) wrapped += flat.substr(i, 64) + "\r\n";
    struct Row {
        std::string x, y;
        int want;
    } rows[] = {
        {flat, flat, 0},
        {"same garbage", "same garbage", 0},    // identical texts are not decoded
        {flat, wrapped, 0},                     // the same DER in another layout
        {flat, b.b64(), 10001},
        {"garbage one", "garbage two", 10001},  // neither decodes: not equal
        {flat, "", 10001},
        {"", "x", 10001},
    };
    for (const Row& r : rows) EXPECT_EQ(r.want, QX_CertCompare(r.x, r.y)) << r.x.substr(0, 20) << " / " << r.y.substr(0, 20);
}

TEST_F(ExportsTest, CertCompareLogsBothTextsWhenTheyDiffer) {
    // The level has to be set before the compare, which writes the lines looked for below.
    home.setConfig("QXUtils", "LogLevel", "4");
    TestCert a = makeCA(KeyType::EC_P256, "Logged A");
    TestCert b = makeCA(KeyType::EC_P256, "Logged B");
    ASSERT_EQ(10001, QX_CertCompare(a.b64(), b.b64()));
    std::string log = WRX_ReadAll(QX_GetLogFilePath());
    // The search includes the whole base64 text, so a shortened log line would not match.
    EXPECT_NE(std::string::npos, log.find("certB64_1:" + a.b64()));
    EXPECT_NE(std::string::npos, log.find("certB64_2:" + b.b64()));
}

TEST_F(ExportsTest, MobileShieldOldName) {
    // Starting from a non-empty string shows that the name replaces the content and is not
    // appended to it.
    std::string name = "x";
    EXPECT_TRUE(QX_GetMobileSheldOldName(name));
    EXPECT_EQ("Pindora", name);
}
