// Certificate stores: add, enumerate, find, delete across handles, threads and processes;
// properties; names; the access-denied hook; bad handles.
#include <algorithm>
#include <thread>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "WinShm.h"
#include "WinTestUtil.h"

using namespace wintest;

namespace {

// The digest is taken over the whole DER encoding and returned as raw bytes, 20 of them rather
// than 40 hex digits. That is the form CERT_FIND_SHA1_HASH takes and CERT_SHA1_HASH_PROP_ID
// returns, so results can be compared directly.
std::string sha1Of(const std::string& d) {
    unsigned char md[20];
    unsigned int n = 0;
    EVP_Digest(d.data(), d.size(), md, &n, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(md), n);
}

// CryptoAPI keeps a serial number least significant byte first. Reversing a copy gives the order
// found in the DER: a blob of B0 B0 00 comes back as 00 B0 B0. The context itself is left as it
// was.
std::string serialBE(PCCERT_CONTEXT c) {
    std::string s(reinterpret_cast<const char*>(c->pCertInfo->SerialNumber.pbData), c->pCertInfo->SerialNumber.cbData);
    std::reverse(s.begin(), s.end());
    return s;
}

// When out is given, it receives a context that the caller has to free or hand on to a call that
// frees it. Left at nullptr, the add leaves nothing to release.
BOOL addDer(HCERTSTORE st, const std::string& der, DWORD disp, PCCERT_CONTEXT* out = nullptr) {
    return CertAddEncodedCertificateToStore(st, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                            reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
                                            disp, out);
}

std::wstring x500(const CERT_NAME_BLOB& b, DWORD type = CERT_X500_NAME_STR) {
    // The first call has no buffer and only returns the length needed, which includes the
    // terminating null. For "C=CN" n is 5, the second call fills all five characters, and the
    // resize to n - 1 leaves a string of four that compares equal to a literal.
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, &b, type, nullptr, 0);
    std::wstring s(n, L'\0');
    CertNameToStrW(X509_ASN_ENCODING, &b, type, &s[0], n);
    s.resize(n - 1);
    return s;
}

}  // namespace

