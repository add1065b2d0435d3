// The request structures and builders, the RSA key parser and the signed-and-enveloped
// decoder, checked against OpenSSL's own parsers and the openssl command line.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>

#include <cstring>

#include "QXUtils.h"
#include "UkeyReqFixture.h"
#include "csrasn1.h"

namespace {

using namespace ukeyreq;

// One name entry as the tests compare it: short attribute name, raw value bytes and ASN.1 string
// tag. The tag is part of equality, so the right text in the wrong string type still counts as a
// mismatch.
struct Rdn {
    std::string key, value;
    int type;
    bool operator==(const Rdn& o) const { return key == o.key && value == o.value && type == o.type; }
};
// Lets gtest print a mismatch readably, for example "CN=x/12" for a UTF8String, whose tag number
// is 12.
std::ostream& operator<<(std::ostream& os, const Rdn& r) { return os << r.key << "=" << r.value << "/" << r.type; }

// The subject of an SM2 request built from the text, as OpenSSL reads it back; every entry
// must be an RDN of its own.
std::vector<Rdn> subjectRdns(const std::string& subject) {
    // The 65-byte point and the one-byte r and s are filler. Only the subject is read back here,
    // so neither the key nor the signature has to be valid.
    CertificationRequestInfoSM2* info = BuildReqInfoSM2(subject, std::string(1, '\x04') + std::string(64, '\x11'));
    CertificationRequestSM2* csr = BuildCsrSM2(info, "\x01", "\x01");
    ReqPtr req = parseReq(CsrSM2ToB64(csr));
    // The request has owned info since BuildCsrSM2, so this one free covers both. Freeing info as
    // well would be a double free.
    CertificationRequestSM2_free(csr);
    std::vector<Rdn> out;
    // An unreadable request gives an empty list, which the caller's comparison reports as a
    // difference.
    if (!req) return out;
    const X509_NAME* name = X509_REQ_get_subject_name(req.get());
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        // OpenSSL numbers the RDN each entry belongs to. With single-valued RDNs that number
        // equals the entry index; two pairs merged into one RDN would share a number and fail
        // here.
        EXPECT_EQ(X509_NAME_ENTRY_set(e), i) << "one RDN per pair";
        const ASN1_STRING* d = X509_NAME_ENTRY_get_data(e);
        out.push_back({OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))),
                       std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)), ASN1_STRING_length(d)),
                       ASN1_STRING_type(d)});
    }
    return out;
}

