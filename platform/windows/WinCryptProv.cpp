// Provider contexts, keys and hashes over the key containers; the certificate's private key.
#include <algorithm>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "QXUtils.h"
#include "WinCryptInternal.h"

using namespace qxwin;

namespace {

// State behind an HCRYPTPROV. One reference belongs to whoever opened the context, and each key or
// hash handle bound to it holds another, so the object outlives the caller's own release until the
// last of them is destroyed. mu guards the enumeration state and memKeys.
struct ProvImpl {
    ContainerId cid;
    bool verify = false;
    std::shared_ptr<TokenContainer> token;   // set for a container of a token-backed provider
    DWORD type = 0;
    // Starts at 1 for the handle newProv returns; CryptReleaseContext deletes the object when the
    // count falls from 1 to 0.
    std::atomic<int> refs{1};
    std::mutex mu;
    std::vector<std::string> enumList;    // PP_ENUMCONTAINERS state
    size_t enumPos = 0;
    // Each entry owns one EVP_PKEY reference, dropped by the destructor or when a new key takes
    // the same spec. These keys are not written to a container and vanish with the context.
    std::map<DWORD, EVP_PKEY*> memKeys;   // keys of a verification context
    ~ProvImpl() {
        for (auto& k : memKeys) EVP_PKEY_free(k.second);
    }
};

// State behind an HCRYPTKEY. It owns pkey, and the reference on prov is given back by
// CryptDestroyKey rather than by the destructor.
struct KeyImpl {
    HCRYPTPROV prov = 0;                  // held with a reference; 0 for a public key alone
    DWORD spec = 0;
    EVP_PKEY* pkey = nullptr;
    // True also for a handle to a token's key, where pkey holds just the public half.
    bool isPrivate = false;
    ~KeyImpl() { EVP_PKEY_free(pkey); }
};

// State behind an HCRYPTHASH. Data runs into ctx until finishHash or CryptSetHashParam fills value
// and sets done; from then on value is what gets read, signed or verified, and ctx takes no more
// input.
struct HashImpl {
    HCRYPTPROV prov = 0;                  // held with a reference
    ALG_ID alg = 0;
    const EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    std::string value;
    bool done = false;
    ~HashImpl() { EVP_MD_CTX_free(ctx); }
};

// The cast alone proves nothing about the number the caller passed, so p must not be dereferenced
// before isHandle accepts it. The Kind argument keeps a key or hash handle from being used as a
// provider.
ProvImpl* provOf(HCRYPTPROV h) {
    auto* p = reinterpret_cast<ProvImpl*>(h);
    if (!isHandle(p, Kind::Prov)) {
        SetLastError(NTE_BAD_UID);
        return nullptr;
    }
    return p;
}

KeyImpl* keyOf(HCRYPTKEY h) {
    auto* k = reinterpret_cast<KeyImpl*>(h);
    if (!isHandle(k, Kind::Key)) {
        SetLastError(NTE_BAD_KEY);
        return nullptr;
    }
    return k;
}

HashImpl* hashOf(HCRYPTHASH h) {
    auto* k = reinterpret_cast<HashImpl*>(h);
    if (!isHandle(k, Kind::Hash)) {
        SetLastError(NTE_BAD_HASH);
        return nullptr;
    }
    return k;
}

bool knownProvType(DWORD t) { return t == PROV_RSA_FULL || t == PROV_RSA_SIG || t == PROV_RSA_SCHANNEL || t == PROV_RSA_AES; }

// The new context starts with one reference, which belongs to the caller. token stays null for
// software containers and verification contexts, and other functions branch on that.
HCRYPTPROV newProv(const ContainerId& cid, bool verify, DWORD type, std::shared_ptr<TokenContainer> token = nullptr) {
    auto* p = new ProvImpl();
    p->cid = cid;
    p->verify = verify;
    p->type = type;
    p->token = std::move(token);
    registerHandle(p, Kind::Prov);
    return reinterpret_cast<HCRYPTPROV>(p);
}

void addRef(HCRYPTPROV h) {
    if (ProvImpl* p = provOf(h)) p->refs.fetch_add(1);
}

// A copy of the provider's key of spec (caller frees), or null with the last error set. A
// token's key is its public half: the private half never leaves the token.
EVP_PKEY* provKey(ProvImpl* p, DWORD spec) {
    // The caller gets an extra reference, not a duplicate key. It is taken under the lock because
    // CryptGenKey or CryptImportKey on another thread may replace this entry and free the old key.
    if (p->verify) {
        std::lock_guard<std::mutex> g(p->mu);
        auto it = p->memKeys.find(spec);
        if (it == p->memKeys.end()) return failNull<EVP_PKEY>(NTE_NO_KEY);
        EVP_PKEY_up_ref(it->second);
        return it->second;
    }
    if (p->token) {
        EVP_PKEY* k = nullptr;
        if (DWORD r = p->token->publicKey(spec, &k)) return failNull<EVP_PKEY>(r);
        return k;
    }
    EVP_PKEY* k = containerLoadKey(p->cid, spec);
    // Tells a container without a key of this spec apart from a container that does not exist, for
    // example one deleted after this context was opened.
    if (!k) SetLastError(containerExists(p->cid) ? NTE_NO_KEY : NTE_BAD_KEYSET);
    return k;
}

// The digests this provider offers; null makes CryptCreateHash answer NTE_BAD_ALGID.
const EVP_MD* mdOf(ALG_ID alg) {
    switch (alg) {
    case CALG_MD5: return EVP_md5();
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    case CALG_SHA_384: return EVP_sha384();
    case CALG_SHA_512: return EVP_sha512();
    default: return nullptr;
    }
}

// Closes the digest once and keeps the result, so reading the value and then signing or verifying
// all work on the same bytes. It also returns at once for a value set through CryptSetHashParam,
// leaving ctx untouched.
bool finishHash(HashImpl* h) {
    if (h->done) return true;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_DigestFinal_ex(h->ctx, md, &n)) return false;
    h->value.assign(reinterpret_cast<char*>(md), n);
    h->done = true;
    return true;
}