TEST_F(WinStoreTest, AddEnumerateFindDeleteAcrossHandles) {
    TestCert ca = makeCA(KeyType::RSA2048, "Issuer A");
    TestCert ca2 = makeCA(KeyType::RSA2048, "Issuer B");
    TestCert a = rsaCert("Alice", &ca, "0A11");
    TestCert b = rsaCert("Bob", &ca, "00B0B0");
    TestCert c = rsaCert("Carol", &ca2, "0A11");  // same serial, other issuer

    HCERTSTORE h1 = openMy();
    ASSERT_NE(nullptr, h1);
    for (const TestCert* t : {&a, &b, &c}) ASSERT_TRUE(addDer(h1, t->der(), CERT_STORE_ADD_NEW)) << std::hex << GetLastError();

    // A second handle reads the folder: the same certificates, in the order they were added.
    HCERTSTORE h2 = openMy();
    EXPECT_EQ((std::vector<std::string>{a.der(), b.der(), c.der()}), list(h2));

    // The context's CERT_INFO as CryptoAPI lays it out.
    PCCERT_CONTEXT ctx = findByDer(h2, b.der());
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(static_cast<DWORD>(X509_ASN_ENCODING), ctx->dwCertEncodingType);
    // The length 3 is spelled out because the string starts with a null byte, at which a plain
    // literal would end. That zero byte belongs to the number: B0 has its top bit set, and without
    // the zero in front the serial would read as negative.
    EXPECT_EQ(std::string("\x00\xB0\xB0", 3), serialBE(ctx));  // two's complement content, reversed in the blob
    // The version is counted from zero, so 2 stands for an X.509 v3 certificate.
    EXPECT_EQ(2u, ctx->pCertInfo->dwVersion);
    // This is sha256WithRSAEncryption, the algorithm of the issuer's signature. The one expected
    // further down for the subject's key is plain rsaEncryption.
    EXPECT_STREQ("1.2.840.113549.1.1.11", ctx->pCertInfo->SignatureAlgorithm.pszObjId);
    // The parameters are kept in encoded form: 05 00 is the DER NULL that RSA algorithms carry,
    // not an empty blob.
    EXPECT_EQ(std::string("\x05\x00", 2),
              std::string(reinterpret_cast<const char*>(ctx->pCertInfo->SignatureAlgorithm.Parameters.pbData),
                          ctx->pCertInfo->SignatureAlgorithm.Parameters.cbData));
    EXPECT_STREQ("1.2.840.113549.1.1.1", ctx->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);
    EXPECT_EQ(L"C=CN, O=QX Test, CN=Bob", x500(ctx->pCertInfo->Subject));
    EXPECT_EQ(L"C=CN, O=QX Test CA, CN=Issuer A", x500(ctx->pCertInfo->Issuer));
    // A FILETIME counts steps of 100 nanoseconds from 1601 in two 32-bit halves. Joined and
    // divided by 10,000,000 they give seconds, and subtracting the 11644473600 seconds between
    // 1601 and 1970 gives Unix time. A value of 116444736000000000 thus becomes 0. The high half
    // is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    uint64_t ft = (static_cast<uint64_t>(ctx->pCertInfo->NotAfter.dwHighDateTime) << 32) |
                  ctx->pCertInfo->NotAfter.dwLowDateTime;
    int64_t notAfter = static_cast<int64_t>(ft / 10000000ULL) - 11644473600LL;
    time_t expect = 0;
    {
        struct tm t;
        ASN1_TIME_to_tm(X509_get0_notAfter(b.cert.get()), &t);
        // timegm reads the fields as UTC, which is what certificate times are in. mktime would
        // shift the result by the local time zone.
        expect = timegm(&t);
    }
    EXPECT_EQ(static_cast<int64_t>(expect), notAfter);
    CertFreeCertificateContext(ctx);

    // Finds: by thumbprint, by subject text, by issuer and serial.
    std::string th = sha1Of(c.der());
    // The blob only points into th, so th has to stay alive and unchanged until the find has
    // returned.
    CRYPT_HASH_BLOB hb{static_cast<DWORD>(th.size()), reinterpret_cast<BYTE*>(&th[0])};
    ctx = CertFindCertificateInStore(h2, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hb, nullptr);
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(c.der(), std::string(reinterpret_cast<const char*>(ctx->pbCertEncoded), ctx->cbCertEncoded));
    CERT_INFO want = *ctx->pCertInfo;
    CertFreeCertificateContext(ctx);
    // This find compares issuer and serial together. Alice has the serial 0A11 as well, and was
    // added first, so getting Carol back shows that the issuer counts too.
    ctx = CertFindCertificateInStore(h2, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, &want, nullptr);
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(c.der(), std::string(reinterpret_cast<const char*>(ctx->pbCertEncoded), ctx->cbCertEncoded));
    CertFreeCertificateContext(ctx);
    int n = 0;
    ctx = nullptr;
    // Each call frees the context passed in as the previous one, so the loop must not free it
    // itself, and after the final null nothing is left to release. The search text is in lower
    // case while the names are not, so the match has to ignore case, and it covers only part of
    // the name.
    while ((ctx = CertFindCertificateInStore(h2, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, L"o=qx test, cn=",
                                             ctx)) != nullptr)
        ++n;
    EXPECT_EQ(3, n);
    EXPECT_EQ(CRYPT_E_NOT_FOUND, GetLastError());

    // Delete through the second handle: a fresh handle no longer sees it; the first keeps
    // its snapshot, and deleting through it again still succeeds.
    ctx = findByDer(h2, a.der());
    ASSERT_NE(nullptr, ctx);
    // The delete frees the context whether or not it succeeds, so no free follows it and ctx must
    // not be used until it is assigned again.
    EXPECT_TRUE(CertDeleteCertificateFromStore(ctx));
    EXPECT_EQ((std::vector<std::string>{b.der(), c.der()}), list(h2));
    EXPECT_EQ((std::vector<std::string>{b.der(), c.der()}), listMy());
    // h1 was filled before the delete and has not been resynchronised, so it still lists three
    // certificates. That is why Alice can be found through it once more below, though the folder
    // no longer has her.
    EXPECT_EQ(3u, list(h1).size());
    ctx = findByDer(h1, a.der());
    EXPECT_TRUE(CertDeleteCertificateFromStore(ctx));
    // Still two: the repeated delete took away nothing else.
    EXPECT_EQ(2u, listMy().size());

    // The end of the enumeration is CRYPT_E_NOT_FOUND; an empty store too.
    EXPECT_EQ(nullptr, CertEnumCertificatesInStore(CertOpenSystemStoreW(0, L"CA"), nullptr));
    EXPECT_EQ(CRYPT_E_NOT_FOUND, GetLastError());

    EXPECT_TRUE(CertCloseStore(h1, CERT_CLOSE_STORE_FORCE_FLAG));
    EXPECT_TRUE(CertCloseStore(h2, 0));
}

