// The passes whose back-end objects are stood in for here: the PKCS#11 pass over real
// SoftHSM2 tokens, the classified-network and entity-CA passes over test holders, the COM
// pass over key-information documents; and the store pass's filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "EnumFixture.h"
#include "PKCS11Method.h"
#include "QXUtils.h"

using namespace enumtest;

namespace {

// A holder for kinds without a built-in driver class: loads any name, answers a provider
// name from the test's table.
std::map<std::string, std::string> g_providerNames;  // DLL base name -> provider name

// Stands in for a provider library: nothing is really loaded, and the path given to Load is what
// ties a holder to its entry in g_providerNames and, in the entity test, to its row in the answers
// table. Both are looked up by base name, so the directory part of a path plays no role.
class TestHolder : public CDriverHolder {
public:
    explicit TestHolder(int kind) : CDriverHolder(kind) {}
    int Load(const std::string& dllPath) override {
        m_path = dllPath;
        return dllPath.empty() ? (int)QX_ERR_NOT_INIT : 0;
    }
    void Unload() override {}
    std::string GetDllPath() const override { return m_path; }
    QXCertBase* CreateProviderCert() override {
        // Looked up with find, so a library the test did not name yields no object instead of one
        // with an empty provider name.
        auto it = g_providerNames.find(WRX_GetBaseName(m_path));
        if (it == g_providerNames.end()) return nullptr;
        DoubleSpec spec;
        spec.cert = qxtest::makeCert(qxtest::CertSpec());
        // The number the holder was registered under is carried over as the drive type of the
        // object it hands out.
        spec.driveType = (QXCertDriveType)GetKind();
        spec.providerName = it->second;
        return new DoubleCert(spec);
    }

private:
    std::string m_path;
};

// Common ground for the pass tests. The back-end hooks return DoubleCert objects, and keys() and
// doubleAt() then show what a pass filed under which key and what it told the objects afterwards.
class PassTest : public EnumTest {
protected:
    void SetUp() override {
        EnumTest::SetUp();
        // The name table and the DoubleCert counters are static, so values left by an earlier test
        // would leak into this one without the reset.
        g_providerNames.clear();
        DoubleCert::inits = 0;
        DoubleCert::updates = 0;
        // The factory lambda takes kind by value because it is called long after this loop
        // variable has gone.
        for (int kind : {QX_DRIVER_SHEMI, QX_DRIVER_ENTITYCA})
            QXRegisterDriverHolder(kind, [kind] { return std::unique_ptr<CDriverHolder>(new TestHolder(kind)); });
    }
    void TearDown() override {
        EnumTest::TearDown();
        // The factories are withdrawn only after the base class has torn down, so they stay
        // registered while it cleans up.
        QXRegisterDriverHolder(QX_DRIVER_SHEMI, nullptr);
        QXRegisterDriverHolder(QX_DRIVER_ENTITYCA, nullptr);
    }
    // Copies the keys while holding the manager's lock, so callers can compare them at leisure
    // after it is released.
    std::vector<std::string> keys() {
        CCertManage::ScopedLock g(mgr.Lock());
        std::vector<std::string> out;
        for (auto& e : mgr.CertBaseMap()) out.push_back(e.first);
        return out;
    }
    // Gives null both when nothing is filed under the key and when the filed object is not a
    // DoubleCert.
    DoubleCert* doubleAt(const std::string& key) { return dynamic_cast<DoubleCert*>(filed(key)); }
};

// ---------------------------------------------------------------------------------------
// The COM component's key-information document
// ---------------------------------------------------------------------------------------
TEST_F(PassTest, ComponentKeyIndexes) {
    std::map<std::string, qxtest::TestCert> byIndex;
    for (const char* index : {"1", "2"}) {
        qxtest::CertSpec spec;
        spec.subject = {{"CN", std::string("COM key ") + index}};
        byIndex[index] = qxtest::makeCert(spec);
    }
    std::string document;
    std::vector<std::string> asked;
    QXUpdateBackEnds([&](QXCertBackEnds& b) {
        // The component stands in here: registered, with the key document of the case.
        b.zhuTongPresent = [] { return true; };
        b.zhuTongKeyInfo = [&](std::string& out) {
            out = document;
            return 0;
        };
        b.createZhuTongCert = [&](const std::string& index) -> QXCertBase* {
            asked.push_back(index);
            auto it = byIndex.find(index);
            if (it == byIndex.end()) return nullptr;
            DoubleSpec spec;
            spec.cert = it->second;
            spec.driveType = QX_DRIVE_ZHUTONG;
            return new DoubleCert(spec);
        };
    });
    struct Row {
        const char* xml;
        int result;
        std::vector<std::string> indexes;
    } rows[] = {
        {"<Keys><Key><索引>1</索引></Key><Key><索引>2</索引></Key></Keys>", 0, {"1", "2"}},
        // The first "Key" and every element after it.
        {"<Keys><Other><索引>9</索引></Other><Key><索引>2</索引></Key><Extra><索引>1</索引></Extra></Keys>", 0, {"2", "1"}},
        {"<Keys><Key><名称>1</名称></Key></Keys>", 25010, {}},
        {"<Keys><Key><索引></索引></Key></Keys>", 25010, {}},
        {"<Keys><Other/></Keys>", 25010, {}},
        {"not a document", 25010, {}},
        {"", 25010, {}},
    };
    for (const Row& r : rows) {
        QX_CleanCertCache();
        document = r.xml;
        asked.clear();
        EXPECT_EQ(mgr.GetAllCertByZhuTong(), r.result) << r.xml;
        EXPECT_EQ(asked, r.indexes) << r.xml;
        EXPECT_EQ(keys().size(), r.indexes.size()) << r.xml;
    }
    // Found again, the filed objects get their index as device information.
    document = rows[0].xml;
    EXPECT_EQ(mgr.GetAllCertByZhuTong(), 0);
    EXPECT_EQ(mgr.GetAllCertByZhuTong(), 0);
    EXPECT_EQ(doubleAt(byIndex["2"].serialHex())->devInfo, "2");

    // Without the component.
    QXUpdateBackEnds([](QXCertBackEnds& b) { b.zhuTongKeyInfo = nullptr; });
    EXPECT_EQ(mgr.GetAllCertByZhuTong(), 25010);
}

// ---------------------------------------------------------------------------------------
// Entity-CA providers
// ---------------------------------------------------------------------------------------
TEST_F(PassTest, EntityProviderLists) {
    g_providerNames = {{"prov_a.so", "ProvA"}, {"prov_b.so", "ProvB"}};
    // The semicolon separates two libraries, and each becomes a holder of its own. The base names
    // must match those in g_providerNames, which createEntityCert uses for the provider name.
    home.setConfig("QXCertBase", "EntityCA", "prov_a.so;prov_b.so");
    qxtest::TestCert a1 = qxtest::makeCert(qxtest::CertSpec()), a2 = qxtest::makeCert(qxtest::CertSpec());
    std::map<std::string, qxtest::TestCert> certs{{a1.b64(), a1}, {a2.b64(), a2}};
    std::map<std::string, std::pair<int, std::string>> lists;  // provider DLL -> answer
    // Counts the calls of entityCertList, one for each provider asked; nothing is released here.
    // It is set back to zero just before each pass.
    int freed = 0;
    QXUpdateBackEnds([&](QXCertBackEnds& b) {
        b.entityCertList = [&](CDriverHolder* h, std::string& json) {
            auto& answer = lists[WRX_GetBaseName(h->GetDllPath())];
            json = answer.second;
            ++freed;
            return answer.first;
        };
        b.createEntityCert = [&](CDriverHolder* h, const std::string& sign, const std::string& enc,
                                 const std::string& ukeySN) -> QXCertBase* {
            // The signing certificate's text is the key, so an entry with an unknown or empty text
            // produces no object and the pass has nothing to file for it.
            auto it = certs.find(sign);
            if (it == certs.end()) return nullptr;
            DoubleSpec spec;
            spec.cert = it->second;
            spec.driveType = QX_DRIVE_ENTITYCA;
            spec.ukeySN = ukeySN;
            spec.providerName = g_providerNames[WRX_GetBaseName(h->GetDllPath())];
            return new DoubleCert(spec);
        };
    });
    // Plain concatenation gives valid JSON because none of the inserted values contains a quote or
    // a backslash.
    auto entry = [](const qxtest::TestCert& c, const char* ukey) {
        return "{\"signCertBase64\":\"" + c.b64() + "\",\"encryptCertBase64\":\"\",\"ukeySN\":\"" + ukey + "\"}";
    };
    // One filed certificate makes the result 0, whatever the other provider answers: in the fifth
    // row ProvA's entry outweighs ProvB's 10004. With nothing filed, the failure comes through, so
    // an empty list beside 36003 gives 36003. Keys join serial and provider name, which is why a1
    // appears as _ProvA in one row and as _ProvB in another.
    struct Row {
        std::pair<int, std::string> a, b;
        int result;
        std::set<std::string> keys;
    } rows[] = {
        {{0, "{\"certList\":[" + entry(a1, "U1") + "," + entry(a2, "U2") + "]}"}, {0, "{\"certList\":[]}"}, 0,
         {a1.serialHex() + "_ProvA", a2.serialHex() + "_ProvA"}},
        {{0, "{\"certList\":[]}"}, {0, "{\"certList\":[" + entry(a1, "U1") + "]}"}, 0, {a1.serialHex() + "_ProvB"}},
        {{0, "{\"certList\":[]}"}, {0, "{\"certList\":{}}"}, 10001, {}},
        {{0, "not json"}, {0, "[1,2]"}, 10001, {}},
        {{0, "{\"certList\":[" + entry(a1, "U1") + "]}"}, {10004, ""}, 0, {a1.serialHex() + "_ProvA"}},
        {{0, "{\"certList\":[]}"}, {36003, ""}, 36003, {}},
        // Entries of the wrong type give empty texts: nothing that could be filed.
        {{0, "{\"certList\":[{\"signCertBase64\":5}]}"}, {0, "{}"}, 10001, {}},
    };
    for (const Row& r : rows) {
        QX_CleanCertCache();
        lists["prov_a.so"] = r.a;
        lists["prov_b.so"] = r.b;
        // Run again for every row. The count of 2 expected below also shows that repeated
        // initialisation does not pile up holders for the same two libraries.
        ASSERT_EQ(mgr.InitEntityCA(""), 0);
        freed = 0;
        EXPECT_EQ(mgr.GetAllCertByEntityCA(), r.result) << r.a.second << " / " << r.b.second;
        EXPECT_EQ(freed, 2);  // every provider asked, whatever its answer
        std::vector<std::string> k = keys();
        EXPECT_EQ(std::set<std::string>(k.begin(), k.end()), r.keys) << r.a.second << " / " << r.b.second;
    }

    // Through the listing: a provider's own certificates, their keys found in any case.
    QX_CleanCertCache();
    // Only the first provider gets a new answer. The second still gives the last row's empty JSON
    // object, so both certificates found below come from ProvA.
    lists["prov_a.so"] = rows[0].a;
    std::vector<std::string> sns;
    // The provider filter is spelled provA while the table says ProvA, so this also covers a match
    // that ignores letter case.
    EXPECT_EQ(QX_GetAllCertByFilter("", false, 2, "", sns, "provA"), 0);
    EXPECT_EQ(sns.size(), 2u);
    QXCertBase* obj = nullptr;
    EXPECT_EQ(QX_InitCert(WRX_Lower(a1.serialHex() + "_ProvA"), &obj, false), 0);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->GetCertDriveType(), QX_DRIVE_ENTITYCA);

