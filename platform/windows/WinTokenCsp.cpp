// Key containers of the token-backed providers: the containers of SKF (GM/T 0016) tokens,
// reached through the driver module that the settings name for the provider. A token is kept
// connected for the process, with its applications open, so that a PIN verified on one
// context of a container serves every later context, as a token vendor's CSP keeps it.
#include <algorithm>
#include <cstring>
#include <map>

#include <openssl/crypto.h>

#include "QXUtils.h"
#include "SKFApi.h"
#include "SKFRsaKeys.h"
#include "WinCryptInternal.h"

namespace qxwin {

namespace {

// Turns requests for a named key container into SKF driver calls, and the driver's answers into
// Windows error codes. A provider name leads to a module setting, the module to a cached table of
// entry points, and the table to one shared session per token serial. TokenContainer::open and
// list walk the applications of the present tokens; a container found this way keeps its session,
// application name and container name, and later calls reopen the container from these. Calls on a
// session run under its mutex, and an answer that means removal retires the session, so the
// container must then be opened again.
const char kSection[] = "TokenCSP";

// One nullable pointer per entry of SKF_TABLE_FUNCTIONS, so a function added to that table is
// declared here and looked up in loadDriver without further edits. Whether it is required is
// decided separately, by the completeness test there.
struct Driver {
#define QXWIN_SKF_PFN(name, params) PFN_##name name = nullptr;
    SKF_TABLE_FUNCTIONS(QXWIN_SKF_PFN)
#undef QXWIN_SKF_PFN
    std::string module;
};

// An empty result means that the provider is not token-backed; isTokenProvider rests on this.
std::string driverName(const std::wstring& provider) {
    std::string module;
    if (provider.empty()) return module;
    WRX_GetConfigByKey(kSection, toUtf8(provider), module, "");
    return module;
}

// Loaded once per module name and kept: the driver's state is the process's.
const Driver* loadDriver(const std::string& module) {
    static std::mutex mu;
    static auto* loaded = new std::map<std::string, const Driver*>();
    std::lock_guard<std::mutex> g(mu);
    auto it = loaded->find(module);
    // Only successful loads are in the map, so a module that failed is tried again on the next
    // call. Entries are never removed, which is why sessions may hold plain Driver pointers.
    if (it != loaded->end()) return it->second;
    HMODULE m = WRX_LoadLibrary(module);
    if (!m) {
        QX_LOG(1, "token driver %s does not load", module.c_str());
        return nullptr;
    }
    auto* d = new Driver();
    d->module = module;
#define QXWIN_SKF_LOAD(name, params) d->name = reinterpret_cast<PFN_##name>(GetProcAddress(m, #name));
    SKF_TABLE_FUNCTIONS(QXWIN_SKF_LOAD)
#undef QXWIN_SKF_LOAD
    // SKF_RSADecrypt is a vendor call: without it, only decryption is refused.
    bool complete = d->SKF_EnumDev && d->SKF_ConnectDev && d->SKF_DisConnectDev && d->SKF_EnumApplication &&
                    d->SKF_OpenApplication && d->SKF_CloseApplication && d->SKF_VerifyPIN && d->SKF_EnumContainer &&
                    d->SKF_OpenContainer && d->SKF_CloseContainer && d->SKF_DeleteContainer &&
                    d->SKF_GetContainerType && d->SKF_ExportCertificate && d->SKF_ImportCertificate &&
                    d->SKF_ExportPublicKey && d->SKF_RSASignData && d->SKF_ImportRSAKeyPair;
    // A missing required entry point refuses the whole driver here, so later code calls these
    // pointers without a null test. Only SKF_RSADecrypt has to be tested before use.
    if (!complete) {
        QX_LOG(1, "token driver %s lacks an entry point", module.c_str());
        delete d;
        WRX_FreeLibrary(m);
        return nullptr;
    }
    (*loaded)[module] = d;
    return d;
}

DWORD driverOf(const std::wstring& provider, const Driver*& out) {
    out = loadDriver(driverName(provider));
    return out ? 0 : NTE_PROVIDER_DLL_FAIL;
}

// A stale handle counts as a removal too: after a token is pulled and put back, handles from
// before may be all that is wrong, and only a new connection cures that.
bool removed(ULONG rv) { return rv == SAR_DEVICE_REMOVED || rv == SAR_INVALIDHANDLEERR; }

// Several driver codes share one Windows code, so the exact cause is lost to the caller. For
// example, SAR_PIN_INCORRECT and SAR_PIN_LEN_RANGE both become SCARD_W_WRONG_CHV, while a code not
// listed, such as SAR_FAIL, becomes NTE_FAIL.
DWORD fromSar(ULONG rv) {
    switch (rv) {
    case SAR_OK: return 0;
    case SAR_PIN_INCORRECT:
    case SAR_PIN_INVALID:
    case SAR_PIN_LEN_RANGE: return SCARD_W_WRONG_CHV;
    case SAR_PIN_LOCKED: return SCARD_W_SECURITY_VIOLATION;
    case SAR_USER_NOT_LOGGED_IN: return SCARD_W_CARD_NOT_AUTHENTICATED;
    case SAR_DEVICE_REMOVED:
    case SAR_INVALIDHANDLEERR: return SCARD_W_REMOVED_CARD;
    case SAR_KEYNOTFOUNTERR: return NTE_NO_KEY;
    case SAR_CERTNOTFOUNTERR: return NTE_NOT_FOUND;
    case SAR_KEYINFOTYPEERR:
    case SAR_KEYUSAGEERR: return NTE_BAD_KEY;
    case SAR_FILE_NOT_EXIST:
    case SAR_APPLICATION_NOT_EXISTS: return NTE_BAD_KEYSET;
    case SAR_INDATALENERR:
    case SAR_MODULUSLENERR:
    case SAR_RSAMODULUSLENERR: return NTE_BAD_LEN;
    case SAR_INDATAERR:
    case SAR_RSADECERR:
    case SAR_DECRYPTPADERR: return NTE_BAD_DATA;
    case SAR_NOTSUPPORTYETERR: return NTE_NOT_SUPPORTED;
    case SAR_BUFFER_TOO_SMALL: return NTE_BUFFER_TOO_SMALL;
    case SAR_MEMORYERR: return NTE_NO_MEMORY;
    default: return NTE_FAIL;
    }
}

// A zero-separated name list of the driver, with its size query.
template <typename F>
ULONG nameList(const F& call, std::vector<std::string>& out) {
    out.clear();
    ULONG size = 0;
    ULONG rv = call(static_cast<LPSTR>(nullptr), &size);
    // A size of zero is an empty list, not an error: the answer is SAR_OK with no names.
    if (rv || size == 0) return rv;
    // The two spare zero bytes keep the list terminated even if the driver leaves out the final
    // zeros. For "A", 0, "B", 0, 0 the driver reports 5 and is offered 7 bytes.
    std::string buf(size + 2, '\0');
    size = static_cast<ULONG>(buf.size());
    rv = call(&buf[0], &size);
    if (rv) return rv;
    // The driver may report a larger size than it was offered, so the length is capped at the
    // buffer.
    out = WRX_Split(buf.substr(0, std::min<size_t>(size, buf.size())), std::string(1, '\0'), true);
    return SAR_OK;
}

}  // namespace

// One present token of a driver, connected; its applications opened as they are used.
struct TokenSession {
    // Borrowed from loadDriver's cache, which keeps it for the life of the process.
    const Driver* drv = nullptr;
    std::string serial;
    std::mutex mu;                              // one sequence of driver calls at a time
    DEVHANDLE dev = nullptr;
    // Open handles by application name. They stay open between calls, since the PIN is verified on
    // such a handle.
    std::map<std::string, HAPPLICATION> apps;
    // Once true it stays true. TokenContainers may still hold the session, and appHandle then
    // answers them SAR_DEVICE_REMOVED without touching the closed handles.
    bool gone = false;                          // pulled out: handles closed, dropped
};

namespace {

// Guards the session map only. It may be taken while a session's mu is held, as drop does, so
// never lock a session's mu while holding it.
std::mutex g_sessionsMu;
std::map<std::string, std::shared_ptr<TokenSession>>& sessions() {
    static auto* m = new std::map<std::string, std::shared_ptr<TokenSession>>();
    return *m;
}

// The zero byte keeps the two parts apart: without it, module "ab" with serial "c" and module "a"
// with serial "bc" would share a key.
std::string sessionKey(const Driver* d, const std::string& serial) { return d->module + '\0' + serial; }

std::shared_ptr<TokenSession> connect(const Driver* d, const std::string& serial) {
    // Held across the driver's connect call, so two threads asking for the same token cannot both
    // connect it. A failed connect stores nothing and can be repeated.
    std::lock_guard<std::mutex> g(g_sessionsMu);
    auto& all = sessions();
    auto it = all.find(sessionKey(d, serial));
    if (it != all.end()) return it->second;
    DEVHANDLE dev = nullptr;
    if (d->SKF_ConnectDev(serial.c_str(), &dev) != SAR_OK || !dev) return nullptr;
    auto s = std::make_shared<TokenSession>();
    s->drv = d;
    s->serial = serial;
    s->dev = dev;
    all[sessionKey(d, serial)] = s;
    return s;
}

// The token went away: its handles are given back and the next look-up connects afresh (and
// asks for the PIN again). Caller holds s.mu.
void drop(TokenSession& s) {
    // Makes a second call harmless: several containers can share the session and each may report
    // the removal.
    if (s.gone) return;
    s.gone = true;
    // Applications are closed before the device they were opened on is disconnected.
    for (auto& a : s.apps) s.drv->SKF_CloseApplication(a.second);
    s.apps.clear();
    s.drv->SKF_DisConnectDev(s.dev);
    s.dev = nullptr;
    std::lock_guard<std::mutex> g(g_sessionsMu);
    auto& all = sessions();
    auto it = all.find(sessionKey(s.drv, s.serial));
    // The entry is erased only if it is still this session, so that another session under the same
    // key would survive. The caller's shared_ptr keeps s, and the mutex it has locked, alive after
    // the erase.
    if (it != all.end() && it->second.get() == &s) all.erase(it);
}

// A driver answer as the provider's, dropping the session of a removed token. Caller holds s.mu.
DWORD settle(TokenSession& s, ULONG rv) {
    if (removed(rv)) drop(s);
    return fromSar(rv);
}

// Caller holds s.mu.
ULONG appHandle(TokenSession& s, const std::string& name, HAPPLICATION& h) {
    // Every container operation passes through here, so this test is what stops a retired session
    // from being used.
    if (s.gone) return SAR_DEVICE_REMOVED;
    auto it = s.apps.find(name);
    if (it != s.apps.end()) {
        h = it->second;
        return SAR_OK;
    }
    h = nullptr;
    ULONG rv = s.drv->SKF_OpenApplication(s.dev, name.c_str(), &h);
    // Only a handle that opened is remembered; after a failure the next call tries again.
    if (rv == SAR_OK) s.apps[name] = h;
    return rv;
}

ULONG applications(TokenSession& s, std::vector<std::string>& names) {
    if (s.gone) return SAR_DEVICE_REMOVED;
    return nameList([&](LPSTR buf, ULONG* size) { return s.drv->SKF_EnumApplication(s.dev, buf, size); }, names);
}

ULONG containersOf(TokenSession& s, HAPPLICATION app, std::vector<std::string>& names) {
    return nameList([&](LPSTR buf, ULONG* size) { return s.drv->SKF_EnumContainer(app, buf, size); }, names);
}

// Runs fn on the opened container; the driver's answer. Caller holds s.mu.
template <typename F>
ULONG onContainer(TokenSession& s, const std::string& app, const std::string& name, const F& fn) {
    // The application handle stays open for later calls, but the container handle lives only for
    // this one. It is closed whatever fn answers, and fn's answer is the one returned. The mutex
    // is not recursive, so fn must not call a TokenContainer method that locks the same session.
    HAPPLICATION h = nullptr;
    ULONG rv = appHandle(s, app, h);
    if (rv) return rv;
    HCONTAINER con = nullptr;
    rv = s.drv->SKF_OpenContainer(h, name.c_str(), &con);
    if (rv) return rv;
    rv = fn(con);
    s.drv->SKF_CloseContainer(con);
    return rv;
}

// On success the caller owns *out and frees it with EVP_PKEY_free; on failure *out is null. An
// empty container answers SAR_KEYNOTFOUNTERR, which fromSar turns into NTE_NO_KEY, and a container
// of another key type ends as NTE_BAD_KEY.
ULONG exportPublic(const Driver& d, HCONTAINER con, DWORD keySpec, EVP_PKEY** out) {
    *out = nullptr;
    ULONG type = 0;
    ULONG rv = d.SKF_GetContainerType(con, &type);
    if (rv) return rv;
    if (type == SKF_CONTAINER_EMPTY) return SAR_KEYNOTFOUNTERR;
    if (type != SKF_CONTAINER_RSA) return SAR_KEYINFOTYPEERR;
    RSAPUBLICKEYBLOB blob;
    ULONG len = sizeof blob;
    rv = d.SKF_ExportPublicKey(con, keySpec == AT_SIGNATURE ? TRUE : FALSE, reinterpret_cast<BYTE*>(&blob), &len);
    if (rv) return rv;
    // A length other than that of the RSA blob means the bytes are not the structure read below.
    if (len != sizeof blob) return SAR_KEYINFOTYPEERR;
    *out = skfrsa::publicKey(blob);
    return *out ? SAR_OK : SAR_KEYINFOTYPEERR;
}

bool knownSpec(DWORD keySpec) { return keySpec == AT_SIGNATURE || keySpec == AT_KEYEXCHANGE; }

// Every present token of the driver.
ULONG presentTokens(const Driver* d, std::vector<std::string>& serials) {
    return nameList([&](LPSTR buf, ULONG* size) { return d->SKF_EnumDev(TRUE, buf, size); }, serials);
}

// Walks the applications of every present token of the driver, each under its session's
// lock, until fn(session, application name, handle) answers true. A session whose token was
// pulled out (and perhaps put back) since is replaced by a fresh one.
template <typename F>
DWORD walk(const Driver* d, const F& fn) {
    std::vector<std::string> serials;
    if (ULONG rv = presentTokens(d, serials)) return fromSar(rv);
    if (serials.empty()) return SCARD_E_NO_SMARTCARD;
    for (const std::string& serial : serials) {
        // Two attempts: if the first finds a dead session, it is dropped and the second connects
        // anew. A token that fails again is passed over and the walk goes on to the next serial.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::shared_ptr<TokenSession> s = connect(d, serial);
            if (!s) break;
            std::lock_guard<std::mutex> g(s->mu);
            std::vector<std::string> apps;
            ULONG rv = applications(*s, apps);
            if (removed(rv)) {
                drop(*s);
                continue;
            }
            if (rv) break;
            for (const std::string& app : apps) {
                HAPPLICATION h = nullptr;
                // An application that does not open is skipped, so one bad application does not
                // hide the others.
                if (appHandle(*s, app, h) == SAR_OK && fn(s, app, h)) return 0;
            }
            break;
        }
    }
    // Also reached when fn never answered true, so 0 means the walk ran, not that something was
    // found. Callers must check their own result.
    return 0;
}

}  // namespace

