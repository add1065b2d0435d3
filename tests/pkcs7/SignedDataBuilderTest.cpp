// The signed-data builder: signatures are made here as a token would make them, over the
// bytes the builder hands out; openssl then checks what the builder put around them.
#include <ctime>
#include <memory>

#include <openssl/pkcs7.h>

#include "CQXPKCS7.h"
#include "Der.h"
#include "PKCS7Types.h"
#include "QXCertTools.h"
#include "Pkcs7TestUtil.h"

using namespace pkcs7test;

namespace {

// Each test plays the caller's side of a detached or attached signing run: it sets m_SignCertB64,
// fetches the attribute bytes where the profile has them, signs, hands signature and algorithm OID
// to SetCertAndAlg and only then asks for the encoded structure. Profile 0x20000 and
// CQXPKCS7Attach take the content itself, while 0x20001 and 0x20002 take its digest. The DER that
// comes back is judged through the openssl command line, through OpenSSL's PKCS7 structures, or by
// searching asn1parse output with the helpers here. Return codes and untouched output strings
// cover the builds that must fail.
std::string oidOf(const ASN1_OBJECT* o) {
    char buf[128] = {0};
    // The final 1 forces dotted decimal even for OIDs that OpenSSL has a name for, so the
    // expectations can compare numbers throughout.
    OBJ_obj2txt(buf, sizeof buf, o, 1);
    return buf;
}


// With a null output pointer the i2d functions allocate the buffer themselves, so it has to go
// back through OPENSSL_free. A negative result counts as length zero and gives an empty string.
template <class T, class F>
std::string i2dOf(T* obj, F i2d) {
    unsigned char* p = nullptr;
    int n = i2d(obj, &p);
    std::string der(reinterpret_cast<char*>(p), n > 0 ? (size_t)n : 0);
    OPENSSL_free(p);
    return der;
}

// These are the dotted signature algorithm OIDs that SetCertAndAlg takes. The digest algorithm in
// the structure follows from them: kSha1RSA leads to SHA-1, 1.3.14.3.2.26, in the signer info.
const char* const kSha256RSA = "1.2.840.113549.1.1.11";
const char* const kSha1RSA = "1.2.840.113549.1.1.5";
const char* const kSM2SM3 = "1.2.156.10197.1.501";

// The line of a `openssl asn1parse` output that follows the first line holding `after`.
const Asn1Line* lineAfter(const std::vector<Asn1Line>& lines, const std::string& after, const std::string& want) {
    // The line that holds `after` is itself skipped by the continue, so it can't also be the match
    // for `want`. Only the first occurrence of `after` counts, and a miss on either text gives
    // null.
    bool seen = false;
    for (const Asn1Line& l : lines) {
        if (!seen) {
            seen = l.text.find(after) != std::string::npos;
            continue;
        }
        if (l.text.find(want) != std::string::npos) return &l;
    }
    return nullptr;
}

const Asn1Line* lastLine(const std::vector<Asn1Line>& lines, const std::string& want) {
    // The test decrements after comparing, so the body sees size-1 down to 0 and an empty vector
    // ends the loop without wrapping the unsigned index.
    for (size_t i = lines.size(); i-- > 0;)
        if (lines[i].text.find(want) != std::string::npos) return &lines[i];
    return nullptr;
}

// Skips the tag and length octets to return only the value. A null line, meaning that a search
// found nothing, becomes an empty string, so the caller sees a failed comparison or verification
// and not a crash.
std::string valueOf(const std::string& der, const Asn1Line* l) {
    return l ? der.substr(l->offset + l->headerLen, l->length) : std::string();
}

}  // namespace

class BuilderTest : public Pkcs7Test {};

