/*
 * Supplies the benchmarks with a temporary data root, a software token holding an SM2 key and
 * certificate, OpenSSL counterparts for signing and verifying, and a table of results. BenchHome
 * creates the data root and points QX_HOME at it, configure writes the settings, and
 * provisionToken and trustCA set up the key and its issuer. Timings then go through recordBaseline
 * and recordRatio into tables shared under one mutex, and printSummary prints them. A baseline has
 * to be recorded before the ratio that refers to it. Set-up errors end the process through fail,
 * which also deletes the data root.
 */
#include "BenchSupport.h"
#include "SoftTokenProvision.h"

#include <dlfcn.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include "QXUtils.h"
#include "WinCrypt.h"

namespace qxbench {

const char* const kUserPin = "bench-user-1234";

namespace {

const char* kAdminPin = "bench-admin-88";
const char* kApp = "BenchApp";
const char* kContainer = "BenchSign";
// Creating the device and authenticating to it in provisionToken must use the same 16 bytes.
const BYTE kDevKey[16] = {0x42, 0x45, 0x4E, 0x43, 0x48, 0x2D, 0x44, 0x45, 0x56, 0x2D, 0x41, 0x55, 0x54, 0x48, 0x2D, 0x31};
// The signer ID that SM2 hashes together with the public key ahead of the message; signing and
// verifying must use the same one. It is an array, not a pointer, so that sizeof minus the
// terminator gives its 16 bytes.
const char kSm2Id[] = "1234567812345678";

std::string g_home;  // the live data root, for fail()

// Callback for nftw: remove handles both files and empty directories, and a nonzero result stops
// the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void removeTree(const std::string& dir) {
    // FTW_DEPTH visits the content before its directory, which must be empty to be removed.
    // FTW_PHYS keeps the walk from following symbolic links out of the tree. An empty name means
    // there is no data root.
    if (!dir.empty()) nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}



// One line of the summary, identified by its name. ratioText is printed as it stands, so it can
// also hold a remark instead of a ratio.
struct Row {
    std::string name;
    double ns = 0;
    double baselineNs = 0;  // 0: none
    std::string ratioText;
    std::string note;
};

// Guards both g_baselines and g_rows. It is not recursive, so putRow must not be called while it
// is held.
std::mutex g_lock;
std::map<std::string, double> g_baselines;
std::vector<Row> g_rows;

void putRow(Row r) {
    std::lock_guard<std::mutex> g(g_lock);
    for (Row& have : g_rows) {
        if (have.name == r.name) {  // a later run of the same benchmark is the reported one
            have = std::move(r);
            return;
        }
    }
    g_rows.push_back(std::move(r));
}

// Switches units at one millisecond: 1500000 ns gives "1.50 ms", 250000 ns gives "250.0 us".
std::string fmtTime(double ns) {
    char buf[32];
    if (ns >= 1e6)
        snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
    else
        snprintf(buf, sizeof buf, "%.1f us", ns / 1e3);
    return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------

BenchHome::BenchHome() {
    // An empty TMPDIR counts as unset.
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qxbench.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated buffer
    // rather than the string itself.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        fprintf(stderr, "cannot create a temporary data root under %s\n", tmpl.c_str());
        exit(1);
    }
    // The trailing slash is part of the path; the other methods append file names directly.
    m_path = std::string(buf.data()) + "/";
    g_home = m_path;
    setenv("QX_HOME", m_path.c_str(), 1);
}

// g_home is cleared along with the tree, so a later fail does not try to delete it again.
BenchHome::~BenchHome() {
    removeTree(m_path);
    g_home.clear();
}

void BenchHome::configure(const std::string& userPin, bool keepTokenOpen) const {
    std::string pinFile = m_path + "bench.pin";
    if (!WRX_WriteAll(pinFile, userPin + "\n") || chmod(pinFile.c_str(), 0600) != 0) fail("write the PIN file");
    std::string ini = std::string("[QXCertBase]\nGMSKFName=softskf.dll\nisWaitSKFKeyEvent=0\nsoftskf.dll=") +
                      (keepTokenOpen ? "1" : "0") + "\n\n[DADAVirazA5]\nPinFile=" + pinFile + "\n";
    if (!WRX_WriteAll(m_path + "config.ini", ini)) fail("write config.ini");
    // The settings are reloaded only after both files are written, because config.ini refers to
    // the PIN file by its path.
    WRX_ReloadConfig();
}

// Counts the getPin events in the whole log, so the dialogs of one step are the difference between
// two calls. A missing log gives 0, and lines that are not JSON objects are skipped.
int BenchHome::pinDialogs() const {
    std::ifstream f(m_path + "ui/events.log");
    std::string line;
    int n = 0;
    while (std::getline(f, line)) {
        Json::Value ev;
        if (WRX_ParseJson(line, ev) && ev.isObject() && ev["kind"].isString() && ev["kind"].asString() == "getPin")
            ++n;
    }
    return n;
}

// Does not return. A code of 0 means there is no error number to print. The data root is removed
// here because _exit runs no destructors.
void fail(const std::string& what, long code) {
    if (code)
        fprintf(stderr, "FAILED: %s: %ld (%s)\n", what.c_str(), code, WRX_GetErrorMsg(code).c_str());
    else
        fprintf(stderr, "FAILED: %s\n", what.c_str());
    fflush(stderr);
    removeTree(g_home);
    // Skip the library's own shut-down: the process is ending on an error.
    _exit(1);
}

// ---------------------------------------------------------------------------------------

const SkfDriver& driver() {
    // The lambda runs once, on the first call; initialisation of a local static is thread-safe, so
    // concurrent first callers wait for the loaded driver.
    static SkfDriver* drv = [] {
        SkfDriver* s = new SkfDriver;  // stays loaded for the process
        std::string path = WRX_GetModuleDir() + "softskf.so";
        s->module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!s->module) fail("load " + path + ": " + dlerror());
// SKF_API_FUNCTIONS applies this macro to each function it lists: the name becomes the member, the
// symbol text for dlsym and, with the PFN_ prefix, the pointer type. The parameter list is not
// needed here.
#define QXBENCH_SYM(name, params) s->name = reinterpret_cast<PFN_##name>(dlsym(s->module, #name));
        SKF_API_FUNCTIONS(QXBENCH_SYM)
#undef QXBENCH_SYM
        s->CreateDevice = reinterpret_cast<PFN_SOFTSKF_CreateDevice>(dlsym(s->module, "SOFTSKF_CreateDevice"));
        // dlsym returns null for a symbol the library does not have; these four are tested as a
        // sample of the set-up steps.
        if (!s->CreateDevice || !s->SKF_ConnectDev || !s->SKF_GenECCKeyPair || !s->SKF_ImportCertificate)
            fail("softskf.so lacks entry points");
        return s;
    }();
    return *drv;
}