bool isTokenProvider(const std::wstring& provider) { return !driverName(provider).empty(); }

// Without pub, the first container of that name wins. With pub, the walk goes on until the
// container's keySpec key equals it. If tokens A and B both hold "x" and only B's key matches, B
// is chosen; if neither matches, the first one, A, is returned.
DWORD TokenContainer::open(const ContainerId& c, EVP_PKEY* pub, DWORD keySpec, std::shared_ptr<TokenContainer>& out) {
    out.reset();
    const Driver* d = nullptr;
    if (DWORD r = driverOf(c.provider, d)) return r;
    std::string name = toUtf8(c.container);
    std::shared_ptr<TokenContainer> byName;
    DWORD r = walk(d, [&](const std::shared_ptr<TokenSession>& s, const std::string& app, HAPPLICATION h) {
        std::vector<std::string> names;
        if (containersOf(*s, h, names) || std::find(names.begin(), names.end(), name) == names.end()) return false;
        auto t = std::make_shared<TokenContainer>(s, app, name);
        EVP_PKEY* held = nullptr;
        if (pub) onContainer(*s, app, name, [&](HCONTAINER con) { return exportPublic(*d, con, keySpec, &held); });
        // An export that failed leaves held null, which counts as no match.
        bool same = !pub || (held && EVP_PKEY_eq(held, pub) == 1);
        EVP_PKEY_free(held);
        if (same) out = t;
        else if (!byName) byName = t;
        return same;
    });
    if (r) return r;
    if (!out) out = byName;
    return out ? 0 : NTE_BAD_KEYSET;
}