TEST_F(WinStoreTest, ContextsOutliveTheirStore) {
    TestCert a = rsaCert("Alice");
    ASSERT_EQ(0u, import(a, L"c1"));
    HCERTSTORE st = openMy();
    PCCERT_CONTEXT ctx = CertEnumCertificatesInStore(st, nullptr);
    ASSERT_NE(nullptr, ctx);
    // The duplicate is a reference of its own. The delete below uses up ctx, and dup still needs
    // its own free.
    PCCERT_CONTEXT dup = CertDuplicateCertificateContext(ctx);
    // The forced close comes while two contexts are still held. What follows checks that the
    // encoding, the properties and even the delete work through them without an open store handle.
    EXPECT_TRUE(CertCloseStore(st, CERT_CLOSE_STORE_FORCE_FLAG));
    EXPECT_EQ(a.der(), std::string(reinterpret_cast<const char*>(ctx->pbCertEncoded), ctx->cbCertEncoded));
    DWORD len = 0;
    // With no buffer the call only reports the size, which is enough to show that the key
    // information stored by the import can still be reached.
    EXPECT_TRUE(CertGetCertificateContextProperty(dup, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len));
    EXPECT_TRUE(CertDeleteCertificateFromStore(ctx));  // frees ctx
    EXPECT_TRUE(CertFreeCertificateContext(dup));
    // A new handle finds nothing, so the delete reached the stored certificate and not only the
    // closed handle's view of it.
    EXPECT_TRUE(listMy().empty());
}