    // Disabled: no entity pass, and what was found is reported gone.
    mgr.SetDisabledEntityCert(1);
    QX_GetAllCert(sns);
    // A serial in hex has no underscore, so an underscore marks a key that was joined with a
    // provider name, which is how entity certificates are filed.
    EXPECT_EQ(std::count_if(sns.begin(), sns.end(), [](const std::string& s) { return s.find('_') != std::string::npos; }), 0);
    EXPECT_EQ(statusOf(a1.serialHex() + "_ProvA"), QX_CERT_STATUS_GONE);
}

TEST_F(PassTest, EntityPassWithoutProviders) {
    // No library is configured and InitEntityCA was not called. Unlike the classified-network
    // pass, which returns 0 when it has no holder, this one reports 25010.
    EXPECT_EQ(mgr.GetAllCertByEntityCA(), 25010);
}

// ---------------------------------------------------------------------------------------
// Classified-network libraries
// ---------------------------------------------------------------------------------------
TEST_F(PassTest, ClassifiedNetworkDevices) {
    home.setConfig("QXCertBase", "SheMiWHName", "whs_a.so");
    std::map<uint32_t, qxtest::TestCert> byId{{7, qxtest::makeCert(qxtest::CertSpec())},
                                              {9, qxtest::makeCert(qxtest::CertSpec())}};
    std::vector<uint32_t> present{7, 9};
    int listResult = 0;
    // present and listResult are captured by reference, so the steps below change the device list
    // and the library's return code without installing the hooks again.
    QXUpdateBackEnds([&](QXCertBackEnds& b) {
        b.sheMiDeviceList = [&](CDriverHolder*, std::vector<uint32_t>& ids) {
            ids = present;
            return listResult;
        };
        b.createSheMiCert = [&](CDriverHolder*, uint32_t id) -> QXCertBase* {
            DoubleSpec spec;
            spec.cert = byId[id];
            spec.driveType = QX_DRIVE_SHEMI;
            return new DoubleCert(spec);
        };
    });
    EXPECT_EQ(mgr.GetAllCertBySheMi(), 0);  // no holder yet: nothing to ask
    ASSERT_EQ(mgr.InitSheMi(""), 0);
    EXPECT_EQ(mgr.GetAllCertBySheMi(), 0);
    EXPECT_EQ(keys().size(), 2u);
    // Found again: the filed objects get the device identifier.
    present = {9};
    EXPECT_EQ(mgr.GetAllCertBySheMi(), 0);
    EXPECT_EQ(doubleAt(byId[9].serialHex())->devInfo, "9");
    // The library's error is handed back unchanged, although objects from the earlier passes are
    // still filed.
    listResult = 10013;
    EXPECT_EQ(mgr.GetAllCertBySheMi(), 10013);
    // Present certificates through the listing, with the library's bit of the flags.
    listResult = 0;
    present = {7, 9};
    // The flag is a bit mask written as text. The listing tests here use 1 for the store, 4 for
    // PKCS#11 and 8 for this pass, so only this one contributes to the listing.
    home.setConfig("QXCertBase", "DriveSupportFlag", "8");
    QX_SetUkeyDrive("", QX_DRIVE_NONE, QX_UKEY_DRIVE_ADD);
    mgr.SetDisabledEntityCert(1);
    std::vector<std::string> sns;
    EXPECT_EQ(QX_GetAllCert(sns), 0);
    EXPECT_EQ(sns.size(), 2u);
}

