// Containers: key pairs (SM2 and RSA, signing and encryption), certificates, signing,
// decryption, key import and export of session keys; and the operations with external
// keys.
//
// Private keys are stored sealed with the application's master key, which is only in
// memory while a PIN is verified; every private-key operation therefore needs the user
// PIN (SAR_USER_NOT_LOGGED_IN otherwise).
#include "SoftSkfInternal.h"

#include <algorithm>

#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace softskf {

namespace {

const size_t kMaxContainers = 32;
const size_t kMaxCertLen = 64 * 1024;
const uint32_t kMinRsaBits = 512;
// Bounds the cipher body of an SM2 blob, in bytes. SM2 cipher text has the same length as its
// plain text, so the same limit serves encryption and decryption.
const ULONG kMaxEccCipher = 2048;
// Key specifications of the vendor decryption calls (the Windows AT_* values).
const ULONG kKeySpecExchange = 1;
const ULONG kKeySpecSignature = 2;

// These strings are member names in container.json and, through keyAad, part of what a stored
// private key is sealed with. Changing one would leave existing keys neither found nor unsealed.
const char* slotName(bool sign) { return sign ? "sign" : "enc"; }
// Certificates sit beside the key slots in the record, not inside them, so one can be stored while
// its slot is still empty. storeKey has to remove the matching one explicitly.
const char* certName(bool sign) { return sign ? "signCert" : "encCert"; }

// Ties a sealed private key to its container and slot, for example "softskf-key:", the id, then
// ":sign". storeKey and loadPriv must build the same string. It uses the random id, not the name,
// so a container recreated under an old name gets a different string.
std::string keyAad(const ConObj& con, const char* slot) { return "softskf-key:" + con.id + ":" + slot; }

// The length counts bytes, not characters, so a multi-byte name reaches the limit sooner.
// SKF_CreateContainer reports a failure as a name length error, while opening and deleting report
// that the container does not exist.
bool conNameOk(const char* name) {
    if (!name) return false;
    size_t n = std::strlen(name);
    return n >= 1 && n <= MAX_CONTAINER_NAME_SIZE;
}

// Hex turns any name into a single path component, free of slashes and dots: "ab1" becomes the
// directory 616231. SKF_EnumContainer reverses this with fromHex. The result ends in a slash
// because callers append file names directly.
std::string conDir(const AppObj& app, const char* name) { return app.dir + "containers/" + toHex(std::string(name)) + "/"; }

// The algorithm of a key slot: "SM2", "RSA" or empty.
std::string slotAlg(const Json::Value& rec, bool sign) { return jStr(rec[slotName(sign)], "alg"); }

// Writes a key pair into one slot of the container record and saves the record. The public half is
// stored in clear, so reading it needs no PIN; the private half is sealed with the master key, so
// callers must have established the login first, through requireUser or loadPriv. An existing pair
// in the slot is replaced, and agreement with the other slot is left for the caller to check.
ULONG storeKey(ConCall& c, bool sign, EVP_PKEY* key) {
    Json::Value k(Json::objectValue);
    SecBytes priv;
    Bytes pub;
    if (isRsa(key)) {
        k["alg"] = "RSA";
        k["bits"] = rsaBits(key);
        // Given a null pointer, i2d_PUBKEY allocates the buffer itself, which is why it is
        // released with OPENSSL_free once copied. The DER form is what loadPub parses again with
        // d2i_PUBKEY.
        unsigned char* p = nullptr;
        int len = i2d_PUBKEY(key, &p);
        if (len <= 0) return SAR_FAIL;
        pub.assign(p, p + len);
        OPENSSL_free(p);
        if (!rsaToDer(key, priv)) return SAR_FAIL;
    } else {
        // An SM2 public key is kept as the raw 64 bytes of X and Y instead of DER; loadPub tells a
        // usable entry by exactly that length.
        k["alg"] = "SM2";
        k["bits"] = 256;
        if (!sm2Public(key, pub) || !sm2Private(key, priv)) return SAR_FAIL;
    }
    Bytes sealed;
    if (!seal(c.app().masterKey, keyAad(*c.con, slotName(sign)), priv.data(), priv.size(), sealed)) return SAR_FAIL;
    k["pub"] = b64(pub);
    k["priv"] = b64(sealed);
    // The slot is assembled in a local value and put into the record only here, so a failure in
    // encoding or sealing leaves the record as it was.
    c.rec[slotName(sign)] = k;
    c.rec.removeMember(certName(sign));   // a new key pair makes the old certificate meaningless
    // If saving fails, the file error is returned although the record in memory already holds the
    // new pair; that record belongs to this call.
    return c.write() ? SAR_OK : ioFail(SAR_WRITEFILEERR);
}

// Rebuilds a public key from the record without a login. A missing slot, an unknown algorithm or
// an SM2 value that is not 64 bytes counts as no key, while bytes of plausible form that do not
// decode give SAR_FAIL.
ULONG loadPub(const Json::Value& rec, bool sign, PKey& out) {
    const Json::Value& k = rec[slotName(sign)];
    std::string alg = jStr(k, "alg");
    Bytes pub = jB64(k, "pub");
    if (alg == "SM2" && pub.size() == 64) {
        out = sm2FromPublic(pub.data());
    } else if (alg == "RSA" && !pub.empty()) {
        // d2i_PUBKEY moves the pointer it is given past the parsed bytes, so it gets a separate
        // variable.
        const unsigned char* p = pub.data();
        out = PKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(pub.size())));
    } else {
        return SAR_KEYNOTFOUNTERR;
    }
    return out ? SAR_OK : SAR_FAIL;
}

// Frees the keys still held when the module goes (or the process ends).
struct KeyWiper {
    ~KeyWiper() { dropLogins(nullptr); }
};

// The private key of a slot; needs the user PIN verified on the container's application.
// Unsealed once per login and kept with it while the slot's record stays the same.
ULONG loadPriv(ConCall& c, bool sign, PKey& out) {
    const Json::Value& k = c.rec[slotName(sign)];
    std::string alg = jStr(k, "alg");
    if (alg.empty()) return SAR_KEYNOTFOUNTERR;
    if (!c.app().user || c.app().masterKey.empty()) return SAR_USER_NOT_LOGGED_IN;
    std::string sealed = jStr(k, "priv"), pub = jStr(k, "pub");
    AppObj::KeyEntry& e = c.app().keys[c.con->id + ":" + slotName(sign)];
    if (!e.key || e.sealed != sealed || e.pub != pub) {
        // Registered after OpenSSL's own exit handler, so that it runs first.
        static KeyWiper wiper;
        e.key.reset();
        SecBytes priv;
        if (!unseal(c.app().masterKey, keyAad(*c.con, slotName(sign)), jB64(k, "priv"), priv)) return SAR_FAIL;
        PKey key = alg == "SM2" ? sm2FromPrivate(priv) : rsaFromDer(priv);
        if (!key) return SAR_FAIL;
        // The stored public key must be the private key's: it is what the token reports.
        Bytes derived, stored = jB64(k, "pub");
        if (alg == "SM2") {
            if (!sm2Public(key.get(), derived) || derived != stored) return SAR_FAIL;
        } else {
            unsigned char* p = nullptr;
            int len = i2d_PUBKEY(key.get(), &p);
            if (len <= 0) return SAR_FAIL;
            derived.assign(p, p + len);
            OPENSSL_free(p);
            if (derived != stored) return SAR_FAIL;
        }
        e.key.reset(key.release(), EVP_PKEY_free);
        e.sealed = sealed;
        e.pub = pub;
    }
    if (EVP_PKEY_up_ref(e.key.get()) != 1) return SAR_FAIL;
    out.reset(e.key.get());
    return SAR_OK;
}

// For calls that change the record without first unsealing a key from it. Calls that go through
// loadPriv get the same check there.
ULONG requireUser(ConCall& c) { return c.app().user ? SAR_OK : SAR_USER_NOT_LOGGED_IN; }

