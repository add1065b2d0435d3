// The SM2 library through its loader: SM3 with Z, verification, encryption, loading once,
// and the library's own entry points. The openssl command line (SM3 with the default user
// ID "1234567812345678") is the oracle.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "Sm2TestUtil.h"

using namespace sm2test;

namespace {

// Goes to openssl when signing and verifying. Without it the tool would hash an empty user ID into
// Z, and its signatures would not match those of the library.
const char* const kId = "-pkeyopt distid:1234567812345678";

// An SM2 certificate with its key written out as files for the openssl command line.
struct Signer {
    qxtest::TestCert cert;
    std::string dir, keyPem, pubPem;

    // home is a plain prefix put before each file name. Passing a path with "o" at the end gives
    // okey.pem beside key.pem, so two signers can share a directory without overwriting each
    // other's files.
    explicit Signer(const std::string& home) : dir(home) {
        qxtest::CertSpec spec;
        spec.keyType = qxtest::KeyType::SM2;
        cert = qxtest::makeCert(spec);
        keyPem = dir + "key.pem";
        pubPem = dir + "pub.pem";
        cert.writeKeyPem(keyPem);
        // The exit code is not looked at here. Some tests build a Signer without requiring the
        // openssl command line, and those use only cert.
        qxtest::run("openssl pkey -in " + keyPem + " -pubout -out " + pubPem + " 2>/dev/null");
    }

    // DER signature by openssl over msg; distid empty: OpenSSL's own default (empty) ID.
    std::string opensslSign(const std::string& msg, const std::string& distid = kId) const {
        writeFile(dir + "msg.bin", msg);
        // With -rawin openssl gets the message itself and computes Z and the SM3 digest on its
        // own, independently of the library under test.
        int rc = qxtest::run("openssl pkeyutl -sign -rawin -digest sm3 " + distid + " -inkey " + keyPem + " -in " +
                             dir + "msg.bin -out " + dir + "sig.der 2>&1");
        EXPECT_EQ(0, rc);
        return readFile(dir + "sig.der");
    }

    bool opensslVerify(const std::string& msg, const std::string& derSig) const {
        writeFile(dir + "vmsg.bin", msg);
        writeFile(dir + "vsig.der", derSig);
        std::string out;
        int rc = qxtest::run("openssl pkeyutl -verify -rawin -digest sm3 " + std::string(kId) + " -pubin -inkey " +
                                 pubPem + " -in " + dir + "vmsg.bin -sigfile " + dir + "vsig.der 2>&1",
                             &out);
        // Requires the success text as well as exit code 0; 2>&1 in the command brings both output
        // streams into out.
        return rc == 0 && out.find("Signature Verified Successfully") != std::string::npos;
    }
};

// Gives a repeatable byte pattern 3, 10, 17 and so on, modulo 256. Byte 219 is 219 * 7 + 3 = 1536
// = 6 * 256, so messages of 220 bytes or more contain a zero byte, and code that stopped at a
// terminator would digest too little.
std::string message(size_t n) {
    std::string m(n, '\0');
    for (size_t i = 0; i < n; ++i) m[i] = (char)(i * 7 + 3);
    return m;
}

// Passes explicit lengths for message and signature, since both may contain zero bytes. An empty
// string still gives a non-null pointer with length 0.
int verify(const qxtest::TestCert& cert, const std::string& msg, const std::string& sig) {
    return theQXSM2ApiLib.SM2Verify(cert.b64().c_str(), reinterpret_cast<const uint8_t*>(msg.data()),
                                    (uint32_t)msg.size(), reinterpret_cast<const uint8_t*>(sig.data()),
                                    (uint32_t)sig.size());
}

// A len above 0 means that msgOrPath holds the message; len 0 makes SM3DigestData read the file of
// that name. On failure it returns an empty string, which cannot match a 32-byte digest.
std::string digestWithZ(const ECCPUBLICKEYBLOB& key, const std::string& msgOrPath, uint32_t len) {
    uint8_t digest[32];
    // Carries the buffer size in and the digest length out, so it is set anew for each call.
    uint32_t digestLen = sizeof digest;
    int rv = theQXSM2ApiLib.SM3DigestData(msgOrPath.c_str(), len, key, digest, &digestLen);
    EXPECT_EQ(0, rv);
    EXPECT_EQ(32u, digestLen);
    return rv == 0 ? bytes(digest, 32) : "";
}

}  // namespace

