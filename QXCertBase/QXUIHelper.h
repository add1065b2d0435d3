// The bridge to the UI library: loads it once per process, keeps its entry points and
// converts between its plain arguments and the system's objects. Also the small shared
// helpers (token file names, DLL-name comparison, digest OIDs, drive types).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct cert_info_s;
class QXCertBase;

typedef int (*QXUI_PinCallbackFn)(int op, const char* text, uint32_t* retry, void* certObj, const char* text2);
typedef int (*QXUI_ExpandCallbackFn)(int op, void* certObj, void* expandObj, std::string* notAfter);

struct QXUITable {
    void* module = nullptr;
    int (*SelectCert)(cert_info_s* head, void* parent, char* buf, int* len) = nullptr;
    int (*OpenBrowser)(void* hwnd, const char* first, const char* second) = nullptr;
    int (*CloseBrowser)(void* hwnd) = nullptr;
    int (*GetPin)(const char* ukeySN, const char* certName, const char* certOrg, QXUI_PinCallbackFn cb,
                  void* certObj, int tipFlag) = nullptr;
    int (*SetIsUseCachePin)(int cachePin) = nullptr;
    int (*ChangePin)(const char* ukeySN, const char* certName, const char* certOrg, QXUI_PinCallbackFn cb,
                     void* certObj) = nullptr;
    int (*CertExpand)(const char* ukeySN, const char* certName, QXUI_ExpandCallbackFn cb, int flag, void* certObj,
                      void* expandObj) = nullptr;
    int (*GetLastError)(int, int) = nullptr;
    int (*ShowMessage)(const char* msg, const char* title, int) = nullptr;
    int (*OpenErrorTipsDlg)(const char* json) = nullptr;
};

class QXUIHelper {
public:
    // True when the UI library is usable; a failed load is final for the process.
    static bool LoadUI();
    // The loaded table (only valid after LoadUI answered true).
    static const QXUITable& Table();

    static int SelectCert(void* parent, const std::vector<std::string>& certsB64, std::string& selection);
    static int ShowMessage(const std::string& message, const std::string& title, int unused);
    // 0 when the UI library opened (closed) the browser; else its last error, or 10019.
    static int OpenBrowser(void* hwnd, const char* first, const char* second);
    static int CloseBrowser(void* hwnd);
    static int OpenErrorTipsDlg(const std::string& json);

    // PIN and renewal dialogs.
    static int PinDlg(QXCertBase* cert, int mode);
    static int PinCallback(int op, const char* text, uint32_t* retry, void* certObj, const char* text2);
    static int GetCertDelayTipsFlag(const std::string& certB64);
    static int CertExpand(QXCertBase* cert);
    static int QXUI_EXPANDCallback(int op, void* certObj, void* expandObj, std::string* notAfter);

    // For tests: forget the process-wide load so that the next LoadUI tries again.
    static void ResetForTest();
};

// "base" for index 0, else "base_index"; at most 31 characters.
std::string MakeUkeyFileName(const std::string& base, int index);
int CompareDllName(const std::string& a, const std::string& b, bool byFileName);
// Leaves the current directory as it is (relative module names need no current directory).
void SetModuleDirAsCurrent();
// 0x8004 (SHA-1) or 0x800C (SHA-256) for the RSA signature and SHA-1 digest OIDs; 10001 else.
int HashOid2AlgID(const std::string& oid, uint32_t& algId);
int CheckCertDriveType(int driveType);
// The digits of a "Y-M-D ..." text as year*365 + month*30 + day; 0 when not a date.
int DateTextToDays(const std::string& text);
std::string LocalDateText();
