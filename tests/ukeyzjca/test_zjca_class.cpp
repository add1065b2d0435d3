// Token type 1 through the QXUkey_* exports: the ZJCA token class over the CA's component and
// software tokens.
#include <gtest/gtest.h>

#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "QXUkeyBase.h"
#include "QXUtils.h"
#include "WinCom.h"
#include "ZjcaFixture.h"

using namespace zjcatest;
using ukeytest::W;

namespace {

class ZjcaClassTest : public ZjcaTest {
protected:
    // Three tokens, listed in serial order; the list walk leaves the last one current.
    void threeTokens() {
        token("ZJ03");
        token("ZJ01");
        token("ZJ02");
        ASSERT_EQ(initZjca(), 1) << code();
    }
    std::string serialOf(const qxtest::TestCert& c) { return c.serialHex(); }
};

std::string PfxB64(const qxtest::TestCert& c, const char* password) {
    PKCS12* p12 = PKCS12_create(password, "enc", c.key.get(), c.cert.get(), nullptr, 0, 0, 0, 0, 0);
    unsigned char* der = nullptr;
    int n = p12 ? i2d_PKCS12(p12, &der) : 0;
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(der);
    PKCS12_free(p12);
    return qxtest::b64(out);
}

// The node's fields by value (the record is packed).
std::string Serial(const cert_info_s& node) {
    const char* sn = node.serialNumber;
    return sn ? sn : "";
}
bool Last(const cert_info_s& node) {
    cert_info_s* next = node.next;
    return next == nullptr;
}

std::string RsaEncrypt(EVP_PKEY* key, const std::string& plain) { return qxtest::pkeyEncrypt(key, plain); }

}  // namespace

// ---------------------------------------------------------------------------------------
// The object and the serials
// ---------------------------------------------------------------------------------------
TEST_F(ZjcaClassTest, InitCreatesTheComponentsObjects) {
    ASSERT_EQ(initZjca(), 1) << code();
    EXPECT_EQ(code(), 0);
    ASSERT_NE(GetCurrentUkeyDevice(), nullptr);
    EXPECT_EQ(GetCurrentUkeyDevice()->type, QXUKEY_TYPE_ZJCA);
    QXUkey_Release();

    // Without the component nothing is made, and the detail names the enumerator.
    ASSERT_EQ(QXComRegisterServerModule((qxtest::moduleDir() + "ZJCAUkeyMgr.so").c_str(), TRUE), S_OK);
    EXPECT_EQ(initZjca(), 0);
    EXPECT_EQ(code(), 24010);
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"m_ZJCADevEnum.CoCreateInstance:0x80040154");
    EXPECT_EQ(GetCurrentUkeyDevice(), nullptr);
}

TEST_F(ZjcaClassTest, SerialListAndCurrentSerial) {
    threeTokens();
    // Nothing listed yet: no current serial.
    EXPECT_EQ(serials(1), L"");
    EXPECT_EQ(code(), 24016);
    EXPECT_EQ(serials(0), L"ZJ01;ZJ02;ZJ03");
    EXPECT_EQ(serials(1), L"ZJ03");

    // A buffer without room for the terminator receives nothing.
    std::vector<wchar_t> buf(14, L'#');
    uint32_t len = 14;
    EXPECT_EQ(QXUkey_GetSerialNum(0, buf.data(), &len), 0);
    EXPECT_EQ(code(), 10012);
    EXPECT_EQ(buf[0], L'#');
    len = 15;
    buf.resize(15);
    EXPECT_EQ(QXUkey_GetSerialNum(0, buf.data(), &len), 1);
    EXPECT_EQ(std::wstring(buf.data()), L"ZJ01;ZJ02;ZJ03");
}

TEST_F(ZjcaClassTest, NoTokensAtAll) {
    ASSERT_EQ(initZjca(), 1);
    EXPECT_EQ(serials(0), L"");
    EXPECT_EQ(code(), 24011);
}

