// The token-backed provider through CryptoAPI: contexts on token containers, signatures made
// in the token and checked by openssl, the token's PIN and its tries, containers and tokens
// that are not there, messages signed and opened with token keys, exchange keys imported into
// the token, and container deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "TokenCspFixture.h"
#include "QXUtils.h"

namespace {

using namespace tokencsp;

// Returns the raw 32 digest bytes, not hex. A signature made without a DigestInfo is checked
// against this value, so openssl has to be handed the digest instead of the data.
std::string sha256(const std::string& data) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), n);
}

// The exchange public key of a token container, as the token itself exports it.
qxtest::PKeyPtr tokenExchangeKey(const skftest::Api& a, const std::string& serial, const std::string& con) {
    // The session is opened without a user PIN, since exporting a public key needs none.
    ukeytest::OpenedToken o(a);
    RSAPUBLICKEYBLOB blob;
    ULONG len = sizeof blob;
    // The export runs only after the open has succeeded, because o.con is not usable before that.
    // FALSE picks the exchange pair; TRUE would pick the signing pair. Either failure gives a null
    // pointer, which the caller has to test before comparing keys.
    if (!o.open(serial, kApp, con) || a.SKF_ExportPublicKey(o.con, FALSE, reinterpret_cast<BYTE*>(&blob), &len) != SAR_OK)
        return qxtest::PKeyPtr();
    // The smart pointer takes over the key built from the blob and frees it with EVP_PKEY_free.
    return qxtest::PKeyPtr(skftest::rsaKeyFromBlob(blob), EVP_PKEY_free);
}

class ProviderTest : public TokenCspTest {};

