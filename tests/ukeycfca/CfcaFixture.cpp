#include "CfcaFixture.h"

#include <dlfcn.h>

#include <cstring>
#include <functional>

#include "QXUtils.h"
#include "WinCrypt.h"

namespace cfcatest {

const char* const kSoPin = "so-24681357";
const char* const kUserPin = "user-97531";
const wchar_t* const kCsp = L"EnterSafe ePass3003 CSP v1.0";

namespace {

const char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

std::string Der(const std::function<int(unsigned char**)>& enc) {
    unsigned char* p = nullptr;
    int n = enc(&p);
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(p), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(p);
    return out;
}

}  // namespace

std::string CfcaTest::lastErrorText() {
    std::vector<char> buf(512, '\0');
    uint32_t len = 512;
    QXUkey_GetLastError(buf.data(), &len);
    return buf.data();
}

void CfcaTest::SetUp() {
    if (!WRX_Exists(kSoftHsm)) GTEST_SKIP() << "SoftHSM2 not installed";
    std::string tokens = home.path() + "softhsm";
    WRX_MakeDirs(tokens);
    std::string conf = home.write("softhsm2.conf", "directories.tokendir = " + tokens +
                                                       "\nobjectstore.backend = file\nlog.level = ERROR\n");
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    for (const char* label : {"CFCA-A", "CFCA-B"}) {
        std::string out;
        ASSERT_EQ(qxtest::run(std::string("softhsm2-util --init-token --free --label ") + label + " --so-pin " + kSoPin +
                                  " --pin " + kUserPin + " 2>&1",
                              &out),
                  0)
            << out;
    }
    ca = qxtest::makeCA(qxtest::KeyType::RSA2048, "CFCA Test CA");
    module = dlopen(kSoftHsm, RTLD_NOW);
    ASSERT_NE(module, nullptr);
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    ASSERT_EQ(get(&fl), static_cast<CK_RV>(CKR_OK));
    for (const std::string& s : allSerials())
        if (s.find_first_not_of(' ') != std::string::npos) serials.push_back(s);
    ASSERT_EQ(serials.size(), 2u);
}

void CfcaTest::TearDown() {
    QXUkey_Release();
    unsetenv("SOFTHSM2_CONF");
}

std::vector<std::string> CfcaTest::allSerials() {
    std::vector<std::string> out;
    if (fl->C_Initialize(nullptr) != CKR_OK) return out;
    CK_SLOT_ID slots[16];
    CK_ULONG n = 16;
    if (fl->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK) {
        for (CK_ULONG i = 0; i < n; ++i) {
            CK_TOKEN_INFO info;
            if (fl->C_GetTokenInfo(slots[i], &info) == CKR_OK)
                out.emplace_back(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
        }
    }
    fl->C_Finalize(nullptr);
    return out;
}

CK_SLOT_ID CfcaTest::slotOf(const std::string& tokenSerial) {
    CK_SLOT_ID slots[16];
    CK_ULONG n = 16;
    if (fl->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK) return ~0ul;
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_TOKEN_INFO info;
        if (fl->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
            std::string(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber) == tokenSerial)
            return slots[i];
    }
    return ~0ul;
}

void CfcaTest::addCertObject(const std::string& tokenSerial, const qxtest::TestCert& cert) {
    ASSERT_EQ(fl->C_Initialize(nullptr), static_cast<CK_RV>(CKR_OK));
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(fl->C_OpenSession(slotOf(tokenSerial), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
              static_cast<CK_RV>(CKR_OK));
    ASSERT_EQ(fl->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, std::strlen(kUserPin)), static_cast<CK_RV>(CKR_OK));
    X509* x = cert.cert.get();
    std::string value = cert.der();
    std::string serial = Der([&](unsigned char** p) { return i2d_ASN1_INTEGER(X509_get_serialNumber(x), p); });
    std::string subject = Der([&](unsigned char** p) { return i2d_X509_NAME(X509_get_subject_name(x), p); });
    std::string issuer = Der([&](unsigned char** p) { return i2d_X509_NAME(X509_get_issuer_name(x), p); });
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_VALUE, &value[0], value.size()},
        {CKA_SERIAL_NUMBER, &serial[0], serial.size()},
        {CKA_SUBJECT, &subject[0], subject.size()},
        {CKA_ISSUER, &issuer[0], issuer.size()},
    };
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(fl->C_CreateObject(s, t, sizeof t / sizeof t[0], &h), static_cast<CK_RV>(CKR_OK));
    fl->C_Logout(s);
    fl->C_CloseSession(s);
    fl->C_Finalize(nullptr);
}

CK_RV CfcaTest::userLogin(const std::string& tokenSerial, const std::string& pin) {
    CK_RV rv = fl->C_Initialize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return rv;
    CK_SESSION_HANDLE s = 0;
    rv = fl->C_OpenSession(slotOf(tokenSerial), CKF_SERIAL_SESSION, nullptr, nullptr, &s);
    if (rv == CKR_OK) {
        rv = fl->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)pin.c_str(), pin.size());
        fl->C_Logout(s);
        fl->C_CloseSession(s);
    }
    fl->C_Finalize(nullptr);
    return rv;
}

void CfcaTest::cspContainer(const std::string& name, DWORD keySpec, const qxtest::TestCert& cert) {
    std::wstring con(name.begin(), name.end());
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextW(&h, con.c_str(), kCsp, PROV_RSA_FULL, CRYPT_NEWKEYSET)) << GetLastError();
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGenKey(h, keySpec, (1024u << 16), &k)) << GetLastError();
    std::string der = cert.der();
    EXPECT_TRUE(CryptSetKeyParam(k, KP_CERTIFICATE, reinterpret_cast<const BYTE*>(der.data()), 0)) << GetLastError();
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
}

bool CfcaTest::cspHas(const std::string& name) {
    HCRYPTPROV h = 0;
    std::wstring con(name.begin(), name.end());
    if (!CryptAcquireContextW(&h, con.c_str(), kCsp, PROV_RSA_FULL, 0)) return false;
    CryptReleaseContext(h, 0);
    return true;
}

}  // namespace cfcatest
