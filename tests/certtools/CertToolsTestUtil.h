// Small helpers shared by the certificate-tools tests.
#pragma once
#include <cstdlib>
#include <ctime>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "CertFactory.h"
#include "TestHome.h"

namespace certtools_test {

using qxtest::PinnedTz;

// Signs the (modified) certificate again with key, so that it stays a well-formed
// certificate after its fields were changed by hand.
inline void resign(X509* x, EVP_PKEY* key) { X509_sign(x, key, EVP_sha256()); }

inline std::string derB64(X509* x) {
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    std::string der(reinterpret_cast<char*>(p), n > 0 ? (size_t)n : 0);
    OPENSSL_free(p);
    return qxtest::b64(der);
}

// UTC seconds of a calendar time.
inline int64_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return (int64_t)timegm(&t);
}

// A certificate file for the openssl command line, in the test's home folder.
inline std::string writeCertFile(const qxtest::TempHome& home, const qxtest::TestCert& c) {
    static int n = 0;
    return c.writePem(home.path() + "cert" + std::to_string(++n) + ".pem");
}

inline std::string trimNl(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace certtools_test
