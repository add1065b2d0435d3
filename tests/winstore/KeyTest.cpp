// Key containers: private-key presence, CryptSignHash checked by openssl, PINs, faults,
// key blobs, container listing, safe file names.
#include <algorithm>

#include <dirent.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "WinTestUtil.h"

using namespace wintest;

namespace {

// Exercises certificate keys and key containers through the CryptoAPI calls, from import through
// signing to deletion, and has the openssl tool confirm the signatures independently. Most tests
// import a certificate into the MY store, fetch it back with firstCert and sign through capiSign,
// which returns either the signature or an empty string with the error code. The others open
// containers directly by name and provider. Handles and contexts are released by hand, and error
// codes are read right after the call that failed.
PCCERT_CONTEXT firstCert() {
    HCERTSTORE st = CertOpenSystemStoreW(0, L"MY");
    // A null previous context starts the enumeration, so this is the first certificate, or null
    // for an empty store. The caller must free it.
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(st, nullptr);
    // With flags 0 the store's memory stays until its last context is freed, so the certificate
    // returned remains usable.
    CertCloseStore(st, 0);
    return c;
}

// Signs data with CryptoAPI through the certificate's key; the signature as CryptoAPI gives it.
std::string capiSign(PCCERT_CONTEXT cert, ALG_ID alg, const std::string& data, DWORD flags = 0, DWORD* err = nullptr) {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE h = 0;
    DWORD spec = 0;
    // Tells whether the handle belongs to the caller; only then may it be released at the end.
    BOOL free = FALSE;
    std::string sig;
    // Nothing has been acquired when this fails, so returning early leaks nothing.
    if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &h, &spec, &free)) {
        if (err) *err = GetLastError();
        return sig;
    }
    HCRYPTHASH hash = 0;
    DWORD len = 0;
    // The chain stops at the first failing step, and its error is the one reported. The last step
    // passes no buffer and only asks for the signature length.
    bool ok = CryptCreateHash(h, alg, 0, 0, &hash) &&
              CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0) &&
              CryptSignHashW(hash, spec, nullptr, flags, nullptr, &len);
    if (ok) {
        sig.resize(len);
        ok = CryptSignHashW(hash, spec, nullptr, flags, reinterpret_cast<BYTE*>(&sig[0]), &len);
        // The second call writes back the real length, which may be smaller than the size first
        // announced.
        sig.resize(len);
    }
    if (!ok) {
        // Read before the clean-up below, whose calls could replace the error code.
        if (err) *err = GetLastError();
        // The buffer was already sized when the second signing call failed; clearing it keeps the
        // rule that an empty result means failure.
        sig.clear();
    } else if (err) {
        *err = 0;
    }
    if (hash) CryptDestroyHash(hash);
    // Releasing as a CryptoAPI provider is right because the key was acquired with flags 0, which
    // does not ask for a CNG handle.
    if (free) CryptReleaseContext(h, 0);
    return sig;
}

// Returns raw digest bytes, not hex, as the openssl tool expects them in its input file. The
// length comes from the digest, for example 20 bytes for SHA-1 and 32 for SHA-256.
std::string digest(const char* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_get_digestbyname(md), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

// CryptoAPI PRIVATEKEYBLOB of an RSA key, little-endian numbers.
std::string privateBlob(EVP_PKEY* k, ALG_ID alg) {
    // The order is fixed by the blob layout: modulus, the two primes, the two exponents, the
    // coefficient, then the private exponent. It must stay in step with sizes.
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_FACTOR1,  OSSL_PKEY_PARAM_RSA_FACTOR2,
                           OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                           OSSL_PKEY_PARAM_RSA_D};
    int bits = EVP_PKEY_get_bits(k);
    // The modulus and the private exponent take the full key length, the other five half of it.
    // For 2048 bits that is 256 + 5 * 128 + 256 = 1152 bytes.
    int sizes[] = {bits / 8, bits / 16, bits / 16, bits / 16, bits / 16, bits / 16, bits / 8};
    BLOBHEADER hdr{PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, alg};
    // The public exponent is written as a constant and not read from the key, so this works only
    // for keys with exponent 65537.
    RSAPUBKEY rsa{0x32415352u, static_cast<DWORD>(bits), 65537};
    std::string out(reinterpret_cast<char*>(&hdr), sizeof hdr);
    out.append(reinterpret_cast<char*>(&rsa), sizeof rsa);
    for (int i = 0; i < 7; ++i) {
        BIGNUM* bn = nullptr;
        // Starting from null makes OpenSSL allocate the number, which then has to be freed here.
        EVP_PKEY_get_bn_param(k, names[i], &bn);
        std::string part(static_cast<size_t>(sizes[i]), '\0');
        // Pads to the fixed width with zeros at the high end. A number that happens to be shorter
        // would otherwise shift all the fields after it.
        BN_bn2lebinpad(bn, reinterpret_cast<unsigned char*>(&part[0]), sizes[i]);
        BN_clear_free(bn);
        out += part;
    }
    return out;
}

}  // namespace

