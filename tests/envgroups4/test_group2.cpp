// Group 2: the three driver packages against their registrations and driver programs, and
// the repair's restart and reinstall against stand-in drivers, installers and uninstallers.
#include <gtest/gtest.h>

#include <fstream>

#include "DriverFixture.h"
#include "QXShareMemoryMgr.h"
#include "WinUser.h"

using namespace drivers;
using envhelper::step;

namespace {

const char kHint[] = "驱动修复需要关闭相关应用程序，部分情况可能需重启电脑";

struct Package {
    std::string dir, uninstaller, driver;
};

class Group2 : public DriverTest {
protected:
    // An installed package: its folder with the driver program (unless withDriver is false)
    // and the uninstaller, registered under subKey.
    Package package(const std::wstring& subKey, const std::string& folder, const std::string& process,
                    const wchar_t* version, bool withDriver = true, bool wow = true) {
        Package p;
        p.dir = home.path() + "pf/" + folder + "/";
        p.uninstaller = envhelper::installHelper(p.dir, "uninst_" + folder + ".exe");
        if (withDriver) p.driver = envhelper::installHelper(p.dir, process);
        registerPackage(subKey, L"\"" + WRX_Utf8ToWideChar(p.uninstaller) + L"\"", version, wow);
        return p;
    }
    Json::Value check(const std::string& extInfo) {
        Json::Value result(Json::arrayValue);
        EXPECT_EQ(0, QX_CheckUKeyDrive(QXCheckItem{"app", "2", extInfo}, result));
        EXPECT_EQ(1u, result.size());
        return result.size() ? result[0] : Json::Value();
    }
    // The repair of one check result, run by the client.
    Json::Value repair(const envhelper::Client& client, const Json::Value& entry) {
        Json::Value req(Json::objectValue);
        req["checkResult"].append(entry);
        Json::Value doc = client.repair(WRX_JsonWrite(req));
        EXPECT_EQ(1u, doc["repairResult"].size()) << WRX_JsonWrite(req);
        return doc["repairResult"][0];
    }
    static Json::Value entry(const char* row, int isSupportRepair, int needReinstall = 0) {
        Json::Value e(Json::objectValue);
        e["groupID"] = "2";
        e["extInfo"] = row;
        e["isSupportRepair"] = isSupportRepair;
        e["need_reinstall"] = needReinstall;
        return e;
    }
    void scriptExit(const std::string& name, int code) {
        Json::Value s;
        s["exitCode"] = code;
        envhelper::script(home, name, s);
    }
    void scriptStay(const std::string& name) {
        Json::Value s;
        s["steps"].append(step("stay"));
        envhelper::script(home, name, s);
    }
    // An installer that installs the package in dir (files from source), registered with version.
    void scriptInstaller(const std::string& name, const std::wstring& subKey, const std::string& source,
                         const std::string& dir, const std::string& uninstaller, const std::string& version) {
        Json::Value s;
        Json::Value c = step("copy");
        c["from"] = source;
        c["to"] = dir;
        s["steps"].append(c);
        Json::Value u = step("copy");
        u["from"] = envhelper::helperBinary();
        u["to"] = dir + uninstaller;
        s["steps"].append(u);
        for (const char* view : {"HKLM\\SOFTWARE\\WOW6432Node\\"}) {
            std::string key = view + std::string("Microsoft\\Windows\\CurrentVersion\\Uninstall\\") +
                              WRX_WideCharToUtf8(subKey);
            Json::Value a = step("regSet");
            a["key"] = key;
            a["name"] = "UninstallString";
            a["type"] = "sz";
            a["value"] = "\"" + dir + uninstaller + "\"";
            s["steps"].append(a);
            Json::Value b = step("regSet");
            b["key"] = key;
            b["name"] = "DisplayVersion";
            b["type"] = "sz";
            b["value"] = version;
            s["steps"].append(b);
        }
        envhelper::script(home, name, s);
    }
    // An uninstaller that takes the registration away.
    void scriptUninstaller(const std::string& name, const std::wstring& subKey) {
        Json::Value s;
        Json::Value d = step("regDeleteKey");
        d["key"] = "HKLM\\" + WRX_WideCharToUtf8(uninstallKey(subKey, true));
        s["steps"].append(d);
        envhelper::script(home, name, s);
    }
    std::vector<Json::Value> uiEvents(const std::string& kind) const { return home.dialogEvents(kind); }
    // Index in start order of the n-th run of program, -1 when it did not run.
    int startIndex(const std::string& program, int n = 0) const {
        std::vector<envhelper::Run> all = envhelper::runs(home);
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].program == program && n-- == 0) return (int)i;
        return -1;
    }
};

