// Loading provider DLLs into their holders, the call pattern through a holder and the
// transfer of a provider's error into the last-error record.
#include <unistd.h>

#include <climits>

#include "EntityVoZirCert.h"
#include "MobileShieldCert.h"
#include "ProviderFixture.h"
#include "ProviderMethod.h"

using namespace provtest;

namespace {

class HolderTest : public ProviderTest {};

struct LoadCase {
    const char* builtName;
    bool mobile;
    int result;
    bool withAppId;  // the optional entry was found
};

TEST_F(HolderTest, LoadDllOverTheVariants) {
    const LoadCase cases[] = {
        {"qx_entityca_provider.so", false, 0, false},
        {"qx_entityca_nofree.so", false, 10001, false},
        {"qx_mobileshield_provider.so", true, 0, true},
        {"qx_mobileshield_noappid.so", true, 0, false},
        // Without QX_Logout the optional entry is not even looked up.
        {"qx_mobileshield_nologout.so", true, 10001, false},
    };
    for (const LoadCase& c : cases) {
        std::string path = plugin("v", c.mobile ? "MobileShield" : "EntityCA", c.builtName);
        if (c.mobile) {
            MobileShieldMethod m;
            EXPECT_TRUE(m.m_inUse);
            EXPECT_EQ(m.LoadDLL(path.c_str()), c.result) << c.builtName;
            EXPECT_EQ(m.GetDllPath(), c.result == 0 ? path : std::string()) << c.builtName;
            EXPECT_EQ(m.module != nullptr, c.result == 0) << c.builtName;
            EXPECT_EQ(m.pPriKeyDecryptDataWithAppId != nullptr, c.withAppId) << c.builtName;
        } else {
            EntityVoZirMethod m;
            EXPECT_EQ(m.LoadDLL(path.c_str()), c.result) << c.builtName;
            EXPECT_EQ(m.GetDllPath(), c.result == 0 ? path : std::string()) << c.builtName;
            EXPECT_EQ(m.module != nullptr, c.result == 0) << c.builtName;
        }
    }
    EntityVoZirMethod e;
    EXPECT_EQ(e.LoadDLL(""), 10005);
    EXPECT_EQ(e.LoadDLL(nullptr), 10005);
    EXPECT_EQ(e.LoadDLL("no_such_provider.so"), 10001);
    EXPECT_TRUE(e.GetDllPath().empty());
    // An entity-CA DLL lacks the mobile-shield entries.
    MobileShieldMethod wrongKind;
    EXPECT_EQ(wrongKind.LoadDLL(plugin("e", "EntityCA", "qx_entityca_provider.so").c_str()), 10001);
}

TEST_F(HolderTest, RelativeNameFromAnotherDirectoryLeavesTheDirectoryAlone) {
    plugin("ent", "EntityCA", "qx_entityca_provider.so");
    ASSERT_EQ(chdir("/"), 0);
    EntityVoZirMethod m;
    EXPECT_EQ(m.LoadDLL("QXCAVoZir/ent/qx_entityca_provider.so"), 0);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), "/");
}

TEST_F(HolderTest, CallsThroughAReleasedHolderRecordNothing) {
    std::string path = plugin("ent", "EntityCA", "qx_entityca_provider.so");
    EntityVoZirMethod m;
    ASSERT_EQ(m.LoadDLL(path.c_str()), 0);
    EntityVoZirCert provider(&m, "", "", "");
    std::string name;
    ASSERT_EQ(provider.GetProviderInfo(name, 1), 0);
    EXPECT_EQ(name, "QXEntityCA");

    m.FreeDLL();
    EXPECT_EQ(m.module, nullptr);
    EXPECT_TRUE(m.GetDllPath().empty());
    WRX_SetLastError(4242, "before");
    std::string value = "kept";
    EXPECT_EQ(provider.GetUserData("k", value), 10004);
    EXPECT_EQ(provider.SetUserData("k", "v"), 10004);
    EXPECT_EQ(provider.GetSeal("", 0, value), 10004);
    std::string text;
    EXPECT_EQ(WRX_GetLastError(text), 4242);
    EXPECT_EQ(text, "before");
    // Entity-CA provider information is answered from empty texts.
    EXPECT_EQ(provider.GetProviderInfo(value, 2), 10004);
    EXPECT_EQ(value, "0");
}