// The elements of a DER SEQUENCE (OpenSSL's generic parser), each re-encoded.
std::vector<std::string> seqItems(const std::string& der) {
    // Input that is no SEQUENCE leaves seq null: the loop does not run and the result is empty.
    // Callers therefore check the element count before indexing into the parts.
    std::vector<std::string> out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
    for (int i = 0; seq && i < sk_ASN1_TYPE_num(seq); ++i) {
        // q has to start null for each element so that i2d allocates a new buffer; given a
        // non-null pointer it would write to that address and advance it.
        unsigned char* q = nullptr;
        int n = i2d_ASN1_TYPE(sk_ASN1_TYPE_value(seq, i), &q);
        out.emplace_back(reinterpret_cast<char*>(q), static_cast<size_t>(n));
        OPENSSL_free(q);
    }
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

// Left-pads to 32 bytes, so the value 5 becomes 31 zero bytes and 05. SM2's r and s lie below a
// 256-bit group order and so fit.
std::string bn32(const BIGNUM* bn) {
    std::string out(32, '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(&out[0]), 32);
    return out;
}

// The builders log; the log goes to the test's own home.
class CsrSubject : public qxtest::HomeTest {};
class CsrStructure : public qxtest::HomeTest {};
class CsrSignature : public qxtest::HomeTest {};
class RsaPrivateKeyParser : public qxtest::HomeTest {};

TEST_F(CsrSubject, PairsBecomeRdnsInTextOrder) {
    // The country is expected as a PrintableString, the other attributes as UTF8String, also when
    // the attribute is given by its dotted OID.
    const int U = V_ASN1_UTF8STRING, P = V_ASN1_PRINTABLESTRING;
    // Beyond the order of the pairs, the rows fix what is dropped: a pair with an unknown name
    // ("a=b=c"), an empty pair (",,") and a piece without "=" ("novalue") vanish without spoiling
    // their neighbours.
    struct Row {
        const char* subject;
        std::vector<Rdn> rdns;
    } rows[] = {
        {"CN=Token User,O=QX Test,C=CN", {{"CN", "Token User", U}, {"O", "QX Test", U}, {"C", "CN", P}}},
        {"Token User", {{"CN", "Token User", U}}},
        {"CN=Token User", {{"CN", "CN=Token User", U}}},   // no comma: the whole text is the CN
        {"a=b=c,CN=x,O=y", {{"CN", "x", U}, {"O", "y", U}}},
        {"CN=x, O=y", {{"CN", "x", U}}},                   // " O" is no attribute name
        {"2.5.4.6=CN,CN=x", {{"C", "CN", P}, {"CN", "x", U}}},
        {"2.5.4.10=Org,CN=x", {{"O", "Org", U}, {"CN", "x", U}}},
        {"CN=x,,O=y,novalue", {{"CN", "x", U}, {"O", "y", U}}},
        {"CN=\xE5\xBC\xA0\xE4\xB8\x89,O=\xE6\xB5\x8B\xE8\xAF\x95",
         {{"CN", "\xE5\xBC\xA0\xE4\xB8\x89", U}, {"O", "\xE6\xB5\x8B\xE8\xAF\x95", U}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.subject);
        EXPECT_EQ(subjectRdns(r.subject), r.rdns);
    }
}

TEST_F(CsrStructure, WrittenWithoutAttributesOrNullParameters) {
    CertificationRequestInfoSM2* sm2 = BuildReqInfoSM2("CN=x,O=y", std::string(1, '\x04') + std::string(64, '\x22'));
    // info is encoded while the test still holds it; BuildCsrSM2 below takes it over, and it goes
    // away with the request.
    std::vector<std::string> info = seqItems(ReqInfoSM2ToDer(sm2));
    ASSERT_EQ(info.size(), 3u) << "version, subject, key; no attributes";
    EXPECT_EQ(info[0], der::integer(std::string(1, '\0')));
    std::vector<std::string> spki = seqItems(info[2]);
    ASSERT_EQ(spki.size(), 2u);
    // The SM2 key algorithm is the general EC public key OID with the curve OID as its parameter.
    // The curve is what marks the key as SM2.
    EXPECT_EQ(spki[0], der::seq({der::oid("1.2.840.10045.2.1"), der::oid("1.2.156.10197.1.301")}));
    EXPECT_EQ(spki[1], der::bits(std::string(1, '\x04') + std::string(64, '\x22')));
    CertificationRequestSM2* csr = BuildCsrSM2(sm2, "\x05", "\x06");
    std::vector<std::string> top = seqItems(qxtest::unb64(CsrSM2ToB64(csr)));
    CertificationRequestSM2_free(csr);
    ASSERT_EQ(top.size(), 3u);
    // The expected SEQUENCE holds the OID alone, so a trailing NULL parameter would make it
    // differ.
    EXPECT_EQ(top[1], der::seq({der::oid("1.2.156.10197.1.501")}));
    // The signature is a DER SEQUENCE of r and s inside the BIT STRING: 30 06 02 01 05 02 01 06
    // for r = 5 and s = 6, preceded by a zero count of unused bits.
    EXPECT_EQ(top[2], der::bits(der::seq({der::integer("\x05"), der::integer("\x06")})));

    // A signature whose last byte ends in zero bits is still whole bytes.
    CertificationRequestInfoRSA* rsa = BuildReqInfoRSA("CN=x,O=y", std::string(128, '\x40'));
    // The last byte 0x80 ends in seven zero bits. Unless told the exact bit count, OpenSSL's BIT
    // STRING encoder treats such bits as unused and writes 7 instead of 0 in the count byte, which
    // would spoil about half of all RSA signatures.
    CertificationRequestRSA* rcsr = BuildCsrRSA(rsa, std::string(127, '\x33') + "\x80");
    top = seqItems(qxtest::unb64(CsrRSAToB64(rcsr)));
    CertificationRequestRSA_free(rcsr);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[1], der::seq({der::oid("1.2.840.113549.1.1.11")}));
    EXPECT_EQ(top[2], der::bits(std::string(127, '\x33') + "\x80"));
    info = seqItems(top[0]);
    ASSERT_EQ(info.size(), 3u);
    spki = seqItems(info[2]);
    ASSERT_EQ(spki.size(), 2u);
    EXPECT_EQ(spki[0], der::seq({der::oid("1.2.840.113549.1.1.1")}));
    // The exponent 65537 needs the explicit length 3, because a plain C string would end at its
    // zero byte and leave only 01.
    EXPECT_EQ(spki[1], der::bits(der::seq({der::integer(std::string(128, '\x40')), der::integer(std::string("\x01\x00\x01", 3))})));
}

TEST_F(CsrStructure, IntegersAreNonNegativeAndMinimal) {
    // DER integers are signed. 0x9234 therefore needs a zero byte in front to stay positive, while
    // 0x1234 must lose its leading zeros. Zero itself keeps exactly one byte.
    struct Row {
        const char* what;
        std::string value;
        std::string contents;   // of the INTEGER
    } rows[] = {
        {"top bit set", std::string("\x80") + std::string(255, '\x01'), std::string(1, '\0') + "\x80" + std::string(255, '\x01')},
        {"top bit clear", std::string("\x7f") + std::string(255, '\x01'), std::string("\x7f") + std::string(255, '\x01')},
        {"leading zeros", std::string(2, '\0') + "\x12\x34", "\x12\x34"},
        {"leading zero before top bit", std::string(1, '\0') + "\x92\x34", std::string(1, '\0') + "\x92\x34"},
        {"zero", std::string(32, '\0'), std::string(1, '\0')},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASN1_INTEGER* i = QXUnsignedInteger(r.value);
        ASSERT_NE(i, nullptr);
        unsigned char* p = nullptr;
        int n = i2d_ASN1_INTEGER(i, &p);
        // integerRaw takes the expected contents as they stand. The der::integer helper would
        // normalise them itself and could hide a wrong expectation in the table.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(p), n), der::integerRaw(r.contents));
        OPENSSL_free(p);
        ASN1_INTEGER_free(i);
    }
    // A 256-byte modulus from 0x80 on is a 257-byte INTEGER in the request's key.
    std::string modulus = std::string("\x80") + std::string(255, '\x01');
    // No request is built from this info, so it stays with the test and is freed here directly.
    CertificationRequestInfoRSA* info = BuildReqInfoRSA("CN=x", modulus);
    std::vector<std::string> items = seqItems(ReqInfoRSAToDer(info));
    CertificationRequestInfoRSA_free(info);
    ASSERT_EQ(items.size(), 3u);
    std::string key = seqItems(items[2])[1];
    // A BIT STRING without unused bits carries its contents byte for byte, so the encoded modulus
    // can be searched for in it without parsing the inner key.
    EXPECT_NE(key.find(der::integerRaw(std::string(1, '\0') + modulus)), std::string::npos);
}

TEST_F(CsrSignature, Sm2RequestSignedByOpenSslVerifies) {
    qxtest::PKeyPtr key = qxtest::makeKey(qxtest::KeyType::SM2);
    std::string point = qxtest::sm2PublicPoint(key.get());
    // Signatures whose r starts with a zero byte, too: such a value must not keep the zero.
    bool leadingZero = false;
    // About one signature in 512 has the wanted r, a zero first byte and then a byte below 0x80,
    // so 20000 attempts practically always find one. The loop stops at the first hit.
    for (int attempt = 0; attempt < 20000 && !leadingZero; ++attempt) {
        CertificationRequestInfoSM2* info = BuildReqInfoSM2("C=CN,O=QX Test,CN=Request " + std::to_string(attempt), point);
        std::string tbs = ReqInfoSM2ToDer(info);
        // The signature covers exactly these bytes, so the same info must go into the request
        // unchanged for the verification to succeed.
        std::string sig = qxtest::sm2Sign(key.get(), tbs);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
        ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
        ASSERT_NE(es, nullptr);
        // The getters return pointers into es, so both values are copied out before it is freed.
        // The fixed width keeps a leading zero visible to the check below and passes it on to
        // BuildCsrSM2.
        std::string r = bn32(ECDSA_SIG_get0_r(es)), s = bn32(ECDSA_SIG_get0_s(es));
        ECDSA_SIG_free(es);
        // The second byte matters too: in 00 92 the zero has to stay as the sign byte, while in 00
        // 12 it has to go. Only the latter shows that the builder strips it.
        leadingZero = r[0] == 0 && static_cast<unsigned char>(r[1]) < 0x80;
        // Only the first signature and the one with the short r go through the openssl command
        // line; the others are skipped. Their info was never handed to a request and must be freed
        // here.
        if (attempt > 0 && !leadingZero) {
            CertificationRequestInfoSM2_free(info);
            continue;
        }
        SCOPED_TRACE(leadingZero ? "r with a leading zero byte" : "first signature");
        CertificationRequestSM2* csr = BuildCsrSM2(info, r, s);
        std::string b64 = CsrSM2ToB64(csr);
        CertificationRequestSM2_free(csr);
        std::string out;
        EXPECT_TRUE(opensslVerifiesReq(b64, true, &out)) << out;
    }
    EXPECT_TRUE(leadingZero) << "no signature with a short r came up";
}

TEST_F(CsrSignature, RsaRequestSignedOverTheDigestInfoVerifies) {
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        qxtest::PKeyPtr key = rsaKey(bits);
        CertificationRequestInfoRSA* info = BuildReqInfoRSA("C=CN,CN=RSA Request", rsaComponent(key.get(), "n"));
        std::string tbs = ReqInfoRSAToDer(info);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t n = 0;
        ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()), 1);
        // With a null buffer this call only reports the largest signature size. The second call
        // signs and sets n to the real length, to which the signature is cut below.
        ASSERT_EQ(EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size()), 1);
        std::string sig(n, '\0');
        ASSERT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &n,
                                 reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size()),
                  1);
        EVP_MD_CTX_free(ctx);
        CertificationRequestRSA* csr = BuildCsrRSA(info, sig.substr(0, n));
        std::string b64 = CsrRSAToB64(csr);
        CertificationRequestRSA_free(csr);
        std::string out;
        EXPECT_TRUE(opensslVerifiesReq(b64, false, &out)) << out;
        // The modulus also has to survive the round trip, so that the request carries this key and
        // not merely one that parses.
        EXPECT_EQ(rsaComponent(reqKey(b64).get(), "n"), rsaComponent(key.get(), "n"));
    }
}

