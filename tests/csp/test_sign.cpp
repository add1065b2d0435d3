// Signing with store keys: raw PKCS#1 signatures (CryptoAPI's byte order undone), PKCS#7
// through CryptSignMessage and the system's builder, the CNG fallback, the error mapping and
// the driver-restart retries. Every signature is checked by the openssl command line.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include <chrono>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "CNGSignHelp.h"
#include "CspFixture.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

extern char** environ;

using namespace csptest;
using qxtest::TestCert;

namespace {

const char kSha1RSA[] = "1.2.840.113549.1.1.5";
const char kSha256RSA[] = "1.2.840.113549.1.1.11";
const char kSha1[] = "1.3.14.3.2.26";
const char kSha256[] = "2.16.840.1.101.3.4.2.1";

std::string sha256(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), n);
}

std::string oidText(const ASN1_OBJECT* obj) {
    char buf[128] = {0};
    OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return buf;
}

// Digest algorithm of the (only) signer and the number of its signed attributes.
void signerOf(const std::string& der, std::string& digestOid, int& attributes, int& certs) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(nullptr, p7);
    ASSERT_EQ(NID_pkcs7_signed, OBJ_obj2nid(p7->type));
    ASSERT_EQ(1, sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info));
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, 0);
    digestOid = oidText(si->digest_alg->algorithm);
    attributes = si->auth_attr ? sk_X509_ATTRIBUTE_num(si->auth_attr) : 0;
    certs = p7->d.sign->cert ? sk_X509_num(p7->d.sign->cert) : 0;
    PKCS7_free(p7);
}

}  // namespace

class CspSignTest : public CspTest {};

// The hash follows the certificate's signature algorithm, the hash OID when one is given,
// and RSASignHashFlag; CryptoAPI's little-endian output is turned into PKCS#1 order.
TEST_F(CspSignTest, RawSignatureVerifiesWithOpenssl) {
    TestCert s256 = signer(L"con-256", "SHA256");
    TestCert s1 = rsaCert("SHA1 Signer", "SHA1");
    import(s1, L"con-1");
    struct Case {
        const TestCert* cert;
        const char* hashOid;
        const char* flag;     // RSASignHashFlag ("" default)
        const char* digest;   // what openssl must verify with
    } cases[] = {
        {&s256, "", "", "sha256"},
        {&s1, "", "", "sha1"},
        {&s256, kSha1RSA, "", "sha1"},
        {&s256, kSha1, "", "sha1"},
        {&s1, kSha256RSA, "", "sha256"},
        {&s256, "", "0", "sha256"},
        {&s256, "", "2", "sha1"},   // any other value keeps SHA-1
    };
    const std::string data = std::string("raw data\0with a zero byte", 25);
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.hashOid) + " flag=" + k.flag + " " + k.digest);
        if (*k.flag) home.setConfig("QXCertBase", "RSASignHashFlag", k.flag);
        auto obj = initObject(*k.cert);
        std::string sig;
        ASSERT_EQ(0, obj->SignData(data, QX_SIGN_RAW, k.hashOid, sig));
        EXPECT_EQ(256u, qxtest::unb64(sig).size());
        EXPECT_TRUE(opensslVerifyRaw(*k.cert, data, qxtest::unb64(sig), k.digest));
        home.setConfig("QXCertBase", "RSASignHashFlag", "1");
    }
}