// RSA signer in each profile: the builder's output verifies with `openssl cms -verify`, and
// the attribute bytes handed out are exactly the ones inside the structure.
TEST_F(BuilderTest, RsaProfilesVerifyWithOpensslCms) {
    TestCert signer = rsaCert("RSA Signer");
    putCert("signer", signer);
    // Version 3 goes with an inner type other than plain data, as CMS prescribes, so only the
    // 0x20001 row has it. That row also has a fourth attribute, signingCertificateV2, beside
    // contentType, messageDigest and signingTime. Rows without attributes carry the content
    // inside; the others are detached.
    struct Case {
        int mode;
        const char* sigAlg;
        const EVP_MD* md;
        const char* digestOid;
        bool detached;
        long version;
        int attributes;
        const char* innerType;
    } cases[] = {
        {0x20000, kSha256RSA, EVP_sha256(), "2.16.840.1.101.3.4.2.1", false, 1, 0, "1.2.840.113549.1.7.1"},
        {0x20000, kSha1RSA, EVP_sha1(), "1.3.14.3.2.26", false, 1, 0, "1.2.840.113549.1.7.1"},
        {0x20001, kSha256RSA, EVP_sha256(), "2.16.840.1.101.3.4.2.1", true, 3, 4, "1.2.840.113549.1.7.5"},
        {0x20002, kSha256RSA, EVP_sha256(), "2.16.840.1.101.3.4.2.1", true, 1, 3, "1.2.840.113549.1.7.1"},
        {0x20002, kSha1RSA, EVP_sha1(), "1.3.14.3.2.26", true, 1, 3, "1.2.840.113549.1.7.1"},
    };
    const std::string content = "The document the signature is about.\n";
    put("content.bin", content);
    // One value serves both builder calls and the signingTime comparison at the end, so a clock
    // tick between them can't make the attribute bytes differ.
    const int64_t t = (int64_t)time(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.sigAlg);
        CQXPKCS7 p7(c.mode);
        p7.m_SignCertB64 = signer.b64();
        std::string der, attrs;
        // Without signed attributes the signature covers the content directly. With them it covers
        // the encoded attributes, and the content is tied in only through its digest in
        // messageDigest, which is why the builder then gets the digest.
        if (c.mode == 0x20000) {
            ASSERT_EQ(0, p7.SetCertAndAlg(rsaSign(signer.key.get(), content, c.md), c.sigAlg));
            ASSERT_EQ(0, p7.GetEncodedPKCS7(content, t, der));
        } else {
            std::string dg = digest(content, c.md);
            ASSERT_EQ(0, p7.GetAuthenticatedAttributeBytes(dg, t, attrs));
            // 0x31 is the SET tag. Inside the signer info the attributes stand under an implicit
            // [0] tag, but CMS computes the signature over the SET form, so the bytes handed out
            // must start with it.
            ASSERT_EQ(0x31, (unsigned char)attrs[0]);
            ASSERT_EQ(0, p7.SetCertAndAlg(rsaSign(signer.key.get(), attrs, c.md), c.sigAlg));
            ASSERT_EQ(0, p7.GetEncodedPKCS7(dg, t, der));
            EXPECT_EQ(attrs, signedAttrsFromDer(der, asn1parse(der)));
        }
        put("p7.der", der);
        std::string out;
        // The -noverify option drops only the check of the signer's certificate chain; the
        // signature and the messageDigest are still checked. With -binary the content isn't
        // rewritten to other line endings, which would change its digest.
        std::string cmd = "openssl cms -verify -inform DER -in p7.der -binary -noverify -out out.bin";
        if (c.detached) cmd += " -content content.bin";
        ASSERT_EQ(0, sh(cmd, &out)) << out;
        EXPECT_EQ(content, read(path("out.bin")));

        P7Ptr p = opensslRead(der);
        ASSERT_TRUE(p);
        ASSERT_EQ(NID_pkcs7_signed, OBJ_obj2nid(p->type));
        PKCS7_SIGNED* s = p->d.sign;
        EXPECT_EQ(c.version, ASN1_INTEGER_get(s->version));
        EXPECT_EQ(c.innerType, oidOf(s->contents->type));
        // The members of d share one pointer, so a null d.ptr means absent content whatever the
        // inner type is.
        EXPECT_EQ(c.detached, s->contents->d.ptr == nullptr);
        ASSERT_EQ(1, sk_X509_ALGOR_num(s->md_algs));
        EXPECT_EQ(c.digestOid, oidOf(sk_X509_ALGOR_value(s->md_algs, 0)->algorithm));
        ASSERT_EQ(1, sk_X509_num(s->cert));
        ASSERT_EQ(1, sk_PKCS7_SIGNER_INFO_num(s->signer_info));
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(s->signer_info, 0);
        // The signer info is version 1 because it names its signer by issuer and serial number.
        // This is independent of the outer version, which is 3 in the 0x20001 case.
        EXPECT_EQ(1, ASN1_INTEGER_get(si->version));
        EXPECT_EQ(c.digestOid, oidOf(si->digest_alg->algorithm));
        // For RSA the signer info names plain rsaEncryption with an explicit NULL parameter, not
        // the combined OID given to SetCertAndAlg; the hash is named separately in digest_alg.
        EXPECT_EQ("1.2.840.113549.1.1.1", oidOf(si->digest_enc_alg->algorithm));
        ASSERT_TRUE(si->digest_enc_alg->parameter);
        EXPECT_EQ(V_ASN1_NULL, si->digest_enc_alg->parameter->type);
        EXPECT_EQ(c.attributes, si->auth_attr ? sk_X509_ATTRIBUTE_num(si->auth_attr) : 0);
        if (c.attributes) {
            ASN1_TYPE* ct = PKCS7_get_signed_attribute(si, NID_pkcs9_contentType);
            ASSERT_TRUE(ct && ct->type == V_ASN1_OBJECT);
            EXPECT_EQ(c.innerType, oidOf(ct->value.object));
            ASN1_TYPE* md = PKCS7_get_signed_attribute(si, NID_pkcs9_messageDigest);
            ASSERT_TRUE(md && md->type == V_ASN1_OCTET_STRING);
            EXPECT_EQ(digest(content, c.md), std::string(reinterpret_cast<const char*>(md->value.octet_string->data),
                                                         md->value.octet_string->length));
            ASN1_TYPE* st = PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime);
            ASSERT_TRUE(st && st->type == V_ASN1_UTCTIME);
            int day = 0, sec = 0;
            ASN1_TIME* want = ASN1_TIME_set(nullptr, (time_t)t);
            ASN1_TIME_diff(&day, &sec, want, st->value.utctime);
            ASN1_TIME_free(want);
            EXPECT_EQ(0, day);
            EXPECT_EQ(0, sec);
        }
    }
}

