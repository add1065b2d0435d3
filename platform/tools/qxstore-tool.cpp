// qxstore-tool: the current user's certificate stores under $QX_HOME/stores, through the
// store layer's own calls: import a certificate with its private key into MY (from a PFX,
// or a PEM certificate and key; the key goes into a key container the certificate names),
// trust a CA (ROOT), add an intermediate CA (CA), list and delete.
//
// Passwords are never taken from the command line: --password-file names a file whose
// first line is the password ("-" for standard input); without it the tool asks on the
// terminal, or tries the empty password when there is none. Exit codes: 0 done, 1 failed,
// 2 usage, 3 wrong password, 4 already there, 5 not found, 6 unreadable or unusable file.
// A failed import leaves neither a certificate nor a key container behind.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>
#include <openssl/x509.h>

#include "QXUtils.h"
#include "ToolSupport.h"
#include "WinCrypt.h"

using namespace qxtool;

namespace {

// The key-container provider of imported keys.
const char kDefaultProvider[] = "QX Software CSP";

// Shared by the command handlers and toolMain. A handler that finds its positionals wrong prints
// this and returns kUsage itself rather than calling die, so no extra error line follows the text.
void usage() {
    std::fprintf(stderr,
        "usage:\n"
        "  qxstore-tool import-pfx <file.pfx> [--password-file F] [--container NAME] [--provider NAME]\n"
        "  qxstore-tool import-pem <certificate> <private key> [--container NAME] [--provider NAME]\n"
        "  qxstore-tool trust <CA certificate>       (into ROOT: a trust anchor of signature checks)\n"
        "  qxstore-tool add-ca <CA certificate>      (into CA: an intermediate CA)\n"
        "  qxstore-tool list [MY | ROOT | CA]\n"
        "  qxstore-tool delete (MY | ROOT | CA) <serial>\n"
        "Certificates are PEM or DER. The key container is named QX-<serial> unless --container\n"
        "names it; the provider is \"%s\" unless --provider names it.\n",
        kDefaultProvider);
}

// The comparison is exact and case-sensitive, so "my" is refused. cmdList and cmdDelete check here
// before they open a store, which keeps a mistyped name from reaching CertOpenStore.
bool knownStore(const std::string& s) { return s == "MY" || s == "ROOT" || s == "CA"; }

// Owns one open system store of the current user. It cannot be copied, because two owners would
// close the same handle twice.
struct Store {
    HCERTSTORE h = nullptr;
    explicit Store(const std::string& name) {
        h = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name.c_str());
        // die leaves by unwinding, and the destructor of an object whose constructor did not
        // finish does not run. The destructor therefore never sees a null handle.
        if (!h) die(kFailed, "cannot open the %s store (0x%08X)", name.c_str(), GetLastError());
    }
    ~Store() { CertCloseStore(h, 0); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Every certificate of the store, each with its own reference.
    std::vector<PCCERT_CONTEXT> all() const {
        std::vector<PCCERT_CONTEXT> out;
        // The enumeration call releases the context passed in as the previous one, so a pointer
        // from the loop is dead one step later. The duplicate gives the vector a reference of its
        // own that outlives the loop and any later deletion from the store.
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(h, nullptr); c; c = CertEnumCertificatesInStore(h, c))
            out.push_back(CertDuplicateCertificateContext(c));
        return out;
    }
};

// Releases the references that Store::all() hands out, also when die unwinds the command. Declare
// it after its Store, as the commands here do: destruction runs in reverse, so the contexts are
// released before the store is closed.
struct Contexts {
    std::vector<PCCERT_CONTEXT> v;
    ~Contexts() {
        for (PCCERT_CONTEXT c : v) CertFreeCertificateContext(c);
    }
};

// The caller owns the result and must free it. It is null when the stored bytes do not decode.
// d2i_X509 advances the pointer it is given, hence the local copy p.
X509* parse(PCCERT_CONTEXT c) {
    const unsigned char* p = c->pbCertEncoded;
    return d2i_X509(nullptr, &p, (long)c->cbCertEncoded);
}

// Two certificates count as the same only when their whole encodings match byte for byte. The
// length is compared first, so memcmp does not read beyond the shorter one.
bool sameDer(PCCERT_CONTEXT c, const std::string& der) {
    return c->cbCertEncoded == der.size() && std::memcmp(c->pbCertEncoded, der.data(), der.size()) == 0;
}

