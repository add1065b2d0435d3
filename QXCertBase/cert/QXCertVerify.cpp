// Signature and chain verification of QXCertTools: one signature with a certificate's key,
// and the certificate chain over a trust store built afresh at every call from the "ROOT"
// and "CA" system stores and the bundle file beside the module.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "LoadQXSM2ApitLib.h"
#include "QXCertTools.h"
#include "QXCertVerifySeams.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"
#include "WinCrypt.h"

namespace {

const char* const kOidVendorAlg = "1.2.156.197.1.1000.11";
const char* const kBundleName = "qx-tls-ca-bundle.pem";
const char* const kPemBegin = "-----BEGIN CERTIFICATE-----";
const char* const kPemEnd = "-----END CERTIFICATE-----";

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct StoreFree { void operator()(X509_STORE* s) const { X509_STORE_free(s); } };
struct CtxFree { void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };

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

// Trailing slashes go first, so "/opt/app/" gives "/opt/app/" plus the bundle name with a single
// slash; a bare "/" still yields a path under the root.
std::string bundlePath() {
    std::string dir = WRX_GetModuleDir();
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir + "/" + kBundleName;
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
    // The algorithm comes from the certificate's own signature OID. Whatever is neither of the two
    // listed OIDs, including an empty answer, goes to the RSA check, the only branch that uses
    // hashAlg.
    std::string alg = GetCertInfo(certB64, QX_CERT_SIGN_ALG);
    int lRes = 0;
    if (alg == QX_OID_SM2_SM3) {
        // The SM2 library loads on demand, so this must come before the call into it; a failed
        // load gets its own code instead of looking like a bad signature.
        if (!qxverify::EnsureSM2Loaded()) {
            lRes = QX_ERR_NO_SM2_LIB;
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
// Trust store
// ---------------------------------------------------------------------------------------

X509_STORE* QXCertTools::GetWinSystemRootCert(X509_STORE** store) {
    // Shares *store with GetLocalRootCert, so both sources add to one store and the first of them
    // to run creates it.
    X509_STORE* st = ensureStore(store);
    if (!st) return nullptr;
    // VerifyCert gives OpenSSL no separate list of intermediates, so those in "CA" have to be in
    // the store for a chain to be found.
    static const wchar_t* const kStores[] = {L"ROOT", L"CA"};
    for (const wchar_t* name : kStores) {
        HCERTSTORE hStore = CertOpenSystemStoreW(0, name);
        if (!hStore) {
            QX_LOG(1, "CertOpenStore GetLastError():%d", (int)GetLastError());
            // One store that does not open is passed over, and the other still contributes.
            continue;
        }
        PCCERT_CONTEXT ctx = nullptr;
        // Each call releases the previous context, so running until null leaves none open when the
        // store is closed.
        while ((ctx = CertEnumCertificatesInStore(hStore, ctx)) != nullptr) {
            // d2i_X509 moves the pointer it is given, hence the copy. An entry that does not
            // decode gives null, which addToStore ignores.
            const unsigned char* p = ctx->pbCertEncoded;
            addToStore(st, d2i_X509(nullptr, &p, (long)ctx->cbCertEncoded));
        }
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
    // OpenSSL calls this during chain verification. Steps that passed go through unchanged; only
    // an unreadable issuer key or a failed signature gets a second check through VerifySignData,
    // and other errors, such as expiry, stay final.
    if (ok) return ok;
    int err = X509_STORE_CTX_get_error(ctx);
    if (err != X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY && err != X509_V_ERR_CERT_SIGNATURE_FAILURE) return 0;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    // Depth 0 is the certificate being verified, with its issuers above it. The current
    // certificate stands in when the depth lies outside the chain.
    X509* cert = chain && depth >= 0 && depth < sk_X509_num(chain) ? sk_X509_value(chain, depth)
                                                                    : X509_STORE_CTX_get_current_cert(ctx);
    if (!cert || !chain) return 0;
    X509_STORE_CTX_check_issued_fn checkIssued = X509_STORE_CTX_get_check_issued(ctx);
    X509* issuer = nullptr;
    // Searches from the root end downwards. A self-signed root finds itself, so its own signature
    // is checked with its own key.
    for (int i = sk_X509_num(chain) - 1; i >= 0 && !issuer; --i) {
        X509* candidate = sk_X509_value(chain, i);
        // The two functions take their arguments in opposite order: the context's callback wants
        // the certificate first, X509_check_issued the issuer first.
        if (checkIssued ? checkIssued(ctx, cert, candidate) : X509_check_issued(candidate, cert) == X509_V_OK)
            issuer = candidate;
    }
    if (!issuer) return 0;
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert);
    std::string sigBytes;
    // A signature with unused bits is refused, as OpenSSL refuses it for its own algorithms:
    // the decoder clears those bits, so the value checked would not be the one encoded.
    bool aligned = sig && !((sig->flags & ASN1_STRING_FLAG_BITS_LEFT) && (sig->flags & 0x07));
    // A refused or missing signature leaves sigBytes empty, and the verifier is then given an
    // empty value.
    if (aligned && sig->data && sig->length > 0)
        sigBytes.assign(reinterpret_cast<const char*>(sig->data), sig->length);
    // The issuer's certificate supplies the key, and the signed bytes are the encoded inner part
    // of cert, without its signature.
    int code = VerifySignData(X509ToDer(issuer, true), X509CinfToDer(cert), sigBytes, "");
    if (code == 0) return 1;
    QX_LOG(1, "errcode:%d", code);
    // An unreadable issuer key could have led here; setting one error makes VerifyCert report a
    // bad signature in both cases.
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_SIGNATURE_FAILURE);
    return 0;
}

// Each stage runs only while lRes is 0, so the first failure drops through to the common end,
// which clears the error queue and logs. Zero means that the chain verified and the key usage
// fits.
int QXCertTools::VerifyCert(const std::string& certB64, int64_t checkTime) {
    QX_LOG(1, "certB64:%s", certB64.c_str());
    std::call_once(g_algorithmsOnce, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    });

    int lRes = 0;
    std::unique_ptr<X509, X509Free> cert(CertB64ToX509(certB64));
    std::unique_ptr<X509_STORE, StoreFree> store;
    // Destroyed in reverse order of declaration: the context goes before the store and certificate
    // it refers to.
    std::unique_ptr<X509_STORE_CTX, CtxFree> ctx;
    if (!cert) lRes = QX_ERR_NOT_CERT;
    if (lRes == 0) {
        X509_STORE* st = nullptr;
        GetWinSystemRootCert(&st);
        GetLocalRootCert(&st, bundlePath().c_str());
        // Ownership moves only after both loaders have worked on the raw pointer; they may create
        // the store, so it cannot be held earlier.
        store.reset(st);
        if (!st) lRes = QX_ERR_NO_ISSUER_CHAIN;
    }
    // Must precede X509_STORE_CTX_init, which copies the callback from the store. For other
    // algorithms OpenSSL's own verdict stands alone.
    if (lRes == 0 && GetCertInfoEx(cert.get(), QX_CERT_SIGN_ALG) == QX_OID_SM2_SM3) {
        if (qxverify::EnsureSM2Loaded())
            X509_STORE_set_verify_cb(store.get(), verify_cb);
        else
            lRes = QX_ERR_NO_SM2_LIB;
    }
    if (lRes == 0) {
        ctx.reset(X509_STORE_CTX_new());
        if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1) lRes = QX_ERR_NOT_CERT;
    }
    if (lRes == 0) {
        // set_time also sets X509_V_FLAG_USE_CHECK_TIME.
        if (checkTime != 0) X509_STORE_CTX_set_time(ctx.get(), 0, (time_t)checkTime);
        if (X509_verify_cert(ctx.get()) == 1) {
            // The context may still record an error a callback forgave; only the result counts.
            long usage = strtol(GetCertInfoEx(cert.get(), QX_CERT_KEY_USAGE).c_str(), nullptr, 10);
            // Either bit is enough: usage 192 (0xC0) or 128 passes, 32 does not. Empty usage text
            // reads as 0 and is refused.
            lRes = (usage & (0x80 | 0x40)) ? 0 : (int)QX_ERR_KEY_USAGE;
        } else {
            int err = X509_STORE_CTX_get_error(ctx.get());
            QX_LOG(1, "err:%d, errMsg:%s", err, X509_verify_cert_error_string(err));
            switch (err) {
            // Verification failed although no error was recorded; passing X509_V_OK on would
            // return 0 and read as success.
            case X509_V_OK: lRes = QX_ERR_NOT_CERT; break;
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: lRes = QX_ERR_NO_ISSUER_CHAIN; break;
            case X509_V_ERR_CERT_SIGNATURE_FAILURE: lRes = QX_ERR_CERT_SIGNATURE; break;
            case X509_V_ERR_CERT_NOT_YET_VALID:
            case X509_V_ERR_CERT_HAS_EXPIRED: lRes = QX_ERR_CERT_TIME; break;
            // Other OpenSSL codes are returned as they are, so callers can receive values outside
            // the QX set.
            default: lRes = err; break;
            }
        }
    }
    ERR_clear_error();
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}
