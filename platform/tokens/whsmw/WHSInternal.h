// Internals of the software classified-network token library: the on-disk tokens, the
// library's in-memory state (sessions, selected device, certificate handles, counters) and
// the crypto helpers.
#pragma once

#define WHS_API_PROTOTYPES
#include "WHSApi.h"
#include "WHSToken.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#define WHS_EXPORT extern "C" __attribute__((visibility("default")))

namespace whs {

// Bytes that are wiped when they go (PINs, master keys, private keys).
struct SecBytes {
    std::string b;
    SecBytes() = default;
    explicit SecBytes(std::string s) : b(std::move(s)) {}
    SecBytes(const SecBytes&) = default;
    SecBytes& operator=(const SecBytes& o) {
        if (this != &o) {
            wipe();
            b = o.b;
        }
        return *this;
    }
    ~SecBytes() { wipe(); }
    void wipe() {
        if (!b.empty()) OPENSSL_cleanse(&b[0], b.size());
        b.clear();
    }
};

// Limits of the token.
const size_t kMaxNameLen = WHS_FILE_SLOT - 1;
const uint32_t kMaxFileLen = 0xFFFFFF;
const uint64_t kTotalSpace = 32u * 1024 * 1024;
const size_t kMinPinLen = 6;
const size_t kMaxPinLen = 16;
const int32_t kMaxRetryLimit = 15;

// One token on disk.
struct Token {
    std::string dir;   // ends in '/'
    Json::Value doc;   // token.json
    int32_t id() const;
    std::string serial() const;
    bool present() const;
    bool save() const;
};

// The folder of every token (<data root>/tokens_wh/), created on demand.
std::string tokensRoot();
// Every token on disk, by identifier.
std::map<int32_t, Token> allTokens();
// The token of that identifier (present or not); false when there is none.
bool findToken(int32_t id, Token& out);

// Labels (area 1) and files (area 3).
bool fileExists(const Token& t, int32_t area, const std::string& name);
bool readTokenFile(const Token& t, int32_t area, const std::string& name, std::string& out);
// WHS_OK, WHS_ERR_NO_SPACE or WHS_ERR_DEVICE.
int32_t writeTokenFile(Token& t, int32_t area, const std::string& name, const std::string& data);
int32_t deleteTokenFile(Token& t, int32_t area, const std::string& name);
std::vector<std::string> listTokenFiles(const Token& t, int32_t area);

// PIN records: a PBKDF2 verifier and the master key wrapped under a key of the same PIN.
Json::Value makePinRecord(const std::string& pin, const SecBytes& master, const char* who);
bool checkPin(const Json::Value& record, const std::string& pin, const char* who, SecBytes& master);

// AES-256-GCM: iv || cipher text || tag.
bool sealBytes(const SecBytes& key, const std::string& aad, const std::string& plain, std::string& out);
bool unsealBytes(const SecBytes& key, const std::string& aad, const std::string& in, SecBytes& out);
std::string randomBytes(size_t n);
std::string b64(const std::string& bytes);
std::string unb64(const std::string& text);
std::string toHexUpper(const std::string& bytes);

// SM2 with SM3 and the default user identifier; DER signatures.
bool sm2Sign(EVP_PKEY* key, const std::string& data, std::string& sig);
bool sm2Verify(EVP_PKEY* key, const std::string& data, const std::string& sig);
bool isSm2Key(EVP_PKEY* key);

// The library's in-memory state.
struct Session {
    bool user = false;
    bool admin = false;
    SecBytes master;
};

struct CertHandle {
    X509* cert = nullptr;
};

struct State {
    std::mutex lock;
    int32_t initCount = 0;
    bool hasCurrent = false;
    int32_t current = 0;
    std::map<std::string, Session> sessions;  // by token serial
    std::map<std::string, std::pair<int32_t, int32_t>> failNext;  // function -> code, times
    std::map<std::string, int32_t> calls;
    std::set<CertHandle*> certs;
    int64_t blobsIssued = 0;
};

// Created on first use, released when the library is unloaded.
State& state();

// A blob of the library's own (released with SEC_BlobFree).
bool fillBlob(WHS_BLOB* out, const std::string& bytes);

}  // namespace whs
