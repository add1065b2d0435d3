#include "CFCAUkey.h"

#include <cstring>
#include <memory>

#include <openssl/crypto.h>

#include "PKCS11Method.h"
#include "QXUkey.h"
#include "QXUtils.h"
#include "WinCrypt.h"

namespace {

const char kP11Library[] = "ShuttleCsp11_3003.dll";
const char kCSPNameA[] = "EnterSafe ePass3003 CSP v1.0";
const CK_FLAGS kRwSession = CKF_SERIAL_SESSION | CKF_RW_SESSION;
const size_t kSerialLen = 16;   // CK_TOKEN_INFO.serialNumber

std::string TokenSerial(const CK_TOKEN_INFO& info) {
    return std::string(reinterpret_cast<const char*>(info.serialNumber), kSerialLen);
}

// The system's message text of a number, "" when it has none.
std::string SystemMessage(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring msg = n && text ? std::wstring(text, n) : std::wstring();
    if (text) LocalFree(text);
    while (!msg.empty() && (msg.back() == L'\n' || msg.back() == L'\r' || msg.back() == L' ')) msg.pop_back();
    return WRX_WideCharToUtf8(msg);
}

// A PKCS#11 answer as the last error: its system code, with the system's message text of
// the number when there is one.
void ReportP11(CK_RV rv, bool login = false) {
    long code = login && rv == CKR_PIN_INCORRECT ? (long)QX_ERR_SO_PIN_INCORRECT : (long)p11_err_to_qx_err(rv);
    std::string text = SystemMessage(static_cast<DWORD>(rv));
    QX_LOG(1, "\"rv:0x%lx, code:%ld\"", (unsigned long)rv, code);
    if (text.empty())
        WRX_SetLastError(code);
    else
        WRX_SetLastError(code, text);
}

void LogException(const char* file, int line, const char* function) {
    QX_WriteLog(2, "File:%s,Line:%d,Function:%s", file, line, function);
}

void NotImplemented() {
    QX_LOG(4, "not implemented by this token class");
    WRX_SetLastError(QX_UNFULFILLED_FUNC);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// PKCS#11 table
// ---------------------------------------------------------------------------------------
int CFCAP11Functions::Load() {
    if (module) return 0;
    HMODULE m = WRX_LoadLibrary(std::string(kP11Library));
    if (!m) return 1;
    CFCAP11Functions t;
    t.module = m;
    struct Entry {
        const char* name;
        void** slot;
    };
    const Entry entries[] = {
        {"C_Initialize", reinterpret_cast<void**>(&t.C_Initialize)},
        {"C_GetSlotList", reinterpret_cast<void**>(&t.C_GetSlotList)},
        {"C_GetTokenInfo", reinterpret_cast<void**>(&t.C_GetTokenInfo)},
        {"C_OpenSession", reinterpret_cast<void**>(&t.C_OpenSession)},
        {"C_CloseSession", reinterpret_cast<void**>(&t.C_CloseSession)},
        {"C_FindObjectsInit", reinterpret_cast<void**>(&t.C_FindObjectsInit)},
        {"C_FindObjects", reinterpret_cast<void**>(&t.C_FindObjects)},
        {"C_DestroyObject", reinterpret_cast<void**>(&t.C_DestroyObject)},
        {"C_CreateObject", reinterpret_cast<void**>(&t.C_CreateObject)},
        {"C_SetAttributeValue", reinterpret_cast<void**>(&t.C_SetAttributeValue)},
        {"C_WaitForSlotEvent", reinterpret_cast<void**>(&t.C_WaitForSlotEvent)},
        {"C_GetSlotInfo", reinterpret_cast<void**>(&t.C_GetSlotInfo)},
        {"C_GetInfo", reinterpret_cast<void**>(&t.C_GetInfo)},
        {"C_GetMechanismList", reinterpret_cast<void**>(&t.C_GetMechanismList)},
        {"C_GetAttributeValue", reinterpret_cast<void**>(&t.C_GetAttributeValue)},
        {"C_FindObjectsFinal", reinterpret_cast<void**>(&t.C_FindObjectsFinal)},
        {"C_Login", reinterpret_cast<void**>(&t.C_Login)},
        {"C_DecryptInit", reinterpret_cast<void**>(&t.C_DecryptInit)},
        {"C_Decrypt", reinterpret_cast<void**>(&t.C_Decrypt)},
        {"C_InitPIN", reinterpret_cast<void**>(&t.C_InitPIN)},
        {"C_Logout", reinterpret_cast<void**>(&t.C_Logout)},
        {"C_Finalize", reinterpret_cast<void**>(&t.C_Finalize)},
    };
    int place = 0;
    for (const Entry& e : entries) {
        ++place;
        *e.slot = GetProcAddress(m, e.name);
        if (!*e.slot) {
            QX_LOG(1, "\"%s missing\"", e.name);
            WRX_FreeLibrary(m);
            return place + 1;
        }
    }
    *this = t;
    return 0;
}

void CFCAP11Functions::Free() {
    if (module) WRX_FreeLibrary(module);
    *this = CFCAP11Functions();
}

// ---------------------------------------------------------------------------------------
// Token class
// ---------------------------------------------------------------------------------------
CQXUkeyBase* NewCFCAUkey(const wchar_t*, const wchar_t*) { return new CCFCAUkey; }

const wchar_t* const CCFCAUkey::kCSPName = L"EnterSafe ePass3003 CSP v1.0";

CCFCAUkey::CCFCAUkey() = default;

CCFCAUkey::~CCFCAUkey() {
    ReleaseEnroll();
    m_p11.Free();
}

bool CCFCAUkey::BeginP11(std::vector<CK_SLOT_ID>& slots) {
    slots.clear();
    int load = m_p11.Load();
    if (load) {
        QX_LOG(1, "\"CFCAP11Functions::Load:%d\"", load);
        WRX_SetLastError(QX_ERR_TOKEN_LIB_LOAD);
        return false;
    }
    CK_RV rv = m_p11.C_Initialize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        ReportP11(rv);
        return false;
    }
    CK_ULONG count = 0;
    rv = m_p11.C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK || count == 0) {
        QX_LOG(1, "\"C_GetSlotList rv:0x%lx, count:%lu\"", (unsigned long)rv, (unsigned long)count);
        return false;
    }
    slots.resize(count);
    rv = m_p11.C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK || count == 0) {
        QX_LOG(1, "\"C_GetSlotList rv:0x%lx, count:%lu\"", (unsigned long)rv, (unsigned long)count);
        slots.clear();
        return false;
    }
    slots.resize(count);
    return true;
}