// The usual two-call size protocol. For a 32-byte value, a null pb gives TRUE and *pcb = 32; a
// buffer of 20 gives ERROR_MORE_DATA and *pcb = 32 with nothing copied; a buffer of 64 gets 32
// bytes and *pcb = 32.
BOOL copyBytes(const std::string& v, BYTE* pb, DWORD* pcb) {
    if (!pcb) return fail(E_INVALIDARG);
    DWORD len = static_cast<DWORD>(v.size());
    if (!pb) {
        *pcb = len;
        return TRUE;
    }
    if (*pcb < len) {
        *pcb = len;
        return fail(ERROR_MORE_DATA);
    }
    memcpy(pb, v.data(), len);
    *pcb = len;
    return TRUE;
}

// Hands out the four bytes of v in host order under the same size rules as copyBytes.
BOOL copyDword(DWORD v, BYTE* pb, DWORD* pcb) {
    return copyBytes(std::string(reinterpret_cast<const char*>(&v), sizeof v), pb, pcb);
}

// Shared by the W and A entry points. A null name and an empty one end up the same in cid. *ph is
// 0 on failure and also after a successful delete, which opens no context.
BOOL acquire(HCRYPTPROV* ph, const std::wstring* container, const std::wstring* provider, DWORD type, DWORD flags) {
    if (!ph) return fail(ERROR_INVALID_PARAMETER);
    *ph = 0;
    if (!knownProvType(type)) return fail(NTE_BAD_PROV_TYPE);
    DWORD known = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
    if (flags & ~known) return fail(NTE_BAD_FLAGS);
    ContainerId cid{container ? *container : std::wstring(), provider ? *provider : std::wstring()};
    // CRYPT_VERIFYCONTEXT has several bits set, so the whole mask is compared; a plain non-zero
    // test would also accept a part of it.
    if ((flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
        // A verification context has no container, so there is nothing to create or delete.
        if (flags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET)) return fail(NTE_BAD_FLAGS);
        *ph = newProv(cid, true, type);
        return TRUE;
    }
    // There is no default container: outside a verification context a name is required.
    if (cid.container.empty()) return fail(NTE_BAD_KEYSET_PARAM);
    if (isTokenProvider(cid.provider)) {
        std::shared_ptr<TokenContainer> t;
        // Opened before the flags are looked at, because the result also picks the error for
        // CRYPT_NEWKEYSET: an existing container gives NTE_EXISTS, otherwise creation is not
        // supported.
        DWORD r = TokenContainer::open(cid, nullptr, 0, t);
        // Containers come into a token with its own key pairs, not through the provider.
        if (flags & CRYPT_NEWKEYSET) return fail(r == 0 ? NTE_EXISTS : NTE_NOT_SUPPORTED);
        if (r) return fail(r);
        // Removal goes through the opened container; t is then dropped and no handle is made.
        if (flags & CRYPT_DELETEKEYSET) return (r = t->remove()) ? fail(r) : TRUE;
        *ph = newProv(cid, false, type, t);
        return TRUE;
    }
    if (flags & CRYPT_DELETEKEYSET) return containerDelete(cid) ? TRUE : fail(NTE_BAD_KEYSET);
    if (flags & CRYPT_NEWKEYSET) {
        // The existence check after a failed create separates a name already taken from other
        // failures.
        if (!containerCreate(cid, type)) return fail(containerExists(cid) ? NTE_EXISTS : NTE_FAIL);
    } else if (!containerExists(cid)) {
        return fail(NTE_BAD_KEYSET);
    }
    *ph = newProv(cid, false, type);
    return TRUE;
}

// RSA key from CryptoAPI's blob layout: little-endian numbers after the header.
EVP_PKEY* rsaFromBlob(const BYTE* pb, DWORD len, bool& isPrivate, ALG_ID& alg) {
    // Both fixed headers must fit before they are copied out. memcpy is used since pb may not be
    // aligned for the structures.
    if (!pb || len < sizeof(BLOBHEADER) + sizeof(RSAPUBKEY)) return nullptr;
    BLOBHEADER hdr;
    RSAPUBKEY rsa;
    memcpy(&hdr, pb, sizeof hdr);
    memcpy(&rsa, pb + sizeof hdr, sizeof rsa);
    alg = hdr.aiKeyAlg;
    isPrivate = hdr.bType == PRIVATEKEYBLOB;
    // The magic must agree with the blob type, so a public blob marked as private, or the reverse,
    // is refused below.
    DWORD want = isPrivate ? 0x32415352u : 0x31415352u;  // "RSA2" / "RSA1"
    // The bit length must be a multiple of 16 because each prime-sized field takes bitlen / 16
    // bytes. The upper limit also keeps the size sums below small, whatever the blob claims.
    if ((hdr.bType != PRIVATEKEYBLOB && hdr.bType != PUBLICKEYBLOB) || rsa.magic != want || rsa.bitlen == 0 ||
        rsa.bitlen % 16 || rsa.bitlen > 16384)
        return nullptr;
    // For a 2048-bit key n is 256 and h is 128. A public blob then needs 8 + 12 + 256 = 276 bytes,
    // a private one 5 * 128 + 256 = 896 more, so 1172.
    size_t n = rsa.bitlen / 8, h = rsa.bitlen / 16;
    size_t need = sizeof hdr + sizeof rsa + n + (isPrivate ? 5 * h + n : 0);
    if (len < need) return nullptr;
    const BYTE* p = pb + sizeof hdr + sizeof rsa;
    // Reads the next number and moves p past it, so the order of the calls below is the field
    // order of the blob and must not change. The length check above covers all of these reads.
    auto le = [&](size_t size) {
        BIGNUM* b = BN_lebin2bn(p, static_cast<int>(size), nullptr);
        p += size;
        return b;
    };
    BIGNUM* bn_n = le(n);
    BIGNUM* bn_e = BN_new();
    BN_set_word(bn_e, rsa.pubexp);
    BIGNUM *bp = nullptr, *bq = nullptr, *dp = nullptr, *dq = nullptr, *qi = nullptr, *bd = nullptr;
    // Private fields follow the modulus as two primes, two exponents and the coefficient, h bytes
    // each, then the private exponent in n bytes. For a public blob these pointers stay null,
    // which the frees at the end accept.
    if (isPrivate) {
        bp = le(h);
        bq = le(h);
        dp = le(h);
        dq = le(h);
        qi = le(h);
        bd = le(n);
    }
    // The builder refers to the BIGNUMs until OSSL_PARAM_BLD_to_param has run, so they are freed
    // only after that.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    EVP_PKEY* key = nullptr;
    bool ok = bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
    if (ok && isPrivate)
        ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bd) &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, bp) &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, bq) &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi);
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    EVP_PKEY_CTX* pc = params ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
    // When a step fails, key stays null and control still runs through the frees below; the null
    // return is the only error signal.
    if (pc && EVP_PKEY_fromdata_init(pc) > 0)
        EVP_PKEY_fromdata(pc, &key, isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(pc);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn_n);
    BN_free(bn_e);
    // The private numbers are wiped as they are freed; the modulus and public exponent are public
    // and need no wiping.
    BN_clear_free(bp);
    BN_clear_free(bq);
    BN_clear_free(dp);
    BN_clear_free(dq);
    BN_clear_free(qi);
    BN_clear_free(bd);
    return key;
}

