// Time texts to time values, and the server reply envelope.
#include <gtest/gtest.h>

#include "CertToolsTestUtil.h"
#include "QXCertTools.h"
#include "QXUtils.h"

using namespace qxtest;
using namespace certtools_test;

// Converts time texts in local, UTCTime and GeneralizedTime form to seconds, checks the range
// test, and unwraps server replies into a code, a data value and an error text. Tests that read
// local texts pin the time zone first, as the same text means different moments elsewhere. The
// envelope tests pass a QXReqResult through ParseServerResult, which changes the record in place
// and may set the last error, so that error is cleared where its value matters.
class TimeTest : public HomeTest {};

TEST_F(TimeTest, FormatTimeTable) {
    PinnedTz tz("Asia/Shanghai");
    const int64_t local = utc(2024, 1, 1, 19, 4, 5);  // 2024-01-02 03:04:05 at UTC+8
    const int64_t z = utc(2024, 1, 2, 3, 4, 5);
    // Format 0 reads local time, 1 a two-digit year with Z, 2 a four-digit year with Z. Two-digit
    // years turn at 50: 49 is 2049, 50 is 1950. Failure is -1, but 1950 also gives a negative
    // value (-631152000), so a caller has to compare with -1 and not test for less than 0.
    struct Row {
        const char* text;
        int format;
        int64_t want;
    } rows[] = {
        {"2024-01-02 03:04:05", 0, local},
        {"2024/01/02 03:04:05", 0, local},
        {"2024.1.2 3:4:5", 0, local},
        {"240102030405Z", 1, z},
        {"20240102030405Z", 2, z},
        {"491231235959Z", 1, utc(2049, 12, 31, 23, 59, 59)},
        {"500101000000Z", 1, utc(1950, 1, 1, 0, 0, 0)},
        {"2024-01-02 03:04:05", 3, -1},
        {"2024-01-02 03:04:05", -1, -1},
        {"", 0, -1},
        {"hello", 0, -1},
        {"2024-01-02", 0, -1},
        {"2024-01-02 03-04-05", 0, -1},
        {"2024-13-02 03:04:05", 0, -1},
        {"2024-01-02 25:04:05", 0, -1},
        {"99999999999-01-02 03:04:05", 0, -1},
        {"20240102030405Z", 1, -1},
        {"240102030405Z", 2, utc(2401, 2, 3, 4, 5, 0)},  // a GeneralizedTime without seconds
        {"241302030405Z", 1, -1},
        {"garbage", 1, -1},
        {"", 2, -1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.want, QXCertTools::FormatTime(r.text, r.format)) << r.text << " / " << r.format;
        EXPECT_EQ(r.want, QX_FormatTime(r.text, r.format)) << r.text << " / " << r.format;
    }
    // The length is given explicitly because a plain literal would end at the zero byte and leave
    // a valid time. The 18 characters are 13 of time, the zero byte and 4 more, so the text after
    // the zero has to be noticed.
    EXPECT_EQ(-1, QXCertTools::FormatTime(std::string("240102030405Z\0junk", 18), 1));
}

TEST_F(TimeTest, LocalTextsReadBackAcrossDaylightSaving) {
    PinnedTz tz("Europe/Berlin");
    // Winter time is UTC+1, so 11:00 is 10:00 UTC; in July the offset is two hours and 12:00 gives
    // the same UTC hour. The offset has to come from the date in the text, not from today.
    EXPECT_EQ(utc(2024, 1, 15, 10, 0, 0), QXCertTools::FormatTime("2024-01-15 11:00:00", 0));
    EXPECT_EQ(utc(2024, 7, 1, 10, 0, 0), QXCertTools::FormatTime("2024-07-01 12:00:00", 0));
    // What the certificate fields write comes back as the certificate's own time.
    for (int64_t t : {utc(2024, 7, 1, 10, 0, 0), utc(2024, 12, 24, 18, 30, 0)}) {
        CertSpec spec;
        spec.keyType = KeyType::EC_P256;
        // The start lies a day before the end, so reading the wrong bound would miss t by 86400
        // seconds.
        spec.notBefore = t - 86400;
        spec.notAfter = t;
        std::string text = QXCertTools::GetCertInfo(makeCert(spec).b64(), 18);
        EXPECT_EQ(t, QXCertTools::FormatTime(text, 0)) << text;
    }
}

