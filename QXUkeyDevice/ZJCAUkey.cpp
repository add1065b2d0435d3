#include "ZJCAUkey.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <json/json.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "CertBackEnds.h"
#include "QXUkey.h"
#include "QXUtils.h"
#include "WinCom.h"
#include "ZJCAUkeyItf.h"
#include "skf_meth.h"

namespace {

// In-process server, in-process handler, local server and remote server.
const DWORD kClassContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
const int kAdminRetryMs = 2000;

VARIANT_BOOL Flag(int v) { return v ? VARIANT_TRUE : VARIANT_FALSE; }

// A BSTR argument for the call's duration (null text: null BSTR).
class Bstr {
public:
    explicit Bstr(const wchar_t* text) : m_b(text ? SysAllocString(text) : nullptr) {}
    ~Bstr() { SysFreeString(m_b); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return m_b; }
    BSTR* out() { return &m_b; }
    std::wstring text() const { return m_b ? std::wstring(m_b, SysStringLen(m_b)) : std::wstring(); }

private:
    BSTR m_b;
};

// ---- the token-administration library ---------------------------------------------------
struct ZJCAAdminLib {
    HMODULE module = nullptr;
    PFN_ZJCA_AdminLib_Init Init = nullptr;
    PFN_ZJCA_AdminLib_GetKeyList GetKeyList = nullptr;
    PFN_ZJCA_AdminLib_InitKey InitKey = nullptr;
    PFN_ZJCA_AdminLib_UnlockKey UnlockKey = nullptr;
    PFN_ZJCA_AdminLib_Release Release = nullptr;
};
ZJCAAdminLib g_adminLib;
// No load was tried yet in this process.
bool g_adminLibNotTried = true;

// 0, or 1 when the library does not load, 2..6 for the first entry point missing. The
// loading layer finds a relative name in the module directory; the process's current
// directory is left alone.
int LoadZJCAAdminLib() {
    ZJCAAdminLib t;
    t.module = WRX_LoadLibrary(std::string("ZJCAKeyAdminDll.dll"));
    if (!t.module) return 1;
    int rv = 0;
    if (!(t.Init = (PFN_ZJCA_AdminLib_Init)GetProcAddress(t.module, "ZJCA_AdminLib_Init")))
        rv = 2;
    else if (!(t.GetKeyList = (PFN_ZJCA_AdminLib_GetKeyList)GetProcAddress(t.module, "ZJCA_AdminLib_GetKeyList")))
        rv = 3;
    else if (!(t.InitKey = (PFN_ZJCA_AdminLib_InitKey)GetProcAddress(t.module, "ZJCA_AdminLib_InitKey")))
        rv = 4;
    else if (!(t.UnlockKey = (PFN_ZJCA_AdminLib_UnlockKey)GetProcAddress(t.module, "ZJCA_AdminLib_UnlockKey")))
        rv = 5;
    else if (!(t.Release = (PFN_ZJCA_AdminLib_Release)GetProcAddress(t.module, "ZJCA_AdminLib_Release")))
        rv = 6;
    if (rv) {
        WRX_FreeLibrary(t.module);
        return rv;
    }
    g_adminLib = t;
    return 0;
}

// The library's own codes pass through; a token-driver code it hands on gets its system code.
void SetAdminError(int code, const char* languageKey) {
    WRX_SetLastError(skf_err_to_qx_err(static_cast<unsigned long>(static_cast<unsigned int>(code)), false),
                     WRX_GetLanguageText(languageKey));
}

const bool g_registered = [] {
    // The unlock library is unloaded with this module.
    QXUpdateBackEnds([](QXCertBackEnds& b) {
        std::function<void()> before = b.onProcessDetach;
        b.onProcessDetach = [before] {
            if (before) before();
            if (g_adminLib.module) WRX_FreeLibrary(g_adminLib.module);
            g_adminLib = ZJCAAdminLib();
        };
    });
    return true;
}();

}  // namespace

CQXUkeyBase* NewZJCAUkey(const wchar_t*, const wchar_t*) {
    std::unique_ptr<CZJCAUkey> obj(new CZJCAUkey);
    if (!obj->Init()) return nullptr;
    return obj.release();
}

