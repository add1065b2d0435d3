// Certificate stores and certificate contexts over the store folders.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <cstring>
#include <ctime>
#include <cwctype>

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "QXUtils.h"
#include "WinCryptInternal.h"
#include "WinShmInternal.h"

namespace qxwin {

// ---- properties -----------------------------------------------------------------------

std::string Props::toJson() {
    // Takes no lock itself: addToStore and CertSetCertificateContextProperty hold mu around the
    // call, and locking it again here would deadlock, as std::mutex is not recursive.
    Json::Value root(Json::objectValue);
    if (hasKeyProv) {
        Json::Value kp(Json::objectValue);
        kp["container"] = toUtf8(keyProv.container);
        kp["provider"] = toUtf8(keyProv.provider);
        kp["provType"] = keyProv.provType;
        kp["flags"] = keyProv.flags;
        kp["keySpec"] = keyProv.keySpec;
        // The member name is the decimal property id, which fromJson reads back with strtoul. Key
        // provider info becomes an object under its id, while the blobs become Base64 strings, and
        // fromJson tells them apart by id and JSON type.
        root[std::to_string(CERT_KEY_PROV_INFO_PROP_ID)] = kp;
    }
    for (const auto& b : blobs) root[std::to_string(b.first)] = WRX_Base64Encode(b.second);
    return WRX_JsonWrite(root);
}

// Replaces what was held. Text that does not parse, or is not an object, leaves the properties
// empty rather than half filled, because the clearing comes first. No lock is taken: entriesOf
// calls this on a Props that no other thread can reach yet.
void Props::fromJson(const std::string& text) {
    hasKeyProv = false;
    blobs.clear();
    Json::Value root;
    if (!WRX_ParseJson(text, root) || !root.isObject()) return;
    for (const auto& name : root.getMemberNames()) {
        char* end = nullptr;
        unsigned long id = strtoul(name.c_str(), &end, 10);
        // The whole name must be a decimal number from 1 to 65535, the range
        // CertSetCertificateContextProperty accepts. "11" passes, "11x" stops at the x and is
        // skipped, and an empty name gives 0 and is skipped too.
        if (!end || *end || id == 0 || id > 0xFFFF) continue;
        const Json::Value& v = root[name];
        if (id == CERT_KEY_PROV_INFO_PROP_ID) {
            if (!v.isObject()) continue;
            std::string c, p;
            int t = 0, f = 0, s = 0;
            WRX_GetJsonValue(v, "container", c, "");
            WRX_GetJsonValue(v, "provider", p, "");
            WRX_GetJsonValue(v, "provType", t, 0);
            WRX_GetJsonValue(v, "flags", f, 0);
            WRX_GetJsonValue(v, "keySpec", s, 0);
            keyProv.container = toWide(c);
            keyProv.provider = toWide(p);
            keyProv.provType = static_cast<DWORD>(t);
            keyProv.flags = static_cast<DWORD>(f);
            keyProv.keySpec = static_cast<DWORD>(s);
            hasKeyProv = true;
        } else if (v.isString()) {
            blobs[static_cast<DWORD>(id)] = WRX_Base64Decode(v.asString());
        }
    }
}

// Locks the source but not the target, so the target must still be private to the caller, as the
// fresh Props in addToStore is. This also means two objects are not locked at once here, so two
// copies in opposite directions cannot block each other.
void Props::copyFrom(Props& other) {
    if (&other == this) return;
    std::lock_guard<std::mutex> g(other.mu);
    hasKeyProv = other.hasKeyProv;
    keyProv = other.keyProv;
    blobs = other.blobs;
}

// ---- certificate data -----------------------------------------------------------------

CertData::~CertData() { X509_free(x509); }

namespace {

// Gives the DER encoding of the name, which matches compares byte for byte. With p null OpenSSL
// allocates the buffer, so it is released here; on failure p stays null, the free does nothing and
// the result is empty.
std::string i2dName(const X509_NAME* n) {
    unsigned char* p = nullptr;
    int len = i2d_X509_NAME(const_cast<X509_NAME*>(n), &p);
    std::string out;
    if (len > 0) out.assign(reinterpret_cast<char*>(p), static_cast<size_t>(len));
    OPENSSL_free(p);
    return out;
}

std::string oidText(const ASN1_OBJECT* o) {
    char buf[128];
    // The last argument asks for the dotted form even where OpenSSL knows a name. The return value
    // is the full length needed, so an identifier that does not fit in buf gives an empty string
    // instead of a cut one that would look like another identifier.
    int n = OBJ_obj2txt(buf, sizeof buf, o, 1);
    return n > 0 && n < static_cast<int>(sizeof buf) ? std::string(buf) : std::string();
}

std::string i2dType(const void* param, int ptype) {
    // An algorithm without parameters gives an empty string, which setBlob turns into a null
    // pointer and a zero count. An explicit ASN.1 NULL is different: it is encoded and comes out
    // as the two bytes 05 00.
    if (ptype == V_ASN1_UNDEF || ptype == 0) return std::string();
    ASN1_TYPE* t = ASN1_TYPE_new();
    std::string out;
    // set1 copies the borrowed parameter.
    if (t && ASN1_TYPE_set1(t, ptype, param)) {
        unsigned char* p = nullptr;
        int n = i2d_ASN1_TYPE(t, &p);
        if (n > 0) out.assign(reinterpret_cast<char*>(p), static_cast<size_t>(n));
        OPENSSL_free(p);
    }
    ASN1_TYPE_free(t);
    return out;
}

FILETIME toFileTime(const ASN1_TIME* t) {
    FILETIME ft{0, 0};
    struct tm tmv;
    memset(&tmv, 0, sizeof tmv);
    // A missing or unreadable time gives the zero FILETIME.
    if (!t || !ASN1_TIME_to_tm(t, &tmv)) return ft;
    int64_t secs = static_cast<int64_t>(timegm(&tmv));
    // FILETIME counts 100-nanosecond steps from 1601, and 11644473600 is the number of seconds
    // from there to 1970. The start of 1970 has secs 0 and gives 116444736000000000, stored as
    // high 0x019DB1DE and low 0xD53E8000.
    uint64_t v = static_cast<uint64_t>(secs + 11644473600LL) * 10000000ULL;
    ft.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
    return ft;
}

// The blob borrows the string's buffer. The string must outlive the blob and must not be changed,
// moved or reallocated afterwards, so parseCert gives it members of the CertData that also holds
// the blob.
void setBlob(CRYPT_INTEGER_BLOB& b, std::string& s) {
    b.cbData = static_cast<DWORD>(s.size());
    b.pbData = s.empty() ? nullptr : reinterpret_cast<BYTE*>(&s[0]);
}

void setBits(CRYPT_BIT_BLOB& b, std::string& s, DWORD unused) {
    b.cbData = static_cast<DWORD>(s.size());
    b.pbData = s.empty() ? nullptr : reinterpret_cast<BYTE*>(&s[0]);
    b.cUnusedBits = unused;
}

DWORD unusedBits(const ASN1_BIT_STRING* bs) {
    // OpenSSL keeps the number of unused bits in the low three bits of flags, and they count only
    // when ASN1_STRING_FLAG_BITS_LEFT is set. Without the flag, or without a bit string, the
    // answer is 0.
    return bs && (bs->flags & ASN1_STRING_FLAG_BITS_LEFT) ? static_cast<DWORD>(bs->flags & 7) : 0;
}

}  // namespace

// Builds the immutable CertData that contexts and store entries share. The strings are filled
// first and the CERT_INFO then points into them, so the object must stay where make_shared put it:
// a copy would still point into the first one. The length limit keeps the cast to long in range.
std::shared_ptr<CertData> parseCert(const BYTE* der, size_t len) {
    if (!der || len == 0 || len > 0x7FFFFFFF) return nullptr;
    const unsigned char* p = der;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(len));
    if (!x) return nullptr;
    auto d = std::make_shared<CertData>();
    d->x509 = x;
    // d2i_X509 moves p past the certificate, so bytes that follow it in the input are left out.
    // The thumbprint and the comparisons in matches then depend on the certificate alone, not on
    // how its buffer was padded.
    d->der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(p - der));
    d->thumb = hexUpper(sha1(d->der));

    CERT_INFO& ci = d->info;
    // X.509 numbers its versions from zero and CERT_INFO does the same, so a v3 certificate gives
    // 2 here without any adjustment.
    ci.dwVersion = static_cast<DWORD>(X509_get_version(x));

    // Serial: the INTEGER's content octets, least significant first.
    const ASN1_INTEGER* sn = X509_get0_serialNumber(x);
    unsigned char* sp = nullptr;
    int sl = i2d_ASN1_INTEGER(const_cast<ASN1_INTEGER*>(sn), &sp);
    // i2d_ASN1_INTEGER writes tag, length and content, and ASN1_get_object steps q over the first
    // two. Serial 300 is encoded as 02 02 01 2C, so the content 01 2C is kept as 2C 01. A leading
    // zero octet stays, at the end after the reversal: 02 02 00 80 becomes 80 00.
    if (sl > 2) {
        const unsigned char* q = sp;
        long clen = 0;
        int tag = 0, cls = 0;
        ASN1_get_object(&q, &clen, &tag, &cls, sl);
        d->serialLE.assign(reinterpret_cast<const char*>(q), static_cast<size_t>(clen));
        std::reverse(d->serialLE.begin(), d->serialLE.end());
    }
    OPENSSL_free(sp);
    setBlob(ci.SerialNumber, d->serialLE);

    const X509_ALGOR* alg = X509_get0_tbs_sigalg(x);
    const ASN1_OBJECT* aobj = nullptr;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(&aobj, &ptype, &pval, alg);
    d->sigAlgOid = oidText(aobj);
    d->sigAlgParams = i2dType(pval, ptype);
    // For an empty string this points at its terminator, so pszObjId is an empty C string and not
    // null when the identifier could not be written out.
    ci.SignatureAlgorithm.pszObjId = &d->sigAlgOid[0];
    setBlob(ci.SignatureAlgorithm.Parameters, d->sigAlgParams);

    d->issuer = i2dName(X509_get_issuer_name(x));
    d->subject = i2dName(X509_get_subject_name(x));
    setBlob(ci.Issuer, d->issuer);
    setBlob(ci.Subject, d->subject);
    ci.NotBefore = toFileTime(X509_get0_notBefore(x));
    ci.NotAfter = toFileTime(X509_get0_notAfter(x));

    X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
    ASN1_OBJECT* pkobj = nullptr;
    const unsigned char* pk = nullptr;
    int pklen = 0;
    X509_ALGOR* pkalg = nullptr;
    // If the key cannot be taken apart, the three strings stay empty and the fields below describe
    // an empty algorithm and key; the certificate as a whole is still accepted.
    if (pub && X509_PUBKEY_get0_param(&pkobj, &pk, &pklen, &pkalg, pub)) {
        d->pkAlgOid = oidText(pkobj);
        const ASN1_OBJECT* o2 = nullptr;
        int pt2 = 0;
        const void* pv2 = nullptr;
        X509_ALGOR_get0(&o2, &pt2, &pv2, pkalg);
        d->pkAlgParams = i2dType(pv2, pt2);
        if (pk && pklen > 0) d->pubKey.assign(reinterpret_cast<const char*>(pk), static_cast<size_t>(pklen));
    }
    ci.SubjectPublicKeyInfo.Algorithm.pszObjId = &d->pkAlgOid[0];
    setBlob(ci.SubjectPublicKeyInfo.Algorithm.Parameters, d->pkAlgParams);
    setBits(ci.SubjectPublicKeyInfo.PublicKey, d->pubKey, 0);

    const ASN1_BIT_STRING *iuid = nullptr, *suid = nullptr;
    X509_get0_uids(x, &iuid, &suid);
    if (iuid) d->issuerUid.assign(reinterpret_cast<const char*>(iuid->data), static_cast<size_t>(iuid->length));
    if (suid) d->subjectUid.assign(reinterpret_cast<const char*>(suid->data), static_cast<size_t>(suid->length));
    setBits(ci.IssuerUniqueId, d->issuerUid, unusedBits(iuid));
    setBits(ci.SubjectUniqueId, d->subjectUid, unusedBits(suid));

    int n = X509_get_ext_count(x);
    d->extOids.reserve(static_cast<size_t>(n));
    d->extValues.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        X509_EXTENSION* e = X509_get_ext(x, i);
        d->extOids.push_back(oidText(X509_EXTENSION_get_object(e)));
        const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
        d->extValues.emplace_back(reinterpret_cast<const char*>(v->data), static_cast<size_t>(v->length));
    }
    // Pointers into the strings are taken in this second pass, when extOids and extValues no
    // longer grow. Short strings may keep their characters inside the string object, so a vector
    // that reallocated after the pointers were taken would leave pszObjId and Value dangling.
    d->exts.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        CERT_EXTENSION& ce = d->exts[static_cast<size_t>(i)];
        ce.pszObjId = &d->extOids[static_cast<size_t>(i)][0];
        ce.fCritical = X509_EXTENSION_get_critical(X509_get_ext(x, i)) ? TRUE : FALSE;
        setBlob(ce.Value, d->extValues[static_cast<size_t>(i)]);
    }
    ci.cExtension = static_cast<DWORD>(n);
    ci.rgExtension = n ? d->exts.data() : nullptr;
    return d;
}

