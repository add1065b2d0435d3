// Every code the sources hand out has a row in the code table. Codes written by name are
// checked by the compiler; this walks the numbers written out (10000..39999, the system's
// code ranges) in the system's and the platform layers' sources.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "QXUtils.h"
#include "SourceScan.h"

namespace {

// Sizes, counts and times are written as whole thousands or powers of two, which no code
// is; the other numbers in the code ranges that are no codes where they stand: (file, value).
bool plainlyNoCode(long v) { return v % 1000 == 0 || (v & (v - 1)) == 0; }

const std::set<std::pair<std::string, long>> kNotCodes = {
    {"QXCertBase/SKFCertFile.cpp", 32764},                   // bytes of one token-file piece
    {"QXCertBase/ukey/skf_meth.cpp", 25100},                 // base of the token-driver range
};

bool wordChar(char c) { return std::isalnum((unsigned char)c) || c == '_' || c == '.'; }

// Decimal literals of five digits starting 1..3 (with an optional integer suffix): offset
// and value.
std::vector<std::pair<size_t, long>> codeNumbers(const std::string& text) {
    std::vector<std::pair<size_t, long>> out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!std::isdigit((unsigned char)text[i]) || (i > 0 && wordChar(text[i - 1]))) continue;
        size_t j = i;
        while (j < text.size() && std::isdigit((unsigned char)text[j])) ++j;
        size_t digits = j - i;
        while (j < text.size() && std::strchr("uUlL", text[j])) ++j;
        bool alone = j >= text.size() || !wordChar(text[j]);
        if (alone && digits == 5 && text[i] >= '1' && text[i] <= '3') out.emplace_back(i, std::stol(text.substr(i, 5)));
        i = j;
    }
    return out;
}

TEST(CodeTable, EveryNumberedCodeInTheSourcesHasAText) {
    std::ostringstream missing;
    size_t seen = 0;
    for (const auto& f : qxtest::sourceFiles({"QXCertBase", "QXUkeyDevice", "platform", "include"})) {
        if (f.path.find("QXErrorCodes.def") != std::string::npos) continue;
        for (const auto& [offset, value] : codeNumbers(f.bare)) {
            if (plainlyNoCode(value) || kNotCodes.count({f.path, value})) continue;
            ++seen;
            if (!WRX_IsUnknownError(value)) continue;
            missing << "  " << f.path << ":" << f.lineOf(offset) << " uses " << value << "\n";
        }
    }
    EXPECT_GT(seen, 20u) << "the scan found too few codes: is QX_TEST_SOURCE_DIR the source tree?";
    EXPECT_TRUE(missing.str().empty())
        << "codes without a text in platform/QXUtils/include/QXErrorCodes.def:\n"
        << missing.str()
        << "Add a row QX_ERRDEF(QX_ERR_<NAME>, <code>, \"<text>\") for each, in ascending order of code (and "
           "return the name instead of the number). A number that is no code where it stands (a size, a count, "
           "a timeout) goes into kNotCodes in tests/codes/test_code_usage.cpp with what it is.";
}

TEST(CodeTable, NoCodeLooksLikeASize) {
    for (long code : WRX_GetKnownErrorCodes()) EXPECT_FALSE(code != 0 && plainlyNoCode(code)) << code;
}

TEST(CodeTable, EveryCodeHasItsTextThroughThePublicCall) {
    // The public call gives the row's text, and a code outside the table says so.
    EXPECT_EQ(WRX_GetErrorMsg(22003), "the RSA signature does not verify");
    EXPECT_EQ(WRX_GetErrorMsg(10001), "bad argument or type");
    EXPECT_EQ(WRX_GetErrorMsg(39999), "unknown error (39999)");
    EXPECT_TRUE(WRX_IsUnknownError(39999));
    for (long code : WRX_GetKnownErrorCodes()) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(WRX_GetErrorMsg(code).empty());
        EXPECT_NE(WRX_GetErrorMsg(code), "unknown error (" + std::to_string(code) + ")");
    }
}

}  // namespace
