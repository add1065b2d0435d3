#include "FeiTianStdUkey.h"

#include <memory>

#include "CertInfoBase.h"
#include "CertManage.h"
#include "FeiTianStdUkeyMgr.h"
#include "QXCertBase.h"
#include "QXUtils.h"
#include "skf_meth.h"

namespace {

// The CAs whose requests this token class makes (exact names).
const char* const kCANames[] = {"ZJCA", "SJSM", "ZACA", "QXCA", "JXCA", "ZHCA", "ZHUANCA"};

}  // namespace

CQXUkeyBase* NewFeiTianStdUkey(const wchar_t* dllName, const wchar_t* cspName) {
    std::unique_ptr<CFeiTianStdUkey> obj(new CFeiTianStdUkey);
    // When Init fails, the unique_ptr destroys the object, which releases the driver again; on
    // success the caller owns the result.
    if (!obj->Init(dllName, cspName)) return nullptr;
    return obj.release();
}

CFeiTianStdUkey::CFeiTianStdUkey() = default;

CFeiTianStdUkey::~CFeiTianStdUkey() {
    // This releases the process-wide driver, so another live object can't go on using it without a
    // new Init.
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
    m_strDllName = QXUkeyNarrow(dllName);
    int lRes = LoadSKFDriver(m_strDllName.c_str());
    if (lRes) {
        SetUkeyDetailErrorMsg(L"UKeyDllName: %ls", dllName);
        WRX_SetLastError(lRes);
        QX_LOG(1, "\"Load FeiTian Driver Failed\"");
        return 0;
    }
    m_strCSPName = QXUkeyNarrow(cspName);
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
        std::string wanted = QXUkeyNarrow(serial);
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
    return QXUkeyCopyOut(text, buffer, len);
}

int CFeiTianStdUkey::SetCurrentSN(const wchar_t* serial, const wchar_t* userPin, const wchar_t* adminPin,
                                  const wchar_t* ctrlJson) {
    std::string sn = QXUkeyNarrow(serial);
    if (sn != m_strCurSN && !SelectDevice(nullptr, serial)) return 0;

    FTSTDWipe(m_strPin);
    std::string pin = QXUkeyNarrow(userPin);
    m_strPin = pin.empty() ? FTSTD_GetDefaultData(1) : pin;
    FTSTDWipe(pin);

    FTSTDWipe(m_strAdminPin);
    if (adminPin) m_strAdminPin = QXUkeyNarrow(adminPin);

    m_strCtrlJson.clear();
    if (ctrlJson && *ctrlJson) m_strCtrlJson = WRX_WideCharToUtf8(ctrlJson);
    return 1;
}

// This does more than change the serial: the user PIN returns to the default, and the admin PIN
// and control document are cleared.
int CFeiTianStdUkey::SetCurrentSN(const wchar_t* serial) { return SetCurrentSN(serial, nullptr, nullptr, nullptr); }

int CFeiTianStdUkey::GetCert(cert_info_s*) {
    WRX_SetLastError(QX_UNFULFILLED_FUNC);
    return 0;
}

int CFeiTianStdUkey::SetCertInfo(int keyType, int bits, const wchar_t* caName, int, int) {
    std::string ca = QXUkeyNarrow(caName);
    bool known = false;
    for (const char* name : kCANames) known = known || ca == name;
    if (!known) {
        QX_LOG(1, "CA name:%s", ca.c_str());
        WRX_SetLastError(QX_ERR_PARAM);
        return 0;
    }
    m_strCAName = ca;
    if (!QXUkeyKeySpecFits(keyType, bits)) return 0;
    m_nKeyType = keyType;
    m_nKeyBits = bits;
    return 1;
}

int CFeiTianStdUkey::GenCertRequest(const wchar_t* subject, int genKey, wchar_t* buffer, uint32_t* len) {
    if (!CheckAndVerifyPin()) return 0;
    std::string csrB64;
    int rv = FTSTD_GenCSR(m_nKeyType, m_nKeyBits, genKey != 0, csrB64, m_strCurSN,
                          subject ? WRX_WideCharToUtf8(subject) : std::string(), m_strPin, m_strAdminPin, m_strCtrlJson,
                          m_strCAName);
    if (rv) {
        WRX_SetLastError(skf_err_to_qx_err(static_cast<unsigned long>(rv), false));
        return 0;
    }
    return QXUkeyCopyOut(WRX_ToWideChar(csrB64), buffer, len);
}

int CFeiTianStdUkey::GetCurUKeyPin(std::string& pin) {
    pin = m_strPin;
    return 1;
}

int CFeiTianStdUkey::ImportCert(int isSignCert, const wchar_t* certB64, const wchar_t*, int toStore) {
    int rv = FTSTD_ImportCert(m_strCurSN, m_nKeyType, isSignCert != 0, m_strPin, QXUkeyNarrow(certB64), m_strCSPName, toStore,
                              m_strConName);
    if (rv) {
        WRX_SetLastError(skf_err_to_qx_err(static_cast<unsigned long>(rv), false));
        return 0;
    }
    return 1;
}

