#include "SheMiCert.h"

#include <cstdlib>
#include <memory>
#include <new>


#include "CertBackEnds.h"
#include "CertDriverHolder.h"
#include "ESLSealSign.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXUIHelper.h"
#include "QXUtils.h"
#include "QX_SheMi_WH.h"

namespace {

// Room of the device listing.
const int32_t kMaxDevices = 64;
// One file is written whole; the library takes at most this many bytes.
const size_t kMaxFileContent = 0xFFFFFF;
// More files than this is no answer of a real token.
const int32_t kMaxFileCount = 1 << 20;
// Stands in the caller's retry counter until the library has reported a count, so a call that ends
// early says nothing about the tries left.
const ULONG kRetryUnknown = 65535;

// What the log says about a token file: its size, never its bytes.
std::string SizeNote(size_t n) { return WRX_Format("<%zu bytes>", n); }

// One flag for each kind of operation, shared by all certificate objects, hence atomic. True means
// that a refused login may still be answered with one more attempt, and, except for signing, that
// the token is first asked without a PIN.
struct RetryFlags {
    std::atomic<bool> flags[SHEMI_PIN_OP_COUNT];
    RetryFlags() {
        for (auto& f : flags) f.store(true);
    }
};

// Releases a blob the library filled, once.
void ReleaseBlob(WHS_BLOB& blob) {
    // The fields are reset after the release, so a second call does nothing and the same variable
    // can take the next answer, as Init does with its two certificates.
    if (blob.data) CWHSECMethod::SEC_BlobFree(&blob);
    blob.data = nullptr;
    blob.len = 0;
}

// Makes a copy that outlives ReleaseBlob. The length is passed along, so zero bytes inside DER or
// file content do not cut it short.
std::string BlobBytes(const WHS_BLOB& blob) {
    if (!blob.data || blob.len == 0) return std::string();
    return std::string(reinterpret_cast<const char*>(blob.data), blob.len);
}

// Only borrows the bytes: the string must stay alive and unchanged while the blob is in use, and
// the blob must not go to ReleaseBlob. The length is narrowed to 32 bits, so callers limit the
// size beforehand.
WHS_BLOB InBlob(const std::string& bytes) {
    WHS_BLOB b = {static_cast<uint32_t>(bytes.size()),
                  bytes.empty() ? nullptr : reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()))};
    return b;
}


// ---------------------------------------------------------------------------------------
// The manager's view of one WH library
// ---------------------------------------------------------------------------------------
class SheMiDriverHolder : public CDriverHolder {
public:
    SheMiDriverHolder() : CDriverHolder(QX_DRIVER_SHEMI), m_method(new CSheMiUkeyWH) {}
    ~SheMiDriverHolder() override { Unload(); }

    // Creates the method object only if there is none, so a reload after Unload keeps the same
    // address for those who hold it.
    int Load(const std::string& dllPath) override {
        if (!m_method) m_method.reset(new CSheMiUkeyWH);
        return m_method->Init(dllPath.c_str());
    }
    // Releases the library but keeps the object, because certificate objects carry a plain pointer
    // to it. That pointer ends with the holder, which must therefore outlive them.
    void Unload() override {
        if (m_method) m_method->Release();
    }
    std::string GetDllPath() const override { return m_method ? m_method->GetDllName() : std::string(); }
    void* GetMethod() override { return m_method.get(); }

private:
    std::unique_ptr<CSheMiUkeyWH> m_method;
};

// The kind is checked before the cast because GetMethod returns a void pointer: the method of
// another driver kind would be taken for this class without any error.
CSheMiUkeyWH* MethodOf(CDriverHolder* holder) {
    if (!holder || holder->GetKind() != QX_DRIVER_SHEMI) return nullptr;
    return static_cast<CSheMiUkeyWH*>(holder->GetMethod());
}