// ---------------------------------------------------------------------------------------
// PKCS#11 modules (SoftHSM2)
// ---------------------------------------------------------------------------------------
class Pkcs11PassTest : public PassTest {
protected:
    void SetUp() override {
        PassTest::SetUp();
        // The skip returns from SetUp before any token is made. TearDown still runs afterwards,
        // and unsetting a variable that was never set does no harm.
        if (!WRX_Exists(kModule)) GTEST_SKIP() << "SoftHSM2 not installed";
        std::string dir = home.path() + "softhsm/";
        WRX_MakeDirs(dir);
        std::string conf = home.write("softhsm2.conf", "directories.tokendir = " + dir +
                                                           "\nobjectstore.backend = file\nlog.level = ERROR\n");
        // Must be set before the tool runs and before the module is loaded: the child process
        // inherits it and the module reads it in this process, so both see the same token
        // directory.
        setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        // Each run takes the free slot, and SoftHSM2 then offers a new one. After both runs there
        // are three slots: TokA, TokB and one uninitialised.
        for (const char* label : {"TokA", "TokB"})
            ASSERT_EQ(qxtest::run(std::string("softhsm2-util --init-token --free --label ") + label +
                                  " --so-pin 12345678 --pin 123456 > /dev/null"),
                      0);
        home.setConfig("QXCertBase", "PKCS11Name", kModule);
        home.setConfig("QXCertBase", "DriveSupportFlag", "4");
        mgr.SetDisabledEntityCert(1);
        QXUpdateBackEnds([this](QXCertBackEnds& b) {
            b.createPKCS11Cert = [this](void* method, unsigned long slot) -> QXCertBase* {
                CK_FUNCTION_LIST_PTR fl = static_cast<CPKCS11Method*>(method)->GetFunctionList();
                CK_TOKEN_INFO info;
                if (!fl || fl->C_GetTokenInfo(slot, &info) != CKR_OK) return nullptr;
                // PKCS#11 text fields have a fixed length, are padded with blanks and have no
                // terminating zero, so the length must be passed explicitly.
                std::string serial((const char*)info.serialNumber, sizeof info.serialNumber);
                std::string label((const char*)info.label, sizeof info.label);
                // Cuts the blank padding: the 32-byte field holding TokA and 28 blanks becomes
                // "TokA".
                label = label.substr(0, label.find(' '));
                DoubleSpec spec;
                spec.driveType = QX_DRIVE_PKCS11;
                spec.ukeySN = serial;
                // SoftHSM2's free slot holds a token that nobody initialised.
                spec.initFails = !(info.flags & CKF_TOKEN_INITIALIZED);
                spec.cert = certFor(label);
                slotsAsked.push_back(slot);
                return new DoubleCert(spec);
            };
        });
    }
    void TearDown() override {
        PassTest::TearDown();
        unsetenv("SOFTHSM2_CONF");
    }
    qxtest::TestCert certFor(const std::string& label) {
        // A label keeps the certificate made at its first use. A fresh one on each call would make
        // a known token look new, and the serials the tests expect would never match.
        if (!certs.count(label)) certs[label] = qxtest::makeCert(qxtest::CertSpec());
        return certs[label];
    }