TEST_F(TimeTest, TimeInRangeIsStrict) {
    // Both ends are excluded, so 100 and 200 are outside the range 100 to 200. A reversed range
    // contains nothing, not even 150.
    struct Row {
        int64_t nb, na, t;
        bool want;
    } rows[] = {
        {100, 200, 150, true}, {100, 200, 100, false}, {100, 200, 200, false},
        {100, 200, 99, false}, {100, 200, 201, false}, {200, 100, 150, false},
    };
    for (const Row& r : rows) EXPECT_EQ(r.want, QXCertTools::IsTimeInRange(r.nb, r.na, r.t)) << r.t;
    const int64_t now = WRX_GetCurTime();
    // A time of 0 stands for the current moment, so the same call gives different results for a
    // window around now and one that starts in an hour.
    EXPECT_TRUE(QXCertTools::IsTimeInRange(now - 3600, now + 3600, 0));
    EXPECT_FALSE(QXCertTools::IsTimeInRange(now + 3600, now + 7200, 0));
}

TEST_F(TimeTest, ServerReplyEnvelope) {
    {
        // A failed exchange: its code and text become the last error.
        QXReqResult r;
        // With a non-zero code the text is taken as the error message and not parsed as a reply.
        r.code = 503;
        r.text1 = "unavailable";
        Json::Value data;
        EXPECT_EQ(503, QXCertTools::ParseServerResult(r, data));
        std::string text;
        EXPECT_EQ(503, WRX_GetLastError(text));
        EXPECT_EQ("unavailable", text);
    }
    {
        QXReqResult r;
        r.text1 = "<html>not json";
        Json::Value data;
        EXPECT_EQ(10003, QXCertTools::ParseServerResult(r, data));
        // The parse failure is also written back into the record, where the generic message
        // replaces the unreadable body.
        EXPECT_EQ(10003, r.code);
        EXPECT_EQ(WRX_GetErrorMsg(10003), r.text1);
    }
    struct Row {
        const char* body;
        int want;
        const char* data;   // JSON of what "data" should hold
        const char* text;   // the record's text afterwards (null: unchanged)
    } rows[] = {
        {R"({"errCode":0,"data":{"a":1}})", 0, R"({"a":1})", nullptr},
        {R"({"data":[1,2]})", 0, "[1,2]", nullptr},                          // absent errCode counts as 0
        {R"({"errCode":"7","data":"x"})", 0, R"("x")", nullptr},             // not an integer: 0
        {R"({"errCode":0})", 0, "null", nullptr},
        {R"({"errCode":42,"msg":"refused"})", 42, "null", "refused"},
    };
    // A body counts as failed when errCode is a non-zero integer; a missing or non-integer value
    // reads as 0. On failure data stays null and the message replaces the body in the record.
    for (const Row& row : rows) {
        QXReqResult r;
        r.text1 = row.body;
        Json::Value data;
        WRX_SetLastError(0);
        EXPECT_EQ(row.want, QXCertTools::ParseServerResult(r, data)) << row.body;
        EXPECT_EQ(row.want, r.code) << row.body;
        Json::Value want;
        // The expected value is parsed as well, so that the comparison is between JSON values and
        // not between spellings.
        ASSERT_TRUE(WRX_ParseJson(row.data, want));
        EXPECT_EQ(want, data) << row.body;
        if (row.text) {
            EXPECT_EQ(row.text, r.text1);
        }
    }
    {
        QXReqResult r;
        r.text1 = R"({"errCode":42,"msg":"refused"})";
        Json::Value data;
        QXCertTools::ParseServerResult(r, data);
        std::string text;
        // A refusal that comes with a message also sets the last error, with both code and text.
        EXPECT_EQ(42, WRX_GetLastError(text));
        EXPECT_EQ("refused", text);
    }
    {
        // No message: the record carries the generic text, the last error is left alone.
        QXReqResult r;
        r.text1 = R"({"errCode":42,"msg":""})";
        Json::Value data;
        // Cleared first, so that the 0 read below shows that a refusal without a message did not
        // set it. The code 42 is then available just from the return value and the record.
        WRX_SetLastError(0);
        EXPECT_EQ(42, QXCertTools::ParseServerResult(r, data));
        EXPECT_EQ(WRX_GetErrorMsg(10024), r.text1);
        EXPECT_EQ(0, WRX_GetLastError());
    }
}