// Takes over the caller's reference to pkey, so the caller must not free it afterwards. A non-zero
// prov gets a reference of its own, which CryptDestroyKey gives back.
HCRYPTKEY newKey(HCRYPTPROV prov, DWORD spec, EVP_PKEY* pkey, bool isPrivate) {
    auto* k = new KeyImpl();
    k->prov = prov;
    if (prov) addRef(prov);
    k->spec = spec;
    k->pkey = pkey;
    k->isPrivate = isPrivate;
    registerHandle(k, Kind::Key);
    return reinterpret_cast<HCRYPTKEY>(k);
}

}  // namespace

namespace qxwin {
// Opens a context without the checks of acquire, for callers that have already found the
// container. A provider type of 0 becomes PROV_RSA_FULL.
HCRYPTPROV openProv(const ContainerId& c, DWORD provType, std::shared_ptr<TokenContainer> token) {
    return newProv(c, false, provType ? provType : PROV_RSA_FULL, std::move(token));
}

// Builds the DER DigestInfo that a PKCS #1 v1.5 signature wraps: the hash algorithm with a NULL
// parameter, then the digest as an octet string. For SHA-256 the 32-byte digest becomes 51 bytes.
// A digest whose length does not fit md is refused and out stays empty.
bool digestInfo(const EVP_MD* md, const std::string& digest, std::string& out) {
    out.clear();
    if (!md || static_cast<size_t>(EVP_MD_get_size(md)) != digest.size()) return false;
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* value = nullptr;
    if (sig) X509_SIG_getm(sig, &alg, &value);
    bool ok = sig && X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr) == 1 &&
              ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(digest.data()),
                                    static_cast<int>(digest.size())) == 1;
    unsigned char* der = nullptr;
    int n = ok ? i2d_X509_SIG(sig, &der) : 0;
    if (n > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_SIG_free(sig);
    return !out.empty();
}
}  // namespace qxwin

// ---- provider contexts ----------------------------------------------------------------

extern "C" BOOL CryptAcquireContextW(HCRYPTPROV* ph, LPCWSTR container, LPCWSTR provider, DWORD type, DWORD flags) {
    // Local copies are made only so that pointers can be passed on; null is forwarded as null.
    std::wstring c = container ? container : L"", p = provider ? provider : L"";
    return acquire(ph, container ? &c : nullptr, provider ? &p : nullptr, type, flags);
}

extern "C" BOOL CryptAcquireContextA(HCRYPTPROV* ph, LPCSTR container, LPCSTR provider, DWORD type, DWORD flags) {
    std::wstring c = container ? toWide(container) : L"", p = provider ? toWide(provider) : L"";
    return acquire(ph, container ? &c : nullptr, provider ? &p : nullptr, type, flags);
}

// Drops one reference, whether the caller's own or one held by a key or hash. Flags are checked
// first, so a call refused for its flags leaves the count as it was.
extern "C" BOOL CryptReleaseContext(HCRYPTPROV h, DWORD flags) {
    ProvImpl* p = provOf(h);
    if (!p) return FALSE;
    if (flags) return fail(NTE_BAD_FLAGS);
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // The handle is unregistered before the delete so that it is not looked up once the memory is
    // gone.
    if (p->refs.fetch_sub(1) == 1) {
        unregisterHandle(p);
        delete p;
    }
    return TRUE;
}

extern "C" BOOL CryptContextAddRef(HCRYPTPROV h, DWORD* reserved, DWORD flags) {
    if (reserved || flags) return fail(ERROR_INVALID_PARAMETER);
    ProvImpl* p = provOf(h);
    if (!p) return FALSE;
    p->refs.fetch_add(1);
    return TRUE;
}

