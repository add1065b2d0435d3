#include <gtest/gtest.h>

#include <sys/stat.h>

#include "CertFactory.h"
#include "QXCertBase.h"
#include "QXUIHelper.h"
#include "QXUtils.h"
#include "TestHome.h"

namespace {

// A certificate object whose token accepts one PIN.
class PinCert : public QXCertBase {
public:
    std::string cert, ukeySN = "TOKEN01", pin = "123456";
    std::vector<std::string> log;
    int Init() override { return 0; }
    int GetCertSN(std::string& s) override { s = "01"; return 0; }
    // A wrong PIN reports 4 tries left each time, with no countdown. A null retry is accepted.
    int VerifyPin(const std::string& p, ULONG* retry) override {
        log.push_back("verify");
        if (p == pin) return 0;
        if (retry) *retry = 4;
        return 25136;
    }
    // Mode 0 asks for the PIN and mode 1 changes it. The dialog comes back to this same object,
    // through VerifyPin or UkeyChangePin.
    int VerifyPinByDlg(ULONG*) override { return QXUIHelper::PinDlg(this, 0); }
    int ChangePinByDlg(ULONG*) override { return QXUIHelper::PinDlg(this, 1); }
    int SignData(const std::string&, int, const std::string&, std::string&) override { return 10013; }
    int PriKeyDecrypt(const std::string&, std::string&) override { return 10013; }
    int GetSignCert(std::string& c) override { c = cert; return 0; }
    int GetEncryptCert(std::string&) override { return 10013; }
    int GetUkeySerialNum(std::string& s) override { s = ukeySN; return 0; }
    int EnumUkeyFile(std::vector<std::string>&) override { return 10013; }
    int SetUkeyFile(const std::string&, const std::string&, int) override { return 10013; }
    int GetUkeyFile(const std::string&, std::string&) override { return 10013; }
    int DeleteUkeyFile(const std::string&) override { return 10013; }
    int UkeyUnlock(const std::string&, const std::string&, ULONG*) override { return 10013; }
    int GetDllName(std::string&) override { return 10013; }
    // The old PIN must match first; on a mismatch neither the PIN nor the log changes.
    int UkeyChangePin(const std::string& o, const std::string& n, ULONG*) override {
        if (o != pin) return 25136;
        pin = n;
        log.push_back("change");
        return 0;
    }
    int UpdateDevice(const std::string&, QXCertDriveType) override { return 10013; }
    int VortaExpandByDlg(ULONG*) override { return 10013; }
};

class PinDlgTest : public qxtest::HomeTest {
protected:
    void SetUp() override { QXUIHelper::ResetForTest(); }
    void TearDown() override { QXUIHelper::ResetForTest(); }
    // Mode 0600 is part of the setup: the UI library treats a PIN file that others can read as a
    // cancelled dialog.
    void pinFile(const char* key, const std::string& name, const std::string& value) {
        std::string p = home.write(name, value);
        chmod(p.c_str(), 0600);
        home.setConfig("DADAVirazA5", key, p);
    }
};

}  // namespace

TEST_F(PinDlgTest, EnterPinThroughTheDialog) {
    PinCert c;
    qxtest::CertSpec spec;
    // O and CN differ so that the certName check below can tell which of them was passed on.
    spec.subject = {{"O", "Org One"}, {"CN", "Holder"}};
    c.cert = qxtest::makeCert(spec).b64();
    // VerifyPin compares the whole string, so success also shows that the newline is dropped
    // before the callback.
    pinFile("PinFile", "pin", "123456\n");
    EXPECT_EQ(c.VerifyPinByDlg(nullptr), 0);
    EXPECT_EQ(c.log, (std::vector<std::string>{"verify"}));
    // The dialog was told who holds the certificate.
    std::string events = WRX_ReadAll(home.path() + "ui/events.log");
    EXPECT_NE(events.find("\"certName\":\"Holder\""), std::string::npos) << events;
    EXPECT_NE(events.find("\"ukeySN\":\"TOKEN01\""), std::string::npos);
}

