// ECC blob conversions: signatures, public keys and cipher texts between the GM/T 0016 blobs
// and their DER / raw forms. OpenSSL's own codecs and the openssl command line are the
// oracles.
#include <openssl/x509.h>

#include <vector>

#include "Der.h"
#include "Sm2TestUtil.h"

using namespace sm2test;

namespace {

// The one code that the refusal cases below expect, whether the bad input is a signature, a point,
// a certificate, a SubjectPublicKeyInfo or a cipher text.
const int kBadForm = 25012;

// Builds a 32-byte big-endian number. The first two bytes are chosen separately because they
// decide how DER writes the INTEGER: a set top bit needs a 00 in front, and a leading 00 is
// dropped unless the byte after it has its top bit set.
std::string filled(unsigned char first, unsigned char second, unsigned char rest) {
    std::string v(32, (char)rest);
    v[0] = (char)first;
    v[1] = (char)second;
    return v;
}

// Places r and s right-aligned in their 64-byte fields, so bytes 0 to 31 stay zero and the value
// starts at byte 32. Both strings must hold at least 32 bytes.
ECCSIGNATUREBLOB sigBlob(const std::string& r32, const std::string& s32) {
    ECCSIGNATUREBLOB b;
    memset(&b, 0, sizeof b);
    memcpy(b.r + 32, r32.data(), 32);
    memcpy(b.s + 32, s32.data(), 32);
    return b;
}

// Takes the whole struct, upper halves included, so a comparison also catches a stray write
// outside the 32 value bytes.
std::string blobBytes(const ECCSIGNATUREBLOB& b) { return bytes(reinterpret_cast<const unsigned char*>(&b), sizeof b); }

std::string derInt(const std::string& content) { return qxtest::derTlv(0x02, content); }

}  // namespace

// --- signatures ------------------------------------------------------------------------------

struct SigCase {
    const char* name;
    std::string r;
    size_t rContentLen;  // length of r's INTEGER contents in minimal DER
};

class SignatureForms : public qxtest::HomeTest {};

// Takes each r through DER, raw and base64 and back into a blob, with the same s throughout, so
// only the length of r's INTEGER varies between cases.
TEST_F(SignatureForms, DerIsMinimalAndRoundTripsWithRaw) {
    const std::string s = filled(0x9A, 0x01, 0x5C);  // top bit set: 33 content bytes
    // 00 7F 22.. loses its zero and takes 31 bytes, while 00 80 33.. keeps it, since 80 alone in
    // front would read as negative, and takes 32. In the last case substr(4) cuts off 01 and 02,
    // leaving four zeros and 28 bytes of 03.
    const std::vector<SigCase> cases = {
        {"plain", filled(0x12, 0x34, 0x56), 32},
        {"top bit set", filled(0x80, 0x00, 0x11), 33},
        {"leading zero, then below 0x80", filled(0x00, 0x7F, 0x22), 31},
        {"leading zero, then 0x80", filled(0x00, 0x80, 0x33), 32},
        {"two leading zeros", filled(0x00, 0x00, 0x44), 30},
        {"four leading zeros", std::string(4, '\0') + filled(0x01, 0x02, 0x03).substr(4), 28},
    };
    for (const SigCase& c : cases) {
        SCOPED_TRACE(c.name);
        ECCSIGNATUREBLOB blob = sigBlob(c.r, s);
        std::string der;
        ASSERT_EQ(0, QXCertTools::ECCSignature2Str(blob, true, false, der));
        // The next checks index bytes 0 to 3, so a shorter result has to stop the test here.
        ASSERT_GT(der.size(), 4u);
        EXPECT_EQ(0x30, (unsigned char)der[0]);
        EXPECT_EQ(0x02, (unsigned char)der[2]);
        // Offset 3 is r's length byte only because the SEQUENCE length fits in one byte: two
        // INTEGERs of 33 content bytes give 2 * 35 = 70, below 128.
        EXPECT_EQ(c.rContentLen, (unsigned char)der[3]);

        // OpenSSL's strict decoder takes it, reads the same values and writes the same bytes.
        EXPECT_EQ(c.r + s, derToRaw(der));
        // d2i_ECDSA_SIG moves the pointer it is given past the bytes it reads, so it gets a
        // separate variable.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, (long)der.size());
        ASSERT_NE(nullptr, sig);
        unsigned char* re = nullptr;
        // With re null, i2d_ECDSA_SIG allocates the buffer itself, which is why OPENSSL_free has
        // to release it.
        int reLen = i2d_ECDSA_SIG(sig, &re);
        EXPECT_EQ(der, bytes(re, (size_t)reLen));
        OPENSSL_free(re);
        ECDSA_SIG_free(sig);

        std::string raw, b64;
        // The first flag chooses DER over raw r followed by s, and the second wraps the result in
        // base64.
        ASSERT_EQ(0, QXCertTools::ECCSignature2Str(blob, false, false, raw));
        EXPECT_EQ(c.r + s, raw);
        ASSERT_EQ(0, QXCertTools::ECCSignature2Str(blob, true, true, b64));
        EXPECT_EQ(qxtest::b64(der), b64);

        ECCSIGNATUREBLOB fromDer, fromRaw;
        memset(&fromDer, 0, sizeof fromDer);
        memset(&fromRaw, 0, sizeof fromRaw);
        // The reader is not told which form it gets; DER and the 64 raw bytes go through the same
        // call and must fill identical blobs.
        ASSERT_EQ(0, QXCertTools::Str2ECCSignature(der, &fromDer));
        ASSERT_EQ(0, QXCertTools::Str2ECCSignature(raw, &fromRaw));
        EXPECT_EQ(blobBytes(blob), blobBytes(fromDer));
        EXPECT_EQ(blobBytes(blob), blobBytes(fromRaw));
    }
}