extern "C" BOOL CryptGetProvParam(HCRYPTPROV h, DWORD param, BYTE* pb, DWORD* pcb, DWORD flags) {
    ProvImpl* p = provOf(h);
    if (!p) return FALSE;
    if (!pcb) return fail(ERROR_INVALID_PARAMETER);
    // The string parameters include their terminating NUL in the reported size, so a container
    // named "abc" needs 4 bytes.
    auto ansi = [](const std::wstring& w) { return toUtf8(w) + std::string(1, '\0'); };
    switch (param) {
    case PP_ENUMCONTAINERS: {
        std::lock_guard<std::mutex> g(p->mu);
        // The names are a snapshot taken on CRYPT_FIRST or when the list is empty; containers
        // added later do not show up in a running enumeration. Only CRYPT_FIRST moves the position
        // back to the start.
        if ((flags & CRYPT_FIRST) || p->enumList.empty()) {
            p->enumList.clear();
            if (isTokenProvider(p->cid.provider))
                TokenContainer::list(p->cid.provider, p->enumList);
            else
                for (const auto& n : containerList(p->cid.provider)) p->enumList.push_back(toUtf8(n));
            if (flags & CRYPT_FIRST) p->enumPos = 0;
        }
        // A size query reports room for the longest name, so one buffer serves the whole
        // enumeration: "abc" and "abcdef" give 7, and an empty list gives 1. The position does not
        // advance.
        if (!pb) {
            size_t longest = 0;
            for (const auto& n : p->enumList) longest = std::max(longest, n.size() + 1);
            *pcb = static_cast<DWORD>(std::max<size_t>(longest, 1));
            return TRUE;
        }
        if (p->enumPos >= p->enumList.size()) return fail(ERROR_NO_MORE_ITEMS);
        std::string name = p->enumList[p->enumPos] + std::string(1, '\0');
        // The position moves only after a successful copy, so a caller whose buffer was too small
        // can retry and still get the same name.
        if (!copyBytes(name, pb, pcb)) return FALSE;
        ++p->enumPos;
        return TRUE;
    }
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
        if (p->verify) return fail(NTE_BAD_KEYSET);
        return copyBytes(ansi(p->cid.container), pb, pcb);
    case PP_NAME:
        return copyBytes(ansi(p->cid.provider), pb, pcb);
    case PP_PROVTYPE:
        return copyDword(p->type, pb, pcb);
    default:
        return fail(NTE_BAD_TYPE);
    }
}

// Both PIN parameters lead to the same check. The PIN is verified here, by the token or against
// the software container, and a non-zero result becomes the last error.
extern "C" BOOL CryptSetProvParam(HCRYPTPROV h, DWORD param, const BYTE* pb, DWORD) {
    ProvImpl* p = provOf(h);
    if (!p) return FALSE;
    if (param != PP_SIGNATURE_PIN && param != PP_KEYEXCHANGE_PIN) return fail(NTE_BAD_TYPE);
    if (!pb) return fail(ERROR_INVALID_PARAMETER);
    if (p->verify) return fail(NTE_BAD_KEYSET);
    // The PIN is read up to its terminating NUL; this call takes no length into account.
    std::string pin(reinterpret_cast<const char*>(pb));
    DWORD r = p->token ? p->token->verifyPin(pin) : containerCheckPin(p->cid, pin);
    // Wipes the local copy before the string releases its memory.
    OPENSSL_cleanse(&pin[0], pin.size());
    return r ? fail(r) : TRUE;
}

// ---- the certificate's private key ----------------------------------------------------

extern "C" BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT cert, DWORD flags, void*,
                                                  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* out, DWORD* pSpec,
                                                  BOOL* pCallerFree) {
    if (!out) return fail(E_INVALIDARG);
    *out = 0;
    CtxImpl* c = ctxOf(cert);
    if (!c) return FALSE;
    KeyProvInfo kp;
    if (!getKeyProv(cert, kp)) return fail(CRYPT_E_NO_KEY_PROPERTY);
    ContainerId cid{kp.container, kp.provider};
    EVP_PKEY* certPub = X509_get0_pubkey(c->data->x509);
    std::shared_ptr<TokenContainer> token;
    EVP_PKEY* key = nullptr;   // the private key; of a token key its public half
    bool wantN = false;
    if (isTokenProvider(cid.provider)) {
        // The certificate's public key goes along with the key spec here, while acquire opens by
        // name alone with null and 0.
        if (DWORD r = TokenContainer::open(cid, certPub, kp.keySpec, token)) return fail(r);
        // CNG has no key storage provider for token keys.
        if (flags & CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG) return fail(NTE_BAD_KEYSET);
        // A container without the wanted key is reported like a missing container, as in the
        // software branch.
        if (DWORD r = token->publicKey(kp.keySpec, &key)) return fail(r == NTE_NO_KEY ? NTE_BAD_KEYSET : r);
    } else {
        if (!containerExists(cid)) return fail(NTE_BAD_KEYSET);
        if (DWORD f = containerTakeFault(cid, "acquire")) return fail(f);
        bool noN = containerFlag(cid, "noNCrypt");
        // ONLY forces a CNG key and PREFER asks for one. With the container's "noNCrypt" flag set,
        // PREFER falls back to a provider handle, while ONLY fails on the next line. For a token
        // wantN stays false.
        wantN = (flags & CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG) || ((flags & CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG) && !noN);
        if ((flags & CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG) && noN) return fail(NTE_BAD_KEYSET);
        key = containerLoadKey(cid, kp.keySpec);
        if (!key) return fail(NTE_BAD_KEYSET);
    }
    if (flags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) {
        // Guards against a container whose key has been replaced since the certificate was linked
        // to it. The public halves are enough for this comparison, so it works for tokens too.
        if (!certPub || EVP_PKEY_eq(certPub, key) != 1) {
            EVP_PKEY_free(key);
            return fail(NTE_BAD_PUBLIC_KEY);
        }
    }
    bool cache = (flags & CRYPT_ACQUIRE_CACHE_FLAG) != 0;
    if (wantN) {
        // With a cached handle the key just loaded is surplus and is freed; otherwise the new NKey
        // takes it over, which is why that path has no free.
        if (cache && c->cachedNKey) {
            EVP_PKEY_free(key);
            *out = c->cachedNKey;
        } else {
            auto* k = new NKey();
            k->pkey = key;
            wcsncpy(k->container, kp.container.c_str(), 259);
            wcsncpy(k->provider, kp.provider.c_str(), 259);
            *out = reinterpret_cast<NCRYPT_KEY_HANDLE>(k);
            if (cache) c->cachedNKey = *out;
        }
        if (pSpec) *pSpec = CERT_NCRYPT_KEY_SPEC;
    } else {
        // The key was needed only to prove that it exists and matches. The provider handle fetches
        // it again through provKey when it is used.
        EVP_PKEY_free(key);
        if (cache && c->cachedProv) {
            *out = c->cachedProv;
        } else {
            *out = openProv(cid, kp.provType, token);
            if (cache) c->cachedProv = *out;
        }
        if (pSpec) *pSpec = kp.keySpec;
    }
    // A cached handle stays with the certificate context, so the caller is told not to free it.
    // Without caching the caller owns it.
    if (pCallerFree) *pCallerFree = cache ? FALSE : TRUE;
    return TRUE;
}

