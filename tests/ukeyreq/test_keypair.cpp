// Encryption key pairs escrowed by a CA: SM2 enveloped keys opened by the token itself, RSA
// keys decrypted with the signing key and imported into the CSP's key container. The
// deliveries are built here with OpenSSL as a CA would; what arrives is checked with
// OpenSSL too.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "CertManage.h"
#include "FeiTianStdUkeyMgr.h"
#include "QXCertBase.h"
#include "QXUkey.h"
#include "QXUtils.h"
#include "UkeyReqFixture.h"
#include "WinCrypt.h"
#include "skf_meth.h"

namespace {

using namespace ukeyreq;
using ukeytest::W;

const char* kSm4Oid = "1.2.156.10197.1.104";
const char* kSm1Oid = "1.2.156.10197.1.102";
const char* kAesOid = "2.16.840.1.101.3.4.1.2";

std::string last32(const std::string& v) { return v.size() >= 32 ? v.substr(v.size() - 32) : v; }

std::string rightAligned(std::string v, size_t width) {
    while (v.size() > width && v[0] == 0) v.erase(v.begin());
    return std::string(width - v.size(), '\0') + v;
}

void put32(std::string& b, size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); }

std::string reversed(std::string s) { return std::string(s.rbegin(), s.rend()); }

// What a CA sends for an SM2 encryption key pair, in its parts.
struct Sm2Delivery {
    qxtest::PKeyPtr encKey;
    std::string point, d, session, encD;
    Sm2CipherParts cipher;
};

// The SM2EnvelopedKeyForSJSM of the parts (GM/T 0010).
std::string sjsmEnvelope(const Sm2Delivery& dl, const std::string& publicKey, const Sm2CipherParts& c,
                         const std::string& encD) {
    return der::seq({der::seq({der::oid(kSm4Oid)}),
                     der::seq({der::integer(c.x), der::integer(c.y), der::octets(c.hash), der::octets(c.cipher)}),
                     der::bits(publicKey), der::bits(encD)});
}

// The 388-byte ENVELOPEDKEYBLOB of the parts, laid out field by field.
std::string envelopedKeyBlob(const Sm2Delivery& dl, uint32_t alg) {
    std::string b(388, '\0');
    put32(b, 0, 1);
    put32(b, 4, alg);
    put32(b, 8, 256);
    std::memcpy(&b[12 + 32], last32(dl.encD).data(), 32);
    put32(b, 76, 256);
    std::memcpy(&b[80 + 32], dl.point.data() + 1, 32);
    std::memcpy(&b[144 + 32], dl.point.data() + 33, 32);
    std::memcpy(&b[208], rightAligned(dl.cipher.x, 64).data(), 64);
    std::memcpy(&b[272], rightAligned(dl.cipher.y, 64).data(), 64);
    std::memcpy(&b[336], last32(dl.cipher.hash).data(), 32);
    put32(b, 368, static_cast<uint32_t>(dl.cipher.cipher.size()));
    std::memcpy(&b[372], dl.cipher.cipher.data(), 16);
    return b;
}

std::string spkiOf(EVP_PKEY* key) {
    unsigned char* p = nullptr;
    int n = i2d_PUBKEY(key, &p);
    std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return out;
}

// The CryptoAPI PRIVATEKEYBLOB of a key, from OpenSSL's components (2048-bit layout).
std::string privateKeyBlobOf(EVP_PKEY* key, uint32_t pubexp) {
    std::string b(1172, '\0');
    const unsigned char hdr[8] = {7, 2, 0, 0, 0x00, 0xA4, 0, 0};
    std::memcpy(&b[0], hdr, 8);
    std::memcpy(&b[8], "RSA2", 4);
    put32(b, 12, 2048);
    put32(b, 16, pubexp);
    struct Field {
        const char* name;
        size_t off;
    } fields[] = {{"n", 20},           {"rsa-factor1", 276},      {"rsa-factor2", 404}, {"rsa-exponent1", 532},
                  {"rsa-exponent2", 660}, {"rsa-coefficient1", 788}, {"d", 916}};
    for (const Field& f : fields) {
        std::string v = reversed(rsaComponent(key, f.name));
        std::memcpy(&b[f.off], v.data(), v.size());
    }
    return b;
}