// A key slot's algorithm must agree with what the container already holds.
bool typeFits(const Json::Value& rec, const char* alg) {
    // Both slots are compared and an empty one fits anything. With an RSA encryption pair present,
    // "SM2" is refused even for an empty signing slot; with SM2 in either slot, generating another
    // SM2 pair is allowed.
    for (bool s : {true, false}) {
        std::string a = slotAlg(rec, s);
        if (!a.empty() && a != alg) return false;
    }
    return true;
}

// Decrypts a blob whose cipher bytes follow its fixed fields. avail is the number of bytes known
// to be readable at blob; zero means the size is unknown and the caller vouches for CipherLen, as
// the entry points taking a bare blob pointer do. The plain text has as many bytes as CipherLen
// says.
ULONG sm2DecryptBlob(EVP_PKEY* key, const ECCCIPHERBLOB* blob, size_t avail, SecBytes& plain) {
    if (!blob) return SAR_INVALIDPARAMERR;
    ULONG n = blob->CipherLen;
    // The upper limit is tested before the blob size is computed from n, so the size calculation
    // works on at most 2048.
    if (n == 0 || n > kMaxEccCipher || (avail && SKF_ECCCIPHERBLOB_SIZE(n) > avail)) return SAR_INDATALENERR;
    // The cipher bytes are addressed by offset because they can run past the array declared at the
    // end of the structure.
    const uint8_t* c2 = reinterpret_cast<const uint8_t*>(blob) + offsetof(ECCCIPHERBLOB, Cipher);
    if (!sm2Decrypt(key, blob->XCoordinate, blob->YCoordinate, blob->HASH, c2, n, plain)) return SAR_INDATAERR;
    return SAR_OK;
}

// Wrapped bytes under an SM2 key: an ECCCIPHERBLOB of exactly this length, or the DER
// cipher text of GM/T 0009.
ULONG sm2DecryptWrapped(EVP_PKEY* key, const uint8_t* in, size_t n, SecBytes& plain) {
    // Below the size of a blob with one cipher byte, CipherLen might lie outside the input, so
    // such input goes straight to the DER parser.
    if (n >= SKF_ECCCIPHERBLOB_SIZE(1)) {
        ULONG len;
        // The input is a plain byte buffer with no promised alignment, so the length is copied out
        // instead of being read through a cast pointer.
        std::memcpy(&len, in + offsetof(ECCCIPHERBLOB, CipherLen), sizeof len);
        // The length field alone decides the format: it must account for the input to the last
        // byte. For a 16-byte session key, n has to equal SKF_ECCCIPHERBLOB_SIZE(16); one byte
        // more or less and the input is tried as DER.
        if (len && SKF_ECCCIPHERBLOB_SIZE(len) == n)
            return sm2DecryptBlob(key, reinterpret_cast<const ECCCIPHERBLOB*>(in), n, plain);
    }
    Bytes x, y, h, c2;
    if (!sm2ParseDer(in, n, x, y, h, c2)) return SAR_INDATAERR;
    if (!sm2Decrypt(key, x.data(), y.data(), h.data(), c2.data(), c2.size(), plain)) return SAR_INDATAERR;
    return SAR_OK;
}

// Picks the scheme from the key type, so a session key import need not know which kind of pair the
// container holds. Failures differ by scheme: RSA gives SAR_RSADECERR, SM2 gives the data errors
// of sm2DecryptWrapped.
ULONG decryptWith(EVP_PKEY* key, const uint8_t* in, size_t n, SecBytes& plain) {
    // The false argument selects decryption; SKF_RSASignData passes true to the same function to
    // sign.
    if (isRsa(key)) return rsaPrivateOp(key, RSA_PKCS1_PADDING, false, in, n, plain) ? SAR_OK : SAR_RSADECERR;
    return sm2DecryptWrapped(key, in, n, plain);
}

// Resolves a device handle and checks the device. rv is set on each path, so callers may pass it
// uninitialised and return it when the result is null. Most of them need just this check and drop
// the pointer.
std::shared_ptr<DevObj> devOf(HANDLE h, ULONG& rv) {
    auto dev = findAs<DevObj>(h, HType::Dev);
    if (!dev) {
        rv = SAR_INVALIDHANDLEERR;
        return nullptr;
    }
    rv = checkDev(*dev);
    return rv ? nullptr : dev;
}

// An SM2 public key handed in as a blob; null when the blob holds no point of the curve.
PKey eccPubFromBlob(const ECCPUBLICKEYBLOB* blob) {
    Bytes xy;
    return sm2BlobToPub(blob, xy) ? sm2FromPublic(xy.data()) : PKey();
}

// An SM2 cipher blob decrypted with key into the caller's buffer (size-query protocol).
ULONG eccDecryptTo(EVP_PKEY* key, const ECCCIPHERBLOB* cipher, BYTE* out, ULONG* outLen) {
    SecBytes plain;
    ULONG rv = sm2DecryptBlob(key, cipher, 0, plain);
    return rv ? rv : putBytes(plain.data(), plain.size(), out, outLen);
}

// SKF_ECCVerify and SKF_ExtECCVerify: an SM2 signature over a 32-byte digest, with a public
// key handed in.
ULONG eccVerify(const char* fn, DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pubBlob, const BYTE* pbData, ULONG ulDataLen,
                const ECCSIGNATUREBLOB* pSignature) {
    return guarded([&]() -> ULONG {
        Trace t(fn);
        t.arg("len", ulDataLen);
        if (t.fault()) return t.fault();
        ULONG rv;
        if (!devOf(hDev, rv)) return t.ret(rv);
        if (!pubBlob || !pbData || !pSignature) return t.ret(SAR_INVALIDPARAMERR);
        if (ulDataLen != 32) return t.ret(SAR_INDATALENERR);
        PKey pub = eccPubFromBlob(pubBlob);
        if (!pub) return t.ret(SAR_INVALIDPARAMERR);
        return t.ret(sm2VerifyDigest(pub.get(), pbData, ulDataLen, pSignature) ? SAR_OK : SAR_FAIL);
    });
}

// SKF_ExtRSAPubKeyOperation and SKF_ExtRSAPriKeyOperation: the raw RSA operation (no padding)
// of a key handed in, on exactly one modulus of input. keyOf(blob) makes the key (null: the
// blob is none); op(key, out) runs the operation into out.
template <class Blob, class KeyOf, class Op>
ULONG extRsaOperation(const char* fn, DEVHANDLE hDev, const Blob* keyBlob, const BYTE* pbInput, ULONG ulInputLen,
                      BYTE* pbOutput, ULONG* pulOutputLen, KeyOf keyOf, Op op) {
    return guarded([&]() -> ULONG {
        Trace t(fn);
        t.arg("len", ulInputLen);
        if (t.fault()) return t.fault();
        ULONG rv;
        if (!devOf(hDev, rv)) return t.ret(rv);
        if (!keyBlob || !pbInput || !pulOutputLen) return t.ret(SAR_INVALIDPARAMERR);
        PKey key = keyOf(keyBlob);
        if (!key) return t.ret(SAR_INVALIDPARAMERR);
        ULONG k = rsaBits(key.get()) / 8;
        if (ulInputLen != k) return t.ret(SAR_INDATALENERR);
        if (!pbOutput) {
            *pulOutputLen = k;
            return t.ret(SAR_OK);
        }
        return t.ret(op(key.get(), pbOutput, pulOutputLen));
    });
}

// Maps the numeric key specification to a slot: 2 is the signing pair, 1 the encryption pair. Any
// other value is a parameter error and leaves sign unset, so callers must test the result before
// using it.
ULONG keySpecSlot(ULONG spec, bool& sign) {
    if (spec == kKeySpecSignature) {
        sign = true;
        return SAR_OK;
    }
    if (spec == kKeySpecExchange) {
        sign = false;
        return SAR_OK;
    }
    return SAR_INVALIDPARAMERR;
}

}  // namespace

}  // namespace softskf