// ---- keys -----------------------------------------------------------------------------

extern "C" BOOL CryptGetUserKey(HCRYPTPROV h, DWORD spec, HCRYPTKEY* out) {
    if (!out) return fail(ERROR_INVALID_PARAMETER);
    *out = 0;
    ProvImpl* p = provOf(h);
    if (!p) return FALSE;
    EVP_PKEY* k = provKey(p, spec);
    if (!k) return FALSE;
    *out = newKey(h, spec, k, true);
    return TRUE;
}

extern "C" BOOL CryptGenKey(HCRYPTPROV h, ALG_ID alg, DWORD flags, HCRYPTKEY* out) {
    if (!out) return fail(ERROR_INVALID_PARAMETER);
    *out = 0;
    ProvImpl* p = provOf(h);
    if (!p) return FALSE;
    // Accepts either the key spec or the matching algorithm identifier; both lead to the same
    // slot.
    DWORD spec = (alg == AT_KEYEXCHANGE || alg == CALG_RSA_KEYX) ? AT_KEYEXCHANGE
                 : (alg == AT_SIGNATURE || alg == CALG_RSA_SIGN) ? AT_SIGNATURE : 0;
    if (!spec) return fail(NTE_BAD_ALGID);
    // A token makes its key pairs through its own tools.
    if (p->token) return fail(NTE_NOT_SUPPORTED);
    // The upper 16 bits of flags carry the key length: 0x04000000 >> 16 gives 1024 bits, and 0
    // there selects 2048. The lower bits are not looked at.
    size_t bits = (flags >> 16) ? (flags >> 16) : 2048;
    if (bits < 512 || bits > 16384) return fail(NTE_BAD_FLAGS);
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits);
    if (!k) return fail(NTE_FAIL);
    if (p->verify) {
        std::lock_guard<std::mutex> g(p->mu);
        // The subscript creates a null entry on first use, and freeing null does nothing. The map
        // then takes its own reference, because newKey below consumes the one from key generation.
        EVP_PKEY_free(p->memKeys[spec]);
        EVP_PKEY_up_ref(k);
        p->memKeys[spec] = k;
    } else if (!containerStoreKey(p->cid, spec, k)) {
        EVP_PKEY_free(k);
        return fail(NTE_FAIL);
    }
    *out = newKey(h, spec, k, true);
    return TRUE;
}

extern "C" BOOL CryptImportKey(HCRYPTPROV h, const BYTE* pb, DWORD len, HCRYPTKEY hPubKey, DWORD, HCRYPTKEY* out) {
    if (!out) return fail(ERROR_INVALID_PARAMETER);
    *out = 0;
    ProvImpl* p = provOf(h);
    if (!p) return FALSE;
    if (hPubKey) return fail(NTE_BAD_KEY);  // encrypted key blobs are not supported
    bool isPrivate = false;
    ALG_ID alg = 0;
    EVP_PKEY* k = rsaFromBlob(pb, len, isPrivate, alg);
    if (!k) return fail(NTE_BAD_DATA);
    // A public key stands alone, with no provider and spec 0. It is not stored, CryptDestroyKey
    // has no context to release for it, and KP_CERTIFICATE finds nothing.
    if (!isPrivate) {
        *out = newKey(0, 0, k, false);
        return TRUE;
    }
    // The slot follows the algorithm in the blob's header; a private key of another algorithm is
    // refused.
    DWORD spec = alg == CALG_RSA_KEYX ? AT_KEYEXCHANGE : alg == CALG_RSA_SIGN ? AT_SIGNATURE : 0;
    if (!spec) {
        EVP_PKEY_free(k);
        return fail(NTE_BAD_ALGID);
    }
    if (p->token) {
        // A token takes an exchange key pair only, enciphered to its signing key; the handle
        // then stands for the key in the token.
        DWORD r = spec == AT_KEYEXCHANGE ? p->token->importExchangeKey(k) : NTE_NOT_SUPPORTED;
        // The imported pair is no longer needed here whether or not the token took it. On success
        // the handle gets the public half read back from the token.
        EVP_PKEY_free(k);
        EVP_PKEY* pub = nullptr;
        if (!r) r = p->token->publicKey(spec, &pub);
        if (r) return fail(r);
        *out = newKey(h, spec, pub, true);
        return TRUE;
    }
    if (p->verify) {
        std::lock_guard<std::mutex> g(p->mu);
        EVP_PKEY_free(p->memKeys[spec]);
        // As in CryptGenKey, the map and the new handle each hold one reference to the same key.
        EVP_PKEY_up_ref(k);
        p->memKeys[spec] = k;
    } else if (!containerStoreKey(p->cid, spec, k)) {
        EVP_PKEY_free(k);
        return fail(NTE_FAIL);
    }
    *out = newKey(h, spec, k, true);
    return TRUE;
}