// Separates three states of a stored certificate: with a usable key, without any link to a key,
// and with a link to a container that is gone.
TEST_F(WinStoreTest, PrivateKeyPresence) {
    TestCert withKey = rsaCert("With Key");
    TestCert noKey = rsaCert("No Key");
    TestCert lost = rsaCert("Lost Container");
    ASSERT_EQ(0u, import(withKey, L"k1"));
    ASSERT_EQ(0u, QXWin_ImportCertWithKey("MY", noKey.der(), "", L"", L""));
    ASSERT_EQ(0u, import(lost, L"k3"));
    HCRYPTPROV p = 0;
    // Deletes only the container; the certificate in the store still names it. The deleting call
    // yields no handle that needs releasing.
    ASSERT_TRUE(CryptAcquireContextW(&p, L"k3", L"QX Test CSP", PROV_RSA_FULL, CRYPT_DELETEKEYSET));

    // A key that does not belong to the certificate is refused on import.
    EXPECT_EQ(NTE_BAD_PUBLIC_KEY,
              QXWin_ImportCertWithKey("MY", noKey.der(), withKey.keyPem(), L"k4", L"QX Test CSP"));
    // A refused import must not leave a container behind.
    EXPECT_FALSE(QXWin_ContainerExists(L"k4", L"QX Test CSP"));

    // For a failing row, err is the expected last error and spec is not looked at.
    struct Case { const TestCert* cert; DWORD flags; bool ok; DWORD err; DWORD spec; };
    const Case cases[] = {
        {&withKey, 0, true, 0, AT_KEYEXCHANGE},
        {&withKey, CRYPT_ACQUIRE_COMPARE_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG, true, 0, AT_KEYEXCHANGE},
        {&withKey, CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG, true, 0, CERT_NCRYPT_KEY_SPEC},
        {&noKey, 0, false, CRYPT_E_NO_KEY_PROPERTY, 0},
        {&lost, 0, false, NTE_BAD_KEYSET, 0},
    };
    HCERTSTORE st = CertOpenSystemStoreW(0, L"MY");
    for (const auto& c : cases) {
        // The store holds three certificates, so each is found by its exact bytes and not by its
        // position.
        PCCERT_CONTEXT ctx = findByDer(st, c.cert->der());
        ASSERT_NE(nullptr, ctx);
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE h = 0;
        DWORD spec = 0;
        BOOL callerFree = FALSE;
        BOOL ok = CryptAcquireCertificatePrivateKey(ctx, c.flags, nullptr, &h, &spec, &callerFree);
        EXPECT_EQ(c.ok, ok == TRUE) << c.cert->subjectOneLine() << " flags " << c.flags;
        if (ok) {
            EXPECT_EQ(c.spec, spec);
            EXPECT_TRUE(callerFree);
            // The key spec tells which kind of handle came back. A CNG key has to be freed with
            // NCryptFreeObject, a CryptoAPI provider with CryptReleaseContext.
            if (spec == CERT_NCRYPT_KEY_SPEC) EXPECT_EQ(0, NCryptFreeObject(h));
            else EXPECT_TRUE(CryptReleaseContext(h, 0));
        } else {
            // The two failing rows must stay distinct: no key property at all, against a property
            // that names a missing key set.
            EXPECT_EQ(c.err, GetLastError());
        }
        CertFreeCertificateContext(ctx);
    }
    CertCloseStore(st, 0);
}