// The order follows the SKF access rules: device authentication comes before creating an
// application, and the user PIN before creating a container and its keys. Each handle comes from
// the step before it. Errors need no clean-up of handles, since fail ends the process.
qxtest::TestCert provisionToken(const std::string& serial, const qxtest::TestCert& ca) {
    const SkfDriver& s = driver();
    ULONG rv = s.CreateDevice(serial.c_str(), "QX bench token", kDevKey);
    if (rv) fail("create device " + serial, rv);
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    if ((rv = s.SKF_ConnectDev(serial.c_str(), &dev))) fail("connect", rv);
    if ((rv = qxtest::softskfDevAuth(s, dev, kDevKey))) fail("device authentication", rv);
    // Each 6 is the number of wrong attempts allowed for the PIN in front of it.
    if ((rv = s.SKF_CreateApplication(dev, kApp, kAdminPin, 6, kUserPin, 6, SECURE_ANYONE_ACCOUNT, &app)))
        fail("create application", rv);
    ULONG retry = 0;
    if ((rv = s.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry))) fail("verify PIN", rv);
    if ((rv = s.SKF_CreateContainer(app, kContainer, &con))) fail("create container", rv);
    ECCPUBLICKEYBLOB blob;
    memset(&blob, 0, sizeof blob);
    if ((rv = s.SKF_GenECCKeyPair(con, SGD_SM2_1, &blob))) fail("generate SM2 key pair", rv);
    qxtest::CertSpec spec;
    spec.subject = {{"C", "CN"}, {"O", "QX Bench"}, {"CN", "Bench Signer " + serial}};
    // Only the public half leaves the token. The certificate is built around it and signed by the
    // given CA, so it matches the private key in the container.
    spec.key = qxtest::sm2KeyFromBlob(blob);
    if (!spec.key) fail("SM2 public key from the token");
    qxtest::TestCert cert = qxtest::makeCert(spec, &ca);
    std::string der = cert.der();
    // TRUE marks this as the certificate of the signing key pair, not the encryption pair.
    if ((rv = s.SKF_ImportCertificate(con, TRUE, reinterpret_cast<const BYTE*>(der.data()),
                                      static_cast<ULONG>(der.size()))))
        fail("import certificate", rv);
    s.SKF_CloseContainer(con);
    s.SKF_CloseApplication(app);
    s.SKF_DisConnectDev(dev);
    return cert;
}

