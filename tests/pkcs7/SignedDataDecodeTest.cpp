// Signed-data decoding over structures that OpenSSL made (command line and API), national
// fixtures, time-stamp tokens from `openssl ts`, and hostile input.
#include <cstdlib>
#include <ctime>
#include <memory>

#include <openssl/bio.h>
#include <openssl/pkcs7.h>

#include "CQXPKCS7.h"
#include "PKCS7Types.h"
#include "QXCertTools.h"
#include "Pkcs7TestUtil.h"

using namespace pkcs7test;

namespace {

// Builds signedData in several ways and checks what QXCertTools::DecodePKCS7SignedData puts into a
// VerifyInfoList: the content, one record per usable signer, and the signers of time-stamp tokens.
// The caller's data goes in as the first argument and supplies the content when the structure is
// detached. DecodeTest prepares a signer and a data file that the openssl commands read by name,
// and TimeStampTest adds a time-stamping certificate and configuration on top. The last test calls
// GetAttributeValue directly on a hand-made attribute stack.
std::string i2dP7(PKCS7* p7) {
    unsigned char* p = nullptr;
    int n = i2d_PKCS7(p7, &p);
    std::string der(reinterpret_cast<char*>(p), n > 0 ? (size_t)n : 0);
    OPENSSL_free(p);
    return der;
}

// Encoded OID values without tag and length. kNatSigned becomes the outer type, which asn1parse
// shows as 1.2.156.10197.6.1.4.2.2, and kNatData the inner one. Both must stay ten bytes long, the
// length that natObj passes on.
const unsigned char kNatData[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x06, 0x01, 0x04, 0x02, 0x01};
const unsigned char kNatSigned[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x06, 0x01, 0x04, 0x02, 0x02};

// The object encodes as the given bytes but reports the given NID. With NID_pkcs7_signed, OpenSSL
// therefore treats the structure as ordinary signedData while writing the national OID.
// ASN1_OBJECT_create copies the bytes, so the result can be freed with its owner.
ASN1_OBJECT* natObj(int nid, const unsigned char* bytes) {
    return ASN1_OBJECT_create(nid, const_cast<unsigned char*>(bytes), 10, nullptr, nullptr);
}

// A national-profile signedData made with the OpenSSL API: national outer and inner types,
// an SM2 signer filled in by hand (OpenSSL's helper refuses SM2 keys). With attributes, the
// signer carries a contentType attribute holding the national data type itself.
std::string nationalSignedData(const TestCert& signer, const std::string& content, bool detached, bool attributes,
                               std::string* toSign = nullptr) {
    PKCS7* p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_signed);
    // The type is replaced only after PKCS7_set_type, which allocates the signedData body from the
    // standard NID. The old value points into OpenSSL's static table and needs no free.
    p7->type = natObj(NID_pkcs7_signed, kNatSigned);
    PKCS7* inner = PKCS7_new();
    PKCS7_set_type(inner, NID_pkcs7_data);
    inner->type = natObj(NID_pkcs7_data, kNatData);
    if (detached) {
        // The field has to be null to be left out of the encoding; an empty OCTET STRING would
        // still be written, as content that is present with length zero.
        ASN1_OCTET_STRING_free(inner->d.data);
        inner->d.data = nullptr;
    } else {
        ASN1_OCTET_STRING_set(inner->d.data, reinterpret_cast<const unsigned char*>(content.data()), (int)content.size());
    }
    // From here p7 owns inner, so the PKCS7_free at the end releases both.
    PKCS7_set_content(p7, inner);
    PKCS7_add_certificate(p7, signer.cert.get());
    PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
    ASN1_INTEGER_set(si->version, 1);
    X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(signer.cert.get()));
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    // The signer info frees its serial itself, so it needs its own copy and not the pointer that
    // belongs to the certificate.
    si->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(signer.cert.get()));
    X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(NID_sm3), V_ASN1_NULL, nullptr);
    X509_ALGOR_set0(si->digest_enc_alg, OBJ_txt2obj("1.2.156.10197.1.301.1", 1), V_ASN1_NULL, nullptr);
    std::string signedBytes = content;
    if (attributes) {
        // NID_undef is enough here, because an attribute value is written from its bytes and
        // selects no union member. The signer info takes ownership of this object and of md below.
        PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, natObj(NID_undef, kNatData));
        ASN1_OCTET_STRING* md = ASN1_OCTET_STRING_new();
        std::string dg = digest(content, EVP_sm3());
        ASN1_OCTET_STRING_set(md, reinterpret_cast<const unsigned char*>(dg.data()), (int)dg.size());
        PKCS7_add_signed_attribute(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, md);
        unsigned char* p = nullptr;
        // PKCS7_ATTR_SIGN encodes the attributes as a SET with its own tag, the form that is
        // signed, rather than with the [0] tag they get inside the signer info. These bytes
        // replace the content as input to the signature.
        int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &p, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
        signedBytes.assign(reinterpret_cast<char*>(p), (size_t)n);
        OPENSSL_free(p);
    }
    if (toSign) *toSign = signedBytes;
    std::string sig = qxtest::sm2Sign(signer.key.get(), signedBytes);
    ASN1_OCTET_STRING_set(si->enc_digest, reinterpret_cast<const unsigned char*>(sig.data()), (int)sig.size());
    // Adding the signer hands si over to p7 and also lists its digest algorithm in the outer
    // structure, so digest_alg must be set before this call.
    PKCS7_add_signer(p7, si);
    std::string der = i2dP7(p7);
    PKCS7_free(p7);
    return der;
}

