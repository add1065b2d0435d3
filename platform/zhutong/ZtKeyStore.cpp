/*
 * Keeps SM2 keys as files, one folder per key, and checks PINs, signs and decrypts with them.
 * CheckPin, SignData and Decrypt all go through OpenKeyLocked, which reads key.json, tries the PIN
 * on sign.key and writes the retry counter back; the cryptography then runs on the key in memory,
 * outside the lock. Provision validates its input before it replaces a folder and writes key.json
 * last, because the lookups take a folder without that file as no key. StoreLock orders counter
 * updates, provisioning and removal within one process.
 */
#include "ZtKeyStore.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "QXUtils.h"
#include "WinCom.h"

namespace zt {
namespace {

const char kSm2Id[] = "1234567812345678";
const size_t kBlobField = 64;      // ECC blob fields: 32-byte values right-aligned in 64 bytes
// 64 + 64 + 32 + 4 bytes: X at offset 0, Y at 64, HASH at 128, CipherLen at 160, and the cipher
// text from 164 on.
const size_t kCipherHeader = 164;  // X, Y, HASH, CipherLen of an ECCCIPHERBLOB
const int kDefaultRetry = 6;

// Key files and their retry counters change under this lock (one process).
std::mutex& StoreLock() {
    // Allocated once and not deleted, so the lock stays usable while static objects are being
    // destroyed at exit.
    static std::mutex* m = new std::mutex;
    return *m;
}

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

std::string KeysDir() { return StoreDir() + "keys/"; }
// Plain concatenation: an index from a caller must have passed ValidIndex first, or ".." would
// lead out of the keys folder.
std::string KeyDir(const std::string& index) { return KeysDir() + index + "/"; }

// A missing, empty or unparsable key.json and one that is not a JSON object all give false, which
// callers treat as no key.
bool ReadKeyInfo(const std::string& index, Json::Value& info) {
    std::string text = WRX_ReadAll(KeyDir(index) + "key.json");
    return !text.empty() && WRX_ParseJson(text, info) && info.isObject();
}

// Writes the whole object. To change one field, pass the object that ReadKeyInfo filled, or the
// serial and the other fields are lost.
bool WriteKeyInfo(const std::string& index, const Json::Value& info) {
    return WRX_WriteAll(KeyDir(index) + "key.json", WRX_JsonWrite(info));
}

// Borrows the PIN: the string must outlive the PEM read. A null pin is used for keys expected to
// be unencrypted.
struct Passphrase {
    const std::string* pin;
};

// Hands OpenSSL the PIN (or nothing, so that an encrypted key never prompts).
int PassphraseCb(char* buf, int size, int, void* user) {
    const Passphrase* p = static_cast<const Passphrase*>(user);
    // A PIN longer than OpenSSL's buffer is refused instead of cut, since a shortened PIN would be
    // a different one.
    if (!p || !p->pin || p->pin->empty() || (int)p->pin->size() > size) return 0;
    memcpy(buf, p->pin->data(), p->pin->size());
    return (int)p->pin->size();
}

// An SM2 key (keys on the SM2 curve decode as such).
bool IsSm2(EVP_PKEY* key) {
    // Null counts as not SM2, so callers can pass the result of a failed LoadKeyPem straight in.
    if (!key) return false;
    if (EVP_PKEY_is_a(key, "SM2")) return true;
    char curve[64] = {0};
    size_t len = 0;
    return EVP_PKEY_is_a(key, "EC") &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &len) &&
           strcmp(curve, "SM2") == 0;
}

// A wrong PIN, a damaged PEM and empty text all give null; the caller cannot tell them apart.
PKeyPtr LoadKeyPem(const std::string& pem, const std::string* pin) {
    BIO* bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
    if (!bio) return nullptr;
    Passphrase p{pin};
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, PassphraseCb, &p);
    BIO_free(bio);
    // A wrong PIN is an ordinary outcome here. Its errors are removed from the thread's OpenSSL
    // queue so that later code does not take them for its own.
    ERR_clear_error();
    return PKeyPtr(key);
}

std::string EncryptedKeyPem(EVP_PKEY* key, const std::string& pin) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return std::string();
    std::string out;
    if (PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), pin.data(), (int)pin.size(), nullptr, nullptr)) {
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        // The data belongs to the BIO and has to be copied before BIO_free.
        if (n > 0) out.assign(data, (size_t)n);
    }
    BIO_free(bio);
    ERR_clear_error();
    return out;
}