class SM2Library : public qxtest::HomeTest {};

TEST_F(SM2Library, OpenSSLSignaturesVerifyInBothForms) {
    SKIP_WITHOUT_OPENSSL();
    Signer signer(home.path());
    // 2500 bytes: the digest is fed in pieces of 1024, 1024 and 452.
    for (size_t n : {size_t(1), size_t(1024), size_t(2500)}) {
        SCOPED_TRACE(n);
        std::string msg = message(n);
        std::string der = signer.opensslSign(msg);
        std::string raw = derToRaw(der);
        ASSERT_EQ(64u, raw.size());
        EXPECT_EQ(0, verify(signer.cert, msg, der));
        EXPECT_EQ(0, verify(signer.cert, msg, raw));

        std::string changed = msg;
        // Flips one bit in the middle. For 2500 bytes that is byte 1250, in the second piece, so a
        // digest covering only the first piece would be caught.
        changed[n / 2] ^= 1;
        EXPECT_NE(0, verify(signer.cert, changed, der));
    }
}

TEST_F(SM2Library, SignaturesThatMustFail) {
    SKIP_WITHOUT_OPENSSL();
    Signer signer(home.path());
    const std::string msg = message(300);
    std::string der = signer.opensslSign(msg);

    // OpenSSL's default identifier is empty: a different Z.
    EXPECT_NE(0, verify(signer.cert, msg, signer.opensslSign(msg, "")));
    // Another key's certificate.
    Signer other(home.path() + "o");
    EXPECT_NE(0, verify(other.cert, msg, der));
    // A signature that cannot be read fails the check.
    EXPECT_NE(0, verify(signer.cert, msg, der.substr(0, der.size() - 1)));
    // An empty signature must end in a failure code, not pass as if there were nothing to check.
    EXPECT_NE(0, verify(signer.cert, msg, ""));
    std::string raw = derToRaw(der);
    // Byte 40 lies in s, which occupies bytes 32 to 63. The text keeps its valid 64-byte form, so
    // the refusal has to come from the signature equation and not from parsing.
    raw[40] ^= 0x40;
    EXPECT_NE(0, verify(signer.cert, msg, raw));
    // No SM2 key in the certificate: the conversion's code passes through.
    qxtest::CertSpec spec;
    spec.keyType = qxtest::KeyType::RSA1024;
    EXPECT_EQ(25012, verify(qxtest::makeCert(spec), msg, der));
    // A null certificate gives the same code as one without an SM2 key, even with the other
    // pointers null too.
    EXPECT_EQ(25012, theQXSM2ApiLib.SM2Verify(nullptr, nullptr, 0, nullptr, 0));
}

TEST_F(SM2Library, EmptyMessageIsVerifiedNotTakenForAFileName) {
    SKIP_WITHOUT_OPENSSL();
    Signer signer(home.path());
    std::string der = signer.opensslSign("");
    // In SM3DigestData a length of 0 selects a file, so an empty message must be kept off that
    // route during verification.
    EXPECT_EQ(0, verify(signer.cert, "", der));
    // Shows that the message does enter the check: a signature over nothing must not pass for one
    // byte.
    EXPECT_NE(0, verify(signer.cert, "x", der));
}

