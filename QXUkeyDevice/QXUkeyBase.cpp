#include "QXUkeyBase.h"

#include <cstdarg>
#include <cwchar>
#include <vector>

#include "CFCAUkey.h"
#include "CertBackEnds.h"
#include "FeiTianStdUkey.h"
#include "QXUkey.h"
#include "QXUkeyCom.h"
#include "QXUtils.h"
#include "ZJCAUkey.h"

namespace {

// Plain pointers: the unload handler may run after the static destructors.
CQXUkeyBase* g_pUkeyDevice = nullptr;
// The token classes of types 1 and 3 (a test may put others in their place).
QXUkeyMaker g_makers[5] = {nullptr, &NewZJCAUkey, nullptr, &NewCFCAUkey, nullptr};

// Built on first use and never deleted, so it works during both start-up and unloading.
std::wstring& DetailMsg() {
    static std::wstring* msg = new std::wstring;
    return *msg;
}

// Hooks into process detach at load time. The previous handler is kept and called after the token
// is released.
const bool g_detachRegistered = [] {
    QXUpdateBackEnds([](QXCertBackEnds& b) {
        std::function<void()> before = b.onProcessDetach;
        b.onProcessDetach = [before] {
            ReleaseUkeyDevice();
            if (before) before();
        };
    });
    return true;
}();

}  // namespace

// ---------------------------------------------------------------------------------------
// Base class
// ---------------------------------------------------------------------------------------
CQXUkeyBase::CQXUkeyBase() {
    // COM counts per thread, so an object should be deleted on the thread that made it.
    CoInitialize(nullptr);
    type = 0;
}

CQXUkeyBase::~CQXUkeyBase() { CoUninitialize(); }

int CQXUkeyBase::SetCurrentSN(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*) {
    QX_LOG(4, "not implemented by this token class");
    WRX_SetLastError(QX_UNFULFILLED_FUNC);
    return 0;
}

// Unlike the other defaults, leaves the last error untouched.
int CQXUkeyBase::GetCurUKeyPin(std::string& pin) {
    pin.clear();
    return 0;
}

int CQXUkeyBase::DecodeCsr(const wchar_t*, int, wchar_t*, uint32_t*) {
    QX_LOG(4, "not implemented by this token class");
    WRX_SetLastError(QX_UNFULFILLED_FUNC);
    return 0;
}

int CQXUkeyBase::CheckAnke() {
    QX_LOG(4, "not implemented by this token class");
    WRX_SetLastError(QX_UNFULFILLED_FUNC);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Factory
// ---------------------------------------------------------------------------------------
void QXUkeyRegisterMaker(int type, QXUkeyMaker maker) {
    // Other types are ignored, which also keeps the index inside the table.
    if (type == QXUKEY_TYPE_ZJCA || type == QXUKEY_TYPE_CFCA) g_makers[type] = maker;
}

CQXUkeyBase* GetCurrentUkeyDevice() { return g_pUkeyDevice; }

void ReleaseUkeyDevice() {
    // The global is cleared first, so code running in the destructor already sees no current
    // object.
    CQXUkeyBase* obj = g_pUkeyDevice;
    g_pUkeyDevice = nullptr;
    delete obj;
}

CQXUkeyBase* CreateUkeyDevice(int type, const wchar_t* dllName, const wchar_t* cspName) {
    WRX_SetLastError(0);
    SetUkeyDetailErrorMsg(nullptr);
    // The old object goes before the type is checked: an unknown type such as 9 ends with no
    // object and QX_ERR_PARAM.
    if (g_pUkeyDevice) {
        if (type == 0) return g_pUkeyDevice;
        ReleaseUkeyDevice();
    }

    CQXUkeyBase* obj = nullptr;
    switch (type) {
    case QXUKEY_TYPE_ZJCA:
    case QXUKEY_TYPE_CFCA:
        if (!g_makers[type]) {
            // The token class of this type is not part of this build.
            QX_LOG(1, "type:%d, no token class", type);
            WRX_SetLastError(QX_UNFULFILLED_FUNC);
            return g_pUkeyDevice;
        }
        // For the CFCA type a valid object comes with a non-zero last error, so judge success by
        // the pointer.
        obj = g_makers[type](dllName, cspName);
        // The CA token class offers only part of the interface: say so, but keep it.
        if (obj && type == QXUKEY_TYPE_CFCA) WRX_SetLastError(QX_UNFULFILLED_FUNC);
        break;
    case QXUKEY_TYPE_NONE:
        return g_pUkeyDevice;
    case QXUKEY_TYPE_SKF:
        obj = NewFeiTianStdUkey(dllName, cspName);
        break;
    default:
        QX_LOG(1, "type:%d", type);
        WRX_SetLastError(QX_ERR_PARAM);
        return g_pUkeyDevice;
    }
    if (!obj) return g_pUkeyDevice;
    // QXUkey_SetCurrentSN reads this to choose between its two overloads.
    obj->type = type;
    g_pUkeyDevice = obj;
    return obj;
}

// ---------------------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------------------
std::string QXUkeyNarrow(const wchar_t* text) { return text ? WRX_ToMultiByte(text) : std::string(); }

int QXUkeyCopyOut(const std::wstring& text, wchar_t* buffer, uint32_t* len) {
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

int QXUkeyKeySpecFits(int keyType, int bits) {
    if (keyType != 1 && keyType != 2) {
        QX_LOG(1, "keyType:%d", keyType);
        WRX_SetLastError(QX_ERR_PARAM);
        return 0;
    }
    bool fits = keyType == 1 ? (bits == 1024 || bits == 2048) : bits == 256;
    if (!fits) QX_LOG(1, "keyType:%d, bits:%d", keyType, bits);
    return fits ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Detail error message
// ---------------------------------------------------------------------------------------
void SetUkeyDetailErrorMsg(const wchar_t* format, ...) {
    std::wstring& msg = DetailMsg();
    msg.clear();
    if (!format || !*format) return;
    // glibc's vswprintf has no counting pass (it fails on a short buffer as it fails on bad
    // input), so the buffer grows until the text fits or a size limit is reached.
    const size_t kLimit = 1u << 20;
    // Grows fourfold, 256, 1024 and so on up to 1048576 characters, which makes seven attempts at
    // most.
    std::vector<wchar_t> buf(256);
    va_list ap;
    va_start(ap, format);
    bool done = false;
    while (!done) {
        va_list aq;
        // A va_list is used up by one pass, so each attempt needs a fresh copy.
        va_copy(aq, ap);
        int n = std::vswprintf(buf.data(), buf.size(), format, aq);
        va_end(aq);
        if (n >= 0 && static_cast<size_t>(n) < buf.size()) {
            msg.assign(buf.data(), static_cast<size_t>(n));
            done = true;
        } else if (buf.size() >= kLimit) {
            break;
        } else {
            buf.assign(buf.size() * 4, L'\0');
        }
    }
    va_end(ap);
    if (!done) msg = format;
}

std::wstring GetUkeyDetailErrorMsg() { return DetailMsg(); }