// ---- contexts -------------------------------------------------------------------------

CtxImpl* ctxOf(PCCERT_CONTEXT p) {
    // The public pointer is looked up among the registered handles before it is used, so a freed
    // context or a store handle is refused with ERROR_INVALID_HANDLE. The cast below goes from the
    // address of pub back to the whole CtxImpl, which needs pub to stay at the very start of that
    // type.
    if (!isHandle(p, Kind::Cert)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return reinterpret_cast<CtxImpl*>(const_cast<CERT_CONTEXT*>(p));
}

PCCERT_CONTEXT makeContext(const std::shared_ptr<CertData>& data, const std::shared_ptr<Props>& props,
                           const std::shared_ptr<StoreState>& store, size_t index, HCERTSTORE handle) {
    // The context shares the certificate, and also the Props when they are given, so a property
    // set through one context shows in others made from the same entry. The pointers in pub stay
    // valid because the context holds data. Its reference to the StoreState lets it outlive the
    // store handle, while hCertStore is a plain value that does not keep the store open.
    auto* c = new CtxImpl();
    c->data = data;
    c->props = props ? props : std::make_shared<Props>();
    c->store = store;
    c->index = index;
    c->pub.dwCertEncodingType = X509_ASN_ENCODING;
    c->pub.pbCertEncoded = reinterpret_cast<BYTE*>(&data->der[0]);
    c->pub.cbCertEncoded = static_cast<DWORD>(data->der.size());
    c->pub.pCertInfo = &data->info;
    c->pub.hCertStore = handle;
    registerHandle(&c->pub, Kind::Cert);
    return &c->pub;
}

bool getKeyProv(PCCERT_CONTEXT ctx, KeyProvInfo& out) {
    CtxImpl* c = ctxOf(ctx);
    if (!c) return false;
    // The info is copied out under the lock, so the caller can go on with it while another thread
    // changes the property. A context without key provider info gives false and sets no error
    // here, unlike a bad handle.
    std::lock_guard<std::mutex> g(c->props->mu);
    if (!c->props->hasKeyProv) return false;
    out = c->props->keyProv;
    return true;
}

}  // namespace qxwin

using namespace qxwin;

namespace {

// ---- store folders --------------------------------------------------------------------

bool canonicalStoreName(const std::string& in, std::string& out) {
    // Uppercases ASCII letters by hand, so the result does not depend on the locale: "my" and "My"
    // both become "MY". With a name outside the three, out is left as it was.
    std::string up;
    for (char c : in) up += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (up == "MY" || up == "ROOT" || up == "CA") {
        out = up;
        return true;
    }
    return false;
}

// Lists the thumbprints of a folder in the order the store shows them: the index first, then
// certificate files it does not mention. It takes no lock, so the callers here hold the folder's
// lock around it. A missing index or folder just adds nothing.
std::vector<std::string> readIndex(const std::string& dir) {
    std::vector<std::string> out;
    std::string text;
    if (readFile(dir + "index", text)) {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            // Lines that are not 40 hex digits and repeated thumbprints are dropped, so a damaged
            // index loses those lines and not the rest. A last line without a newline is still
            // read.
            if (isHex(line, 40) && std::find(out.begin(), out.end(), line) == out.end()) out.push_back(line);
        }
    }
    // Certificate files put there by hand follow, in name order.
    std::vector<std::string> extra;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // 40 hex digits and ".cer" make 44 characters, which leaves out the index, the lock
            // file and the .json files in the same folder.
            if (n.size() == 44 && n.compare(40, 4, ".cer") == 0) {
                std::string t = n.substr(0, 40);
                if (isHex(t, 40) && std::find(out.begin(), out.end(), t) == out.end()) extra.push_back(t);
            }
        }
        closedir(d);
    }
    // readdir gives names in no defined order. Sorting keeps the order of entries, and with it the
    // order of enumeration, the same from one load to the next.
    std::sort(extra.begin(), extra.end());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