TEST_F(SM2Library, OwnSignaturesVerifyWithOpenSSL) {
    SKIP_WITHOUT_OPENSSL();
    DirectLib lib;
    ASSERT_TRUE(lib.ok());
    Signer signer(home.path());
    ECCPUBLICKEYBLOB pub = pubBlob(signer.cert.key.get());
    ECCPRIVATEKEYBLOB pri = priBlob(signer.cert.key.get());
    for (size_t n : {size_t(5), size_t(2500)}) {
        SCOPED_TRACE(n);
        std::string msg = message(n);
        // Stops here with a plain failure if the loader cannot get the library, before the digest
        // helper is called through it.
        ASSERT_TRUE(theQXSM2ApiLib.EnsureLoaded());
        std::string digest = digestWithZ(pub, msg, (uint32_t)msg.size());
        ECCSIGNATUREBLOB sig;
        memset(&sig, 0, sizeof sig);
        // QX_ECCSign takes the finished 32-byte digest with Z already in it, not the message, so
        // the digest has to be computed with the public key of the same pair.
        ASSERT_EQ(0u, lib.QX_ECCSign(&pri, reinterpret_cast<const BYTE*>(digest.data()), 32, &sig));
        std::string der, raw;
        ASSERT_EQ(0, QXCertTools::ECCSignature2Str(sig, true, false, der));
        ASSERT_EQ(0, QXCertTools::ECCSignature2Str(sig, false, false, raw));
        // The same signature goes to three checks: the openssl command, the test helper on the
        // key, and the library itself in raw form.
        EXPECT_TRUE(signer.opensslVerify(msg, der));
        EXPECT_TRUE(qxtest::sm2Verify(signer.cert.key.get(), msg, der));
        EXPECT_EQ(0, verify(signer.cert, msg, raw));
    }
    // Wipes the private key before it goes out of scope; unlike a plain memset, OPENSSL_cleanse is
    // not optimised away.
    OPENSSL_cleanse(&pri, sizeof pri);
}

TEST_F(SM2Library, DigestOfAFileEqualsDigestOfItsContents) {
    qxtest::PKeyPtr key = qxtest::makeKey(qxtest::KeyType::SM2);
    ECCPUBLICKEYBLOB pub = pubBlob(key.get());
    std::string msg = message(3000);
    std::string path = home.write("doc.bin", msg);
    // Length 0 makes the call treat the first argument as a path. The next line digests the same
    // 3000 bytes from memory and must give the same result.
    std::string fromFile = digestWithZ(pub, path, 0);
    EXPECT_EQ(digestWithZ(pub, msg, (uint32_t)msg.size()), fromFile);
    // The digest is the one OpenSSL signs with the default identifier.
    DirectLib lib;
    ASSERT_TRUE(lib.ok());
    ECCPRIVATEKEYBLOB pri = priBlob(key.get());
    ECCSIGNATUREBLOB sig;
    memset(&sig, 0, sizeof sig);
    // Signs the digest that came from the file and then checks the signature against the contents,
    // which ties the file route to Z as the verifier computes it.
    ASSERT_EQ(0u, lib.QX_ECCSign(&pri, reinterpret_cast<const BYTE*>(fromFile.data()), 32, &sig));
    std::string der;
    ASSERT_EQ(0, QXCertTools::ECCSignature2Str(sig, true, false, der));
    EXPECT_TRUE(qxtest::sm2Verify(key.get(), msg, der));

    uint8_t digest[32];
    uint32_t digestLen = 32;
    std::string missing = home.path() + "missing.bin";
    // A file that cannot be found has a code of its own, 10021, distinct from the 25012 given for
    // unusable keys.
    EXPECT_EQ(10021, theQXSM2ApiLib.SM3DigestData(missing.c_str(), 0, pub, digest, &digestLen));
}

TEST_F(SM2Library, EncryptionDecryptsWithOpenSSL) {
    SKIP_WITHOUT_OPENSSL();
    Signer signer(home.path());
    const std::string plain = "sixteen byte key";
    std::vector<uint8_t> out(8192, 0);
    // Holds the capacity on entry and the number of bytes written on return, so it has to be set
    // before the call.
    uint32_t outLen = (uint32_t)out.size();
    ASSERT_EQ(0, theQXSM2ApiLib.SM2PubKeyEncrypt(signer.cert.b64().c_str(),
                                                  reinterpret_cast<const uint8_t*>(plain.data()), 16, out.data(),
                                                  &outLen));
    // 164 header bytes and 16 cipher bytes.
    ASSERT_EQ(180u, outLen);
    std::string blob(reinterpret_cast<const char*>(out.data()), outLen);
    uint32_t cipherLen;
    memcpy(&cipherLen, blob.data() + offsetof(ECCCIPHERBLOB, CipherLen), 4);
    EXPECT_EQ(16u, cipherLen);

    std::string der;
    // The openssl command reads the DER form, so the library's blob is converted before
    // decryption.
    ASSERT_EQ(0, QXCertTools::ECCCipher2Der(blob, der));
    writeFile(signer.dir + "c.der", der);
    ASSERT_EQ(0, qxtest::run("openssl pkeyutl -decrypt -inkey " + signer.keyPem + " -in " + signer.dir +
                             "c.der -out " + signer.dir + "p.bin 2>&1"));
    EXPECT_EQ(plain, readFile(signer.dir + "p.bin"));
}

