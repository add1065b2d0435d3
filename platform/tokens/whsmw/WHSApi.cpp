// The WHS_* entry points of the software token library and its provisioning calls.
//
// One lock serialises every call. The selected device and the logins are the library's
// (per process); the tokens themselves are folders under the data root.
#include "WHSInternal.h"

#include <cstring>
#include <memory>

#include <openssl/x509.h>

#include "QXUtils.h"

using namespace whs;

namespace {

// Exports the token library's C calls, which share one State and hold its mutex while they use it.
// A WHS_ call first passes enter; those that work on the selected token then load it from disk
// through currentToken and, where a right is needed, check the login that State keeps under the
// token's serial. A caller goes through WHS_Initialize, WHS_SetDevice and WHS_Login before signing
// or using token files. The WHSX_ calls skip enter, so they work before WHS_Initialize, and they
// ask for no login.
const char kLabelSign[] = "LAB_USERCERT_SIG";
const size_t kSignParamLen = 8;

using Guard = std::lock_guard<std::mutex>;

// The start of every WHS_ call: counts it, answers a forced code, refuses calls before
// WHS_Initialize. 1 to go on.
bool enter(State& s, const char* fn, int32_t& rv, bool needsInit = true) {
    // Counted before anything can refuse, so WHSX_CallCount includes forced failures and calls
    // made before WHS_Initialize.
    ++s.calls[fn];
    auto forced = s.failNext.find(fn);
    // A forced code comes ahead of the init check and is used up call by call: after
    // WHSX_FailNext("WHS_Login", c, 2) two logins return c without doing anything, the entry is
    // erased and the third runs normally.
    if (forced != s.failNext.end() && forced->second.second > 0) {
        rv = forced->second.first;
        if (--forced->second.second == 0) s.failNext.erase(forced);
        return false;
    }
    if (needsInit && s.initCount <= 0) {
        rv = WHS_ERR_NOT_INIT;
        return false;
    }
    rv = WHS_OK;
    return true;
}

// The selected device, present.
int32_t currentToken(State& s, Token& t) {
    // findToken reads the record from disk again, so a device removed or unplugged since
    // WHS_SetDevice is noticed here although hasCurrent is still set.
    if (!s.hasCurrent || !findToken(s.current, t) || !t.present()) return WHS_ERR_NO_DEVICE;
    return WHS_OK;
}

// The map's [] adds a session with both flags false when the serial has none, so callers can test
// the flags without looking for an entry first. The reference holds until that entry is erased.
Session& sessionOf(State& s, const Token& t) { return s.sessions[t.serial()]; }

bool validName(const char* name) {
    if (!name) return false;
    size_t n = strnlen(name, kMaxNameLen + 1);
    return n > 0 && n <= kMaxNameLen;
}

// Takes 6 to 16 characters and does not test for null, so callers do that beforehand.
bool validPin(const char* pin) {
    size_t n = strnlen(pin, kMaxPinLen + 1);
    return n >= kMinPinLen && n <= kMaxPinLen;
}

std::string blobBytes(const WHS_BLOB* b) {
    if (!b || !b->data || b->len == 0) return std::string();
    return std::string(reinterpret_cast<const char*>(b->data), b->len);
}

// Who may touch an area: labels are read by anyone and written by the administrator,
// token files need the user's login.
int32_t areaAccess(const Session& session, int32_t area, bool write) {
    // Reads as (!write || session.admin) ? ... : ..., since || binds tighter than ?:. An
    // administrator login alone does not open the file area, and an area other than these two is a
    // parameter error.
    if (area == WHS_AREA_LABEL) return !write || session.admin ? WHS_OK : WHS_ERR_NOT_LOGGED_IN;
    if (area == WHS_AREA_FILE) return session.user ? WHS_OK : WHS_ERR_NOT_LOGGED_IN;
    return WHS_ERR_PARAM;
}

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Opens the sealed DER key with the master key that a login left in the session. The serial is
// part of the authenticated data, so a key record copied to another token does not open. Returns
// null when unsealing or decoding fails; otherwise the caller owns the key.
EVP_PKEY* privateKeyOf(const Token& t, const SecBytes& master) {
    SecBytes der;
    if (!unsealBytes(master, "whs-key:" + t.serial(), unb64(t.doc["key"].isString() ? t.doc["key"].asString() : ""),
                     der))
        return nullptr;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.b.data());
    return d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.b.size()));
}