TEST_F(RsaPrivateKeyParser, BareAndWrappedKeys) {
    qxtest::PKeyPtr key = rsaKey(1024);
    std::string n = rsaComponent(key.get(), "n"), d = rsaComponent(key.get(), "d");
    unsigned char* p = nullptr;
    int len = i2d_PrivateKey(key.get(), &p);   // PKCS#1 for an RSA key
    std::string pkcs1(reinterpret_cast<char*>(p), len);
    OPENSSL_free(p);
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
    // p still points at the freed PKCS#1 buffer. Without the reset, i2d would write the PKCS#8
    // form into that memory.
    p = nullptr;
    len = i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
    std::string pkcs8(reinterpret_cast<char*>(p), len);
    OPENSSL_free(p);
    PKCS8_PRIV_KEY_INFO_free(p8);

    // "wrapper around no key" is well-formed on the outside: version 0, the RSA algorithm and an
    // octet string. The parser has to report the failure of the inner key and not stop at the
    // valid shell.
    struct Row {
        const char* what;
        std::string der;
        bool parses;
    } rows[] = {
        {"PKCS#1", pkcs1, true},
        {"PKCS#8 wrapper", pkcs8, true},
        {"wrapper around no key",
         der::seq({der::integer(std::string(1, '\0')), der::seq({der::oid("1.2.840.113549.1.1.1")}),
                   der::octets("not a key")}),
         false},
        {"cut short", pkcs1.substr(0, pkcs1.size() / 2), false},
        {"not DER", "garbage", false},
        {"empty", "", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        RSAPriKeyForSJSM* k =
            ParseRSAPriKeyForSJSM(reinterpret_cast<const unsigned char*>(r.der.data()), static_cast<long>(r.der.size()));
        EXPECT_EQ(k != nullptr, r.parses);
        // A row that wrongly fails to parse has already been reported above; this guard lets the
        // remaining rows run.
        if (k) {
            // An ASN1_INTEGER holds the magnitude without the DER sign byte. A 1024-bit modulus is
            // thus 128 bytes here, though 129 in the encoding, and compares directly with the key
            // component.
            auto bytes = [](const ASN1_INTEGER* v) {
                return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v));
            };
            EXPECT_EQ(bytes(k->Modulus), n);
            EXPECT_EQ(bytes(k->PrivateExponent), d);
            RSAPriKeyForSJSM_free(k);
        }
    }
}

