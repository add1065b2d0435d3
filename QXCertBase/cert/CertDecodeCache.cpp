#include "CertDecodeCache.h"

#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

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
        return d2i_X509(nullptr, &p, (long)der.size());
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

size_t QXCertCacheSize() { return Cache().Size(); }

size_t QXCertCacheDecodes() { return Cache().Decodes(); }
