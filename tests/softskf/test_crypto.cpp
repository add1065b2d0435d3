// Keys and cryptography of the token, checked against the openssl command line and
// OpenSSL itself: SM2 signatures over the Z digest, RSA signatures, certificates,
// enveloped key import, session keys, block ciphers, MACs, key agreement, bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "CertFactory.h"
#include "SoftSkfFixture.h"

using namespace skftest;

namespace {

// Lets a key be released on every way out of a test, including an ASSERT that returns from the
// middle of the body.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Takes the length explicitly, so zero bytes inside binary data are kept and a comparison of two
// results covers all n bytes.
std::string bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
// The pointer is borrowed from the string. A temporary may be passed directly inside a call, since
// it lives until the whole expression ends, but the result must not be stored beyond that.
const BYTE* u8(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&s[0]), static_cast<int>(n));
    return s;
}

std::string hexOf(const std::string& s) { return hex(s.data(), s.size()); }

// SM2 cipher text DER (GM/T 0009) <-> ECCCIPHERBLOB, done with OpenSSL's generic ASN.1.
std::vector<unsigned char> derToBlob(const std::string& der) {
    // Offsets used below: X field at 0, Y field at 64, hash at 128, the four-byte cipher length at
    // 160, cipher bytes from 164. A cipher text of 16 bytes therefore makes a blob of 164 + 16 =
    // 180 bytes.
    const unsigned char* p = u8(der);
    STACK_OF(ASN1_TYPE)* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_TRUE(seq && sk_ASN1_TYPE_num(seq) == 4);
    std::vector<unsigned char> blob(164);
    for (int i = 0; i < 2; ++i) {
        BIGNUM* bn = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
        // A DER integer drops leading zero bytes, so the number is padded on the left to 32 bytes.
        // Without this, a coordinate that begins with a zero byte would land one place too early.
        // The extra 32 in the offset right-aligns it in its 64-byte field.
        BN_bn2binpad(bn, blob.data() + 64 * i + 32, 32);
        BN_free(bn);
    }
    ASN1_OCTET_STRING* h = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
    ASN1_OCTET_STRING* c = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
    std::memcpy(blob.data() + 128, ASN1_STRING_get0_data(h), 32);
    ULONG n = static_cast<ULONG>(ASN1_STRING_length(c));
    // Written in the byte order of the host, which is how the CipherLen member is read when the
    // buffer is cast to an ECCCIPHERBLOB.
    std::memcpy(blob.data() + 160, &n, 4);
    // The data still belongs to the parsed sequence, so it has to be copied before the sequence is
    // freed.
    blob.insert(blob.end(), ASN1_STRING_get0_data(c), ASN1_STRING_get0_data(c) + n);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return blob;
}

// The reverse of derToBlob, needed to hand a cipher text made by the driver to OpenSSL, which
// expects the DER form.
std::string blobToDer(const ECCCIPHERBLOB* b) {
    STACK_OF(ASN1_TYPE)* seq = sk_ASN1_TYPE_new_null();
    for (const BYTE* coord : {b->XCoordinate, b->YCoordinate}) {
        // Going through a BIGNUM gives the shortest DER integer: leading zeros of the field
        // vanish, and a zero byte is added in front when the top bit is set, so the value is not
        // read as negative.
        BIGNUM* bn = BN_bin2bn(coord + 32, 32, nullptr);
        ASN1_TYPE* t = ASN1_TYPE_new();
        // ASN1_TYPE_set takes ownership of the integer, and the sequence takes the ASN1_TYPE, so
        // the final pop_free releases both. The BIGNUM was only converted and is freed separately.
        ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn, nullptr));
        sk_ASN1_TYPE_push(seq, t);
        BN_free(bn);
    }
    const BYTE* cipher = reinterpret_cast<const BYTE*>(b) + 164;
    // The braced list needs both pairs to have one type, hence 32u beside CipherLen. The order,
    // hash before cipher bytes, is the order derToBlob reads.
    for (auto part : {std::make_pair(b->HASH, 32u), std::make_pair(cipher, b->CipherLen)}) {
        ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(o, part.first, static_cast<int>(part.second));
        ASN1_TYPE* t = ASN1_TYPE_new();
        ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, o);
        sk_ASN1_TYPE_push(seq, t);
    }
    // A null pointer makes the encoder allocate the buffer itself; it is copied into the string
    // and then released with OPENSSL_free.
    unsigned char* out = nullptr;
    int n = i2d_ASN1_SEQUENCE_ANY(seq, &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return der;
}

// The first call, without an output buffer, gives only an upper bound, because the DER integers
// vary in length. The second call reports the real length, and the string is cut to it so that no
// zero bytes trail the DER.
std::string sm2Encrypt(EVP_PKEY* pub, const std::string& plain) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pub, nullptr);
    size_t len = 0;
    EVP_PKEY_encrypt_init(c);
    EVP_PKEY_encrypt(c, nullptr, &len, u8(plain), plain.size());
    std::string out(len, '\0');
    EVP_PKEY_encrypt(c, reinterpret_cast<unsigned char*>(&out[0]), &len, u8(plain), plain.size());
    EVP_PKEY_CTX_free(c);
    out.resize(len);
    return out;
}

// A failure in either call gives an empty string, so a caller tells success by the size. With
// rsaPad left at 0 the padding mode is not touched, which is what an SM2 key needs.
std::string pkeyDecrypt(EVP_PKEY* key, const std::string& in, int rsaPad = 0) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    EVP_PKEY_decrypt_init(c);
    if (rsaPad) EVP_PKEY_CTX_set_rsa_padding(c, rsaPad);
    std::string out;
    if (EVP_PKEY_decrypt(c, nullptr, &len, u8(in), in.size()) == 1) {
        out.resize(len);
        if (EVP_PKEY_decrypt(c, reinterpret_cast<unsigned char*>(&out[0]), &len, u8(in), in.size()) == 1)
            out.resize(len);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(c);
    return out;
}

// The result is as long as the modulus, 256 bytes for a 2048-bit key, whatever the length of the
// plain text. The padding is random, so two calls on the same input differ and results must not be
// compared with each other.
std::string rsaEncrypt(EVP_PKEY* pub, const std::string& plain) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pub, nullptr);
    size_t len = 0;
    EVP_PKEY_encrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    EVP_PKEY_encrypt(c, nullptr, &len, u8(plain), plain.size());
    std::string out(len, '\0');
    EVP_PKEY_encrypt(c, reinterpret_cast<unsigned char*>(&out[0]), &len, u8(plain), plain.size());
    EVP_PKEY_CTX_free(c);
    return out;
}

// Padding is off, so the input must be a whole number of 16-byte blocks. The buffer has one spare
// block, which keeps the address given to the final call valid: 32 bytes in use a 48-byte buffer
// that is cut back to 32.
std::string sm4Ecb(const std::string& key, const std::string& in, bool enc) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_sm4_ecb(), nullptr, u8(key), nullptr, enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, 0);
    std::string out(in.size() + 16, '\0');
    int l1 = 0, l2 = 0;
    EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(&out[0]), &l1, u8(in), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char*>(&out[l1]), &l2);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(l1 + l2));
    return out;
}

// Left-pads the number to the fixed width of a blob field. For example, the public exponent 65537
// with width 4 becomes 00 01 00 01.
std::string bnBytes(EVP_PKEY* k, const char* name, size_t width) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(k, name, &bn);
    std::string s(width, '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(&s[0]), static_cast<int>(width));
    BN_free(bn);
    return s;
}

// Clearing the blob first matters because tests compare whole blobs with memcmp, so the unused
// upper half of each coordinate field must be zero.
ECCPUBLICKEYBLOB blobOf(EVP_PKEY* sm2) {
    ECCPUBLICKEYBLOB b;
    std::memset(&b, 0, sizeof b);
    b.BitLen = 256;
    std::string pt = qxtest::sm2PublicPoint(sm2);
    // The point is in uncompressed form: byte 0 is the form marker, X takes bytes 1 to 32 and Y
    // bytes 33 to 64. Both go to the right half of their fields.
    std::memcpy(b.XCoordinate + 32, pt.data() + 1, 32);
    std::memcpy(b.YCoordinate + 32, pt.data() + 33, 32);
    return b;
}