TEST_F(ProviderTest, SignaturesAreMadeInTheTokenAndOpensslAcceptsThem) {
    token("TK-1");
    qxtest::TestCert cert = signer("TK-1", "Con", "6C01");
    // Resets the recorded driver calls once the setup is done, so the count checked at the end
    // covers just the signatures made below.
    clearCalls();
    HCRYPTPROV h = acquire("Con");
    ASSERT_NE(h, 0u) << GetLastError();
    ASSERT_TRUE(setPin(h, kUserPin));

    // The key's certificate is the one in the token.
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_SIGNATURE, &key)) << GetLastError();
    DWORD len = 0;
    // The null buffer asks for the length alone. The second call fills the string and may lower
    // len, which is why the comparison cuts der to len.
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &len, 0));
    std::string der(len, '\0');
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<BYTE*>(&der[0]), &len, 0));
    EXPECT_EQ(der.substr(0, len), cert.der());

    const std::string data = "signed inside the token";
    // Each row pairs the CryptoAPI hash with the digest name openssl needs to check the same
    // signature.
    struct Row {
        ALG_ID alg;
        const char* digest;
    } rows[] = {{CALG_SHA1, "sha1"}, {CALG_SHA_256, "sha256"}, {CALG_SHA_512, "sha512"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.digest);
        DWORD err = 0;
        std::string sig = signHash(h, r.alg, data, &err);
        ASSERT_FALSE(sig.empty()) << std::hex << err;
        EXPECT_TRUE(opensslVerify(cert, data, sig, r.digest));
        // CryptoAPI's own check with the key's public half agrees.
        HCRYPTHASH hh = 0;
        // A fresh hash object is needed here: the one signHash used is out of reach, and CryptoAPI
        // takes no more data into a hash once it has been signed or verified.
        ASSERT_TRUE(CryptCreateHash(h, r.alg, 0, 0, &hh));
        ASSERT_TRUE(CryptHashData(hh, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
        // signHash hands back big-endian bytes for openssl, while CryptVerifySignatureW expects
        // the little-endian order of CryptSignHash, so the bytes are reversed again: 01 02 03
        // becomes 03 02 01.
        std::string le(sig.rbegin(), sig.rend());
        EXPECT_TRUE(CryptVerifySignatureW(hh, reinterpret_cast<const BYTE*>(le.data()), static_cast<DWORD>(le.size()),
                                          key, nullptr, 0));
        CryptDestroyHash(hh);
    }
    // Without the DigestInfo the token signs the digest as it is.
    std::string bare = signHash(h, CALG_SHA_256, data, nullptr, CRYPT_NOHASHOID);
    ASSERT_FALSE(bare.empty());
    EXPECT_TRUE(opensslVerify(cert, sha256(data), bare, ""));
    // Three digests and the bare signature make four signHash calls, and at two driver calls each
    // that is 8. The verifications add nothing, as they need just the public key. Another
    // signature in this test changes the number.
    EXPECT_EQ(callCounts()["SKF_RSASignData"], 8) << "a size query and a signature each";

    // Nothing of the key is kept outside the token.
    for (const std::string& f : skftest::filesUnder(home.path() + "stores"))
        EXPECT_EQ(f.find(".pem"), std::string::npos) << f;
    // The key handle belongs to the context, so it is destroyed before the context is released.
    CryptDestroyKey(key);
    CryptReleaseContext(h, 0);
}

TEST_F(ProviderTest, ThePinIsTheTokensAndCountsItsTries) {
    token("TK-1");
    qxtest::TestCert cert = signer("TK-1", "Con", "6C02");
    HCRYPTPROV h = acquire("Con");
    ASSERT_NE(h, 0u);
    DWORD err = 0;
    EXPECT_TRUE(signHash(h, CALG_SHA_256, "x", &err).empty());
    EXPECT_EQ(err, static_cast<DWORD>(SCARD_W_CARD_NOT_AUTHENTICATED)) << "no PIN presented yet";

    // The count is read from the token and not written as a number, so the checks hold for
    // whatever default token() uses. With the present 6 it goes 6, then 5 after the wrong PIN,
    // then back to 6 after the right one.
    ULONG before = triesLeft("TK-1");
    EXPECT_FALSE(setPin(h, "wrong-1357", &err));
    EXPECT_EQ(err, static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(triesLeft("TK-1"), before - 1) << "the token counted the wrong PIN";
    // A refused PIN must leave the token as locked as it was before.
    EXPECT_TRUE(signHash(h, CALG_SHA_256, "x", &err).empty());

    // The PIN is given under the exchange parameter on purpose. The signatures that follow use the
    // signing key, so this shows that both parameters lead to the one user PIN of the token.
    EXPECT_TRUE(setPin(h, kUserPin, &err, PP_KEYEXCHANGE_PIN)) << std::hex << err;
    EXPECT_EQ(triesLeft("TK-1"), before);
    // Verified for the process: a second context of the container signs without one.
    HCRYPTPROV h2 = acquire("Con");
    ASSERT_NE(h2, 0u);
    std::string sig = signHash(h2, CALG_SHA_256, "second context", &err);
    ASSERT_FALSE(sig.empty()) << std::hex << err;
    EXPECT_TRUE(opensslVerify(cert, "second context", sig, "sha256"));
    CryptReleaseContext(h2, 0);
    CryptReleaseContext(h, 0);

    // A token whose PIN locks after two wrong ones refuses even the right one then.
    token("TK-2", 2);
    signer("TK-2", "Locked", "6C03");
    HCRYPTPROV l = acquire("Locked");
    ASSERT_NE(l, 0u);
    EXPECT_FALSE(setPin(l, "wrong-1357", &err));
    EXPECT_EQ(err, static_cast<DWORD>(SCARD_W_WRONG_CHV));
    // Just the refusal is checked for the try that uses up the count; the error code is pinned
    // down on the next call.
    EXPECT_FALSE(setPin(l, "wrong-2468", &err));
    EXPECT_FALSE(setPin(l, kUserPin, &err));
    EXPECT_EQ(err, static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
    EXPECT_EQ(triesLeft("TK-2"), 0u);
    CryptReleaseContext(l, 0);

    std::string log = logText();
    EXPECT_EQ(log.find(kUserPin), std::string::npos);
    EXPECT_EQ(log.find("wrong-1357"), std::string::npos);
}

TEST_F(ProviderTest, ContainersAndTokensThatAreNotThere) {
    DWORD err = 0;
    EXPECT_EQ(acquire("Con", 0, &err), 0u);
    EXPECT_EQ(err, static_cast<DWORD>(SCARD_E_NO_SMARTCARD)) << "no token at all";

    token("TK-1");
    signer("TK-1", "Con", "6C04");
    {
        // The empty container is made through the driver, because the provider refuses to create
        // one, as the second row below shows. Creating it takes the user PIN, and the container
        // name is left empty as there is none to open yet.
        ukeytest::OpenedToken o(skf());
        ASSERT_TRUE(o.open("TK-1", kApp, "", kUserPin));
        ASSERT_EQ(o.a.SKF_CreateContainer(o.app, "Empty", &o.con), SAR_OK);
    }
    // The two CRYPT_NEWKEYSET rows differ only in whether the name is taken: an existing container
    // gives NTE_EXISTS, and a free name gives NTE_NOT_SUPPORTED. Callers can therefore tell a
    // clash from a missing feature.
    struct Row {
        const char* what;
        const char* con;
        DWORD flags;
        DWORD code;
    } rows[] = {
        {"a container no token holds", "Nowhere", 0, NTE_BAD_KEYSET},
        {"a new container", "Nowhere", CRYPT_NEWKEYSET, NTE_NOT_SUPPORTED},
        {"a container that is there, made anew", "Con", CRYPT_NEWKEYSET, NTE_EXISTS},
        {"no container name", "", 0, NTE_BAD_KEYSET_PARAM},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(acquire(r.con, r.flags, &err), 0u);
        EXPECT_EQ(err, r.code);
    }
    // A container without key pairs opens, and has no key.
    HCRYPTPROV e = acquire("Empty");
    ASSERT_NE(e, 0u);
    HCRYPTKEY k = 0;
    EXPECT_FALSE(CryptGetUserKey(e, AT_SIGNATURE, &k));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
    CryptReleaseContext(e, 0);

    // The token pulled out while a context is held: the context fails as the token's is gone,
    // a new one finds no token.
    HCRYPTPROV h = acquire("Con");
    ASSERT_NE(h, 0u);
    // The PIN is presented before the token is removed, so the failure below cannot come from a
    // missing login.
    ASSERT_TRUE(setPin(h, kUserPin));
    ASSERT_EQ(skf().RemoveDevice("TK-1"), SAR_OK);
    EXPECT_TRUE(signHash(h, CALG_SHA_256, "x", &err).empty());
    EXPECT_EQ(err, static_cast<DWORD>(SCARD_W_REMOVED_CARD));
    EXPECT_FALSE(CryptGetUserKey(h, AT_SIGNATURE, &k));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
    CryptReleaseContext(h, 0);
    // The code depends on when the context was opened: one held during the removal reports
    // SCARD_W_REMOVED_CARD, while a new one finds no token to look in and reports
    // SCARD_E_NO_SMARTCARD.
    EXPECT_EQ(acquire("Con", 0, &err), 0u);
    EXPECT_EQ(err, static_cast<DWORD>(SCARD_E_NO_SMARTCARD));

    // A driver that does not load.
    home.setConfig("TokenCSP", WRX_WideCharToUtf8(kProvider), "no-such-driver.dll");
    EXPECT_EQ(acquire("Con", 0, &err), 0u);
    EXPECT_EQ(err, static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
}

TEST_F(ProviderTest, TheCertificatesKeyDecidesBetweenContainersOfOneName) {
    token("TK-A");
    token("TK-B");
    // Both tokens get a container named Con with different keys, and the certificate bound below
    // belongs to the second token. The binding carries the name but no serial, so the name alone
    // cannot tell the two apart.
    signer("TK-A", "Con", "6C05");
    qxtest::TestCert b = signer("TK-B", "Con", "6C06");
    bind(b, "Con");
    PCCERT_CONTEXT ctx = storeContext(b);
    ASSERT_NE(ctx, nullptr);
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD spec = 0;
    BOOL callerFree = FALSE;
    // The compare flag asks for the container's public key to be matched with the certificate's.
    // That match is what leads to TK-B here.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(ctx, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &key, &spec,
                                                  &callerFree))
        << std::hex << GetLastError();
    EXPECT_EQ(spec, static_cast<DWORD>(AT_SIGNATURE));
    // A true callerFree makes this test the owner of the handle, which is why it is released
    // below. The spec AT_SIGNATURE also marks it as a CryptoAPI context and not a CNG key, so it
    // can go straight to setPin and signHash.
    EXPECT_TRUE(callerFree);
    DWORD err = 0;
    ASSERT_TRUE(setPin(key, kUserPin));
    std::string sig = signHash(key, CALG_SHA_256, "which token", &err);
    ASSERT_FALSE(sig.empty()) << std::hex << err;
    EXPECT_TRUE(opensslVerify(b, "which token", sig, "sha256")) << "TK-B's key signed";
    CryptReleaseContext(key, 0);

    // CNG has no key storage provider for token keys.
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(ctx, CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG, nullptr, &key, &spec,
                                                   &callerFree));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    CertFreeCertificateContext(ctx);

    // A certificate of a key that neither container holds.
    qxtest::TestCert other = rsaCertFor(qxtest::makeKey(qxtest::KeyType::RSA1024), "6C07", true);
    bind(other, "Con");
    ctx = storeContext(other);
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(ctx, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &key, &spec,
                                                   &callerFree));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
    CertFreeCertificateContext(ctx);
}

