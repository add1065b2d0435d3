// Signing-record upload: the record that reaches a local certificate service, the switch
// that turns uploading on, and the server library's codes.
#include <string>

#include <openssl/evp.h>

#include "QXCertTips.h"
#include "QXUploadRecord.h"
#include "TipsTestSupport.h"

using namespace tipstest;

namespace {

// Both the default signature sent by upload() and the signValueB64 that expectedRecord() expects,
// so the two agree only through this constant.
const char* kSignValue = "c2lnbmF0dXJl";

// Digest computed with OpenSSL directly, independently of the library's own helpers.
std::string digestB64(const std::string& data, const EVP_MD* md) {
    // Room for the longest digest EVP knows. EVP_Digest sets len to the real size, 20 bytes for
    // SHA-1 and 32 for SM3 or SHA-256, and only those bytes are encoded.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, md, nullptr), 1);
    return qxtest::b64(std::string((const char*)out, len));
}

// Gives each test a cleared switch, the setting at "1" and a server that answers errCode 0. An
// upload therefore returns 0 unless the test changes one of these first.
class UploadTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // The switch is remembered for the whole process once it has been read. Without this reset
        // a test would run with the answer an earlier test left behind.
        QXUploadRecordResetForTest();
        home.setConfig("QXCertBase", "IsUploadRecord", "1");
        server.reply(qxserver::kPathSignRecord, 200, "{\"errCode\":0,\"msg\":\"\"}");
    }
    void TearDown() override {
        // Clears the remembered switch again, so that it does not reach tests that use another
        // fixture in the same process.
        QXUploadRecordResetForTest();
        ServiceTest::TearDown();
    }

    // Requests add up over a test, so the size checks below count every upload since SetUp, and
    // the last element is the newest one.
    std::vector<Json::Value> uploads() { return bodiesTo(qxserver::kPathSignRecord); }

    // The record of the last upload.
    Json::Value lastRecord() {
        std::vector<Json::Value> u = uploads();
        // back() on an empty vector is undefined, so a missing upload is reported as a test
        // failure and a null value is returned in its place.
        if (u.empty()) {
            ADD_FAILURE() << "nothing uploaded";
            return Json::Value();
        }
        // The record travels inside an outer object beside its type. Json comparison includes the
        // value type, so the string "1" would not pass for the number 1.
        EXPECT_EQ(u.back()["recordType"], Json::Value(1));
        return u.back()["record"];
    }

    // The defaults describe a successful QX_SignData call with a signature but no seal, file name
    // or error. A test spells out only the arguments it is about.
    int upload(const std::string& certSN, const std::string& certB64, const std::string& dataB64,
               const std::string& signValue = kSignValue, const char* function = "QX_SignData",
               const std::string& sealID = "", const std::string& fileName = "", long errorCode = 0,
               const std::string& errorMsg = "") {
        return QX_UploadRecordSign(certSN, certB64, dataB64, signValue, function, sealID, fileName, errorCode,
                                   errorMsg);
    }
};

// Builds the whole record that the defaults of upload() lead to. Comparing complete Json values
// also catches members that should be absent, such as sealID or errorCode.
Json::Value expectedRecord(const std::string& certSN, const std::string& certCN, const std::string& certB64,
                           const std::string& hashOid, const std::string& hashB64) {
    Json::Value signData(Json::objectValue);
    signData["hashB64"] = hashB64;
    signData["signValueB64"] = kSignValue;
    Json::Value rec(Json::objectValue);
    rec["signRecord"]["certSN"] = certSN;
    rec["signRecord"]["certCN"] = certCN;
    rec["signRecord"]["certB64"] = certB64;
    rec["signRecord"]["hashOID"] = hashOid;
    // signData is an array in the record, here with one object for the one signature.
    rec["signRecord"]["signData"].append(signData);
    rec["extendData"]["FunctionName"] = "QX_SignData";
    return rec;
}

