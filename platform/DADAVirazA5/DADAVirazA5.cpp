#include "DADAVirazA5.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "QXCertTools.h"
#include "QXUtils.h"

#define UI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
const char* kSection = "DADAVirazA5";
const int kCancelled = 10007;
const int kNoSelection = 10019;
const int kBadArg = 10001;

// Guards both globals below and the append to the event log. It is not recursive, so code that
// holds it must not call setError or record.
std::mutex g_lock;
int g_lastError = 0;
int g_cachePin = 0;

void setError(int code) {
    std::lock_guard<std::mutex> g(g_lock);
    g_lastError = code;
}

std::string setting(const char* key, const std::string& def = "") {
    std::string v;
    WRX_GetConfigByKey(kSection, key, v, def);
    return v;
}

int intSetting(const char* key, int def) {
    int v = def;
    WRX_GetConfigByKey(kSection, key, v, def);
    return v;
}

bool haveTerminal() { return isatty(STDIN_FILENO) == 1; }

// One JSON line per dialog event, for whoever watches an unattended run.
void record(const char* kind, const Json::Value& fields) {
    Json::Value line = fields;
    line["kind"] = kind;
    line["time"] = (Json::Int64)WRX_GetCurTime();
    std::string text = WRX_JsonWrite(line);
    std::lock_guard<std::mutex> g(g_lock);
    WRX_AppendFile(WRX_GetDataRoot() + "ui/events.log", text);
}

void showOnTerminal(const std::string& text) {
    if (!haveTerminal()) return;
    FILE* tty = fopen("/dev/tty", "w");
    if (!tty) return;
    fprintf(tty, "%s\n", text.c_str());
    fclose(tty);
}

// Reads a secret from a file only its owner can read; false when the file is missing or
// open to others.
bool readSecretFile(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    // Checks the opened descriptor, not the path, so the file tested is the file read. Mode 0600
    // passes because 0600 & 077 is 0; 0640 leaves 040 and is refused.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == geteuid();
    if (!ok) {
        close(fd);
        QX_LOG(1, "PIN file is readable by others or not a plain file: %s", path.c_str());
        return false;
    }
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n < 0) return false;
    std::string s(buf, (size_t)n);
    OPENSSL_cleanse(buf, sizeof buf);
    // Only the first line counts: "1234\n" gives "1234". An empty file gives an empty PIN and
    // still returns true.
    size_t e = s.find_first_of("\r\n");
    if (e != std::string::npos) s.resize(e);
    // After the swap s holds whatever out held before, and that old value is what gets wiped.
    out.swap(s);
    OPENSSL_cleanse(&s[0], s.size());
    return true;
}

bool promptTerminal(const std::string& prompt, std::string& out) {
    if (!haveTerminal()) return false;
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    (void)!write(fd, prompt.data(), prompt.size());
    struct termios old, noecho;
    bool tio = tcgetattr(fd, &old) == 0;
    if (tio) {
        noecho = old;
        noecho.c_lflag &= ~(tcflag_t)ECHO;
        // TCSAFLUSH also discards keys typed before echo was turned off, so they cannot become
        // part of the PIN.
        tcsetattr(fd, TCSAFLUSH, &noecho);
    }
    // Collects up to 255 bytes. A newline, a carriage return or the end of input finishes the
    // entry, and so does the 256th byte, which is read and dropped.
    std::string s;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n' && c != '\r' && s.size() < 255) s += c;
    if (tio) tcsetattr(fd, TCSAFLUSH, &old);
    (void)!write(fd, "\n", 1);
    close(fd);
    out.swap(s);
    OPENSSL_cleanse(&s[0], s.size());
    return true;
}

// The PIN the user "enters": cancelled, from the PIN file, or typed at the terminal.
int askPin(const char* fileKey, const std::string& prompt, std::string& pin) {
    if (WRX_Compare(setting("PinDialog"), "cancel", true) == 0) return kCancelled;
    std::string file = setting(fileKey);
    // A configured file is final: if it cannot be used, the answer is "cancelled" and the terminal
    // is not tried.
    if (!file.empty()) return readSecretFile(WRX_ExpandPath(file), pin) ? 0 : kCancelled;
    if (promptTerminal(prompt, pin)) return 0;
    return kCancelled;
}

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