int ListDevices(CDriverHolder* holder, std::vector<uint32_t>& deviceIds) {
    CSheMiUkeyWH* method = MethodOf(holder);
    if (!method) return QX_ERR_NOT_LOADED;
    int32_t ids[kMaxDevices] = {0};
    // Goes in as the room of the array and comes back as the number of devices.
    int32_t count = kMaxDevices;
    int lRes = method->WHS_GetDeviceList(ids, &count);
    if (lRes == 0) {
        // The reported count is not used as it comes: -1 becomes 0 and 70 becomes 64, so the copy
        // below stays inside the array. On failure the caller's list is left as it was.
        if (count < 0) count = 0;
        if (count > kMaxDevices) count = kMaxDevices;
        deviceIds.assign(ids, ids + count);
    }
    return lRes;
}

const bool g_registered = [] {
    QXRegisterDriverHolder(QX_DRIVER_SHEMI, [] { return std::unique_ptr<CDriverHolder>(new SheMiDriverHolder); });
    QXUpdateBackEnds([](QXCertBackEnds& b) {
        // Only empty slots are filled, so a back end entered earlier stays in place.
        if (!b.sheMiDeviceList) b.sheMiDeviceList = &ListDevices;
        if (!b.createSheMiCert)
            b.createSheMiCert = [](CDriverHolder* holder, uint32_t deviceId) -> QXCertBase* {
                CSheMiUkeyWH* method = MethodOf(holder);
                return method ? new CSheMiCert(method, static_cast<int32_t>(deviceId)) : nullptr;
            };
    });
    return true;
}();

}  // namespace

std::atomic<bool>& CSheMiCert::RetryFlag(SheMiPinOp op) {
    // Allocated once and not deleted, so the flags remain usable while other static objects are
    // being destroyed at exit.
    static RetryFlags* flags = new RetryFlags;
    // An operation outside the enumeration shares flag 0 instead of reaching beyond the array.
    int i = op >= 0 && op < SHEMI_PIN_OP_COUNT ? op : 0;
    return flags->flags[i];
}

// Touches no token. The device id may be 0, meaning that Init is to ask the library for its
// current device; m_curDevice holds the id really served once Init has succeeded.
CSheMiCert::CSheMiCert(CSheMiUkeyWH* method, int32_t deviceId)
    : m_pMethod(method), m_deviceId(deviceId), m_curDevice(deviceId) {
    m_CertDriveType = QX_DRIVE_SHEMI;
    m_IsVerifyPin = false;
    (void)g_registered;
}

CSheMiCert::~CSheMiCert() { ClearFileCache(); }

void CSheMiCert::ClearFileCache() {
    // Clearing the map would free the memory with the contents still in it, so each one is
    // overwritten first.
    for (auto& entry : m_UkeyFileMap) QXWipeString(entry.second);
    m_UkeyFileMap.clear();
}

// Gate for the getters, signing and file calls. A missing Init is reported ahead of a missing
// token, so after a failed re-initialisation callers see QX_ERR_NOT_INIT even if the status is
// also gone.
int CSheMiCert::StatusGuard() const {
    if (!m_isInit) {
        QX_LOG(2, "lRes:%d", (int)QX_ERR_NOT_INIT);
        return QX_ERR_NOT_INIT;
    }
    if (m_Status == QX_CERT_STATUS_GONE) {
        QX_LOG(2, "lRes:%d", (int)QX_ERR_CERT_NOT_PRESENT);
        return QX_ERR_CERT_NOT_PRESENT;
    }
    return 0;
}

int CSheMiCert::SelectDevice() {
    if (!m_pMethod) return QX_ERR_NO_DRIVER;
    int32_t selected = 0;
    // The selected id counts only when the library object says it has one; otherwise the starting
    // 0 could pass for a match with a device id of 0. A match saves the call to the library.
    if (m_pMethod->GetSelectedDevice(selected) && selected == m_curDevice) return 0;
    // Another object of this library selected its device since: ours would otherwise
    // answer for it (sign with its key, read its files).
    int lRes = m_pMethod->WHS_SetDevice(m_curDevice);
    if (lRes != 0) QX_LOG(2, "WHS_SetDevice(%d) lRes:%d", (int)m_curDevice, lRes);
    return lRes;
}