TEST_F(BuilderTest, OpensslRejectsAWrongSignature) {
    TestCert signer = rsaCert("RSA Signer");
    const std::string content = "document";
    put("content.bin", content);
    CQXPKCS7 p7(0x20002);
    p7.m_SignCertB64 = signer.b64();
    std::string attrs, der;
    std::string dg = digest(content, EVP_sha256());
    ASSERT_EQ(0, p7.GetAuthenticatedAttributeBytes(dg, 1700000000, attrs));
    std::string sig = rsaSign(signer.key.get(), attrs, EVP_sha256());
    // Flipping one bit keeps the length at that of a real signature, so both builder calls still
    // return 0. The builder encodes what it is given without verifying it, and the refusal has to
    // come from openssl.
    sig[10] ^= 1;
    ASSERT_EQ(0, p7.SetCertAndAlg(sig, kSha256RSA));
    ASSERT_EQ(0, p7.GetEncodedPKCS7(dg, 1700000000, der));
    put("p7.der", der);
    std::string out;
    EXPECT_NE(0, sh("openssl cms -verify -inform DER -in p7.der -binary -noverify -content content.bin -out o.bin", &out));
}

// signingCertificateV2 byte for byte: one ESSCertIDv2 without hashAlgorithm, the SHA-256 of
// the certificate, the issuer under [0] and the serial.
TEST_F(BuilderTest, CadesSigningCertificateV2) {
    // A separate CA gives the signer an issuer name that differs from its subject, so writing the
    // wrong one of the two names would show in the byte comparison.
    TestCert ca = qxtest::makeCA(KeyType::RSA2048, "CAdES CA");
    TestCert signer = rsaCert("CAdES Signer", "critical,digitalSignature,nonRepudiation", &ca);
    CQXPKCS7 p7(0x20001);
    p7.m_SignCertB64 = signer.b64();
    std::string attrs;
    // Any 32 bytes, the length of a SHA-256 digest, serve here because only the certificate
    // attribute is examined and no content is verified. The same digest and time must go to the
    // encoding call below.
    ASSERT_EQ(0, p7.GetAuthenticatedAttributeBytes(std::string(32, 'd'), 1700000000, attrs));
    ASSERT_EQ(0, p7.SetCertAndAlg(rsaSign(signer.key.get(), attrs, EVP_sha256()), kSha256RSA));
    std::string der;
    ASSERT_EQ(0, p7.GetEncodedPKCS7(std::string(32, 'd'), 1700000000, der));

    P7Ptr p = opensslRead(der);
    ASSERT_TRUE(p);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(p->d.sign->signer_info, 0);
    ASN1_TYPE* v = PKCS7_get_signed_attribute(si, NID_id_smime_aa_signingCertificateV2);
    ASSERT_TRUE(v && v->type == V_ASN1_SEQUENCE);
    std::string value(reinterpret_cast<const char*>(v->value.sequence->data), v->value.sequence->length);

    std::string issuer = i2dOf(X509_get_issuer_name(signer.cert.get()), i2d_X509_NAME);
    std::string serial = i2dOf(X509_get_serialNumber(signer.cert.get()), i2d_ASN1_INTEGER);
    // The hash covers the whole DER certificate. The algorithm isn't written beside it because
    // SHA-256 is the default of that field, and DER omits default values.
    std::string hash = digest(signer.der(), EVP_sha256());
    std::string expected =
        qxtest::derTlv(0x30, qxtest::derTlv(0x30, qxtest::derTlv(0x30, qxtest::derTlv(0x04, hash) + qxtest::derTlv(0x30, qxtest::derTlv(0x30, qxtest::derTlv(0xA0, issuer)) + serial))));
    // Comparing hex text keeps a mismatch readable, since both sides are binary DER.
    EXPECT_EQ(hex(expected), hex(value));
}

