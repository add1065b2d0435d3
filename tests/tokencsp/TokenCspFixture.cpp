#include "TokenCspFixture.h"

#include <algorithm>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "QXUtils.h"

namespace tokencsp {

const wchar_t* kProvider = L"QX Test Token CSP";
const char* kApp = "App";
const char* kUserPin = "user-8642";
const char* kAdminPin = "admin-9753";

void TokenCspTest::SetUp() {
    ukeytest::UkeyTest::SetUp();
    if (HasFatalFailure()) return;
    home.setConfig("TokenCSP", WRX_WideCharToUtf8(kProvider), "softskf.dll");
    rsaCa = qxtest::makeCA(qxtest::KeyType::RSA2048, "Token CSP Test CA");
}

void TokenCspTest::token(const std::string& serial, ULONG retries) {
    makeToken(serial);
    makeApp(serial, kApp, kAdminPin, kUserPin, retries);
}

qxtest::TestCert TokenCspTest::rsaCertFor(const qxtest::PKeyPtr& pub, const std::string& serialHex, bool sign) {
    qxtest::CertSpec spec;
    spec.key = pub;
    spec.serialHex = serialHex;
    spec.subject = {{"C", "CN"}, {"O", "QX Test"}, {"CN", "Token CSP " + serialHex}};
    spec.keyUsage = sign ? "critical,digitalSignature,nonRepudiation" : "critical,keyEncipherment,dataEncipherment";
    return qxtest::makeCert(spec, &rsaCa);
}

qxtest::TestCert TokenCspTest::signer(const std::string& serial, const std::string& con, const std::string& serialHex,
                                      bool intoToken) {
    qxtest::PKeyPtr pub;
    makeKeyContainer(serial, kApp, kUserPin, con, 1, &pub);
    qxtest::TestCert cert = rsaCertFor(pub, serialHex, true);
    if (intoToken) importCert(serial, kApp, kUserPin, con, true, cert);
    return cert;
}

void TokenCspTest::bind(const qxtest::TestCert& cert, const std::string& con, DWORD keySpec,
                        const std::wstring& provider) {
    std::string der = cert.der();
    HCERTSTORE st = CertOpenSystemStoreW(0, L"MY");
    ASSERT_NE(st, nullptr);
    PCCERT_CONTEXT ctx = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(st, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &ctx));
    std::wstring c = ukeytest::W(con), p = provider;
    CRYPT_KEY_PROV_INFO info{&c[0], &p[0], PROV_RSA_FULL, 0, 0, nullptr, keySpec};
    EXPECT_TRUE(CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) << GetLastError();
    CertFreeCertificateContext(ctx);
    CertCloseStore(st, 0);
}

PCCERT_CONTEXT TokenCspTest::storeContext(const qxtest::TestCert& cert) {
    HCERTSTORE st = CertOpenSystemStoreW(0, L"MY");
    if (!st) return nullptr;
    std::string der = cert.der();
    PCCERT_CONTEXT found = nullptr, cur = nullptr;
    while (!found && (cur = CertEnumCertificatesInStore(st, cur)) != nullptr) {
        if (std::string(reinterpret_cast<const char*>(cur->pbCertEncoded), cur->cbCertEncoded) == der)
            found = CertDuplicateCertificateContext(cur);
    }
    if (cur) CertFreeCertificateContext(cur);
    CertCloseStore(st, 0);
    return found;
}

HCRYPTPROV TokenCspTest::acquire(const std::string& con, DWORD flags, DWORD* err) {
    HCRYPTPROV h = 0;
    std::wstring c = ukeytest::W(con);
    BOOL ok = CryptAcquireContextW(&h, con.empty() ? nullptr : c.c_str(), kProvider, PROV_RSA_FULL, flags);
    if (err) *err = ok ? 0 : GetLastError();
    return ok ? h : 0;
}

bool TokenCspTest::setPin(HCRYPTPROV h, const std::string& pin, DWORD* err, DWORD param) {
    BOOL ok = CryptSetProvParam(h, param, reinterpret_cast<const BYTE*>(pin.c_str()), 0);
    if (err) *err = ok ? 0 : GetLastError();
    return ok;
}

std::string TokenCspTest::signHash(HCRYPTPROV h, ALG_ID alg, const std::string& data, DWORD* err, DWORD flags) {
    HCRYPTHASH hh = 0;
    std::string sig;
    DWORD e = 0;
    if (!CryptCreateHash(h, alg, 0, 0, &hh) ||
        !CryptHashData(hh, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0)) {
        e = GetLastError();
    } else {
        DWORD len = 0;
        if (!CryptSignHashW(hh, AT_SIGNATURE, nullptr, flags, nullptr, &len)) {
            e = GetLastError();
        } else {
            sig.assign(len, '\0');
            if (CryptSignHashW(hh, AT_SIGNATURE, nullptr, flags, reinterpret_cast<BYTE*>(&sig[0]), &len)) {
                sig.resize(len);
                std::reverse(sig.begin(), sig.end());
            } else {
                e = GetLastError();
                sig.clear();
            }
        }
    }
    if (hh) CryptDestroyHash(hh);
    if (err) *err = e;
    return sig;
}