CZJCAUkey::CZJCAUkey() = default;

CZJCAUkey::~CZJCAUkey() {
    if (m_ZJCADev) m_ZJCADev->Release();
    if (m_ZJCADevEnum) m_ZJCADevEnum->Release();
}

int CZJCAUkey::Init() {
    if (m_ZJCADev) return 1;
    HRESULT hr = S_OK;
    if (!m_ZJCADevEnum) {
        hr = CoCreateInstance(CLSID_ZJCADevEnum, nullptr, kClassContext, IID_IZJCADevEnum,
                              reinterpret_cast<void**>(&m_ZJCADevEnum));
        if (FAILED(hr) || !m_ZJCADevEnum) {
            m_ZJCADevEnum = nullptr;
            QX_LOG(1, "\"m_ZJCADevEnum.CoCreateInstance:0x%x\"", (unsigned)hr);
            SetUkeyDetailErrorMsg(L"m_ZJCADevEnum.CoCreateInstance:0x%x", (unsigned)hr);
            WRX_SetLastError(QX_ERR_COM_CREATE);
            return 0;
        }
    }
    hr = CoCreateInstance(CLSID_ZJCADevice, nullptr, kClassContext, IID_IZJCADevice,
                          reinterpret_cast<void**>(&m_ZJCADev));
    if (FAILED(hr) || !m_ZJCADev) {
        m_ZJCADev = nullptr;
        QX_LOG(1, "\"m_ZJCADev.CoCreateInstance:0x%x\"", (unsigned)hr);
        SetUkeyDetailErrorMsg(L"m_ZJCADev.CoCreateInstance:0x%x", (unsigned)hr);
        WRX_SetLastError(QX_ERR_COM_CREATE);
        return 0;
    }
    return 1;
}

int CZJCAUkey::GetSerialNumEx(std::wstring* list, const wchar_t* wanted) {
    LONG count = 0;
    HRESULT hr = m_ZJCADevEnum->get_Count(&count);
    if (FAILED(hr)) {
        QX_LOG(1, "\"m_ZJCADevEnum->get_Count error:0x%x\"", (unsigned)hr);
        SetUkeyDetailErrorMsg(L"m_ZJCADevEnum->get_Count error:0x%x", (unsigned)hr);
        WRX_SetLastError(QX_ERR_TOKEN_COUNT);
        return 0;
    }
    const bool searching = wanted && *wanted;
    bool listed = false;
    for (LONG i = 0; i < count; ++i) {
        hr = m_ZJCADevEnum->get_Item(i, m_ZJCADev);
        if (FAILED(hr)) {
            QX_LOG(1, "\"m_ZJCADevEnum->get_Item(%d):0x%x\"", (int)i, (unsigned)hr);
            continue;
        }
        Bstr sn(nullptr);
        hr = m_ZJCADev->get_SN(sn.out());
        if (FAILED(hr)) {
            QX_LOG(1, "\"m_ZJCADev->get_SN:0x%x\"", (unsigned)hr);
            SetUkeyDetailErrorMsg(L"m_ZJCADev->get_SN:0x%x", (unsigned)hr);
            continue;
        }
        m_strCurSN = sn.text();
        if (searching) {
            if (m_strCurSN == wanted) return 1;
        } else {
            if (listed) *list += L";";
            *list += m_strCurSN;
            listed = true;
        }
    }
    if (listed) return 1;
    QX_LOG(1, "\"count:%d, no token%s\"", (int)count, searching ? " with that serial" : "");
    WRX_SetLastError(QX_ERR_NO_TOKEN_SN);
    return 0;
}

int CZJCAUkey::GetSerialNum(int currentOnly, wchar_t* buffer, uint32_t* len) {
    std::wstring text;
    if (currentOnly) {
        if (m_strCurSN.empty()) {
            QX_LOG(1, "\"no current serial\"");
            WRX_SetLastError(QX_ERR_NO_CURRENT_SN);
            return 0;
        }
        text = m_strCurSN;
    } else if (!GetSerialNumEx(&text, nullptr)) {
        return 0;
    }
    return QXUkeyCopyOut(text, buffer, len);
}