// A public key as the SM2 type, whatever type its decoder chose.
EVP_PKEY* asSm2Key(EVP_PKEY* key) {
    if (!isSm2Key(key)) return nullptr;
    // X509_get0_pubkey lends the certificate's own key, while the caller's unique_ptr frees what
    // it gets. The extra reference keeps the certificate's key alive after that.
    EVP_PKEY_up_ref(key);
    return key;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Library
// ---------------------------------------------------------------------------------------
WHS_EXPORT int32_t WHS_Initialize(int32_t /*flags*/) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_Initialize", rv, false)) return rv;
    ++s.initCount;
    return WHS_OK;
}

WHS_EXPORT int32_t WHS_Terminate(void) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_Terminate", rv)) return rv;
    // Initialise calls are counted: after two of them the first WHS_Terminate leaves logins and
    // selection alone and the second clears them. Certificate handles, call counts and forced
    // codes survive both.
    if (--s.initCount == 0) {
        s.sessions.clear();
        s.hasCurrent = false;
    }
    return WHS_OK;
}

// ---------------------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------------------
WHS_EXPORT int32_t WHS_GetDeviceList(int32_t* deviceIds, int32_t* count) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_GetDeviceList", rv)) return rv;
    if (!count) return WHS_ERR_NULL;
    std::vector<int32_t> ids;
    for (auto& entry : allTokens())
        if (entry.second.present()) ids.push_back(entry.first);
    int32_t n = static_cast<int32_t>(ids.size());
    // With a null array only the number is returned. Otherwise *count is the room on entry, so
    // room for 1 with 3 devices present gives WHS_ERR_BUFFER and sets *count to 3.
    if (!deviceIds) {
        *count = n;
        return WHS_OK;
    }
    if (*count < n) {
        *count = n;
        return WHS_ERR_BUFFER;
    }
    for (int32_t i = 0; i < n; ++i) deviceIds[i] = ids[static_cast<size_t>(i)];
    *count = n;
    return WHS_OK;
}

// Reports the present device with the lowest identifier, as allTokens is ordered by it. The
// selection is neither read nor changed.
WHS_EXPORT int32_t WHS_GetDevice(int32_t* deviceId) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_GetDevice", rv)) return rv;
    if (!deviceId) return WHS_ERR_NULL;
    for (auto& entry : allTokens()) {
        if (entry.second.present()) {
            *deviceId = entry.first;
            return WHS_OK;
        }
    }
    return WHS_ERR_NO_DEVICE;
}

WHS_EXPORT int32_t WHS_SetDevice(int32_t deviceId) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_SetDevice", rv)) return rv;
    Token t;
    if (!findToken(deviceId, t) || !t.present()) return WHS_ERR_NO_DEVICE;
    // Only the selection changes. A login on the earlier device stays in sessions under its serial
    // and counts again once that device is selected.
    s.hasCurrent = true;
    s.current = deviceId;
    return WHS_OK;
}

WHS_EXPORT int32_t WHS_CheckDevice(int32_t deviceId) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_CheckDevice", rv)) return rv;
    Token t;
    return findToken(deviceId, t) && t.present() ? WHS_OK : WHS_ERR_NO_DEVICE;
}