TEST_F(ProviderTest, ContainersAreListedAndDeletedInTheTokens) {
    token("TK-A");
    token("TK-B");
    signer("TK-A", "Alpha", "6C08");
    signer("TK-B", "Beta", "6C09");
    signer("TK-B", "Alpha", "6C0A");
    // An empty name is accepted with CRYPT_VERIFYCONTEXT, since such a context is tied to no
    // container.
    HCRYPTPROV v = acquire("", CRYPT_VERIFYCONTEXT);
    ASSERT_NE(v, 0u);
    std::vector<std::string> names;
    char buf[128];
    DWORD len = sizeof buf;
    // The call overwrites len with the size of the name, so it is set back to the buffer size each
    // round; otherwise a longer name after a short one would not fit. The loop ends on the failing
    // call, whose error is read right after it.
    for (DWORD flag = CRYPT_FIRST; CryptGetProvParam(v, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf), &len, flag);
         flag = CRYPT_NEXT, len = sizeof buf)
        names.push_back(buf);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    // Three containers give two names: Alpha is on both tokens and is listed once.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta"}));
    CryptReleaseContext(v, 0);

    // Deleting takes the token's PIN, and deletes there.
    DWORD err = 0;
    HCRYPTPROV gone = 0;
    EXPECT_FALSE(CryptAcquireContextW(&gone, L"Beta", kProvider, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_CARD_NOT_AUTHENTICATED));
    std::vector<std::string> held = containers("TK-B", kApp);
    // Sorted because the order in which the token lists its containers is not part of what is
    // tested.
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{"Alpha", "Beta"}));
    HCRYPTPROV h = acquire("Beta");
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(setPin(h, kUserPin, &err));
    // The context is released before the deletion, which still succeeds: the verified PIN outlasts
    // the context it was given through.
    CryptReleaseContext(h, 0);
    EXPECT_TRUE(CryptAcquireContextW(&gone, L"Beta", kProvider, PROV_RSA_FULL, CRYPT_DELETEKEYSET)) << GetLastError();
    // CRYPT_DELETEKEYSET yields no usable handle, so there is nothing to release afterwards.
    EXPECT_EQ(gone, 0u);
    EXPECT_EQ(containers("TK-B", kApp), std::vector<std::string>{"Alpha"});
    EXPECT_EQ(acquire("Beta", 0, &err), 0u);
    EXPECT_EQ(err, static_cast<DWORD>(NTE_BAD_KEYSET));
}

