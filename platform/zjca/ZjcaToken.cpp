/*
 * Loads a token vendor's driver DLL at run time, fills a table of its SKF functions, and uses that
 * table to list tokens, open one, log in and reach its key containers. Driver() supplies one table
 * per process, and Token and Container keep plain pointers to it. A Token must be opened
 * successfully before its container methods are used, because they pass on the application handle
 * that Open stores. The remaining helpers convert public keys between SKF blobs and OpenSSL keys,
 * read settings, and link certificates to the Windows store.
 */
#include "ZjcaToken.h"

#include <cstring>
#include <mutex>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>

#include "QXUtils.h"
#include "SKFRsaKeys.h"
#include "WinCrypt.h"

namespace zjca {

namespace {

const char kSection[] = "ZJCA";

// On failure key stays null, so the caller gets an empty PKey. The context is freed on both paths,
// which is harmless when it was never created.
PKey FromParams(const char* type, OSSL_PARAM* params) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    return PKey(key);
}

}  // namespace

const Skf* Driver() {
    static std::mutex lock;
    static Skf* loaded = nullptr;
    static bool tried = false;
    // The lock is held through loading, so concurrent first callers wait for one result. It is not
    // recursive: nothing called below may call Driver() again.
    std::lock_guard<std::mutex> g(lock);
    if (tried) return loaded;
    // Set before the attempt, so a failure is remembered too: later calls return null without
    // retrying, and a changed SKFDriver setting has no effect until the process restarts.
    tried = true;
    std::string name = Setting(kSection, "SKFDriver", "softskf.dll");
    HMODULE m = WRX_LoadLibrary(name);
    if (!m) {
        QX_LOG(0, "token driver %s does not load", name.c_str());
        return nullptr;
    }
    std::unique_ptr<Skf> s(new Skf);
    bool complete = true;
#define ZJCA_SKF_LOAD(fn, params)                                           \
    s->fn = reinterpret_cast<PFN_##fn>(GetProcAddress(m, #fn));             \
    if (!s->fn) {                                                           \
        QX_LOG(0, "token driver %s lacks %s", name.c_str(), #fn);           \
        complete = false;                                                   \
    }
    // A missing function does not stop the loop, so the log names every absent one. A partial
    // table is never published, which lets callers use its entries without null checks.
    SKF_TABLE_FUNCTIONS(ZJCA_SKF_LOAD)
#undef ZJCA_SKF_LOAD
    if (!complete) {
        WRX_FreeLibrary(m);
        return nullptr;
    }
    s->module = m;
    // Kept for the life of the process, as the driver's own state is.
    loaded = s.release();
    return loaded;
}

// Setting the top bit makes the result a failing HRESULT while keeping the driver's code readable:
// 0x0A000001 becomes 0x8A000001.
HRESULT FromSar(ULONG rv) { return rv == SAR_OK ? 0 : static_cast<HRESULT>(0x80000000u | rv); }

std::string Setting(const char* section, const char* key, const std::string& def) {
    std::string v;
    WRX_GetConfigByKey(section, key, v, def);
    return v;
}

// Returns an empty string when nothing is stored. The caller owns the plain text and should Wipe
// it after use, as Token::Open does.
std::string SecretSetting(const char* section, const char* key) {
    std::string stored = Setting(section, key);
    std::string plain = stored.empty() ? std::string() : WRX_DecryptEncryptedConfigInfo(stored);
    Wipe(stored);
    return plain;
}

void Wipe(std::string& s) {
    // OPENSSL_cleanse is not optimised away, whereas clear() alone would leave the bytes in the
    // buffer.
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// Parses a list of NUL-terminated names closed by an empty name. "A\0BC\0\0" gives "A" at offset 0
// and "BC" at 2, then stops at 5, where the name is empty. A last name without its NUL is still
// accepted.
std::vector<std::string> SplitNames(const std::string& multi) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < multi.size()) {
        size_t end = multi.find('\0', at);
        if (end == std::string::npos) end = multi.size();
        if (end == at) break;
        out.push_back(multi.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

ULONG ListTokens(std::vector<std::string>& serials) {
    serials.clear();
    const Skf* s = Driver();
    if (!s) return SAR_NOTINITIALIZEERR;
    ULONG size = 0;
    // The first call asks for the size and the second fills the buffer. TRUE limits the list to
    // devices that are present.
    ULONG rv = s->SKF_EnumDev(TRUE, nullptr, &size);
    if (rv) return rv;
    // The two spare zero bytes keep the list terminated and make &buf[0] usable even when the
    // reported size is 0, which yields an empty list and SAR_OK.
    std::string buf(size + 2, '\0');
    size = static_cast<ULONG>(buf.size());
    rv = s->SKF_EnumDev(TRUE, &buf[0], &size);
    if (rv) return rv;
    serials = SplitNames(buf.substr(0, size));
    return SAR_OK;
}

// ---- the store ------------------------------------------------------------------------------

void RegisterInStore(const std::string& der, const std::string& container, bool sign) {
    // An empty provider name skips registration.
    std::string provider = Setting(kSection, "CSPName", "ZJCA Token CSP");
    if (provider.empty()) return;
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                      reinterpret_cast<const BYTE*>(der.data()),
                                                      static_cast<DWORD>(der.size()));
    HCERTSTORE store = ctx ? CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY")
                           : nullptr;
    std::wstring con = WRX_Utf8ToWideChar(container), prov = WRX_Utf8ToWideChar(provider);
    // info points into con and prov, so both strings must outlive the property call. The property
    // is set before the certificate is added, so the stored copy carries the link to its
    // container.
    CRYPT_KEY_PROV_INFO info{&con[0], &prov[0], PROV_RSA_FULL, 0, 0, nullptr,
                             static_cast<DWORD>(sign ? AT_SIGNATURE : AT_KEYEXCHANGE)};
    bool ok = store && CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) &&
              CertAddCertificateContextToStore(store, ctx, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    // Failure is logged and not returned, so callers cannot tell that registration did not happen.
    if (!ok)
        QX_WriteLog(1, "<ZJCAUkeyMgr> <certificate of container %s not registered in the store: 0x%x>",
                    container.c_str(), (unsigned)GetLastError());
    if (store) CertCloseStore(store, 0);
    if (ctx) CertFreeCertificateContext(ctx);
}

// ---- keys ---------------------------------------------------------------------------------

bool IsRsa(EVP_PKEY* key) { return key && EVP_PKEY_is_a(key, "RSA"); }

// An SM2 key may also be presented as a generic EC key, so the curve name is checked as well as
// the key type.
bool IsSm2(EVP_PKEY* key) {
    if (!key) return false;
    if (EVP_PKEY_is_a(key, "SM2")) return true;
    char group[32] = {0};
    return EVP_PKEY_is_a(key, "EC") &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) == 1 &&
           std::strcmp(group, "SM2") == 0;
}

PKey RsaFromBlob(const RSAPUBLICKEYBLOB& blob) { return PKey(skfrsa::publicKey(blob)); }

PKey Sm2FromBlob(const ECCPUBLICKEYBLOB& blob) {
    // The fixed offsets below hold only for 256-bit coordinates.
    if (blob.BitLen != 256) return nullptr;
    unsigned char point[65];
    // Builds an uncompressed point: the marker 4, then X at 1..32 and Y at 33..64. The blob
    // right-aligns its coordinates in wider fields, hence the skip of 32 bytes.
    point[0] = 4;
    std::memcpy(point + 1, blob.XCoordinate + 32, 32);
    std::memcpy(point + 33, blob.YCoordinate + 32, 32);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point), OSSL_PARAM_construct_end()};
    return FromParams("SM2", params);
}