TEST_F(CspSignTest, RefusalsBeforeSigning) {
    TestCert c = signer(L"con-ref");
    const int64_t now = (int64_t)time(nullptr);
    TestCert expired = rsaCert("Expired Signer", "SHA256", "critical,digitalSignature", now - 400 * 86400LL,
                               now - 86400);
    import(expired, L"con-exp");
    auto obj = initObject(c);
    auto old = initObject(expired);
    std::string sig;
    EXPECT_EQ(QX_ERR_CERT_TIME, old->SignData("data", QX_SIGN_RAW, "", sig));
    EXPECT_EQ(QX_ERR_EMPTY_PARAM, obj->SignData("", QX_SIGN_RAW, "", sig));
    EXPECT_EQ(QX_ERR_PARAM, obj->SignData("data", QX_SIGN_RAW, kSha256, sig)) << "a digest OID alone is not taken";
    EXPECT_EQ(QX_ERR_SIGN_TYPE, obj->SignData("data", QX_SIGN_SEAL_INFO, "", sig));
    EXPECT_EQ(QX_ERR_SIGN_TYPE, obj->SignData("data", 99, "", sig));
    EXPECT_TRUE(sig.empty());

    // Signing for a certificate that left the store: not found.
    removeFromMy(c);
    EXPECT_EQ(QX_ERR_NOT_FOUND, obj->SignData("data", QX_SIGN_RAW, "", sig));
}

// Type 2: attached signed data with SHA-1, whatever hash the call names.
TEST_F(CspSignTest, CryptSignMessageIsAttachedSha1) {
    TestCert c = signer(L"con-p7");
    auto obj = initObject(c);
    const std::string data = "content of the attached message\n";
    for (const char* oid : {"", kSha256RSA}) {
        SCOPED_TRACE(oid);
        std::string sig;
        ASSERT_EQ(0, obj->SignData(data, QX_SIGN_PKCS7_GM, oid, sig));
        std::string der = qxtest::unb64(sig), content;
        ASSERT_TRUE(opensslCmsVerify(der, "", &content));
        EXPECT_EQ(data, content);
        std::string digestOid;
        int attributes = -1, certs = 0;
        signerOf(der, digestOid, attributes, certs);
        EXPECT_EQ(kSha1, digestOid);
        EXPECT_EQ(0, attributes);
        EXPECT_EQ(1, certs);
    }
}

// Types 3 and 4: the builder around a raw SHA-256 signature of the signed attributes.
TEST_F(CspSignTest, CadesAndPdfProfilesVerifyWithOpensslCms) {
    TestCert c = signer(L"con-cades", "SHA1");   // the profiles sign with SHA-256 regardless
    auto obj = initObject(c);
    const std::string content = "The document the signature is about.\n";
    struct Case {
        int type;
        std::string data;
        int attributes;
    } cases[] = {
        {QX_SIGN_PKCS7_CADES, content, 4},
        {QX_SIGN_PKCS7_PDF, sha256(content), 3},   // the caller hashes for the PDF profile
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.type);
        std::string sig;
        ASSERT_EQ(0, obj->SignData(k.data, k.type, "", sig));
        std::string der = qxtest::unb64(sig);
        EXPECT_TRUE(opensslCmsVerify(der, content));
        std::string digestOid;
        int attributes = 0, certs = 0;
        signerOf(der, digestOid, attributes, certs);
        EXPECT_EQ(kSha256, digestOid);
        EXPECT_EQ(k.attributes, attributes);
    }
}

// A container that cannot hash SHA-256 signs through CNG, also with isUseCNG 0; the CNG
// signature is SHA-256 even for a SHA-1 attempt.
TEST_F(CspSignTest, CngStandsInForTheContainer) {
    TestCert s256 = signer(L"con-cng", "SHA256");
    TestCert s1 = rsaCert("SHA1 Signer", "SHA1");
    import(s1, L"con-cng1");
    const std::string data = "signed through CNG";

    faults(L"con-cng", "{\"noSha256\": true}");
    home.setConfig("QXCertBase", "isUseCNG", "0");
    auto obj = initObject(s256);
    std::string sig;
    ASSERT_EQ(0, obj->SignData(data, QX_SIGN_RAW, "", sig));
    EXPECT_TRUE(opensslVerifyRaw(s256, data, qxtest::unb64(sig), "sha256"));
    EXPECT_NE(std::string::npos, logText().find("BareSignDataByCNG"));
    sig.clear();
    ASSERT_EQ(0, obj->SignData(data, QX_SIGN_PKCS7_CADES, "", sig));
    EXPECT_TRUE(opensslCmsVerify(qxtest::unb64(sig), data));

    // Any CryptoAPI failure falls back while isUseCNG is on.
    home.setConfig("QXCertBase", "isUseCNG", "1");
    faults(L"con-cng1", "{\"sign\": [2148073475]}");   // NTE_BAD_KEY once
    auto obj1 = initObject(s1);
    sig.clear();
    ASSERT_EQ(0, obj1->SignData(data, QX_SIGN_RAW, "", sig));
    EXPECT_TRUE(opensslVerifyRaw(s1, data, qxtest::unb64(sig), "sha256"));
}