TEST_F(SM2Library, EncryptionSizeQuery) {
    Signer signer(home.path());
    const std::string plain = "sixteen byte key";
    // The 0xA5 fill reveals any write. 100 bytes cannot hold the 180 needed, yet the call returns
    // 0 and only reports the length, so a caller must compare the returned length with its buffer
    // to know whether it got data.
    std::vector<uint8_t> small(100, 0xA5);
    uint32_t len = (uint32_t)small.size();
    EXPECT_EQ(0, theQXSM2ApiLib.SM2PubKeyEncrypt(signer.cert.b64().c_str(),
                                                  reinterpret_cast<const uint8_t*>(plain.data()), 16, small.data(),
                                                  &len));
    EXPECT_EQ(180u, len);
    EXPECT_EQ(std::vector<uint8_t>(100, 0xA5), small);
    len = 0;
    // The same query with no buffer at all; the length pointer is the one output that cannot be
    // left out.
    EXPECT_EQ(0, theQXSM2ApiLib.SM2PubKeyEncrypt(signer.cert.b64().c_str(),
                                                  reinterpret_cast<const uint8_t*>(plain.data()), 16, nullptr, &len));
    EXPECT_EQ(180u, len);
    // No length to answer into; no SM2 key.
    EXPECT_EQ(10001, theQXSM2ApiLib.SM2PubKeyEncrypt(signer.cert.b64().c_str(),
                                                      reinterpret_cast<const uint8_t*>(plain.data()), 16, nullptr,
                                                      nullptr));
    qxtest::CertSpec spec;
    spec.keyType = qxtest::KeyType::RSA1024;
    len = 0;
    // A certificate without an SM2 key is refused even when only the size is asked for.
    EXPECT_EQ(25012, theQXSM2ApiLib.SM2PubKeyEncrypt(qxtest::makeCert(spec).b64().c_str(),
                                                      reinterpret_cast<const uint8_t*>(plain.data()), 16, nullptr,
                                                      &len));
}

TEST_F(SM2Library, DecryptsOpenSSLCipherText) {
    SKIP_WITHOUT_OPENSSL();
    DirectLib lib;
    ASSERT_TRUE(lib.ok());
    Signer signer(home.path());
    const std::string plain = message(77);
    writeFile(signer.dir + "plain.bin", plain);
    ASSERT_EQ(0, qxtest::run("openssl pkeyutl -encrypt -pubin -inkey " + signer.pubPem + " -in " + signer.dir +
                             "plain.bin -out " + signer.dir + "c.der 2>&1"));
    std::string blob;
    ASSERT_EQ(0, QXCertTools::Der2ECCCipher(readFile(signer.dir + "c.der"), blob));
    ECCPRIVATEKEYBLOB pri = priBlob(signer.cert.key.get());
    // Points into blob's own buffer, so blob must stay unchanged while it is in use; the damaged
    // variant further down is a copy.
    const ECCCIPHERBLOB* cipher = reinterpret_cast<const ECCCIPHERBLOB*>(blob.data());

    ULONG need = 0;
    // A null output buffer asks for the plain text length, which equals the cipher length of 77.
    ASSERT_EQ(0u, lib.QX_ECCPriKeyDecrypt(&pri, cipher, nullptr, &need));
    EXPECT_EQ(77u, need);
    std::vector<BYTE> out(need);
    ULONG outLen = 10;
    // Unlike SM2PubKeyEncrypt, this entry point reports a buffer that is too small as an error: 10
    // bytes offered, 77 needed.
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, lib.QX_ECCPriKeyDecrypt(&pri, cipher, out.data(), &outLen));
    // The failed call may have changed outLen, so the real capacity is set again.
    outLen = need;
    ASSERT_EQ(0u, lib.QX_ECCPriKeyDecrypt(&pri, cipher, out.data(), &outLen));
    EXPECT_EQ(plain, bytes(out.data(), outLen));

    // A changed cipher byte fails the hash check.
    std::string tampered = blob;
    // Index 169 is the sixth cipher byte, just past the 164-byte header. The blob keeps a valid
    // form, and only the hash over the decrypted text can reveal the change.
    tampered[164 + 5] ^= 1;
    outLen = need;
    EXPECT_NE(0u, lib.QX_ECCPriKeyDecrypt(&pri, reinterpret_cast<const ECCCIPHERBLOB*>(tampered.data()), out.data(),
                                          &outLen));
    OPENSSL_cleanse(&pri, sizeof pri);
}

