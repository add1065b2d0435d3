#include "FeiTianStdUkey.h"

#include <memory>

#include "FeiTianStdUkeyMgr.h"
#include "QXUtils.h"

namespace {

// The CAs whose requests this token class makes (exact names).
const char* const kCANames[] = {"ZJCA", "SJSM", "ZACA", "QXCA", "JXCA", "ZHCA", "ZHUANCA"};

std::string Narrow(const wchar_t* s) { return s ? WRX_ToMultiByte(s) : std::string(); }

// Copies text and its terminator when the buffer holds both; *len becomes the size needed.
int CopyOut(const std::wstring& text, wchar_t* buffer, uint32_t* len) {
    if (!buffer || !len) {
        WRX_SetLastError(QX_ERR_EMPTY_PARAM);
        return 0;
    }
    if (!WRX_StrCopy(buffer, len, text.c_str(), static_cast<uint32_t>(text.size()))) {
        WRX_SetLastError(QX_ERR_BUFFER_SMALL);
        return 0;
    }
    return 1;
}

}  // namespace

CQXUkeyBase* NewFeiTianStdUkey(const wchar_t* dllName, const wchar_t* cspName) {
    std::unique_ptr<CFeiTianStdUkey> obj(new CFeiTianStdUkey);
    if (!obj->Init(dllName, cspName)) return nullptr;
    return obj.release();
}

CFeiTianStdUkey::CFeiTianStdUkey() = default;

CFeiTianStdUkey::~CFeiTianStdUkey() {
    FreeSKFDriver();
    FTSTDWipe(m_strPin);
    FTSTDWipe(m_strAdminPin);
}

int CFeiTianStdUkey::Init(const wchar_t* dllName, const wchar_t* cspName) {
    QX_WriteLog(1, L"pUKeyDllName:%ls, pCSPName:%ls", dllName ? dllName : L"", cspName ? cspName : L"");
    if (!dllName || !*dllName || !cspName || !*cspName) {
        WRX_SetLastError(QX_ERR_EMPTY_PARAM);
        return 0;
    }
    // Driver and handles are process-wide: a new object starts from a clean slate.
    FreeSKFDriver();
    m_strDllName = Narrow(dllName);
    int lRes = LoadSKFDriver(m_strDllName.c_str());
    if (lRes) {
        SetUkeyDetailErrorMsg(L"UKeyDllName: %ls", dllName);
        WRX_SetLastError(lRes);
        QX_LOG(1, "\"Load FeiTian Driver Failed\"");
        return 0;
    }
    m_strCSPName = Narrow(cspName);
    return 1;
}

int CFeiTianStdUkey::SelectDevice(std::wstring* list, const wchar_t* serial) {
    std::string devList;
    int lRes = FTSTD_GetDevList(devList);
    if (lRes) {
        WRX_SetLastError(lRes);
        return 0;
    }
    std::vector<std::string> serials = WRX_Split(devList, ";", true);
    if (!serials.empty()) m_strCurSN = serials.back();
    if (serial && *serial) {
        std::string wanted = Narrow(serial);
        for (const std::string& s : serials) {
            if (s == wanted) {
                m_strCurSN = s;
                return 1;
            }
        }
        QX_LOG(1, "sn:%s, not present", wanted.c_str());
        WRX_SetLastError(QX_ERR_NO_TOKEN_SN);
        return 0;
    }
    if (list) *list = WRX_ToWideChar(devList);
    return 1;
}

int CFeiTianStdUkey::GetSerialNum(int currentOnly, wchar_t* buffer, uint32_t* len) {
    std::wstring text;
    if (currentOnly) {
        if (m_strCurSN.empty()) {
            WRX_SetLastError(QX_ERR_NO_CURRENT_SN);
            return 0;
        }
        text = WRX_ToWideChar(m_strCurSN);
    } else if (!SelectDevice(&text, nullptr)) {
        return 0;
    }
    return CopyOut(text, buffer, len);
}