std::vector<std::string> lines(const std::string& text) { return WRX_Split(text, "\r\n", false); }

}  // namespace

TEST_F(Group2, RegisteredRightVersionAndRunningIsFine) {
    package(kHTSubKey, "HaiTai", "GEUU30079.exe", L"5.0.2023.02092");
    startStaying(home.path() + "pf/HaiTai/", "GEUU30079.exe");
    Json::Value r = check("3");
    EXPECT_EQ("2", r["groupID"].asString());
    EXPECT_EQ("3", r["extInfo"].asString());
    EXPECT_EQ(0, r["errorCode"].asInt());
    EXPECT_EQ("UKey驱动运行正常", r["errorMsg"].asString());
    EXPECT_EQ(r["errorMsg"], r["detailMsg"]);
    EXPECT_EQ(0, r["isSupportRepair"].asInt());
    for (const char* k : {"repairTips", "driver_exist_flag", "need_reinstall"}) EXPECT_FALSE(r.isMember(k)) << k;
}

// The empty expected version of row 2 is not a wildcard.
TEST_F(Group2, VersionMustMatchExactly) {
    package(kFTSubKey, "FT", "certd3kGM.exe", L"1.0");
    startStaying(home.path() + "pf/FT/", "certd3kGM.exe");
    Json::Value r = check("2");
    EXPECT_EQ(32510, r["errorCode"].asInt());
    EXPECT_EQ(WRX_GetErrorMsg(32510, true), r["errorMsg"].asString());
    EXPECT_EQ((std::vector<std::string>{WRX_GetErrorMsg(32510, true), "飞天3000GM驱动版本和工具使用版本不一致"}),
              lines(r["detailMsg"].asString()));
    EXPECT_EQ(kHint, r["repairTips"].asString());
    EXPECT_EQ(0, r["driver_exist_flag"].asInt());
    EXPECT_EQ(0, r["need_reinstall"].asInt());
    EXPECT_EQ(1, r["isSupportRepair"].asInt());

    registerPackage(kFTSubKey, WRX_Utf8ToWideChar(home.path() + "pf/FT/uninst_FT.exe"), L"");
    EXPECT_EQ(0, check("2")["errorCode"].asInt());
    HKEY k = nullptr;
    ASSERT_EQ(0, RegOpenKeyExW(HKEY_LOCAL_MACHINE, uninstallKey(kFTSubKey, true).c_str(), 0, KEY_WRITE, &k));
    ASSERT_EQ(0, RegDeleteValueW(k, L"DisplayVersion"));
    RegCloseKey(k);
    EXPECT_EQ(0, check("2")["errorCode"].asInt());
    // Row 3 wants its version exactly, not a newer one.
    package(kHTSubKey, "HaiTai", "GEUU30079.exe", L"5.0.2023.02093");
    startStaying(home.path() + "pf/HaiTai/", "GEUU30079.exe");
    EXPECT_EQ(32510, check("3")["errorCode"].asInt());
}

