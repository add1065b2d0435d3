// Environment check group 2: the driver packages of three token families, each registered
// as installed in the version the client was built against, with its driver program
// running. The repair restarts a stopped driver program or silently reinstalls the package
// from the installers beside the client (ZJCA: with its integrity check and pending-operation
// cleanup, and an offer to restart the computer when that still fails).
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"
#include "WinReg.h"
#include "WinUser.h"

namespace {

struct DriverRow {
    const char* extInfo;
    const wchar_t* name;       // shown in texts
    const wchar_t* process;    // the resident driver program
    const wchar_t* subKey;     // its Uninstall registration
    const wchar_t* version;    // the DisplayVersion the client was built against
    const wchar_t* installer;  // beside the client
    const wchar_t* silentParams;
};

const DriverRow kRows[] = {
    {"1", L"voDE", L"VIZUZarArarizu.exe", L"{3CECAE68-3383-45E7-B19C-233C4485C0CF}_is1", L"1.4.5.0", L"ZJCA_CMT.exe",
     L"/verysilent /norestart /LANG=Chinese"},
    // The empty version is not a wildcard: only a package without a DisplayVersion matches.
    {"2", L"飞天3000GM", L"certd3kGM.exe", L"ePass3000GM-4FE7-A218-48BDAE051E2B_std140170915", L"",
     L"ePass3000GM.exe", L"/S"},
    {"3", L"海泰30079", L"GEUU30079.exe", L"Haitai30079", L"5.0.2023.02092", L"haitai_30079.exe", L"/S"},
};

const wchar_t kUninstallWow[] = L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const wchar_t kUninstallNative[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// Each value is read into 8192 bytes (4096 UTF-16 characters with the terminator).
const DWORD kValueBytes = 8192;

const wchar_t kManagementTool[] = L"REZaraZuvodazoruVada.exe";
// The management tool's own registration.
const wchar_t kManagementToolSubKey[] = L"REZaraZuvodazoruVada_is1";
const wchar_t kClientPrograms[] = L"REZaraZuvodazoruVada.exe|QXFCGI.exe|QXOFDFCGI.exe";
const wchar_t kHaiTaiSubKey[] = L"Haitai30079";
const wchar_t kHaiTaiConfirmProcess[] = L"Au_.exe";
const wchar_t kHaiTaiConfirmTitle[] = L"HaiKeyCSP 5.0 卸载";
const int kHaiTaiConfirmSeconds = 60;

const wchar_t kNotInstalled[] = L"驱动未正常安装";
const wchar_t kVersionDiffers[] = L"驱动版本和工具使用版本不一致";
const wchar_t kNotRunning[] = L"驱动未运行";
const wchar_t kRepairHint[] = L"驱动修复需要关闭相关应用程序，部分情况可能需重启电脑";
const wchar_t kRestartPrompt[] = L"ZJCA驱动存在异常，点击“确定”将为您重启电脑，请在重启后重新进行检测并修复";

const DriverRow* findRow(const std::string& extInfo) {
    for (const auto& r : kRows)
        if (extInfo == r.extInfo) return &r;
    return nullptr;
}

bool isRunning(const std::wstring& process) {
    uint32_t pid = 0;
    return WRX_GetProcessIDByName(process, pid) && pid != 0;
}

std::string utf8(const std::wstring& s) { return WRX_WideCharToUtf8(s); }

// Silent uninstall, waiting up to a minute for the uninstaller.
void runUninstaller(const std::wstring& uninstallPath, const std::wstring& silentParams) {
    if (!QXEnvProgramExists(uninstallPath)) return;
    int started = WRX_LaunchFile(uninstallPath, silentParams, L"", 1, 60000);
    QX_LOG(1, "uninstaller:%s, started:%d", utf8(uninstallPath).c_str(), started);
}

// The HaiTai uninstaller asks in a dialog of its helper program: answer yes for as long as
// the helper runs, at most a minute.
void confirmHaiTaiUninstall() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    time_t start = time(nullptr);
    for (;;) {
        uint32_t pid = 0;
        if (!WRX_GetProcessIDByName(kHaiTaiConfirmProcess, pid) || pid == 0) break;
        for (HWND h : WRX_GetHWndsByProcessID(pid)) {
            wchar_t title[1024] = {0};
            GetWindowTextW(h, title, 1024);
            if (WRX_Compare(std::wstring(title), std::wstring(kHaiTaiConfirmTitle), true) != 0) continue;
            PostMessageW(h, WM_COMMAND, IDYES, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (time(nullptr) - start >= kHaiTaiConfirmSeconds) break;
    }
}

// Starts the management tool again from beside the client, or from where it is registered.
void restartManagementTool() {
    std::wstring path = QXEnvClientDir() + kManagementTool;
    if (!QXEnvProgramExists(path)) {
        std::wstring uninstallPath, version;
        QX_GetUKeyDriveInfo(kManagementToolSubKey, uninstallPath, version);
        path = uninstallPath.empty() ? std::wstring() : QX_GetSiblingPath(uninstallPath, kManagementTool);
    }
    if (!path.empty() && QXEnvProgramExists(path)) WRX_LaunchFile(path, L"", L"", 0, 0);
}

}  // namespace

int QX_RegQueryValueEx(HKEY key, const std::wstring& valueName, std::wstring& value) {
    std::vector<BYTE> buf(kValueBytes, 0);
    DWORD size = kValueBytes, type = REG_NONE;
    LONG r = RegQueryValueExW(key, valueName.c_str(), nullptr, &type, buf.data(), &size);
    if (r != ERROR_SUCCESS) return (int)r;
    // A value that is not text is no path or version.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return (int)ERROR_UNSUPPORTED_TYPE;
    std::wstring text = QXWin_FromUtf16(buf.data(), size);
    size_t nul = text.find(L'\0');
    value = nul == std::wstring::npos ? text : text.substr(0, nul);
    return 0;
}

int QX_GetUKeyDriveInfo(const std::wstring& subKey, std::wstring& uninstallPath, std::wstring& displayVersion) {
    QX_LOG(1, "QX_GetUKeyDriveInfo subKey:%s", utf8(subKey).c_str());
    HKEY key = nullptr;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kUninstallWow + subKey).c_str(), 0, KEY_READ, &key);
    if (r != ERROR_SUCCESS) r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kUninstallNative + subKey).c_str(), 0, KEY_READ, &key);
    if (r != ERROR_SUCCESS) {
        QX_LOG(1, "lRes:%d", (int)r);
        return (int)r;
    }
    int lRes = QX_RegQueryValueEx(key, L"UninstallString", uninstallPath);
    if (lRes == 0 && !uninstallPath.empty() && uninstallPath[0] == L'"')
        uninstallPath = WRX_StrReplace(uninstallPath, L"\"", L"");
    QX_RegQueryValueEx(key, L"DisplayVersion", displayVersion);
    RegCloseKey(key);
    QX_LOG(1, "QX_GetUKeyDriveInfo uninstallPath:%s, version:%s", utf8(uninstallPath).c_str(),
           utf8(displayVersion).c_str());
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