// Adds to the logged-in token what the comparisons with OpenSSL need: work files in the temporary
// home, a way to run the command line tool, and a builder for enveloped key pairs.
class SoftSkfCrypto : public TokenTest {
protected:
    // Writing a name again replaces the old content, so loops can reuse names. The path is put
    // into command lines without quotes, so names must contain no spaces.
    std::string file(const std::string& name, const std::string& data) {
        std::string p = home.path() + name;
        writeAll(p, data);
        return p;
    }
    // Success is judged by the exit status alone. A command that succeeds silently returns an
    // empty string, so tests compare with the word FAILED and not with emptiness. Error output is
    // dropped to keep it out of results that are compared byte by byte.
    std::string ossl(const std::string& args) {
        std::string out;
        int rc = qxtest::run("openssl " + args + " 2>/dev/null", &out);
        return rc == 0 ? out : "FAILED";
    }
    // An SM2 key pair delivered to the container as an ENVELOPEDKEYBLOB: the private key
    // under a session key, the session key enciphered to the container's signing key.
    ENVELOPEDKEYBLOB envelope(const ECCPUBLICKEYBLOB& signPub, EVP_PKEY* encKey) {
        ENVELOPEDKEYBLOB env;
        std::memset(&env, 0, sizeof env);
        env.Version = 1;
        env.ulSymmAlgID = SGD_SM4_ECB;
        env.ulBits = 256;
        std::string session = randomBytes(16);
        // The private scalar is 32 bytes, exactly two cipher blocks, so the unpadded sm4Ecb fits.
        // The result goes to offset 32 because the key is right-aligned in its field.
        std::string encPriv = sm4Ecb(session, qxtest::sm2PrivateScalar(encKey), true);
        std::memcpy(env.cbEncryptedPriKey + 32, encPriv.data(), 32);
        env.PubKey = blobOf(encKey);
        Key signKey(sm2KeyFromBlob(signPub));
        std::vector<unsigned char> cb = derToBlob(sm2Encrypt(signKey.get(), session));
        // SM2 cipher text is as long as its plain text, so the 16-byte session key must give 180
        // bytes. This is EXPECT because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(cb.size(), 164u + 16u);
        std::memcpy(&env.ECCCipherBlob, cb.data(), cb.size());
        return env;
    }
};

}  // namespace

// The driver signs a digest it built from the public key, the signer ID and the message. The
// openssl command gets only the raw message and the ID and builds the digest itself, so a good
// verification shows that both sides compute the same one.
TEST_F(SoftSkfCrypto, Sm2SignatureOverTheTokenDigestVerifiesWithOpenssl) {
    ECCPUBLICKEYBLOB pub;
    genSm2(con, &pub);
    Key pk(sm2KeyFromBlob(pub));
    ASSERT_TRUE(pk);
    std::string pem = file("sm2pub.pem", pubPem(pk.get()));
    std::string msg = randomBytes(3000);
    std::string msgPath = file("msg.bin", msg);
    struct Case {
        const char* id;
        bool passNull;   // no ID given: the default one
    };
    // The second case passes no ID to the driver but still names the 16-character one to openssl,
    // so it passes only if the driver falls back to exactly that ID.
    for (Case c : {Case{"1234567812345678", false}, Case{"1234567812345678", true}, Case{"alice@example.com", false}}) {
        HANDLE h = nullptr;
        ULONG idLen = c.passNull ? 0 : static_cast<ULONG>(std::strlen(c.id));
        ASSERT_EQ(a.SKF_DigestInit(dev, SGD_SM3, &pub, c.passNull ? nullptr : u8(std::string(c.id)), idLen, &h),
                  SAR_OK);
        // The 3000 bytes go in as 1024, 1024 and 952, so the result must not depend on how the
        // message is cut.
        for (size_t off = 0; off < msg.size(); off += 1024)
            ASSERT_EQ(a.SKF_DigestUpdate(h, u8(msg) + off, static_cast<ULONG>(std::min<size_t>(1024, msg.size() - off))),
                      SAR_OK);
        BYTE digest[32];
        ULONG len = sizeof digest;
        ASSERT_EQ(a.SKF_DigestFinal(h, digest, &len), SAR_OK);
        ASSERT_EQ(len, 32u);
        EXPECT_EQ(a.SKF_DigestUpdate(h, digest, 1), SAR_HASHOBJERR) << "a finished digest takes no more data";
        ASSERT_EQ(a.SKF_CloseHandle(h), SAR_OK);
        ECCSIGNATUREBLOB sig;
        // The signing call takes the finished digest as it is and does not hash again; the ID and
        // the public key entered through SKF_DigestInit.
        ASSERT_EQ(a.SKF_ECCSignData(con, digest, 32, &sig), SAR_OK);
        EXPECT_EQ(a.SKF_ECCVerify(dev, &pub, digest, 32, &sig), SAR_OK);
        std::string sigPath = file("sig.der", sigDer(sig));
        std::string verify = "pkeyutl -verify -pubin -inkey " + pem + " -rawin -digest sm3 -pkeyopt distid:" + c.id +
                             " -sigfile " + sigPath + " -in ";
        EXPECT_NE(ossl(verify + msgPath), "FAILED") << c.id;
        EXPECT_EQ(ossl(verify + file("other.bin", msg + "x")), "FAILED") << "a changed message fails";
        // One flipped bit keeps the length valid, so the refusal has to come from the signature
        // check itself: SAR_FAIL, not a length or parameter error.
        digest[0] ^= 1;
        EXPECT_EQ(a.SKF_ECCVerify(dev, &pub, digest, 32, &sig), SAR_FAIL);
    }
}