// Attached or detached signedData by OpenSSL's PKCS7_sign, optionally with a time-stamp token
// (its DER) in the signer's unsigned attributes.
std::string opensslSigned(const TestCert& signer, const std::string& content, bool detached,
                          const std::string& token = std::string()) {
    BIO* in = BIO_new_mem_buf(content.data(), (int)content.size());
    // PKCS7_PARTIAL leaves the structure open, so that a signer can be added with an explicit
    // SHA-256; hashing and signing happen in PKCS7_final.
    int flags = PKCS7_BINARY | PKCS7_PARTIAL | (detached ? PKCS7_DETACHED : 0);
    PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags);
    PKCS7_SIGNER_INFO* si = PKCS7_sign_add_signer(p7, signer.cert.get(), signer.key.get(), EVP_sha256(), flags);
    PKCS7_final(p7, in, flags);
    // Unsigned attributes aren't covered by the signature, so the token can be added after
    // PKCS7_final. A V_ASN1_SEQUENCE value holds the complete encoding with its header, which lets
    // the token's DER go in as it is.
    if (!token.empty()) {
        ASN1_STRING* seq = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
        ASN1_STRING_set(seq, token.data(), (int)token.size());
        PKCS7_add_attribute(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, seq);
    }
    std::string der = i2dP7(p7);
    PKCS7_free(p7);
    BIO_free(in);
    return der;
}

TestCert ecCert(const std::string& cn) {
    CertSpec s;
    s.keyType = KeyType::EC_P256;
    s.subject = {{"CN", cn}};
    return qxtest::makeCert(s);
}

}  // namespace

class DecodeTest : public Pkcs7Test {
protected:
    void SetUp() override {
        Pkcs7Test::SetUp();
        // A skip raised in the base SetUp only returns from that function, so the derived one has
        // to ask for it before going on to use keys and files.
        if (IsSkipped()) return;
        signer = rsaCert("Signer");
        putCert("signer", signer);
        put("data.bin", data);
    }
    TestCert signer;
    // The trailing newline matters: without -binary, openssl would sign a version with converted
    // line endings, and the digests compared in the tests would differ.
    const std::string data = "signed content\n";
};

