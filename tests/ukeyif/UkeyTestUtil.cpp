#include "UkeyTestUtil.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "FeiTianStdUkeyMgr.h"
#include "QXUkey.h"
#include "QXUtils.h"

namespace ukeytest {

const char* kDefaultUserPin = "dflt-user-2468";
const char* kDefaultAdminPin = "dflt-admin-1357";

std::string hexOf(const std::string& bytes) { return skftest::hex(bytes.data(), bytes.size()); }

// Each byte is widened on its own without decoding, which suits ASCII names only.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string rsaEncryptB64(EVP_PKEY* key, const std::string& plain) { return qxtest::b64(qxtest::pkeyEncrypt(key, plain)); }

// Gives the contents of the key's bit string without the algorithm: the encoded modulus and
// exponent for RSA, the curve point for SM2. The bits belong to the certificate and are not freed.
std::string certPubKeyHex(const qxtest::TestCert& cert) {
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.cert.get());
    return skftest::hex(ASN1_STRING_get0_data(bits), static_cast<size_t>(ASN1_STRING_length(bits)));
}

void UkeyTest::SetUp() {
    ASSERT_NE(skf().module, nullptr);
    // makeToken creates devices with this same key, so authentication with the configured value
    // can match.
    home.setConfig("QXCertBase", "UkeyDevAuthKey", skftest::hex(skftest::kDevKey, 16));
    home.setConfig("QXCertBase", "isWaitSKFKeyEvent", "0");
    ownKey = qxtest::makeKey(qxtest::KeyType::RSA2048);
    qxtest::TestCert holder;
    // Holds no certificate; it is needed just for its method that writes a key as PEM.
    holder.key = ownKey;
    std::string keyFile = holder.writeKeyPem(home.path() + "ownkey.pem");
    home.setConfig("QXUtils", "OwnKeyFile", keyFile);
    // The PINs are encrypted to the key whose private half was just written to OwnKeyFile. Both
    // must come from the same ownKey, or the PINs could not be decrypted.
    home.setConfig("QXCertBase", "UkeyDefaultUserPin", rsaEncryptB64(ownKey.get(), kDefaultUserPin));
    home.setConfig("QXCertBase", "UkeyDefaultAdminPin", rsaEncryptB64(ownKey.get(), kDefaultAdminPin));
    ca = qxtest::makeCA(qxtest::KeyType::SM2, "Token Test CA");
}

void UkeyTest::TearDown() {
    // Released before the driver is freed, so that anything still to be closed finds it loaded.
    QXUkey_Release();
    FreeSKFDriver();
}

std::wstring UkeyTest::moduleDll() const {
    std::string f = moduleFile();
    // Swaps the three characters of ".so" for ".dll": softskf_rsarev.so becomes
    // softskf_rsarev.dll. A module file name with another ending would be cut wrongly.
    return W(f.substr(0, f.size() - 3) + ".dll");
}

void UkeyTest::makeToken(const std::string& serial) {
    ASSERT_EQ(skf().CreateDevice(serial.c_str(), "Token", skftest::kDevKey), SAR_OK) << serial;
}

// The same retry limit applies to the administrator's and the user's PIN.
void UkeyTest::makeApp(const std::string& serial, const std::string& app, const std::string& adminPin,
                       const std::string& userPin, ULONG retries) {
    const skftest::Api& a = skf();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(a.SKF_ConnectDev(serial.c_str(), &dev), SAR_OK);
    // Creating an application needs device authentication on this connection, so it comes first.
    ASSERT_EQ(skftest::devAuth(a, dev), SAR_OK);
    HAPPLICATION h = nullptr;
    ASSERT_EQ(a.SKF_CreateApplication(dev, app.c_str(), adminPin.c_str(), retries, userPin.c_str(), retries,
                                      SECURE_USER_ACCOUNT, &h),
              SAR_OK)
        << app;
    a.SKF_CloseApplication(h);
    a.SKF_DisConnectDev(dev);
}

OpenedToken::~OpenedToken() {
    if (con) a.SKF_CloseContainer(con);
    if (app) a.SKF_CloseApplication(app);
    if (dev) a.SKF_DisConnectDev(dev);
}

bool OpenedToken::open(const std::string& serial, const std::string& appName, const std::string& conName,
                       const std::string& userPin) {
    ULONG retry = 0;
    return a.SKF_ConnectDev(serial.c_str(), &dev) == SAR_OK &&
           a.SKF_OpenApplication(dev, appName.c_str(), &app) == SAR_OK &&
           (userPin.empty() || a.SKF_VerifyPIN(app, USER_TYPE, userPin.c_str(), &retry) == SAR_OK) &&
           (conName.empty() || a.SKF_OpenContainer(app, conName.c_str(), &con) == SAR_OK);
}

