// The ZJCA package: its integrity list against an installed fixture package, and the
// package's entries in the Session Manager's pending file operations.
#include <gtest/gtest.h>

#include <set>

#include "DriverFixture.h"

using namespace drivers;

namespace {

class ZJCA : public DriverTest {
protected:
    void install(const wchar_t* version) {
        writeZJCAPackage(zjcaDir());
        registerPackage(kZJCASubKey, L"\"" + WRX_Utf8ToWideChar(zjcaDir()) + L"unins000.exe\"", version);
    }
    std::string log() const { return WRX_ReadAll(QX_GetLogFilePath()); }
    // Seeds the pending list; returns the data written.
    std::string seedPending(const std::vector<std::wstring>& strings, DWORD type = REG_MULTI_SZ) {
        std::string data = pendingData(strings);
        EXPECT_EQ(0, setValue(HKEY_LOCAL_MACHINE, kSessionManager, kPending, type, data));
        return data;
    }
    std::string pending(DWORD* type = nullptr) {
        std::string data;
        EXPECT_TRUE(getValue(HKEY_LOCAL_MACHINE, kSessionManager, kPending, data, type));
        return data;
    }
};

}  // namespace

// 114 rows, 72 of them with digests: exactly those under the four vendor folders.
TEST_F(ZJCA, IntegrityListHoldsEveryFileOfThePackage) {
    size_t n = 0;
    const QXZJCAFileRow* rows = QXEnvZJCAFileRows(n);
    ASSERT_EQ(114u, n);
    size_t digests = 0;
    std::set<std::wstring> paths;
    for (size_t i = 0; i < n; ++i) {
        std::wstring rel = rows[i].relativePath;
        EXPECT_TRUE(paths.insert(rel).second) << WRX_WideCharToUtf8(rel);
        std::wstring top = rel.substr(0, rel.find(L'\\'));
        bool digested = top == L"ePass3000GM" || top == L"ePass3003" || top == L"HaiTai20066" || top == L"HaiTai20240";
        std::string d = rows[i].sha256;
        EXPECT_EQ(digested, !d.empty()) << WRX_WideCharToUtf8(rel);
        if (d.empty()) continue;
        ++digests;
        EXPECT_EQ(64u, d.size());
        EXPECT_EQ(std::string::npos, d.find_first_not_of("0123456789abcdef"));
    }
    EXPECT_EQ(72u, digests);
    // The digests are those of the fixture package, by an independent tool.
    install(L"1.4.5.0");
    std::string out;
    ASSERT_EQ(0, qxtest::run("sha256sum '" + zjcaDir() + "HaiTai20240/X64/GER20240.dll'", &out));
    bool found = false;
    for (size_t i = 0; i < n; ++i)
        if (std::wstring(rows[i].relativePath) == L"HaiTai20240\\X64\\GER20240.dll") {
            EXPECT_EQ(rows[i].sha256, out.substr(0, 64));
            found = true;
        }
    EXPECT_TRUE(found);
}

TEST_F(ZJCA, IntactPackageOrNewerVersionPasses) {
    install(L"1.4.5.0");
    EXPECT_EQ(0, QX_CheckZJCACMT());
    // A newer package is taken as it is, files or not.
    WRX_DeleteFileEx(zjcaDir() + "ePass3003");
    for (const wchar_t* v : {L"1.4.6.0", L"1.4.10.0", L"2"}) {
        registerPackage(kZJCASubKey, WRX_Utf8ToWideChar(zjcaDir()) + L"unins000.exe", v);
        EXPECT_EQ(0, QX_CheckZJCACMT()) << WRX_WideCharToUtf8(v);
    }
}

TEST_F(ZJCA, OlderMissingOrDamagedPackageFails) {
    EXPECT_EQ(32510, QX_CheckZJCACMT());  // not registered
    install(L"1.4.5.0");
    ASSERT_TRUE(WRX_WriteAll(zjcaDir() + "ePass3000GM/lang/escsp_1033.lng", "changed"));
    ASSERT_TRUE(WRX_DeleteFile(zjcaDir() + "GX/SKF.dll"));
    ASSERT_TRUE(WRX_DeleteFile(zjcaDir() + "ZJCARes_enu.dll"));  // the last row
    EXPECT_EQ(32510, QX_CheckZJCACMT());
    // Every row was looked at: all three are in the log.
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find("!WRX_Exists:" + zjcaDir() + "GX/SKF.dll"));
    EXPECT_NE(std::string::npos, text.find("!WRX_Exists:" + zjcaDir() + "ZJCARes_enu.dll"));
    EXPECT_NE(std::string::npos, text.find(zjcaDir() + "ePass3000GM/lang/escsp_1033.lng"));
    for (const wchar_t* v : {L"1.4.4.9", L"", L"1.4.5"}) {
        registerPackage(kZJCASubKey, WRX_Utf8ToWideChar(zjcaDir()) + L"unins000.exe", v);
        EXPECT_EQ(32510, QX_CheckZJCACMT()) << WRX_WideCharToUtf8(v);
    }
}