TEST_F(UploadTest, RecordNamesTheDigestOfTheCertificatesAlgorithm) {
    struct Case {
        const char* name;
        bool withCert;
        qxtest::KeyType key;
        const char* issuerDigest;
        const char* hashOid;
        const EVP_MD* md;
    };
    // The certificate's signature algorithm selects both the digest and the hashOID. The SM2 row
    // expects the OID of SM3 itself, while the other rows expect a signature algorithm's OID. The
    // ECDSA row shares its OID with RSA and SHA-256, so hashOID does not tell the key type. With
    // no certificate the record falls back to SHA-256.
    const Case cases[] = {
        {"SM2 with SM3", true, qxtest::KeyType::SM2, "", "1.2.156.10197.1.401", EVP_sm3()},
        {"RSA with SHA-256", true, qxtest::KeyType::RSA2048, "SHA256", "1.2.840.113549.1.1.11", EVP_sha256()},
        {"RSA with SHA-1", true, qxtest::KeyType::RSA2048, "SHA1", "1.2.840.113549.1.1.5", EVP_sha1()},
        {"ECDSA with SHA-256", true, qxtest::KeyType::EC_P256, "SHA256", "1.2.840.113549.1.1.11", EVP_sha256()},
        {"no certificate", false, qxtest::KeyType::RSA2048, "", "1.2.840.113549.1.1.11", EVP_sha256()},
    };
    const std::string data = "the signed document\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A field without a value is sent as the text "NULL", not as an empty string or a JSON
        // null.
        std::string sn = "NULL", cn = "NULL", cert = "NULL";
        if (c.withCert) {
            qxtest::CertSpec spec;
            spec.keyType = c.key;
            spec.signDigest = c.issuerDigest;
            spec.subject = {{"C", "CN"}, {"CN", std::string("Signer ") + c.name}};
            qxtest::TestCert tc = qxtest::makeCert(spec);
            sn = tc.serialHex();
            cn = std::string("Signer ") + c.name;
            cert = tc.b64();
        }
        // The row without a certificate passes empty strings here, while the expected record holds
        // "NULL" in those places.
        ASSERT_EQ(upload(c.withCert ? sn : "", c.withCert ? cert : "", qxtest::b64(data)), 0);
        EXPECT_EQ(lastRecord(), expectedRecord(sn, cn, cert, c.hashOid, digestB64(data, c.md)))
            << lastRecord().toStyledString();
    }
    EXPECT_EQ(uploads().size(), 5u);
}

TEST_F(UploadTest, OptionalMembersAppearOnlyWhenGiven) {
    qxtest::TestCert cert = certEndingIn(365, qxtest::KeyType::RSA2048, "Upload User");

    // The empty data and signature become "NULL". The serial stays "NULL" too, although the
    // certificate that is passed has one: only the name is taken from it.
    ASSERT_EQ(upload("", cert.b64(), "", "", "QX_SignData", "SEAL-1", "contract.pdf", 0, "ignored"), 0);
    Json::Value rec = lastRecord();
    EXPECT_EQ(rec["signRecord"]["certSN"].asString(), "NULL");
    EXPECT_EQ(rec["signRecord"]["certCN"].asString(), "Upload User");
    Json::Value item = rec["signRecord"]["signData"][0];
    EXPECT_EQ(item["hashB64"].asString(), "NULL");
    EXPECT_EQ(item["signValueB64"].asString(), "NULL");
    EXPECT_EQ(item["sealID"].asString(), "SEAL-1");
    EXPECT_EQ(item["fileName"].asString(), "contract.pdf");
    // Comparing all of extendData shows that error code 0 drops both error members, even though
    // the call passed the message "ignored".
    Json::Value onlyName(Json::objectValue);
    onlyName["FunctionName"] = "QX_SignData";
    EXPECT_EQ(rec["extendData"], onlyName);

    // Data that does not decode as Base64 is not hashed but goes into hashB64 unchanged. A null
    // function name becomes an empty string, and the nonzero code brings in errorCode together
    // with errorMsg.
    ASSERT_EQ(upload("", cert.b64(), "not Base64 text!", kSignValue, nullptr, "", "", 25136, "wrong PIN"), 0);
    rec = lastRecord();
    item = rec["signRecord"]["signData"][0];
    EXPECT_EQ(item["hashB64"].asString(), "not Base64 text!");
    EXPECT_FALSE(item.isMember("sealID"));
    EXPECT_FALSE(item.isMember("fileName"));
    Json::Value failure(Json::objectValue);
    failure["FunctionName"] = "";
    failure["errorCode"] = 25136;
    failure["errorMsg"] = "wrong PIN";
    EXPECT_EQ(rec["extendData"], failure);
}

