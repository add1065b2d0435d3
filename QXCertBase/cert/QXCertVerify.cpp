// Signature and chain verification of QXCertTools: one signature with a certificate's key,
// and the certificate chain over a trust store made of the "ROOT" and "CA" system stores and
// the bundle file beside the module. The trust store is built once and built again when one
// of its sources changes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <map>
#include <mutex>
#include <vector>

#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "CertDecodeCache.h"
#include "LoadQXSM2ApitLib.h"
#include "QXCertTools.h"
#include "QXCertVerifySeams.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"
#include "WinCrypt.h"
#include "WinShm.h"

namespace {

const char* const kOidVendorAlg = "1.2.156.197.1.1000.11";
const char* const kBundleName = "qx-tls-ca-bundle.pem";
const char* const kPemBegin = "-----BEGIN CERTIFICATE-----";
const char* const kPemEnd = "-----END CERTIFICATE-----";
const wchar_t* const kSystemStores[] = {L"ROOT", L"CA"};
// Chains longer than this are refused, trust anchor included.
const int kMaxChainLength = 32;

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct StoreFree { void operator()(X509_STORE* s) const { X509_STORE_free(s); } };
struct CtxFree { void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct AkidFree { void operator()(AUTHORITY_KEYID* a) const { AUTHORITY_KEYID_free(a); } };
struct EcdsaSigFree { void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); } };

// Registers the algorithms once per process, even when several threads make the first VerifyCert
// call together.
std::once_flag g_algorithmsOnce;

// The store takes its own reference; ours is released whether the add worked or not.
void addToStore(X509_STORE* store, X509* cert) {
    // Accepting null lets callers pass a decoder's result straight in, without a test of their
    // own.
    if (!cert) return;
    // A certificate the store does not take is skipped; the error queue is emptied so that later
    // OpenSSL calls do not find a stale entry.
    if (X509_STORE_add_cert(store, cert) != 1) ERR_clear_error();
    X509_free(cert);
}

// Creates the store on first use and returns null only for a null argument or a failed allocation.
// The caller owns what ends up in *store.
X509_STORE* ensureStore(X509_STORE** store) {
    if (!store) return nullptr;
    if (!*store) *store = X509_STORE_new();
    return *store;
}

void addStoreCerts(X509_STORE* store, HCERTSTORE hStore) {
    PCCERT_CONTEXT ctx = nullptr;
    while ((ctx = CertEnumCertificatesInStore(hStore, ctx)) != nullptr) {
        const unsigned char* p = ctx->pbCertEncoded;
        addToStore(store, d2i_X509(nullptr, &p, (long)ctx->cbCertEncoded));
    }
}

// Trailing slashes go first, so "/opt/app/" gives "/opt/app/" plus the bundle name with a single
// slash; a bare "/" still yields a path under the root.
std::string bundlePath() {
    std::string dir = WRX_GetModuleDir();
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir + "/" + kBundleName;
}

bool hasAlg(X509* x, const char* oid) { return QXCertTools::GetCertInfoEx(x, QX_CERT_SIGN_ALG) == oid; }

// An SM2 certificate gets the default distinguishing ID its signature is checked with; an
// ID already set is left as it is.
void setSm2Id(X509* x) { QXSetDefaultSm2Id(x); }

// The signature bits of a certificate as bytes; empty when bits are left unused: the
// decoder clears those bits, so the value checked would not be the one encoded.
std::string signatureBytes(X509* x) {
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x);
    bool aligned = sig && !((sig->flags & ASN1_STRING_FLAG_BITS_LEFT) && (sig->flags & 0x07));
    if (!aligned || !sig->data || sig->length <= 0) return std::string();
    return std::string(reinterpret_cast<const char*>(sig->data), (size_t)sig->length);
}