TEST_F(ZJCA, SwitchedOffTouchesNothing) {
    home.setConfig("QXRepairTool", "CheckZJCACMT", "0");
    EXPECT_EQ(0, QX_CheckZJCACMT());
    EXPECT_EQ(0, QX_ClearZJCACMTPendingFileRenameOperationsInfo());
    EXPECT_FALSE(WRX_Exists(home.path() + "registry"));
    EXPECT_TRUE(QXEnvZJCACheckEnabled() == false);
    std::string data = seedPending({L"\\??\\C:\\Program Files (x86)\\ZJCA\\VUZI DUD\\a.dll", L""});
    EXPECT_EQ(0, QX_ClearZJCACMTPendingFileRenameOperationsInfo());
    EXPECT_EQ(data, pending());
}

TEST_F(ZJCA, PendingListCodec) {
    typedef std::vector<QXPendingOperation> Ops;
    EXPECT_EQ(QXWin_ToUtf16(std::wstring(L"a\0\0b\0c\0\0", 8)), QXEnvEncodePendingOperations(Ops{{L"a", L""}, {L"b", L"c"}}));
    EXPECT_EQ(std::string(4, '\0'), QXEnvEncodePendingOperations(Ops{}));
    struct Case {
        const char* what;
        std::string data;
        bool ok;
        Ops ops;
    } cases[] = {
        {"two pairs", QXWin_ToUtf16(std::wstring(L"a\0\0b\0c\0\0", 8)), true, {{L"a", L""}, {L"b", L"c"}}},
        {"empty list", std::string(4, '\0'), true, {}},
        {"a source without destination", QXWin_ToUtf16(std::wstring(L"a\0b\0c\0\0", 7)), true, {{L"a", L"b"}}},
        {"odd byte dropped", QXWin_ToUtf16(std::wstring(L"a\0b\0\0", 5)) + "x", true, {{L"a", L"b"}}},
        {"one zero only", std::string(2, '\0'), false, {}},
        {"nothing", std::string(), false, {}},
        {"not ended by two zeros", QXWin_ToUtf16(std::wstring(L"a\0b\0", 4)), false, {}},
        {"no zero at all", QXWin_ToUtf16(L"abc"), false, {}},
    };
    for (const auto& c : cases) {
        Ops ops{{L"stale", L"x"}};
        EXPECT_EQ(c.ok, QXEnvDecodePendingOperations(c.data, ops)) << c.what;
        EXPECT_EQ(c.ops, ops) << c.what;
    }
    // Over the size limit: not a list.
    Ops ops;
    std::string longest = QXWin_ToUtf16(std::wstring(0x9FFFFDu, L'a')) + std::string(4, '\0');
    EXPECT_TRUE(QXEnvDecodePendingOperations(longest, ops));
    EXPECT_FALSE(QXEnvDecodePendingOperations("a" + std::string(1, '\0') + longest, ops));
    // Units that are not text pass through unchanged (an unpaired surrogate).
    std::string odd("\x00\xD8" "b\0" "\0\0" "c\0" "\0\0" "\0\0", 12);
    ASSERT_TRUE(QXEnvDecodePendingOperations(odd, ops));
    ASSERT_EQ(1u, ops.size());
    EXPECT_EQ(odd, QXEnvEncodePendingOperations(ops));
}

// Nothing pending is Windows' normal state: no value (or no key) is nothing to clear.
TEST_F(ZJCA, NothingPendingIsNothingToClear) {
    EXPECT_EQ(0, QX_ClearZJCACMTPendingFileRenameOperationsInfo());
    HKEY k = nullptr;
    ASSERT_EQ(0, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr));
    RegCloseKey(k);
    EXPECT_EQ(0, QX_ClearZJCACMTPendingFileRenameOperationsInfo());
    std::string data;
    EXPECT_FALSE(getValue(HKEY_LOCAL_MACHINE, kSessionManager, kPending, data));
    std::vector<QXPendingOperation> ops{{L"x", L"y"}};
    DWORD type = 0;
    EXPECT_EQ(0, ReadPendingFileRenameOperationsRegValue(ops, type));
    EXPECT_TRUE(ops.empty());
}