TEST_F(PinDlgTest, WrongPinCancelAndBadMode) {
    PinCert c;
    pinFile("PinFile", "pin", "000000\n");
    EXPECT_EQ(c.VerifyPinByDlg(nullptr), 25136);  // the token's answer reaches the caller
    // PinFile is still set, so 10007 shows that cancelling wins over an available PIN.
    home.setConfig("DADAVirazA5", "PinDialog", "cancel");
    EXPECT_EQ(c.VerifyPinByDlg(nullptr), 10007);
    // Cancel is still configured, yet mode 7 gives 10001 and not 10007: the mode is judged on its
    // own.
    EXPECT_EQ(QXUIHelper::PinDlg(&c, 7), 10001);
}

TEST_F(PinDlgTest, ChangePinAndCacheChoice) {
    PinCert c;
    pinFile("PinFile", "pin", "123456\n");
    pinFile("NewPinFile", "newpin", "654321\n");
    EXPECT_EQ(c.ChangePinByDlg(nullptr), 0);
    EXPECT_EQ(c.pin, "654321");
    // Switching caching on in the dialog sets it for the object.
    home.setConfig("DADAVirazA5", "PinFile", home.path() + "newpin");
    home.setConfig("DADAVirazA5", "CachePinChoice", "1");
    EXPECT_EQ(c.VerifyPinByDlg(nullptr), 0);
    EXPECT_EQ(c.GetIsUseCachePin(), 1);
    EXPECT_EQ(QXUIHelper::PinCallback(9, "", nullptr, &c, nullptr), 10001);
}

TEST_F(PinDlgTest, NoUiLibrary) {
    // The home directory holds no UI library, so loading fails. The variable has to be set before
    // the first call that loads it.
    setenv("QX_MODULE_DIR", home.path().c_str(), 1);
    PinCert c;
    EXPECT_EQ(c.VerifyPinByDlg(nullptr), 20007);
}

TEST_F(PinDlgTest, DelayTipsFlag) {
    home.setConfig("OpenApiURL", "enableCertDelayTips", "1");
    struct Case { int64_t notAfterDays; int flag; };
    // With 15 days left the flag is 1, one day after expiry it is 2, and with 45 days left it is
    // 0.
    const Case cases[] = {{15, 1}, {-1, 2}, {45, 0}};
    for (const auto& k : cases) {
        qxtest::CertSpec s;
        // Starting 100 days back keeps the start before the end even for the certificate that
        // expired yesterday.
        s.notBeforeOffset = -100 * 86400LL;
        s.notAfterOffset = k.notAfterDays * 86400LL;
        EXPECT_EQ(QXUIHelper::GetCertDelayTipsFlag(qxtest::makeCert(s).b64()), k.flag) << k.notAfterDays;
    }
    EXPECT_EQ(QXUIHelper::GetCertDelayTipsFlag(""), 0);
    home.setConfig("OpenApiURL", "enableCertDelayTips", "0");
    qxtest::CertSpec s;
    // Ten days is nearer to expiry than the 15 that gave 1, so the 0 comes from the switch.
    s.notAfterOffset = 10 * 86400LL;
    EXPECT_EQ(QXUIHelper::GetCertDelayTipsFlag(qxtest::makeCert(s).b64()), 0);
}

TEST_F(PinDlgTest, RenewalDialogOpensInItsExpiredFormWithoutService) {
    PinCert c;
    qxtest::CertSpec s;
    c.cert = qxtest::makeCert(s).b64();
    home.setConfig("QXSign", "certExpired", "1");
    home.setConfig("DADAVirazA5", "ExpandAccept", "1");
    // No renewal service configured: the client is not initialised, the expired form opens,
    // and the renewal stops where the CA's token component is missing (none is registered).
    EXPECT_EQ(QXUIHelper::CertExpand(&c), 24010);
    std::string events = WRX_ReadAll(home.path() + "ui/events.log");
    EXPECT_NE(events.find("\"kind\":\"certExpand\""), std::string::npos);
    EXPECT_NE(events.find("\"flag\":1"), std::string::npos);
}