// ---------------------------------------------------------------------------------------
// Init and the certificates
// ---------------------------------------------------------------------------------------
int CSheMiCert::Init() {
    if (!m_pMethod) {
        QX_LOG(1, "lRes:%d", (int)QX_ERR_NO_DRIVER);
        return QX_ERR_NO_DRIVER;
    }
    // Withdrawn before the first step that can fail, so every error return below leaves the object
    // refused by StatusGuard.
    m_isInit = false;
    ClearPin();
    m_pMethod->WHS_Logout();
    m_DllName = m_pMethod->GetDllName();

    int32_t device = m_deviceId;
    // The id found here goes into a local only: m_deviceId stays 0, and the next Init asks again.
    // If the library names no device, 0 is passed on and WHS_SetDevice decides.
    if (device == 0) {
        int32_t chosen = 0;
        m_pMethod->WHS_GetDevice(&chosen);
        device = chosen;
    }
    int lRes = m_pMethod->WHS_SetDevice(device);
    if (lRes == 0) lRes = m_pMethod->WHS_CheckDevice(device);
    if (lRes != 0) {
        QX_LOG(2, "device:%d, lRes:%d", (int)device, lRes);
        return lRes;
    }
    // Reached only after the device was selected and checked, so a failed Init leaves the former
    // id and its cached files together.
    if (device != m_curDevice) {
        // Files of the device served before are not this one's.
        ClearFileCache();
        m_curDevice = device;
    }

    // Both certificates are read afresh: a device without an encryption certificate must
    // not keep the one of the device read before.
    m_CertSN.clear();
    m_SignCertB64.clear();
    m_EncCertB64.clear();
    WHS_BLOB blob = {0, nullptr};
    lRes = m_pMethod->WHS_ReadFile(WHS_AREA_LABEL, 0, kWHSLabelSignCert, &blob);
    // Copied and released before the result is looked at, so the blob is freed on the error path
    // too.
    std::string der = BlobBytes(blob);
    ReleaseBlob(blob);
    if (lRes != 0) {
        QX_LOG(2, "LAB_USERCERT_SIG lRes:%d", lRes);
        return lRes;
    }
    lRes = SetCertB64(WRX_Base64Encode(der), true);

    // An encryption certificate is optional: if it cannot be read, its text stays empty,
    // GetEncryptCert answers QX_ERR_NOT_FOUND, and Init still succeeds on the signing certificate
    // alone.
    int encRes = m_pMethod->WHS_ReadFile(WHS_AREA_LABEL, 0, kWHSLabelEncCert, &blob);
    std::string encDer = BlobBytes(blob);
    ReleaseBlob(blob);
    if (encRes == 0) SetCertB64(WRX_Base64Encode(encDer), false);

    if (lRes == 0) m_isInit = true;
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

// Like the getters below, answers from what is already held without asking the token, and leaves
// the caller's string untouched on any error.
int CSheMiCert::GetCertSN(std::string& certSN) {
    int lRes = StatusGuard();
    if (lRes != 0) return lRes;
    if (m_CertSN.empty()) return QX_ERR_NOT_FOUND;
    certSN = m_CertSN;
    return 0;
}

int CSheMiCert::GetSignCert(std::string& signCertB64) {
    int lRes = StatusGuard();
    if (lRes != 0) return lRes;
    if (m_SignCertB64.empty()) return QX_ERR_NOT_FOUND;
    signCertB64 = m_SignCertB64;
    return 0;
}

int CSheMiCert::GetEncryptCert(std::string& encCertB64) {
    int lRes = StatusGuard();
    if (lRes != 0) return lRes;
    if (m_EncCertB64.empty()) return QX_ERR_NOT_FOUND;
    encCertB64 = m_EncCertB64;
    return 0;
}

int CSheMiCert::GetUkeySerialNum(std::string& ukeySN) {
    int lRes = StatusGuard();
    if (lRes != 0) return lRes;
    if (m_UkeySN.empty()) return QX_ERR_NOT_FOUND;
    ukeySN = m_UkeySN;
    return 0;
}

// Needs no StatusGuard: Init stores the name before it selects a device, so it can be had even
// after the device was refused.
int CSheMiCert::GetDllName(std::string& dllName) {
    if (m_DllName.empty()) return QX_ERR_NOT_FOUND;
    dllName = m_DllName;
    return 0;
}

int CSheMiCert::UpdateDevice(const std::string& devInfo, QXCertDriveType /*driveType*/) {
    QX_LOG(2, "devInf:%s", devInfo.c_str());
    if (!devInfo.empty()) m_deviceId = static_cast<int32_t>(atol(devInfo.c_str()));
    // Initialising again logs the token out; a cached PIN logs it in again, so that PIN
    // caching survives the refresh every exported signature does first. Only on the same
    // certificate: another token behind the device gets no PIN of this one.
    return ReopenKeepingLogin(
        m_IsUseCachePin != 0, m_IsVerifyPin,
        [this] {
            int lRes = Init();
            SetStatus(lRes == 0 || lRes == QX_ERR_TOKEN_SN_DIFFERS ? QX_CERT_STATUS_PRESENT : QX_CERT_STATUS_GONE);
            return lRes;
        },
        [this](const std::string& pin) {
            ULONG retry = 0;
            return VerifyPin(pin, &retry);
        });
}

int CSheMiCert::VortaExpandByDlg(ULONG* /*retryNum*/) { return 0; }

// ---------------------------------------------------------------------------------------
// PIN
// ---------------------------------------------------------------------------------------
int CSheMiCert::VerifyPin(const std::string& pin, ULONG* retryNum) {
    ULONG ignored = 0;
    // A null counter is pointed at a local, so the code below can write it without further checks.
    if (!retryNum) retryNum = &ignored;
    *retryNum = kRetryUnknown;
    if (pin.empty()) return QX_ERR_EMPTY_PARAM;
    // The kept PIN is dropped before the new one is tried, so a failed login cannot leave the old
    // one in use. An empty PIN returns above and changes nothing.
    ClearPin();
    int lRes = StatusGuard();
    if (lRes != 0) return lRes;
    lRes = SelectDevice();
    // Login depends on the selection, so the PIN is not sent to, and no try is used up on, another
    // object's device.
    if (lRes == 0) lRes = m_pMethod->WHS_Login(WHS_USER_TYPE_USER, pin.c_str());
    if (lRes == 0) SetPin(pin);
    // Read after failures as well as successes, so the caller sees the tries left after this
    // attempt.
    int32_t count = 0;
    if (m_pMethod->WHS_GetStatus(WHS_STATUS_USER_RETRY, &count) == 0) *retryNum = static_cast<ULONG>(count);
    // PinStage relies on this flag, not on the result of the dialog, to know that a login took
    // place.
    m_IsVerifyPin = lRes == 0;
    QX_LOG(2, "lRes:%d, retryNum:%d", lRes, (int)*retryNum);
    return lRes;
}

int CSheMiCert::VerifyPinByDlg(ULONG* retryNum) { return QXPinDialog(this, 0, retryNum, 2); }

int CSheMiCert::ChangePinByDlg(ULONG* retryNum) { return QXPinDialog(this, 1, retryNum, 2); }

int CSheMiCert::UkeyUnlock(const std::string& adminPin, const std::string& newUserPin, ULONG* retryNum) {
    ULONG ignored = 0;
    if (!retryNum) retryNum = &ignored;
    *retryNum = kRetryUnknown;
    QX_LOG(2, "ALen:%d,ULen:%d", (int)adminPin.size(), (int)newUserPin.size());
    if (adminPin.empty() || newUserPin.empty()) return QX_ERR_EMPTY_PARAM;
    if (!m_pMethod) return QX_ERR_NO_DRIVER;
    // Before a successful Init there is no settled device to return to, so the library's current
    // selection is used as it stands.
    int lRes = m_isInit ? SelectDevice() : 0;
    // The administrator login must come first, as it opens the way to set the user PIN; if it
    // fails, the PIN is left alone.
    if (lRes == 0) lRes = m_pMethod->WHS_Login(WHS_USER_TYPE_ADMIN, adminPin.c_str());
    if (lRes == 0) lRes = m_pMethod->WHS_SetPasswd(WHS_USER_TYPE_USER, newUserPin.c_str());
    int32_t count = 0;
    // This is the user's counter, even when it was the administrator PIN that was refused.
    if (m_pMethod->WHS_GetStatus(WHS_STATUS_USER_RETRY, &count) == 0) *retryNum = static_cast<ULONG>(count);
    QX_LOG(2, "lRes:%d, retryNum:%d", lRes, (int)*retryNum);
    return lRes;
}

int CSheMiCert::UkeyChangePin(const std::string& oldPin, const std::string& newPin, ULONG* retryNum) {
    ULONG ignored = 0;
    if (!retryNum) retryNum = &ignored;
    *retryNum = kRetryUnknown;
    QX_LOG(2, "ALen:%d,ULen:%d", (int)oldPin.size(), (int)newPin.size());
    if (oldPin.empty() || newPin.empty()) return QX_ERR_EMPTY_PARAM;
    // Selects the device, logs in with the old PIN and fills the counter; a wrong old PIN ends the
    // change here.
    int lRes = VerifyPin(oldPin, retryNum);
    if (lRes == 0) {
        lRes = m_pMethod->WHS_SetPasswd(WHS_USER_TYPE_USER, newPin.c_str());
        // VerifyPin has just kept the old PIN. It is forgotten whether or not the change
        // succeeded, so that it is not used again in place of the new one.
        ClearPin();
    }
    QX_LOG(2, "lRes:%d, retryNum:%d", lRes, (int)*retryNum);
    return lRes;
}

// ---------------------------------------------------------------------------------------
// PIN stage and login retry
// ---------------------------------------------------------------------------------------
int CSheMiCert::PinStage(SheMiPinOp op) {
    std::atomic<bool>& permission = RetryFlag(op);
    // The token is first asked without a login; it says whether it wants the PIN.
    if (op != SHEMI_PIN_OP_SIGN && permission.load()) return 0;
    // With PIN caching off the dialog appears on each pass that gets this far; with caching on,
    // only while no login is recorded.
    if (!m_IsVerifyPin || m_IsUseCachePin == 0) {
        // Uses up the retry in advance: the user is asked now, so a refusal by the token ends the
        // call instead of opening a second dialog.
        if (m_IsUseCachePin == 0) permission.store(false);
        int lRes = QXUIHelper::PinDlg(this, 0);
        if (lRes != 0) return lRes;
    }
    // The dialog can return 0 without a login having been recorded, so the flag is checked again.
    if (!m_IsVerifyPin) {
        QX_LOG(2, "lRes:%d", (int)QX_ERR_PIN_NOT_VERIFIED);
        return QX_ERR_PIN_NOT_VERIFIED;
    }
    return 0;
}

// Runs an operation at most twice. The attempt must therefore be repeatable: it selects its device
// and rebuilds its results each time. A failed PIN stage returns before the attempt and leaves the
// flag as it is.
template <class Attempt>
int CSheMiCert::RunWithPin(SheMiPinOp op, Attempt&& attempt) {
    std::atomic<bool>& permission = RetryFlag(op);
    for (;;) {
        int lRes = PinStage(op);
        if (lRes != 0) return lRes;
        lRes = attempt();
        // Reading a file without a login shows the path: the flag is true, the token refuses, both
        // flags become false, PinStage opens the dialog, and the second attempt's result is final
        // because the flag is now false.
        if (lRes == QX_ERR_PIN_NOT_VERIFIED && permission.load()) {
            // The token lost (or never had) the login: once more through the PIN stage.
            m_IsVerifyPin = false;
            permission.store(false);
            continue;
        }
        // Set again whatever the outcome, so the next call of this kind starts with its retry
        // available.
        permission.store(true);
        return lRes;
    }
}

// ---------------------------------------------------------------------------------------
// Signing
// ---------------------------------------------------------------------------------------
int CSheMiCert::SignRaw(const std::string& data, std::string& signatureB64) {
    if (data.size() > UINT32_MAX) return QX_ERR_PARAM;
    int lRes = SelectDevice();
    WHS_BLOB in = InBlob(data);
    WHS_BLOB sig = {0, nullptr};
    std::string out;
    if (lRes == 0) lRes = m_pMethod->WHS_SignP1(WHS_ALG_VENDOR, WHS_FLAG_DEFAULT, kWHSLabelSignCert, nullptr, &in, &sig);
    if (lRes == 0) out = WRX_Base64Encode(BlobBytes(sig));
    ReleaseBlob(sig);
    if (lRes == 0) signatureB64 = out;
    QX_LOG(2, "lRes:%d, signatureB64:%s", lRes, WRX_LogExcerpt(out).c_str());
    return lRes;
}

int CSheMiCert::SignData(const std::string& data, int signType, const std::string& /*hashOid*/,
                         std::string& signatureB64) {
    const std::string signCert = m_SignCertB64;
    if (!QXCertTools::CheckSignCertValid(signCert)) {
        QX_LOG(2, "CheckSignCertValid lRes:%d", (int)QX_ERR_CERT_TIME);
        return QX_ERR_CERT_TIME;
    }
    if (data.empty()) return QX_ERR_EMPTY_PARAM;
    QX_LOG(2, "type:%d", signType);
    if (signType != QX_SIGN_RAW && signType != QX_SIGN_SEAL_INFO && signType != QX_SIGN_SEAL) {
        QX_LOG(2, "lRes:%d", (int)QX_ERR_SIGN_TYPE);
        return QX_ERR_SIGN_TYPE;
    }
    int lRes = StatusGuard();
    if (lRes != 0) return lRes;

    std::string result;
    auto attempt = [&]() -> int {
        result.clear();
        QX_LOG(1, "originalB64:%s", WRX_LogExcerpt(data, true).c_str());
        QXCryptoSetupOnce();
        // The library chooses the digest: the caller's hash OID plays no part.
        if (signType == QX_SIGN_RAW) return SignRaw(data, result);
        ESLSealSign seal(2);
        int r = seal.Prepare(signType, data, signCert);
        std::string rawB64;
        if (r == 0) r = SignRaw(seal.Source(), rawB64);
        if (r == 0) r = seal.Assemble(WRX_Base64Decode(rawB64), result);
        return r;
    };

    lRes = RunWithPin(SHEMI_PIN_OP_SIGN, attempt);
    if (lRes == 0) signatureB64 = result;
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CSheMiCert::PriKeyDecrypt(const std::string& /*envelopeB64*/, std::string& /*plain*/) {
    QX_LOG(1, "lRes:%d", (int)QX_UNFULFILLED_FUNC);
    return QX_UNFULFILLED_FUNC;
}

int CSheMiCert::SymmEncrypt(const std::string&, const std::string&, const std::string&, const std::string&,
                            const std::string&, std::string& /*cipherB64*/) {
    QX_LOG(1, "lRes:%d", (int)QX_UNFULFILLED_FUNC);
    return QX_UNFULFILLED_FUNC;
}

// ---------------------------------------------------------------------------------------
// Token files
// ---------------------------------------------------------------------------------------
int CSheMiCert::EnumUkeyFile(std::vector<std::string>& titles) {
    int lRes = StatusGuard();
    if (lRes != 0) return lRes;
    lRes = RunWithPin(SHEMI_PIN_OP_ENUM_FILE, [&]() -> int {
        int r = SelectDevice();
        if (r != 0) return r;
        // The listing takes two calls: with no buffer the library reports the number of files,
        // then it fills a buffer of that many slots.
        int32_t count = 0;
        r = m_pMethod->WHS_GetFileList(WHS_AREA_FILE, nullptr, &count);
        if (r != 0) return r;
        if (count <= 0) {
            titles.clear();
            return 0;
        }
        // Checked before the multiplication, so a senseless count cannot lead to a huge
        // allocation.
        if (count > kMaxFileCount) {
            QX_LOG(2, "count:%d", (int)count);
            return QX_ERR_PARAM;
        }
        // Zero-filled, so that room the library leaves unwritten yields no names.
        std::vector<char> buffer(static_cast<size_t>(count) * WHS_FILE_SLOT, 0);
        int32_t filled = count;
        r = m_pMethod->WHS_GetFileList(WHS_AREA_FILE, buffer.data(), &filled);
        // The whole buffer is split at its zero bytes and empty pieces are dropped: "a", two
        // zeros, "b" gives the two names a and b. The explicit length is needed, as a plain C
        // string would end after the first name.
        if (r == 0) titles = WRX_Split(std::string(buffer.data(), buffer.size()), std::string(1, '\0'), false);
        return r;
    });
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CSheMiCert::SetUkeyFile(const std::string& title, const std::string& content, int rights) {
    if (title.empty() || content.empty()) return QX_ERR_EMPTY_PARAM;
    int lRes = StatusGuard();
    if (lRes != 0) return lRes;
    QX_LOG(2, "title:%s, content:%s, rights:%d", title.c_str(), SizeNote(content.size()).c_str(), rights);
    if (content.size() > kMaxFileContent) {
        // A file cut to what the library takes would be taken for the whole content.
        QX_LOG(2, "content too long, lRes:%d", (int)QX_ERR_FILE_DIFFERS);
        return QX_ERR_FILE_DIFFERS;
    }
    lRes = RunWithPin(SHEMI_PIN_OP_SET_FILE, [&]() -> int {
        int r = SelectDevice();
        if (r != 0) return r;
        WHS_BLOB in = InBlob(content);
        return m_pMethod->WHS_WriteFile(WHS_AREA_FILE, 0, title.c_str(), &in);
    });
    // After a failed write the cached content is kept, since only a successful one is known to
    // have replaced it.
    if (lRes == 0) {
        // The cache must not answer with what this write replaced.
        auto cached = m_UkeyFileMap.find(title);
        if (cached != m_UkeyFileMap.end()) {
            QXWipeString(cached->second);
            m_UkeyFileMap.erase(cached);
        }
    }
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CSheMiCert::GetUkeyFile(const std::string& title, std::string& content) {
    if (title.empty()) return QX_ERR_EMPTY_PARAM;
    int lRes = StatusGuard();
    if (lRes != 0) return lRes;
    QX_LOG(2, "title:%s", title.c_str());
    lRes = RunWithPin(SHEMI_PIN_OP_GET_FILE, [&]() -> int {
        // The cache is searched inside the attempt, so the PIN stage comes first for cached files
        // too. A hit needs no device selection, as the cache belongs to this object's device.
        auto cached = m_UkeyFileMap.find(title);
        if (cached != m_UkeyFileMap.end()) {
            content = cached->second;
            QX_LOG(2, "content:%s", SizeNote(content.size()).c_str());
            return 0;
        }
        int r = SelectDevice();
        if (r != 0) return r;
        WHS_BLOB blob = {0, nullptr};
        r = m_pMethod->WHS_ReadFile(WHS_AREA_FILE, 0, title.c_str(), &blob);
        if (r == 0) {
            std::string bytes = BlobBytes(blob);
            content = bytes;
            m_UkeyFileMap[title] = bytes;
            // The caller and the cache hold their own copies by now; this third one is wiped
            // because its destructor would leave the bytes in freed memory.
            QXWipeString(bytes);
            QX_LOG(2, "content:%s", SizeNote(content.size()).c_str());
        }
        ReleaseBlob(blob);
        return r;
    });
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CSheMiCert::DeleteUkeyFile(const std::string& title) {
    if (title.empty()) return QX_ERR_EMPTY_PARAM;
    int lRes = StatusGuard();
    if (lRes != 0) return lRes;
    QX_LOG(2, "title:%s", title.c_str());
    lRes = RunWithPin(SHEMI_PIN_OP_DELETE_FILE, [&]() -> int {
        // Dropped before the token is asked, unlike in SetUkeyFile: if the deletion then fails,
        // the next read simply fetches the file from the token again. A second attempt finds no
        // entry and goes straight on.
        auto cached = m_UkeyFileMap.find(title);
        if (cached != m_UkeyFileMap.end()) {
            QXWipeString(cached->second);
            m_UkeyFileMap.erase(cached);
        }
        int r = SelectDevice();
        if (r != 0) return r;
        return m_pMethod->WHS_DeleteFile(WHS_AREA_FILE, 0, title.c_str());
    });
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}