bool writeIndex(const std::string& dir, const std::vector<std::string>& thumbs) {
    std::string text;
    for (const auto& t : thumbs) text += t + "\n";
    return atomicWrite(dir + "index", text);
}

// What changes whenever a store's certificates change: its index (read whole: it is small,
// and a file replaced by rename may come back with the same inode and time stamp) and its
// folder, which covers certificate files put there by hand.
std::string folderStamp(const std::string& dir) {
    std::string out = dir + "|";
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        out += std::to_string((unsigned long long)st.st_ino) + ":" + std::to_string((long long)st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string((long long)st.st_ctim.tv_sec) + "." +
               std::to_string(st.st_ctim.tv_nsec);
    // The last part tells a missing index ("|-") from an empty one ("|"), so creating an empty
    // index already changes the stamp.
    std::string index;
    out += readFile(dir + "index", index) ? "|" + index : "|-";
    return out;
}

// Writes of this process to store folders: a change of its own counts at once, also where
// the folder watch is not read again (within a change scope).
std::atomic<uint64_t> g_storeWrites{0};

// Relaxed order is enough: the number is only compared with an earlier one, and it does not
// publish other data. The file lock orders the reads and writes of the files themselves.
void noteStoreWrite() { g_storeWrites.fetch_add(1, std::memory_order_relaxed); }

// The stamp a store's content is known by. Where the folder is watched, the watch tells
// every change made there by any process (and this process's own through the count of its
// writes); else the folder's own state and its index are compared.
std::string storeStamp(const std::string& dir) {
    // A stamp from the watch starts with "w", as in "w7:3" for watch stamp 7 after three writes by
    // this process, and loadStore tests that letter. If watching starts or stops, the stamp
    // changes its form and so counts as a change.
    bool watched = false;
    uint64_t n = WRX_FolderStamp(dir, true, &watched);
    if (watched)
        return "w" + std::to_string((unsigned long long)n) + ":" +
               std::to_string((unsigned long long)g_storeWrites.load(std::memory_order_relaxed));
    return folderStamp(dir);
}

// The certificates of each store folder as last read, with the stamp they were read under.
// Certificates are immutable and shared; every opened store gets properties of its own.
struct LoadedCert {
    std::shared_ptr<CertData> data;
    // Kept as raw text and parsed again by entriesOf for each opened store, so that two stores
    // opened on the same folder do not share a Props object.
    std::string propsJson;
};
struct LoadedStore {
    std::string stamp;
    std::vector<LoadedCert> certs;
};
// Guards g_loaded, whose key is the folder path. It is not held while files are read, so two
// threads may load the same folder at once; each gets its own result and the later one stays in
// the map.
std::mutex g_loadedLock;
std::map<std::string, LoadedStore> g_loaded;

std::vector<Entry> entriesOf(const std::vector<LoadedCert>& certs) {
    std::vector<Entry> out;
    out.reserve(certs.size());
    for (const LoadedCert& c : certs) {
        Entry e;
        e.data = c.data;
        e.props = std::make_shared<Props>();
        if (!c.propsJson.empty()) e.props->fromJson(c.propsJson);
        out.push_back(std::move(e));
    }
    return out;
}

// Gives the entries of a folder from memory when its stamp is unchanged, else from disk, and then
// remembers them. The optional stamp returned belongs to that very content, so CertControlStore
// can compare it later to notice a change.
std::vector<Entry> loadStore(const std::string& name, std::string* stamp = nullptr) {
    std::string dir = storeDir(name);
    {
        // Unchanged since it was read: taken as it was. The stamp comes before the content,
        // so that a change after it shows at the next look.
        std::string now = storeStamp(dir);
        std::lock_guard<std::mutex> g(g_loadedLock);
        auto it = g_loaded.find(dir);
        // The shortcut needs a stamp from the watch. Where the folder is not watched, the files
        // are read again at each load, even if folderStamp gives the same text.
        if (it != g_loaded.end() && it->second.stamp == now && now[0] == 'w') {
            if (stamp) *stamp = now;
            return entriesOf(it->second.certs);
        }
    }
    LoadedStore loaded;
    // Must come before the lock, since the lock file lies in this folder.
    makeDirs(dir);
    {
        FileLock lk(dir + ".lock", false);
        // Writers hold the lock exclusively: the stamp goes with the content read under it.
        loaded.stamp = storeStamp(dir);
        for (const auto& t : readIndex(dir)) {
            std::string der;
            // A thumbprint in the index whose file is gone or unreadable is passed over, and the
            // rest of the store still loads.
            if (!readFile(dir + t + ".cer", der)) continue;
            auto data = parseCert(reinterpret_cast<const BYTE*>(der.data()), der.size());
            if (!data || data->thumb != t) continue;  // a file that is not what its name says
            LoadedCert c;
            c.data = data;
            // The result is not needed: a certificate without a .json file keeps propsJson empty
            // and gets no properties.
            readFile(dir + t + ".json", c.propsJson);
            loaded.certs.push_back(std::move(c));
        }
    }
    if (stamp) *stamp = loaded.stamp;
    // The entries are built before loaded is moved into the map, as it must not be used after
    // that.
    std::vector<Entry> out = entriesOf(loaded.certs);
    std::lock_guard<std::mutex> g(g_loadedLock);
    g_loaded[dir] = std::move(loaded);
    return out;
}

// Writes a certificate and its properties; keeps the index order (new ones at the end).
bool persistPut(const std::string& name, const CertData& data, const std::string& propsJson) {
    std::string dir = storeDir(name);
    if (!makeDirs(dir)) return false;
    FileLock lk(dir + ".lock", true);
    if (!lk.ok()) return false;
    // The destructor counts the write on each return below, including those after a failure, when
    // some files may already have changed. Being declared after lk, it runs before the lock is
    // released, so a loader of this process that gets the lock next already sees the new count.
    struct Noted {
        ~Noted() { noteStoreWrite(); }
    } noted;
    // Must be read before the certificate file is written. readIndex also lists .cer files the
    // index lacks, so read afterwards it would report the new certificate as present, and the
    // index would not be extended below.
    std::vector<std::string> idx = readIndex(dir);
    if (!atomicWrite(dir + data.thumb + ".cer", data.der, 0644)) return false;
    if (!atomicWrite(dir + data.thumb + ".json", propsJson)) return false;
    if (std::find(idx.begin(), idx.end(), data.thumb) == idx.end()) {
        idx.push_back(data.thumb);
        if (!writeIndex(dir, idx)) return false;
    }
    return true;
}

bool persistProps(const std::string& name, const std::string& thumb, const std::string& propsJson) {
    std::string dir = storeDir(name);
    // The exclusive lock covers both the test for the certificate file and the write, so that a
    // delete cannot come between them and leave a .json file behind without its certificate.
    FileLock lk(dir + ".lock", true);
    if (!lk.ok()) return false;
    std::string der;
    if (!readFile(dir + thumb + ".cer", der)) return true;  // deleted meanwhile: nothing to keep
    bool ok = atomicWrite(dir + thumb + ".json", propsJson);
    noteStoreWrite();
    return ok;
}

bool persistDelete(const std::string& name, const std::string& thumb) {
    std::string dir = storeDir(name);
    FileLock lk(dir + ".lock", true);
    if (!lk.ok()) return false;
    // The list also holds certificate files that were put there by hand, so writing it back below
    // enters the remaining ones in the index.
    std::vector<std::string> idx = readIndex(dir);
    auto it = std::find(idx.begin(), idx.end(), thumb);
    if (it != idx.end()) idx.erase(it);
    bool ok = removeFile(dir + thumb + ".cer");
    // The result is ignored, since a certificate need not have a .json file.
    removeFile(dir + thumb + ".json");
    // writeIndex stands left of && so that it runs even when removing the certificate file failed;
    // ok still reports that failure.
    ok = writeIndex(dir, idx) && ok;
    noteStoreWrite();
    return ok;
}

// Test hook: 1 denies with the Win32 code, 2 with its HRESULT form; 0 when open is allowed.
DWORD accessDenied() {
    int v = 0;
    WRX_GetConfigByKey("Windows", "StoreAccessDenied", v, 0);
    return v == 1 ? ERROR_ACCESS_DENIED : v == 2 ? E_ACCESSDENIED : 0;
}

StoreHandle* storeOf(HCERTSTORE h) {
    if (!isHandle(h, Kind::Store)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<StoreHandle*>(h);
}

HCERTSTORE newHandle(std::shared_ptr<StoreState> st) {
    auto* h = new StoreHandle();
    h->st = std::move(st);
    registerHandle(h, Kind::Store);
    return h;
}

HCERTSTORE openSystem(const std::string& rawName, DWORD flags) {
    std::string name;
    // The order of the checks decides which error the caller sees: an unknown name gives
    // ERROR_FILE_NOT_FOUND even when access is set to be denied, and the flags are looked at last.
    if (!canonicalStoreName(rawName, name)) return failNull<void>(ERROR_FILE_NOT_FOUND);
    if (DWORD denied = accessDenied()) return failNull<void>(denied);
    if (flags & CERT_STORE_DELETE_FLAG) return failNull<void>(E_INVALIDARG);
    auto st = std::make_shared<StoreState>();
    st->name = name;
    st->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
    // The entries are a snapshot. What other handles or processes change later shows in this
    // handle only after CertControlStore with CERT_STORE_CTRL_RESYNC; the stamp kept beside them
    // is what a notification starts from.
    st->entries = loadStore(name, &st->stamp);
    return newHandle(st);
}

// Runs when the last reference to a context goes, so the cached key handles live as long as the
// context does.
void releaseCachedKeys(CtxImpl* c) {
    if (c->cachedProv) CryptReleaseContext(c->cachedProv, 0);
    if (c->cachedNKey) NCryptFreeObject(c->cachedNKey);
}

// Matches the find type against a certificate entry.
bool matches(const Entry& e, DWORD findType, const void* para) {
    const CertData& d = *e.data;
    switch (findType) {
    case CERT_FIND_ANY:
        return true;
    case CERT_FIND_SHA1_HASH:
    case CERT_FIND_MD5_HASH: {
        auto* b = static_cast<const CRYPT_HASH_BLOB*>(para);
        std::string h = findType == CERT_FIND_SHA1_HASH ? sha1(d.der) : md5(d.der);
        return b && b->pbData && b->cbData == h.size() && memcmp(b->pbData, h.data(), h.size()) == 0;
    }
    case CERT_FIND_SUBJECT_NAME:
    case CERT_FIND_ISSUER_NAME: {
        auto* b = static_cast<const CERT_NAME_BLOB*>(para);
        const std::string& n = findType == CERT_FIND_SUBJECT_NAME ? d.subject : d.issuer;
        // The names are compared as DER bytes. Two names that read the same but use different
        // string types, such as PrintableString and UTF8String, do not match.
        return b && b->pbData && b->cbData == n.size() && memcmp(b->pbData, n.data(), n.size()) == 0;
    }
    case CERT_FIND_SUBJECT_STR_A:
    case CERT_FIND_SUBJECT_STR_W:
    case CERT_FIND_ISSUER_STR_A:
    case CERT_FIND_ISSUER_STR_W: {
        if (!para) return false;
        std::wstring needle = (findType == CERT_FIND_SUBJECT_STR_W || findType == CERT_FIND_ISSUER_STR_W)
                                  ? std::wstring(static_cast<const wchar_t*>(para))
                                  : toWide(static_cast<const char*>(para));
        bool subj = findType == CERT_FIND_SUBJECT_STR_A || findType == CERT_FIND_SUBJECT_STR_W;
        const std::string& n = subj ? d.subject : d.issuer;
        CERT_NAME_BLOB blob{static_cast<DWORD>(n.size()), reinterpret_cast<BYTE*>(const_cast<char*>(n.data()))};
        // The first call asks for the length including the terminator and the second fills the
        // text, after which the terminator is cut off. "CN=A" gives len 5 and a text of 4
        // characters. An empty name gives len 1 and an empty text.
        DWORD len = CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, nullptr, 0);
        std::wstring text(len, L'\0');
        CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, &text[0], len);
        text.resize(len ? len - 1 : 0);
        auto lower = [](std::wstring s) {
            for (auto& c : s) c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
            return s;
        };
        // A substring search without regard to case over the whole X.500 text, labels included:
        // "o=acme" is found in "CN=Alice, O=Acme". An empty search string matches any certificate.
        return lower(text).find(lower(needle)) != std::wstring::npos;
    }
    case CERT_FIND_SUBJECT_CERT: {
        auto* ci = static_cast<const CERT_INFO*>(para);
        // Issuer and serial number together identify a certificate, and the other fields of the
        // given CERT_INFO are not looked at. The serial must be in the least significant byte
        // first order that parseCert produces. The length tests come first, so memcmp stays within
        // both buffers.
        return ci && ci->Issuer.cbData == d.issuer.size() && ci->SerialNumber.cbData == d.serialLE.size() &&
               (d.issuer.empty() || memcmp(ci->Issuer.pbData, d.issuer.data(), d.issuer.size()) == 0) &&
               (d.serialLE.empty() || memcmp(ci->SerialNumber.pbData, d.serialLE.data(), d.serialLE.size()) == 0);
    }
    case CERT_FIND_EXISTING: {
        auto* c = static_cast<PCCERT_CONTEXT>(para);
        return c && isHandle(c, Kind::Cert) && c->cbCertEncoded == d.der.size() &&
               memcmp(c->pbCertEncoded, d.der.data(), d.der.size()) == 0;
    }
    case CERT_FIND_PUBLIC_KEY: {
        auto* pk = static_cast<const CERT_PUBLIC_KEY_INFO*>(para);
        // Compares the key bits alone; the algorithm and its parameters in the given structure
        // play no part.
        return pk && pk->PublicKey.cbData == d.pubKey.size() && pk->PublicKey.pbData &&
               memcmp(pk->PublicKey.pbData, d.pubKey.data(), d.pubKey.size()) == 0;
    }
    case CERT_FIND_PROPERTY: {
        auto* id = static_cast<const DWORD*>(para);
        if (!id) return false;
        // findNext already holds the store's lock here. addToStore takes the two in the same
        // order, store first and Props second; the reverse order elsewhere could deadlock.
        std::lock_guard<std::mutex> g(e.props->mu);
        return *id == CERT_KEY_PROV_INFO_PROP_ID ? e.props->hasKeyProv : e.props->blobs.count(*id) > 0;
    }
    case CERT_FIND_KEY_SPEC: {
        auto* spec = static_cast<const DWORD*>(para);
        if (!spec) return false;
        std::lock_guard<std::mutex> g(e.props->mu);
        return e.props->hasKeyProv && e.props->keyProv.keySpec == *spec;
    }
    default:
        return false;
    }
}