// One handle goes through a length query, a short buffer, a good call and a call too many. The
// good call works after the first two, so neither of them uses up the digest; only the good call
// ends it.
TEST_F(SoftSkfCrypto, DigestsMatchKnownValues) {
    struct Case {
        ULONG alg;
        const char* hex;
    } cases[] = {
        {SGD_SM3, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {SGD_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {SGD_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const Case& c : cases) {
        HANDLE h = nullptr;
        ASSERT_EQ(a.SKF_DigestInit(dev, c.alg, nullptr, nullptr, 0, &h), SAR_OK);
        BYTE out[64];
        ULONG len = 0;
        ASSERT_EQ(a.SKF_Digest(h, u8(std::string("abc")), 3, nullptr, &len), SAR_OK);
        // Two hex digits stand for one byte, so the 64 characters of the SM3 value mean a length
        // of 32.
        EXPECT_EQ(len * 2, std::strlen(c.hex));
        // Shorter than the smallest digest in the table, the 20 bytes of SHA-1, so it is too small
        // for all three cases.
        len = 8;
        EXPECT_EQ(a.SKF_Digest(h, u8(std::string("abc")), 3, out, &len), SAR_BUFFER_TOO_SMALL);
        len = sizeof out;
        ASSERT_EQ(a.SKF_Digest(h, u8(std::string("abc")), 3, out, &len), SAR_OK);
        EXPECT_EQ(hex(out, len), c.hex);
        EXPECT_EQ(a.SKF_Digest(h, u8(std::string("abc")), 3, out, &len), SAR_HASHOBJERR);
        a.SKF_CloseHandle(h);
    }
    // Empty data through the piecewise calls, one update of length 0.
    HANDLE h = nullptr;
    ASSERT_EQ(a.SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h), SAR_OK);
    // A null pointer is acceptable when the length is 0, and the digest of empty data must still
    // come out.
    ASSERT_EQ(a.SKF_DigestUpdate(h, nullptr, 0), SAR_OK);
    BYTE out[32];
    ULONG len = sizeof out;
    ASSERT_EQ(a.SKF_DigestFinal(h, out, &len), SAR_OK);
    EXPECT_EQ(hex(out, len), "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b");
    a.SKF_CloseHandle(h);
    EXPECT_EQ(a.SKF_DigestInit(dev, 0x80, nullptr, nullptr, 0, &h), SAR_NOTSUPPORTYETERR);
}

// Runs the same checks for both key sizes, each in its own container. Signatures are made from a
// ready DigestInfo and from a bare digest, because the token adds only the signature padding and
// leaves the content to the caller.
TEST_F(SoftSkfCrypto, RsaSignaturesVerifyWithOpenssl) {
    for (ULONG bits : {1024u, 2048u}) {
        HCONTAINER rc = nullptr;
        ASSERT_EQ(a.SKF_CreateContainer(app, ("Rsa" + std::to_string(bits)).c_str(), &rc), SAR_OK);
        RSAPUBLICKEYBLOB pub;
        ASSERT_EQ(a.SKF_GenRSAKeyPair(rc, bits, &pub), SAR_OK);
        EXPECT_EQ(pub.BitLen, bits);
        EXPECT_EQ(pub.AlgID, SGD_RSA);
        EXPECT_EQ(hex(pub.PublicExponent, 4), "00010001");
        // A modulus of the full bit length has its top bit set. A 1024-bit modulus fills only half
        // of the 256-byte field, so a set bit in byte 0 shows that it is left-aligned with the
        // highest byte first.
        EXPECT_NE(pub.Modulus[0] & 0x80, 0) << "the modulus starts its field";
        RSAPUBLICKEYBLOB exported;
        ULONG len = sizeof exported;
        ASSERT_EQ(a.SKF_ExportPublicKey(rc, TRUE, reinterpret_cast<BYTE*>(&exported), &len), SAR_OK);
        // 4 bytes each for AlgID and BitLen, 256 for the modulus and 4 for the exponent: 268.
        EXPECT_EQ(len, 268u);
        EXPECT_EQ(std::memcmp(&exported, &pub, sizeof pub), 0);
        ULONG type = 9;
        ASSERT_EQ(a.SKF_GetContainerType(rc, &type), SAR_OK);
        EXPECT_EQ(type, SKF_CONTAINER_RSA);

        Key pk(rsaKeyFromBlob(pub));
        std::string pem = file("rsapub.pem", pubPem(pk.get()));
        std::string msg = "the request information to sign";
        std::string msgPath = file("rsamsg.bin", msg);
        unsigned char md[32];
        unsigned int mdLen = 0;
        EVP_Digest(msg.data(), msg.size(), md, &mdLen, EVP_sha256(), nullptr);
        // The DER header in front of a SHA-256 digest. Its 19 bytes and the 32 of the digest make
        // the 51 passed to the signing calls. The openssl command below builds the same structure
        // from the message, so the two must agree.
        static const unsigned char prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                                               0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        std::string digestInfo = bytes(prefix, sizeof prefix) + bytes(md, 32);

        BYTE sig[256];
        // With no output buffer the call only reports the length, which is the size of the
        // modulus: 128 bytes for 1024 bits, 256 for 2048.
        ULONG sigLen = 0;
        ASSERT_EQ(a.SKF_RSASignData(rc, u8(digestInfo), 51, nullptr, &sigLen), SAR_OK);
        EXPECT_EQ(sigLen, bits / 8);
        sigLen = sizeof sig;
        ASSERT_EQ(a.SKF_RSASignData(rc, u8(digestInfo), 51, sig, &sigLen), SAR_OK);
        std::string sigPath = file("rsasig.bin", bytes(sig, sigLen));
        EXPECT_NE(ossl("dgst -sha256 -verify " + pem + " -signature " + sigPath + " " + msgPath), "FAILED");
        EXPECT_EQ(a.SKF_RSAVerify(dev, &pub, u8(digestInfo), 51, sig, sigLen), SAR_OK);

        // A bare digest is signed as it is, without a DigestInfo around it.
        sigLen = sizeof sig;
        ASSERT_EQ(a.SKF_RSASignData(rc, md, 32, sig, &sigLen), SAR_OK);
        std::string sig2 = file("rsasig2.bin", bytes(sig, sigLen));
        // No digest is named, so pkeyutl compares the signed content directly with the 32 bytes of
        // the file.
        EXPECT_NE(ossl("pkeyutl -verify -pubin -inkey " + pem + " -in " + file("md.bin", bytes(md, 32)) +
                       " -sigfile " + sig2),
                  "FAILED");
        sig[5] ^= 1;
        EXPECT_EQ(a.SKF_RSAVerify(dev, &pub, md, 32, sig, sigLen), SAR_FAIL);

        // The padding takes at least 11 bytes. A 1024-bit key can therefore sign up to 117 bytes,
        // and 128 - 10 = 118 is one too many; for 2048 bits it is 246 against 245.
        std::string tooLong(bits / 8 - 10, 'x');
        sigLen = sizeof sig;
        EXPECT_EQ(a.SKF_RSASignData(rc, u8(tooLong), static_cast<ULONG>(tooLong.size()), sig, &sigLen),
                  SAR_INDATALENERR);
        ECCSIGNATUREBLOB esig;
        EXPECT_EQ(a.SKF_ECCSignData(rc, md, 32, &esig), SAR_KEYINFOTYPEERR);
        ECCPUBLICKEYBLOB epub;
        EXPECT_EQ(a.SKF_GenECCKeyPair(rc, SGD_SM2_1, &epub), SAR_KEYINFOTYPEERR) << "one key type per container";
        a.SKF_CloseContainer(rc);
    }
    RSAPUBLICKEYBLOB pub;
    // The fixture's container has no key at this point, so the refusal is about the key size and
    // not about a key type already present.
    EXPECT_EQ(a.SKF_GenRSAKeyPair(con, 512, &pub), SAR_MODULUSLENERR);
}

// Checks the bare RSA operations, which add and remove no padding. Without padding the result
// depends only on key and input, so the driver's output can be compared with openssl byte for byte
// in both directions.
TEST_F(SoftSkfCrypto, ExternalRsaKeyOperationsUseTheBlobLayout) {
    RSAPRIVATEKEYBLOB priv;
    ASSERT_EQ(a.SKF_GenExtRSAKey(dev, 1024, &priv), SAR_OK);
    ASSERT_EQ(priv.BitLen, 1024u);
    // The public blob is taken from the private one, whose modulus and exponent fields have the
    // same layout.
    RSAPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof pub);
    pub.AlgID = priv.AlgID;
    pub.BitLen = priv.BitLen;
    std::memcpy(pub.Modulus, priv.Modulus, sizeof pub.Modulus);
    std::memcpy(pub.PublicExponent, priv.PublicExponent, 4);
    Key pk(rsaKeyFromBlob(pub));
    ASSERT_TRUE(pk);
    // Raw RSA needs a number smaller than the modulus, which the zero in byte 0 guarantees for a
    // 1024-bit key. It also checks that the driver returns all 128 bytes and does not strip the
    // leading zero.
    std::string block(128, '\0');
    block[1] = 0x42;
    block.replace(64, 10, "raw-block!");
    std::string pem = file("extpub.pem", pubPem(pk.get()));
    std::string cipher = ossl("pkeyutl -encrypt -pubin -inkey " + pem + " -pkeyopt rsa_padding_mode:none -in " +
                              file("block.bin", block));
    ASSERT_EQ(cipher.size(), 128u);
    BYTE out[128];
    ULONG outLen = sizeof out;
    ASSERT_EQ(a.SKF_ExtRSAPriKeyOperation(dev, &priv, u8(cipher), 128, out, &outLen), SAR_OK);
    EXPECT_EQ(bytes(out, outLen), block);
    outLen = sizeof out;
    // Input and output are the same buffer, so the operation must also work in place. Applying the
    // public key to the recovered block must give the cipher text again.
    ASSERT_EQ(a.SKF_ExtRSAPubKeyOperation(dev, &pub, out, 128, out, &outLen), SAR_OK);
    EXPECT_EQ(bytes(out, outLen), cipher);
    EXPECT_EQ(a.SKF_ExtRSAPubKeyOperation(dev, &pub, out, 127, out, &outLen), SAR_INDATALENERR);
    // With one bit of Prime1 changed, the product of the primes is no longer the modulus. The call
    // must report this and not return a wrong result.
    priv.Prime1[3] ^= 1;
    EXPECT_EQ(a.SKF_ExtRSAPriKeyOperation(dev, &priv, u8(cipher), 128, out, &outLen), SAR_INVALIDPARAMERR)
        << "a blob whose parts do not fit together is refused";
}

// SM2 keys handed in as blobs: openssl's cipher text opens, what the driver enciphers opens
// again, and signatures by the blob's key verify through both verification entries.
TEST_F(SoftSkfCrypto, ExternalSm2KeyOperationsUseTheBlobLayout) {
    qxtest::PKeyPtr key = qxtest::makeKey(qxtest::KeyType::SM2);
    ECCPUBLICKEYBLOB pub = blobOf(key.get());
    ECCPRIVATEKEYBLOB priv;
    std::memset(&priv, 0, sizeof priv);
    priv.BitLen = 256;
    std::string d = qxtest::sm2PrivateScalar(key.get());
    std::memcpy(priv.PrivateKey + 32, d.data(), 32);

    const std::string plain = randomBytes(48);
    std::vector<unsigned char> fromOpenssl = derToBlob(sm2Encrypt(key.get(), plain));
    std::vector<unsigned char> fromDriver(SKF_ECCCIPHERBLOB_SIZE(plain.size()), 0);
    ASSERT_EQ(a.SKF_ExtECCEncrypt(dev, &pub, u8(plain), static_cast<ULONG>(plain.size()),
                                  reinterpret_cast<ECCCIPHERBLOB*>(fromDriver.data())),
              SAR_OK);
    // Both cipher texts go through the same decryption, so the driver has to read the layout built
    // by derToBlob as well as its own.
    for (std::vector<unsigned char>* blob : {&fromOpenssl, &fromDriver}) {
        const auto* cipher = reinterpret_cast<const ECCCIPHERBLOB*>(blob->data());
        ULONG len = 0;
        ASSERT_EQ(a.SKF_ExtECCDecrypt(dev, &priv, cipher, nullptr, &len), SAR_OK);
        EXPECT_EQ(len, plain.size());
        BYTE out[64];
        len = sizeof out;
        ASSERT_EQ(a.SKF_ExtECCDecrypt(dev, &priv, cipher, out, &len), SAR_OK);
        EXPECT_EQ(bytes(out, len), plain);
    }

    BYTE digest[32];
    std::memcpy(digest, randomBytes(32).data(), 32);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(a.SKF_ExtECCSign(dev, &priv, digest, 32, &sig), SAR_OK);
    ECCPUBLICKEYBLOB offCurve = pub;
    // Byte 63 is the lowest byte of Y. For a given X only two values of Y lie on the curve, so
    // changing one bit moves the point off it, and the key is refused as a parameter before the
    // signature counts.
    offCurve.YCoordinate[63] ^= 1;
    using Verify = ULONG (*)(DEVHANDLE, const ECCPUBLICKEYBLOB*, const BYTE*, ULONG, const ECCSIGNATUREBLOB*);
    // Both entries have the same parameters and must give the same code in every case.
    for (Verify verify : {a.SKF_ECCVerify, a.SKF_ExtECCVerify}) {
        EXPECT_EQ(verify(dev, &pub, digest, 32, &sig), SAR_OK);
        EXPECT_EQ(verify(dev, &pub, digest, 31, &sig), SAR_INDATALENERR);
        EXPECT_EQ(verify(dev, &offCurve, digest, 32, &sig), SAR_INVALIDPARAMERR);
        EXPECT_EQ(verify(nullptr, &pub, digest, 32, &sig), SAR_INVALIDHANDLEERR);
        digest[0] ^= 1;
        EXPECT_EQ(verify(dev, &pub, digest, 32, &sig), SAR_FAIL);
        // Restores the digest, so the second entry also starts from the one that was signed.
        digest[0] ^= 1;
    }
}

// Follows one certificate through import, export and replacement. The TRUE and FALSE arguments
// select separate places for the signing and the encryption certificate, so filling one must leave
// the other empty.
TEST_F(SoftSkfCrypto, CertificatesGoInAndOutUnchanged) {
    ECCPUBLICKEYBLOB pub;
    genSm2(con, &pub);
    qxtest::TestCert ca = qxtest::makeCA(qxtest::KeyType::SM2, "Test SM2 CA");
    qxtest::CertSpec spec;
    spec.keyType = qxtest::KeyType::SM2;
    // The certificate is issued for the public key the container generated, so certificate and key
    // pair belong together.
    spec.key = qxtest::PKeyPtr(sm2KeyFromBlob(pub), qxtest::PKeyFree());
    qxtest::TestCert cert = qxtest::makeCert(spec, &ca);
    std::string der = cert.der();

    ULONG len = 0;
    // A missing certificate is reported even when only the length is asked for.
    EXPECT_EQ(a.SKF_ExportCertificate(con, TRUE, nullptr, &len), SAR_CERTNOTFOUNTERR);
    ASSERT_EQ(a.SKF_ImportCertificate(con, TRUE, u8(der), static_cast<ULONG>(der.size())), SAR_OK);
    ASSERT_EQ(a.SKF_ExportCertificate(con, TRUE, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, der.size());
    std::vector<BYTE> out(len);
    len = 10;
    EXPECT_EQ(a.SKF_ExportCertificate(con, TRUE, out.data(), &len), SAR_BUFFER_TOO_SMALL);
    len = static_cast<ULONG>(out.size());
    ASSERT_EQ(a.SKF_ExportCertificate(con, TRUE, out.data(), &len), SAR_OK);
    EXPECT_EQ(bytes(out.data(), len), der);
    EXPECT_EQ(a.SKF_ExportCertificate(con, FALSE, nullptr, &len), SAR_CERTNOTFOUNTERR);
    ULONG type = 0;
    ASSERT_EQ(a.SKF_GetContainerType(con, &type), SAR_OK);
    EXPECT_EQ(type, SKF_CONTAINER_ECC);

    // The certificate import needs the user PIN; a new key pair drops the old certificate.
    ASSERT_EQ(a.SKF_ClearSecureState(app), SAR_OK);
    EXPECT_EQ(a.SKF_ImportCertificate(con, FALSE, u8(der), static_cast<ULONG>(der.size())), SAR_USER_NOT_LOGGED_IN);
    ULONG retry;
    ASSERT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), SAR_OK);
    // A certificate for the replaced key would no longer match, so the export below must find
    // none. This needs the PIN verified again, since the secure state was cleared above.
    genSm2(con, &pub);
    EXPECT_EQ(a.SKF_ExportCertificate(con, TRUE, nullptr, &len), SAR_CERTNOTFOUNTERR);

    char names[64];
    ULONG size = sizeof names;
    ASSERT_EQ(a.SKF_EnumContainer(app, names, &size), SAR_OK);
    // Each name ends with a zero byte and one more zero ends the list: 3 + 1 + 1 = 5 bytes. The
    // length is given explicitly because a plain literal would stop at the first zero.
    EXPECT_EQ(bytes(names, size), std::string("Con\0\0", 5));
}