TEST_F(DecodeTest, AttachedAndDetachedFromOpensslCms) {
    PinnedTz tz("Asia/Shanghai");
    // Detached is the default of `openssl cms -sign`, so that row needs no flag, but there the
    // caller has to supply the data.
    struct Case {
        const char* name;
        const char* flags;
        std::string callerData;
        std::string content;
    } cases[] = {
        {"attached", "-nodetach", "", data},
        {"detached", "", data, data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        ASSERT_EQ(0, sh(std::string("openssl cms -sign -binary -md sha256 -outform DER -in data.bin -signer signer.pem "
                                    "-inkey signer.key -out sd.der ") +
                            c.flags,
                        &out))
            << out;
        std::string der = read(path("sd.der"));
        VerifyInfoList list;
        ASSERT_EQ(0, QXCertTools::DecodePKCS7SignedData(c.callerData, qxtest::b64(der), &list));
        EXPECT_EQ(c.content, list.content);
        ASSERT_EQ(1u, list.signers.size());
        const VerifyInfoRecord& r = list.signers[0];
        EXPECT_EQ(signer.b64(), r.signCert);
        // signedData echoes what the caller passed, so it is empty for the attached case, although
        // list.content then holds the embedded bytes.
        EXPECT_EQ(c.callerData, r.signedData);
        EXPECT_EQ(signedAttrsFromDer(der, asn1parse(der)), r.signedAttrs);
        EXPECT_EQ(digest(data, EVP_sha256()), r.messageDigest);
        EXPECT_EQ("2.16.840.1.101.3.4.2.1", r.digestAlgOid);
        EXPECT_EQ("1.2.840.113549.1.1.1", r.signAlgOid);
        // An RSA signature is as long as the modulus: 256 bytes for 2048 bits.
        EXPECT_EQ(256u, r.signature.size());
        // The openssl process stamps the time from its own clock reading, hence a tolerance of 300
        // seconds in either direction.
        EXPECT_LT(std::llabs((long long)(r.signTime - (int64_t)time(nullptr))), 300LL);
        EXPECT_TRUE(list.tsSigners.empty());
    }
}

// With content type digestedData the signed bytes are the attributes themselves.
TEST_F(DecodeTest, DigestedDataContentTypeGivesAttributesAsSignedBytes) {
    std::string out;
    ASSERT_EQ(0, sh("openssl cms -sign -binary -md sha256 -outform DER -econtent_type 1.2.840.113549.1.7.5 "
                    "-in data.bin -signer signer.pem -inkey signer.key -out sd.der",
                    &out))
        << out;
    std::string der = read(path("sd.der"));
    VerifyInfoList list;
    ASSERT_EQ(0, QXCertTools::DecodePKCS7SignedData(data, qxtest::b64(der), &list));
    ASSERT_EQ(1u, list.signers.size());
    // For this inner type the attribute bytes move from signedAttrs, which stays empty, to
    // signedData. The caller's data still arrives in list.content, because the structure is
    // detached.
    EXPECT_EQ(signedAttrsFromDer(der, asn1parse(der)), list.signers[0].signedData);
    EXPECT_TRUE(list.signers[0].signedAttrs.empty());
    EXPECT_EQ(digest(data, EVP_sha256()), list.signers[0].messageDigest);
    EXPECT_EQ(data, list.content);
}

TEST_F(DecodeTest, TwoSignersInSignerInfoOrder) {
    TestCert second = rsaCert("Second Signer");
    putCert("second", second);
    std::string out;
    ASSERT_EQ(0, sh("openssl cms -sign -binary -nodetach -outform DER -in data.bin -signer signer.pem -inkey signer.key "
                    "-signer second.pem -inkey second.key -out sd.der",
                    &out))
        << out;
    std::string der = read(path("sd.der"));
    P7Ptr p = opensslRead(der);
    ASSERT_TRUE(p);
    VerifyInfoList list;
    ASSERT_EQ(0, QXCertTools::DecodePKCS7SignedData("", qxtest::b64(der), &list));
    ASSERT_EQ(2u, list.signers.size());
    for (int i = 0; i < 2; ++i) {
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(p->d.sign->signer_info, i);
        // Signer infos form a SET, whose DER order depends on the encodings and not on the command
        // line. The expected order is therefore read back from the structure, with the serial
        // number telling the two signers apart.
        const TestCert& want =
            ASN1_INTEGER_cmp(si->issuer_and_serial->serial, X509_get0_serialNumber(signer.cert.get())) == 0 ? signer
                                                                                                             : second;
        EXPECT_EQ(want.b64(), list.signers[i].signCert) << i;
    }
}

TEST_F(DecodeTest, SignerWithoutItsCertificateIsSkipped) {
    TestCert second = rsaCert("Second Signer");
    BIO* in = BIO_new_mem_buf(data.data(), (int)data.size());
    int flags = PKCS7_BINARY | PKCS7_PARTIAL;
    PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags);
    ASSERT_TRUE(PKCS7_sign_add_signer(p7, signer.cert.get(), signer.key.get(), EVP_sha256(), flags));
    // PKCS7_NOCERTS adds the second signer info without its certificate, giving two signers and
    // one certificate. Decoding still succeeds and returns the one signer that can be matched.
    ASSERT_TRUE(PKCS7_sign_add_signer(p7, second.cert.get(), second.key.get(), EVP_sha256(), flags | PKCS7_NOCERTS));
    ASSERT_TRUE(PKCS7_final(p7, in, flags));
    std::string der = i2dP7(p7);
    PKCS7_free(p7);
    BIO_free(in);

    VerifyInfoList list;
    ASSERT_EQ(0, QXCertTools::DecodePKCS7SignedData("", qxtest::b64(der), &list));
    ASSERT_EQ(1u, list.signers.size());
    EXPECT_EQ(signer.b64(), list.signers[0].signCert);
}