TEST_F(SM2Library, GeneratedKeysSignForOpenSSL) {
    SKIP_WITHOUT_OPENSSL();
    DirectLib lib;
    ASSERT_TRUE(lib.ok());
    ECCPUBLICKEYBLOB pub;
    ECCPRIVATEKEYBLOB pri;
    ASSERT_EQ(0u, lib.QX_GenECCKeyPair(256, &pub, &pri));
    // The refused size comes after the good call and uses the same blobs, which are needed below,
    // so a refusal must not overwrite them.
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, lib.QX_GenECCKeyPair(512, &pub, &pri));
    std::string spki;
    // This key has no certificate, so openssl gets it as a DER SubjectPublicKeyInfo, hence
    // -keyform DER in the command below.
    ASSERT_EQ(0, QXCertTools::ECCPubKeyToSPKI(pub, spki));
    std::string dir = home.path();
    writeFile(dir + "pub.der", spki);

    const std::string msg = message(100);
    ASSERT_TRUE(theQXSM2ApiLib.EnsureLoaded());
    std::string digest = digestWithZ(pub, msg, (uint32_t)msg.size());
    ECCSIGNATUREBLOB sig;
    // sig is not zeroed beforehand; the conversion below reads only the low 32 bytes of r and s.
    ASSERT_EQ(0u, lib.QX_ECCSign(&pri, reinterpret_cast<const BYTE*>(digest.data()), 32, &sig));
    std::string der;
    ASSERT_EQ(0, QXCertTools::ECCSignature2Str(sig, true, false, der));
    writeFile(dir + "msg.bin", msg);
    writeFile(dir + "sig.der", der);
    std::string out;
    EXPECT_EQ(0, qxtest::run("openssl pkeyutl -verify -rawin -digest sm3 " + std::string(kId) +
                                 " -pubin -keyform DER -inkey " + dir + "pub.der -in " + dir + "msg.bin -sigfile " +
                                 dir + "sig.der 2>&1",
                             &out))
        << out;
    OPENSSL_cleanse(&pri, sizeof pri);
}

