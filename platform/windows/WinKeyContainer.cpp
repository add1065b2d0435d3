// Key containers under <data root>stores/keys/: one metadata file per container, one PEM file
// per key. File names come from a hash of the provider and container names only.
#include <algorithm>
#include <cstring>
#include <functional>

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "QXUtils.h"
#include "WinCryptInternal.h"

namespace qxwin {

namespace {

// Keeps keys, certificates, PINs and queued fault codes on disk for each pair of provider and
// container name. Readers take the store's read lock and writers its write lock. Storing a key,
// certificate or PIN looks the metadata up first, so it fails until containerCreate has written
// it. Changes to existing metadata run as callbacks inside updateMeta, while private keys go to
// files of their own. Loaded keys are handed out as OpenSSL objects, which rsaSignDigest can sign
// with.
const int kPinIterations = 20000;

std::string metaPath(const ContainerId& c) { return keysDir() + c.id() + ".json"; }
std::string keyPath(const ContainerId& c, DWORD spec) { return keysDir() + c.id() + "-" + std::to_string(spec) + ".pem"; }
// One lock serves the whole store, so a writer in one container also holds up readers of the
// others.
std::string lockPath() { return keysDir() + ".lock"; }

// A missing file, broken JSON and a record with other names all give false, and callers treat each
// as no such container.
bool readMeta(const ContainerId& c, Json::Value& out) {
    std::string text;
    if (!readFile(metaPath(c), text)) return false;
    if (!WRX_ParseJson(text, out) || !out.isObject()) return false;
    // A hash collision would show as other names.
    std::string cn, pn;
    WRX_GetJsonValue(out, "container", cn, "");
    WRX_GetJsonValue(out, "provider", pn, "");
    return cn == toUtf8(c.container) && pn == toUtf8(c.provider);
}

// Read-modify-write of the metadata under the containers' lock.
bool updateMeta(const ContainerId& c, const std::function<bool(Json::Value&)>& fn) {
    if (!makeDirs(keysDir())) return false;
    // The lock spans the read and the write; otherwise two processes could start from the same old
    // text and one change would be lost.
    FileLock lk(lockPath(), true);
    if (!lk.ok()) return false;
    Json::Value meta;
    if (!readMeta(c, meta)) return false;
    if (!fn(meta)) return false;
    return atomicWrite(metaPath(c), WRX_JsonWrite(meta));
}

// PBKDF2 with HMAC-SHA-256 gives 32 raw bytes, which may include zeros. An empty string means that
// the derivation failed.
std::string pinHash(const std::string& pin, const std::string& salt, int iter) {
    unsigned char out[32];
    if (!PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                           static_cast<int>(salt.size()), iter, EVP_sha256(), sizeof out, out))
        return std::string();
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

}  // namespace

std::string ContainerId::id() const {
    std::string key = toUtf8(provider);
    // The zero byte keeps the names apart: without it "ab" with "c" and "a" with "bc" would hash
    // the same text.
    key += '\0';
    key += toUtf8(container);
    return hexLower(sha256(key)).substr(0, 32);
}

bool containerExists(const ContainerId& c) {
    FileLock lk(lockPath(), false);
    Json::Value meta;
    return readMeta(c, meta);
}

bool containerCreate(const ContainerId& c, DWORD provType) {
    if (!makeDirs(keysDir())) return false;
    FileLock lk(lockPath(), true);
    if (!lk.ok()) return false;
    Json::Value meta;
    // Checked under the lock that also covers the write, so of two processes creating the same
    // container only one gets true.
    if (readMeta(c, meta)) return false;
    meta = Json::Value(Json::objectValue);
    meta["container"] = toUtf8(c.container);
    meta["provider"] = toUtf8(c.provider);
    meta["provType"] = provType;
    return atomicWrite(metaPath(c), WRX_JsonWrite(meta));
}

bool containerDelete(const ContainerId& c) {
    FileLock lk(lockPath(), true);
    Json::Value meta;
    if (!readMeta(c, meta)) return false;
    // Keys go first and the metadata last, so after an interruption the container is still found
    // and can be deleted again. Results are ignored here because a container may lack either key.
    removeFile(keyPath(c, AT_KEYEXCHANGE));
    removeFile(keyPath(c, AT_SIGNATURE));
    return removeFile(metaPath(c));
}

std::vector<std::wstring> containerList(const std::wstring& provider) {
    std::vector<std::wstring> out;
    FileLock lk(lockPath(), false);
    std::vector<std::string> files;
    if (DIR* d = opendir(keysDir().c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // 32 hex digits plus ".json" make 37 characters; key files and the lock file do not
            // match.
            if (n.size() == 37 && n.compare(32, 5, ".json") == 0 && isHex(n.substr(0, 32), 32)) files.push_back(n);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    std::string want = toUtf8(provider);
    for (const auto& f : files) {
        std::string text;
        Json::Value meta;
        if (!readFile(keysDir() + f, text) || !WRX_ParseJson(text, meta) || !meta.isObject()) continue;
        std::string cn, pn;
        WRX_GetJsonValue(meta, "container", cn, "");
        WRX_GetJsonValue(meta, "provider", pn, "");
        if (pn == want) out.push_back(toWide(cn));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The caller owns the returned key and releases it with EVP_PKEY_free. Null stands for an unknown
// spec, a missing container or key file, or PEM text that does not parse.
EVP_PKEY* containerLoadKey(const ContainerId& c, DWORD spec) {
    if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return nullptr;
    std::string pem;
    {
        FileLock lk(lockPath(), false);
        Json::Value meta;
        if (!readMeta(c, meta) || !readFile(keyPath(c, spec), pem)) return nullptr;
    }
    // The BIO reads from pem without copying it, so pem is wiped only after the BIO is freed.
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    OPENSSL_cleanse(&pem[0], pem.size());
    return k;
}

// Loads and parses the whole key, so a damaged PEM file counts as no key.
bool containerHasKey(const ContainerId& c, DWORD spec) {
    EVP_PKEY* k = containerLoadKey(c, spec);
    EVP_PKEY_free(k);
    return k != nullptr;
}

bool containerStoreKey(const ContainerId& c, DWORD spec, EVP_PKEY* key) {
    if (!key || (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE)) return false;
    BIO* b = BIO_new(BIO_s_mem());
    if (!b) return false;
    bool ok = PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    char* p = nullptr;
    // p points into the BIO's own buffer, so the text is copied before BIO_free.
    long n = BIO_get_mem_data(b, &p);
    std::string pem = ok && n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
    BIO_free(b);  // the memory BIO's buffer is cleared with it
    if (pem.empty()) return false;
    FileLock lk(lockPath(), true);
    Json::Value meta;
    // Looking the metadata up under the lock keeps a key file from being written for a container
    // deleted in the meantime.
    ok = lk.ok() && readMeta(c, meta) && atomicWrite(keyPath(c, spec), pem, 0600);
    OPENSSL_cleanse(&pem[0], pem.size());
    return ok;
}

bool containerGetCert(const ContainerId& c, DWORD spec, std::string& der) {
    FileLock lk(lockPath(), false);
    Json::Value meta;
    if (!readMeta(c, meta)) return false;
    const Json::Value& certs = meta["certs"];
    if (!certs.isObject()) return false;
    std::string b64;
    if (!WRX_GetJsonValue(certs, std::to_string(spec).c_str(), b64, "") || b64.empty()) return false;
    der = WRX_Base64Decode(b64);
    return !der.empty();
}

bool containerSetCert(const ContainerId& c, DWORD spec, const std::string& der) {
    return updateMeta(c, [&](Json::Value& meta) {
        // The first certificate creates the object; later ones replace their own spec's entry and
        // leave the other in place.
        if (!meta["certs"].isObject()) meta["certs"] = Json::Value(Json::objectValue);
        meta["certs"][std::to_string(spec)] = WRX_Base64Encode(der);
        return true;
    });
}

bool containerSetPin(const ContainerId& c, const std::string& pin) {
    return updateMeta(c, [&](Json::Value& meta) {
        // An empty PIN removes the record, after which containerCheckPin accepts any input.
        if (pin.empty()) {
            meta.removeMember("pin");
            return true;
        }
        std::string salt = WRX_GenRand(16);
        if (salt.size() != 16) {
            salt.resize(16);
            if (RAND_bytes(reinterpret_cast<unsigned char*>(&salt[0]), 16) != 1) return false;
        }
        std::string h = pinHash(pin, salt, kPinIterations);
        if (h.empty()) return false;
        Json::Value p(Json::objectValue);
        p["salt"] = WRX_Base64Encode(salt);
        p["hash"] = WRX_Base64Encode(h);
        // containerCheckPin uses this stored count, so changing kPinIterations affects only PINs
        // set afterwards.
        p["iter"] = kPinIterations;
        meta["pin"] = p;
        return true;
    });
}

DWORD containerCheckPin(const ContainerId& c, const std::string& pin) {
    Json::Value meta;
    {
        FileLock lk(lockPath(), false);
        if (!readMeta(c, meta)) return NTE_BAD_KEYSET;
    }
    const Json::Value& p = meta["pin"];
    if (!p.isObject()) return 0;
    std::string salt, hash;
    int iter = 0;
    WRX_GetJsonValue(p, "salt", salt, "");
    WRX_GetJsonValue(p, "hash", hash, "");
    WRX_GetJsonValue(p, "iter", iter, 0);
    salt = WRX_Base64Decode(salt);
    hash = WRX_Base64Decode(hash);
    // A damaged record counts as a wrong PIN, not as no PIN.
    if (iter <= 0 || hash.size() != 32) return SCARD_W_WRONG_CHV;
    std::string h = pinHash(pin, salt, iter);
    // The sizes are compared first because pinHash may return an empty string.
    return h.size() == hash.size() && CRYPTO_memcmp(h.data(), hash.data(), h.size()) == 0 ? 0 : SCARD_W_WRONG_CHV;
}

bool containerSetFaults(const ContainerId& c, const std::string& json) {
    Json::Value f;
    if (!json.empty() && (!WRX_ParseJson(json, f) || !f.isObject())) return false;
    return updateMeta(c, [&](Json::Value& meta) {
        if (json.empty()) meta.removeMember("faults");
        else meta["faults"] = f;
        return true;
    });
}

// Codes are used up in order: a list of [5, 7] gives 5, then 7, then 0 for no fault.
DWORD containerTakeFault(const ContainerId& c, const char* list) {
    {
        // Most containers have no faults: look before taking the write lock.
        FileLock lk(lockPath(), false);
        Json::Value meta;
        if (!readMeta(c, meta) || !meta["faults"].isObject() || !meta["faults"][list].isArray() ||
            meta["faults"][list].empty())
            return 0;
    }
    DWORD code = 0;
    updateMeta(c, [&](Json::Value& meta) {
        Json::Value& q = meta["faults"][list];
        // Checked again because another process may have taken the last entry between the two
        // locks.
        if (!q.isArray() || q.empty()) return false;
        const Json::Value& first = q[0];
        // Codes with the top bit set may be written either way: 4294967295 and -1 both give
        // 0xFFFFFFFF. An entry that is no integer is used up and gives 0.
        if (first.isUInt()) code = first.asUInt();
        else if (first.isInt()) code = static_cast<DWORD>(first.asInt());
        Json::Value rest(Json::arrayValue);
        for (Json::ArrayIndex i = 1; i < q.size(); ++i) rest.append(q[i]);
        q = rest;
        return true;
    });
    return code;
}

bool containerFlag(const ContainerId& c, const char* flag) {
    FileLock lk(lockPath(), false);
    Json::Value meta;
    if (!readMeta(c, meta)) return false;
    const Json::Value& f = meta["faults"];
    // Flags sit beside the lists but are not used up; only a JSON true counts.
    return f.isObject() && f[flag].isBool() && f[flag].asBool();
}

NKey* nkeyOf(NCRYPT_HANDLE h) {
    auto* k = reinterpret_cast<NKey*>(h);
    return k && k->magic == NKey::kMagic ? k : nullptr;
}

void nkeyFree(NKey* k) {
    if (!k) return;
    EVP_PKEY_free(k->pkey);
    k->magic = 0;
    delete k;
}

// With md, the padded block also names the hash, and the digest must have that hash's size, such
// as 32 bytes for SHA-256. With a null md the bytes are padded and signed as they are.
DWORD rsaSignDigest(EVP_PKEY* key, const EVP_MD* md, const std::string& digest, std::string& sig) {
    if (!key || !EVP_PKEY_is_a(key, "RSA")) return NTE_BAD_KEY;
    if (md && static_cast<size_t>(EVP_MD_get_size(md)) != digest.size()) return NTE_BAD_HASH;
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    bool ok = pc && EVP_PKEY_sign_init(pc) > 0 && EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) > 0 &&
              (!md || EVP_PKEY_CTX_set_signature_md(pc, md) > 0) &&
              EVP_PKEY_sign(pc, nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) > 0;
    if (ok) {
        // The first call only asked for the largest possible size; the second reports the real
        // length, which resize applies.
        sig.assign(len, '\0');
        ok = EVP_PKEY_sign(pc, reinterpret_cast<unsigned char*>(&sig[0]), &len,
                           reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) > 0;
        sig.resize(len);
    }
    EVP_PKEY_CTX_free(pc);
    return ok ? 0 : NTE_BAD_DATA;
}

}  // namespace qxwin

// Used by the ncrypt module as well: freeing a key it was given.
extern "C" SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE h) {
    qxwin::NKey* k = qxwin::nkeyOf(h);
    if (!k) return static_cast<SECURITY_STATUS>(NTE_INVALID_HANDLE);
    qxwin::nkeyFree(k);
    return 0;
}