// True when OpenSSL reads the SM2 signature value as it stands (DER with minimal INTEGERs):
// its own check of such a value is final. Other forms (non-minimal INTEGERs, r || s) only
// the SM2 library reads.
bool opensslReadsSm2Signature(const std::string& sig) {
    if (sig.empty()) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> s(d2i_ECDSA_SIG(nullptr, &p, (long)sig.size()));
    if (!s || p != reinterpret_cast<const unsigned char*>(sig.data()) + sig.size()) {
        ERR_clear_error();
        return false;
    }
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(s.get(), &der);
    bool same = len == (int)sig.size() && memcmp(der, sig.data(), sig.size()) == 0;
    OPENSSL_free(der);
    return same;
}

// ---------------------------------------------------------------------------------------
// Trust store
// ---------------------------------------------------------------------------------------

// What a chain check answered for one certificate.
struct ChainResult {
    int lRes = 0;
    int err = X509_V_OK;  // the chain's error, when it failed
};

// The times at which the certificate becomes valid or ceases to be, as either reading of the
// bounds would have it (a second either side); false when a time does not read.
bool validityChanges(X509* x, std::vector<time_t>& out) {
    for (const ASN1_TIME* at : {X509_get0_notBefore(x), X509_get0_notAfter(x)}) {
        struct tm tm;
        if (!at || ASN1_TIME_to_tm(at, &tm) != 1) return false;
        time_t t = timegm(&tm);
        out.push_back(t);
        out.push_back(t + 1);
    }
    return true;
}

// The trust store as built from its sources at one moment; never changed afterwards (but
// for the chain results it keeps).
struct TrustSet {
    X509_STORE* store = nullptr;
    STACK_OF(X509)* certs = nullptr;  // what store holds, for chains OpenSSL cannot build
    // Every time at which a trusted certificate's validity may change, sorted; between two
    // of them every trusted certificate is as valid as at the other. Empty with
    // timesKnown false when a time does not read: then nothing is kept.
    std::vector<time_t> changes;
    bool timesKnown = false;
    // Chain results by certificate, with the span of times they hold for.
    mutable std::mutex chainLock;
    mutable std::map<std::string, ChainResult> chains;
    TrustSet() = default;
    TrustSet(const TrustSet&) = delete;
    TrustSet& operator=(const TrustSet&) = delete;
    ~TrustSet() {
        sk_X509_pop_free(certs, X509_free);
        X509_STORE_free(store);
    }
};

// What tells a changed file: its identity, size and times. A write within the clock tick of
// the last read can leave all of them as they were, so a file read that soon after its
// change is compared by content once more.
struct FileState {
    bool present = false;
    std::string stamp;
    time_t mtime = 0;
};

FileState fileState(const std::string& path) {
    FileState f;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return f;
    f.present = true;
    f.mtime = st.st_mtim.tv_sec;
    f.stamp = std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino) +
              ":" + std::to_string((long long)st.st_size) + ":" + std::to_string((long long)st.st_mtim.tv_sec) + "." +
              std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string((long long)st.st_ctim.tv_sec) + "." +
              std::to_string(st.st_ctim.tv_nsec);
    return f;
}

std::string fileDigest(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return std::string();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::string out;
    if (md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1) {
        char buf[4096];
        size_t n;
        bool ok = true;
        while (ok && (n = fread(buf, 1, sizeof buf, f)) > 0) ok = EVP_DigestUpdate(md, buf, n) == 1;
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (ok && !ferror(f) && EVP_DigestFinal_ex(md, d, &len) == 1) out.assign(reinterpret_cast<char*>(d), len);
    }
    EVP_MD_CTX_free(md);
    fclose(f);
    return out;
}

// The system stores stay open with a change notification each; the bundle file is watched
// by its state. Any change builds a new set; calls that hold the old one finish with it.
class TrustCache {
public:
    std::shared_ptr<const TrustSet> Get() {
        std::lock_guard<std::mutex> g(m_lock);
        bool dirty = !m_set;
        for (size_t i = 0; i < kStores; ++i) dirty |= RefreshStore(i);
        dirty |= BundleChanged();
        if (dirty) Build();
        return m_set;
    }

private:
    static const size_t kStores = sizeof kSystemStores / sizeof kSystemStores[0];