std::wstring QX_GetSiblingPath(const std::wstring& path, const std::wstring& fileName) {
    size_t sep = path.find_last_of(L"\\/");
    return (sep == std::wstring::npos ? path : path.substr(0, sep + 1)) + fileName;
}

int QX_CheckUKeyDrive_Common(const std::string& groupID, const std::string& rowExtInfo, const std::wstring& name,
                             const std::wstring& process, const std::wstring& subKey, const std::wstring& version,
                             Json::Value& result) {
    QX_LOG(1, "strName:%s", utf8(name).c_str());
    int lRes = 0, driverExist = 0, needReinstall = 0;
    bool hint = false;
    std::wstring msg, uninstallPath, displayVersion;
    QX_GetUKeyDriveInfo(subKey, uninstallPath, displayVersion);
    if (uninstallPath.empty()) {
        msg = kNotInstalled;
        lRes = QX_ERR_ENV_DRIVER;
        hint = true;
    } else if (displayVersion != version) {
        msg = kVersionDiffers;
        lRes = QX_ERR_ENV_DRIVER;
        hint = true;
    }
    // ZJCA: the integrity check decides (it accepts a newer package). Switched off it checks
    // nothing, and then the registration's finding stands.
    if (rowExtInfo == "1" && QXEnvZJCACheckEnabled()) {
        lRes = QX_CheckZJCACMT();
        QX_LOG(1, "QX_CheckZJCACMT():%d", lRes);
        if (lRes != 0) {
            needReinstall = 1;
            hint = true;
        }
    }
    if (lRes == 0 && !isRunning(process)) {
        lRes = QX_ERR_ENV_DRIVER;
        if (QXEnvProgramExists(QX_GetSiblingPath(uninstallPath, process))) {
            driverExist = 1;
            msg = kNotRunning;
        } else {
            msg = kNotInstalled;
        }
    }
    std::string detail = lRes != 0 ? utf8(name) + utf8(msg) : std::string();
    Json::Value v = QXEnvCheckResult(groupID, rowExtInfo, lRes, utf8(L"UKey驱动运行正常"), lRes != 0);
    if (lRes != 0) {
        v["driver_exist_flag"] = driverExist;
        v["need_reinstall"] = needReinstall;
        v["repairTips"] = hint ? utf8(kRepairHint) : detail;
        v["detailMsg"] = v["errorMsg"].asString() + "\r\n" + detail;
    } else {
        v["detailMsg"] = v["errorMsg"];
    }
    result.append(v);
    QX_LOG(1, "lRes:%d", lRes);
    return 0;
}

namespace {
int checkRow(const DriverRow& r, const QXCheckItem& item, Json::Value& result) {
    return QX_CheckUKeyDrive_Common(item.groupID, r.extInfo, r.name, r.process, r.subKey, r.version, result);
}
}  // namespace

