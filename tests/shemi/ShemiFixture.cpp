/*
 * Gives each test its own surroundings: a temporary directory of links to the built modules,
 * freshly made SM2 issuers, and tokens provisioned through the vendor library's test calls. SetUp
 * depends on its order, since both the vendor module and the CA bundle live in the linked
 * directory; TearDown releases things in reverse. addToken ties token and certificate together by
 * fetching the token's public key, having a CA sign a certificate over it and storing the DER back
 * under a label. The other helpers script the PIN dialog and read results from logs, counters and
 * the openssl command.
 */
#include "ShemiFixture.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <ftw.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "Der.h"
#include "QXUIHelper.h"
#include "QXUtils.h"

namespace shemi {

const char* const kUserPin = "11223344";
const char* const kAdminPin = "88776655";
const int32_t kTries = 6;
const char* const kVendorAlgOid = "1.2.156.197.1.1000.11";

namespace {

// T is deduced from the pointer being filled, so one cast serves every signature. A name the
// module lacks leaves the pointer null, which Vendor::open tests at its end.
template <class T>
void bind(void* module, T& fn, const char* name) {
    fn = reinterpret_cast<T>(dlsym(module, name));
}

// Callback for nftw. remove() takes only empty directories, so callers pass FTW_DEPTH to see the
// contents first. It deletes a symbolic link itself and not its target, so the built modules
// survive the cleanup.
int removeEntry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

}  // namespace

// ---------------------------------------------------------------------------------------
bool Vendor::open(const std::string& path) {
    // RTLD_NOW makes an unresolved function fail here and not in the middle of a test.
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return false;
    bind(module, CreateToken, "WHSX_CreateToken");
    bind(module, GetPublicKey, "WHSX_GetPublicKey");
    bind(module, SetLabel, "WHSX_SetLabel");
    bind(module, SetPresent, "WHSX_SetPresent");
    bind(module, RemoveToken, "WHSX_RemoveToken");
    bind(module, FailNext, "WHSX_FailNext");
    bind(module, CallCount, "WHSX_CallCount");
    bind(module, ResetCounts, "WHSX_ResetCounts");
    bind(module, BlobsIssued, "WHSX_BlobsIssued");
    bind(module, LiveCertHandles, "WHSX_LiveCertHandles");
    bind(module, InitCount, "WHSX_InitCount");
    bind(module, IsLoggedIn, "WHSX_IsLoggedIn");
    // One missing call rejects the library, so tests can use the pointers without null checks. The
    // module stays loaded in that case until close().
    return CreateToken && GetPublicKey && SetLabel && SetPresent && RemoveToken && FailNext && CallCount &&
           ResetCounts && BlobsIssued && LiveCertHandles && InitCount && IsLoggedIn;
}

void Vendor::close() {
    if (module) dlclose(module);
    module = nullptr;
}

// ---------------------------------------------------------------------------------------
ModuleDir::ModuleDir(const std::vector<std::string>& modules) {
    const char* base = getenv("TMPDIR");
    // mkdtemp replaces the X characters in place, hence the writable string. An empty TMPDIR
    // counts as unset.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qxshemimod.XXXXXX";
    if (mkdtemp(&tmpl[0])) m_dir = tmpl + "/";
    for (const std::string& m : modules) {
        std::string target = qxtest::moduleDir() + m;
        if (symlink(target.c_str(), (m_dir + m).c_str()) != 0) perror("symlink");
    }
    // The flag tells a variable that was set but empty from one that was not set, so the
    // destructor can restore either. The value is copied because setenv may invalidate the pointer
    // from getenv.
    if (const char* old = getenv("QX_MODULE_DIR")) {
        m_hadOld = true;
        m_old = old;
    }
    setenv("QX_MODULE_DIR", m_dir.c_str(), 1);
}

ModuleDir::~ModuleDir() {
    if (m_hadOld)
        setenv("QX_MODULE_DIR", m_old.c_str(), 1);
    else
        unsetenv("QX_MODULE_DIR");
    if (!m_dir.empty()) nftw(m_dir.c_str(), removeEntry, 8, FTW_DEPTH | FTW_PHYS);
}

// ---------------------------------------------------------------------------------------
qxtest::TestCert vendorSigned(const qxtest::TestCert& cert, EVP_PKEY* issuerKey) {
    // The algorithm is changed in a duplicate, so the caller's certificate keeps its own.
    X509* x = X509_dup(cert.cert.get());
    // This points into x and is no copy: writing through it alters the part to be signed, and it
    // dies with X509_free(x).
    X509_ALGOR* inner = const_cast<X509_ALGOR*>(X509_get0_tbs_sigalg(x));
    // The 1 accepts only the dotted form, so the identifier need not be registered with OpenSSL.
    // V_ASN1_UNDEF leaves the parameters out.
    X509_ALGOR_set0(inner, OBJ_txt2obj(kVendorAlgOid, 1), V_ASN1_UNDEF, nullptr);
    unsigned char* tbs = nullptr;
    // The re variant encodes afresh; a cached encoding would still carry the old identifier.
    int tbsLen = i2d_re_X509_tbs(x, &tbs);
    std::string tbsDer(reinterpret_cast<char*>(tbs), static_cast<size_t>(tbsLen > 0 ? tbsLen : 0));
    OPENSSL_free(tbs);
    unsigned char* alg = nullptr;
    int algLen = i2d_X509_ALGOR(inner, &alg);
    std::string algDer(reinterpret_cast<char*>(alg), static_cast<size_t>(algLen > 0 ? algLen : 0));
    OPENSSL_free(alg);
    X509_free(x);
    std::string sig = qxtest::sm2Sign(issuerKey, tbsDer);
    // A certificate is a SEQUENCE (0x30) of signed part, algorithm and BIT STRING (0x03). The zero
    // byte is the count of unused bits, so a 70-byte signature makes 71 bytes of content. The
    // outer algorithm has to equal the inner one, so both come from the same object.
    std::string der = qxtest::derTlv(0x30, tbsDer + algDer + qxtest::derTlv(0x03, std::string(1, '\0') + sig));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    qxtest::TestCert out;
    out.cert.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())), qxtest::X509Free());
    // The key stays the subject's; issuerKey is used only for signing.
    out.key = cert.key;
    return out;
}