ULONG TokenCspTest::triesLeft(const std::string& serial) {
    ukeytest::OpenedToken o(skf());
    ULONG maxTries = 0, left = 0;
    BOOL isDefault = FALSE;
    if (!o.open(serial, kApp) || o.a.SKF_GetPINInfo(o.app, USER_TYPE, &maxTries, &left, &isDefault) != SAR_OK)
        return 999;
    return left;
}

std::string TokenCspTest::put(const std::string& name, const std::string& bytes) {
    std::string path = home.path() + name;
    skftest::writeAll(path, bytes);
    return path;
}

bool TokenCspTest::opensslVerify(const qxtest::TestCert& cert, const std::string& data, const std::string& sigBE,
                                 const std::string& digest) {
    std::string certPem = cert.writePem(home.path() + "signer.pem");
    std::string dataPath = put("data.bin", data), sigPath = put("sig.bin", sigBE), pub = home.path() + "pub.pem";
    std::string out;
    if (qxtest::run("openssl x509 -in '" + certPem + "' -pubkey -noout > '" + pub + "' 2>&1", &out) != 0) {
        ADD_FAILURE() << out;
        return false;
    }
    std::string cmd = digest.empty()
                          // the signature holds the bare value signed, no DigestInfo
                          ? "openssl pkeyutl -verify -pubin -inkey '" + pub + "' -sigfile '" + sigPath + "' -in '" +
                                dataPath + "' 2>&1"
                          : "openssl dgst -" + digest + " -verify '" + pub + "' -signature '" + sigPath + "' '" +
                                dataPath + "' 2>&1";
    int rc = qxtest::run(cmd, &out);
    if (rc != 0) ADD_FAILURE() << out;
    return rc == 0 && out.find("Verif") != std::string::npos && out.find("Failure") == std::string::npos;
}

bool TokenCspTest::opensslCmsVerify(const std::string& p7Der, std::string* content, const std::string& caPem) {
    std::string in = put("p7.der", p7Der), outPath = home.path() + "p7.out";
    std::string cmd = "openssl cms -verify -inform DER -binary -in '" + in + "' -out '" + outPath + "' " +
                      (caPem.empty() ? std::string("-noverify") : "-CAfile '" + caPem + "' -purpose any") + " 2>&1";
    std::string out;
    int rc = qxtest::run(cmd, &out);
    if (rc != 0) {
        ADD_FAILURE() << out;
        return false;
    }
    if (content) *content = skftest::readAll(outPath);
    return true;
}

std::string TokenCspTest::opensslEnvelope(const qxtest::TestCert& recipient, const std::string& plain,
                                          const std::string& cipher) {
    std::string rc = recipient.writePem(home.path() + "recipient.pem");
    std::string in = put("plain.bin", plain), out = home.path() + "env.der";
    std::string text;
    if (qxtest::run("openssl smime -encrypt -binary -" + cipher + " -outform DER -in '" + in + "' -out '" + out +
                        "' '" + rc + "' 2>&1",
                    &text) != 0) {
        ADD_FAILURE() << text;
        return std::string();
    }
    return skftest::readAll(out);
}

std::string TokenCspTest::logText() const { return WRX_ReadAll(QX_GetLogFilePath()); }

std::string privateKeyBlob(EVP_PKEY* key) {
    int bits = EVP_PKEY_get_bits(key);
    size_t n = static_cast<size_t>(bits) / 8, h = n / 2;
    std::string b(20 + 9 * h, '\0');
    const unsigned char hdr[8] = {7, 2, 0, 0, 0x00, 0xA4, 0, 0};   // PRIVATEKEYBLOB, CALG_RSA_KEYX
    std::memcpy(&b[0], hdr, 8);
    std::memcpy(&b[8], "RSA2", 4);
    uint32_t bitlen = static_cast<uint32_t>(bits), e = 65537;
    std::memcpy(&b[12], &bitlen, 4);
    std::memcpy(&b[16], &e, 4);
    struct Field {
        const char* name;
        size_t len;
    } fields[] = {{OSSL_PKEY_PARAM_RSA_N, n},         {OSSL_PKEY_PARAM_RSA_FACTOR1, h},
                  {OSSL_PKEY_PARAM_RSA_FACTOR2, h},   {OSSL_PKEY_PARAM_RSA_EXPONENT1, h},
                  {OSSL_PKEY_PARAM_RSA_EXPONENT2, h}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h},
                  {OSSL_PKEY_PARAM_RSA_D, n}};
    size_t at = 20;
    for (const Field& f : fields) {
        BIGNUM* v = nullptr;
        EVP_PKEY_get_bn_param(key, f.name, &v);
        BN_bn2lebinpad(v, reinterpret_cast<unsigned char*>(&b[at]), static_cast<int>(f.len));
        BN_clear_free(v);
        at += f.len;
    }
    return b;
}

}  // namespace tokencsp