int QX_CheckUKeyDrive_ZJCACMT(const QXCheckItem& item, Json::Value& result) { return checkRow(kRows[0], item, result); }
int QX_CheckUKeyDrive_FT3000GM(const QXCheckItem& item, Json::Value& result) { return checkRow(kRows[1], item, result); }
int QX_CheckUKeyDrive_HT30079(const QXCheckItem& item, Json::Value& result) { return checkRow(kRows[2], item, result); }

int QX_CheckUKeyDrive(const QXCheckItem& item, Json::Value& result) {
    QX_LOG(1, "extInfo:%s", item.extInfo.c_str());
    if (item.extInfo == "0") {
        QX_CheckUKeyDrive_ZJCACMT(item, result);
        QX_CheckUKeyDrive_FT3000GM(item, result);
        return QX_CheckUKeyDrive_HT30079(item, result);
    }
    if (item.extInfo == "1") return QX_CheckUKeyDrive_ZJCACMT(item, result);
    if (item.extInfo == "2") return QX_CheckUKeyDrive_FT3000GM(item, result);
    if (item.extInfo == "3") return QX_CheckUKeyDrive_HT30079(item, result);
    return QX_ERR_PARAM;
}

int QX_RepairUKeyDrive_Common(const QXRepairItem& item, const std::wstring& process, const std::wstring& installer,
                              const std::wstring& subKey, const std::wstring& version,
                              const std::wstring& silentParams, Json::Value& result) {
    int lRes = 0, isSupportRepair = 0, needReinstall = 0;
    WRX_GetJsonValue(item.checkResult, "isSupportRepair", isSupportRepair, 0);
    WRX_GetJsonValue(item.checkResult, "need_reinstall", needReinstall, 0);
    if (isSupportRepair == 1) {
        std::wstring uninstallPath, displayVersion;
        lRes = QX_GetUKeyDriveInfo(subKey, uninstallPath, displayVersion);
        bool restarted = false;
        if (lRes == 0 && displayVersion == version && needReinstall == 0) {
            if (!isRunning(process)) {
                std::wstring driver = QX_GetSiblingPath(uninstallPath, process);
                if (!QXEnvProgramExists(driver))
                    lRes = QX_ERR_FILE_MISSING;
                else if (WRX_LaunchFile(driver, L"", L"", 0, 1000) == 0)
                    lRes = QX_ERR_ENV_LAUNCH;
            }
            restarted = lRes == 0;
        }
        if (!restarted) {
            // Reinstall; the restart attempt's codes are not reported.
            lRes = 0;
            bool toolWasRunning = isRunning(kManagementTool);
            QX_KillProcessGroup(kClientPrograms);
            QXEnvEndShareMemoryChild();
            if (!uninstallPath.empty()) {
                // A damaged package of at least the expected version is installed over.
                bool skip = needReinstall == 1 && QX_CompareVersionW(displayVersion, version) >= 0;
                if (!skip && QXEnvProgramExists(uninstallPath)) {
                    runUninstaller(uninstallPath, silentParams);
                    if (subKey == kHaiTaiSubKey) confirmHaiTaiUninstall();
                }
            }
            std::wstring installerPath = QXEnvClientDir() + installer;
            bool failed = false;
            if (!QXEnvProgramExists(installerPath)) {
                QX_LOG(4, "fullPath:%s", utf8(installerPath).c_str());
                lRes = QX_ERR_ENV_INSTALLER_MISSING;
            } else {
                if (WRX_LaunchFile(installerPath, silentParams, L"", 0, 0xFFFFFFFFu) == 0) {
                    lRes = QX_ERR_ENV_LAUNCH;
                    failed = true;
                } else if (needReinstall == 1) {
                    lRes = QX_CheckZJCACMT();
                    QX_LOG(1, "QX_CheckZJCACMT():%d", lRes);
                    if (lRes == 0) lRes = QX_ClearZJCACMTPendingFileRenameOperationsInfo();
                    failed = lRes != 0;
                }
                if (failed && needReinstall == 1) {
                    runUninstaller(uninstallPath, silentParams);
                    lRes = QX_ERR_ENV_REINSTALL;
                    std::wstring title = WRX_GetLanguageTextW("GLOBAL_LAN_CERTBASE_INFO");
                    if (MessageBoxW(GetForegroundWindow(), kRestartPrompt, title.c_str(),
                                    MB_OKCANCEL | MB_ICONINFORMATION) == IDOK)
                        _wsystem(L"shutdown -r -t 1");
                } else if (!failed && toolWasRunning) {
                    restartManagementTool();
                }
            }
        }
    }
    result.append(QXEnvRepairResult(item, lRes));
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int QX_RepairUKeyDrive(const QXRepairItem& item, Json::Value& result) {
    QX_LOG(1, "extInfo:%s", item.extInfo.c_str());
    const DriverRow* r = findRow(item.extInfo);
    if (!r) return QX_ERR_PARAM;
    // ZJCA: the package's pending operations go first, whatever else the repair does.
    if (r == &kRows[0]) QX_ClearZJCACMTPendingFileRenameOperationsInfo();
    QX_RepairUKeyDrive_Common(item, r->process, r->installer, r->subKey, r->version, r->silentParams, result);
    QX_LOG(1, "lRes:%d", 0);
    return 0;
}
