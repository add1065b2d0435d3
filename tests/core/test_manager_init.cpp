// Manager set-up: drivers from the settings, plug-in folders and the caller's document,
// reuse of loaded drivers, SetUkeyDrive and the provider DLLs.
#include <gtest/gtest.h>

#include "CoreFixtures.h"
#include "QXUtils.h"

using namespace coretest;

namespace {

// holders(kind) gives pairs: first the DLL name as the manager resolved it, second whether the
// latest set-up uses that driver. A driver can stay loaded with second false, so size and flag are
// checked separately.
class ManagerInitTest : public CoreTest {};

TEST_F(ManagerInitTest, SettingsAndPluginFolders) {
    moduleFile("vendor_skf.so");
    std::string pluginDll = plugin("QXUKey", "acme", "GMSKFName", "acme_skf.so");
    plugin("QXUKey", "p11vendor", "PKCS11Name", "lib_p11.so");
    plugin("QXUKey", "noini_skf", "Other", "x_skf.so");   // names no driver of these kinds
    moduleFile("QXUKey/loose_skf.so");                    // not in an entry folder
    home.setConfig("QXCertBase", "GMSKFName", "vendor_skf.so");
    // 7 is 1 + 2 + 4, where 2 stands for SKF and 4 for PKCS#11 as the table in SetUkeyDriveTable
    // shows, so both kinds of plug-in are loaded.
    home.setConfig("QXCertBase", "DriveSupportFlag", "7");

    EXPECT_EQ(mgr.Init(""), 0);
    EXPECT_TRUE(mgr.IsInit());
    auto skf = holders(QX_DRIVER_SKF);
    // Two drivers, the configured one ahead of the plug-in: the entry whose key names no driver
    // and the file lying loose in the plug-in folder are passed over.
    ASSERT_EQ(skf.size(), 2u);
    EXPECT_EQ(skf[0].first, "vendor_skf.so");
    EXPECT_EQ(skf[1].first, pluginDll);  // absolute, inside the module directory's plug-in folder
    EXPECT_EQ(pluginDll.rfind(moduleDir + "QXUKey/acme/", 0), 0u);
    ASSERT_EQ(holders(QX_DRIVER_PKCS11).size(), 1u);
    EXPECT_EQ(holders(QX_DRIVER_PKCS11)[0].first, moduleDir + "QXUKey/p11vendor/lib_p11.so");
    // The settings themselves are not rewritten.
    std::string value;
    WRX_GetConfigByKey("QXCertBase", "GMSKFName", value, "");
    EXPECT_EQ(value, "vendor_skf.so");
}

TEST_F(ManagerInitTest, DriveSupportFlagSelectsKinds) {
    moduleFile("a_skf.so");
    moduleFile("a_p11.so");
    home.setConfig("QXCertBase", "GMSKFName", "a_skf.so");
    home.setConfig("QXCertBase", "PKCS11Name", "a_p11.so");
    home.setConfig("QXCertBase", "DriveSupportFlag", "4");
    EXPECT_EQ(mgr.Init(""), 0);
    EXPECT_EQ(mgr.GetDriveSupportFlag(), 4);
    EXPECT_TRUE(holders(QX_DRIVER_SKF).empty());
    EXPECT_EQ(holders(QX_DRIVER_PKCS11).size(), 1u);
}

TEST_F(ManagerInitTest, SameBaseNameInAnotherFolderIsOneDriver) {
    moduleFile("Drv_SKF.so");
    // The base names are compared without their folders and ignoring case: drv_skf.SO matches the
    // configured Drv_SKF.so, so the plug-in is not loaded as a second driver.
    plugin("QXUKey", "dup", "GMSKFName", "drv_skf.SO");
    home.setConfig("QXCertBase", "GMSKFName", "Drv_SKF.so");
    EXPECT_EQ(mgr.Init(""), 0);
    EXPECT_EQ(holders(QX_DRIVER_SKF).size(), 1u);
    EXPECT_EQ(holderLog().loadCount(QX_DRIVER_SKF), 1);
}

TEST_F(ManagerInitTest, OneFailingDriverDoesNotStopTheOthers) {
    moduleFile("good_skf.so");
    EXPECT_EQ(mgr.InitSKF(""), 25014);  // nothing configured or found
    home.setConfig("QXCertBase", "GMSKFName", "missing_skf.so;good_skf.so");
    // The list from the settings is split at the semicolon. The missing file's 25010 is returned
    // even though good_skf.so loads, so this code does not mean that no driver is usable; 25014
    // above means there was none to try.
    EXPECT_EQ(mgr.InitSKF(""), 25010);
    auto skf = holders(QX_DRIVER_SKF);
    ASSERT_EQ(skf.size(), 1u);
    EXPECT_EQ(skf[0].first, "good_skf.so");
    EXPECT_TRUE(skf[0].second);
}

TEST_F(ManagerInitTest, SkfNameIsWholeSheMiNameIsSplit) {
    moduleFile("one_whs.so");
    moduleFile("two_whs.so");
    moduleFile("a_skf.so");
    // Given as an argument, unlike the setting in the test above, an SKF name is one path with its
    // semicolon included, so a single load of the whole text is tried and fails.
    EXPECT_EQ(mgr.InitSKF("a_skf.so;one_whs.so"), 25010);
    {
        std::lock_guard<std::mutex> g(holderLog().lock);
        ASSERT_EQ(holderLog().tried.size(), 1u);
        EXPECT_EQ(holderLog().tried[0].second, "a_skf.so;one_whs.so");
    }
    EXPECT_EQ(mgr.InitSheMi("one_whs.so;two_whs.so"), 0);
    EXPECT_EQ(holders(QX_DRIVER_SHEMI).size(), 2u);
    // Same whole path (ignoring case): reused.
    EXPECT_EQ(mgr.InitSheMi("ONE_WHS.so"), 0);
    EXPECT_EQ(holders(QX_DRIVER_SHEMI).size(), 2u);
}

TEST_F(ManagerInitTest, BuiltInTokenNamesResolveUnderTheDataRoot) {
    // %ProgramFiles% is an absolute folder of the data root, never the current directory.
    std::string expanded = WRX_ExpandPath("%ProgramFiles%\\ZJCA\\VUZI DUD\\HaiTai20066\\SKFAPI20066.dll");
    ASSERT_EQ(expanded.rfind(home.path(), 0), 0u) << expanded;
    // The load needs a file at the expanded path. home.write takes a name relative to the data
    // root, so the root's length is cut from the front.
    home.write(expanded.substr(home.path().size()), "x");
    // The entries carry token names and no driveType; the manager maps each to its DLL:
    // HaiTai20066 to the expanded path above, HaiTai20052 to the bare SKFAPI20052.dll.
    const char* doc = R"({"UKeyList":[{"name":"HaiTai20066"},{"name":"HaiTai20052"}]})";
    // The second token's bare DLL is looked for in the module directory only: missing here.
    EXPECT_EQ(mgr.Init(doc), 25010);
    {
        std::lock_guard<std::mutex> g(holderLog().lock);
        ASSERT_EQ(holderLog().tried.size(), 2u);
        EXPECT_EQ(holderLog().tried[0].second, expanded);
        EXPECT_EQ(holderLog().tried[1].second, "SKFAPI20052.dll");
    }
    // Once the bare DLL is in the module directory, the same document loads both.
    holderLog().reset();
    moduleFile("SKFAPI20052.dll");
    EXPECT_EQ(mgr.Init(doc), 0);
    auto skf = holders(QX_DRIVER_SKF);
    ASSERT_EQ(skf.size(), 2u);
    EXPECT_TRUE(skf[0].second);
    EXPECT_TRUE(skf[1].second);
    EXPECT_EQ(holderLog().loadCount(QX_DRIVER_SKF), 1);  // the first one was kept
    EXPECT_EQ(mgr.GetDriveSupportFlag(), 7);             // default of the document
}

TEST_F(ManagerInitTest, ForceUserInit) {
    home.setConfig("QXCertBase", "ForceUserInit", "1");
    moduleFile("conf_skf.so");
    moduleFile("user_skf.so");
    home.setConfig("QXCertBase", "GMSKFName", "conf_skf.so");

    EXPECT_EQ(mgr.Init(""), 10004);
    EXPECT_FALSE(mgr.IsInit());
    // An empty name with drive type none asks for the default initialisation, which the setting
    // forbids until a caller's document has been accepted; the enumeration below is stopped the
    // same way.
    EXPECT_EQ(QX_SetUkeyDrive("", QX_DRIVE_NONE, QX_UKEY_DRIVE_ADD), 10004);
    EXPECT_FALSE(mgr.IsInit());
    std::vector<std::string> sns;
    EXPECT_EQ(QX_GetAllCert(sns), 10004);

    EXPECT_EQ(mgr.Init(R"({"DriveSupportFlag":2,"UKeyList":[{"name":"user_skf.so","driveType":"SKF"}]})"), 0);
    EXPECT_TRUE(mgr.IsInit());
    auto skf = holders(QX_DRIVER_SKF);
    ASSERT_EQ(skf.size(), 1u);  // the configured driver is not loaded
    EXPECT_EQ(skf[0].first, "user_skf.so");

    // The default initialisation keeps the caller's drivers.
    EXPECT_EQ(QX_SetUkeyDrive("", QX_DRIVE_NONE, QX_UKEY_DRIVE_ADD), 0);
    EXPECT_TRUE(holders(QX_DRIVER_SKF)[0].second);
    // An explicit empty document is not one.
    EXPECT_EQ(mgr.Init(""), 10001);
    ASSERT_EQ(holders(QX_DRIVER_SKF).size(), 1u);
    EXPECT_FALSE(holders(QX_DRIVER_SKF)[0].second);
}

TEST_F(ManagerInitTest, BadDocumentsKeepLoadedDriversConsistent) {
    moduleFile("first_skf.so");
    moduleFile("second_p11.so");
    const std::string good =
        R"({"DriveSupportFlag":6,"UKeyList":[{"name":"first_skf.so","driveType":"SKF"},{"name":"second_p11.so","driveType":"PKCS11"}]})";
    ASSERT_EQ(mgr.Init(good), 0);
    ASSERT_EQ(holderLog().loadCount(QX_DRIVER_SKF), 1);

    // The cases run from broken JSON, through JSON that is not an object, to entries with an
    // unsupported kind, a wrongly typed value, an empty name or no object at all. The last
    // document has an object in place of the list and is accepted as having no list.
    const char* bad[] = {
        "{",
        "[]",
        "\"text\"",
        R"({"UKeyList":[{"name":"first_skf.so","driveType":"CSP"}]})",
        R"({"UKeyList":[{"name":"first_skf.so","driveType":1}]})",
        R"({"UKeyList":[{"name":7,"driveType":"SKF"}]})",
        R"({"UKeyList":[{"name":"","driveType":"SKF"}]})",
        R"({"UKeyList":["first_skf.so"]})",
        R"({"DriveSupportFlag":"x","UKeyList":{"name":"first_skf.so"}})",
    };
    for (const char* doc : bad) {
        SCOPED_TRACE(doc);
        int r = mgr.Init(doc);
        if (std::string(doc).find("UKeyList\":{") != std::string::npos) {
            EXPECT_EQ(r, 0);  // no list to load: nothing wrong with the document
            continue;
        }
        EXPECT_EQ(r, 10001);
        auto skf = holders(QX_DRIVER_SKF);
        auto p11 = holders(QX_DRIVER_PKCS11);
        ASSERT_EQ(skf.size(), 1u);
        ASSERT_EQ(p11.size(), 1u);
        // A refused document leaves both drivers loaded but out of use, so a failed set-up does
        // not go on working with the drivers of the previous one.
        EXPECT_FALSE(skf[0].second);
        EXPECT_FALSE(p11[0].second);
    }
    // A good document afterwards reuses what is loaded.
    ASSERT_EQ(mgr.Init(good), 0);
    EXPECT_EQ(holderLog().loadCount(QX_DRIVER_SKF), 1);
    EXPECT_EQ(holderLog().loadCount(QX_DRIVER_PKCS11), 1);
    EXPECT_TRUE(holders(QX_DRIVER_SKF)[0].second);
    EXPECT_TRUE(holders(QX_DRIVER_PKCS11)[0].second);
}

TEST_F(ManagerInitTest, SetUkeyDriveTable) {
    moduleFile("t_skf.so");
    moduleFile("t_p11.so");
    moduleFile("t_whs.so");
    home.setConfig("QXCertBase", "DriveSupportFlag", "0");
    struct Row {
        const char* dll;
        int driveType;
        int method;
        int code;
        int flagAfter;  // with replace the flag starts at 0
    };
    // The rows share one manager and run in order. Method 1 replaces, so a failure there leaves
    // the flag at 0. The last two rows add: t_skf.so gives 2, then t_p11.so gives 2 | 4 = 6. With
    // drive type 0 the kinds are tried in turn: SKF, PKCS#11, then the kind of t_whs.so.
    const Row rows[] = {
        {"t_skf.so", 1, 1, 0, 2},
        {"t_p11.so", 2, 1, 0, 4},
        {"any", 3, 1, 0, 1},
        {"any", 7, 1, 10001, 0},         // no COM component
        {"nothing.so", 0, 1, 25010, 0},  // every kind failed: the SKF failure
        {"t_p11.so", 0, 1, 0, 4},        // SKF fails, PKCS#11 loads
        {"t_whs.so", 5, 1, 0, 8},
        {"t_whs.so", 0, 1, 0, 8},        // tried only after both others failed
        {"any", 4, 1, 25012, 0},
        {"any", 6, 1, 25012, 0},
        {"any", 8, 1, 25012, 0},
        {"any", 9, 1, 25012, 0},
        {"t_skf.so", 1, 7, 0, 2},        // unknown method adds
        {"t_p11.so", 2, 0, 0, 2 | 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.dll << " type " << r.driveType << " method " << r.method);
        EXPECT_EQ(QX_SetUkeyDrive(r.dll, (QXCertDriveType)r.driveType, (QX_SetUkeyDriveMethod)r.method), r.code);
        EXPECT_EQ(mgr.GetDriveSupportFlag(), r.flagAfter);
    }
}

TEST_F(ManagerInitTest, ReplaceKeepsOtherDriversLoadedButUnused) {
    moduleFile("k_skf.so");
    moduleFile("k_p11.so");
    ASSERT_EQ(QX_SetUkeyDrive("k_skf.so", QX_DRIVE_SKF, QX_UKEY_DRIVE_ADD), 0);
    ASSERT_EQ(QX_SetUkeyDrive("k_p11.so", QX_DRIVE_PKCS11, QX_UKEY_DRIVE_REPLACE), 0);
    EXPECT_EQ(mgr.GetDriveSupportFlag(), 4);
    // Replace changes which kinds are in use and does not unload the others: the SKF driver is
    // still listed, with its flag off.
    ASSERT_EQ(holders(QX_DRIVER_SKF).size(), 1u);
    EXPECT_FALSE(holders(QX_DRIVER_SKF)[0].second);
    EXPECT_TRUE(holders(QX_DRIVER_PKCS11)[0].second);
}

TEST_F(ManagerInitTest, CleanCacheUnloadsAndNextUseLoadsAgain) {
    moduleFile("c_skf.so");
    home.setConfig("QXCertBase", "GMSKFName", "c_skf.so");
    std::vector<std::string> sns;
    // The return value is ignored because no certificate is set up here; the call matters for the
    // initialisation it triggers, which loads the driver.
    QX_GetAllCert(sns);
    EXPECT_EQ(holderLog().loadCount(QX_DRIVER_SKF), 1);
    QX_GetAllCert(sns);
    EXPECT_EQ(holderLog().loadCount(QX_DRIVER_SKF), 1);  // kept across enumerations
    EXPECT_EQ(QX_CleanCertCache(), 0);
    EXPECT_FALSE(mgr.IsInit());
    EXPECT_TRUE(holders(QX_DRIVER_SKF).empty());
    {
        std::lock_guard<std::mutex> g(holderLog().lock);
        EXPECT_EQ(holderLog().live, 0);
    }
    QX_GetAllCert(sns);
    EXPECT_EQ(holderLog().loadCount(QX_DRIVER_SKF), 2);
}

TEST_F(ManagerInitTest, ProviderDlls) {
    // The last argument is the provider text, and the name in it becomes the key of the provider
    // map. ca2 repeats ProvA and ca3 gives no name, so three DLLs leave one entry.
    plugin("QXCAVoZir", "ca1", "EntityCA", "ca1_prov.so", "ProvA\n");
    plugin("QXCAVoZir", "ca2", "EntityCA", "ca2_prov.so", "ProvA\n");   // same provider name
    plugin("QXCAVoZir", "ca3", "EntityCA", "ca3_prov.so", "\n");        // no provider information
    plugin("QXCAVoZir", "phone", "MobileShield", "ms_prov.so", "Phone\n");
    EXPECT_EQ(mgr.InitEntityCA(""), 0);
    {
        CCertManage::ScopedLock g(mgr.Lock());
        EXPECT_EQ(mgr.CAProviderMap().size(), 1u);
        EXPECT_EQ(mgr.CAProviderMap().count("ProvA"), 1u);
    }
    // ca2 keeps its holder although its provider was dropped as a duplicate, so two holders stand
    // against one map entry.
    EXPECT_EQ(holders(QX_DRIVER_ENTITYCA).size(), 2u);  // ca3 left no trace
    EXPECT_EQ(recorder().live, 1);                       // the duplicate's prototype is gone

    std::vector<std::string> infos;
    EXPECT_EQ(mgr.GetProviderList(0, infos), 0);
    ASSERT_EQ(infos.size(), 2u);
    Json::Value doc;
    ASSERT_TRUE(WRX_ParseJson(infos[0], doc));
    EXPECT_EQ(doc["providerName"].asString(), "voDE");
    ASSERT_TRUE(WRX_ParseJson(infos[1], doc));
    EXPECT_EQ(doc["providerName"].asString(), "ProvA");

    // Type 1 has the Phone provider alone; the built-in voDE entry belongs to type 0, where it
    // comes first. An unknown type such as 5 gives 10086 and not an empty list.
    EXPECT_EQ(mgr.GetProviderList(1, infos), 0);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(mgr.GetProviderList(5, infos), 10086);

    QXCertBase* obj = nullptr;
    EXPECT_EQ(QX_InitCertByProviderName(1, "Phone", "", &obj, false), 0);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->GetCertDriveType(), QX_DRIVE_MOBILESHIELD);
    obj = nullptr;
    EXPECT_EQ(QX_InitCertByProviderName(0, "Phone", "", &obj, false), 10086);  // another CA type
    std::string text;
    EXPECT_EQ(QX_InitCertByProviderName(1, "Nobody", "", &obj, false), 10086);
    EXPECT_EQ(WRX_GetLastError(text), 10086);
    // The name asked for is added to the error text after a colon, so a caller can tell which
    // provider was not found.
    EXPECT_NE(text.find(":Nobody"), std::string::npos) << text;
    EXPECT_EQ(QX_InitCertByProviderName(0, "voDE", "", &obj, false), 0);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->GetProviderInfo(text, 1), 0);
    EXPECT_EQ(text, "voDE");
    EXPECT_EQ(QX_InitCertByProviderName(0, "", "", &obj, false), 10005);
}

TEST_F(ManagerInitTest, ProviderListsWithoutDlls) {
    // The stale entry shows that the caller's list is emptied on success and on failure alike.
    std::vector<std::string> infos{"stale"};
    EXPECT_EQ(mgr.GetProviderList(0, infos), 0);
    ASSERT_EQ(infos.size(), 1u);  // the Windows store alone
    EXPECT_EQ(mgr.GetProviderList(1, infos), 25014);
    EXPECT_TRUE(infos.empty());
}

}  // namespace
