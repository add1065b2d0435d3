/*
 * Loads the UI library on first use and runs its dialogs for certificates, PINs and renewal
 * through a table of entry points. Each dialog method calls LoadUI first and answers 20007 when
 * the library is not usable; the table g_ui is shared by all of them. For the PIN and renewal
 * dialogs control comes back through static callbacks, which receive the QXCertBase pointer that
 * was passed in. A static initialiser hooks three of the methods into the manager's back-end
 * table, and the rest of the code is small helpers for names, digest OIDs and dates.
 */
#include "QXUIHelper.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "CertBackEnds.h"
#include "QXCertBase.h"
#include "QXCertTools.h"
#include "QXServerApi.h"
#include "QXUtils.h"

#include <openssl/crypto.h>

namespace {
// Held while the table is loaded or reset. Dialogs run outside it, so an open dialog does not
// block LoadUI on another thread.
std::mutex g_uiLock;
QXUITable g_ui;
// Set before the attempt, so a missing library or entry point is tried only once; success is told
// by g_ui.module alone.
bool g_loadTried = false;
const int kNoUI = 20007;
}  // namespace

// Fills a local table and copies it to g_ui only once the required entry points are found, so a
// failed load leaves g_ui empty.
bool QXUIHelper::LoadUI() {
    std::lock_guard<std::mutex> g(g_uiLock);
    if (g_ui.module) return true;
    if (g_loadTried) return false;
    g_loadTried = true;
    // Changes the current directory of the whole process, and it stays changed after the load.
    SetModuleDirAsCurrent();
    HMODULE m = WRX_LoadLibrary(std::string("DADAVirazA5.dll"));
    if (!m) {
        QX_LOG(1, "WRX_LoadLibrary DADAVirazA5.dll failed");
        return false;
    }
    QXUITable t;
    t.module = m;
    t.SelectCert = (decltype(t.SelectCert))GetProcAddress(m, "QXUI_SelectCert");
    t.OpenBrowser = (decltype(t.OpenBrowser))GetProcAddress(m, "QXUI_OpenBrowser");
    t.CloseBrowser = (decltype(t.CloseBrowser))GetProcAddress(m, "QXUI_CloseBrowser");
    t.GetPin = (decltype(t.GetPin))GetProcAddress(m, "QXUI_GetPin");
    t.SetIsUseCachePin = (decltype(t.SetIsUseCachePin))GetProcAddress(m, "QXUI_SetIsUseCachePin");
    t.ChangePin = (decltype(t.ChangePin))GetProcAddress(m, "QXUI_ChangePin");
    t.CertExpand = (decltype(t.CertExpand))GetProcAddress(m, "QXUI_CertExpand");
    t.GetLastError = (decltype(t.GetLastError))GetProcAddress(m, "QXUI_GetLastError");
    t.ShowMessage = (decltype(t.ShowMessage))GetProcAddress(m, "QXUI_ShowMessage");
    t.OpenErrorTipsDlg = (decltype(t.OpenErrorTipsDlg))GetProcAddress(m, "QXUI_OpenErrorTipsDlg");
    // ShowMessage and OpenErrorTipsDlg are not required: a library without them still loads, and
    // those two methods then answer 10076.
    if (!t.SelectCert || !t.OpenBrowser || !t.CloseBrowser || !t.GetPin || !t.SetIsUseCachePin || !t.ChangePin ||
        !t.CertExpand || !t.GetLastError) {
        QX_LOG(1, "QXUI_SelectCert:%d, QXUI_OpenBrowser:%d, QXUI_CloseBrowser:%d, QXUI_GetPin:%d, "
                  "QXUI_SetIsUseCachePin:%d, QXUI_ChangePin:%d, QXUI_CertExpand:%d, QXUI_GetLastError:%d",
               t.SelectCert != nullptr, t.OpenBrowser != nullptr, t.CloseBrowser != nullptr, t.GetPin != nullptr,
               t.SetIsUseCachePin != nullptr, t.ChangePin != nullptr, t.CertExpand != nullptr,
               t.GetLastError != nullptr);
        WRX_FreeLibrary(m);
        return false;
    }
    g_ui = t;
    return true;
}

const QXUITable& QXUIHelper::Table() { return g_ui; }