// Must list the same types as matches. One that is handled there but absent here is refused by
// CertFindCertificateInStore before the search starts.
bool knownFindType(DWORD t) {
    switch (t) {
    case CERT_FIND_ANY: case CERT_FIND_SHA1_HASH: case CERT_FIND_MD5_HASH: case CERT_FIND_SUBJECT_NAME:
    case CERT_FIND_ISSUER_NAME: case CERT_FIND_SUBJECT_STR_A: case CERT_FIND_SUBJECT_STR_W:
    case CERT_FIND_ISSUER_STR_A: case CERT_FIND_ISSUER_STR_W: case CERT_FIND_SUBJECT_CERT:
    case CERT_FIND_EXISTING: case CERT_FIND_PUBLIC_KEY: case CERT_FIND_PROPERTY: case CERT_FIND_KEY_SPEC:
        return true;
    default:
        return false;
    }
}

// The next live entry after prev's position that matches; frees prev.
PCCERT_CONTEXT findNext(HCERTSTORE hStore, DWORD findType, const void* para, PCCERT_CONTEXT prev) {
    StoreHandle* h = storeOf(hStore);
    if (!h) {
        if (prev && isHandle(prev, Kind::Cert)) CertFreeCertificateContext(prev);
        return nullptr;
    }
    size_t start = 0;
    if (prev) {
        CtxImpl* pc = ctxOf(prev);
        if (!pc) return nullptr;
        // Entries keep their place in the vector, because a delete only marks them, so the
        // position after prev is still right. A prev from another store, or from before a resync
        // replaced the StoreState, has no meaning as a position here, and the search starts again
        // at 0.
        if (pc->store == h->st) start = pc->index + 1;
        CertFreeCertificateContext(prev);
    }
    // The shared pointers are copied under the store's lock, and the context is made from them
    // after its release. The entry may be deleted or given other properties in between without
    // harm to the new context.
    std::shared_ptr<CertData> data;
    std::shared_ptr<Props> props;
    size_t found = 0;
    {
        std::lock_guard<std::mutex> g(h->st->mu);
        for (size_t i = start; i < h->st->entries.size(); ++i) {
            const Entry& e = h->st->entries[i];
            if (e.deleted || !matches(e, findType, para)) continue;
            data = e.data;
            props = e.props;
            found = i;
            break;
        }
    }
    if (!data) return failNull<const CERT_CONTEXT>(CRYPT_E_NOT_FOUND);
    return makeContext(data, props, h->st, found, hStore);
}