    // True when the store's content is new to the set.
    bool RefreshStore(size_t i) {
        if (!m_stores[i]) {
            m_stores[i] = CertOpenSystemStoreW(0, kSystemStores[i]);
            if (!m_stores[i]) {
                QX_LOG(1, "CertOpenStore GetLastError():%d", (int)GetLastError());
                return false;
            }
            m_events[i] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (m_events[i] && !CertControlStore(m_stores[i], 0, CERT_STORE_CTRL_NOTIFY_CHANGE, &m_events[i])) {
                CloseHandle(m_events[i]);
                m_events[i] = nullptr;
            }
            return true;
        }
        // Without a notification the store is read again every time.
        if (m_events[i] && WaitForSingleObject(m_events[i], 0) != WAIT_OBJECT_0) return false;
        CertControlStore(m_stores[i], 0, CERT_STORE_CTRL_RESYNC, m_events[i] ? &m_events[i] : nullptr);
        return true;
    }

    bool BundleChanged() {
        std::string path = bundlePath();
        FileState now = fileState(path);
        // The bundle is read only when the set is built; say each time that it is missing.
        if (!now.present && m_set && path == m_bundlePath && !m_bundle.present)
            QX_LOG(1, "lrcFile:%s", path.c_str());
        if (path != m_bundlePath || now.present != m_bundle.present || now.stamp != m_bundle.stamp) return true;
        if (!now.present || m_bundleReadAt - now.mtime > 2) return false;
        std::string digest = fileDigest(path);
        if (digest != m_bundleDigest) return true;
        m_bundleReadAt = time(nullptr);
        return false;
    }

    void Build() {
        auto set = std::make_shared<TrustSet>();
        X509_STORE* st = X509_STORE_new();
        if (st) {
            for (size_t i = 0; i < kStores; ++i)
                if (m_stores[i]) addStoreCerts(st, m_stores[i]);
            m_bundlePath = bundlePath();
            m_bundle = fileState(m_bundlePath);
            m_bundleReadAt = time(nullptr);
            m_bundleDigest = m_bundle.present ? fileDigest(m_bundlePath) : std::string();
            QXCertTools::GetLocalRootCert(&st, m_bundlePath.c_str());
            set->store = st;
            set->certs = X509_STORE_get1_all_certs(st);
            // The set is shared by every verifying thread: what OpenSSL fills in on first use
            // (extensions, key identifiers) is filled here, before the set is handed out.
            set->timesKnown = true;
            for (int i = 0; set->certs && i < sk_X509_num(set->certs); ++i) {
                setSm2Id(sk_X509_value(set->certs, i));
                X509_check_purpose(sk_X509_value(set->certs, i), -1, 0);
                set->timesKnown = validityChanges(sk_X509_value(set->certs, i), set->changes) && set->timesKnown;
            }
            std::sort(set->changes.begin(), set->changes.end());
            if (!set->timesKnown) set->changes.clear();
            ERR_clear_error();
        }
        m_set = set;
    }

    std::mutex m_lock;
    HCERTSTORE m_stores[kStores] = {};
    HANDLE m_events[kStores] = {};
    std::string m_bundlePath;
    FileState m_bundle;
    std::string m_bundleDigest;
    time_t m_bundleReadAt = 0;
    std::shared_ptr<const TrustSet> m_set;
};

// Made once and never destroyed: verification may run while the process exits.
TrustCache& trustCache() {
    static TrustCache* cache = new TrustCache;
    return *cache;
}

// ---------------------------------------------------------------------------------------
// Chains of the classified-network vendor's algorithm
// ---------------------------------------------------------------------------------------

// OpenSSL accepts no issuer for a signature algorithm it does not know, and registering the
// vendor's algorithm in OpenSSL's tables would change them for the whole process. Such chains
// are built here from the trust set and every signature is checked as the verify callback
// checks them, through the certificate tools (the vendor library for the vendor's algorithm).

bool selfIssued(X509* x) { return X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0; }