extern "C" BOOL CryptExportKey(HCRYPTKEY h, HCRYPTKEY hExp, DWORD type, DWORD, BYTE* pb, DWORD* pcb) {
    KeyImpl* k = keyOf(h);
    if (!k) return FALSE;
    // Only plain public blobs are exported; a private blob or an export key to encrypt with is
    // refused.
    if (hExp || type != PUBLICKEYBLOB) return fail(NTE_BAD_TYPE);
    if (!EVP_PKEY_is_a(k->pkey, "RSA")) return fail(NTE_BAD_KEY);
    BIGNUM *n = nullptr, *e = nullptr;
    if (!EVP_PKEY_get_bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_N, &n) ||
        !EVP_PKEY_get_bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_E, &e)) {
        BN_free(n);
        BN_free(e);
        return fail(NTE_BAD_KEY);
    }
    int bits = BN_num_bits(n);
    // Rounds the modulus up to whole 16-bit units, as rsaFromBlob requires: 2048 bits give 256
    // bytes, and 1030 bits give 65 * 2 = 130 bytes, reported as 1040 bits.
    DWORD nlen = static_cast<DWORD>((bits + 15) / 16 * 2);
    std::string blob(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + nlen, '\0');
    // A handle with spec 0, as from an imported public blob, is written as an exchange key.
    BLOBHEADER hdr{PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, k->spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX};
    RSAPUBKEY rsa{0x31415352u, nlen * 8, static_cast<DWORD>(BN_get_word(e))};
    memcpy(&blob[0], &hdr, sizeof hdr);
    memcpy(&blob[sizeof hdr], &rsa, sizeof rsa);
    // Pads with zeros at the most significant end, so the number fills exactly nlen bytes.
    BN_bn2lebinpad(n, reinterpret_cast<unsigned char*>(&blob[sizeof hdr + sizeof rsa]), static_cast<int>(nlen));
    BN_free(n);
    BN_free(e);
    return copyBytes(blob, pb, pcb);
}

extern "C" BOOL CryptGetKeyParam(HCRYPTKEY h, DWORD param, BYTE* pb, DWORD* pcb, DWORD) {
    KeyImpl* k = keyOf(h);
    if (!k) return FALSE;
    switch (param) {
    case KP_CERTIFICATE: {
        ProvImpl* p = k->prov ? provOf(k->prov) : nullptr;
        std::string der;
        // A token supplies its own certificate and error code. In a software container, a failed
        // lookup gives NTE_NOT_FOUND, as does a key without a provider or in a verification
        // context.
        if (p && p->token) {
            if (DWORD r = p->token->certificate(k->spec, der)) return fail(r);
        } else if (!p || p->verify || !containerGetCert(p->cid, k->spec, der)) {
            return fail(NTE_NOT_FOUND);
        }
        return copyBytes(der, pb, pcb);
    }
    case KP_ALGID:
        return copyDword(k->spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX, pb, pcb);
    case KP_KEYLEN:
        return copyDword(static_cast<DWORD>(EVP_PKEY_get_bits(k->pkey)), pb, pcb);
    default:
        return fail(NTE_BAD_TYPE);
    }
}

extern "C" BOOL CryptSetKeyParam(HCRYPTKEY h, DWORD param, const BYTE* pb, DWORD) {
    KeyImpl* k = keyOf(h);
    if (!k) return FALSE;
    if (param != KP_CERTIFICATE) return fail(NTE_BAD_TYPE);
    if (!pb) return fail(ERROR_INVALID_PARAMETER);
    ProvImpl* p = k->prov ? provOf(k->prov) : nullptr;
    // A certificate is stored beside the key in its container, so a key with no container behind
    // it cannot take one.
    if (!p || p->verify) return fail(NTE_BAD_KEYSET);
    // The certificate's own length comes from its DER header.
    const unsigned char* q = pb;
    X509* x = d2i_X509(nullptr, &q, 1 << 20);
    if (!x) return fail(CRYPT_E_ASN1_BADTAG);
    // The parse serves to check the input and to move q past the end of the certificate. What gets
    // stored are the caller's own bytes, q - pb of them.
    X509_free(x);
    std::string der(reinterpret_cast<const char*>(pb), static_cast<size_t>(q - pb));
    if (p->token) {
        DWORD r = p->token->setCertificate(k->spec, der);
        return r ? fail(r) : TRUE;
    }
    return containerSetCert(p->cid, k->spec, der) ? TRUE : fail(NTE_FAIL);
}

// The provider reference is released before the delete, since k->prov is still needed for it. This
// may be the last reference and so destroy the provider as well.
extern "C" BOOL CryptDestroyKey(HCRYPTKEY h) {
    KeyImpl* k = keyOf(h);
    if (!k) return FALSE;
    unregisterHandle(k);
    if (k->prov) CryptReleaseContext(k->prov, 0);
    delete k;
    return TRUE;
}

// ---- hashes and signatures ------------------------------------------------------------

extern "C" BOOL CryptCreateHash(HCRYPTPROV h, ALG_ID alg, HCRYPTKEY hKey, DWORD flags, HCRYPTHASH* out) {
    if (!out) return fail(ERROR_INVALID_PARAMETER);
    *out = 0;
    ProvImpl* p = provOf(h);
    if (!p) return FALSE;
    if (hKey || flags) return fail(hKey ? NTE_BAD_KEY : NTE_BAD_FLAGS);
    const EVP_MD* md = mdOf(alg);
    if (!md) return fail(NTE_BAD_ALGID);
    bool big = alg == CALG_SHA_256 || alg == CALG_SHA_384 || alg == CALG_SHA_512;
    // The container flag switches off SHA-384 and SHA-512 along with SHA-256. Verification
    // contexts and tokens are not subject to it.
    if (big && !p->verify && !p->token && containerFlag(p->cid, "noSha256")) return fail(NTE_BAD_ALGID);
    auto* hi = new HashImpl();
    hi->ctx = EVP_MD_CTX_new();
    // The provider reference is taken only after this succeeds, so the failure path has nothing to
    // release but the hash object.
    if (!hi->ctx || !EVP_DigestInit_ex(hi->ctx, md, nullptr)) {
        delete hi;
        return fail(NTE_NO_MEMORY);
    }
    hi->prov = h;
    addRef(h);
    hi->alg = alg;
    hi->md = md;
    registerHandle(hi, Kind::Hash);
    *out = reinterpret_cast<HCRYPTHASH>(hi);
    return TRUE;
}