    const std::string kModule = "/usr/lib/softhsm/libsofthsm2.so";
    std::map<std::string, qxtest::TestCert> certs;
    std::vector<unsigned long> slotsAsked;
};

TEST_F(Pkcs11PassTest, OneObjectPerTokenAndKnownTokensOnlyGetTheirSlot) {
    std::vector<std::string> sns = listAll();
    ASSERT_EQ(sns.size(), 2u);
    std::vector<std::string> expected{certFor("TokA").serialHex(), certFor("TokB").serialHex()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sns, expected);
    // The uninitialised token is filed by its serial.
    EXPECT_EQ(tokenMapKeys().size(), 1u);
    // Baselines after the first listing; the checks below look at the differences only, so the
    // openings of the first round do not count.
    int inits = DoubleCert::inits.load();
    size_t asked = slotsAsked.size();

    // Known tokens are not opened again: their objects get the slot as decimal text.
    EXPECT_EQ(listAll(), expected);
    EXPECT_EQ(DoubleCert::inits.load() - inits, 1);  // only the uninitialised one, by its serial
    // Of the three slots, only the uninitialised one reaches the factory again. TokA and TokB are
    // recognised without a new object.
    EXPECT_EQ(slotsAsked.size() - asked, 1u);
    for (const std::string& sn : expected) {
        DoubleCert* obj = doubleAt(sn);
        ASSERT_NE(obj, nullptr);
        std::string ukeySN;
        ASSERT_EQ(obj->GetUkeySerialNum(ukeySN), 0);
        EXPECT_FALSE(obj->devInfo.empty());
        EXPECT_EQ(obj->devInfo.find_first_not_of("0123456789"), std::string::npos) << obj->devInfo;
    }
    // The two slots differ.
    EXPECT_NE(doubleAt(expected[0])->devInfo, doubleAt(expected[1])->devInfo);
    // RSA-only and SM2-only lists: the PKCS#11 pass is left out for SM2 only.
    std::vector<std::string> sm2;
    EXPECT_NE(QX_GetAllCertByFilter("", false, 0, "", sm2, ""), 0);
    EXPECT_TRUE(sm2.empty());
    // Still one more than the baseline, the same as before the SM2-only listing, which proves that
    // no slot was asked for it.
    EXPECT_EQ(slotsAsked.size() - asked, 1u);
    EXPECT_EQ(statusOf(expected[0]), QX_CERT_STATUS_PRESENT);  // not reported gone
}