bool akidMatches(X509* issuer, X509* subject) {
    int crit = 0;
    std::unique_ptr<AUTHORITY_KEYID, AkidFree> akid(
        static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(subject, NID_authority_key_identifier, &crit, nullptr)));
    if (!akid && crit != -1) return false;  // present but unreadable
    return X509_check_akid(issuer, akid.get()) == X509_V_OK;
}

bool inSet(const TrustSet& trust, X509* x) {
    for (int i = 0; trust.certs && i < sk_X509_num(trust.certs); ++i)
        if (X509_cmp(sk_X509_value(trust.certs, i), x) == 0) return true;
    return false;
}

bool validAt(X509* x, time_t t) {
    return X509_cmp_time(X509_get0_notBefore(x), &t) <= 0 && X509_cmp_time(X509_get0_notAfter(x), &t) >= 0;
}

// The issuer of x in the trust set by name and key identifier; one valid at t first.
X509* findIssuer(const TrustSet& trust, X509* x, time_t t) {
    X509* found = nullptr;
    for (int i = 0; trust.certs && i < sk_X509_num(trust.certs); ++i) {
        X509* c = sk_X509_value(trust.certs, i);
        if (X509_cmp(c, x) == 0) continue;
        if (X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(x)) != 0 || !akidMatches(c, x)) continue;
        if (validAt(c, t)) return c;
        if (!found) found = c;
    }
    return found;
}

// True when the chain of x, as far as it can be followed by names through the trust set,
// carries the vendor's algorithm somewhere.
bool onVendorPath(const TrustSet& trust, X509* x, time_t t) {
    for (int depth = 0; x && depth < kMaxChainLength; ++depth) {
        if (hasAlg(x, kOidVendorAlg)) return true;
        if (selfIssued(x)) return false;
        x = findIssuer(trust, x, t);
    }
    return false;
}

// The OpenSSL verify error of the chain of leaf at t, X509_V_OK when it holds.
int vendorChainError(const TrustSet& trust, X509* leaf, time_t t) {
    std::vector<X509*> chain{leaf};
    for (;;) {
        X509* top = chain.back();
        if (selfIssued(top) && akidMatches(top, top)) {
            if (inSet(trust, top)) break;
            return chain.size() == 1 ? X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT : X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
        }
        X509* issuer = findIssuer(trust, top, t);
        if (!issuer) return chain.size() == 1 ? X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
                                              : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
        if ((int)chain.size() >= kMaxChainLength) return X509_V_ERR_CERT_CHAIN_TOO_LONG;
        chain.push_back(issuer);
    }
    for (size_t i = 0; i < chain.size(); ++i) {
        X509* x = chain[i];
        if (X509_get_extension_flags(x) & EXFLAG_CRITICAL) return X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION;
        if (i > 0) {
            if (X509_check_ca(x) == 0) return X509_V_ERR_INVALID_CA;
            if ((X509_get_extension_flags(x) & EXFLAG_KUSAGE) && !(X509_get_key_usage(x) & KU_KEY_CERT_SIGN))
                return X509_V_ERR_KEYUSAGE_NO_CERTSIGN;
        }
    }
    // From the trust anchor down, as OpenSSL does: each certificate's signature by its issuer,
    // then its validity.
    for (size_t i = chain.size(); i-- > 0;) {
        X509* x = chain[i];
        if (i + 1 < chain.size()) {
            int code = QXCertTools::VerifySignData(QXCertTools::X509ToDer(chain[i + 1], true),
                                                   QXCertTools::X509CinfToDer(x), signatureBytes(x), "");
            if (code != 0) {
                QX_LOG(1, "errcode:%d", code);
                return X509_V_ERR_CERT_SIGNATURE_FAILURE;
            }
        }
        if (X509_cmp_time(X509_get0_notBefore(x), &t) > 0) return X509_V_ERR_CERT_NOT_YET_VALID;
        if (X509_cmp_time(X509_get0_notAfter(x), &t) < 0) return X509_V_ERR_CERT_HAS_EXPIRED;
    }
    return X509_V_OK;
}