TEST_F(UploadTest, CertificateComesFromTheManagersObject) {
    qxtest::TestCert cert = certEndingIn(365, qxtest::KeyType::RSA2048, "Filed Signer");
    // Only the serial is passed to the upload that follows. The certificate text and the signer's
    // name in its record have to come from the device added here.
    addDevice({cert});
    ASSERT_EQ(upload(cert.serialHex(), "", qxtest::b64("abc")), 0);
    Json::Value sr = lastRecord()["signRecord"];
    EXPECT_EQ(sr["certSN"].asString(), cert.serialHex());
    EXPECT_EQ(sr["certB64"].asString(), cert.b64());
    EXPECT_EQ(sr["certCN"].asString(), "Filed Signer");

    // An unknown serial does not stop the upload. The record keeps the serial as given, fills the
    // certificate fields with "NULL" and uses the SHA-256 default.
    ASSERT_EQ(upload("0BADBAD0", "", qxtest::b64("abc")), 0);
    sr = lastRecord()["signRecord"];
    EXPECT_EQ(sr["certSN"].asString(), "0BADBAD0");
    EXPECT_EQ(sr["certB64"].asString(), "NULL");
    EXPECT_EQ(sr["certCN"].asString(), "NULL");
    EXPECT_EQ(sr["hashOID"].asString(), "1.2.840.113549.1.1.11");
}

TEST_F(UploadTest, SwitchIsReadAgainOnlyWhileItCannotBeRead) {
    QXUploadRecordResetForTest();
    home.setConfig("QXCertBase", "IsUploadRecord", "yes");  // not a number: the read fails
    EXPECT_FALSE(QX_IsSupportUploadRecord());
    // With the switch off the call returns 10076 before anything is sent, which the empty upload
    // list confirms.
    EXPECT_EQ(upload("", "", qxtest::b64("abc")), 10076);
    EXPECT_TRUE(uploads().empty());

    // There is no reset before this change: the failed read was not remembered, so the next upload
    // reads the setting again and finds "1".
    home.setConfig("QXCertBase", "IsUploadRecord", "1");
    EXPECT_EQ(upload("", "", qxtest::b64("abc")), 0);
    home.setConfig("QXCertBase", "IsUploadRecord", "0");
    EXPECT_TRUE(QX_IsSupportUploadRecord()) << "once on, on for the process";
    EXPECT_EQ(upload("", "", qxtest::b64("abc")), 0);
    // The two uploads are the one that switched uploading on and the one made after the setting
    // had gone back to "0".
    EXPECT_EQ(uploads().size(), 2u);

    // A setting that was read is not read again.
    QXUploadRecordResetForTest();
    // The setting is still "0" from above. This first read after the reset succeeds, so "off" is
    // kept even when the file later says "1".
    EXPECT_FALSE(QX_IsSupportUploadRecord());
    home.setConfig("QXCertBase", "IsUploadRecord", "1");
    EXPECT_FALSE(QX_IsSupportUploadRecord());
    EXPECT_EQ(upload("", "", qxtest::b64("abc")), 10076);
    EXPECT_EQ(uploads().size(), 2u);
}

TEST_F(UploadTest, ServerCodesAreTheResult) {
    // A status other than 200 gives its own fixed code, and the body "down" is not JSON. With
    // status 200 the errCode in the body, 33010 below, is handed back unchanged.
    server.reply(qxserver::kPathSignRecord, 500, "down");
    EXPECT_EQ(upload("", "", qxtest::b64("abc")), QXSER_ERR_HTTP_STATUS);
    server.reply(qxserver::kPathSignRecord, 200, "{\"errCode\":33010,\"msg\":\"refused\"}");
    EXPECT_EQ(upload("", "", qxtest::b64("abc")), 33010);
    // Both requests reached the server, so these failures come from its answers and not from a
    // refusal to send.
    EXPECT_EQ(uploads().size(), 2u);

    // Nothing listens on this port. The test asks only for a nonzero result and does not pin the
    // code of a failed connection.
    home.setConfig(qxserver::kSection, qxserver::kKeyWebService,
                   "http://127.0.0.1:" + std::to_string(qxtest::LocalHttpServer::closedPort()));
    EXPECT_NE(upload("", "", qxtest::b64("abc")), 0);
    // An empty service address counts as not configured and has its own code, apart from that of a
    // server that cannot be reached.
    home.setConfig(qxserver::kSection, qxserver::kKeyWebService, "");
    EXPECT_EQ(upload("", "", qxtest::b64("abc")), QXSER_ERR_NOT_CONFIGURED);
}

}  // namespace
