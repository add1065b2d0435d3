// The on-disk tokens, the crypto helpers and the library's in-memory state.
#include "WHSInternal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/rand.h>

#include "QXUtils.h"

namespace whs {

namespace {

// Keeps each token as a folder with a token.json and separate content files, and supplies the
// crypto and the shared state behind the WHS_ calls. token.json holds the index from area and name
// to a content file such as f3.bin, so a label or file exists only while the index names it.
// Tokens are parsed from disk at each lookup, and a change to a Token's record lasts only once
// save has written it. A PIN opens the master key through pbkdf2 and unsealBytes, and the master
// key opens the token's private key.
const char kTokenFile[] = "token.json";
// Used for new records. checkPin takes the count stored in the record, so changing this value
// leaves existing PINs usable.
const int kPinIter = 10000;
const char kSm2Id[] = "1234567812345678";

std::string areaKey(int32_t area) { return std::to_string(area); }

// Writes a neighbouring .tmp file, flushes it and renames it over the target. The rename replaces
// the target in one step, so a failure before it leaves the old content whole and only the
// temporary file is removed.
bool writeFileAtomic(const std::string& path, const std::string& data) {
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    bool ok = fsync(fd) == 0;
    // close stands left of && so that it runs even after a failed fsync; its own error counts as
    // well.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool readWholeFile(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    close(fd);
    if (n < 0) return false;
    // out changes only after a clean end of file, so a failed read leaves the caller's string as
    // it was.
    out.swap(data);
    return true;
}

std::string contentPath(const Token& t, const std::string& fileId) { return t.dir + fileId + ".bin"; }

// The index entry of a label or file: its content file's identifier ("" when absent).
std::string fileIdOf(const Token& t, int32_t area, const std::string& name) {
    const Json::Value& files = t.doc["files"];
    if (!files.isObject()) return std::string();
    const Json::Value& byArea = files[areaKey(area)];
    if (!byArea.isObject() || !byArea.isMember(name) || !byArea[name].isString()) return std::string();
    std::string id = byArea[name].asString();
    // Identifiers are ours ("f" and digits); anything else in the index is not used.
    if (id.size() < 2 || id[0] != 'f' || id.find_first_not_of("0123456789", 1) != std::string::npos)
        return std::string();
    // "f12" gets here, while "f", "x12" and "f1/a" have come back as "", so no path separator from
    // the index reaches contentPath.
    return id;
}

// Adds up the content files that the index names; token.json and content files without an entry do
// not count towards the limit.
uint64_t usedSpace(const Token& t) {
    uint64_t total = 0;
    const Json::Value& files = t.doc["files"];
    if (!files.isObject()) return 0;
    for (const std::string& area : files.getMemberNames()) {
        const Json::Value& byArea = files[area];
        if (!byArea.isObject()) continue;
        for (const std::string& name : byArea.getMemberNames()) {
            std::string id = fileIdOf(t, atoi(area.c_str()), name);
            struct stat st;
            if (!id.empty() && stat(contentPath(t, id).c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
        }
    }
    return total;
}

bool pbkdf2(const std::string& pin, const std::string& salt, int iter, SecBytes& verifier, SecBytes& kek) {
    unsigned char out[64];
    int ok = PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()),
                               reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                               iter, EVP_sha256(), sizeof out, out);
    // One 64-byte output is cut in two: bytes 0 to 31 become the verifier that is stored, bytes 32
    // to 63 the key that wraps the master key. The record holds no bytes of the second half.
    if (ok == 1) {
        verifier.b.assign(reinterpret_cast<char*>(out), 32);
        kek.b.assign(reinterpret_cast<char*>(out) + 32, 32);
    }
    OPENSSL_cleanse(out, sizeof out);
    return ok == 1;
}

std::string jStr(const Json::Value& obj, const char* key) {
    if (!obj.isObject() || !obj.isMember(key) || !obj[key].isString()) return std::string();
    return obj[key].asString();
}

// Gives def when the field is missing or not an int, so a damaged record yields a defined value
// where asInt could throw.
int jInt(const Json::Value& obj, const char* key, int def) {
    if (!obj.isObject() || !obj.isMember(key) || !obj[key].isInt()) return def;
    return obj[key].asInt();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Tokens
// ---------------------------------------------------------------------------------------
int32_t Token::id() const { return jInt(doc, "id", 0); }

std::string Token::serial() const { return jStr(doc, "serial"); }

bool Token::present() const { return doc.isObject() && doc["present"].isBool() && doc["present"].asBool(); }

bool Token::save() const { return writeFileAtomic(dir + kTokenFile, WRX_JsonWrite(doc)); }

std::string tokensRoot() {
    std::string root = WRX_GetDataRoot() + "tokens_wh/";
    WRX_MakeDirs(root);
    return root;
}

std::map<int32_t, Token> allTokens() {
    std::map<int32_t, Token> out;
    std::string root = tokensRoot();
    DIR* d = opendir(root.c_str());
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        Token t;
        t.dir = root + name + "/";
        std::string text;
        // A folder whose token.json is missing, unreadable or not a JSON object is passed over, so
        // one damaged token does not hide the others.
        if (!readWholeFile(t.dir + kTokenFile, text) || !WRX_ParseJson(text, t.doc) || !t.doc.isObject()) continue;
        // A folder whose record names another serial is not a token of ours.
        if (t.serial() != name || t.id() <= 0) continue;
        // emplace keeps the token found first when two records carry the same identifier.
        out.emplace(t.id(), t);
    }
    closedir(d);
    return out;
}

bool findToken(int32_t id, Token& out) {
    std::map<int32_t, Token> all = allTokens();
    auto it = all.find(id);
    if (it == all.end()) return false;
    out = it->second;
    return true;
}

bool fileExists(const Token& t, int32_t area, const std::string& name) { return !fileIdOf(t, area, name).empty(); }

bool readTokenFile(const Token& t, int32_t area, const std::string& name, std::string& out) {
    std::string id = fileIdOf(t, area, name);
    return !id.empty() && readWholeFile(contentPath(t, id), out);
}

// A new content file is written before the index names it, so a failure in between leaves the
// saved index as it was. Replacing a file keeps its identifier and needs only the content write.
int32_t writeTokenFile(Token& t, int32_t area, const std::string& name, const std::string& data) {
    std::string id = fileIdOf(t, area, name);
    uint64_t used = usedSpace(t);
    if (!id.empty()) {
        struct stat st;
        // The old content makes way for the new, so its size is taken off: with 20 MB used, 5 MB
        // of it by this file, a 10 MB replacement is measured as 25 MB against the limit of 32.
        if (stat(contentPath(t, id).c_str(), &st) == 0) used -= static_cast<uint64_t>(st.st_size);
    }
    if (used + data.size() > kTotalSpace) return WHS_ERR_NO_SPACE;
    bool fresh = id.empty();
    if (fresh) {
        // The counter only goes up and is saved together with the index entry, so a deleted file's
        // identifier is not handed out again. With nextFile at 4 the new file is f4.bin and 5 is
        // stored.
        int next = jInt(t.doc, "nextFile", 1);
        id = "f" + std::to_string(next);
        t.doc["nextFile"] = next + 1;
    }
    if (!writeFileAtomic(contentPath(t, id), data)) return WHS_ERR_DEVICE;
    if (fresh) {
        t.doc["files"][areaKey(area)][name] = id;
        if (!t.save()) {
            unlink(contentPath(t, id).c_str());
            return WHS_ERR_DEVICE;
        }
    }
    return WHS_OK;
}

int32_t deleteTokenFile(Token& t, int32_t area, const std::string& name) {
    std::string id = fileIdOf(t, area, name);
    if (id.empty()) return WHS_ERR_NO_FILE;
    // The index is saved first. If the process stops before the unlink, a content file without an
    // entry is left, not an entry without content.
    t.doc["files"][areaKey(area)].removeMember(name);
    if (!t.save()) return WHS_ERR_DEVICE;
    unlink(contentPath(t, id).c_str());
    return WHS_OK;
}

std::vector<std::string> listTokenFiles(const Token& t, int32_t area) {
    std::vector<std::string> out;
    const Json::Value& files = t.doc["files"];
    if (!files.isObject() || !files[areaKey(area)].isObject()) return out;
    for (const std::string& name : files[areaKey(area)].getMemberNames())
        if (fileExists(t, area, name)) out.push_back(name);
    return out;
}

// ---------------------------------------------------------------------------------------
// PIN records and sealing
// ---------------------------------------------------------------------------------------
std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    // Failure gives an empty string, not a partly filled one, so callers detect it by comparing
    // the size.
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(&s[0]), static_cast<int>(n)) != 1) return std::string();
    return s;
}