// Table() returns a reference to g_ui, so entry points copied from it earlier must not be called
// after this unloads the library.
void QXUIHelper::ResetForTest() {
    std::lock_guard<std::mutex> g(g_uiLock);
    if (g_ui.module) WRX_FreeLibrary(g_ui.module);
    g_ui = QXUITable();
    g_loadTried = false;
}

// Chains the certificates into a list behind a head on the stack and lets the dialog write the
// choice into buf. The selection argument changes only when 0 is returned.
int QXUIHelper::SelectCert(void* parent, const std::vector<std::string>& certsB64, std::string& selection) {
    if (!LoadUI()) return kNoUI;
    cert_info_s head;
    for (const auto& c : certsB64) QX_CertB64ToCertInfo(c, QX_GetLastCertInfo(&head));
    char buf[256];
    memset(buf, 0, sizeof buf);
    int len = sizeof buf;
    int res = 0;
    std::string out;
    if (g_ui.SelectCert(&head, parent, buf, &len)) {
        if (len < 0) len = 0;
        if (len > (int)sizeof buf) len = sizeof buf;  // the dialog may not report more than it was given
        // Stops at the first NUL or at len, whichever comes first: "1234" reported with len 5
        // gives four characters, and a full buffer without a terminator is still read within its
        // 256 bytes.
        out.assign(buf, strnlen(buf, (size_t)len));
    } else {
        res = g_ui.GetLastError(0, 0);
    }
    // Freed before any return, so both outcomes release the list. If the dialog failed but its
    // last error is 0, out is still empty and the answer is 10019.
    FreeCertInfoList(&head);
    if (res != 0) return res;
    if (out.empty()) return 10019;
    selection = out;
    return 0;
}

int QXUIHelper::ShowMessage(const std::string& message, const std::string& title, int) {
    if (!LoadUI()) return kNoUI;
    int res;
    if (g_ui.ShowMessage) {
        res = g_ui.ShowMessage(message.c_str(), title.c_str(), 0);
    } else {
        QX_LOG(4, "!QXUI_ShowMessage");
        res = 10076;
    }
    QX_LOG(1, "lRes:%d", res);
    return res;
}

int QXUIHelper::OpenErrorTipsDlg(const std::string& json) {
    if (!LoadUI()) return kNoUI;
    int res = g_ui.OpenErrorTipsDlg ? g_ui.OpenErrorTipsDlg(json.c_str()) : 10076;
    QX_LOG(2, "lRes:%d", res);
    return res;
}

int QXUIHelper::OpenBrowser(void* hwnd, const char* first, const char* second) {
    if (!LoadUI()) return kNoUI;
    if (g_ui.OpenBrowser(hwnd, first ? first : "", second ? second : "")) return 0;
    int err = g_ui.GetLastError(0, 0);
    // A last error of 0 is replaced, so that a failed open cannot look like success to the caller.
    return err != 0 ? err : 10019;
}

int QXUIHelper::CloseBrowser(void* hwnd) {
    if (!LoadUI()) return kNoUI;
    if (g_ui.CloseBrowser(hwnd)) return 0;
    int err = g_ui.GetLastError(0, 0);
    return err != 0 ? err : 10019;
}

namespace {
// The manager reaches the dialogs through its back-end table.
const bool g_registered = [] {
    // Runs during static initialisation and only stores the functions; the UI library itself is
    // loaded at the first dialog.
    QXUpdateBackEnds([](QXCertBackEnds& b) {
        b.selectCert = [](void* hwnd, const std::vector<std::string>& certs, std::string& certSN) {
            return QXUIHelper::SelectCert(hwnd, certs, certSN);
        };
        b.openBrowser = &QXUIHelper::OpenBrowser;
        b.closeBrowser = &QXUIHelper::CloseBrowser;
    });
    return true;
}();
}  // namespace

// ---- shared small functions --------------------------------------------------------------

std::string MakeUkeyFileName(const std::string& base, int index) {
    char buf[32];
    if (index == 0)
        snprintf(buf, sizeof buf, "%s", base.c_str());
    else
        snprintf(buf, sizeof buf, "%s_%d", base.c_str(), index);
    return buf;
}

