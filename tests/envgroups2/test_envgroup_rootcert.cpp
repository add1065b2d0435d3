// Group 8: the client services' root certificate in the "ROOT" store, through the exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/x509.h>

#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"
#include "TestHome.h"
#include "WinCrypt.h"

// Runs the group 8 check and repair exports against a ROOT store that is expected to start empty,
// then reads the store back to see what they did. checkRoot yields one result entry and repairRoot
// sends such an entry back, while addToRoot and rootStore reach the store directly through the
// certificate store API. The last test starts a copy of this program as child processes, which
// choose their part from an environment variable and leave their findings as files in the data
// root.
std::string QXEnvClientRootCertDer();
// Gives an error code, not a yes or no: a missing root yields a non-zero value, so a plain truth
// test would read it backwards.
int QX_IsClientRootCertInstalled();

namespace {

const char kRootTips[] = "客户端服务根证书未导入到系统可信任根证书列表";

Json::Value parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(WRX_ParseJson(text, v)) << text;
    return v;
}

// Returns the full DER of each certificate, for comparison byte for byte. A store that does not
// open gives the same empty result as an empty store.
std::vector<std::string> rootStore() {
    std::vector<std::string> out;
    HCERTSTORE st = CertOpenSystemStoreW(0, L"ROOT");
    if (!st) return out;
    PCCERT_CONTEXT c = nullptr;
    // Each call frees the context passed in and the last one returns null, so the loop frees
    // nothing itself. Leaving it early would leak the current context.
    while ((c = CertEnumCertificatesInStore(st, c)) != nullptr)
        out.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
    CertCloseStore(st, 0);
    return out;
}

bool addToRoot(const std::string& der) {
    HCERTSTORE st = CertOpenSystemStoreW(0, L"ROOT");
    if (!st) return false;
    // CERT_STORE_ADD_NEW fails when the certificate is already there, so this helper returns false
    // on a second add of the same DER.
    BOOL ok = CertAddEncodedCertificateToStore(st, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                               (DWORD)der.size(), CERT_STORE_ADD_NEW, nullptr);
    CertCloseStore(st, 0);
    return ok;
}

// The one check-result object of a group-8 check.
Json::Value checkRoot() {
    std::string out;
    EXPECT_EQ(0, QX_AppEnvironmentCheck("{\"appName\":\"t\",\"checkList\":[{\"groupID\":\"8\",\"extInfo\":\"e8\"}]}", out));
    Json::Value doc = parse(out);
    EXPECT_TRUE(doc["checkResult"].isArray());
    EXPECT_EQ(1u, doc["checkResult"].size()) << out;
    return doc["checkResult"][0];
}

Json::Value repairRoot(const Json::Value& entry) {
    Json::Value req(Json::objectValue);
    req["checkResult"].append(entry);
    std::string out;
    EXPECT_EQ(0, QX_AppEnvironmentRepair(WRX_JsonWrite(req), out));
    Json::Value doc = parse(out);
    EXPECT_EQ(1u, doc["repairResult"].size()) << out;
    return doc["repairResult"][0];
}

class RootCertGroup : public qxtest::HomeTest {};

}  // namespace

// Checked with the openssl command line rather than our own decoder.
TEST_F(RootCertGroup, ConstantIsASelfIssuedRsa4096Sha256RootCa) {
    std::string dir = qxtest::scratchDir();
    ASSERT_TRUE(WRX_WriteAll(dir + "root.der", QXEnvClientRootCertDer()));
    std::string text;
    ASSERT_EQ(0, qxtest::run("openssl x509 -inform DER -in " + dir + "root.der -noout -text", &text));
    EXPECT_NE(std::string::npos, text.find("Public-Key: (4096 bit)")) << text;
    EXPECT_NE(std::string::npos, text.find("sha256WithRSAEncryption"));
    EXPECT_NE(std::string::npos, text.find("CA:TRUE"));
    // The file given to -CAfile has to be PEM, hence the conversion.
    ASSERT_EQ(0, qxtest::run("openssl x509 -inform DER -in " + dir + "root.der -out " + dir + "root.pem"));
    std::string verify;
    // The certificate is its own CA file, so the chain closes only if its subject and issuer
    // match. The command also compares the validity dates with the current clock.
    EXPECT_EQ(0, qxtest::run("openssl verify -CAfile " + dir + "root.pem " + dir + "root.pem", &verify)) << verify;
}