void trustCA(const qxtest::TestCert& ca) {
    HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
    std::string der = ca.der();
    // Replacing an existing entry lets the same CA be added again without an error.
    bool ok = root && CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                       nullptr);
    // The store is closed before the result is tested, because fail does not come back.
    if (root) CertCloseStore(root, 0);
    if (!ok) fail("put the bench CA into the ROOT store");
}

// ---------------------------------------------------------------------------------------

std::string rawSigToDer(const std::string& rs) {
    // The input is r and s, 32 bytes each, as opposed to the DER form that opensslSm2Verify takes.
    // The result has at most 72 bytes: two INTEGERs of up to 33 content bytes, each with a 2-byte
    // header, inside a 2-byte SEQUENCE header.
    if (rs.size() != 64) return "";
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()), 32, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()) + 32, 32, nullptr);
    std::string out;
    if (sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
        // ECDSA_SIG_set0 takes both numbers over. Clearing the pointers stops the BN_free calls
        // below from freeing them a second time.
        r = s = nullptr;  // owned by sig now
        unsigned char* der = nullptr;
        int len = i2d_ECDSA_SIG(sig, &der);
        if (len > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
    }
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return out;
}

std::string opensslSm2Sign(EVP_PKEY* key, const std::string& msg) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    std::string sig;
    size_t len = 0;
    // The ID must be set before the digest is initialised, since the hash of ID and public key
    // goes in ahead of the message.
    bool ok = mctx && pctx && EVP_PKEY_CTX_set1_id(pctx, kSm2Id, sizeof kSm2Id - 1) > 0;
    if (ok) {
        // Attaching the context does not transfer ownership, so pctx is freed separately after
        // mctx.
        EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
        ok = EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, key) > 0 &&
             EVP_DigestSign(mctx, nullptr, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) > 0;
    }
    if (ok) {
        // The first EVP_DigestSign call returned only the maximum length. The second sets the real
        // one, for instance 71 of 72, and the string is then cut to it.
        sig.resize(len);
        ok = EVP_DigestSign(mctx, reinterpret_cast<unsigned char*>(&sig[0]), &len,
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) > 0;
        sig.resize(len);
    }
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    if (!ok) {
        // The OpenSSL error queue is emptied so that this failure is not reported by a later,
        // unrelated call.
        ERR_clear_error();
        sig.clear();
    }
    return sig;
}