// The container gets a signing key first, since the session key in the envelope is enciphered to
// it. After the import, openssl enciphers to the new encryption key, and the token must open the
// result by each of its unwrapping calls.
TEST_F(SoftSkfCrypto, EnvelopedSm2KeyPairOpensWhatOpensslEnciphers) {
    ECCPUBLICKEYBLOB signPub;
    genSm2(con, &signPub);
    qxtest::PKeyPtr encKey = qxtest::makeKey(qxtest::KeyType::SM2);
    ENVELOPEDKEYBLOB env = envelope(signPub, encKey.get());

    // A blob whose public key is not the enciphered private key's is refused.
    ENVELOPEDKEYBLOB bad = env;
    bad.PubKey = signPub;
    EXPECT_EQ(a.SKF_ImportECCKeyPair(con, &bad), SAR_INDATAERR);
    ULONG len = sizeof(ECCPUBLICKEYBLOB);
    ECCPUBLICKEYBLOB got;
    // The refused import must leave nothing behind, so the container still has no encryption key.
    EXPECT_EQ(a.SKF_ExportPublicKey(con, FALSE, reinterpret_cast<BYTE*>(&got), &len), SAR_KEYNOTFOUNTERR);

    ASSERT_EQ(a.SKF_ImportECCKeyPair(con, &env), SAR_OK);
    len = sizeof got;
    ASSERT_EQ(a.SKF_ExportPublicKey(con, FALSE, reinterpret_cast<BYTE*>(&got), &len), SAR_OK);
    EXPECT_EQ(std::memcmp(&got, &env.PubKey, sizeof got), 0);

    // openssl enciphers a session key to the encryption key and data under it.
    std::string pem = file("encpub.pem", pubPem(encKey.get()));
    std::string session = randomBytes(16);
    std::string wrappedDer = ossl("pkeyutl -encrypt -pubin -inkey " + pem + " -in " + file("session.bin", session));
    ASSERT_NE(wrappedDer, "FAILED");
    std::string plain = "plain text of the envelope, longer than a block";
    std::string cipher = ossl("enc -sm4-ecb -K " + hexOf(session) + " -in " + file("plain.bin", plain));
    ASSERT_NE(cipher, "FAILED");

    // The import gets no hint about the form, so it must recognise both the DER written by openssl
    // and the fixed-layout blob.
    for (bool asBlob : {false, true}) {
        std::string wrapped = wrappedDer;
        if (asBlob) {
            std::vector<unsigned char> b = derToBlob(wrappedDer);
            wrapped.assign(b.begin(), b.end());
        }
        HANDLE hKey = nullptr;
        ASSERT_EQ(a.SKF_ImportSessionKey(con, SGD_SM4_ECB, u8(wrapped), static_cast<ULONG>(wrapped.size()), &hKey),
                  SAR_OK);
        BLOCKCIPHERPARAM p;
        std::memset(&p, 0, sizeof p);
        p.PaddingType = SKF_PKCS5_PADDING;
        ASSERT_EQ(a.SKF_DecryptInit(hKey, p), SAR_OK);
        // Removing the padding only makes data shorter, so a buffer as large as the cipher text is
        // enough: 48 bytes in, 47 out.
        std::vector<BYTE> out(cipher.size());
        ULONG outLen = static_cast<ULONG>(out.size());
        ASSERT_EQ(a.SKF_Decrypt(hKey, u8(cipher), static_cast<ULONG>(cipher.size()), out.data(), &outLen), SAR_OK);
        EXPECT_EQ(bytes(out.data(), outLen), plain);
        a.SKF_CloseHandle(hKey);
    }

    // The vendor unwrap: key spec 1 is the encryption key, 2 the signing key.
    std::vector<unsigned char> blob = derToBlob(wrappedDer);
    BYTE out[256];
    ULONG outLen = sizeof out;
    ASSERT_EQ(a.SKF_PrvKeyDecrypt(con, 1, reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), out, &outLen), SAR_OK);
    EXPECT_EQ(bytes(out, outLen), session);
    outLen = sizeof out;
    // The session key was wrapped to the encryption key, so the signing key must not open it. Only
    // the failure is checked, not a particular code.
    EXPECT_NE(a.SKF_PrvKeyDecrypt(con, 2, reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), out, &outLen), SAR_OK);
    // The length is both input and output, so the capacity has to be set again after each call.
    outLen = sizeof out;
    ASSERT_EQ(a.SKF_ECCDecrypt(con, reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), out, &outLen), SAR_OK);
    EXPECT_EQ(bytes(out, outLen), session);

    // Session keys wrapped to the signing key open with key spec 2.
    Key signPk(sm2KeyFromBlob(signPub));
    std::vector<unsigned char> toSign = derToBlob(sm2Encrypt(signPk.get(), session));
    outLen = sizeof out;
    ASSERT_EQ(a.SKF_PrvKeyDecrypt(con, 2, reinterpret_cast<ECCCIPHERBLOB*>(toSign.data()), out, &outLen), SAR_OK);
    EXPECT_EQ(bytes(out, outLen), session);

    // The imported private key is nowhere in the store in the clear.
    std::string d = qxtest::sm2PrivateScalar(encKey.get());
    std::string store;
    for (const std::string& f : filesUnder(home.path() + "tokens/")) store += readAll(f);
    EXPECT_EQ(store.find(d), std::string::npos);
    EXPECT_EQ(store.find(hexOf(d)), std::string::npos);
    EXPECT_EQ(store.find(qxtest::b64(d)), std::string::npos);
}

