// Token type 4 over the software SKF token: the driver by name from the module directory,
// serial list and selection, PINs, the vendor check, the default PINs, the PIN unblock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "CertManage.h"
#include "FeiTianStdUkeyMgr.h"
#include "QXUkey.h"
#include "QXUkeyBase.h"
#include "QXUtils.h"
#include "UkeyTestUtil.h"

namespace {

using ukeytest::W;

// The tests drive the exported QXUkey_* functions and then check both the last error code and the
// globals the library leaves behind, such as g_hSKFModule and g_hDev. Tokens may be made before or
// after init(), because listing asks the driver again: SerialListAndSelection starts with none and
// still sees the two it adds later.
class SkfTokenTest : public ukeytest::UkeyTest {
protected:
    int init() { return QXUkey_Init(QXUKEY_TYPE_SKF, moduleDll().c_str(), L"Test SKF CSP"); }
    static long code() { return QXUkey_GetLastError(nullptr, nullptr); }
    // The serial list (or current serial) through the export; "" on failure.
    static std::wstring serials(int currentOnly) {
        // The length goes in as a count of characters, not bytes, so it must equal the number of
        // elements in buf.
        wchar_t buf[256];
        uint32_t len = 256;
        // Failure comes back as the literal <fail>, which no serial in these tests equals, so a
        // test can compare against it and then read code() for the reason.
        if (!QXUkey_GetSerialNum(currentOnly, buf, &len)) return L"<fail>";
        return buf;
    }
};

TEST_F(SkfTokenTest, InitLoadsTheDriverFromTheModuleDirectory) {
    makeToken("A1");
    ASSERT_EQ(init(), 1) << code();
    EXPECT_EQ(code(), 0);
    EXPECT_NE(g_hSKFModule, nullptr);
    EXPECT_EQ(GetCurrentUkeyDevice()->type, QXUKEY_TYPE_SKF);
    // Personalisation keeps the certificate manager from waiting for token events.
    EXPECT_EQ(CCertManage::GetInstance().GetDisabledWaitSKFKeyEvent(), 1);
    EXPECT_EQ(serials(0), L"A1");
    QXUkey_Release();
    EXPECT_EQ(g_hSKFModule, nullptr) << "the token object releases the driver";
    // The resolved entry points must be cleared together with the module handle, or a later call
    // would jump into an unloaded library.
    EXPECT_EQ(ftstd::SKF_EnumDev, nullptr);
}

TEST_F(SkfTokenTest, InitRefusesDriversItCannotUse) {
    struct Row {
        const wchar_t* dll;
        const wchar_t* csp;
        long code;
        const wchar_t* detail;
    };
    // There are two kinds of refusal. A named driver that cannot be used gives 24003 and a detail
    // message naming the file, while an empty or null driver or provider name gives 10005 with no
    // detail.
    const Row rows[] = {
        {L"softskf_nomacfinal.dll", L"CSP", 24003, L"UKeyDllName: softskf_nomacfinal.dll"},
        {L"no_such_driver.dll", L"CSP", 24003, L"UKeyDllName: no_such_driver.dll"},
        {L"", L"CSP", 10005, L""},
        {L"softskf.dll", L"", 10005, L""},
        {nullptr, L"CSP", 10005, L""},
    };
    for (const Row& r : rows) {
        // One row has a null driver name, which must not reach the string conversion.
        SCOPED_TRACE(r.dll ? WRX_WideCharToUtf8(r.dll) : "(null)");
        EXPECT_EQ(QXUkey_Init(QXUKEY_TYPE_SKF, r.dll, r.csp), 0);
        EXPECT_EQ(code(), r.code);
        // The 10005 rows run after rows that set a detail, so expecting an empty one also shows
        // that no message is carried over from the previous failure.
        EXPECT_EQ(QXUkey_GetDetailErrorMsg(), r.detail);
        EXPECT_EQ(GetCurrentUkeyDevice(), nullptr);
        EXPECT_EQ(g_hSKFModule, nullptr) << "nothing stays loaded";
    }
}

TEST_F(SkfTokenTest, SerialListAndSelection) {
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(serials(0), L"<fail>");
    EXPECT_EQ(code(), 24011) << "no token present";
    EXPECT_EQ(serials(1), L"<fail>");
    // The current serial has its own code, 24016, so a caller can tell "nothing selected" from "no
    // token present".
    EXPECT_EQ(code(), 24016) << "nothing selected yet";

    makeToken("A1");
    makeToken("B2");
    EXPECT_EQ(serials(0), L"A1;B2");
    EXPECT_EQ(serials(1), L"B2") << "listing makes the last token current";

    EXPECT_EQ(QXUkey_SetCurrentSN(L"A1", L"pin-a", nullptr, nullptr), 1);
    EXPECT_EQ(serials(1), L"A1");
    std::string pin;
    EXPECT_EQ(QXUkey_GetCurUKeyPin(pin), 1);
    EXPECT_EQ(pin, "pin-a");

    // Serials compare exactly: another case, or an absent one, selects nothing and keeps the PIN.
    for (const wchar_t* sn : {L"a1", L"C3"}) {
        SCOPED_TRACE(WRX_WideCharToUtf8(sn));
        EXPECT_EQ(QXUkey_SetCurrentSN(sn, L"other", nullptr, nullptr), 0);
        EXPECT_EQ(code(), 24011);
        EXPECT_EQ(QXUkey_GetCurUKeyPin(pin), 1);
        EXPECT_EQ(pin, "pin-a");
    }
}

TEST_F(SkfTokenTest, EmptyPinTakesTheDefaultUserPin) {
    makeToken("A1");
    ASSERT_EQ(init(), 1);
    // The default user PIN is configured in enciphered form, so getting it back in clear text
    // shows both the fallback and the decryption at work.
    ASSERT_EQ(QXUkey_SetCurrentSN(L"A1", L"", L"", L""), 1);
    std::string pin;
    EXPECT_EQ(QXUkey_GetCurUKeyPin(pin), 1);
    EXPECT_EQ(pin, ukeytest::kDefaultUserPin);
    // The same serial again with an explicit PIN needs no new listing.
    ASSERT_EQ(QXUkey_SetCurrentSN(L"A1", L"explicit", nullptr, nullptr), 1);
    EXPECT_EQ(QXUkey_GetCurUKeyPin(pin), 1);
    EXPECT_EQ(pin, "explicit");
}

TEST_F(SkfTokenTest, NewObjectReplacesTheOldOneOnTheSameDriver) {
    makeToken("A1");
    ASSERT_EQ(init(), 1);
    ASSERT_EQ(QXUkey_SetCurrentSN(L"A1", L"pin-a", nullptr, nullptr), 1);
    // This second init runs without a QXUkey_Release in between, so the new object has to take
    // over while the driver is already loaded.
    ASSERT_EQ(init(), 1) << code();
    // The current serial is read before the list on purpose: listing makes the last token current,
    // which would hide the missing selection.
    EXPECT_EQ(serials(1), L"<fail>") << "the new object has no selection yet";
    EXPECT_EQ(serials(0), L"A1");
}

TEST_F(SkfTokenTest, UnloadReleasesTheObjectLeftAlive) {
    makeToken("A1");
    clearCalls();
    std::string out;
    // The probe ends without QXUkey_Release; under the sanitizers any use of freed state at
    // unload makes it fail.
    int status = qxtest::run(qxtest::moduleDir() + "ukeyif_exit_probe 2>&1", &out);
    EXPECT_EQ(status, 0) << out;
    // The exit status alone would also be 0 if the probe had stopped early; this text shows that
    // it reached its end with the object still there.
    EXPECT_NE(out.find("token object alive at exit"), std::string::npos) << out;
}

TEST_F(SkfTokenTest, SerialBufferMustHoldTheTerminator) {
    makeToken("A1");
    makeToken("B2");
    ASSERT_EQ(init(), 1);
    const std::wstring list = L"A1;B2";
    wchar_t buf[16];
    // The fill pattern makes any character written by the refused call visible.
    std::wmemset(buf, L'#', 16);
    // "A1;B2" has 5 characters, so a length of 5 leaves no room for the terminator. The call must
    // fail with 10012 and raise len to 6.
    uint32_t len = static_cast<uint32_t>(list.size());
    EXPECT_EQ(QXUkey_GetSerialNum(0, buf, &len), 0);
    EXPECT_EQ(code(), 10012);
    EXPECT_EQ(std::wstring(buf, 16), std::wstring(16, L'#')) << "nothing partial";
    EXPECT_EQ(len, list.size() + 1) << "the size needed";
    // This call reuses the len that the failed one stored, as a caller would: ask, learn the size,
    // ask again.
    EXPECT_EQ(QXUkey_GetSerialNum(0, buf, &len), 1);
    EXPECT_EQ(std::wstring(buf), list);
}

TEST_F(SkfTokenTest, SetCertInfoRules) {
    ASSERT_EQ(init(), 1);
    struct Row {
        int keyType, bits;
        const wchar_t* ca;
        int result;
        long code;
    };
    // A bit length that does not fit the key type (4096 for type 1, 255 for type 2) returns 0 but
    // leaves the code at 0, while a bad key type or CA name sets 10001. The return value must
    // therefore be checked, not the code alone. "zjca" is refused where "ZJCA" passes, so CA names
    // compare with case.
    const Row rows[] = {
        {1, 2048, L"ZJCA", 1, 0},    {1, 1024, L"ZHUANCA", 1, 0}, {2, 256, L"QXCA", 1, 0},
        {1, 4096, L"ZJCA", 0, 0},    {2, 255, L"SJSM", 0, 0},     {3, 256, L"ZJCA", 0, 10001},
        {1, 1024, L"zjca", 0, 10001}, {1, 1024, L"", 0, 10001},   {1, 1024, nullptr, 0, 10001},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.keyType << "/" << r.bits << "/" << (r.ca ? WRX_WideCharToUtf8(r.ca) : "null"));
        EXPECT_EQ(QXUkey_SetCertInfo(r.keyType, r.bits, r.ca, 0, 0), r.result);
        EXPECT_EQ(code(), r.code);
    }
}