TEST_F(SignatureForms, OnlyTheLow32BytesOfTheBlobFieldsAreWritten) {
    ECCSIGNATUREBLOB blob = sigBlob(filled(0x11, 0x22, 0x33), filled(0x44, 0x55, 0x66));
    // Fills the unused upper half of r with junk. The raw text must still be the 64 value bytes,
    // so this direction ignores the upper half instead of refusing it.
    memset(blob.r, 0xEE, 32);
    std::string raw;
    ASSERT_EQ(0, QXCertTools::ECCSignature2Str(blob, false, false, raw));
    EXPECT_EQ(filled(0x11, 0x22, 0x33) + filled(0x44, 0x55, 0x66), raw);
}

TEST_F(SignatureForms, MalformedSignaturesAreRefusedAndLeaveTheBlobUntouched) {
    const std::string r = filled(0x12, 0x34, 0x56), s = filled(0x65, 0x43, 0x21);
    const std::string good = qxtest::derTlv(0x30, derInt(r) + derInt(s));
    std::string indefinite = std::string("\x30\x80", 2) + derInt(r) + derInt(s) + std::string(2, '\0');
    std::string longLength = std::string("\x30\x81", 2) + (char)(good.size() - 2) + good.substr(2);
    struct Bad {
        const char* name;
        std::string text;
    };
    const std::vector<Bad> cases = {
        {"empty", ""},
        {"63 bytes", std::string(63, '\x01')},
        {"non-minimal INTEGER (00 7F)", qxtest::derTlv(0x30, derInt(filled(0x00, 0x7F, 0x22)) + derInt(s))},
        {"negative INTEGER", qxtest::derTlv(0x30, derInt(filled(0x80, 0x00, 0x11)) + derInt(s))},
        {"r longer than 32 bytes", qxtest::derTlv(0x30, derInt(std::string(1, '\x01') + r) + derInt(s))},
        {"trailing byte", good + '\0'},
        {"long-form length", longLength},
        {"indefinite length", indefinite},
        {"not a SEQUENCE", qxtest::derTlv(0x31, derInt(r) + derInt(s))},
        {"one INTEGER only", qxtest::derTlv(0x30, derInt(r) + std::string(8, '\x05'))},
        {"noise", std::string(70, '\x5A')},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        ECCSIGNATUREBLOB out;
        memset(&out, 0, sizeof out);
        EXPECT_EQ(kBadForm, QXCertTools::Str2ECCSignature(c.text, &out));
        EXPECT_EQ(std::string(sizeof out, '\0'), blobBytes(out));
    }
    // The well-formed text of the same values is read.
    ECCSIGNATUREBLOB out;
    memset(&out, 0, sizeof out);
    EXPECT_EQ(0, QXCertTools::Str2ECCSignature(good, &out));
    EXPECT_EQ(blobBytes(sigBlob(r, s)), blobBytes(out));
}