// Brings a serial number into one form for comparison: upper case without leading zeros. "0a1b"
// and "A1B" both become "A1B", while "00" becomes "0" because the last digit is kept. cmdDelete
// applies it to both sides, so the user may type either form.
std::string upper(std::string s) {
    for (char& ch : s) ch = (char)std::toupper((unsigned char)ch);
    while (s.size() > 1 && s[0] == '0') s.erase(0, 1);
    return s;
}

// The key container a certificate names, or empty.
bool keyProvInfo(PCCERT_CONTEXT c, std::wstring& container, std::wstring& provider, DWORD& provType) {
    DWORD size = 0;
    // The first call passes no buffer and only asks for the size. A certificate without the
    // property, as a CA certificate usually is, ends here with false, which callers take as "no
    // key" and not as an error.
    if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) || !size) return false;
    std::vector<unsigned char> buf(size);
    if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) return false;
    // The structure lies at the start of buf and its string pointers refer to memory that goes
    // with buf. The names are therefore copied into the caller's strings before the function
    // returns.
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
    container = info->pwszContainerName ? info->pwszContainerName : L"";
    provider = info->pwszProvName ? info->pwszProvName : L"";
    provType = info->dwProvType;
    return !container.empty();
}

// With CRYPT_DELETEKEYSET the call removes the container instead of opening it, so h is no handle
// to release afterwards. The result is not checked; callers go on in either case.
void deleteContainer(const std::wstring& container, const std::wstring& provider, DWORD provType) {
    HCRYPTPROV h = 0;
    CryptAcquireContextW(&h, container.c_str(), provider.c_str(), provType, CRYPT_DELETEKEYSET);
}

// MY gets the certificate with its key in a new container; on any failure nothing stays.
int importWithKey(X509* cert, EVP_PKEY* key, const Args& a) {
    std::string der = derOf(cert);
    std::string serial = serialHex(cert);
    // EVP_PKEY_eq returns 1 for a match, 0 for different keys and negative values for different
    // types or unsupported comparisons, so anything but 1 is refused. This runs before a store or
    // container is touched.
    if (EVP_PKEY_eq(X509_get0_pubkey(cert), key) != 1) die(kBadFile, "the private key is not the certificate's");
    // Without --container the name comes from the serial: serial 0A1B gives container QX-0A1B. Two
    // certificates with the same serial from different issuers get the same default name, and the
    // second import then needs --container.
    std::wstring container = WRX_Utf8ToWideChar(a.value("container", "QX-" + serial));
    std::wstring provider = WRX_Utf8ToWideChar(a.value("provider", kDefaultProvider));
    {
        // The inner block closes MY and releases its contexts before the import below works on the
        // same store.
        Store my("MY");
        Contexts all{my.all()};
        for (PCCERT_CONTEXT c : all.v)
            if (sameDer(c, der)) die(kExists, "certificate %s is already in MY (delete it first)", serial.c_str());
    }
    // Besides protecting a key that is already there, this check is what allows the clean-up
    // below: a container found after a failed import was not there before it, so deleting it loses
    // no older key. Keep it ahead of the import.
    if (QXWin_ContainerExists(container, provider))
        die(kExists, "a key container %s exists already (name another with --container)",
            WRX_WideCharToUtf8(container).c_str());
    // The key travels to the import call as unencrypted PEM text, built in memory so that it does
    // not reach a temporary file. If the BIO cannot be made or the key cannot be written, pem
    // stays empty and the command ends with kBadFile.
    BIO* b = BIO_new(BIO_s_mem());
    std::string pem;
    if (b && PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        pem.assign(p, (size_t)n);
    }
    BIO_free_all(b);
    if (pem.empty()) die(kBadFile, "the private key cannot be used");
    DWORD rc = QXWin_ImportCertWithKey("MY", der, pem, container, provider, AT_KEYEXCHANGE, PROV_RSA_FULL);
    // Wipes the plain key text before the result is looked at, so the success path and the failure
    // path are both covered.
    OPENSSL_cleanse(&pem[0], pem.size());
    // Zero means success; any other value is the error code shown in the message. The failure may
    // come before or after the container was made, so its existence is asked first.
    if (rc) {
        if (QXWin_ContainerExists(container, provider)) deleteContainer(container, provider, PROV_RSA_FULL);
        die(kFailed, "cannot import certificate %s into MY (0x%08X)", serial.c_str(), rc);
    }
    std::printf("certificate %s \"%s\" imported into MY, key in container %s\n", serial.c_str(),
                commonName(X509_get_subject_name(cert)).c_str(), WRX_WideCharToUtf8(container).c_str());
    return kOk;
}

