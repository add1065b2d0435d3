/*
 * These tests cover how the bridge loads the UI library and turns its answers into result codes. A
 * missing optional export fails just the call that needs it, while a missing required one fails
 * the whole load, and that outcome is kept until ResetForTest. For this reason moduleDirWith has
 * to run before the first bridge call in a test. The helper functions for names, algorithms and
 * dates are checked without any library.
 */
#include <gtest/gtest.h>

#include "QXCertTools.h"
#include "QXUIHelper.h"
#include "QXUtils.h"
#include "TestHome.h"
#include "CertFactory.h"
#include "QXCertBase.h"
#include <sys/stat.h>

namespace {
class UiBridgeTest : public qxtest::HomeTest {
protected:
    void SetUp() override { QXUIHelper::ResetForTest(); }
    void TearDown() override { QXUIHelper::ResetForTest(); }
    // A module directory holding the given build output as the UI library.
    std::string moduleDirWith(const std::string& builtName) {
        std::string dir = home.path() + "mod/";
        WRX_MakeDirs(dir);
        // The copy takes the regular library's name, so the bridge loads a variant without knowing
        // it.
        qxtest::run("cp " + qxtest::moduleDir() + builtName + " " + dir + "DADAVirazA5.so");
        setenv("QX_MODULE_DIR", dir.c_str(), 1);
        return dir;
    }
};
}  // namespace

TEST_F(UiBridgeTest, MissingOptionalExportsStillLoad) {
    moduleDirWith("ui_no_optional.so");
    EXPECT_TRUE(QXUIHelper::LoadUI());
    // 10076 means the library is loaded but lacks this export; 20007, in the next test, means
    // there is no usable library.
    EXPECT_EQ(QXUIHelper::ShowMessage("m", "t", 0), 10076);
    EXPECT_EQ(QXUIHelper::OpenErrorTipsDlg("{}"), 10076);
    // A dialog that reports a longer selection than its buffer is clamped.
    std::string sel;
    // The variant writes 255 letters and a terminator but reports a length of 100000. Trusting
    // that number would read far past the buffer. It ignores the list, so an empty one will do.
    EXPECT_EQ(QXUIHelper::SelectCert(nullptr, {}, sel), 0);
    EXPECT_EQ(sel, std::string(255, 'S'));
}

TEST_F(UiBridgeTest, MissingRequiredExportIsFinalForTheProcess) {
    std::string dir = moduleDirWith("ui_no_expand.so");
    EXPECT_FALSE(QXUIHelper::LoadUI());
    std::string sel;
    EXPECT_EQ(QXUIHelper::SelectCert(nullptr, {}, sel), 20007);
    EXPECT_EQ(QXUIHelper::ShowMessage("m", "t", 0), 20007);
    // Fixing the file does not help until the process restarts.
    qxtest::run("cp " + qxtest::moduleDir() + "DADAVirazA5.so " + dir + "DADAVirazA5.so");
    EXPECT_FALSE(QXUIHelper::LoadUI());
    EXPECT_EQ(QXUIHelper::OpenErrorTipsDlg("{}"), 20007);
}

TEST_F(UiBridgeTest, SelectionThroughTheHeadlessLibrary) {
    qxtest::CertSpec a, b;
    a.serialHex = "0A1B2C";
    b.serialHex = "3D4E5F";
    auto ca = qxtest::makeCert(a), cb = qxtest::makeCert(b);
    // The index counts from zero, so 1 picks the second certificate, 3D4E5F.
    home.setConfig("DADAVirazA5", "SelectIndex", "1");
    std::string sel;
    EXPECT_EQ(QXUIHelper::SelectCert(nullptr, {ca.b64(), cb.b64()}, sel), 0);
    EXPECT_EQ(sel, "3D4E5F");
    home.setConfig("DADAVirazA5", "SelectCancel", "1");
    // Cleared so that the last check shows a cancelled selection leaves no serial behind.
    sel.clear();
    EXPECT_EQ(QXUIHelper::SelectCert(nullptr, {ca.b64()}, sel), 10019);
    EXPECT_TRUE(sel.empty());
}

TEST(UiBridgeHelpers, SmallFunctions) {
    EXPECT_EQ(MakeUkeyFileName("SeSeal", 2), "SeSeal_2");
    EXPECT_EQ(MakeUkeyFileName("SeSeal", 0), "SeSeal");
    // With its suffix the name would have 42 characters; it is cut to 31.
    EXPECT_EQ(MakeUkeyFileName(std::string(40, 'x'), 3).size(), 31u);
    // The directory part is ignored, and the last argument decides whether case is too.
    EXPECT_EQ(CompareDllName("/opt/x/Vendor_SKF.dll", "vendor_skf.DLL", true), 0);
    EXPECT_NE(CompareDllName("/opt/x/Vendor_SKF.dll", "vendor_skf.DLL", false), 0);
    uint32_t alg = 0;
    // A combined signature OID, SHA-256 with RSA, is reduced to its hash algorithm.
    EXPECT_EQ(HashOid2AlgID("1.2.840.113549.1.1.11", alg), 0);
    EXPECT_EQ(alg, 0x800Cu);
    EXPECT_EQ(HashOid2AlgID("1.3.14.3.2.26", alg), 0);
    EXPECT_EQ(alg, 0x8004u);
    EXPECT_EQ(HashOid2AlgID("2.16.840.1.101.3.4.2.1", alg), 10001);
    for (int t : {1, 2, 3, 4, 5, 6, 7, 9}) EXPECT_EQ(CheckCertDriveType(t), 0) << t;
    // 8 is a gap inside the accepted values, so a plain check for 1 to 9 would not pass.
    for (int t : {0, 8, 10, -1}) EXPECT_EQ(CheckCertDriveType(t), 10001) << t;
    // A year counts as 365 days and a month as 30, giving 739876 here. The result serves rough
    // comparison and is no calendar day number; the time of day is ignored.
    EXPECT_EQ(DateTextToDays("2026-12-26 10:00:00"), 2026 * 365 + 12 * 30 + 26);
    EXPECT_EQ(DateTextToDays("2026--12--26"), 2026 * 365 + 12 * 30 + 26);
    EXPECT_EQ(DateTextToDays("garbage"), 0);
}

TEST_F(UiBridgeTest, BrowserExportsReportSuccessAndFailure) {
    std::string dir = qxtest::scratchDir();
    std::string browser = dir + "browser";
    WRX_WriteAll(browser, "#!/bin/sh\nexit 0\n");
    chmod(browser.c_str(), 0755);
    home.setConfig("DADAVirazA5", "BrowserCommand", browser);
    // The library's 1 for success becomes 0 at the bridge.
    EXPECT_EQ(QX_OpenBrowser(nullptr, "https://example.test/", ""), 0);
    EXPECT_EQ(QX_CloseBrowser(nullptr), 0);
    // The UI library refuses what is not a web address: its error comes back.
    EXPECT_EQ(QX_OpenBrowser(nullptr, "file:///etc/passwd", ""), 10001);
    qxtest::run("rm -rf " + dir);
}
