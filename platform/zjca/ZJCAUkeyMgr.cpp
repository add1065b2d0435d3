// The ZJCA CA's token-management component: an in-process COM server (ZJCAUkeyMgr.so) with
// the device enumerator, the device and the certificate classes of ZJCAUkeyItf.h, over the
// CA's tokens (ZjcaToken.h). Registered under $QX_HOME/registry/CLSID/ by DllRegisterServer.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>

#include <json/json.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "QXUtils.h"
#include "SKFRsaKeys.h"
#include "WinComServer.h"
#include "ZJCAUkeyItf.h"
#include "ZjcaToken.h"

#define ZJCA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using zjca::Container;
using zjca::FromSar;
using zjca::PKey;
using zjca::Token;

// CryptoAPI results the component answers with.
const HRESULT kBadPublicKey = (HRESULT)0x80090015L;   // NTE_BAD_PUBLIC_KEY
const HRESULT kBadKey = (HRESULT)0x80090003L;         // NTE_BAD_KEY
const HRESULT kBadData = (HRESULT)0x80090005L;        // NTE_BAD_DATA
const HRESULT kBadAlgId = (HRESULT)0x80090008L;       // NTE_BAD_ALGID
const HRESULT kBadKeyset = (HRESULT)0x80090016L;      // NTE_BAD_KEYSET
const HRESULT kNotSupported = (HRESULT)0x80090029L;   // NTE_NOT_SUPPORTED
const HRESULT kBadTag = (HRESULT)0x8009310BL;         // CRYPT_E_ASN1_BADTAG
const HRESULT kBadPassword = (HRESULT)0x80070056L;    // HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD)
const HRESULT kBadIndex = QXCOM_DISP_E_BADINDEX;

// The implementation behind an interface pointer of this component.
const IID IID_ZJCADeviceImpl = {0x6A3E2B10, 0x51C4, 0x4F0D, {0x9C, 0x71, 0x2E, 0x55, 0x0B, 0x8A, 0x41, 0x01}};
const IID IID_ZJCACertImpl = {0x6A3E2B10, 0x51C4, 0x4F0D, {0x9C, 0x71, 0x2E, 0x55, 0x0B, 0x8A, 0x41, 0x02}};

// The default user ID of SM2 signatures.
const char kSm2Id[] = "1234567812345678";

qxcom::ServerCounts g_counts;

std::string Utf8(BSTR b) { return b ? WRX_WideCharToUtf8(std::wstring(b, SysStringLen(b))) : std::string(); }