// An unreadable certificate isn't reported by the attribute call: it returns 0 and leaves one
// attribute out, giving three where this profile otherwise has four. The failure surfaces only
// when the structure is encoded, as 25031, and the output string keeps its old value.
TEST_F(BuilderTest, CadesWithUndecodableCertificate) {
    CQXPKCS7 p7(0x20001);
    p7.m_SignCertB64 = "bm8gY2VydGlmaWNhdGU=";
    std::string attrs;
    ASSERT_EQ(0, p7.GetAuthenticatedAttributeBytes(std::string(32, 'd'), 1700000000, attrs));
    int top = 0;
    // Depth 0 is the enclosing SET, so the lines at depth 1 are the attributes themselves, one
    // SEQUENCE each.
    for (const Asn1Line& l : parseAsn1Lines(asn1parse(attrs)))
        if (l.depth == 1) ++top;
    EXPECT_EQ(3, top);
    ASSERT_EQ(0, p7.SetCertAndAlg("sig", kSha256RSA));
    std::string der = "untouched";
    EXPECT_EQ(25031, p7.GetEncodedPKCS7(std::string(32, 'd'), 1700000000, der));
    EXPECT_EQ("untouched", der);
}

// National profile: national content types written from their bytes even after a decode
// ran in the same process, SM3, sm2sign, no signed attributes; the signature (made over the
// content, SM3 with Z) verifies with the command line.
TEST_F(BuilderTest, Sm2NationalProfile) {
    TestCert signer = sm2Cert("SM2 Signer", "critical,digitalSignature,nonRepudiation");
    putCert("signer", signer);
    const std::string content = "national profile content";
    put("content.bin", content);

    std::string der;
    // Two rounds are needed: the decode at the end of the first has already run in this process
    // when the second builds. The checks after the loop look at the DER of that second round.
    for (int round = 0; round < 2; ++round) {
        CQXPKCS7 p7(0x20000);
        p7.m_SignCertB64 = signer.b64();
        ASSERT_EQ(0, p7.SetCertAndAlg(qxtest::sm2Sign(signer.key.get(), content), kSM2SM3));
        der.clear();
        ASSERT_EQ(0, p7.GetEncodedPKCS7(content, 1700000000, der));
        // Decoding first in the same process must not change what the next build writes.
        VerifyInfoList list;
        ASSERT_EQ(0, QXCertTools::DecodePKCS7SignedData("", qxtest::b64(der), &list));
        EXPECT_EQ(content, list.content);
    }

    std::string parsed = asn1parse(der);
    std::vector<std::string> objs = objects(parsed);
    // Must stop the test when it fails, because the indexes below, size() - 2 among them, rely on
    // enough entries. In asn1parse order the outer type, digest algorithm and inner type come
    // first, and the signer's digest and signature algorithms come last.
    ASSERT_GE(objs.size(), 5u);
    EXPECT_EQ("1.2.156.10197.6.1.4.2.2", objs[0]);
    EXPECT_EQ("sm3", objs[1]);
    EXPECT_EQ("1.2.156.10197.6.1.4.2.1", objs[2]);
    EXPECT_EQ("sm3", objs[objs.size() - 2]);
    EXPECT_EQ("1.2.156.10197.1.301.1", objs.back());
    std::vector<Asn1Line> lines = parseAsn1Lines(parsed);
    // The first primitive element after the signature algorithm's OID is its parameter, which has
    // to be an explicit NULL.
    const Asn1Line* afterSign = lineAfter(lines, "1.2.156.10197.1.301.1", "prim:");
    ASSERT_TRUE(afterSign);
    EXPECT_NE(std::string::npos, afterSign->text.find("NULL"));
    EXPECT_EQ(content, valueOf(der, lineAfter(lines, "1.2.156.10197.6.1.4.2.1", "OCTET STRING")));

    // No unsigned attributes follow the signature here, so it is the last OCTET STRING in the
    // structure.
    put("sig.bin", valueOf(der, lastLine(lines, "OCTET STRING")));
    std::string out;
    // The distid value is the signer ID that goes into Z, and -rawin makes openssl compute Z and
    // the SM3 hash itself. A signature made with another ID would not verify.
    EXPECT_EQ(0, sh("openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:1234567812345678 -certin "
                    "-inkey signer.pem -in content.bin -sigfile sig.bin",
                    &out))
        << out;

    // OpenSSL picks the member of the d union by the NID of the type, and the national OIDs aren't
    // in its table. The reading therefore goes through QX_D2iPKCS7, whose result can be used as
    // d.sign below.
    std::unique_ptr<PKCS7, P7Free> p(QX_D2iPKCS7(der));
    ASSERT_TRUE(p);
    EXPECT_EQ(1, ASN1_INTEGER_get(p->d.sign->version));
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(p->d.sign->signer_info, 0);
    EXPECT_EQ(nullptr, si->auth_attr);
    EXPECT_EQ(1, ASN1_INTEGER_get(si->version));
}

