// Key pairs and certificate requests made in the software token, checked with the openssl
// command line and OpenSSL's request parser; the request-decoding slot.
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/rsa.h>

#include "CertManage.h"
#include "FeiTianStdUkeyMgr.h"
#include "QXCertTools.h"
#include "QXUkey.h"
#include "QXUtils.h"
#include "UkeyReqFixture.h"
#include "WinCrypt.h"
#include "skf_meth.h"

namespace {

using namespace ukeyreq;
using ukeytest::W;

class RequestTest : public UkeyReqTest {};

std::string subjectOf(const std::string& csrB64) {
    ReqPtr req = parseReq(csrB64);
    if (!req) return "<unparsed>";
    char buf[512] = {0};
    X509_NAME_oneline(X509_REQ_get_subject_name(req.get()), buf, sizeof buf);
    return buf;
}

std::string pointOf(const ECCPUBLICKEYBLOB& b) {
    return std::string(1, '\x04') + std::string(reinterpret_cast<const char*>(b.XCoordinate) + 32, 32) +
           std::string(reinterpret_cast<const char*>(b.YCoordinate) + 32, 32);
}

TEST_F(RequestTest, Sm2RequestForANewKeyPairVerifiesAndCarriesTheTokenKey) {
    freshToken();
    std::string csr = request(2, 256);
    ASSERT_FALSE(csr.empty()) << code();

    // The token was initialised: one application with one container for the key.
    EXPECT_EQ(apps(kSerial), std::vector<std::string>{"Zelmora"});
    EXPECT_EQ(containers(kSerial, "Zelmora"), std::vector<std::string>{"SM2_Container"});

    std::string out;
    EXPECT_TRUE(opensslVerifiesReq(csr, true, &out)) << out;
    EXPECT_EQ(subjectOf(csr), "/C=CN/O=QX Test/CN=Token User");

    ECCPUBLICKEYBLOB pub;
    ASSERT_TRUE(conEccPub("Zelmora", "SM2_Container", true, &pub));
    EXPECT_EQ(ukeytest::hexOf(reqKeyBits(csr)), ukeytest::hexOf(pointOf(pub)));

    // The decoding slot gives the request back with its key bits.
    Json::Value doc = decodeCsr(csr, 2);
    ASSERT_TRUE(doc.isObject()) << code();
    EXPECT_EQ(doc["csrB64"].asString(), csr);
    EXPECT_EQ(doc["pkB64"].asString(), qxtest::b64(pointOf(pub)));
    EXPECT_EQ(doc.getMemberNames().size(), 2u);
}

TEST_F(RequestTest, RsaRequestsVerifyForEveryCaAndKeySize) {
    struct Row {
        int bits;
        const wchar_t* ca;
    } rows[] = {{2048, L"SJSM"}, {2048, L"ZHUANCA"}, {1024, L"ZJCA"}, {1024, L"ZHUANCA"}};
    makeToken(kSerial);
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.bits << " " << WRX_WideCharToUtf8(r.ca));
        ASSERT_EQ(init(), 1) << code();
        ASSERT_EQ(QXUkey_SetCurrentSN(W(kSerial).c_str(), W(kUserPin).c_str(), W(kAdminPin).c_str(), nullptr), 1);
        std::string csr = request(1, r.bits, r.ca);
        ASSERT_FALSE(csr.empty()) << code();
        std::string out;
        EXPECT_TRUE(opensslVerifiesReq(csr, false, &out)) << out;

        // The request's modulus is the container's key, exponent 65537, of the asked size.
        RSAPUBLICKEYBLOB pub;
        ASSERT_TRUE(conRsaPub("Zelmora", "RSA_Container", true, &pub));
        EXPECT_EQ(pub.BitLen, static_cast<ULONG>(r.bits));
        qxtest::PKeyPtr key = reqKey(csr);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), r.bits);
        EXPECT_EQ(ukeytest::hexOf(rsaComponent(key.get(), "n")),
                  ukeytest::hexOf(std::string(reinterpret_cast<const char*>(pub.Modulus), r.bits / 8)));
        EXPECT_EQ(ukeytest::hexOf(rsaComponent(key.get(), "e")), "010001");

        Json::Value doc = decodeCsr(csr, 1);
        ASSERT_TRUE(doc.isObject()) << code();
        // The key bits are the DER RSAPublicKey, as in the request.
        EXPECT_EQ(doc["pkB64"].asString(), qxtest::b64(reqKeyBits(csr)));
    }
}

