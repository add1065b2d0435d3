// Helpers of the PKCS#7 tests: files under the test home, the openssl command line as the
// independent oracle, signing as a token would (over the bytes the builder hands out).
#pragma once
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "CertFactory.h"
#include "TestHome.h"
#include "QXUtils.h"

namespace pkcs7test {

using qxtest::CertSpec;
using qxtest::KeyType;
using qxtest::TestCert;

inline bool haveOpenssl() { return qxtest::run("openssl version >/dev/null 2>&1") == 0; }

struct P7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using P7Ptr = std::unique_ptr<PKCS7, P7Free>;

// OpenSSL's own reading of a DER PKCS#7 (no code of ours involved).
inline P7Ptr opensslRead(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return P7Ptr(d2i_PKCS7(nullptr, &p, (long)der.size()));
}

using qxtest::PinnedTz;

class Pkcs7Test : public qxtest::HomeTest {
public:
    void SetUp() override {
        if (!haveOpenssl()) GTEST_SKIP() << "openssl command line not available";
    }

    // A file under the test home; returns its full path.
    std::string put(const std::string& name, const std::string& bytes) { return home.write("work/" + name, bytes); }
    std::string path(const std::string& name) const { return home.path() + "work/" + name; }
    static std::string read(const std::string& file) {
        std::ifstream f(file, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Runs a command in the work folder; stderr joins stdout.
    int sh(const std::string& cmd, std::string* out = nullptr) {
        home.write("work/.keep", "");
        return qxtest::run("cd '" + home.path() + "work' && " + cmd + " 2>&1", out);
    }
    std::string asn1parse(const std::string& der) {
        put("parse.der", der);
        std::string out;
        EXPECT_EQ(0, sh("openssl asn1parse -inform DER -in parse.der", &out)) << out;
        return out;
    }
    // Writes certificate and key of a test certificate as PEM files name.pem / name.key.
    void putCert(const std::string& name, const TestCert& c) {
        put(name + ".pem", c.pem());
        put(name + ".key", c.keyPem());
    }
};

inline TestCert rsaCert(const std::string& cn, const std::string& keyUsage = "critical,digitalSignature,keyEncipherment,dataEncipherment",
                        const TestCert* issuer = nullptr) {
    CertSpec s;
    s.keyType = KeyType::RSA2048;
    s.subject = {{"C", "CN"}, {"O", "QX Test"}, {"CN", cn}};
    s.keyUsage = keyUsage;
    return qxtest::makeCert(s, issuer);
}

inline TestCert sm2Cert(const std::string& cn, const std::string& keyUsage = "critical,digitalSignature,keyEncipherment,dataEncipherment",
                        const TestCert* issuer = nullptr) {
    CertSpec s;
    s.keyType = KeyType::SM2;
    s.subject = {{"C", "CN"}, {"O", "QX Test"}, {"CN", cn}};
    s.keyUsage = keyUsage;
    return qxtest::makeCert(s, issuer);
}

inline std::string digest(const std::string& data, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

// PKCS#1 v1.5 signature over data with the digest md, as an RSA token signs.
inline std::string rsaSign(EVP_PKEY* key, const std::string& data, const EVP_MD* md) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    std::string sig;
    if (ctx && EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) > 0 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) > 0) {
        sig.resize(len);
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) > 0)
            sig.resize(len);
        else
            sig.clear();
    }
    EVP_MD_CTX_free(ctx);
    return sig;
}

inline std::string hex(const std::string& bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// One line of `openssl asn1parse` output.
struct Asn1Line {
    size_t offset = 0;
    int depth = 0;
    size_t headerLen = 0;
    size_t length = 0;
    std::string text;  // the rest of the line ("cons: SEQUENCE", "prim: OBJECT :sm3", ...)
};

inline std::vector<Asn1Line> parseAsn1Lines(const std::string& out) {
    std::vector<Asn1Line> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        Asn1Line l;
        unsigned long off = 0, hl = 0, len = 0;
        int d = 0;
        if (sscanf(line.c_str(), " %lu:d=%d hl=%lu l=%lu", &off, &d, &hl, &len) != 4) continue;
        l.offset = off;
        l.depth = d;
        l.headerLen = hl;
        l.length = len;
        size_t p = line.find(" l=");
        if (p != std::string::npos) p = line.find(' ', p + 1);
        if (p != std::string::npos) p = line.find_first_not_of(' ', p);
        l.text = p == std::string::npos ? std::string() : line.substr(p);
        lines.push_back(l);
    }
    return lines;
}

// The SignerInfo's [0] IMPLICIT signed attributes, read out of the DER with the help of
// asn1parse, re-tagged as the SET they are signed as. Empty when there is none.
inline std::string signedAttrsFromDer(const std::string& der, const std::string& parsed) {
    std::vector<Asn1Line> lines = parseAsn1Lines(parsed);
    // ContentInfo(0) > SignedData(2) > signerInfos(3) > SignerInfo(4) > [0] at depth 5; the
    // last one is the signer's (certificates come before signerInfos).
    for (size_t i = lines.size(); i-- > 0;) {
        if (lines[i].depth != 5 || lines[i].text.find("cont [ 0 ]") == std::string::npos) continue;
        std::string attrs = der.substr(lines[i].offset, lines[i].headerLen + lines[i].length);
        attrs[0] = 0x31;
        return attrs;
    }
    return std::string();
}

// OBJECT names or dotted texts in asn1parse order.
inline std::vector<std::string> objects(const std::string& parsed) {
    std::vector<std::string> out;
    for (const Asn1Line& l : parseAsn1Lines(parsed)) {
        size_t p = l.text.find("OBJECT");
        if (p == std::string::npos) continue;
        size_t c = l.text.find(':', p);
        std::string name = c == std::string::npos ? std::string() : l.text.substr(c + 1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.pop_back();
        out.push_back(name);
    }
    return out;
}

}  // namespace pkcs7test