TEST_F(RootCertGroup, AbsentRootIsReportedWithRepairOffer) {
    EXPECT_EQ(QX_ERR_ROOT_NOT_INSTALLED, QX_IsClientRootCertInstalled());
    Json::Value r = checkRoot();
    EXPECT_EQ("8", r["groupID"].asString());
    EXPECT_EQ("e8", r["extInfo"].asString());
    // The literal pins the number that clients receive, apart from the named constant used above.
    EXPECT_EQ(20018, r["errorCode"].asInt());
    EXPECT_EQ(WRX_GetErrorMsg(20018, true), r["errorMsg"].asString());
    EXPECT_EQ(1, r["isSupportRepair"].asInt());
    EXPECT_EQ(kRootTips, r["repairTips"].asString());
    EXPECT_FALSE(r.isMember("detailMsg"));
}

TEST_F(RootCertGroup, PresentRootIsFine) {
    ASSERT_TRUE(addToRoot(QXEnvClientRootCertDer()));
    Json::Value r = checkRoot();
    EXPECT_EQ(0, r["errorCode"].asInt());
    EXPECT_EQ(WRX_GetErrorMsg(0, true), r["errorMsg"].asString());
    EXPECT_EQ(0, r["isSupportRepair"].asInt());
    EXPECT_FALSE(r.isMember("repairTips"));
}

// Same subject and issuer, other key and signature: not our root.
TEST_F(RootCertGroup, SameSubjectOtherEncodingDoesNotCount) {
    std::string der = QXEnvClientRootCertDer();
    // d2i_X509 moves the pointer it is given, so it gets a separate variable.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, (long)der.size());
    ASSERT_NE(nullptr, x);
    EVP_PKEY* key = EVP_RSA_gen(2048);
    ASSERT_NE(nullptr, key);
    ASSERT_EQ(1, X509_set_pubkey(x, key));
    // X509_sign returns the signature length, so success is any value above 0, not exactly 1.
    ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
    // With a null target i2d_X509 allocates the buffer, which then has to go back through
    // OPENSSL_free.
    unsigned char* out = nullptr;
    int len = i2d_X509(x, &out);
    ASSERT_GT(len, 0);
    std::string other(reinterpret_cast<char*>(out), len);
    OPENSSL_free(out);
    X509_free(x);
    EVP_PKEY_free(key);
    // If both encodings were equal, the expectation below would test the real root instead of a
    // look-alike.
    ASSERT_NE(der, other);
    ASSERT_TRUE(addToRoot(other));
    EXPECT_EQ(20018, checkRoot()["errorCode"].asInt());
}

TEST_F(RootCertGroup, RepairAddsTheRootOnce) {
    Json::Value entry = checkRoot();
    ASSERT_EQ(1, entry["isSupportRepair"].asInt());
    Json::Value r = repairRoot(entry);
    EXPECT_EQ("8", r["groupID"].asString());
    EXPECT_EQ("e8", r["extInfo"].asString());
    EXPECT_EQ(0, r["errorCode"].asInt());
    EXPECT_EQ(WRX_GetErrorMsg(0, true), r["errorMsg"].asString());
    std::vector<std::string> certs = rootStore();
    ASSERT_EQ(1u, certs.size());
    EXPECT_EQ(QXEnvClientRootCertDer(), certs[0]);
    EXPECT_EQ(0, checkRoot()["errorCode"].asInt());

    // Already there: a second repair changes nothing.
    EXPECT_EQ(0, repairRoot(entry)["errorCode"].asInt());
    // The second repair was given the old entry, which still says the root is missing, so the
    // repair cannot rely on the entry alone to avoid a duplicate.
    EXPECT_EQ(1u, rootStore().size());
}

