/*
 * Puts SM2 library calls behind one process-wide object that loads the DLL at first need and keeps
 * its function table. The digest, verify and encrypt operations start with EnsureLoaded, which
 * makes a single guarded attempt, and then call through m_method without the lock. That works
 * because the table is written once, before m_loaded is published, and does not change afterwards.
 * Verification takes the public key from the certificate, digests the message under that key and
 * then checks the signature; encryption needs only the key.
 */
#include "LoadQXSM2ApitLib.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "QXCertTools.h"
#include "QXUtils.h"

// Construction loads nothing, so static initialization of this global does not depend on the DLL.
LoadQXSM2ApitLib theQXSM2ApiLib;

namespace {

const int kNoLibrary = QX_ERR_NO_SM2_LIB;       // 25023
const int kFileUnreadable = QX_ERR_FILE_OPEN;   // 10021: the file to digest cannot be read
const size_t kPiece = 1024;
const size_t kCipherHeader = offsetof(ECCCIPHERBLOB, Cipher);  // 164

const BYTE* defaultUserId() { return reinterpret_cast<const BYTE*>(QX_SM2_DEFAULT_USER_ID); }
// The array size counts the terminating zero, which is not part of the identifier: 17 - 1 = 16
// bytes.
const ULONG kDefaultUserIdLen = sizeof(QX_SM2_DEFAULT_USER_ID) - 1;

}  // namespace

LoadQXSM2ApitLib::LoadQXSM2ApitLib() = default;

// The library stays loaded until the process ends: a device-event or caller thread may still
// be inside it while globals are destroyed.
LoadQXSM2ApitLib::~LoadQXSM2ApitLib() = default;

// Leaves m_notTried alone, so after a failure here EnsureLoaded still makes its own attempt; after
// a success it finds m_loaded set and only marks the attempt as done.
int LoadQXSM2ApitLib::LoadLib() {
    std::lock_guard<std::mutex> g(m_lock);
    return LoadLibLocked();
}