// Compares without regard to case; 0 means equal, and otherwise the sign gives the order of the
// upper-cased texts.
int CompareDllName(const std::string& a, const std::string& b, bool byFileName) {
    std::string x = byFileName ? WRX_GetBaseName(a) : a;
    std::string y = byFileName ? WRX_GetBaseName(b) : b;
    return WRX_Upper(x).compare(WRX_Upper(y));
}

void SetModuleDirAsCurrent() {
    std::string dir = WRX_GetModulePath(WRX_GetModuleHandle("QXCertBase"));
    if (!dir.empty()) WRX_SetCurrentDirectory(dir);
}

// These are the CryptoAPI numbers CALG_SHA1 and CALG_SHA_256. For an OID not listed, algId keeps
// its old value.
int HashOid2AlgID(const std::string& oid, uint32_t& algId) {
    if (oid == "1.2.840.113549.1.1.5" || oid == "1.3.14.3.2.26") {
        algId = 0x8004;
        return 0;
    }
    if (oid == "1.2.840.113549.1.1.11") {
        algId = 0x800C;
        return 0;
    }
    QX_LOG(1, "hashOid:%s", oid.c_str());
    return 10001;
}

// Accepts 1 to 7 and 9; 8 is refused like the values outside the range.
int CheckCertDriveType(int t) { return (t >= 1 && t <= 7) || t == 9 ? 0 : 10001; }

// Year 2, month 3, day 15 gives 730 + 90 + 15 = 835. Each month counts as 30 days, so this is an
// approximate day number for comparing two texts, not a calendar count.
int DateTextToDays(const std::string& text) {
    if (text.empty()) return 0;
    std::string date = text.substr(0, text.find(' '));
    std::vector<std::string> parts = WRX_Split(date, "-", true);
    if (parts.size() < 3) return 0;
    return atoi(parts[0].c_str()) * 365 + atoi(parts[1].c_str()) * 30 + atoi(parts[2].c_str());
}

// Writes the local date in the Y-M-D form that DateTextToDays reads, so today and a certificate's
// date go through the same arithmetic.
std::string LocalDateText() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[32];
    snprintf(buf, sizeof buf, "%d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return buf;
}

// Answers 1 when the difference is 1 to 29, 2 when it is negative and 0 otherwise: with today at
// 835, an end of 850 gives 1 and an end of 800 gives 2. The setting must be exactly 1, or the
// dates are not looked at.
int QXUIHelper::GetCertDelayTipsFlag(const std::string& certB64) {
    if (certB64.empty()) return 0;
    int enabled = -1;
    WRX_GetConfigByKey("OpenApiURL", "enableCertDelayTips", enabled, -1);
    if (enabled != 1) return 0;
    int today = DateTextToDays(LocalDateText());
    int end = DateTextToDays(QXCertTools::GetCertInfo(certB64, 18));
    int diff = end - today;
    if (diff >= 1 && diff <= 29) return 1;
    if (diff < 0) return 2;
    return 0;
}

// ---- PIN dialogs -------------------------------------------------------------------------

int QXUIHelper::PinDlg(QXCertBase* cert, int mode) {
    if (!LoadUI()) return kNoUI;
    if (!cert) return 10001;
    // The caching choice reaches the library before the dialog opens. A failure here does not stop
    // the dialog; its error is fetched and dropped.
    if (!g_ui.SetIsUseCachePin(cert->GetIsUseCachePin())) g_ui.GetLastError(0, 0);
    std::string ukeySN, signCert, name, org;
    cert->GetUkeySerialNum(ukeySN);
    cert->GetSignCert(signCert);
    QX_GetCertInfo(signCert, 23, name);
    QX_GetCertInfo(signCert, 20, org);
    int flag = GetCertDelayTipsFlag(signCert);
    int ok = 0;
    if (mode == 0)
        ok = g_ui.GetPin(ukeySN.c_str(), name.c_str(), org.c_str(), &QXUIHelper::PinCallback, cert, flag);
    else if (mode == 1)
        ok = g_ui.ChangePin(ukeySN.c_str(), name.c_str(), org.c_str(), &QXUIHelper::PinCallback, cert);
    if (ok && (mode == 0 || mode == 1)) return 0;
    int err = g_ui.GetLastError(0, 0);
    return err != 0 ? err : 10001;
}

