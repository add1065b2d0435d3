// Messages and CNG: CryptSignMessage checked by openssl cms, CryptDecryptMessage of envelopes
// made by openssl, NCryptSignHash and the BCrypt hashes through the run-time modules.
#include <algorithm>

#include <openssl/evp.h>

#include "QXUtils.h"
#include "WinCng.h"
#include "WinTestUtil.h"

using namespace wintest;

namespace {

// Signs, decrypts and hashes through the CryptoAPI and CNG entry points and checks the results
// against openssl. signMessage and decrypt wrap the usual pair of calls, one for the size and one
// for the data, and give an empty string plus an error code on failure. The first two tests pass
// messages between these helpers and the openssl tool through scratch files, then try refusals.
// The third calls functions looked up in bcrypt.dll and ncrypt.dll and compares an NCrypt
// signature with a CryptoAPI one. Keys reach the MY store through import, which comes before the
// store is opened.
std::string signMessage(PCCERT_CONTEXT signer, const char* hashOid, const std::string& data, BOOL detached,
                        std::vector<PCCERT_CONTEXT> certs, DWORD* err, DWORD cbSize = sizeof(CRYPT_SIGN_MESSAGE_PARA),
                        std::vector<CRYPT_ATTRIBUTE> auth = {}) {
    CRYPT_SIGN_MESSAGE_PARA para{};
    // The size comes from the caller so that tests can pass the 32-bit size or one that must be
    // refused.
    para.cbSize = cbSize;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.pSigningCert = signer;
    para.HashAlgorithm.pszObjId = const_cast<char*>(hashOid);
    // Zero certificates is a valid request: the message then carries none, and a verifier has to
    // get the signer's certificate from elsewhere.
    para.cMsgCert = static_cast<DWORD>(certs.size());
    para.rgpMsgCert = certs.data();
    para.cAuthAttr = static_cast<DWORD>(auth.size());
    para.rgAuthAttr = auth.data();
    // The content goes in as an array of parts with matching sizes. One part is enough here, and
    // the explicit size lets zero bytes through.
    const BYTE* parts[] = {reinterpret_cast<const BYTE*>(data.data())};
    DWORD sizes[] = {static_cast<DWORD>(data.size())};
    DWORD len = 0;
    std::string out;
    // With a null output buffer the call only reports the size. Refusals such as an unknown hash
    // may already show up here, so the error is taken at once, before another call can replace it.
    if (!CryptSignMessage(&para, detached, 1, parts, sizes, nullptr, &len)) {
        *err = GetLastError();
        return out;
    }
    out.resize(len);
    if (!CryptSignMessage(&para, detached, 1, parts, sizes, reinterpret_cast<BYTE*>(&out[0]), &len)) {
        *err = GetLastError();
        return std::string();
    }
    // The first size may be an upper bound, so the string is cut to the length actually written.
    // Stray bytes at the end would otherwise become part of the message.
    out.resize(len);
    *err = 0;
    return out;
}

// Opens an envelope with the keys of the certificates in st. On success err is 0 and xchg, if
// given, receives the certificate whose key was used, which the caller must free. On failure the
// result is empty and err holds the last error.
std::string decrypt(HCERTSTORE st, const std::string& env, DWORD* err, PCCERT_CONTEXT* xchg = nullptr) {
    // Filled by position: structure size, encoding types, number of stores, pointer to the stores.
    // The pointer refers to the parameter st itself, so para must not outlive this call.
    CRYPT_DECRYPT_MESSAGE_PARA para{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 1, &st};
    DWORD len = 0;
    // The sizing call passes no place for the recipient's certificate, so only the second call can
    // hand out a context that needs freeing.
    if (!CryptDecryptMessage(&para, reinterpret_cast<const BYTE*>(env.data()), static_cast<DWORD>(env.size()), nullptr,
                             &len, nullptr)) {
        *err = GetLastError();
        return std::string();
    }
    std::string out(len, '\0');
    if (!CryptDecryptMessage(&para, reinterpret_cast<const BYTE*>(env.data()), static_cast<DWORD>(env.size()),
                             reinterpret_cast<BYTE*>(&out[0]), &len, xchg)) {
        *err = GetLastError();
        return std::string();
    }
    // Padding can make the announced size larger than the plain text, so the result is cut to the
    // final length before it is compared.
    out.resize(len);
    *err = 0;
    return out;
}

}  // namespace