// The user's answer to the container's PIN prompt is final: no CNG attempt.
TEST_F(CspSignTest, CancelledPromptAndWrongPinAreNotRetried) {
    TestCert c = signer(L"con-cancel");
    auto obj = initObject(c);
    struct Case {
        unsigned long fault;
        int want;
    } cases[] = {{0x8010006EUL, QX_ERR_CANCELLED}, {0x8010006FUL, QX_ERR_CANCELLED}, {0x8010006CUL, QX_ERR_WRONG_PIN}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.fault);
        // A second fault would be taken by a CNG attempt.
        faults(L"con-cancel", "{\"acquire\": [" + std::to_string(k.fault) + ", " + std::to_string(k.fault) + "]}");
        std::string sig;
        EXPECT_EQ(k.want, obj->SignData("data", QX_SIGN_RAW, "", sig));
        EXPECT_EQ(k.want, obj->SignData("data", QX_SIGN_PKCS7_GM, "", sig)) << "the one left over";
        EXPECT_EQ(0, obj->SignData("data", QX_SIGN_RAW, "", sig));
        EXPECT_TRUE(sleeps().empty());
    }
    EXPECT_EQ(std::string::npos, logText().find("BareSignDataByCNG"));
}

// RSASignHashFlag 0: a 23001 of the SHA-256 attempt gives a SHA-1 signature.
TEST_F(CspSignTest, Sha1AfterAFailedSha256Attempt) {
    TestCert c = signer(L"con-flag");
    auto obj = initObject(c);
    const std::string data = "fallback to SHA-1";
    // No SHA-256 in the container, and CNG's signature fails (23001).
    const std::string f = "{\"noSha256\": true, \"sign\": [2148073494]}";

    faults(L"con-flag", f);
    std::string sig;
    EXPECT_EQ(QX_ERR_SIGN_FAILED, obj->SignData(data, QX_SIGN_RAW, "", sig)) << "flag 1: no second try";

    home.setConfig("QXCertBase", "RSASignHashFlag", "0");
    faults(L"con-flag", f);
    ASSERT_EQ(0, obj->SignData(data, QX_SIGN_RAW, "", sig));
    EXPECT_TRUE(opensslVerifyRaw(c, data, qxtest::unb64(sig), "sha1"));

    faults(L"con-flag", f);
    EXPECT_EQ(QX_ERR_SIGN_FAILED, obj->SignData(data, QX_SIGN_RAW, kSha256RSA, sig)) << "not with a hash OID";
}

TEST_F(CspSignTest, CngThatCannotLoadFailsAndIsTriedAgainLater) {
    TestCert c = signer(L"con-load");
    faults(L"con-load", "{\"noSha256\": true}");
    auto obj = initObject(c);
    g_CNGSignHelp.Release();
    std::string empty = home.path() + "no-modules/";
    WRX_MakeDirs(empty);
    setenv("QX_MODULE_DIR", empty.c_str(), 1);
    EXPECT_EQ(QX_ERR_CNG_LOAD, g_CNGSignHelp.Init());
    EXPECT_EQ(nullptr, g_CNGSignHelp.m_hBCrypt);
    std::string sig;
    EXPECT_EQ(QX_ERR_SIGN_FAILED, obj->SignData("data", QX_SIGN_RAW, "", sig));

    setenv("QX_MODULE_DIR", qxtest::moduleDir().c_str(), 1);
    ASSERT_EQ(0, obj->SignData("data", QX_SIGN_RAW, "", sig));
    EXPECT_TRUE(opensslVerifyRaw(c, "data", qxtest::unb64(sig), "sha256"));
    EXPECT_NE(nullptr, g_CNGSignHelp.m_pNCryptSignHash);
}