int CFeiTianStdUkey::SetCurrentSN(const wchar_t* serial, const wchar_t* userPin, const wchar_t* adminPin,
                                  const wchar_t* ctrlJson) {
    std::string sn = Narrow(serial);
    if (sn != m_strCurSN && !SelectDevice(nullptr, serial)) return 0;

    FTSTDWipe(m_strPin);
    std::string pin = Narrow(userPin);
    m_strPin = pin.empty() ? FTSTD_GetDefaultData(1) : pin;
    FTSTDWipe(pin);

    FTSTDWipe(m_strAdminPin);
    if (adminPin) m_strAdminPin = Narrow(adminPin);

    m_strCtrlJson.clear();
    if (ctrlJson && *ctrlJson) m_strCtrlJson = WRX_WideCharToUtf8(ctrlJson);
    return 1;
}

int CFeiTianStdUkey::SetCurrentSN(const wchar_t* serial) { return SetCurrentSN(serial, nullptr, nullptr, nullptr); }

int CFeiTianStdUkey::GetCert(cert_info_s*) {
    WRX_SetLastError(QX_UNFULFILLED_FUNC);
    return 0;
}

int CFeiTianStdUkey::SetCertInfo(int keyType, int bits, const wchar_t* caName, int, int) {
    std::string ca = Narrow(caName);
    bool known = false;
    for (const char* name : kCANames) known = known || ca == name;
    if (!known) {
        QX_LOG(1, "CA name:%s", ca.c_str());
        WRX_SetLastError(QX_ERR_PARAM);
        return 0;
    }
    m_strCAName = ca;
    if (keyType == 1 || keyType == 2) {
        bool ok = keyType == 1 ? (bits == 1024 || bits == 2048) : bits == 256;
        if (!ok) {
            QX_LOG(1, "keyType:%d, bits:%d", keyType, bits);
            return 0;
        }
        m_nKeyType = keyType;
        m_nKeyBits = bits;
        return 1;
    }
    QX_LOG(1, "keyType:%d", keyType);
    WRX_SetLastError(QX_ERR_PARAM);
    return 0;
}

// The request and import flows of this class are not part of this build: they answer
// "not implemented" until they are.
int CFeiTianStdUkey::GenCertRequest(const wchar_t*, int, wchar_t*, uint32_t*) {
    QX_LOG(1, "certificate requests are not available in this build");
    WRX_SetLastError(QX_UNFULFILLED_FUNC);
    return 0;
}

int CFeiTianStdUkey::GetCurUKeyPin(std::string& pin) {
    pin = m_strPin;
    return 1;
}

int CFeiTianStdUkey::ImportCert(int, const wchar_t*, const wchar_t*, int) {
    QX_LOG(1, "certificate import is not available in this build");
    WRX_SetLastError(QX_UNFULFILLED_FUNC);
    return 0;
}

int CFeiTianStdUkey::ImportDualCert(int, const wchar_t*, const wchar_t*, const wchar_t*) {
    QX_LOG(1, "certificate import is not available in this build");
    WRX_SetLastError(QX_UNFULFILLED_FUNC);
    return 0;
}

int CFeiTianStdUkey::ImportKeyPair(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*) {
    QX_LOG(1, "key-pair import is not available in this build");
    WRX_SetLastError(QX_UNFULFILLED_FUNC);
    return 0;
}

int CFeiTianStdUkey::ClearUkey(const wchar_t*) {
    WRX_SetLastError(QX_UNFULFILLED_FUNC);
    return 0;
}

int CFeiTianStdUkey::uKeyUnlock(const wchar_t* serial, const char* soPin, const char* newPin) {
    int lRes = FTSTD_UnlockDev(Narrow(serial), newPin ? std::string(newPin) : std::string(), soPin);
    if (lRes) {
        WRX_SetLastError(lRes);
        return 0;
    }
    return 1;
}

int CFeiTianStdUkey::DecodeCsr(const wchar_t*, int, wchar_t*, uint32_t*) {
    QX_LOG(1, "request decoding is not available in this build");
    WRX_SetLastError(QX_UNFULFILLED_FUNC);
    return 0;
}

int CFeiTianStdUkey::CheckAnke() {
    int lRes = FTSTD_CheckAnKe();
    if (lRes) {
        WRX_SetLastError(lRes);
        return 0;
    }
    return 1;
}