TEST_F(Group2, DriverNotRunning) {
    package(kHTSubKey, "HaiTai", "GEUU30079.exe", L"5.0.2023.02092");
    Json::Value r = check("3");
    EXPECT_EQ(32510, r["errorCode"].asInt());
    EXPECT_EQ(1, r["driver_exist_flag"].asInt());
    EXPECT_EQ("海泰30079驱动未运行", r["repairTips"].asString());
    EXPECT_EQ((std::vector<std::string>{WRX_GetErrorMsg(32510, true), "海泰30079驱动未运行"}),
              lines(r["detailMsg"].asString()));

    WRX_DeleteFile(home.path() + "pf/HaiTai/GEUU30079.exe");
    r = check("3");
    EXPECT_EQ(32510, r["errorCode"].asInt());
    EXPECT_EQ(0, r["driver_exist_flag"].asInt());
    EXPECT_EQ("海泰30079驱动未正常安装", r["repairTips"].asString());
}

TEST_F(Group2, RegistrationAsWindowsKeepsIt) {
    struct Case {
        const char* what;
        std::function<void()> setup;
        int code;
    } cases[] = {
        {"native view only", [&] { package(kHTSubKey, "HaiTai", "GEUU30079.exe", L"5.0.2023.02092", true, false); }, 0},
        {"unquoted path",
         [&] { registerPackage(kHTSubKey, WRX_Utf8ToWideChar(home.path() + "pf/HaiTai/uninst_HaiTai.exe"),
                               L"5.0.2023.02092"); },
         0},
        {"path longer than the buffer",
         [&] { registerPackage(kHTSubKey, WRX_Utf8ToWideChar(home.path() + "pf/HaiTai/") + std::wstring(4096, L'x'),
                               L"5.0.2023.02092"); },
         32510},
        {"path that is a number",
         [&] {
             ASSERT_EQ(0, setValue(HKEY_LOCAL_MACHINE, uninstallKey(kHTSubKey, true), L"UninstallString", REG_DWORD,
                                   std::string(4, '\1')));
         },
         32510},
    };
    startStaying(home.path() + "pf/HaiTai/", "GEUU30079.exe");
    for (const auto& c : cases) {
        c.setup();
        Json::Value r = check("3");
        EXPECT_EQ(c.code, r["errorCode"].asInt()) << c.what;
        if (c.code) {
            EXPECT_EQ("海泰30079驱动未正常安装", lines(r["detailMsg"].asString()).back()) << c.what;
        }
    }
}

TEST_F(Group2, ZJCARowWithItsIntegrityCheck) {
    writeZJCAPackage(zjcaDir());
    registerPackage(kZJCASubKey, L"\"" + WRX_Utf8ToWideChar(zjcaDir()) + L"unins000.exe\"", L"1.4.5.0");
    startStaying(zjcaDir(), "VIZUZarArarizu.exe");
    EXPECT_EQ(0, check("1")["errorCode"].asInt());
    ASSERT_TRUE(WRX_WriteAll(zjcaDir() + "HaiTai20066/GEA20066.dll", "damaged"));
    Json::Value r = check("1");
    EXPECT_EQ(32510, r["errorCode"].asInt());
    EXPECT_EQ(1, r["need_reinstall"].asInt());
    EXPECT_EQ(kHint, r["repairTips"].asString());
    EXPECT_EQ((std::vector<std::string>{WRX_GetErrorMsg(32510, true), "voDE"}), lines(r["detailMsg"].asString()));
    // A newer package is accepted though its version is not the expected one.
    registerPackage(kZJCASubKey, WRX_Utf8ToWideChar(zjcaDir()) + L"unins000.exe", L"1.4.6.0");
    EXPECT_EQ(0, check("1")["errorCode"].asInt());
}