extern "C" BOOL CryptHashData(HCRYPTHASH h, const BYTE* pb, DWORD len, DWORD) {
    HashImpl* hi = hashOf(h);
    if (!hi) return FALSE;
    // Once the value has been read, signed, verified or set, the digest is closed and more data
    // cannot change it.
    if (hi->done) return fail(NTE_BAD_HASH_STATE);
    if (len && !pb) return fail(ERROR_INVALID_PARAMETER);
    return EVP_DigestUpdate(hi->ctx, pb, len) ? TRUE : fail(NTE_FAIL);
}

extern "C" BOOL CryptGetHashParam(HCRYPTHASH h, DWORD param, BYTE* pb, DWORD* pcb, DWORD) {
    HashImpl* hi = hashOf(h);
    if (!hi) return FALSE;
    switch (param) {
    case HP_ALGID:
        return copyDword(hi->alg, pb, pcb);
    case HP_HASHSIZE:
        return copyDword(static_cast<DWORD>(EVP_MD_get_size(hi->md)), pb, pcb);
    case HP_HASHVAL:
        if (!pcb) return fail(ERROR_INVALID_PARAMETER);
        // Asking for the size leaves the hash open, so data can still be added afterwards. Asking
        // for the value closes it; if the buffer is then too small, the kept value serves the
        // retry.
        if (!pb) {
            *pcb = static_cast<DWORD>(EVP_MD_get_size(hi->md));
            return TRUE;
        }
        if (!finishHash(hi)) return fail(NTE_FAIL);
        return copyBytes(hi->value, pb, pcb);
    default:
        return fail(NTE_BAD_TYPE);
    }
}

extern "C" BOOL CryptSetHashParam(HCRYPTHASH h, DWORD param, const BYTE* pb, DWORD) {
    HashImpl* hi = hashOf(h);
    if (!hi) return FALSE;
    if (param != HP_HASHVAL) return fail(NTE_BAD_TYPE);
    if (!pb) return fail(ERROR_INVALID_PARAMETER);
    // The length comes from the hash algorithm, not from the caller: pb must hold 32 bytes for
    // SHA-256, for example.
    hi->value.assign(reinterpret_cast<const char*>(pb), static_cast<size_t>(EVP_MD_get_size(hi->md)));
    // Makes finishHash skip the digest, so a value computed elsewhere is signed or verified as
    // given.
    hi->done = true;
    return TRUE;
}

extern "C" BOOL CryptSignHashW(HCRYPTHASH h, DWORD spec, LPCWSTR desc, DWORD flags, BYTE* pb, DWORD* pcb) {
    HashImpl* hi = hashOf(h);
    if (!hi) return FALSE;
    if (!pcb) return fail(ERROR_INVALID_PARAMETER);
    if (desc && *desc) return fail(NTE_BAD_FLAGS);  // descriptions are not supported
    if (flags & ~CRYPT_NOHASHOID) return fail(NTE_BAD_FLAGS);
    ProvImpl* p = provOf(hi->prov);
    if (!p) return FALSE;
    EVP_PKEY* key = provKey(p, spec);
    if (!key) return FALSE;
    if (!EVP_PKEY_is_a(key, "RSA")) {
        EVP_PKEY_free(key);
        return fail(NTE_BAD_KEY);
    }
    // An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key.
    DWORD size = static_cast<DWORD>(EVP_PKEY_get_size(key));
    // Size queries and short buffers return before the fault check and before the hash is closed.
    // A caller using the two-call pattern therefore meets a "sign" fault only on the real call,
    // and may still add data after the query.
    if (!pb || *pcb < size) {
        EVP_PKEY_free(key);
        *pcb = size;
        return pb ? fail(ERROR_MORE_DATA) : TRUE;
    }
    if (!p->verify && !p->token) {
        if (DWORD f = containerTakeFault(p->cid, "sign")) {
            EVP_PKEY_free(key);
            return fail(f);
        }
    }
    if (!finishHash(hi)) {
        EVP_PKEY_free(key);
        return fail(NTE_FAIL);
    }
    std::string sig;
    DWORD r = 0;
    if (p->token) {
        // The token is handed the finished DigestInfo, or the bare digest under CRYPT_NOHASHOID.
        // The software path passes the digest type to rsaSignDigest instead, with null for the
        // bare digest.
        std::string tbs = hi->value;
        if (!(flags & CRYPT_NOHASHOID) && !digestInfo(hi->md, hi->value, tbs)) r = NTE_BAD_HASH;
        if (!r) r = p->token->sign(spec, tbs, sig);
    } else {
        r = rsaSignDigest(key, (flags & CRYPT_NOHASHOID) ? nullptr : hi->md, hi->value, sig);
    }
    EVP_PKEY_free(key);
    if (r) return fail(r);
    // CryptoAPI gives the signature least significant byte first.
    std::reverse(sig.begin(), sig.end());
    return copyBytes(sig, pb, pcb);
}

// A non-empty description is refused here, so the wide version can be called with null and no text
// needs converting.
extern "C" BOOL CryptSignHashA(HCRYPTHASH h, DWORD spec, LPCSTR desc, DWORD flags, BYTE* pb, DWORD* pcb) {
    if (desc && *desc) return fail(NTE_BAD_FLAGS);
    return CryptSignHashW(h, spec, nullptr, flags, pb, pcb);
}