// Spoils one argument at a time, so each expected code belongs to a single cause, then walks one
// digest handle from creation to closing.
TEST_F(SM2Library, EntryPointsRefuseBadArguments) {
    DirectLib lib;
    ASSERT_TRUE(lib.ok());
    qxtest::PKeyPtr key = qxtest::makeKey(qxtest::KeyType::SM2);
    ECCPUBLICKEYBLOB pub = pubBlob(key.get());
    ECCPRIVATEKEYBLOB pri = priBlob(key.get());
    BYTE digest[32] = {1};
    ECCSIGNATUREBLOB sig;
    memset(&sig, 0, sizeof sig);

    ECCPUBLICKEYBLOB wide = pub;
    // Byte 3 is in the unused upper half, so the coordinate becomes wider than 256 bits.
    wide.XCoordinate[3] = 1;
    ECCPUBLICKEYBLOB offCurve = pub;
    // Flips the lowest bit of Y. The form stays valid but the point leaves the curve, which has a
    // different code from a malformed blob.
    offCurve.YCoordinate[63] ^= 1;
    ECCPUBLICKEYBLOB bits = pub;
    bits.BitLen = 255;
    EXPECT_EQ(SAR_INVALIDPARAMERR, lib.QX_ECCVerify(&wide, digest, 32, &sig));
    EXPECT_EQ(SAR_INVALIDPARAMERR, lib.QX_ECCVerify(&bits, digest, 32, &sig));
    EXPECT_EQ(SAR_CSPIMPRTPUBKEYERR, lib.QX_ECCVerify(&offCurve, digest, 32, &sig));
    EXPECT_EQ(SAR_INDATALENERR, lib.QX_ECCVerify(&pub, digest, 31, &sig));
    // Zero lies outside the range allowed for r and s, so this counts as a failed signature and
    // not as a bad parameter.
    EXPECT_EQ(SAR_FAIL, lib.QX_ECCVerify(&pub, digest, 32, &sig));  // r = s = 0
    EXPECT_EQ(SAR_INVALIDPARAMERR, lib.QX_ECCVerify(&pub, nullptr, 32, &sig));

    ECCCIPHERBLOB_SYMKEY c;
    // The SYMKEY type provides storage with room for cipher bytes; the entry point expects the
    // general blob type, hence the cast.
    EXPECT_EQ(SAR_CSPIMPRTPUBKEYERR,
              lib.QX_ECCPubKeyEncrypt(&offCurve, digest, 16, reinterpret_cast<ECCCIPHERBLOB*>(&c)));
    EXPECT_EQ(SAR_INDATALENERR, lib.QX_ECCPubKeyEncrypt(&pub, digest, 0, reinterpret_cast<ECCCIPHERBLOB*>(&c)));

    ECCPRIVATEKEYBLOB zero;
    memset(&zero, 0, sizeof zero);
    // With a correct BitLen, the zero private key is the only thing left to refuse.
    zero.BitLen = 256;
    EXPECT_EQ(SAR_INVALIDPARAMERR, lib.QX_ECCSign(&zero, digest, 32, &sig));
    EXPECT_EQ(SAR_INDATALENERR, lib.QX_ECCSign(&pri, digest, 20, &sig));

    // Digest handles.
    HANDLE h = nullptr;
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, lib.QX_DigestInit(2, &pub, nullptr, 0, &h));
    EXPECT_EQ(SAR_INVALIDPARAMERR, lib.QX_DigestInit(1, &wide, nullptr, 0, &h));
    // A null ID with a length of 16 would have to be read from nowhere, so the pair is refused.
    EXPECT_EQ(SAR_INVALIDPARAMERR, lib.QX_DigestInit(1, &pub, nullptr, 16, &h));
    ASSERT_EQ(0u, lib.QX_DigestInit(1, &pub, reinterpret_cast<const BYTE*>("1234567812345678"), 16, &h));
    ASSERT_EQ(0u, lib.QX_DigestUpdate(h, reinterpret_cast<const BYTE*>("abc"), 3));
    BYTE out[32];
    ULONG outLen = 16;
    // A buffer that is too small gets an error and the needed length, and the digest stays open.
    // The null-buffer query that follows returns 0 and leaves it open as well.
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, lib.QX_DigestFinal(h, out, &outLen));
    EXPECT_EQ(32u, outLen);
    outLen = 0;
    EXPECT_EQ(0u, lib.QX_DigestFinal(h, nullptr, &outLen));
    EXPECT_EQ(32u, outLen);
    // Relies on outLen being 32 from the query above. This call finishes the digest, so later
    // updates and finals on the handle give SAR_HASHOBJERR.
    ASSERT_EQ(0u, lib.QX_DigestFinal(h, out, &outLen));
    EXPECT_EQ(SAR_HASHOBJERR, lib.QX_DigestFinal(h, out, &outLen));
    EXPECT_EQ(SAR_HASHOBJERR, lib.QX_DigestUpdate(h, out, 1));
    // A finished digest still owns its handle until it is closed. After that the same value is
    // reported as an invalid handle, a different code from a finished digest.
    EXPECT_EQ(0u, lib.QX_CloseHandle(h, 0));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, lib.QX_CloseHandle(h, 0));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, lib.QX_DigestUpdate(h, out, 1));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, lib.QX_CloseHandle(nullptr, 0));

    // Entry points nobody calls answer "not supported".
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, lib.QX_GenRandom(out, 8));
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, lib.QX_Digest(nullptr, out, 1, out, &outLen));
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, lib.QX_SetSymmKey(out, SGD_SM4_ECB, &h));
    OPENSSL_cleanse(&pri, sizeof pri);
}

