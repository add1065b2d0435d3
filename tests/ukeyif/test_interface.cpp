// The QXUkey_* exports and the factory over a token class that records its calls.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CertBackEnds.h"
#include "CertManage.h"
#include "QXUkey.h"
#include "QXUkeyBase.h"
#include "QXUkeyCom.h"
#include "QXUtils.h"
#include "TestHome.h"

namespace {

// What the recording token saw.
struct Record {
    // The starting values -1 and "?" differ from the cleared state, 0 and an empty text, so a test
    // can tell "cleared before the slot ran" from "no slot ran".
    std::vector<std::string> calls;
    long codeSeenBySlot = -1;
    std::wstring detailSeenBySlot = L"?";
    int result = 1;          // what every slot answers
    int destroyed = 0;
    int comInitsInside = 0;
};
// Global because the factory creates and deletes the token objects. The record outlives them, so
// the count of deletions can still be read afterwards.
Record g_rec;

// Stands in for a real token class: each overridden slot goes through slot(), which notes the call
// and returns the preset result, so a test sees which slot an export reached and in what state.
class CRecordingUkey : public CQXUkeyBase {
public:
    // Reads the count while the object is being built, which shows whether the apartment
    // initialisation is already in place when a derived constructor runs.
    CRecordingUkey() { g_rec.comInitsInside = QXUkeyComInitCount(); }
    ~CRecordingUkey() override { ++g_rec.destroyed; }
    using CQXUkeyBase::SetCurrentSN;