// Where a chain result for the certificate at time t is kept: the same certificate, in the
// same span of times between validity changes of the trusted certificates and of its own.
// A chain check depends on the time only through those validities. False when it cannot be
// told.
bool chainKey(const TrustSet& trust, X509* cert, const std::string& certB64, time_t t, std::string& key) {
    if (!trust.timesKnown) return false;
    std::vector<time_t> own;
    if (!validityChanges(cert, own)) return false;
    std::sort(own.begin(), own.end());
    size_t span = (size_t)(std::upper_bound(trust.changes.begin(), trust.changes.end(), t) - trust.changes.begin());
    size_t ownSpan = (size_t)(std::upper_bound(own.begin(), own.end(), t) - own.begin());
    key = std::to_string(span) + ":" + std::to_string(ownSpan) + ":" + certB64;
    return true;
}

const size_t kMaxChainResults = 1024;

// Set when the verify callback checked a signature itself (and logged it): such a result is
// not kept, so that every call logs what its check did.
thread_local bool t_callbackChecked = false;

int mapVerifyError(int err) {
    switch (err) {
    case X509_V_OK: return QX_ERR_NOT_CERT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: return QX_ERR_NO_ISSUER_CHAIN;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return QX_ERR_CERT_SIGNATURE;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED: return QX_ERR_CERT_TIME;
    default: return err;
    }
}

// 0 when the certificate may sign: digitalSignature or nonRepudiation.
int signingUsage(X509* cert) {
    long usage = strtol(QXCertTools::GetCertInfoEx(cert, QX_CERT_KEY_USAGE).c_str(), nullptr, 10);
    return (usage & (0x80 | 0x40)) ? 0 : (int)QX_ERR_KEY_USAGE;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Seams
// ---------------------------------------------------------------------------------------

namespace qxverify {

bool EnsureSM2Loaded() { return theQXSM2ApiLib.EnsureLoaded(); }

int SheMiInit() {
    // The holder functions are weak symbols, null when no library provides them, so the address
    // must be tested before the call.
    if (!QX_SheMiHolderInit) return QX_ERR_WH_LOAD;
    return QX_SheMiHolderInit();
}

int SheMiVerifyData(const std::string& certB64, const std::string& data, const std::string& signature) {
    if (!QX_SheMiHolderVerifyData) return QX_ERR_WH_LOAD;
    // Lengths travel separately from the pointers because data and signature may contain zero
    // bytes.
    return QX_SheMiHolderVerifyData(certB64.c_str(), reinterpret_cast<const unsigned char*>(data.data()),
                                    (unsigned long)data.size(),
                                    reinterpret_cast<const unsigned char*>(signature.data()),
                                    (unsigned long)signature.size());
}

}  // namespace qxverify

// ---------------------------------------------------------------------------------------
// One signature
// ---------------------------------------------------------------------------------------

int QXCertTools::VerifySignData(const std::string& certB64, const std::string& data, const std::string& signature,
                                const std::string& hashAlg) {
    std::string alg = GetCertInfo(certB64, QX_CERT_SIGN_ALG);
    int lRes = 0;
    if (alg == QX_OID_SM2_SM3) {
        if (!qxverify::EnsureSM2Loaded()) {
            lRes = QX_ERR_NO_SM2_LIB;
        } else if (data.size() > UINT32_MAX || signature.size() > UINT32_MAX) {
            lRes = QX_ERR_PARAM;   // the library takes 32-bit lengths
        } else {
            lRes = (int)theQXSM2ApiLib.SM2Verify(certB64.c_str(), reinterpret_cast<const unsigned char*>(data.data()),
                                                 (uint32_t)data.size(),
                                                 reinterpret_cast<const unsigned char*>(signature.data()),
                                                 (uint32_t)signature.size());
        }
    } else if (alg == kOidVendorAlg) {
        lRes = qxverify::SheMiVerifyData(certB64, data, signature);
    } else {
        lRes = WRX_VerifyRSASignData(certB64, data, signature, hashAlg);
    }
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

// ---------------------------------------------------------------------------------------
// Trust store sources
// ---------------------------------------------------------------------------------------

X509_STORE* QXCertTools::GetWinSystemRootCert(X509_STORE** store) {
    X509_STORE* st = ensureStore(store);
    if (!st) return nullptr;
    for (const wchar_t* name : kSystemStores) {
        HCERTSTORE hStore = CertOpenSystemStoreW(0, name);
        if (!hStore) {
            QX_LOG(1, "CertOpenStore GetLastError():%d", (int)GetLastError());
            continue;
        }
        addStoreCerts(st, hStore);
        CertCloseStore(hStore, 0);
    }
    return st;
}

// Reads a PEM bundle piece by piece and adds each certificate that decodes. A null path or a file
// that does not open adds nothing and is only logged.
void QXCertTools::GetLocalRootCert(X509_STORE** store, const char* path) {
    X509_STORE* st = ensureStore(store);
    if (!st) return;
    FILE* f = path ? fopen(path, "rb") : nullptr;
    if (!f) {
        QX_LOG(1, "lrcFile:%s", path ? path : "");
        return;
    }
    const size_t endLen = strlen(kPemEnd);
    std::string pending;
    char chunk[1024];
    size_t n;
    // pending carries unfinished text over to the next read, so a certificate that straddles the
    // 1024-byte boundary is decoded once its end marker arrives.
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        pending.append(chunk, n);
        size_t end;
        while ((end = pending.find(kPemEnd)) != std::string::npos) {
            size_t cut = end + endLen;
            std::string block = pending.substr(0, cut);
            // The line end after the marker goes with the block. When the chunk ends right
            // at the marker the line end arrives with the next chunk and is harmless text.
            if (cut < pending.size()) ++cut;
            pending.erase(0, cut);
            // The last begin marker before this end marker is the one that counts, so comments and
            // a cut-off earlier block are left out.
            size_t begin = block.rfind(kPemBegin);
            // The block is already erased from pending, so a stray end marker cannot make the
            // inner loop spin.
            if (begin == std::string::npos) continue;
            // The BIO reads block's memory without copying it. It is declared after block and
            // therefore destroyed first.
            std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(block.data() + begin, (int)(block.size() - begin)));
            if (!bio) continue;
            X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
            if (!cert) ERR_clear_error();
            addToStore(st, cert);
        }
    }
    fclose(f);
}