int CFeiTianStdUkey::ImportDualCert(int keyType, const wchar_t* signCertB64, const wchar_t* encCertB64,
                                    const wchar_t*) {
    std::string unused;
    int rv = FTSTD_ImportCert(m_strCurSN, keyType, true, m_strPin, QXUkeyNarrow(signCertB64), m_strCSPName, 0, unused);
    // The encryption certificate only follows a signing certificate the token took.
    if (rv == 0) rv = FTSTD_ImportCert(m_strCurSN, keyType, false, m_strPin, QXUkeyNarrow(encCertB64), m_strCSPName, 0, unused);
    if (rv) {
        WRX_SetLastError(skf_err_to_qx_err(static_cast<unsigned long>(rv), false));
        return 0;
    }
    return 1;
}

int CFeiTianStdUkey::ImportKeyPair(const wchar_t* encKeyData, const wchar_t* symOid, const wchar_t* encSymKey,
                                   const wchar_t* iv, const wchar_t*) {
    // The key pair belongs with the signing key pair: the container of the last certificate
    // import, else the one the last request made.
    std::string container = m_strConName.empty() ? g_strConName : m_strConName;
    int rv = FTSTD_ImportKeyPair(m_nKeyType, m_strPin, QXUkeyNarrow(encSymKey), QXUkeyNarrow(encKeyData), QXUkeyNarrow(symOid), QXUkeyNarrow(iv),
                                 m_strCAName, m_strCSPName, container);
    if (rv) {
        WRX_SetLastError(skf_err_to_qx_err(static_cast<unsigned long>(rv), false));
        return 0;
    }
    return 1;
}

int CFeiTianStdUkey::ClearUkey(const wchar_t*) {
    WRX_SetLastError(QX_UNFULFILLED_FUNC);
    return 0;
}

int CFeiTianStdUkey::uKeyUnlock(const wchar_t* serial, const char* soPin, const char* newPin) {
    int lRes = FTSTD_UnlockDev(QXUkeyNarrow(serial), newPin ? std::string(newPin) : std::string(), soPin);
    if (lRes) {
        WRX_SetLastError(lRes);
        return 0;
    }
    return 1;
}

int CFeiTianStdUkey::DecodeCsr(const wchar_t* csrB64, int keyType, wchar_t* buffer, uint32_t* len) {
    std::string json;
    DecodeCsrToJson(keyType, json, QXUkeyNarrow(csrB64));
    // A text that is no request of this key type has no key to give.
    Json::Value doc;
    std::string pkB64;
    if (WRX_ParseJson(json, doc) && doc.isObject()) WRX_GetJsonValue(doc, "pkB64", pkB64, "");
    if (pkB64.empty()) {
        QX_LOG(1, "\"keyType:%d, not a request\"", keyType);
        WRX_SetLastError(QX_ERR_BAD_CSR);
        return 0;
    }
    return QXUkeyCopyOut(WRX_ToWideChar(json), buffer, len);
}

bool CFeiTianStdUkey::CheckAndVerifyPin() {
    // Whatever cannot be checked counts as passed: no document or an unreadable one, no
    // certificate object, or a drive type not listed below. Only a failed dialog gives false.
    bool bRes = true;
    if (m_strCtrlJson.empty()) return bRes;
    Json::Value doc;
    if (!WRX_ParseJson(m_strCtrlJson, doc)) return bRes;
    // A document without "type" keeps 0 and goes on to verification, whereas {"type":3} returns
    // true at once.
    int type = 0;
    if (doc.isObject()) WRX_GetJsonValue(doc, "type", type, 0);
    if (type == 1 || type == 3) return bRes;

    QX_SetUkeyDrive(m_strDllName, QX_DRIVE_NONE, QX_UKEY_DRIVE_ADD);
    QXCertBase* cert = nullptr;
    if (QX_InitCertByUkeySN(m_strCurSN, &cert, true) != 0 || !cert) return bRes;
    QXCertDriveType drive = cert->GetCertDriveType();
    if (drive != QX_DRIVE_SKF && drive != QX_DRIVE_PKCS11 && drive != QX_DRIVE_CSP_PKCS11 && drive != QX_DRIVE_CSP_SKF)
        return bRes;
    ULONG retry = 0;
    int rv = cert->VerifyPin(m_strPin, &retry);
    // A wrong stored PIN is not final: the dialog's result replaces rv, so a PIN accepted there
    // leaves 0 in the last error.
    if (rv != 0) {
        rv = cert->VerifyPinByDlg(&retry);
        if (rv == 0) {
            CertInfoBase* info = CCertManage::GetCertInfoBase(cert);
            if (info) {
                FTSTDWipe(m_strPin);
                m_strPin = info->GetPin();
            }
        } else {
            bRes = false;
        }
    }
    WRX_SetLastError(rv);
    QX_LOG(1, "\"bRes:%d\"", (int)bRes);
    return bRes;
}

int CFeiTianStdUkey::CheckAnke() {
    int lRes = FTSTD_CheckAnKe();
    if (lRes) {
        // The code is stored as returned, without the skf_err_to_qx_err step that the request and
        // import methods use.
        WRX_SetLastError(lRes);
        return 0;
    }
    return 1;
}