// Opens the key of that kind with the PIN, counting tries against the signing key.
// With StoreLock held.
PinResult OpenKeyLocked(const std::string& index, const std::string& pin, bool signingKey, PKeyPtr& key,
                        long& retryLeft) {
    // -1 stands for "no such key" and is what the caller sees if the next check fails.
    retryLeft = -1;
    Json::Value info;
    if (!ValidIndex(index) || !ReadKeyInfo(index, info)) return PinResult::NoKey;
    int maxRetry = kDefaultRetry, left = 0;
    WRX_GetJsonValue(info, "maxRetry", maxRetry, kDefaultRetry);
    // A key.json without retryLeft reads as 0 and so as locked, while a missing maxRetry falls
    // back to 6.
    WRX_GetJsonValue(info, "retryLeft", left, 0);
    retryLeft = left;
    // Tested before the PIN is tried, so even the right PIN does not open a locked key. The
    // counter leaves 0 again when Provision replaces the key.
    if (left <= 0) {
        retryLeft = 0;
        return PinResult::Locked;
    }
    // A PIN with a zero byte in it is never the PIN.
    PKeyPtr sign;
    // An empty PIN or one with a zero byte is not tried on the key, but sign stays null and the
    // attempt is still counted below.
    if (!pin.empty() && pin.find('\0') == std::string::npos)
        sign = LoadKeyPem(WRX_ReadAll(KeyDir(index) + "sign.key"), &pin);
    if (!sign) {
        // With 2 tries left, a wrong PIN stores 1 and answers Wrong; with 1 left it stores 0 and
        // answers Locked at once.
        info["retryLeft"] = left - 1;
        WriteKeyInfo(index, info);
        retryLeft = left - 1;
        return retryLeft > 0 ? PinResult::Wrong : PinResult::Locked;
    }
    // The file is rewritten just when the counter differs, which spares a write on each use with
    // an untouched counter.
    if (left != maxRetry) {
        info["retryLeft"] = maxRetry;
        WriteKeyInfo(index, info);
    }
    retryLeft = maxRetry;
    if (signingKey) {
        key = std::move(sign);
    } else {
        // The PIN has already proved right on sign.key, so an encryption key that does not open is
        // reported as NoKey and costs no try.
        key = LoadKeyPem(WRX_ReadAll(KeyDir(index) + "enc.key"), &pin);
        if (!key) return PinResult::NoKey;
    }
    return PinResult::Ok;
}

// ---- DER of the SM2 cipher text ---------------------------------------------------------
void DerLength(std::string& out, size_t len) {
    if (len < 0x80) {
        out += (char)len;
        return;
    }
    std::string bytes;
    for (size_t l = len; l > 0; l >>= 8) bytes.insert(bytes.begin(), (char)(l & 0xFF));
    out += (char)(0x80 | bytes.size());
    out += bytes;
}

void DerItem(std::string& out, unsigned char tag, const std::string& content) {
    out += (char)tag;
    DerLength(out, content.size());
    out += content;
}

// INTEGER of a big-endian unsigned value.
std::string DerUnsigned(const std::string& value) {
    // DER wants the shortest form, but at least one byte, and a set top bit would make the number
    // negative. So 00 00 7F becomes 02 01 7F, 00 80 becomes 02 02 00 80, and zero becomes 02 01
    // 00.
    size_t i = 0;
    while (i + 1 < value.size() && value[i] == 0) ++i;
    std::string content = value.substr(i);
    if (content.empty()) content.assign(1, '\0');
    if ((unsigned char)content[0] & 0x80) content.insert(content.begin(), '\0');
    std::string out;
    DerItem(out, 0x02, content);
    return out;
}

// An ECCCIPHERBLOB (X, Y, HASH, CipherLen, Cipher) as SEQUENCE { x, y, hash, cipher }.
bool CipherBlobToDer(const std::string& blob, std::string& der) {
    if (blob.size() < kCipherHeader) return false;
    uint32_t len = 0;
    memcpy(&len, blob.data() + 160, 4);
    // The stated length must account for the blob exactly, with no trailing bytes. A 16-byte
    // session key makes a blob of 164 + 16 = 180 bytes.
    if (len == 0 || blob.size() != kCipherHeader + len) return false;
    // X and Y sit in the lower halves of their 64-byte fields, hence offsets 32 and 64 + 32 = 96.
    // The upper halves are not looked at.
    std::string body = DerUnsigned(blob.substr(32, 32)) + DerUnsigned(blob.substr(96, 32));
    DerItem(body, 0x04, blob.substr(128, 32));
    DerItem(body, 0x04, blob.substr(kCipherHeader, len));
    der.clear();
    DerItem(der, 0x30, body);
    return true;
}

