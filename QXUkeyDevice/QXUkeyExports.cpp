// The QXUkey_* exports over the process-wide token object.
#include "QXUkey.h"

#include <climits>
#include <cstring>
#include <new>

#include "FeiTianStdUkeyMgr.h"
#include "QXUkeyBase.h"
#include "QXUtils.h"

namespace {

const char* kAes128CbcOid = "2.16.840.1.101.3.4.1.2";

// For log lines: a null argument shows as "(null)" instead of being converted.
std::string Utf8(const wchar_t* s) { return s ? WRX_WideCharToUtf8(s) : std::string("(null)"); }

// No exception leaves an export.
template <class F>
int Guarded(const char* func, F&& body) {
    // Turns an exception into result 0 with a last error, the failure form of the exports. The
    // name comes in as func because __func__ inside the lambdas would give operator().
    try {
        return body();
    } catch (const std::bad_alloc&) {
        QX_WriteLog(0, "<%s [%d] - %s> <%s>", __FILE__, __LINE__, func, "out of memory");
        WRX_SetLastError(QX_ERR_NO_MEMORY);
    } catch (...) {
        QX_WriteLog(0, "<%s [%d] - %s> <%s>", __FILE__, __LINE__, func, "unexpected exception");
        WRX_SetLastError(QX_ERR_PARAM);
    }
    return 0;
}

// The common prologue of the exports that hand a call to the token object: required
// arguments, a clean last error and detail message, an object to call.
template <class F>
int Forward(const char* func, bool argsGiven, F&& slot) {
    return Guarded(func, [&]() -> int {
        if (!argsGiven) {
            QX_WriteLog(1, "<%s [%d] - %s> <%s>", __FILE__, __LINE__, func, "missing argument");
            WRX_SetLastError(QX_ERR_EMPTY_PARAM);
            return 0;
        }
        // Cleared before the call, so a code found afterwards belongs to this call and not to an
        // earlier one.
        WRX_SetLastError(0);
        SetUkeyDetailErrorMsg(nullptr);
        CQXUkeyBase* obj = GetCurrentUkeyDevice();
        if (!obj) {
            QX_WriteLog(1, "<%s [%d] - %s> <%s>", __FILE__, __LINE__, func, "no token object");
            WRX_SetLastError(QX_ERR_PARAM);
            WRX_SetLastError(QX_ERR_NO_TOKEN_OBJ);
            return 0;
        }
        WRX_SetLastError(0);
        SetUkeyDetailErrorMsg(nullptr);
        // The object is borrowed for the length of the call; a slot must not release it, as the
        // reference would then dangle.
        int bRes = slot(*obj);
        QX_WriteLog(2, "<%s [%d] - %s> <lRes:%d, code:%ld>", __FILE__, __LINE__, func, bRes, WRX_GetLastError());
        return bRes;
    });
}

}  // namespace

int QXUkey_Init(int type, const wchar_t* dllName, const wchar_t* cspName) {
    return Guarded(__func__, [&]() -> int {
        QX_LOG(2, "type:%d, dllName:%s, cspName:%s", type, Utf8(dllName).c_str(), Utf8(cspName).c_str());
        // Personalisation owns the token driver while it runs: no device-event threads.
        QX_SetDisabledWaitSKFKeyEvent(1);
        // Success is judged by the pointer: the CFCA type answers 1 here while the last error
        // reads QX_UNFULFILLED_FUNC. Type 0 succeeds when an object already exists and keeps it.
        if (CreateUkeyDevice(type, dllName, cspName)) return 1;
        ReleaseUkeyDevice();
        QX_LOG(1, "lRes:%ld", WRX_GetLastError());
        return 0;
    });
}

// Undoes QXUkey_Init in reverse: the object goes first, then device events are allowed again.
// Without an object it still answers 1.
int QXUkey_Release() {
    return Guarded(__func__, [&]() -> int {
        ReleaseUkeyDevice();
        QX_SetDisabledWaitSKFKeyEvent(0);
        return 1;
    });
}

int QXUkey_GetSerialNum(int currentOnly, wchar_t* buffer, uint32_t* length) {
    // The slots write through both pointers.
    return Forward(__func__, buffer && length,
                   [&](CQXUkeyBase& o) { return o.GetSerialNum(currentOnly, buffer, length); });
}

int QXUkey_SetCurrentSN(const wchar_t* serial, const wchar_t* userPin, const wchar_t* adminPin,
                        const wchar_t* ctrlJson) {
    return Forward(__func__, serial != nullptr, [&](CQXUkeyBase& o) {
        // The SKF class takes PINs and control text; other types get the serial alone and the
        // remaining arguments are dropped. Calling the four-argument form on a class that does not
        // override it would end in the base's failure.
        if (o.type == QXUKEY_TYPE_SKF) return o.SetCurrentSN(serial, userPin, adminPin, ctrlJson);
        return o.SetCurrentSN(serial);
    });
}

int QXUkey_GetCert(cert_info_s* list) {
    return Forward(__func__, list != nullptr, [&](CQXUkeyBase& o) { return o.GetCert(list); });
}