WHS_EXPORT int32_t WHS_GetStatus(int32_t what, int32_t* value) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_GetStatus", rv)) return rv;
    if (!value) return WHS_ERR_NULL;
    if (what != WHS_STATUS_USER_RETRY) return WHS_ERR_UNSUPPORTED;
    Token t;
    // Needs a selected device but no login. A record without an integer counter reads as 0, the
    // same value as a blocked PIN.
    if ((rv = currentToken(s, t)) != WHS_OK) return rv;
    *value = t.doc["userRetry"].isInt() ? t.doc["userRetry"].asInt() : 0;
    return WHS_OK;
}

// ---------------------------------------------------------------------------------------
// Logins
// ---------------------------------------------------------------------------------------
WHS_EXPORT int32_t WHS_Login(int32_t userType, const char* pin) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_Login", rv)) return rv;
    if (!pin) return WHS_ERR_NULL;
    if (userType != WHS_USER_TYPE_USER && userType != WHS_USER_TYPE_ADMIN) return WHS_ERR_PARAM;
    Token t;
    if ((rv = currentToken(s, t)) != WHS_OK) return rv;
    if (!validPin(pin)) return WHS_ERR_PIN_LEN;
    const bool user = userType == WHS_USER_TYPE_USER;
    const char* who = user ? "user" : "admin";
    const char* counter = user ? "userRetry" : "adminRetry";
    int left = t.doc[counter].isInt() ? t.doc[counter].asInt() : 0;
    // The counter is tested before the PIN, so at 0 even the right PIN is refused until the
    // counter is set again. For the user PIN, WHS_SetPasswd under an administrator login does
    // that.
    if (left <= 0) return WHS_ERR_PIN_LOCKED;
    SecBytes master;
    if (!checkPin(t.doc[who], pin, who, master)) {
        // The lower count is saved before the answer goes out, so it outlives the process. With 3
        // tries left a wrong PIN stores 2 and returns WHS_ERR_PIN_INCORRECT; with 1 left it stores
        // 0 and returns WHS_ERR_PIN_LOCKED at once.
        t.doc[counter] = left - 1;
        if (!t.save()) return WHS_ERR_DEVICE;
        return left - 1 == 0 ? WHS_ERR_PIN_LOCKED : WHS_ERR_PIN_INCORRECT;
    }
    int maxRetry = t.doc["maxRetry"].isInt() ? t.doc["maxRetry"].asInt() : 1;
    if (left != maxRetry) {
        t.doc[counter] = maxRetry;
        if (!t.save()) return WHS_ERR_DEVICE;
    }
    Session& session = sessionOf(s, t);
    (user ? session.user : session.admin) = true;
    // Both PIN records wrap the same master key, so either login yields the same bytes, and
    // logging in as the other type keeps the flag already set.
    session.master = master;
    return WHS_OK;
}

WHS_EXPORT int32_t WHS_Logout(void) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_Logout", rv)) return rv;
    Token t;
    // Erasing the session ends the user and the administrator login together, and its destructor
    // wipes the master key. Without a usable device nothing is erased and the call still succeeds.
    if (currentToken(s, t) == WHS_OK) s.sessions.erase(t.serial());
    return WHS_OK;
}

WHS_EXPORT int32_t WHS_SetPasswd(int32_t userType, const char* newPin) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_SetPasswd", rv)) return rv;
    if (!newPin) return WHS_ERR_NULL;
    if (userType != WHS_USER_TYPE_USER && userType != WHS_USER_TYPE_ADMIN) return WHS_ERR_PARAM;
    Token t;
    if ((rv = currentToken(s, t)) != WHS_OK) return rv;
    if (!validPin(newPin)) return WHS_ERR_PIN_LEN;
    Session& session = sessionOf(s, t);
    const bool user = userType == WHS_USER_TYPE_USER;
    // The administrator sets the user PIN anew (and unblocks it); the user changes his own.
    if (user ? !(session.admin || session.user) : !session.admin) return WHS_ERR_NOT_LOGGED_IN;
    const char* who = user ? "user" : "admin";
    // The new PIN wraps the master key that the login put in the session, so the token's sealed
    // private key stays as it is. Without the login check above there would be no master key to
    // wrap.
    Json::Value record = makePinRecord(newPin, session.master, who);
    if (!record.isObject()) return WHS_ERR_FAIL;
    t.doc[who] = record;
    t.doc[user ? "userRetry" : "adminRetry"] = t.doc["maxRetry"];
    return t.save() ? WHS_OK : WHS_ERR_DEVICE;
}