TEST_F(WinStoreTest, ContainerFilesNeverUseCallerText) {
    TestCert a = rsaCert("Alice");
    // Both the container and the provider name try to climb out of the folder. The import and the
    // signature must still work, so such names are accepted but never become part of a path.
    ASSERT_EQ(0u, import(a, L"../../../escape", L"../prov"));
    PCCERT_CONTEXT c = firstCert();
    DWORD err = 1;
    EXPECT_FALSE(capiSign(c, CALG_SHA1, "x", 0, &err).empty());
    CertFreeCertificateContext(c);
    // Only hex names under stores/keys, and nothing beside the home's own folders.
    std::string dir = home.path() + "stores/keys/";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(nullptr, d);
    int files = 0;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // The lock file is left out of the count of two below.
        if (n == "." || n == ".." || n == ".lock") continue;
        ++files;
        // Needed next to the character check: the letters of "escape" all occur in that check's
        // set, so it alone would let the word through.
        EXPECT_EQ(std::string::npos, n.find("escape")) << n;
        // The argument is a set of characters, not a pattern: hex digits, the hyphen, the dot and
        // the letters of the two extensions.
        EXPECT_TRUE(n.find_first_not_of("0123456789abcdef-12.jsonpem") == std::string::npos) << n;
    }
    closedir(d);
    EXPECT_EQ(2, files);  // metadata and the key
    EXPECT_NE(0, run("test -e " + home.path() + "escape"));
    // grep -v exits with a nonzero status when it prints nothing, that is, when no entry other
    // than the four listed exists.
    EXPECT_NE(0, run("ls " + home.path() + "stores | grep -v -E '^(MY|ROOT|CA|keys)$'"));
}

TEST_F(WinStoreTest, SignHashVerifiesWithOpenssl) {
    TestCert a = rsaCert("Signer");
    // Stores the key under AT_SIGNATURE, which the wrong key spec check further down depends on.
    ASSERT_EQ(0u, import(a, L"sig", L"QX Test CSP", AT_SIGNATURE));
    PCCERT_CONTEXT c = firstCert();
    ASSERT_NE(nullptr, c);
    std::string data = "data to sign \x01\x02";
    std::string pub = scratch("pub.pem");
    // openssl takes the public key from the certificate, so the check does not rely on the
    // CryptoAPI side.
    ASSERT_EQ(0, run("openssl x509 -in " + a.writePem(scratch("a.pem")) + " -noout -pubkey > " + pub));

    // A null md marks the row signed without a hash OID, where the padding holds only the bare
    // hash.
    struct Case { ALG_ID alg; const char* md; DWORD flags; };
    const Case cases[] = {{CALG_SHA1, "sha1", 0}, {CALG_SHA_256, "sha256", 0}, {CALG_SHA_512, "sha512", 0},
                          {CALG_MD5, "md5", 0}, {CALG_SHA_256, nullptr, CRYPT_NOHASHOID}};
    for (const auto& k : cases) {
        DWORD err = 0;
        std::string sig = capiSign(c, k.alg, data, k.flags, &err);
        ASSERT_EQ(256u, sig.size()) << std::hex << err;
        // The row without a name is hashed with CALG_SHA_256, so its digest is SHA-256 as well.
        std::string dg = digest(k.md ? k.md : "sha256", data);
        writeBytes(scratch("dg.bin"), dg);
        std::string be = sig;
        // CryptoAPI returns the signature with its lowest byte first, while openssl reads it
        // highest byte first.
        std::reverse(be.begin(), be.end());
        writeBytes(scratch("be.sig"), be);
        writeBytes(scratch("le.sig"), sig);
        // Naming the digest makes openssl expect the hash OID in front of the hash. With only the
        // padding mode set it compares the bare hash, which is what CRYPT_NOHASHOID produces.
        std::string opt = k.md ? std::string(" -pkeyopt digest:") + k.md : std::string(" -pkeyopt rsa_padding_mode:pkcs1");
        std::string cmd = "openssl pkeyutl -verify -pubin -inkey " + pub + " -in " + scratch("dg.bin") + opt + " -sigfile ";
        std::string out;
        EXPECT_EQ(0, run(cmd + scratch("be.sig") + " 2>&1", &out)) << (k.md ? k.md : "raw") << out;
        // Byte order matters: the little-endian form is not a PKCS#1 signature.
        EXPECT_NE(0, run(cmd + scratch("le.sig") + " 2>&1", &out)) << (k.md ? k.md : "raw");
    }

    // Length rules and the wrong key spec.
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE h = 0;
    DWORD spec = 0;
    BOOL fr = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &h, &spec, &fr));
    HCRYPTHASH hh = 0;
    ASSERT_TRUE(CryptCreateHash(h, CALG_SHA1, 0, 0, &hh));
    // Too small on purpose: a 2048-bit key needs 256 bytes. The call has to fail and still report
    // the needed length in len.
    BYTE small[16];
    DWORD len = sizeof small;
    EXPECT_FALSE(CryptSignHashW(hh, spec, nullptr, 0, small, &len));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(256u, len);
    // The container has a signature key only, so asking for the exchange key fails even for a mere
    // length query.
    EXPECT_FALSE(CryptSignHashW(hh, AT_KEYEXCHANGE, nullptr, 0, nullptr, &len));
    EXPECT_EQ(NTE_NO_KEY, GetLastError());
    EXPECT_FALSE(CryptCreateHash(h, 0x1234, 0, 0, &hh));
    EXPECT_EQ(NTE_BAD_ALGID, GetLastError());
    CryptDestroyHash(hh);
    EXPECT_FALSE(CryptDestroyHash(hh));  // destroyed already
    CryptReleaseContext(h, 0);
    CertFreeCertificateContext(c);
}