int CZJCAUkey::SetCurrentSN(const wchar_t* serial) {
    if (serial && m_strCurSN == serial) return 1;
    return GetSerialNumEx(nullptr, serial);
}

bool CZJCAUkey::NeedCurrentSN() const {
    if (!m_strCurSN.empty()) return true;
    QX_LOG(1, "\"no current serial\"");
    WRX_SetLastError(QX_ERR_NO_CURRENT_SN);
    return false;
}

int CZJCAUkey::GetCert(cert_info_s* list) {
    IZJCACert* cert = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_ZJCACert, nullptr, kClassContext, IID_IZJCACert, reinterpret_cast<void**>(&cert));
    // Only a failure of the step that ran last is reported.
    const char* failedStep = nullptr;
    HRESULT failedHr = S_OK;
    int bRes = 0;
    if (FAILED(hr) || !cert) {
        cert = nullptr;
        failedStep = "zjcaCert.CoCreateInstance";
        failedHr = hr;
    } else {
        LONG count = 0;
        hr = m_ZJCADev->get_CertificateCount(&count);
        if (FAILED(hr)) {
            failedStep = "m_ZJCADev->get_CertificateCount";
            failedHr = hr;
            count = 0;
        } else if (count == 0) {
            QX_LOG(1, "\"no certificate on the token\"");
            cert->Release();
            WRX_SetLastError(QX_ERR_NO_TOKEN_CERT);
            return 0;
        }
        for (LONG i = 0; i < count; ++i) {
            hr = m_ZJCADev->get_Certificate(i, cert);
            if (FAILED(hr)) {
                failedStep = "m_ZJCADev->get_Certificate";
                failedHr = hr;
                continue;
            }
            Bstr b64(nullptr);
            hr = cert->ToString(b64.out());
            if (FAILED(hr)) {
                failedStep = "zjcaCert->ToString";
                failedHr = hr;
                continue;
            }
            QX_CertB64ToCertInfo(WRX_ToMultiByte(b64.text()), QX_GetLastCertInfo(list));
            bRes = 1;
            failedStep = nullptr;
        }
    }
    if (failedStep) {
        QX_LOG(1, "\"%s:%d\"", failedStep, (int)failedHr);
        SetUkeyDetailErrorMsg(L"%s:0x%x", failedStep, (unsigned)failedHr);
        WRX_SetLastError(QX_ERR_TOKEN_CERT_READ);
    } else if (bRes) {
        WRX_SetLastError(0);
    }
    if (cert) cert->Release();
    return bRes;
}

int CZJCAUkey::SetCertInfo(int keyType, int bits, const wchar_t*, int, int) {
    if (!QXUkeyKeySpecFits(keyType, bits)) return 0;
    m_nAlg = keyType;
    m_nBits = bits;
    return 1;
}

int CZJCAUkey::GenCertRequest(const wchar_t* subject, int genKey, wchar_t* buffer, uint32_t* len) {
    if (!NeedCurrentSN()) return 0;
    Bstr sub(subject);
    Bstr req(nullptr);
    HRESULT hr = m_ZJCADev->GenCertRequest(m_nAlg, Flag(genKey), m_nBits, sub.get(), req.out());
    QX_WriteLog(1, L"<%s [%d] - %s> <\"m_ZJCADev->GenCertRequest(%d,%d,%d,%ls):0x%x\">", __FILE__, __LINE__,
                __func__, m_nAlg, genKey ? 1 : 0, m_nBits, subject ? subject : L"", (unsigned)hr);
    if (FAILED(hr)) {
        SetUkeyDetailErrorMsg(L"m_ZJCADev->GenCertRequest(%d,%d,%d,%ls):0x%x", m_nAlg, genKey ? 1 : 0, m_nBits,
                              subject ? subject : L"", (unsigned)hr);
        WRX_SetLastError(QX_ERR_GEN_CSR);
        return 0;
    }
    return QXUkeyCopyOut(req.text(), buffer, len);
}