std::string text(const char* s) { return s ? s : ""; }
}  // namespace

// Returns 1 with the serial in buf, or 0. The last error tells the zero cases apart: 0 for a
// closed dialog or no usable certificate, kNoSelection when the settings match nothing, kBadArg
// for a bad buffer.
UI_EXPORT int QXUI_SelectCert(cert_info_s* head, void* /*parent*/, char* buf, int* len) {
    if (!buf || !len || *len <= 0) {
        setError(kBadArg);
        return 0;
    }
    std::vector<const cert_info_s*> nodes;
    for (const cert_info_s* n = head; n; n = n->next)
        if (n->serialNumber && *n->serialNumber) nodes.push_back(n);
    Json::Value ev;
    ev["count"] = (int)nodes.size();
    record("selectCert", ev);
    if (intSetting("SelectCancel", 0) == 1 || nodes.empty()) {
        setError(0);
        return 0;
    }
    const cert_info_s* chosen = nullptr;
    std::string want = setting("SelectSerial");
    if (!want.empty()) {
        // There is no break, so the last of several matching certificates wins.
        for (const cert_info_s* n : nodes)
            if (WRX_Compare(n->serialNumber, want, true) == 0) chosen = n;
    } else {
        // The index counts only nodes that have a serial. If the first of three nodes has none,
        // index 0 means the second.
        int idx = intSetting("SelectIndex", 0);
        if (idx >= 0 && (size_t)idx < nodes.size()) chosen = nodes[(size_t)idx];
    }
    if (!chosen) {
        setError(kNoSelection);
        return 0;
    }
    std::string sn = chosen->serialNumber;
    // Clamp to the caller's buffer, keeping the terminator.
    size_t n = std::min(sn.size(), (size_t)*len - 1);
    // With *len 9 and a 12-character serial, 8 bytes are copied, buf[8] is the terminator and *len
    // becomes 8.
    memcpy(buf, sn.data(), n);
    buf[n] = '\0';
    *len = (int)n;
    setError(0);
    return 1;
}

UI_EXPORT int QXUI_OpenBrowser(void* /*hwnd*/, const char* url, const char* second) {
    std::string u = text(url);
    Json::Value ev;
    ev["url"] = u;
    ev["second"] = text(second);
    record("openBrowser", ev);
    if (u.empty()) {
        setError(kBadArg);
        return 0;
    }
    // The match is case-sensitive, and a string shorter than the prefix simply compares unequal.
    // Other schemes never reach the launcher.
    if (u.compare(0, 7, "http://") != 0 && u.compare(0, 8, "https://") != 0) {
        setError(kBadArg);
        return 0;
    }
    std::string cmd = setting("BrowserCommand");
    if (cmd.empty()) {
        // With no command set this counts as success, even when no terminal is attached to show
        // the address.
        showOnTerminal("Open in a browser: " + u);
        setError(0);
        return 1;
    }
    // The URL is one argument of the program, never a shell text.
    std::wstring args = L"\"" + WRX_Utf8ToWideChar(WRX_StrReplace(u, "\"", "%22")) + L"\"";
    int ok = WRX_LaunchFile(WRX_Utf8ToWideChar(WRX_ExpandPath(cmd)), args, L"open", 1, 0);
    setError(ok ? 0 : 10004);
    return ok ? 1 : 0;
}

UI_EXPORT int QXUI_CloseBrowser(void* /*hwnd*/) {
    record("closeBrowser", Json::Value(Json::objectValue));
    setError(0);
    return 1;
}

UI_EXPORT int QXUI_SetIsUseCachePin(int cachePin) {
    std::lock_guard<std::mutex> g(g_lock);
    g_cachePin = cachePin;
    // Written directly because the lock is already held; setError would try to take it again.
    g_lastError = 0;
    return 1;
}