// PDF profile with an SM2 signer: the signature over the handed-out attribute bytes verifies
// with the command line; the standard content types and SM2-with-SM3 are written.
TEST_F(BuilderTest, Sm2PdfProfile) {
    TestCert signer = sm2Cert("SM2 Signer", "critical,digitalSignature,nonRepudiation");
    putCert("signer", signer);
    const std::string docDigest = digest("the PDF byte ranges", EVP_sm3());
    CQXPKCS7 p7(0x20002);
    p7.m_SignCertB64 = signer.b64();
    std::string attrs, der;
    ASSERT_EQ(0, p7.GetAuthenticatedAttributeBytes(docDigest, 1700000000, attrs));
    ASSERT_EQ(0, p7.SetCertAndAlg(qxtest::sm2Sign(signer.key.get(), attrs), kSM2SM3));
    ASSERT_EQ(0, p7.GetEncodedPKCS7(docDigest, 1700000000, der));
    std::string parsed = asn1parse(der);
    // Ties the two halves together: the command line below verifies the signature over attrs, and
    // this equality shows that the same bytes are inside the structure.
    ASSERT_EQ(attrs, signedAttrsFromDer(der, parsed));
    std::vector<std::string> objs = objects(parsed);
    EXPECT_EQ("pkcs7-signedData", objs[0]);
    EXPECT_EQ("SM2-with-SM3", objs.back());

    std::vector<Asn1Line> lines = parseAsn1Lines(parsed);
    put("attrs.bin", attrs);
    put("sig.bin", valueOf(der, lastLine(lines, "OCTET STRING")));
    std::string out;
    EXPECT_EQ(0, sh("openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:1234567812345678 -certin "
                    "-inkey signer.pem -in attrs.bin -sigfile sig.bin",
                    &out))
        << out;

    // The messageDigest attribute is the digest given, unchanged.
    P7Ptr p = opensslRead(der);
    ASSERT_TRUE(p);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(p->d.sign->signer_info, 0);
    ASN1_TYPE* md = PKCS7_get_signed_attribute(si, NID_pkcs9_messageDigest);
    ASSERT_TRUE(md && md->type == V_ASN1_OCTET_STRING);
    EXPECT_EQ(docDigest, std::string(reinterpret_cast<const char*>(md->value.octet_string->data),
                                     md->value.octet_string->length));
    EXPECT_EQ(nullptr, p->d.sign->contents->d.ptr);
}