// ---------------------------------------------------------------------------------------
std::vector<std::string> ShemiTest::modules() const {
    return {"whsmw.so", "whsmw_lite.so", "whsec.so", "DADAVirazA5.so", "QX_SM2Api.so"};
}

void ShemiTest::SetUp() {
    modDir.reset(new ModuleDir(modules()));
    // A failed ASSERT leaves only this function, so a derived SetUp has to check HasFatalFailure()
    // before going on.
    ASSERT_TRUE(vendor.open(modDir->dir() + "whsmw.so")) << dlerror();
    ca = qxtest::makeCA(qxtest::KeyType::SM2, "QX WH Test CA");
    qxtest::TestCert plainCa = qxtest::makeCA(qxtest::KeyType::SM2, "QX WH Vendor CA");
    // Signed again with its own key, the root stays self-signed.
    vendorCa = vendorSigned(plainCa, plainCa.key.get());
    // Both issuers are trusted roots: the verifiers need a complete chain.
    std::ofstream bundle(modDir->dir() + "qx-tls-ca-bundle.pem", std::ios::binary | std::ios::trunc);
    bundle << ca.pem() << vendorCa.pem();
    bundle.close();
    holder.reset(new CSheMiUkeyWH);
}

void ShemiTest::TearDown() {
    holder.reset();
    QXUIHelper::ResetForTest();
    vendor.close();
    modDir.reset();
}