void CCFCAUkey::Finalize() {
    if (m_p11.C_Finalize) m_p11.C_Finalize(nullptr);
}

bool CCFCAUkey::FindSlot(const std::vector<CK_SLOT_ID>& slots, const std::string& serial, bool stopOnError,
                         CK_SLOT_ID& slot, bool& matched) {
    matched = false;
    for (CK_SLOT_ID s : slots) {
        CK_TOKEN_INFO info;
        std::memset(&info, 0, sizeof info);
        if (m_p11.C_GetTokenInfo(s, &info) != CKR_OK) {
            if (stopOnError) return false;
            continue;
        }
        if (TokenSerial(info) == serial) {
            matched = true;
            slot = s;
            return true;
        }
    }
    return false;
}

int CCFCAUkey::GetSerialNum(int, wchar_t* buffer, uint32_t* len) {
    try {
        std::vector<CK_SLOT_ID> slots;
        if (!BeginP11(slots)) return 0;
        std::string list;
        CK_RV failed = CKR_OK;
        for (CK_SLOT_ID s : slots) {
            CK_TOKEN_INFO info;
            std::memset(&info, 0, sizeof info);
            failed = m_p11.C_GetTokenInfo(s, &info);
            if (failed != CKR_OK) break;
            list += TokenSerial(info) + ";";
        }
        if (list.empty()) {
            ReportP11(failed);
            return 0;
        }
        int bRes = QXUkeyCopyOut(WRX_ToWideChar(list), buffer, len);
        Finalize();
        return bRes;
    } catch (...) {
        LogException(__FILE__, __LINE__, "CCFCAUkey::GetSerialNum");
        Finalize();
        return 0;
    }
}

int CCFCAUkey::SetCurrentSN(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*) {
    NotImplemented();
    return 0;
}

int CCFCAUkey::SetCurrentSN(const wchar_t* serial) {
    if (serial && m_strCurSN == serial) return 1;
    // The token family has no selection: the library is only asked for its tokens.
    if (m_p11.Load()) return 0;
    CK_RV rv = m_p11.C_Initialize(nullptr);
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        CK_ULONG count = 0;
        m_p11.C_GetSlotList(CK_TRUE, nullptr, &count);
    }
    Finalize();
    return 0;
}

int CCFCAUkey::GetCert(cert_info_s*) {
    NotImplemented();
    return 0;
}