// Only the three dotted OIDs are accepted; an MD5 one, an empty string and a plain name give
// 10001. No certificate is set here, so SetCertAndAlg doesn't depend on m_SignCertB64, and it
// takes any signature text.
TEST_F(BuilderTest, SetCertAndAlgTable) {
    struct Case {
        const char* oid;
        int code;
    } cases[] = {
        {kSha1RSA, 0}, {kSha256RSA, 0}, {kSM2SM3, 0}, {"1.2.840.113549.1.1.4", 10001}, {"", 10001}, {"sm3", 10001},
    };
    for (const Case& c : cases) {
        CQXPKCS7 p7(0x20002);
        EXPECT_EQ(c.code, p7.SetCertAndAlg("sig", c.oid)) << c.oid;
    }
}

// The builder refuses what it cannot build soundly instead of writing a broken structure.
TEST_F(BuilderTest, RefusesIncompleteBuilds) {
    TestCert signer = rsaCert("RSA Signer");
    // Shared by all the blocks below, so the single check at the end shows that no refused build
    // wrote to its output.
    std::string der = "untouched";
    {
        CQXPKCS7 p7(0x20002);  // no signature algorithm set
        p7.m_SignCertB64 = signer.b64();
        EXPECT_EQ(25031, p7.GetEncodedPKCS7("digest", 1700000000, der));
    }
    {
        // An unknown profile passes both the constructor and SetCertAndAlg; it is refused only at
        // encoding.
        CQXPKCS7 p7(0x12345);  // no such profile
        p7.m_SignCertB64 = signer.b64();
        ASSERT_EQ(0, p7.SetCertAndAlg("sig", kSha256RSA));
        EXPECT_EQ(25031, p7.GetEncodedPKCS7("digest", 1700000000, der));
    }
    {
        CQXPKCS7 p7(0x20000);  // certificate that does not decode
        p7.m_SignCertB64 = "bm8gY2VydGlmaWNhdGU=";
        ASSERT_EQ(0, p7.SetCertAndAlg("sig", kSha256RSA));
        EXPECT_EQ(25031, p7.GetEncodedPKCS7("content", 1700000000, der));
    }
    EXPECT_EQ("untouched", der);
}