HRESULT Answer(const std::string& text, BSTR* out) {
    std::wstring wide = WRX_Utf8ToWideChar(text);
    *out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// No C++ exception leaves a method of the component.
template <class F>
HRESULT Guarded(const char* method, F body) {
    try {
        HRESULT hr = body();
        if (FAILED(hr)) QX_WriteLog(1, "<ZJCAUkeyMgr> <%s:0x%x>", method, (unsigned)hr);
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParseCert(const std::string& b64, std::string& der) {
    der = WRX_Base64Decode(b64);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        X509_free(x);
        x = nullptr;
    }
    return X509Ptr(x);
}

LONG AlgOf(EVP_PKEY* key) { return zjca::IsRsa(key) ? 1 : zjca::IsSm2(key) ? 2 : 0; }

bool SameKey(EVP_PKEY* a, EVP_PKEY* b) {
    if (!a || !b) return false;
    if (AlgOf(a) == 2 && AlgOf(b) == 2) {
        // An SM2 key may come as an EC key of the SM2 curve: compare the points.
        ECCPUBLICKEYBLOB x, y;
        return zjca::Sm2ToBlob(a, &x) && zjca::Sm2ToBlob(b, &y) && std::memcmp(&x, &y, sizeof x) == 0;
    }
    return EVP_PKEY_eq(a, b) == 1;
}

// "C=CN, O=Org, CN=Name" in that order; a backslash keeps the next character (", " in a
// value). Null when a part is not "key=value" or names an attribute OpenSSL does not know.
X509_NAME* ParseSubject(const std::string& text) {
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            cur += text[++i];
        } else if (c == ',') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    X509_NAME* name = X509_NAME_new();
    if (!name) return nullptr;
    for (std::string& part : parts) {
        size_t b = part.find_first_not_of(" \t"), e = part.find_last_not_of(" \t");
        part = b == std::string::npos ? std::string() : part.substr(b, e - b + 1);
        size_t eq = part.find('=');
        if (part.empty() || eq == std::string::npos || eq == 0 || eq + 1 == part.size()) {
            X509_NAME_free(name);
            return nullptr;
        }
        std::string key = part.substr(0, eq), value = part.substr(eq + 1);
        size_t kb = key.find_last_not_of(" \t");
        key = key.substr(0, kb + 1);
        size_t vb = value.find_first_not_of(" \t");
        value = vb == std::string::npos ? std::string() : value.substr(vb);
        if (X509_NAME_add_entry_by_txt(name, key.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) != 1) {
            X509_NAME_free(name);
            return nullptr;
        }
    }
    return name;
}

std::string NewContainerName() {
    unsigned char rnd[4] = {0};
    RAND_bytes(rnd, sizeof rnd);
    char buf[48];
    snprintf(buf, sizeof buf, "ZJCA-%lld-%02x%02x%02x%02x", (long long)WRX_GetCurTime(), rnd[0], rnd[1], rnd[2], rnd[3]);
    return buf;
}

// The signature of the request's signed part, made by the token with the container's
// signing key: SHA-256 with RSA (PKCS#1 v1.5), or SM2 with SM3 and the default user ID.
HRESULT TokenSign(const Token& t, const Container& con, EVP_PKEY* pub, const std::string& tbs, std::string& sig) {
    const zjca::Skf* s = t.skf();
    if (AlgOf(pub) == 1) {
        static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        unsigned char md[32];
        unsigned int mdLen = 0;
        if (EVP_Digest(tbs.data(), tbs.size(), md, &mdLen, EVP_sha256(), nullptr) != 1) return E_FAIL;
        std::string info(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix);
        info.append(reinterpret_cast<const char*>(md), mdLen);
        ULONG len = 0;
        ULONG rv = s->SKF_RSASignData(con.handle(), reinterpret_cast<const BYTE*>(info.data()),
                                      static_cast<ULONG>(info.size()), nullptr, &len);
        if (rv) return FromSar(rv);
        sig.assign(len, '\0');
        rv = s->SKF_RSASignData(con.handle(), reinterpret_cast<const BYTE*>(info.data()),
                                static_cast<ULONG>(info.size()), reinterpret_cast<BYTE*>(&sig[0]), &len);
        if (rv) return FromSar(rv);
        sig.resize(len);
        return S_OK;
    }
    ECCPUBLICKEYBLOB blob;
    if (!zjca::Sm2ToBlob(pub, &blob)) return kBadPublicKey;
    HANDLE hash = nullptr;
    ULONG rv = s->SKF_DigestInit(t.dev(), SGD_SM3, &blob, reinterpret_cast<const BYTE*>(kSm2Id), sizeof kSm2Id - 1,
                                 &hash);
    if (rv) return FromSar(rv);
    BYTE e[32];
    ULONG eLen = sizeof e;
    rv = s->SKF_Digest(hash, reinterpret_cast<const BYTE*>(tbs.data()), static_cast<ULONG>(tbs.size()), e, &eLen);
    s->SKF_CloseHandle(hash);
    if (rv) return FromSar(rv);
    ECCSIGNATUREBLOB raw;
    rv = s->SKF_ECCSignData(con.handle(), e, eLen, &raw);
    if (rv) return FromSar(rv);
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(raw.r + 32, 32, nullptr);
    BIGNUM* sv = BN_bin2bn(raw.s + 32, 32, nullptr);
    if (!es || !r || !sv || ECDSA_SIG_set0(es, r, sv) != 1) {
        BN_free(r);
        BN_free(sv);
        ECDSA_SIG_free(es);
        return E_OUTOFMEMORY;
    }
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    if (n <= 0) return E_FAIL;
    sig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return S_OK;
}

// A PKCS#10 request (DER) for the container's signing key pair.
HRESULT BuildRequest(const Token& t, const Container& con, EVP_PKEY* pub, X509_NAME* subject, std::string& out) {
    struct ReqFree {
        void operator()(X509_REQ* r) const { X509_REQ_free(r); }
    };
    std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
    if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_subject_name(req.get(), subject) != 1 ||
        X509_REQ_set_pubkey(req.get(), pub) != 1)
        return E_FAIL;
    X509_ALGOR* alg = X509_ALGOR_new();
    if (!alg) return E_OUTOFMEMORY;
    if (AlgOf(pub) == 1)
        X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sha256WithRSAEncryption), V_ASN1_NULL, nullptr);
    else
        X509_ALGOR_set0(alg, OBJ_txt2obj("1.2.156.10197.1.501", 1), V_ASN1_UNDEF, nullptr);
    int ok = X509_REQ_set1_signature_algo(req.get(), alg);
    X509_ALGOR_free(alg);
    if (ok != 1) return E_FAIL;
    unsigned char* tbs = nullptr;
    int tbsLen = i2d_re_X509_REQ_tbs(req.get(), &tbs);
    if (tbsLen <= 0) return E_FAIL;
    std::string signedPart(reinterpret_cast<char*>(tbs), static_cast<size_t>(tbsLen));
    OPENSSL_free(tbs);
    std::string sig;
    HRESULT hr = TokenSign(t, con, pub, signedPart, sig);
    if (FAILED(hr)) return hr;
    ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
    if (!bits || ASN1_BIT_STRING_set(bits, reinterpret_cast<unsigned char*>(&sig[0]), static_cast<int>(sig.size())) != 1) {
        ASN1_BIT_STRING_free(bits);
        return E_OUTOFMEMORY;
    }
    bits->flags &= ~0x07;
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    X509_REQ_set0_signature(req.get(), bits);
    unsigned char* der = nullptr;
    int n = i2d_X509_REQ(req.get(), &der);
    if (n <= 0) return E_FAIL;
    out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return S_OK;
}