// The whole private key blob is enciphered under a session key, and the session key under the
// container's signing key. The import has to undo both layers, and the result is checked with data
// enciphered by openssl.
TEST_F(SoftSkfCrypto, EnvelopedRsaKeyPairImportsAndDecrypts) {
    HCONTAINER rc = nullptr;
    ASSERT_EQ(a.SKF_CreateContainer(app, "RsaPair", &rc), SAR_OK);
    RSAPUBLICKEYBLOB signPub;
    ASSERT_EQ(a.SKF_GenRSAKeyPair(rc, 2048, &signPub), SAR_OK);
    qxtest::PKeyPtr enc = qxtest::makeKey(qxtest::KeyType::RSA2048);

    RSAPRIVATEKEYBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    blob.AlgID = SGD_RSA;
    blob.BitLen = 2048;
    // Copies one number of the generated key into its blob field at full field width: 256 bytes
    // for values of modulus size, 128 for those of prime size.
    auto put = [&](BYTE* field, const char* name, size_t width) {
        std::string v = bnBytes(enc.get(), name, width);
        std::memcpy(field, v.data(), width);
    };
    put(blob.Modulus, OSSL_PKEY_PARAM_RSA_N, 256);
    put(blob.PublicExponent, OSSL_PKEY_PARAM_RSA_E, 4);
    put(blob.PrivateExponent, OSSL_PKEY_PARAM_RSA_D, 256);
    put(blob.Prime1, OSSL_PKEY_PARAM_RSA_FACTOR1, 128);
    put(blob.Prime2, OSSL_PKEY_PARAM_RSA_FACTOR2, 128);
    put(blob.Prime1Exponent, OSSL_PKEY_PARAM_RSA_EXPONENT1, 128);
    put(blob.Prime2Exponent, OSSL_PKEY_PARAM_RSA_EXPONENT2, 128);
    put(blob.Coefficient, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128);
    std::string session = randomBytes(16);
    // Fills up to a whole number of 16-byte blocks with zeros, as sm4Ecb needs. The formula adds
    // between 1 and 16 bytes, so the import must accept data longer than the blob.
    std::string padded = bytes(&blob, sizeof blob) + std::string(16 - sizeof blob % 16, '\0');
    std::string encData = sm4Ecb(session, padded, true);
    Key signKey(rsaKeyFromBlob(signPub));
    std::string wrapped = rsaEncrypt(signKey.get(), session);

    ASSERT_EQ(a.SKF_ImportRSAKeyPair(rc, SGD_SM4_ECB, u8(wrapped), static_cast<ULONG>(wrapped.size()), u8(encData),
                                     static_cast<ULONG>(encData.size())),
              SAR_OK);
    RSAPUBLICKEYBLOB encPub;
    ULONG len = sizeof encPub;
    ASSERT_EQ(a.SKF_ExportPublicKey(rc, FALSE, reinterpret_cast<BYTE*>(&encPub), &len), SAR_OK);
    EXPECT_EQ(std::memcmp(encPub.Modulus, blob.Modulus, 256), 0);

    std::string secret = "sixteen byte key";
    std::string c = ossl("pkeyutl -encrypt -pubin -inkey " + file("rsaenc.pem", pubPem(enc.get())) + " -in " +
                         file("secret.bin", secret));
    ASSERT_EQ(c.size(), 256u);
    BYTE out[256];
    ULONG outLen = sizeof out;
    ASSERT_EQ(a.SKF_RSADecrypt(rc, 1, u8(c), 256, out, &outLen), SAR_OK);
    EXPECT_EQ(bytes(out, outLen), secret);
    outLen = sizeof out;
    // Key spec 1 selects the encryption key and 2 the signing key. Both exist here, so 2 fails in
    // the decryption, while 3 below names no key and fails as a parameter.
    EXPECT_EQ(a.SKF_RSADecrypt(rc, 2, u8(c), 256, out, &outLen), SAR_RSADECERR) << "the signing key is another key";
    outLen = sizeof out;
    EXPECT_EQ(a.SKF_RSADecrypt(rc, 3, u8(c), 256, out, &outLen), SAR_INVALIDPARAMERR);
    HANDLE hKey = nullptr;
    // The secret has 16 characters, the length of an SM4 key, so the same cipher text also serves
    // as a wrapped session key.
    ASSERT_EQ(a.SKF_ImportSessionKey(rc, SGD_SM4_ECB, u8(c), 256, &hKey), SAR_OK);
    a.SKF_CloseHandle(hKey);

    // The wrapping itself is valid, so the outer layer opens. The wrong session key then turns the
    // private key data into noise, which must be reported as bad data.
    std::string wrongSession = rsaEncrypt(signKey.get(), randomBytes(16));
    EXPECT_EQ(a.SKF_ImportRSAKeyPair(rc, SGD_SM4_ECB, u8(wrongSession), static_cast<ULONG>(wrongSession.size()),
                                     u8(encData), static_cast<ULONG>(encData.size())),
              SAR_INDATAERR);
    a.SKF_CloseContainer(rc);
}

