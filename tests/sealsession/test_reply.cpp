// The seal service's reply envelope {code, message, data} and the code's number forms.
#include <gtest/gtest.h>

#include "QXCorvelSignInfoImpl.h"
#include "QXUtils.h"
#include "TestHome.h"

// Each row sets a transport code and a body, then checks that the parser returns the same number
// it leaves in reply.code. A failure must also put its text both in reply.text1 and in the last
// error.
TEST(SealServiceReply, EnvelopeOutcomes) {
    struct Case {
        int32_t transport;       // the reply's code before parsing
        std::string body;
        int result;
        std::string text;        // the reply text afterwards ("" : not checked)
        std::string data;        // compact JSON of data on success
    };
    const std::string noMessage = WRX_GetErrorMsg(10024);
    const std::string notJson = WRX_GetErrorMsg(10003);
    // A missing or null code counts as 0, and text is read up to its first non-digit, so " 12abc"
    // gives 12. The number 4294967297 is 2^32 + 1 and keeps only its low 32 bits, giving 1. A
    // non-zero transport code wins: the body is then passed on unparsed as the error text.
    for (const Case& c : {
             Case{0, "{\"code\":0,\"message\":\"ok\",\"data\":[{\"sealId\":\"1\"}]}", 0, "", "[{\"sealId\":\"1\"}]\n"},
             Case{0, "{\"code\":\"0\",\"data\":{\"a\":1}}", 0, "", "{\"a\":1}\n"},
             Case{0, "{\"data\":7}", 0, "", "7\n"},
             Case{0, "{\"code\":null,\"data\":\"x\"}", 0, "", "\"x\"\n"},
             Case{0, "{\"code\":\" 12abc\",\"message\":\"twelve\"}", 12, "twelve", ""},
             Case{0, "{\"code\":5,\"message\":\"seal locked\"}", 5, "seal locked", ""},
             Case{0, "{\"code\":5}", 5, noMessage, ""},
             Case{0, "{\"code\":5,\"message\":\"\"}", 5, noMessage, ""},
             Case{0, "{\"code\":4294967297}", 1, noMessage, ""},
             Case{0, "{\"code\":\"abc\",\"data\":1}", 0, "", "1\n"},
             Case{0, "not json", 10003, notJson, ""},
             Case{0, "[0]", 10003, notJson, ""},
             Case{0, "{\"code\":true}", 10003, notJson, ""},
             Case{0, "{\"code\":1.5}", 10003, notJson, ""},
             Case{0, "{\"code\":{}}", 10003, notJson, ""},
             Case{10022, "Connection refused", 10022, "Connection refused", ""},
             Case{404, "no reply for /x", 404, "no reply for /x", ""},
         }) {
        QXReqResult reply;
        reply.code = c.transport;
        reply.text1 = c.body;
        Json::Value data;
        // Cleared for each row, so the last error checked below cannot come from the row before.
        WRX_SetLastError(0);
        EXPECT_EQ(ParseSealServiceResult(reply, data), c.result) << c.body;
        EXPECT_EQ(reply.code, c.result) << c.body;
        if (!c.text.empty()) {
            EXPECT_EQ(reply.text1, c.text) << c.body;
            std::string last;
            EXPECT_EQ(WRX_GetLastError(last), c.result) << c.body;
            EXPECT_EQ(last, c.text) << c.body;
        }
        if (c.result == 0) { EXPECT_EQ(WRX_JsonWrite(data), c.data) << c.body; }
    }
}

// Values that hold no number give 0 here, true and an array included, while the envelope test
// above expects a code of true to be refused. A 0 from this conversion therefore does not prove
// that the value was a number.
TEST(SealServiceReply, CodeNumberForms) {
    struct Case {
        Json::Value v;
        int64_t n;
    };
    for (const Case& c : {Case{Json::Value(42), 42}, Case{Json::Value(-7), -7},
                          Case{Json::Value((Json::Int64)5000000000LL), 5000000000LL}, Case{Json::Value(), 0},
                          Case{Json::Value("17"), 17}, Case{Json::Value("  -3x"), -3}, Case{Json::Value("+8"), 8},
                          Case{Json::Value("x1"), 0}, Case{Json::Value(""), 0}, Case{Json::Value(true), 0},
                          Case{Json::Value(Json::arrayValue), 0}}) {
        EXPECT_EQ(JsonValueToInt64(c.v), c.n) << WRX_JsonWrite(c.v);
    }
}

TEST(SealSessionObject, EmptySerialFindsNoCertificate) {
    qxtest::TempHome home;
    // Starts as a non-null value that is never dereferenced, so the null check below shows that
    // the call itself clears the pointer.
    QXCertBase* cert = reinterpret_cast<QXCertBase*>(1);
    EXPECT_EQ(InitCertByCertSN("", &cert), 10005);
    EXPECT_EQ(cert, nullptr);
}