// Every reason gives 25018 and leaves the caller's list as it was.
TEST_F(DecodeTest, UnusableInputLeavesListUntouched) {
    std::string out;
    ASSERT_EQ(0, sh("openssl cms -sign -binary -nodetach -nocerts -outform DER -in data.bin -signer signer.pem "
                    "-inkey signer.key -out nocerts.der",
                    &out))
        << out;
    ASSERT_EQ(0, sh("openssl cms -encrypt -des3 -binary -outform DER -in data.bin -out env.der signer.pem", &out)) << out;
    std::string good = opensslSigned(signer, data, false);
    // Besides text that isn't base64 or DER, the list has signedData with no certificate at all,
    // an enveloped message and a good structure cut in half or by its last byte. Missing one of
    // several certificates is tolerated elsewhere, but with no usable signer the call fails.
    const std::string cases[] = {
        "",
        "%%% no base64 %%%",
        qxtest::b64("no DER at all"),
        qxtest::b64(read(path("nocerts.der"))),
        qxtest::b64(read(path("env.der"))),
        qxtest::b64(good.substr(0, good.size() / 2)),
        qxtest::b64(good.substr(0, good.size() - 1)),
        qxtest::b64(std::string("\x30\x80\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02\xA0\x80", 15)),
    };
    for (const std::string& c : cases) {
        VerifyInfoList list;
        // Each field gets a recognisable state, with different sizes for the two vectors, so that
        // clearing, filling or swapping any of them before the failure would show.
        list.content = "sentinel";
        list.signers.resize(1);
        list.tsSigners.resize(2);
        EXPECT_EQ(25018, QXCertTools::DecodePKCS7SignedData(data, c, &list)) << c;
        EXPECT_EQ("sentinel", list.content);
        EXPECT_EQ(1u, list.signers.size());
        EXPECT_EQ(2u, list.tsSigners.size());
    }
    EXPECT_NE(0, QXCertTools::DecodePKCS7SignedData(data, qxtest::b64(good), nullptr));
}