TEST_F(SoftSkfCrypto, ExportedSessionKeyOpensWithTheRecipientsKey) {
    qxtest::PKeyPtr recipient = qxtest::makeKey(qxtest::KeyType::SM2);
    ECCPUBLICKEYBLOB rpub = blobOf(recipient.get());
    std::vector<unsigned char> buf(sizeof(ECCCIPHERBLOB) + 64, 0);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(buf.data());
    // On entry CipherLen tells how much room there is for the cipher text. The call refuses 8 and
    // writes back the 16 it needs, which is why the second call can use the blob without setting
    // the field again.
    blob->CipherLen = 8;
    HANDLE hKey = nullptr;
    EXPECT_EQ(a.SKF_ECCExportSessionKey(con, SGD_SM4_ECB, &rpub, blob, &hKey), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(blob->CipherLen, 16u);
    ASSERT_EQ(a.SKF_ECCExportSessionKey(con, SGD_SM4_ECB, &rpub, blob, &hKey), SAR_OK);
    // The recipient's private key exists only on the test's side, so recovering 16 bytes here
    // shows that the blob was enciphered to the right key and laid out correctly.
    std::string session = pkeyDecrypt(recipient.get(), blobToDer(blob));
    ASSERT_EQ(session.size(), 16u);

    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof p);
    p.PaddingType = SKF_PKCS5_PADDING;
    ASSERT_EQ(a.SKF_EncryptInit(hKey, p), SAR_OK);
    std::string plain = "what the token enciphers";
    BYTE out[64];
    ULONG outLen = sizeof out;
    ASSERT_EQ(a.SKF_Encrypt(hKey, u8(plain), static_cast<ULONG>(plain.size()), out, &outLen), SAR_OK);
    // ECB has no random part, so equal keys and data give equal output. The 24 characters are
    // padded to 32 bytes on both sides.
    EXPECT_EQ(bytes(out, outLen), ossl("enc -sm4-ecb -K " + hexOf(session) + " -in " + file("p.bin", plain)));
    a.SKF_CloseHandle(hKey);
}

TEST_F(SoftSkfCrypto, BlockCipherModesMatchOpenssl) {
    std::string key = randomBytes(16), iv = randomBytes(16);
    std::string plain = "forty-one bytes of plain text for modes!!";
    std::string plain48 = plain + "1234567";   // three whole blocks
    ASSERT_EQ(plain48.size(), 48u);
    // ECB and CBC without padding take only whole blocks, hence the 48-byte text. CFB and OFB work
    // like stream ciphers and give 41 bytes for 41 bytes. With padding, the 41 bytes grow to 48.
    struct Case {
        ULONG alg;
        const char* name;
        bool padding;
        const std::string* data;
    } cases[] = {
        {SGD_SM4_ECB, "sm4-ecb", true, &plain},   {SGD_SM4_ECB, "sm4-ecb", false, &plain48},
        {SGD_SM4_CBC, "sm4-cbc", true, &plain},   {SGD_SM4_CBC, "sm4-cbc", false, &plain48},
        {SGD_SM4_CFB, "sm4-cfb", false, &plain},  {SGD_SM4_OFB, "sm4-ofb", false, &plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.padding ? " padded" : ""));
        std::string expect = ossl(std::string("enc -") + c.name + " -K " + hexOf(key) +
                                  (c.alg == SGD_SM4_ECB ? "" : " -iv " + hexOf(iv)) + (c.padding ? "" : " -nopad") +
                                  " -in " + file("in.bin", *c.data));
        ASSERT_NE(expect, "FAILED");
        HANDLE h = nullptr;
        ASSERT_EQ(a.SKF_SetSymmKey(dev, u8(key), c.alg, &h), SAR_OK);
        BLOCKCIPHERPARAM p;
        std::memset(&p, 0, sizeof p);
        std::memcpy(p.IV, iv.data(), 16);
        // The IV is set for ECB too, although openssl gets none there, so the results match only
        // if the driver ignores it in that mode.
        p.IVLen = 16;
        p.PaddingType = c.padding ? SKF_PKCS5_PADDING : SKF_NO_PADDING;
        // One call, with the length asked first.
        ASSERT_EQ(a.SKF_EncryptInit(h, p), SAR_OK);
        ULONG n = 0;
        // Asking for the length and offering a buffer one byte short must both leave the operation
        // open, because the full call after them has to succeed without another init.
        ASSERT_EQ(a.SKF_Encrypt(h, u8(*c.data), static_cast<ULONG>(c.data->size()), nullptr, &n), SAR_OK);
        EXPECT_EQ(n, expect.size());
        std::vector<BYTE> out(n + 1);
        ULONG small = n - 1;
        EXPECT_EQ(a.SKF_Encrypt(h, u8(*c.data), static_cast<ULONG>(c.data->size()), out.data(), &small),
                  SAR_BUFFER_TOO_SMALL);
        ASSERT_EQ(a.SKF_Encrypt(h, u8(*c.data), static_cast<ULONG>(c.data->size()), out.data(), &n), SAR_OK);
        EXPECT_EQ(bytes(out.data(), n), expect);
        EXPECT_EQ(a.SKF_Encrypt(h, u8(*c.data), 1, out.data(), &n), SAR_NOTINITIALIZEERR) << "one call ends it";
        // In pieces.
        ASSERT_EQ(a.SKF_EncryptInit(h, p), SAR_OK);
        std::string pieces;
        // Steps of 7 never line up with the 16-byte blocks at first, so the driver has to hold
        // back partial blocks between calls. The 41 bytes go in as five pieces of 7 and one of 6.
        for (size_t off = 0; off < c.data->size(); off += 7) {
            BYTE part[64];
            ULONG pl = sizeof part;
            ULONG take = static_cast<ULONG>(std::min<size_t>(7, c.data->size() - off));
            ASSERT_EQ(a.SKF_EncryptUpdate(h, u8(*c.data) + off, take, part, &pl), SAR_OK);
            pieces += bytes(part, pl);
        }
        // The final call delivers what is still held back, including the padding block, so the
        // joined pieces must equal the result of the single call.
        BYTE last[32];
        ULONG ll = sizeof last;
        ASSERT_EQ(a.SKF_EncryptFinal(h, last, &ll), SAR_OK);
        pieces += bytes(last, ll);
        EXPECT_EQ(pieces, expect);
        // And back.
        ASSERT_EQ(a.SKF_DecryptInit(h, p), SAR_OK);
        n = static_cast<ULONG>(out.size());
        ASSERT_EQ(a.SKF_Decrypt(h, u8(expect), static_cast<ULONG>(expect.size()), out.data(), &n), SAR_OK);
        // The length must be that of the original text again: 41 for the padded cases, not the 48
        // of the cipher text.
        EXPECT_EQ(bytes(out.data(), n), *c.data);
        a.SKF_CloseHandle(h);
    }
    // Without padding a partial block is refused; a bad padding is reported as such.
    HANDLE h = nullptr;
    ASSERT_EQ(a.SKF_SetSymmKey(dev, u8(key), SGD_SM4_ECB, &h), SAR_OK);
    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof p);
    ASSERT_EQ(a.SKF_EncryptInit(h, p), SAR_OK);
    BYTE out[64];
    ULONG n = sizeof out;
    EXPECT_EQ(a.SKF_Encrypt(h, u8(plain), 17, out, &n), SAR_INDATALENERR);
    p.PaddingType = SKF_PKCS5_PADDING;
    ASSERT_EQ(a.SKF_DecryptInit(h, p), SAR_OK);
    n = sizeof out;
    // The block deciphers to sixteen letters z. Its last byte would mean 122 padding bytes, more
    // than a block holds, so the padding cannot be valid.
    EXPECT_EQ(a.SKF_Decrypt(h, u8(sm4Ecb(key, std::string(16, 'z'), true)), 16, out, &n), SAR_DECRYPTPADERR);
    p.PaddingType = 7;
    // An unknown padding type must be refused at init, before data is accepted.
    EXPECT_EQ(a.SKF_EncryptInit(h, p), SAR_INVALIDPARAMERR);
    a.SKF_CloseHandle(h);
    EXPECT_EQ(a.SKF_SetSymmKey(dev, u8(key), SGD_SM1_ECB, &h), SAR_NOTSUPPORTYETERR);
}