// An RSA encryption key pair into the container, enveloped the way the driver takes it: the
// key blob under a fresh SM4 key, that key enciphered to the container's signing key.
HRESULT ImportRsaEncKey(const Token& t, const Container& con, EVP_PKEY* priv) {
    PKey signPub = con.publicKey(true);
    if (!signPub || AlgOf(signPub.get()) != 1) return kBadKeyset;
    std::string wrapped, enveloped;
    skfrsa::Wrap w = skfrsa::wrapExchangeKey(signPub.get(), priv, wrapped, enveloped);
    if (w == skfrsa::Wrap::BadKey) return kBadKey;
    if (w != skfrsa::Wrap::Ok) return E_FAIL;
    ULONG rv = t.skf()->SKF_ImportRSAKeyPair(con.handle(), SGD_SM4_ECB, reinterpret_cast<const BYTE*>(wrapped.data()),
                                             static_cast<ULONG>(wrapped.size()),
                                             reinterpret_cast<const BYTE*>(enveloped.data()),
                                             static_cast<ULONG>(enveloped.size()));
    return FromSar(rv);
}

// Opens an escrowed RSA private key: the session key with the container's signing key (in
// the token), the key data with the session key.
HRESULT OpenRsaEscrow(const Token& t, const Container& con, LONG symAlg, const std::string& encSymKeyB64,
                      const std::string& encKeyDataB64, const std::string& ivB64, PKey& priv) {
    if (symAlg == ZJCA_SYM_SM1) return kBadAlgId;
    if (symAlg != ZJCA_SYM_DES && symAlg != ZJCA_SYM_3DES) return E_INVALIDARG;
    std::string wrapped = WRX_Base64Decode(encSymKeyB64), data = WRX_Base64Decode(encKeyDataB64);
    std::string iv = ivB64.empty() ? std::string(8, '\0') : WRX_Base64Decode(ivB64);
    if (wrapped.empty() || data.empty() || iv.size() != 8) return kBadData;
    BYTE session[64];
    ULONG sessionLen = sizeof session;
    const ULONG kSignatureSpec = 2;   // AT_SIGNATURE
    ULONG rv = t.skf()->SKF_RSADecrypt(con.handle(), kSignatureSpec, reinterpret_cast<const BYTE*>(wrapped.data()),
                                       static_cast<ULONG>(wrapped.size()), session, &sessionLen);
    if (rv) return FromSar(rv);
    std::string key(reinterpret_cast<const char*>(session), sessionLen);
    OPENSSL_cleanse(session, sizeof session);
    QXEncDecCTX ctx;
    ctx.alg = symAlg == ZJCA_SYM_DES ? QX_ALG_DES : QX_ALG_3DES;
    ctx.mode = QX_MODE_CBC;
    if (key.size() != static_cast<size_t>(WRX_GetKeyLength(ctx))) {
        zjca::Wipe(key);
        return kBadKey;
    }
    std::string plain = WRX_DecryptData(data, key, iv, ctx);
    zjca::Wipe(key);
    if (plain.empty()) return kBadData;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(plain.data());
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(plain.size()));
    zjca::Wipe(plain);
    priv.reset(k);
    if (!k || AlgOf(k) != 1) return kBadKey;
    return S_OK;
}

// The GM/T 0016 enveloped SM2 key blob of key data (Base64).
HRESULT Sm2Envelope(const std::string& b64, ENVELOPEDKEYBLOB& blob) {
    std::string raw = WRX_Base64Decode(b64);
    if (raw.size() != sizeof blob) return kBadData;
    std::memcpy(&blob, raw.data(), sizeof blob);
    zjca::Wipe(raw);
    return S_OK;
}