bool Sm2Decrypt(EVP_PKEY* key, const std::string& der, std::string& plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t len = 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(der.data());
    // The call without an output buffer asks for the size needed. That is an upper bound; the
    // second call sets the real length, and plain is cut to it.
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_decrypt(ctx, nullptr, &len, in, der.size()) > 0;
    if (ok) {
        plain.assign(len, '\0');
        ok = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(&plain[0]), &len, in, der.size()) > 0;
        plain.resize(ok ? len : 0);
    }
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

bool Sm4EcbDecrypt(const std::string& key, const std::string& cipher, std::string& plain) {
    // PKCS#7 adds at least one byte, so valid cipher text is never empty and fills whole 16-byte
    // blocks. The upper limit keeps the length and the buffer size within the int that EVP works
    // with.
    if (key.size() != 16 || cipher.empty() || cipher.size() % 16 != 0 || cipher.size() > (size_t)INT_MAX - 16)
        return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* sm4 = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
    // One block of room beyond the input, as EVP_DecryptUpdate may ask for it.
    std::string out(cipher.size() + 16, '\0');
    int n = 0, fin = 0;
    bool ok = ctx && sm4 &&
              EVP_DecryptInit_ex2(ctx, sm4, reinterpret_cast<const unsigned char*>(key.data()), nullptr, nullptr) &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                                reinterpret_cast<const unsigned char*>(cipher.data()), (int)cipher.size()) &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n, &fin);
    EVP_CIPHER_free(sm4);
    EVP_CIPHER_CTX_free(ctx);
    ERR_clear_error();
    if (ok) {
        // Update holds back the last block until Final has checked and removed the padding. For 20
        // bytes of text in 32 bytes of cipher, n is 16 and fin is 4.
        out.resize((size_t)(n + fin));
        plain = out;
    }
    // Runs on failure too, since out may already hold decrypted blocks. In that case plain was not
    // assigned.
    Wipe(out);
    return ok;
}

// The length 3 is needed: without it the string would end at the zero byte and that byte would not
// be searched for.
bool CleanText(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

}  // namespace

void Wipe(std::string& s) {
    // OPENSSL_cleanse is not optimised away as a plain memset before clear could be. It has to run
    // while the size is still known.
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

bool ValidIndex(const std::string& index) {
    // "." and ".." consist of allowed characters, so they need their own test. No slash gets
    // through, which keeps the index a single folder name.
    if (index.empty() || index.size() > 64 || index == "." || index == "..") return false;
    return std::all_of(index.begin(), index.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

std::string StoreDir() { return WRX_GetDataRoot() + "zhutong/"; }

std::vector<std::string> KeyIndexes() {
    std::vector<std::string> out;
    for (const std::string& name : WRX_EnumDir(KeysDir()))
        if (ValidIndex(name) && WRX_Exists(KeyDir(name) + "key.json")) out.push_back(name);
    return out;
}

std::string KeySerial(const std::string& index) {
    Json::Value info;
    if (!ValidIndex(index) || !ReadKeyInfo(index, info)) return std::string();
    std::string sn;
    WRX_GetJsonValue(info, "ukeySN", sn, "");
    return sn;
}

std::string KeyCert(const std::string& index, bool signing) {
    if (!ValidIndex(index) || !WRX_Exists(KeyDir(index) + "key.json")) return std::string();
    std::string text = WRX_ReadAll(KeyDir(index) + (signing ? "sign.cer" : "enc.cer"));
    // Line breaks and spaces go, so a certificate stored as wrapped Base64 comes out as one
    // unbroken line.
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == ' '; }),
               text.end());
    return text;
}

std::string KeySealXml(const std::string& index) {
    if (!ValidIndex(index) || !WRX_Exists(KeyDir(index) + "key.json")) return std::string();
    return WRX_ReadAll(KeyDir(index) + "seals.xml");
}

// The opened key is discarded; the result and the counter are what matters. The counter is the one
// SignData and Decrypt use, so a right PIN here restores their tries too.
PinResult CheckPin(const std::string& index, const std::string& pin, long& retryLeft) {
    std::lock_guard<std::mutex> guard(StoreLock());
    PKeyPtr key;
    return OpenKeyLocked(index, pin, true, key, retryLeft);
}