// ---------------------------------------------------------------------------------------
// Chain
// ---------------------------------------------------------------------------------------

int QXCertTools::verify_cb(int ok, X509_STORE_CTX* ctx) {
    if (ok) return ok;
    int err = X509_STORE_CTX_get_error(ctx);
    if (err != X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY && err != X509_V_ERR_CERT_SIGNATURE_FAILURE) return 0;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    X509* cert = chain && depth >= 0 && depth < sk_X509_num(chain) ? sk_X509_value(chain, depth)
                                                                    : X509_STORE_CTX_get_current_cert(ctx);
    if (!cert || !chain) return 0;
    std::string sigBytes = signatureBytes(cert);
    // OpenSSL has checked an SM2 signature it could read (the distinguishing ID is set on
    // every SM2 certificate), and any other signature it knows: its answer stands, the same
    // signature is not checked twice.
    if (err == X509_V_ERR_CERT_SIGNATURE_FAILURE &&
        (X509_get_signature_nid(cert) != NID_SM2_with_SM3 || opensslReadsSm2Signature(sigBytes)))
        return 0;
    X509_STORE_CTX_check_issued_fn checkIssued = X509_STORE_CTX_get_check_issued(ctx);
    X509* issuer = nullptr;
    for (int i = sk_X509_num(chain) - 1; i >= 0 && !issuer; --i) {
        X509* candidate = sk_X509_value(chain, i);
        if (checkIssued ? checkIssued(ctx, cert, candidate) : X509_check_issued(candidate, cert) == X509_V_OK)
            issuer = candidate;
    }
    if (!issuer) return 0;
    t_callbackChecked = true;
    int code = VerifySignData(X509ToDer(issuer, true), X509CinfToDer(cert), sigBytes, "");
    if (code == 0) return 1;
    QX_LOG(1, "errcode:%d", code);
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_SIGNATURE_FAILURE);
    return 0;
}