// 183 is tried four times in all (first, after the restart, after 1 s, after 2 s); 87 and
// NTE_PROVIDER_DLL_FAIL twice (first, after the restart).
TEST_F(CspSignTest, DriverRestartRetries) {
    TestCert c = signer(L"con-retry");
    home.setConfig("QXCertBase", "isUseCNG", "0");
    auto obj = initObject(c);
    struct Case {
        std::string faults;
        int want;
        std::vector<unsigned int> pauses;
    } cases[] = {
        {"[183, 183, 183, 183]", 183, {3000, 1000, 2000}},
        {"[183, 183, 183]", 0, {3000, 1000, 2000}},
        {"[183]", 0, {3000}},
        {"[87, 87]", 87, {3000}},
        {"[87]", 0, {3000}},
        {"[2148073501, 2148073501]", (int)NTE_PROVIDER_DLL_FAIL, {3000}},
        {"[87, 183, 183]", 0, {3000, 1000, 2000}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.faults);
        faults(L"con-retry", "{\"sign\": " + k.faults + "}");
        sleeps().clear();
        std::string sig;
        EXPECT_EQ(k.want, obj->SignData("retried data", QX_SIGN_RAW, "", sig));
        EXPECT_EQ(k.pauses, sleeps());
        if (k.want == 0) {
            EXPECT_TRUE(opensslVerifyRaw(c, "retried data", qxtest::unb64(sig), "sha256"));
        }
        // Whatever the retries left over is not taken by the next signature.
        faults(L"con-retry", "");
    }
    // The Windows error's text is the last error.
    faults(L"con-retry", "{\"sign\": [183, 183, 183, 183]}");
    std::string sig, text;
    EXPECT_EQ(183, obj->SignData("x", QX_SIGN_PKCS7_GM, "", sig));
    EXPECT_EQ(183, WRX_GetLastError(text));
    EXPECT_NE(std::string::npos, text.find("错误代码(183)")) << text;
}