int cmdImportPfx(const Args& a) {
    if (a.positional.size() != 1) {
        usage();
        return kUsage;
    }
    std::string data;
    if (!readFile(a.positional[0], data)) die(kBadFile, "cannot read %s", a.positional[0].c_str());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    std::unique_ptr<PKCS12, void (*)(PKCS12*)> p12(d2i_PKCS12(nullptr, &p, (long)data.size()), PKCS12_free);
    if (!p12) die(kBadFile, "%s is no PFX (PKCS#12) file", a.positional[0].c_str());
    Secret password = readOptionalSecret(a, "password-file", "PFX password");
    // The MAC is checked apart from parsing so that a wrong password ends with kWrongPin and a
    // damaged file with kBadFile. Length -1 means a zero-terminated password. PKCS#12
    // distinguishes an empty password from none at all, and files of both kinds exist, so an empty
    // entry is tried both ways.
    if (PKCS12_verify_mac(p12.get(), password.c_str(), -1) != 1 &&
        !(password.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1))
        die(kWrongPin, "wrong PFX password%s", a.has("password-file") ? "" : " (give it with --password-file)");
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* extra = nullptr;
    int ok = PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &extra);
    p12.reset();
    // Frees what PKCS12_parse handed out on every way out, including die. It holds references to
    // the three variables, and the free functions accept null, so a partly filled result is no
    // problem.
    struct Free {
        EVP_PKEY*& k;
        X509*& c;
        STACK_OF(X509)*& e;
        ~Free() {
            EVP_PKEY_free(k);
            X509_free(c);
            sk_X509_pop_free(e, X509_free);
        }
    } guard{key, cert, extra};
    if (ok != 1) die(kBadFile, "%s cannot be read (%s)", a.positional[0].c_str(), ERR_reason_error_string(ERR_get_error()));
    if (!cert || !key) die(kBadFile, "%s holds no certificate with its private key", a.positional[0].c_str());
    // A failed import leaves through die, so the notes below appear only after a successful one.
    // The other certificates are only reported: nothing from a PFX becomes trusted without a
    // separate command.
    int rc = importWithKey(cert, key, a);
    // extra may be null; sk_X509_num then returns -1 and the loop does not run.
    for (int i = 0; i < sk_X509_num(extra); ++i) {
        X509* x = sk_X509_value(extra, i);
        std::printf("note: the PFX also holds \"%s\" (%s); add it with trust or add-ca if it is to count\n",
                    commonName(X509_get_subject_name(x)).c_str(), serialHex(x).c_str());
    }
    return rc;
}

int cmdImportPem(const Args& a) {
    if (a.positional.size() != 2) {
        usage();
        return kUsage;
    }
    // Both loaders end the command with kBadFile on failure, so the pointers passed on are not
    // null. They stay owned here; importWithKey only borrows them.
    X509Ptr cert = loadCertificate(a.positional[0]);
    PKeyPtr key = loadPrivateKey(a.positional[1]);
    return importWithKey(cert.get(), key.get(), a);
}

// Serves both trust (ROOT) and add-ca (CA). Only ROOT gets the note about a certificate that
// another CA issued; it is a hint and does not stop the command.
int addToStore(const std::string& store, const Args& a) {
    if (a.positional.size() != 1) {
        usage();
        return kUsage;
    }
    X509Ptr cert = loadCertificate(a.positional[0]);
    std::string der = derOf(cert.get());
    std::string serial = serialHex(cert.get()), name = commonName(X509_get_subject_name(cert.get()));
    bool selfIssued = X509_check_issued(cert.get(), cert.get()) == X509_V_OK;
    // X509_check_ca returns 0 for a certificate that is no CA and several non-zero values for the
    // different ways of being one, such as a self-signed version 1 certificate. Comparing with 1
    // would turn those away.
    bool isCa = X509_check_ca(cert.get()) != 0;
    if (!isCa) die(kBadFile, "%s is no CA certificate", a.positional[0].c_str());
    if (store == "ROOT" && !selfIssued)
        std::printf("note: \"%s\" is not self-signed; chains that end at it are trusted\n", name.c_str());
    Store st(store);
    Contexts all{st.all()};
    // The search gives an exact duplicate its own exit code, kExists. CERT_STORE_ADD_NEW below
    // also refuses an existing certificate, but that ends as kFailed.
    for (PCCERT_CONTEXT c : all.v)
        if (sameDer(c, der)) die(kExists, "\"%s\" is already in %s", name.c_str(), store.c_str());
    if (!CertAddEncodedCertificateToStore(st.h, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                          (DWORD)der.size(), CERT_STORE_ADD_NEW, nullptr))
        die(kFailed, "cannot add \"%s\" to %s (0x%08X)", name.c_str(), store.c_str(), GetLastError());
    std::printf("\"%s\" (%s) added to %s\n", name.c_str(), serial.c_str(), store.c_str());
    return kOk;
}