int CCFCAUkey::SetCertInfo(int keyType, int bits, const wchar_t*, int, int) {
    if (!QXUkeyKeySpecFits(keyType, bits)) return 0;
    m_nKeyType = keyType;
    m_nKeyBits = bits;
    return 1;
}

int CCFCAUkey::GenCertRequest(const wchar_t*, int, wchar_t*, uint32_t*) {
    // No request is produced, so none is reported.
    NotImplemented();
    return 0;
}

int CCFCAUkey::ImportCert(int, const wchar_t*, const wchar_t*, int) {
    NotImplemented();
    return 0;
}

int CCFCAUkey::ImportDualCert(int, const wchar_t*, const wchar_t*, const wchar_t*) {
    NotImplemented();
    return 0;
}

int CCFCAUkey::ImportKeyPair(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*) {
    NotImplemented();
    return 0;
}

int CCFCAUkey::DecodeCsr(const wchar_t*, int, wchar_t*, uint32_t*) {
    NotImplemented();
    return 0;
}

int CCFCAUkey::uKeyUnlock(const wchar_t* serial, const char* soPin, const char* newPin) {
    if (!soPin || !newPin) {
        QX_LOG(1, "\"SO PIN or new PIN missing\"");
        WRX_SetLastError(QX_ERR_EMPTY_PARAM);
        return 0;
    }
    try {
        std::string sn = QXUkeyNarrow(serial);
        std::vector<CK_SLOT_ID> slots;
        if (!BeginP11(slots)) return 0;
        bool matched = false;
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        CK_RV rv = CKR_OK;
        bool open = false;
        for (CK_SLOT_ID s : slots) {
            CK_TOKEN_INFO info;
            std::memset(&info, 0, sizeof info);
            if (m_p11.C_GetTokenInfo(s, &info) != CKR_OK || TokenSerial(info) != sn) continue;
            matched = true;
            rv = m_p11.C_OpenSession(s, kRwSession, nullptr, nullptr, &session);
            if (rv == CKR_OK) {
                open = true;
                break;
            }
        }
        if (!open) {
            if (!matched) {
                QX_LOG(1, "\"no token with that serial\"");
                WRX_SetLastError(QX_ERR_NO_TOKEN_IN_SLOTS);
            } else {
                ReportP11(rv);
            }
            Finalize();
            return 0;
        }
        CK_UTF8CHAR_PTR so = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(soPin));
        rv = m_p11.C_Login(session, CKU_SO, so, std::strlen(soPin));
        if (rv == CKR_USER_ANOTHER_ALREADY_LOGGED_IN) {
            m_p11.C_Logout(session);
            rv = m_p11.C_Login(session, CKU_SO, so, std::strlen(soPin));
        }
        if (rv != CKR_OK) {
            ReportP11(rv, true);
            m_p11.C_Logout(session);
            m_p11.C_CloseSession(session);
            return 0;
        }
        rv = m_p11.C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(newPin)), std::strlen(newPin));
        if (rv != CKR_OK) ReportP11(rv);
        m_p11.C_Logout(session);
        m_p11.C_CloseSession(session);
        return rv == CKR_OK ? 1 : 0;
    } catch (...) {
        LogException(__FILE__, __LINE__, "CCFCAUkey::uKeyUnlock");
        Finalize();
        return 0;
    }
}