// With the integrity check switched off, the registration's finding stands: a missing or
// other-version package is not reported as fine because a process of that name runs.
TEST_F(Group2, ZJCARowWithTheCheckSwitchedOff) {
    home.setConfig("QXRepairTool", "CheckZJCACMT", "0");
    startStaying(zjcaDir(), "VIZUZarArarizu.exe");
    Json::Value r = check("1");
    EXPECT_EQ(32510, r["errorCode"].asInt());
    EXPECT_EQ("voDE驱动未正常安装", lines(r["detailMsg"].asString()).back());
    EXPECT_EQ(0, r["need_reinstall"].asInt());
    registerPackage(kZJCASubKey, WRX_Utf8ToWideChar(zjcaDir()) + L"unins000.exe", L"1.4.6.0");
    r = check("1");
    EXPECT_EQ(32510, r["errorCode"].asInt());
    EXPECT_EQ("voDE驱动版本和工具使用版本不一致", lines(r["detailMsg"].asString()).back());
    registerPackage(kZJCASubKey, WRX_Utf8ToWideChar(zjcaDir()) + L"unins000.exe", L"1.4.5.0");
    EXPECT_EQ(0, check("1")["errorCode"].asInt());
}

TEST_F(Group2, ExtInfoSelectsRows) {
    Json::Value all(Json::arrayValue);
    ASSERT_EQ(0, QX_CheckUKeyDrive(QXCheckItem{"app", "2", "0"}, all));
    ASSERT_EQ(3u, all.size());
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(std::to_string(i + 1), all[i]["extInfo"].asString());
        EXPECT_EQ(32510, all[i]["errorCode"].asInt());
    }
    for (const char* bad : {"4", "", "00", "1x"}) {
        Json::Value none(Json::arrayValue);
        EXPECT_EQ(10001, QX_CheckUKeyDrive(QXCheckItem{"app", "2", bad}, none)) << bad;
        QXRepairItem item;
        item.groupID = "2";
        item.extInfo = bad;
        item.checkResult = entry(bad, 1);
        EXPECT_EQ(10001, QX_RepairUKeyDrive(item, none)) << bad;
        EXPECT_EQ(0u, none.size());
    }
}

TEST_F(Group2, StoppedDriverIsStartedWithoutReinstalling) {
    envhelper::Client client(home);
    envhelper::installHelper(client.dir(), "haitai_30079.exe");
    package(kHTSubKey, "HaiTai", "GEUU30079.exe", L"5.0.2023.02092");
    scriptStay("GEUU30079.exe");
    Json::Value r = repair(client, check("3"));
    EXPECT_EQ(0, r["errorCode"].asInt());
    EXPECT_EQ("3", r["extInfo"].asString());
    EXPECT_TRUE(running("GEUU30079.exe"));
    // The driver records its start itself, possibly after the repair returns.
    EXPECT_TRUE(envhelper::eventually([&] { return envhelper::runsOf(home, "GEUU30079.exe").size() == 1u; }));
    EXPECT_TRUE(envhelper::runsOf(home, "haitai_30079.exe").empty());
    EXPECT_TRUE(envhelper::runsOf(home, "uninst_HaiTai.exe").empty());
}