// Outer and inner national types without content: content and signed bytes are the caller's.
TEST_F(DecodeTest, DetachedNationalProfile) {
    TestCert sm2 = sm2Cert("SM2 Signer");
    std::string der = nationalSignedData(sm2, data, true, false);
    std::vector<std::string> objs = objects(asn1parse(der));
    ASSERT_EQ("1.2.156.10197.6.1.4.2.2", objs[0]);

    VerifyInfoList list;
    ASSERT_EQ(0, QXCertTools::DecodePKCS7SignedData(data, qxtest::b64(der), &list));
    EXPECT_EQ(data, list.content);
    ASSERT_EQ(1u, list.signers.size());
    EXPECT_EQ(data, list.signers[0].signedData);
    EXPECT_EQ(sm2.b64(), list.signers[0].signCert);
    EXPECT_EQ("1.2.156.10197.1.401", list.signers[0].digestAlgOid);
    EXPECT_EQ("1.2.156.10197.1.301.1", list.signers[0].signAlgOid);
    EXPECT_TRUE(list.signers[0].signedAttrs.empty());
    // Verifying the returned signature over the returned signedData shows that the two belong
    // together, beyond each having the expected form.
    EXPECT_TRUE(qxtest::sm2Verify(sm2.key.get(), list.signers[0].signedData, list.signers[0].signature));
}

// A national contentType inside the signed attributes comes back in exactly the bytes that
// were signed, also when several decodes ran before.
TEST_F(DecodeTest, NationalAttributesKeepTheirBytes) {
    TestCert sm2 = sm2Cert("SM2 Signer");
    putCert("sm2", sm2);
    std::string signedBytes;
    std::string der = nationalSignedData(sm2, data, false, true, &signedBytes);
    // Checks the fixture first: the bytes that were signed really are the ones in the structure,
    // so a mismatch further down points to the decoder.
    ASSERT_EQ(signedBytes, signedAttrsFromDer(der, asn1parse(der)));
    for (int round = 0; round < 3; ++round) {
        VerifyInfoList list;
        ASSERT_EQ(0, QXCertTools::DecodePKCS7SignedData("", qxtest::b64(der), &list));
        EXPECT_EQ(data, list.content);
        ASSERT_EQ(1u, list.signers.size());
        EXPECT_EQ(hex(signedBytes), hex(list.signers[0].signedAttrs)) << round;
        EXPECT_EQ(digest(data, EVP_sm3()), list.signers[0].messageDigest);
        // The files hold what the decoder returned, not the fixture's own copies, so the command
        // line verifies exactly the bytes a caller would receive.
        put("attrs.bin", list.signers[0].signedAttrs);
        put("sig.bin", list.signers[0].signature);
        std::string out;
        EXPECT_EQ(0, sh("openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:1234567812345678 -certin "
                        "-inkey sm2.pem -in attrs.bin -sigfile sig.bin",
                        &out))
            << out;
    }
    // Nothing was left behind in OpenSSL's registry: the national text still names itself.
    ASN1_OBJECT* o = OBJ_txt2obj("1.2.156.10197.6.1.4.2.1", 1);
    char buf[64] = {0};
    OBJ_obj2txt(buf, sizeof buf, o, 1);
    ASN1_OBJECT_free(o);
    EXPECT_STREQ("1.2.156.10197.6.1.4.2.1", buf);
}

// The signing time of this system's signatures comes back to the second, in a zone with
// daylight saving too (a summer time).
TEST_F(DecodeTest, SigningTimeRoundTrip) {
    for (const char* zone : {"Asia/Shanghai", "Europe/Berlin", "UTC"}) {
        PinnedTz tz(zone);
        // The first time is 14 November 2023 and the second 22 July 2023. In Berlin they are one
        // and two hours ahead of UTC, so a conversion that ignores daylight saving would be off by
        // 3600 seconds on the second.
        for (int64_t t : {int64_t(1700000000), int64_t(1690000000)}) {
            CQXPKCS7 p7(0x20002);
            p7.m_SignCertB64 = signer.b64();
            std::string attrs, der;
            // The text is stored as the messageDigest just as given, without hashing, and has to
            // come back unchanged. The same time and digest go to both builder calls, so that the
            // signed bytes match the encoded ones.
            ASSERT_EQ(0, p7.GetAuthenticatedAttributeBytes("digest", t, attrs));
            ASSERT_EQ(0, p7.SetCertAndAlg(rsaSign(signer.key.get(), attrs, EVP_sha256()), "1.2.840.113549.1.1.11"));
            ASSERT_EQ(0, p7.GetEncodedPKCS7("digest", t, der));
            VerifyInfoList list;
            ASSERT_EQ(0, QXCertTools::DecodePKCS7SignedData("digest", qxtest::b64(der), &list));
            ASSERT_EQ(1u, list.signers.size());
            EXPECT_EQ(t, list.signers[0].signTime) << zone;
            EXPECT_EQ("digest", list.signers[0].messageDigest);
            EXPECT_EQ(attrs, list.signers[0].signedAttrs);
        }
    }
}