// SignRetryErrorCode allows a restart only while a process of NeedCloseDriver runs.
TEST_F(CspSignTest, ListedCodesRestartOnlyWithTheDriversRunning) {
    TestCert c = signer(L"con-list");
    home.setConfig("QXCertBase", "isUseCNG", "0");
    home.setConfig("QXCertBase", "SignRetryErrorCode", "25010; 87");
    auto obj = initObject(c);

    faults(L"con-list", "{\"sign\": [25010]}");
    std::string sig;
    EXPECT_EQ(QX_ERR_NOT_INIT, obj->SignData("d", QX_SIGN_RAW, "", sig));
    EXPECT_TRUE(sleeps().empty()) << "no process to restart";
    EXPECT_FALSE(CheckIsRetryErrorCode(QX_ERR_NOT_INIT));
    EXPECT_FALSE(CheckIsRetryErrorCode(0));

    faults(L"con-list", "{\"sign\": [87]}");
    EXPECT_EQ(0, obj->SignData("d", QX_SIGN_RAW, "", sig)) << "87 by its own rule";
    EXPECT_EQ(std::vector<unsigned int>{3000}, sleeps());

    // A holder of the token runs: the listed code restarts the drivers, which ends it.
    // (A child of the test, so that ending it also reaps it.)
    // A name of this test process alone, so that runs side by side do not see each other.
    const std::string name = "qxcsp_holder" + std::to_string(getpid() % 100000);
    const std::wstring wname = WRX_Utf8ToWideChar(name + ".exe");
    std::string holder = file(name);
    ASSERT_EQ(0, sh("cp /bin/sleep " + name));
    std::string arg0 = holder, arg1 = "60";
    char* argv[] = {&arg0[0], &arg1[0], nullptr};
    pid_t child = 0;
    ASSERT_EQ(0, posix_spawn(&child, holder.c_str(), nullptr, nullptr, argv, environ));
    home.setConfig("QXCertBase", "NeedCloseDriver", "qxcsp-none.exe;" + name + ".exe");
    uint32_t pid = 0;
    qxtest::waitUntil([&] {
        WRX_GetProcessIDByName(wname, pid);
        return pid != 0;
    });
    ASSERT_EQ((uint32_t)child, pid);
    EXPECT_TRUE(CheckIsRetryErrorCode(QX_ERR_NOT_INIT));
    EXPECT_FALSE(CheckIsRetryErrorCode(QX_ERR_NOT_FOUND)) << "not listed";
    sleeps().clear();
    faults(L"con-list", "{\"sign\": [25010]}");
    EXPECT_EQ(0, obj->SignData("d", QX_SIGN_RAW, "", sig));
    EXPECT_EQ(std::vector<unsigned int>{3000}, sleeps());
    WRX_GetProcessIDByName(wname, pid);
    EXPECT_EQ(0u, pid) << "the restart ended the holder";
    if (pid != 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

TEST_F(CspSignTest, RestartStartsTheKeyManagerAgain) {
    std::string marker = home.path() + "restarted";
    std::string script = home.write("apps/keymgr.sh", "#!/bin/sh\ntouch '" + marker + "'\n");
    chmod(script.c_str(), 0700);
    home.setConfig("QXClientService", "ZJCA_CMT", script);
    RestartTokenDrivers();
    EXPECT_EQ(std::vector<unsigned int>{3000}, sleeps());
    EXPECT_TRUE(qxtest::waitUntil([&] { return WRX_Exists(marker); }));

    home.setConfig("QXCertBase", "NeedCloseDriver", "a.exe;;b.exe;");
    EXPECT_EQ((std::vector<std::wstring>{L"a.exe", L"b.exe"}), GetNeedCloseDriverList());
}

TEST_F(CspSignTest, WindowsErrorsAsResults) {
    struct Case {
        DWORD error;
        long want;
    } cases[] = {
        {0, 23001},
        {SCARD_W_CANCELLED_BY_USER, QX_ERR_CANCELLED},
        {SCARD_W_CARD_NOT_AUTHENTICATED, QX_ERR_CANCELLED},
        {SCARD_W_WRONG_CHV, QX_ERR_WRONG_PIN},
        {ERROR_ALREADY_EXISTS, 183},
        {NTE_BAD_KEYSET, (long)(int32_t)NTE_BAD_KEYSET},   // negative, as a 32-bit result
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.error);
        WRX_SetLastError(0, "");
        EXPECT_EQ(k.want, ConvCSPSystemErrorCode("test", 23001, k.error));
        std::string text;
        long last = WRX_GetLastError(text);
        if (k.want == (long)(int32_t)k.error && k.error != 0) {
            EXPECT_EQ(k.want, last);
            EXPECT_NE(std::string::npos, text.find("错误代码(" + std::to_string(k.error) + ")")) << text;
        } else {
            EXPECT_EQ(0, last) << "mapped codes record nothing";
        }
    }
    std::wstring t = GetSystemErrorText(NTE_BAD_KEYSET);
    const std::wstring tail = L" 错误代码(2148073494)";
    ASSERT_GT(t.size(), tail.size());
    EXPECT_EQ(tail, t.substr(t.size() - tail.size()));
}

TEST_F(CspSignTest, NoPinInTheLog) {
    const std::string pin = "sign-pin-66Qa";
    TestCert c = signer(L"con-logpin");
    setPin(L"con-logpin", pin);
    auto obj = initObject(c);
    ULONG retry = 0;
    ASSERT_EQ(0, obj->VerifyPin(pin, &retry));
    std::string sig;
    ASSERT_EQ(0, obj->SignData("data", QX_SIGN_RAW, "", sig));
    EXPECT_EQ(std::string::npos, logText().find(pin));
}