std::string b64(const std::string& bytes) { return WRX_Base64Encode(bytes); }

std::string unb64(const std::string& text) { return WRX_Base64Decode(text); }

std::string toHexUpper(const std::string& bytes) { return WRX_Upper(WRX_CharToHex(bytes)); }

// The result is a 12-byte iv, cipher text as long as the plain text and a 16-byte tag, 28 bytes
// more than the input: a 32-byte master key becomes 60. aad is authenticated but not stored, so
// unsealBytes has to be given the same string.
bool sealBytes(const SecBytes& key, const std::string& aad, const std::string& plain, std::string& out) {
    if (key.b.size() != 32) return false;
    // A fresh iv is drawn for each call, since GCM must not use one twice under the same key.
    std::string iv = randomBytes(12);
    if (iv.size() != 12) return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string ct(plain.size() + 16, '\0');
    int n = 0, m = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                        reinterpret_cast<const unsigned char*>(key.b.data()),
                                        reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&ct[0]), &n,
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&ct[0]) + n, &m) == 1;
    unsigned char tag[16];
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1;
    if (!ok) return false;
    // The second update overwrote the n that the aad update had set, so n + m counts cipher text
    // only.
    ct.resize(static_cast<size_t>(n + m));
    out = iv + ct + std::string(reinterpret_cast<char*>(tag), sizeof tag);
    return true;
}