TEST_F(ZjcaClassTest, SelectionBySerial) {
    threeTokens();
    EXPECT_EQ(QXUkey_SetCurrentSN(L"ZJ01", nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(serials(1), L"ZJ01");
    // An absent serial: 24011, and the walk leaves the device on the last token.
    EXPECT_EQ(QXUkey_SetCurrentSN(L"ZJ09", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(code(), 24011);
    EXPECT_EQ(serials(1), L"ZJ03");
    // Serials are compared exactly.
    EXPECT_EQ(QXUkey_SetCurrentSN(L"zj02", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(QXUkey_SetCurrentSN(L"ZJ02", nullptr, nullptr, nullptr), 1);
    // The request goes to the token selected.
    std::string csr = request(1, 1024);
    ASSERT_FALSE(csr.empty()) << code();
    EXPECT_EQ(containers("ZJ02", kApp).size(), 1u);
    EXPECT_TRUE(containers("ZJ01", kApp).empty());
    EXPECT_TRUE(containers("ZJ03", kApp).empty());
}

TEST_F(ZjcaClassTest, SetCertInfoRules) {
    ASSERT_EQ(initZjca(), 1);
    struct Row {
        int keyType, bits, result;
        long code;
    };
    const Row rows[] = {{1, 1024, 1, 0}, {1, 2048, 1, 0}, {2, 256, 1, 0}, {1, 4096, 0, 0},
                        {2, 2048, 0, 0}, {3, 256, 0, 10001}, {0, 1024, 0, 10001}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.keyType) + "/" + std::to_string(r.bits));
        EXPECT_EQ(QXUkey_SetCertInfo(r.keyType, r.bits, L"any CA", 7, 8), r.result);
        EXPECT_EQ(code(), r.code);
    }
}

// ---------------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------------
TEST_F(ZjcaClassTest, RequestsVerifyWithOpenssl) {
    token("ZJ01");
    ASSERT_EQ(initZjca(), 1);
    // Before a token is chosen there is no request.
    std::vector<wchar_t> buf(8192);
    uint32_t len = 8192;
    EXPECT_EQ(QXUkey_GenCertRequest(L"CN=x", 1, buf.data(), &len), 0);
    EXPECT_EQ(code(), 24016);
    ASSERT_EQ(serials(0), L"ZJ01");

    struct Row {
        int keyType, bits;
        bool sm2;
    };
    for (const Row& r : {Row{1, 2048, false}, Row{1, 1024, false}, Row{2, 256, true}}) {
        SCOPED_TRACE(r.keyType * 10000 + r.bits);
        std::string csr = request(r.keyType, r.bits, L"", 1, L"C=CN, O=QX Test\\, Ltd, CN=Token User");
        ASSERT_FALSE(csr.empty()) << code() << " " << WRX_WideCharToUtf8(QXUkey_GetDetailErrorMsg());
        std::string out;
        EXPECT_TRUE(ukeyreq::opensslVerifiesReq(csr, r.sm2, &out)) << out;
        ukeyreq::ReqPtr req = ukeyreq::parseReq(csr);
        ASSERT_TRUE(req);
        char name[256];
        X509_NAME_oneline(X509_REQ_get_subject_name(req.get()), name, sizeof name);
        EXPECT_STREQ(name, "/C=CN/O=QX Test, Ltd/CN=Token User");
        qxtest::PKeyPtr key = ukeyreq::reqKey(csr);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), r.bits);
    }
    // Each request made its key pair in a container of its own.
    EXPECT_EQ(containers("ZJ01", kApp).size(), 3u);
}

TEST_F(ZjcaClassTest, PendingKeyPairServesAgainWithoutTheGenerateFlag) {
    token("ZJ01");
    ASSERT_EQ(initZjca(), 1);
    ASSERT_EQ(serials(0), L"ZJ01");
    std::string first = request(1, 1024, L"", 0);
    std::string again = request(1, 1024, L"", 0);
    std::string fresh = request(1, 1024, L"", 1);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(ukeyreq::reqKeyBits(first), ukeyreq::reqKeyBits(again));
    EXPECT_NE(ukeyreq::reqKeyBits(first), ukeyreq::reqKeyBits(fresh));
    EXPECT_EQ(containers("ZJ01", kApp).size(), 2u);
    // A key pair that has its certificate is not pending.
    importCert("ZJ01", kApp, ukeyreq::kUserPin, containers("ZJ01", kApp)[0], true,
               rsaCertFor(ukeyreq::reqKey(first), "0A01"));
    importCert("ZJ01", kApp, ukeyreq::kUserPin, containers("ZJ01", kApp)[1], true,
               rsaCertFor(ukeyreq::reqKey(fresh), "0A02"));
    std::string third = request(1, 1024, L"", 0);
    EXPECT_NE(ukeyreq::reqKeyBits(third), ukeyreq::reqKeyBits(first));
    EXPECT_EQ(containers("ZJ01", kApp).size(), 3u);
}

TEST_F(ZjcaClassTest, RequestFailuresReportTheComponentsResult) {
    token("ZJ01");
    ASSERT_EQ(initZjca(), 1);
    ASSERT_EQ(serials(0), L"ZJ01");
    // The token refuses to make the key pair.
    fault("SKF_GenRSAKeyPair", SAR_FAIL);
    EXPECT_EQ(request(1, 2048, L"", 1, L"C=CN, CN=Holder"), "");
    EXPECT_EQ(code(), 24019);
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"m_ZJCADev->GenCertRequest(1,1,2048,C=CN, CN=Holder):0x8a000001");
    // Nothing half-made stays on the token.
    EXPECT_TRUE(containers("ZJ01", kApp).empty());

    // A subject that is no name.
    EXPECT_EQ(request(1, 2048, L"", 1, L"no name here"), "");
    EXPECT_EQ(code(), 24019);

    // Without a user PIN the component cannot log in.
    home.setConfig("ZJCA", "UserPin", ukeyreq::kUserPin);   // in the clear: not used
    EXPECT_EQ(request(1, 2048, L"", 1, L"C=CN, CN=Holder"), "");
    EXPECT_EQ(code(), 24019);
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"m_ZJCADev->GenCertRequest(1,1,2048,C=CN, CN=Holder):0x8a00002d");
    EXPECT_FALSE(logHolds(ukeyreq::kUserPin));
}

