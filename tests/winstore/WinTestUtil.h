// Shared helpers of the store tests: a fresh home, certificates with keys, scratch files.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "CertFactory.h"
#include "TestHome.h"
#include "WinCrypt.h"

namespace wintest {

using namespace qxtest;

// A file that cannot be opened reads as an empty string, because the stream state is not checked;
// an empty result therefore does not prove that the file exists.
inline std::string readBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

class WinStoreTest : public HomeTest {
protected:
    // Scratch folder inside the home.
    std::string scratch(const std::string& name) {
        std::string d = home.path() + "scratch/";
        run("mkdir -p " + d);
        return d + name;
    }

    static TestCert rsaCert(const std::string& cn, const TestCert* issuer = nullptr, const std::string& serial = "",
                            KeyType kt = KeyType::RSA2048) {
        CertSpec s;
        s.keyType = kt;
        s.subject = {{"C", "CN"}, {"O", "QX Test"}, {"CN", cn}};
        s.serialHex = serial;
        s.keyUsage = "critical,digitalSignature,nonRepudiation,keyEncipherment";
        return makeCert(s, issuer);
    }

    static DWORD import(const TestCert& c, const std::wstring& container, const std::wstring& provider = L"QX Test CSP",
                        DWORD spec = AT_KEYEXCHANGE, const std::string& store = "MY") {
        return QXWin_ImportCertWithKey(store, c.der(), c.keyPem(), container, provider, spec, PROV_RSA_FULL);
    }

    static HCERTSTORE openMy() { return CertOpenSystemStoreW(0, L"MY"); }

    // Every certificate of the store, in enumeration order, as DER.
    static std::vector<std::string> list(HCERTSTORE st) {
        std::vector<std::string> out;
        PCCERT_CONTEXT c = nullptr;
        // Each call frees the context passed in as the previous one, so a loop that runs to the
        // end has nothing left to free. The DER is copied into a string because the context is
        // gone after the next step.
        while ((c = CertEnumCertificatesInStore(st, c)) != nullptr)
            out.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
        return out;
    }

    static std::vector<std::string> listMy() {
        HCERTSTORE st = openMy();
        // This check does not stop the test: a store that fails to open is reported as a failure
        // and yields an empty list.
        EXPECT_NE(nullptr, st);
        auto v = st ? list(st) : std::vector<std::string>();
        CertCloseStore(st, 0);
        return v;
    }

    // On a match the loop ends before the enumeration can free the context, so the caller owns it
    // and must release it with CertFreeCertificateContext. Null means that no certificate has
    // exactly these bytes.
    static PCCERT_CONTEXT findByDer(HCERTSTORE st, const std::string& der) {
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(st, c)) != nullptr)
            if (std::string(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded) == der) return c;
        return nullptr;
    }
};

}  // namespace wintest