UI_EXPORT int QXUI_GetPin(const char* ukeySN, const char* certName, const char* certOrg, QXUI_PinCallback cb,
                          void* certObj, int tipFlag) {
    Json::Value ev;
    ev["ukeySN"] = text(ukeySN);
    ev["certName"] = text(certName);
    ev["certOrg"] = text(certOrg);
    ev["tipFlag"] = tipFlag;
    record("getPin", ev);
    if (!cb) {
        setError(kBadArg);
        return 0;
    }
    // The user may switch PIN caching in the dialog.
    int cacheChoice = intSetting("CachePinChoice", -1);
    // Goes to the callback as operation 3 before the PIN is asked for, so the choice stands even
    // if entry is then cancelled. Other values, including the default -1, leave caching alone.
    if (cacheChoice == 0 || cacheChoice == 1) {
        std::string n = std::to_string(cacheChoice);
        cb(3, n.c_str(), nullptr, certObj, nullptr);
    }
    std::string pin;
    int rc = askPin("PinFile", "PIN for token " + text(ukeySN) + ": ", pin);
    if (rc != 0) {
        setError(rc);
        return 0;
    }
    uint32_t retry = 0;
    // Operation 1 hands over the PIN. 0 means accepted; another result becomes the last error, and
    // the retry count filled in by the callback goes to the log.
    int res = cb(1, pin.c_str(), &retry, certObj, nullptr);
    wipe(pin);
    if (res != 0) {
        Json::Value bad;
        bad["code"] = res;
        bad["retry"] = (Json::UInt)retry;
        record("pinRejected", bad);
        setError(res);
        return 0;
    }
    setError(0);
    return 1;
}

UI_EXPORT int QXUI_ChangePin(const char* ukeySN, const char* certName, const char* certOrg, QXUI_PinCallback cb,
                             void* certObj) {
    Json::Value ev;
    ev["ukeySN"] = text(ukeySN);
    ev["certName"] = text(certName);
    ev["certOrg"] = text(certOrg);
    record("changePin", ev);
    if (!cb) {
        setError(kBadArg);
        return 0;
    }
    std::string oldPin, newPin;
    int rc = askPin("PinFile", "Current PIN for token " + text(ukeySN) + ": ", oldPin);
    // Asked only once the current PIN is in hand, so a cancelled first step leaves newPin empty.
    if (rc == 0) rc = askPin("NewPinFile", "New PIN: ", newPin);
    if (rc != 0) {
        wipe(oldPin);
        setError(rc);
        return 0;
    }
    uint32_t retry = 0;
    // Operation 2 carries both PINs in one call, the old as text and the new as text2.
    int res = cb(2, oldPin.c_str(), &retry, certObj, newPin.c_str());
    wipe(oldPin);
    wipe(newPin);
    setError(res);
    return res == 0 ? 1 : 0;
}

UI_EXPORT int QXUI_CertExpand(const char* ukeySN, const char* certName, QXUI_ExpandCallback cb, int flag,
                              void* certObj, void* expandObj) {
    Json::Value ev;
    ev["ukeySN"] = text(ukeySN);
    ev["certName"] = text(certName);
    ev["flag"] = flag;
    record("certExpand", ev);
    // Declining and a null callback look the same to the caller: result 0 and last error 0.
    if (intSetting("ExpandAccept", 0) != 1 || !cb) {
        setError(0);
        return 0;  // the user closed the dialog
    }
    std::string notAfter;
    int res = cb(1, certObj, expandObj, &notAfter);
    Json::Value done;
    done["code"] = res;
    done["notAfter"] = notAfter;
    record("certExpandDone", done);
    setError(res);
    // Unlike the PIN calls, this returns the callback's own code, so 0 here does not mean failure.
    return res;
}

UI_EXPORT int QXUI_GetLastError(int, int) {
    std::lock_guard<std::mutex> g(g_lock);
    return g_lastError;
}

UI_EXPORT int QXUI_ShowMessage(const char* msg, const char* title, int) {
    Json::Value ev;
    ev["message"] = text(msg);
    ev["title"] = text(title);
    record("message", ev);
    QX_LOG(2, "message: %s - %s", text(title).c_str(), text(msg).c_str());
    showOnTerminal(text(title) + ": " + text(msg));
    setError(0);
    return 0;
}

UI_EXPORT int QXUI_OpenErrorTipsDlg(const char* json) {
    Json::Value ev;
    ev["document"] = text(json);
    record("tips", ev);
    QX_LOG(2, "tips: %s", text(json).c_str());
    showOnTerminal("Certificate notice: " + text(json));
    // The configured number is returned unchecked as the user's answer.
    int answer = intSetting("TipsAnswer", 0);
    setError(0);
    return answer;
}