TEST_F(ZjcaClassTest, RequestBufferMustHoldTheTerminator) {
    token("ZJ01");
    ASSERT_EQ(initZjca(), 1);
    ASSERT_EQ(serials(0), L"ZJ01");
    ASSERT_EQ(QXUkey_SetCertInfo(1, 1024, nullptr, 0, 0), 1);
    std::vector<wchar_t> buf(8192, L'#');
    uint32_t len = 8192;
    ASSERT_EQ(QXUkey_GenCertRequest(L"CN=a", 1, buf.data(), &len), 1);
    size_t n = std::wstring(buf.data()).size();
    EXPECT_EQ(len, n + 1);
    std::fill(buf.begin(), buf.end(), L'#');
    len = static_cast<uint32_t>(n);
    EXPECT_EQ(QXUkey_GenCertRequest(L"CN=a", 0, buf.data(), &len), 0);
    EXPECT_EQ(code(), 10012);
    EXPECT_EQ(buf[0], L'#');
}

// ---------------------------------------------------------------------------------------
// Decoding requests
// ---------------------------------------------------------------------------------------
TEST_F(ZjcaClassTest, DecodeCsrGivesTheRequestAndItsKey) {
    token("ZJ01");
    ASSERT_EQ(initZjca(), 1);
    ASSERT_EQ(serials(0), L"ZJ01");
    std::string csr = request(1, 1024);
    ASSERT_FALSE(csr.empty());
    Json::Value doc = decodeCsr(csr, 2);   // the key type is not read
    ASSERT_TRUE(doc.isObject());
    EXPECT_EQ(doc["csrB64"].asString(), csr);
    EXPECT_EQ(qxtest::unb64(doc["pkB64"].asString()), ukeyreq::reqKeyBits(csr));

    // Text that is no request: 10036, and still the document with an empty key.
    std::vector<wchar_t> buf(256, L'\0');
    uint32_t len = 256;
    EXPECT_EQ(QXUkey_DecodeCsr(L"bm90IGEgcmVxdWVzdA==", 1, buf.data(), &len), 0);
    EXPECT_EQ(code(), 10036);
    EXPECT_EQ(std::wstring(buf.data()), L"{\"csrB64\":\"bm90IGEgcmVxdWVzdA==\",\"pkB64\":\"\"}");
    len = 10;
    EXPECT_EQ(QXUkey_DecodeCsr(L"%%%", 1, buf.data(), &len), 0);
    EXPECT_EQ(code(), 10012);
}