TEST_F(RequestTest, ExistingKeyPairIsReusedAndSignsTheRequest) {
    freshToken();
    std::string first = request(2, 256);
    ASSERT_FALSE(first.empty()) << code();
    qxtest::TestCert cert = certForReq(first, "5A01");
    ASSERT_EQ(QXUkey_ImportCert(1, W(cert.b64()).c_str(), L"", 0), 1) << code();

    // A request for the key pair of the container the certificate selects.
    std::wstring ctrl = W("{\"certB64\":\"" + cert.b64() + "\"}");
    ASSERT_EQ(init(), 1);
    ASSERT_EQ(QXUkey_SetCurrentSN(W(kSerial).c_str(), W(kUserPin).c_str(), W(kAdminPin).c_str(), ctrl.c_str()), 1);
    clearCalls();
    std::string again = request(2, 256, L"SJSM", 0, L"CN=Renewal,O=QX Test");
    ASSERT_FALSE(again.empty()) << code();
    auto calls = callCounts();
    EXPECT_EQ(calls["SKF_GenECCKeyPair"], 0);
    EXPECT_EQ(calls["SKF_ECCSignData"], 1);
    EXPECT_EQ(reqKeyBits(again), reqKeyBits(first));
    std::string out;
    EXPECT_TRUE(opensslVerifiesReq(again, true, &out)) << out;
    EXPECT_EQ(subjectOf(again), "/CN=Renewal/O=QX Test");
    EXPECT_EQ(containers(kSerial, "Zelmora"), std::vector<std::string>{"SM2_Container"});
}

TEST_F(RequestTest, FailureMidwayWritesNoRequest) {
    freshToken();
    ASSERT_EQ(QXUkey_SetCertInfo(2, 256, L"SJSM", 0, 0), 1);
    // The token refuses to sign after it made the key pair.
    skf().Control("{\"faults\":[{\"fn\":\"SKF_ECCSignData\",\"code\":167772161,\"count\":1}]}");
    std::vector<wchar_t> buf(8192, L'#');
    uint32_t len = static_cast<uint32_t>(buf.size());
    EXPECT_EQ(QXUkey_GenCertRequest(L"CN=x,O=y", 1, buf.data(), &len), 0);
    EXPECT_EQ(code(), skf_err_to_qx_err(SAR_FAIL, true));
    EXPECT_EQ(buf[0], L'#');
    EXPECT_NE(QXUkey_GetDetailErrorMsg().find(L"SKF_ECCSignData"), std::wstring::npos);
}

TEST_F(RequestTest, RequestCopiesOnlyIntoABufferThatHoldsIt) {
    freshToken();
    ASSERT_EQ(QXUkey_SetCertInfo(2, 256, L"SJSM", 0, 0), 1);
    std::vector<wchar_t> buf(8192, L'#');
    uint32_t len = 16;
    EXPECT_EQ(QXUkey_GenCertRequest(L"CN=x,O=y", 1, buf.data(), &len), 0);
    EXPECT_EQ(code(), 10012);
    EXPECT_EQ(buf[0], L'#');
}

