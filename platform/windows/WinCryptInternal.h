// Shared pieces of the store and key-container layer: files and locks under the data root,
// handle checks, certificate data, key containers.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "WinCrypt.h"

namespace qxwin {

// ---- errors ---------------------------------------------------------------------------
// Sets the thread's last error and returns FALSE / nullptr, for one-line failure returns.
BOOL fail(DWORD code);
template <typename T>
T* failNull(DWORD code) {
    fail(code);
    return nullptr;
}

// ---- files ----------------------------------------------------------------------------
std::string storesRoot();                 // <data root>stores/
std::string storeDir(const std::string& canonicalName);  // <root>MY/ ...
std::string keysDir();                    // <root>keys/
bool makeDirs(const std::string& dir);
bool readFile(const std::string& path, std::string& out);
// Temporary file in the same folder, then rename.
bool atomicWrite(const std::string& path, const std::string& data, int mode = 0600);
bool removeFile(const std::string& path);

// An flock on a lock file, released by the destructor. Works between threads too: each lock
// opens its own file description.
class FileLock {
public:
    FileLock(const std::string& path, bool exclusive);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool ok() const { return m_fd >= 0; }
    // Whether the path still names the file locked: one removed (and maybe made again) while
    // this lock waited guards nothing any more.
    bool current() const;

private:
    int m_fd = -1;
    std::string m_path;
};

std::string hexUpper(const std::string& bytes);
std::string hexLower(const std::string& bytes);
bool isHex(const std::string& s, size_t len);
std::string sha1(const std::string& data);
std::string sha256(const std::string& data);
std::string md5(const std::string& data);
std::string toUtf8(const wchar_t* w);
std::string toUtf8(const std::wstring& w);
std::wstring toWide(const std::string& utf8);

// ---- handles --------------------------------------------------------------------------
// Every handle given out is registered, so that a stale or foreign handle is refused with
// ERROR_INVALID_HANDLE instead of being followed.
enum class Kind { Store, Cert, Prov, Key, Hash };
void registerHandle(const void* p, Kind k);
void unregisterHandle(const void* p);
bool isHandle(const void* p, Kind k);

// ---- properties -----------------------------------------------------------------------
struct KeyProvInfo {
    std::wstring container, provider;
    DWORD provType = 0, flags = 0, keySpec = 0;
};

// Property values by identifier; the key-provider information is kept apart in its parsed form.
struct Props {
    std::mutex mu;
    bool hasKeyProv = false;
    KeyProvInfo keyProv;
    std::map<DWORD, std::string> blobs;
    std::string toJson();                 // caller holds mu
    void fromJson(const std::string& text);
    void copyFrom(Props& other);          // takes other.mu
};

// ---- certificates ---------------------------------------------------------------------
// A parsed certificate with the CERT_INFO the contexts point into. Immutable once built.
struct CertData {
    std::string der;
    std::string thumb;                    // SHA-1, upper-case hex
    X509* x509 = nullptr;
    CERT_INFO info{};
    // Storage behind the pointers of info.
    std::string serialLE, sigAlgOid, sigAlgParams, issuer, subject, pkAlgOid, pkAlgParams, pubKey, issuerUid,
        subjectUid;
    std::vector<std::string> extOids, extValues;
    std::vector<CERT_EXTENSION> exts;
    ~CertData();
};
std::shared_ptr<CertData> parseCert(const BYTE* der, size_t len);

struct StoreState;

struct Entry {
    std::shared_ptr<CertData> data;
    std::shared_ptr<Props> props;
    bool deleted = false;
};

// The content of one opened store. System stores write through to their folder.
struct StoreState {
    std::mutex mu;
    std::string name;                     // "MY", "ROOT", "CA"; empty for a memory store
    bool readOnly = false;
    std::vector<Entry> entries;
    std::string stamp;                    // of the folder when entries were read
};

// What a change notification of a handle compares the folder with.
struct StoreWatch {
    std::mutex mu;
    std::string name;
    std::string stamp;
    bool closed = false;
};

struct StoreHandle {
    std::shared_ptr<StoreState> st;
    std::atomic<int> refs{1};
    std::shared_ptr<StoreWatch> watch;    // set by CERT_STORE_CTRL_NOTIFY_CHANGE
};

struct CtxImpl {
    CERT_CONTEXT pub{};                   // first member: PCCERT_CONTEXT points here
    std::shared_ptr<CertData> data;
    std::shared_ptr<Props> props;
    std::shared_ptr<StoreState> store;    // null when in no store
    size_t index = 0;                     // entry index in store
    std::atomic<int> refs{1};
    // Handles cached by CRYPT_ACQUIRE_CACHE_FLAG, released with the context.
    HCRYPTPROV cachedProv = 0;
    NCRYPT_KEY_HANDLE cachedNKey = 0;
};

CtxImpl* ctxOf(PCCERT_CONTEXT p);         // null (and ERROR_INVALID_HANDLE) when not ours
PCCERT_CONTEXT makeContext(const std::shared_ptr<CertData>& data, const std::shared_ptr<Props>& props,
                           const std::shared_ptr<StoreState>& store, size_t index, HCERTSTORE handle);
// Reads the key-provider information of a context.
bool getKeyProv(PCCERT_CONTEXT ctx, KeyProvInfo& out);

// ---- key containers -------------------------------------------------------------------
struct ContainerId {
    std::wstring container, provider;
    std::string id() const;               // file stem under keysDir()
};

bool containerExists(const ContainerId& c);
bool containerCreate(const ContainerId& c, DWORD provType);   // false: exists
bool containerDelete(const ContainerId& c);
std::vector<std::wstring> containerList(const std::wstring& provider);
// The private key of keySpec, or null.
EVP_PKEY* containerLoadKey(const ContainerId& c, DWORD keySpec);
bool containerStoreKey(const ContainerId& c, DWORD keySpec, EVP_PKEY* key);
bool containerHasKey(const ContainerId& c, DWORD keySpec);
// Container metadata members.
bool containerGetCert(const ContainerId& c, DWORD keySpec, std::string& der);
bool containerSetCert(const ContainerId& c, DWORD keySpec, const std::string& der);
bool containerSetPin(const ContainerId& c, const std::string& pin);
// 0 when the PIN is right or none is set, else SCARD_W_WRONG_CHV.
DWORD containerCheckPin(const ContainerId& c, const std::string& pin);
bool containerSetFaults(const ContainerId& c, const std::string& json);
// Takes the next queued fault of the list ("acquire", "sign", "decrypt"); 0 when none.
DWORD containerTakeFault(const ContainerId& c, const char* list);
bool containerFlag(const ContainerId& c, const char* flag);

// The NCrypt key handle shared with the ncrypt module: self-describing, checked by magic.
struct NKey {
    static const uint32_t kMagic = 0x4B4E5851u;  // "QXNK"
    uint32_t magic = kMagic;
    EVP_PKEY* pkey = nullptr;
    wchar_t container[260] = {0};
    wchar_t provider[260] = {0};
};
NKey* nkeyOf(NCRYPT_HANDLE h);
void nkeyFree(NKey* k);

// ---- token-backed providers -----------------------------------------------------------
// A provider named in the settings' [TokenCSP] section (the key is the provider name, the
// value the SKF driver module) keeps its containers in the tokens of that driver: a container
// is the token container of that name in whichever application of a present token holds it.
// Its keys never leave the token; the driver signs, decrypts and imports, the token checks
// the PIN. Errors are CryptoAPI codes: NTE_BAD_KEYSET (no present token holds the container),
// SCARD_E_NO_SMARTCARD (no token present), SCARD_W_REMOVED_CARD (the token went away while
// in use), SCARD_W_WRONG_CHV, SCARD_W_CARD_NOT_AUTHENTICATED (no PIN verified yet),
// NTE_PROVIDER_DLL_FAIL (the driver does not load).
bool isTokenProvider(const std::wstring& provider);

struct TokenSession;

class TokenContainer {
public:
    // Finds the container. With pub, a container whose key of keySpec is pub's is taken
    // before one that only has the name.
    static DWORD open(const ContainerId& c, EVP_PKEY* pub, DWORD keySpec, std::shared_ptr<TokenContainer>& out);
    // The container names on the present tokens, sorted, each once.
    static DWORD list(const std::wstring& provider, std::vector<std::string>& names);

