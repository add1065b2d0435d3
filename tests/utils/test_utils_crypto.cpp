#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "QXUtils.h"
#include "TestHome.h"

namespace {
std::string hex(const std::string& s) { return WRX_CharToHex(s); }

// Reference encryption straight through EVP (PKCS#7 padding), independent of the helper.
std::string evpEncrypt(const EVP_CIPHER* c, const std::string& key, const std::string& iv, const std::string& data) {
    EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
    // ECB takes no IV, so an empty string is passed on as a null pointer.
    EVP_EncryptInit_ex(cx, c, nullptr, (const unsigned char*)key.data(), iv.empty() ? nullptr : (const unsigned char*)iv.data());
    // Padding adds at most one block, 16 bytes for the ciphers used here, so 32 spare bytes are
    // enough.
    std::string out(data.size() + 32, '\0');
    int a = 0, b = 0;
    EVP_EncryptUpdate(cx, (unsigned char*)&out[0], &a, (const unsigned char*)data.data(), (int)data.size());
    // The last block goes behind the bytes already written, and a + b is the final length. For the
    // 47 bytes encrypted below with SM4, the update writes 32 and this call 16, 48 in all.
    EVP_EncryptFinal_ex(cx, (unsigned char*)&out[0] + a, &b);
    EVP_CIPHER_CTX_free(cx);
    out.resize(a + b);
    return out;
}
}  // namespace