// Each signed message is verified by openssl, then printed and searched for the expected fields.
// The printed text is what shows the digest, the missing signed attributes and the detached form,
// which a successful verification alone would not reveal.
TEST_F(WinStoreTest, SignMessageVerifiesWithOpensslCms) {
    TestCert ca = makeCA(KeyType::RSA2048, "Msg CA");
    TestCert signer = rsaCert("Msg Signer", &ca);
    ASSERT_EQ(0u, import(signer, L"msg"));
    HCERTSTORE st = openMy();
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(st, nullptr);
    ASSERT_NE(nullptr, c);
    std::string caPem = ca.writePem(scratch("ca.pem"));
    // The length is given explicitly because the literal holds a zero: 16 characters, the zero and
    // 11 more make 28. Without it the string would stop after "attached content".
    std::string data = std::string("attached content\0with a zero", 28);

    struct Case { const char* oid; const char* mdName; BOOL detached; DWORD cbSize; };
    const Case cases[] = {
        {"1.3.14.3.2.26", "sha1", FALSE, 68},  // the 32-bit size of the parameters
        {"2.16.840.1.101.3.4.2.1", "sha256", FALSE, sizeof(CRYPT_SIGN_MESSAGE_PARA)},
        {"1.3.14.3.2.26", "sha1", TRUE, sizeof(CRYPT_SIGN_MESSAGE_PARA)},
    };
    for (const auto& k : cases) {
        DWORD err = 0;
        // The signer's own certificate is put into the message, so openssl only needs the CA file
        // to build the chain.
        std::string p7 = signMessage(c, k.oid, data, k.detached, {c}, &err, k.cbSize);
        ASSERT_FALSE(p7.empty()) << std::hex << err;
        writeBytes(scratch("m.p7"), p7);
        writeBytes(scratch("content.bin"), data);
        std::string out;
        // The -binary option keeps openssl from translating line ends, so the content is checked
        // byte for byte. A detached message has no content of its own and needs the -content file.
        std::string cmd = "openssl cms -verify -binary -inform DER -in " + scratch("m.p7") + " -CAfile " + caPem +
                          " -out " + scratch("out.bin") + (k.detached ? " -content " + scratch("content.bin") : "");
        EXPECT_EQ(0, run(cmd + " 2>&1", &out)) << out;
        EXPECT_EQ(data, readBytes(scratch("out.bin")));
        // The digest algorithm asked for, no signed attributes, one certificate.
        ASSERT_EQ(0, run("openssl cms -cmsout -print -inform DER -in " + scratch("m.p7"), &out));
        EXPECT_NE(std::string::npos, out.find(std::string("algorithm: ") + k.mdName)) << out;
        size_t sa = out.find("signedAttrs:");
        ASSERT_NE(std::string::npos, sa) << out;
        // The label "signedAttrs:" is 12 characters long, so the search starts right behind it.
        // The next text that is not blank must be <ABSENT>; an <ABSENT> belonging to a later field
        // would be found at another position and fail the comparison.
        EXPECT_EQ(out.find_first_not_of(" \n", sa + 12), out.find("<ABSENT>", sa)) << out;
        // Absent content is right only for a detached message, so the two conditions must agree in
        // both directions.
        EXPECT_EQ(k.detached == TRUE, out.find("eContent: <ABSENT>") != std::string::npos) << out;
        // A changed content byte fails verification.
        if (!k.detached) {
            std::string bad = p7;
            size_t at = bad.find("attached content");
            ASSERT_NE(std::string::npos, at);
            // One letter is swapped for another of the same width, so the DER lengths stay valid
            // and only the digest comparison can fail.
            bad[at] = 'A';
            writeBytes(scratch("bad.p7"), bad);
            EXPECT_NE(0, run("openssl cms -verify -binary -inform DER -in " + scratch("bad.p7") + " -CAfile " + caPem +
                             " -out /dev/null 2>&1"));
        }
    }

    // Signed attributes given by the caller are signed (with the content type added).
    std::string utf8 = "\x0c\x03" "abc";
    // The attribute value is complete DER: tag 0x0C for a UTF8String, length 3, then "abc". The
    // literal is split because the hex escape \x03 would otherwise swallow the letters a, b and c
    // as further digits. The blob points into utf8, which must live until signing is done.
    CRYPT_ATTR_BLOB val{static_cast<DWORD>(utf8.size()), reinterpret_cast<BYTE*>(&utf8[0])};
    CRYPT_ATTRIBUTE attr{const_cast<char*>("1.2.3.4.5"), 1, &val};
    DWORD err = 0;
    // No certificate goes into this message, which is why the verification below has to supply the
    // signer's with -certfile.
    std::string p7 = signMessage(c, "1.3.14.3.2.26", data, FALSE, {}, &err, sizeof(CRYPT_SIGN_MESSAGE_PARA), {attr});
    ASSERT_FALSE(p7.empty()) << std::hex << err;
    writeBytes(scratch("a.p7"), p7);
    std::string out;
    EXPECT_EQ(0, run("openssl cms -verify -binary -inform DER -in " + scratch("a.p7") + " -certfile " +
                         signer.writePem(scratch("s.pem")) + " -CAfile " + caPem + " -out /dev/null 2>&1",
                     &out))
        << out;
    ASSERT_EQ(0, run("openssl cms -cmsout -print -inform DER -in " + scratch("a.p7"), &out));
    EXPECT_NE(std::string::npos, out.find("1.2.3.4.5")) << out;
    // CMS demands a content type attribute as soon as there are signed attributes. The caller
    // passed only 1.2.3.4.5, so this one must come from the signing call.
    EXPECT_NE(std::string::npos, out.find("contentType")) << out;

    // Refusals: unknown hash, bad size, a signer without a key.
    EXPECT_TRUE(signMessage(c, "1.2.3", data, FALSE, {}, &err).empty());
    EXPECT_EQ(CRYPT_E_UNKNOWN_ALGO, err);
    EXPECT_TRUE(signMessage(c, "1.3.14.3.2.26", data, FALSE, {}, &err, 12).empty());
    EXPECT_EQ(E_INVALIDARG, err);
    PCCERT_CONTEXT loose =
        CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(ca.der().data()),
                                     static_cast<DWORD>(ca.der().size()));
    // A context made from bare DER has no key property, even though the test itself holds the CA's
    // key. Signing has to report that instead of searching for a key.
    EXPECT_TRUE(signMessage(loose, "1.3.14.3.2.26", data, FALSE, {}, &err).empty());
    EXPECT_EQ(CRYPT_E_NO_KEY_PROPERTY, err);
    CertFreeCertificateContext(loose);
    CertFreeCertificateContext(c);
    CertCloseStore(st, 0);
}