int CCFCAUkey::ClearUkey(const wchar_t* serial) {
    int result = 0;
    try {
        std::string sn = QXUkeyNarrow(serial);
        std::vector<CK_SLOT_ID> slots;
        if (!BeginP11(slots)) return 0;
        CK_SLOT_ID slot = 0;
        bool matched = false;
        if (!FindSlot(slots, sn, true, slot, matched)) {
            QX_LOG(1, "\"no token with that serial\"");
            WRX_SetLastError(QX_ERR_NO_TOKEN_IN_SLOTS);
            Finalize();
            return 0;
        }
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        CK_RV rv = m_p11.C_OpenSession(slot, kRwSession, nullptr, nullptr, &session);
        if (rv != CKR_OK) {
            ReportP11(rv);
            Finalize();
            return 0;
        }
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_BBOOL onToken = CK_TRUE;
        CK_ATTRIBUTE filter[] = {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_TOKEN, &onToken, sizeof onToken}};
        rv = m_p11.C_FindObjectsInit(session, filter, 2);
        if (rv != CKR_OK) {
            ReportP11(rv);
            Finalize();
            return 0;
        }
        // A container that could not be deleted leaves the token not cleared.
        bool deleteFailed = false;
        for (;;) {
            CK_OBJECT_HANDLE obj = CK_INVALID_HANDLE;
            CK_ULONG found = 0;
            rv = m_p11.C_FindObjects(session, &obj, 1, &found);
            if (rv != CKR_OK) break;
            if (found == 0) {
                result = 1;
                break;
            }
            CK_ATTRIBUTE attrs[] = {{CKA_SERIAL_NUMBER, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
            rv = m_p11.C_GetAttributeValue(session, obj, attrs, 2);
            if (rv != CKR_OK) {
                if (rv == CKR_OBJECT_HANDLE_INVALID) result = 1;
                break;
            }
            std::string serialDer(attrs[0].ulValueLen, '\0'), value(attrs[1].ulValueLen, '\0');
            attrs[0].pValue = &serialDer[0];
            attrs[1].pValue = &value[0];
            if (m_p11.C_GetAttributeValue(session, obj, attrs, 2) != CKR_OK || serialDer.size() < 3) continue;
            // The DER INTEGER's contents, tag and length dropped.
            std::string hex = WRX_Upper(WRX_CharToHex(serialDer.substr(2)));
            if (DeleteCSPContainerBySN(WRX_ToWideChar(hex))) {
                result = 1;
            } else {
                QX_LOG(1, "\"DeleteCSPContainerBySN(%s) failed\"", hex.c_str());
                WRX_SetLastError(QX_ERR_DELETE_CONTAINER);
                deleteFailed = true;
            }
        }
        if (deleteFailed) result = 0;
        rv = m_p11.C_FindObjectsFinal(session);
        if (rv != CKR_OK) {
            ReportP11(rv);
            Finalize();
            return 0;
        }
        Finalize();
        return result;
    } catch (...) {
        LogException(__FILE__, __LINE__, "CCFCAUkey::ClearUkey");
        Finalize();
        return result;
    }
}

// ---------------------------------------------------------------------------------------
// The token's CSP
// ---------------------------------------------------------------------------------------
namespace {

// The certificate of a container's signing key, else of its exchange key, as the upper-case
// hexadecimal serial, most significant byte first; "" when it has none.
std::string ContainerCertSerial(const std::string& container) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, container.c_str(), kCSPNameA, PROV_RSA_FULL, 0)) return "";
    std::string serial;
    HCRYPTKEY key = 0;
    if (CryptGetUserKey(prov, AT_SIGNATURE, &key) || CryptGetUserKey(prov, AT_KEYEXCHANGE, &key)) {
        DWORD len = 0;
        std::string der;
        if (CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &len, 0) && len > 0) {
            der.resize(len);
            if (!CryptGetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<BYTE*>(&der[0]), &len, 0)) der.clear();
            der.resize(der.empty() ? 0 : len);
        }
        PCCERT_CONTEXT ctx = der.empty() ? nullptr
                                         : CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                                        reinterpret_cast<const BYTE*>(der.data()),
                                                                        static_cast<DWORD>(der.size()));
        if (ctx) {
            const CRYPT_INTEGER_BLOB& sn = ctx->pCertInfo->SerialNumber;
            char hex[3];
            for (DWORD i = sn.cbData; i > 0; --i) {
                snprintf(hex, sizeof hex, "%02X", sn.pbData[i - 1]);
                serial += hex;
            }
            CertFreeCertificateContext(ctx);
        }
        CryptDestroyKey(key);
    }
    CryptReleaseContext(prov, 0);
    return serial;
}

}  // namespace

int DeleteCSPContainerBySN(const std::wstring& serialHex) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, CCFCAUkey::kCSPName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        QX_LOG(1, "\"CryptAcquireContextW:0x%x\"", (unsigned)GetLastError());
        return 0;
    }
    // The names first: deleting does not disturb the enumeration.
    std::vector<std::string> names;
    BYTE name[128];
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        DWORD len = sizeof name;
        if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, name, &len, flags)) break;
        names.emplace_back(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), len));
        flags = CRYPT_NEXT;
    }
    CryptReleaseContext(prov, 0);
    const std::string wanted = WRX_WideCharToUtf8(serialHex);
    int ok = 1;
    for (const std::string& n : names) {
        if (ContainerCertSerial(n) != wanted) continue;
        HCRYPTPROV gone = 0;
        if (!CryptAcquireContextA(&gone, n.c_str(), kCSPNameA, PROV_RSA_FULL, CRYPT_DELETEKEYSET)) {
            QX_LOG(1, "\"container %s not deleted:0x%x\"", n.c_str(), (unsigned)GetLastError());
            ok = 0;
        } else {
            QX_LOG(2, "\"container %s deleted\"", n.c_str());
        }
    }
    return ok;
}