class KeyPairTest : public UkeyReqTest {
protected:
    // The token with a signing key pair of a request and its certificate; its public key.
    qxtest::PKeyPtr signingPair(int keyType, const wchar_t* ca) {
        freshToken();
        std::string csr = request(keyType, keyType == 1 ? 2048 : 256, ca);
        EXPECT_FALSE(csr.empty()) << code();
        signCert = certForReq(csr, "7B01");
        EXPECT_EQ(QXUkey_ImportCert(1, W(signCert.b64()).c_str(), L"", 0), 1) << code();
        return reqKey(csr);
    }

    Sm2Delivery sm2Delivery(EVP_PKEY* signPub) {
        Sm2Delivery dl;
        dl.encKey = qxtest::makeKey(qxtest::KeyType::SM2);
        dl.point = qxtest::sm2PublicPoint(dl.encKey.get());
        dl.d = qxtest::sm2PrivateScalar(dl.encKey.get());
        dl.session = randomBytes(16);
        dl.cipher = sm2CipherParts(sm2EncryptDer(signPub, dl.session));
        dl.encD = cipherRun(EVP_sm4_ecb(), dl.session, "", dl.d, true, false);
        EXPECT_EQ(dl.cipher.cipher.size(), 16u);
        EXPECT_EQ(dl.encD.size(), 32u);
        return dl;
    }

    int importKeyPair(const std::string& encKeyData, const char* symOid, const std::string& encSymKey = "",
                      const std::string& iv = "") {
        return QXUkey_ImportKeyPair(W(encKeyData).c_str(), W(symOid).c_str(), W(encSymKey).c_str(), W(iv).c_str(),
                                    L"");
    }

    std::string recordedBlob() {
        Json::Value c = lastCall("SKF_ImportECCKeyPair");
        if (!c.isObject() || !c["args"].isObject() || !c["args"]["blob"].isString()) return std::string();
        return WRX_HexToChar(c["args"]["blob"].asString());
    }

    // The SM2 encryption key pair of the token's container works: its public key is the
    // delivered one and it opens what OpenSSL enciphers to that key.
    void expectTokenEncKey(const Sm2Delivery& dl) {
        ECCPUBLICKEYBLOB pub;
        ASSERT_TRUE(conEccPub("Zelmora", "SM2_Container", false, &pub));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pub.XCoordinate) + 32, 32), dl.point.substr(1, 32));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pub.YCoordinate) + 32, 32), dl.point.substr(33, 32));
        std::string secret = "enciphered to the escrowed key";
        EXPECT_EQ(tokenSm2Decrypt("Zelmora", "SM2_Container", sm2EncryptBlob(dl.encKey.get(), secret)), secret);
    }

    // The CSP's exchange key of the token container is the key: same public key, and its
    // signatures verify with OpenSSL under it.
    void expectCspKey(EVP_PKEY* key, const std::string& container = "RSA_Container") {
        HCRYPTPROV h = 0;
        ASSERT_TRUE(CryptAcquireContextW(&h, W(container).c_str(), kCsp, PROV_RSA_FULL, 0)) << GetLastError();
        HCRYPTKEY k = 0;
        ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &k)) << GetLastError();
        BYTE blob[2048];
        DWORD len = sizeof blob;
        ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, blob, &len));
        RSAPUBKEY rsa;
        std::memcpy(&rsa, blob + 8, sizeof rsa);
        std::string n = reversed(std::string(reinterpret_cast<char*>(blob) + 20, rsa.bitlen / 8));
        while (!n.empty() && n[0] == 0) n.erase(n.begin());
        EXPECT_EQ(ukeytest::hexOf(n), ukeytest::hexOf(rsaComponent(key, "n")));
        HCRYPTHASH hh = 0;
        std::string data = "signed with the imported key";
        ASSERT_TRUE(CryptCreateHash(h, CALG_SHA_256, 0, 0, &hh));
        ASSERT_TRUE(CryptHashData(hh, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
        BYTE sig[1024];
        DWORD sigLen = sizeof sig;
        ASSERT_TRUE(CryptSignHashW(hh, AT_KEYEXCHANGE, nullptr, 0, sig, &sigLen)) << GetLastError();
        EXPECT_TRUE(rsaVerifySha256(key, data, reversed(std::string(reinterpret_cast<char*>(sig), sigLen))));
        CryptDestroyHash(hh);
        CryptDestroyKey(k);
        CryptReleaseContext(h, 0);
    }

    bool cspHasExchangeKey(const std::string& container = "RSA_Container") {
        HCRYPTPROV h = 0;
        if (!CryptAcquireContextW(&h, W(container).c_str(), kCsp, PROV_RSA_FULL, 0)) return false;
        HCRYPTKEY k = 0;
        bool has = CryptGetUserKey(h, AT_KEYEXCHANGE, &k);
        if (k) CryptDestroyKey(k);
        CryptReleaseContext(h, 0);
        return has;
    }

    // The cache-PIN setting the object of the signing certificate has, and the one a fresh
    // object of it gets.
    void expectCachePinUntouched() {
        QXCertBase* used = nullptr;
        ASSERT_EQ(QX_InitCert(signCert.serialHex(), &used, false), 0);
        int after = used->GetIsUseCachePin();
        QX_CleanCertCache();
        std::vector<std::string> serials;
        QX_GetAllCert(serials);
        QXCertBase* fresh = nullptr;
        ASSERT_EQ(QX_InitCert(signCert.serialHex(), &fresh, false), 0);
        EXPECT_EQ(after, fresh->GetIsUseCachePin());
    }

    // The RSA delivery: the key DER enciphered under a session key, which is enciphered to
    // the signing key.
    struct RsaDelivery {
        std::string data, wrapped, iv;
    };
    RsaDelivery rsaDelivery(EVP_PKEY* signPub, const std::string& plain, const EVP_CIPHER* cipher, size_t keyLen,
                            size_t ivLen) {
        RsaDelivery dl;
        std::string session = randomBytes(keyLen), iv = randomBytes(ivLen);
        dl.data = qxtest::b64(cipherRun(cipher, session, iv, plain, true));
        dl.wrapped = ukeytest::rsaEncryptB64(signPub, session);
        dl.iv = ivLen ? qxtest::b64(iv) : std::string();
        lastSession = session;
        return dl;
    }

    void rsaSettings() {
        setting("GMSKFName", "softskf.so");
        setting("SupportPriKeyDecDlls", "SKFAPI30079.DLL;SOFTSKF.SO");
    }

    qxtest::TestCert signCert;
    std::string lastSession;
};