DWORD TokenContainer::list(const std::wstring& provider, std::vector<std::string>& names) {
    names.clear();
    const Driver* d = nullptr;
    if (DWORD r = driverOf(provider, d)) return r;
    DWORD r = walk(d, [&](const std::shared_ptr<TokenSession>& s, const std::string&, HAPPLICATION h) {
        std::vector<std::string> found;
        if (containersOf(*s, h, found) == SAR_OK) names.insert(names.end(), found.begin(), found.end());
        // Never stops the walk, so names from all tokens and applications are gathered; the sort
        // and unique below merge a name that occurs in several.
        return false;
    });
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return r;
}

DWORD TokenContainer::publicKey(DWORD keySpec, EVP_PKEY** out) const {
    *out = nullptr;
    if (!knownSpec(keySpec)) return NTE_BAD_KEY;
    TokenSession& s = *m_session;
    std::lock_guard<std::mutex> g(s.mu);
    // On success the caller owns the key in *out.
    return settle(s, onContainer(s, m_app, m_name, [&](HCONTAINER con) { return exportPublic(*s.drv, con, keySpec, out); }));
}

DWORD TokenContainer::certificate(DWORD keySpec, std::string& der) const {
    der.clear();
    if (!knownSpec(keySpec)) return NTE_BAD_KEY;
    TokenSession& s = *m_session;
    std::lock_guard<std::mutex> g(s.mu);
    return settle(s, onContainer(s, m_app, m_name, [&](HCONTAINER con) {
        BOOL sign = keySpec == AT_SIGNATURE ? TRUE : FALSE;
        ULONG len = 0;
        ULONG rv = s.drv->SKF_ExportCertificate(con, sign, nullptr, &len);
        if (rv) return rv;
        // A driver that reports success with length zero has no certificate here, and the caller
        // gets NTE_NOT_FOUND.
        if (len == 0) return SAR_CERTNOTFOUNTERR;
        std::string buf(len, '\0');
        rv = s.drv->SKF_ExportCertificate(con, sign, reinterpret_cast<BYTE*>(&buf[0]), &len);
        if (rv) return rv;
        buf.resize(std::min<size_t>(len, buf.size()));
        // der is filled only after both driver calls succeed; on any failure it stays empty.
        der.swap(buf);
        return SAR_OK;
    }));
}