TEST_F(WinStoreTest, PinIsCheckedAndNotStoredInClear) {
    TestCert a = rsaCert("Pin");
    ASSERT_EQ(0u, import(a, L"pinbox"));
    HCRYPTPROV p = 0;
    ASSERT_TRUE(CryptAcquireContextW(&p, L"pinbox", L"QX Test CSP", PROV_RSA_FULL, CRYPT_SILENT));
    // No PIN set: the container takes any.
    EXPECT_TRUE(CryptSetProvParam(p, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("whatever"), 0));
    // Set while p is already open. The checks below go through that same handle, so the PIN is
    // compared with the container's present state and not with a copy taken when it was opened.
    ASSERT_EQ(0u, QXWin_SetContainerPin(L"pinbox", L"QX Test CSP", "Secret#4711"));
    EXPECT_TRUE(CryptSetProvParam(p, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("Secret#4711"), 0));
    // Differs from the right PIN in the last character only.
    EXPECT_FALSE(CryptSetProvParam(p, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("Secret#4712"), 0));
    EXPECT_EQ(SCARD_W_WRONG_CHV, GetLastError());
    EXPECT_FALSE(CryptSetProvParam(p, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(""), 0));
    CryptReleaseContext(p, 0);
    // grep exits with a nonzero status when no file under stores contains the PIN as plain text.
    EXPECT_NE(0, run("grep -r -l 'Secret#4711' " + home.path() + "stores"));
    EXPECT_EQ(NTE_BAD_KEYSET, QXWin_SetContainerPin(L"nobox", L"QX Test CSP", "1"));
}

TEST_F(WinStoreTest, ContainerFaults) {
    TestCert a = rsaCert("Faulty");
    ASSERT_EQ(0u, import(a, L"f"));
    // The lists are queues, used up one entry per failure, while noSha256 stays in force. The
    // acquire entry is the decimal value of SCARD_W_CANCELLED_BY_USER.
    ASSERT_EQ(0u, QXWin_SetContainerFaults(L"f", L"QX Test CSP",
                                           "{\"acquire\":[2148532334],\"sign\":[183,87],\"noSha256\":true}"));
    PCCERT_CONTEXT c = firstCert();
    DWORD err = 0;
    EXPECT_TRUE(capiSign(c, CALG_SHA1, "x", 0, &err).empty());
    EXPECT_EQ(SCARD_W_CANCELLED_BY_USER, err);
    // The acquire queue is empty now, so this gets as far as creating the hash and fails there. No
    // sign entry is used, which is why the next call still sees 183.
    EXPECT_TRUE(capiSign(c, CALG_SHA_256, "x", 0, &err).empty());
    EXPECT_EQ(NTE_BAD_ALGID, err);
    EXPECT_TRUE(capiSign(c, CALG_SHA1, "x", 0, &err).empty());
    EXPECT_EQ(183u, err);
    // capiSign makes two signing calls, but the first failure ends it, so each run takes a single
    // entry: 183 before, 87 here.
    EXPECT_TRUE(capiSign(c, CALG_SHA1, "x", 0, &err).empty());
    EXPECT_EQ(87u, err);
    EXPECT_EQ(256u, capiSign(c, CALG_SHA1, "x", 0, &err).size());  // queue used up

    // Only the CNG route is blocked. Asking for CNG alone fails, while merely preferring it still
    // gives a key.
    ASSERT_EQ(0u, QXWin_SetContainerFaults(L"f", L"QX Test CSP", "{\"noNCrypt\":true}"));
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE h = 0;
    DWORD spec = 0;
    BOOL fr = FALSE;
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG, nullptr, &h, &spec, &fr));
    EXPECT_EQ(NTE_BAD_KEYSET, GetLastError());
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG, nullptr, &h, &spec, &fr));
    EXPECT_EQ(AT_KEYEXCHANGE, spec);  // falls back to CryptoAPI
    CryptReleaseContext(h, 0);
    // Takes the faults away again, and SHA-256 signing works as before.
    ASSERT_EQ(0u, QXWin_SetContainerFaults(L"f", L"QX Test CSP", ""));
    EXPECT_EQ(256u, capiSign(c, CALG_SHA_256, "x", 0, &err).size());
    // Text that is not complete JSON is refused.
    EXPECT_EQ(E_INVALIDARG, QXWin_SetContainerFaults(L"f", L"QX Test CSP", "[1,2"));
    CertFreeCertificateContext(c);
}

