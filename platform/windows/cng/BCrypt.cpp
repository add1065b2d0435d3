// The hashing half of CNG (the "bcrypt.dll" module) over OpenSSL digests.
#include <cstring>
#include <cwchar>
#include <mutex>
#include <set>
#include <string>

#include <openssl/evp.h>

#include "WinCng.h"

namespace {

// An algorithm handle is a pointer to one of these. md decides what the handle can do:
// BCryptCreateHash and BCryptGetProperty both refuse an Alg whose md is null.
struct Alg {
    std::wstring name;
    const EVP_MD* md = nullptr;           // null: a signature algorithm
};

// Owns the running digest context, so deleting the object frees it. md is copied from the Alg and
// points to a digest held by OpenSSL, so a hash keeps working after its algorithm handle is
// closed.
struct Hash {
    const EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    ~Hash() { EVP_MD_CTX_free(ctx); }
};

// Handles this module gave out; anything else is refused.
std::mutex g_mu;
// Two sets, so that a hash handle is refused where an algorithm handle is expected and the
// reverse; the casts from void* rely on this.
std::set<const void*> g_algs, g_hashes;

// Looks up the pointer's value without dereferencing it, so a stale or foreign handle can be
// tested before the cast.
bool live(std::set<const void*>& s, const void* p) {
    std::lock_guard<std::mutex> g(g_mu);
    return p && s.count(p) > 0;
}

// Reported as BCRYPT_OBJECT_LENGTH and required as the minimum size of a caller's hash object. The
// digest state lives in Hash, so that buffer is measured but not written.
const ULONG kObjectLength = 512;

}  // namespace

extern "C" NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* ph, LPCWSTR id, LPCWSTR, ULONG) {
    if (!ph || !id) return STATUS_INVALID_PARAMETER;
    *ph = nullptr;
    struct Known { const wchar_t* name; const char* md; };
    static const Known known[] = {{L"SHA1", "SHA1"}, {L"SHA256", "SHA256"}, {L"SHA384", "SHA384"},
                                  {L"SHA512", "SHA512"}, {L"MD5", "MD5"}, {L"RSA", nullptr},
                                  {L"RSA_SIGN", nullptr}};
    for (const auto& k : known) {
        // The match is exact and case-sensitive: L"SHA256" is found, L"sha256" ends in
        // STATUS_NOT_FOUND.
        if (wcscmp(k.name, id) != 0) continue;
        auto* a = new Alg();
        a->name = id;
        a->md = k.md ? EVP_get_digestbyname(k.md) : nullptr;
        std::lock_guard<std::mutex> g(g_mu);
        g_algs.insert(a);
        *ph = a;
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_FOUND;
}

extern "C" NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE h, ULONG) {
    {
        // The handle leaves the set under the lock before it is deleted, so a second close of it
        // gets STATUS_INVALID_HANDLE instead of a double free.
        std::lock_guard<std::mutex> g(g_mu);
        if (!h || !g_algs.erase(h)) return STATUS_INVALID_HANDLE;
    }
    delete static_cast<Alg*>(h);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS BCryptGetProperty(BCRYPT_HANDLE h, LPCWSTR prop, PUCHAR out, ULONG cbOut, ULONG* pcbResult, ULONG) {
    if (!prop || !pcbResult) return STATUS_INVALID_PARAMETER;
    const EVP_MD* md = nullptr;
    if (live(g_algs, h)) md = static_cast<Alg*>(h)->md;
    else if (live(g_hashes, h)) md = static_cast<Hash*>(h)->md;
    else return STATUS_INVALID_HANDLE;
    ULONG value;
    if (wcscmp(prop, BCRYPT_OBJECT_LENGTH) == 0 && md) value = kObjectLength;
    else if (wcscmp(prop, BCRYPT_HASH_LENGTH) == 0 && md) value = static_cast<ULONG>(EVP_MD_get_size(md));
    else return STATUS_NOT_SUPPORTED;
    *pcbResult = sizeof value;
    // A null out is a size query. *pcbResult is already set here, so a caller whose buffer is too
    // small also learns the size.
    if (!out) return STATUS_SUCCESS;
    if (cbOut < sizeof value) return STATUS_BUFFER_TOO_SMALL;
    memcpy(out, &value, sizeof value);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlg, BCRYPT_HASH_HANDLE* ph, PUCHAR obj, ULONG cbObj,
                                     PUCHAR, ULONG cbSecret, ULONG) {
    if (!ph) return STATUS_INVALID_PARAMETER;
    *ph = nullptr;
    if (!live(g_algs, hAlg)) return STATUS_INVALID_HANDLE;
    const EVP_MD* md = static_cast<Alg*>(hAlg)->md;
    if (!md || cbSecret) return STATUS_NOT_SUPPORTED;  // no keyed hashes here
    if (obj && cbObj < kObjectLength) return STATUS_BUFFER_TOO_SMALL;
    auto* hh = new Hash();
    hh->md = md;
    hh->ctx = EVP_MD_CTX_new();
    // One cleanup serves both failures, because EVP_MD_CTX_free accepts null.
    if (!hh->ctx || !EVP_DigestInit_ex(hh->ctx, md, nullptr)) {
        delete hh;
        return STATUS_NO_MEMORY;
    }
    std::lock_guard<std::mutex> g(g_mu);
    g_hashes.insert(hh);
    *ph = hh;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE h, PUCHAR in, ULONG cb, ULONG) {
    if (!live(g_hashes, h)) return STATUS_INVALID_HANDLE;
    if (cb && !in) return STATUS_INVALID_PARAMETER;
    return EVP_DigestUpdate(static_cast<Hash*>(h)->ctx, in, cb) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

extern "C" NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE h, PUCHAR out, ULONG cbOut, ULONG) {
    if (!live(g_hashes, h)) return STATUS_INVALID_HANDLE;
    auto* hh = static_cast<Hash*>(h);
    // The length must match exactly: SHA256 needs 32, and a 64-byte buffer is refused.
    if (!out || cbOut != static_cast<ULONG>(EVP_MD_get_size(hh->md))) return STATUS_INVALID_PARAMETER;
    unsigned int n = 0;
    // This finalizes the context and nothing here starts it again, so the next message needs a new
    // hash handle.
    return EVP_DigestFinal_ex(hh->ctx, out, &n) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

extern "C" NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE h) {
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (!h || !g_hashes.erase(h)) return STATUS_INVALID_HANDLE;
    }
    delete static_cast<Hash*>(h);
    return STATUS_SUCCESS;
}
