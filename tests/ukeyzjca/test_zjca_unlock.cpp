// Unlocking a ZJCA token through QXUkey_Unlocked and the CA's administration library.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "QXUtils.h"
#include "ZjcaFixture.h"

using namespace zjcatest;

namespace {

const char* kNewPin = "new-pin-97531";

class ZjcaUnlockTest : public ZjcaTest {
protected:
    void SetUp() override {
        ZjcaTest::SetUp();
        if (HasFatalFailure()) return;
        home.setConfig("ZJCAKeyAdminDll", "AdminPin", WRX_EncryptConfigInfo(ukeyreq::kAdminPin));
        token("ZJ01");
        token("ZJ02");
        ASSERT_EQ(initZjca(), 1);
    }
    // Seconds an unlock took, and its result.
    int unlock(const wchar_t* serial, const char* newPin, double* seconds = nullptr) {
        auto t0 = std::chrono::steady_clock::now();
        int r = QXUkey_Unlocked(serial, "not-read", newPin);
        if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return r;
    }
    ULONG verifyPin(const std::string& serial, const std::string& pin, ULONG* left = nullptr) {
        ukeytest::OpenedToken o(skf());
        if (!o.open(serial, kApp)) return SAR_FAIL;
        ULONG retry = 0;
        ULONG rv = o.a.SKF_VerifyPIN(o.app, USER_TYPE, pin.c_str(), &retry);
        if (left) *left = retry;
        return rv;
    }
    // A module directory of the test's own with the given files linked in.
    void moduleDirWith(const std::vector<std::pair<std::string, std::string>>& links) {
        std::string dir = home.path() + "modules/";
        WRX_MakeDirs(dir);
        for (const auto& l : links)
            ASSERT_EQ(symlink((qxtest::moduleDir() + l.second).c_str(), (dir + l.first).c_str()), 0);
        setenv("QX_MODULE_DIR", dir.c_str(), 1);
    }
    std::string lastErrorText() {
        std::vector<char> buf(512, '\0');
        uint32_t len = 512;
        QXUkey_GetLastError(buf.data(), &len);
        return buf.data();
    }
};

}  // namespace

TEST_F(ZjcaUnlockTest, UnlockResetsTheUserPinOfThatToken) {
    // Lock the user PIN first.
    ULONG left = 99;
    for (int i = 0; i < 6 && left; ++i) verifyPin("ZJ02", "wrong", &left);
    ASSERT_NE(verifyPin("ZJ02", ukeyreq::kUserPin), SAR_OK);
    double seconds = 0;
    ASSERT_EQ(unlock(L"ZJ02", kNewPin, &seconds), 1) << code();
    EXPECT_LT(seconds, 1.5) << "no retry was needed";
    EXPECT_EQ(verifyPin("ZJ02", kNewPin), SAR_OK);
    EXPECT_NE(verifyPin("ZJ02", ukeyreq::kUserPin), SAR_OK);
    // The other token keeps its PIN.
    EXPECT_EQ(verifyPin("ZJ01", ukeyreq::kUserPin), SAR_OK);
    EXPECT_FALSE(logHolds(kNewPin));
    EXPECT_FALSE(logHolds(ukeyreq::kAdminPin));
}

TEST_F(ZjcaUnlockTest, ArgumentsThatMustBeGiven) {
    EXPECT_EQ(unlock(nullptr, kNewPin), 0);
    EXPECT_EQ(code(), 10005);
    EXPECT_EQ(unlock(L"", kNewPin), 0);
    EXPECT_EQ(code(), 10005);
    EXPECT_EQ(unlock(L"ZJ01", nullptr), 0);
    EXPECT_EQ(code(), 10005);
    EXPECT_EQ(unlock(L"ZJ01", ""), 0);
    EXPECT_EQ(code(), 10005);
}

TEST_F(ZjcaUnlockTest, ATokenListedOnlyAfterTheRetrySucceeds) {
    home.setConfig("ZJCAKeyAdminDll", "ListDelayMs", "1200");
    double seconds = 0;
    ASSERT_EQ(unlock(L"ZJ01", kNewPin, &seconds), 1) << code();
    EXPECT_GE(seconds, 2.0);
    EXPECT_EQ(verifyPin("ZJ01", kNewPin), SAR_OK);
}

