// Session keys and block ciphers (SM4), digests (SM3 with the Z value, SHA-1, SHA-256),
// MACs, and the release of handles.
#include "SoftSkfInternal.h"

namespace softskf {

namespace {

// Lets a unique_ptr free the context, so the early returns in startCipher and cipherStep need no
// cleanup of their own.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Begins an operation on a key whose mutex the caller holds. Everything is checked and set up in a
// new context first, so a failed start leaves an operation already running on the key as it was.
ULONG startCipher(KeyObj& k, const BLOCKCIPHERPARAM& p, bool enc) {
    const EVP_CIPHER* cipher = sm4Cipher(k.alg);
    if (!cipher) return SAR_NOTSUPPORTYETERR;
    if (p.PaddingType != SKF_NO_PADDING && p.PaddingType != SKF_PKCS5_PADDING) return SAR_INVALIDPARAMERR;
    // The IV stays all zero when the caller gives none. For ECB the IV fields are neither checked
    // nor used.
    uint8_t iv[16] = {0};
    if (k.alg != SGD_SM4_ECB) {
        if (p.IVLen != 0 && p.IVLen != 16) return SAR_INVALIDPARAMERR;
        if (p.IVLen) std::memcpy(iv, p.IV, 16);
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k.key.data(), k.alg == SGD_SM4_ECB ? nullptr : iv,
                                  enc ? 1 : 0) != 1)
        return SAR_FAIL;
    bool block = k.alg == SGD_SM4_ECB || k.alg == SGD_SM4_CBC;
    // Only ECB and CBC need whole blocks. CFB and OFB give as many bytes as they take, so a
    // padding request for them is accepted but has no effect.
    k.padding = block && p.PaddingType == SKF_PKCS5_PADDING;
    EVP_CIPHER_CTX_set_padding(ctx.get(), k.padding ? 1 : 0);
    // The old context is freed only now that the new one is ready; starting again in the middle of
    // an operation drops what was fed so far.
    if (k.ctx) EVP_CIPHER_CTX_free(k.ctx);
    k.ctx = ctx.release();
    // 1 stands for encryption and 2 for decryption, the values cipherStep compares with its op
    // argument; 0 means that nothing is running.
    k.op = enc ? 1 : 2;
    return SAR_OK;
}

// The key bytes and algorithm remain, so the same handle can start another operation with a new
// init call.
void endCipher(KeyObj& k) {
    if (k.ctx) EVP_CIPHER_CTX_free(k.ctx);
    k.ctx = nullptr;
    k.op = 0;
}

// One step of a running operation, tried on a copy of the context so that a length query
// or a too small buffer leaves the operation where it was. mode: 0 single, 1 update,
// 2 final.
ULONG cipherStep(KeyObj& k, int op, int mode, const BYTE* in, ULONG inLen, BYTE* out, ULONG* outLen) {
    if (!outLen || (inLen && !in)) return SAR_INVALIDPARAMERR;
    // Catches a step without an init, a decrypt step after an encrypt init, and a step after the
    // operation has ended.
    if (k.op != op || !k.ctx) return SAR_NOTINITIALIZEERR;
    CipherCtx trial(EVP_CIPHER_CTX_new());
    if (!trial || EVP_CIPHER_CTX_copy(trial.get(), k.ctx) != 1) return SAR_FAIL;
    // Up to 15 bytes may be held from earlier updates, and the final step can add a block. With 15
    // held and 17 more, encryption with padding gives 32 + 16 = 48 bytes, within the 49 reserved.
    SecBytes buf(static_cast<size_t>(inLen) + 32);
    int l1 = 0, l2 = 0;
    if (mode != 2 && inLen && EVP_CipherUpdate(trial.get(), buf.data(), &l1, in, static_cast<int>(inLen)) != 1)
        return SAR_FAIL;
    // A single call does both the update and the final, an update skips the final, and a final
    // skips the update. For decryption with padding, a wrong total length and bad padding bytes
    // give the same code.
    if (mode != 1 && EVP_CipherFinal_ex(trial.get(), buf.data() + l1, &l2) != 1) {
        if (op == 2 && k.padding) return SAR_DECRYPTPADERR;
        return SAR_INDATALENERR;   // no padding and not a whole number of blocks
    }
    size_t n = static_cast<size_t>(l1 + l2);
    // The trial has really been run, so the length is exact and not an upper bound: encrypting 20
    // bytes in one call with PKCS5 padding gives 32.
    if (!out) {
        *outLen = static_cast<ULONG>(n);
        return SAR_OK;
    }
    // The key's own context has not moved, so the caller can repeat the call with the same input
    // and a larger buffer.
    if (*outLen < n) {
        *outLen = static_cast<ULONG>(n);
        return SAR_BUFFER_TOO_SMALL;
    }
    // The result was built in buf after all input was read, so the caller may use one buffer for
    // both input and output.
    if (n) std::memcpy(out, buf.data(), n);
    *outLen = static_cast<ULONG>(n);
    // Only here does the operation move forward: an update swaps in the advanced copy, while a
    // single or final step ends it. The earlier error returns leave it open.
    if (mode == 1) {
        EVP_CIPHER_CTX_free(k.ctx);
        k.ctx = trial.release();
    } else {
        endCipher(k);
    }
    return SAR_OK;
}

// Gives null for an unknown handle and for one of another type. The shared pointer keeps the key
// alive during a call even if another thread closes its handle.
std::shared_ptr<KeyObj> keyOf(HANDLE h) { return findAs<KeyObj>(h, HType::Key); }

// A null result means the algorithm is not a supported digest; SKF_DigestInit turns it into
// SAR_NOTSUPPORTYETERR.
const EVP_MD* mdOf(ULONG alg) {
    switch (alg) {
    case SGD_SM3: return EVP_sm3();
    case SGD_SHA1: return EVP_sha1();
    case SGD_SHA256: return EVP_sha256();
    default: return nullptr;
    }
}

// The caller must hold the object's mutex and must already have checked done. A length query or a
// short buffer returns before the digest is finished, so the call can be repeated.
ULONG hashFinal(HashObj& h, BYTE* out, ULONG* outLen) {
    if (!outLen) return SAR_INVALIDPARAMERR;
    ULONG n = static_cast<ULONG>(h.mdLen);
    if (!out) {
        *outLen = n;
        return SAR_OK;
    }
    if (*outLen < n) {
        *outLen = n;
        return SAR_BUFFER_TOO_SMALL;
    }
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(h.ctx, out, &len) != 1) return SAR_HASHERR;
    // A finished digest context cannot take more data; this flag makes later update and final
    // calls on the handle fail.
    h.done = true;
    *outLen = len;
    return SAR_OK;
}