TEST_F(ProviderTest, MessagesAreSignedAndOpenedWithTheTokensKeys) {
    token("TK-1");
    qxtest::TestCert sign = signer("TK-1", "Con", "6C0B");
    bind(sign, "Con");
    HCRYPTPROV h = acquire("Con");
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(setPin(h, kUserPin));

    // The CA's encryption key pair goes into the token's exchange slot through the provider.
    qxtest::PKeyPtr encKey = qxtest::makeKey(qxtest::KeyType::RSA1024);
    std::string blob = privateKeyBlob(encKey.get());
    HCRYPTKEY imported = 0;
    ASSERT_TRUE(CryptImportKey(h, reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()), 0, 0,
                               &imported))
        << std::hex << GetLastError();
    CryptDestroyKey(imported);
    // Read back through the driver and not the provider, so the check does not rest on the code
    // that did the import. EVP_PKEY_eq returns 1 for equal public parts; other results mean
    // different or incomparable keys.
    qxtest::PKeyPtr held = tokenExchangeKey(skf(), "TK-1", "Con");
    ASSERT_TRUE(held);
    EXPECT_EQ(EVP_PKEY_eq(held.get(), encKey.get()), 1);
    // A signing key does not enter a token from outside.
    std::string signBlob = blob;
    // The blob header holds a type byte, a version byte, two reserved bytes and then the
    // little-endian algorithm number from offset 4. CALG_RSA_KEYX, 0xA400, lies there as 00 A4, so
    // changing byte 5 to 24 gives 0x2400 and leaves the rest of the key as it was.
    signBlob[5] = 0x24;   // CALG_RSA_SIGN
    EXPECT_FALSE(CryptImportKey(h, reinterpret_cast<const BYTE*>(signBlob.data()),
                                static_cast<DWORD>(signBlob.size()), 0, 0, &imported));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NOT_SUPPORTED));
    CryptReleaseContext(h, 0);

    qxtest::TestCert enc = rsaCertFor(encKey, "6C0C", false);
    // Both certificates now name the same container and differ in the key spec, which decides
    // whether the signing or the exchange pair is used.
    bind(enc, "Con", AT_KEYEXCHANGE);

    // Signed messages, without and with signed attributes.
    PCCERT_CONTEXT ctx = storeContext(sign);
    ASSERT_NE(ctx, nullptr);
    const std::string content = "a message signed in the token";
    BYTE ctOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};   // id-data
    CRYPT_ATTR_BLOB value{sizeof ctOid, ctOid};
    // The attribute is the PKCS#9 content type, and its value is the DER object identifier above:
    // tag 06, length 09, nine bytes.
    CRYPT_ATTRIBUTE attr{const_cast<LPSTR>("1.2.840.113549.1.9.3"), 1, &value};
    // In the first round the signature covers the hash of the content. With attributes it covers
    // the encoded attribute set, which carries the content's hash, so the token signs a different
    // digest.
    for (int withAttrs = 0; withAttrs < 2; ++withAttrs) {
        SCOPED_TRACE(withAttrs);
        CRYPT_SIGN_MESSAGE_PARA para{};
        para.cbSize = sizeof para;
        para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
        para.pSigningCert = ctx;
        para.HashAlgorithm.pszObjId = const_cast<LPSTR>("2.16.840.1.101.3.4.2.1");
        para.cMsgCert = 1;
        para.rgpMsgCert = &ctx;
        para.cAuthAttr = withAttrs ? 1 : 0;
        para.rgAuthAttr = withAttrs ? &attr : nullptr;
        const BYTE* parts[1] = {reinterpret_cast<const BYTE*>(content.data())};
        DWORD sizes[1] = {static_cast<DWORD>(content.size())};
        DWORD len = 0;
        // FALSE asks for a message with the content inside, which the openssl check needs to give
        // it back. This call just measures; the size may be an upper bound, so p7 is cut to the
        // final length after the second call.
        ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, parts, sizes, nullptr, &len)) << std::hex << GetLastError();
        std::string p7(len, '\0');
        ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, parts, sizes, reinterpret_cast<BYTE*>(&p7[0]), &len))
            << std::hex << GetLastError();
        p7.resize(len);
        std::string signedContent;
        std::string caPem = rsaCa.writePem(home.path() + "ca.pem");
        ASSERT_TRUE(opensslCmsVerify(p7, &signedContent, caPem));
        EXPECT_EQ(signedContent, content);
    }
    CertFreeCertificateContext(ctx);

    // An envelope openssl made for the encryption certificate opens with the token's key.
    HCERTSTORE my = CertOpenSystemStoreW(0, L"MY");
    ASSERT_NE(my, nullptr);
    // The fields in order are the structure size, the encodings, the number of stores and the
    // store array. The store must stay open as long as dp is used.
    CRYPT_DECRYPT_MESSAGE_PARA dp{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 1, &my};
    const std::string secret = "for the exchange key only";
    // The cipher protects the content, while the token's RSA key unwraps the content key, so both
    // rounds use the same exchange key.
    for (const char* cipher : {"aes128", "des3"}) {
        SCOPED_TRACE(cipher);
        std::string env = opensslEnvelope(enc, secret, cipher);
        ASSERT_FALSE(env.empty());
        // The envelope's own size is enough room, as the plaintext inside it is shorter.
        std::string out(env.size(), '\0');
        DWORD len = static_cast<DWORD>(out.size());
        PCCERT_CONTEXT xchg = nullptr;
        ASSERT_TRUE(CryptDecryptMessage(&dp, reinterpret_cast<const BYTE*>(env.data()), static_cast<DWORD>(env.size()),
                                        reinterpret_cast<BYTE*>(&out[0]), &len, &xchg))
            << std::hex << GetLastError();
        EXPECT_EQ(out.substr(0, len), secret);
        ASSERT_NE(xchg, nullptr);
        // The returned certificate shows which recipient was matched; it must be the encryption
        // one, though the signing certificate in the same store names the same container.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(xchg->pbCertEncoded), xchg->cbCertEncoded), enc.der());
        CertFreeCertificateContext(xchg);
    }
    EXPECT_EQ(logText().find(secret), std::string::npos);

    // Without its token the envelope has no key to open it.
    std::string env = opensslEnvelope(enc, secret);
    ASSERT_EQ(skf().RemoveDevice("TK-1"), SAR_OK);
    DWORD len = 0;
    // The size query already fails. The certificate is still in the store, but its private key can
    // no longer be reached, and that is reported as having no certificate to decrypt with.
    EXPECT_FALSE(CryptDecryptMessage(&dp, reinterpret_cast<const BYTE*>(env.data()), static_cast<DWORD>(env.size()),
                                     nullptr, &len, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NO_DECRYPT_CERT));
    CertCloseStore(my, 0);
}