// Covers the way in: envelopes made by openssl are opened with keys from the store, then come the
// inputs that must fail, each with its own error code.
TEST_F(WinStoreTest, DecryptMessageOpensOpensslEnvelopes) {
    TestCert ca = makeCA(KeyType::RSA2048, "Env CA");
    TestCert me = rsaCert("Recipient", &ca);
    TestCert other = rsaCert("Other", &ca);
    ASSERT_EQ(0u, import(me, L"env"));
    ASSERT_EQ(0u, QXWin_ImportCertWithKey("MY", other.der(), "", L"", L""));  // no key
    // The text is 50 bytes long, a multiple of neither the 8-byte 3DES block nor the 16-byte AES
    // and SM4 block. Padding therefore fills it up to 56 or 64 bytes and has to be removed again.
    std::string plain = "secret payload \x01\x02\x03 with some length to span blocks";
    writeBytes(scratch("plain.bin"), plain);
    std::string mePem = me.writePem(scratch("me.pem"));
    std::string otherPem = other.writePem(scratch("other.pem"));
    HCERTSTORE st = openMy();

    for (const char* cipher : {"-des3", "-aes128", "-aes256", "-sm4-cbc"}) {
        std::string env = scratch("env.der"), out;
        // Two recipients: the one without a key first.
        ASSERT_EQ(0, run(std::string("openssl smime -encrypt -binary ") + cipher + " -outform DER -in " +
                             scratch("plain.bin") + " -out " + env + " " + otherPem + " " + mePem + " 2>&1",
                         &out))
            << cipher << out;
        DWORD err = 0;
        PCCERT_CONTEXT x = nullptr;
        EXPECT_EQ(plain, decrypt(st, readBytes(env), &err, &x)) << cipher << std::hex << err;
        ASSERT_NE(nullptr, x);
        // The returned context must be the recipient whose key opened the envelope, not merely the
        // first one found in the store.
        EXPECT_EQ(me.der(), std::string(reinterpret_cast<const char*>(x->pbCertEncoded), x->cbCertEncoded));
        CertFreeCertificateContext(x);
    }

    // Only for a certificate without a key, or for nobody in the store.
    struct Case { std::string recips; DWORD err; };
    TestCert stranger = rsaCert("Stranger", &ca);
    // Both cases give the same code: a certificate in the store without a key is no more use than
    // one that is not there.
    const Case cases[] = {{otherPem, CRYPT_E_NO_DECRYPT_CERT}, {stranger.writePem(scratch("st.pem")), CRYPT_E_NO_DECRYPT_CERT}};
    for (const auto& k : cases) {
        ASSERT_EQ(0, run("openssl smime -encrypt -binary -des3 -outform DER -in " + scratch("plain.bin") + " -out " +
                         scratch("e2.der") + " " + k.recips));
        DWORD err = 0;
        EXPECT_TRUE(decrypt(st, readBytes(scratch("e2.der")), &err).empty());
        EXPECT_EQ(k.err, err);
    }
    // Not an envelope; not DER at all; a damaged one.
    DWORD err = 0;
    HCERTSTORE st2 = openMy();
    // The signer is looked up by its DER because the store also holds the certificate without a
    // key, which could not sign.
    PCCERT_CONTEXT c = findByDer(st2, me.der());
    std::string signedData;
    {
        CRYPT_SIGN_MESSAGE_PARA para{};
        para.cbSize = sizeof para;
        para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
        para.pSigningCert = c;
        para.HashAlgorithm.pszObjId = const_cast<char*>("1.3.14.3.2.26");
        const BYTE* parts[] = {reinterpret_cast<const BYTE*>("x")};
        DWORD sizes[] = {1};
        DWORD len = 0;
        ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, parts, sizes, nullptr, &len));
        signedData.resize(len);
        ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, parts, sizes, reinterpret_cast<BYTE*>(&signedData[0]), &len));
    }
    CertFreeCertificateContext(c);
    CertCloseStore(st2, 0);
    // A well-formed signed message parses as PKCS #7, so the refusal has to come from its content
    // type. The text below already fails at its first byte, which is not the tag of a SEQUENCE.
    EXPECT_TRUE(decrypt(st, signedData, &err).empty());
    EXPECT_EQ(CRYPT_E_INVALID_MSG_TYPE, err);
    EXPECT_TRUE(decrypt(st, "not der", &err).empty());
    EXPECT_EQ(CRYPT_E_ASN1_BADTAG, err);
    ASSERT_EQ(0, run("openssl smime -encrypt -binary -des3 -outform DER -in " + scratch("plain.bin") + " -out " +
                     scratch("e3.der") + " " + mePem));
    std::string damaged = readBytes(scratch("e3.der"));
    // Flipping bits keeps the length, so the structure still parses and the damage shows only in
    // decryption. A 3DES block has 8 bytes, so the fifth byte from the end lies within the last
    // one.
    damaged[damaged.size() - 5] ^= 0x55;  // inside the cipher text's last block
    EXPECT_TRUE(decrypt(st, damaged, &err).empty());
    EXPECT_EQ(NTE_BAD_DATA, err);

    // A decryption fault queued on the container.
    ASSERT_EQ(0u, QXWin_SetContainerFaults(L"env", L"QX Test CSP", "{\"decrypt\":[87]}"));
    EXPECT_TRUE(decrypt(st, readBytes(scratch("e3.der")), &err).empty());
    EXPECT_EQ(87u, err);
    EXPECT_EQ(plain, decrypt(st, readBytes(scratch("e3.der")), &err));
    CertCloseStore(st, 0);
}