// Two recipients and a signer, all issued by the same CA. Since the recipients share their issuer,
// only their serial numbers tell them apart.
class SignEnvelopedTest : public qxtest::HomeTest {
protected:
    void SetUp() override {
        ca = qxtest::makeCA(qxtest::KeyType::RSA2048, "Envelope CA");
        for (const char* serial : {"0A0B", "01FF"}) {
            qxtest::CertSpec spec;
            spec.keyType = qxtest::KeyType::RSA2048;
            spec.serialHex = serial;
            spec.subject = {{"CN", std::string("Recipient ") + serial}};
            recips.push_back(qxtest::makeCert(spec, &ca));
        }
        qxtest::CertSpec spec;
        spec.keyType = qxtest::KeyType::RSA2048;
        spec.subject = {{"CN", "CA Signer"}};
        signer = qxtest::makeCert(spec, &ca);
    }
    qxtest::TestCert ca, signer;
    std::vector<qxtest::TestCert> recips;
};

TEST_F(SignEnvelopedTest, PartsOfEveryRecipientOpenWithTheirKeys) {
    std::string data = "the escrowed key, as the CA enciphered it";
    std::string p7 = signAndEnvelope({&recips[0], &recips[1]}, signer, data, EVP_aes_128_cbc());
    ASSERT_FALSE(p7.empty());
    PKCS7EnvelopedInfo info;
    // The decoder takes Base64 text, not DER, and returns 0 on success.
    ASSERT_EQ(QX_DecodePKCS7SignEnveloped(qxtest::b64(p7), info), 0);
    // This is the OID of AES-128-CBC, the cipher passed to signAndEnvelope; its IV is one 16-byte
    // block.
    EXPECT_EQ(info.symOid, "2.16.840.1.101.3.4.1.2");
    EXPECT_EQ(info.iv.size(), 16u);
    ASSERT_EQ(info.recipMap.size(), 2u);
    ASSERT_EQ(info.issuerMap.size(), 2u);
    for (const qxtest::TestCert& r : recips) {
        SCOPED_TRACE(r.serialHex());
        // This check comes before the map is indexed, since operator[] would add an empty entry
        // for a missing serial and blur the cause of a failure.
        ASSERT_EQ(info.recipMap.count(r.serialHex()), 1u);
        EXPECT_NE(info.issuerMap[r.serialHex()].find("Envelope CA"), std::string::npos);
        // Each recipient's key opens its session key, which opens the content.
        const std::string& wrapped = info.recipMap[r.serialHex()];
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(r.key.get(), nullptr);
        // On input n is the room in the buffer, ample for the 256 bytes of a 2048-bit key. On
        // return it is the length of the session key, to which the buffer is then cut.
        size_t n = 512;
        std::string session(n, '\0');
        ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
        ASSERT_EQ(EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(&session[0]), &n,
                                   reinterpret_cast<const unsigned char*>(wrapped.data()), wrapped.size()),
                  1);
        EVP_PKEY_CTX_free(ctx);
        session.resize(n);
        // Padding stays at its default and is removed on decryption: the 41 bytes of data fill 48
        // bytes of ciphertext.
        EXPECT_EQ(cipherRun(EVP_aes_128_cbc(), session, info.iv, info.cipherText, false), data);
    }
}

