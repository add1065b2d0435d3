// Envelopes: what the encoder writes opens with the openssl command line, what openssl
// writes decodes, and bad input is refused without touching the caller's record.
#include <cstring>
#include <memory>

#include <openssl/pkcs7.h>
#include <openssl/rand.h>

#include "Der.h"
#include "PKCS7Types.h"
#include "QXCertTools.h"
#include "QXPKCS7.h"
#include "Pkcs7TestUtil.h"

using namespace pkcs7test;

namespace {

std::string bytesOf(const ASN1_STRING* s) {
    // The length is passed explicitly because keys, IVs and cipher text may contain zero bytes. A
    // null string gives an empty result.
    return s ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s))
             : std::string();
}

std::string oidOf(const ASN1_OBJECT* o) {
    char buf[128] = {0};
    // The final 1 asks for the dotted number even where OpenSSL knows a name, so comparisons do
    // not depend on its name table. The zeroed buffer reads as an empty string if nothing is
    // written.
    OBJ_obj2txt(buf, sizeof buf, o, 1);
    return buf;
}

std::string derUInt(std::string mag) {
    size_t z = mag.find_first_not_of('\0');
    mag = z == std::string::npos ? std::string(1, '\0') : mag.substr(z);
    if ((unsigned char)mag[0] & 0x80) mag.insert(mag.begin(), '\0');
    return qxtest::derTlv(0x02, mag);
}

// ECCCIPHERBLOB (X[64] Y[64] HASH[32] CipherLen Cipher) to SEQUENCE {x, y, hash, cipher}.
std::string blobToDer(const std::string& blob) {
    if (blob.size() < 164) return std::string();
    uint32_t n = 0;
    memcpy(&n, blob.data() + 160, 4);
    if (blob.size() != 164 + (size_t)n) return std::string();
    return qxtest::derTlv(0x30, derUInt(blob.substr(0, 64)) + derUInt(blob.substr(64, 64)) + qxtest::derTlv(0x04, blob.substr(128, 32)) +
                         qxtest::derTlv(0x04, blob.substr(164)));
}

