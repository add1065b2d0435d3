// Internals of the software SKF token: handle objects, the on-disk store and the crypto
// helpers the entry points share.
#pragma once

#define SKF_API_PROTOTYPES
#include "SKFApi.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#define SOFTSKF_EXPORT extern "C" __attribute__((visibility("default")))

namespace softskf {

// ---------------------------------------------------------------------------------------
// Memory that is wiped when released (PINs, keys, plain texts).
template <typename T>
struct WipeAllocator {
    using value_type = T;
    WipeAllocator() = default;
    template <typename U>
    WipeAllocator(const WipeAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, size_t n) {
        OPENSSL_cleanse(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <typename U>
    bool operator==(const WipeAllocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const WipeAllocator<U>&) const { return false; }
};
using Bytes = std::vector<uint8_t>;
using SecBytes = std::vector<uint8_t, WipeAllocator<uint8_t>>;
using SecString = std::basic_string<char, std::char_traits<char>, WipeAllocator<char>>;

inline SecBytes secFrom(const uint8_t* p, size_t n) { return SecBytes(p, p + n); }

// ---------------------------------------------------------------------------------------
// Names and paths. Every caller-given name is stored hex-encoded, so that no caller text
// becomes a path component.
std::string toHex(const std::string& bytes);
std::string toHex(const uint8_t* p, size_t n);
bool fromHex(const std::string& hex, std::string& out);
std::string tokensRoot();                           // <data root>/tokens/
std::string deviceDir(const std::string& serial);   // tokens/<hex>/
std::string randomId();                             // 16 random bytes, hex

// Longest record file the token writes (a container with two certificates and two keys
// stays far below), and the mark in the names of temporary files.
constexpr size_t kMaxRecordBytes = 1024 * 1024;
constexpr const char* kTmpMark = ".tmp.";

// Reads a JSON object from a file; false when missing, longer than a record can be, or
// not an object.
bool readJsonFile(const std::string& path, Json::Value& out);
// The same record shared, without a copy (null where readJsonFile fails).
std::shared_ptr<const Json::Value> readJsonRecord(const std::string& path);
// Writes atomically (temporary file in the same folder, flushed to the disk, then
// renamed), mode 0600.
bool writeJsonFile(const std::string& path, const Json::Value& value);
bool writeFileAtomic(const std::string& path, const std::string& data);
// A regular file of at most maxBytes; false otherwise.
bool readFile(const std::string& path, std::string& out, size_t maxBytes);
uint64_t fileSize(const std::string& path);   // 0 when missing
// Room of one device for token files.
constexpr ULONG kTotalSpace = 32u * 1024 * 1024;
// Bytes held by the token files of a device (their contents, <hex>.dat).
uint64_t usedSpace(const std::string& devDir);
bool pathExists(const std::string& path);
bool isDir(const std::string& path);
bool makeDir(const std::string& path);
bool removeTree(const std::string& path);
std::vector<std::string> listDir(const std::string& dir);
// The same, kept while the folder's watch sees it unchanged (for listings asked for often).
std::vector<std::string> listDirWatched(const std::string& dir);

// Type-checked JSON members: absent or of another type gives the default.
std::string jStr(const Json::Value& obj, const char* key, const std::string& def = std::string());
uint32_t jU32(const Json::Value& obj, const char* key, uint32_t def = 0);
bool jBool(const Json::Value& obj, const char* key, bool def = false);
Bytes jB64(const Json::Value& obj, const char* key);
SecBytes jB64Sec(const Json::Value& obj, const char* key);
std::string b64(const uint8_t* p, size_t n);
inline std::string b64(const Bytes& b) { return b64(b.data(), b.size()); }
inline std::string b64(const SecBytes& b) { return b64(b.data(), b.size()); }
bool unb64(const std::string& text, Bytes& out);

// Removes what killed writers left in a device's folders: temporary files, folders renamed
// away for deletion, file contents without a record. Called with the device locked.
void sweepLeftovers(const std::string& devDir);
// Every call marks the device it holds locked before its first change (and drops the mark
// when it lets the lock go); a connection sweeps a device that carries the mark, and every
// device once per process.
void markChanging();
void sweepIfNeeded(const std::string& devDir);

// Present devices: serials of the folders under tokens/ that hold a device record, sorted.
std::vector<std::string> presentDevices();

// An exclusive lock on one device's folder, across threads and processes (flock). acquire
// answers SAR_DEVICE_REMOVED when the folder is gone. The lock file of a device stays open
// in the process (one descriptor per device, its threads taking turns on a mutex).
struct DevLockFile;
class DevLock {
public:
    DevLock() = default;
    ~DevLock();
    DevLock(const DevLock&) = delete;
    DevLock& operator=(const DevLock&) = delete;
    ULONG acquire(const std::string& dir);
    void release();

private:
    std::shared_ptr<DevLockFile> m_file;
    std::unique_lock<std::mutex> m_turn;
    bool m_held = false;
};

// A failed write or rename under the device locked last on this thread: the device was
// pulled out mid-call (SAR_DEVICE_REMOVED), or else the given code.
ULONG ioFail(ULONG code);

// ---------------------------------------------------------------------------------------
// Handle objects. Handles given to callers are registry keys, never pointers, so that a
// stale or made-up handle is answered with SAR_INVALIDHANDLEERR.
enum class HType { Dev, App, Con, Key, Hash, Mac, Agree };

struct Obj {
    explicit Obj(HType t) : type(t) {}
    virtual ~Obj() = default;
    const HType type;
    std::mutex mu;   // guards the object's own mutable state
};

struct DevObj : Obj {
    DevObj() : Obj(HType::Dev) {}
    std::string serial;
    std::string dir;        // ends in '/'
    std::string instance;   // the device record's id when connected
    bool authed = false;    // device authentication passed on this handle
    SecBytes lastRandom;    // the last SKF_GenRandom output (for SKF_DevAuth)
    int lockFd = -1;        // SKF_LockDev
    ~DevObj() override;
};

struct AppObj : Obj {
    AppObj() : Obj(HType::App) {}
    std::shared_ptr<DevObj> dev;
    std::string name;
    std::string dir;        // ends in '/'
    std::string id;         // the application record's id when opened
    bool user = false;      // user PIN verified
    bool admin = false;     // administrator PIN verified
    bool closed = false;
    SecBytes masterKey;     // unwraps the private keys; present while logged in
    // Private keys unsealed during the user's login, by container id and slot, with the
    // record values they came from: a key replaced on the token is unsealed again.
    struct KeyEntry {
        std::string sealed, pub;
        std::shared_ptr<EVP_PKEY> key;
    };
    std::map<std::string, KeyEntry> keys;
};

struct ConObj : Obj {
    ConObj() : Obj(HType::Con) {}
    std::shared_ptr<AppObj> app;
    std::string name;
    std::string dir;        // ends in '/'
    std::string id;
};

struct KeyObj : Obj {
    KeyObj() : Obj(HType::Key) {}
    ~KeyObj() override;
    std::shared_ptr<DevObj> dev;
    ULONG alg = 0;
    SecBytes key;
    int op = 0;                     // 0 none, 1 encrypting, 2 decrypting
    bool padding = false;
    EVP_CIPHER_CTX* ctx = nullptr;
};

struct HashObj : Obj {
    HashObj() : Obj(HType::Hash) {}
    ~HashObj() override;
    EVP_MD_CTX* ctx = nullptr;
    size_t mdLen = 0;
    bool done = false;
};

struct MacObj : Obj {
    MacObj() : Obj(HType::Mac) {}
    ~MacObj() override;
    EVP_CIPHER_CTX* ctx = nullptr;  // SM4-CBC without padding; the last block is the MAC
    SecBytes pending;               // bytes not yet a whole block
    SecBytes last;                  // the last cipher block so far
    bool padding = false;
    bool done = false;
};

struct AgreeObj : Obj {
    AgreeObj() : Obj(HType::Agree) {}
    std::shared_ptr<ConObj> con;
    ULONG alg = 0;
    SecBytes tempPriv;              // r, 32 bytes
    Bytes tempPub;                  // 64 bytes X || Y
    Bytes id;
};

HANDLE registerObj(std::shared_ptr<Obj> obj);
std::shared_ptr<Obj> findObj(HANDLE h);
bool dropObj(HANDLE h);

template <typename T>
std::shared_ptr<T> findAs(HANDLE h, HType t) {
    std::shared_ptr<Obj> o = findObj(h);
    if (!o || o->type != t) return nullptr;
    return std::static_pointer_cast<T>(o);
}

// Checks under the device lock that the device behind a handle is still the one it was
// connected to (SAR_DEVICE_REMOVED), the application (SAR_APPLICATION_NOT_EXISTS) and the
// container (SAR_INVALIDHANDLEERR) still exist.
ULONG checkDev(const DevObj& dev);
ULONG checkApp(const AppObj& app, Json::Value* record = nullptr);
ULONG checkCon(const ConObj& con, Json::Value* record = nullptr);
// The same, with the container's record shared as read (for calls that only read it).
ULONG checkConShared(const ConObj& con, std::shared_ptr<const Json::Value>& record);

// The usual prologue of an application or container call: the handle's object, its login
// state locked, the device locked, the records read and checked.
struct AppCall {
    std::shared_ptr<AppObj> app;
    std::unique_lock<std::mutex> guard;
    DevLock lock;
    Json::Value rec;   // app.json
    ULONG open(HANDLE h);
};
struct ConCall {
    std::shared_ptr<ConObj> con;
    std::unique_lock<std::mutex> guard;   // the application's login state
    DevLock lock;
    Json::Value rec;   // container.json
    ULONG open(HANDLE h);
    ULONG open(std::shared_ptr<ConObj> obj);
    // For calls that only read the record: seen instead of rec.
    ULONG openToRead(HANDLE h);
    std::shared_ptr<const Json::Value> seen;
    AppObj& app() { return *con->app; }
    bool write() { return writeJsonFile(con->dir + "container.json", rec); }
};

// A session-key handle on a device (SM4 keys of 16 bytes).
bool symmAlgOk(ULONG alg);
HANDLE makeSessionKey(const std::shared_ptr<DevObj>& dev, ULONG alg, SecBytes key);

// Drops a login; the unsealed keys go with the user's, the master key with the last one.
void logout(AppObj& app, bool user, bool admin);
// Drops every login of this process on the device of that serial (it was removed), or on
// every device (serial null: the module goes).
void dropLogins(const std::string* serial);
// Every open handle object of a type.
std::vector<std::shared_ptr<Obj>> objectsOf(HType type);

// Allocates the next creation sequence number of a record (kept in the record's "nextSeq").
uint32_t nextSeq(const std::string& recordPath);

// Copies a multi-string list (names each zero-terminated, one more zero at the end; an
// empty list is a single zero) with the size-query protocol.
ULONG putNameList(const std::vector<std::string>& names, LPSTR out, ULONG* size);
// Copies bytes with the size-query protocol (out null: size only).
ULONG putBytes(const uint8_t* data, size_t n, BYTE* out, ULONG* len);

// Access rights of a file or of file creation, against an application's login state.
bool rightsAllow(uint32_t rights, const AppObj& app);

// Call log and injected failures, for tests of the callers (SOFTSKF_Control).
class Trace {
public:
    explicit Trace(const char* fn);
    ~Trace();
    Trace& arg(const char* name, uint64_t value);
    Trace& arg(const char* name, const char* text);   // recorded as given; never a PIN
    // A code injected for this call (0: none).
    ULONG fault() const { return m_fault; }
    // The result, recorded in the call log.
    ULONG ret(ULONG r) { m_result = r; return r; }

private:
    const char* m_fn;
    bool m_log;
    ULONG m_fault = 0;
    ULONG m_result = 0;
    Json::Value m_args;
};

// ---------------------------------------------------------------------------------------
// Crypto
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

bool randomBytes(uint8_t* p, size_t n);

// SM2 keys: private scalar (32 bytes) and public point X || Y (64 bytes).
PKey sm2Generate();
PKey sm2FromPrivate(const SecBytes& d);
PKey sm2FromPublic(const uint8_t* xy64);
bool sm2Private(EVP_PKEY* key, SecBytes& d);
bool sm2Public(EVP_PKEY* key, Bytes& xy64);
// Blob forms: 256-bit coordinates right-aligned in 64-byte fields.
void sm2PubToBlob(const Bytes& xy64, ECCPUBLICKEYBLOB* blob);
bool sm2BlobToPub(const ECCPUBLICKEYBLOB* blob, Bytes& xy64);
// Z value of GM/T 0009 for a public key and user identifier.
bool sm2Z(const Bytes& xy64, const uint8_t* id, size_t idLen, uint8_t z[32]);
bool sm2SignDigest(EVP_PKEY* key, const uint8_t* dgst, size_t n, ECCSIGNATUREBLOB* sig);
bool sm2VerifyDigest(EVP_PKEY* key, const uint8_t* dgst, size_t n, const ECCSIGNATUREBLOB* sig);
// Encryption with the blob layout (C1 x, y; C3 hash; C2 cipher). The blob needs room for
// SKF_ECCCIPHERBLOB_SIZE(n) bytes.
bool sm2Encrypt(EVP_PKEY* pub, const uint8_t* in, size_t n, ECCCIPHERBLOB* out);
bool sm2Decrypt(EVP_PKEY* key, const uint8_t* x64, const uint8_t* y64, const uint8_t* hash32,
                const uint8_t* c2, size_t c2Len, SecBytes& plain);
// The DER SM2 cipher text (SEQUENCE {x, y, hash, cipher}) split into its parts.
bool sm2ParseDer(const uint8_t* der, size_t n, Bytes& x64, Bytes& y64, Bytes& hash32, Bytes& c2);
// SM2 key exchange (GM/T 0003.3): the shared key of klen bytes.
bool sm2KeyExchange(bool sponsor, const SecBytes& ownPriv, const Bytes& ownPub, const SecBytes& ownTempPriv,
                    const Bytes& ownTempPub, const Bytes& peerPub, const Bytes& peerTempPub, const uint8_t zA[32],
                    const uint8_t zB[32], size_t klen, SecBytes& key);

// RSA keys.
PKey rsaGenerate(unsigned bits);
PKey rsaFromDer(const SecBytes& der);
bool rsaToDer(EVP_PKEY* key, SecBytes& der);
bool rsaPubToBlob(EVP_PKEY* key, RSAPUBLICKEYBLOB* blob);
PKey rsaFromPubBlob(const RSAPUBLICKEYBLOB* blob);
bool rsaPrivToBlob(EVP_PKEY* key, RSAPRIVATEKEYBLOB* blob);
PKey rsaFromPrivBlob(const RSAPRIVATEKEYBLOB* blob);
unsigned rsaBits(EVP_PKEY* key);
// pad: RSA_PKCS1_PADDING or RSA_NO_PADDING.
bool rsaPrivateOp(EVP_PKEY* key, int pad, bool sign, const uint8_t* in, size_t n, SecBytes& out);
bool rsaPublicOp(EVP_PKEY* key, int pad, bool verify, const uint8_t* in, size_t n, const uint8_t* sig,
                 size_t sigLen, Bytes& out);
bool isRsa(EVP_PKEY* key);

// SM4 in the mode of an SGD_SM4_* id; null for any other id.
const EVP_CIPHER* sm4Cipher(ULONG alg);
bool sm4EcbRaw(const SecBytes& key, bool enc, const uint8_t* in, size_t n, SecBytes& out);

// PIN verifier and key-encryption key from a PIN.
bool pinDerive(const char* pin, const Bytes& salt, uint32_t iter, SecBytes& verifier, SecBytes& kek);
// AES-256-GCM sealing of secrets at rest: iv(12) || cipher || tag(16).
bool seal(const SecBytes& key, const std::string& aad, const uint8_t* in, size_t n, Bytes& out);
bool unseal(const SecBytes& key, const std::string& aad, const Bytes& in, SecBytes& out);

// A guarded body: no exception leaves an entry point.
template <typename F>
ULONG guarded(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return SAR_MEMORYERR;
    } catch (...) {
        return SAR_FAIL;
    }
}

}  // namespace softskf