DWORD TokenContainer::setCertificate(DWORD keySpec, const std::string& der) const {
    if (!knownSpec(keySpec)) return NTE_BAD_KEY;
    TokenSession& s = *m_session;
    std::lock_guard<std::mutex> g(s.mu);
    return settle(s, onContainer(s, m_app, m_name, [&](HCONTAINER con) {
        return s.drv->SKF_ImportCertificate(con, keySpec == AT_SIGNATURE ? TRUE : FALSE,
                                            reinterpret_cast<const BYTE*>(der.data()), static_cast<ULONG>(der.size()));
    }));
}

DWORD TokenContainer::verifyPin(const std::string& pin) const {
    TokenSession& s = *m_session;
    std::lock_guard<std::mutex> g(s.mu);
    HAPPLICATION h = nullptr;
    ULONG rv = appHandle(s, m_app, h);
    ULONG retry = 0;
    // The PIN is verified on the application handle, not on a container, so it serves every
    // container that shares this session and application.
    if (!rv) rv = s.drv->SKF_VerifyPIN(h, USER_TYPE, pin.c_str(), &retry);
    if (rv) QX_LOG(2, "token %s refused the PIN: 0x%x, tries left %u", s.serial.c_str(), (unsigned)rv, (unsigned)retry);
    return settle(s, rv);
}