void UkeyTest::makeKeyContainer(const std::string& serial, const std::string& app, const std::string& userPin,
                                const std::string& con, int keyType, qxtest::PKeyPtr* pub) {
    OpenedToken o(skf());
    ASSERT_TRUE(o.open(serial, app, "", userPin));
    ASSERT_EQ(o.a.SKF_CreateContainer(o.app, con.c_str(), &o.con), SAR_OK) << con;
    if (keyType == 1) {
        RSAPUBLICKEYBLOB blob;
        std::memset(&blob, 0, sizeof blob);
        ASSERT_EQ(o.a.SKF_GenRSAKeyPair(o.con, 1024, &blob), SAR_OK);
        if (moduleFile() == "softskf_rsarev.so") {
            // This driver hands the modulus out least-significant byte first.
            std::reverse(blob.Modulus, blob.Modulus + blob.BitLen / 8);
        }
        if (pub) pub->reset(skftest::rsaKeyFromBlob(blob), EVP_PKEY_free);
    } else {
        ECCPUBLICKEYBLOB blob;
        std::memset(&blob, 0, sizeof blob);
        ASSERT_EQ(o.a.SKF_GenECCKeyPair(o.con, SGD_SM2_1, &blob), SAR_OK);
        if (pub) pub->reset(skftest::sm2KeyFromBlob(blob), EVP_PKEY_free);
    }
    if (pub) {
        ASSERT_TRUE(*pub);
    }
}

void UkeyTest::importCert(const std::string& serial, const std::string& app, const std::string& userPin,
                          const std::string& con, bool sign, const qxtest::TestCert& cert) {
    OpenedToken o(skf());
    ASSERT_TRUE(o.open(serial, app, con, userPin)) << con;
    std::string der = cert.der();
    ASSERT_EQ(o.a.SKF_ImportCertificate(o.con, sign ? TRUE : FALSE, reinterpret_cast<const BYTE*>(der.data()),
                                        static_cast<ULONG>(der.size())),
              SAR_OK);
}

qxtest::TestCert UkeyTest::certFor(const qxtest::PKeyPtr& pub, const std::string& serialHex, bool sign) {
    qxtest::CertSpec spec;
    spec.key = pub;
    spec.serialHex = serialHex;
    spec.subject = {{"C", "CN"}, {"CN", "Token User " + serialHex}};
    // Key usage follows the same sign flag as importCert, so pass the same value to both.
    spec.keyUsage = sign ? "critical,digitalSignature,nonRepudiation" : "critical,keyEncipherment,dataEncipherment";
    return qxtest::makeCert(spec, &ca);
}

std::vector<std::string> UkeyTest::apps(const std::string& serial) {
    const skftest::Api& a = skf();
    DEVHANDLE dev = nullptr;
    std::vector<std::string> out;
    if (a.SKF_ConnectDev(serial.c_str(), &dev) != SAR_OK) return out;
    char buf[2048] = {0};
    // The driver returns names that each end in a zero byte, with one more closing the list.
    // Keeping two bytes back leaves the zeroed buffer terminated.
    ULONG size = sizeof buf - 2;
    if (a.SKF_EnumApplication(dev, buf, &size) == SAR_OK)
        out = WRX_Split(std::string(buf, size), std::string(1, '\0'), true);
    a.SKF_DisConnectDev(dev);
    return out;
}

std::vector<std::string> UkeyTest::containers(const std::string& serial, const std::string& app) {
    OpenedToken o(skf());
    std::vector<std::string> out;
    if (o.a.SKF_ConnectDev(serial.c_str(), &o.dev) != SAR_OK) return out;
    if (o.a.SKF_OpenApplication(o.dev, app.c_str(), &o.app) != SAR_OK) return out;
    char buf[2048] = {0};
    ULONG size = sizeof buf - 2;
    if (o.a.SKF_EnumContainer(o.app, buf, &size) == SAR_OK)
        out = WRX_Split(std::string(buf, size), std::string(1, '\0'), true);
    return out;
}

// Also switches recording on, so call it right before the action whose driver calls are to be
// counted.
void UkeyTest::clearCalls() { skf().Control("{\"callLog\":true,\"clearLog\":true}"); }

// Functions that were not called have no entry, and looking one up with [] gives 0. An unreadable
// log gives an empty map as well, so a 0 alone does not prove that nothing was called.
std::map<std::string, int> UkeyTest::callCounts() {
    std::map<std::string, int> out;
    ULONG len = 0;
    // The first call asks for the length, the second fetches the text.
    if (skf().GetCallLog(nullptr, &len) != SAR_OK || len == 0) return out;
    std::string text(len, '\0');
    if (skf().GetCallLog(&text[0], &len) != SAR_OK) return out;
    Json::Value doc;
    // c_str() ends the text at the first zero byte, so a terminator counted in len does not reach
    // the parser.
    if (!WRX_ParseJson(text.c_str(), doc) || !doc.isObject() || !doc["counts"].isObject()) return out;
    for (const std::string& k : doc["counts"].getMemberNames()) out[k] = doc["counts"][k].asInt();
    return out;
}

}  // namespace ukeytest
