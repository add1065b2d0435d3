#include "SKFCert.h"

#include <cstring>

#include "CertBackEnds.h"
#include "QXErrorCodes.h"
#include "QXUIHelper.h"
#include "QXUtils.h"
#include "SKFMethod.h"
#include "skf_meth.h"

namespace {

// Config section that UpdateDevice reads, with the base name of the driver library as the key.
const char kSection[] = "QXCertBase";

// Sizes of the buffers handed to the driver.
const ULONG kNameBufSize = 1024;
const ULONG kCertBufSize = 8192;
// Room for drivers that write a longer DEVINFO than the standard's.
const size_t kDevInfoBufSize = 326;

// Some drivers answer a successful PIN verification with this value.
const ULONG kVerifyPinAlsoOk = 154;

int MapSkf(ULONG rv) { return skf_err_to_qx_err(rv, true); }

// A zero-terminated multi-string list of the driver (size bytes, clamped to the buffer).
std::vector<std::string> SplitNameList(const std::vector<char>& buf, ULONG size) {
    // The size is the driver's own report, so it may exceed the buffer; without the clamp the
    // string would be built from memory past its end.
    size_t n = size < buf.size() ? size : buf.size();
    // The separator has to be built with a length: a plain "\0" literal would convert to an empty
    // string. A list such as "A\0B\0\0" is cut at its zero bytes into A and B.
    return WRX_Split(std::string(buf.data(), n), std::string(1, '\0'), true);
}

// SerialNumber of DEVINFO, up to its first zero byte.
std::string DevSerial(const DEVINFO* info) {
    // SerialNumber is a fixed-size field that a driver may fill completely, leaving no zero byte,
    // so the length search stops at the field's size.
    const char* sn = reinterpret_cast<const char*>(info->SerialNumber);
    return std::string(sn, strnlen(sn, sizeof info->SerialNumber));
}

// The constructor sets each flag to true explicitly, because a default-constructed atomic bool has
// no defined value before C++20.
struct RetryFlags {
    std::atomic<bool> flags[SKF_PIN_OP_COUNT];
    RetryFlags() {
        for (auto& f : flags) f.store(true);
    }
};

// The manager reaches the SKF object's own operations through the back-end entries.
CSKFCert* AsSKFCert(QXCertBase* obj) {
    // Gives null for a null object and for one of another drive type, so callers must test the
    // result before using it.
    return obj && obj->GetCertDriveType() == QX_DRIVE_SKF ? dynamic_cast<CSKFCert*>(obj) : nullptr;
}

// The initialiser runs while the program's static objects are set up, and the bool exists only to
// give it a place to run. A slot that already has an entry is left alone, so the first
// registration wins.
const bool g_backEndsRegistered = [] {
    QXUpdateBackEnds([](QXCertBackEnds& b) {
        if (!b.getDevName)
            b.getDevName = [](QXCertBase* obj) {
                std::string name;
                // The return code is dropped on purpose of the entry's signature: an object that
                // is not SKF, or has no device name, yields an empty string.
                if (CSKFCert* skf = AsSKFCert(obj)) skf->GetDevName(name);
                return name;
            };
        if (!b.deleteCurrentCon)
            b.deleteCurrentCon = [](QXCertBase* obj, const std::string& pin) {
                CSKFCert* skf = AsSKFCert(obj);
                return skf ? skf->DeleteCurrentCon(pin) : (int)QX_ERR_NEED_TOKEN;
            };
    });
    return true;
}();

}  // namespace

std::atomic<bool>& CSKFCert::RetryFlag(SKFPinOp op) {
    // Built on the first call, so the flags are ready even if another static initialiser asks for
    // one. All objects in the process share them.
    static RetryFlags flags;
    // An operation outside the enum falls back to slot 0, the flag of SKF_PIN_OP_SIGN, so the
    // array is never indexed out of range.
    int i = op >= 0 && op < SKF_PIN_OP_COUNT ? op : 0;
    return flags.flags[i];
}

// Only stores the names and the borrowed driver; no driver call is made and the handles stay null
// until Init or a listing.
CSKFCert::CSKFCert(CSKFMethod* method, const std::string& devName, const std::string& appName,
                   const std::string& conName)
    : m_pSKFMethod(method), m_DevName(devName), m_AppName(appName), m_ConName(conName) {
    m_CertDriveType = QX_DRIVE_SKF;
    m_IsVerifyPin = false;
}