    // Takes the last error and the detail message at the moment of entry. What the export cleared
    // before forwarding is visible here, whereas a check after the call could not tell when it
    // happened.
    int slot(const std::string& name) {
        g_rec.calls.push_back(name);
        g_rec.codeSeenBySlot = WRX_GetLastError();
        g_rec.detailSeenBySlot = GetUkeyDetailErrorMsg();
        return g_rec.result;
    }
    int GetSerialNum(int, wchar_t*, uint32_t*) override { return slot("GetSerialNum"); }
    // The two overloads record different names, ending in 4 and 1, so a test can tell which one
    // the export chose.
    int SetCurrentSN(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*) override {
        return slot("SetCurrentSN4");
    }
    int SetCurrentSN(const wchar_t*) override { return slot("SetCurrentSN1"); }
    int GetCert(cert_info_s*) override { return slot("GetCert"); }
    int SetCertInfo(int, int, const wchar_t*, int, int) override { return slot("SetCertInfo"); }
    int GenCertRequest(const wchar_t*, int, wchar_t*, uint32_t*) override { return slot("GenCertRequest"); }
    int GetCurUKeyPin(std::string& pin) override {
        pin = "pin-of-record";
        return slot("GetCurUKeyPin");
    }
    int ImportCert(int, const wchar_t*, const wchar_t*, int) override { return slot("ImportCert"); }
    int ImportDualCert(int, const wchar_t*, const wchar_t*, const wchar_t*) override { return slot("ImportDualCert"); }
    // The record keeps only whether an IV arrived, which is enough to see that a null one is
    // passed on as null.
    int ImportKeyPair(const wchar_t*, const wchar_t* oid, const wchar_t*, const wchar_t* iv, const wchar_t*) override {
        return slot(std::string("ImportKeyPair iv:") + (iv ? "yes" : "no"));
    }
    int ClearUkey(const wchar_t*) override { return slot("ClearUkey"); }
    int uKeyUnlock(const wchar_t*, const char*, const char*) override { return slot("uKeyUnlock"); }
    int DecodeCsr(const wchar_t*, int, wchar_t*, uint32_t*) override { return slot("DecodeCsr"); }
    int CheckAnke() override { return slot("CheckAnke"); }
};

// A token class that answers only the base class's defaults.
class CBareUkey : public CQXUkeyBase {
public:
    using CQXUkeyBase::SetCurrentSN;
    // GetCurUKeyPin, DecodeCsr, CheckAnke and the four-argument SetCurrentSN are left out on
    // purpose of the overrides here, so calls to them end in the base class.
    int GetSerialNum(int, wchar_t*, uint32_t*) override { return 1; }
    int SetCurrentSN(const wchar_t*) override { return 1; }
    int GetCert(cert_info_s*) override { return 1; }
    int SetCertInfo(int, int, const wchar_t*, int, int) override { return 1; }
    int GenCertRequest(const wchar_t*, int, wchar_t*, uint32_t*) override { return 1; }
    int ImportCert(int, const wchar_t*, const wchar_t*, int) override { return 1; }
    int ImportDualCert(int, const wchar_t*, const wchar_t*, const wchar_t*) override { return 1; }
    int ImportKeyPair(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*) override {
        return 1;
    }
    int ClearUkey(const wchar_t*) override { return 1; }
    int uKeyUnlock(const wchar_t*, const char*, const char*) override { return 1; }
};

// The makers ignore both strings and return a new object that the factory then owns and deletes.
CQXUkeyBase* MakeRecording(const wchar_t*, const wchar_t*) { return new CRecordingUkey; }
CQXUkeyBase* MakeBare(const wchar_t*, const wchar_t*) { return new CBareUkey; }
// A class whose initialisation fails: the maker deletes it and reports why.
CQXUkeyBase* MakeFailing(const wchar_t*, const wchar_t*) {
    // Building and deleting a real object raises g_rec.destroyed to 1, so a test can also see that
    // the factory does not delete it a second time.
    delete new CRecordingUkey;
    WRX_SetLastError(24010);
    return nullptr;
}

int WaitDisabled() { return CCertManage::GetInstance().GetDisabledWaitSKFKeyEvent(); }

// Registers recording makers for two token types before each test and removes them afterwards.
// Tests that need another maker register it over these.
class UkeyInterfaceTest : public qxtest::HomeTest {
protected:
    void SetUp() override {
        // The record is global, so it is reset here to keep counts and calls of an earlier test
        // out of this one.
        g_rec = Record();
        QXUkeyRegisterMaker(QXUKEY_TYPE_ZJCA, &MakeRecording);
        QXUkeyRegisterMaker(QXUKEY_TYPE_CFCA, &MakeRecording);
    }
    void TearDown() override {
        // The current object is released while the makers are still registered. Passing nullptr
        // then unregisters them, so they do not reach into later tests.
        QXUkey_Release();
        QXUkeyRegisterMaker(QXUKEY_TYPE_ZJCA, nullptr);
        QXUkeyRegisterMaker(QXUKEY_TYPE_CFCA, nullptr);
    }
    // With both pointers null the export returns just the code. Reading clears nothing, so this
    // may be called repeatedly.
    static long code() { return QXUkey_GetLastError(nullptr, nullptr); }
};

// ---------------------------------------------------------------------------------------
// Factory and QXUkey_Init / QXUkey_Release
// ---------------------------------------------------------------------------------------
TEST_F(UkeyInterfaceTest, InitSequences) {
    struct Row {
        const char* name;
        int before;       // token type made first (0: none)
        int type;         // then QXUkey_Init with this type
        int result;
        long code;
        bool objectAfter;
        bool sameObject;  // the object made first is still current
    };
    // The third row, for instance, makes an object of type 3, then calls QXUkey_Init with 0 and
    // expects 1, code 0 and the same pointer. Return value and code are separate: type 3 returns 1
    // with code 10013. An unknown type such as 9 fails, yet the earlier object is gone.
    const Row rows[] = {
        {"type 0 without object", 0, 0, 0, 10001, false, false},
        {"type 0 keeps the object", 1, 0, 1, 0, true, true},
        {"type 0 keeps a CA-token object", 3, 0, 1, 0, true, true},
        {"type 2 deletes the object", 1, 2, 0, 0, false, false},
        {"type 3 succeeds but says not implemented", 0, 3, 1, 10013, true, false},
        {"type 1 replaces an object", 1, 1, 1, 0, true, false},
        {"unknown type", 1, 9, 0, 10001, false, false},
        {"negative type", 0, -1, 0, 10001, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The release comes before the record is reset, because deleting the previous row's object
        // would otherwise count towards this row's destroyed.
        QXUkey_Release();
        g_rec = Record();
        CQXUkeyBase* first = nullptr;
        if (r.before) {
            ASSERT_EQ(QXUkey_Init(r.before, L"", L""), 1);
            first = GetCurrentUkeyDevice();
            ASSERT_NE(first, nullptr);
        }
        // The first QXUkey_Init may have set the flag already, so it is put back to 0. The 1
        // checked at the end of the row can then only come from the second call.
        QX_SetDisabledWaitSKFKeyEvent(0);
        EXPECT_EQ(QXUkey_Init(r.type, L"", L""), r.result);
        EXPECT_EQ(code(), r.code);
        EXPECT_EQ(GetCurrentUkeyDevice() != nullptr, r.objectAfter);
        if (r.sameObject) {
            EXPECT_EQ(GetCurrentUkeyDevice(), first);
        }
        // A replaced object is checked by its type and by the deletion count, not by a differing
        // pointer, since the allocator may hand out the same address again.
        if (r.objectAfter && !r.sameObject) {
            EXPECT_EQ(GetCurrentUkeyDevice()->type, r.type);
        }
        if (r.before && !r.sameObject) {
            EXPECT_EQ(g_rec.destroyed, 1) << "the first object is deleted";
        }
        // Waiting is switched off before the factory runs, and stays off on failure.
        EXPECT_EQ(WaitDisabled(), 1);
    }
}

TEST_F(UkeyInterfaceTest, FailedInitialisationLeavesNoObject) {
    QXUkeyRegisterMaker(QXUKEY_TYPE_ZJCA, &MakeFailing);
    EXPECT_EQ(QXUkey_Init(QXUKEY_TYPE_ZJCA, L"", L""), 0);
    // The code set by the maker comes through unchanged, so the caller learns the reason for the
    // failure and not a general factory code.
    EXPECT_EQ(code(), 24010);
    EXPECT_EQ(GetCurrentUkeyDevice(), nullptr);
    EXPECT_EQ(g_rec.destroyed, 1);
}

TEST_F(UkeyInterfaceTest, TypeWithoutTokenClassFails) {
    // Registering nullptr takes the maker away. The code is 10013, as for type 3 in InitSequences,
    // but here the result is 0 and no object exists.
    QXUkeyRegisterMaker(QXUKEY_TYPE_ZJCA, nullptr);
    EXPECT_EQ(QXUkey_Init(QXUKEY_TYPE_ZJCA, L"", L""), 0);
    EXPECT_EQ(code(), 10013);
    EXPECT_EQ(GetCurrentUkeyDevice(), nullptr);
}

TEST_F(UkeyInterfaceTest, ReleaseAlwaysSucceedsAndSwitchesWaitingOn) {
    ASSERT_EQ(QXUkey_Init(QXUKEY_TYPE_ZJCA, L"", L""), 1);
    EXPECT_EQ(WaitDisabled(), 1);
    EXPECT_EQ(QXUkey_Release(), 1);
    EXPECT_EQ(g_rec.destroyed, 1);
    EXPECT_EQ(GetCurrentUkeyDevice(), nullptr);
    EXPECT_EQ(WaitDisabled(), 0);
    // Sets the flag by hand with no object present, to show that the release switches waiting on
    // again by itself and not as part of deleting an object.
    QX_SetDisabledWaitSKFKeyEvent(1);
    EXPECT_EQ(QXUkey_Release(), 1);   // without an object
    EXPECT_EQ(WaitDisabled(), 0);
}

TEST_F(UkeyInterfaceTest, TokenObjectHoldsOneApartmentInitialisation) {
    // The count is compared with its value before the test, not with 0, so initialisations held
    // elsewhere in the process do not matter. It must rise by one for the object and fall back on
    // release.
    int before = QXUkeyComInitCount();
    ASSERT_EQ(QXUkey_Init(QXUKEY_TYPE_ZJCA, L"", L""), 1);
    EXPECT_EQ(g_rec.comInitsInside, before + 1);
    QXUkey_Release();
    EXPECT_EQ(QXUkeyComInitCount(), before);
}

TEST_F(UkeyInterfaceTest, UnloadDeletesTheTokenObject) {
    ASSERT_EQ(QXUkey_Init(QXUKEY_TYPE_ZJCA, L"", L""), 1);
    // The detach handler is called directly through a copy of the back-end table, which tests the
    // clean-up without unloading the module.
    QXCertBackEnds b = *QXGetBackEnds();
    ASSERT_TRUE(b.onProcessDetach);
    b.onProcessDetach();
    EXPECT_EQ(g_rec.destroyed, 1);
    EXPECT_EQ(GetCurrentUkeyDevice(), nullptr);
    wchar_t buf[8];
    uint32_t len = 8;
    // Buffer and length are valid, so the failure can only come from the deleted object. The
    // exports stay callable after the detach and answer 24002.
    EXPECT_EQ(QXUkey_GetSerialNum(0, buf, &len), 0);
    EXPECT_EQ(code(), 24002);
}

// ---------------------------------------------------------------------------------------
// Forwarding exports
// ---------------------------------------------------------------------------------------
struct Export {
    // The name of the export and that of the slot are kept apart because they can differ:
    // Unlocked, for example, ends in uKeyUnlock.
    const char* name;
    const char* slot;
    std::function<int()> call;
};

// One call with acceptable arguments for each forwarding export, so a failure is never due to the
// arguments. The two tests below run the same list without and with a token object.
std::vector<Export> AllExports() {
    // The lambdas run after this function has returned. Static variables are still alive then and
    // need no capture.
    static wchar_t buf[64];
    static uint32_t len;
    static std::string pin;
    static cert_info_s* list = new cert_info_s;
    // Several calls share len as an input and output length, so it is set again whenever the list
    // is built.
    len = 64;
    return {
        {"GetSerialNum", "GetSerialNum", [] { return QXUkey_GetSerialNum(1, buf, &len); }},
        {"SetCurrentSN", "SetCurrentSN1", [] { return QXUkey_SetCurrentSN(L"SN", L"p", L"a", L"{}"); }},
        {"GetCert", "GetCert", [] { return QXUkey_GetCert(list); }},
        {"SetCertInfo", "SetCertInfo", [] { return QXUkey_SetCertInfo(1, 2048, L"ZJCA", 0, 0); }},
        {"GenCertRequest", "GenCertRequest", [] { return QXUkey_GenCertRequest(L"CN=a", 1, buf, &len); }},
        {"GetCurUKeyPin", "GetCurUKeyPin", [] { return QXUkey_GetCurUKeyPin(pin); }},
        {"ImportCert", "ImportCert", [] { return QXUkey_ImportCert(1, L"MIIB", nullptr, 0); }},
        {"ImportDualCert", "ImportDualCert", [] { return QXUkey_ImportDualCert(2, L"MIIB", L"MIIC", nullptr); }},
        {"ImportKeyPair", "ImportKeyPair iv:no",
         [] { return QXUkey_ImportKeyPair(L"k", L"1.2.156.10197.1.104", L"s", nullptr, L""); }},
        {"ClearUkey", "ClearUkey", [] { return QXUkey_ClearUkey(L"SN"); }},
        {"Unlocked", "uKeyUnlock", [] { return QXUkey_Unlocked(L"SN", "so", "new"); }},
        {"DecodeCsr", "DecodeCsr", [] { return QXUkey_DecodeCsr(L"MIIB", 1, buf, &len); }},
        {"CheckAnke", "CheckAnke", [] { return QXUkey_CheckAnke(); }},
    };
}

TEST_F(UkeyInterfaceTest, EveryForwardingExportNeedsATokenObject) {
    for (const Export& e : AllExports()) {
        SCOPED_TRACE(e.name);
        // An old detail text and the code 77 are planted before each call. The export must replace
        // the code with 24002 and empty the text even though it has no object to forward to.
        SetUkeyDetailErrorMsg(L"earlier detail");
        WRX_SetLastError(77);
        EXPECT_EQ(e.call(), 0);
        EXPECT_EQ(code(), 24002);
        EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"") << "the prologue clears the detail message";
    }
}

TEST_F(UkeyInterfaceTest, ForwardingReachesTheSlotWithACleanState) {
    ASSERT_EQ(QXUkey_Init(QXUKEY_TYPE_ZJCA, L"", L""), 1);
    for (const Export& e : AllExports()) {
        SCOPED_TRACE(e.name);
        g_rec.calls.clear();
        // 7 is neither of the usual answers 0 and 1, so an export that turned the slot's result
        // into a plain yes or no would show up.
        g_rec.result = 7;   // passed back unchanged
        SetUkeyDetailErrorMsg(L"earlier detail");
        WRX_SetLastError(77);
        EXPECT_EQ(e.call(), 7);
        // ASSERT and not EXPECT, because the next line reads the first element. The size of 1 also
        // proves that one export calls one slot, once.
        ASSERT_EQ(g_rec.calls.size(), 1u);
        EXPECT_EQ(g_rec.calls[0], e.slot);
        EXPECT_EQ(g_rec.codeSeenBySlot, 0);
        EXPECT_EQ(g_rec.detailSeenBySlot, L"");
    }
}

TEST_F(UkeyInterfaceTest, MissingArgumentsLeaveTheDetailMessage) {
    // A token object exists here, so a 0 result comes from the missing argument and not from the
    // missing object.
    ASSERT_EQ(QXUkey_Init(QXUKEY_TYPE_ZJCA, L"", L""), 1);
    wchar_t buf[16];
    uint32_t len = 16;
    // Each row leaves out one required argument and keeps the others usable. The AES row is the
    // exception in kind: a null IV is refused there because of the OID beside it.
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"GetSerialNum length", [&] { return QXUkey_GetSerialNum(0, buf, nullptr); }},
        {"GetSerialNum buffer", [&] { return QXUkey_GetSerialNum(0, nullptr, &len); }},
        {"SetCurrentSN serial", [&] { return QXUkey_SetCurrentSN(nullptr, L"p", L"a", L"{}"); }},
        {"GetCert list", [&] { return QXUkey_GetCert(nullptr); }},
        {"GenCertRequest subject", [&] { return QXUkey_GenCertRequest(nullptr, 1, buf, &len); }},
        {"GenCertRequest length", [&] { return QXUkey_GenCertRequest(L"CN=a", 1, buf, nullptr); }},
        {"GenCertRequest buffer", [&] { return QXUkey_GenCertRequest(L"CN=a", 1, nullptr, &len); }},
        {"ImportCert cert", [&] { return QXUkey_ImportCert(1, nullptr, L"pw", 1); }},
        {"ImportDualCert sign", [&] { return QXUkey_ImportDualCert(2, nullptr, L"MIIC", L""); }},
        {"ImportDualCert enc", [&] { return QXUkey_ImportDualCert(2, L"MIIB", nullptr, L""); }},
        {"ImportKeyPair data", [&] { return QXUkey_ImportKeyPair(nullptr, L"1.3.14.3.2.7", L"s", L"iv", L""); }},
        {"ImportKeyPair oid", [&] { return QXUkey_ImportKeyPair(L"k", nullptr, L"s", L"iv", L""); }},
        {"ImportKeyPair fifth", [&] { return QXUkey_ImportKeyPair(L"k", L"1.3.14.3.2.7", L"s", L"iv", nullptr); }},
        {"ImportKeyPair AES without IV",
         [&] { return QXUkey_ImportKeyPair(L"k", L"2.16.840.1.101.3.4.1.2", L"s", nullptr, L""); }},
        {"ClearUkey serial", [&] { return QXUkey_ClearUkey(nullptr); }},
        {"Unlocked serial", [&] { return QXUkey_Unlocked(nullptr, "so", "new"); }},
        {"DecodeCsr request", [&] { return QXUkey_DecodeCsr(nullptr, 1, buf, &len); }},
        {"DecodeCsr length", [&] { return QXUkey_DecodeCsr(L"MIIB", 1, buf, nullptr); }},
        {"DecodeCsr buffer", [&] { return QXUkey_DecodeCsr(L"MIIB", 1, nullptr, &len); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.first);
        g_rec.calls.clear();
        SetUkeyDetailErrorMsg(L"kept detail");
        EXPECT_EQ(c.second(), 0);
        EXPECT_EQ(code(), 10005);
        // The text survives, so the arguments are checked before the step that clears the detail
        // message. The code does change, to 10005, and the slot is not reached.
        EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"kept detail");
        EXPECT_TRUE(g_rec.calls.empty());
    }
}