int CZJCAUkey::ImportCert(int isSignCert, const wchar_t* certB64, const wchar_t* pfxPassword, int) {
    if (!NeedCurrentSN()) return 0;
    Bstr cert(certB64);
    const bool pfx = pfxPassword && *pfxPassword;
    HRESULT hr;
    if (pfx) {
        Bstr pwd(pfxPassword);
        hr = m_ZJCADev->ImportPfxCert(m_nAlg, Flag(isSignCert), cert.get(), pwd.get());
        // The password goes into neither the log nor the detail message.
        OPENSSL_cleanse(pwd.get(), SysStringByteLen(pwd.get()));
    } else {
        hr = m_ZJCADev->ImportCert(m_nAlg, Flag(isSignCert), cert.get());
    }
    int bRes = SUCCEEDED(hr) ? 1 : 0;
    QX_LOG(1, "\"bRes:%d, hr:%d\"", bRes, (int)hr);
    if (!bRes) {
        if (pfx)
            SetUkeyDetailErrorMsg(L"m_ZJCADev->ImportPfxCert(%d,%d,...,...):0x%x", m_nAlg, isSignCert ? 1 : 0,
                                  (unsigned)hr);
        else
            SetUkeyDetailErrorMsg(L"m_ZJCADev->ImportCert(%d,%d,...):0x%x", m_nAlg, isSignCert ? 1 : 0, (unsigned)hr);
        WRX_SetLastError(QX_ERR_IMPORT_CERT);
    }
    return bRes;
}

int CZJCAUkey::ImportDualCert(int keyType, const wchar_t* signCertB64, const wchar_t* encCertB64, const wchar_t* extra) {
    if (!NeedCurrentSN()) return 0;
    Bstr sign(signCertB64), enc(encCertB64), further(extra);
    HRESULT hr = m_ZJCADev->ImportDualCert(keyType, sign.get(), enc.get(), further.get());
    int bRes = SUCCEEDED(hr) ? 1 : 0;
    QX_LOG(1, "\"bRes:%d, hr:%d\"", bRes, (int)hr);
    if (!bRes) {
        SetUkeyDetailErrorMsg(L"m_ZJCADev->ImportDualCert(%d,...,...):0x%x", m_nAlg, (unsigned)hr);
        WRX_SetLastError(QX_ERR_IMPORT_CERT);
    }
    // The escrowed key pair is not kept beyond the call.
    if (further.get()) OPENSSL_cleanse(further.get(), SysStringByteLen(further.get()));
    return bRes;
}

int CZJCAUkey::ImportKeyPair(const wchar_t* encKeyData, const wchar_t* symOid, const wchar_t* encSymKey, const wchar_t*,
                             const wchar_t* extra) {
    if (!NeedCurrentSN()) return 0;
    std::string oid = QXUkeyNarrow(symOid);
    LONG symAlg;
    if (oid == "1.3.14.3.2.7") {
        symAlg = ZJCA_SYM_DES;
    } else if (oid == "1.2.840.113549.3.7") {
        symAlg = ZJCA_SYM_3DES;
    } else if (oid == "1.2.156.10197.1.102") {
        symAlg = ZJCA_SYM_SM1;
    } else if (oid.empty() && m_nAlg == 2) {
        symAlg = ZJCA_SYM_ENVELOPE;
    } else {
        QX_LOG(1, "\"symOid:%s, alg:%d\"", oid.c_str(), m_nAlg);
        WRX_SetLastError(QX_ERR_PARAM);
        return 0;
    }
    Bstr data(encKeyData), symKey(encSymKey), fifth(extra);
    HRESULT hr = m_ZJCADev->ImportKeyPair(m_nAlg, data.get(), symAlg, symKey.get(), fifth.get());
    int bRes = SUCCEEDED(hr) ? 1 : 0;
    QX_LOG(1, "\"bRes:%d, hr:%d\"", bRes, (int)hr);
    if (!bRes) {
        SetUkeyDetailErrorMsg(L"m_ZJCADev->ImportKeyPair(%d,...,%d,...,...):0x%x", m_nAlg, (int)symAlg, (unsigned)hr);
        WRX_SetLastError(QX_ERR_IMPORT_KEYPAIR);
    }
    return bRes;
}