TEST_F(SkfTokenTest, OperationsThisClassDoesNotOffer) {
    makeToken("A1");
    ASSERT_EQ(init(), 1);
    cert_info_s list;
    EXPECT_EQ(QXUkey_GetCert(&list), 0);
    EXPECT_EQ(code(), 10013);
    EXPECT_EQ(QXUkey_ClearUkey(L"A1"), 0);
    EXPECT_EQ(code(), 10013);
}

TEST_F(SkfTokenTest, VendorCheck) {
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(QXUkey_CheckAnke(), 0);
    EXPECT_EQ(code(), 24011);
    makeToken("A1");
    makeToken("B2");
    // Clearing here limits the counts to the check itself. With two tokens it must ask the driver
    // twice, and each connect needs its disconnect.
    clearCalls();
    EXPECT_EQ(QXUkey_CheckAnke(), 1) << code();
    auto n = callCounts();
    EXPECT_EQ(n["SKF_CheckAnKe"], 2);
    EXPECT_EQ(n["SKF_ConnectDev"], n["SKF_DisConnectDev"]);
}

// Only the driver file differs from the base fixture; init() and the other helpers are inherited
// unchanged.
class SkfTokenNoCheckTest : public SkfTokenTest {
protected:
    std::string moduleFile() const override { return "softskf_nocheckanke.so"; }
};