using namespace softskf;

// ---------------------------------------------------------------------------------------
// Containers

SOFTSKF_EXPORT ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPCSTR szContainerName,
                                                HCONTAINER* phContainer) {
    // Creates the directory and record of an empty container and hands out an open handle to it,
    // so no separate open call is needed. Key pairs are added later by the generate and import
    // calls.
    return guarded([&]() -> ULONG {
        Trace t("SKF_CreateContainer");
        t.arg("name", szContainerName);
        // The entry points share this opening: arguments are traced first, and a non-zero fault
        // from the trace ends the call before any argument is judged or any state touched. Later
        // results leave through t.ret.
        if (t.fault()) return t.fault();
        if (!szContainerName || !phContainer) return t.ret(SAR_INVALIDPARAMERR);
        if (!conNameOk(szContainerName)) return t.ret(SAR_NAMELENERR);
        AppCall c;
        ULONG rv = c.open(hApplication);
        if (rv) return t.ret(rv);
        if (!c.app->user) return t.ret(SAR_USER_NOT_LOGGED_IN);
        std::string dir = conDir(*c.app, szContainerName);
        // The record file, not the directory, marks a container as existing. A directory without
        // it is treated as a leftover.
        if (pathExists(dir + "container.json")) return t.ret(SAR_FILE_ALREADY_EXIST);
        if (listDir(c.app->dir + "containers/").size() >= kMaxContainers) return t.ret(SAR_NO_ROOM);
        // Clears such a leftover so that the new container starts from an empty directory.
        removeTree(dir);
        if (!makeDir(dir)) return t.ret(ioFail(SAR_FILEERR));
        Json::Value rec(Json::objectValue);
        // The id is drawn anew for each creation and enters keyAad, which separates the keys of
        // this container from those of an earlier one with the same name.
        rec["id"] = randomId();
        rec["name"] = szContainerName;
        // The sequence number fixes the position in SKF_EnumContainer, since hex directory names
        // do not record the order of creation.
        rec["seq"] = nextSeq(c.app->dir + "app.json");
        if (!writeJsonFile(dir + "container.json", rec)) {
            // Without its record the directory would be no container but could still take up one
            // of the 32 entries, so it is removed again.
            removeTree(dir);
            return t.ret(ioFail(SAR_WRITEFILEERR));
        }
        auto con = std::make_shared<ConObj>();
        con->app = c.app;
        con->name = szContainerName;
        con->dir = dir;
        // Later key operations take the id from this object, so it must equal the one just written
        // to the record.
        con->id = jStr(rec, "id");
        *phContainer = registerObj(con);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPCSTR szContainerName) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_DeleteContainer");
        t.arg("name", szContainerName);
        if (t.fault()) return t.fault();
        if (!szContainerName) return t.ret(SAR_INVALIDPARAMERR);
        AppCall c;
        ULONG rv = c.open(hApplication);
        if (rv) return t.ret(rv);
        if (!c.app->user) return t.ret(SAR_USER_NOT_LOGGED_IN);
        if (!conNameOk(szContainerName)) return t.ret(SAR_FILE_NOT_EXIST);
        std::string dir = conDir(*c.app, szContainerName);
        if (!pathExists(dir + "container.json")) return t.ret(SAR_FILE_NOT_EXIST);
        std::string gone = c.app->dir + "containers/.gone-" + randomId();
        dir.pop_back();
        markChanging();
        if (::rename(dir.c_str(), gone.c_str()) != 0) return t.ret(ioFail(SAR_FILEERR));
        removeTree(gone);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_EnumContainer");
        t.arg("buf", szContainerName ? 1 : 0).arg("size", pulSize ? *pulSize : 0);
        if (t.fault()) return t.fault();
        if (!pulSize) return t.ret(SAR_INVALIDPARAMERR);
        AppCall c;
        ULONG rv = c.open(hApplication);
        if (rv) return t.ret(rv);
        std::string root = c.app->dir + "containers/";
        std::vector<std::pair<uint32_t, std::string>> list;
        for (const std::string& n : listDirWatched(root)) {
            if (list.size() >= kMaxContainers) break;   // the most the token makes
            std::string name;
            Json::Value rec;
            if (!fromHex(n, name) || name.empty() || !readJsonFile(root + n + "/container.json", rec)) continue;
            list.emplace_back(jU32(rec, "seq"), name);
        }
        std::sort(list.begin(), list.end());
        std::vector<std::string> names;
        for (auto& e : list) names.push_back(e.second);
        return t.ret(putNameList(names, szContainerName, pulSize));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPCSTR szContainerName,
                                              HCONTAINER* phContainer) {
    // Opening needs no PIN; the calls that use a private key or change the record check for it
    // themselves.
    return guarded([&]() -> ULONG {
        Trace t("SKF_OpenContainer");
        t.arg("name", szContainerName);
        if (t.fault()) return t.fault();
        if (!szContainerName || !phContainer) return t.ret(SAR_INVALIDPARAMERR);
        AppCall c;
        ULONG rv = c.open(hApplication);
        if (rv) return t.ret(rv);
        if (!conNameOk(szContainerName)) return t.ret(SAR_FILE_NOT_EXIST);
        std::string dir = conDir(*c.app, szContainerName);
        Json::Value rec;
        // A missing record and an unreadable one give the same answer. Just the id is taken from
        // it here; later calls on the handle work on the record held by their own ConCall.
        if (!readJsonFile(dir + "container.json", rec)) return t.ret(SAR_FILE_NOT_EXIST);
        auto con = std::make_shared<ConObj>();
        con->app = c.app;
        con->name = szContainerName;
        con->dir = dir;
        con->id = jStr(rec, "id");
        *phContainer = registerObj(con);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_CloseContainer");
        if (t.fault()) return t.fault();
        // The lookup checks the kind of the handle as well, so a device or agreement handle passed
        // by mistake is refused and stays registered.
        if (!findAs<ConObj>(hContainer, HType::Con)) return t.ret(SAR_INVALIDHANDLEERR);
        dropObj(hContainer);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_GetContainerType");
        if (t.fault()) return t.fault();
        if (!pulContainerType) return t.ret(SAR_INVALIDPARAMERR);
        ConCall c;
        ULONG rv = c.open(hContainer);
        if (rv) return t.ret(rv);
        // The signing slot decides and the encryption slot is asked when that one is empty. A
        // container holding nothing but certificates is reported as empty, since certificates
        // carry no algorithm entry.
        std::string alg = slotAlg(c.rec, true);
        if (alg.empty()) alg = slotAlg(c.rec, false);
        *pulContainerType = alg == "RSA" ? SKF_CONTAINER_RSA : alg == "SM2" ? SKF_CONTAINER_ECC : SKF_CONTAINER_EMPTY;
        return t.ret(SAR_OK);
    });
}

// ---------------------------------------------------------------------------------------
// Certificates and public keys

SOFTSKF_EXPORT ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, const BYTE* pbCert,
                                                  ULONG ulCertLen) {
    // Stores the bytes as given and replaces an earlier certificate of the same slot. They are not
    // compared with the slot's key. Order matters: a certificate imported before its key pair is
    // dropped when storeKey fills that slot.
    return guarded([&]() -> ULONG {
        Trace t("SKF_ImportCertificate");
        t.arg("sign", static_cast<uint64_t>(bSignFlag)).arg("len", ulCertLen);
        if (t.fault()) return t.fault();
        if (!pbCert || ulCertLen == 0) return t.ret(SAR_INVALIDPARAMERR);
        if (ulCertLen > kMaxCertLen) return t.ret(SAR_INDATALENERR);
        ConCall c;
        ULONG rv = c.open(hContainer);
        if (!rv) rv = requireUser(c);
        if (rv) return t.ret(rv);
        // BOOL is an integer type, so any non-zero value selects the signing certificate.
        c.rec[certName(bSignFlag != FALSE)] = b64(pbCert, ulCertLen);
        return t.ret(c.write() ? SAR_OK : ioFail(SAR_WRITEFILEERR));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                                  ULONG* pulCertLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_ExportCertificate");
        t.arg("sign", static_cast<uint64_t>(bSignFlag)).arg("buf", pbCert ? 1 : 0).arg("len", pulCertLen ? *pulCertLen : 0);
        if (t.fault()) return t.fault();
        if (!pulCertLen) return t.ret(SAR_INVALIDPARAMERR);
        ConCall c;
        ULONG rv = c.openToRead(hContainer);
        if (rv) return t.ret(rv);
        Bytes der = jB64(*c.seen, certName(bSignFlag != FALSE));
        if (der.empty()) return t.ret(SAR_CERTNOTFOUNTERR);
        if (der.size() > kMaxCertLen) return t.ret(SAR_FILEERR);
        return t.ret(putBytes(der.data(), der.size(), pbCert, pulCertLen));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                                ULONG* pulBlobLen) {
    // Needs no PIN, as public keys are stored in clear. The type of blob written follows the
    // slot's algorithm, so callers must expect either structure; SKF_GetContainerType tells which.
    return guarded([&]() -> ULONG {
        Trace t("SKF_ExportPublicKey");
        t.arg("sign", static_cast<uint64_t>(bSignFlag)).arg("len", pulBlobLen ? *pulBlobLen : 0);
        if (t.fault()) return t.fault();
        if (!pulBlobLen) return t.ret(SAR_INVALIDPARAMERR);
        ConCall c;
        ULONG rv = c.open(hContainer);
        if (rv) return t.ret(rv);
        PKey pub;
        rv = loadPub(c.rec, bSignFlag != FALSE, pub);
        if (rv) return t.ret(rv);
        if (isRsa(pub.get())) {
            RSAPUBLICKEYBLOB blob;
            if (!rsaPubToBlob(pub.get(), &blob)) return t.ret(SAR_FAIL);
            return t.ret(putBytes(reinterpret_cast<uint8_t*>(&blob), sizeof blob, pbBlob, pulBlobLen));
        }
        Bytes xy;
        if (!sm2Public(pub.get(), xy)) return t.ret(SAR_FAIL);
        ECCPUBLICKEYBLOB blob;
        sm2PubToBlob(xy, &blob);
        return t.ret(putBytes(reinterpret_cast<uint8_t*>(&blob), sizeof blob, pbBlob, pulBlobLen));
    });
}

// ---------------------------------------------------------------------------------------
// Key pairs

SOFTSKF_EXPORT ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    // Generates the signing pair. The encryption pair is not generated in a container but arrives
    // through SKF_ImportECCKeyPair, wrapped to the key made here. A repeated call replaces the
    // signing pair and drops its certificate.
    return guarded([&]() -> ULONG {
        Trace t("SKF_GenECCKeyPair");
        t.arg("alg", ulAlgId);
        if (t.fault()) return t.fault();
        if (!pBlob) return t.ret(SAR_INVALIDPARAMERR);
        if (ulAlgId != SGD_SM2_1) return t.ret(SAR_NOTSUPPORTYETERR);
        ConCall c;
        ULONG rv = c.open(hContainer);
        if (!rv) rv = requireUser(c);
        if (rv) return t.ret(rv);
        if (!typeFits(c.rec, "SM2")) return t.ret(SAR_KEYINFOTYPEERR);
        PKey key = sm2Generate();
        Bytes xy;
        // The public point is taken before the key is stored, so that nothing but a plain
        // conversion is left once the record has changed. The caller's blob is filled on success
        // alone.
        if (!key || !sm2Public(key.get(), xy)) return t.ret(SAR_FAIL);
        rv = storeKey(c, true, key.get());
        if (rv) return t.ret(rv);
        sm2PubToBlob(xy, pBlob);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_GenRSAKeyPair");
        t.arg("bits", ulBitsLen);
        if (t.fault()) return t.fault();
        if (!pBlob) return t.ret(SAR_INVALIDPARAMERR);
        // Checked before the container is opened, so a bad size is reported ahead of a bad handle
        // or a missing login.
        if (ulBitsLen != 1024 && ulBitsLen != 2048) return t.ret(SAR_MODULUSLENERR);
        ConCall c;
        ULONG rv = c.open(hContainer);
        if (!rv) rv = requireUser(c);
        if (rv) return t.ret(rv);
        if (!typeFits(c.rec, "RSA")) return t.ret(SAR_KEYINFOTYPEERR);
        PKey key = rsaGenerate(ulBitsLen);
        // The blob is built locally and ahead of storeKey: a conversion failure then leaves the
        // container untouched, and a storage failure leaves the caller's blob untouched.
        RSAPUBLICKEYBLOB blob;
        if (!key || !rsaPubToBlob(key.get(), &blob)) return t.ret(SAR_GENRSAKEYERR);
        rv = storeKey(c, true, key.get());
        if (rv) return t.ret(rv);
        std::memcpy(pBlob, &blob, sizeof blob);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, const BYTE* pbWrappedKey,
                                                 ULONG ulWrappedKeyLen, const BYTE* pbEncryptedData,
                                                 ULONG ulEncryptedDataLen) {
    // Imports the encryption pair in two layers: the container's RSA signing key unwraps a 16-byte
    // SM4 key, and that key deciphers the private key blob. A signing pair must therefore exist
    // first, and loadPriv enforces the login.
    return guarded([&]() -> ULONG {
        Trace t("SKF_ImportRSAKeyPair");
        t.arg("alg", ulSymAlgId).arg("wrappedLen", ulWrappedKeyLen).arg("dataLen", ulEncryptedDataLen);
        if (t.fault()) return t.fault();
        if (!pbWrappedKey || !ulWrappedKeyLen || !pbEncryptedData || !ulEncryptedDataLen)
            return t.ret(SAR_INVALIDPARAMERR);
        if (ulSymAlgId != SGD_SM4_ECB) return t.ret(SAR_NOTSUPPORTYETERR);
        ConCall c;
        ULONG rv = c.open(hContainer);
        if (rv) return t.ret(rv);
        // Comparing with "RSA" covers two cases at once, an empty slot and one holding SM2; both
        // mean there is no key that could unwrap the session key.
        if (slotAlg(c.rec, true) != "RSA") return t.ret(SAR_KEYNOTFOUNTERR);
        PKey signKey;
        rv = loadPriv(c, true, signKey);
        if (rv) return t.ret(rv);
        // The session key is wrapped to the signing key; it enciphers an RSAPRIVATEKEYBLOB.
        SecBytes session;
        if (!rsaPrivateOp(signKey.get(), RSA_PKCS1_PADDING, false, pbWrappedKey, ulWrappedKeyLen, session))
            return t.ret(SAR_RSADECERR);
        // SM4 takes a key of exactly 16 bytes. RSA padding reveals the length of what was wrapped,
        // so another length is caught here before the cipher runs.
        if (session.size() != 16) return t.ret(SAR_KEYINFOTYPEERR);
        // ECB without padding works on whole 16-byte blocks, and the result must cover the
        // structure copied below. Extra bytes that round the blob up to a full block are accepted
        // and ignored.
        if (ulEncryptedDataLen % 16 || ulEncryptedDataLen < sizeof(RSAPRIVATEKEYBLOB))
            return t.ret(SAR_INDATALENERR);
        SecBytes plain;
        if (!sm4EcbRaw(session, false, pbEncryptedData, ulEncryptedDataLen, plain)) return t.ret(SAR_INDATAERR);
        RSAPRIVATEKEYBLOB blob;
        std::memcpy(&blob, plain.data(), sizeof blob);
        PKey key = rsaFromPrivBlob(&blob);
        // The local copy holds the private key in clear. It is wiped before the result is tested
        // so that the failure path is covered too.
        OPENSSL_cleanse(&blob, sizeof blob);
        if (!key) return t.ret(SAR_INDATAERR);
        // Goes to the encryption slot. This also removes an earlier encryption certificate but
        // leaves the signing pair and its certificate alone.
        return t.ret(storeKey(c, false, key.get()));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, const ENVELOPEDKEYBLOB* pEnvelopedKeyBlob) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_ImportECCKeyPair");
        // Tracing comes before the null check, so the fields are read only when there is a
        // structure to read.
        if (pEnvelopedKeyBlob)
            t.arg("version", pEnvelopedKeyBlob->Version)
                .arg("alg", pEnvelopedKeyBlob->ulSymmAlgID)
                .arg("bits", pEnvelopedKeyBlob->ulBits)
                .arg("blob", toHex(reinterpret_cast<const uint8_t*>(pEnvelopedKeyBlob), sizeof *pEnvelopedKeyBlob).c_str());
        if (t.fault()) return t.fault();
        if (!pEnvelopedKeyBlob) return t.ret(SAR_INVALIDPARAMERR);
        const ENVELOPEDKEYBLOB& env = *pEnvelopedKeyBlob;
        if (env.ulSymmAlgID != SGD_SM4_ECB) return t.ret(SAR_NOTSUPPORTYETERR);
        // Just 256-bit keys and a wrapped key of the fixed symmetric length are taken; the
        // decryption below relies on that length instead of the field in the blob.
        if (env.ulBits != 256 || env.ECCCipherBlob.CipherLen != SKF_ENVELOPED_SYMKEY_LEN)
            return t.ret(SAR_INDATALENERR);
        Bytes pubXY;
        // The accompanying public key is decoded before the container is opened. It is not stored
        // as such but serves as the check value further down.
        if (!sm2BlobToPub(&env.PubKey, pubXY)) return t.ret(SAR_INDATAERR);
        ConCall c;
        ULONG rv = c.open(hContainer);
        if (rv) return t.ret(rv);
        if (slotAlg(c.rec, true) != "SM2") return t.ret(SAR_KEYNOTFOUNTERR);
        PKey signKey;
        rv = loadPriv(c, true, signKey);
        if (rv) return t.ret(rv);
        // The session key is enciphered to the signing key; it enciphers the private key.
        SecBytes session;
        if (!sm2Decrypt(signKey.get(), env.ECCCipherBlob.XCoordinate, env.ECCCipherBlob.YCoordinate,
                        env.ECCCipherBlob.HASH, env.ECCCipherBlob.Cipher, SKF_ENVELOPED_SYMKEY_LEN, session))
            return t.ret(SAR_INDATAERR);
        SecBytes d;
        // The private key field is wider than a 256-bit key and holds it right-aligned, so the
        // value sits in the 32 bytes from offset 32. That is two SM4 blocks, and no padding is
        // involved.
        if (!sm4EcbRaw(session, false, env.cbEncryptedPriKey + 32, 32, d)) return t.ret(SAR_INDATAERR);
        PKey key = sm2FromPrivate(d);
        Bytes derived;
        // ECB gives no sign of a wrong key or damaged data, as any 32 bytes decipher to something.
        // Deriving the public key from the result and comparing it with the one sent is what
        // detects this before the slot is overwritten.
        if (!key || !sm2Public(key.get(), derived) || derived != pubXY) return t.ret(SAR_INDATAERR);
        return t.ret(storeKey(c, false, key.get()));
    });
}

// ---------------------------------------------------------------------------------------
// Signing and verification

SOFTSKF_EXPORT ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen,
                                            ECCSIGNATUREBLOB* pSignature) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_ECCSignData");
        t.arg("len", ulDataLen);
        if (t.fault()) return t.fault();
        if (!pbData || !pSignature) return t.ret(SAR_INVALIDPARAMERR);
        // The input is a finished digest, so the length must be exactly 32 bytes. Callers with a
        // longer message have to hash it first.
        if (ulDataLen != 32) return t.ret(SAR_INDATALENERR);
        ConCall c;
        ULONG rv = c.open(hContainer);
        if (rv) return t.ret(rv);
        // Only RSA is singled out here as the wrong type. An empty slot passes and gets its own
        // answer, key not found, from loadPriv.
        if (slotAlg(c.rec, true) == "RSA") return t.ret(SAR_KEYINFOTYPEERR);
        PKey key;
        rv = loadPriv(c, true, key);
        if (rv) return t.ret(rv);
        // The signature is made in a local blob, so the caller's structure stays unchanged if
        // signing fails.
        ECCSIGNATUREBLOB sig;
        if (!sm2SignDigest(key.get(), pbData, ulDataLen, &sig)) return t.ret(SAR_FAIL);
        std::memcpy(pSignature, &sig, sizeof sig);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbData,
                                          ULONG ulDataLen, const ECCSIGNATUREBLOB* pSignature) {
    return eccVerify("SKF_ECCVerify", hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen,
                                            BYTE* pbSignature, ULONG* pulSignLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_RSASignData");
        t.arg("len", ulDataLen).arg("sigLen", pulSignLen ? *pulSignLen : 0);
        if (t.fault()) return t.fault();
        if (!pbData || !pulSignLen || ulDataLen == 0) return t.ret(SAR_INVALIDPARAMERR);
        ConCall c;
        ULONG rv = c.open(hContainer);
        if (rv) return t.ret(rv);
        std::string alg = slotAlg(c.rec, true);
        if (alg.empty()) return t.ret(SAR_KEYNOTFOUNTERR);
        if (alg != "RSA") return t.ret(SAR_KEYINFOTYPEERR);
        uint32_t bits = jU32(c.rec["sign"], "bits");
        if (bits < kMinRsaBits || bits > MAX_RSA_MODULUS_LEN * 8 || bits % 8) return t.ret(SAR_FILEERR);
        unsigned k = bits / 8;
        if (static_cast<uint64_t>(ulDataLen) + 11 > k) return t.ret(SAR_INDATALENERR);
        if (!pbSignature) {
            *pulSignLen = k;
            return t.ret(SAR_OK);
        }
        if (*pulSignLen < k) {
            *pulSignLen = k;
            return t.ret(SAR_BUFFER_TOO_SMALL);
        }
        PKey key;
        rv = loadPriv(c, true, key);
        if (rv) return t.ret(rv);
        // PKCS#1 v1.5 block type 1 over the data as given (a DigestInfo or a bare digest).
        SecBytes sig;
        if (!rsaPrivateOp(key.get(), RSA_PKCS1_PADDING, true, pbData, ulDataLen, sig)) return t.ret(SAR_RSAENCERR);
        return t.ret(putBytes(sig.data(), sig.size(), pbSignature, pulSignLen));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, const RSAPUBLICKEYBLOB* pRSAPubKeyBlob, const BYTE* pbData,
                                          ULONG ulDataLen, const BYTE* pbSignature, ULONG ulSignLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_RSAVerify");
        t.arg("len", ulDataLen).arg("sigLen", ulSignLen);
        if (t.fault()) return t.fault();
        ULONG rv;
        if (!devOf(hDev, rv)) return t.ret(rv);
        if (!pRSAPubKeyBlob || !pbData || !pbSignature || !ulDataLen || !ulSignLen) return t.ret(SAR_INVALIDPARAMERR);
        PKey pub = rsaFromPubBlob(pRSAPubKeyBlob);
        if (!pub) return t.ret(SAR_INVALIDPARAMERR);
        // An RSA signature is exactly as long as the modulus, 128 bytes for a 1024-bit key, so
        // another length is reported as a length error and not as a failed verification.
        if (ulSignLen != rsaBits(pub.get()) / 8) return t.ret(SAR_INDATALENERR);
        // rsaPublicOp serves encryption as well and wants an output argument; when verifying, only
        // its return value counts.
        Bytes unused;
        return t.ret(rsaPublicOp(pub.get(), RSA_PKCS1_PADDING, true, pbData, ulDataLen, pbSignature, ulSignLen, unused)
                         ? SAR_OK
                         : SAR_FAIL);
    });
}