// CBC-MAC: the last cipher block of SM4-CBC over the (padded) data.
ULONG macFeed(MacObj& m, const BYTE* in, ULONG n) {
    if (n && !in) return SAR_INVALIDPARAMERR;
    if (m.done) return SAR_NOTINITIALIZEERR;
    // New bytes join those left from the last call. With 10 bytes and then 25, the second call
    // holds 35, encrypts 32 and keeps 3, so fewer than 16 bytes are pending after each successful
    // call.
    m.pending.insert(m.pending.end(), in, in + n);
    size_t whole = m.pending.size() / 16 * 16;
    if (whole) {
        SecBytes out(whole);
        int l = 0;
        if (EVP_EncryptUpdate(m.ctx, out.data(), &l, m.pending.data(), static_cast<int>(whole)) != 1) return SAR_FAIL;
        m.pending.erase(m.pending.begin(), m.pending.begin() + static_cast<long>(whole));
        // Only the newest cipher block matters for the result. The chaining between calls lives in
        // the context, so the earlier output can be thrown away.
        m.last.assign(out.end() - 16, out.end());
    }
    return SAR_OK;
}

// Both length answers come before any padding is fed, so asking for the size does not change the
// MAC.
ULONG macFinal(MacObj& m, BYTE* out, ULONG* outLen) {
    if (!outLen) return SAR_INVALIDPARAMERR;
    if (m.done) return SAR_NOTINITIALIZEERR;
    if (!out) {
        *outLen = 16;
        return SAR_OK;
    }
    if (*outLen < 16) {
        *outLen = 16;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (m.padding) {
        // The pad value equals the number of bytes added: 3 pending bytes get 13 bytes of value
        // 13. With nothing pending a whole block of 16 is added, so empty data also gives a MAC.
        uint8_t pad = static_cast<uint8_t>(16 - m.pending.size());
        SecBytes p(pad, pad);
        // Goes through macFeed, which refuses a finished object; done must therefore be set only
        // after this call.
        ULONG rv = macFeed(m, p.data(), pad);
        if (rv) return rv;
    }
    // Can only apply without padding: either a partial block is left, or no data was fed and there
    // is no last block. The object is not marked done, so the caller may still add the missing
    // bytes.
    if (!m.pending.empty() || m.last.size() != 16) return SAR_INDATALENERR;
    std::memcpy(out, m.last.data(), 16);
    *outLen = 16;
    m.done = true;
    return SAR_OK;
}

}  // namespace