TEST_F(RequestTest, PinCheckBeforeTheRequestFollowsTheControlDocument) {
    freshToken();
    std::string first = request(2, 256);
    ASSERT_FALSE(first.empty()) << code();
    qxtest::TestCert cert = certForReq(first, "5A02");
    ASSERT_EQ(QXUkey_ImportCert(1, W(cert.b64()).c_str(), L"", 0), 1) << code();
    // What the user types in the dialog: the PIN the re-initialised application gets below.
    const char* typed = "new-pin-1";
    dialogPin(typed);

    struct Row {
        const char* what;
        const char* ctrl;
        const char* storedPin;
        bool dialog;
        int result;
    } rows[] = {
        // The token is being initialised: no PIN asked; the new application takes the PIN.
        {"type 1", "{\"type\":1}", typed, false, 1},
        // The token stays as it is: a stored PIN that fails opens the dialog, whose PIN is kept.
        {"type 2", "{\"type\":2}", "wrong-pin", true, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        int before = pinDialogs();
        ASSERT_EQ(init(), 1);
        ASSERT_EQ(QXUkey_SetCurrentSN(W(kSerial).c_str(), W(r.storedPin).c_str(), W(kAdminPin).c_str(),
                                      W(r.ctrl).c_str()),
                  1);
        std::string csr = request(2, 256);
        EXPECT_EQ(!csr.empty(), r.result == 1) << code();
        EXPECT_EQ(pinDialogs() - before, r.dialog ? 1 : 0);
        std::string pin;
        ASSERT_EQ(QXUkey_GetCurUKeyPin(pin), 1);
        EXPECT_EQ(pin, r.dialog ? typed : r.storedPin);
        if (r.result == 1) {
            std::string out;
            EXPECT_TRUE(opensslVerifiesReq(csr, true, &out)) << out;
        }
        // The next row needs the token's certificate again.
        qxtest::TestCert c = certForReq(csr, std::string("5B0") + std::to_string(&r - rows));
        ASSERT_EQ(QXUkey_ImportCert(1, W(c.b64()).c_str(), L"", 0), 1) << code();
    }
    EXPECT_EQ(apps(kSerial), std::vector<std::string>{"Zelmora"});

    // A dialog that is cancelled ends the request before the token is touched.
    home.setConfig("DADAVirazA5", "PinDialog", "cancel");
    ASSERT_EQ(init(), 1);
    ASSERT_EQ(QXUkey_SetCurrentSN(W(kSerial).c_str(), L"wrong-pin", nullptr, L"{\"type\":2}"), 1);
    std::vector<std::string> before = containers(kSerial, "Zelmora");
    EXPECT_TRUE(request(2, 256).empty());
    EXPECT_EQ(code(), 10007);
    EXPECT_EQ(containers(kSerial, "Zelmora"), before);
}

TEST_F(RequestTest, TheTokensOldCertificatesLeaveTheWindowsStore) {
    setting("GMSKFName", "softskf.so");
    freshToken();
    std::string csr = request(2, 256);
    ASSERT_FALSE(csr.empty()) << code();
    qxtest::TestCert sign = certForReq(csr, "6A01");
    qxtest::TestCert enc = certFor(qxtest::makeKey(qxtest::KeyType::SM2), "6A02", false);
    ASSERT_EQ(QXUkey_ImportCert(1, W(sign.b64()).c_str(), L"", 0), 1) << code();
    importCert(kSerial, "Zelmora", kUserPin, "SM2_Container", false, enc);
    qxtest::TestCert other = certFor(qxtest::makeKey(qxtest::KeyType::SM2), "6A03");
    for (const qxtest::TestCert* c : {&sign, &enc, &other})
        ASSERT_EQ(QXWin_ImportCertWithKey("MY", c->der(), "", L"", L""), 0u);
    ASSERT_EQ(myStore().size(), 3u);

    ASSERT_EQ(init(), 1);
    ASSERT_EQ(QXUkey_SetCurrentSN(W(kSerial).c_str(), W(kUserPin).c_str(), W(kAdminPin).c_str(), nullptr), 1);
    ASSERT_FALSE(request(2, 256).empty()) << code();
    EXPECT_EQ(myStore(), std::vector<std::string>{other.der()});
    EXPECT_EQ(CCertManage::GetInstance().GetDisabledEntityCert(), 0);
}

TEST_F(RequestTest, DecodingNeedsARequestOfTheKeyType) {
    freshToken();
    std::string sm2 = request(2, 256);
    ASSERT_FALSE(sm2.empty()) << code();
    // Requests of OpenSSL's carry an empty attribute set, which this form has no room for.
    std::string dir = home.path();
    std::string opensslReq;
    ASSERT_EQ(qxtest::run("openssl req -new -newkey rsa:1024 -nodes -keyout '" + dir + "k.pem' -subj /CN=x -outform DER"
                              " -out '" + dir + "r.der' 2>/dev/null && base64 -w0 '" + dir + "r.der'",
                          &opensslReq),
              0);
    struct Row {
        const char* what;
        std::string csr;
        int keyType;
    } rows[] = {
        {"not Base64 of a request", "bm90IGEgcmVxdWVzdA==", 2},
        {"empty", "", 1},
        {"SM2 request read as RSA", sm2, 1},
        {"request with attributes", opensslReq, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_TRUE(decodeCsr(r.csr, r.keyType).isNull());
        EXPECT_EQ(code(), 10036);
    }
    // Underneath, the decoder still writes its document, with no key.
    std::string doc;
    EXPECT_EQ(DecodeCsrToJson(2, doc, "bm90IGEgcmVxdWVzdA=="), 0);
    Json::Value parsed;
    ASSERT_TRUE(WRX_ParseJson(doc, parsed));
    EXPECT_EQ(parsed["csrB64"].asString(), "bm90IGEgcmVxdWVzdA==");
    EXPECT_EQ(parsed["pkB64"].asString(), "");
    // A buffer that cannot hold the document.
    wchar_t small[8];
    uint32_t len = 8;
    EXPECT_EQ(QXUkey_DecodeCsr(W(sm2).c_str(), 2, small, &len), 0);
    EXPECT_EQ(code(), 10012);
}

}  // namespace