// ---------------------------------------------------------------------------------------
// Decryption with container keys

SOFTSKF_EXPORT ULONG DEVAPI SKF_ECCDecrypt(HCONTAINER hContainer, const ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                                           ULONG* pulPlainTextLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_ECCDecrypt");
        if (t.fault()) return t.fault();
        if (!pCipherText || !pulPlainTextLen) return t.ret(SAR_INVALIDPARAMERR);
        ConCall c;
        ULONG rv = c.open(hContainer);
        if (rv) return t.ret(rv);
        if (slotAlg(c.rec, false) != "SM2") return t.ret(SAR_KEYNOTFOUNTERR);
        if (pCipherText->CipherLen == 0 || pCipherText->CipherLen > kMaxEccCipher) return t.ret(SAR_INDATALENERR);
        if (!pbPlainText) {
            *pulPlainTextLen = pCipherText->CipherLen;
            return t.ret(SAR_OK);
        }
        PKey key;
        rv = loadPriv(c, false, key);
        if (rv) return t.ret(rv);
        return t.ret(eccDecryptTo(key.get(), pCipherText, pbPlainText, pulPlainTextLen));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, const ECCCIPHERBLOB* pCipherText,
                                              BYTE* pbOutput, ULONG* pulOutputLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_PrvKeyDecrypt");
        t.arg("keySpec", ulKeySpec).arg("outLen", pulOutputLen ? *pulOutputLen : 0);
        if (t.fault()) return t.fault();
        if (!pCipherText || !pulOutputLen) return t.ret(SAR_INVALIDPARAMERR);
        bool sign;
        ULONG rv = keySpecSlot(ulKeySpec, sign);
        if (rv) return t.ret(rv);
        ConCall c;
        rv = c.open(hContainer);
        if (rv) return t.ret(rv);
        if (slotAlg(c.rec, sign) != "SM2") return t.ret(SAR_KEYNOTFOUNTERR);
        PKey key;
        rv = loadPriv(c, sign, key);
        if (rv) return t.ret(rv);
        return t.ret(eccDecryptTo(key.get(), pCipherText, pbOutput, pulOutputLen));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_RSADecrypt(HCONTAINER hContainer, ULONG ulKeySpec, const BYTE* pbInput, ULONG ulInputLen,
                                           BYTE* pbOutput, ULONG* pulOutputLen) {
    // The plain text length is hidden inside the padding and known only after decryption. A size
    // query thus performs the whole operation, login check included, and leaves the answer to
    // putBytes.
    return guarded([&]() -> ULONG {
        Trace t("SKF_RSADecrypt");
        t.arg("keySpec", ulKeySpec).arg("len", ulInputLen).arg("outLen", pulOutputLen ? *pulOutputLen : 0);
        if (t.fault()) return t.fault();
        if (!pbInput || !ulInputLen || !pulOutputLen) return t.ret(SAR_INVALIDPARAMERR);
        bool sign;
        ULONG rv = keySpecSlot(ulKeySpec, sign);
        if (rv) return t.ret(rv);
        ConCall c;
        rv = c.open(hContainer);
        if (rv) return t.ret(rv);
        if (slotAlg(c.rec, sign) != "RSA") return t.ret(SAR_KEYNOTFOUNTERR);
        PKey key;
        rv = loadPriv(c, sign, key);
        if (rv) return t.ret(rv);
        // RSA cipher text is exactly one modulus long: 256 bytes for a 2048-bit key. The size is
        // taken from the loaded key, so this check comes after the login check.
        if (ulInputLen != rsaBits(key.get()) / 8) return t.ret(SAR_INDATALENERR);
        SecBytes plain;
        if (!rsaPrivateOp(key.get(), RSA_PKCS1_PADDING, false, pbInput, ulInputLen, plain)) return t.ret(SAR_RSADECERR);
        return t.ret(putBytes(plain.data(), plain.size(), pbOutput, pulOutputLen));
    });
}

// ---------------------------------------------------------------------------------------
// Session keys

SOFTSKF_EXPORT ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, const BYTE* pbWrapedData,
                                                 ULONG ulWrapedLen, HANDLE* phKey) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_ImportSessionKey");
        t.arg("alg", ulAlgId).arg("len", ulWrapedLen);
        if (t.fault()) return t.fault();
        if (!pbWrapedData || !ulWrapedLen || !phKey) return t.ret(SAR_INVALIDPARAMERR);
        // Checked first so that no private key is unsealed for an algorithm the session key could
        // not be used with.
        if (!symmAlgOk(ulAlgId)) return t.ret(SAR_NOTSUPPORTYETERR);
        ConCall c;
        ULONG rv = c.open(hContainer);
        if (rv) return t.ret(rv);
        // Session keys come wrapped to the encryption key pair.
        PKey key;
        rv = loadPriv(c, false, key);
        if (rv) return t.ret(rv);
        SecBytes session;
        rv = decryptWith(key.get(), pbWrapedData, ulWrapedLen, session);
        if (rv) return t.ret(rv);
        // Both unwrapping schemes can yield other lengths, but session keys here are 16 bytes. The
        // handle is created after this test and belongs to the device, not the container; the key
        // bytes are moved into it.
        if (session.size() != 16) return t.ret(SAR_KEYINFOTYPEERR);
        *phKey = makeSessionKey(c.con->app->dev, ulAlgId, std::move(session));
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, const ECCPUBLICKEYBLOB* pPubKey,
                                                    ECCCIPHERBLOB* pData, HANDLE* phSessionKey) {
    // Makes a random session key, returns it enciphered to the given public key and keeps it
    // behind a new handle. The container supplies the device and a valid handle to work from; none
    // of its keys are used, so no PIN is needed.
    return guarded([&]() -> ULONG {
        Trace t("SKF_ECCExportSessionKey");
        t.arg("alg", ulAlgId);
        if (t.fault()) return t.fault();
        if (!pPubKey || !pData || !phSessionKey) return t.ret(SAR_INVALIDPARAMERR);
        if (!symmAlgOk(ulAlgId)) return t.ret(SAR_NOTSUPPORTYETERR);
        // A non-zero CipherLen on entry is taken as the room the caller has for the cipher.
        if (pData->CipherLen != 0 && pData->CipherLen < 16) {
            // The wrapped key is 16 bytes, so a stated room of 1 to 15 is too small and the needed
            // length is returned. Zero skips the test, which leaves it to the caller to have 16
            // bytes of room behind the blob.
            pData->CipherLen = 16;
            return t.ret(SAR_BUFFER_TOO_SMALL);
        }
        ConCall c;
        ULONG rv = c.open(hContainer);
        if (rv) return t.ret(rv);
        Bytes xy;
        PKey pub;
        if (!sm2BlobToPub(pPubKey, xy) || !(pub = sm2FromPublic(xy.data()))) return t.ret(SAR_INVALIDPARAMERR);
        // The key is drawn fresh in each call, so exporting to two recipients through this
        // function gives two unrelated keys.
        SecBytes session(16);
        if (!randomBytes(session.data(), session.size())) return t.ret(SAR_GENRANDERR);
        if (!sm2Encrypt(pub.get(), session.data(), session.size(), pData)) return t.ret(SAR_FAIL);
        *phSessionKey = makeSessionKey(c.con->app->dev, ulAlgId, std::move(session));
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, const RSAPUBLICKEYBLOB* pPubKey,
                                                    BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_RSAExportSessionKey");
        t.arg("alg", ulAlgId).arg("len", pulDataLen ? *pulDataLen : 0);
        if (t.fault()) return t.fault();
        if (!pPubKey || !pulDataLen || !phSessionKey) return t.ret(SAR_INVALIDPARAMERR);
        if (!symmAlgOk(ulAlgId)) return t.ret(SAR_NOTSUPPORTYETERR);
        ConCall c;
        ULONG rv = c.open(hContainer);
        if (rv) return t.ret(rv);
        PKey pub = rsaFromPubBlob(pPubKey);
        if (!pub) return t.ret(SAR_INVALIDPARAMERR);
        ULONG k = rsaBits(pub.get()) / 8;
        // A size query ends here, before a key is drawn, so it creates no handle that would have
        // to be closed.
        if (!pbData) {
            *pulDataLen = k;
            return t.ret(SAR_OK);
        }
        if (*pulDataLen < k) {
            *pulDataLen = k;
            return t.ret(SAR_BUFFER_TOO_SMALL);
        }
        SecBytes session(16);
        if (!randomBytes(session.data(), session.size())) return t.ret(SAR_GENRANDERR);
        Bytes wrapped;
        if (!rsaPublicOp(pub.get(), RSA_PKCS1_PADDING, false, session.data(), session.size(), nullptr, 0, wrapped))
            return t.ret(SAR_RSAENCERR);
        // The wrapped key is delivered before the handle is made. If that fails, the caller is not
        // left with a handle to a key that no recipient can obtain.
        rv = putBytes(wrapped.data(), wrapped.size(), pbData, pulDataLen);
        if (rv) return t.ret(rv);
        *phSessionKey = makeSessionKey(c.con->app->dev, ulAlgId, std::move(session));
        return t.ret(SAR_OK);
    });
}