// --- public keys -----------------------------------------------------------------------------

class PublicKeyForms : public qxtest::HomeTest {};

// Length alone decides here: 65 bytes are accepted even with 00 in front, and the leading byte is
// not kept, because writing the point back yields 04.
TEST_F(PublicKeyForms, PointsOf65BytesOnly) {
    std::string xy = filled(0x01, 0x02, 0x03) + filled(0x04, 0x05, 0x06);
    struct Case {
        const char* name;
        std::string point;
        int code;
    };
    const std::vector<Case> cases = {
        {"uncompressed", std::string(1, '\x04') + xy, 0},
        {"other leading byte", std::string(1, '\x00') + xy, 0},
        {"64 bytes", xy, kBadForm},
        {"66 bytes", std::string(1, '\x04') + xy + '\0', kBadForm},
        {"compressed", std::string(1, '\x02') + xy.substr(0, 32), kBadForm},
        {"empty", "", kBadForm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ECCPUBLICKEYBLOB blob;
        // A zero BitLen after a refusal shows that the blob was not marked as holding a key.
        memset(&blob, 0, sizeof blob);
        EXPECT_EQ(c.code, QXCertTools::Str2ECCPubKey(c.point, &blob));
        if (c.code == 0) {
            EXPECT_EQ(256u, blob.BitLen);
            // Each 32-byte coordinate lands in the low half of its 64-byte field, behind 32 zero
            // bytes.
            EXPECT_EQ(std::string(32, '\0') + xy.substr(0, 32), bytes(blob.XCoordinate, 64));
            EXPECT_EQ(std::string(32, '\0') + xy.substr(32), bytes(blob.YCoordinate, 64));
            EXPECT_EQ(std::string(1, '\x04') + xy, QXCertTools::ECCPubKey2Str(blob));
        } else {
            EXPECT_EQ(0u, blob.BitLen);
        }
    }
}

TEST_F(PublicKeyForms, KeyOfACertificate) {
    qxtest::CertSpec spec;
    spec.keyType = qxtest::KeyType::SM2;
    qxtest::TestCert sm2 = qxtest::makeCert(spec);
    ECCPUBLICKEYBLOB blob;
    memset(&blob, 0, sizeof blob);
    ASSERT_EQ(0, QXCertTools::CertB64ToECCPubKey(sm2.b64(), &blob));
    EXPECT_EQ(qxtest::sm2PublicPoint(sm2.key.get()), QXCertTools::ECCPubKey2Str(blob));

    spec.keyType = qxtest::KeyType::RSA1024;
    qxtest::TestCert rsa = qxtest::makeCert(spec);
    memset(&blob, 0, sizeof blob);
    // The RSA certificate is well formed but carries no SM2 key. It gets the same code as text
    // that is no certificate and as an empty string, so callers cannot tell these apart by the
    // code.
    EXPECT_EQ(kBadForm, QXCertTools::CertB64ToECCPubKey(rsa.b64(), &blob));
    EXPECT_EQ(kBadForm, QXCertTools::CertB64ToECCPubKey("bm90IGEgY2VydGlmaWNhdGU=", &blob));
    EXPECT_EQ(kBadForm, QXCertTools::CertB64ToECCPubKey("", &blob));
}

// Compares with OpenSSL's encoding in both directions, then changes one property at a time to
// provoke a refusal.
TEST_F(PublicKeyForms, SubjectPublicKeyInfoMatchesOpenSSL) {
    qxtest::PKeyPtr key = qxtest::makeKey(qxtest::KeyType::SM2);
    unsigned char* der = nullptr;
    int derLen = i2d_PUBKEY(key.get(), &der);
    ASSERT_GT(derLen, 0);
    std::string openssl = bytes(der, (size_t)derLen);
    OPENSSL_free(der);

    ECCPUBLICKEYBLOB blob = pubBlob(key.get());
    std::string ours;
    ASSERT_EQ(0, QXCertTools::ECCPubKeyToSPKI(blob, ours));
    EXPECT_EQ(openssl, ours);

    ECCPUBLICKEYBLOB back;
    memset(&back, 0, sizeof back);
    ASSERT_EQ(0, QXCertTools::SPKIToECCPubKey(openssl, &back));
    // The comparison covers the whole struct, so back had to be zeroed first for the unused upper
    // halves to match.
    EXPECT_EQ(0, memcmp(&blob, &back, sizeof blob));

    // Other curves, other key types and sloppy encodings are refused.
    for (qxtest::KeyType other : {qxtest::KeyType::EC_P256, qxtest::KeyType::RSA1024}) {
        // A P-256 key has coordinates of the same size as SM2 and differs in the curve identifier,
        // so its refusal shows that the curve is checked and not just the length.
        qxtest::PKeyPtr k = qxtest::makeKey(other);
        unsigned char* d = nullptr;
        int n = i2d_PUBKEY(k.get(), &d);
        ASSERT_GT(n, 0);
        EXPECT_EQ(kBadForm, QXCertTools::SPKIToECCPubKey(bytes(d, (size_t)n), &back));
        OPENSSL_free(d);
    }
    EXPECT_EQ(kBadForm, QXCertTools::SPKIToECCPubKey(openssl + '\0', &back));
    EXPECT_EQ(kBadForm, QXCertTools::SPKIToECCPubKey("", &back));

    ECCPUBLICKEYBLOB dirty = blob;
    // Byte 0 belongs to the upper half, so this X no longer fits in 256 bits and cannot be
    // encoded.
    dirty.XCoordinate[0] = 1;
    EXPECT_EQ(kBadForm, QXCertTools::ECCPubKeyToSPKI(dirty, ours));
    dirty = blob;
    dirty.BitLen = 512;
    // ECCPubKey2Str returns the point itself and has no error code, so an empty string stands for
    // refusal.
    EXPECT_EQ("", QXCertTools::ECCPubKey2Str(dirty));
}

// --- cipher texts ----------------------------------------------------------------------------

class CipherForms : public qxtest::HomeTest {};

TEST_F(CipherForms, OpenSSLCipherTextRoundTripsThroughTheBlob) {
    SKIP_WITHOUT_OPENSSL();
    qxtest::PKeyPtr key = qxtest::makeKey(qxtest::KeyType::SM2);
    qxtest::TestCert holder;
    // Only the key is set; the holder serves to write it as PEM and never becomes a full
    // certificate.
    holder.key = key;
    std::string dir = home.path();
    holder.writeKeyPem(dir + "k.pem");
    const std::string plain = "0123456789abcdef-session-key";
    writeFile(dir + "plain.bin", plain);
    ASSERT_EQ(0, qxtest::run("openssl pkeyutl -encrypt -inkey " + dir + "k.pem -in " + dir + "plain.bin -out " + dir +
                             "c.der 2>&1"));
    std::string der = readFile(dir + "c.der");

    std::string blob;
    ASSERT_EQ(0, QXCertTools::Der2ECCCipher(der, blob));
    // The header takes 64 + 64 + 32 + 4 = 164 bytes for X, Y, hash and CipherLen. SM2 cipher bytes
    // are as long as the plain text, so 28 bytes give 192.
    ASSERT_EQ(164 + plain.size(), blob.size());
    const ECCCIPHERBLOB* c = reinterpret_cast<const ECCCIPHERBLOB*>(blob.data());
    uint32_t cipherLen;
    // Copied out with memcpy because a string's buffer need not be aligned for a 32-bit read at
    // this offset.
    memcpy(&cipherLen, blob.data() + offsetof(ECCCIPHERBLOB, CipherLen), 4);
    EXPECT_EQ(plain.size(), cipherLen);
    EXPECT_EQ(std::string(32, '\0'), bytes(c->XCoordinate, 32));
    EXPECT_EQ(std::string(32, '\0'), bytes(c->YCoordinate, 32));

    std::string again;
    ASSERT_EQ(0, QXCertTools::ECCCipher2Der(blob, again));
    EXPECT_EQ(der, again);
}

TEST_F(CipherForms, BadLengthsAndFormsAreRefused) {
    std::string blob(164 + 16, '\x07');
    memset(&blob[0], 0, 32);
    memset(&blob[64], 0, 32);
    auto setLen = [&](std::string& b, uint32_t n) { memcpy(&b[offsetof(ECCCIPHERBLOB, CipherLen)], &n, 4); };
    setLen(blob, 16);
    std::string der;
    ASSERT_EQ(0, QXCertTools::ECCCipher2Der(blob, der));

    struct Bad {
        const char* name;
        std::string blob;
    };
    std::vector<Bad> cases;
    std::string b = blob;
    setLen(b, 17);
    cases.push_back({"CipherLen beyond the bytes", b});
    b = blob;
    setLen(b, 15);
    cases.push_back({"bytes beyond CipherLen", b});
    b = blob.substr(0, 164);
    setLen(b, 0);
    cases.push_back({"no cipher bytes", b});
    cases.push_back({"shorter than the header", blob.substr(0, 100)});
    b = blob;
    b[0] = 1;
    cases.push_back({"X wider than 256 bits", b});
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "x";
        EXPECT_EQ(kBadForm, QXCertTools::ECCCipher2Der(c.blob, out));
        EXPECT_EQ("", out);
    }

    // DER side: the cipher DER just made, then broken copies of it.
    std::string back;
    ASSERT_EQ(0, QXCertTools::Der2ECCCipher(der, back));
    EXPECT_EQ(blob, back);
    const std::string x = derInt(std::string(32, '\x07')), y = x;
    struct BadDer {
        const char* name;
        std::string der;
    };
    const std::vector<BadDer> ders = {
        {"trailing byte", der + '\0'},
        {"hash of 31 bytes", qxtest::derTlv(0x30, x + y + qxtest::derTlv(0x04, std::string(31, '\x07')) + qxtest::derTlv(0x04, "abc"))},
        {"empty cipher", qxtest::derTlv(0x30, x + y + qxtest::derTlv(0x04, std::string(32, '\x07')) + qxtest::derTlv(0x04, ""))},
        {"negative x", qxtest::derTlv(0x30, derInt(std::string(32, '\x87')) + y + qxtest::derTlv(0x04, std::string(32, '\x07')) +
                                     qxtest::derTlv(0x04, "abc"))},
        {"non-minimal y", qxtest::derTlv(0x30, x + derInt(std::string(1, '\0') + std::string(32, '\x07')) +
                                        qxtest::derTlv(0x04, std::string(32, '\x07')) + qxtest::derTlv(0x04, "abc"))},
        {"empty", ""},
    };
    for (const BadDer& c : ders) {
        SCOPED_TRACE(c.name);
        std::string out = "x";
        EXPECT_EQ(kBadForm, QXCertTools::Der2ECCCipher(c.der, out));
        EXPECT_EQ("", out);
    }
}