bool RsaToBlob(EVP_PKEY* key, RSAPUBLICKEYBLOB* blob) {
    std::memset(blob, 0, sizeof *blob);
    int bits = EVP_PKEY_get_bits(key);
    // Whole bytes are required because bits / 8 is the modulus length: 2048 bits gives 256 bytes.
    // The blob is already zeroed when this rejects a key.
    if (!IsRsa(key) || bits <= 0 || bits > MAX_RSA_MODULUS_LEN * 8 || bits % 8) return false;
    blob->AlgID = SGD_RSA;
    blob->BitLen = static_cast<ULONG>(bits);
    return skfrsa::putBn(key, OSSL_PKEY_PARAM_RSA_N, blob->Modulus, bits / 8) &&
           skfrsa::putBn(key, OSSL_PKEY_PARAM_RSA_E, blob->PublicExponent, MAX_RSA_EXPONENT_LEN);
}

// Reverse of Sm2FromBlob. The initial memset supplies the zero padding in front of both
// coordinates.
bool Sm2ToBlob(EVP_PKEY* key, ECCPUBLICKEYBLOB* blob) {
    std::memset(blob, 0, sizeof *blob);
    unsigned char point[65];
    size_t len = 0;
    if (!IsSm2(key) ||
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1 ||
        len != sizeof point || point[0] != 4)
        return false;
    blob->BitLen = 256;
    std::memcpy(blob->XCoordinate + 32, point + 1, 32);
    std::memcpy(blob->YCoordinate + 32, point + 33, 32);
    return true;
}

// ---- containers -----------------------------------------------------------------------------

Container::~Container() {
    if (m_h) m_s->SKF_CloseContainer(m_h);
}

// A driver error is reported as 0, which publicKey() treats like an unsupported type and answers
// with null.
ULONG Container::type() const {
    ULONG t = 0;
    return m_s->SKF_GetContainerType(m_h, &t) == SAR_OK ? t : 0;
}