// Carries out what the user does in a PIN dialog: 1 verifies text, 2 changes the PIN from text to
// text2, 3 stores the caching choice.
int QXUIHelper::PinCallback(int op, const char* text, uint32_t* retry, void* certObj, const char* text2) {
    QXCertBase* cert = static_cast<QXCertBase*>(certObj);
    if (!cert) return 10001;
    // A local ULONG stands between the library's uint32_t and the token call, and lets retry be
    // null. It is copied back on failure too, so the dialog sees the updated count.
    ULONG count = retry ? *retry : 0;
    int res;
    switch (op) {
    case 1:
        res = cert->VerifyPin(text ? text : "", &count);
        break;
    case 2:
        res = cert->UkeyChangePin(text ? text : "", text2 ? text2 : "", &count);
        break;
    // Returns early because no retry count is involved. The choice goes to this object and to
    // QX_SetIsUseCachePin, but only the object's result is reported; text that is not a number
    // counts as 0.
    case 3: {
        int n = atoi(text ? text : "0");
        res = cert->SetIsUseCachePin(n, true);
        QX_SetIsUseCachePin(n);
        return res;
    }
    default:
        return 10001;
    }
    if (retry) *retry = count;
    return res;
}

// ---- renewal dialog ----------------------------------------------------------------------

int QXUIHelper::CertExpand(QXCertBase* cert) {
    if (!LoadUI()) return kNoUI;
    if (!cert) return 10001;
    std::string ukeySN, signCert, name;
    cert->GetUkeySerialNum(ukeySN);
    cert->GetSignCert(signCert);
    QX_GetCertInfo(signCert, 23, name);
    int certExpired = 0, forceAvailable = 0, port = 0;
    WRX_GetConfigByKey("QXSign", "certExpired", certExpired, 0);
    WRX_GetConfigByKey("QXSign", "expired", forceAvailable, 0);
    // A certExpired setting of 1 forces mode 2 without looking at the certificate's dates.
    int mode = certExpired == 1 ? 2 : GetCertDelayTipsFlag(signCert);
    _init_Info_s info;
    info.serverType = 7;
    WRX_GetConfigByKey("MobileShield", "publicServer", info.ip, "");
    WRX_GetConfigByKey("MobileShield", "publicPort", port, 0);
    info.port = port;
    WRX_GetConfigByKey("MobileShield", "appId", info.appId, "");
    std::string stored;
    WRX_GetConfigByKey("MobileShield", "appSecret", stored, "");
    std::string plain = WRX_DecryptEncryptedConfigInfo(stored);
    // A value that does not decrypt is used as stored. The secret is copied into info, so both
    // copies are wiped, the second only after Init has read it; OPENSSL_cleanse is used because a
    // plain memset on a dying buffer may be optimised away.
    info.appSecret = plain.empty() ? stored : plain;
    OPENSSL_cleanse(&plain[0], plain.size());
    // The dialog keeps using the client while it is open: one client for the process.
    static CECertExpand* const s_client = new CECertExpand();
    CECertExpand* client = s_client;
    client->Init(info);
    OPENSSL_cleanse(&info.appSecret[0], info.appSecret.size());
    int res = 0;
    // If the client did not initialise, res stays 0 and only mode 2 can still open a dialog.
    if (client->IsInit()) {
        bool available = false;
        res = client->CheckServiceRequest(ukeySN, available);
        // The override changes availability only; a failed check still returns its error on the
        // next line.
        if (forceAvailable == 1) available = true;
        if (res != 0) return res;
        if (available) {
            res = g_ui.CertExpand(ukeySN.c_str(), name.c_str(), &QXUIHelper::QXUI_EXPANDCallback, 0, cert, client);
            if (res != 0) return res;
        }
    }
    if (mode == 2) return g_ui.CertExpand(ukeySN.c_str(), name.c_str(), &QXUIHelper::QXUI_EXPANDCallback, 1, cert, client);
    return res;
}

int QXUIHelper::QXUI_EXPANDCallback(int op, void* certObj, void* expandObj, std::string* notAfter) {
    if (op != 1 || !certObj || !expandObj) return 10001;
    // The renewal drives the token through the token-personalisation interface, which this
    // build does not have yet.
    QX_LOG(1, "QXUkey_Init error code:%d", 10013);
    return 10013;
}