// ---------------------------------------------------------------------------------------
// Labels and files
// ---------------------------------------------------------------------------------------
WHS_EXPORT int32_t WHS_ReadFile(int32_t area, int32_t /*flags*/, const char* name, WHS_BLOB* out) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_ReadFile", rv)) return rv;
    if (!out || !name) return WHS_ERR_NULL;
    if (!validName(name)) return WHS_ERR_PARAM;
    Token t;
    if ((rv = currentToken(s, t)) != WHS_OK) return rv;
    if ((rv = areaAccess(sessionOf(s, t), area, false)) != WHS_OK) return rv;
    std::string content;
    // Tells a name that is missing from the index apart from an indexed file whose content cannot
    // be read, which is a device error.
    if (!fileExists(t, area, name)) return WHS_ERR_NO_FILE;
    if (!readTokenFile(t, area, name, content)) return WHS_ERR_DEVICE;
    if (!fillBlob(out, content)) return WHS_ERR_FAIL;
    ++s.blobsIssued;
    return WHS_OK;
}

WHS_EXPORT int32_t WHS_WriteFile(int32_t area, int32_t /*flags*/, const char* name, const WHS_BLOB* in) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_WriteFile", rv)) return rv;
    // Null data is accepted with length 0 and writes an empty file; a length without data is
    // refused.
    if (!in || !name || (in->len && !in->data)) return WHS_ERR_NULL;
    if (!validName(name) || in->len > kMaxFileLen) return WHS_ERR_PARAM;
    Token t;
    if ((rv = currentToken(s, t)) != WHS_OK) return rv;
    if ((rv = areaAccess(sessionOf(s, t), area, true)) != WHS_OK) return rv;
    rv = writeTokenFile(t, area, name, blobBytes(in));
    // A failed write reaches the caller under its own code, while WHS_ERR_NO_SPACE passes through
    // unchanged.
    return rv == WHS_ERR_DEVICE ? WHS_ERR_WRITE_FILE : rv;
}

WHS_EXPORT int32_t WHS_DeleteFile(int32_t area, int32_t /*flags*/, const char* name) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_DeleteFile", rv)) return rv;
    if (!name) return WHS_ERR_NULL;
    if (!validName(name)) return WHS_ERR_PARAM;
    Token t;
    if ((rv = currentToken(s, t)) != WHS_OK) return rv;
    if ((rv = areaAccess(sessionOf(s, t), area, true)) != WHS_OK) return rv;
    return deleteTokenFile(t, area, name);
}

WHS_EXPORT int32_t WHS_GetFileList(int32_t area, char* buffer, int32_t* count) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_GetFileList", rv)) return rv;
    if (!count) return WHS_ERR_NULL;
    Token t;
    if ((rv = currentToken(s, t)) != WHS_OK) return rv;
    if ((rv = areaAccess(sessionOf(s, t), area, false)) != WHS_OK) return rv;
    std::vector<std::string> names = listTokenFiles(t, area);
    int32_t n = static_cast<int32_t>(names.size());
    if (!buffer) {
        *count = n;
        return WHS_OK;
    }
    // On entry *count is the room in slots. A name that validName accepts has at most
    // WHS_FILE_SLOT - 1 characters, so with its terminator it takes no more than one slot, and n
    // packed names fit in n slots.
    if (*count < n) {
        *count = n;
        return WHS_ERR_BUFFER;
    }
    // Names one after the other, each with its terminator, within the room of the slots.
    char* p = buffer;
    for (const std::string& name : names) {
        memcpy(p, name.c_str(), name.size() + 1);
        p += name.size() + 1;
    }
    *count = n;
    return WHS_OK;
}

