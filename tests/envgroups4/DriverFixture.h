// Driver packages as the checks see them: Uninstall registrations, installation folders with
// stand-in driver programs and uninstallers, the ZJCA fixture package, pending operations.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EnvHelper.h"
#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"
#include "TestHome.h"
#include "WinReg.h"

namespace drivers {

const wchar_t kZJCASubKey[] = L"{3CECAE68-3383-45E7-B19C-233C4485C0CF}_is1";
const wchar_t kFTSubKey[] = L"ePass3000GM-4FE7-A218-48BDAE051E2B_std140170915";
const wchar_t kHTSubKey[] = L"Haitai30079";
const wchar_t kSessionManager[] = L"System\\CurrentControlSet\\Control\\Session Manager";
const wchar_t kPending[] = L"PendingFileRenameOperations";

inline std::wstring uninstallKey(const std::wstring& subKey, bool wow) {
    return std::wstring(wow ? L"SOFTWARE\\WOW6432Node\\" : L"SOFTWARE\\") +
           L"Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + subKey;
}

inline std::string sz(const std::wstring& s) { return QXWin_ToUtf16(s + L'\0'); }

inline LONG setValue(HKEY hive, const std::wstring& key, const wchar_t* name, DWORD type, const std::string& data) {
    HKEY k = nullptr;
    LONG r = RegCreateKeyExW(hive, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
    if (r != 0) return r;
    r = RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(data.data()), (DWORD)data.size());
    RegCloseKey(k);
    return r;
}

// The value's bytes; false when it cannot be read.
inline bool getValue(HKEY hive, const std::wstring& key, const wchar_t* name, std::string& data, DWORD* type = nullptr) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(hive, key.c_str(), 0, KEY_READ, &k) != 0) return false;
    DWORD size = 0, t = 0;
    bool ok = RegQueryValueExW(k, name, nullptr, &t, nullptr, &size) == 0;
    data.assign(size, '\0');
    ok = ok && RegQueryValueExW(k, name, nullptr, &t, reinterpret_cast<BYTE*>(&data[0]), &size) == 0;
    RegCloseKey(k);
    if (type) *type = t;
    return ok;
}

// Registers a package as installed. version null: no DisplayVersion value.
inline void registerPackage(const std::wstring& subKey, const std::wstring& uninstallString, const wchar_t* version,
                            bool wow = true) {
    ASSERT_EQ(0, setValue(HKEY_LOCAL_MACHINE, uninstallKey(subKey, wow), L"UninstallString", REG_SZ,
                          sz(uninstallString)));
    if (version) {
        ASSERT_EQ(0, setValue(HKEY_LOCAL_MACHINE, uninstallKey(subKey, wow), L"DisplayVersion", REG_SZ, sz(version)));
    }
}

// The ZJCA package's installation folder: where the key manager setting points by default.
inline std::string zjcaDir() { return WRX_ExpandPath("%ProgramFiles%\\ZJCA\\VUZI DUD\\"); }

inline std::string fixtureText(const std::wstring& relativePath) {
    return "ZJCA fixture package 1.4.5.0\n" + WRX_WideCharToUtf8(relativePath) + "\n";
}

// The ZJCA fixture package: every file of the integrity list, the driver program a stand-in.
inline void writeZJCAPackage(const std::string& dir) {
    size_t n = 0;
    const QXZJCAFileRow* rows = QXEnvZJCAFileRows(n);
    for (size_t i = 0; i < n; ++i) {
        std::string rel = WRX_StrReplace(WRX_WideCharToUtf8(rows[i].relativePath), "\\", "/");
        if (rel == "VIZUZarArarizu.exe")
            envhelper::installHelper(dir, rel);
        else
            ASSERT_TRUE(WRX_WriteAll(dir + rel, fixtureText(rows[i].relativePath))) << rel;
    }
}

// REG_MULTI_SZ data of pending operations, written as Windows writes them.
inline std::string pendingData(const std::vector<std::wstring>& strings) {
    std::wstring text;
    for (const auto& s : strings) text += s + L'\0';
    text += L'\0';
    return QXWin_ToUtf16(text);
}

class DriverTest : public qxtest::HomeTest {
protected:
    void TearDown() override { envhelper::endAll(home); }
    // Starts a stand-in that runs until it is ended.
    std::string startStaying(const std::string& dir, const std::string& name) {
        std::string path = envhelper::installHelper(dir, name);
        Json::Value s;
        s["steps"].append(envhelper::step("stay"));
        envhelper::script(home, name, s);
        EXPECT_EQ(1, WRX_LaunchFile(WRX_Utf8ToWideChar(path), L"", L"", 0, 0));
        EXPECT_TRUE(envhelper::eventually([&] { return running(name); }));
        return path;
    }
    static bool running(const std::string& name) {
        uint32_t pid = 0;
        return WRX_GetProcessIDByName(WRX_Utf8ToWideChar(name), pid) && pid != 0;
    }
    std::string bin() const { return home.path() + "bin/"; }
};

}  // namespace drivers