bool opensslSm2Verify(EVP_PKEY* key, const std::string& msg, const std::string& derSig) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = mctx && pctx && EVP_PKEY_CTX_set1_id(pctx, kSm2Id, sizeof kSm2Id - 1) > 0;
    if (ok) {
        EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
        // Only 1 means a valid signature; 0 and negative results both end as false.
        ok = EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, key) > 0 &&
             EVP_DigestVerify(mctx, reinterpret_cast<const unsigned char*>(derSig.data()), derSig.size(),
                              reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    }
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    if (!ok) ERR_clear_error();
    return ok;
}

// Repeats a fixed 68-byte text, so equal sizes give equal data in each run: 100 bytes are one full
// copy and the first 32 bytes of the next.
std::string payload(size_t size) {
    static const char kText[] = "QXCertBase benchmark payload 0123456789 abcdefghijklmnopqrstuvwxyz. ";
    std::string out;
    out.reserve(size);
    while (out.size() < size) out.append(kText, std::min(sizeof kText - 1, size - out.size()));
    return out;
}

// ---------------------------------------------------------------------------------------

double LoopClock::nsPerIteration(const benchmark::State& st) const {
    // Wall time since m_t0 divided by the iterations. Without iterations it gives 0, which
    // recordRatio treats as no measurement.
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - m_t0).count();
    return st.iterations() ? ns / static_cast<double>(st.iterations()) : 0;
}

void recordBaseline(const std::string& key, double ns) {
    std::lock_guard<std::mutex> g(g_lock);
    g_baselines[key] = ns;
}

// Divides the time by the OpenSSL baseline: 300000 ns against 120000 ns gives "2.5x", and below 1
// means faster than OpenSSL. A missing baseline puts a remark in the row instead of a number.
void recordRatio(benchmark::State& st, const std::string& row, double ns, const std::string& baselineKey,
                 const std::string& note) {
    Row r;
    r.name = row;
    r.ns = ns;
    r.note = note;
    {
        // The inner block releases the mutex before putRow locks it again.
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_baselines.find(baselineKey);
        if (it != g_baselines.end()) r.baselineNs = it->second;
    }
    if (r.baselineNs > 0 && ns > 0) {
        double ratio = ns / r.baselineNs;
        st.counters["x_openssl"] = ratio;
        char buf[32];
        snprintf(buf, sizeof buf, "%.1fx", ratio);
        r.ratioText = buf;
    } else {
        r.ratioText = "(baseline " + baselineKey + " not run)";
    }
    putRow(std::move(r));
}

void recordRow(const std::string& row, double ns, const std::string& ratioText) {
    Row r;
    r.name = row;
    r.ns = ns;
    r.ratioText = ratioText;
    putRow(std::move(r));
}

// Returns 0 for a name that was not recorded.
double rowNs(const std::string& row) {
    std::lock_guard<std::mutex> g(g_lock);
    for (const Row& r : g_rows)
        if (r.name == row) return r.ns;
    return 0;
}

// Changes an existing row only, and a later record under the same name replaces the whole row,
// note included; set the note after the last run.
void setRowNote(const std::string& row, const std::string& note) {
    std::lock_guard<std::mutex> g(g_lock);
    for (Row& r : g_rows)
        if (r.name == row) r.note = note;
}

void printSummary(const char* title) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_rows.empty()) return;
    printf("\n%s\n", title);
    // The name column is as wide as the longest name, so the rows are walked twice. They appear in
    // the order of their first recording.
    size_t w = 0;
    for (const Row& r : g_rows) w = std::max(w, r.name.size());
    for (const Row& r : g_rows) {
        std::string base = r.baselineNs > 0 ? "OpenSSL " + fmtTime(r.baselineNs) : "";
        printf("  %-*s  %12s  %-22s %s%s%s\n", static_cast<int>(w), r.name.c_str(), fmtTime(r.ns).c_str(),
               base.c_str(), r.ratioText.c_str(), r.note.empty() ? "" : "  ", r.note.c_str());
    }
    fflush(stdout);
}

}  // namespace qxbench