bool unsealBytes(const SecBytes& key, const std::string& aad, const std::string& in, SecBytes& out) {
    // 28 is the iv plus the tag, and shorter input would make the length subtractions below wrap
    // around. An input of 60 bytes splits into 12, 32 and 16.
    if (key.b.size() != 32 || in.size() < 28) return false;
    const std::string iv = in.substr(0, 12);
    const std::string tag = in.substr(in.size() - 16);
    const std::string ct = in.substr(12, in.size() - 28);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    SecBytes plain(std::string(ct.size() + 16, '\0'));
    int n = 0, m = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                        reinterpret_cast<const unsigned char*>(key.b.data()),
                                        reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&plain.b[0]), &n,
                                reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                                  const_cast<char*>(tag.data())) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&plain.b[0]) + n, &m) == 1;
    // EVP_DecryptFinal_ex checks the tag set just before it. Until that succeeds the decrypted
    // bytes are unverified, so they stay in plain, which is wiped on return, and out is not
    // touched.
    if (!ok) return false;
    plain.b.resize(static_cast<size_t>(n + m));
    out = plain;
    return true;
}

Json::Value makePinRecord(const std::string& pin, const SecBytes& master, const char* who) {
    Json::Value rec(Json::objectValue);
    std::string salt = randomBytes(16);
    SecBytes verifier, kek;
    std::string wrapped;
    // who is part of the authenticated data, so the user's wrap does not open as the
    // administrator's. On failure the result is a null value, which callers detect with isObject.
    if (salt.size() != 16 || !pbkdf2(pin, salt, kPinIter, verifier, kek) ||
        !sealBytes(kek, std::string("whs-master:") + who, master.b, wrapped))
        return Json::Value();
    rec["salt"] = b64(salt);
    rec["iter"] = kPinIter;
    rec["verifier"] = b64(verifier.b);
    rec["wrap"] = b64(wrapped);
    return rec;
}

bool checkPin(const Json::Value& record, const std::string& pin, const char* who, SecBytes& master) {
    SecBytes verifier, kek;
    int iter = jInt(record, "iter", kPinIter);
    if (iter < 1000 || !pbkdf2(pin, unb64(jStr(record, "salt")), iter, verifier, kek)) return false;
    std::string stored = unb64(jStr(record, "verifier"));
    // CRYPTO_memcmp takes the same time wherever the bytes differ. It compares one given length,
    // hence the size test before it.
    if (stored.size() != verifier.b.size() || CRYPTO_memcmp(stored.data(), verifier.b.data(), stored.size()) != 0)
        return false;
    return unsealBytes(kek, std::string("whs-master:") + who, unb64(jStr(record, "wrap")), master);
}