// ---------------------------------------------------------------------------------------
// Imports
// ---------------------------------------------------------------------------------------
TEST_F(ZjcaClassTest, ImportCertGoesToTheContainerOfItsKey) {
    token("ZJ01");
    qxtest::PKeyPtr key = keyContainer("ZJ01", "Con1", false);
    ASSERT_EQ(initZjca(), 1);
    ASSERT_EQ(serials(0), L"ZJ01");
    ASSERT_EQ(QXUkey_SetCertInfo(1, 1024, nullptr, 0, 0), 1);
    qxtest::TestCert cert = rsaCertFor(key, "0B01");
    EXPECT_EQ(QXUkey_ImportCert(1, W(cert.b64()).c_str(), nullptr, 1), 1) << code();
    EXPECT_EQ(tokenCerts("ZJ01"), (std::vector<std::string>{cert.der()}));

    // A certificate for a key the token does not hold.
    qxtest::TestCert foreign = rsaCertFor(ukeyreq::rsaKey(1024), "0B02");
    EXPECT_EQ(QXUkey_ImportCert(1, W(foreign.b64()).c_str(), L"", 0), 0);
    EXPECT_EQ(code(), 24021);
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"m_ZJCADev->ImportCert(1,1,...):0x80090015");
    // Not a certificate at all.
    EXPECT_EQ(QXUkey_ImportCert(0, L"AAAA", nullptr, 0), 0);
    EXPECT_EQ(code(), 24021);
    EXPECT_EQ(tokenCerts("ZJ01").size(), 1u);
}

TEST_F(ZjcaClassTest, PfxImportStoresTheKeyPairAndKeepsThePasswordOut) {
    token("ZJ01");
    keyContainer("ZJ01", "Con1", true, "0C01");
    ASSERT_EQ(initZjca(), 1);
    ASSERT_EQ(serials(0), L"ZJ01");
    ASSERT_EQ(QXUkey_SetCertInfo(1, 1024, nullptr, 0, 0), 1);
    qxtest::TestCert enc = rsaCertFor(ukeyreq::rsaKey(1024), "0C02", false);
    enc.key = qxtest::PKeyPtr(EVP_PKEY_dup(enc.key.get()), EVP_PKEY_free);
    const char* password = "pfx-Secret-8642";
    std::string pfx = PfxB64(enc, password);
    ASSERT_FALSE(pfx.empty());

    EXPECT_EQ(QXUkey_ImportCert(0, W(pfx).c_str(), L"wrong-password", 0), 0);
    EXPECT_EQ(code(), 24021);
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"m_ZJCADev->ImportPfxCert(1,0,...,...):0x80070056");

    ASSERT_EQ(QXUkey_ImportCert(0, W(pfx).c_str(), W(password).c_str(), 0), 1) << code();
    EXPECT_EQ(containerCert("ZJ01", "Con1", false), enc.der());
    // The key pair is in the token: it opens what was enciphered to the certificate.
    EXPECT_EQ(tokenRsaDecrypt("ZJ01", "Con1", RsaEncrypt(enc.key.get(), "for the token")), "for the token");
    // A signing key never enters the token from outside.
    EXPECT_EQ(QXUkey_ImportCert(1, W(pfx).c_str(), W(password).c_str(), 0), 0);
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"m_ZJCADev->ImportPfxCert(1,1,...,...):0x80090029");
    EXPECT_FALSE(logHolds(password));
    EXPECT_EQ(QXUkey_GetDetailErrorMsg().find(W(password)), std::wstring::npos);
}