class TimeStampTest : public DecodeTest {
protected:
    void SetUp() override {
        DecodeTest::SetUp();
        if (IsSkipped()) return;
        CertSpec s;
        s.subject = {{"C", "CN"}, {"O", "QX Test"}, {"CN", "Test TSA"}};
        s.keyUsage = "critical,digitalSignature";
        // `openssl ts` accepts a signing certificate only if its extended key usage is
        // timeStamping alone and marked critical.
        s.extKeyUsage = "critical,timeStamping";
        tsa = qxtest::makeCert(s);
        putCert("tsa", tsa);
        // `openssl ts -reply` reads the next serial number from this file and writes the increased
        // one back, so it must exist before the first token is made.
        put("tsaserial", "01\n");
        put("ts.cnf",
            "[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\nserial = ./tsaserial\nsigner_cert = ./tsa.pem\n"
            "certs = ./tsa.pem\nsigner_key = ./tsa.key\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
            "digests = sha256\naccuracy = secs:1\ness_cert_id_alg = sha256\n");
    }
    // A token from `openssl ts` over the given bytes.
    std::string token(const std::string& over) {
        put("tsdata.bin", over);
        std::string out;
        EXPECT_EQ(0, sh("openssl ts -query -data tsdata.bin -sha256 -cert -out q.tsq", &out)) << out;
        EXPECT_EQ(0, sh("openssl ts -reply -config ts.cnf -queryfile q.tsq -token_out -out token.der", &out)) << out;
        return read(path("token.der"));
    }
    TestCert tsa;
};

TEST_F(TimeStampTest, TokenSignerBecomesTimeStampSigner) {
    std::string der = opensslSigned(signer, data, false, token("the signature value"));
    VerifyInfoList list;
    ASSERT_EQ(0, QXCertTools::DecodePKCS7SignedData("", qxtest::b64(der), &list));
    ASSERT_EQ(1u, list.signers.size());
    EXPECT_EQ(signer.b64(), list.signers[0].signCert);
    EXPECT_EQ(data, list.content);
    ASSERT_EQ(1u, list.tsSigners.size());
    const VerifyInfoRecord& ts = list.tsSigners[0];
    // The token's signer goes to tsSigners only; signers still holds just the document's signer.
    EXPECT_EQ(tsa.b64(), ts.signCert);
    EXPECT_FALSE(ts.signedAttrs.empty());
    EXPECT_FALSE(ts.messageDigest.empty());
    EXPECT_EQ("2.16.840.1.101.3.4.2.1", ts.digestAlgOid);
}

TEST_F(TimeStampTest, UndecodableTokenLeavesTimeStampSigners) {
    std::string der = opensslSigned(signer, data, false, std::string("\x30\x03\x02\x01\x01", 5));
    VerifyInfoList list;
    // A record placed here beforehand shows the difference between leaving the vector alone and
    // clearing it. The outer decode still returns 0 and fills signers, so a bad token doesn't fail
    // the document.
    list.tsSigners.resize(1);
    list.tsSigners[0].signCert = "earlier";
    ASSERT_EQ(0, QXCertTools::DecodePKCS7SignedData("", qxtest::b64(der), &list));
    EXPECT_EQ(1u, list.signers.size());
    ASSERT_EQ(1u, list.tsSigners.size());
    EXPECT_EQ("earlier", list.tsSigners[0].signCert);
}

