// The code table: every code the system returns or maps to has a text, the mapped driver
// ranges line up with the driver standards' code lists, and unknown values stay unknown
// (the token-driver translation turns those into 25199).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include <p11-kit/pkcs11.h>

#include "QXErrorCodes.h"
#include "QXUtils.h"
#include "TestHome.h"

namespace {

// Mirrors one QX_ERRDEF row. Plain pointers and a long keep it a literal type, which lets the
// whole table be constexpr and checked by the compiler.
struct Row {
    const char* name;
    long value;
    const char* text;
};

// The macro turns each row of the .def file into an initializer, with #name making a string of the
// name: QX_ERRDEF(A, 5, "t") becomes {"A", 5, "t"}. The array thus follows the .def file row by
// row without a second list to maintain.
constexpr Row kRows[] = {
#define QX_ERRDEF(name, value, text) {#name, value, text},
#include "QXErrorCodes.def"
#undef QX_ERRDEF
};
constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

// Compares at compile time, where std::strcmp cannot be relied on as constexpr. The loop stops at
// the first difference or at the end of a; the final comparison then tells "AB" from "ABC", since
// '\0' differs from 'C'.
constexpr bool strEq(const char* a, const char* b) {
    while (*a && *a == *b) { ++a; ++b; }
    return *a == *b;
}

// Only neighbours are compared, which is enough for the whole order. Because equal values fail
// too, no code has two rows, so byValue has at most one match.
constexpr bool valuesAscending() {
    for (size_t i = 1; i < kRowCount; ++i)
        if (kRows[i - 1].value >= kRows[i].value) return false;
    return true;
}

// The rows are sorted by value and not by name, so a repeated name can stand anywhere and each
// pair has to be compared.
constexpr bool namesUnique() {
    for (size_t i = 0; i < kRowCount; ++i)
        for (size_t j = i + 1; j < kRowCount; ++j)
            if (strEq(kRows[i].name, kRows[j].name)) return false;
    return true;
}

constexpr bool textsPresent() {
    for (size_t i = 0; i < kRowCount; ++i)
        if (kRows[i].text[0] == '\0') return false;
    return true;
}

// A broken table stops the build here, before a test can run on it.
static_assert(valuesAscending(), "QXErrorCodes.def: values must be strictly ascending");
static_assert(namesUnique(), "QXErrorCodes.def: names must be unique");
static_assert(textsPresent(), "QXErrorCodes.def: every row needs a text");

// Names other code spells out.
static_assert(QX_OK == 0, "");
static_assert(QX_UNFULFILLED_FUNC == 10013, "");
static_assert(QX_NOT_SUPPORT_FUNC == 10076, "");
static_assert(QX_ERR_P11_PIN_LOCKED == 24033, "");
static_assert(QX_ERR_SKF_UNKNOWN == 25199, "");

// Returns a pointer into the static table, or null when no row has the name. Callers have to rule
// out null before they read the row.
const Row* byName(const std::string& name) {
    for (const auto& r : kRows)
        if (name == r.name) return &r;
    return nullptr;
}

const Row* byValue(long v) {
    for (const auto& r : kRows)
        if (r.value == v) return &r;
    return nullptr;
}

// Adds nothing to HomeTest; it gives the suite its name and each test the home set up by that
// base.
class Codes : public qxtest::HomeTest {};

// A code the system hands out must be known and carry its own row's text.
void expectKnown(long code) {
    // Callers run this in loops, so the trace is what names the failing code in the output.
    SCOPED_TRACE("code " + std::to_string(code));
    const Row* row = byValue(code);
    // ASSERT_NE returns from this helper only: row is not read when null, and the caller's loop
    // still goes on to the next code.
    ASSERT_NE(row, nullptr) << "no row";
    EXPECT_FALSE(WRX_IsUnknownError(code));
    std::string msg = WRX_GetErrorMsg(code, true);
    EXPECT_FALSE(msg.empty());
    EXPECT_EQ(msg, row->text);
}

TEST_F(Codes, CodesTheSystemReliesOnAreKnown) {
    const long codes[] = {
        0,     10001, 10003, 10004, 10005, 10012, 10013, 10019, 10020, 10025, 10076, 10093, 20009,
        20010, 20017, 20019, 22001, 22002, 22003, 22004, 23009, 23011, 23013, 24002, 24011, 24033,
        25005, 25010, 25012, 25013, 25018, 25029, 25030, 25040, 25101, 25145, 25149, 25197, 25199,
        25201, 25239, 25263, 25276, 25285, 32004, 32508, 32518, 33026, 35005, 35006, 36002, 36003,
        37013,
    };
    for (long c : codes) expectKnown(c);
}

TEST_F(Codes, MappedRangesAreKnownThroughout) {
    // Both ends come from the offset 25100: 0x01 gives 25101 and 0x31, which is 49, gives 25149.
    for (long c = 25101; c <= 25149; ++c) expectKnown(c);  // token-driver codes 0x0A000001..0x0A000031
    for (long c = 25201; c <= 25285; ++c) expectKnown(c);  // PKCS#11 return values
    for (long c = 32508; c <= 32518; ++c) expectKnown(c);  // environment findings
}

TEST_F(Codes, ValuesOutsideTheTableAreUnknown) {
    // The small values sit right beside the mapped ranges: 25100 and 25150 enclose the
    // token-driver rows, 25200 and 25286 the PKCS#11 rows. Raw driver values such as 0x0A000001
    // are unknown as well, because the table holds only their translated form, here 25101.
    const long codes[] = {
        0x0A000032L,  // a token-driver code beyond the standard's list: translated to 25199
        0x0A0000FFL, 0x0A000001L, 0x88000039L, 99999, 25100, 25150, 25198, 25200, 25286, -1,
    };
    for (long c : codes) {
        SCOPED_TRACE("code " + std::to_string(c));
        EXPECT_TRUE(WRX_IsUnknownError(c));
        EXPECT_EQ(byValue(c), nullptr);
    }
}

TEST_F(Codes, TableRowsAndLibraryAgree) {
    // Comparing whole sets finds a difference in either direction: a row the library does not
    // list, or a library code without a row.
    std::set<long> library;
    for (long c : WRX_GetKnownErrorCodes()) library.insert(c);
    std::set<long> rows;
    for (const auto& r : kRows) rows.insert(r.value);
    EXPECT_EQ(library, rows);
}

TEST_F(Codes, LastErrorCarriesTheTableText) {
    WRX_SetLastError(25030);
    std::string text;
    EXPECT_EQ(WRX_GetLastError(text), 25030);
    EXPECT_EQ(text, byValue(25030)->text);
    // Puts the last error back to 0 so that the 25030 set above does not carry over into a later
    // test.
    WRX_SetLastError(0);
}

// PKCS#11 values in the order the translation numbers them (n = 1..85 gives 25200 + n).
struct Ckr {
    const char* suffix;
    CK_RV rv;
};
// One argument yields both the text and the constant: CKR_ROW(PIN_LOCKED) becomes {"PIN_LOCKED",
// CKR_PIN_LOCKED}. The same suffix later completes the QX_ERR_CKR_ name.
#define CKR_ROW(x) {#x, CKR_##x}
// The position is significant: index i stands for code 25201 + i. An entry added or moved in the
// middle shifts the expected code of the entries after it.
const Ckr kCkr[] = {
    CKR_ROW(CANCEL), CKR_ROW(HOST_MEMORY), CKR_ROW(SLOT_ID_INVALID), CKR_ROW(GENERAL_ERROR),
    CKR_ROW(FUNCTION_FAILED), CKR_ROW(ARGUMENTS_BAD), CKR_ROW(NO_EVENT), CKR_ROW(NEED_TO_CREATE_THREADS),
    CKR_ROW(CANT_LOCK), CKR_ROW(ATTRIBUTE_READ_ONLY), CKR_ROW(ATTRIBUTE_SENSITIVE), CKR_ROW(ATTRIBUTE_TYPE_INVALID),
    CKR_ROW(ATTRIBUTE_VALUE_INVALID), CKR_ROW(DATA_INVALID), CKR_ROW(DATA_LEN_RANGE), CKR_ROW(DEVICE_ERROR),
    CKR_ROW(DEVICE_MEMORY), CKR_ROW(DEVICE_REMOVED), CKR_ROW(ENCRYPTED_DATA_INVALID), CKR_ROW(ENCRYPTED_DATA_LEN_RANGE),
    CKR_ROW(FUNCTION_CANCELED), CKR_ROW(FUNCTION_NOT_PARALLEL), CKR_ROW(FUNCTION_NOT_SUPPORTED), CKR_ROW(KEY_HANDLE_INVALID),
    CKR_ROW(KEY_SIZE_RANGE), CKR_ROW(KEY_TYPE_INCONSISTENT), CKR_ROW(KEY_NOT_NEEDED), CKR_ROW(KEY_CHANGED),
    CKR_ROW(KEY_NEEDED), CKR_ROW(KEY_INDIGESTIBLE), CKR_ROW(KEY_FUNCTION_NOT_PERMITTED), CKR_ROW(KEY_NOT_WRAPPABLE),
    CKR_ROW(KEY_UNEXTRACTABLE), CKR_ROW(MECHANISM_INVALID), CKR_ROW(MECHANISM_PARAM_INVALID), CKR_ROW(OBJECT_HANDLE_INVALID),
    CKR_ROW(OPERATION_ACTIVE), CKR_ROW(OPERATION_NOT_INITIALIZED), CKR_ROW(PIN_INCORRECT), CKR_ROW(PIN_INVALID),
    CKR_ROW(PIN_LEN_RANGE), CKR_ROW(PIN_EXPIRED), CKR_ROW(PIN_LOCKED), CKR_ROW(SESSION_CLOSED),
    CKR_ROW(SESSION_COUNT), CKR_ROW(SESSION_HANDLE_INVALID), CKR_ROW(SESSION_PARALLEL_NOT_SUPPORTED), CKR_ROW(SESSION_READ_ONLY),
    CKR_ROW(SESSION_EXISTS), CKR_ROW(SESSION_READ_ONLY_EXISTS), CKR_ROW(SESSION_READ_WRITE_SO_EXISTS), CKR_ROW(SIGNATURE_INVALID),
    CKR_ROW(SIGNATURE_LEN_RANGE), CKR_ROW(TEMPLATE_INCOMPLETE), CKR_ROW(TEMPLATE_INCONSISTENT), CKR_ROW(TOKEN_NOT_PRESENT),
    CKR_ROW(TOKEN_NOT_RECOGNIZED), CKR_ROW(TOKEN_WRITE_PROTECTED), CKR_ROW(UNWRAPPING_KEY_HANDLE_INVALID), CKR_ROW(UNWRAPPING_KEY_SIZE_RANGE),
    CKR_ROW(UNWRAPPING_KEY_TYPE_INCONSISTENT), CKR_ROW(USER_ALREADY_LOGGED_IN), CKR_ROW(USER_NOT_LOGGED_IN), CKR_ROW(USER_PIN_NOT_INITIALIZED),
    CKR_ROW(USER_TYPE_INVALID), CKR_ROW(USER_ANOTHER_ALREADY_LOGGED_IN), CKR_ROW(USER_TOO_MANY_TYPES), CKR_ROW(WRAPPED_KEY_INVALID),
    CKR_ROW(WRAPPED_KEY_LEN_RANGE), CKR_ROW(WRAPPING_KEY_HANDLE_INVALID), CKR_ROW(WRAPPING_KEY_SIZE_RANGE), CKR_ROW(WRAPPING_KEY_TYPE_INCONSISTENT),
    CKR_ROW(RANDOM_SEED_NOT_SUPPORTED), CKR_ROW(RANDOM_NO_RNG), CKR_ROW(DOMAIN_PARAMS_INVALID), CKR_ROW(BUFFER_TOO_SMALL),
    CKR_ROW(SAVED_STATE_INVALID), CKR_ROW(INFORMATION_SENSITIVE), CKR_ROW(STATE_UNSAVEABLE), CKR_ROW(CRYPTOKI_NOT_INITIALIZED),
    CKR_ROW(CRYPTOKI_ALREADY_INITIALIZED), CKR_ROW(MUTEX_BAD), CKR_ROW(MUTEX_NOT_LOCKED), CKR_ROW(FUNCTION_REJECTED),
    CKR_ROW(VENDOR_DEFINED),
};
#undef CKR_ROW

TEST_F(Codes, Pkcs11RowsFollowTheReturnValueOrder) {
    // The loops below use 85 as a fixed bound, so a table of another size must end the test before
    // they index it.
    ASSERT_EQ(sizeof(kCkr) / sizeof(kCkr[0]), 85u);
    for (size_t i = 1; i < 85; ++i)
        EXPECT_LT(kCkr[i - 1].rv, kCkr[i].rv) << kCkr[i].suffix << " out of CK_RV order";
    std::set<long> seen;
    for (size_t i = 0; i < 85; ++i) {
        std::string name = std::string("QX_ERR_CKR_") + kCkr[i].suffix;
        const Row* row = byName(name);
        ASSERT_NE(row, nullptr) << name;
        // Ties position to code. PIN_INCORRECT stands at index 38, and 25201 + 38 is 25239, the
        // value also listed for it below.
        EXPECT_EQ(row->value, 25201 + (long)i) << name;
        seen.insert(row->value);
    }
    EXPECT_EQ(seen.size(), 85u);
    // The values the translation's own examples name.
    const std::map<CK_RV, long> telling = {
        {CKR_CANCEL, 25201}, {CKR_PIN_INCORRECT, 25239}, {CKR_PIN_EXPIRED, 25242}, {CKR_SESSION_CLOSED, 25244},
        {CKR_USER_NOT_LOGGED_IN, 25263}, {CKR_BUFFER_TOO_SMALL, 25276}, {CKR_VENDOR_DEFINED, 25285},
    };
    // Looks the entry up by its CK_RV and then goes through the suffix to the row, so these pairs
    // check the constants against fixed codes without using the index formula.
    for (const auto& kv : telling) {
        size_t i = 0;
        while (i < 85 && kCkr[i].rv != kv.first) ++i;
        // An index of 85 means the search ran off the end without a match.
        ASSERT_LT(i, 85u);
        // The row is read without a null check because the loop above has already asserted that
        // each suffix has one.
        EXPECT_EQ(byName(std::string("QX_ERR_CKR_") + kCkr[i].suffix)->value, kv.second);
    }
}

// Token-driver (GM/T 0016) codes: 0x0A0000xx maps to 25100 + xx.
TEST_F(Codes, TokenDriverRowsFollowTheStandardCodes) {
    const struct { const char* suffix; unsigned long code; } sar[] = {
        {"FAIL", 0x0A000001}, {"NOTSUPPORTYETERR", 0x0A000003}, {"INVALIDPARAMERR", 0x0A000006},
        {"READFILEERR", 0x0A000007}, {"WRITEFILEERR", 0x0A000008}, {"NOTINITIALIZEERR", 0x0A00000C},
        {"BUFFER_TOO_SMALL", 0x0A000020}, {"DEVICE_REMOVED", 0x0A000023}, {"PIN_INCORRECT", 0x0A000024},
        {"PIN_LOCKED", 0x0A000025}, {"PIN_LEN_RANGE", 0x0A000027}, {"USER_NOT_LOGGED_IN", 0x0A00002D},
        {"FILE_ALREADY_EXIST", 0x0A00002F}, {"NO_ROOM", 0x0A000030}, {"FILE_NOT_EXIST", 0x0A000031},
    };
    for (const auto& s : sar) {
        std::string name = std::string("QX_ERR_SAR_") + s.suffix;
        const Row* row = byName(name);
        ASSERT_NE(row, nullptr) << name;
        // The low byte is the offset: 0x0A000024 leaves 0x24, which is 36, and gives 25136 for
        // PIN_INCORRECT.
        EXPECT_EQ(row->value, 25100 + (long)(s.code & 0xFF)) << name;
    }
    // Every code of the range is a token-driver row, one per code.
    size_t n = 0;
    // Prefix and range must agree in both directions: a QX_ERR_SAR_ row outside 25101..25149
    // fails, and so does another kind of row inside it. The 11 is the length of the prefix.
    for (const auto& r : kRows) {
        bool sarRow = std::strncmp(r.name, "QX_ERR_SAR_", 11) == 0;
        bool inRange = r.value >= 25101 && r.value <= 25149;
        EXPECT_EQ(sarRow, inRange) << r.name;
        n += sarRow;
    }
    // 0x31 is 49, the number of values from 25101 to 25149. As values are unique, a count of 49
    // means the range has no gap.
    EXPECT_EQ(n, 0x31u);
}

TEST_F(Codes, LanguageTextsExistForEveryKeyInUse) {
    const char* keys[] = {
        "GLOBAL_UKEY_INSERT", "GLOBAL_UKEY_REMOVE", "GLOBAL_UKEY_SERIAL", "GLOBAL_CERT_NAME",
        "GLOBAL_LAN_UKEY_INIT_FAILED", "GLOBAL_LAN_UKEY_GET_DEV_FAILED", "GLOBAL_LAN_UKEY_UNLOCK_FAILED",
        "GLOBAL_LAN_CERTBASE_INFO",
    };
    for (const char* k : keys) {
        SCOPED_TRACE(k);
        std::string t = WRX_GetLanguageText(k);
        EXPECT_FALSE(t.empty());
        // A text equal to its own key counts as missing.
        EXPECT_NE(t, k);
        EXPECT_EQ(WRX_GetLanguageTextW(k), WRX_Utf8ToWideChar(t));
    }
}

}  // namespace

// The chain verifier passes OpenSSL's verify errors through (18: a self-signed leaf); each has
// OpenSSL's text, while numbers OpenSSL does not know stay unknown.
TEST(CodeTexts, ChainVerifyErrorsPassedThroughHaveTexts) {
    // This local type hides the Row of the table above; here the text is only a part that the full
    // message has to contain.
    struct Row { long code; const char* part; };
    const Row rows[] = {
        {18, "self-signed certificate"},
        {10, "certificate has expired"},
        {20, "unable to get local issuer certificate"},
        {7, "certificate signature failure"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_FALSE(WRX_IsUnknownError(r.code));
        EXPECT_NE(WRX_GetErrorMsg(r.code, true).find(r.part), std::string::npos) << WRX_GetErrorMsg(r.code, true);
    }
    // A number without a text is reported as unknown, and its message still carries the number.
    EXPECT_TRUE(WRX_IsUnknownError(999));
    EXPECT_EQ(WRX_GetErrorMsg(999, true), "unknown error (999)");
}