// The MAC equals the last block of an unpadded CBC encryption with the same key and IV, so openssl
// can supply the expected value: bytes 32 to 47 of the 48-byte result.
TEST_F(SoftSkfCrypto, MacIsTheLastCbcBlock) {
    std::string key = randomBytes(16), iv = randomBytes(16), data = randomBytes(48);
    std::string cbc = ossl("enc -sm4-cbc -nopad -K " + hexOf(key) + " -iv " + hexOf(iv) + " -in " + file("m.bin", data));
    ASSERT_EQ(cbc.size(), 48u);
    HANDLE hKey = nullptr, hMac = nullptr;
    ASSERT_EQ(a.SKF_SetSymmKey(dev, u8(key), SGD_SM4_MAC, &hKey), SAR_OK);
    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof p);
    std::memcpy(p.IV, iv.data(), 16);
    p.IVLen = 16;
    ASSERT_EQ(a.SKF_MacInit(hKey, &p, &hMac), SAR_OK);
    // The cut after 5 bytes falls inside the first block, so the remainder must be kept until the
    // second call completes it.
    ASSERT_EQ(a.SKF_MacUpdate(hMac, u8(data), 5), SAR_OK);
    ASSERT_EQ(a.SKF_MacUpdate(hMac, u8(data) + 5, 43), SAR_OK);
    BYTE mac[16];
    ULONG len = sizeof mac;
    ASSERT_EQ(a.SKF_MacFinal(hMac, mac, &len), SAR_OK);
    EXPECT_EQ(bytes(mac, len), cbc.substr(32));
    a.SKF_CloseHandle(hMac);
    // Each MAC gets a handle of its own from the same key handle, which stays usable after the
    // first MAC handle is closed.
    ASSERT_EQ(a.SKF_MacInit(hKey, &p, &hMac), SAR_OK);
    len = sizeof mac;
    EXPECT_EQ(a.SKF_Mac(hMac, u8(data), 47, mac, &len), SAR_INDATALENERR) << "no padding, no partial block";
    a.SKF_CloseHandle(hMac);
    a.SKF_CloseHandle(hKey);
}

TEST_F(SoftSkfCrypto, KeyAgreementGivesBothSidesTheSameKey) {
    // Two containers with SM2 encryption key pairs: A sponsors, B responds.
    HCONTAINER ca = con, cb = nullptr;
    ASSERT_EQ(a.SKF_CreateContainer(app, "B", &cb), SAR_OK);
    ECCPUBLICKEYBLOB signA, signB;
    genSm2(ca, &signA);
    genSm2(cb, &signB);
    qxtest::PKeyPtr encA = qxtest::makeKey(qxtest::KeyType::SM2), encB = qxtest::makeKey(qxtest::KeyType::SM2);
    ENVELOPEDKEYBLOB envA = envelope(signA, encA.get()), envB = envelope(signB, encB.get());
    ASSERT_EQ(a.SKF_ImportECCKeyPair(ca, &envA), SAR_OK);
    ASSERT_EQ(a.SKF_ImportECCKeyPair(cb, &envB), SAR_OK);
    ECCPUBLICKEYBLOB pubA = envA.PubKey, pubB = envB.PubKey;
    std::string idA = "sponsor@a", idB = "responder@b";

    ECCPUBLICKEYBLOB tempA, tempB;
    HANDLE agree = nullptr, keyA = nullptr, keyB = nullptr;
    // The sponsor's first step gives out only a temporary public key. The agreement handle keeps
    // the rest for the last step, which names neither A's container nor its ID.
    ASSERT_EQ(a.SKF_GenerateAgreementDataWithECC(ca, SGD_SM4_ECB, &tempA, u8(idA), static_cast<ULONG>(idA.size()), &agree),
              SAR_OK);
    // The responder already has both public keys of A, so one call yields its key and the
    // temporary public key that A still needs.
    ASSERT_EQ(a.SKF_GenerateAgreementDataAndKeyWithECC(cb, SGD_SM4_ECB, &pubA, &tempA, &tempB, u8(idB),
                                                       static_cast<ULONG>(idB.size()), u8(idA),
                                                       static_cast<ULONG>(idA.size()), &keyB),
              SAR_OK);
    // Here the peer is B, so B's public keys and ID are passed. If the two sides disagreed on an
    // ID or a key, their session keys would differ.
    ASSERT_EQ(a.SKF_GenerateKeyWithECC(agree, &pubB, &tempB, u8(idB), static_cast<ULONG>(idB.size()), &keyA), SAR_OK);

    // Session keys are available only as handles, so they are compared by what they do: the same
    // 16-byte block is enciphered with each. The block is full, so no padding is needed.
    auto encipher = [&](HANDLE k) {
        BLOCKCIPHERPARAM p;
        std::memset(&p, 0, sizeof p);
        EXPECT_EQ(a.SKF_EncryptInit(k, p), SAR_OK);
        BYTE out[16];
        ULONG n = sizeof out;
        EXPECT_EQ(a.SKF_Encrypt(k, u8(std::string(16, 'k')), 16, out, &n), SAR_OK);
        return bytes(out, n);
    };
    std::string ea = encipher(keyA), eb = encipher(keyB);
    EXPECT_EQ(ea, eb);
    EXPECT_EQ(ea.size(), 16u);

    // Another responder identity gives another key.
    HANDLE keyC = nullptr;
    std::string idC = "someone-else";
    ECCPUBLICKEYBLOB tempC;
    ASSERT_EQ(a.SKF_GenerateAgreementDataAndKeyWithECC(cb, SGD_SM4_ECB, &pubA, &tempA, &tempC, u8(idC),
                                                       static_cast<ULONG>(idC.size()), u8(idA),
                                                       static_cast<ULONG>(idA.size()), &keyC),
              SAR_OK);
    EXPECT_NE(encipher(keyC), ea);
    for (HANDLE h : {agree, keyA, keyB, keyC}) a.SKF_CloseHandle(h);
    a.SKF_CloseContainer(cb);
}

