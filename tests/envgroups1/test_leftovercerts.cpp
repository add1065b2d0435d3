// Group 3 on the real certificate manager: ZJCA certificates left in the "MY" store without
// a token behind them, next to one that a software token holds and one of another issuer.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "CertManage.h"
#include "QXCertBase.h"
#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"
#include "SkfCertFixture.h"
#include "WinCrypt.h"

namespace {

bool addToMy(const std::string& der) {
    HCERTSTORE st = CertOpenSystemStoreW(0, L"MY");
    if (!st) return false;
    BOOL ok = CertAddEncodedCertificateToStore(st, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                               (DWORD)der.size(), CERT_STORE_ADD_NEW, nullptr);
    CertCloseStore(st, 0);
    return ok;
}

// The DER of every certificate in "MY".
std::set<std::string> myStore() {
    std::set<std::string> out;
    HCERTSTORE st = CertOpenSystemStoreW(0, L"MY");
    if (!st) return out;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(st, c)) != nullptr)
        out.emplace(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
    CertCloseStore(st, 0);
    return out;
}

class LeftoverCerts : public skfcert::SkfCertTest {
protected:
    void SetUp() override {
        SkfCertTest::SetUp();
        home.setConfig("QXCertBase", "GMSKFName", "softskf.so");
        // The token's certificates come from a ZJCA CA too; a copy sits in the store, as a
        // token's provider leaves it there.
        ca = qxtest::makeCA(qxtest::KeyType::SM2, "ZJCA SM2 CA");
        token = provision(kToken)["Con"];
        ASSERT_TRUE(addToMy(token.sign.der()));
        zjca = qxtest::makeCA(qxtest::KeyType::RSA2048, "ZJCA RSA CA");
        other = qxtest::makeCA(qxtest::KeyType::RSA2048, "Other Issuing CA");
        foreign = storeCert(other, "Foreign User", "critical,digitalSignature,nonRepudiation");
        QX_CleanCertCache();
    }
    void TearDown() override {
        QX_CleanCertCache();
        SkfCertTest::TearDown();
    }
    qxtest::TestCert storeCert(const qxtest::TestCert& issuer, const std::string& cn, const std::string& usage,
                               int64_t notBefore = 0, int64_t notAfter = 0) {
        qxtest::CertSpec spec;
        spec.subject = {{"C", "CN"}, {"O", "Env Org"}, {"CN", cn}};
        spec.keyUsage = usage;
        spec.notBefore = notBefore;
        spec.notAfter = notAfter;
        qxtest::TestCert c = qxtest::makeCert(spec, &issuer);
        EXPECT_TRUE(addToMy(c.der()));
        return c;
    }
    // A leftover pair: signing and encryption certificate of one subject and validity.
    void leftoverPair(const std::string& cn, qxtest::TestCert& sign, qxtest::TestCert& enc) {
        int64_t nb = WRX_GetCurTime() - 3600, na = WRX_GetCurTime() + 86400 * 100;
        sign = storeCert(zjca, cn, "critical,digitalSignature,nonRepudiation", nb, na);
        enc = storeCert(zjca, cn, "critical,keyEncipherment,dataEncipherment", nb, na);
    }
    Json::Value check() {
        Json::Value result(Json::arrayValue);
        EXPECT_EQ(0, QX_CheckCSPCert(QXCheckItem{"app", "3", "e3"}, result));
        EXPECT_EQ(1u, result.size());
        return result.size() ? result[0] : Json::Value();
    }
    Json::Value repair(const Json::Value& entry) {
        QXRepairItem item;
        item.groupID = "3";
        item.extInfo = "e3";
        item.checkResult = entry;
        Json::Value result(Json::arrayValue);
        EXPECT_EQ(0, QX_RepairCSPCert(item, result));
        EXPECT_EQ(1u, result.size());
        return result.size() ? result[0] : Json::Value();
    }

    const std::string kToken = "EnvTk03";
    skfcert::ConCerts token;
    qxtest::TestCert zjca, other, foreign;
};

std::vector<std::string> lines(const std::string& text) { return WRX_Split(text, "\r\n", false); }

}  // namespace

TEST_F(LeftoverCerts, NothingLeftIsFine) {
    Json::Value r = check();
    EXPECT_EQ("3", r["groupID"].asString());
    EXPECT_EQ("e3", r["extInfo"].asString());
    EXPECT_EQ(0, r["errorCode"].asInt());
    EXPECT_EQ("系统证书状态正常", r["errorMsg"].asString());
    EXPECT_EQ(r["errorMsg"], r["detailMsg"]);
    EXPECT_EQ(0, r["isSupportRepair"].asInt());
    EXPECT_FALSE(r.isMember("certList"));
    EXPECT_FALSE(r.isMember("repairTips"));
    // The check leaves SKF device-event waiting off and the certificate cache empty.
    EXPECT_EQ(1, CCertManage::GetInstance().GetDisabledWaitSKFKeyEvent());
    EXPECT_TRUE(CCertManage::GetInstance().CertBaseMap().empty());
}