// ---------------------------------------------------------------------------------------
// Signatures
// ---------------------------------------------------------------------------------------
WHS_EXPORT int32_t WHS_SignP1(int32_t alg, int32_t /*flags*/, const char* keyLabel, const char* param,
                              const WHS_BLOB* in, WHS_BLOB* out) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_SignP1", rv)) return rv;
    if (!keyLabel || !param || !in || !out || (in->len && !in->data)) return WHS_ERR_NULL;
    if (alg != WHS_ALG_VENDOR) return WHS_ERR_UNSUPPORTED;
    // Exactly 8 characters pass: the scan stops at 9, so a longer string gives 9 and a shorter one
    // its own length. The characters themselves are not used.
    if (strnlen(param, kSignParamLen + 1) != kSignParamLen) return WHS_ERR_PARAM;
    if (strcmp(keyLabel, kLabelSign) != 0) return WHS_ERR_NO_KEY;
    Token t;
    if ((rv = currentToken(s, t)) != WHS_OK) return rv;
    Session& session = sessionOf(s, t);
    if (!session.user) return WHS_ERR_NOT_LOGGED_IN;
    std::unique_ptr<EVP_PKEY, PKeyFree> key(privateKeyOf(t, session.master));
    if (!key) return WHS_ERR_NO_KEY;
    std::string sig;
    if (!sm2Sign(key.get(), blobBytes(in), sig)) return WHS_ERR_FAIL;
    if (!fillBlob(out, sig)) return WHS_ERR_FAIL;
    ++s.blobsIssued;
    return WHS_OK;
}

WHS_EXPORT int32_t WHS_ParseCert(int32_t /*flags*/, const WHS_BLOB* cert, WHS_HCERT* handle) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_ParseCert", rv)) return rv;
    if (!cert || !handle) return WHS_ERR_NULL;
    *handle = nullptr;
    if (!cert->data || cert->len == 0) return WHS_ERR_BAD_CERT;
    const unsigned char* p = cert->data;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->len));
    // d2i_X509 moves p past what it read, so bytes left over after the certificate make the input
    // invalid. X509_free accepts null, which lets one branch serve both cases.
    if (!x || p != cert->data + cert->len) {
        X509_free(x);
        return WHS_ERR_BAD_CERT;
    }
    CertHandle* h = new CertHandle;
    h->cert = x;
    // Membership in this set is what makes the handle valid for later calls, and it lets the
    // library free the certificate on unload if WHS_FreeCert is not called.
    s.certs.insert(h);
    *handle = h;
    return WHS_OK;
}

WHS_EXPORT int32_t WHS_VerifyP1(int32_t /*flags*/, WHS_HCERT cert, const WHS_BLOB* data, const WHS_BLOB* signature) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_VerifyP1", rv)) return rv;
    if (!data || !signature || (data->len && !data->data)) return WHS_ERR_NULL;
    CertHandle* h = static_cast<CertHandle*>(cert);
    // The pointer is looked up by value before it is followed, so a handle that is not in the set
    // gets an error instead of being read.
    if (!h || !s.certs.count(h)) return WHS_ERR_BAD_HANDLE;
    std::unique_ptr<EVP_PKEY, PKeyFree> key(asSm2Key(X509_get0_pubkey(h->cert)));
    if (!key) return WHS_ERR_UNSUPPORTED;
    return sm2Verify(key.get(), blobBytes(data), blobBytes(signature)) ? WHS_OK : WHS_ERR_VERIFY;
}

WHS_EXPORT int32_t WHS_FreeCert(WHS_HCERT cert) {
    State& s = state();
    Guard g(s.lock);
    int32_t rv;
    if (!enter(s, "WHS_FreeCert", rv)) return rv;
    CertHandle* h = static_cast<CertHandle*>(cert);
    if (!h) return WHS_OK;
    if (!s.certs.erase(h)) return WHS_ERR_BAD_HANDLE;
    X509_free(h->cert);
    delete h;
    return WHS_OK;
}

