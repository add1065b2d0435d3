// The set-up tools as a user runs them: softskf-tool on software tokens, qxstore-tool on the
// certificate stores. Certificates and keys come from the openssl command line; what the
// tools made is checked through the token's own SKF calls and the store layer, and every
// refusal exits with its code and leaves nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SoftSkfFixture.h"
#include "TestHome.h"
#include "WinCrypt.h"

namespace {

// The exit codes both tools document.
enum { kOk = 0, kFailed = 1, kUsage = 2, kWrongPin = 3, kExists = 4, kNotFound = 5, kBadFile = 6 };

class ToolTest : public qxtest::HomeTest {
protected:
    void SetUp() override {
        work = home.path() + "work/";
        ASSERT_EQ(qxtest::run("mkdir -p '" + work + "'"), 0);
        file("admin.pin", "admin-pin-8888\n");
        file("user.pin", "user-pin-1234\n");
        file("wrong.pin", "not-the-pin\n");
        // The device key the tool authenticates with unless told another.
        home.setConfig("QXCertBase", "UkeyDevAuthKey", "31323334353637383132333435363738");
    }
    std::string file(const std::string& name, const std::string& text) {
        std::string p = work + name;
        skftest::writeAll(p, text);
        return p;
    }
    // Runs a tool in the work folder; standard output and error into *out.
    int tool(const std::string& name, const std::string& args, std::string* out = nullptr) {
        std::string text;
        // No terminal to ask on: standard input is empty unless the arguments redirect it.
        int rc = qxtest::run("cd '" + work + "' && '" + qxtest::moduleDir() + name + "' </dev/null " + args + " 2>&1",
                             &text);
        if (out) *out = text;
        return rc;
    }
    int skf(const std::string& args, std::string* out = nullptr) { return tool("softskf-tool", args, out); }
    int store(const std::string& args, std::string* out = nullptr) { return tool("qxstore-tool", args, out); }
    void openssl(const std::string& args) {
        ASSERT_EQ(qxtest::run("cd '" + work + "' && openssl " + args + " >/dev/null 2>&1"), 0) << args;
    }
    std::string work;
};

// ---------------------------------------------------------------------------------------
// softskf-tool
// ---------------------------------------------------------------------------------------
class SoftSkfToolTest : public ToolTest {
protected:
    // A token with application App and an SM2 signing key pair in container Sign, its
    // certificate issued by an SM2 CA; sign.pub holds the key the tool printed.
    void makeToken() {
        ASSERT_EQ(skf("create TOK1 \"A token\" --app App --admin-pin-file admin.pin --user-pin-file user.pin"), kOk);
        ASSERT_EQ(skf("gen-sm2 TOK1 App Sign --user-pin-file user.pin --out sign.pub"), kOk);
        openssl("genpkey -algorithm SM2 -out ca.key");
        openssl("req -new -x509 -key ca.key -sm3 -sigopt distid:1234567812345678 -subj /CN=CA -days 30 -out ca.pem "
                "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
        openssl("x509 -new -subj /CN=Signer -force_pubkey sign.pub -CA ca.pem -CAkey ca.key -sm3 "
                "-sigopt distid:1234567812345678 -days 30 -out sign.pem");
        openssl("genpkey -algorithm SM2 -out enc.key");
        openssl("pkey -in enc.key -pubout -out enc.pub");
        openssl("x509 -new -subj /CN=Signer -force_pubkey enc.pub -CA ca.pem -CAkey ca.key -sm3 "
                "-sigopt distid:1234567812345678 -days 30 -out enc.pem");
    }
    // The public key of container Sign (sign or encryption), PEM, through the SKF calls.
    std::string tokenKeyPem(bool sign) {
        const skftest::Api& a = skftest::skf();
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        HCONTAINER con = nullptr;
        std::string pem;
        if (a.SKF_ConnectDev("TOK1", &dev) == SAR_OK && a.SKF_OpenApplication(dev, "App", &app) == SAR_OK &&
            a.SKF_OpenContainer(app, "Sign", &con) == SAR_OK) {
            ECCPUBLICKEYBLOB blob;
            ULONG len = sizeof blob;
            if (a.SKF_ExportPublicKey(con, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(&blob), &len) == SAR_OK) {
                EVP_PKEY* k = skftest::sm2KeyFromBlob(blob);
                pem = skftest::pubPem(k);
                EVP_PKEY_free(k);
            }
        }
        if (con) a.SKF_CloseContainer(con);
        if (app) a.SKF_CloseApplication(app);
        if (dev) a.SKF_DisConnectDev(dev);
        return pem;
    }
    std::string listing() {
        std::string out;
        EXPECT_EQ(skf("list TOK1", &out), kOk);
        return out;
    }
};

TEST_F(SoftSkfToolTest, MakesATokenWithKeysAndCertificates) {
    makeToken();
    // The key in the token is the one the tool printed.
    EXPECT_EQ(tokenKeyPem(true), skftest::readAll(work + "sign.pub"));
    ASSERT_EQ(skf("import-cert TOK1 App Sign sign.pem --user-pin-file user.pin"), kOk);
    ASSERT_EQ(skf("import-enc-key TOK1 App Sign enc.key --user-pin-file user.pin"), kOk);
    EXPECT_EQ(tokenKeyPem(false), skftest::readAll(work + "enc.pub"));
    // The user PIN may come from standard input.
    ASSERT_EQ(skf("import-cert TOK1 App Sign enc.pem --enc --user-pin-file - < user.pin"), kOk);
    std::string out = listing();
    EXPECT_NE(out.find("signing: SM2 key pair, certificate"), std::string::npos) << out;
    EXPECT_NE(out.find("encryption: SM2 key pair, certificate"), std::string::npos) << out;

    file("new.pin", "new-user-5678\n");
    ASSERT_EQ(skf("set-pin TOK1 App --user --old-pin-file user.pin --new-pin-file new.pin"), kOk);
    EXPECT_EQ(skf("set-pin TOK1 App --user --old-pin-file user.pin --new-pin-file new.pin"), kWrongPin);
    EXPECT_EQ(skf("gen-sm2 TOK1 App Other --user-pin-file new.pin"), kOk);
    ASSERT_EQ(skf("remove TOK1"), kOk);
    EXPECT_EQ(skf("list TOK1"), kNotFound);
}

TEST_F(SoftSkfToolTest, RefusalsExitWithTheirCodeAndLeaveNothingBehind) {
    makeToken();
    file("empty.pin", "\n");
    file("junk.pem", "not a certificate\n");
    std::string before = listing();
    struct Case {
        const char* args;
        int code;
        const char* says;
    } cases[] = {
        {"create TOK1", kExists, "exists already"},
        {"create TOK2 --app A --admin-pin-file admin.pin --user-pin-file missing.pin", kBadFile, "missing.pin"},
        {"create TOK3 --app A --admin-pin-file admin.pin --user-pin-file empty.pin", kUsage, "user PIN is empty"},
        {"create TOK4 --app A --admin-pin-file admin.pin", kUsage, "--user-pin-file"},
        {"create TOK5 Label 0011", kUsage, "32 hexadecimal digits"},
        {"create TOK6 --dev-key 0011", kUsage, "32 hexadecimal digits"},
        {"init TOK1 App --admin-pin-file admin.pin --user-pin-file user.pin", kExists, "already has an application"},
        {"init TOK1 App2 --dev-key 00112233445566778899aabbccddeeff --admin-pin-file admin.pin "
         "--user-pin-file user.pin", kFailed, "device key"},
        {"gen-sm2 TOK1 App Sign --user-pin-file user.pin", kExists, "already has a container"},
        {"gen-sm2 TOK1 App Two --user-pin-file wrong.pin", kWrongPin, "tries left"},
        {"gen-sm2 NOPE App Two --user-pin-file user.pin", kNotFound, "no token NOPE"},
        {"gen-sm2 TOK1 Nope Two --user-pin-file user.pin", kNotFound, "no application Nope"},
        {"import-cert TOK1 App Sign ca.pem --user-pin-file user.pin", kBadFile, "not the certificate"},
        {"import-cert TOK1 App Sign junk.pem --user-pin-file user.pin", kBadFile, "holds no certificate"},
        {"import-cert TOK1 App Sign nothere.pem --user-pin-file user.pin", kBadFile, "cannot read"},
        {"import-cert TOK1 App Nope sign.pem --user-pin-file user.pin", kNotFound, "no container Nope"},
        {"import-cert TOK1 App Sign enc.pem --enc --user-pin-file user.pin", kNotFound, "no encryption key pair"},
        {"import-enc-key TOK1 App Sign ca.pem --user-pin-file user.pin", kBadFile, "no unencrypted private key"},
        {"set-pin TOK1 App --user --admin --old-pin-file user.pin", kUsage, "usage"},
        {"frobnicate", kUsage, "usage"},
        {"list TOK1 --bogus", kUsage, "unknown option --bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(skf(c.args, &out), c.code) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
    // No device key given and none configured.
    home.setConfig("QXCertBase", "UkeyDevAuthKey", "");
    std::string out;
    EXPECT_EQ(skf("create TOK7", &out), kUsage) << out;
    EXPECT_NE(out.find("no device key"), std::string::npos) << out;
    std::string tokens;
    ASSERT_EQ(skf("list", &tokens), kOk);
    EXPECT_EQ(tokens, "TOK1\n") << "a refused create left a token";
    EXPECT_EQ(listing(), before) << "a refused step changed the token";
}

// ---------------------------------------------------------------------------------------
// qxstore-tool
// ---------------------------------------------------------------------------------------
class StoreToolTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        openssl("req -new -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj /CN=RootCA -days 30 -out ca.pem "
                "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
        openssl("req -new -newkey rsa:2048 -nodes -keyout user.key -subj /CN=User -out user.csr");
        openssl("x509 -req -in user.csr -CA ca.pem -CAkey ca.key -days 30 -set_serial 0x1234ABCD -out user.pem");
        file("pfx.pass", "pfx-pass-1\n");
        openssl("pkcs12 -export -in user.pem -inkey user.key -passout file:pfx.pass -out user.pfx");
    }
    std::vector<std::string> serials(const wchar_t* name) {
        std::vector<std::string> out;
        HCERTSTORE st = CertOpenSystemStoreW(0, name);
        if (!st) return out;
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(st, nullptr); c; c = CertEnumCertificatesInStore(st, c))
            out.push_back(skftest::hex(c->pCertInfo->SerialNumber.pbData, c->pCertInfo->SerialNumber.cbData));
        CertCloseStore(st, 0);
        return out;
    }
    bool container(const std::wstring& name) { return QXWin_ContainerExists(name, L"QX Software CSP"); }
};

TEST_F(StoreToolTest, ImportsWithKeysTrustsListsAndDeletes) {
    std::string out;
    ASSERT_EQ(store("import-pfx user.pfx --password-file pfx.pass", &out), kOk) << out;
    EXPECT_EQ(serials(L"MY").size(), 1u);
    EXPECT_TRUE(container(L"QX-1234ABCD"));
    ASSERT_EQ(store("trust ca.pem", &out), kOk) << out;
    EXPECT_EQ(serials(L"ROOT").size(), 1u);
    ASSERT_EQ(store("list", &out), kOk);
    EXPECT_NE(out.find("MY   1234ABCD  \"User\"  issuer \"RootCA\"  key QX-1234ABCD"), std::string::npos) << out;
    EXPECT_NE(out.find("ROOT"), std::string::npos) << out;

    // The certificate goes with its key container.
    ASSERT_EQ(store("delete MY 1234abcd", &out), kOk) << out;
    EXPECT_TRUE(serials(L"MY").empty());
    EXPECT_FALSE(container(L"QX-1234ABCD"));
    // The same pair from PEM files, into a container of its own name.
    ASSERT_EQ(store("import-pem user.pem user.key --container Mine", &out), kOk) << out;
    EXPECT_TRUE(QXWin_ContainerExists(L"Mine", L"QX Software CSP"));
    ASSERT_EQ(store("add-ca ca.pem", &out), kOk) << out;
    EXPECT_EQ(serials(L"CA").size(), 1u);
}

TEST_F(StoreToolTest, RefusalsExitWithTheirCodeAndLeaveNothingBehind) {
    ASSERT_EQ(store("import-pfx user.pfx --password-file pfx.pass"), kOk);
    ASSERT_EQ(store("trust ca.pem"), kOk);
    file("wrong.pass", "wrong\n");
    file("junk.pfx", "no pfx here");
    openssl("req -new -newkey rsa:2048 -nodes -keyout other.key -subj /CN=Other -out other.csr");
    openssl("x509 -req -in other.csr -CA ca.pem -CAkey ca.key -days 30 -set_serial 0x55 -out other.pem");
    struct Case {
        const char* args;
        int code;
        const char* says;
    } cases[] = {
        {"import-pfx user.pfx --password-file wrong.pass", kWrongPin, "wrong PFX password"},
        {"import-pfx user.pfx", kWrongPin, "--password-file"},
        {"import-pfx junk.pfx --password-file pfx.pass", kBadFile, "no PFX"},
        {"import-pfx gone.pfx", kBadFile, "cannot read"},
        {"import-pfx user.pfx --password-file pfx.pass", kExists, "already in MY"},
        {"import-pem other.pem user.key --container Other", kBadFile, "not the certificate's"},
        {"import-pem other.pem other.key --container QX-1234ABCD", kExists, "key container QX-1234ABCD exists"},
        {"trust ca.pem", kExists, "already in ROOT"},
        {"trust user.pem", kBadFile, "no CA certificate"},
        {"delete MY 99", kNotFound, "no certificate 99"},
        {"delete XY 1234ABCD", kUsage, "usage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(store(c.args, &out), c.code) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
    EXPECT_EQ(serials(L"MY").size(), 1u);
    EXPECT_EQ(serials(L"ROOT").size(), 1u);
    EXPECT_FALSE(container(L"Other"));

    // A store that cannot be written: no key container stays for a certificate that cannot go in.
    home.setConfig("Windows", "StoreAccessDenied", "1");
    std::string out;
    EXPECT_EQ(store("import-pem other.pem other.key --container Other", &out), kFailed) << out;
    EXPECT_FALSE(container(L"Other"));
}

}  // namespace
