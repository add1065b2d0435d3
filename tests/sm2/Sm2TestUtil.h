// Helpers of the SM2 tests: files, the openssl command line, blobs from OpenSSL keys, and
// direct access to the SM2 library for the entry points the wrapper does not offer.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>

#include "CertFactory.h"
#include "LoadQXSM2ApitLib.h"
#include "QXCertTools.h"
#include "TestHome.h"

namespace sm2test {

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

inline std::string bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

inline bool haveOpenssl() { return qxtest::run("openssl version >/dev/null 2>&1") == 0; }

#define SKIP_WITHOUT_OPENSSL() \
    if (!sm2test::haveOpenssl()) GTEST_SKIP() << "openssl command line not available"

inline ECCPUBLICKEYBLOB pubBlob(EVP_PKEY* key) {
    ECCPUBLICKEYBLOB blob;
    memset(&blob, 0, sizeof blob);
    std::string point = qxtest::sm2PublicPoint(key);
    EXPECT_EQ(0, QXCertTools::Str2ECCPubKey(point, &blob));
    return blob;
}

inline ECCPRIVATEKEYBLOB priBlob(EVP_PKEY* key) {
    ECCPRIVATEKEYBLOB blob;
    memset(&blob, 0, sizeof blob);
    std::string d = qxtest::sm2PrivateScalar(key);
    EXPECT_EQ(32u, d.size());
    blob.BitLen = 256;
    memcpy(blob.PrivateKey + 32, d.data(), 32);
    return blob;
}

// r || s of a DER signature, read by OpenSSL's own ECDSA_SIG decoder.
inline std::string derToRaw(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, (long)der.size());
    if (!sig) return "";
    unsigned char raw[64];
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
    ECDSA_SIG_free(sig);
    return bytes(raw, 64);
}

// The SM2 library opened directly (its own reference), for sign, decrypt and key generation.
class DirectLib {
public:
    DirectLib() {
        m_h = dlopen((qxtest::moduleDir() + "QX_SM2Api.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_h) return;
#define SM2TEST_RESOLVE(name, params) name = reinterpret_cast<PFN_##name>(dlsym(m_h, #name));
        QX_SM2API_FUNCTIONS(SM2TEST_RESOLVE)
#undef SM2TEST_RESOLVE
    }
    ~DirectLib() {
        if (m_h) dlclose(m_h);
    }
    bool ok() const { return m_h && QX_CloseHandle; }
#define SM2TEST_MEMBER(name, params) PFN_##name name = nullptr;
    QX_SM2API_FUNCTIONS(SM2TEST_MEMBER)
#undef SM2TEST_MEMBER

private:
    void* m_h = nullptr;
};

}  // namespace sm2test