TEST_F(SkfTokenNoCheckTest, DriverWithoutTheCheckStillLoads) {
    makeToken("A1");
    ASSERT_EQ(init(), 1) << code();
    EXPECT_EQ(serials(0), L"A1");
    // A driver without this entry point still loads and lists tokens; the gap shows only when the
    // check is requested, as 25041.
    EXPECT_EQ(QXUkey_CheckAnke(), 0);
    EXPECT_EQ(code(), 25041);
}

TEST_F(SkfTokenTest, DefaultData) {
    // No init() is needed here. Index 1 selects the user PIN and 0 the administrator PIN; other
    // values give an empty string.
    EXPECT_EQ(QXUkey_GetDefaultData(1), ukeytest::kDefaultUserPin);
    EXPECT_EQ(QXUkey_GetDefaultData(0), ukeytest::kDefaultAdminPin);
    EXPECT_EQ(QXUkey_GetDefaultData(2), "");
    EXPECT_EQ(QXUkey_GetDefaultData(-1), "");

    // Enciphered under another key, or not configured at all: nothing.
    qxtest::PKeyPtr other = qxtest::makeKey(qxtest::KeyType::RSA2048);
    home.setConfig("QXCertBase", "UkeyDefaultUserPin", ukeytest::rsaEncryptB64(other.get(), "x"));
    // The same call succeeded above, so the empty result also shows that the changed setting is
    // picked up without a restart and that no old value is kept.
    EXPECT_EQ(QXUkey_GetDefaultData(1), "");
    home.setConfig("QXCertBase", "UkeyDefaultAdminPin", "");
    EXPECT_EQ(QXUkey_GetDefaultData(0), "");
}