TEST_F(ProviderTest, ThreadsSignOnOneTokenAtOnce) {
    token("TK-1");
    token("TK-2");
    qxtest::TestCert one = signer("TK-1", "One", "6C0E");
    qxtest::TestCert two = signer("TK-2", "Two", "6C0F");
    // Each token is unlocked once before the threads start, and they sign without presenting a
    // PIN.
    for (const char* con : {"One", "Two"}) {
        HCRYPTPROV h = acquire(con);
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(setPin(h, kUserPin));
        CryptReleaseContext(h, 0);
    }
    const int kThreads = 6, kRounds = 5;
    // Sized before the threads start, so the outer vector does not move. Each thread appends to
    // its own element alone, which is why no lock is needed.
    std::vector<std::vector<std::string>> sigs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run. The rest can be
        // shared by reference, as the threads are joined before it goes out of scope.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Even threads use One and odd ones Two, so three threads with five rounds each
                // put 15 signatures on each token.
                HCRYPTPROV h = acquire(t % 2 ? "Two" : "One");
                // A failed acquire is stored as an empty string and checked after the join, since
                // a fatal assertion in a thread would end just that thread's function.
                sigs[t].push_back(h ? signHash(h, CALG_SHA_256, "thread " + std::to_string(t)) : std::string());
                if (h) CryptReleaseContext(h, 0);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(sigs[t].size(), static_cast<size_t>(kRounds));
        // Empty results are ruled out first; otherwise five equal failures would pass the
        // comparison below.
        for (const std::string& sig : sigs[t]) ASSERT_FALSE(sig.empty());
        // PKCS#1 v1.5 is deterministic: every round gave the same signature.
        EXPECT_EQ(std::count(sigs[t].begin(), sigs[t].end(), sigs[t][0]), kRounds);
        EXPECT_TRUE(opensslVerify(t % 2 ? two : one, "thread " + std::to_string(t), sigs[t][0], "sha256"));
    }
}