std::string SignData(const std::string& index, const std::string& pin, const std::string& data, PinResult& result) {
    PKeyPtr key;
    long retryLeft = 0;
    {
        // The lock covers the PIN check and counter update. The opened key belongs to this call,
        // so signing needs no lock and does not hold up other callers.
        std::lock_guard<std::mutex> guard(StoreLock());
        result = OpenKeyLocked(index, pin, true, key, retryLeft);
    }
    // For a key that is not SM2 the result stays Ok while the signature is empty, so callers must
    // test the returned blob as well.
    if (result != PinResult::Ok || !IsSm2(key.get())) return std::string();

    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    std::string der;
    size_t len = 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data.data());
    // SM2 hashes the user ID ahead of the data, so it is set before DigestSignInit, and a verifier
    // must use the same one. The minus 1 leaves out the terminating zero.
    bool ok = mctx && pctx && EVP_PKEY_CTX_set1_id(pctx, kSm2Id, sizeof kSm2Id - 1) > 0;
    if (ok) {
        // mctx borrows pctx and does not free it, so both are released separately below.
        EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
        ok = EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, key.get()) > 0 &&
             EVP_DigestSign(mctx, nullptr, &len, in, data.size()) > 0;
    }
    if (ok) {
        der.assign(len, '\0');
        ok = EVP_DigestSign(mctx, reinterpret_cast<unsigned char*>(&der[0]), &len, in, data.size()) > 0;
        // The first call gave the maximum size. The DER form varies with r and s, so it is cut to
        // the length actually written.
        der.resize(ok ? len : 0);
    }
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);

    std::string blob;
    if (ok) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        // d2i moves the pointer it is given, so it gets the copy p.
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, (long)der.size());
        if (sig) {
            blob.assign(2 * kBlobField, '\0');
            unsigned char* b = reinterpret_cast<unsigned char*>(&blob[0]);
            // r and s are left-padded to 32 bytes and land at offsets 32 to 63 and 96 to 127 of
            // the 128-byte blob; the rest stays zero. A value that does not fit makes the call
            // fail, and the blob is emptied.
            if (BN_bn2binpad(ECDSA_SIG_get0_r(sig), b + 32, 32) != 32 ||
                BN_bn2binpad(ECDSA_SIG_get0_s(sig), b + kBlobField + 32, 32) != 32)
                blob.clear();
            ECDSA_SIG_free(sig);
        }
    }
    ERR_clear_error();
    return blob;
}

bool Decrypt(const std::string& index, const std::string& pin, const std::string& encryptedKey,
             const std::string& cipherText, std::string& plain, PinResult& result) {
    PKeyPtr key;
    long retryLeft = 0;
    {
        std::lock_guard<std::mutex> guard(StoreLock());
        result = OpenKeyLocked(index, pin, false, key, retryLeft);
    }
    if (result != PinResult::Ok || !IsSm2(key.get())) return false;
    std::string der;
    // 0x30 is the DER SEQUENCE tag. In a blob the first byte is padding in front of the
    // right-aligned X, normally zero, so the two forms can be told apart.
    if (!encryptedKey.empty() && (unsigned char)encryptedKey[0] == 0x30)
        der = encryptedKey;
    else if (!CipherBlobToDer(encryptedKey, der))
        return false;
    std::string sessionKey;
    // The session key must come out as exactly 16 bytes, which Sm4EcbDecrypt checks. It is wiped
    // whether or not the content could be decrypted.
    bool ok = Sm2Decrypt(key.get(), der, sessionKey) && Sm4EcbDecrypt(sessionKey, cipherText, plain);
    Wipe(sessionKey);
    return ok;
}