int QXUkey_SetCertInfo(int keyType, int bits, const wchar_t* caName, int arg4, int arg5) {
    // No argument is required, so a null caName reaches the token class, which has to cope with
    // it.
    return Forward(__func__, true, [&](CQXUkeyBase& o) { return o.SetCertInfo(keyType, bits, caName, arg4, arg5); });
}

int QXUkey_GenCertRequest(const wchar_t* subject, int genKey, wchar_t* buffer, uint32_t* length) {
    // Checks that the pointers are there; whether the text fits the buffer is left to the token
    // class, which gets the size through length.
    return Forward(__func__, subject && buffer && length,
                   [&](CQXUkeyBase& o) { return o.GenCertRequest(subject, genKey, buffer, length); });
}

int QXUkey_GetCurUKeyPin(std::string& pin) {
    // With no token object the slot is not called and pin keeps what the caller put in.
    return Forward(__func__, true, [&](CQXUkeyBase& o) { return o.GetCurUKeyPin(pin); });
}

int QXUkey_ImportCert(int isSignCert, const wchar_t* certB64, const wchar_t* pfxPassword, int toStore) {
    return Forward(__func__, certB64 != nullptr,
                   [&](CQXUkeyBase& o) { return o.ImportCert(isSignCert, certB64, pfxPassword, toStore); });
}

int QXUkey_ImportDualCert(int keyType, const wchar_t* signCertB64, const wchar_t* encCertB64, const wchar_t* extra) {
    return Forward(__func__, signCertB64 && encCertB64,
                   [&](CQXUkeyBase& o) { return o.ImportDualCert(keyType, signCertB64, encCertB64, extra); });
}

int QXUkey_ImportKeyPair(const wchar_t* encKeyData, const wchar_t* symOid, const wchar_t* encSymKey, const wchar_t* iv,
                         const wchar_t* extra) {
    // The outer guard covers the OID conversion, which runs before Forward sets up its own.
    return Guarded(__func__, [&]() -> int {
        // AES-CBC needs its IV.
        if (symOid && WRX_ToMultiByte(symOid) == kAes128CbcOid && !iv) {
            QX_LOG(1, "symOid:%s without IV", kAes128CbcOid);
            WRX_SetLastError(QX_ERR_EMPTY_PARAM);
            return 0;
        }
        // encSymKey is not among the required arguments, and iv is required for AES-128-CBC alone,
        // so token classes must expect null for either.
        return Forward(__func__, encKeyData && symOid && extra, [&](CQXUkeyBase& o) {
            return o.ImportKeyPair(encKeyData, symOid, encSymKey, iv, extra);
        });
    });
}

int QXUkey_ClearUkey(const wchar_t* serial) {
    return Forward(__func__, serial != nullptr, [&](CQXUkeyBase& o) { return o.ClearUkey(serial); });
}

int QXUkey_Unlocked(const wchar_t* serial, const char* soPin, const char* newPin) {
    // Only the serial is checked here; null PINs are passed on as they are.
    return Forward(__func__, serial != nullptr, [&](CQXUkeyBase& o) { return o.uKeyUnlock(serial, soPin, newPin); });
}

int QXUkey_DecodeCsr(const wchar_t* csrB64, int keyType, wchar_t* buffer, uint32_t* length) {
    // The slots write through both pointers.
    return Forward(__func__, csrB64 && buffer && length,
                   [&](CQXUkeyBase& o) { return o.DecodeCsr(csrB64, keyType, buffer, length); });
}

int QXUkey_CheckAnke() {
    return Forward(__func__, true, [&](CQXUkeyBase& o) { return o.CheckAnke(); });
}

// Does not go through Guarded or Forward, since both set the last error and would destroy the very
// code being asked for.
int QXUkey_GetLastError(char* buffer, uint32_t* length) {
    try {
        std::string text;
        long code = WRX_GetLastError(text);
        // Strictly greater, to leave room for the closing zero: a text of 10 bytes needs *length
        // of at least 11, and *length is 10 afterwards. If it does not fit, buffer and length stay
        // untouched and the code is still returned.
        if (buffer && length && *length > text.size()) {
            std::memcpy(buffer, text.c_str(), text.size() + 1);
            *length = static_cast<uint32_t>(text.size());
        }
        return static_cast<int>(code);
    } catch (...) {
        return static_cast<int>(WRX_GetLastError());
    }
}

std::string QXUkey_GetDefaultData(long type) {
    try {
        // Where long is wider than int, a plain cast would fold large values onto valid ones:
        // 4294967297 would become 1. Such values get an empty string.
        if (type < INT_MIN || type > INT_MAX) return std::string();
        return FTSTD_GetDefaultData(static_cast<int>(type));
    } catch (...) {
        return std::string();
    }
}

// Hands out a copy of the text, so a later call that clears the message does not change it. If the
// copy cannot be made, the result is empty.
std::wstring QXUkey_GetDetailErrorMsg() {
    try {
        return GetUkeyDetailErrorMsg();
    } catch (...) {
        return std::wstring();
    }
}