TEST_F(LeftoverCerts, StoreCertificateWithoutTokenIsListed) {
    qxtest::TestCert sign, enc;
    leftoverPair("Leftover User", sign, enc);
    qxtest::TestCert lone = storeCert(zjca, "Lone User", "critical,digitalSignature");
    Json::Value r = check();
    EXPECT_EQ(32511, r["errorCode"].asInt());
    EXPECT_EQ(WRX_GetErrorMsg(32511, true), r["errorMsg"].asString());
    EXPECT_EQ(1, r["isSupportRepair"].asInt());
    const std::string tips = "疑似 ZJCA 残留证书,是否删除";
    EXPECT_EQ(tips, r["repairTips"].asString());
    ASSERT_TRUE(r["certList"].isArray());
    ASSERT_EQ(2u, r["certList"].size()) << r.toStyledString();
    std::map<std::string, Json::Value> bySerial;
    for (const auto& e : r["certList"]) bySerial[WRX_Upper(e["certSN"].asString())] = e;
    ASSERT_EQ(1u, bySerial.count(sign.serialHex()));
    ASSERT_EQ(1u, bySerial.count(lone.serialHex()));
    EXPECT_EQ(enc.serialHex(), WRX_Upper(bySerial[sign.serialHex()]["encCertSN"].asString()));
    EXPECT_EQ("Leftover User", bySerial[sign.serialHex()]["certCN"].asString());
    EXPECT_EQ("", bySerial[lone.serialHex()]["encCertSN"].asString());
    // Neither the token's certificate nor the other issuer's is listed.
    EXPECT_EQ(0u, bySerial.count(token.sign.serialHex()));
    EXPECT_EQ(0u, bySerial.count(foreign.serialHex()));

    std::vector<std::string> l = lines(r["detailMsg"].asString());
    ASSERT_EQ(4u, l.size());
    EXPECT_EQ(WRX_GetErrorMsg(32511, true), l[0]);
    EXPECT_EQ(tips, l[1]);
    std::set<std::string> details(l.begin() + 2, l.end());
    const Json::Value& s = bySerial[sign.serialHex()];
    const Json::Value& o = bySerial[lone.serialHex()];
    EXPECT_EQ(1u, details.count("证书名称:Leftover User 序列号:" + s["certSN"].asString() + " " + s["encCertSN"].asString()));
    EXPECT_EQ(1u, details.count("证书名称:Lone User 序列号:" + o["certSN"].asString()));
    EXPECT_TRUE(CCertManage::GetInstance().CertBaseMap().empty());
}

TEST_F(LeftoverCerts, RepairDeletesSigningAndEncryptionCertificateOnly) {
    qxtest::TestCert sign, enc, sign2, enc2;
    leftoverPair("Leftover User", sign, enc);
    leftoverPair("Second User", sign2, enc2);
    Json::Value entry = check();
    ASSERT_EQ(2u, entry["certList"].size());
    // The client repairs the first pair only.
    Json::Value first(Json::arrayValue);
    for (const auto& e : entry["certList"])
        if (WRX_Upper(e["certSN"].asString()) == sign.serialHex()) first.append(e);
    entry["certList"] = first;
    Json::Value r = repair(entry);
    EXPECT_EQ("3", r["groupID"].asString());
    EXPECT_EQ(0, r["errorCode"].asInt());
    EXPECT_EQ(WRX_GetErrorMsg(0, true), r["errorMsg"].asString());
    std::set<std::string> left = myStore();
    EXPECT_EQ(0u, left.count(sign.der()));
    EXPECT_EQ(0u, left.count(enc.der()));
    for (const auto* c : {&sign2, &enc2, &token.sign, &foreign}) EXPECT_EQ(1u, left.count(c->der()));
    EXPECT_TRUE(CCertManage::GetInstance().CertBaseMap().empty());
    // The second pair is still found; the first is gone.
    Json::Value again = check();
    ASSERT_EQ(1u, again["certList"].size());
    EXPECT_EQ(sign2.serialHex(), WRX_Upper(again["certList"][0]["certSN"].asString()));
}

// The list comes back from the client: serials that are no leftover now are not deleted,
// not the token's certificate, not another issuer's, not a pair already gone.
TEST_F(LeftoverCerts, RepairDeletesNothingTheCheckWouldNotList) {
    qxtest::TestCert sign, enc;
    leftoverPair("Leftover User", sign, enc);
    std::set<std::string> before = myStore();
    struct Case {
        const char* what;
        std::string certSN, encCertSN;
    } cases[] = {
        {"the token's certificate", token.sign.serialHex(), token.enc.serialHex()},
        {"another issuer's", foreign.serialHex(), ""},
        {"an encryption certificate as the signing one", enc.serialHex(), ""},
        {"a leftover's serial as another's encryption certificate", "", sign.serialHex()},
        {"unknown", "0A0B", "0C"},
    };
    for (const auto& c : cases) {
        Json::Value entry(Json::objectValue);
        entry["groupID"] = "3";
        entry["isSupportRepair"] = 1;
        Json::Value e(Json::objectValue);
        e["certSN"] = c.certSN;
        e["encCertSN"] = c.encCertSN;
        entry["certList"].append(e);
        EXPECT_EQ(0, repair(entry)["errorCode"].asInt()) << c.what;
        EXPECT_EQ(before, myStore()) << c.what;
    }
}

TEST_F(LeftoverCerts, RepairNotOfferedOrWithoutListDeletesNothing) {
    qxtest::TestCert sign, enc;
    leftoverPair("Leftover User", sign, enc);
    Json::Value found = check();
    std::set<std::string> before = myStore();
    const char* variants[] = {"isSupportRepair 0", "isSupportRepair text", "no list", "empty list", "list of junk"};
    for (const char* v : variants) {
        Json::Value entry = found;
        std::string what = v;
        if (what == "isSupportRepair 0") entry["isSupportRepair"] = 0;
        if (what == "isSupportRepair text") entry["isSupportRepair"] = "1";
        if (what == "no list") entry.removeMember("certList");
        if (what == "empty list") entry["certList"] = Json::Value(Json::arrayValue);
        if (what == "list of junk") {
            entry["certList"] = Json::Value(Json::arrayValue);
            entry["certList"].append(7);
            entry["certList"].append("x");
            entry["certList"].append(Json::Value(Json::arrayValue));
        }
        EXPECT_EQ(0, repair(entry)["errorCode"].asInt()) << v;
        EXPECT_EQ(before, myStore()) << v;
    }
}