// ---------------------------------------------------------------------------------------
// SM2
// ---------------------------------------------------------------------------------------
bool isSm2Key(EVP_PKEY* key) {
    if (!key) return false;
    if (EVP_PKEY_is_a(key, "SM2")) return true;
    // An SM2 key can also be held under the type name EC, and then the name of its curve decides.
    char group[64] = {0};
    size_t len = 0;
    return EVP_PKEY_is_a(key, "EC") &&
           EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) == 1 &&
           strcmp(group, "SM2") == 0;
}

bool sm2Sign(EVP_PKEY* key, const std::string& data, std::string& sig) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    size_t len = 0;
    // pctx belongs to mctx and is not freed here. The identifier has to be set before the first
    // update, since SM2 hashes it ahead of the message; sizeof - 1 drops the terminator and leaves
    // 16 bytes.
    bool ok = mctx && EVP_DigestSignInit_ex(mctx.get(), &pctx, "SM3", nullptr, nullptr, key, nullptr) == 1 && pctx &&
              EVP_PKEY_CTX_set1_id(pctx, kSm2Id, sizeof kSm2Id - 1) > 0 &&
              EVP_DigestSignUpdate(mctx.get(), data.data(), data.size()) == 1 &&
              EVP_DigestSignFinal(mctx.get(), nullptr, &len) == 1;
    if (!ok) return false;
    // The call with a null buffer gives an upper bound. A DER signature can be shorter, so the
    // string is cut to the length that the second call reports.
    std::string out(len, '\0');
    if (EVP_DigestSignFinal(mctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &len) != 1) return false;
    out.resize(len);
    sig.swap(out);
    return true;
}

// Has to match sm2Sign in digest and identifier, or correct signatures would fail. A malformed
// signature and a wrong one both give false.
bool sm2Verify(EVP_PKEY* key, const std::string& data, const std::string& sig) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    return mctx && EVP_DigestVerifyInit_ex(mctx.get(), &pctx, "SM3", nullptr, nullptr, key, nullptr) == 1 && pctx &&
           EVP_PKEY_CTX_set1_id(pctx, kSm2Id, sizeof kSm2Id - 1) > 0 &&
           EVP_DigestVerifyUpdate(mctx.get(), data.data(), data.size()) == 1 &&
           EVP_DigestVerifyFinal(mctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) == 1;
}

// ---------------------------------------------------------------------------------------
// State and blobs
// ---------------------------------------------------------------------------------------
namespace {
State* g_state = nullptr;
std::once_flag g_stateOnce;
}  // namespace

State& state() {
    // call_once lets several threads race for the first use and still create one State. The
    // State's own mutex cannot guard this step, as it does not exist yet.
    std::call_once(g_stateOnce, [] { g_state = new State; });
    return *g_state;
}

bool fillBlob(WHS_BLOB* out, const std::string& bytes) {
    // malloc(0) may return null, which would look like a failure here, so an empty blob still gets
    // one byte while its len is 0.
    unsigned char* p = static_cast<unsigned char*>(malloc(bytes.empty() ? 1 : bytes.size()));
    if (!p) return false;
    if (!bytes.empty()) memcpy(p, bytes.data(), bytes.size());
    out->data = p;
    out->len = static_cast<uint32_t>(bytes.size());
    return true;
}

}  // namespace whs

// The state goes with the library: whoever unloads it last (the process at exit, or the
// last FreeLibrary) leaves nothing behind.
__attribute__((destructor)) static void whsReleaseState() {
    using namespace whs;
    if (!g_state) return;
    // The set holds plain pointers, so deleting the State alone would leak the certificates that
    // were not given back through WHS_FreeCert.
    for (CertHandle* h : g_state->certs) {
        X509_free(h->cert);
        delete h;
    }
    delete g_state;
    g_state = nullptr;
}