// Runs a digest and a signature through the looked-up functions and compares both with independent
// results: OpenSSL's digest, CryptoAPI's signature and a check by openssl pkeyutl.
TEST_F(WinStoreTest, CngModulesHashAndSign) {
    TestCert a = rsaCert("Cng");
    ASSERT_EQ(0u, import(a, L"cng"));
    HMODULE bc = WRX_LoadLibrary("bcrypt.dll");
    HMODULE nc = WRX_LoadLibrary("ncrypt.dll");
    ASSERT_NE(nullptr, bc);
    ASSERT_NE(nullptr, nc);
    auto open = reinterpret_cast<PFN_BCryptOpenAlgorithmProvider>(GetProcAddress(bc, "BCryptOpenAlgorithmProvider"));
    auto prop = reinterpret_cast<PFN_BCryptGetProperty>(GetProcAddress(bc, "BCryptGetProperty"));
    auto close = reinterpret_cast<PFN_BCryptCloseAlgorithmProvider>(GetProcAddress(bc, "BCryptCloseAlgorithmProvider"));
    auto create = reinterpret_cast<PFN_BCryptCreateHash>(GetProcAddress(bc, "BCryptCreateHash"));
    auto hashData = reinterpret_cast<PFN_BCryptHashData>(GetProcAddress(bc, "BCryptHashData"));
    auto finish = reinterpret_cast<PFN_BCryptFinishHash>(GetProcAddress(bc, "BCryptFinishHash"));
    auto destroy = reinterpret_cast<PFN_BCryptDestroyHash>(GetProcAddress(bc, "BCryptDestroyHash"));
    auto sign = reinterpret_cast<PFN_NCryptSignHash>(GetProcAddress(nc, "NCryptSignHash"));
    auto nfree = reinterpret_cast<PFN_NCryptFreeObject>(GetProcAddress(nc, "NCryptFreeObject"));
    // All the pointers are checked together before the first is called, so a missing export ends
    // the test here and not in a jump to null.
    ASSERT_TRUE(open && prop && close && create && hashData && finish && destroy && sign && nfree);

    BCRYPT_ALG_HANDLE alg = nullptr, rsa = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, open(&alg, L"SHA256", nullptr, 0));
    ASSERT_EQ(STATUS_SUCCESS, open(&rsa, L"RSA_SIGN", nullptr, 0));
    BCRYPT_ALG_HANDLE none = nullptr;
    EXPECT_EQ(STATUS_NOT_FOUND, open(&none, L"NOPE", nullptr, 0));
    ULONG objLen = 0, hashLen = 0, got = 0;
    ASSERT_EQ(STATUS_SUCCESS, prop(alg, L"ObjectLength", reinterpret_cast<PUCHAR>(&objLen), sizeof objLen, &got, 0));
    ASSERT_EQ(STATUS_SUCCESS, prop(alg, L"HashDigestLength", reinterpret_cast<PUCHAR>(&hashLen), sizeof hashLen, &got, 0));
    EXPECT_EQ(32u, hashLen);
    // CNG keeps the hash state in memory supplied by the caller. obj must therefore stay alive and
    // in place until the hash is destroyed near the end of the test.
    std::vector<BYTE> obj(objLen), digest(hashLen);
    BCRYPT_HASH_HANDLE h = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, create(alg, &h, obj.data(), objLen, nullptr, 0, 0));
    std::string data = "cng data";
    ASSERT_EQ(STATUS_SUCCESS, hashData(h, reinterpret_cast<PUCHAR>(&data[0]), static_cast<ULONG>(data.size()), 0));
    ASSERT_EQ(STATUS_SUCCESS, finish(h, digest.data(), hashLen, 0));
    unsigned char ref[32];
    unsigned int rl = 0;
    EVP_Digest(data.data(), data.size(), ref, &rl, EVP_sha256(), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ref), 32), std::string(digest.begin(), digest.end()));

    // NCrypt key of the certificate signs big-endian; CryptoAPI's signature is the same bytes reversed.
    HCERTSTORE st = openMy();
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(st, nullptr);
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE nk = 0;
    DWORD spec = 0;
    BOOL fr = FALSE;
    // Without the cache flag the caller owns the key handle, so it is released with
    // NCryptFreeObject further down.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG, nullptr, &nk, &spec, &fr));
    // The padding names the hash because the PKCS #1 signature encodes the algorithm along with
    // the digest.
    BCRYPT_PKCS1_PADDING_INFO pad{L"SHA256"};
    ULONG sl = 0;
    ASSERT_EQ(0, sign(nk, &pad, digest.data(), hashLen, nullptr, 0, &sl, BCRYPT_PAD_PKCS1));
    std::string sig(sl, '\0');
    ASSERT_EQ(0, sign(nk, &pad, digest.data(), hashLen, reinterpret_cast<PUCHAR>(&sig[0]), sl, &sl, BCRYPT_PAD_PKCS1));
    EXPECT_EQ(static_cast<SECURITY_STATUS>(NTE_NOT_SUPPORTED),
              sign(nk, &pad, digest.data(), hashLen, reinterpret_cast<PUCHAR>(&sig[0]), sl, &sl, 4 /* PSS */));
    // A length of 20 does not fit the SHA256 named in the padding, which needs 32 bytes, so the
    // call is refused although the buffer itself is valid.
    EXPECT_EQ(static_cast<SECURITY_STATUS>(NTE_INVALID_PARAMETER),
              sign(nk, &pad, digest.data(), 20, reinterpret_cast<PUCHAR>(&sig[0]), sl, &sl, BCRYPT_PAD_PKCS1));
    EXPECT_EQ(0, nfree(nk));
    EXPECT_EQ(static_cast<SECURITY_STATUS>(NTE_INVALID_HANDLE), NCryptFreeObject(0));

    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hp = 0;
    // With no flags the same certificate yields a CryptoAPI provider handle, to be released with
    // CryptReleaseContext and not with the NCrypt call.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &hp, &spec, &fr));
    HCRYPTHASH hh = 0;
    ASSERT_TRUE(CryptCreateHash(hp, CALG_SHA_256, 0, 0, &hh));
    ASSERT_TRUE(CryptHashData(hh, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    DWORD cl = 256;
    std::string capi(256, '\0');
    ASSERT_TRUE(CryptSignHashW(hh, spec, nullptr, 0, reinterpret_cast<BYTE*>(&capi[0]), &cl));
    // CryptoAPI writes the signature with its lowest byte first. PKCS #1 v1.5 padding has no
    // random part, so after the reversal the two signatures must match exactly.
    std::reverse(capi.begin(), capi.end());
    EXPECT_EQ(sig, capi);
    CryptDestroyHash(hh);
    CryptReleaseContext(hp, 0);

    std::string pub = scratch("pub.pem");
    ASSERT_EQ(0, run("openssl x509 -in " + a.writePem(scratch("a.pem")) + " -noout -pubkey > " + pub));
    writeBytes(scratch("d.bin"), std::string(digest.begin(), digest.end()));
    writeBytes(scratch("s.bin"), sig);
    // pkeyutl takes the finished digest rather than the data. The digest option tells it which
    // algorithm to expect inside the signature.
    EXPECT_EQ(0, run("openssl pkeyutl -verify -pubin -inkey " + pub + " -in " + scratch("d.bin") + " -sigfile " +
                     scratch("s.bin") + " -pkeyopt digest:sha256 >/dev/null 2>&1"));

    // A key cached on the context is the context's to release.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG,
                                                  nullptr, &nk, &spec, &fr));
    // FALSE means the caller must not free the handle. The second request below has to return the
    // same handle from the cache.
    EXPECT_FALSE(fr);
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE again = 0;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG,
                                                  nullptr, &again, &spec, &fr));
    EXPECT_EQ(nk, again);

    // This ends the life of the cached key too, so nk and again must not be used after it.
    CertFreeCertificateContext(c);
    CertCloseStore(st, 0);
    EXPECT_EQ(STATUS_SUCCESS, destroy(h));
    EXPECT_EQ(STATUS_INVALID_HANDLE, destroy(h));
    EXPECT_EQ(STATUS_SUCCESS, close(alg, 0));
    EXPECT_EQ(STATUS_SUCCESS, close(rsa, 0));
    // The modules go last because the function pointers, including destroy and close just above,
    // point into them.
    WRX_FreeLibrary(nc);
    WRX_FreeLibrary(bc);
}