TEST_F(RootCertGroup, RepairNotOfferedRunsNothing) {
    struct Case {
        const char* what;
        Json::Value isSupportRepair;
    } cases[] = {{"zero", Json::Value(0)}, {"absent", Json::Value()}, {"as text", Json::Value("1")}};
    for (const auto& c : cases) {
        Json::Value entry(Json::objectValue);
        entry["groupID"] = "8";
        entry["extInfo"] = "";
        // Null leaves the member out. The text "1" is sent as it is and must not pass for the
        // number 1.
        if (!c.isSupportRepair.isNull()) entry["isSupportRepair"] = c.isSupportRepair;
        EXPECT_EQ(0, repairRoot(entry)["errorCode"].asInt()) << c.what;
        EXPECT_TRUE(rootStore().empty()) << c.what;
    }
}

// The store cannot keep certificates (its folder is a file): the root stays missing and the
// repair reports 32516.
TEST_F(RootCertGroup, UnwritableStoreFailsTheRepair) {
    // The file has to take the folder's name before anything opens the store.
    ASSERT_TRUE(WRX_WriteAll(WRX_GetDataRoot() + "stores", "not a folder"));
    Json::Value entry = checkRoot();
    // Any failure code is accepted here, since an unusable store need not be reported as a missing
    // root.
    EXPECT_NE(0, entry["errorCode"].asInt());
    EXPECT_EQ(1, entry["isSupportRepair"].asInt());
    EXPECT_EQ(32516, repairRoot(entry)["errorCode"].asInt());
    EXPECT_NE(0, QX_IsClientRootCertInstalled());
}

// The installer script lives next to the running program, so the script case runs in a
// copy of this test program inside the test's home: the copy does the repair, and the
// script it finds starts the copy again to add the root as an installer would.
namespace {

const char kRoleVar[] = "QX_ENVG2_ROLE";

// An unset variable gives a null pointer, which must be ruled out before the std::string is built.
bool role(const char* name) {
    const char* r = getenv(kRoleVar);
    return r && std::string(r) == name;
}

}  // namespace

TEST(RootCertScriptChild, Install) {
    if (!role("install")) GTEST_SKIP() << "run by the installer script only";
    // A failed ASSERT ends the test, so the script-ran marker exists only if the root was really
    // added.
    ASSERT_TRUE(addToRoot(QXEnvClientRootCertDer()));
    ASSERT_TRUE(WRX_WriteAll(WRX_GetDataRoot() + "script-ran", "1"));
}

TEST(RootCertScriptChild, Repair) {
    if (!role("repair")) GTEST_SKIP() << "run by RootCertGroup.RepairRunsInstallerScript only";
    Json::Value entry(Json::objectValue);
    entry["groupID"] = "8";
    entry["extInfo"] = "";
    entry["isSupportRepair"] = 1;
    // The result goes to a file because the parent discards this process's output.
    ASSERT_TRUE(WRX_WriteAll(WRX_GetDataRoot() + "repair-result", WRX_JsonWrite(repairRoot(entry))));
}

TEST_F(RootCertGroup, RepairRunsInstallerScript) {
    std::string bin = home.path() + "bin/";
    ASSERT_TRUE(WRX_MakeDirs(bin));
    std::string self = WRX_GetModuleFileName(nullptr);
    ASSERT_FALSE(self.empty());
    ASSERT_EQ(0, qxtest::run("cp '" + self + "' '" + bin + "t' && chmod 700 '" + bin + "t'"));
    ASSERT_TRUE(WRX_WriteAll(bin + "installCert.bat",
                             std::string("#!/bin/sh\n") + kRoleVar + "=install exec '" + bin +
                                 "t' --gtest_filter=RootCertScriptChild.Install >/dev/null 2>&1\n"));
    ASSERT_EQ(0, qxtest::run("chmod 700 '" + bin + "installCert.bat'"));
    // The copy finds the libraries of the build beside its original only through the path.
    ASSERT_EQ(0, qxtest::run("LD_LIBRARY_PATH='" + qxtest::moduleDir() + "' " + kRoleVar + "=repair '" + bin +
                             "t' --gtest_filter=RootCertScriptChild.Repair >/dev/null 2>&1"));
    EXPECT_EQ("1", WRX_ReadAll(home.path() + "script-ran"));
    Json::Value r = parse(WRX_ReadAll(home.path() + "repair-result"));
    EXPECT_EQ(0, r["errorCode"].asInt());
    std::vector<std::string> certs = rootStore();
    ASSERT_EQ(1u, certs.size());
    EXPECT_EQ(QXEnvClientRootCertDer(), certs[0]);
}