// The caller must hold m_lock. EnsureLoaded calls this form because it already owns the mutex, and
// std::mutex cannot be locked twice by one thread.
int LoadQXSM2ApitLib::LoadLibLocked() {
    if (m_loaded.load(std::memory_order_acquire)) return 0;
    // Found in the module directory.
    std::string dir = WRX_GetModuleDir();
    HMODULE h = WRX_LoadLibrary(std::string("QX_SM2Api.dll"));
    if (!h) {
        QX_LOG(1, "WRX_LoadLibrary QX_SM2Api.dll failed, dir:%s", dir.c_str());
        return 1;
    }
    // Entry points are gathered in a local table, so a library with a missing export leaves
    // m_method untouched.
    QX_SM2API_METHOD method{};
    int index = 0;
    int rv = 0;
// Expands to one guarded lookup per table entry; once rv is set, the remaining blocks are skipped.
// Code 1 already means no library, hence the extra one: if the third entry, QX_ECCPubKeyEncrypt,
// is missing, index is 3 and the result is 4.
#define QX_SM2API_RESOLVE(name, params)                                              \
    if (rv == 0) {                                                                   \
        ++index;                                                                     \
        method.name = reinterpret_cast<PFN_##name>(GetProcAddress(h, #name));        \
        if (!method.name) {                                                          \
            rv = index + 1;                                                          \
            QX_LOG(1, "GetProcAddress %s failed, lRes:%d", #name, rv);               \
        }                                                                            \
    }
    QX_SM2API_FUNCTIONS(QX_SM2API_RESOLVE)
#undef QX_SM2API_RESOLVE
    static_assert(sizeof(QX_SM2API_METHOD) == QX_SM2API_FUNCTION_COUNT * sizeof(void*), "SM2 library table");
    if (rv != 0) {
        WRX_FreeLibrary(h);
        return rv;
    }
    // The table must be complete before the release store of m_loaded: a thread that reads true
    // there calls through m_method without taking the lock.
    m_method = method;
    m_hModule = h;
    m_loaded.store(true, std::memory_order_release);
    return 0;
}

bool LoadQXSM2ApitLib::EnsureLoaded() {
    if (m_notTried.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(m_lock);
        // Checked again under the lock, since another thread may have finished the attempt while
        // this one waited.
        if (m_notTried.load(std::memory_order_relaxed)) {
            if (!m_loaded.load(std::memory_order_relaxed)) {
                int rv = LoadLibLocked();
                QX_LOG(2, "LoadLib lRes:%d", rv);
            }
            // Cleared only after the attempt ends. Clearing it earlier would let another thread
            // skip the lock and report the library as not loaded while it is still loading.
            m_notTried.store(false, std::memory_order_release);
        }
    }
    return IsLoaded();
}

bool LoadQXSM2ApitLib::IsLoaded() const { return m_loaded.load(std::memory_order_acquire); }

int LoadQXSM2ApitLib::TranslateCode(uint32_t code) {
    if (code == 0) return 0;
    // Maps a contiguous block by offset: 0x0A000001 gives QX_ERR_SAR_FAIL and 0x0A000005 gives
    // QX_ERR_SAR_FAIL + 4.
    if (code >= 0x0A000001u && code <= 0x0A000031u) return QX_ERR_SAR_FAIL + (int)(code - 0x0A000001u);
    if (code == 0x88000039u) return QX_ERR_SKF_VENDOR;
    QX_LOG(1, "ulError:%ld", (long)(int32_t)code);
    if (WRX_IsUnknownError((long)(int32_t)code)) return QX_ERR_SKF_UNKNOWN;
    return (int32_t)code;
}

int LoadQXSM2ApitLib::SM3DigestData(const char* data, uint32_t len, ECCPUBLICKEYBLOB signerKey, uint8_t* digest,
                                    uint32_t* digestLen) {
    if (!EnsureLoaded()) return kNoLibrary;
    if (!data || !digest || !digestLen) return QX_ERR_PARAM;
    HANDLE h = nullptr;
    uint32_t rv = m_method.QX_DigestInit(1, &signerKey, defaultUserId(), kDefaultUserIdLen, &h);
    if (rv == 0) {
        if (len != 0) {
            for (uint32_t off = 0; off < len && rv == 0;) {
                // The last piece takes what is left: 2500 bytes go in as 1024, 1024 and 452.
                uint32_t n = (uint32_t)std::min<size_t>(kPiece, len - off);
                rv = m_method.QX_DigestUpdate(h, reinterpret_cast<const BYTE*>(data) + off, n);
                off += n;
            }
        } else {
            // No length: data names a file whose contents are the message.
            FILE* f = fopen(data, "rb");
            if (!f) {
                QX_LOG(1, "fopen failed: %s", data);
                rv = kFileUnreadable;
            } else {
                BYTE buf[kPiece];
                size_t n;
                while (rv == 0 && (n = fread(buf, 1, sizeof buf, f)) > 0) rv = m_method.QX_DigestUpdate(h, buf, (ULONG)n);
                // A read error must not give the digest of part of the file.
                if (rv == 0 && ferror(f)) rv = kFileUnreadable;
                fclose(f);
            }
        }
        // Finishes only when each update succeeded, so a partial message yields no digest.
        if (rv == 0) rv = m_method.QX_DigestFinal(h, digest, digestLen);
    }
    m_method.QX_CloseHandle(h, 0);
    QX_LOG(1, "lRes:%d", (int)rv);
    return TranslateCode(rv);
}

// Stops at the first failing stage, so a nonzero result can come from the certificate, the digest
// or the signature check itself.
int LoadQXSM2ApitLib::SM2Verify(const char* certB64, const uint8_t* data, uint32_t dataLen,
                                const uint8_t* signature, uint32_t signatureLen) {
    if (!EnsureLoaded()) return kNoLibrary;
    if ((!data && dataLen) || (!signature && signatureLen)) return QX_ERR_PARAM;
    ECCPUBLICKEYBLOB key;
    memset(&key, 0, sizeof key);
    int rv = QXCertTools::CertB64ToECCPubKey(certB64 ? certB64 : "", &key);
    if (rv == 0) {
        uint8_t digest[32] = {0};
        uint32_t digestLen = sizeof digest;
        // An empty message is digested as such: here the length never names a file.
        static const char empty[1] = {0};
        if (dataLen == 0) {
            HANDLE h = nullptr;
            uint32_t lr = m_method.QX_DigestInit(1, &key, defaultUserId(), kDefaultUserIdLen, &h);
            if (lr == 0) lr = m_method.QX_DigestFinal(h, digest, &digestLen);
            m_method.QX_CloseHandle(h, 0);
            rv = TranslateCode(lr);
        } else {
            rv = SM3DigestData(data ? reinterpret_cast<const char*>(data) : empty, dataLen, key, digest, &digestLen);
        }
        if (rv == 0) {
            ECCSIGNATUREBLOB sig;
            memset(&sig, 0, sizeof sig);
            // An unreadable signature stays zero and fails the check.
            QXCertTools::Str2ECCSignature(
                signatureLen ? std::string(reinterpret_cast<const char*>(signature), signatureLen) : std::string(),
                &sig);
            rv = (int)m_method.QX_ECCVerify(&key, digest, digestLen, &sig);
        }
    }
    QX_LOG(1, "lRes:%d", rv);
    return TranslateCode((uint32_t)rv);
}

int LoadQXSM2ApitLib::SM2PubKeyEncrypt(const char* certB64, const uint8_t* data, uint32_t len, uint8_t* out,
                                       uint32_t* outLen) {
    if (!EnsureLoaded()) return kNoLibrary;
    // The upper bound on len keeps the 32-bit sum len + 164 below from wrapping to a small buffer
    // size.
    if (!outLen || (!data && len) || len > UINT32_MAX - kCipherHeader) return QX_ERR_PARAM;
    ECCPUBLICKEYBLOB key;
    memset(&key, 0, sizeof key);
    int rv = QXCertTools::CertB64ToECCPubKey(certB64 ? certB64 : "", &key);
    if (rv == 0) {
        const uint32_t need = len + (uint32_t)kCipherHeader;
        // The ciphertext is built in a private buffer of full size, because the caller's may be
        // absent or too short. For 32 bytes of data it holds 196.
        std::vector<uint8_t> buf(need, 0);
        static const BYTE none = 0;
        rv = (int)m_method.QX_ECCPubKeyEncrypt(&key, data ? data : &none, len,
                                               reinterpret_cast<ECCCIPHERBLOB*>(buf.data()));
        if (rv == 0) {
            // The encryption runs even for a size query, so a bad certificate is reported there
            // too. As a short buffer also answers 0, the caller must compare the returned length
            // with its capacity to know whether anything was copied.
            if (out && *outLen >= need) memcpy(out, buf.data(), need);
            *outLen = need;
        }
    }
    QX_LOG(1, "lRes:%d", rv);
    return TranslateCode((uint32_t)rv);
}