// Type 1 is read as RSA and type 2 as SM2. The exported length must equal the blob size exactly,
// so a driver using another structure layout is rejected rather than misread.
PKey Container::publicKey(bool sign) const {
    ULONG t = type();
    if (t == 1) {
        RSAPUBLICKEYBLOB blob;
        ULONG len = sizeof blob;
        if (m_s->SKF_ExportPublicKey(m_h, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(&blob), &len) != SAR_OK ||
            len != sizeof blob)
            return nullptr;
        return RsaFromBlob(blob);
    }
    if (t == 2) {
        ECCPUBLICKEYBLOB blob;
        ULONG len = sizeof blob;
        if (m_s->SKF_ExportPublicKey(m_h, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(&blob), &len) != SAR_OK ||
            len != sizeof blob)
            return nullptr;
        return Sm2FromBlob(blob);
    }
    return nullptr;
}

std::string Container::certificate(bool sign) const {
    ULONG len = 0;
    // A missing certificate and a driver error both come back as an empty string.
    if (m_s->SKF_ExportCertificate(m_h, sign ? TRUE : FALSE, nullptr, &len) != SAR_OK || len == 0) return std::string();
    std::string der(len, '\0');
    if (m_s->SKF_ExportCertificate(m_h, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(&der[0]), &len) != SAR_OK)
        return std::string();
    // Trims the buffer to the length reported by the second call, which may be smaller than the
    // first estimate.
    der.resize(len);
    return der;
}

// ---- tokens ---------------------------------------------------------------------------------

Token::~Token() {
    // The application was opened on the device, so it is closed first. Containers do not keep
    // their Token alive, so destroy them before it.
    if (m_app) m_s->SKF_CloseApplication(m_app);
    if (m_dev) m_s->SKF_DisConnectDev(m_dev);
}

// An error return can leave the device or application open; the destructor releases whatever was
// reached.
ULONG Token::Open(const std::string& serial, bool login) {
    m_s = Driver();
    if (!m_s) return SAR_NOTINITIALIZEERR;
    ULONG rv = m_s->SKF_ConnectDev(serial.c_str(), &m_dev);
    if (rv) {
        m_dev = nullptr;
        return rv;
    }
    m_appName = Setting(kSection, "Application");
    // With no application configured, the first one the token lists is used.
    if (m_appName.empty()) {
        ULONG size = 0;
        rv = m_s->SKF_EnumApplication(m_dev, nullptr, &size);
        if (rv) return rv;
        std::string buf(size + 2, '\0');
        size = static_cast<ULONG>(buf.size());
        rv = m_s->SKF_EnumApplication(m_dev, &buf[0], &size);
        if (rv) return rv;
        std::vector<std::string> apps = SplitNames(buf.substr(0, size));
        if (apps.empty()) return SAR_APPLICATION_NOT_EXISTS;
        m_appName = apps.front();
    }
    rv = m_s->SKF_OpenApplication(m_dev, m_appName.c_str(), &m_app);
    if (rv) {
        m_app = nullptr;
        return rv;
    }
    // Without login the application is open but no PIN has been verified.
    if (!login) return SAR_OK;
    std::string pin = SecretSetting(kSection, "UserPin");
    if (pin.empty()) {
        QX_LOG(1, "no user PIN configured for the token");
        return SAR_USER_NOT_LOGGED_IN;
    }
    ULONG retry = 0;
    rv = m_s->SKF_VerifyPIN(m_app, USER_TYPE, pin.c_str(), &retry);
    // Wiped before rv is examined, so the PIN is cleared whether or not it was accepted.
    Wipe(pin);
    if (rv) QX_LOG(1, "user PIN refused: 0x%x, tries left %u", (unsigned)rv, (unsigned)retry);
    return rv;
}

ULONG Token::Containers(std::vector<std::string>& names) const {
    names.clear();
    ULONG size = 0;
    ULONG rv = m_s->SKF_EnumContainer(m_app, nullptr, &size);
    if (rv) return rv;
    std::string buf(size + 2, '\0');
    size = static_cast<ULONG>(buf.size());
    rv = m_s->SKF_EnumContainer(m_app, &buf[0], &size);
    if (rv) return rv;
    names = SplitNames(buf.substr(0, size));
    return SAR_OK;
}

// Null means failure, with the driver's code in rv. On success the returned object owns the handle
// and closes it when destroyed.
std::unique_ptr<Container> Token::OpenContainer(const std::string& name, ULONG& rv) const {
    HCONTAINER h = nullptr;
    rv = m_s->SKF_OpenContainer(m_app, name.c_str(), &h);
    if (rv) return nullptr;
    return std::unique_ptr<Container>(new Container(m_s, h, name));
}

// Same contract as OpenContainer, but the driver is asked to make a new container.
std::unique_ptr<Container> Token::CreateContainer(const std::string& name, ULONG& rv) const {
    HCONTAINER h = nullptr;
    rv = m_s->SKF_CreateContainer(m_app, name.c_str(), &h);
    if (rv) return nullptr;
    return std::unique_ptr<Container>(new Container(m_s, h, name));
}

}  // namespace zjca