TEST_F(ZJCA, PackageEntriesGoOthersStayInTheirOrder) {
    const std::wstring pkg = L"\\??\\C:\\Program Files (x86)\\ZJCA\\VUZI DUD\\";
    seedPending({L"\\??\\C:\\z\\new.dll", L"!\\??\\C:\\x\\old.dll",  // another program: move, then delete
                 pkg + L"ZJCAKeys.ini", L"",                          // the package's
                 L"\\??\\C:\\x\\old.dll", L"",                        // same source again: kept
                 L"\\??\\C:\\zjca\\vuzi dud\\a.dll", L"",             // other case: not the package's
                 pkg + L"HaiTai20066\\GEA20066.dll", L"!" + pkg + L"x.dll",
                 L"\\??\\C:\\a.dll", L""},
                REG_MULTI_SZ);
    EXPECT_EQ(0, QX_ClearZJCACMTPendingFileRenameOperationsInfo());
    DWORD type = 0;
    std::string after = pending(&type);
    EXPECT_EQ(REG_MULTI_SZ, type);
    EXPECT_EQ(pendingData({L"\\??\\C:\\z\\new.dll", L"!\\??\\C:\\x\\old.dll", L"\\??\\C:\\x\\old.dll", L"",
                           L"\\??\\C:\\zjca\\vuzi dud\\a.dll", L"", L"\\??\\C:\\a.dll", L""}),
              after);
    // Cleared once, nothing of the package is left: not written again.
    home.setConfig("Windows", "RegistryReadOnlyKeys", "HKLM\\System\\CurrentControlSet\\Control\\Session Manager");
    EXPECT_EQ(0, QX_ClearZJCACMTPendingFileRenameOperationsInfo());
    EXPECT_EQ(after, pending());
}

TEST_F(ZJCA, OnlyPackageEntriesLeaveAnEmptyListOfTheSameType) {
    const std::wstring pkg = L"\\??\\D:\\Apps\\ZJCA\\VUZI DUD\\";
    for (DWORD t : {REG_MULTI_SZ, REG_BINARY}) {
        seedPending({pkg + L"a.dll", L"", pkg + L"b.dll", L""}, t);
        EXPECT_EQ(0, QX_ClearZJCACMTPendingFileRenameOperationsInfo());
        DWORD type = 0;
        EXPECT_EQ(std::string(4, '\0'), pending(&type));
        EXPECT_EQ(t, type);
    }
}

// Values that are no list, and registry errors: returned, and the value stays as it was.
TEST_F(ZJCA, UnusableValuesAndRegistryErrorsChangeNothing) {
    const std::wstring pkg = L"\\??\\C:\\ZJCA\\VUZI DUD\\a.dll";
    std::string notAList = QXWin_ToUtf16(pkg);  // no terminating zeros
    ASSERT_EQ(0, setValue(HKEY_LOCAL_MACHINE, kSessionManager, kPending, REG_MULTI_SZ, notAList));
    EXPECT_EQ(0, QX_ClearZJCACMTPendingFileRenameOperationsInfo());
    EXPECT_EQ(notAList, pending());
    ASSERT_EQ(0, setValue(HKEY_LOCAL_MACHINE, kSessionManager, kPending, REG_DWORD, std::string(4, '\0')));
    EXPECT_EQ(0, QX_ClearZJCACMTPendingFileRenameOperationsInfo());

    std::string data = seedPending({pkg, L""});
    home.setConfig("Windows", "RegistryReadOnlyKeys", "HKLM\\System\\CurrentControlSet\\Control\\Session Manager");
    EXPECT_EQ(5, QX_ClearZJCACMTPendingFileRenameOperationsInfo());
    EXPECT_EQ(data, pending());
    home.setConfig("Windows", "RegistryDeniedKeys", "HKLM\\System\\CurrentControlSet\\Control");
    EXPECT_EQ(5, QX_ClearZJCACMTPendingFileRenameOperationsInfo());
    home.setConfig("Windows", "RegistryDeniedKeys", "");
    home.setConfig("Windows", "RegistryReadOnlyKeys", "");
    EXPECT_EQ(data, pending());
}