// Adds certificate data to a store by disposition; props: what the new entry carries.
BOOL addToStore(HCERTSTORE hStore, const std::shared_ptr<CertData>& data, Props* props, DWORD disp,
                PCCERT_CONTEXT* out) {
    if (out) *out = nullptr;
    StoreHandle* h = storeOf(hStore);
    if (!h) return FALSE;
    // A range test instead of a list: it relies on the disposition constants being consecutive,
    // from CERT_STORE_ADD_NEW to CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES.
    if (disp < CERT_STORE_ADD_NEW || disp > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) return fail(E_INVALIDARG);
    StoreState& st = *h->st;
    if (st.readOnly) return fail(ERROR_ACCESS_DENIED);

    std::lock_guard<std::mutex> g(st.mu);
    // Starts as the not-found mark and is also the place where a new entry will land. With 3
    // entries and no match idx stays 3, push_back fills position 3, and st.entries[idx] below is
    // right in both cases. Deleted entries are skipped, so a certificate added again gets a new
    // position.
    size_t idx = st.entries.size();
    for (size_t i = 0; i < st.entries.size(); ++i)
        if (!st.entries[i].deleted && st.entries[i].data->thumb == data->thumb) idx = i;
    bool exists = idx < st.entries.size();

    // The entry gets its own copy of the properties, so later changes through the source context
    // do not reach the store.
    auto newProps = std::make_shared<Props>();
    if (props) newProps->copyFrom(*props);
    if (exists) {
        Entry& e = st.entries[idx];
        switch (disp) {
        case CERT_STORE_ADD_NEW:
            return fail(CRYPT_E_EXISTS);
        case CERT_STORE_ADD_NEWER:
        case CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES:
            // The same encoding is never newer than itself.
            return fail(CRYPT_E_EXISTS);
        case CERT_STORE_ADD_USE_EXISTING:
        case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES: {
            // Keep the existing properties, add the ones it lacks.
            std::lock_guard<std::mutex> pg(e.props->mu);
            // The existing key provider info wins as a whole; its fields are not merged one by
            // one. For the blobs, insert leaves an id that is already there untouched.
            if (!e.props->hasKeyProv && newProps->hasKeyProv) {
                e.props->hasKeyProv = true;
                e.props->keyProv = newProps->keyProv;
            }
            for (const auto& b : newProps->blobs) e.props->blobs.insert(b);
            newProps = nullptr;
            break;
        }
        default:  // REPLACE_EXISTING, ALWAYS (one entry per encoding)
            break;
        }
        // newProps is null when the existing properties were kept. Otherwise the entry gets a new
        // Props object, while contexts handed out earlier stay with the old one. The data needs no
        // replacing, since an equal thumbprint stands for the same encoding.
        if (newProps) e.props = newProps;
    } else {
        Entry e;
        e.data = data;
        e.props = newProps;
        st.entries.push_back(std::move(e));
    }
    Entry& e = st.entries[idx];
    // A memory store has no name and is not written to disk.
    if (!st.name.empty()) {
        std::string js;
        {
            std::lock_guard<std::mutex> pg(e.props->mu);
            js = e.props->toJson();
        }
        if (!persistPut(st.name, *e.data, js)) {
            // The store's lock has been held since the push, so the new entry is still the last
            // one and pop_back removes exactly that.
            if (!exists) st.entries.pop_back();
            return fail(ERROR_ACCESS_DENIED);
        }
    }
    if (out) *out = makeContext(e.data, e.props, h->st, idx, hStore);
    return TRUE;
}

}  // namespace

// ---- stores ---------------------------------------------------------------------------

extern "C" HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY, LPCWSTR name) {
    if (!name) return failNull<void>(E_INVALIDARG);
    return openSystem(toUtf8(name), 0);
}

extern "C" HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY, LPCSTR name) {
    if (!name) return failNull<void>(E_INVALIDARG);
    return openSystem(name, 0);
}

extern "C" HCERTSTORE CertOpenStore(LPCSTR provider, DWORD, HCRYPTPROV_LEGACY, DWORD flags, const void* para) {
    // The provider is either a small number passed as a pointer or a real string. It is compared
    // as a number and not dereferenced, as reading a string at such an address would crash.
    uintptr_t prov = reinterpret_cast<uintptr_t>(provider);
    if (prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_MEMORY)) {
        // The name stays empty, which is how the rest of the code recognises a memory store:
        // nothing is saved, and CertControlStore refuses it.
        auto st = std::make_shared<StoreState>();
        return newHandle(st);
    }
    bool wide = prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_W) ||
                prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_REGISTRY_W);
    bool narrow = prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_A) ||
                  prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_REGISTRY_A);
    if (!wide && !narrow) return failNull<void>(ERROR_FILE_NOT_FOUND);  // no such store provider
    if (!para) return failNull<void>(E_INVALIDARG);
    // The location must be given and be the current user's. Flags without a location have zero in
    // these bits and are refused as well.
    if ((flags & CERT_SYSTEM_STORE_LOCATION_MASK) != CERT_SYSTEM_STORE_CURRENT_USER)
        return failNull<void>(E_INVALIDARG);
    std::string name = wide ? toUtf8(static_cast<const wchar_t*>(para)) : std::string(static_cast<const char*>(para));
    return openSystem(name, flags);
}

extern "C" BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD) {
    if (!hCertStore) return TRUE;
    StoreHandle* h = storeOf(hCertStore);
    if (!h) return FALSE;
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    if (h->refs.fetch_sub(1) == 1) {
        if (h->watch) {
            // A probe may hold a strong reference to the watch at this moment, so the weak pointer
            // alone would not stop it. With closed set under the lock, the probe either finishes
            // its check first or sees that the store is gone.
            std::lock_guard<std::mutex> g(h->watch->mu);
            h->watch->closed = true;
        }
        unregisterHandle(h);
        delete h;  // contexts keep the content alive through their own reference
    }
    return TRUE;
}

extern "C" BOOL CertControlStore(HCERTSTORE hCertStore, DWORD, DWORD ctrlType, const void* para) {
    StoreHandle* h = storeOf(hCertStore);
    if (!h) return FALSE;
    std::string name = h->st->name;
    if (name.empty()) return fail(ERROR_CALL_NOT_IMPLEMENTED);
    if (ctrlType == CERT_STORE_CTRL_NOTIFY_CHANGE) {
        const HANDLE* event = static_cast<const HANDLE*>(para);
        if (!event || !*event) return fail(E_INVALIDARG);
        // One watch serves all events registered through this handle. It starts from the stamp of
        // the loaded content, so a change made between opening the store and this call is reported
        // too.
        if (!h->watch) {
            h->watch = std::make_shared<StoreWatch>();
            h->watch->name = name;
            h->watch->stamp = h->st->stamp;
        }
        // The probe keeps only a weak reference, so a registered event does not hold the watch
        // alive. It answers -1 once the watch is gone or closed, 1 while the folder's stamp
        // differs from the one loaded, and 0 otherwise; it goes on answering 1 until a resync
        // stores the new stamp.
        std::weak_ptr<StoreWatch> weak = h->watch;
        bool added = addEventProbe(*event, [weak]() -> int {
            std::shared_ptr<StoreWatch> w = weak.lock();
            if (!w) return -1;
            std::lock_guard<std::mutex> g(w->mu);
            if (w->closed) return -1;
            return storeStamp(storeDir(w->name)) != w->stamp ? 1 : 0;
        });
        return added ? TRUE : fail(ERROR_INVALID_HANDLE);
    }
    if (ctrlType == CERT_STORE_CTRL_RESYNC) {
        // The content is loaded into a new StoreState instead of changing the old one, because
        // existing contexts hold positions in the old entries. They keep working on that state,
        // and an enumeration continued with one of them starts over.
        auto st = std::make_shared<StoreState>();
        st->name = name;
        st->readOnly = h->st->readOnly;
        st->entries = loadStore(name, &st->stamp);
        if (h->watch) {
            std::lock_guard<std::mutex> g(h->watch->mu);
            h->watch->stamp = st->stamp;
        }
        h->st = std::move(st);
        // The probe registered for the event follows the new stamp: nothing else to re-arm.
        return TRUE;
    }
    return fail(ERROR_CALL_NOT_IMPLEMENTED);
}