// ---------------------------------------------------------------------------------------
// Provisioning and test calls
// ---------------------------------------------------------------------------------------
WHS_EXPORT int32_t WHSX_CreateToken(const char* userPin, const char* adminPin, int32_t maxRetry, int32_t* deviceId,
                                    char* serial, uint32_t serialSize) {
    if (!userPin || !adminPin || !deviceId || !serial) return WHS_ERR_NULL;
    if (!validPin(userPin) || !validPin(adminPin)) return WHS_ERR_PIN_LEN;
    // A serial is 16 hex digits and a terminator, hence at least 17 bytes.
    if (maxRetry < 1 || maxRetry > kMaxRetryLimit || serialSize < 17) return WHS_ERR_PARAM;
    State& s = state();
    Guard g(s.lock);
    std::map<int32_t, Token> all = allTokens();
    // One above the highest identifier, as the map is sorted: 1, 2 and 5 give 6, so gaps are not
    // filled.
    int32_t id = all.empty() ? 1 : all.rbegin()->first + 1;

    std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    if (!key) return WHS_ERR_FAIL;
    unsigned char* der = nullptr;
    int derLen = i2d_PrivateKey(key.get(), &der);
    if (derLen <= 0) return WHS_ERR_FAIL;
    SecBytes keyDer(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(derLen)));
    OPENSSL_clear_free(der, static_cast<size_t>(derLen));
    unsigned char* pub = nullptr;
    int pubLen = i2d_PUBKEY(key.get(), &pub);
    if (pubLen <= 0) return WHS_ERR_FAIL;
    std::string pubDer(reinterpret_cast<char*>(pub), static_cast<size_t>(pubLen));
    OPENSSL_free(pub);

    Token t;
    std::string sn = toHexUpper(randomBytes(8));
    SecBytes master(randomBytes(32));
    std::string sealedKey;
    // randomBytes returns an empty string on failure, and the size tests catch that: 8 bytes must
    // give 16 hex digits, and the master key must have 32 bytes.
    if (sn.size() != 16 || master.b.size() != 32 || !sealBytes(master, "whs-key:" + sn, keyDer.b, sealedKey))
        return WHS_ERR_FAIL;
    // The folder has to carry the serial as its name, since allTokens skips a folder whose record
    // names another.
    t.dir = tokensRoot() + sn + "/";
    if (!WRX_MakeDirs(t.dir)) return WHS_ERR_DEVICE;
    t.doc["id"] = id;
    t.doc["serial"] = sn;
    t.doc["present"] = true;
    t.doc["maxRetry"] = maxRetry;
    t.doc["userRetry"] = maxRetry;
    t.doc["adminRetry"] = maxRetry;
    t.doc["user"] = makePinRecord(userPin, master, "user");
    t.doc["admin"] = makePinRecord(adminPin, master, "admin");
    t.doc["key"] = b64(sealedKey);
    t.doc["pub"] = b64(pubDer);
    t.doc["files"] = Json::Value(Json::objectValue);
    t.doc["nextFile"] = 1;
    if (!t.doc["user"].isObject() || !t.doc["admin"].isObject()) return WHS_ERR_FAIL;
    // A folder becomes a token only through its token.json, so the outputs are set after this save
    // has succeeded.
    if (!t.save()) return WHS_ERR_DEVICE;
    *deviceId = id;
    memcpy(serial, sn.c_str(), sn.size() + 1);
    return WHS_OK;
}

WHS_EXPORT int32_t WHSX_GetPublicKey(int32_t deviceId, unsigned char* buf, uint32_t* len) {
    if (!len) return WHS_ERR_NULL;
    State& s = state();
    Guard g(s.lock);
    Token t;
    if (!findToken(deviceId, t)) return WHS_ERR_NO_DEVICE;
    std::string pub = unb64(t.doc["pub"].isString() ? t.doc["pub"].asString() : "");
    // A null buffer asks for the length and succeeds; a buffer that is too small gets the length
    // together with WHS_ERR_BUFFER.
    if (!buf || *len < pub.size()) {
        *len = static_cast<uint32_t>(pub.size());
        return buf ? WHS_ERR_BUFFER : WHS_OK;
    }
    memcpy(buf, pub.data(), pub.size());
    *len = static_cast<uint32_t>(pub.size());
    return WHS_OK;
}