extern "C" BOOL CryptVerifySignatureW(HCRYPTHASH h, const BYTE* sig, DWORD len, HCRYPTKEY hKey, LPCWSTR, DWORD flags) {
    HashImpl* hi = hashOf(h);
    if (!hi) return FALSE;
    KeyImpl* k = keyOf(hKey);
    if (!k) return FALSE;
    if (!sig || !len) return fail(NTE_BAD_SIGNATURE);
    // Verifying closes the hash just as signing does.
    if (!finishHash(hi)) return fail(NTE_FAIL);
    // CryptoAPI signatures arrive least significant byte first and OpenSSL expects the opposite,
    // so a reversed copy is checked and the caller's buffer stays unchanged.
    std::string be(reinterpret_cast<const char*>(sig), len);
    std::reverse(be.begin(), be.end());
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(k->pkey, nullptr);
    // Without CRYPT_NOHASHOID the hash algorithm is part of what must match. With it no digest
    // type is set, and the recovered content is compared with the bare hash value.
    bool ok = pc && EVP_PKEY_verify_init(pc) > 0 && EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) > 0 &&
              ((flags & CRYPT_NOHASHOID) || EVP_PKEY_CTX_set_signature_md(pc, hi->md) > 0) &&
              EVP_PKEY_verify(pc, reinterpret_cast<const unsigned char*>(be.data()), be.size(),
                              reinterpret_cast<const unsigned char*>(hi->value.data()), hi->value.size()) == 1;
    EVP_PKEY_CTX_free(pc);
    return ok ? TRUE : fail(NTE_BAD_SIGNATURE);
}

// Same order as for keys: unregister, give back the provider reference, then free the object that
// names it.
extern "C" BOOL CryptDestroyHash(HCRYPTHASH h) {
    HashImpl* hi = hashOf(h);
    if (!hi) return FALSE;
    unregisterHandle(hi);
    CryptReleaseContext(hi->prov, 0);
    delete hi;
    return TRUE;
}

// ---- helpers for tests and the demo ---------------------------------------------------

DWORD QXWin_ImportCertWithKey(const std::string& store, const std::string& certDer, const std::string& keyPem,
                              const std::wstring& containerName, const std::wstring& providerName, DWORD keySpec,
                              DWORD provType) {
    auto data = parseCert(reinterpret_cast<const BYTE*>(certDer.data()), certDer.size());
    if (!data) return CRYPT_E_ASN1_BADTAG;
    // A token's keys come into it through the token.
    if (!keyPem.empty() && isTokenProvider(providerName)) return NTE_NOT_SUPPORTED;
    if (!keyPem.empty()) {
        if (containerName.empty() || (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE)) return E_INVALIDARG;
        BIO* b = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
        EVP_PKEY* key = b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(b);
        if (!key) return NTE_BAD_DATA;
        EVP_PKEY* pub = X509_get0_pubkey(data->x509);
        // The pair is compared before anything is written, so a mismatched key leaves neither
        // container nor certificate behind.
        if (!pub || EVP_PKEY_eq(pub, key) != 1) {
            EVP_PKEY_free(key);
            return NTE_BAD_PUBLIC_KEY;
        }
        ContainerId cid{containerName, providerName};
        // The second existence check covers a container that appeared between the first check and
        // the failed create; the import then goes on with it.
        if (!containerExists(cid) && !containerCreate(cid, provType) && !containerExists(cid)) {
            EVP_PKEY_free(key);
            return NTE_FAIL;
        }
        // The key is stored before the certificate is added, so the certificate does not enter the
        // store pointing at a missing key. If a later step fails, the key stays in its container.
        bool ok = containerStoreKey(cid, keySpec, key);
        EVP_PKEY_free(key);
        if (!ok) return NTE_FAIL;
    }
    HCERTSTORE st = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store.c_str());
    if (!st) return GetLastError();
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(certDer.data()),
                                                      static_cast<DWORD>(certDer.size()));
    // The error is saved in rc at once, and each later step runs only while rc is 0, so the first
    // failure is returned after the cleanup.
    DWORD rc = ctx ? 0 : GetLastError();
    if (!rc && !keyPem.empty()) {
        // CRYPT_KEY_PROV_INFO takes pointers to non-const text, hence the writable copies, which
        // must live until the property has been set.
        std::wstring c = containerName, p = providerName;
        CRYPT_KEY_PROV_INFO info{&c[0], &p[0], provType, 0, 0, nullptr, keySpec};
        if (!CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) rc = GetLastError();
    }
    if (!rc && !CertAddCertificateContextToStore(st, ctx, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) rc = GetLastError();
    CertFreeCertificateContext(ctx);
    CertCloseStore(st, 0);
    return rc;
}

// For software containers only by its check: the container must already exist, and the PIN set
// here is the one CryptSetProvParam compares against.
DWORD QXWin_SetContainerPin(const std::wstring& containerName, const std::wstring& providerName, const std::string& pin) {
    ContainerId cid{containerName, providerName};
    if (!containerExists(cid)) return NTE_BAD_KEYSET;
    return containerSetPin(cid, pin) ? 0 : NTE_FAIL;
}

// The faults set here are what key acquisition and signing pick up under the names "acquire" and
// "sign". Text that cannot be applied gives E_INVALIDARG.
DWORD QXWin_SetContainerFaults(const std::wstring& containerName, const std::wstring& providerName,
                               const std::string& faultsJson) {
    ContainerId cid{containerName, providerName};
    if (!containerExists(cid)) return NTE_BAD_KEYSET;
    return containerSetFaults(cid, faultsJson) ? 0 : E_INVALIDARG;
}

bool QXWin_ContainerExists(const std::wstring& containerName, const std::wstring& providerName) {
    ContainerId cid{containerName, providerName};
    // A token container is probed by opening it by name, with no public key or key spec to match;
    // t closes the probe when it goes out of scope.
    if (isTokenProvider(providerName)) {
        std::shared_ptr<TokenContainer> t;
        return TokenContainer::open(cid, nullptr, 0, t) == 0;
    }
    return containerExists(cid);
}