// Tokens nested inside tokens are opened only to a fixed depth: deep nesting decodes, with
// the outermost token's signer, and cannot run the stack out.
TEST_F(TimeStampTest, DeeplyNestedTokensAreBounded) {
    TestCert first = ecCert("Level 1 token signer");
    TestCert inner = ecCert("Inner token signer");
    std::string tok = opensslSigned(inner, "innermost", false);
    // Each pass wraps the previous token as an unsigned attribute of a new one. With the innermost
    // and the level 1 token, 42 tokens end up nested inside the document.
    for (int level = 0; level < 40; ++level) tok = opensslSigned(inner, "level", false, tok);
    tok = opensslSigned(first, "level 1", false, tok);
    std::string der = opensslSigned(signer, data, false, tok);

    VerifyInfoList list;
    ASSERT_EQ(0, QXCertTools::DecodePKCS7SignedData("", qxtest::b64(der), &list));
    ASSERT_EQ(1u, list.signers.size());
    ASSERT_EQ(1u, list.tsSigners.size());
    EXPECT_EQ(first.b64(), list.tsSigners[0].signCert);
    // The checks above would also hold for a decoder that opened every level; the log line shows
    // that the depth limit was really reached.
    EXPECT_NE(std::string::npos, read(QX_GetLogFilePath()).find("nested too deep"));
}

class AttributeValueTest : public qxtest::HomeTest {};

TEST_F(AttributeValueTest, ValuesByType) {
    PinnedTz tz("Asia/Shanghai");
    // Built by hand: X509at_add1_attr refuses a second attribute of the same type.
    STACK_OF(X509_ATTRIBUTE)* attrs = sk_X509_ATTRIBUTE_new_null();
    // X509_ATTRIBUTE_create takes over the value and the stack takes over the attribute, so the
    // single pop_free at the end releases everything added here.
    auto add = [&](int nid, int type, void* value) { sk_X509_ATTRIBUTE_push(attrs, X509_ATTRIBUTE_create(nid, type, value)); };
    auto octets = [](const std::string& v) {
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(v.data()), (int)v.size());
        return os;
    };
    add(NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, octets(""));  // empty: the walk goes on
    add(NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, octets("abc"));
    add(NID_pkcs9_signingTime, V_ASN1_UTCTIME, ASN1_UTCTIME_set(nullptr, 1700000000));
    const std::string seq("\x30\x03\x02\x01\x05", 5);
    ASN1_STRING* s = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASN1_STRING_set(s, seq.data(), (int)seq.size());
    add(NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, s);
    ASN1_INTEGER* i = ASN1_INTEGER_new();
    ASN1_INTEGER_set(i, 7);
    // An INTEGER under the contentType OID is a value type that GetAttributeValue doesn't convert:
    // the attribute is found, yet the result is an empty string, the same as for an absent OID or
    // a null stack.
    add(NID_pkcs9_contentType, V_ASN1_INTEGER, i);

    EXPECT_EQ("abc", QXCertTools::GetAttributeValue(attrs, "1.2.840.113549.1.9.4"));
    // 1700000000 is 2023-11-14 22:13:20 in UTC, and eight hours more in Shanghai gives the next
    // day, 06:13:20. The text is in local time, which is why the zone is pinned.
    EXPECT_EQ("2023-11-15 06:13:20", QXCertTools::GetAttributeValue(attrs, "1.2.840.113549.1.9.5"));
    // A SEQUENCE comes back as its complete encoding, header included, so a time-stamp token can
    // be decoded straight from the result.
    EXPECT_EQ(seq, QXCertTools::GetAttributeValue(attrs, "1.2.840.113549.1.9.16.2.14"));
    EXPECT_EQ("", QXCertTools::GetAttributeValue(attrs, "1.2.840.113549.1.9.3"));
    EXPECT_EQ("", QXCertTools::GetAttributeValue(attrs, "1.2.3.4"));
    EXPECT_EQ("", QXCertTools::GetAttributeValue(nullptr, "1.2.840.113549.1.9.4"));
    sk_X509_ATTRIBUTE_pop_free(attrs, X509_ATTRIBUTE_free);
}