// The checks are EXPECT because ASSERT needs a function returning void; after a failed step the
// rest still runs.
Token ShemiTest::addToken(const TokenSpec& spec) {
    Token t;
    char serial[33] = {0};
    EXPECT_EQ(vendor.CreateToken(kUserPin, kAdminPin, kTries, &t.id, serial, sizeof serial), 0);
    t.serial = serial;
    unsigned char pub[512];
    uint32_t len = sizeof pub;
    EXPECT_EQ(vendor.GetPublicKey(t.id, pub, &len), 0);
    const unsigned char* p = pub;
    t.pub.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(len)), qxtest::PKeyFree());

    qxtest::CertSpec cs;
    cs.keyType = qxtest::KeyType::SM2;
    // Only the public half is known here. It makes signatures from the token verify against this
    // certificate.
    cs.key = t.pub;
    cs.subject = {{"C", "CN"}, {"O", "QX WH Test"}, {"CN", "WH User " + std::to_string(t.id)}};
    cs.notAfterOffset = spec.notAfterOffset;
    cs.notBeforeOffset = spec.notBeforeOffset;
    if (spec.vendorAlg) {
        qxtest::TestCert plain = qxtest::makeCert(cs, &vendorCa);
        t.sign = vendorSigned(plain, vendorCa.key.get());
    } else {
        t.sign = qxtest::makeCert(cs, &ca);
    }
    std::string der = t.sign.der();
    EXPECT_EQ(vendor.SetLabel(t.id, "LAB_USERCERT_SIG", reinterpret_cast<const unsigned char*>(der.data()),
                              static_cast<uint32_t>(der.size())),
              0);
    if (spec.withEnc) {
        qxtest::CertSpec es;
        es.keyType = qxtest::KeyType::SM2;
        es.keyUsage = "critical,keyEncipherment,dataEncipherment";
        es.subject = cs.subject;
        t.enc = qxtest::makeCert(es, &ca);
        std::string encDer = t.enc.der();
        EXPECT_EQ(vendor.SetLabel(t.id, "LAB_USERCERT_ENC", reinterpret_cast<const unsigned char*>(encDer.data()),
                                  static_cast<uint32_t>(encDer.size())),
                  0);
    }
    return t;
}

void ShemiTest::dialogPin(const std::string& pin) {
    if (pin.empty()) {
        home.setConfig("DADAVirazA5", "PinDialog", "cancel");
        return;
    }
    std::string path = home.write("secret/pin.txt", pin);
    chmod(path.c_str(), 0600);
    home.setConfig("DADAVirazA5", "PinFile", path);
}

int ShemiTest::dialogsShown() const { return home.dialogsShown("getPin"); }

std::string ShemiTest::logText() const {
    std::string all;
    // Entries still buffered would be missing from the text, and a test that a PIN is absent could
    // then pass wrongly.
    QX_FlushLog();
    for (const std::string& name : WRX_EnumDir(home.path() + "log")) all += WRX_ReadAll(home.path() + "log/" + name);
    return all;
}

int64_t ShemiTest::blobsOutstanding() const {
    // RTLD_NOLOAD returns a handle only for a module already loaded, so asking does not load it.
    // Otherwise freed stays 0 and every issued blob counts as outstanding; 3 issued and 2 freed
    // give 1.
    void* sec = dlopen((modDir->dir() + "whsec.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    int64_t freed = 0;
    if (sec) {
        auto count = reinterpret_cast<decltype(&WHSECX_FreedCount)>(dlsym(sec, "WHSECX_FreedCount"));
        if (count) freed = count();
        dlclose(sec);
    }
    return vendor.BlobsIssued() - freed;
}

// ---------------------------------------------------------------------------------------
void CertTest::SetUp() {
    ShemiTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(holder->Init("whsmw.dll"), 0);
    token = addToken();
    c = newCert(token.id);
}

void CertTest::TearDown() {
    // The object was built with the holder's raw pointer, so it goes before the holder does.
    c.reset();
    ShemiTest::TearDown();
}

std::unique_ptr<TestSheMiCert> CertTest::newCert(int32_t deviceId) {
    return std::unique_ptr<TestSheMiCert>(new TestSheMiCert(holder.get(), deviceId));
}

bool opensslVerifies(const qxtest::TestCert& cert, const std::string& data, const std::string& derSig) {
    std::string dir = qxtest::scratchDir();
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // openssl reads them.
    std::ofstream(dir + "c.pem") << cert.pem();
    std::ofstream(dir + "d.bin", std::ios::binary) << data;
    std::ofstream(dir + "s.bin", std::ios::binary) << derSig;
    int rc = qxtest::run("openssl pkeyutl -verify -certin -inkey " + dir + "c.pem -rawin -digest sm3 -pkeyopt "
                         "distid:1234567812345678 -in " + dir + "d.bin -sigfile " + dir + "s.bin >/dev/null 2>&1");
    nftw(dir.c_str(), removeEntry, 8, FTW_DEPTH | FTW_PHYS);
    return rc == 0;
}

}  // namespace shemi