TEST_F(WinStoreTest, ContainersAndKeyBlobs) {
    // A private key blob goes into a new container and signs; openssl checks with the original key.
    PKeyPtr key = makeKey(KeyType::RSA2048);
    std::string blob = privateBlob(key.get(), CALG_RSA_SIGN);
    HCRYPTPROV p = 0;
    ASSERT_TRUE(CryptAcquireContextA(&p, "blobbox", "Vendor CSP", PROV_RSA_FULL, CRYPT_NEWKEYSET));
    HCRYPTPROV dupe = 0;
    // Creating a container never takes over an existing one with the same name and provider.
    EXPECT_FALSE(CryptAcquireContextA(&dupe, "blobbox", "Vendor CSP", PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_EQ(NTE_EXISTS, GetLastError());
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptImportKey(p, reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()), 0, 0, &k))
        << std::hex << GetLastError();
    // The 8-byte header and the 12-byte RSA header plus 1152 bytes of key numbers.
    EXPECT_EQ(1172u, blob.size());
    DWORD alg = 0, al = sizeof alg;
    EXPECT_TRUE(CryptGetKeyParam(k, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &al, 0));
    // The algorithm comes from the blob header, and it also places the key in the signature slot
    // used below.
    EXPECT_EQ(CALG_RSA_SIGN, alg);

    // Public blob out, imported as a verification key for a CryptoAPI signature.
    DWORD plen = 0;
    // The first call only reports the size, the second fills the buffer.
    ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, nullptr, &plen));
    std::string pubBlob(plen, '\0');
    ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, reinterpret_cast<BYTE*>(&pubBlob[0]), &plen));
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(p, CALG_SHA_256, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("abc"), 3, 0));
    DWORD sl = 256;
    std::string sig(256, '\0');
    ASSERT_TRUE(CryptSignHashW(h, AT_SIGNATURE, nullptr, 0, reinterpret_cast<BYTE*>(&sig[0]), &sl));
    HCRYPTPROV v = 0;
    // A context without a container is enough here, since it holds nothing but the imported public
    // key.
    ASSERT_TRUE(CryptAcquireContextW(&v, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY pubk = 0;
    ASSERT_TRUE(CryptImportKey(v, reinterpret_cast<const BYTE*>(pubBlob.data()), plen, 0, 0, &pubk));
    // The hash belongs to p and the key to v. The hash was already finished by signing and keeps
    // its value for verifying.
    EXPECT_TRUE(CryptVerifySignatureW(h, reinterpret_cast<const BYTE*>(sig.data()), sl, pubk, nullptr, 0));
    sig[10] ^= 1;
    EXPECT_FALSE(CryptVerifySignatureW(h, reinterpret_cast<const BYTE*>(sig.data()), sl, pubk, nullptr, 0));
    EXPECT_EQ(NTE_BAD_SIGNATURE, GetLastError());
    // Undoes the change, so that openssl gets the valid signature once it is reversed.
    sig[10] ^= 1;
    std::reverse(sig.begin(), sig.end());
    TestCert holder;
    holder.key = key;
    std::string pubPem = scratch("k.pem");
    holder.writeKeyPem(pubPem);
    writeBytes(scratch("s.bin"), sig);
    writeBytes(scratch("d.bin"), digest("sha256", "abc"));
    std::string out;
    // Uses the original key and not the exported blob, so it would show if both CryptoAPI
    // directions got the numbers wrong in the same way.
    EXPECT_EQ(0, run("openssl pkeyutl -verify -inkey " + pubPem + " -in " + scratch("d.bin") + " -sigfile " +
                         scratch("s.bin") + " -pkeyopt digest:sha256 2>&1",
                     &out))
        << out;

    // A certificate kept with the key (KP_CERTIFICATE).
    DWORD cl = 0;
    EXPECT_FALSE(CryptGetKeyParam(k, KP_CERTIFICATE, nullptr, &cl, 0));
    CertSpec s;
    s.key = key;
    TestCert ck = makeCert(s);
    // No length is passed, so the size has to be taken from the DER encoding itself.
    ASSERT_TRUE(CryptSetKeyParam(k, KP_CERTIFICATE, reinterpret_cast<const BYTE*>(ck.der().data()), 0));
    HCRYPTKEY k2 = 0;
    // A second handle to the same key must return the certificate, which shows that it is kept
    // with the key and not with the handle k.
    ASSERT_TRUE(CryptGetUserKey(p, AT_SIGNATURE, &k2));
    ASSERT_TRUE(CryptGetKeyParam(k2, KP_CERTIFICATE, nullptr, &cl, 0));
    std::string got(cl, '\0');
    ASSERT_TRUE(CryptGetKeyParam(k2, KP_CERTIFICATE, reinterpret_cast<BYTE*>(&got[0]), &cl, 0));
    EXPECT_EQ(ck.der(), got);
    CryptDestroyKey(k2);
    // The import filled the signature slot only.
    EXPECT_FALSE(CryptGetUserKey(p, AT_KEYEXCHANGE, &k2));
    EXPECT_EQ(NTE_NO_KEY, GetLastError());

    // Containers of one provider are listed; another provider's are not.
    HCRYPTPROV p2 = 0;
    ASSERT_TRUE(CryptAcquireContextW(&p2, L"second", L"Vendor CSP", PROV_RSA_FULL, CRYPT_NEWKEYSET));
    CryptReleaseContext(p2, 0);
    ASSERT_TRUE(CryptAcquireContextW(&p2, L"elsewhere", L"Other CSP", PROV_RSA_FULL, CRYPT_NEWKEYSET));
    CryptReleaseContext(p2, 0);
    HCRYPTPROV e = 0;
    ASSERT_TRUE(CryptAcquireContextW(&e, nullptr, L"Vendor CSP", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    std::vector<std::string> names;
    char buf[128];
    DWORD flag = CRYPT_FIRST, bl = sizeof buf;
    while (CryptGetProvParam(e, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf), &bl, flag)) {
        names.emplace_back(buf);
        flag = CRYPT_NEXT;
        // Reset each round because the call overwrites it with the length of the name, and a
        // longer name might not fit next time.
        bl = sizeof buf;
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    // Compared without sorting, so the order of the listing counts too.
    EXPECT_EQ((std::vector<std::string>{"blobbox", "second"}), names);

    // Deleting a container removes its key.
    HCRYPTPROV d = 0;
    // p and k are still open here; the deletion works all the same, and the new handle stays zero,
    // with nothing to release.
    ASSERT_TRUE(CryptAcquireContextW(&d, L"blobbox", L"Vendor CSP", PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_EQ(0u, d);
    EXPECT_FALSE(CryptAcquireContextW(&d, L"blobbox", L"Vendor CSP", PROV_RSA_FULL, 0));
    EXPECT_EQ(NTE_BAD_KEYSET, GetLastError());

    // Bad blobs and types.
    BYTE junk[40] = {PRIVATEKEYBLOB, 2};
    EXPECT_FALSE(CryptImportKey(v, junk, sizeof junk, 0, 0, &k2));
    EXPECT_EQ(NTE_BAD_DATA, GetLastError());
    EXPECT_FALSE(CryptAcquireContextW(&d, nullptr, nullptr, 999, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(NTE_BAD_PROV_TYPE, GetLastError());

    // Keys and the hash go before the providers they were made from, because releasing a provider
    // invalidates them.
    CryptDestroyKey(k);
    CryptDestroyKey(pubk);
    CryptDestroyHash(h);
    CryptReleaseContext(p, 0);
    CryptReleaseContext(v, 0);
    CryptReleaseContext(e, 0);
}