TEST_F(ZjcaClassTest, EscrowedKeyPairsByTheirSymmetricAlgorithm) {
    token("ZJ01");
    qxtest::PKeyPtr signKey = keyContainer("ZJ01", "Con1", true, "0D01");
    ASSERT_EQ(initZjca(), 1);
    ASSERT_EQ(serials(0), L"ZJ01");
    ASSERT_EQ(QXUkey_SetCertInfo(1, 1024, nullptr, 0, 0), 1);
    struct Row {
        const wchar_t* oid;
        int symAlg;
    };
    for (const Row& r : {Row{L"1.3.14.3.2.7", ZJCA_SYM_DES}, Row{L"1.2.840.113549.3.7", ZJCA_SYM_3DES}}) {
        SCOPED_TRACE(r.symAlg);
        qxtest::PKeyPtr encKey = ukeyreq::rsaKey(1024);
        Escrow e = escrow(signKey.get(), encKey.get(), r.symAlg);
        // The IV travels as the fifth text; the export's own IV is not read by this class.
        ASSERT_EQ(QXUkey_ImportKeyPair(W(e.encKeyData).c_str(), r.oid, W(e.encSymKey).c_str(), nullptr,
                                       W(e.iv).c_str()),
                  1)
            << code() << " " << WRX_WideCharToUtf8(QXUkey_GetDetailErrorMsg());
        qxtest::PKeyPtr held = encKeyOf("ZJ01", "Con1");
        ASSERT_TRUE(held);
        EXPECT_EQ(EVP_PKEY_eq(held.get(), encKey.get()), 1);
    }
    qxtest::PKeyPtr encKey = ukeyreq::rsaKey(1024);
    Escrow e = escrow(signKey.get(), encKey.get());
    // SM1 reaches the component, which has no SM1.
    EXPECT_EQ(QXUkey_ImportKeyPair(W(e.encKeyData).c_str(), L"1.2.156.10197.1.102", W(e.encSymKey).c_str(), nullptr,
                                   W(e.iv).c_str()),
              0);
    EXPECT_EQ(code(), 24020);
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"m_ZJCADev->ImportKeyPair(1,...,16,...,...):0x80090008");
    // Algorithms this class does not pass on.
    EXPECT_EQ(QXUkey_ImportKeyPair(W(e.encKeyData).c_str(), L"2.16.840.1.101.3.4.1.2", W(e.encSymKey).c_str(),
                                   L"AAAAAAAAAAAAAAAAAAAAAA==", L""),
              0);
    EXPECT_EQ(code(), 10001);
    EXPECT_EQ(QXUkey_ImportKeyPair(W(e.encKeyData).c_str(), L"", W(e.encSymKey).c_str(), nullptr, L""), 0);
    EXPECT_EQ(code(), 10001);
    // A session key enciphered to another key does not open.
    Escrow other = escrow(ukeyreq::rsaKey(1024).get(), encKey.get());
    EXPECT_EQ(QXUkey_ImportKeyPair(W(other.encKeyData).c_str(), L"1.2.840.113549.3.7", W(other.encSymKey).c_str(),
                                   nullptr, W(other.iv).c_str()),
              0);
    EXPECT_EQ(code(), 24020);
}