// ---- COM plumbing -------------------------------------------------------------------------

// The implementation behind an interface pointer given to this component: one of its own
// objects, or null.
template <class T>
T* ImplOf(IUnknown* p, REFIID implIid) {
    T* impl = nullptr;
    if (!p || FAILED(p->QueryInterface(implIid, reinterpret_cast<void**>(&impl)))) return nullptr;
    return impl;
}

template <class Itf>
class DispatchObject : public qxcom::EarlyBound<Itf> {
public:
    DispatchObject() { ++g_counts.objects; }
    virtual ~DispatchObject() { --g_counts.objects; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == OwnIID()) {
            *ppv = static_cast<Itf*>(this);
        } else if (riid == ImplIID()) {
            *ppv = this;
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }

protected:
    virtual const IID& OwnIID() const = 0;
    virtual const IID& ImplIID() const = 0;
    std::mutex m_mu;

private:
    std::atomic<ULONG> m_refs{1};
};

class CZJCACert : public DispatchObject<IZJCACert> {
public:
    void Set(const std::string& der) {
        std::lock_guard<std::mutex> g(m_mu);
        m_der = der;
    }
#define ZJCA_RESERVED(n) \
    HRESULT STDMETHODCALLTYPE Reserved##n() override { return E_NOTIMPL; }
    ZJCA_RESERVED(7) ZJCA_RESERVED(8) ZJCA_RESERVED(9) ZJCA_RESERVED(10) ZJCA_RESERVED(11) ZJCA_RESERVED(12)
    ZJCA_RESERVED(13) ZJCA_RESERVED(14) ZJCA_RESERVED(15) ZJCA_RESERVED(16) ZJCA_RESERVED(17) ZJCA_RESERVED(18)
    ZJCA_RESERVED(19) ZJCA_RESERVED(20) ZJCA_RESERVED(21) ZJCA_RESERVED(22) ZJCA_RESERVED(23)

    HRESULT STDMETHODCALLTYPE ToString(BSTR* certB64) override {
        return Guarded("ToString", [&]() -> HRESULT {
            if (!certB64) return E_POINTER;
            *certB64 = nullptr;
            std::lock_guard<std::mutex> g(m_mu);
            if (m_der.empty()) return E_UNEXPECTED;
            return Answer(WRX_Base64Encode(m_der), certB64);
        });
    }

protected:
    const IID& OwnIID() const override { return IID_IZJCACert; }
    const IID& ImplIID() const override { return IID_ZJCACertImpl; }

private:
    std::string m_der;
};

class CZJCADevice : public DispatchObject<IZJCADevice> {
public:
    void Bind(const std::string& serial) {
        std::lock_guard<std::mutex> g(m_mu);
        if (serial != m_serial) m_container.clear();
        m_serial = serial;
    }

    ZJCA_RESERVED(7) ZJCA_RESERVED(8) ZJCA_RESERVED(9) ZJCA_RESERVED(11) ZJCA_RESERVED(12) ZJCA_RESERVED(13)
    ZJCA_RESERVED(14) ZJCA_RESERVED(15) ZJCA_RESERVED(16) ZJCA_RESERVED(18) ZJCA_RESERVED(23)
#undef ZJCA_RESERVED

    HRESULT STDMETHODCALLTYPE get_SN(BSTR* serial) override {
        return Guarded("get_SN", [&]() -> HRESULT {
            if (!serial) return E_POINTER;
            *serial = nullptr;
            std::lock_guard<std::mutex> g(m_mu);
            if (m_serial.empty()) return E_UNEXPECTED;
            // Only a token that is still there answers.
            const zjca::Skf* s = zjca::Driver();
            if (!s) return FromSar(SAR_NOTINITIALIZEERR);
            DEVHANDLE dev = nullptr;
            ULONG rv = s->SKF_ConnectDev(m_serial.c_str(), &dev);
            if (rv) return FromSar(rv);
            s->SKF_DisConnectDev(dev);
            return Answer(m_serial, serial);
        });
    }