std::string serialOf(Pkcs7Test& t, const std::string& pem) {
    std::string out;
    // Each call overwrites s.pem in the test's directory, so a test that keeps its own certificate
    // under that name must not call this. issuerTextOf does the same with i.pem.
    t.put("s.pem", pem);
    qxtest::run("openssl x509 -in '" + t.path("s.pem") + "' -noout -serial", &out);
    // Cuts the label off output such as "serial=0A1B". With no equals sign find gives npos, and
    // npos + 1 wraps to 0, which keeps the whole text.
    out = out.substr(out.find('=') + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string issuerTextOf(Pkcs7Test& t, const std::string& pem) {
    std::string out;
    t.put("i.pem", pem);
    // The name options fix the separator, the short attribute names and the encoding, so that the
    // text can be compared with the decoder's issuer strings.
    qxtest::run("openssl x509 -in '" + t.path("i.pem") + "' -noout -issuer -nameopt sep_comma_plus_space,sname,utf8",
                &out);
    // Only the first equals sign ends the label; those inside the name, as in "C=CN, O=QX Test
    // CA", stay.
    out = out.substr(out.find('=') + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

class EnvelopeTest : public Pkcs7Test {};

// Lengths on and off the block size and a large one catch padding, IV-parameter and [0]
// mistakes in one go.
TEST_F(EnvelopeTest, RsaEnvelopeOpensWithOpensslCms) {
    TestCert r = rsaCert("Recipient");
    putCert("r", r);
    // With an 8-byte block, 16 pads to 24, 17 also to 24 and 100000 to 100008, because data that
    // already fills its last block gets a whole block more.
    for (size_t len : {size_t(16), size_t(17), size_t(100000)}) {
        std::string data(len, '\0');
        // Random content includes zero bytes, so data cut off at a zero would show in the
        // comparison.
        RAND_bytes(reinterpret_cast<unsigned char*>(&data[0]), (int)len);
        std::string env;
        ASSERT_EQ(0, QXCertTools::PubKeyEncrypt(r.b64(), data, env)) << len;
        put("env.der", qxtest::unb64(env));
        std::string out;
        ASSERT_EQ(0, sh("openssl cms -decrypt -inform DER -in env.der -recip r.pem -inkey r.key -out plain.bin", &out))
            << out;
        EXPECT_EQ(data, read(path("plain.bin"))) << len;
    }
}

TEST_F(EnvelopeTest, RsaEnvelopeStructure) {
    TestCert r = rsaCert("Recipient");
    std::string env;
    ASSERT_EQ(0, QXCertTools::EncodePKCS7Enveloped({r.b64()}, "hello", env));
    P7Ptr p7 = opensslRead(qxtest::unb64(env));
    ASSERT_TRUE(p7);
    ASSERT_EQ(NID_pkcs7_enveloped, OBJ_obj2nid(p7->type));
    PKCS7_ENVELOPE* e = p7->d.enveloped;
    EXPECT_EQ(0, ASN1_INTEGER_get(e->version));
    ASSERT_EQ(1, sk_PKCS7_RECIP_INFO_num(e->recipientinfo));
    PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(e->recipientinfo, 0);
    EXPECT_EQ(0, ASN1_INTEGER_get(ri->version));
    EXPECT_EQ("1.2.840.113549.1.1.1", oidOf(ri->key_enc_algor->algorithm));
    // An absent parameter is a null pointer, which the next line would dereference. The RSA
    // identifier has to carry an explicit NULL.
    ASSERT_TRUE(ri->key_enc_algor->parameter);
    EXPECT_EQ(V_ASN1_NULL, ri->key_enc_algor->parameter->type);
    // Issuer and serial together name the recipient. A decrypting program finds its entry by them,
    // so both must come from the recipient's certificate unchanged.
    EXPECT_EQ(0, ASN1_INTEGER_cmp(ri->issuer_and_serial->serial, X509_get0_serialNumber(r.cert.get())));
    EXPECT_EQ(0, X509_NAME_cmp(ri->issuer_and_serial->issuer, X509_get_issuer_name(r.cert.get())));
    // An RSA-wrapped key is as long as the modulus, 256 bytes for 2048 bits, whatever the size of
    // the key inside.
    EXPECT_EQ(256, ASN1_STRING_length(ri->enc_key));
    EXPECT_EQ("1.2.840.113549.1.7.1", oidOf(e->enc_data->content_type));
    EXPECT_EQ("1.2.840.113549.3.7", oidOf(e->enc_data->algorithm->algorithm));
    ASSERT_EQ(V_ASN1_OCTET_STRING, e->enc_data->algorithm->parameter->type);
    // The IV is one block of triple DES, 8 bytes.
    EXPECT_EQ(8, ASN1_STRING_length(e->enc_data->algorithm->parameter->value.octet_string));
    EXPECT_EQ(8, ASN1_STRING_length(e->enc_data->enc_data));  // "hello" padded to one block
}

// With an SM2 recipient the content goes under SM4 and that recipient's key is an
// ECCCIPHERBLOB; each recipient's key opens the content with the openssl command line.
TEST_F(EnvelopeTest, RsaAndSm2RecipientsTogether) {
    TestCert r = rsaCert("RSA Recipient");
    TestCert s = sm2Cert("SM2 Recipient");
    putCert("r", r);
    putCert("s", s);
    const std::string data = "content for two recipients, SM4 because one of them is SM2";
    std::string env;
    ASSERT_EQ(0, QXCertTools::EncodePKCS7Enveloped({r.b64(), s.b64()}, data, env));
    std::string der = qxtest::unb64(env);

    P7Ptr p7 = opensslRead(der);
    ASSERT_TRUE(p7);
    PKCS7_ENVELOPE* e = p7->d.enveloped;
    // RecipientInfos is a SET OF: DER puts it in sorted order, so look them up by serial.
    ASSERT_EQ(2, sk_PKCS7_RECIP_INFO_num(e->recipientinfo));
    PKCS7_RECIP_INFO* rri = nullptr;
    PKCS7_RECIP_INFO* sri = nullptr;
    // A recipient that is not found leaves its pointer null, and the ASSERT below stops the test
    // before either is used.
    for (int i = 0; i < 2; ++i) {
        PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(e->recipientinfo, i);
        if (ASN1_INTEGER_cmp(ri->issuer_and_serial->serial, X509_get0_serialNumber(r.cert.get())) == 0) rri = ri;
        if (ASN1_INTEGER_cmp(ri->issuer_and_serial->serial, X509_get0_serialNumber(s.cert.get())) == 0) sri = ri;
    }
    ASSERT_TRUE(rri && sri);
    EXPECT_EQ("1.2.840.113549.1.1.1", oidOf(rri->key_enc_algor->algorithm));
    EXPECT_EQ("1.2.156.10197.1.301.3", oidOf(sri->key_enc_algor->algorithm));
    ASSERT_TRUE(sri->key_enc_algor->parameter);
    EXPECT_EQ(V_ASN1_NULL, sri->key_enc_algor->parameter->type);
    std::string blob = bytesOf(sri->enc_key);
    // The fixed 164 bytes of the blob and the 16 bytes of an SM4 key.
    EXPECT_EQ(164u + 16u, blob.size());
    EXPECT_EQ("1.2.156.10197.1.104", oidOf(e->enc_data->algorithm->algorithm));
    std::string iv = bytesOf(e->enc_data->algorithm->parameter->value.octet_string);
    ASSERT_EQ(16u, iv.size());
    put("ct.bin", bytesOf(e->enc_data->enc_data));

    // The same OIDs as the command line reads them.
    std::vector<std::string> objs = objects(asn1parse(der));
    EXPECT_NE(objs.end(), std::find(objs.begin(), objs.end(), "1.2.156.10197.1.301.3"));
    EXPECT_NE(objs.end(), std::find(objs.begin(), objs.end(), "1.2.156.10197.1.104"));

    std::string out;
    // From here the content key is recovered twice, once with each private key.
    put("rkey.enc", bytesOf(rri->enc_key));
    ASSERT_EQ(0, sh("openssl pkeyutl -decrypt -inkey r.key -in rkey.enc -out rkey.bin", &out)) << out;
    // openssl reads SM2 cipher text as a DER SEQUENCE, so the blob has to be converted first.
    put("skey.der", blobToDer(blob));
    ASSERT_EQ(0, sh("openssl pkeyutl -decrypt -inkey s.key -in skey.der -out skey.bin", &out)) << out;
    std::string key = read(path("rkey.bin"));
    ASSERT_EQ(16u, key.size());
    // There is one encrypted content, so both recipients must unwrap the same key.
    EXPECT_EQ(key, read(path("skey.bin")));
    // Capital K passes the raw key in hex; nothing is derived from a password. The command also
    // strips the padding, so the result compares directly with the input.
    ASSERT_EQ(0, sh("openssl enc -d -sm4-cbc -K " + hex(key) + " -iv " + hex(iv) + " -in ct.bin -out plain.bin", &out))
        << out;
    EXPECT_EQ(data, read(path("plain.bin")));
}

// The checks before any encryption: each case gives its code and no envelope.
TEST_F(EnvelopeTest, RecipientChecksComeFirst) {
    TestCert ok = rsaCert("Good");
    TestCert signOnly = rsaCert("Signing only", "critical,digitalSignature");
    CertSpec expiredSpec;
    expiredSpec.keyUsage = "keyEncipherment";
    // Offsets in seconds: valid from ten days ago until one day ago.
    expiredSpec.notBeforeOffset = -10 * 86400;
    expiredSpec.notAfterOffset = -86400;
    TestCert expired = qxtest::makeCert(expiredSpec);
    TestCert noUsage = rsaCert("No key usage", "");
    // The digitalSignature case puts a good recipient first: one unfit certificate refuses the
    // whole list, and no envelope is made for the others.
    struct Case {
        const char* name;
        std::vector<std::string> certs;
        int code;
    } cases[] = {
        {"empty list", {}, 10005},
        {"digitalSignature only", {ok.b64(), signOnly.b64()}, 25110},
        {"no KeyUsage extension", {noUsage.b64()}, 25110},
        {"expired", {expired.b64()}, 20019},
        {"not a certificate", {"bm90IGEgY2VydA=="}, 25022},
    };
    for (const Case& c : cases) {
        std::string env = "untouched";
        EXPECT_EQ(c.code, QXCertTools::EncodePKCS7Enveloped(c.certs, "data", env)) << c.name;
        EXPECT_EQ("untouched", env) << c.name;
    }
    // Set only after the loop, where the same certificate had to fail with 20019. Its success now
    // shows that expiry was the only objection, and that the setting is read after earlier calls
    // too.
    home.setConfig("QXCertBase", "AllowExpiredCertEnc", "1");
    std::string env;
    EXPECT_EQ(0, QXCertTools::EncodePKCS7Enveloped({expired.b64()}, "data", env));
}

TEST_F(EnvelopeTest, DecodesOpensslSmimeEnvelopeWithTwoRecipients) {
    // One CA issues both certificates, so the issuers are equal and only the serials tell the
    // recipients apart. The decoder's maps are keyed by serial.
    TestCert ca = qxtest::makeCA(KeyType::RSA2048, "Envelope CA");
    TestCert r1 = rsaCert("First", "critical,keyEncipherment", &ca);
    TestCert r2 = rsaCert("Second", "critical,keyEncipherment", &ca);
    putCert("r1", r1);
    putCert("r2", r2);
    const std::string data(1000, 'x');
    put("data.bin", data);
    std::string out;
    ASSERT_EQ(0, sh("openssl smime -encrypt -des3 -binary -outform DER -in data.bin -out env.der r1.pem r2.pem", &out))
        << out;

    PKCS7EnvelopedInfo info;
    ASSERT_EQ(0, QXCertTools::DecodePKCS7Enveloped(qxtest::b64(read(path("env.der"))), info));
    EXPECT_EQ("1.2.840.113549.3.7", info.symOid);
    EXPECT_EQ(8u, info.iv.size());
    ASSERT_EQ(2u, info.recipMap.size());
    // The keys must match openssl's own spelling of the serial, including letter case and leading
    // zeros.
    const std::string s1 = serialOf(*this, r1.pem()), s2 = serialOf(*this, r2.pem());
    ASSERT_TRUE(info.recipMap.count(s1));
    ASSERT_TRUE(info.recipMap.count(s2));
    EXPECT_EQ(issuerTextOf(*this, r1.pem()), info.issuerMap[s1]);
    // The issuer is written out here, which pins the exact text format that the command's output
    // alone would not.
    EXPECT_EQ("C=CN, O=QX Test CA, CN=Envelope CA", info.issuerMap[s2]);

    // The parts are enough to open the envelope: unwrap with the key, decrypt the content.
    put("k.enc", info.recipMap[s2]);
    ASSERT_EQ(0, sh("openssl pkeyutl -decrypt -inkey r2.key -in k.enc -out k.bin", &out)) << out;
    put("ct.bin", info.cipherText);
    // info.iv and info.cipherText are raw bytes: the IV needs hex for the command line, the cipher
    // text goes to the file as it is.
    ASSERT_EQ(0, sh("openssl enc -d -des-ede3-cbc -K " + hex(read(path("k.bin"))) + " -iv " + hex(info.iv) +
                        " -in ct.bin -out plain.bin",
                    &out))
        << out;
    EXPECT_EQ(data, read(path("plain.bin")));

    // The old entry must be gone afterwards: the call replaces the map's content and does not add
    // to it. What it returns is the issuer by serial, without keys or cipher text.
    std::map<std::string, std::string> recipients{{"stale", "entry"}};
    ASSERT_EQ(0, QX_ParsePKCS7Enveloped(qxtest::b64(read(path("env.der"))), recipients));
    EXPECT_EQ(info.issuerMap, recipients);
}

TEST_F(EnvelopeTest, NegativeSerialGivesTwosComplementHex) {
    CertSpec spec;
    spec.serialHex = "-0102";
    spec.keyUsage = "keyEncipherment";
    TestCert r = qxtest::makeCert(spec);
    std::string env;
    ASSERT_EQ(0, QXCertTools::PubKeyEncrypt(r.b64(), "data", env));
    PKCS7EnvelopedInfo info;
    ASSERT_EQ(0, QXCertTools::DecodePKCS7Enveloped(env, info));
    ASSERT_EQ(1u, info.recipMap.size());
    // The magnitude 01 02 inverted is FE FD, and adding one gives FE FE. The key has no minus
    // sign, unlike the serial given in the spec.
    EXPECT_EQ("FEFE", info.recipMap.begin()->first);
}

// Inputs that are no usable envelope: 25018 and the record as it was.
TEST_F(EnvelopeTest, BadInputLeavesRecordUntouched) {
    TestCert r = rsaCert("Recipient");
    std::string env;
    ASSERT_EQ(0, QXCertTools::PubKeyEncrypt(r.b64(), "data", env));
    // The truncated inputs are cut from this good envelope, so nothing but their length is wrong.
    const std::string der = qxtest::unb64(env);

    put("data.bin", "signed");
    putCert("r", r);
    std::string out;
    // A well-formed PKCS#7 message of another type, to show that parsing alone is not enough.
    ASSERT_EQ(0, sh("openssl cms -sign -binary -outform DER -in data.bin -signer r.pem -inkey r.key -out sd.der", &out))
        << out;

    // The last input opens a SEQUENCE of indefinite length that is never closed.
    const std::string cases[] = {
        "",
        "!!!! not base64 !!!!",
        qxtest::b64("garbage that is no DER"),
        qxtest::b64(der.substr(0, der.size() / 2)),        // truncated
        qxtest::b64(der.substr(0, der.size() - 1)),        // one byte short
        qxtest::b64(read(path("sd.der"))),                 // signedData
        qxtest::b64(std::string("\x30\x80", 2) + std::string(100, '\x30')),
    };
    for (const std::string& c : cases) {
        PKCS7EnvelopedInfo info;
        // Marks one plain field and one map. The fields left empty must stay empty, so a partly
        // decoded result would show.
        info.symOid = "sentinel";
        info.recipMap["A"] = "B";
        EXPECT_EQ(25018, QXCertTools::DecodePKCS7Enveloped(c, info)) << c;
        EXPECT_EQ("sentinel", info.symOid);
        EXPECT_EQ(1u, info.recipMap.size());
        EXPECT_TRUE(info.iv.empty() && info.cipherText.empty() && info.issuerMap.empty());

        // The map call treats failure the other way: where the record above keeps its old content,
        // this map comes back empty.
        std::map<std::string, std::string> recipients{{"stale", "entry"}};
        EXPECT_EQ(25018, QX_ParsePKCS7Enveloped(c, recipients));
        EXPECT_TRUE(recipients.empty());
    }
}

// An envelope assembled from parts made elsewhere (the command line here) opens with cms.
TEST_F(EnvelopeTest, AssembledFromPartsOpensWithOpensslCms) {
    TestCert r = rsaCert("Recipient");
    putCert("r", r);
    const std::string data = "assembled elsewhere, wrapped here";
    put("data.bin", data);
    // Triple DES takes three 8-byte keys, 24 bytes, and an IV of one 8-byte block.
    std::string key(24, '\0'), iv(8, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&key[0]), 24);
    RAND_bytes(reinterpret_cast<unsigned char*>(&iv[0]), 8);
    put("k.bin", key);
    std::string out;
    // The public key comes from the certificate. pkeyutl uses PKCS#1 v1.5 padding by default,
    // which matches the plain RSA identifier in the envelope.
    ASSERT_EQ(0, sh("openssl pkeyutl -encrypt -certin -inkey r.pem -in k.bin -out k.enc", &out)) << out;
    ASSERT_EQ(0, sh("openssl enc -des-ede3-cbc -K " + hex(key) + " -iv " + hex(iv) + " -in data.bin -out ct.bin", &out))
        << out;

    std::string env;
    ASSERT_EQ(0, QX_PKCS7Formart(r.b64(), read(path("k.enc")), read(path("ct.bin")), "1.2.840.113549.3.7", "unused",
                                 iv, env));
    put("env.der", qxtest::unb64(env));
    ASSERT_EQ(0, sh("openssl cms -decrypt -inform DER -in env.der -recip r.pem -inkey r.key -out plain.bin", &out))
        << out;
    EXPECT_EQ(data, read(path("plain.bin")));

    // The OID may also come as its DER content bytes.
    std::string env2;
    // The explicit length 8 covers the OID's content without tag and length bytes. Its first byte
    // is 0x2A = 42, from 1 * 40 + 2 for the leading "1.2".
    ASSERT_EQ(0, QXCertTools::BuildPKCS7Enveloped(r.b64(), read(path("k.enc")), read(path("ct.bin")),
                                                  std::string("\x2A\x86\x48\x86\xF7\x0D\x03\x07", 8), iv, env2));
    // Equality holds because key, IV and cipher text are given and nothing random is added. It
    // also shows that the argument "unused" leaves no trace, as this second call has no such
    // parameter.
    EXPECT_EQ(env, env2);

    std::string untouched = "untouched";
    // The same bad certificate text gives 25022 from EncodePKCS7Enveloped but 25031 here. An empty
    // OID shares that code.
    EXPECT_EQ(25031, QX_PKCS7Formart("bm90IGEgY2VydA==", "k", "c", "1.2.840.113549.3.7", "", iv, untouched));
    EXPECT_EQ(25031, QX_PKCS7Formart(r.b64(), "k", "c", "", "", iv, untouched));
    EXPECT_EQ("untouched", untouched);
}

TEST_F(EnvelopeTest, AssembledSm2RecipientNamesSm2Encrypt) {
    TestCert s = sm2Cert("SM2 Recipient");
    std::string env;
    // Filler bytes of plausible sizes: 180 is 164 + 16 for a wrapped key, 32 is two SM4 blocks, 16
    // the IV. No argument names the key algorithm, so SM2 encryption must follow from the
    // certificate.
    ASSERT_EQ(0, QXCertTools::BuildPKCS7Enveloped(s.b64(), std::string(180, '\x01'), std::string(32, '\x02'),
                                                  "1.2.156.10197.1.104", std::string(16, '\x03'), env));
    P7Ptr p7 = opensslRead(qxtest::unb64(env));
    ASSERT_TRUE(p7);
    PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(p7->d.enveloped->recipientinfo, 0);
    EXPECT_EQ("1.2.156.10197.1.301.3", oidOf(ri->key_enc_algor->algorithm));
    // The wrapped key goes in unchanged. As a blob its length field would read 0x01010101, so its
    // inside is not checked.
    EXPECT_EQ(std::string(180, '\x01'), bytesOf(ri->enc_key));
    EXPECT_EQ("1.2.156.10197.1.104", oidOf(p7->d.enveloped->enc_data->algorithm->algorithm));
}

// The export checks its arguments and never writes the plain data into the log.
TEST_F(EnvelopeTest, PubKeyEncryptExport) {
    home.setConfig("QXUtils", "LogLevel", "4");
    TestCert r = rsaCert("Recipient");
    putCert("r", r);
    std::string out = "untouched";
    EXPECT_EQ(10005, QX_PubKeyEncrypt("", "data", out));
    EXPECT_EQ(10005, QX_PubKeyEncrypt(r.b64(), "", out));
    EXPECT_EQ("untouched", out);

    const std::string secret = "SECRET-PLAINTEXT-7f3a9c";
    ASSERT_EQ(0, QX_PubKeyEncrypt(r.b64(), secret, out));
    put("env.der", qxtest::unb64(out));
    std::string msg;
    ASSERT_EQ(0, sh("openssl cms -decrypt -inform DER -in env.der -recip r.pem -inkey r.key -out plain.bin", &msg))
        << msg;
    EXPECT_EQ(secret, read(path("plain.bin")));
    std::string log = read(QX_GetLogFilePath());
    EXPECT_NE(std::string::npos, log.find("encryptResB64")) << "the export should log its result";
    EXPECT_EQ(std::string::npos, log.find(secret));
    // The envelope itself is shown by its size and first characters only.
    EXPECT_NE(std::string::npos, log.find("encryptResB64:" + WRX_LogExcerpt(out)));
    EXPECT_EQ(std::string::npos, log.find(out.substr(16, 24)));
    EXPECT_EQ(std::string::npos, log.find(out.substr(out.size() - 30)));
}