// The operations both kinds of certificate object answer alike, through a holder of either
// kind whose DLL was released: 10004, nothing recorded, outputs as the call pattern leaves
// them.
TEST_F(HolderTest, SharedOperationsOfEitherKindThroughAReleasedHolder) {
    EntityVoZirMethod entity;
    ASSERT_EQ(entity.LoadDLL(plugin("ent", "EntityCA", "qx_entityca_provider.so").c_str()), 0);
    MobileShieldMethod mobile;
    ASSERT_EQ(mobile.LoadDLL(plugin("phone", "MobileShield", "qx_mobileshield_provider.so").c_str()), 0);
    EntityVoZirCert entityCert(&entity, "", "", "");
    MobileShieldCert mobileCert(&mobile);
    struct Kind {
        QXCertBase* cert;
        const char* providerInfo2;  // what GetProviderInfo(2) leaves in its output
    } kinds[] = {{&entityCert, "0"}, {&mobileCert, "kept"}};
    entity.FreeDLL();
    mobile.FreeDLL();

    for (const Kind& k : kinds) {
        WRX_SetLastError(4242, "before");
        std::string out = "kept";
        int status = 7;
        EXPECT_EQ(k.cert->GetSeal("00FF", 1, out), 10004);
        EXPECT_EQ(out, "kept");
        EXPECT_EQ(k.cert->CancelSign("00FF", "5"), 10004);
        EXPECT_EQ(k.cert->GetCertStatusEx("MIIB", &status), 10004);
        EXPECT_EQ(status, 7);
        EXPECT_EQ(k.cert->GetSealStatus("S-1", 2, &status), 10004);
        EXPECT_EQ(status, 7);
        EXPECT_EQ(k.cert->SetUserData("k", "v"), 10004);
        EXPECT_EQ(k.cert->InitEx("{}"), 10004);
        EXPECT_EQ(k.cert->SetSignDescribeInfo("{\"doc\":1}"), 0);
        EXPECT_EQ(k.cert->SignData("data", QX_SIGN_RAW, "", out), 10004);
        EXPECT_EQ(out, "kept");
        EXPECT_EQ(k.cert->GetProviderInfo(out, 2), 10004);
        EXPECT_EQ(out, k.providerInfo2);
        EXPECT_EQ(k.cert->GetDllName(out), 0);
        EXPECT_EQ(out, "");
        std::string text;
        EXPECT_EQ(WRX_GetLastError(text), 4242);
        EXPECT_EQ(text, "before");
        out = "kept";
        EXPECT_EQ(k.cert->GetUserData("k", out), 10004);
        EXPECT_EQ(out, "");
        // Failures the object finds itself carry the system's text.
        EXPECT_EQ(k.cert->SignData("", QX_SIGN_RAW, "", out), 10005);
        EXPECT_EQ(k.cert->SignData("data", QX_SIGN_SEAL, "", out), 25013);
        EXPECT_EQ(WRX_GetLastError(text), 25013);
        EXPECT_EQ(text, WRX_GetErrorMsg(25013));
        EXPECT_EQ(k.cert->SetSignDescribeInfo(""), 10005);
    }
}

TEST_F(HolderTest, ErrorTransferTakesTheProvidersTextUpToItsFirstZeroByte) {
    std::string path = plugin("ent", "EntityCA", "qx_entityca_provider.so");
    ProvAdmin a = admin(path);
    EntityVoZirMethod m;
    ASSERT_EQ(m.LoadDLL(path.c_str()), 0);
    std::string text;

    QX_SetLastError(880002, &m);
    EXPECT_EQ(WRX_GetLastError(text), 880002);
    EXPECT_EQ(text, "no such certificate or token");

    ASSERT_EQ(a.SetMessage(880002, std::string("abc\0xyz", 7).c_str(), 7), 0);
    QX_SetLastError(880002, &m);
    EXPECT_EQ(WRX_GetLastError(text), 880002);
    EXPECT_EQ(text, "abc");

    // A code the provider has no text for leaves the record as it was.
    WRX_SetLastError(77, "previous");
    QX_SetLastError(123456, &m);
    EXPECT_EQ(WRX_GetLastError(text), 77);
    EXPECT_EQ(text, "previous");

    // Success, or no holder, clears it.
    QX_SetLastError(0, &m);
    EXPECT_EQ(WRX_GetLastError(text), 0);
    QX_SetLastError(880002, (EntityVoZirMethod*)nullptr);
    EXPECT_EQ(WRX_GetLastError(), 880002);
    EXPECT_EQ(a.Counter("liveBlobs"), 0);
}

TEST_F(HolderTest, EveryBlobGoesBackToTheProviderOnce) {
    std::string path = plugin("phone", "MobileShield", "qx_mobileshield_provider.so");
    ProvAdmin a = admin(path);
    MobileShieldMethod m;
    ASSERT_EQ(m.LoadDLL(path.c_str()), 0);
    MobileShieldCert cert(&m);
    int freesBefore = a.Counter("freeCalls");

    // Zero-length success: the output is empty, the blob is still handed back.
    std::string value = "stale";
    EXPECT_EQ(cert.GetUserData("never-set", value), 0);
    EXPECT_EQ(value, "");
    EXPECT_EQ(a.Counter("freeCalls"), freesBefore + 1);

    std::string info = "unchanged";
    EXPECT_EQ(cert.GetProviderInfo(info, 0), 0);
    EXPECT_EQ(a.Counter("freeCalls"), freesBefore + 1 + 4);

    // Failing calls hand their blobs back as well, and leave the outputs alone.
    std::string list = "unchanged";
    EXPECT_EQ(cert.GetSeal("00FF", 0, list), 880002);
    EXPECT_EQ(list, "unchanged");
    EXPECT_EQ(cert.CreateCARequestTask("not json", list), 880001);
    EXPECT_EQ(list, "unchanged");
    EXPECT_EQ(a.Counter("freeCalls"), freesBefore + 1 + 4 + 2 + 2);  // two error texts as well
    EXPECT_EQ(a.Counter("liveBlobs"), 0);
}

TEST_F(HolderTest, AnEmptyCertificateListIsNoCertificate) {
    std::string path = plugin("phone", "MobileShield", "qx_mobileshield_provider.so");
    MobileShieldMethod m;
    ASSERT_EQ(m.LoadDLL(path.c_str()), 0);
    MobileShieldCert cert(&m);
    std::string v = "unchanged";
    EXPECT_EQ(cert.Init(), 10001);
    EXPECT_EQ(cert.GetCertSN(v), 10001);
    EXPECT_EQ(cert.GetUserInfo(v), 10001);
    EXPECT_EQ(v, "unchanged");
    // Without a certificate the provider refuses to sign; its code is passed on.
    EXPECT_EQ(cert.SignData("x", QX_SIGN_RAW, "", v), 880002);
}

}  // namespace
