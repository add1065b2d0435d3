// Loads softskf.so the way a caller does (dlopen, entry points by name) and provisions
// devices through the SKF calls.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "SKFApi.h"
#include "SoftSkf.h"
#include "SoftSkfProvision.h"
#include "TestHome.h"

namespace skftest {

using Api = SoftSkfApi;

// The module of that file name in the build's module directory, loaded once per process
// (it stays loaded: its state is the driver's process state).
const Api& load(const std::string& file = "softskf.so");
inline const Api& skf() { return load(); }

extern const BYTE kDevKey[16];
extern const char* kAdminPin;
extern const char* kUserPin;

// SM4-ECB of the device random with the device key, then SKF_DevAuth.
ULONG devAuth(const Api& a, DEVHANDLE dev, const BYTE key[16] = kDevKey);

std::string hex(const void* p, size_t n);
std::string readAll(const std::string& path);
void writeAll(const std::string& path, const std::string& data);
// Every file under a folder, recursively.
std::vector<std::string> filesUnder(const std::string& dir);

// PEM of an ECCPUBLICKEYBLOB as an SM2 SubjectPublicKeyInfo, and of an RSAPUBLICKEYBLOB
// (modulus at the start of its field).
EVP_PKEY* sm2KeyFromBlob(const ECCPUBLICKEYBLOB& blob);
EVP_PKEY* rsaKeyFromBlob(const RSAPUBLICKEYBLOB& blob);
std::string pubPem(EVP_PKEY* key);
// DER ECDSA-Sig-Value of an ECCSIGNATUREBLOB.
std::string sigDer(const ECCSIGNATUREBLOB& sig);

// A device with one application ("App", PINs kAdminPin / kUserPin, 10 tries each, file
// creation for everyone), opened and logged in, and one container "Con".
class TokenTest : public qxtest::HomeTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Opens a new container handle with a fresh SM2 signing key.
    void genSm2(HCONTAINER con, ECCPUBLICKEYBLOB* pub);

    const Api& a = skf();
    std::string serial = "SN-0001";
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
};

}  // namespace skftest