// The driver does not start: the client's programs are ended, the package uninstalled (the
// HaiTai dialog answered), installed again, and the management tool started again.
TEST_F(Group2, FailingDriverIsReinstalled) {
    envhelper::Client client(home);
    Package p = package(kHTSubKey, "HaiTai", "GEUU30079.exe", L"5.0.2023.02092");
    scriptExit("GEUU30079.exe", 1);
    // The uninstaller leaves its dialog to a helper program and ends.
    std::string au = envhelper::installHelper(p.dir, "Au_.exe");
    Json::Value un;
    Json::Value spawn = step("spawn");
    spawn["program"] = au;
    un["steps"].append(spawn);
    envhelper::script(home, "uninst_HaiTai.exe", un);
    Json::Value dialog;
    Json::Value w = step("window");
    w["title"] = "HaiKeyCSP 5.0 卸载";
    dialog["steps"].append(w);
    Json::Value del = step("regDeleteKey");
    del["key"] = "HKLM\\" + WRX_WideCharToUtf8(uninstallKey(kHTSubKey, true));
    dialog["steps"].append(del);
    envhelper::script(home, "Au_.exe", dialog);
    std::string source = home.path() + "pkgsrc/";
    envhelper::installHelper(source, "GEUU30079.exe");
    envhelper::installHelper(client.dir(), "haitai_30079.exe");
    scriptInstaller("haitai_30079.exe", kHTSubKey, source, p.dir, "uninst_HaiTai.exe", "5.0.2023.02092");
    startStaying(client.dir(), "REZaraZuvodazoruVada.exe");
    startStaying(home.path() + "bin/", "QXFCGI.exe");

    Json::Value r = repair(client, check("3"));
    EXPECT_EQ(0, r["errorCode"].asInt());
    EXPECT_FALSE(running("QXFCGI.exe"));
    // The restarted tool records its start itself, possibly after the repair returns.
    EXPECT_TRUE(envhelper::eventually([&] { return startIndex("REZaraZuvodazoruVada.exe", 1) >= 0; }));
    int uninstall = startIndex("uninst_HaiTai.exe"), dlg = startIndex("Au_.exe"),
        install = startIndex("haitai_30079.exe"), tool = startIndex("REZaraZuvodazoruVada.exe", 1);
    ASSERT_GE(uninstall, 0);
    EXPECT_LT(uninstall, dlg);
    EXPECT_LT(dlg, install);
    EXPECT_LT(install, tool);
    EXPECT_EQ(std::vector<std::string>{"/S"}, envhelper::runsOf(home, "uninst_HaiTai.exe")[0].args);
    EXPECT_EQ(std::vector<std::string>{"/S"}, envhelper::runsOf(home, "haitai_30079.exe")[0].args);
    // The dialog was answered yes, and ended.
    envhelper::Run d = envhelper::runsOf(home, "Au_.exe")[0];
    EXPECT_TRUE(d.exited);
    bool yes = false;
    for (const auto& e : d.events) yes = yes || (e["event"] == "message" && e["wParam"].asInt() == 6);
    EXPECT_TRUE(yes);
    EXPECT_TRUE(envhelper::eventually([&] { return running("REZaraZuvodazoruVada.exe"); }));
    // Registered again (its driver still does not run), and the first run of the management
    // tool is gone.
    Json::Value again = check("3");
    EXPECT_EQ(1, again["driver_exist_flag"].asInt());
    EXPECT_EQ("海泰30079驱动未运行", again["repairTips"].asString());
    EXPECT_FALSE(envhelper::processRuns(envhelper::runsOf(home, "REZaraZuvodazoruVada.exe")[0].pid));
}

TEST_F(Group2, ReinstallFailuresAreReported) {
    envhelper::Client client(home);
    package(kFTSubKey, "FT", "certd3kGM.exe", L"9.9");
    startStaying(home.path() + "bin/", "QXOFDFCGI.exe");
    Json::Value r = repair(client, check("2"));
    EXPECT_EQ(32515, r["errorCode"].asInt());  // no installer beside the client
    EXPECT_EQ(WRX_GetErrorMsg(32515, true), r["errorMsg"].asString());
    EXPECT_FALSE(running("QXOFDFCGI.exe"));
    EXPECT_EQ(1u, envhelper::runsOf(home, "uninst_FT.exe").size());

    envhelper::installHelper(client.dir(), "ePass3000GM.exe");
    scriptExit("ePass3000GM.exe", 1);
    startStaying(client.dir(), "REZaraZuvodazoruVada.exe");
    r = repair(client, check("2"));
    EXPECT_EQ(32514, r["errorCode"].asInt());
    // Not successful: the management tool is not started again.
    EXPECT_EQ(1u, envhelper::runsOf(home, "REZaraZuvodazoruVada.exe").size());
    EXPECT_FALSE(running("REZaraZuvodazoruVada.exe"));
}