extern "C" HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore) {
    StoreHandle* h = storeOf(hCertStore);
    if (!h) return nullptr;
    // The same handle is returned, so it needs one CertCloseStore more before the store goes away.
    h->refs.fetch_add(1);
    return hCertStore;
}

extern "C" PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT prev) {
    return findNext(hCertStore, CERT_FIND_ANY, nullptr, prev);
}

extern "C" PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD findType,
                                                     const void* para, PCCERT_CONTEXT prev) {
    if (!knownFindType(findType)) {
        // A search takes over prev even when it is refused, so callers that loop do not have to
        // free it on an error.
        if (prev && isHandle(prev, Kind::Cert)) CertFreeCertificateContext(prev);
        return failNull<const CERT_CONTEXT>(E_INVALIDARG);
    }
    return findNext(hCertStore, findType, para, prev);
}

extern "C" BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD enc, const BYTE* pb, DWORD cb,
                                                 DWORD disp, PCCERT_CONTEXT* out) {
    if (out) *out = nullptr;
    if (!(enc & X509_ASN_ENCODING)) return fail(E_INVALIDARG);
    auto data = parseCert(pb, cb);
    if (!data) return fail(CRYPT_E_ASN1_BADTAG);
    return addToStore(hCertStore, data, nullptr, disp, out);
}

extern "C" BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT ctx, DWORD disp,
                                                 PCCERT_CONTEXT* out) {
    if (out) *out = nullptr;
    CtxImpl* c = ctxOf(ctx);
    if (!c) return FALSE;
    // The properties go along with the certificate. addToStore copies them under their own lock,
    // so the two contexts do not share them afterwards.
    return addToStore(hCertStore, c->data, c->props.get(), disp, out);
}

extern "C" BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT ctx) {
    CtxImpl* c = ctxOf(ctx);
    if (!c) return FALSE;
    // What is needed later is copied out first, since freeing the context below may delete it. The
    // context is freed whatever the outcome, so the caller must not use it again even after an
    // error.
    std::shared_ptr<StoreState> st = c->store;
    std::string thumb = c->data->thumb;
    size_t index = c->index;
    CertFreeCertificateContext(ctx);
    if (!st) return fail(E_INVALIDARG);
    if (st->readOnly) return fail(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> g(st->mu);
    if (index >= st->entries.size() || st->entries[index].deleted) return TRUE;  // already gone
    // The files go first and the mark follows. If the folder cannot be changed, the entry stays
    // live in memory as it does on disk.
    if (!st->name.empty() && !persistDelete(st->name, thumb)) return fail(ERROR_ACCESS_DENIED);
    // Marked and not erased: contexts remember their position in this vector, and erasing would
    // shift the entries behind it, so that findNext would skip some.
    st->entries[index].deleted = true;
    return TRUE;
}

// ---- contexts -------------------------------------------------------------------------

extern "C" PCCERT_CONTEXT CertCreateCertificateContext(DWORD enc, const BYTE* pb, DWORD cb) {
    if (!(enc & X509_ASN_ENCODING)) return failNull<const CERT_CONTEXT>(E_INVALIDARG);
    auto data = parseCert(pb, cb);
    if (!data) return failNull<const CERT_CONTEXT>(CRYPT_E_ASN1_BADTAG);
    // No store and no properties are passed: makeContext gives it an empty Props of its own, the
    // index is unused, and property changes stay in memory.
    return makeContext(data, nullptr, nullptr, 0, nullptr);
}

extern "C" PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT ctx) {
    if (!ctx) return nullptr;
    CtxImpl* c = ctxOf(ctx);
    if (!c) return nullptr;
    c->refs.fetch_add(1);
    return ctx;
}

extern "C" BOOL CertFreeCertificateContext(PCCERT_CONTEXT ctx) {
    if (!ctx) return TRUE;
    CtxImpl* c = ctxOf(ctx);
    if (!c) return FALSE;
    if (c->refs.fetch_sub(1) == 1) {
        // Taken off the register before the memory is released, so the address is no longer
        // accepted as a certificate handle when it is reused for something else.
        unregisterHandle(ctx);
        releaseCachedKeys(c);
        delete c;
    }
    return TRUE;
}

// ---- properties -----------------------------------------------------------------------

namespace {
BOOL copyOut(const void* src, DWORD len, void* dst, DWORD* pcb) {
    // The usual size protocol: a null dst asks for the size, and a buffer that is too small gets
    // the needed size and ERROR_MORE_DATA. With a 20-byte SHA-1 hash and *pcb 16, nothing is
    // copied and *pcb becomes 20. pcb itself must not be null, which the caller has checked.
    if (!dst) {
        *pcb = len;
        return TRUE;
    }
    if (*pcb < len) {
        *pcb = len;
        return fail(ERROR_MORE_DATA);
    }
    if (len) memcpy(dst, src, len);
    *pcb = len;
    return TRUE;
}
}  // namespace

extern "C" BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT ctx, DWORD propId, void* pvData, DWORD* pcbData) {
    CtxImpl* c = ctxOf(ctx);
    if (!c) return FALSE;
    if (!pcbData) return fail(E_INVALIDARG);
    // The hashes are computed from the encoding at each call and not stored as properties. The
    // certificate data does not change, so this needs no lock.
    if (propId == CERT_SHA1_HASH_PROP_ID || propId == CERT_MD5_HASH_PROP_ID) {
        std::string h = propId == CERT_SHA1_HASH_PROP_ID ? sha1(c->data->der) : md5(c->data->der);
        return copyOut(h.data(), static_cast<DWORD>(h.size()), pvData, pcbData);
    }
    std::lock_guard<std::mutex> g(c->props->mu);
    Props& p = *c->props;
    if (propId == CERT_KEY_PROV_INFO_PROP_ID || propId == CERT_KEY_SPEC_PROP_ID) {
        if (!p.hasKeyProv) return fail(CRYPT_E_NOT_FOUND);
        // The key spec is not a property of its own but a field of the key provider info, so it
        // exists exactly when that does.
        if (propId == CERT_KEY_SPEC_PROP_ID) {
            DWORD spec = p.keyProv.keySpec;
            return copyOut(&spec, sizeof spec, pvData, pcbData);
        }
        // The structure, then the two strings, in one buffer.
        size_t head = (sizeof(CRYPT_KEY_PROV_INFO) + alignof(wchar_t) - 1) / alignof(wchar_t) * alignof(wchar_t);
        // The lengths include the terminators. With a 4-byte wchar_t, container "ab" takes 12
        // bytes and provider "p" takes 8, so total is head + 20. head is rounded up so that the
        // first string is aligned for wchar_t, and the second follows it aligned as well.
        size_t cLen = (p.keyProv.container.size() + 1) * sizeof(wchar_t);
        size_t pLen = (p.keyProv.provider.size() + 1) * sizeof(wchar_t);
        DWORD total = static_cast<DWORD>(head + cLen + pLen);
        if (!pvData) {
            *pcbData = total;
            return TRUE;
        }
        if (*pcbData < total) {
            *pcbData = total;
            return fail(ERROR_MORE_DATA);
        }
        auto* base = static_cast<BYTE*>(pvData);
        auto* info = static_cast<CRYPT_KEY_PROV_INFO*>(pvData);
        auto* cs = reinterpret_cast<wchar_t*>(base + head);
        auto* ps = reinterpret_cast<wchar_t*>(base + head + cLen);
        memcpy(cs, p.keyProv.container.c_str(), cLen);
        memcpy(ps, p.keyProv.provider.c_str(), pLen);
        // Both pointers lead into the caller's own buffer, so one release frees everything, but a
        // byte copy of the buffer elsewhere would still point back into this one.
        info->pwszContainerName = cs;
        info->pwszProvName = ps;
        info->dwProvType = p.keyProv.provType;
        info->dwFlags = p.keyProv.flags;
        info->cProvParam = 0;
        info->rgProvParam = nullptr;
        info->dwKeySpec = p.keyProv.keySpec;
        *pcbData = total;
        return TRUE;
    }
    auto it = p.blobs.find(propId);
    if (it == p.blobs.end()) return fail(CRYPT_E_NOT_FOUND);
    return copyOut(it->second.data(), static_cast<DWORD>(it->second.size()), pvData, pcbData);
}