TEST_F(UkeyInterfaceTest, ImportKeyPairNeedsTheIvOnlyForAes) {
    ASSERT_EQ(QXUkey_Init(QXUKEY_TYPE_ZJCA, L"", L""), 1);
    // The first OID is AES and comes with an IV. The second is not AES, so its null IV goes
    // through to the slot, and the expected record reads yes, no, no for the three calls.
    EXPECT_EQ(QXUkey_ImportKeyPair(L"k", L"2.16.840.1.101.3.4.1.2", L"s", L"0011", L""), 1);
    EXPECT_EQ(QXUkey_ImportKeyPair(L"k", L"1.2.840.113549.3.7", L"s", nullptr, L""), 1);
    EXPECT_EQ(QXUkey_ImportKeyPair(L"k", L"", L"s", nullptr, L""), 1);   // an empty OID is the class's affair
    EXPECT_EQ(g_rec.calls, (std::vector<std::string>{"ImportKeyPair iv:yes", "ImportKeyPair iv:no",
                                                     "ImportKeyPair iv:no"}));
}

TEST_F(UkeyInterfaceTest, SetCurrentSNTakesTheFourArgumentSlotOnlyForSkfTokens) {
    ASSERT_EQ(QXUkey_Init(QXUKEY_TYPE_ZJCA, L"", L""), 1);
    EXPECT_EQ(QXUkey_SetCurrentSN(L"SN", L"pin", L"admin", L"{}"), 1);
    // The type is changed on the live object, so the export takes its SKF branch without a maker
    // for that type. There only the serial number is given, and the three null arguments are
    // accepted.
    GetCurrentUkeyDevice()->type = QXUKEY_TYPE_SKF;
    EXPECT_EQ(QXUkey_SetCurrentSN(L"SN", nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(g_rec.calls, (std::vector<std::string>{"SetCurrentSN1", "SetCurrentSN4"}));
}

TEST_F(UkeyInterfaceTest, BaseDefaults) {
    QXUkeyRegisterMaker(QXUKEY_TYPE_ZJCA, &MakeBare);
    ASSERT_EQ(QXUkey_Init(QXUKEY_TYPE_ZJCA, L"", L""), 1);
    wchar_t buf[16];
    uint32_t len = 16;
    // Starts with old content to show that the base class empties the string and does not merely
    // leave it alone.
    std::string pin = "stale";
    EXPECT_EQ(QXUkey_GetCurUKeyPin(pin), 0);
    EXPECT_EQ(pin, "");
    // The default for the PIN returns 0 without setting an error, while the other defaults below
    // report 10013. A caller cannot take 0 with code 0 from this export as success.
    EXPECT_EQ(code(), 0);
    EXPECT_EQ(QXUkey_DecodeCsr(L"MIIB", 1, buf, &len), 0);
    EXPECT_EQ(code(), 10013);
    EXPECT_EQ(QXUkey_CheckAnke(), 0);
    EXPECT_EQ(code(), 10013);
    GetCurrentUkeyDevice()->type = QXUKEY_TYPE_SKF;   // reaches the base's four-argument slot
    EXPECT_EQ(QXUkey_SetCurrentSN(L"SN", L"p", nullptr, nullptr), 0);
    EXPECT_EQ(code(), 10013);
}

// ---------------------------------------------------------------------------------------
// Last error and detail message
// ---------------------------------------------------------------------------------------
TEST_F(UkeyInterfaceTest, GetLastErrorCopiesOnlyWhatFits) {
    WRX_SetLastError(24011);
    const std::string text = WRX_GetErrorMsg(24011);
    ASSERT_FALSE(text.empty());
    // The length of the text without its terminator, so a buffer needs n + 1 bytes to receive it.
    const uint32_t n = static_cast<uint32_t>(text.size());

    EXPECT_EQ(QXUkey_GetLastError(nullptr, nullptr), 24011);

    // The filler '#' makes any written byte visible, including one past the end of the text.
    std::vector<char> buf(n + 8, '#');
    uint32_t len = n + 8;
    // Text is copied only when both pointers are given. With one of them null the code is still
    // returned, and neither the length nor the buffer changes.
    EXPECT_EQ(QXUkey_GetLastError(nullptr, &len), 24011);
    EXPECT_EQ(len, n + 8);
    EXPECT_EQ(QXUkey_GetLastError(buf.data(), nullptr), 24011);
    EXPECT_EQ(buf[0], '#');

    // One byte short: nothing is cut to fit, the buffer keeps its filler and len stays n, so the
    // caller gets the code alone.
    len = n;   // no room for the terminator
    EXPECT_EQ(QXUkey_GetLastError(buf.data(), &len), 24011);
    EXPECT_EQ(len, n);
    EXPECT_EQ(std::string(buf.data(), n), std::string(n, '#'));

    // The smallest size that works. On return len is n, not n + 1, the terminator is at index n,
    // and the byte after it is untouched.
    len = n + 1;
    EXPECT_EQ(QXUkey_GetLastError(buf.data(), &len), 24011);
    EXPECT_EQ(len, n);
    EXPECT_STREQ(buf.data(), text.c_str());
    EXPECT_EQ(buf[n + 1], '#');

    // Reading clears nothing.
    SetUkeyDetailErrorMsg(L"detail");
    EXPECT_EQ(QXUkey_GetLastError(nullptr, nullptr), 24011);
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"detail");
}

TEST_F(UkeyInterfaceTest, DetailMessageFormatting) {
    // In a wide format %s takes a narrow string by the C standard, while %ls takes a wide one. %x
    // prints no leading zero, so 0x0A000023 appears as 0xa000023.
    SetUkeyDetailErrorMsg(L"%s, ErrorCode:0x%x, Line:%d", "InitGlobalDevHandle SKF_ConnectDev", 0x0A000023u, 42);
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"InitGlobalDevHandle SKF_ConnectDev, ErrorCode:0xa000023, Line:42");

    SetUkeyDetailErrorMsg(L"UKeyDllName: %ls", L"softskf.dll");
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"UKeyDllName: softskf.dll");

    // Longer than any first guess of the buffer.
    std::wstring longName(5000, L'x');
    SetUkeyDetailErrorMsg(L"[%ls]", longName.c_str());
    // The result has 5000 + 2 = 5002 characters, so the formatting has to enlarge its buffer until
    // the whole text fits and must not cut it.
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"[" + longName + L"]");

    // A text that cannot be expanded (a byte the C locale has no character for) is kept as
    // the format stands.
    SetUkeyDetailErrorMsg(L"label %s end", "\xff\xfe");
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"label %s end");

    SetUkeyDetailErrorMsg(L"");
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"");
    // Puts a text in first, since otherwise the message would already be empty and the effect of
    // the null format could not be seen.
    SetUkeyDetailErrorMsg(L"x");
    SetUkeyDetailErrorMsg(nullptr);
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"");
}

TEST_F(UkeyInterfaceTest, FactoryClearsLastErrorAndDetail) {
    // Both values are left over from before the call. A successful QXUkey_Init must reset them, so
    // that an old error is not read as its own.
    SetUkeyDetailErrorMsg(L"old");
    WRX_SetLastError(55);
    EXPECT_EQ(QXUkey_Init(QXUKEY_TYPE_ZJCA, L"", L""), 1);
    EXPECT_EQ(code(), 0);
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"");
}

}  // namespace