// ---------------------------------------------------------------------------------------
// SM2 key agreement, with the container's encryption key pair

namespace {
// The integer division gives 1023, so identifiers from 1 to 1023 bytes pass. A null pointer fails
// whatever the length.
bool idOk(const BYTE* id, ULONG len) { return id && len >= 1 && len <= 8191 / 8; }

// Fetches the long-term pair for a key agreement. The login check comes from loadPriv, and the
// public half is derived from the unsealed private key, so the two always belong together.
ULONG encPair(ConCall& c, SecBytes& priv, Bytes& pub) {
    if (slotAlg(c.rec, false) != "SM2") return SAR_KEYNOTFOUNTERR;
    PKey key;
    ULONG rv = loadPriv(c, false, key);
    if (rv) return rv;
    return sm2Private(key.get(), priv) && sm2Public(key.get(), pub) ? SAR_OK : SAR_FAIL;
}

// Makes the temporary pair for one agreement. It is not written to the container: the initiator
// keeps it in the agreement object until the second step, the responder in local variables.
bool tempPair(SecBytes& priv, Bytes& pub) {
    PKey k = sm2Generate();
    return k && sm2Private(k.get(), priv) && sm2Public(k.get(), pub);
}
}  // namespace

SOFTSKF_EXPORT ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                             ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                                                             ULONG ulIDLen, HANDLE* phAgreementHandle) {
    // First step of the agreement, on the initiating side. The caller sends the temporary public
    // key to the peer, which answers through SKF_GenerateAgreementDataAndKeyWithECC;
    // SKF_GenerateKeyWithECC then finishes with the handle returned here.
    return guarded([&]() -> ULONG {
        Trace t("SKF_GenerateAgreementDataWithECC");
        t.arg("alg", ulAlgId).arg("idLen", ulIDLen);
        if (t.fault()) return t.fault();
        if (!pTempECCPubKeyBlob || !phAgreementHandle || !idOk(pbID, ulIDLen)) return t.ret(SAR_INVALIDPARAMERR);
        if (!symmAlgOk(ulAlgId)) return t.ret(SAR_NOTSUPPORTYETERR);
        ConCall c;
        ULONG rv = c.open(hContainer);
        if (rv) return t.ret(rv);
        // Only the presence of the encryption pair is checked. The private key is first needed in
        // the final step, so the PIN is required there and not here.
        if (slotAlg(c.rec, false) != "SM2") return t.ret(SAR_KEYNOTFOUNTERR);
        auto a = std::make_shared<AgreeObj>();
        a->con = c.con;
        a->alg = ulAlgId;
        // The identifier is copied because the final step needs it again, in a later call, when
        // the caller's buffer may be gone.
        a->id.assign(pbID, pbID + ulIDLen);
        if (!tempPair(a->tempPriv, a->tempPub)) return t.ret(SAR_FAIL);
        sm2PubToBlob(a->tempPub, pTempECCPubKeyBlob);
        *phAgreementHandle = registerObj(a);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(
    HCONTAINER hContainer, ULONG ulAlgId, const ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    const ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
    ULONG ulIDLen, const BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
    // The responding side needs a single call: it has the initiator's long-term and temporary
    // public keys, so it can derive the key at once and return its own temporary public key for
    // the initiator to finish with.
    return guarded([&]() -> ULONG {
        Trace t("SKF_GenerateAgreementDataAndKeyWithECC");
        t.arg("alg", ulAlgId).arg("idLen", ulIDLen).arg("sponsorIdLen", ulSponsorIDLen);
        if (t.fault()) return t.fault();
        if (!pSponsorECCPubKeyBlob || !pSponsorTempECCPubKeyBlob || !pTempECCPubKeyBlob || !phKeyHandle ||
            !idOk(pbID, ulIDLen) || !idOk(pbSponsorID, ulSponsorIDLen))
            return t.ret(SAR_INVALIDPARAMERR);
        if (!symmAlgOk(ulAlgId)) return t.ret(SAR_NOTSUPPORTYETERR);
        Bytes sponsorPub, sponsorTemp;
        // Both foreign keys are decoded before the container is opened and before the private key
        // is unsealed.
        if (!sm2BlobToPub(pSponsorECCPubKeyBlob, sponsorPub) || !sm2BlobToPub(pSponsorTempECCPubKeyBlob, sponsorTemp))
            return t.ret(SAR_INVALIDPARAMERR);
        ConCall c;
        ULONG rv = c.open(hContainer);
        if (rv) return t.ret(rv);
        SecBytes priv, tPriv;
        Bytes pub, tPub;
        rv = encPair(c, priv, pub);
        if (rv) return t.ret(rv);
        if (!tempPair(tPriv, tPub)) return t.ret(SAR_FAIL);
        uint8_t zA[32], zB[32];
        // The order follows the roles, not who is calling: zA belongs to the initiator, here the
        // sponsor, and zB to the responder. Swapping them on one side would give the two parties
        // different keys.
        if (!sm2Z(sponsorPub, pbSponsorID, ulSponsorIDLen, zA) || !sm2Z(pub, pbID, ulIDLen, zB))
            return t.ret(SAR_FAIL);
        SecBytes key;
        // False marks this side as the responder, and 16 is the length of the derived key in
        // bytes.
        if (!sm2KeyExchange(false, priv, pub, tPriv, tPub, sponsorPub, sponsorTemp, zA, zB, 16, key))
            return t.ret(SAR_INDATAERR);
        // The temporary public key is handed out after the derivation has succeeded, so the caller
        // gets nothing to send for an agreement that failed.
        sm2PubToBlob(tPub, pTempECCPubKeyBlob);
        *phKeyHandle = makeSessionKey(c.con->app->dev, ulAlgId, std::move(key));
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, const ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                                   const ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                                                   ULONG ulIDLen, HANDLE* phKeyHandle) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_GenerateKeyWithECC");
        t.arg("idLen", ulIDLen);
        if (t.fault()) return t.fault();
        // Algorithm and own identifier are not passed again; they come from the object made in the
        // first step, as does the container.
        auto a = findAs<AgreeObj>(hAgreementHandle, HType::Agree);
        if (!a) return t.ret(SAR_INVALIDHANDLEERR);
        if (!pECCPubKeyBlob || !pTempECCPubKeyBlob || !phKeyHandle || !idOk(pbID, ulIDLen))
            return t.ret(SAR_INVALIDPARAMERR);
        Bytes peerPub, peerTemp;
        if (!sm2BlobToPub(pECCPubKeyBlob, peerPub) || !sm2BlobToPub(pTempECCPubKeyBlob, peerTemp))
            return t.ret(SAR_INVALIDPARAMERR);
        // Held to the end of the call, so two threads finishing the same agreement take turns. The
        // lock is taken before the container is opened; other code taking both should keep that
        // order.
        std::lock_guard<std::mutex> ga(a->mu);
        ConCall c;
        ULONG rv = c.open(a->con);
        if (rv) return t.ret(rv);
        SecBytes priv;
        Bytes pub;
        // The long-term key is unsealed now and not kept from the first step, so the user PIN must
        // be verified at this moment.
        rv = encPair(c, priv, pub);
        if (rv) return t.ret(rv);
        uint8_t zA[32], zB[32];
        // This side started the agreement, so its own value is zA and the peer's is zB, the mirror
        // image of the responder's call.
        if (!sm2Z(pub, a->id.data(), a->id.size(), zA) || !sm2Z(peerPub, pbID, ulIDLen, zB)) return t.ret(SAR_FAIL);
        SecBytes key;
        // True marks the initiator. The temporary pair must be the one whose public half went to
        // the peer in the first step, or the two sides derive different keys.
        if (!sm2KeyExchange(true, priv, pub, a->tempPriv, a->tempPub, peerPub, peerTemp, zA, zB, 16, key))
            return t.ret(SAR_INDATAERR);
        *phKeyHandle = makeSessionKey(a->con->app->dev, a->alg, std::move(key));
        return t.ret(SAR_OK);
    });
}

// ---------------------------------------------------------------------------------------
// Operations with external keys

SOFTSKF_EXPORT ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
    // Generates a pair that is returned to the caller, private half in clear, and not stored in
    // any container. That is why a device handle is enough and no PIN is asked for.
    return guarded([&]() -> ULONG {
        Trace t("SKF_GenExtRSAKey");
        t.arg("bits", ulBitsLen);
        if (t.fault()) return t.fault();
        ULONG rv;
        if (!devOf(hDev, rv)) return t.ret(rv);
        if (!pBlob) return t.ret(SAR_INVALIDPARAMERR);
        if (ulBitsLen != 1024 && ulBitsLen != 2048) return t.ret(SAR_MODULUSLENERR);
        PKey key = rsaGenerate(ulBitsLen);
        RSAPRIVATEKEYBLOB blob;
        if (!key || !rsaPrivToBlob(key.get(), &blob)) return t.ret(SAR_GENRSAKEYERR);
        std::memcpy(pBlob, &blob, sizeof blob);
        // Wipes the stack copy of the private key; the one in the caller's blob remains for the
        // caller to look after.
        OPENSSL_cleanse(&blob, sizeof blob);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, const RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                                      const BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                                      ULONG* pulOutputLen) {
    return extRsaOperation(
        "SKF_ExtRSAPubKeyOperation", hDev, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen,
        [](const RSAPUBLICKEYBLOB* blob) { return rsaFromPubBlob(blob); },
        [&](EVP_PKEY* pub, BYTE* out, ULONG* outLen) -> ULONG {
            Bytes result;
            if (!rsaPublicOp(pub, RSA_NO_PADDING, false, pbInput, ulInputLen, nullptr, 0, result)) return SAR_INDATAERR;
            return putBytes(result.data(), result.size(), out, outLen);
        });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, const RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                                      const BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                                      ULONG* pulOutputLen) {
    return extRsaOperation(
        "SKF_ExtRSAPriKeyOperation", hDev, pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen,
        [](const RSAPRIVATEKEYBLOB* blob) { return rsaFromPrivBlob(blob); },
        [&](EVP_PKEY* key, BYTE* out, ULONG* outLen) -> ULONG {
            SecBytes result;
            if (!rsaPrivateOp(key, RSA_NO_PADDING, false, pbInput, ulInputLen, result)) return SAR_INDATAERR;
            return putBytes(result.data(), result.size(), out, outLen);
        });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                              const BYTE* pbPlainText, ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_ExtECCEncrypt");
        t.arg("len", ulPlainTextLen);
        if (t.fault()) return t.fault();
        ULONG rv;
        if (!devOf(hDev, rv)) return t.ret(rv);
        if (!pECCPubKeyBlob || !pbPlainText || !pCipherText || !ulPlainTextLen) return t.ret(SAR_INVALIDPARAMERR);
        if (ulPlainTextLen > kMaxEccCipher) return t.ret(SAR_INDATALENERR);
        if (pCipherText->CipherLen != 0 && pCipherText->CipherLen < ulPlainTextLen) {
            pCipherText->CipherLen = ulPlainTextLen;
            return t.ret(SAR_BUFFER_TOO_SMALL);
        }
        PKey pub = eccPubFromBlob(pECCPubKeyBlob);
        if (!pub) return t.ret(SAR_INVALIDPARAMERR);
        return t.ret(sm2Encrypt(pub.get(), pbPlainText, ulPlainTextLen, pCipherText) ? SAR_OK : SAR_FAIL);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, const ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                              const ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                                              ULONG* pulPlainTextLen) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_ExtECCDecrypt");
        if (t.fault()) return t.fault();
        ULONG rv;
        if (!devOf(hDev, rv)) return t.ret(rv);
        if (!pECCPriKeyBlob || !pCipherText || !pulPlainTextLen) return t.ret(SAR_INVALIDPARAMERR);
        if (pECCPriKeyBlob->BitLen != 256) return t.ret(SAR_INVALIDPARAMERR);
        if (pCipherText->CipherLen == 0 || pCipherText->CipherLen > kMaxEccCipher) return t.ret(SAR_INDATALENERR);
        if (!pbPlainText) {
            *pulPlainTextLen = pCipherText->CipherLen;
            return t.ret(SAR_OK);
        }
        PKey key = sm2FromPrivate(secFrom(pECCPriKeyBlob->PrivateKey + 32, 32));
        if (!key) return t.ret(SAR_INVALIDPARAMERR);
        return t.ret(eccDecryptTo(key.get(), pCipherText, pbPlainText, pulPlainTextLen));
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, const ECCPRIVATEKEYBLOB* pECCPriKeyBlob, const BYTE* pbData,
                                           ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
    return guarded([&]() -> ULONG {
        Trace t("SKF_ExtECCSign");
        t.arg("len", ulDataLen);
        if (t.fault()) return t.fault();
        ULONG rv;
        if (!devOf(hDev, rv)) return t.ret(rv);
        if (!pECCPriKeyBlob || !pbData || !pSignature) return t.ret(SAR_INVALIDPARAMERR);
        // As in SKF_ECCSignData, the data is a finished 32-byte digest; the difference is that the
        // key comes from the caller's blob and no login is needed.
        if (ulDataLen != 32) return t.ret(SAR_INDATALENERR);
        if (pECCPriKeyBlob->BitLen != 256) return t.ret(SAR_INVALIDPARAMERR);
        PKey key = sm2FromPrivate(secFrom(pECCPriKeyBlob->PrivateKey + 32, 32));
        if (!key) return t.ret(SAR_INVALIDPARAMERR);
        // Filled locally and copied out at the end, so a failed signing leaves the caller's
        // structure as it was.
        ECCSIGNATUREBLOB sig;
        if (!sm2SignDigest(key.get(), pbData, ulDataLen, &sig)) return t.ret(SAR_FAIL);
        std::memcpy(pSignature, &sig, sizeof sig);
        return t.ret(SAR_OK);
    });
}

SOFTSKF_EXPORT ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbData,
                                             ULONG ulDataLen, const ECCSIGNATUREBLOB* pSignature) {
    return eccVerify("SKF_ExtECCVerify", hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}