CSKFCert::~CSKFCert() {
    // Handles left open would stay open in the driver for the life of the process.
    CloseHandles();
}

void CSKFCert::CloseHandles() {
    m_isInit = false;
    m_Layout.clear();
    m_CheckedRound = 0;
    m_LayoutRound = 0;
    ClearPin();
    if (m_hCon) {
        if (m_pSKFMethod) m_pSKFMethod->SKF_CloseContainer(m_hCon);
        m_hCon = nullptr;
    }
    if (m_hApp) {
        if (m_pSKFMethod) m_pSKFMethod->SKF_CloseApplication(m_hApp);
        m_hApp = nullptr;
    }
    if (m_hDev) {
        // A lent device handle is the caller's to disconnect.
        if (m_ownsDev && m_pSKFMethod) m_pSKFMethod->SKF_DisConnectDev(m_hDev);
        m_hDev = nullptr;
    }
    m_ownsDev = false;
}

int CSKFCert::StatusGuard(const char* file, int line, const char* func) const {
    // The order matters: an object never opened reports QX_ERR_NOT_INIT even if its status is
    // already GONE. File, line and function come from the macro, so the log names the calling
    // method and not this one.
    if (!m_isInit) {
        QX_WriteLog(2, "File:%s,Line:%d,Function:%s", file, line, func);
        return QX_ERR_NOT_INIT;
    }
    if (m_Status == QX_CERT_STATUS_GONE) {
        QX_WriteLog(2, "File:%s,Line:%d,Function:%s", file, line, func);
        return QX_ERR_CERT_NOT_PRESENT;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Connecting and reading the certificates
// ---------------------------------------------------------------------------------------
int CSKFCert::ConnectDevice(std::vector<std::string>* appList, DEVHANDLE hDev) {
    // On a failure after the connect, the handle stays in m_hDev; CloseHandles releases it at the
    // next Init or in the destructor.
    if (!m_pSKFMethod) return QX_ERR_NO_DRIVER;
    CSKFMethod* m = m_pSKFMethod;
    // One byte more than the driver is told, so that the list always ends in a zero.
    std::vector<char> names(kNameBufSize + 1, 0);
    // Passed in as the room available and overwritten by the driver with the length of the list.
    ULONG size = kNameBufSize;
    std::vector<unsigned char> infoBuf(kDevInfoBufSize, 0);
    DEVINFO* info = reinterpret_cast<DEVINFO*>(infoBuf.data());

    if (hDev) {
        m_hDev = hDev;
        m_ownsDev = false;
    } else {
        DEVHANDLE h = nullptr;
        ULONG rv = m->SKF_ConnectDev(m_DevName.c_str(), &h);
        if (rv != SAR_OK) {
            // Some drivers only know a device after it has been listed.
            ULONG listSize = 0;
            // Asks for the list size only. The call is made for its effect on the driver, so its
            // result and the size are ignored before the second connect.
            m->SKF_EnumDev(TRUE, nullptr, &listSize);
            h = nullptr;
            rv = m->SKF_ConnectDev(m_DevName.c_str(), &h);
        }
        if (rv != SAR_OK) {
            QX_LOG(4, "dwRes:%d", (int)rv);
            return QX_ERR_DEVICE_UNREACHABLE;
        }
        m_hDev = h;
        m_ownsDev = true;
    }

    ULONG rv = m->SKF_GetDevInfo(m_hDev, info);
    if (rv != SAR_OK) {
        QX_LOG(4, "dwRes:%d", (int)rv);
        return QX_ERR_DEVICE_UNREACHABLE;
    }
    int lRes = CertInfoBase::SetUkeySN(DevSerial(info));
    if (lRes != 0) return lRes;

    // A configured application is opened directly, without enumerating. A caller that wants the
    // list always goes on to the enumeration, even when a name is set.
    if (!m_AppName.empty() && !appList) return OpenApplication(m_AppName);

    rv = m->SKF_EnumApplication(m_hDev, names.data(), &size);
    if (rv != SAR_OK) {
        QX_LOG(4, "dwRes:%d", (int)rv);
        return QX_ERR_DEVICE_UNREACHABLE;
    }
    if (names[0] == '\0') {
        QX_LOG(4, "SKF_EnumApplication is empty.");
        return QX_ERR_NO_APP_OR_CON;
    }
    if (appList) {
        *appList = SplitNameList(names, size);
        return 0;
    }
    // Reading the list as a C string stops at its first zero, so "A\0B\0\0" gives "A". The name is
    // kept, so a later Init opens the same application without listing.
    m_AppName = names.data();
    return OpenApplication(m_AppName);
}

int CSKFCert::OpenApplication(const std::string& appName) {
    if (!m_pSKFMethod) return QX_ERR_NO_DRIVER;
    HAPPLICATION h = nullptr;
    // The new application is opened into a local first, so a failure leaves the current
    // application and container as they were.
    ULONG rv = m_pSKFMethod->SKF_OpenApplication(m_hDev, appName.c_str(), &h);
    if (rv != SAR_OK) {
        QX_LOG(4, "dwRes:%d", (int)rv);
        return QX_ERR_DEVICE_UNREACHABLE;
    }
    // Listing one application after another: the earlier one is done with.
    if (m_hCon) {
        m_pSKFMethod->SKF_CloseContainer(m_hCon);
        m_hCon = nullptr;
    }
    if (m_hApp) m_pSKFMethod->SKF_CloseApplication(m_hApp);
    m_hApp = h;
    return 0;
}

int CSKFCert::EnumCert(std::vector<std::string>* conList) {
    if (!m_pSKFMethod) return QX_ERR_NO_DRIVER;
    CSKFMethod* m = m_pSKFMethod;
    // Results of an earlier reading are dropped first; the test for a signing certificate further
    // down would otherwise succeed on the old one.
    m_CertSN.clear();
    m_SignCertB64.clear();
    m_SignConName.clear();
    m_EncConName.clear();

    std::vector<std::string> conNames;
    // A caller that wants the list gets the containers on the token, even when the object is
    // configured for particular ones.
    if (m_ConName.empty() || conList) {
        std::vector<char> buf(kNameBufSize + 1, 0);
        ULONG size = kNameBufSize;
        ULONG rv = m->SKF_EnumContainer(m_hApp, buf.data(), &size);
        if (rv != SAR_OK) {
            QX_LOG(4, "dwRes:%d", (int)rv);
            return QX_ERR_NO_SIGN_CERT;
        }
        if (buf[0] == '\0') {
            QX_LOG(4, "SKF_EnumContainer is empty.");
            return QX_ERR_NO_APP_OR_CON;
        }
        conNames = SplitNameList(buf, size);
    } else {
        conNames = WRX_Split(m_ConName, ";", true);
    }

    std::vector<unsigned char> cert(kCertBufSize, 0);
    std::string group;
    long lRes = 0;
    // A container that fails does not end the search: its error waits in lRes and a later
    // container with a signing certificate cancels it. With "a;b", where a holds no signing
    // certificate and b does, lRes becomes QX_ERR_NO_SIGN_CERT after a and 0 after b.
    for (const std::string& name : conNames) {
        // Collects the names as they are tried: "a" after the first container, "a;b" after the
        // second. A container that cannot be opened is named as well.
        group += group.empty() ? name : ";" + name;
        HCONTAINER h = nullptr;
        ULONG rv = m->SKF_OpenContainer(m_hApp, name.c_str(), &h);
        if (rv != SAR_OK) {
            QX_LOG(4, "SKF_OpenContainer conName:%s, dwRes:%d", name.c_str(), (int)rv);
            lRes = rv;
            continue;
        }
        // The group keeps the handle of its last container; the earlier one is released.
        if (m_hCon) m->SKF_CloseContainer(m_hCon);
        m_hCon = h;

        // The signing certificate (1) is read before the encryption certificate (0). A failed
        // export still lets the other one be tried, while a certificate that SetCertB64 rejects
        // ends this container.
        for (int j = 1; j >= 0; --j) {
            // Reset for each export, because the driver overwrites it with the length of the
            // certificate it wrote.
            ULONG len = kCertBufSize;
            rv = m->SKF_ExportCertificate(m_hCon, j == 1 ? TRUE : FALSE, cert.data(), &len);
            if (rv != SAR_OK) {
                QX_LOG(4, "SKF_ExportCertificate dwRes:%d, j:%d", (int)rv, j);
                lRes = rv;
                continue;
            }
            // A driver reporting more than the 8192 bytes it was given would otherwise make the
            // encoder read past the buffer.
            if (len > kCertBufSize) len = kCertBufSize;
            int setRes = SetCertB64(WRX_Base64Encode(cert.data(), len), j == 1);
            if (setRes != 0) {
                QX_LOG(4, "lRes:%d", setRes);
                lRes = setRes;
                break;
            }
            if (j == 1)
                m_SignConName = name;
            else
                m_EncConName = name;
        }

        if (!m_SignCertB64.empty()) {
            if (lRes != 0) QX_LOG(2, "dwRes:%d", (int)lRes);
            // With a signing certificate in hand, earlier failures are only logged; a missing
            // encryption certificate, for example, does not make the object unusable.
            lRes = 0;
            // An unset container name is fixed here to the first container reached with a signing
            // certificate, and later calls to Init open just that one.
            if (m_ConName.empty()) m_ConName = name;
            if (conList) {
                conList->push_back(group);
                group.clear();
                m_CertSN.clear();
            }
        } else {
            QX_LOG(4, "Have no sign cert!");
            if (lRes == 0) lRes = QX_ERR_NO_SIGN_CERT;
        }
    }

    if (lRes == 0 && m_EncCertB64.empty()) QX_LOG(2, "Have no encrypt cert!");
    // A listing succeeds as soon as one group was found, whatever happened to the containers after
    // it.
    if (conList && !conList->empty()) return 0;
    // Driver results and certificate errors alike reach the caller as QX_ERR_NO_SIGN_CERT; the
    // precise code is only in the log.
    if (lRes != 0) {
        QX_LOG(4, "dwRes:%d", (int)lRes);
        return QX_ERR_NO_SIGN_CERT;
    }
    return 0;
}

int CSKFCert::InitWith(DEVHANDLE hDev) {
    if (!m_pSKFMethod) return QX_ERR_NO_DRIVER;
    CloseHandles();
    m_DllName = m_pSKFMethod->GetDllPath();
    int lRes = ConnectDevice(nullptr, hDev);
    if (lRes == 0) {
        lRes = EnumCert(nullptr);
        if (lRes == 0) {
            m_isInit = true;
            m_Layout = ReadLayout();
        }
    }
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CSKFCert::Init() { return InitWith(nullptr); }

namespace {
// Tickets in the order they are taken: a round holds the ticket of its start, a check the
// one taken as it began. A check begun after a round started counts for that round, whichever
// thread made it (the token was asked during the round's call).
std::atomic<uint64_t> g_ticket{0};
thread_local uint64_t t_pinnedRound = 0;
thread_local uint64_t t_passRound = 0;

uint64_t NewTicket() { return g_ticket.fetch_add(1) + 1; }
// 0 outside a round: then every check is made.
uint64_t RoundStart() { return t_pinnedRound ? t_pinnedRound : t_passRound; }
bool CheckedInRound(uint64_t checked) {
    const uint64_t start = RoundStart();
    return start != 0 && checked > start;
}
}  // namespace

uint64_t CSKFCert::NewCheckRound() {
    const uint64_t previous = t_passRound;
    if (!t_pinnedRound) t_passRound = NewTicket();
    return previous;
}

void CSKFCert::EndCheckRound(uint64_t previous) { t_passRound = previous; }

uint64_t CSKFCert::PinCheckRound() {
    uint64_t previous = t_pinnedRound;
    t_pinnedRound = NewTicket();
    return previous;
}

void CSKFCert::UnpinCheckRound(uint64_t previous) { t_pinnedRound = previous; }

void CSKFCert::CheckTokenAhead() {
    if (!IsOpenTokenUnchanged()) return;
    // The layout matters only where the driver's keep-open setting is off.
    int keepOpen = 0;
    std::string key = WRX_GetBaseName(m_DllName);
    if (!key.empty()) WRX_GetConfigByKey(kSection, key, keepOpen, 0);
    if (keepOpen != 1) LayoutUnchanged();
}

bool CSKFCert::IsOpenTokenUnchanged() {
    if (!m_isInit || !m_pSKFMethod || !m_hDev || !m_hApp || !m_hCon || m_SignCertB64.empty()) return false;
    if (CheckedInRound(m_CheckedRound)) return true;
    const uint64_t ticket = NewTicket();
    std::vector<unsigned char> cert(kCertBufSize, 0);
    ULONG len = kCertBufSize;
    if (m_pSKFMethod->SKF_ExportCertificate(m_hCon, TRUE, cert.data(), &len) != SAR_OK || len > kCertBufSize)
        return false;
    if (WRX_Base64Encode(cert.data(), len) != m_SignCertB64) return false;
    // The encryption certificate is read from the same container only.
    if (!m_EncConName.empty() && m_EncConName != m_SignConName) return false;
    len = kCertBufSize;
    std::string enc;
    if (m_pSKFMethod->SKF_ExportCertificate(m_hCon, FALSE, cert.data(), &len) == SAR_OK && len <= kCertBufSize)
        enc = WRX_Base64Encode(cert.data(), len);
    if (enc != m_EncCertB64) return false;
    m_CheckedRound = ticket;
    return true;
}

bool CSKFCert::LayoutUnchanged() {
    if (CheckedInRound(m_LayoutRound)) return true;
    const uint64_t ticket = NewTicket();
    if (m_Layout.empty() || ReadLayout() != m_Layout) return false;
    m_LayoutRound = ticket;
    return true;
}

std::string CSKFCert::ReadLayout() {
    if (!m_pSKFMethod || !m_hDev || !m_hApp) return std::string();
    std::vector<char> apps(kNameBufSize + 1, 0), cons(kNameBufSize + 1, 0);
    ULONG appSize = kNameBufSize, conSize = kNameBufSize;
    if (m_pSKFMethod->SKF_EnumApplication(m_hDev, apps.data(), &appSize) != SAR_OK ||
        m_pSKFMethod->SKF_EnumContainer(m_hApp, cons.data(), &conSize) != SAR_OK)
        return std::string();
    std::string layout(apps.data(), appSize < kNameBufSize ? appSize : kNameBufSize);
    layout += '\x01';
    layout += m_AppName;
    layout += '\x01';
    layout.append(cons.data(), conSize < kNameBufSize ? conSize : kNameBufSize);
    return layout;
}

int CSKFCert::InitByDevHandle(DEVHANDLE hDev) { return InitWith(hDev); }

// ---------------------------------------------------------------------------------------
// Getters
// ---------------------------------------------------------------------------------------
int CSKFCert::GetCertSN(std::string& certSN) {
    int lRes = SKFCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    // The output is written only on success; on an error the caller's string keeps its old
    // content. The other getters built on this pattern do the same.
    if (m_CertSN.empty()) return QX_ERR_NOT_FOUND;
    certSN = m_CertSN;
    QX_LOG(1, "certSN:%s", certSN.c_str());
    return 0;
}

int CSKFCert::GetSignCert(std::string& signCertB64) {
    int lRes = SKFCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    if (m_SignCertB64.empty()) return QX_ERR_NOT_FOUND;
    signCertB64 = m_SignCertB64;
    QX_LOG(1, "signCertB64:%s", signCertB64.c_str());
    return 0;
}

int CSKFCert::GetEncryptCert(std::string& encCertB64) {
    int lRes = SKFCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    if (m_EncCertB64.empty()) return QX_ERR_NOT_FOUND;
    encCertB64 = m_EncCertB64;
    QX_LOG(1, "encCertB64:%s", encCertB64.c_str());
    return 0;
}

int CSKFCert::GetUkeySerialNum(std::string& ukeySN) {
    if (!m_isInit && !m_DevName.empty() && m_pSKFMethod) {
        // Not opened yet: ask the token itself, on a connection of its own.
        CSKFMethod* m = m_pSKFMethod;
        ULONG listSize = 0;
        // Lists the devices first for the same reason as in ConnectDevice: some drivers know a
        // device only after that.
        m->SKF_EnumDev(TRUE, nullptr, &listSize);
        DEVHANDLE h = nullptr;
        if (m->SKF_ConnectDev(m_DevName.c_str(), &h) == SAR_OK) {
            std::vector<unsigned char> infoBuf(kDevInfoBufSize, 0);
            DEVINFO* info = reinterpret_cast<DEVINFO*>(infoBuf.data());
            ULONG rv = m->SKF_GetDevInfo(h, info);
            // A device connection is released by disconnecting it.
            m->SKF_DisConnectDev(h);
            if (rv == SAR_OK) {
                ukeySN = DevSerial(info);
                QX_LOG(1, "ukeySN:%s", ukeySN.c_str());
                return 0;
            }
        }
    }
    // If the separate connection failed, m_isInit is still false and the guard answers
    // QX_ERR_NOT_INIT. An opened object comes straight here and uses the serial read by
    // ConnectDevice.
    int lRes = SKFCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    if (m_UkeySN.empty()) return QX_ERR_NOT_FOUND;
    ukeySN = m_UkeySN;
    QX_LOG(1, "ukeySN:%s", ukeySN.c_str());
    return 0;
}

int CSKFCert::GetDllName(std::string& dllName) {
    // Needs no status guard: InitWith sets the path before it connects, and CloseHandles leaves it
    // in place, so it can be read while the token is absent.
    if (m_DllName.empty()) return QX_ERR_NOT_FOUND;
    dllName = m_DllName;
    return 0;
}

int CSKFCert::GetDevName(std::string& devName) {
    if (m_DevName.empty()) return QX_ERR_NOT_FOUND;
    devName = m_DevName;
    return 0;
}

int CSKFCert::GetContainerName(int isSignCertCon, std::string& containerName) {
    QX_LOG(2, "GetContainerName");
    int lRes = SKFCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    // Without a separate encryption container the answer falls back to m_ConName, which for a
    // group is the whole joined string, such as "a;b".
    if (isSignCertCon)
        containerName = m_SignConName;
    else
        containerName = m_EncConName.empty() ? m_ConName : m_EncConName;
    QX_LOG(2, "lRes:%d, isSignCertCon:%d, containerName:%s", lRes, isSignCertCon, containerName.c_str());
    return 0;
}

// ---------------------------------------------------------------------------------------
// PINs
// ---------------------------------------------------------------------------------------
int CSKFCert::VerifyPin(const std::string& pin, ULONG* retryNum) {
    // Stands in when the caller passes no counter, because the driver needs somewhere to write. A
    // call that returns before reaching the driver leaves the count at 65535.
    ULONG localRetry = 0;
    if (!retryNum) retryNum = &localRetry;
    *retryNum = 65535;
    if (pin.empty()) {
        QX_LOG(2, "QX_PARAM_IS_EMPTY");
        return QX_ERR_EMPTY_PARAM;
    }
    // Done before the attempt, so a rejected PIN leaves no earlier one behind to be replayed.
    ClearPin();
    // An object that has read a certificate must pass the guard; one without a serial is opened
    // here first, so Init need not have been called.
    if (!m_CertSN.empty()) {
        int lRes = SKFCERT_STATUS_GUARD();
        if (lRes != 0) return lRes;
    } else {
        CloseHandles();
        Init();
    }
    if (!m_pSKFMethod) return QX_ERR_NO_DRIVER;
    ULONG rv = m_pSKFMethod->SKF_VerifyPIN(m_hApp, USER_TYPE, pin.c_str(), retryNum);
    // Normalised before the result is used, so that 154 also stores the PIN, sets the verified
    // flag and is returned as success.
    if (rv == kVerifyPinAlsoOk) rv = SAR_OK;
    if (rv == SAR_OK) SetPin(pin);
    m_IsVerifyPin = rv == SAR_OK;
    QX_LOG(2, "lRes:%d, retryNum:%d", (int)rv, (int)*retryNum);
    return MapSkf(rv);
}

int CSKFCert::VerifyPinByDlg(ULONG* retryNum) { return QXPinDialog(this, 0, retryNum, 2); }

int CSKFCert::ChangePinByDlg(ULONG* retryNum) { return QXPinDialog(this, 1, retryNum, 2); }

int CSKFCert::VortaExpandByDlg(ULONG* retryNum) { return QXExpandDialog(this, retryNum, 2); }

int CSKFCert::UkeyUnlock(const std::string& adminPin, const std::string& newUserPin, ULONG* retryNum) {
    ULONG localRetry = 0;
    if (!retryNum) retryNum = &localRetry;
    *retryNum = 65535;
    QX_LOG(2, "ALen:%d,ULen:%d", (int)adminPin.size(), (int)newUserPin.size());
    if (adminPin.empty() || newUserPin.empty()) return QX_ERR_EMPTY_PARAM;
    // Tests the handle instead of the status guard, so unlocking also works after an Init that
    // opened the application but found no certificate.
    if (!m_hApp || !m_pSKFMethod) return QX_ERR_DEVICE_UNREACHABLE;
    ULONG rv = m_pSKFMethod->SKF_UnblockPIN(m_hApp, adminPin.c_str(), newUserPin.c_str(), retryNum);
    QX_LOG(2, "lRes:%d, retryNum:%d", (int)rv, (int)*retryNum);
    // A PIN remembered from before no longer opens the token.
    if (rv == SAR_OK) ClearPin();
    return MapSkf(rv);
}

int CSKFCert::UkeyChangePin(const std::string& oldPin, const std::string& newPin, ULONG* retryNum) {
    ULONG localRetry = 0;
    if (!retryNum) retryNum = &localRetry;
    *retryNum = 65535;
    QX_LOG(2, "ALen:%d,ULen:%d", (int)oldPin.size(), (int)newPin.size());
    if (oldPin.empty() || newPin.empty()) return QX_ERR_EMPTY_PARAM;
    // As in UkeyUnlock, an open application is enough here; the object need not be fully
    // initialised.
    if (!m_hApp || !m_pSKFMethod) return QX_ERR_DEVICE_UNREACHABLE;
    ULONG rv = m_pSKFMethod->SKF_ChangePIN(m_hApp, USER_TYPE, oldPin.c_str(), newPin.c_str(), retryNum);
    QX_LOG(2, "lRes:%d, retryNum:%d", (int)rv, (int)*retryNum);
    // A remembered PIN is replayed when the token is reopened: it must be the new one, or
    // every reopening would count down the tries.
    if (rv == SAR_OK && !m_Pin.empty()) SetPin(newPin);
    return MapSkf(rv);
}

int CSKFCert::GetPINInfo(ULONG pinType, ULONG* maxRetry, ULONG* remainRetry, int* isDefaultPin) {
    if (!maxRetry || !remainRetry || !isDefaultPin) {
        QX_LOG(2, "QX_PARAM_IS_EMPTY");
        return QX_ERR_EMPTY_PARAM;
    }
    int lRes = SKFCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    QX_LOG(2, "ulPINType:%d", (int)pinType);
    // The driver writes a BOOL while the caller holds an int, hence the local. It starts as FALSE
    // so that a defined value is copied out even when the driver writes nothing.
    BOOL isDefault = FALSE;
    ULONG rv = m_pSKFMethod->SKF_GetPINInfo(m_hApp, pinType, maxRetry, remainRetry, &isDefault);
    *isDefaultPin = isDefault;
    return MapSkf(rv);
}

// ---------------------------------------------------------------------------------------
// The PIN gate
// ---------------------------------------------------------------------------------------
int CSKFCert::PassPinGate(SKFPinOp op) {
    // A reference, not a copy: the store below must reach the shared flag that PinRetryNeeded
    // reads after the operation.
    std::atomic<bool>& retry = RetryFlag(op);
    switch (op) {
    case SKF_PIN_OP_ENUM_FILE:
    case SKF_PIN_OP_SET_FILE:
    case SKF_PIN_OP_GET_FILE:
    case SKF_PIN_OP_DELETE_FILE:
    case SKF_PIN_OP_SYMM_ENCRYPT:
        // The token is tried first; it says whether it wants the PIN.
        if (retry.load()) return 0;
        break;
    case SKF_PIN_OP_PRIKEY_DECRYPT_P1:
        // This operation is not repeated after a refusal, so going ahead without a dialog requires
        // a PIN that is already verified.
        if (m_IsVerifyPin && retry.load()) return 0;
        break;
    default:
        break;
    }
    // Reached by sign and decrypt on each pass, and by the file and symmetric operations once
    // their permission is withdrawn. With a verified PIN and caching on, no dialog appears.
    if (!m_IsVerifyPin || m_IsUseCachePin == 0) {
        // Without caching every use asks; a second ask within one call is pointless.
        if (m_IsUseCachePin == 0) retry.store(false);
        int lRes = QXUIHelper::PinDlg(this, 0);
        if (lRes != 0) return lRes;
    }
    // A dialog that returned 0 is not enough by itself; the flag has to be set, as VerifyPin does
    // when the token accepts the PIN.
    if (!m_IsVerifyPin) {
        QX_LOG(2, "PIN not verified");
        return QX_ERR_PIN_NOT_VERIFIED;
    }
    return 0;
}

bool CSKFCert::PinRetryNeeded(SKFPinOp op, ULONG tokenResult, int& repeats) {
    std::atomic<bool>& retry = RetryFlag(op);
    // Read once, before the flag is changed below. Example for listing files: the gate passes on a
    // true flag, the token answers SAR_USER_NOT_LOGGED_IN, the flag goes false, the second gate
    // shows the dialog, and after the second attempt the flag is true again.
    bool allowed = retry.load();
    bool again;
    switch (op) {
    case SKF_PIN_OP_PRIKEY_DECRYPT_P1:
        return false;   // never repeated, and its permission is not given back
    case SKF_PIN_OP_SET_FILE:
        // A write error may also mean a missing login, so it earns a repeat while the permission
        // stands. The explicit "not logged in" answer earns one even without it, still limited by
        // repeats.
        again = (allowed && tokenResult == SAR_WRITEFILEERR) || tokenResult == SAR_USER_NOT_LOGGED_IN;
        break;
    case SKF_PIN_OP_GET_FILE:
        again = (allowed && tokenResult == SAR_READFILEERR) || tokenResult == SAR_USER_NOT_LOGGED_IN;
        break;
    default:
        again = allowed && tokenResult == SAR_USER_NOT_LOGGED_IN;
        break;
    }
    // One repeat per call: a token that keeps refusing after a fresh PIN would otherwise
    // bring the dialog back for ever.
    if (again && repeats < 1) {
        ++repeats;
        // Both flags are needed for the next gate to show the dialog: the file operations skip it
        // while the permission is true, and the others skip it while the PIN counts as verified.
        m_IsVerifyPin = false;
        retry.store(false);
        return true;
    }
    // The call ends here, by success, another error or a used-up repeat, so the permission is
    // given back for the next call.
    retry.store(true);
    return false;
}

// ---------------------------------------------------------------------------------------
// Device updates, listings and container deletion
// ---------------------------------------------------------------------------------------
int CSKFCert::UpdateDevice(const std::string& devInfo, QXCertDriveType /*driveType*/) {
    QX_LOG(2, "devInf:%s", devInfo.c_str());
    bool sameDevice = true;
    if (!devInfo.empty() && devInfo != m_DevName) {
        m_DevName = devInfo;
        sameDevice = false;
    }
    int lRes = 0;
    // A token that is open and still the one it opened stays open: opening it again would
    // end its login. One that changed (pulled, swapped, its certificates replaced) is read
    // again, whatever the driver's keep-open setting says.
    if (!sameDevice || !IsOpenTokenUnchanged()) {
        // A cached PIN logs the new session in again, so that PIN caching survives the
        // refresh.
        lRes = ReopenKeepingLogin(
            m_IsUseCachePin != 0, m_IsVerifyPin, [this] { return Init(); },
            [this](const std::string& pin) {
                ULONG retry = 0;
                return VerifyPin(pin, &retry);
            });
    }
    CertInfoBase::SetStatus(lRes == 0 || lRes == QX_ERR_TOKEN_SN_DIFFERS ? QX_CERT_STATUS_PRESENT
                                                                         : QX_CERT_STATUS_GONE);
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CSKFCert::GetAppNames(std::vector<std::string>& appNames) {
    // Leaves the object uninitialised with only the device connected, so Init is needed before the
    // guarded getters work again.
    CloseHandles();
    int lRes = ConnectDevice(&appNames, nullptr);
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CSKFCert::GetConNamesByAppName(const std::string& appName, std::vector<std::string>& conNames) {
    if (!m_pSKFMethod) return QX_ERR_NO_DRIVER;
    // Works on the device handle that GetAppNames left open. Calling it for one application after
    // another is fine, as OpenApplication closes the previous one.
    int lRes = OpenApplication(appName);
    if (lRes != 0) return lRes;
    return EnumCert(&conNames);
}

int CSKFCert::DeleteCurrentCon(const std::string& pin) {
    QX_LOG(2, "DeleteCurrentCon");
    int guard = SKFCERT_STATUS_GUARD();
    if (guard != 0) return guard;
    ULONG retryNum = 65535;
    // Deletion asks for the PIN each time, even if it was verified earlier. With the dialog the
    // local count is not filled, so the log shows 65535.
    long lRes = pin.empty() ? QXUIHelper::PinDlg(this, 0) : VerifyPin(pin, &retryNum);
    if (lRes != 0) {
        QX_LOG(2, "retryNum:%d", (int)retryNum);
    } else {
        // The object's own handle is closed first, so that no container is deleted while still
        // open here.
        if (m_hCon) {
            m_pSKFMethod->SKF_CloseContainer(m_hCon);
            m_hCon = nullptr;
        }
        for (const std::string& name : WRX_Split(m_ConName, ";", true))
            lRes = m_pSKFMethod->SKF_DeleteContainer(m_hApp, name.c_str());
    }
    QX_LOG(2, "lRes:%d", (int)lRes);
    // At this point lRes may be a code of ours from the PIN step or a raw driver result; only
    // values that WRX_IsUnknownError picks out are mapped.
    if (WRX_IsUnknownError(lRes)) return skf_err_to_qx_err(static_cast<unsigned long>(lRes), true);
    return static_cast<int>(lRes);
}