// Signing times from 2050 on do not fit UTCTime: GeneralizedTime, and the decoder reads it.
TEST_F(BuilderTest, SigningTimeAfter2049) {
    PinnedTz tz("Asia/Shanghai");
    TestCert signer = rsaCert("RSA Signer");
    // UTCTime has a two-digit year, and 50 to 99 are read as 19xx, so 2051 would come back as
    // 1951. The limit is 2524608000, the start of 2050 in UTC, and this value lies about 410 days
    // past it.
    const int64_t t = 2560000000;  // 2051
    CQXPKCS7 p7(0x20002);
    p7.m_SignCertB64 = signer.b64();
    std::string attrs, der;
    ASSERT_EQ(0, p7.GetAuthenticatedAttributeBytes("digest", t, attrs));
    EXPECT_NE(std::string::npos, asn1parse(attrs).find("GENERALIZEDTIME"));
    ASSERT_EQ(0, p7.SetCertAndAlg(rsaSign(signer.key.get(), attrs, EVP_sha256()), kSha256RSA));
    ASSERT_EQ(0, p7.GetEncodedPKCS7("digest", t, der));
    VerifyInfoList list;
    ASSERT_EQ(0, QXCertTools::DecodePKCS7SignedData("digest", qxtest::b64(der), &list));
    ASSERT_EQ(1u, list.signers.size());
    EXPECT_EQ(t, list.signers[0].signTime);
}

// The attached variant: standard content types and rsaEncryption for every certificate, no
// attributes; with an RSA signature over the content it verifies with cms.
TEST_F(BuilderTest, AttachVariant) {
    TestCert sm2 = sm2Cert("SM2 Signer");
    {
        CQXPKCS7Attach p7;
        p7.m_SignCertB64 = sm2.b64();
        // The signature text isn't a real one, since this block checks only the structure. An SM2
        // certificate combined with kSha1RSA shows that the algorithm fields follow the variant
        // and the OID, not the key in the certificate.
        ASSERT_EQ(0, p7.SetCertAndAlg("raw signature", kSha1RSA));
        std::string der;
        ASSERT_EQ(0, p7.GetAttachEncodedPKCS7("content", 0, der));
        P7Ptr p = opensslRead(der);
        ASSERT_TRUE(p);
        EXPECT_EQ("1.2.840.113549.1.7.2", oidOf(p->type));
        EXPECT_EQ("1.2.840.113549.1.7.1", oidOf(p->d.sign->contents->type));
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(p->d.sign->signer_info, 0);
        EXPECT_EQ("1.2.840.113549.1.1.1", oidOf(si->digest_enc_alg->algorithm));
        EXPECT_EQ("1.3.14.3.2.26", oidOf(si->digest_alg->algorithm));
        EXPECT_EQ(nullptr, si->auth_attr);
    }
    TestCert rsa = rsaCert("RSA Signer");
    const std::string content = "wrapped provider signature";
    put("content.bin", content);
    CQXPKCS7Attach p7;
    p7.m_SignCertB64 = rsa.b64();
    // Without attributes the RSA signature is made straight over the content, with the hash that
    // the OID names; openssl hashes the embedded content the same way when it verifies.
    ASSERT_EQ(0, p7.SetCertAndAlg(rsaSign(rsa.key.get(), content, EVP_sha1()), kSha1RSA));
    std::string der;
    ASSERT_EQ(0, p7.GetAttachEncodedPKCS7(content, 0, der));
    put("p7.der", der);
    std::string out;
    ASSERT_EQ(0, sh("openssl cms -verify -inform DER -in p7.der -binary -noverify -out out.bin", &out)) << out;
    EXPECT_EQ(content, read(path("out.bin")));
}
