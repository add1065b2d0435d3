#include "ZjcaFixture.h"

#include <cstring>

#include <openssl/rsa.h>

#include "QXUtils.h"
#include "WinCom.h"

namespace zjcatest {

const char* kApp = "ZJCA";

namespace {

std::vector<std::string> names(const std::string& multi) { return WRX_Split(multi, std::string(1, '\0'), true); }

}  // namespace

void ZjcaTest::SetUp() {
    ukeyreq::UkeyReqTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(QXComRegisterServerModule((qxtest::moduleDir() + "ZJCAUkeyMgr.so").c_str(), FALSE), S_OK);
    home.setConfig("ZJCA", "UserPin", WRX_EncryptConfigInfo(ukeyreq::kUserPin));
}

void ZjcaTest::token(const std::string& serial) {
    makeToken(serial);
    makeApp(serial, kApp, ukeyreq::kAdminPin, ukeyreq::kUserPin);
}

std::wstring ZjcaTest::serials(int currentOnly) {
    std::vector<wchar_t> buf(1024, L'\0');
    uint32_t len = static_cast<uint32_t>(buf.size());
    if (QXUkey_GetSerialNum(currentOnly, buf.data(), &len) != 1) return std::wstring();
    return buf.data();
}

qxtest::PKeyPtr ZjcaTest::keyContainer(const std::string& serial, const std::string& con, bool withCert,
                                       const std::string& certSerialHex) {
    qxtest::PKeyPtr pub;
    makeKeyContainer(serial, kApp, ukeyreq::kUserPin, con, 1, &pub);
    if (withCert && pub) importCert(serial, kApp, ukeyreq::kUserPin, con, true, rsaCertFor(pub, certSerialHex, true));
    return pub;
}

std::string ZjcaTest::Escrow::json() const {
    Json::Value doc(Json::objectValue);
    doc["symAlg"] = symAlg;
    doc["encSymKey"] = encSymKey;
    doc["encKeyData"] = encKeyData;
    doc["iv"] = iv;
    return WRX_JsonWrite(doc);
}

ZjcaTest::Escrow ZjcaTest::escrow(EVP_PKEY* toKey, EVP_PKEY* encKey, int symAlg) {
    Escrow e;
    e.symAlg = symAlg;
    bool des = symAlg == ZJCA_SYM_DES;
    std::string key = ukeyreq::randomBytes(des ? 8 : 24), iv = ukeyreq::randomBytes(8);
    // Single DES lives in the legacy provider: enciphered through the utility library.
    QXEncDecCTX ctx;
    ctx.alg = des ? QX_ALG_DES : QX_ALG_3DES;
    ctx.mode = QX_MODE_CBC;
    std::string data = des ? WRX_EncryptData(ukeyreq::rsaPrivateDer(encKey), key, iv, ctx)
                           : ukeyreq::cipherRun(EVP_des_ede3_cbc(), key, iv, ukeyreq::rsaPrivateDer(encKey), true);
    e.encKeyData = qxtest::b64(data);
    e.encSymKey = ukeytest::rsaEncryptB64(toKey, key);
    e.iv = qxtest::b64(iv);
    return e;
}

std::string ZjcaTest::sm2Envelope(EVP_PKEY* toKey, EVP_PKEY* encKey) {
    ENVELOPEDKEYBLOB b;
    std::memset(&b, 0, sizeof b);
    b.Version = 1;
    b.ulSymmAlgID = SGD_SM4_ECB;
    b.ulBits = 256;
    std::string session = ukeyreq::randomBytes(16);
    std::string encD = ukeyreq::cipherRun(EVP_sm4_ecb(), session, "", qxtest::sm2PrivateScalar(encKey), true, false);
    std::memcpy(b.cbEncryptedPriKey + 32, encD.data(), 32);
    std::string point = qxtest::sm2PublicPoint(encKey);
    b.PubKey.BitLen = 256;
    std::memcpy(b.PubKey.XCoordinate + 32, point.data() + 1, 32);
    std::memcpy(b.PubKey.YCoordinate + 32, point.data() + 33, 32);
    std::string cipher = ukeyreq::sm2EncryptBlob(toKey, session);   // an ECCCIPHERBLOB with 16 cipher bytes
    std::memcpy(&b.ECCCipherBlob, cipher.data(), std::min(cipher.size(), sizeof b.ECCCipherBlob));
    return qxtest::b64(std::string(reinterpret_cast<const char*>(&b), sizeof b));
}

std::vector<std::string> ZjcaTest::tokenCerts(const std::string& serial) {
    std::vector<std::string> out;
    ukeytest::OpenedToken o(skf());
    if (!o.open(serial, kApp)) return out;
    char buf[4096] = {0};
    ULONG size = sizeof buf - 2;
    if (o.a.SKF_EnumContainer(o.app, buf, &size) != SAR_OK) return out;
    for (const std::string& n : names(std::string(buf, size))) {
        HCONTAINER h = nullptr;
        if (o.a.SKF_OpenContainer(o.app, n.c_str(), &h) != SAR_OK) continue;
        for (BOOL sign : {TRUE, FALSE}) {
            BYTE der[8192];
            ULONG len = sizeof der;
            if (o.a.SKF_ExportCertificate(h, sign, der, &len) == SAR_OK) out.emplace_back(reinterpret_cast<char*>(der), len);
        }
        o.a.SKF_CloseContainer(h);
    }
    return out;
}

std::string ZjcaTest::containerCert(const std::string& serial, const std::string& con, bool sign) {
    ukeytest::OpenedToken o(skf());
    if (!o.open(serial, kApp, con)) return std::string();
    BYTE der[8192];
    ULONG len = sizeof der;
    if (o.a.SKF_ExportCertificate(o.con, sign ? TRUE : FALSE, der, &len) != SAR_OK) return std::string();
    return std::string(reinterpret_cast<char*>(der), len);
}

qxtest::PKeyPtr ZjcaTest::encKeyOf(const std::string& serial, const std::string& con) {
    ukeytest::OpenedToken o(skf());
    if (!o.open(serial, kApp, con)) return nullptr;
    RSAPUBLICKEYBLOB blob;
    ULONG len = sizeof blob;
    if (o.a.SKF_ExportPublicKey(o.con, FALSE, reinterpret_cast<BYTE*>(&blob), &len) != SAR_OK) return nullptr;
    return qxtest::PKeyPtr(skftest::rsaKeyFromBlob(blob), EVP_PKEY_free);
}

std::string ZjcaTest::tokenRsaDecrypt(const std::string& serial, const std::string& con, const std::string& cipher) {
    ukeytest::OpenedToken o(skf());
    if (!o.open(serial, kApp, con, ukeyreq::kUserPin)) return std::string();
    BYTE out[512];
    ULONG len = sizeof out;
    const ULONG kExchange = 1;
    if (o.a.SKF_RSADecrypt(o.con, kExchange, reinterpret_cast<const BYTE*>(cipher.data()),
                           static_cast<ULONG>(cipher.size()), out, &len) != SAR_OK)
        return std::string();
    return std::string(reinterpret_cast<char*>(out), len);
}

void ZjcaTest::fault(const std::string& fn, unsigned code, int count) {
    std::string json = "{\"faults\":[{\"fn\":\"" + fn + "\",\"code\":" + std::to_string(code) +
                       ",\"count\":" + std::to_string(count) + "}]}";
    ASSERT_EQ(skf().Control(json.c_str()), SAR_OK);
}

}  // namespace zjcatest