extern "C" BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT ctx, DWORD propId, DWORD flags, const void* pvData) {
    CtxImpl* c = ctxOf(ctx);
    if (!c) return FALSE;
    // The refused ids are the hashes computed on reading, the key spec taken from the key provider
    // info, and two that concern live key handles, which could not be written to the property
    // file. Ids above 0xFFFF would be dropped by fromJson at the next load.
    if (propId == 0 || propId == CERT_SHA1_HASH_PROP_ID || propId == CERT_MD5_HASH_PROP_ID ||
        propId == CERT_KEY_PROV_HANDLE_PROP_ID || propId == CERT_KEY_CONTEXT_PROP_ID ||
        propId == CERT_KEY_SPEC_PROP_ID || propId > 0xFFFF)
        return fail(E_INVALIDARG);
    if (c->store && c->store->readOnly) return fail(ERROR_ACCESS_DENIED);
    std::string js;
    {
        std::lock_guard<std::mutex> g(c->props->mu);
        Props& p = *c->props;
        if (propId == CERT_KEY_PROV_INFO_PROP_ID) {
            if (!pvData) {
                // The old values stay in keyProv but are out of reach, as readers test hasKeyProv
                // first.
                p.hasKeyProv = false;
            } else {
                auto* info = static_cast<const CRYPT_KEY_PROV_INFO*>(pvData);
                p.keyProv.container = info->pwszContainerName ? info->pwszContainerName : L"";
                p.keyProv.provider = info->pwszProvName ? info->pwszProvName : L"";
                p.keyProv.provType = info->dwProvType;
                p.keyProv.flags = info->dwFlags;
                p.keyProv.keySpec = info->dwKeySpec;
                p.hasKeyProv = true;
            }
        } else if (!pvData) {
            p.blobs.erase(propId);
        } else {
            auto* b = static_cast<const CRYPT_DATA_BLOB*>(pvData);
            // Checked before the map is touched, so a bad blob leaves the earlier value in place.
            // A blob of zero length is allowed and stores an empty value, which differs from a
            // null pvData that removes the property.
            if (b->cbData && !b->pbData) return fail(E_INVALIDARG);
            p.blobs[propId] = std::string(reinterpret_cast<const char*>(b->pbData), b->cbData);
        }
        // The text is made under the lock and written to disk after its release, so other threads
        // can read properties during the file access. It holds the whole set, so this write also
        // saves earlier changes that were made with the inhibit flag.
        js = p.toJson();
    }
    if (c->store && !c->store->name.empty() && !(flags & CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG)) {
        if (!persistProps(c->store->name, c->data->thumb, js)) return fail(ERROR_ACCESS_DENIED);
    }
    return TRUE;
}

extern "C" DWORD CertEnumCertificateContextProperties(PCCERT_CONTEXT ctx, DWORD propId) {
    CtxImpl* c = ctxOf(ctx);
    if (!c) return 0;
    // Enumeration keeps no state: each call collects the ids, sorts them and returns the first one
    // above propId. Starting from 0, a certificate with key provider info and nothing else gives
    // 2, 3, 4 and then 0 for the end. Properties added or removed between calls do not upset it.
    std::vector<DWORD> ids = {CERT_SHA1_HASH_PROP_ID, CERT_MD5_HASH_PROP_ID};
    {
        std::lock_guard<std::mutex> g(c->props->mu);
        if (c->props->hasKeyProv) ids.push_back(CERT_KEY_PROV_INFO_PROP_ID);
        for (const auto& b : c->props->blobs) ids.push_back(b.first);
    }
    std::sort(ids.begin(), ids.end());
    for (DWORD id : ids)
        if (id > propId) return id;
    return 0;
}

// ---- names ----------------------------------------------------------------------------

namespace {

// The labels follow Windows usage, which differs from OpenSSL's short names: S and not ST for the
// state, E for the e-mail address. For other attributes the null result makes nameToStr write the
// identifier instead.
const char* x500Key(int nid) {
    switch (nid) {
    case NID_commonName: return "CN";
    case NID_localityName: return "L";
    case NID_organizationName: return "O";
    case NID_organizationalUnitName: return "OU";
    case NID_pkcs9_emailAddress: return "E";
    case NID_countryName: return "C";
    case NID_stateOrProvinceName: return "S";
    case NID_streetAddress: return "STREET";
    case NID_title: return "T";
    case NID_givenName: return "G";
    case NID_initials: return "I";
    case NID_surname: return "SN";
    case NID_domainComponent: return "DC";
    case NID_serialNumber: return "SERIALNUMBER";
    case NID_description: return "Description";
    case NID_postalCode: return "PostalCode";
    default: return nullptr;
    }
}

std::wstring entryValue(const X509_NAME_ENTRY* e) {
    unsigned char* u = nullptr;
    // Converts whatever ASN.1 string type the value has to UTF-8. A negative length means the
    // conversion failed, and the value is then shown as empty.
    int n = ASN1_STRING_to_UTF8(&u, X509_NAME_ENTRY_get_data(e));
    std::wstring out;
    if (n >= 0) out = toWide(std::string(reinterpret_cast<char*>(u), static_cast<size_t>(n)));
    OPENSSL_free(u);
    return out;
}

std::wstring quoteValue(const std::wstring& v) {
    // Quotes are needed for an empty value, for a space at either end, and for characters that
    // separate or mark parts of a name. Quotes inside are doubled, so Acme, "X" becomes "Acme,
    // ""X""" and can be told apart from the separators around it.
    bool need = v.empty() || v.front() == L' ' || v.back() == L' ';
    for (wchar_t c : v)
        if (wcschr(L",+=\"\n<>#;\r", c)) need = true;
    if (!need) return v;
    std::wstring out = L"\"";
    for (wchar_t c : v) {
        if (c == L'"') out += L'"';
        out += c;
    }
    return out + L"\"";
}

std::wstring nameToStr(const CERT_NAME_BLOB* blob, DWORD strType) {
    if (!blob || !blob->pbData || !blob->cbData) return std::wstring();
    const unsigned char* p = blob->pbData;
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, blob->cbData);
    if (!name) return std::wstring();
    // The low 16 bits choose the format and the rest are flags. If both separator flags are set,
    // the semicolon wins.
    DWORD type = strType & 0xFFFF;
    std::wstring sep = L", ";
    if (strType & CERT_NAME_STR_SEMICOLON_FLAG) sep = L"; ";
    else if (strType & CERT_NAME_STR_CRLF_FLAG) sep = L"\r\n";
    bool quote = !(strType & CERT_NAME_STR_NO_QUOTING_FLAG);

    // Group entries into RDNs, in encoded order.
    std::vector<std::wstring> rdns;
    // Entries with the same set number belong to one multi-valued RDN and are joined with " + ".
    // Entries CN=A and OU=B in set 0 and O=C in set 1 give "CN=A + OU=B, O=C". The start value -1
    // equals no real set number.
    int lastSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        std::wstring val = entryValue(e);
        if (quote) val = quoteValue(val);
        std::wstring item;
        if (type == CERT_SIMPLE_NAME_STR) {
            item = val;
        } else {
            const ASN1_OBJECT* o = X509_NAME_ENTRY_get_object(e);
            const char* key = type == CERT_X500_NAME_STR ? x500Key(OBJ_obj2nid(o)) : nullptr;
            std::string k = key ? key : (type == CERT_X500_NAME_STR ? "OID." : "") + oidText(o);
            item = toWide(k) + L"=" + val;
        }
        int set = X509_NAME_ENTRY_set(e);
        if (set == lastSet && !rdns.empty()) rdns.back() += L" + " + item;
        else rdns.push_back(item);
        lastSet = set;
    }
    X509_NAME_free(name);
    // Reversed after the grouping, so the RDNs change places but the parts of a multi-valued one
    // keep their order.
    if (strType & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
    std::wstring out;
    for (size_t i = 0; i < rdns.size(); ++i) out += (i ? sep : L"") + rdns[i];
    return out;
}