// The algorithms a key handle may be made for; anything else is refused when the key is set,
// before a handle exists.
bool symmAlgOk(ULONG alg) {
    return alg == SGD_SM4_ECB || alg == SGD_SM4_CBC || alg == SGD_SM4_CFB || alg == SGD_SM4_OFB || alg == SGD_SM4_MAC;
}

// Takes over the key bytes by move and keeps a shared pointer to the device object, which
// therefore lives at least as long as the key object, even after the device handle is dropped.
HANDLE makeSessionKey(const std::shared_ptr<DevObj>& dev, ULONG alg, SecBytes key) {
    auto k = std::make_shared<KeyObj>();
    k->dev = dev;
    k->alg = alg;
    k->key = std::move(key);
    return registerObj(k);
}

}  // namespace softskf

using namespace softskf;

// ---------------------------------------------------------------------------------------
// Keys and block ciphers

SOFTSKF_EXPORT ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, const BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_SetSymmKey");
        t.arg("alg", ulAlgID);
        if (t.fault()) return t.fault();
        auto dev = findAs<DevObj>(hDev, HType::Dev);
        if (!dev) return t.ret(SAR_INVALIDHANDLEERR);
        if (!pbKey || !phKey) return t.ret(SAR_INVALIDPARAMERR);
        // There is no key length argument: pbKey must point to at least 16 bytes, the SM4 key
        // size, whichever mode is chosen.
        if (!symmAlgOk(ulAlgID)) return t.ret(SAR_NOTSUPPORTYETERR);
        // The device is checked when the key is made; the cipher calls below work from the key
        // object and do not repeat it.
        ULONG rv = checkDev(*dev);
        if (rv) return t.ret(rv);
        *phKey = makeSessionKey(dev, ulAlgID, secFrom(pbKey, 16));
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_EncryptInit");
        t.arg("ivLen", EncryptParam.IVLen).arg("padding", EncryptParam.PaddingType).arg("feedBits", EncryptParam.FeedBitLen);
        if (t.fault()) return t.fault();
        auto k = keyOf(hKey);
        if (!k) return t.ret(SAR_INVALIDHANDLEERR);
        // One mutex for each key makes an init or a step whole: two threads on the same handle
        // take turns, while different keys do not hold each other up.
        std::lock_guard<std::mutex> g(k->mu);
        return t.ret(startCipher(*k, EncryptParam, true));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_Encrypt(HANDLE hKey, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                        ULONG* pulEncryptedLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_Encrypt");
        t.arg("len", ulDataLen).arg("out", pbEncryptedData ? 1 : 0).arg("outLen", pulEncryptedLen ? *pulEncryptedLen : 0);
        if (t.fault()) return t.fault();
        auto k = keyOf(hKey);
        if (!k) return t.ret(SAR_INVALIDHANDLEERR);
        std::lock_guard<std::mutex> g(k->mu);
        // Mode 0 feeds the data and finishes on the running context, so after earlier updates it
        // acts as their last step. Another message needs a new init.
        return t.ret(cipherStep(*k, 1, 0, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                              ULONG* pulEncryptedLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_EncryptUpdate");
        t.arg("len", ulDataLen);
        if (t.fault()) return t.fault();
        auto k = keyOf(hKey);
        if (!k) return t.ret(SAR_INVALIDHANDLEERR);
        std::lock_guard<std::mutex> g(k->mu);
        // Whole blocks come out and the rest is held: 20 bytes in CBC mode give 16 now, and 4 wait
        // for the next call.
        return t.ret(cipherStep(*k, 1, 1, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_EncryptFinal");
        if (t.fault()) return t.fault();
        auto k = keyOf(hKey);
        if (!k) return t.ret(SAR_INVALIDHANDLEERR);
        std::lock_guard<std::mutex> g(k->mu);
        // No input: this gives out the held bytes with their padding. Without padding in a block
        // mode, held bytes make it fail with SAR_INDATALENERR.
        return t.ret(cipherStep(*k, 1, 2, nullptr, 0, pbEncryptedData, pulEncryptedDataLen));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_DecryptInit");
        t.arg("ivLen", DecryptParam.IVLen).arg("padding", DecryptParam.PaddingType).arg("feedBits", DecryptParam.FeedBitLen);
        if (t.fault()) return t.fault();
        auto k = keyOf(hKey);
        if (!k) return t.ret(SAR_INVALIDHANDLEERR);
        std::lock_guard<std::mutex> g(k->mu);
        // A key runs one operation at a time, so a successful decrypt init ends an encryption
        // still open on the same handle.
        return t.ret(startCipher(*k, DecryptParam, false));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_Decrypt(HANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                        ULONG* pulDataLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_Decrypt");
        t.arg("len", ulEncryptedLen).arg("outLen", pulDataLen ? *pulDataLen : 0);
        if (t.fault()) return t.fault();
        auto k = keyOf(hKey);
        if (!k) return t.ret(SAR_INVALIDHANDLEERR);
        std::lock_guard<std::mutex> g(k->mu);
        // A length query decrypts for real and so reports the size without the padding; it also
        // returns a padding error where there is one.
        return t.ret(cipherStep(*k, 2, 0, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                              BYTE* pbData, ULONG* pulDataLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_DecryptUpdate");
        t.arg("len", ulEncryptedLen);
        if (t.fault()) return t.fault();
        auto k = keyOf(hKey);
        if (!k) return t.ret(SAR_INVALIDHANDLEERR);
        std::lock_guard<std::mutex> g(k->mu);
        // With padding on, the last whole block is held back, as it may contain the padding: 32
        // bytes fed at the start give 16 now, and the other 16 wait for the final step.
        return t.ret(cipherStep(*k, 2, 1, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_DecryptFinal");
        if (t.fault()) return t.fault();
        auto k = keyOf(hKey);
        if (!k) return t.ret(SAR_INVALIDHANDLEERR);
        std::lock_guard<std::mutex> g(k->mu);
        // Removes the padding from the block held back, so with padding on it gives 0 to 15 bytes.
        // A padding error leaves the operation open.
        return t.ret(cipherStep(*k, 2, 2, nullptr, 0, pbDecryptedData, pulDecryptedDataLen));
    });
}

// ---------------------------------------------------------------------------------------
// Digests

SOFTSKF_EXPORT ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey,
                                           const BYTE* pucID, ULONG ulIDLen, HANDLE* phHash) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_DigestInit");
        t.arg("alg", ulAlgID).arg("pubKey", pPubKey ? 1 : 0).arg("idLen", ulIDLen);
        // The ID comes with a length and no terminator, so a terminated copy is made for the
        // trace. IDs over 64 bytes are not traced.
        if (pucID && ulIDLen && ulIDLen <= 64) t.arg("id", std::string(reinterpret_cast<const char*>(pucID), ulIDLen).c_str());
        if (t.fault()) return t.fault();
        auto dev = findAs<DevObj>(hDev, HType::Dev);
        if (!dev) return t.ret(SAR_INVALIDHANDLEERR);
        if (!phHash || (ulIDLen && !pucID)) return t.ret(SAR_INVALIDPARAMERR);
        const EVP_MD* md = mdOf(ulAlgID);
        if (!md) return t.ret(SAR_NOTSUPPORTYETERR);
        ULONG rv = checkDev(*dev);
        if (rv) return t.ret(rv);
        auto h = std::make_shared<HashObj>();
        h->ctx = EVP_MD_CTX_new();
        h->mdLen = static_cast<size_t>(EVP_MD_get_size(md));
        if (!h->ctx || EVP_DigestInit_ex(h->ctx, md, nullptr) != 1) return t.ret(SAR_HASHOBJERR);
        // The key and ID matter only for SM3. Without a key the handle gives the plain digest of
        // the data, and for the SHA algorithms both are ignored.
        if (ulAlgID == SGD_SM3 && pPubKey) {
            // With a signer's key the digest starts with its Z value (GM/T 0009); no ID
            // given means the default one.
            Bytes xy;
            if (!sm2BlobToPub(pPubKey, xy)) return t.ret(SAR_INVALIDPARAMERR);
            const uint8_t* id = pucID;
            size_t idLen = ulIDLen;
            if (!id || !idLen) {
                id = reinterpret_cast<const uint8_t*>(SKF_DEFAULT_USER_ID);
                idLen = SKF_DEFAULT_USER_ID_LEN;
            }
            if (idLen > 8191 / 8) return t.ret(SAR_INVALIDPARAMERR);
            uint8_t z[32];
            // The 32 bytes of Z go in before the handle is given out, so all data the caller feeds
            // comes after them.
            if (!sm2Z(xy, id, idLen, z) || EVP_DigestUpdate(h->ctx, z, 32) != 1) return t.ret(SAR_HASHERR);
        }
        *phHash = registerObj(h);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_Digest(HANDLE hHash, const BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                                       ULONG* pulHashLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_Digest");
        t.arg("len", ulDataLen).arg("outLen", pulHashLen ? *pulHashLen : 0);
        if (t.fault()) return t.fault();
        auto h = findAs<HashObj>(hHash, HType::Hash);
        if (!h) return t.ret(SAR_INVALIDHANDLEERR);
        if (!pulHashLen || (ulDataLen && !pbData)) return t.ret(SAR_INVALIDPARAMERR);
        // The check of done and the work that follows must happen under one lock; otherwise two
        // threads could both finish the same digest.
        std::lock_guard<std::mutex> g(h->mu);
        if (h->done) return t.ret(SAR_HASHOBJERR);
        // Size questions are answered before the data is hashed. If the data went in first, the
        // repeated call with a proper buffer would hash it twice.
        if (!pbHashData) {
            *pulHashLen = static_cast<ULONG>(h->mdLen);
            return t.ret(SAR_OK);
        }
        if (*pulHashLen < h->mdLen) {
            *pulHashLen = static_cast<ULONG>(h->mdLen);
            return t.ret(SAR_BUFFER_TOO_SMALL);
        }
        // The data is added to whatever earlier updates fed, and then the digest is finished, so
        // this call can also close a series of updates.
        if (ulDataLen && EVP_DigestUpdate(h->ctx, pbData, ulDataLen) != 1) return t.ret(SAR_HASHERR);
        return t.ret(hashFinal(*h, pbHashData, pulHashLen));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, const BYTE* pbData, ULONG ulDataLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_DigestUpdate");
        t.arg("len", ulDataLen);
        if (t.fault()) return t.fault();
        auto h = findAs<HashObj>(hHash, HType::Hash);
        if (!h) return t.ret(SAR_INVALIDHANDLEERR);
        if (ulDataLen && !pbData) return t.ret(SAR_INVALIDPARAMERR);
        std::lock_guard<std::mutex> g(h->mu);
        if (h->done) return t.ret(SAR_HASHOBJERR);
        // An empty update is accepted and changes nothing, with or without a data pointer.
        if (ulDataLen && EVP_DigestUpdate(h->ctx, pbData, ulDataLen) != 1) return t.ret(SAR_HASHERR);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_DigestFinal");
        t.arg("outLen", pulHashLen ? *pulHashLen : 0);
        if (t.fault()) return t.fault();
        auto h = findAs<HashObj>(hHash, HType::Hash);
        if (!h) return t.ret(SAR_INVALIDHANDLEERR);
        std::lock_guard<std::mutex> g(h->mu);
        // Checked here because hashFinal does not look at done itself.
        if (h->done) return t.ret(SAR_HASHOBJERR);
        return t.ret(hashFinal(*h, pHashData, pulHashLen));
    });
}

// ---------------------------------------------------------------------------------------
// MACs

SOFTSKF_EXPORT ULONG DEVAPI SKF_MacInit(HANDLE hKey, const BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_MacInit");
        if (t.fault()) return t.fault();
        auto k = keyOf(hKey);
        if (!k) return t.ret(SAR_INVALIDHANDLEERR);
        if (!pMacParam || !phMac) return t.ret(SAR_INVALIDPARAMERR);
        if (pMacParam->IVLen != 0 && pMacParam->IVLen != 16) return t.ret(SAR_INVALIDPARAMERR);
        if (pMacParam->PaddingType != SKF_NO_PADDING && pMacParam->PaddingType != SKF_PKCS5_PADDING)
            return t.ret(SAR_INVALIDPARAMERR);
        // Protects the key while its bytes are read. The MAC gets a context of its own, so it
        // neither disturbs a cipher operation running on the key nor depends on the key staying
        // open.
        std::lock_guard<std::mutex> g(k->mu);
        uint8_t iv[16] = {0};
        if (pMacParam->IVLen) std::memcpy(iv, pMacParam->IV, 16);
        auto m = std::make_shared<MacObj>();
        m->ctx = EVP_CIPHER_CTX_new();
        // SM4-CBC is used whatever algorithm the key was made for, since the MAC is the last block
        // of that mode.
        if (!m->ctx || EVP_EncryptInit_ex(m->ctx, EVP_sm4_cbc(), nullptr, k->key.data(), iv) != 1)
            return t.ret(SAR_FAIL);
        // The context is given only whole blocks; macFinal adds any padding itself.
        EVP_CIPHER_CTX_set_padding(m->ctx, 0);
        m->padding = pMacParam->PaddingType == SKF_PKCS5_PADDING;
        *phMac = registerObj(m);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_Mac(HANDLE hMac, const BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_Mac");
        t.arg("len", ulDataLen);
        if (t.fault()) return t.fault();
        auto m = findAs<MacObj>(hMac, HType::Mac);
        if (!m) return t.ret(SAR_INVALIDHANDLEERR);
        if (!pulMacLen) return t.ret(SAR_INVALIDPARAMERR);
        std::lock_guard<std::mutex> g(m->mu);
        // The query and the short buffer are handled before macFeed, which would otherwise take in
        // the data and add it again on the repeated call.
        if (!pbMacData) {
            *pulMacLen = 16;
            return t.ret(SAR_OK);
        }
        if (*pulMacLen < 16) {
            *pulMacLen = 16;
            return t.ret(SAR_BUFFER_TOO_SMALL);
        }
        ULONG rv = macFeed(*m, pbData, ulDataLen);
        if (rv) return t.ret(rv);
        // Finishes the object together with anything fed by earlier updates; after success it
        // takes no more data, and a new MAC needs a new SKF_MacInit.
        return t.ret(macFinal(*m, pbMacData, pulMacLen));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, const BYTE* pbData, ULONG ulDataLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_MacUpdate");
        t.arg("len", ulDataLen);
        if (t.fault()) return t.fault();
        auto m = findAs<MacObj>(hMac, HType::Mac);
        if (!m) return t.ret(SAR_INVALIDHANDLEERR);
        std::lock_guard<std::mutex> g(m->mu);
        // Gives no output; macFeed keeps the last cipher block and the unfinished tail for the
        // final call.
        return t.ret(macFeed(*m, pbData, ulDataLen));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_MacFinal");
        if (t.fault()) return t.fault();
        auto m = findAs<MacObj>(hMac, HType::Mac);
        if (!m) return t.ret(SAR_INVALIDHANDLEERR);
        std::lock_guard<std::mutex> g(m->mu);
        return t.ret(macFinal(*m, pbMacData, pulMacDataLen));
    });
}

// ---------------------------------------------------------------------------------------
// Handles

SOFTSKF_EXPORT ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_CloseHandle");
        if (t.fault()) return t.fault();
        std::shared_ptr<Obj> o = findObj(hHandle);
        if (!o) return t.ret(SAR_INVALIDHANDLEERR);
        t.arg("type", static_cast<uint64_t>(o->type));
        // Any handle may be released here; a device or application handle is released as
        // SKF_DisConnectDev or SKF_CloseApplication would.
        if (o->type == HType::App) {
            // The cast relies on the type tag just tested; no run-time check is made.
            auto app = std::static_pointer_cast<AppObj>(o);
            std::lock_guard<std::mutex> g(app->mu);
            // Other threads may still hold this application object through a shared pointer, so
            // dropping the handle is not enough: the flag marks the object itself as closed.
            app->closed = true;
            logout(*app, true, true);
        }
        // Done after the application's mutex is released at the end of the block above. The local
        // pointer still holds the object, so it outlives this step.
        dropObj(hHandle);
        return t.ret(SAR_OK);
    });
}