    // The public key of keySpec (caller frees); NTE_NO_KEY when there is none, NTE_BAD_KEY when
    // it is no RSA key.
    DWORD publicKey(DWORD keySpec, EVP_PKEY** out) const;
    DWORD certificate(DWORD keySpec, std::string& der) const;   // NTE_NOT_FOUND when none
    DWORD setCertificate(DWORD keySpec, const std::string& der) const;
    // The user PIN of the token's application; it stays verified for the process.
    DWORD verifyPin(const std::string& pin) const;
    // RSA PKCS#1 v1.5 signature of tbs as given (a DigestInfo or a bare digest), big-endian.
    DWORD sign(DWORD keySpec, const std::string& tbs, std::string& sig) const;
    // RSA PKCS#1 v1.5 decryption with the key of keySpec.
    DWORD decrypt(DWORD keySpec, const std::string& in, std::string& out) const;
    // An RSA key pair into the exchange slot, enciphered to the container's signing key.
    DWORD importExchangeKey(EVP_PKEY* priv) const;
    DWORD remove() const;

    TokenContainer(std::shared_ptr<TokenSession> s, std::string app, std::string name)
        : m_session(std::move(s)), m_app(std::move(app)), m_name(std::move(name)) {}

private:
    std::shared_ptr<TokenSession> m_session;
    std::string m_app, m_name;
};

// A provider context as CryptAcquireCertificatePrivateKey would give for the container
// (token: the token container found for it).
HCRYPTPROV openProv(const ContainerId& c, DWORD provType, std::shared_ptr<TokenContainer> token = nullptr);

// DER DigestInfo of a digest, as PKCS#1 v1.5 signatures sign it.
bool digestInfo(const EVP_MD* md, const std::string& digest, std::string& out);

// RSA PKCS#1 v1.5 signature of a digest (md null: no DigestInfo), big-endian.
DWORD rsaSignDigest(EVP_PKEY* key, const EVP_MD* md, const std::string& digest, std::string& sig);

}  // namespace qxwin