int CZJCAUkey::ClearUkey(const wchar_t*) {
    QX_LOG(4, "not implemented by this token class");
    WRX_SetLastError(QX_UNFULFILLED_FUNC);
    return 0;
}

int CZJCAUkey::DecodeCsr(const wchar_t* csrB64, int, wchar_t* buffer, uint32_t* len) {
    std::string text = QXUkeyNarrow(csrB64);
    std::string der = WRX_Base64Decode(text);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* req = der.empty() ? nullptr : d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    std::string keyBits;
    if (req) {
        const unsigned char* pk = nullptr;
        int pkLen = 0;
        X509_PUBKEY* pub = X509_REQ_get_X509_PUBKEY(req);
        if (pub && X509_PUBKEY_get0_param(nullptr, &pk, &pkLen, nullptr, pub) == 1 && pk && pkLen > 0)
            keyBits.assign(reinterpret_cast<const char*>(pk), static_cast<size_t>(pkLen));
        X509_REQ_free(req);
    }
    int bRes = 1;
    if (keyBits.empty()) {
        QX_LOG(1, "\"not a certificate request\"");
        WRX_SetLastError(QX_ERR_BAD_CSR);
        bRes = 0;
    }
    Json::Value doc(Json::objectValue);
    doc["csrB64"] = text;
    doc["pkB64"] = keyBits.empty() ? std::string() : WRX_Base64Encode(keyBits);
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    std::string json = Json::writeString(w, doc);
    if (!QXUkeyCopyOut(WRX_ToWideChar(json), buffer, len)) return 0;
    return bRes;
}

int CZJCAUkey::uKeyUnlock(const wchar_t* serial, const char*, const char* newPin) {
    if (!serial || !*serial || !newPin || !*newPin) {
        QX_LOG(1, "\"serial or new PIN missing\"");
        WRX_SetLastError(QX_ERR_EMPTY_PARAM);
        return 0;
    }
    if (g_adminLibNotTried) {
        int rv = LoadZJCAAdminLib();
        g_adminLibNotTried = false;
        QX_LOG(1, "\"LoadZJCAAdminLib:%d\"", rv);
    }
    if (!g_adminLib.module) {
        WRX_SetLastError(QX_ERR_TOKEN_LIB_LOAD);
        return 0;
    }
    int r = g_adminLib.Init("");
    if (r) {
        QX_LOG(1, "\"ZJCA_AdminLib_Init:%d\"", r);
        SetAdminError(r, "GLOBAL_LAN_UKEY_INIT_FAILED");
        return 0;
    }
    ZJCAKeyList keys;
    r = g_adminLib.GetKeyList(&keys);
    if (r == 0 && keys.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kAdminRetryMs));
        r = g_adminLib.GetKeyList(&keys);
    }
    if (r) {
        g_adminLib.Release();
        QX_LOG(1, "\"ZJCA_AdminLib_GetKeyList:%d\"", r);
        SetAdminError(r, "GLOBAL_LAN_UKEY_GET_DEV_FAILED");
        return 0;
    }
    const std::string wanted = QXUkeyNarrow(serial);
    const ZJCAKeyRecord* key = nullptr;
    for (const ZJCAKeyRecord& k : keys) {
        if (wanted == std::string(k.serial, strnlen(k.serial, sizeof k.serial))) {
            key = &k;
            break;
        }
    }
    if (!key) {
        g_adminLib.Release();
        QX_LOG(1, "\"tokens:%d, none with that serial\"", (int)keys.size());
        WRX_SetLastError(QX_ERR_NO_TOKEN_SN);
        return 0;
    }
    r = g_adminLib.UnlockKey(key, newPin, "");
    if (r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kAdminRetryMs));
        QX_LOG(1, "\"Sleep 2s UnlockKey retry\"");
        r = g_adminLib.UnlockKey(key, newPin, "");
    }
    g_adminLib.Release();
    if (r) {
        QX_LOG(1, "\"ZJCA_AdminLib_UnlockKey:%d\"", r);
        SetAdminError(r, "GLOBAL_LAN_UKEY_UNLOCK_FAILED");
        return 0;
    }
    return 1;
}