DWORD TokenContainer::sign(DWORD keySpec, const std::string& tbs, std::string& sig) const {
    sig.clear();
    // A token signs with its signing key only; the exchange key deciphers.
    if (keySpec != AT_SIGNATURE) return NTE_NOT_SUPPORTED;
    if (tbs.empty()) return NTE_BAD_HASH;
    TokenSession& s = *m_session;
    std::lock_guard<std::mutex> g(s.mu);
    return settle(s, onContainer(s, m_app, m_name, [&](HCONTAINER con) {
        ULONG type = 0;
        ULONG rv = s.drv->SKF_GetContainerType(con, &type);
        if (rv) return rv;
        // Tells a container without keys (NTE_NO_KEY) from one holding keys of another kind
        // (NTE_BAD_KEY).
        if (type != SKF_CONTAINER_RSA) return type == SKF_CONTAINER_EMPTY ? SAR_KEYNOTFOUNTERR : SAR_KEYINFOTYPEERR;
        const BYTE* in = reinterpret_cast<const BYTE*>(tbs.data());
        ULONG len = 0;
        rv = s.drv->SKF_RSASignData(con, in, static_cast<ULONG>(tbs.size()), nullptr, &len);
        if (rv) return rv;
        // The length comes from the driver and sizes an allocation, so an implausible one is
        // refused first.
        if (len == 0 || len > MAX_RSA_MODULUS_LEN * 2) return SAR_FAIL;
        std::string buf(len, '\0');
        rv = s.drv->SKF_RSASignData(con, in, static_cast<ULONG>(tbs.size()), reinterpret_cast<BYTE*>(&buf[0]), &len);
        if (rv) return rv;
        buf.resize(std::min<size_t>(len, buf.size()));
        sig.swap(buf);
        return SAR_OK;
    }));
}