int QXCertTools::VerifyCert(const std::string& certB64, int64_t checkTime) {
    QX_LOG(1, "certB64:%s", certB64.c_str());
    std::call_once(g_algorithmsOnce, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    });

    int lRes = 0;
    std::unique_ptr<X509, X509Free> cert(CertB64ToX509(certB64));
    std::shared_ptr<const TrustSet> trust;
    if (!cert) lRes = QX_ERR_NOT_CERT;
    if (lRes == 0) {
        trust = trustCache().Get();
        if (!trust || !trust->store) lRes = QX_ERR_NO_ISSUER_CHAIN;
    }
    bool sm2 = lRes == 0 && hasAlg(cert.get(), QX_OID_SM2_SM3);
    if (sm2 && !qxverify::EnsureSM2Loaded()) lRes = QX_ERR_NO_SM2_LIB;
    time_t at = checkTime != 0 ? (time_t)checkTime : time(nullptr);
    if (lRes == 0 && onVendorPath(*trust, cert.get(), at)) {
        int err = vendorChainError(*trust, cert.get(), at);
        if (err == X509_V_OK) {
            lRes = signingUsage(cert.get());
        } else {
            QX_LOG(1, "err:%d, errMsg:%s", err, X509_verify_cert_error_string(err));
            lRes = mapVerifyError(err);
        }
        ERR_clear_error();
        QX_LOG(1, "lRes:%d", lRes);
        return lRes;
    }
    // The same certificate against the same trust set in the same span of validities: the
    // check would come out as it did.
    std::string key;
    const bool keep = lRes == 0 && chainKey(*trust, cert.get(), certB64, at, key);
    if (keep) {
        ChainResult known;
        bool found = false;
        {
            std::lock_guard<std::mutex> g(trust->chainLock);
            auto it = trust->chains.find(key);
            if (it != trust->chains.end()) {
                known = it->second;
                found = true;
            }
        }
        if (found) {
            if (known.err != X509_V_OK) QX_LOG(1, "err:%d, errMsg:%s", known.err, X509_verify_cert_error_string(known.err));
            QX_LOG(1, "lRes:%d", known.lRes);
            return known.lRes;
        }
    }
    std::unique_ptr<X509_STORE_CTX, CtxFree> ctx;
    if (lRes == 0) {
        // The certificate is the decode cache's, shared: it comes with the SM2 ID it needs.
        ctx.reset(X509_STORE_CTX_new());
        if (!ctx || X509_STORE_CTX_init(ctx.get(), trust->store, cert.get(), nullptr) != 1) lRes = QX_ERR_NOT_CERT;
    }
    ChainResult result;
    bool checked = false;
    t_callbackChecked = false;
    if (lRes == 0) {
        if (sm2) X509_STORE_CTX_set_verify_cb(ctx.get(), verify_cb);
        // At the time the result is kept for (set_time also sets X509_V_FLAG_USE_CHECK_TIME).
        X509_STORE_CTX_set_time(ctx.get(), 0, at);
        if (X509_verify_cert(ctx.get()) == 1) {
            // The context may still record an error a callback forgave; only the result counts.
            lRes = signingUsage(cert.get());
        } else {
            int err = X509_STORE_CTX_get_error(ctx.get());
            QX_LOG(1, "err:%d, errMsg:%s", err, X509_verify_cert_error_string(err));
            lRes = mapVerifyError(err);
            result.err = err;
        }
        checked = true;
    }
    ERR_clear_error();
    QX_LOG(1, "lRes:%d", lRes);
    if (keep && checked && !t_callbackChecked) {
        result.lRes = lRes;
        std::lock_guard<std::mutex> g(trust->chainLock);
        if (trust->chains.size() >= kMaxChainResults) trust->chains.clear();
        trust->chains[key] = result;
    }
    return lRes;
}
