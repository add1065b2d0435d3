/*
 * Loads a driver module once per process, provisions a device through its entry points, and
 * converts key and signature blobs into forms OpenSSL reads. TokenTest::SetUp opens its handles
 * from the outside in: device, application, container, with a login before each creation step.
 * TearDown releases them in reverse. The module table in load is shared by the whole process and
 * guarded by a mutex.
 */
#include "SoftSkfFixture.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Der.h"
#include "SKFRsaKeys.h"

namespace skftest {

const BYTE kDevKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const char* kAdminPin = "admin-8888";
const char* kUserPin = "user-123456";

// The file name is the key, so two names give two separate entry point tables. A failed load is
// kept as well: the running test fails, and later calls return the same table without trying
// again, so SetUp checks a.module first.
const Api& load(const std::string& file) {
    static std::mutex mu;
    static auto* loadedMap = new std::map<std::string, Api*>;   // lives as long as the modules
    auto& loaded = *loadedMap;
    std::lock_guard<std::mutex> g(mu);
    auto it = loaded.find(file);
    if (it != loaded.end()) return *it->second;
    Api* a = new Api;
    std::string path = qxtest::moduleDir() + file, error;
    if (!softskfLoad(path, *a, &error)) ADD_FAILURE() << "cannot load " << path << ": " << error;
    loaded[file] = a;
    return *a;
}

ULONG devAuth(const Api& a, DEVHANDLE dev, const BYTE key[16]) { return softskfDeviceAuth(a, dev, key); }

std::string hex(const void* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeAll(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

// An entry that is a symbolic link is listed, not followed, because lstat reports the link itself.
// A folder that cannot be opened gives an empty list.
std::vector<std::string> filesUnder(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = dir + (dir.back() == '/' ? "" : "/") + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            for (auto& x : filesUnder(p)) out.push_back(x);
        } else {
            out.push_back(p);
        }
    }
    closedir(d);
    return out;
}

EVP_PKEY* sm2KeyFromBlob(const ECCPUBLICKEYBLOB& blob) { return sm2PublicKeyFromBlob(blob); }

EVP_PKEY* rsaKeyFromBlob(const RSAPUBLICKEYBLOB& blob) { return skfrsa::publicKey(blob); }

std::string pubPem(EVP_PKEY* key) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, key);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

// Both r and s are right-aligned in their fields, so the 32 significant bytes start at offset 32.
std::string sigDer(const ECCSIGNATUREBLOB& sig) {
    return qxtest::sm2RawToDer(std::string(reinterpret_cast<const char*>(sig.r) + 32, 32) +
                               std::string(reinterpret_cast<const char*>(sig.s) + 32, 32));
}

// A failed ASSERT leaves the remaining handles null, and TearDown, which still runs then, closes
// just those that were opened.
void TokenTest::SetUp() {
    ASSERT_NE(a.module, nullptr);
    ASSERT_EQ(a.CreateDevice(serial.c_str(), "Token", kDevKey), SAR_OK);
    ASSERT_EQ(a.SKF_ConnectDev(serial.c_str(), &dev), SAR_OK);
    ASSERT_EQ(devAuth(a, dev), SAR_OK);
    ASSERT_EQ(a.SKF_CreateApplication(dev, "App", kAdminPin, 10, kUserPin, 10, SECURE_ANYONE_ACCOUNT, &app), SAR_OK);
    ULONG retry = 0;
    ASSERT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), SAR_OK);
    ASSERT_EQ(a.SKF_CreateContainer(app, "Con", &con), SAR_OK);
}

void TokenTest::TearDown() {
    if (con) a.SKF_CloseContainer(con);
    if (app) a.SKF_CloseApplication(app);
    if (dev) a.SKF_DisConnectDev(dev);
}

// ASSERT leaves this helper only; the calling test goes on after a failure.
void TokenTest::genSm2(HCONTAINER c, ECCPUBLICKEYBLOB* pub) { ASSERT_EQ(a.SKF_GenECCKeyPair(c, SGD_SM2_1, pub), SAR_OK); }

}  // namespace skftest