template <typename C>
DWORD copyName(const std::basic_string<C>& s, C* out, DWORD cch) {
    // Counts are in units of C and include the terminator; for the narrow functions that means
    // bytes of UTF-8. Without a buffer the needed size is returned. A short buffer gets a cut,
    // terminated text: "CN=A" with cch 4 gives "CN=" and returns 4. An empty name returns 1, so
    // callers see "nothing found" as 1 and not 0.
    DWORD need = static_cast<DWORD>(s.size() + 1);
    if (!out || cch == 0) return need;
    DWORD n = std::min<DWORD>(cch - 1, static_cast<DWORD>(s.size()));
    std::copy(s.begin(), s.begin() + n, out);
    out[n] = 0;
    return n + 1;
}

std::wstring firstAttr(const std::string& nameDer, int nid) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(nameDer.data());
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(nameDer.size()));
    if (!name) return std::wstring();
    std::wstring out;
    // The start position -1 makes the search begin at the first entry. If the attribute occurs
    // several times, the first in encoded order is taken.
    int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i >= 0) out = entryValue(X509_NAME_get_entry(name, i));
    X509_NAME_free(name);
    return out;
}

std::wstring altEmail(X509* x) {
    std::wstring out;
    auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    // gens is null when the certificate has no such extension or it cannot be decoded; the loop
    // then does not run, and freeing null does nothing.
    for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i) {
        GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
        if (g->type == GEN_EMAIL) {
            out = toWide(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.rfc822Name)),
                                     static_cast<size_t>(ASN1_STRING_length(g->d.rfc822Name))));
            break;
        }
    }
    GENERAL_NAMES_free(gens);
    return out;
}

std::wstring nameString(PCCERT_CONTEXT ctx, DWORD type, DWORD flags, const void* para) {
    CtxImpl* c = ctxOf(ctx);
    if (!c) return std::wstring();
    const std::string& nameDer = (flags & CERT_NAME_ISSUER_FLAG) ? c->data->issuer : c->data->subject;
    CERT_NAME_BLOB blob{static_cast<DWORD>(nameDer.size()), reinterpret_cast<BYTE*>(const_cast<char*>(nameDer.data()))};
    switch (type) {
    case CERT_NAME_EMAIL_TYPE: {
        // The alternative name extension describes the subject, so it is skipped when the issuer
        // is asked for. The attribute in the name itself is the second choice.
        std::wstring e = (flags & CERT_NAME_ISSUER_FLAG) ? std::wstring() : altEmail(c->data->x509);
        return e.empty() ? firstAttr(nameDer, NID_pkcs9_emailAddress) : e;
    }
    case CERT_NAME_RDN_TYPE:
        // For this type para points to the string type and flags of CertNameToStr, and without it
        // the X.500 format is used.
        return nameToStr(&blob, para ? *static_cast<const DWORD*>(para) : CERT_X500_NAME_STR);
    case CERT_NAME_ATTR_TYPE: {
        if (!para) return std::wstring();
        ASN1_OBJECT* o = OBJ_txt2obj(static_cast<const char*>(para), 1);
        int nid = o ? OBJ_obj2nid(o) : NID_undef;
        ASN1_OBJECT_free(o);
        return nid == NID_undef ? std::wstring() : firstAttr(nameDer, nid);
    }
    case CERT_NAME_FRIENDLY_DISPLAY_TYPE: {
        std::lock_guard<std::mutex> g(c->props->mu);
        auto it = c->props->blobs.find(CERT_FRIENDLY_NAME_PROP_ID);
        if (it != c->props->blobs.end() && it->second.size() >= sizeof(wchar_t)) {
            // The property holds the raw bytes of a wide string, usually with its terminator.
            // Trailing zeros are stripped so that they do not count in the length, and a name that
            // is empty after that falls back to the simple display name.
            std::wstring f(reinterpret_cast<const wchar_t*>(it->second.data()), it->second.size() / sizeof(wchar_t));
            while (!f.empty() && f.back() == L'\0') f.pop_back();
            if (!f.empty()) return f;
        }
    }
        // fall through
    case CERT_NAME_SIMPLE_DISPLAY_TYPE: {
        // The first attribute that is not empty wins, in this order: a subject with only OU=Sales
        // and O=Acme is shown as "Sales". The braces of the case above have released the Props
        // lock by now.
        for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
            std::wstring v = firstAttr(nameDer, nid);
            if (!v.empty()) return v;
        }
        return (flags & CERT_NAME_ISSUER_FLAG) ? std::wstring() : altEmail(c->data->x509);
    }
    default:
        return std::wstring();
    }
}

}  // namespace

extern "C" DWORD CertNameToStrW(DWORD, const CERT_NAME_BLOB* pName, DWORD dwStrType, LPWSTR psz, DWORD csz) {
    return copyName(nameToStr(pName, dwStrType), psz, csz);
}

extern "C" DWORD CertNameToStrA(DWORD, const CERT_NAME_BLOB* pName, DWORD dwStrType, LPSTR psz, DWORD csz) {
    return copyName(toUtf8(nameToStr(pName, dwStrType)), psz, csz);
}

extern "C" DWORD CertGetNameStringW(PCCERT_CONTEXT ctx, DWORD type, DWORD flags, const void* para, LPWSTR out,
                                    DWORD cch) {
    return copyName(nameString(ctx, type, flags, para), out, cch);
}

extern "C" DWORD CertGetNameStringA(PCCERT_CONTEXT ctx, DWORD type, DWORD flags, const void* para, LPSTR out,
                                    DWORD cch) {
    return copyName(toUtf8(nameString(ctx, type, flags, para)), out, cch);
}

extern "C" PCERT_EXTENSION CertFindExtension(LPCSTR oid, DWORD n, CERT_EXTENSION ext[]) {
    if (!oid || !ext) return failNull<CERT_EXTENSION>(E_INVALIDARG);
    // The first match is returned as a pointer into the caller's array, so nothing is to be freed
    // and it is valid as long as that array is.
    for (DWORD i = 0; i < n; ++i)
        if (ext[i].pszObjId && strcmp(ext[i].pszObjId, oid) == 0) return &ext[i];
    return failNull<CERT_EXTENSION>(CRYPT_E_NOT_FOUND);
}

extern "C" BOOL CertGetIntendedKeyUsage(DWORD, PCERT_INFO info, BYTE* pb, DWORD cb) {
    if (!info) return fail(E_INVALIDARG);
    // Cleared first, so bytes beyond the encoded bit string read as zero, and a caller with a
    // larger buffer does not see old content as usage bits.
    if (pb && cb) memset(pb, 0, cb);
    PCERT_EXTENSION e = nullptr;
    for (DWORD i = 0; i < info->cExtension && info->rgExtension; ++i)
        if (info->rgExtension[i].pszObjId && strcmp(info->rgExtension[i].pszObjId, szOID_KEY_USAGE) == 0)
            e = &info->rgExtension[i];
    if (!e) {
        // FALSE with a last error of 0 tells the caller that the certificate has no key usage
        // extension, as opposed to a real failure, which sets a code.
        SetLastError(0);
        return FALSE;
    }
    const unsigned char* p = e->Value.pbData;
    ASN1_BIT_STRING* bs = d2i_ASN1_BIT_STRING(nullptr, &p, e->Value.cbData);
    if (!bs) return fail(CRYPT_E_ASN1_BADTAG);
    // Copies as many bytes as both sides have. The value 03 02 05 A0, for digital signature and
    // key encipherment, gives pb[0] = 0xA0, and a second byte of the buffer stays 0. With pb null
    // the extension is only checked for being there and decodable.
    for (DWORD i = 0; pb && i < cb && static_cast<int>(i) < bs->length; ++i) pb[i] = bs->data[i];
    ASN1_BIT_STRING_free(bs);
    return TRUE;
}

extern "C" LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    if (!a || !b) return 0;
    // The halves are joined before comparing, since the high part must count first: high 1 with
    // low 0 is later than high 0 with low 0xFFFFFFFF. The values are taken as unsigned. A null
    // argument compares as equal.
    uint64_t x = (static_cast<uint64_t>(a->dwHighDateTime) << 32) | a->dwLowDateTime;
    uint64_t y = (static_cast<uint64_t>(b->dwHighDateTime) << 32) | b->dwLowDateTime;
    return x < y ? -1 : (x > y ? 1 : 0);
}