TEST_F(Pkcs11PassTest, WithoutTheObjectClassNothingIsFiled) {
    QXUpdateBackEnds([](QXCertBackEnds& b) { b.createPKCS11Cert = nullptr; });
    std::vector<std::string> sns;
    EXPECT_NE(QX_GetAllCert(sns), 0);
    EXPECT_TRUE(sns.empty());
    {
        // The inner block ends the lock before the pass is called below. The module does have a
        // holder, so the empty map comes from the missing factory and not from a failed load.
        CCertManage::ScopedLock g(mgr.Lock());
        EXPECT_EQ(mgr.Holders(QX_DRIVER_PKCS11).size(), 1u);
        EXPECT_EQ(mgr.CertBaseMap().size(), 0u);
    }
    EXPECT_EQ(mgr.GetAllCertByPKCS11(), 0);  // slots listed, nothing filed
}

// ---------------------------------------------------------------------------------------
// The store pass's filters
// ---------------------------------------------------------------------------------------
TEST_F(PassTest, StorePassFilters) {
    home.setConfig("QXCertBase", "DriveSupportFlag", "1");
    mgr.SetDisabledEntityCert(1);
    qxtest::TestCert sign = storeCert("Sign"), nonRep = storeCert("NonRep", "critical,nonRepudiation"),
                     encipher = storeCert("Encipher", "critical,keyEncipherment"), noUsage = storeCert("NoUsage", ""),
                     noKey = storeCert("NoKey");
    qxtest::CertSpec sm2Spec;
    sm2Spec.keyType = qxtest::KeyType::SM2;
    qxtest::TestCert sm2Signed = qxtest::makeCert(sm2Spec);
    // Six certificates go into the store and three are expected in the listing. Encipher and
    // NoUsage drop out over their key usage and the SM2 one over its key type, while NoKey stays
    // until filterNoPriKey is set.
    for (const auto* c : {&sign, &nonRep, &encipher, &noUsage}) addToStore(*c);
    addToStore(noKey, false);
    addToStore(sm2Signed);

    std::vector<std::string> expected{sign.serialHex(), nonRep.serialHex(), noKey.serialHex()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listAll(), expected);

    // Only certificates whose private key can be reached.
    home.setConfig("QXCertBase", "filterNoPriKey", "1");
    // Starts again with nothing filed, so NoKey, filed by the listing above, cannot influence the
    // stricter one.
    QX_CleanCertCache();
    expected = {sign.serialHex(), nonRep.serialHex()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listAll(), expected);

    // Restricted to one serial (the on-demand lookup): only that one is filed.
    QX_CleanCertCache();
    EXPECT_EQ(mgr.GetAllCertByCSP(nonRep.serialHex()), 0);
    EXPECT_EQ(keys(), std::vector<std::string>{nonRep.serialHex()});
    // Naming a serial does not bypass the filters: a certificate that can only encipher is still
    // not found. The object already filed for NonRep does not turn the answer into 0 either.
    EXPECT_EQ(mgr.GetAllCertByCSP(encipher.serialHex()), 25005);
    EXPECT_EQ(mgr.GetAllCertByCSP(WRX_Lower(sign.serialHex())), 25005);  // compared exactly

    // Without the store back-end the pass walks the store and files nothing.
    QXUpdateBackEnds([](QXCertBackEnds& b) { b.createCSPCert = nullptr; });
    QX_CleanCertCache();
    // The same code as for a store without a match, so the result alone does not tell that the
    // back-end is missing.
    EXPECT_EQ(mgr.GetAllCertByCSP(""), 25005);
    EXPECT_TRUE(keys().empty());
    home.setConfig("Windows", "StoreAccessDenied", "1");
    EXPECT_EQ(mgr.GetAllCertByCSP(""), 25030);
    home.setConfig("Windows", "StoreAccessDenied", "2");
    // The code has its top bit set and is negative as an int, so it is cast to unsigned to compare
    // with the hex constant.
    EXPECT_EQ((unsigned)mgr.GetAllCertByCSP(""), 0x80070005u);  // other errors as they are
}

}  // namespace