TEST_F(SignEnvelopedTest, OtherMessagesLeaveTheRecordAlone) {
    // One record serves all the calls below. Its marker values show whether a failing decode
    // cleared or partly filled it.
    PKCS7EnvelopedInfo info;
    info.symOid = "untouched";
    info.recipMap["X"] = "y";
    // An envelopedData of OpenSSL's, a signedData, and bytes that are no PKCS#7.
    STACK_OF(X509)* certs = sk_X509_new_null();
    // The push takes no reference, and the certificate still belongs to recips. That is why the
    // stack is released with sk_X509_free, which leaves its elements alone.
    sk_X509_push(certs, recips[0].cert.get());
    BIO* in = BIO_new_mem_buf("content", 7);
    PKCS7* env = PKCS7_encrypt(certs, in, EVP_aes_128_cbc(), PKCS7_BINARY);
    BIO_free(in);
    sk_X509_free(certs);
    unsigned char* p = nullptr;
    int n = i2d_PKCS7(env, &p);
    std::string envelopedData(reinterpret_cast<char*>(p), n);
    OPENSSL_free(p);
    PKCS7_free(env);
    in = BIO_new_mem_buf("content", 7);
    PKCS7* sd = PKCS7_sign(signer.cert.get(), signer.key.get(), nullptr, in, PKCS7_BINARY);
    BIO_free(in);
    p = nullptr;
    n = i2d_PKCS7(sd, &p);
    std::string signedData(reinterpret_cast<char*>(p), n);
    OPENSSL_free(p);
    PKCS7_free(sd);

    // The inputs fail at different depths: real PKCS#7 of another content type, valid Base64 that
    // is no DER, empty text, and text outside the Base64 alphabet. The same error code is expected
    // for each.
    for (const std::string& text : {qxtest::b64(envelopedData), qxtest::b64(signedData), qxtest::b64("not pkcs7"),
                                    std::string(""), std::string("%%%")}) {
        EXPECT_EQ(QX_DecodePKCS7SignEnveloped(text, info), 25018);
        EXPECT_EQ(info.symOid, "untouched");
        EXPECT_EQ(info.recipMap.size(), 1u);
    }
}

}  // namespace
