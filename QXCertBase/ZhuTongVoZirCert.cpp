/*
 * Signs, decrypts, checks PINs and reads certificates and seals for one key by calling a COM
 * component through a single process-wide pointer. GetZhuTongLib creates that pointer under a
 * mutex on first use and hands out counted references, whose wrappers turn failed HRESULTs into
 * exceptions that the certificate object and the registered lambdas catch. A static initialiser
 * enters the factory and the presence, client and key-info functions into the back-end table. Init
 * must succeed before the guarded operations work; signing and decrypting also need a verified
 * PIN, and they pass their bulk data through temporary files.
 */
#include "ZhuTongVoZirCert.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <tinyxml2.h>

#include "CertBackEnds.h"
#include "PKCS7Types.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXUIHelper.h"
#include "QXUtils.h"

namespace {

// In-process server, in-process handler, local server and remote server.
const DWORD kClassContext = 23;
// Decoded length SignData requires of a signature. The check against it comes before a memcpy of
// sizeof(ECCSIGNATUREBLOB) bytes, so the two sizes have to stay in step.
const size_t kSignatureBlobSize = 128;

// One BSTR, freed at the end of its scope; a secret one (a PIN) is overwritten first.
class Bstr {
public:
    Bstr() = default;
    // Takes ownership of b, which must come from the SysAllocString family because Reset frees it
    // with SysFreeString.
    explicit Bstr(BSTR b, bool secret = false) : m_b(b), m_secret(secret) {}
    ~Bstr() { Reset(); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;

    // The caller owns the result. For a secret text the intermediate wide string is overwritten
    // here, since it is a second copy that Reset would not reach.
    static BSTR Alloc(const std::string& utf8, bool secret) {
        std::wstring wide = WRX_Utf8ToWideChar(utf8);
        BSTR b = SysAllocStringLen(wide.data(), (UINT)wide.size());
        if (secret && !wide.empty()) OPENSSL_cleanse(&wide[0], wide.size() * sizeof(wchar_t));
        return b;
    }
    void Reset() {
        if (!m_b) return;
        // The length is stored with the BSTR itself, so the overwriting has to come before
        // SysFreeString.
        if (m_secret) OPENSSL_cleanse(m_b, SysStringByteLen(m_b));
        SysFreeString(m_b);
        m_b = nullptr;
    }
    BSTR Get() const { return m_b; }
    // A null BSTR, which a successful call may leave behind, reads as an empty string. The stored
    // length is used rather than a terminator, so embedded zero characters are kept.
    std::string Utf8() const { return m_b ? WRX_WideCharToUtf8(std::wstring(m_b, SysStringLen(m_b))) : std::string(); }

private:
    BSTR m_b = nullptr;
    bool m_secret = false;
};

// A text argument of a component call.
struct BstrArg : Bstr {
    // The secret flag is needed twice: in Alloc it wipes the temporary wide text, in the base
    // class it wipes the BSTR at the end of its scope.
    explicit BstrArg(const std::string& utf8, bool secret = false) : Bstr(Alloc(utf8, secret), secret) {}
};

// Temporary files of one component call, deleted on every path out of it.
class TempFiles {
public:
    ~TempFiles() {
        for (const std::string& p : m_paths) WRX_DeleteFile(p);
    }
    // A new empty private file ("" when it cannot be made).
    std::string Make() {
        std::string p = WRX_CreateFile("");
        // Only files that were really made are recorded, so the destructor has no empty path to
        // delete.
        if (!p.empty()) m_paths.push_back(p);
        return p;
    }

private:
    std::vector<std::string> m_paths;
};

// func and line are those of the catching function, while __FILE__ is fixed here because all
// callers are in the same source.
void LogComError(const char* func, int line, const _com_error& e) {
    QX_WriteLog(1, "<%s [%d] - %s> <COM error 0x%08X: %s>", __FILE__, line, func, (unsigned)e.Error(),
                e.ErrorMessage());
}

// ---- the process-wide component pointer ------------------------------------------------
struct ZhuTongLib {
    // Not recursive: code that already holds it must call CreateInstanceLocked, as
    // CreateMulTiCAVerifyInstance would lock it a second time.
    std::mutex lock;
    // Counts as one reference owned by this object. Each IMulTiCAVerifyPtr given out adds its own,
    // so replacing p does not invalidate references still in use elsewhere.
    IMulTiCAVerify* p = nullptr;
    ~ZhuTongLib() {
        if (p) p->Release();
        p = nullptr;
    }
};
ZhuTongLib g_zhuTongLib;

// With g_zhuTongLib.lock held.
HRESULT CreateInstanceLocked() {
    ZhuTongLib& lib = g_zhuTongLib;
    // The old pointer goes first, so p is null after any failure below and a later GetZhuTongLib
    // tries again.
    if (lib.p) {
        lib.p->Release();
        lib.p = nullptr;
    }
    IUnknown* unknown = nullptr;
    // The object is requested as IUnknown because OleRun has to bring it into the running state
    // before its real interface is queried.
    HRESULT hr = CoCreateInstance(CLSID_MulTiCAVerify, nullptr, kClassContext, IID_IUnknown,
                                  reinterpret_cast<void**>(&unknown));
    if (FAILED(hr)) return hr;
    // Success without an object becomes a failure code, so callers that test only the HRESULT do
    // not go on with a null pointer.
    if (!unknown) return E_UNEXPECTED;
    hr = OleRun(unknown);
    if (SUCCEEDED(hr)) {
        IMulTiCAVerify* itf = nullptr;
        hr = unknown->QueryInterface(IID_IMulTiCAVerify, reinterpret_cast<void**>(&itf));
        if (SUCCEEDED(hr) && itf)
            lib.p = itf;
        else if (SUCCEEDED(hr))
            hr = E_NOINTERFACE;
    }
    // Drops only the creation reference. QueryInterface added one for lib.p, which keeps the
    // object alive; if the query failed, this lets the object go.
    unknown->Release();
    return hr;
}

// Millimetres (a whole number) to pixels at 96 dpi, halves away from zero.
int MmToPixels(const char* text) {
    // Reading stops at the first character that is not a digit, so "12.7" counts as 12, and a text
    // with no leading number gives 0.
    long mm = strtol(text, nullptr, 10);
    // For example 40 mm is 40 * 96 / 25.4 = 151.18, which becomes 151 pixels; 30 mm is 113.39 and
    // becomes 113.
    double px = (double)(float)mm * 96.0 / 25.4;
    // Limits the value before the cast, since a double outside the range of int cannot be
    // converted. 600000000 mm would be about 2.27 billion pixels and yields INT_MAX.
    if (px >= (double)INT_MAX) return INT_MAX;
    if (px <= (double)INT_MIN) return INT_MIN;
    return (int)std::lround(px);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The interface reference
// ---------------------------------------------------------------------------------------
IMulTiCAVerify* IMulTiCAVerifyPtr::Checked() const {
    // _com_issue_error throws, so the wrappers can call through the result without a test of their
    // own.
    if (!m_p) _com_issue_error(E_POINTER);
    return m_p;
}

// Uses m_p of the enclosing method. The out text is freed before the throw because the caller
// never receives it then; SysFreeString accepts null. Only negative codes count as failure, so
// S_FALSE passes. The do-while makes the macro a single statement.
#define ZT_RAISE_ON_FAILURE(hr, out)                                \
    do {                                                            \
        if (FAILED(hr)) {                                           \
            SysFreeString(out);                                     \
            _com_issue_errorex((hr), m_p, IID_IMulTiCAVerify);      \
        }                                                           \
    } while (0)

// May return null on success. Callers put the result straight into a Bstr, which frees it and
// reads null as empty text.
BSTR IMulTiCAVerifyPtr::GetStringProperty() const {
    BSTR out = nullptr;
    HRESULT hr = Checked()->GetStringProperty(&out);
    ZT_RAISE_ON_FAILURE(hr, out);
    return out;
}

BSTR IMulTiCAVerifyPtr::GetKeySN(BSTR keyIndex) const {
    BSTR out = nullptr;
    HRESULT hr = Checked()->GetKeySN(keyIndex, &out);
    ZT_RAISE_ON_FAILURE(hr, out);
    return out;
}

BSTR IMulTiCAVerifyPtr::GetCert(VARIANT_BOOL signing, BSTR keyIndex) const {
    BSTR out = nullptr;
    HRESULT hr = Checked()->GetCert(signing, keyIndex, &out);
    ZT_RAISE_ON_FAILURE(hr, out);
    return out;
}

BSTR IMulTiCAVerifyPtr::SignFile(BSTR dataFile, BSTR keyIndex, BSTR pin) const {
    BSTR out = nullptr;
    HRESULT hr = Checked()->SignFile(dataFile, keyIndex, pin, &out);
    ZT_RAISE_ON_FAILURE(hr, out);
    return out;
}

BSTR IMulTiCAVerifyPtr::GetSealXml(BSTR keyIndex) const {
    BSTR out = nullptr;
    HRESULT hr = Checked()->GetSealXml(keyIndex, &out);
    ZT_RAISE_ON_FAILURE(hr, out);
    return out;
}

// Two kinds of failure are kept apart: a negative HRESULT throws, while a refusal by the component
// comes back as VARIANT_FALSE. Compare the result with VARIANT_FALSE, since VARIANT_TRUE is -1 and
// not 1.
VARIANT_BOOL IMulTiCAVerifyPtr::DecryptFile(BSTR outFile, BSTR inFile, BSTR encKeyB64, BSTR keyIndex,
                                            BSTR pin) const {
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = Checked()->DecryptFile(outFile, inFile, encKeyB64, keyIndex, pin, &ok);
    if (FAILED(hr)) _com_issue_errorex(hr, m_p, IID_IMulTiCAVerify);
    return ok;
}

// retryCount is handed to the component as it stands, so the caller must pass a valid address and
// set a starting value.
VARIANT_BOOL IMulTiCAVerifyPtr::VerifyPin(BSTR pin, LONG* retryCount, BSTR keyIndex) const {
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = Checked()->VerifyPin(pin, retryCount, keyIndex, &ok);
    if (FAILED(hr)) _com_issue_errorex(hr, m_p, IID_IMulTiCAVerify);
    return ok;
}

VARIANT_BOOL IMulTiCAVerifyPtr::AssignClient(BSTR clientCode) const {
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = Checked()->AssignClient(clientCode, &ok);
    if (FAILED(hr)) _com_issue_errorex(hr, m_p, IID_IMulTiCAVerify);
    return ok;
}

#undef ZT_RAISE_ON_FAILURE

// Does not initialise COM itself, unlike GetZhuTongLib, so the calling thread must have done so
// already. References handed out earlier keep the previous object alive.
HRESULT CreateMulTiCAVerifyInstance() {
    std::lock_guard<std::mutex> guard(g_zhuTongLib.lock);
    return CreateInstanceLocked();
}

// The lock is held until the returned reference has been counted, so CreateMulTiCAVerifyInstance
// on another thread cannot release the pointer between the read and the AddRef.
IMulTiCAVerifyPtr GetZhuTongLib() {
    // One thread at a time makes the pointer; later callers share it.
    std::lock_guard<std::mutex> guard(g_zhuTongLib.lock);
    ZhuTongLib& lib = g_zhuTongLib;
    if (!lib.p) {
        // There is no matching CoUninitialize on success, because the stored pointer needs COM to
        // stay initialised after this function returns.
        CoInitialize(nullptr);
        HRESULT hr = CreateInstanceLocked();
        if (FAILED(hr) || !lib.p) {
            QX_LOG(4, "ZhuTong.MulTiCAVerify找不到或未注册:%d, %d", (int)hr, (int)GetLastError());
            if (lib.p) lib.p->Release();
            lib.p = nullptr;
            CoUninitialize();
            return IMulTiCAVerifyPtr();
        }
    }
    // The constructor adds a reference by default, so the caller's copy can be released without
    // touching the one held in lib.p.
    return IMulTiCAVerifyPtr(lib.p);
}

// ---------------------------------------------------------------------------------------
// The back-end entries of the manager
// ---------------------------------------------------------------------------------------
namespace {

// The value is of no interest; initialising it runs the registration during static initialisation.
// Each slot is filled only while empty, so an entry set earlier by other code wins.
const bool g_backEndsRegistered = [] {
    QXUpdateBackEnds([](QXCertBackEnds& b) {
        // Asking for presence is not a passive test: it creates the component if that has not
        // happened yet.
        if (!b.zhuTongPresent) b.zhuTongPresent = [] { return (bool)GetZhuTongLib(); };
        if (!b.zhuTongAssignClient)
            b.zhuTongAssignClient = [](const std::string& clientCode) {
                try {
                    BstrArg code(clientCode);
                    // No null test is needed: a missing component makes Checked throw E_POINTER,
                    // which the handler below logs and turns into false.
                    return GetZhuTongLib().AssignClient(code.Get()) != VARIANT_FALSE;
                } catch (const _com_error& e) {
                    LogComError(__func__, __LINE__, e);
                } catch (...) {
                    QX_LOG(1, "exception");
                }
                return false;
            };
        if (!b.zhuTongKeyInfo)
            b.zhuTongKeyInfo = [](std::string& keyInfoUtf8) -> int {
                // Cleared before anything can fail, so the caller never sees old text next to an
                // error code.
                keyInfoUtf8.clear();
                IMulTiCAVerifyPtr lib = GetZhuTongLib();
                if (!lib) return QX_ERR_NOT_INIT;
                try {
                    Bstr info(lib.GetStringProperty());
                    // An empty property text still counts as success; only a missing component or
                    // an exception gives QX_ERR_NOT_INIT.
                    keyInfoUtf8 = info.Utf8();
                    return 0;
                } catch (const _com_error& e) {
                    LogComError(__func__, __LINE__, e);
                } catch (...) {
                    QX_LOG(1, "exception");
                }
                return QX_ERR_NOT_INIT;
            };
        if (!b.createZhuTongCert)
            b.createZhuTongCert = [](const std::string& index) -> QXCertBase* {
                // The caller owns the object, which holds just the key index at this point; Init
                // has to be called before its guarded operations work.
                return new CZhuTongVoZirCert(index);
            };
    });
    return true;
}();

}  // namespace

// ---------------------------------------------------------------------------------------
// CZhuTongVoZirCert
// ---------------------------------------------------------------------------------------
CZhuTongVoZirCert::CZhuTongVoZirCert(const std::string& index) : m_index(index) {
    m_CertDriveType = QX_DRIVE_ZHUTONG;
    m_IsVerifyPin = false;
}

CZhuTongVoZirCert::~CZhuTongVoZirCert() { ClearPin(); }

// func and line come from the caller, so the log names the refused operation. A missing Init is
// reported ahead of a missing device.
int CZhuTongVoZirCert::StatusGuard(const char* func, int line) const {
    if (!m_isInit) {
        QX_WriteLog(2, "File:%s,Line:%d,Function:%s", __FILE__, line, func);
        return QX_ERR_NOT_INIT;
    }
    if (m_Status == QX_CERT_STATUS_GONE) {
        QX_WriteLog(2, "File:%s,Line:%d,Function:%s", __FILE__, line, func);
        return QX_ERR_CERT_NOT_PRESENT;
    }
    return 0;
}

int CZhuTongVoZirCert::UnsupportedOp(const char* func, int line) const {
    int lRes = QX_ERR_FUNC_MISSING;
    QX_WriteLog(1, "<%s [%d] - %s> <lRes:%d>", __FILE__, line, func, lRes);
    return lRes;
}

// A verified PIN skips the dialog only while caching is on; with m_IsUseCachePin at 0 the user is
// asked on each call.
int CZhuTongVoZirCert::EnsurePin() {
    if (!m_IsVerifyPin || m_IsUseCachePin == 0) {
        int lRes = QXUIHelper::PinDlg(this, 0);
        if (lRes != 0) {
            QX_LOG(1, "PinDlg lRes:%d", lRes);
            return lRes;
        }
    }
    // A dialog that returns 0 is not proof enough: the flag, which VerifyPin sets on success,
    // decides.
    if (!m_IsVerifyPin) {
        QX_LOG(1, "lRes:%d", (int)QX_ERR_PIN_NOT_VERIFIED);
        return QX_ERR_PIN_NOT_VERIFIED;
    }
    return 0;
}

// QX_ERR_NO_DRIVER is the preset result and covers a missing component, an empty key serial number
// and any exception. m_isInit is set only once a signing certificate is there.
int CZhuTongVoZirCert::Init() {
    int lRes = QX_ERR_NO_DRIVER;
    IMulTiCAVerifyPtr lib = GetZhuTongLib();
    if (!lib) {
        QX_LOG(1, "lRes:%d", lRes);
        return lRes;
    }
    try {
        BstrArg index(m_index);
        Bstr serial(lib.GetKeySN(index.Get()));
        std::string ukeySN = serial.Utf8();
        if (ukeySN.empty()) {
            QX_LOG(4, "m_index:%s", m_index.c_str());
            return lRes;
        }
        // The code is passed on unchanged because UpdateDevice treats QX_ERR_TOKEN_SN_DIFFERS
        // unlike other failures.
        int snRes = CertInfoBase::SetUkeySN(ukeySN);
        if (snRes != 0) {
            QX_LOG(1, "lRes:%d", snRes);
            return snRes;
        }
        // Pass 0 fetches the signing certificate and pass 1 the encryption certificate. An empty
        // answer skips to the next pass, while a certificate that SetCertB64 refuses ends the
        // loop.
        for (int j = 0; j < 2; ++j) {
            Bstr cert(lib.GetCert(j == 0 ? VARIANT_TRUE : VARIANT_FALSE, index.Get()));
            std::string certB64 = cert.Utf8();
            if (certB64.empty()) {
                QX_LOG(1, "GetZhuTongLib()->GetCert error, j:%d", j);
                continue;
            }
            int setRes = CertInfoBase::SetCertB64(certB64, j == 0);
            if (setRes != 0) {
                QX_LOG(4, "lRes:%d", setRes);
                break;
            }
        }
    } catch (const _com_error& e) {
        LogComError(__func__, __LINE__, e);
        QX_LOG(1, "lRes:%d", lRes);
        return lRes;
    } catch (...) {
        QX_LOG(1, "exception");
        QX_LOG(1, "lRes:%d", lRes);
        return lRes;
    }
    // The outcome rests on the signing certificate alone, not on setRes, so a refused encryption
    // certificate does not make Init fail.
    if (m_SignCertB64.empty()) {
        lRes = QX_ERR_NO_SIGN_CERT;
    } else {
        lRes = 0;
        m_isInit = true;
        // Signing works without an encryption certificate, but PriKeyDecrypt then finds no
        // matching recipient and returns QX_ERR_DECRYPT.
        if (m_EncCertB64.empty()) QX_LOG(1, "Have no encrypt cert!");
    }
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

// Like the getters after it, leaves the output untouched on any error, so callers must look at the
// result code first.
int CZhuTongVoZirCert::GetCertSN(std::string& certSN) {
    int lRes = StatusGuard(__func__, __LINE__);
    if (lRes != 0) return lRes;
    if (m_CertSN.empty()) return QX_ERR_NOT_FOUND;
    certSN = m_CertSN;
    QX_LOG(1, "\"m_CertSN\":%s", certSN.c_str());
    return 0;
}

int CZhuTongVoZirCert::GetSignCert(std::string& signCertB64) {
    int lRes = StatusGuard(__func__, __LINE__);
    if (lRes != 0) return lRes;
    if (m_SignCertB64.empty()) return QX_ERR_NOT_FOUND;
    signCertB64 = m_SignCertB64;
    QX_LOG(1, "\"m_SignCertB64\":%s", signCertB64.c_str());
    return 0;
}

int CZhuTongVoZirCert::GetEncryptCert(std::string& encCertB64) {
    int lRes = StatusGuard(__func__, __LINE__);
    if (lRes != 0) return lRes;
    if (m_EncCertB64.empty()) return QX_ERR_NOT_FOUND;
    encCertB64 = m_EncCertB64;
    QX_LOG(1, "\"m_EncCertB64\":%s", encCertB64.c_str());
    return 0;
}

int CZhuTongVoZirCert::GetUkeySerialNum(std::string& ukeySN) {
    int lRes = StatusGuard(__func__, __LINE__);
    if (lRes != 0) return lRes;
    if (m_UkeySN.empty()) return QX_ERR_NOT_FOUND;
    ukeySN = m_UkeySN;
    QX_LOG(1, "\"m_UkeySN\":%s", ukeySN.c_str());
    return 0;
}

// Answers with the key index rather than a library name, and needs neither Init nor a present
// device.
int CZhuTongVoZirCert::GetDllName(std::string& dllName) {
    if (m_index.empty()) return QX_ERR_NOT_FOUND;
    dllName = m_index;
    QX_LOG(1, "\"m_index\":%s", m_index.c_str());
    return 0;
}

// An empty PIN is rejected before any state changes, so an earlier verification survives it. Any
// other attempt replaces the earlier state, even when it fails.
int CZhuTongVoZirCert::VerifyPin(const std::string& pin, ULONG* retryNum) {
    ULONG localRetry = 0;
    // From here on retryNum can be written without a test. The preset count stays when the
    // component is not reached or its call throws.
    if (!retryNum) retryNum = &localRetry;
    *retryNum = 65535;
    if (pin.empty()) {
        QX_LOG(2, "QX_PARAM_IS_EMPTY");
        return QX_ERR_EMPTY_PARAM;
    }
    // The old PIN is dropped before the new one is tried, so a wrong PIN cannot leave the previous
    // one in the cache.
    ClearPin();
    int lRes = StatusGuard(__func__, __LINE__);
    if (lRes == 0) {
        lRes = QX_ERR_PIN_VERIFY;
        try {
            LONG retry = (LONG)*retryNum;
            BstrArg pinArg(pin, true);
            BstrArg index(m_index);
            if (GetZhuTongLib().VerifyPin(pinArg.Get(), &retry, index.Get()) != VARIANT_FALSE) {
                SetPin(pin);
                lRes = 0;
            }
            // A negative count is ignored, because as a ULONG -1 would read as 4294967295 tries
            // left.
            if (retry >= 0) *retryNum = (ULONG)retry;
        } catch (const _com_error& e) {
            LogComError(__func__, __LINE__, e);
        } catch (...) {
            QX_LOG(1, "exception");
        }
    }
    // Set on failure too, so a wrong PIN after a right one makes EnsurePin ask again.
    m_IsVerifyPin = lRes == 0;
    QX_LOG(1, "lRes:%d, retryNum:%d", lRes, (int)*retryNum);
    return lRes;
}

int CZhuTongVoZirCert::VerifyPinByDlg(ULONG* retryNum) { return QXPinDialog(this, 0, retryNum, 1); }

int CZhuTongVoZirCert::ChangePinByDlg(ULONG* retryNum) { return QXPinDialog(this, 1, retryNum, 1); }

int CZhuTongVoZirCert::VortaExpandByDlg(ULONG* retryNum) { return QXExpandDialog(this, retryNum, 1); }

// The checks that need no user come first: certificate validity, data, sign type and device state.
// The PIN dialog opens only when the request can go ahead.
int CZhuTongVoZirCert::SignData(const std::string& data, int signType, const std::string&,
                                std::string& signatureB64) {
    if (!QXCertTools::CheckSignCertValid(m_SignCertB64)) {
        QX_LOG(1, "lRes:%d", (int)QX_ERR_CERT_TIME);
        return QX_ERR_CERT_TIME;
    }
    if (data.empty()) {
        QX_LOG(2, "QX_PARAM_IS_EMPTY");
        return QX_ERR_EMPTY_PARAM;
    }
    QX_LOG(1, "type:%d", signType);
    if (signType != QX_SIGN_RAW) {
        QX_LOG(1, "lRes:%d", (int)QX_ERR_SIGN_TYPE);
        return QX_ERR_SIGN_TYPE;
    }
    int lRes = StatusGuard(__func__, __LINE__);
    if (lRes != 0) return lRes;
    lRes = EnsurePin();
    if (lRes != 0) return lRes;

    // Declared outside the try block so that the file outlives the component call and is removed
    // on each return below.
    TempFiles files;
    std::string dataFile = files.Make();
    // The component reads Base64 text from the file, not the raw bytes: the data "abc" is written
    // as "YWJj".
    std::string originalB64 = WRX_Base64Encode(data);
    if (dataFile.empty() || !WRX_WriteAll(dataFile, originalB64)) {
        QX_LOG(1, "lRes:%d", (int)QX_ERR_TEMP_FILE);
        return QX_ERR_TEMP_FILE;
    }
    QX_LOG(1, "originalB64:%s", WRX_LogExcerpt(originalB64).c_str());

    std::string answer;
    try {
        std::string pin = GetPin();
        BstrArg pinArg(pin, true);
        // The plain copy is wiped once the BSTR exists; pinArg overwrites its own copy when the
        // block ends.
        QXWipeString(pin);
        BstrArg file(dataFile);
        BstrArg index(m_index);
        Bstr signature(GetZhuTongLib().SignFile(file.Get(), index.Get(), pinArg.Get()));
        answer = signature.Utf8();
    } catch (const _com_error& e) {
        LogComError(__func__, __LINE__, e);
        answer.clear();
    } catch (...) {
        QX_LOG(1, "exception");
        answer.clear();
    }
    std::string blob = answer.empty() ? std::string() : WRX_Base64Decode(answer);
    // The decoded answer must match the blob size exactly, so a bare 64-byte r and s pair is
    // refused. Without this the memcpy below could read past the end of a short answer.
    if (answer.empty() || blob.size() != kSignatureBlobSize) {
        if (!answer.empty()) QX_LOG(4, "SignatureFile: %s", WRX_LogExcerpt(answer).c_str());
        lRes = QX_ERR_SIGNATURE_EMPTY;
        QX_LOG(1, "lRes:%d, signatureB64:%s", lRes, "");
        return lRes;
    }
    ECCSIGNATUREBLOB sig;
    memcpy(&sig, blob.data(), sizeof sig);
    lRes = QXCertTools::ECCSignature2Str(sig, false, true, signatureB64);
    QX_LOG(1, "lRes:%d, signatureB64:%s", lRes, WRX_LogExcerpt(signatureB64).c_str());
    return lRes;
}

int CZhuTongVoZirCert::PriKeyDecrypt(const std::string& envelopeB64, std::string& plain) {
    if (envelopeB64.empty()) {
        QX_LOG(2, "QX_PARAM_IS_EMPTY");
        return QX_ERR_EMPTY_PARAM;
    }
    int lRes = StatusGuard(__func__, __LINE__);
    if (lRes != 0) return lRes;
    QX_LOG(1, "encryptResB64:%s", WRX_LogExcerpt(envelopeB64).c_str());
    // From here each failure leaves plain empty; the two earlier returns leave the caller's text
    // as it was.
    plain.clear();

    PKCS7EnvelopedInfo info;
    lRes = QXCertTools::DecodePKCS7Enveloped(envelopeB64, info);
    if (lRes != 0) {
        QX_LOG(1, "lRes:%d", lRes);
        return lRes;
    }
    // Recipients are looked up by the serial number of the encryption certificate. Without that
    // certificate the search is skipped and counts as no match.
    std::string encSN = m_EncCertB64.empty() ? std::string() : QXCertTools::GetCertInfo(m_EncCertB64, QX_CERT_SERIAL);
    auto recip = encSN.empty() ? info.recipMap.end() : info.recipMap.find(encSN);
    if (recip == info.recipMap.end()) {
        lRes = QX_ERR_DECRYPT;
        QX_LOG(1, "encCertSN:%s not a recipient, lRes:%d", encSN.c_str(), lRes);
        return lRes;
    }
    // The component's decryption takes no IV: it opens SM4-ECB content only. CBC content
    // would come back as wrong plain text whenever its padding happens to check out.
    if (!info.iv.empty()) {
        lRes = QX_ERR_DECRYPT;
        QX_LOG(1, "symOid:%s with an IV cannot be opened by the component, lRes:%d", info.symOid.c_str(), lRes);
        return lRes;
    }
    // Asked for only after the envelope has proved to be addressed to this key and of a kind the
    // component opens, so a hopeless envelope brings up no dialog.
    lRes = EnsurePin();
    if (lRes != 0) return lRes;

    TempFiles files;
    // The output file is made in advance so that TempFiles knows its path and deletes the
    // decrypted content after it has been read.
    std::string outFile = files.Make();
    std::string inFile = files.Make();
    if (outFile.empty() || inFile.empty() || !WRX_WriteAll(inFile, info.cipherText)) {
        QX_LOG(1, "lRes:%d", (int)QX_ERR_TEMP_FILE);
        return QX_ERR_TEMP_FILE;
    }
    lRes = QX_ERR_DECRYPT;
    try {
        std::string pin = GetPin();
        BstrArg pinArg(pin, true);
        QXWipeString(pin);
        // The encrypted content key travels as Base64 text in an argument, while the cipher text
        // was written to its file as raw bytes.
        BstrArg out(outFile), in(inFile), key(WRX_Base64Encode(recip->second)), index(m_index);
        // VARIANT_FALSE throws nothing: lRes keeps QX_ERR_DECRYPT and plain stays empty.
        if (GetZhuTongLib().DecryptFile(out.Get(), in.Get(), key.Get(), index.Get(), pinArg.Get()) != VARIANT_FALSE) {
            plain = WRX_ReadAll(outFile);
            lRes = 0;
        }
    } catch (const _com_error& e) {
        LogComError(__func__, __LINE__, e);
    } catch (...) {
        QX_LOG(1, "exception");
    }
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

// The key-file, unlock and change-PIN operations that follow answer QX_ERR_FUNC_MISSING without
// contacting the component.
int CZhuTongVoZirCert::EnumUkeyFile(std::vector<std::string>&) { return UnsupportedOp(__func__, __LINE__); }
int CZhuTongVoZirCert::SetUkeyFile(const std::string&, const std::string&, int) {
    return UnsupportedOp(__func__, __LINE__);
}
int CZhuTongVoZirCert::GetUkeyFile(const std::string&, std::string&) { return UnsupportedOp(__func__, __LINE__); }
int CZhuTongVoZirCert::DeleteUkeyFile(const std::string&) { return UnsupportedOp(__func__, __LINE__); }
int CZhuTongVoZirCert::UkeyUnlock(const std::string&, const std::string&, ULONG*) {
    return UnsupportedOp(__func__, __LINE__);
}
int CZhuTongVoZirCert::UkeyChangePin(const std::string&, const std::string&, ULONG*) {
    return UnsupportedOp(__func__, __LINE__);
}

int CZhuTongVoZirCert::UpdateDevice(const std::string& devInfo, QXCertDriveType) {
    QX_LOG(1, "devInf:%s", devInfo.c_str());
    // The new index must be stored before Init, which looks up the serial number and certificates
    // with it.
    if (!devInfo.empty()) m_index = devInfo;
    int lRes = Init();
    // A differing serial number still means a device is plugged in, so it counts as present. Other
    // failures mark it as gone, and StatusGuard then refuses operations until a later update
    // succeeds.
    SetStatus(lRes != 0 && lRes != QX_ERR_TOKEN_SN_DIFFERS ? QX_CERT_STATUS_GONE : QX_CERT_STATUS_PRESENT);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int CZhuTongVoZirCert::GetSeal(const std::string&, long, std::string& sealListJson) {
    int lRes = StatusGuard(__func__, __LINE__);
    if (lRes != 0) return lRes;
    std::vector<_seal_Info_s> seals;
    try {
        BstrArg index(m_index);
        Bstr xml(GetZhuTongLib().GetSealXml(index.Get()));
        lRes = ParseSealListXml(xml.Utf8(), seals);
    } catch (const _com_error& e) {
        LogComError(__func__, __LINE__, e);
        lRes = QX_ERR_SEAL_XML;
    } catch (...) {
        QX_LOG(1, "exception");
        lRes = QX_ERR_SEAL_XML;
    }
    // Stored on failure as well, so after an error it holds the seals read before the faulty one,
    // or none.
    m_SealInfoVec = seals;

    Json::Value result;
    // On failure no list is built, yet sealListJson is still overwritten, with the serialised null
    // value.
    if (lRes == 0) {
        // Read once, since all seals of the key are tied to the same signing certificate.
        std::string certSN = QXCertTools::GetCertInfo(m_SignCertB64, QX_CERT_SERIAL);
        for (Json::ArrayIndex i = 0; i < (Json::ArrayIndex)seals.size(); ++i) {
            const _seal_Info_s& s = seals[i];
            Json::Value seal(Json::objectValue);
            Json::Value& header = seal["Header"];
            header["ID"] = "ES";
            header["version"] = "3001";
            header["Vid"] = "Zelmora";
            header["length"] = "0";
            Json::Value& info = seal["SealInfo"];
            info["esID"] = "EE6DB54D-BCC0A-489A-9EE4-7F4C2A7E8595";
            Json::Value& picture = info["PictrueInfo"];
            picture["type"] = "PNG";
            picture["data"] = s.imageData;
            // Width and height are already pixels here, converted by ParseSealListXml.
            picture["width"] = s.width;
            picture["height"] = s.height;
            Json::Value& property = info["PropertyInfo"];
            property["type"] = "3";
            property["name"] = s.name;
            property["cert"] = certSN;
            property["createDate"] = "";
            property["validStart"] = "";
            property["validEnd"] = "";
            Json::Value& sign = seal["SignInfo"];
            sign["cert"] = "";
            sign["signatureAlgorithm"] = "";
            sign["signData"] = "0";
            sign["signDate"] = "0";
            // Indexing the null member with a number turns it into an array that grows with i.
            // With no seals the member would not exist, but the parser reports an empty list as an
            // error.
            result["SealList"][i] = seal;
        }
    }
    sealListJson = WRX_JsonWrite(result);
    QX_LOG(1, "lRes: %d", lRes);
    return lRes;
}

int CZhuTongVoZirCert::ParseSealListXml(const std::string& xml, std::vector<_seal_Info_s>& seals) {
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    doc.Parse(xml.c_str(), xml.size());
    // An empty or malformed text sets the document's error state and ends here. The name of the
    // root element is not checked.
    const tinyxml2::XMLElement* root = doc.Error() ? nullptr : doc.FirstChildElement();
    if (!root) {
        QX_LOG(1, "no seal list element");
        return QX_ERR_SEAL_XML;
    }
    // Counts the seals of this call only, because the caller's vector may already hold others and
    // its size would not tell.
    size_t added = 0;
    for (const tinyxml2::XMLElement* seal = root->FirstChildElement("Seal"); seal;
         seal = seal->NextSiblingElement("Seal")) {
        // Makes a missing element, one without text and one with empty text look alike, so a
        // single null test covers them all.
        auto text = [seal](const char* name) -> const char* {
            const tinyxml2::XMLElement* e = seal->FirstChildElement(name);
            const char* t = e ? e->GetText() : nullptr;
            return t && *t ? t : nullptr;
        };
        const char* data = text("Data");
        const char* width = text("Width");
        // The tag is matched exactly as spelled; with any other spelling here, seals in this
        // format would be rejected for lacking a height.
        const char* height = text("Heigth");
        if (!data || !width || !height) {
            QX_LOG(1, "seal %d lacks Data, Width or Heigth", (int)added);
            return QX_ERR_SEAL_XML;
        }
        _seal_Info_s record;
        // The name is optional: a seal without one is kept, unlike a seal without data or a size.
        if (const char* name = text("Name")) record.name = name;
        record.imageData = data;
        record.width = MmToPixels(width);
        record.height = MmToPixels(height);
        seals.push_back(record);
        ++added;
    }
    return added > 0 ? 0 : (int)QX_ERR_SEAL_XML;
}