WHS_EXPORT int32_t WHSX_SetLabel(int32_t deviceId, const char* label, const unsigned char* data, uint32_t len) {
    if (!validName(label) || len > kMaxFileLen || (len && !data)) return WHS_ERR_PARAM;
    State& s = state();
    Guard g(s.lock);
    Token t;
    if (!findToken(deviceId, t)) return WHS_ERR_NO_DEVICE;
    // Null data deletes the label, while a non-null pointer with length 0 stores an empty one.
    if (!data) return deleteTokenFile(t, WHS_AREA_LABEL, label);
    return writeTokenFile(t, WHS_AREA_LABEL, label, std::string(reinterpret_cast<const char*>(data), len));
}

WHS_EXPORT int32_t WHSX_SetPresent(int32_t deviceId, int32_t present) {
    State& s = state();
    Guard g(s.lock);
    Token t;
    if (!findToken(deviceId, t)) return WHS_ERR_NO_DEVICE;
    t.doc["present"] = present != 0;
    // A token plugged out loses its logins.
    if (!present) s.sessions.erase(t.serial());
    return t.save() ? WHS_OK : WHS_ERR_DEVICE;
}

WHS_EXPORT int32_t WHSX_RemoveToken(int32_t deviceId) {
    State& s = state();
    Guard g(s.lock);
    Token t;
    if (!findToken(deviceId, t)) return WHS_ERR_NO_DEVICE;
    s.sessions.erase(t.serial());
    return WRX_DeleteFileEx(t.dir) ? WHS_OK : WHS_ERR_DEVICE;
}

// function has to be the exact name that a WHS_ call passes to enter; a WHSX_ name has no effect.
// A new order replaces the earlier one, and times of 0 or less withdraws it.
WHS_EXPORT void WHSX_FailNext(const char* function, int32_t code, int32_t times) {
    if (!function) return;
    State& s = state();
    Guard g(s.lock);
    if (times <= 0)
        s.failNext.erase(function);
    else
        s.failNext[function] = std::make_pair(code, times);
}

WHS_EXPORT int32_t WHSX_CallCount(const char* function) {
    if (!function) return 0;
    State& s = state();
    Guard g(s.lock);
    auto it = s.calls.find(function);
    return it == s.calls.end() ? 0 : it->second;
}

WHS_EXPORT void WHSX_ResetCounts(void) {
    State& s = state();
    Guard g(s.lock);
    // Only the call counts go; forced codes and the total of issued blobs stay.
    s.calls.clear();
}

WHS_EXPORT int64_t WHSX_BlobsIssued(void) {
    State& s = state();
    Guard g(s.lock);
    return s.blobsIssued;
}

WHS_EXPORT int32_t WHSX_LiveCertHandles(void) {
    State& s = state();
    Guard g(s.lock);
    return static_cast<int32_t>(s.certs.size());
}

WHS_EXPORT int32_t WHSX_InitCount(void) {
    State& s = state();
    Guard g(s.lock);
    return s.initCount;
}

WHS_EXPORT int32_t WHSX_IsLoggedIn(int32_t deviceId, int32_t userType) {
    State& s = state();
    Guard g(s.lock);
    Token t;
    if (!findToken(deviceId, t)) return 0;
    // Uses find instead of sessionOf, so asking does not add an empty session. A userType other
    // than the user's reads the administrator flag.
    auto it = s.sessions.find(t.serial());
    if (it == s.sessions.end()) return 0;
    return (userType == WHS_USER_TYPE_USER ? it->second.user : it->second.admin) ? 1 : 0;
}