TEST_F(WinStoreTest, AddDispositions) {
    TestCert a = rsaCert("Alice");
    HCERTSTORE st = openMy();
    PCCERT_CONTEXT ctx = nullptr;
    ASSERT_TRUE(addDer(st, a.der(), CERT_STORE_ADD_NEW, &ctx));
    std::wstring fn = L"friendly";
    // cbData is a count of bytes, not characters: the 8 characters of "friendly" take 32 bytes
    // where wchar_t is four bytes wide. The terminating null is not counted.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(fn.size() * sizeof(wchar_t)), reinterpret_cast<BYTE*>(&fn[0])};
    ASSERT_TRUE(CertSetCertificateContextProperty(ctx, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    CertFreeCertificateContext(ctx);

    EXPECT_FALSE(addDer(st, a.der(), CERT_STORE_ADD_NEW));
    EXPECT_EQ(CRYPT_E_EXISTS, GetLastError());

    struct Case { DWORD disp; bool keepsName; };
    // The order matters. USE_EXISTING has to run while the friendly name is still there, because
    // REPLACE_EXISTING then puts a certificate without properties in its place. Swapped, the first
    // case would find no name to keep.
    for (Case k : {Case{CERT_STORE_ADD_USE_EXISTING, true}, Case{CERT_STORE_ADD_REPLACE_EXISTING, false}}) {
        // A new handle for each case makes the add meet the certificate as it was stored, not as
        // st remembers it.
        HCERTSTORE s2 = openMy();
        ASSERT_TRUE(addDer(s2, a.der(), k.disp, &ctx)) << k.disp;
        DWORD len = 0;
        EXPECT_EQ(k.keepsName ? TRUE : FALSE, CertGetCertificateContextProperty(ctx, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &len))
            << k.disp;
        CertFreeCertificateContext(ctx);
        CertCloseStore(s2, 0);
        EXPECT_EQ(1u, listMy().size());
    }
    // Not a certificate: nothing is added.
    EXPECT_FALSE(addDer(st, "garbage", CERT_STORE_ADD_ALWAYS));
    EXPECT_EQ(CRYPT_E_ASN1_BADTAG, GetLastError());
    // The certificate is valid here and only the disposition is unknown, so the refusal has to
    // come from checking that argument.
    EXPECT_FALSE(addDer(st, a.der(), 99));
    EXPECT_EQ(E_INVALIDARG, GetLastError());
    EXPECT_EQ(1u, listMy().size());
    CertCloseStore(st, 0);

    // A memory store holds what is added to it and writes nothing.
    HCERTSTORE mem = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    TestCert b = rsaCert("Bob", nullptr, "", KeyType::RSA1024);
    ASSERT_TRUE(addDer(mem, b.der(), CERT_STORE_ADD_ALWAYS));
    EXPECT_EQ(std::vector<std::string>{b.der()}, list(mem));
    // Still only Alice: Bob went into the memory store and left no trace in MY.
    EXPECT_EQ(1u, listMy().size());
    CertCloseStore(mem, 0);
}

TEST_F(WinStoreTest, PropertiesPersistAndFollowTheBufferRules) {
    TestCert a = rsaCert("Alice");
    ASSERT_EQ(0u, import(a, L"container-\x5F20\x4E09", L"QX Test CSP", AT_SIGNATURE));

    HCERTSTORE st = openMy();
    PCCERT_CONTEXT ctx = CertEnumCertificatesInStore(st, nullptr);
    ASSERT_NE(nullptr, ctx);
    DWORD len = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len));
    std::vector<BYTE> buf(len);
    // One byte too few is the closest failing size. The call has to refuse it with ERROR_MORE_DATA
    // and put the full size back into small, so that a caller can enlarge its buffer and try
    // again.
    DWORD small = len - 1;
    EXPECT_FALSE(CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &small));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(len, small);
    ASSERT_TRUE(CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &len));
    // The structure sits at the start of buf and its strings are reached through pointers, so info
    // is good only as long as buf is neither resized nor refilled.
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
    EXPECT_EQ(std::wstring(L"container-\x5F20\x4E09"), info->pwszContainerName);
    EXPECT_EQ(std::wstring(L"QX Test CSP"), info->pwszProvName);
    EXPECT_EQ(PROV_RSA_FULL, info->dwProvType);
    EXPECT_EQ(AT_SIGNATURE, info->dwKeySpec);
    DWORD spec = 0, sl = sizeof spec;
    // The key specification can be asked for as a property of its own, and must agree with the one
    // given to the import.
    EXPECT_TRUE(CertGetCertificateContextProperty(ctx, CERT_KEY_SPEC_PROP_ID, &spec, &sl));
    EXPECT_EQ(AT_SIGNATURE, spec);

    // Computed hash.
    BYTE h[20];
    DWORD hl = sizeof h;
    ASSERT_TRUE(CertGetCertificateContextProperty(ctx, CERT_SHA1_HASH_PROP_ID, h, &hl));
    EXPECT_EQ(sha1Of(a.der()), std::string(reinterpret_cast<char*>(h), hl));

    // A property set here is seen by a new handle; removing it too.
    std::string v = "abc";
    CRYPT_DATA_BLOB blob{3, reinterpret_cast<BYTE*>(&v[0])};
    // The identifier 1000 is not one with a structure known to the store, so the three bytes have
    // to come back exactly as they were given.
    ASSERT_TRUE(CertSetCertificateContextProperty(ctx, 1000, 0, &blob));
    HCERTSTORE st2 = openMy();
    PCCERT_CONTEXT c2 = CertEnumCertificatesInStore(st2, nullptr);
    BYTE out[8];
    DWORD ol = sizeof out;
    ASSERT_TRUE(CertGetCertificateContextProperty(c2, 1000, out, &ol));
    EXPECT_EQ("abc", std::string(reinterpret_cast<char*>(out), ol));
    // The enumeration returns the next identifier after the one passed in. Starting from 1, the
    // first one present is the key provider information, which is 2.
    EXPECT_EQ(CERT_KEY_PROV_INFO_PROP_ID, CertEnumCertificateContextProperties(c2, 1));
    CertFreeCertificateContext(c2);
    CertCloseStore(st2, 0);

    // A null data pointer removes the property.
    ASSERT_TRUE(CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
    st2 = openMy();
    c2 = CertEnumCertificatesInStore(st2, nullptr);
    len = 0;
    EXPECT_FALSE(CertGetCertificateContextProperty(c2, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len));
    EXPECT_EQ(CRYPT_E_NOT_FOUND, GetLastError());
    CertFreeCertificateContext(c2);
    CertCloseStore(st2, 0);

    // A context in no store keeps its properties to itself until it is added.
    PCCERT_CONTEXT loose = CertCreateCertificateContext(X509_ASN_ENCODING, ctx->pbCertEncoded, ctx->cbCertEncoded);
    ASSERT_NE(nullptr, loose);
    EXPECT_EQ(nullptr, loose->hCertStore);
    std::wstring cn = L"x", pn = L"y";
    // The structure borrows cn and pn, which therefore have to live until the property has been
    // set. The flags value 5 serves as a mark to be recognised when the property is read back.
    CRYPT_KEY_PROV_INFO kp{&cn[0], &pn[0], PROV_RSA_FULL, 5, 0, nullptr, AT_KEYEXCHANGE};
    ASSERT_TRUE(CertSetCertificateContextProperty(loose, CERT_KEY_PROV_INFO_PROP_ID, 0, &kp));
    // The same certificate is already in the store, with its provider information removed above.
    // Whatever is read back below can therefore only have come from the loose context.
    ASSERT_TRUE(CertAddCertificateContextToStore(st, loose, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertFreeCertificateContext(loose);
    st2 = openMy();
    c2 = CertEnumCertificatesInStore(st2, nullptr);
    len = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(c2, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len));
    buf.assign(len, 0);
    ASSERT_TRUE(CertGetCertificateContextProperty(c2, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &len));
    // The pointer is taken again because assign may have moved the buffer.
    info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
    EXPECT_EQ(std::wstring(L"x"), info->pwszContainerName);
    EXPECT_EQ(5u, info->dwFlags);
    CertFreeCertificateContext(c2);
    CertCloseStore(st2, 0);

    CertFreeCertificateContext(ctx);
    CertCloseStore(st, 0);
}

TEST_F(WinStoreTest, ConcurrentWritersAcrossThreadsAndProcesses) {
    const int kProcs = 3, kThreads = 3, kEach = 3;
    // Certificates made up front so that children only write.
    std::vector<std::string> ders;
    // That makes 18 certificates. Child p writes numbers p * 3 to p * 3 + 2 and thread t writes (3
    // + t) * 3 onwards: child 2 has 6 to 8, thread 0 has 9 to 11. No two writers share one, so
    // CERT_STORE_ADD_NEW never meets a duplicate and each failure counts as a real one.
    for (int i = 0; i < (kProcs + kThreads) * kEach; ++i)
        ders.push_back(rsaCert("W" + std::to_string(i), nullptr, "", KeyType::RSA1024).der());

    std::vector<pid_t> kids;
    // The children are forked before the threads start. A fork copies only the calling thread, and
    // a lock held by another at that moment would stay locked in the child for good.
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            for (int i = 0; i < kEach; ++i) {
                HCERTSTORE st = CertOpenSystemStoreW(0, L"MY");
                if (!st || !addDer(st, ders[p * kEach + i], CERT_STORE_ADD_NEW)) ++bad;
                CertCloseStore(st, 0);
            }
            // _exit leaves without running the exit handlers and buffers inherited from the test
            // program, so the child cannot report test results a second time. The exit status
            // carries the number of failed adds, 0 to 3.
            _exit(bad);
        }
        kids.push_back(pid);
    }
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    // t is captured by value because the loop goes on changing it while the threads run.
    // Everything else is shared, which is why the failure count is atomic; ders is only read.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                HCERTSTORE st = CertOpenSystemStoreW(0, L"MY");
                if (!st || !addDer(st, ders[(kProcs + t) * kEach + i], CERT_STORE_ADD_NEW)) ++bad;
                CertCloseStore(st, 0);
            }
        });
    for (auto& t : threads) t.join();
    for (pid_t k : kids) {
        int status = 0;
        waitpid(k, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(0, bad.load());
    std::vector<std::string> got = listMy();
    // The writers finish in no fixed order, so both lists are sorted before comparison. Equality
    // then rules out lost, doubled and damaged certificates at once.
    std::sort(got.begin(), got.end());
    std::sort(ders.begin(), ders.end());
    EXPECT_EQ(ders, got);

    // A child deletes one; the parent sees it gone on its next open.
    pid_t pid = fork();
    if (pid == 0) {
        HCERTSTORE st = CertOpenSystemStoreW(0, L"MY");
        PCCERT_CONTEXT c = CertEnumCertificatesInStore(st, nullptr);
        _exit(c && CertDeleteCertificateFromStore(c) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(ders.size() - 1, listMy().size());
}

TEST_F(WinStoreTest, AccessDeniedHook) {
    home.setConfig("Windows", "StoreAccessDenied", "1");
    struct Case { const char* what; HCERTSTORE st; };
    Case cases[] = {
        {"system W MY", CertOpenSystemStoreW(0, L"MY")},
        {"system A ROOT", CertOpenSystemStoreA(0, "ROOT")},
        {"CertOpenStore CA",
         CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"CA")},
    };
    for (auto& c : cases) {
        // Read before the expectations, so that nothing they do can replace the error code.
        DWORD err = GetLastError();
        EXPECT_EQ(nullptr, c.st) << c.what;
        EXPECT_EQ(ERROR_ACCESS_DENIED, err) << c.what;  // the value the callers map to 25030
    }
    // The HRESULT form, for the "other error" paths of the callers.
    home.setConfig("Windows", "StoreAccessDenied", "2");
    EXPECT_EQ(nullptr, CertOpenSystemStoreW(0, L"MY"));
    // This is the HRESULT 0x80070005, a different number from the plain ERROR_ACCESS_DENIED, which
    // is 5. A caller that compares with the plain code does not recognise it.
    EXPECT_EQ(E_ACCESSDENIED, GetLastError());
    home.setConfig("Windows", "StoreAccessDenied", "0");
    HCERTSTORE st = openMy();
    EXPECT_NE(nullptr, st);
    CertCloseStore(st, 0);
}

TEST_F(WinStoreTest, BadInputIsRefused) {
    // Unknown store names and providers, stale handles, garbage encodings.
    EXPECT_EQ(nullptr, CertOpenSystemStoreW(0, L"../MY"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_EQ(nullptr, CertOpenSystemStoreW(0, nullptr));
    // The name is a known one; it is the local machine location that is refused.
    EXPECT_EQ(nullptr, CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY"));
    EXPECT_EQ(E_INVALIDARG, GetLastError());
    // The address of a local variable is not null, yet it was never given out as a handle. The
    // calls have to notice that and fail with an error instead of using what it points to.
    int bogus = 0;
    EXPECT_FALSE(CertCloseStore(&bogus, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(CertFreeCertificateContext(reinterpret_cast<PCCERT_CONTEXT>(&bogus)));
    EXPECT_EQ(nullptr, CertEnumCertificatesInStore(&bogus, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    HCERTSTORE st = openMy();
    CertCloseStore(st, 0);
    EXPECT_FALSE(CertCloseStore(st, 0));  // closed already
    // The bytes announce a sequence whose length takes two bytes, but only one of them follows, so
    // the header itself is incomplete.
    BYTE junk[] = {0x30, 0x82, 0x01};
    EXPECT_EQ(nullptr, CertCreateCertificateContext(X509_ASN_ENCODING, junk, sizeof junk));
    EXPECT_EQ(CRYPT_E_ASN1_BADTAG, GetLastError());
    EXPECT_EQ(nullptr, CertCreateCertificateContext(X509_ASN_ENCODING, nullptr, 10));

    // Files put in the folder that are not what their names say are passed over.
    TestCert a = rsaCert("Alice");
    TestCert b = rsaCert("Bob");
    ASSERT_EQ(0u, import(a, L"ca"));
    std::string dir = home.path() + "stores/MY/";
    // The file name has the 40 characters of a SHA-1 thumbprint in hex, but it is not the
    // thumbprint of the certificate inside.
    writeBytes(dir + std::string(40, 'A') + ".cer", b.der());
    // The index names that file and a path that climbs out of the folder. Neither may appear in
    // the listing, while Alice, whom these index lines do not mention, still has to.
    writeBytes(dir + "index", std::string(40, 'A') + "\n../../etc/passwd\n");
    EXPECT_EQ(std::vector<std::string>{a.der()}, listMy());
}

TEST_F(WinStoreTest, NamesAndKeyUsage) {
    CertSpec s;
    s.keyType = KeyType::RSA1024;
    // The organisation contains a comma and the unit is a non-ASCII character in UTF-8, so the
    // name forms below have to show both quoting and conversion to wide characters.
    s.subject = {{"C", "CN"}, {"ST", "Zhejiang"}, {"O", "Org, Inc"}, {"OU", "\xE9\x83\xA8"}, {"CN", "Wang"},
                 {"emailAddress", "w@x.cn"}};
    s.keyUsage = "critical,digitalSignature,nonRepudiation";
    TestCert t = makeCert(s);
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(t.der().data()),
                                                    static_cast<DWORD>(t.der().size()));
    ASSERT_NE(nullptr, c);
    // The comma inside the organisation is what calls for the quotes; without them it would read
    // as the start of another part. ST and emailAddress appear under the short labels S and E.
    EXPECT_EQ(L"C=CN, S=Zhejiang, O=\"Org, Inc\", OU=\x90E8, CN=Wang, E=w@x.cn", x500(c->pCertInfo->Subject));
    EXPECT_EQ(L"E=w@x.cn, CN=Wang, OU=\x90E8, O=\"Org, Inc\", S=Zhejiang, C=CN",
              x500(c->pCertInfo->Subject, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG));
    // The simple form leaves out the labels, so the leading CN here is the value of the country
    // and not the label of the common name.
    EXPECT_EQ(L"CN; Zhejiang; \"Org, Inc\"; \x90E8; Wang; w@x.cn",
              x500(c->pCertInfo->Subject, CERT_SIMPLE_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG));
    // A buffer too small is cut and terminated.
    wchar_t small[5];
    // Five places hold four characters and the terminating null, so the text is cut after "C=CN".
    // The return value counts the null as well.
    EXPECT_EQ(5u, CertNameToStrW(X509_ASN_ENCODING, &c->pCertInfo->Subject, CERT_X500_NAME_STR, small, 5));
    EXPECT_EQ(std::wstring(L"C=CN"), small);

    wchar_t name[64];
    EXPECT_EQ(5u, CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64));
    EXPECT_EQ(std::wstring(L"Wang"), name);
    CertGetNameStringW(c, CERT_NAME_ATTR_TYPE, 0, "2.5.4.10", name, 64);
    EXPECT_EQ(std::wstring(L"Org, Inc"), name);
    CertGetNameStringW(c, CERT_NAME_EMAIL_TYPE, 0, nullptr, name, 64);
    EXPECT_EQ(std::wstring(L"w@x.cn"), name);

    // Both bytes start with all bits set, so a zero in the second one proves that the call wrote
    // it. The first has to become 0x80 | 0x40, which is 0xC0.
    BYTE ku[2] = {0xFF, 0xFF};
    EXPECT_TRUE(CertGetIntendedKeyUsage(X509_ASN_ENCODING, c->pCertInfo, ku, 2));
    EXPECT_EQ(CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_NON_REPUDIATION_KEY_USAGE, ku[0]);
    EXPECT_EQ(0, ku[1]);
    CertFreeCertificateContext(c);

    s.keyUsage = "";
    TestCert none = makeCert(s);
    c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(none.der().data()),
                                     static_cast<DWORD>(none.der().size()));
    // A certificate without key usage makes the call return FALSE with a last error of 0, which is
    // how a caller tells it from a failure. Setting 1 beforehand shows that the call itself clears
    // the code.
    SetLastError(1);
    EXPECT_FALSE(CertGetIntendedKeyUsage(X509_ASN_ENCODING, c->pCertInfo, ku, 2));
    EXPECT_EQ(0u, GetLastError());
    CertFreeCertificateContext(c);
}

TEST_F(WinStoreTest, RootStoreHoldsAddedCertificate) {
    TestCert root = makeCA(KeyType::RSA2048, "Client Root");
    HCERTSTORE st = CertOpenSystemStoreW(0, L"ROOT");
    ASSERT_NE(nullptr, st);
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                    reinterpret_cast<const BYTE*>(root.der().data()),
                                                    static_cast<DWORD>(root.der().size()));
    ASSERT_TRUE(CertAddCertificateContextToStore(st, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    // Adding the same certificate again has to replace it, so the list below holds one and not
    // two.
    ASSERT_TRUE(CertAddCertificateContextToStore(st, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertFreeCertificateContext(c);
    CertCloseStore(st, 0);
    // The lower-case name has to open the same store that was filled as ROOT.
    HCERTSTORE r = CertOpenSystemStoreW(0, L"root");
    EXPECT_EQ(std::vector<std::string>{root.der()}, list(r));
    CertCloseStore(r, 0);
    EXPECT_TRUE(listMy().empty());
}

TEST_F(WinStoreTest, ChangeNotificationAndResync) {
    TestCert a = rsaCert("Watched A");
    TestCert b = rsaCert("Watched B");
    HCERTSTORE watched = openMy();
    ASSERT_NE(nullptr, watched);
    // The event resets itself and starts unsignalled: each successful wait uses up the signal, so
    // a second wait succeeds only after a new one.
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, ev);
    ASSERT_TRUE(CertControlStore(watched, 0, CERT_STORE_CTRL_NOTIFY_CHANGE, &ev));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ev, 0)) << "nothing changed yet";

    auto count = [](HCERTSTORE st) {
        int n = 0;
        // The enumeration frees the context passed back to it, and the loop ends on null, so
        // nothing remains to be freed here.
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(st, c)) != nullptr;) ++n;
        return n;
    };
    // A change through another handle signals the event (once: it resets itself); the
    // watched handle shows it after a resync.
    HCERTSTORE other = openMy();
    ASSERT_TRUE(addDer(other, a.der(), CERT_STORE_ADD_NEW));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 0));
    // The signal only says that something changed. The watched handle keeps its old view until it
    // is told to resync.
    EXPECT_EQ(0, count(watched));
    ASSERT_TRUE(CertControlStore(watched, 0, CERT_STORE_CTRL_RESYNC, &ev));
    EXPECT_EQ(1, count(watched));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ev, 0)) << "the resync re-armed it";

    // Another process removes it again.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HCERTSTORE st = openMy();
        PCCERT_CONTEXT c = st ? CertEnumCertificatesInStore(st, nullptr) : nullptr;
        _exit(c && CertDeleteCertificateFromStore(c) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The change came from another process, so its signal may take a moment to arrive. The 30
    // seconds are an upper limit; the wait returns as soon as the event is set.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 30000));
    ASSERT_TRUE(CertControlStore(watched, 0, CERT_STORE_CTRL_RESYNC, nullptr));
    EXPECT_EQ(0, count(watched));

    // One certificate replaced by another: the index keeps its length.
    CertCloseStore(other, 0);
    // Opened anew because the old handle's view dates from before the child's delete.
    other = openMy();
    ASSERT_TRUE(addDer(other, a.der(), CERT_STORE_ADD_NEW));
    ASSERT_TRUE(CertControlStore(watched, 0, CERT_STORE_CTRL_RESYNC, &ev));
    // This uses up a signal that the add may have left behind, so the wait after the replacement
    // can only be satisfied by the replacement. The result is not checked, because it makes no
    // difference whether one was pending.
    WaitForSingleObject(ev, 0);
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(other, nullptr);
    ASSERT_NE(nullptr, first);
    ASSERT_TRUE(CertDeleteCertificateFromStore(first));
    // One delete and one add leave the number of entries as it was, so a watcher that looked only
    // at the size of the index would miss the change.
    ASSERT_TRUE(addDer(other, b.der(), CERT_STORE_ADD_NEW));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 0));

    // A closed handle signals no more; a memory store has no folder to watch.
    CertCloseStore(watched, 0);
    ASSERT_TRUE(addDer(other, a.der(), CERT_STORE_ADD_REPLACE_EXISTING));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ev, 0));
    HCERTSTORE mem = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    EXPECT_FALSE(CertControlStore(mem, 0, CERT_STORE_CTRL_NOTIFY_CHANGE, &ev));
    EXPECT_EQ((DWORD)ERROR_CALL_NOT_IMPLEMENTED, GetLastError());
    CertCloseStore(mem, 0);
    CertCloseStore(other, 0);
    CloseHandle(ev);
}

TEST_F(WinStoreTest, EventsSetResetAndWait) {
    // The second argument selects manual reset and the third the initial state, so this event
    // starts out signalled and the next one does neither.
    HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE automatic = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(manual && automatic);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0)) << "manual reset stays signalled";
    ASSERT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(manual, 0));
    std::thread setter([&] { SetEvent(automatic); });
    // The wait succeeds whether the thread sets the event before or after it begins, since the
    // signal is kept until a wait takes it.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(automatic, 30000));
    setter.join();
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(automatic, 0)) << "an automatic one resets on the wait";
    EXPECT_EQ(nullptr, CreateEventW(nullptr, FALSE, FALSE, L"named"));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
    CloseHandle(manual);
    CloseHandle(automatic);
    // The handle is closed by now, and setting it has to fail instead of reaching an event that no
    // longer exists.
    EXPECT_FALSE(SetEvent(manual));
}