int cmdList(const Args& a) {
    if (a.positional.size() > 1 || (a.positional.size() == 1 && !knownStore(a.positional[0]))) {
        usage();
        return kUsage;
    }
    // Without an argument the three stores are listed in this fixed order, one line for each
    // certificate.
    std::vector<std::string> stores = a.positional.empty() ? std::vector<std::string>{"MY", "ROOT", "CA"}
                                                           : std::vector<std::string>{a.positional[0]};
    for (const std::string& name : stores) {
        Store st(name);
        Contexts all{st.all()};
        for (PCCERT_CONTEXT c : all.v) {
            X509* x = parse(c);
            // An entry that does not decode is left out of the list and does not end it.
            if (!x) continue;
            std::wstring container, provider;
            DWORD type = 0;
            std::string key = keyProvInfo(c, container, provider, type) ? "  key " + WRX_WideCharToUtf8(container) : "";
            std::printf("%-4s %s  \"%s\"  issuer \"%s\"%s\n", name.c_str(), serialHex(x).c_str(),
                        commonName(X509_get_subject_name(x)).c_str(), commonName(X509_get_issuer_name(x)).c_str(),
                        key.c_str());
            X509_free(x);
        }
    }
    return kOk;
}

int cmdDelete(const Args& a) {
    if (a.positional.size() != 2 || !knownStore(a.positional[0])) {
        usage();
        return kUsage;
    }
    const std::string& name = a.positional[0];
    // The store name is taken as typed, the serial in normalised form, which is also how the
    // messages show it.
    std::string serial = upper(a.positional[1]);
    Store st(name);
    Contexts all{st.all()};
    // These are borrowed pointers into all.v, so they must not be freed here and stay valid as
    // long as all does.
    std::vector<PCCERT_CONTEXT> hits;
    for (PCCERT_CONTEXT c : all.v) {
        X509* x = parse(c);
        if (x && upper(serialHex(x)) == serial) hits.push_back(c);
        X509_free(x);
    }
    if (hits.empty()) die(kNotFound, "no certificate %s in %s", serial.c_str(), name.c_str());
    // Serial numbers are unique only within one issuer. With two matches the command cannot tell
    // which is meant, so it deletes neither.
    if (hits.size() > 1)
        die(kFailed, "%zu certificates in %s have serial %s; delete none", hits.size(), name.c_str(), serial.c_str());
    std::wstring container, provider;
    DWORD type = 0;
    // The container name has to be read before the deletion. Key containers are considered only
    // for MY; deleting from ROOT or CA leaves keys alone.
    bool hasKey = name == "MY" && keyProvInfo(hits[0], container, provider, type);
    // The delete call releases the context it is given, even when it fails. It gets a duplicate,
    // so the reference in all stays good for the loop below and is released once.
    if (!CertDeleteCertificateFromStore(CertDuplicateCertificateContext(hits[0])))
        die(kFailed, "cannot delete %s from %s (0x%08X)", serial.c_str(), name.c_str(), GetLastError());
    if (hasKey) {
        // The key goes with the last certificate that names its container.
        bool stillNamed = false;
        // all.v is the snapshot from before the deletion, so the deleted entry is skipped by its
        // pointer. Container and provider must both match, since two providers may use the same
        // container name.
        for (PCCERT_CONTEXT c : all.v) {
            std::wstring oc, op;
            DWORD ot = 0;
            if (c != hits[0] && keyProvInfo(c, oc, op, ot) && oc == container && op == provider) stillNamed = true;
        }
        if (!stillNamed) deleteContainer(container, provider, type);
    }
    std::printf("certificate %s deleted from %s%s\n", serial.c_str(), name.c_str(),
                hasKey ? " with its key container" : "");
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    // The three named options each take a value, and there are no plain flags. A new command needs
    // an entry here and a line in usage(); a new option must also join the set, or parseArgs
    // rejects it.
    return toolMain("qxstore-tool", argc, argv, usage, {"password-file", "container", "provider"}, {},
                    {{"import-pfx", cmdImportPfx},
                     {"import-pem", cmdImportPem},
                     {"trust", [](const Args& a) { return addToStore("ROOT", a); }},
                     {"add-ca", [](const Args& a) { return addToStore("CA", a); }},
                     {"list", cmdList},
                     {"delete", cmdDelete}});
}