TEST(UtilsCrypto, DigestVectors) {
    EXPECT_EQ(hex(WRX_Digest("abc", QX_HASH_SHA1)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(WRX_Digest("abc", QX_HASH_SHA256)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(WRX_Digest("abc", QX_HASH_SM3)),
              "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    // An unknown code gives an empty string and does not fall back to some default digest.
    EXPECT_EQ(WRX_Digest("abc", 99), "");
    EXPECT_EQ(3, QX_HASH_SHA256);  // callers pass 3 for SHA-256
}

TEST(UtilsCrypto, HashAlgByName) {
    struct Case { const char* name; int alg; };
    // The lookup accepts a digest's own OID, the OID of a signature algorithm that uses the
    // digest, and a plain name. Anything else, the empty name included, is QX_HASH_UNKNOWN.
    const Case cases[] = {
        {"1.3.14.3.2.26", QX_HASH_SHA1},          {"2.16.840.1.101.3.4.2.1", QX_HASH_SHA256},
        {"1.2.156.10197.1.401", QX_HASH_SM3},     {"1.2.840.113549.1.1.5", QX_HASH_SHA1},
        {"1.2.840.113549.1.1.11", QX_HASH_SHA256}, {"sha256", QX_HASH_SHA256},
        {"1.2.3.4", QX_HASH_UNKNOWN},             {"", QX_HASH_UNKNOWN},
    };
    for (const auto& c : cases) EXPECT_EQ(WRX_GetHashAlgByName(c.name), c.alg) << c.name;
}

TEST(UtilsCrypto, SymmetricMatchesEvpAndRoundTrips) {
    const std::string data = "envelope content that spans more than one block";
    struct Case { int alg, mode; bool withIv; const EVP_CIPHER* ref; };
    // With QX_MODE_ECB_OR_CBC the IV decides: the first row passes one and must match CBC, the
    // second passes none and must match ECB.
    const Case cases[] = {
        {QX_ALG_SM4, QX_MODE_ECB_OR_CBC, true, EVP_sm4_cbc()},
        {QX_ALG_SM4, QX_MODE_ECB_OR_CBC, false, EVP_sm4_ecb()},
        {QX_ALG_3DES, QX_MODE_CBC, true, EVP_des_ede3_cbc()},
        {QX_ALG_AES128, QX_MODE_CBC, true, EVP_aes_128_cbc()},
    };
    for (const auto& c : cases) {
        QXEncDecCTX ctx;
        ctx.alg = c.alg;
        ctx.mode = c.mode;
        // Key and IV lengths follow from the algorithm, so ctx has to be filled in before these
        // calls.
        std::string key = WRX_GenRand(WRX_GetKeyLength(ctx));
        std::string iv = c.withIv ? WRX_GenRand(WRX_GetIvLength(ctx)) : std::string();
        std::string enc = WRX_EncryptData(data, key, iv, ctx);
        ASSERT_FALSE(enc.empty()) << c.alg;
        // Key, IV and padding are the same on both sides, so the ciphertexts can be compared byte
        // for byte.
        EXPECT_EQ(enc, evpEncrypt(c.ref, key, iv, data)) << c.alg;
        EXPECT_EQ(WRX_DecryptData(enc, key, iv, ctx), data);
        // A wrong key fails (bad padding) or gives something else, never the plain text.
        std::string other = key;
        // Flipping bit 0 would leave the 3DES key effectively the same, and the decryption would
        // then return the plain text. Bit 1 belongs to the real key in all the algorithms tested.
        other[0] ^= 0x02;  // bit 0 is a DES parity bit
        EXPECT_NE(WRX_DecryptData(enc, other, iv, ctx), data);
    }
    // CBC with an empty IV means zero bytes.
    QXEncDecCTX cbc;
    // Plain CBC is asked for here, because an empty IV under QX_MODE_ECB_OR_CBC would select ECB.
    cbc.alg = QX_ALG_SM4;
    cbc.mode = QX_MODE_CBC;
    std::string key(16, 'k');
    EXPECT_EQ(WRX_EncryptData(data, key, "", cbc), evpEncrypt(EVP_sm4_cbc(), key, std::string(16, '\0'), data));
}

TEST(UtilsCrypto, SymmetricBadInputGivesEmpty) {
    QXEncDecCTX ctx;
    ctx.alg = QX_ALG_SM4;
    ctx.mode = QX_MODE_CBC;
    // Each call has one thing wrong, so the empty result can be traced to it. Here the key has 5
    // bytes instead of 16; the next call passes 20 bytes of ciphertext, which is not a multiple of
    // 16.
    EXPECT_EQ(WRX_EncryptData("x", "short", "", ctx), "");
    EXPECT_EQ(WRX_DecryptData("not a block multiple", std::string(16, 'k'), "", ctx), "");
    ctx.alg = 2;  // unknown algorithm code
    EXPECT_EQ(WRX_EncryptData("x", std::string(16, 'k'), "", ctx), "");
    EXPECT_EQ(WRX_GetKeyLength(ctx), 0);
    // The algorithm is made valid again, so that only the mode is wrong in the last call.
    ctx.alg = QX_ALG_SM4;
    ctx.mode = 5;
    EXPECT_EQ(WRX_EncryptData("x", std::string(16, 'k'), "", ctx), "");
}

TEST(UtilsCrypto, DigestInfoIsStandardDer) {
    std::string h = WRX_Digest("abc", QX_HASH_SHA256);
    // The OID passed in names RSA with SHA-256, but the structure that comes out carries the OID
    // of SHA-256 itself.
    std::string di = WRX_Base64Decode(WRX_GenX509SIGDataB64(h, "1.2.840.113549.1.1.11"));
    // The outer sequence holds 0x31 = 49 bytes: 15 for the algorithm with its NULL parameter and
    // 34 for the octet string, which is two header bytes and the 32-byte hash.
    EXPECT_EQ(hex(di), "3031300d060960864801650304020105000420" + hex(h));
    // A hash of 5 bytes does not fit SHA-256, so no structure is built.
    EXPECT_EQ(WRX_GenX509SIGDataB64("short", "1.2.840.113549.1.1.11"), "");
}

class UtilsCertTest : public qxtest::HomeTest {};

TEST_F(UtilsCertTest, RsaSignatureAndValidity) {
    std::string dir = qxtest::scratchDir();
    // printf adds no newline, so the signed file holds exactly the text passed to the verify calls
    // below. The certificate is valid for two days, which the time checks rely on.
    ASSERT_EQ(qxtest::run("cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem "
                          "-subj /CN=t -days 2 2>/dev/null && printf 'signed text' > d && "
                          "openssl dgst -sha256 -sign k.pem -out s d && openssl x509 -in c.pem -outform DER -out c.der"),
              0);
    std::string cert = WRX_Base64Encode(WRX_ReadAll(dir + "c.der"));
    std::string sig = WRX_ReadAll(dir + "s");
    EXPECT_EQ(WRX_VerifyRSASignData(cert, "signed text", sig, "2.16.840.1.101.3.4.2.1"), 0);
    EXPECT_EQ(WRX_VerifyRSASignData(cert, "signed text", sig, ""), 0);  // digest of the cert's own algorithm
    EXPECT_NE(WRX_VerifyRSASignData(cert, "signed texT", sig, "2.16.840.1.101.3.4.2.1"), 0);
    // Without an algorithm the signature's own DigestInfo names it: SHA-1 under a SHA-256 cert.
    ASSERT_EQ(qxtest::run("cd " + dir + " && openssl dgst -sha1 -sign k.pem -out s1 d"), 0);
    std::string sig1 = WRX_ReadAll(dir + "s1");
    EXPECT_EQ(WRX_VerifyRSASignData(cert, "signed text", sig1, ""), 0);
    // An algorithm named by the caller is binding: the same SHA-1 signature that passed without
    // one is refused when SHA-256 is asked for.
    EXPECT_NE(WRX_VerifyRSASignData(cert, "signed text", sig1, "2.16.840.1.101.3.4.2.1"), 0);
    EXPECT_NE(WRX_VerifyRSASignData("bm90IGEgY2VydA==", "signed text", sig, ""), 0);

    // Time 0 stands for the current time. Taken literally it would lie before the certificate's
    // start, as 1000 does below, and give 20019.
    EXPECT_EQ(WRX_CheckCertVaild(cert, 0), 0);
    // Five days ahead is past the two-day lifetime. Too late and too early share code 20019, while
    // text that is no certificate gives 20010.
    EXPECT_EQ(WRX_CheckCertVaild(cert, WRX_GetCurTime() + 5 * 86400), 20019);
    EXPECT_EQ(WRX_CheckCertVaild(cert, 1000), 20019);
    EXPECT_EQ(WRX_CheckCertVaild("garbage", 0), 20010);

    // Private-key decryption of what the openssl command line encrypted.
    ASSERT_EQ(qxtest::run("cd " + dir + " && printf '123456' > p && openssl pkeyutl -encrypt -certin -inkey c.pem "
                          "-pkeyopt rsa_padding_mode:pkcs1 -in p -out e"),
              0);
    std::string plain;
    // The last argument selects the key: false uses the PEM text passed first, true uses the
    // library's own key and leaves the first argument empty. The ciphertext is passed as Base64.
    EXPECT_EQ(WRX_RSAPriKeyDecrypt(WRX_ReadAll(dir + "k.pem"), WRX_Base64Encode(WRX_ReadAll(dir + "e")), plain, false), 0);
    EXPECT_EQ(plain, "123456");
    // The library's own key comes from a setting, never from the code.
    EXPECT_NE(WRX_RSAPriKeyDecrypt("", WRX_Base64Encode(WRX_ReadAll(dir + "e")), plain, true), 0);
    // The setting holds the path of the key file, not the key. It takes effect at once, so the
    // same call that failed before now succeeds.
    home.setConfig("QXUtils", "OwnKeyFile", dir + "k.pem");
    EXPECT_EQ(WRX_RSAPriKeyDecrypt("", WRX_Base64Encode(WRX_ReadAll(dir + "e")), plain, true), 0);
    EXPECT_EQ(plain, "123456");
    qxtest::run("rm -rf " + dir);
}