// Not offered: nothing starts or ends, but row 1 still clears the package's pending operations.
TEST_F(Group2, RepairNotOfferedOnlyClearsPendingOperations) {
    envhelper::Client client(home);
    envhelper::installHelper(client.dir(), "ZJCA_CMT.exe");
    startStaying(home.path() + "bin/", "QXFCGI.exe");
    ASSERT_EQ(0, setValue(HKEY_LOCAL_MACHINE, kSessionManager, kPending, REG_MULTI_SZ,
                          pendingData({L"\\??\\C:\\ZJCA\\VUZI DUD\\a.dll", L"", L"\\??\\C:\\b.dll", L""})));
    for (const char* row : {"1", "2", "3"}) {
        Json::Value r = repair(client, entry(row, 0));
        EXPECT_EQ(0, r["errorCode"].asInt());
        EXPECT_EQ(row, r["extInfo"].asString());
    }
    EXPECT_TRUE(running("QXFCGI.exe"));
    EXPECT_TRUE(envhelper::runsOf(home, "ZJCA_CMT.exe").empty());
    std::string data;
    ASSERT_TRUE(getValue(HKEY_LOCAL_MACHINE, kSessionManager, kPending, data));
    EXPECT_EQ(pendingData({L"\\??\\C:\\b.dll", L""}), data);
}

class Group2ZJCA : public Group2 {
protected:
    void SetUp() override {
        // A damaged installation, and an installer that installs the package from source.
        writeZJCAPackage(zjcaDir());
        envhelper::installHelper(zjcaDir(), "unins000.exe");
        scriptUninstaller("unins000.exe", kZJCASubKey);
        registerPackage(kZJCASubKey, L"\"" + WRX_Utf8ToWideChar(zjcaDir()) + L"unins000.exe\"", L"1.4.5.0");
        ASSERT_TRUE(WRX_DeleteFile(zjcaDir() + "ZJCAKeys.ini"));
        source = home.path() + "pkgsrc/";
        writeZJCAPackage(source);
        envhelper::installHelper(client.dir(), "ZJCA_CMT.exe");
        scriptInstaller("ZJCA_CMT.exe", kZJCASubKey, source, zjcaDir(), "unins000.exe", "1.4.5.0");
        found = check("1");
        ASSERT_EQ(1, found["need_reinstall"].asInt());
    }
    envhelper::Client client{home};
    std::string source;
    Json::Value found;
};

// On a machine with nothing pending the reinstall succeeds: no second uninstall, no prompt.
TEST_F(Group2ZJCA, ReinstallRepairsThePackage) {
    startStaying(client.dir(), "REZaraZuvodazoruVada.exe");
    Json::Value r = repair(client, found);
    EXPECT_EQ(0, r["errorCode"].asInt());
    EXPECT_EQ((std::vector<std::string>{"/verysilent", "/norestart", "/LANG=Chinese"}),
              envhelper::runsOf(home, "ZJCA_CMT.exe")[0].args);
    // A damaged package of the expected version is installed over, not uninstalled first.
    EXPECT_TRUE(envhelper::runsOf(home, "unins000.exe").empty());
    EXPECT_TRUE(uiEvents("messageBox").empty());
    EXPECT_EQ(0, QX_CheckZJCACMT());
    // The restarted tool records its start itself, possibly after the repair returns.
    EXPECT_TRUE(envhelper::eventually([&] { return envhelper::runsOf(home, "REZaraZuvodazoruVada.exe").size() == 2u; }));
}

TEST_F(Group2ZJCA, ReinstallClearsOnlyThePackagesPendingOperations) {
    ASSERT_EQ(0, setValue(HKEY_LOCAL_MACHINE, kSessionManager, kPending, REG_MULTI_SZ,
                          pendingData({L"\\??\\C:\\b.dll", L"", L"\\??\\C:\\Program Files\\ZJCA\\VUZI DUD\\GX\\SKF.dll",
                                       L"", L"\\??\\C:\\a.dll", L"!\\??\\C:\\c.dll"})));
    EXPECT_EQ(0, repair(client, found)["errorCode"].asInt());
    std::string data;
    ASSERT_TRUE(getValue(HKEY_LOCAL_MACHINE, kSessionManager, kPending, data));
    EXPECT_EQ(pendingData({L"\\??\\C:\\b.dll", L"", L"\\??\\C:\\a.dll", L"!\\??\\C:\\c.dll"}), data);
}