TEST_F(ZjcaClassTest, DualCertImportWithTheEscrowedKeyPair) {
    token("ZJ01");
    ASSERT_EQ(initZjca(), 1);
    ASSERT_EQ(serials(0), L"ZJ01");
    std::string csr = request(1, 1024);
    ASSERT_FALSE(csr.empty());
    qxtest::PKeyPtr signKey = ukeyreq::reqKey(csr);
    qxtest::TestCert sign = rsaCertFor(signKey, "0E01");
    qxtest::TestCert enc = rsaCertFor(ukeyreq::rsaKey(1024), "0E02", false);
    qxtest::TestCert wrongEnc = rsaCertFor(ukeyreq::rsaKey(1024), "0E03", false);
    std::string escrowJson = escrow(signKey.get(), enc.key.get()).json();

    // An encryption certificate that is not the escrowed key's: nothing is written.
    EXPECT_EQ(QXUkey_ImportDualCert(1, W(sign.b64()).c_str(), W(wrongEnc.b64()).c_str(), W(escrowJson).c_str()), 0);
    EXPECT_EQ(code(), 24021);
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"m_ZJCADev->ImportDualCert(1,...,...):0x80090003");
    EXPECT_TRUE(tokenCerts("ZJ01").empty());
    // A signing certificate for no key of the token.
    qxtest::TestCert foreign = rsaCertFor(ukeyreq::rsaKey(1024), "0E04");
    EXPECT_EQ(QXUkey_ImportDualCert(1, W(foreign.b64()).c_str(), W(enc.b64()).c_str(), W(escrowJson).c_str()), 0);
    EXPECT_TRUE(tokenCerts("ZJ01").empty());

    ASSERT_EQ(QXUkey_ImportDualCert(1, W(sign.b64()).c_str(), W(enc.b64()).c_str(), W(escrowJson).c_str()), 1)
        << code();
    EXPECT_EQ(tokenCerts("ZJ01"), (std::vector<std::string>{sign.der(), enc.der()}));
    std::string con = containers("ZJ01", kApp)[0];
    EXPECT_EQ(tokenRsaDecrypt("ZJ01", con, RsaEncrypt(enc.key.get(), "escrowed")), "escrowed");
    EXPECT_FALSE(logHolds(ukeyreq::rsaPrivateDer(enc.key.get())));
}

// ---------------------------------------------------------------------------------------
// Reading certificates
// ---------------------------------------------------------------------------------------
TEST_F(ZjcaClassTest, GetCertFillsTheListFromTheToken) {
    token("ZJ01");
    token("ZJ02");
    qxtest::PKeyPtr key = keyContainer("ZJ02", "Con1", true, "0F01");
    ASSERT_EQ(initZjca(), 1);
    ASSERT_EQ(QXUkey_SetCurrentSN(L"ZJ01", nullptr, nullptr, nullptr), 1);
    cert_info_s list;
    EXPECT_EQ(QXUkey_GetCert(&list), 0);
    EXPECT_EQ(code(), 24017);

    ASSERT_EQ(QXUkey_SetCurrentSN(L"ZJ02", nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(QXUkey_GetCert(&list), 1) << code();
    EXPECT_EQ(Serial(list), "0F01");
    EXPECT_TRUE(Last(list));
}

TEST_F(ZjcaClassTest, GetCertReportsAFailureOfTheLastStep) {
    token("ZJ01");
    keyContainer("ZJ01", "Con1", true, "1001");
    keyContainer("ZJ01", "Con2", true, "1002");
    ASSERT_EQ(initZjca(), 1);
    ASSERT_EQ(serials(0), L"ZJ01");
    // Every read of the list asks each container for its two certificates (a present one
    // twice: size, then contents), 6 calls here: the count and the first certificate go
    // through, the reads for the second fail.
    ASSERT_EQ(skf().Control("{\"faults\":[{\"fn\":\"SKF_ExportCertificate\",\"code\":167772161,\"count\":-1,"
                            "\"skip\":12}]}"),
              SAR_OK);
    cert_info_s list;
    EXPECT_EQ(QXUkey_GetCert(&list), 1);
    EXPECT_EQ(code(), 24018);
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"m_ZJCADev->get_Certificate:0x8002000b");
    EXPECT_EQ(Serial(list), "1001");
    EXPECT_TRUE(Last(list));
}

TEST_F(ZjcaClassTest, OperationsTheClassDoesNotOffer) {
    ASSERT_EQ(initZjca(), 1);
    EXPECT_EQ(QXUkey_ClearUkey(L"ZJ01"), 0);
    EXPECT_EQ(code(), 10013);
    EXPECT_EQ(QXUkey_CheckAnke(), 0);
    EXPECT_EQ(code(), 10013);
    std::string pin = "x";
    EXPECT_EQ(QXUkey_GetCurUKeyPin(pin), 0);
    EXPECT_EQ(pin, "");
}
