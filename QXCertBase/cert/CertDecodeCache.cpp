#include "CertDecodeCache.h"

#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

#include "LoadQXSM2ApitLib.h"
#include "QXUtils.h"

namespace {

// Enough for the certificates of 64 tokens and a few that callers pass in; each entry is
// a few kilobytes.
const size_t kCapacity = 256;
// Texts longer than this are decoded each time (no certificate of a token is that large).
const size_t kMaxKeyLength = 64 * 1024;

class CertCache {
public:
    X509* Get(const std::string& certB64) {
        if (certB64.empty()) return nullptr;
        if (certB64.size() > kMaxKeyLength) return Decode(certB64);
        {
            std::lock_guard<std::mutex> g(m_lock);
            auto it = m_index.find(certB64);
            if (it != m_index.end()) {
                m_lru.splice(m_lru.begin(), m_lru, it->second);
                X509_up_ref(it->second->second);
                return it->second->second;
            }
        }
        // Decoded outside the lock: other threads are not held up by it.
        X509* x509 = Decode(certB64);
        if (!x509) return nullptr;
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_index.find(certB64);
        if (it != m_index.end()) {
            // Another thread put the same certificate in meanwhile: hand out that one.
            X509_free(x509);
            X509_up_ref(it->second->second);
            return it->second->second;
        }
        X509_up_ref(x509);  // the cache's own reference
        m_lru.emplace_front(certB64, x509);
        m_index.emplace(certB64, m_lru.begin());
        while (m_lru.size() > kCapacity) {
            m_index.erase(m_lru.back().first);
            X509_free(m_lru.back().second);
            m_lru.pop_back();
        }
        return x509;
    }

    size_t Size() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lru.size();
    }
    size_t Decodes() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_decodes;
    }

    ~CertCache() {
        for (auto& e : m_lru) X509_free(e.second);
    }

private:
    X509* Decode(const std::string& certB64) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++m_decodes;
        }
        std::string der = WRX_Base64Decode(certB64);
        if (der.empty()) return nullptr;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* x509 = d2i_X509(nullptr, &p, (long)der.size());
        if (!x509) return nullptr;
        // Set before the certificate is shared, so that no verifier has to change it later.
        QXSetDefaultSm2Id(x509);
        // OpenSSL fills some fields of a certificate on first use (its extensions, key
        // identifiers, hash): filled here, before it is shared, readers only read.
        X509_check_purpose(x509, -1, 0);
        ERR_clear_error();
        return x509;
    }

    std::mutex m_lock;
    std::list<std::pair<std::string, X509*>> m_lru;  // most recently used first
    std::unordered_map<std::string, std::list<std::pair<std::string, X509*>>::iterator> m_index;
    size_t m_decodes = 0;
};

CertCache& Cache() {
    // Lives until the process ends: certificates are decoded during the exit of other
    // objects too.
    static CertCache* cache = new CertCache;
    return *cache;
}

}  // namespace

X509* QXCachedCertFromB64(const std::string& certB64) { return Cache().Get(certB64); }

void QXSetDefaultSm2Id(X509* x509) {
    if (!x509 || X509_get_signature_nid(x509) != NID_SM2_with_SM3 || X509_get0_distinguishing_id(x509)) return;
    ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
    if (id && ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(QX_SM2_DEFAULT_USER_ID),
                                    (int)(sizeof(QX_SM2_DEFAULT_USER_ID) - 1)) == 1) {
        X509_set0_distinguishing_id(x509, id);
        return;
    }
    ASN1_OCTET_STRING_free(id);
}

size_t QXCertCacheSize() { return Cache().Size(); }

size_t QXCertCacheDecodes() { return Cache().Decodes(); }