// Still damaged after installing: uninstalled again, 32518, and the restart prompt; the
// restart happens only when the user confirms, and is never carried out here.
TEST_F(Group2ZJCA, FailedReinstallOffersARestart) {
    ASSERT_TRUE(WRX_WriteAll(source + "ePass3003/X64/ZJCAePassP11v211.dll", "not the package's"));
    Json::Value r = repair(client, found);
    EXPECT_EQ(32518, r["errorCode"].asInt());
    EXPECT_EQ(1u, envhelper::runsOf(home, "unins000.exe").size());
    std::vector<Json::Value> boxes = uiEvents("messageBox");
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("ZJCA驱动存在异常，点击“确定”将为您重启电脑，请在重启后重新进行检测并修复", boxes[0]["text"].asString());
    EXPECT_EQ("Information", boxes[0]["caption"].asString());
    EXPECT_EQ((Json::UInt)(MB_OKCANCEL | MB_ICONINFORMATION), boxes[0]["type"].asUInt());
    EXPECT_TRUE(uiEvents("restart").empty());

    home.setConfig("Windows", "MessageBoxAnswer", "1");
    registerPackage(kZJCASubKey, L"\"" + WRX_Utf8ToWideChar(zjcaDir()) + L"unins000.exe\"", L"1.4.5.0");
    EXPECT_EQ(32518, repair(client, found)["errorCode"].asInt());
    std::vector<Json::Value> restart = uiEvents("restart");
    ASSERT_EQ(1u, restart.size());
    EXPECT_EQ("shutdown -r -t 1", restart[0]["command"].asString());
}

// A pending-operation list that cannot be rewritten counts as a failed reinstall.
TEST_F(Group2ZJCA, PendingOperationsThatCannotBeClearedFailTheReinstall) {
    ASSERT_EQ(0, setValue(HKEY_LOCAL_MACHINE, kSessionManager, kPending, REG_MULTI_SZ,
                          pendingData({L"\\??\\C:\\ZJCA\\VUZI DUD\\x.dll", L""})));
    home.setConfig("Windows", "RegistryReadOnlyKeys", "HKLM\\System\\CurrentControlSet\\Control\\Session Manager");
    EXPECT_EQ(32518, repair(client, found)["errorCode"].asInt());
    EXPECT_EQ(1u, uiEvents("messageBox").size());
}

// A reinstall in the host ends the repair tool's child first; the next check starts another.
TEST_F(Group2, ReinstallEndsTheShareMemoryChild) {
    package(kFTSubKey, "FT", "certd3kGM.exe", L"9.9");
    ASSERT_EQ(0, QX_AppEnvironmentUseShareMemory(true, false, 0, nullptr, nullptr));
    pid_t child = (pid_t)QXShareMemoryMgr::Global().GetPeerProcessId();
    ASSERT_GT(child, 0);
    QXRepairItem item;
    item.groupID = "2";
    item.extInfo = "2";
    item.checkResult = entry("2", 1);
    Json::Value result(Json::arrayValue);
    EXPECT_EQ(0, QX_RepairUKeyDrive(item, result));
    EXPECT_EQ(32515, result[0]["errorCode"].asInt());
    EXPECT_TRUE(envhelper::eventually([&] { return !envhelper::processRuns(child); }));
    EXPECT_TRUE(QXEnvIsShareMemoryMode());
    EXPECT_EQ(0, QX_AppEnvironmentUseShareMemory(false, false, 0, nullptr, nullptr));
}