TEST_F(SM2Library, LibraryCodesAreTranslated) {
    struct Case {
        uint32_t code;
        int expect;
    };
    // Codes from 0x0A000001 to 0x0A000031 become 25100 plus the low part: 0x31 is 49 and gives
    // 25149. 0x0A000032 would give 25150 by that sum but falls to the code for unknown errors,
    // 25199.
    const Case cases[] = {
        {0, 0},
        {0x0A000001u, 25101},
        {0x0A000006u, 25106},
        {0x0A000031u, 25149},
        {0x88000039u, 25197},
        {25012, 25012},        // the system's own codes pass
        {0x0A000032u, 25199},  // beyond the table, unknown
        {0x12345678u, 25199},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expect, LoadQXSM2ApitLib::TranslateCode(c.code)) << std::hex << c.code;
}

TEST_F(SM2Library, ConcurrentFirstUseLoadsOnce) {
    Signer signer(home.path());
    const std::string msg = message(64);
    // Signed through the test helper and not through the library, so the threads' calls are this
    // test's only use of the loader.
    std::string der = qxtest::sm2Sign(signer.cert.key.get(), msg);
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start, and each thread writes only its own
    // element, so no lock is needed. The -1 makes a slot that was never written fail the check.
    std::vector<int> results(8, -1);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { results[i] = verify(signer.cert, msg, der); });
    // Joining comes before reading, so that all results are written and the captured locals are
    // still alive while the threads run.
    for (auto& t : threads) t.join();
    for (int r : results) EXPECT_EQ(0, r);
}

// Load state is process-wide: these run in a child process of their own.
TEST_F(SM2Library, AbsentLibraryIsTriedOnceOnly) {
    // The threadsafe style runs the test binary again for the child, which therefore starts with
    // nothing loaded, whatever earlier tests did in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qxtest::CertSpec spec;
    spec.keyType = qxtest::KeyType::SM2;
    qxtest::TestCert cert = qxtest::makeCert(spec);
    std::string empty = home.path() + "modules/";
    // The directory is private and empty, so the first load finds no library; the child copies the
    // real one into it later.
    ASSERT_EQ(0, mkdir(empty.c_str(), 0700));
    // The first call fails with 25023, and that outcome is remembered: with the library now in
    // place, the next two calls still give 25023. Only an explicit LoadLib tries again and returns
    // 0. The results are folded into the exit code because the parent sees nothing else of the
    // child's checks.
    EXPECT_EXIT(
        {
            setenv("QX_MODULE_DIR", empty.c_str(), 1);
            uint8_t out[200];
            uint32_t outLen = sizeof out;
            int first = theQXSM2ApiLib.SM2PubKeyEncrypt(cert.b64().c_str(), out, 16, out, &outLen);
            // The library appears afterwards: it is not tried again.
            std::string so = readFile(qxtest::moduleDir() + "QX_SM2Api.so");
            writeFile(empty + "QX_SM2Api.so", so);
            int second = theQXSM2ApiLib.SM2Verify(cert.b64().c_str(), out, 1, out, 64);
            ECCPUBLICKEYBLOB key;
            memset(&key, 0, sizeof key);
            int third = theQXSM2ApiLib.SM3DigestData("x", 1, key, out, &outLen);
            bool loadedLater = theQXSM2ApiLib.IsLoaded();
            // An explicit load finds it now.
            int load = theQXSM2ApiLib.LoadLib();
            std::filesystem::remove_all(home.path());  // the child's exit skips the fixture
            exit(first == 25023 && second == 25023 && third == 25023 && !loadedLater && load == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SM2Library, MissingEntryPointIsReportedByNumber) {
    // Needed so that the child really loads from the partial directory and does not inherit a
    // library that is already loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The file is present but lacks entry point 17, and LoadLib reports this as 18, one above that
    // number. The loader must then count as not loaded, so the digest call gives 25023 instead of
    // using the entry points that were found.
    EXPECT_EXIT(
        {
            setenv("QX_MODULE_DIR", SM2_PARTIAL_DIR, 1);
            int rv = theQXSM2ApiLib.LoadLib();
            bool loaded = theQXSM2ApiLib.EnsureLoaded();
            uint8_t out[32];
            uint32_t outLen = 32;
            ECCPUBLICKEYBLOB key;
            memset(&key, 0, sizeof key);
            int digest = theQXSM2ApiLib.SM3DigestData("x", 1, key, out, &outLen);
            // QX_DigestUpdate is entry point 17.
            std::filesystem::remove_all(home.path());
            exit(rv == 18 && !loaded && digest == 25023 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