DWORD TokenContainer::decrypt(DWORD keySpec, const std::string& in, std::string& out) const {
    out.clear();
    if (!knownSpec(keySpec)) return NTE_BAD_KEY;
    TokenSession& s = *m_session;
    // Needs no lock: drv is set before the session is shared and does not change afterwards.
    if (!s.drv->SKF_RSADecrypt) return NTE_NOT_SUPPORTED;
    if (in.empty()) return NTE_BAD_DATA;
    std::lock_guard<std::mutex> g(s.mu);
    return settle(s, onContainer(s, m_app, m_name, [&](HCONTAINER con) {
        // RSA plaintext is never longer than its ciphertext, so a buffer of the input's size is
        // enough.
        std::string buf(in.size(), '\0');
        ULONG len = static_cast<ULONG>(buf.size());
        ULONG rv = s.drv->SKF_RSADecrypt(con, keySpec, reinterpret_cast<const BYTE*>(in.data()),
                                         static_cast<ULONG>(in.size()), reinterpret_cast<BYTE*>(&buf[0]), &len);
        if (rv == SAR_OK) {
            buf.resize(std::min<size_t>(len, buf.size()));
            out.swap(buf);
        }
        // After a success, buf holds the emptied string swapped out of out, so nothing is wiped;
        // after a failure, this clears whatever the driver wrote.
        OPENSSL_cleanse(&buf[0], buf.size());
        return rv;
    }));
}

DWORD TokenContainer::importExchangeKey(EVP_PKEY* priv) const {
    TokenSession& s = *m_session;
    std::lock_guard<std::mutex> g(s.mu);
    return settle(s, onContainer(s, m_app, m_name, [&](HCONTAINER con) {
        // The key travels enciphered to the container's own signing key.
        EVP_PKEY* signPub = nullptr;
        ULONG rv = exportPublic(*s.drv, con, AT_SIGNATURE, &signPub);
        // The container must already hold an RSA signing pair; an empty one ends here with
        // NTE_NO_KEY.
        if (rv) return rv;
        std::string wrapped, data;
        skfrsa::Wrap w = skfrsa::wrapExchangeKey(signPub, priv, wrapped, data);
        EVP_PKEY_free(signPub);
        if (w == skfrsa::Wrap::BadKey) return SAR_KEYINFOTYPEERR;
        if (w != skfrsa::Wrap::Ok) return SAR_FAIL;
        // wrapped carries the symmetric key and data the private key enciphered under it; the
        // algorithm named here must agree with the one wrapExchangeKey uses.
        return s.drv->SKF_ImportRSAKeyPair(con, SGD_SM4_ECB, reinterpret_cast<const BYTE*>(wrapped.data()),
                                           static_cast<ULONG>(wrapped.size()),
                                           reinterpret_cast<const BYTE*>(data.data()), static_cast<ULONG>(data.size()));
    }));
}

DWORD TokenContainer::remove() const {
    TokenSession& s = *m_session;
    std::lock_guard<std::mutex> g(s.mu);
    HAPPLICATION h = nullptr;
    ULONG rv = appHandle(s, m_app, h);
    // Deletion goes by name through the application, so the container is not opened first. The
    // TokenContainer object keeps its name, and later calls on it depend on the driver finding
    // that name again.
    if (!rv) rv = s.drv->SKF_DeleteContainer(h, m_name.c_str());
    return settle(s, rv);
}

}  // namespace qxwin