TEST_F(ProviderTest, AProviderWithoutADriverSettingKeepsSoftwareContainers) {
    token("TK-1");
    signer("TK-1", "Con", "6C0D");
    const std::wstring soft = L"QX Software CSP";
    HCRYPTPROV h = 0;
    // The same name is used on purpose: the software provider must not see the token's Con, and
    // can then create its own under that name.
    ASSERT_FALSE(CryptAcquireContextW(&h, L"Con", soft.c_str(), PROV_RSA_FULL, 0)) << "the token's container is not its";
    ASSERT_TRUE(CryptAcquireContextW(&h, L"Con", soft.c_str(), PROV_RSA_FULL, CRYPT_NEWKEYSET));
    HCRYPTKEY k = 0;
    // CryptGenKey takes the key length in the upper 16 bits of its flags, so 1024 is shifted up to
    // 0x04000000.
    EXPECT_TRUE(CryptGenKey(h, AT_SIGNATURE, 1024u << 16, &k));
    CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
    // The token-backed one makes no keys of its own.
    h = acquire("Con");
    ASSERT_NE(h, 0u);
    // With the PIN verified, the refusal below is due to key generation itself and not to a
    // missing login.
    ASSERT_TRUE(setPin(h, kUserPin));
    EXPECT_FALSE(CryptGenKey(h, AT_SIGNATURE, 1024u << 16, &k));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NOT_SUPPORTED));
    CryptReleaseContext(h, 0);
}

}  // namespace