// ---------------------------------------------------------------------------------------
// SM2
// ---------------------------------------------------------------------------------------
TEST_F(KeyPairTest, Sm2EnvelopeOfEitherKeyFormOpensInTheToken) {
    qxtest::PKeyPtr signPub = signingPair(2, L"SJSM");
    Sm2Delivery dl = sm2Delivery(signPub.get());
    std::string expected = envelopedKeyBlob(dl, SGD_SM4_ECB);
    for (const std::string& publicKey : {dl.point, spkiOf(dl.encKey.get())}) {
        SCOPED_TRACE(publicKey.size());
        clearCalls();
        ASSERT_EQ(importKeyPair(qxtest::b64(sjsmEnvelope(dl, publicKey, dl.cipher, dl.encD)), kSm4Oid), 1) << code();
        EXPECT_EQ(ukeytest::hexOf(recordedBlob()), ukeytest::hexOf(expected));
        expectTokenEncKey(dl);
    }
    // Its certificate then goes straight into the open container.
    qxtest::TestCert enc = certFor(dl.encKey, "7B02", false);
    cspContainer("SM2_Container", AT_KEYEXCHANGE);
    clearCalls();
    ASSERT_EQ(QXUkey_ImportCert(0, W(enc.b64()).c_str(), L"", 1), 1) << code();
    EXPECT_EQ(callCounts()["SKF_EnumApplication"], 0);
    EXPECT_EQ(conCert("Zelmora", "SM2_Container", false), enc.der());
    EXPECT_EQ(conCert("Zelmora", "SM2_Container", true), signCert.der());
    KeyProv kp;
    ASSERT_TRUE(myKeyProv(enc.der(), &kp));
    EXPECT_EQ(kp.keySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
    EXPECT_EQ(kp.container, L"SM2_Container");
}

TEST_F(KeyPairTest, DualImportAfterTheEscrowedKeyPair) {
    qxtest::PKeyPtr signPub = signingPair(2, L"SJSM");
    Sm2Delivery dl = sm2Delivery(signPub.get());
    ASSERT_EQ(importKeyPair(qxtest::b64(sjsmEnvelope(dl, dl.point, dl.cipher, dl.encD)), kSm4Oid), 1) << code();
    qxtest::TestCert enc = certFor(dl.encKey, "7B04", false);
    clearCalls();
    ASSERT_EQ(QXUkey_ImportDualCert(2, W(signCert.b64()).c_str(), W(enc.b64()).c_str(), L""), 1) << code();
    EXPECT_EQ(callCounts()["SKF_ImportCertificate"], 2);
    EXPECT_EQ(conCert("Zelmora", "SM2_Container", true), signCert.der());
    EXPECT_EQ(conCert("Zelmora", "SM2_Container", false), enc.der());
    EXPECT_TRUE(myStore().empty());
}

TEST_F(KeyPairTest, Sm2SymmetricAlgorithmIsNamedInTheBlob) {
    qxtest::PKeyPtr signPub = signingPair(2, L"SJSM");
    Sm2Delivery dl = sm2Delivery(signPub.get());
    // SM1 is not a public algorithm: the software token refuses it, after the blob named it.
    clearCalls();
    EXPECT_EQ(importKeyPair(qxtest::b64(sjsmEnvelope(dl, dl.point, dl.cipher, dl.encD)), kSm1Oid), 0);
    EXPECT_EQ(code(), skf_err_to_qx_err(SAR_NOTSUPPORTYETERR, true));
    EXPECT_EQ(ukeytest::hexOf(recordedBlob()), ukeytest::hexOf(envelopedKeyBlob(dl, SGD_SM1_ECB)));
    for (const char* other : {kSm4Oid, "1.2.156.10197.1.104.1", ""}) {
        SCOPED_TRACE(other);
        clearCalls();
        EXPECT_EQ(importKeyPair(qxtest::b64(sjsmEnvelope(dl, dl.point, dl.cipher, dl.encD)), other), 1) << code();
        EXPECT_EQ(lastCall("SKF_ImportECCKeyPair")["args"]["alg"].asUInt(), SGD_SM4_ECB);
    }
}

TEST_F(KeyPairTest, Sm2DeliveriesThatDoNotFitTheBlobNeverReachTheToken) {
    qxtest::PKeyPtr signPub = signingPair(2, L"SJSM");
    Sm2Delivery dl = sm2Delivery(signPub.get());
    auto with = [&](std::function<void(Sm2CipherParts&)> f) {
        Sm2CipherParts c = dl.cipher;
        f(c);
        return qxtest::b64(sjsmEnvelope(dl, dl.point, c, dl.encD));
    };
    struct Row {
        const char* what;
        std::string envelope;
    } rows[] = {
        {"not DER", qxtest::b64("not an envelope")},
        {"empty", ""},
        {"hash short", with([](Sm2CipherParts& c) { c.hash.resize(31); })},
        {"cipher short", with([](Sm2CipherParts& c) { c.cipher.resize(15); })},
        {"cipher long", with([](Sm2CipherParts& c) { c.cipher += "x"; })},
        {"x beyond 32 bytes", with([](Sm2CipherParts& c) { c.x = "\x01" + rightAligned(c.x, 32); })},
        {"y negative", qxtest::b64(der::seq(
                           {der::seq({der::oid(kSm4Oid)}),
                            der::seq({der::integer(dl.cipher.x), der::integerRaw("\x80\x01"), der::octets(dl.cipher.hash),
                                      der::octets(dl.cipher.cipher)}),
                            der::bits(dl.point), der::bits(dl.encD)}))},
        {"private key short", qxtest::b64(sjsmEnvelope(dl, dl.point, dl.cipher, dl.encD.substr(0, 31)))},
        {"public key neither point nor key info", qxtest::b64(sjsmEnvelope(dl, dl.point.substr(1), dl.cipher, dl.encD))},
        {"key info too short", qxtest::b64(sjsmEnvelope(
                                   dl, der::seq({der::seq({der::oid("1.2.840.10045.2.1"), der::oid("1.2.156.10197.1.301")}),
                                                 der::bits(std::string(40, '\x04'))}),
                                   dl.cipher, dl.encD))},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        clearCalls();
        EXPECT_EQ(importKeyPair(r.envelope, kSm4Oid), 0);
        EXPECT_EQ(code(), 10001);
        EXPECT_EQ(callCounts()["SKF_ImportECCKeyPair"], 0);
    }
    ECCPUBLICKEYBLOB pub;
    EXPECT_FALSE(conEccPub("Zelmora", "SM2_Container", false, &pub)) << "no encryption key pair arrived";
}

TEST_F(KeyPairTest, Sm2BlobReadyMadeIsPassedAsItIs) {
    qxtest::PKeyPtr signPub = signingPair(2, L"ZJCA");
    Sm2Delivery dl = sm2Delivery(signPub.get());
    std::string blob = envelopedKeyBlob(dl, SGD_SM4_ECB);
    for (const wchar_t* ca : {L"ZJCA", L"ZHUANCA"}) {
        SCOPED_TRACE(WRX_WideCharToUtf8(ca));
        ASSERT_EQ(QXUkey_SetCertInfo(2, 256, ca, 0, 0), 1);
        clearCalls();
        ASSERT_EQ(importKeyPair(qxtest::b64(blob), kSm4Oid), 1) << code();
        EXPECT_EQ(recordedBlob(), blob);
        expectTokenEncKey(dl);
        clearCalls();
        EXPECT_EQ(importKeyPair(qxtest::b64(blob + "x"), kSm4Oid), 0);
        EXPECT_EQ(code(), 10001);
        EXPECT_EQ(callCounts()["SKF_ImportECCKeyPair"], 0);
    }
}

TEST_F(KeyPairTest, Sm2ImportNeedsTheOpenContainer) {
    qxtest::PKeyPtr signPub = signingPair(2, L"SJSM");
    Sm2Delivery dl = sm2Delivery(signPub.get());
    ReleaseGlobalHandles();
    EXPECT_EQ(ImportSM2KeyPairForZJCA(envelopedKeyBlob(dl, SGD_SM4_ECB)), 25009);
    EXPECT_EQ(ImportSM2KeyPairForSJSM(sjsmEnvelope(dl, dl.point, dl.cipher, dl.encD), kSm4Oid), 24002);
    EXPECT_EQ(ImportSM2KeyPairForSJSM("not DER", kSm4Oid), 10001) << "the delivery is read first";
}

// ---------------------------------------------------------------------------------------
// RSA
// ---------------------------------------------------------------------------------------
TEST_F(KeyPairTest, RsaKeyDeliveredApartLandsInTheCspKeyContainer) {
    rsaSettings();
    qxtest::PKeyPtr signPub = signingPair(1, L"SJSM");
    cspEmptyContainer("RSA_Container");
    struct Row {
        const char* what;
        bool pkcs8;
        const char* symOid;
        const EVP_CIPHER* cipher;
        size_t keyLen, ivLen;
    } rows[] = {
        {"PKCS#1 under AES-128-CBC", false, kAesOid, EVP_aes_128_cbc(), 16, 16},
        {"wrapped key under SM4-ECB", true, kSm4Oid, EVP_sm4_ecb(), 16, 0},
        {"PKCS#1 under DES-EDE3-CBC", false, "1.2.840.113549.3.7", EVP_des_ede3_cbc(), 24, 8},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        qxtest::PKeyPtr encKey = rsaKey(2048);
        std::string keyDer = r.pkcs8 ? rsaPkcs8Der(encKey.get()) : rsaPrivateDer(encKey.get());
        RsaDelivery dl = rsaDelivery(signPub.get(), keyDer, r.cipher, r.keyLen, r.ivLen);
        ASSERT_EQ(importKeyPair(dl.data, r.symOid, dl.wrapped, dl.iv), 1) << code();
        expectCspKey(encKey.get());
        EXPECT_FALSE(logHolds(keyDer));
        EXPECT_FALSE(logHolds(lastSession));
        EXPECT_FALSE(logHolds(rsaComponent(encKey.get(), "d")));
    }
    EXPECT_EQ(CCertManage::GetInstance().GetDisabledEntityCert(), 0);
    expectCachePinUntouched();
}

TEST_F(KeyPairTest, RsaKeyPairGoesWithTheRequestsContainerWithoutAnImportBefore) {
    // The signing certificate reached the token another way: the object has no container of
    // its own import, the request's container is the one.
    rsaSettings();
    freshToken();
    std::string csr = request(1, 2048);
    ASSERT_FALSE(csr.empty()) << code();
    signCert = certForReq(csr, "7B03");
    importCert(kSerial, "Zelmora", kUserPin, "RSA_Container", true, signCert);
    cspEmptyContainer("RSA_Container");
    qxtest::PKeyPtr encKey = rsaKey(2048);
    RsaDelivery dl = rsaDelivery(reqKey(csr).get(), rsaPrivateDer(encKey.get()), EVP_sm4_ecb(), 16, 0);
    ASSERT_EQ(importKeyPair(dl.data, kSm4Oid, dl.wrapped), 1) << code();
    expectCspKey(encKey.get());
}

TEST_F(KeyPairTest, RsaSignedAndEnvelopedDeliveryIsOpenedForTheTokensCertificate) {
    rsaSettings();
    qxtest::PKeyPtr signPub = signingPair(1, L"ZHUANCA");
    cspEmptyContainer("RSA_Container");
    // Another recipient whose serial sorts first.
    qxtest::CertSpec spec;
    spec.keyType = qxtest::KeyType::RSA2048;
    spec.serialHex = "01";
    spec.subject = {{"CN", "Escrow Archive"}};
    qxtest::TestCert archive = qxtest::makeCert(spec, &ca);
    spec.serialHex = "";
    spec.subject = {{"CN", "CA Signer"}};
    qxtest::TestCert signer = qxtest::makeCert(spec);

    qxtest::PKeyPtr encKey = rsaKey(2048);
    std::string p7 = signAndEnvelope({&archive, &signCert}, signer, rsaPrivateDer(encKey.get()), EVP_aes_128_cbc());
    ASSERT_FALSE(p7.empty());
    ASSERT_EQ(QXUkey_ImportKeyPair(W(qxtest::b64(p7)).c_str(), L"", nullptr, nullptr, L""), 1) << code();
    expectCspKey(encKey.get());

    // Not a signed-and-enveloped message.
    EXPECT_EQ(QXUkey_ImportKeyPair(W(qxtest::b64("no message")).c_str(), L"", L"", L"", L""), 0);
    EXPECT_EQ(code(), 25018);
    EXPECT_EQ(CCertManage::GetInstance().GetDisabledEntityCert(), 0);
}

TEST_F(KeyPairTest, RsaReadyMadeBlobIsImportedAsItIs) {
    rsaSettings();
    qxtest::PKeyPtr signPub = signingPair(1, L"ZJCA");
    cspEmptyContainer("RSA_Container");
    qxtest::PKeyPtr encKey = rsaKey(2048);
    RsaDelivery dl = rsaDelivery(signPub.get(), privateKeyBlobOf(encKey.get(), 65537), EVP_sm4_ecb(), 16, 0);
    ASSERT_EQ(importKeyPair(dl.data, kSm4Oid, dl.wrapped), 1) << code();
    expectCspKey(encKey.get());
}

TEST_F(KeyPairTest, RsaFailuresLeaveTheSettingsAsTheyWere) {
    rsaSettings();
    qxtest::PKeyPtr signPub = signingPair(1, L"SJSM");
    cspEmptyContainer("RSA_Container");
    qxtest::PKeyPtr encKey = rsaKey(2048);
    RsaDelivery dl = rsaDelivery(signPub.get(), rsaPrivateDer(encKey.get()), EVP_sm4_ecb(), 16, 0);

    // A PIN the token refuses: the certificate object's code.
    ASSERT_EQ(QXUkey_SetCurrentSN(W(kSerial).c_str(), L"wrong-pin", nullptr, nullptr), 1);
    EXPECT_EQ(importKeyPair(dl.data, kSm4Oid, dl.wrapped), 0);
    EXPECT_EQ(code(), skf_err_to_qx_err(SAR_PIN_INCORRECT, true));
    EXPECT_EQ(CCertManage::GetInstance().GetDisabledEntityCert(), 0);
    EXPECT_FALSE(cspHasExchangeKey());
    expectCachePinUntouched();

    // A delivery that holds no key.
    ASSERT_EQ(QXUkey_SetCurrentSN(W(kSerial).c_str(), W(kUserPin).c_str(), nullptr, nullptr), 1);
    RsaDelivery garbled = rsaDelivery(signPub.get(), "no key at all, just text", EVP_sm4_ecb(), 16, 0);
    EXPECT_EQ(importKeyPair(garbled.data, kSm4Oid, garbled.wrapped), 0);
    EXPECT_EQ(code(), 10001);
    EXPECT_FALSE(cspHasExchangeKey());

    // No key container to receive it.
    EXPECT_EQ(FTSTD_ImportKeyPair(1, kUserPin, dl.wrapped, dl.data, kSm4Oid, "", "SJSM", "Test Token CSP", ""), 10005);
    EXPECT_EQ(FTSTD_ImportKeyPair(1, kUserPin, dl.wrapped, dl.data, kSm4Oid, "", "SJSM", "Test Token CSP", "Absent"),
              static_cast<int>(NTE_BAD_KEYSET));
    EXPECT_EQ(CCertManage::GetInstance().GetDisabledEntityCert(), 0);
}

TEST_F(KeyPairTest, RsaCertificateTheManagerDoesNotListGives24018) {
    // The certificate manager knows a certificate of the store, but has no SKF driver for the
    // token's.
    qxtest::TestCert stored = rsaCertFor(rsaKey(1024), "7C01");
    ASSERT_EQ(QXWin_ImportCertWithKey("MY", stored.der(), stored.keyPem(), L"Stored", L"Other CSP"), 0u);
    qxtest::PKeyPtr signPub = signingPair(1, L"SJSM");
    cspEmptyContainer("RSA_Container");
    RsaDelivery dl = rsaDelivery(signPub.get(), rsaPrivateDer(rsaKey(1024).get()), EVP_sm4_ecb(), 16, 0);
    EXPECT_EQ(importKeyPair(dl.data, kSm4Oid, dl.wrapped), 0);
    EXPECT_EQ(code(), 24018);
    EXPECT_EQ(CCertManage::GetInstance().GetDisabledEntityCert(), 0);
    EXPECT_FALSE(cspHasExchangeKey());
}

class RsaPrivateKeyBlob : public qxtest::HomeTest {};

TEST_F(RsaPrivateKeyBlob, FieldsAreTheKeysComponentsLeastSignificantByteFirst) {
    qxtest::PKeyPtr k2048 = rsaKey(2048), k1024 = rsaKey(1024), k3 = rsaKey(2048, 3), k4096 = rsaKey(4096);
    // A d longer than its field.
    std::string oversized = der::seq({der::integer(std::string(1, '\0')), der::integer(rsaComponent(k2048.get(), "n")),
                                      der::integer(std::string("\x01\x00\x01", 3)), der::integer(std::string(300, '\x11')),
                                      der::integer(rsaComponent(k2048.get(), "rsa-factor1")),
                                      der::integer(rsaComponent(k2048.get(), "rsa-factor2")),
                                      der::integer(rsaComponent(k2048.get(), "rsa-exponent1")),
                                      der::integer(rsaComponent(k2048.get(), "rsa-exponent2")),
                                      der::integer(rsaComponent(k2048.get(), "rsa-coefficient1"))});
    struct Row {
        const char* what;
        std::string der;
        int result;
        std::string blob;
    } rows[] = {
        {"2048 bits", rsaPrivateDer(k2048.get()), 0, privateKeyBlobOf(k2048.get(), 65537)},
        {"2048 bits wrapped", rsaPkcs8Der(k2048.get()), 0, privateKeyBlobOf(k2048.get(), 65537)},
        // The layout stays that of 2048 bits; a smaller key sits in it zero-extended.
        {"1024 bits", rsaPrivateDer(k1024.get()), 0, privateKeyBlobOf(k1024.get(), 65537)},
        {"exponent 3", rsaPrivateDer(k3.get()), 0, privateKeyBlobOf(k3.get(), 3)},
        {"4096 bits", rsaPrivateDer(k4096.get()), 10001, ""},
        {"component beyond its field", oversized, 10001, ""},
        {"not a key", "not a key", 10001, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string blob = "untouched";
        EXPECT_EQ(RSADerToRefForSJSM(blob, r.der), r.result);
        EXPECT_EQ(ukeytest::hexOf(blob), ukeytest::hexOf(r.result == 0 ? r.blob : std::string("untouched")));
    }
}

}  // namespace