// Works through wrong lengths, damaged envelopes, empty containers and stale names. Exact codes
// are checked where the driver distinguishes the causes.
TEST_F(SoftSkfCrypto, BadInputIsRefusedWithoutReadingPastIt) {
    ECCPUBLICKEYBLOB signPub;
    genSm2(con, &signPub);
    qxtest::PKeyPtr encKey = qxtest::makeKey(qxtest::KeyType::SM2);
    ENVELOPEDKEYBLOB env = envelope(signPub, encKey.get());
    ASSERT_EQ(a.SKF_ImportECCKeyPair(con, &env), SAR_OK);

    // Cipher blobs that claim more than they carry (exactly sized heap buffers: ASan
    // reports any read beyond them).
    std::vector<unsigned char> shortBlob(SKF_ECCCIPHERBLOB_SIZE(16));
    // The blob has room for 16 cipher bytes but its length field claims 1000, so the claim has to
    // be checked against the size passed to the import.
    ULONG claim = 1000;
    std::memcpy(shortBlob.data() + 160, &claim, 4);
    std::unique_ptr<BYTE[]> exact(new BYTE[shortBlob.size()]);
    std::memcpy(exact.get(), shortBlob.data(), shortBlob.size());
    HANDLE hKey = nullptr;
    EXPECT_NE(a.SKF_ImportSessionKey(con, SGD_SM4_ECB, exact.get(), static_cast<ULONG>(shortBlob.size()), &hKey),
              SAR_OK);
    // Ten bytes are fewer than the fixed 164-byte part of a blob, so even the length field at 160
    // lies outside the buffer.
    std::unique_ptr<BYTE[]> tiny(new BYTE[10]());
    EXPECT_NE(a.SKF_ImportSessionKey(con, SGD_SM4_ECB, tiny.get(), 10, &hKey), SAR_OK);
    // The largest 32-bit value: adding the 164 fixed bytes in 32 bits would wrap to 163 and look
    // small. These two calls get no blob size, so the claimed length itself has to be refused.
    ULONG huge = 0xFFFFFFFFu;
    std::memcpy(exact.get() + 160, &huge, 4);
    BYTE out[256];
    ULONG outLen = sizeof out;
    EXPECT_EQ(a.SKF_PrvKeyDecrypt(con, 1, reinterpret_cast<ECCCIPHERBLOB*>(exact.get()), out, &outLen),
              SAR_INDATALENERR);
    EXPECT_EQ(a.SKF_ECCDecrypt(con, reinterpret_cast<ECCCIPHERBLOB*>(exact.get()), out, &outLen), SAR_INDATALENERR);

    // The array holds 33 bytes so that the call with the longer length stays inside it. SM2 signs
    // exactly 32.
    BYTE digest[33] = {0};
    ECCSIGNATUREBLOB sig;
    EXPECT_EQ(a.SKF_ECCSignData(con, digest, 31, &sig), SAR_INDATALENERR);
    EXPECT_EQ(a.SKF_ECCSignData(con, digest, 33, &sig), SAR_INDATALENERR);
    ECCPUBLICKEYBLOB pub;
    ULONG len = 100;
    EXPECT_EQ(a.SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&pub), &len), SAR_BUFFER_TOO_SMALL);
    // The refused call writes back the size it needs: 4 bytes for BitLen and 64 for each
    // coordinate, 132 in all.
    EXPECT_EQ(len, 132u);

    // Each variant starts from a new copy of the good envelope, so only the one changed field can
    // cause the refusal.
    ENVELOPEDKEYBLOB bad = env;
    bad.ulSymmAlgID = SGD_SM1_ECB;
    EXPECT_EQ(a.SKF_ImportECCKeyPair(con, &bad), SAR_NOTSUPPORTYETERR);
    bad = env;
    bad.ECCCipherBlob.CipherLen = 200;
    EXPECT_EQ(a.SKF_ImportECCKeyPair(con, &bad), SAR_INDATALENERR);
    bad = env;
    // The hash protects the SM2 cipher text, so a changed bit shows up only once it is deciphered.
    // It is therefore reported as bad data and not as a bad length.
    bad.ECCCipherBlob.HASH[0] ^= 1;
    EXPECT_EQ(a.SKF_ImportECCKeyPair(con, &bad), SAR_INDATAERR);

    HCONTAINER empty = nullptr;
    ASSERT_EQ(a.SKF_CreateContainer(app, "Empty", &empty), SAR_OK);
    len = sizeof pub;
    EXPECT_EQ(a.SKF_ExportPublicKey(empty, TRUE, reinterpret_cast<BYTE*>(&pub), &len), SAR_KEYNOTFOUNTERR);
    EXPECT_EQ(a.SKF_ECCSignData(empty, digest, 32, &sig), SAR_KEYNOTFOUNTERR);
    // The envelope can be opened only with a signing key, and this container has none yet.
    EXPECT_EQ(a.SKF_ImportECCKeyPair(empty, &env), SAR_KEYNOTFOUNTERR);
    // Set to something other than the expected type, so a call that succeeds without writing a
    // value is noticed.
    ULONG type = 9;
    ASSERT_EQ(a.SKF_GetContainerType(empty, &type), SAR_OK);
    EXPECT_EQ(type, SKF_CONTAINER_EMPTY);
    EXPECT_EQ(a.SKF_CreateContainer(app, "Empty", &empty), SAR_FILE_ALREADY_EXIST);
    EXPECT_EQ(a.SKF_CreateContainer(app, std::string(65, 'c').c_str(), &empty), SAR_NAMELENERR);
    // The container is deleted while a handle to it is still open. That handle must then be
    // recognised as invalid, and the name must be free of any container.
    EXPECT_EQ(a.SKF_DeleteContainer(app, "Empty"), SAR_OK);
    EXPECT_EQ(a.SKF_DeleteContainer(app, "Empty"), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(a.SKF_GetContainerType(empty, &type), SAR_INVALIDHANDLEERR) << "its container is gone";
    EXPECT_EQ(a.SKF_OpenContainer(app, "Empty", &empty), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(a.SKF_GenECCKeyPair(con, SGD_SM2_3, &pub), SAR_NOTSUPPORTYETERR);
}

// Uses its own home and provisions by hand, because TokenTest is bound to the default module. The
// file name gives load a separate entry point table for this variant.
TEST(SoftSkfRsaLayout, ReversedVariantStoresTheModulusLeastSignificantByteFirst) {
    qxtest::TempHome home;
    const Api& a = load("softskf_rsarev.so");
    ASSERT_EQ(a.CreateDevice("REV", nullptr, kDevKey), SAR_OK);
    DEVHANDLE dev;
    HAPPLICATION app;
    HCONTAINER con;
    ASSERT_EQ(a.SKF_ConnectDev("REV", &dev), SAR_OK);
    ASSERT_EQ(devAuth(a, dev), SAR_OK);
    ASSERT_EQ(a.SKF_CreateApplication(dev, "A", kAdminPin, 3, kUserPin, 3, 0xFF, &app), SAR_OK);
    ULONG retry;
    ASSERT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), SAR_OK);
    ASSERT_EQ(a.SKF_CreateContainer(app, "C", &con), SAR_OK);
    RSAPUBLICKEYBLOB pub;
    ASSERT_EQ(a.SKF_GenRSAKeyPair(con, 1024, &pub), SAR_OK);
    EXPECT_EQ(pub.Modulus[0] & 1, 1) << "an RSA modulus is odd: its lowest byte comes first";
    RSAPUBLICKEYBLOB straight = pub;
    // A 1024-bit modulus has 128 bytes, so index 0 takes byte 127 and index 127 takes byte 0. The
    // rest of the field is left as it is, and the result has the layout rsaKeyFromBlob expects.
    for (int i = 0; i < 128; ++i) straight.Modulus[i] = pub.Modulus[127 - i];
    Key pk(rsaKeyFromBlob(straight));
    BYTE digest[32] = {5};
    BYTE sig[128];
    ULONG sigLen = sizeof sig;
    ASSERT_EQ(a.SKF_RSASignData(con, digest, 32, sig, &sigLen), SAR_OK);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pk.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(c), 1);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    // No digest type is set, so the signed content is compared directly with the 32 bytes. The
    // signature goes in unreversed: only the modulus in the blob differs in this variant, not the
    // signature's byte order.
    EXPECT_EQ(EVP_PKEY_verify(c, sig, sigLen, digest, 32), 1);
    EVP_PKEY_CTX_free(c);
    // The driver's own verification gets the blob as it came, since this module reads the modulus
    // in the same reversed order it writes.
    EXPECT_EQ(a.SKF_RSAVerify(dev, &pub, digest, 32, sig, sigLen), SAR_OK);
    a.SKF_CloseContainer(con);
    a.SKF_CloseApplication(app);
    a.SKF_DisConnectDev(dev);
}