long Provision(const std::string& keyJson) {
    Json::Value doc;
    if (!WRX_ParseJson(keyJson, doc) || !doc.isObject()) return E_INVALIDARG;
    std::string index, ukeySN, pin, signCert, signKey, encCert, encKey, seals;
    int maxRetry = kDefaultRetry;
    WRX_GetJsonValue(doc, "index", index, "");
    WRX_GetJsonValue(doc, "ukeySN", ukeySN, "");
    WRX_GetJsonValue(doc, "pin", pin, "");
    WRX_GetJsonValue(doc, "signCert", signCert, "");
    WRX_GetJsonValue(doc, "signKey", signKey, "");
    WRX_GetJsonValue(doc, "encCert", encCert, "");
    WRX_GetJsonValue(doc, "encKey", encKey, "");
    WRX_GetJsonValue(doc, "seals", seals, "");
    WRX_GetJsonValue(doc, "maxRetry", maxRetry, kDefaultRetry);
    // Wipes the PIN and both plain private keys on each way out, including the early returns and
    // exceptions.
    struct WipeOnExit {
        std::string* s;
        ~WipeOnExit() { Wipe(*s); }
    } wipePin{&pin}, wipeSign{&signKey}, wipeEnc{&encKey};

    if (!ValidIndex(index) || ukeySN.empty() || !CleanText(ukeySN) || pin.empty() ||
        pin.find('\0') != std::string::npos || maxRetry < 1 || maxRetry > 100)
        return E_INVALIDARG;
    // An encryption certificate and its key come together or not at all.
    if (encCert.empty() != encKey.empty()) return E_INVALIDARG;
    // The certificates must be certificates; the keys SM2 keys.
    for (const std::string* cert : {&signCert, &encCert}) {
        if (cert->empty()) continue;
        std::string der = WRX_Base64Decode(*cert);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        // Parsed just as a check; what gets stored is the Base64 text as given.
        X509* x = der.empty() ? nullptr : d2i_X509(nullptr, &p, (long)der.size());
        if (!x) return E_INVALIDARG;
        X509_free(x);
    }
    // With a null PIN the callback offers no passphrase, so an encrypted PEM fails to load and is
    // refused as an invalid argument.
    PKeyPtr sign = LoadKeyPem(signKey, nullptr);
    if (!IsSm2(sign.get())) return E_INVALIDARG;
    PKeyPtr enc;
    if (!encKey.empty()) {
        enc = LoadKeyPem(encKey, nullptr);
        if (!IsSm2(enc.get())) return E_INVALIDARG;
    }
    // Both keys are encrypted before the old folder is touched, so a failure up to here leaves an
    // existing key as it was.
    std::string signPem = EncryptedKeyPem(sign.get(), pin);
    std::string encPem = enc ? EncryptedKeyPem(enc.get(), pin) : std::string();
    if (signPem.empty() || (enc && encPem.empty())) return E_FAIL;

    std::lock_guard<std::mutex> guard(StoreLock());
    std::string dir = KeyDir(index);
    // The old folder goes as a whole, so no enc.key or seals.xml of the former key survives beside
    // a new one that has none. From here on a failure leaves no key at this index.
    if (WRX_Exists(dir)) WRX_DeleteFileEx(dir);
    if (!WRX_MakeDirs(dir)) return E_ACCESSDENIED;
    // Closing the store folder to other users also shuts them out of everything below it.
    chmod(StoreDir().c_str(), 0700);
    chmod(dir.c_str(), 0700);
    Json::Value info(Json::objectValue);
    info["ukeySN"] = ukeySN;
    info["maxRetry"] = maxRetry;
    info["retryLeft"] = maxRetry;
    bool ok = WRX_WriteAll(dir + "sign.cer", signCert) && WRX_WriteAll(dir + "sign.key", signPem);
    if (ok && enc) ok = WRX_WriteAll(dir + "enc.cer", encCert) && WRX_WriteAll(dir + "enc.key", encPem);
    if (ok && !seals.empty()) ok = WRX_WriteAll(dir + "seals.xml", seals);
    // key.json last: a key without it is not present.
    if (ok) ok = WriteKeyInfo(index, info);
    if (!ok) {
        WRX_DeleteFileEx(dir);
        return E_ACCESSDENIED;
    }
    return S_OK;
}

long Remove(const std::string& index) {
    if (!ValidIndex(index)) return E_INVALIDARG;
    // Taken so that a PIN check cannot write key.json while the folder is being deleted.
    std::lock_guard<std::mutex> guard(StoreLock());
    std::string dir = KeyDir(index);
    if (!WRX_Exists(dir)) return S_FALSE;
    return WRX_DeleteFileEx(dir) ? S_OK : E_ACCESSDENIED;
}

bool ClientAllowed(const std::string& clientCode) {
    if (clientCode.empty()) return false;
    std::string path = StoreDir() + "clients.txt";
    // No file means no restriction, but an existing file with no entries accepts nobody.
    if (!WRX_Exists(path)) return true;
    for (std::string line : WRX_Split(WRX_ReadAll(path), "\n", true)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        // Blanks around an entry are ignored: a line with two spaces, AB12 and a carriage return
        // matches the code AB12. The caller's code is not trimmed, and case matters.
        size_t start = line.find_first_not_of(" \t");
        if (start != std::string::npos && line.substr(start) == clientCode) return true;
    }
    return false;
}

}  // namespace zt