TEST_F(ZjcaUnlockTest, NoTokenWithThatSerial) {
    // Listed tokens, none with that serial: no retry.
    double seconds = 0;
    EXPECT_EQ(unlock(L"ZJ09", kNewPin, &seconds), 0);
    EXPECT_EQ(code(), 24011);
    EXPECT_LT(seconds, 1.5);
    // Serials are compared exactly.
    EXPECT_EQ(unlock(L"zj01", kNewPin), 0);
    EXPECT_EQ(code(), 24011);
    // Nothing listed even after the retry.
    home.setConfig("ZJCAKeyAdminDll", "ListDelayMs", "600000");
    EXPECT_EQ(unlock(L"ZJ01", kNewPin, &seconds), 0);
    EXPECT_EQ(code(), 24011);
    EXPECT_GE(seconds, 2.0);
    EXPECT_LT(seconds, 4.0);
    EXPECT_EQ(verifyPin("ZJ01", ukeyreq::kUserPin), SAR_OK);
}

TEST_F(ZjcaUnlockTest, AWrongAdministratorPinFailsAfterTheRetry) {
    home.setConfig("ZJCAKeyAdminDll", "AdminPin", WRX_EncryptConfigInfo("not-the-admin-pin"));
    double seconds = 0;
    EXPECT_EQ(unlock(L"ZJ01", kNewPin, &seconds), 0);
    EXPECT_GE(seconds, 2.0);
    // The driver's code in the system's terms, with the language text of the step.
    EXPECT_EQ(code(), 25136);
    EXPECT_EQ(lastErrorText(), WRX_GetLanguageText("GLOBAL_LAN_UKEY_UNLOCK_FAILED"));
    EXPECT_EQ(verifyPin("ZJ01", ukeyreq::kUserPin), SAR_OK);
    EXPECT_FALSE(logHolds("not-the-admin-pin"));
}

TEST_F(ZjcaUnlockTest, AnAdministratorPinInTheClearIsNotUsed) {
    home.setConfig("ZJCAKeyAdminDll", "AdminPin", ukeyreq::kAdminPin);
    EXPECT_EQ(unlock(L"ZJ01", kNewPin), 0);
    EXPECT_EQ(code(), 24042);
    EXPECT_EQ(verifyPin("ZJ01", ukeyreq::kUserPin), SAR_OK);
}

TEST_F(ZjcaUnlockTest, LibraryThatCannotStart) {
    home.setConfig("ZJCA", "SKFDriver", "NoSuchDriver.dll");
    EXPECT_EQ(unlock(L"ZJ01", kNewPin), 0);
    EXPECT_EQ(code(), 24041);
    EXPECT_EQ(lastErrorText(), WRX_GetLanguageText("GLOBAL_LAN_UKEY_INIT_FAILED"));
}

TEST_F(ZjcaUnlockTest, MissingLibraryIsNotLookedForAgain) {
    moduleDirWith({});
    EXPECT_EQ(unlock(L"ZJ01", kNewPin), 0);
    EXPECT_EQ(code(), 24003);
    // Even once the library is there, this process does not load it.
    ASSERT_EQ(symlink((qxtest::moduleDir() + "ZJCAKeyAdminDll.so").c_str(),
                      (home.path() + "modules/ZJCAKeyAdminDll.so").c_str()),
              0);
    EXPECT_EQ(unlock(L"ZJ01", kNewPin), 0);
    EXPECT_EQ(code(), 24003);
}

TEST_F(ZjcaUnlockTest, LibraryWithoutAnEntryPoint) {
    moduleDirWith({{"ZJCAKeyAdminDll.so", "ZJCAKeyAdminDll_noinitkey.so"}});
    EXPECT_EQ(unlock(L"ZJ01", kNewPin), 0);
    EXPECT_EQ(code(), 24003);
}