TEST_F(SkfTokenTest, DefaultPinsNeverReachTheLog) {
    home.setConfig("QXUtils", "LogLevel", "4");
    makeToken("A1");
    // The application's administrator PIN is the configured default, so the unblock below can
    // succeed with null PINs. The flow then handles both defaults: the selection with an empty PIN
    // takes the user one, and the unblock takes both.
    makeApp("A1", FTSTD_APP_NAME, ukeytest::kDefaultAdminPin, "user-0000");
    ASSERT_EQ(init(), 1);
    ASSERT_EQ(QXUkey_SetCurrentSN(L"A1", L"", nullptr, nullptr), 1);
    ASSERT_EQ(QXUkey_Unlocked(L"A1", nullptr, nullptr), 1) << code();
    std::string log = WRX_ReadAll(QX_GetLogFilePath());
    EXPECT_EQ(log.find(ukeytest::kDefaultUserPin), std::string::npos);
    EXPECT_EQ(log.find(ukeytest::kDefaultAdminPin), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// PIN unblock
// ---------------------------------------------------------------------------------------
class SkfUnlockTest : public SkfTokenTest {
protected:
    void SetUp() override {
        SkfTokenTest::SetUp();
        makeToken("A1");
        // The final 3 matches the three wrong tries in lockUserPin(); change them together or the
        // PIN will not end up locked.
        makeApp("A1", FTSTD_APP_NAME, ukeytest::kDefaultAdminPin, "user-0000", 3);
        lockUserPin();
        ASSERT_EQ(init(), 1);
    }
    // Works on the driver's own interface instead of the library, so the locked state does not
    // depend on the code under test and the library's global handles are not touched.
    void lockUserPin() {
        const skftest::Api& a = skf();
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        ASSERT_EQ(a.SKF_ConnectDev("A1", &dev), SAR_OK);
        ASSERT_EQ(a.SKF_OpenApplication(dev, FTSTD_APP_NAME, &app), SAR_OK);
        ULONG retry = 0, rv = 0;
        // Only the result of the third try is kept, and that is the one expected to report the
        // lock.
        for (int i = 0; i < 3; ++i) rv = a.SKF_VerifyPIN(app, USER_TYPE, "wrong", &retry);
        EXPECT_EQ(rv, SAR_PIN_LOCKED);
        a.SKF_CloseApplication(app);
        a.SKF_DisConnectDev(dev);
    }
    // Returns the driver's code for a login with pin, through handles of its own. The application
    // handle stays null when opening fails, hence the check before closing it; the device is
    // closed either way.
    ULONG verify(const char* pin) {
        const skftest::Api& a = skf();
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        ULONG retry = 0;
        if (a.SKF_ConnectDev("A1", &dev) != SAR_OK) return SAR_FAIL;
        ULONG rv = a.SKF_OpenApplication(dev, FTSTD_APP_NAME, &app);
        if (!rv) rv = a.SKF_VerifyPIN(app, USER_TYPE, pin, &retry);
        if (app) a.SKF_CloseApplication(app);
        a.SKF_DisConnectDev(dev);
        return rv;
    }
};

TEST_F(SkfUnlockTest, DefaultsUnblockAndNoHandleStaysOpen) {
    // Drops the connects and opens made by SetUp, so the pairs counted below belong to the unblock
    // alone.
    clearCalls();
    EXPECT_EQ(QXUkey_Unlocked(L"A1", nullptr, nullptr), 1) << code();
    auto n = callCounts();
    EXPECT_EQ(n["SKF_UnblockPIN"], 1);
    EXPECT_EQ(n["SKF_DevAuth"], 0) << "opening the application needs no device authentication";
    EXPECT_EQ(n["SKF_ConnectDev"], n["SKF_DisConnectDev"]);
    EXPECT_EQ(n["SKF_OpenApplication"], n["SKF_CloseApplication"]);
    EXPECT_EQ(g_hDev, nullptr);
    EXPECT_EQ(g_hApp, nullptr);
    EXPECT_EQ(verify(ukeytest::kDefaultUserPin), SAR_OK);
}

TEST_F(SkfUnlockTest, GivenPinsUnblock) {
    EXPECT_EQ(QXUkey_Unlocked(L"A1", ukeytest::kDefaultAdminPin, "fresh-4321"), 1) << code();
    EXPECT_EQ(verify("fresh-4321"), SAR_OK);
}

TEST_F(SkfUnlockTest, WrongAdminPinGivesTheDriverCode) {
    EXPECT_EQ(QXUkey_Unlocked(L"A1", "not-the-admin", "fresh-4321"), 0);
    // The driver's own code is passed through unchanged here, unlike the library's numbers such as
    // 24011.
    EXPECT_EQ(code(), (long)SAR_PIN_INCORRECT);
    EXPECT_NE(QXUkey_GetDetailErrorMsg().find(L"SKF_UnblockPIN"), std::wstring::npos);
    EXPECT_EQ(g_hDev, nullptr);
    // Still locked, not merely incorrect: the failed unblock neither reset the retry count nor set
    // the new PIN.
    EXPECT_EQ(verify("fresh-4321"), SAR_PIN_LOCKED);
}

TEST_F(SkfUnlockTest, UnknownTokenGives24011) {
    EXPECT_EQ(QXUkey_Unlocked(L"Z9", nullptr, nullptr), 0);
    EXPECT_EQ(code(), 24011);
}

// ---------------------------------------------------------------------------------------
// The manager's driver state
// ---------------------------------------------------------------------------------------
TEST_F(SkfTokenTest, SecondLoadWithoutReleaseKeepsTheDriver) {
    ASSERT_EQ(LoadSKFDriver("softskf.dll"), 0);
    HMODULE first = g_hSKFModule;
    ASSERT_NE(first, nullptr);
    // This driver is refused when it is really loaded, as the end of the test shows. A result of 0
    // with the first module and a non-null SKF_MacFinal therefore proves that the name was
    // ignored.
    ASSERT_EQ(LoadSKFDriver("softskf_nomacfinal.dll"), 0) << "nothing new is loaded";
    EXPECT_EQ(g_hSKFModule, first);
    EXPECT_NE(ftstd::SKF_MacFinal, nullptr);
    FreeSKFDriver();
    EXPECT_EQ(LoadSKFDriver("softskf_nomacfinal.dll"), 24003);
    EXPECT_EQ(g_hSKFModule, nullptr);
}

TEST_F(SkfTokenTest, DeviceHandleBySerial) {
    makeToken("A1");
    makeToken("B2");
    ASSERT_EQ(LoadSKFDriver("softskf.dll"), 0);
    std::string list;
    EXPECT_EQ(FTSTD_GetDevList(list), 0);
    EXPECT_EQ(list, "A1;B2");
    EXPECT_EQ(InitGlobalDevHandle("B2"), 0);
    ASSERT_NE(g_hDev, nullptr);
    DEVINFO info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(ftstd::SKF_GetDevInfo(g_hDev, &info), SAR_OK);
    EXPECT_STREQ(info.SerialNumber, "B2");
    EXPECT_EQ(InitGlobalDevHandle("b2"), 24011);
    // The handle to B2 from the earlier call must not survive a failed lookup, or later calls
    // would work on the wrong token.
    EXPECT_EQ(g_hDev, nullptr);
    // A removed token is gone from the list.
    ASSERT_EQ(skf().RemoveDevice("A1"), SAR_OK);
    EXPECT_EQ(FTSTD_GetDevList(list), 0);
    EXPECT_EQ(list, "B2");
    ASSERT_EQ(skf().RemoveDevice("B2"), SAR_OK);
    EXPECT_EQ(FTSTD_GetDevList(list), 24011);
    // The list held "B2" before the call, so the failure also has to empty the output.
    EXPECT_EQ(list, "");
}

TEST_F(SkfTokenTest, FailingDriverCallSetsTheDetailMessage) {
    makeToken("A1");
    ASSERT_EQ(LoadSKFDriver("softskf.dll"), 0);
    // JSON has no hexadecimal numbers: 167772195 is 0x0A000023, the value expected in the detail
    // message below. The count of 1 limits the fault to one call.
    skf().Control("{\"faults\":[{\"fn\":\"SKF_ConnectDev\",\"code\":167772195,\"count\":1}]}");  // SAR_DEVICE_REMOVED
    SetUkeyDetailErrorMsg(nullptr);
    EXPECT_EQ(InitGlobalDevHandle("A1"), 25135);
    std::wstring detail = QXUkey_GetDetailErrorMsg();
    // rfind with position 0 is a prefix test. It stops before the line number, which changes
    // whenever the source does.
    EXPECT_EQ(detail.rfind(L"InitGlobalDevHandle SKF_ConnectDev, ErrorCode:0xa000023, Line:", 0), 0u) << WRX_WideCharToUtf8(detail);
    skf().Control("{\"clearFaults\":true}");
}

}  // namespace