    HRESULT STDMETHODCALLTYPE GenCertRequest(LONG algorithm, VARIANT_BOOL generateKey, LONG bits, BSTR subject,
                                             BSTR* request) override {
        return Guarded("GenCertRequest", [&]() -> HRESULT {
            if (!request) return E_POINTER;
            *request = nullptr;
            bool fits = (algorithm == 1 && (bits == 1024 || bits == 2048)) || (algorithm == 2 && bits == 256);
            if (!fits) return E_INVALIDARG;
            std::unique_ptr<X509_NAME, void (*)(X509_NAME*)> name(ParseSubject(Utf8(subject)), X509_NAME_free);
            if (!name) return E_INVALIDARG;
            std::lock_guard<std::mutex> g(m_mu);
            Token t;
            HRESULT hr = OpenToken(t, true);
            if (FAILED(hr)) return hr;
            std::unique_ptr<Container> con;
            if (generateKey == VARIANT_FALSE) con = PendingContainer(t, algorithm, bits);
            bool made = false;
            ULONG rv = SAR_OK;
            if (!con) {
                con = t.CreateContainer(NewContainerName(), rv);
                if (!con) return FromSar(rv);
                made = true;
                if (algorithm == 1) {
                    RSAPUBLICKEYBLOB blob;
                    rv = t.skf()->SKF_GenRSAKeyPair(con->handle(), static_cast<ULONG>(bits), &blob);
                } else {
                    ECCPUBLICKEYBLOB blob;
                    rv = t.skf()->SKF_GenECCKeyPair(con->handle(), SGD_SM2_1, &blob);
                }
            }
            PKey pub = rv == SAR_OK ? con->publicKey(true) : nullptr;
            std::string der;
            hr = rv != SAR_OK ? FromSar(rv) : !pub ? kBadKeyset : BuildRequest(t, *con, pub.get(), name.get(), der);
            if (FAILED(hr)) {
                // A container made for this request goes again.
                if (made) {
                    std::string n = con->name();
                    con.reset();
                    t.skf()->SKF_DeleteContainer(t.app(), n.c_str());
                }
                return hr;
            }
            m_container = con->name();
            QX_WriteLog(2, "<ZJCAUkeyMgr> <request of %s in container %s>", m_serial.c_str(), m_container.c_str());
            return Answer(WRX_Base64Encode(der), request);
        });
    }

