#include <gtest/gtest.h>

#include "QXUtils.h"
#include "TestHome.h"

using qxtest::HomeTest;

TEST(UtilsText, SplitRules) {
    struct Case { std::string text, sep; bool drop; std::vector<std::string> want; };
    const std::string nul(1, '\0');
    // Empty pieces at the end vanish even with drop false: "a;;b;;" gives a, an empty piece and b,
    // while the leading empty piece of ";a" stays. The NUL cases pass a length of 9, because a
    // plain literal would end at its first NUL.
    const Case cases[] = {
        {"a;b;c", ";", true, {"a", "b", "c"}},
        {";;a;;b;", ";", true, {"a", "b"}},
        {"a;;b;;", ";", false, {"a", "", "b"}},
        {";a", ";", false, {"", "a"}},
        {"", ";", true, {}},
        {std::string("one\0two\0\0", 9), nul, false, {"one", "two"}},
        {std::string("one\0\0two\0", 9), nul, true, {"one", "two"}},
        {"a--b----c", "--", false, {"a", "b", "", "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(WRX_Split(c.text, c.sep, c.drop), c.want) << c.text;
    EXPECT_EQ(WRX_Split(std::wstring(L"x|y||"), std::wstring(L"|"), false), (std::vector<std::wstring>{L"x", L"y"}));
}

TEST(UtilsText, StrCopyFitsOrWritesNothing) {
    char buf[6];
    memset(buf, 'Z', sizeof buf);
    // On entry len is the capacity and on return the size needed with the terminator, so 5 turns
    // into 6 and the buffer keeps its Z.
    uint32_t len = 5;  // "hello" needs 6
    EXPECT_FALSE(WRX_StrCopy(buf, &len, "hello", 5));
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(buf[0], 'Z');
    len = 6;
    EXPECT_TRUE(WRX_StrCopy(buf, &len, "hello", 5));
    EXPECT_EQ(len, 6u);
    EXPECT_STREQ(buf, "hello");
    int ilen = 1;
    EXPECT_TRUE(WRX_StrCopy(buf, &ilen, "", 0));
    EXPECT_EQ(buf[0], '\0');
    wchar_t wb[3];
    // Counted in characters, not bytes: two letters and the terminator.
    uint32_t wl = 3;
    EXPECT_TRUE(WRX_StrCopy(wb, &wl, L"ab", 2));
    EXPECT_EQ(std::wstring(wb), L"ab");
    EXPECT_FALSE(WRX_StrCopy(static_cast<char*>(nullptr), &len, "a", 1));
}

TEST(UtilsText, CaseAndCompare) {
    EXPECT_EQ(WRX_Upper("abc\xe4\xb8\xad-z"), "ABC\xe4\xb8\xad-Z");
    EXPECT_EQ(WRX_Compare("0a1B", "0A1b", true), 0);
    EXPECT_NE(WRX_Compare("0a1B", "0A1b", false), 0);
    EXPECT_NE(WRX_Compare("abc", "abcd", true), 0);
    EXPECT_EQ(WRX_Compare(std::wstring(L"Dll.DLL"), std::wstring(L"dll.dll"), true), 0);
    EXPECT_EQ(WRX_StrReplace("a.b.c", ".", "::"), "a::b::c");
    // An empty search text leaves the input as it is.
    EXPECT_EQ(WRX_StrReplace("aaa", "", "x"), "aaa");
    EXPECT_EQ(WRX_GetBaseName("C:\\dir\\sub/x.dll"), "x.dll");
    EXPECT_EQ(WRX_Len(static_cast<const char*>(nullptr)), 0u);
}

TEST(UtilsText, EncodingsRoundTrip) {
    const std::string utf8 = "\xe8\xaf\x81\xe4\xb9\xa6 cert \xf0\x9f\x94\x91";  // CJK + ASCII + emoji
    EXPECT_TRUE(WRX_IsUtf8(utf8));
    EXPECT_FALSE(WRX_IsUtf8("\xc0\xaf"));     // overlong
    EXPECT_FALSE(WRX_IsUtf8("\xed\xa0\x80"));  // surrogate
    std::wstring w = WRX_Utf8ToWideChar(utf8);
    // Two CJK characters, two spaces, four letters and one emoji make 9 where wchar_t holds a full
    // code point; UTF-16 would need 10.
    EXPECT_EQ(w.size(), 9u);
    EXPECT_EQ(WRX_WideCharToUtf8(w), utf8);
    // GBK "证书" is D6 A4 CA E9.
    EXPECT_EQ(WRX_MultiByteToUtf8("\xd6\xa4\xca\xe9"), "\xe8\xaf\x81\xe4\xb9\xa6");
    EXPECT_EQ(WRX_ToMultiByte(WRX_Utf8ToWideChar("\xe8\xaf\x81\xe4\xb9\xa6")), "\xd6\xa4\xca\xe9");
    EXPECT_EQ(WRX_CharToHex(std::string("\x00\xab\xff", 3)), "00abff");
    EXPECT_EQ(WRX_HexToChar("00ABff"), std::string("\x00\xab\xff", 3));
    // One bad digit discards the whole result.
    EXPECT_EQ(WRX_HexToChar("0g"), "");
}

TEST(UtilsText, Base64) {
    struct Case { std::string plain, b64; };
    const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(WRX_Base64Encode(c.plain), c.b64);
        if (!c.b64.empty()) {
            EXPECT_EQ(WRX_Base64Decode(c.b64), c.plain);
        }
    }
    EXPECT_EQ(WRX_Base64Decode("Zm9v\r\nYmFy"), "foobar");
    for (const char* bad : {"Zm9v!", "Zm9", "Z=9v", "====", "Zg==Zg==", "-_8="}) EXPECT_EQ(WRX_Base64Decode(bad), "") << bad;
    std::string bin(256, '\0');
    for (int i = 0; i < 256; ++i) bin[i] = (char)i;
    EXPECT_EQ(WRX_Base64Decode(WRX_Base64Encode(bin)), bin);
}

TEST(UtilsJson, MembersOfWrongTypeGiveDefault) {
    Json::Value v;
    ASSERT_TRUE(WRX_ParseJson(R"({"n":5,"s":"x","big":4294967295,"neg":-3,"arr":[1]})", v));
    int n = 0;
    std::string s;
    EXPECT_TRUE(WRX_GetJsonValue(v, "n", n, -1));
    EXPECT_EQ(n, 5);
    EXPECT_FALSE(WRX_GetJsonValue(v, "s", n, -1));
    EXPECT_EQ(n, -1);
    // 4294967295 does not fit an int, so the default 7 replaces the value.
    EXPECT_FALSE(WRX_GetJsonValue(v, "big", n, 7));
    EXPECT_EQ(n, 7);
    EXPECT_TRUE(WRX_GetJsonValue(v, "neg", n, 0));
    EXPECT_EQ(n, -3);
    EXPECT_FALSE(WRX_GetJsonValue(v, "n", s, "d"));
    EXPECT_EQ(s, "d");
    EXPECT_FALSE(WRX_GetJsonValue(v["arr"], "x", n, 9));  // not an object: no throw
    EXPECT_FALSE(WRX_GetJsonValue(Json::Value("text"), "x", s, "d"));
    EXPECT_FALSE(WRX_ParseJson("{bad", v));
    EXPECT_EQ(WRX_JsonWrite(Json::Value(Json::objectValue)), "{}\n");
}

TEST(UtilsErrors, LastErrorAndTable) {
    WRX_SetLastError(10005);
    std::string text;
    EXPECT_EQ(WRX_GetLastError(text), 10005);
    EXPECT_EQ(text, WRX_GetErrorMsg(10005));
    EXPECT_FALSE(text.empty());
    // An explicit text takes the place of the table's.
    WRX_SetLastError(25012, "custom");
    EXPECT_EQ(WRX_GetLastError(text), 25012);
    EXPECT_EQ(text, "custom");
    WRX_SetLastError(0);
    EXPECT_EQ(WRX_GetLastError(text), 0);
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(WRX_IsUnknownError(0x0A000032));
    EXPECT_FALSE(WRX_IsUnknownError(10013));
    auto codes = WRX_GetKnownErrorCodes();
    for (long c : codes) EXPECT_FALSE(WRX_IsUnknownError(c));
}