    HRESULT STDMETHODCALLTYPE ImportDualCert(LONG keyType, BSTR signCert, BSTR encCert, BSTR further) override {
        return Guarded("ImportDualCert", [&]() -> HRESULT {
            std::string signDer, encDer;
            X509Ptr sign = ParseCert(Utf8(signCert), signDer);
            if (!sign) return kBadTag;
            EVP_PKEY* signKey = X509_get0_pubkey(sign.get());
            if (keyType != AlgOf(signKey)) return E_INVALIDARG;
            std::string encText = Utf8(encCert);
            X509Ptr enc;
            if (!encText.empty() && !(enc = ParseCert(encText, encDer))) return kBadTag;
            EVP_PKEY* encKey = enc ? X509_get0_pubkey(enc.get()) : nullptr;
            std::string escrow = Utf8(further);
            struct WipeOnExit {
                std::string& s;
                ~WipeOnExit() { zjca::Wipe(s); }
            } wipeEscrow{escrow};
            if (!escrow.empty() && !enc) return E_INVALIDARG;   // an escrowed key without its certificate

            std::lock_guard<std::mutex> g(m_mu);
            Token t;
            HRESULT hr = OpenToken(t, true);
            if (FAILED(hr)) return hr;
            std::unique_ptr<Container> con = FindByKey(t, signKey, true);
            if (!con) return kBadPublicKey;
            const zjca::Skf* s = t.skf();
            ULONG rv;
            if (!escrow.empty()) {
                Json::Value doc;
                int symAlg = -1;
                std::string symKey, keyData, iv;
                if (!WRX_ParseJson(escrow, doc) || !doc.isObject() || !WRX_GetJsonValue(doc, "symAlg", symAlg, -1))
                    return kBadData;
                WRX_GetJsonValue(doc, "encSymKey", symKey, "");
                WRX_GetJsonValue(doc, "encKeyData", keyData, "");
                WRX_GetJsonValue(doc, "iv", iv, "");
                if (keyType == 1) {
                    PKey priv;
                    hr = OpenRsaEscrow(t, *con, symAlg, symKey, keyData, iv, priv);
                    zjca::Wipe(keyData);
                    if (FAILED(hr)) return hr;
                    if (!SameKey(priv.get(), encKey)) return kBadKey;
                    hr = ImportRsaEncKey(t, *con, priv.get());
                    if (FAILED(hr)) return hr;
                } else {
                    if (symAlg != ZJCA_SYM_ENVELOPE) return kBadAlgId;
                    ENVELOPEDKEYBLOB blob;
                    hr = Sm2Envelope(keyData, blob);
                    zjca::Wipe(keyData);
                    if (FAILED(hr)) return hr;
                    PKey envPub = zjca::Sm2FromBlob(blob.PubKey);
                    if (!SameKey(envPub.get(), encKey)) {
                        OPENSSL_cleanse(&blob, sizeof blob);
                        return kBadKey;
                    }
                    rv = s->SKF_ImportECCKeyPair(con->handle(), &blob);
                    OPENSSL_cleanse(&blob, sizeof blob);
                    if (rv) return FromSar(rv);
                }
            } else if (enc) {
                PKey held = con->publicKey(false);
                if (!SameKey(held.get(), encKey)) return kBadPublicKey;
            }
            if (enc) {
                rv = s->SKF_ImportCertificate(con->handle(), FALSE, reinterpret_cast<const BYTE*>(encDer.data()),
                                              static_cast<ULONG>(encDer.size()));
                if (rv) return FromSar(rv);
            }
            // Last: the container shows a certificate only when everything else is in.
            rv = s->SKF_ImportCertificate(con->handle(), TRUE, reinterpret_cast<const BYTE*>(signDer.data()),
                                          static_cast<ULONG>(signDer.size()));
            if (rv) return FromSar(rv);
            m_container = con->name();
            if (keyType == 1) {
                if (enc) zjca::RegisterInStore(encDer, con->name(), false);
                zjca::RegisterInStore(signDer, con->name(), true);
            }
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE ImportCert(LONG algorithm, VARIANT_BOOL signing, BSTR cert) override {
        return Guarded("ImportCert", [&]() -> HRESULT {
            std::string der;
            X509Ptr x = ParseCert(Utf8(cert), der);
            if (!x) return kBadTag;
            EVP_PKEY* key = X509_get0_pubkey(x.get());
            if (algorithm != AlgOf(key)) return E_INVALIDARG;
            bool sign = signing != VARIANT_FALSE;
            std::lock_guard<std::mutex> g(m_mu);
            Token t;
            HRESULT hr = OpenToken(t, true);
            if (FAILED(hr)) return hr;
            std::unique_ptr<Container> con = FindByKey(t, key, sign);
            if (!con) return kBadPublicKey;
            ULONG rv = t.skf()->SKF_ImportCertificate(con->handle(), sign ? TRUE : FALSE,
                                                      reinterpret_cast<const BYTE*>(der.data()),
                                                      static_cast<ULONG>(der.size()));
            if (rv) return FromSar(rv);
            if (sign) m_container = con->name();
            if (algorithm == 1) zjca::RegisterInStore(der, con->name(), sign);
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE ImportPfxCert(LONG algorithm, VARIANT_BOOL signing, BSTR pfx, BSTR password) override {
        return Guarded("ImportPfxCert", [&]() -> HRESULT {
            std::string raw = WRX_Base64Decode(Utf8(pfx));
            const unsigned char* p = reinterpret_cast<const unsigned char*>(raw.data());
            PKCS12* p12 = raw.empty() ? nullptr : d2i_PKCS12(nullptr, &p, static_cast<long>(raw.size()));
            if (!p12) return kBadTag;
            std::string pwd = Utf8(password);
            EVP_PKEY* k = nullptr;
            X509* c = nullptr;
            int parsed = PKCS12_parse(p12, pwd.c_str(), &k, &c, nullptr);
            zjca::Wipe(pwd);
            PKCS12_free(p12);
            PKey key(k);
            X509Ptr cert(c);
            if (parsed != 1) return kBadPassword;
            if (!key || !cert) return kBadData;
            if (!SameKey(X509_get0_pubkey(cert.get()), key.get())) return kBadKey;
            if (algorithm != AlgOf(key.get())) return E_INVALIDARG;
            unsigned char* d = nullptr;
            int n = i2d_X509(cert.get(), &d);
            if (n <= 0) return E_FAIL;
            std::string der(reinterpret_cast<char*>(d), static_cast<size_t>(n));
            OPENSSL_free(d);
            bool sign = signing != VARIANT_FALSE;

            std::lock_guard<std::mutex> g(m_mu);
            Token t;
            HRESULT hr = OpenToken(t, true);
            if (FAILED(hr)) return hr;
            std::unique_ptr<Container> con;
            if (sign) {
                // A signing key never enters the token from outside.
                con = FindByKey(t, key.get(), true);
                if (!con) return kNotSupported;
            } else {
                if (algorithm != 1) return kBadAlgId;
                con = CurrentContainer(t);
                if (!con) return kBadKeyset;
                hr = ImportRsaEncKey(t, *con, key.get());
                if (FAILED(hr)) return hr;
            }
            ULONG rv = t.skf()->SKF_ImportCertificate(con->handle(), sign ? TRUE : FALSE,
                                                      reinterpret_cast<const BYTE*>(der.data()),
                                                      static_cast<ULONG>(der.size()));
            if (rv) return FromSar(rv);
            if (sign) m_container = con->name();
            if (algorithm == 1) zjca::RegisterInStore(der, con->name(), sign);
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE ImportKeyPair(LONG algorithm, BSTR encKeyData, LONG symAlg, BSTR encSymKey,
                                            BSTR iv) override {
        return Guarded("ImportKeyPair", [&]() -> HRESULT {
            if (algorithm != 1 && algorithm != 2) return E_INVALIDARG;
            std::string data = Utf8(encKeyData);
            struct WipeOnExit {
                std::string& s;
                ~WipeOnExit() { zjca::Wipe(s); }
            } wipeData{data};
            std::lock_guard<std::mutex> g(m_mu);
            Token t;
            HRESULT hr = OpenToken(t, true);
            if (FAILED(hr)) return hr;
            std::unique_ptr<Container> con = CurrentContainer(t);
            if (!con) return kBadKeyset;
            if (static_cast<LONG>(con->type()) != algorithm) return E_INVALIDARG;
            if (algorithm == 2) {
                if (symAlg != ZJCA_SYM_ENVELOPE) return kBadAlgId;
                ENVELOPEDKEYBLOB blob;
                hr = Sm2Envelope(data, blob);
                if (FAILED(hr)) return hr;
                ULONG rv = t.skf()->SKF_ImportECCKeyPair(con->handle(), &blob);
                OPENSSL_cleanse(&blob, sizeof blob);
                return FromSar(rv);
            }
            PKey priv;
            hr = OpenRsaEscrow(t, *con, symAlg, Utf8(encSymKey), data, Utf8(iv), priv);
            if (FAILED(hr)) return hr;
            return ImportRsaEncKey(t, *con, priv.get());
        });
    }

    HRESULT STDMETHODCALLTYPE get_CertificateCount(LONG* count) override {
        return Guarded("get_CertificateCount", [&]() -> HRESULT {
            if (!count) return E_POINTER;
            *count = 0;
            std::vector<std::string> certs;
            HRESULT hr = Certificates(certs);
            if (SUCCEEDED(hr)) *count = static_cast<LONG>(certs.size());
            return hr;
        });
    }

    HRESULT STDMETHODCALLTYPE get_Certificate(LONG index, IZJCACert* cert) override {
        return Guarded("get_Certificate", [&]() -> HRESULT {
            if (!cert) return E_POINTER;
            CZJCACert* impl = ImplOf<CZJCACert>(cert, IID_ZJCACertImpl);
            if (!impl) return E_INVALIDARG;
            std::vector<std::string> certs;
            HRESULT hr = Certificates(certs);
            if (SUCCEEDED(hr) && (index < 0 || static_cast<size_t>(index) >= certs.size())) hr = kBadIndex;
            if (SUCCEEDED(hr)) impl->Set(certs[static_cast<size_t>(index)]);
            impl->Release();
            return hr;
        });
    }

protected:
    const IID& OwnIID() const override { return IID_IZJCADevice; }
    const IID& ImplIID() const override { return IID_ZJCADeviceImpl; }

private:
    // Under m_mu.
    HRESULT OpenToken(Token& t, bool login) {
        if (m_serial.empty()) return E_UNEXPECTED;
        return FromSar(t.Open(m_serial, login));
    }

    // Every container, opened; those that do not open are passed over.
    static std::vector<std::unique_ptr<Container>> AllContainers(const Token& t) {
        std::vector<std::unique_ptr<Container>> out;
        std::vector<std::string> names;
        if (t.Containers(names)) return out;
        for (const std::string& n : names) {
            ULONG rv;
            std::unique_ptr<Container> c = t.OpenContainer(n, rv);
            if (c) out.push_back(std::move(c));
        }
        return out;
    }

    static std::unique_ptr<Container> FindByKey(const Token& t, EVP_PKEY* key, bool sign) {
        for (auto& c : AllContainers(t)) {
            PKey held = c->publicKey(sign);
            if (SameKey(held.get(), key)) return std::move(c);
        }
        return nullptr;
    }

    // A container whose signing key of that algorithm and size still waits for its
    // certificate.
    static std::unique_ptr<Container> PendingContainer(const Token& t, LONG algorithm, LONG bits) {
        for (auto& c : AllContainers(t)) {
            if (static_cast<LONG>(c->type()) != algorithm || !c->certificate(true).empty()) continue;
            PKey held = c->publicKey(true);
            if (held && AlgOf(held.get()) == algorithm && EVP_PKEY_get_bits(held.get()) == bits) return std::move(c);
        }
        return nullptr;
    }

    // The container of the last request or signing-certificate import of this object, else
    // the first with a signing key. Under m_mu.
    std::unique_ptr<Container> CurrentContainer(const Token& t) {
        ULONG rv;
        if (!m_container.empty()) {
            std::unique_ptr<Container> c = t.OpenContainer(m_container, rv);
            if (c) return c;
        }
        for (auto& c : AllContainers(t))
            if (c->publicKey(true)) return std::move(c);
        return nullptr;
    }

    HRESULT Certificates(std::vector<std::string>& certs) {
        std::lock_guard<std::mutex> g(m_mu);
        Token t;
        HRESULT hr = OpenToken(t, false);
        if (FAILED(hr)) return hr;
        std::vector<std::string> names;
        ULONG rv = t.Containers(names);
        if (rv) return FromSar(rv);
        for (auto& c : AllContainers(t)) {
            for (bool sign : {true, false}) {
                std::string der = c->certificate(sign);
                if (!der.empty()) certs.push_back(der);
            }
        }
        return S_OK;
    }

    std::string m_serial;
    std::string m_container;
};

class CZJCADevEnum : public DispatchObject<IZJCADevEnum> {
public:
    HRESULT STDMETHODCALLTYPE Refresh() override {
        return Guarded("Refresh", [&]() -> HRESULT {
            std::lock_guard<std::mutex> g(m_mu);
            return ReadList();
        });
    }
    HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
        return Guarded("get_Count", [&]() -> HRESULT {
            if (!count) return E_POINTER;
            *count = 0;
            std::lock_guard<std::mutex> g(m_mu);
            HRESULT hr = ReadList();
            if (SUCCEEDED(hr)) *count = static_cast<LONG>(m_serials.size());
            return hr;
        });
    }
    HRESULT STDMETHODCALLTYPE get_Item(LONG index, IZJCADevice* device) override {
        return Guarded("get_Item", [&]() -> HRESULT {
            if (!device) return E_POINTER;
            CZJCADevice* impl = ImplOf<CZJCADevice>(device, IID_ZJCADeviceImpl);
            if (!impl) return E_INVALIDARG;
            std::string serial;
            {
                std::lock_guard<std::mutex> g(m_mu);
                if (index >= 0 && static_cast<size_t>(index) < m_serials.size()) serial = m_serials[static_cast<size_t>(index)];
            }
            if (!serial.empty()) impl->Bind(serial);
            impl->Release();
            return serial.empty() ? kBadIndex : S_OK;
        });
    }

protected:
    const IID& OwnIID() const override { return IID_IZJCADevEnum; }
    const IID& ImplIID() const override { return IID_IZJCADevEnum; }

private:
    HRESULT ReadList() {
        std::vector<std::string> serials;
        ULONG rv = zjca::ListTokens(serials);
        if (rv) return FromSar(rv);
        m_serials = serials;
        return S_OK;
    }
    std::vector<std::string> m_serials;
};

qxcom::ClassFactory<CZJCADevEnum> g_enumFactory(g_counts);
qxcom::ClassFactory<CZJCADevice> g_deviceFactory(g_counts);
qxcom::ClassFactory<CZJCACert> g_certFactory(g_counts);

struct ClassRow {
    const CLSID* clsid;
    const wchar_t* progId;
    IClassFactory* factory;
};
const ClassRow kClasses[] = {
    {&CLSID_ZJCADevEnum, L"ZJCA.UkeyDevEnum", &g_enumFactory},
    {&CLSID_ZJCADevice, L"ZJCA.UkeyDevice", &g_deviceFactory},
    {&CLSID_ZJCACert, L"ZJCA.UkeyCert", &g_certFactory},
};

std::string OwnPath() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&OwnPath), &info) && info.dli_fname) return info.dli_fname;
    return std::string();
}

}  // namespace

ZJCA_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (const ClassRow& row : kClasses)
        if (*row.clsid == clsid) return row.factory->QueryInterface(riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

ZJCA_EXPORT HRESULT DllCanUnloadNow(void) { return g_counts.CanUnloadNow(); }

ZJCA_EXPORT HRESULT DllRegisterServer(void) {
    std::string path = OwnPath();
    if (path.empty()) return SELFREG_E_CLASS;
    for (const ClassRow& row : kClasses) {
        HRESULT hr = QXComRegisterInprocServer(*row.clsid, row.progId, path.c_str(), "Apartment");
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

ZJCA_EXPORT HRESULT DllUnregisterServer(void) {
    for (const ClassRow& row : kClasses) {
        HRESULT hr = QXComUnregisterInprocServer(*row.clsid);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}
